// Run-time loading of the CUDA driver and the NVRTC compiler, their result texts, the
// availability probe, the scope in which a decoder's context is current, and the compile of the
// built-in kernel source with its process-wide cache of PTX text.
//
// Both libraries are opened by bare soname only (the dynamic loader's own search, never a path
// from the environment or the working folder): the driver as "libcuda.so.1" (the unversioned
// name is usually the toolkit's link-time stub), the compiler as the first of "libnvrtc.so.13",
// "libnvrtc.so.12", "libnvrtc.so.11.2" that loads and can serve the device (its PTX loadable by
// the driver, the device's architecture among its targets). Every entry point is looked up by
// its exact exported name; all must resolve.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "gpu/cuda_api.h"

namespace tarvex {

/// One open shared library, closed when the value is destroyed (each close balances one open;
/// the loader counts them, so several values may hold one library).
class SharedLibrary {
  public:
    SharedLibrary() = default;
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    SharedLibrary(SharedLibrary&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
    SharedLibrary& operator=(SharedLibrary&& o) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary() { close(); }

    bool is_open() const { return handle_ != nullptr; }
    /// The address of an exported symbol, or "dlsym failed: {}" / "dlsym failed, but system did
    /// not report the error".
    Result<void*> symbol(const char* name) const;
    void close();

  private:
    void* handle_ = nullptr;
};

/// The first of `names` that opens, or the text of the last failure ("dlopen failed: {}", or
/// "dlopen failed, but system did not report the error"); no names gives the latter.
Result<SharedLibrary> load_first_library(std::span<const char* const> names);

/// The 31 driver entry points in table order, and the library they come from. Filled once by
/// load_cuda_driver and only read afterwards; shared by reference count between a decoder's
/// constructor and its engine, the last holder closing the library.
struct CudaDriver {
    cuda::InitFn cuInit = nullptr;
    cuda::DeviceGetCountFn cuDeviceGetCount = nullptr;
    cuda::DeviceGetFn cuDeviceGet = nullptr;
    cuda::DeviceGetNameFn cuDeviceGetName = nullptr;
    cuda::DeviceComputeCapabilityFn cuDeviceComputeCapability = nullptr;
    cuda::CtxCreateFn cuCtxCreate_v2 = nullptr;
    cuda::CtxDestroyFn cuCtxDestroy_v2 = nullptr;
    cuda::CtxSetCurrentFn cuCtxSetCurrent = nullptr;
    cuda::CtxSynchronizeFn cuCtxSynchronize = nullptr;
    cuda::ModuleLoadDataExFn cuModuleLoadDataEx = nullptr;
    cuda::ModuleUnloadFn cuModuleUnload = nullptr;
    cuda::ModuleGetFunctionFn cuModuleGetFunction = nullptr;
    cuda::MemAllocFn cuMemAlloc_v2 = nullptr;
    cuda::MemFreeFn cuMemFree_v2 = nullptr;
    cuda::MemcpyHtoDFn cuMemcpyHtoD_v2 = nullptr;
    cuda::MemcpyDtoHFn cuMemcpyDtoH_v2 = nullptr;
    cuda::LaunchKernelFn cuLaunchKernel = nullptr;
    cuda::MemGetInfoFn cuMemGetInfo_v2 = nullptr;
    cuda::StreamCreateFn cuStreamCreate = nullptr;
    cuda::StreamDestroyFn cuStreamDestroy = nullptr;
    cuda::StreamSynchronizeFn cuStreamSynchronize = nullptr;
    cuda::MemcpyHtoDAsyncFn cuMemcpyHtoDAsync_v2 = nullptr;
    cuda::MemcpyDtoHAsyncFn cuMemcpyDtoHAsync_v2 = nullptr;
    cuda::MemAllocManagedFn cuMemAllocManaged = nullptr;
    cuda::MemHostAllocFn cuMemHostAlloc = nullptr;  ///< never called; must resolve
    cuda::MemFreeHostFn cuMemFreeHost = nullptr;    ///< never called; must resolve
    cuda::GetErrorNameFn cuGetErrorName = nullptr;
    cuda::GetErrorStringFn cuGetErrorString = nullptr;
    /// A decoder's context is pushed around its work and popped after it (CurrentContext), so the
    /// calling thread keeps whatever context it had current.
    cuda::CtxPushCurrentFn cuCtxPushCurrent_v2 = nullptr;
    cuda::CtxPopCurrentFn cuCtxPopCurrent_v2 = nullptr;
    /// Compared with the compiler's version before its PTX is loaded.
    cuda::DriverGetVersionFn cuDriverGetVersion = nullptr;
    SharedLibrary library;
};

/// The 11 compiler entry points in table order, their library, the name it was opened under and
/// its version. One table serves one compile and is closed right after it.
struct Nvrtc {
    nvrtc::CreateProgramFn nvrtcCreateProgram = nullptr;
    nvrtc::CompileProgramFn nvrtcCompileProgram = nullptr;
    nvrtc::GetPTXSizeFn nvrtcGetPTXSize = nullptr;
    nvrtc::GetPTXFn nvrtcGetPTX = nullptr;
    nvrtc::GetProgramLogSizeFn nvrtcGetProgramLogSize = nullptr;
    nvrtc::GetProgramLogFn nvrtcGetProgramLog = nullptr;
    nvrtc::DestroyProgramFn nvrtcDestroyProgram = nullptr;
    nvrtc::GetErrorStringFn nvrtcGetErrorString = nullptr;
    nvrtc::VersionFn nvrtcVersion = nullptr;
    nvrtc::GetNumSupportedArchsFn nvrtcGetNumSupportedArchs = nullptr;
    nvrtc::GetSupportedArchsFn nvrtcGetSupportedArchs = nullptr;
    SharedLibrary library;
    std::string name;
    /// The compiler's CUDA version (nvrtcVersion, read when the table is loaded).
    int major = 0, minor = 0;
};

/// The driver's soname, and the compiler's in the order they are tried.
inline constexpr std::array<const char*, 1> kCudaDriverLibraries{"libcuda.so.1"};
inline constexpr std::array<const char*, 3> kNvrtcLibraries{"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2"};

/// The driver table, or "CUDA driver library not found: {}" / "GPU runtime symbol {}: {}" (the
/// library closed again before the message returns).
Result<std::shared_ptr<const CudaDriver>> load_cuda_driver();
/// The compiler table of the first of `names` that loads, or "NVRTC library not found: {}" /
/// "GPU runtime symbol {}: {}" / "nvrtcVersion failed: {}".
Result<std::unique_ptr<Nvrtc>> load_nvrtc(std::span<const char* const> names = kNvrtcLibraries);

/// Success for code 0, else "{operation} failed: {name} ({description})": the driver's name of
/// the code (or "CUresult({code})") and its description (or "no driver error string"), both
/// with invalid UTF-8 replaced.
Status check_cu_result(const CudaDriver& driver, cuda::Result code, std::string_view operation);
/// The compiler's text of a result code, or "nvrtcResult({code})" when it has none.
std::string nvrtc_error_text(const Nvrtc& nvrtc, nvrtc::Result code);
/// Success for code 0, else "{call} failed: {text}".
Status check_nvrtc(const Nvrtc& nvrtc, nvrtc::Result code, std::string_view call);

/// A decoder's context, current on the calling thread for one piece of work: pushed onto the
/// thread's context stack when the scope starts and popped when it ends, so that whatever the
/// caller had current before (a context of its own, or PyTorch's or CuPy's) is current again
/// afterwards. Every driver call of a decoder that needs its context runs inside one.
class CurrentContext {
  public:
    /// Pushes `context` ("cuCtxPushCurrent failed: {}").
    static Result<CurrentContext> push(const CudaDriver& driver, cuda::Context context);
    /// Takes over the push that cuCtxCreate_v2 made of the context it created.
    static CurrentContext adopt(const CudaDriver& driver) { return CurrentContext(driver); }

    CurrentContext(CurrentContext&& o) noexcept : driver_(o.driver_) { o.driver_ = nullptr; }
    CurrentContext& operator=(CurrentContext&&) = delete;
    CurrentContext(const CurrentContext&) = delete;
    ~CurrentContext() { (void)pop(); }

    /// Pops the context now ("cuCtxPopCurrent failed: {}"); afterwards the scope holds nothing.
    Status pop();

  private:
    explicit CurrentContext(const CudaDriver& driver) : driver_(&driver) {}
    const CudaDriver* driver_ = nullptr;
};

/// `work()` (returning a Status) with `context` current in a CurrentContext scope: the push's
/// message when it fails, else the work's message when it fails, else the pop's status.
template <class Work>
Status run_in_context(const CudaDriver& driver, cuda::Context context, Work&& work) {
    Result<CurrentContext> pushed = CurrentContext::push(driver, context);
    if (!pushed.ok()) return Error{pushed.error()};
    CurrentContext current = pushed.take();
    const Status done = work();
    const Status popped = current.pop();
    return done.ok() ? popped : done;
}

/// Whether a usable GPU is present: both libraries load (privately, closed again before the
/// answer), cuInit(0) succeeds and at least one device is counted. Never fails; runs afresh on
/// every call.
bool cuda_available_probe();

/// The built-in kernel source (both kernels), compiled under the program name
/// "tarvex_cuda_kernels".
std::string_view cuda_kernel_source();
inline constexpr const char* kCudaProgramName = "tarvex_cuda_kernels";

/// PTX text of `source` for compute capability major.minor, NUL-terminated as the compiler
/// wrote it: from the process-wide cache when an earlier compile of the same source bytes by a
/// compiler of the same version for the same capability put it there, else compiled with the options
/// "--gpu-architecture=compute_{major}{minor}" and "--std=c++17" and then cached. The cache
/// lock is never held across a compile; a failed compile caches nothing.
Result<std::vector<char>> compile_source_to_ptx(const Nvrtc& nvrtc, std::string_view source, int major, int minor);
/// compile_source_to_ptx of the built-in kernel source.
Result<std::vector<char>> compile_kernels_to_ptx(const Nvrtc& nvrtc, int major, int minor);

/// The built-in kernels' PTX for a device of compute capability major.minor on `driver`, from
/// the first compiler of `names` that loads and can serve the device: the driver supports at
/// least the compiler's CUDA version (PTX of a newer compiler does not load on it), and the
/// compiler lists the device's architecture among its targets. A compiler that cannot is closed
/// and the next name is tried; every compiler library is closed before this returns. Messages:
/// "cuDriverGetVersion failed: {}", "NVRTC library not found: {}" when none loads, the load and
/// compile messages of the first that serves, and when every one that loads refuses, "No NVRTC
/// on this machine can compile the GPU kernels for this device: {}" with each refusal, what it
/// needs and what to install, joined by "; ".
Result<std::vector<char>> kernels_ptx_for_device(const CudaDriver& driver, int major, int minor,
                                                 std::span<const char* const> names = kNvrtcLibraries);

/// FNV-1a, 64 bits, over the bytes of `text` (the source part of the cache key).
std::uint64_t fnv1a64(std::string_view text);

}  // namespace tarvex
