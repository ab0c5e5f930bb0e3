/*
 * Loads the CUDA driver and NVRTC libraries at run time, resolves their entry points into function
 * tables, turns their result codes into messages, and compiles the kernel source to PTX.
 * SharedLibrary owns a dlopen handle, and resolve_all either fills a whole table or closes its
 * library. kernels_ptx_for_device walks the given compiler names and asks each one that opens
 * whether it fits the driver's version and the device's capability. It compiles with the first one
 * that does. Compiled PTX goes into one process-wide cache, keyed by source hash, compiler version
 * and capability, and every caller shares it under one lock.
 */
#include "gpu/cuda_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "core/poison_mutex.h"
#include "core/text_format.h"
#include "core/utf8.h"

namespace tarvex {

// ---------------------------------------------------------------------------------------
// Libraries

namespace {

/// The pending dlerror() text after "{call} failed", or the call's own words when there is none.
std::string loader_failure(const char* call) {
    // Read only once, because dlerror() returns the pending message and clears it, so a second
    // call would see nothing.
    const char* text = dlerror();
    if (text == nullptr) return std::string(call) + " failed, but system did not report the error";
    return std::string(call) + " failed: " + replace_invalid_utf8(text);
}

}  // namespace

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
    // The self check matters: otherwise close() would shut the very handle that is about to be
    // taken over.
    if (this != &o) {
        close();
        handle_ = o.handle_;
        o.handle_ = nullptr;
    }
    return *this;
}

void SharedLibrary::close() {
    // handle_ is nulled after dlclose, so a second close() does nothing.
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    dlerror();  // clear an older failure, so that a null symbol is told apart from a failure
    void* address = dlsym(handle_, name);
    // A null address counts as a failure even when no loader error is pending; loader_failure then
    // uses its own fallback words.
    if (address == nullptr) return Error{loader_failure("dlsym")};
    return address;
}

Result<SharedLibrary> load_first_library(std::span<const char* const> names) {
    std::string last = "dlopen failed, but system did not report the error";
    for (const char* name : names) {
        // Cleared before each attempt, so the text read after a failed dlopen belongs to this
        // name.
        dlerror();
        // RTLD_NOW binds every undefined symbol at load, so a library that lacks a dependency
        // fails here and not at a later call. RTLD_LOCAL keeps its symbols from serving libraries
        // loaded later.
        if (void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return SharedLibrary(handle);
        // Only the last name's failure is kept; with an empty list the starting text is returned.
        last = loader_failure("dlopen");
    }
    return Error{last};
}

namespace {

// The entry points of each table, in table order.
#define TARVEX_CUDA_DRIVER_ENTRIES(X) \
    X(cuInit)                         \
    X(cuDeviceGetCount)               \
    X(cuDeviceGet)                    \
    X(cuDeviceGetName)                \
    X(cuDeviceComputeCapability)      \
    X(cuCtxCreate_v2)                 \
    X(cuCtxDestroy_v2)                \
    X(cuCtxSetCurrent)                \
    X(cuCtxSynchronize)               \
    X(cuModuleLoadDataEx)             \
    X(cuModuleUnload)                 \
    X(cuModuleGetFunction)            \
    X(cuMemAlloc_v2)                  \
    X(cuMemFree_v2)                   \
    X(cuMemcpyHtoD_v2)                \
    X(cuMemcpyDtoH_v2)                \
    X(cuLaunchKernel)                 \
    X(cuMemGetInfo_v2)                \
    X(cuStreamCreate)                 \
    X(cuStreamDestroy)                \
    X(cuStreamSynchronize)            \
    X(cuMemcpyHtoDAsync_v2)           \
    X(cuMemcpyDtoHAsync_v2)           \
    X(cuMemAllocManaged)              \
    X(cuMemHostAlloc)                 \
    X(cuMemFreeHost)                  \
    X(cuGetErrorName)                 \
    X(cuGetErrorString)               \
    X(cuCtxPushCurrent_v2)            \
    X(cuCtxPopCurrent_v2)             \
    X(cuDriverGetVersion)

#define TARVEX_NVRTC_ENTRIES(X)  \
    X(nvrtcCreateProgram)        \
    X(nvrtcCompileProgram)       \
    X(nvrtcGetPTXSize)           \
    X(nvrtcGetPTX)               \
    X(nvrtcGetProgramLogSize)    \
    X(nvrtcGetProgramLog)        \
    X(nvrtcDestroyProgram)       \
    X(nvrtcGetErrorString)       \
    X(nvrtcVersion)              \
    X(nvrtcGetNumSupportedArchs) \
    X(nvrtcGetSupportedArchs)

/// Looks up one entry point into its slot; false with "GPU runtime symbol {}: {}" in `error`.
template <class F>
bool resolve(const SharedLibrary& library, const char* name, F& slot, std::string& error) {
    Result<void*> address = library.symbol(name);
    if (!address.ok()) {
        error = format_message("GPU runtime symbol {}: {}", name, address.error());
        return false;
    }
    // The slot's own function pointer type is the cast target, so each entry is called with the
    // signature its table field declares.
    slot = reinterpret_cast<F>(address.value());
    return true;
}

/// Fills every slot of `table` from its library; on the first missing entry point the library
/// is closed and the message returned.
template <class Table>
std::optional<std::string> resolve_all(Table& table);

template <>
std::optional<std::string> resolve_all(CudaDriver& t) {
    std::string error;
// Each entry expands to && resolve(...), so the chain after true stops at the first missing entry
// point. If cuDeviceGet is missing, error names it, and cuDeviceGetName and every later slot stay
// unset.
#define TARVEX_RESOLVE(name) &&resolve(t.library, #name, t.name, error)
    if (true TARVEX_CUDA_DRIVER_ENTRIES(TARVEX_RESOLVE)) return std::nullopt;
    // Closing here means a table that failed to resolve never keeps its library open.
    t.library.close();
    return error;
}

template <>
std::optional<std::string> resolve_all(Nvrtc& t) {
    std::string error;
    // The same short-circuit chain over the compiler's entries; the macro is dropped after this
    // last use.
    if (true TARVEX_NVRTC_ENTRIES(TARVEX_RESOLVE)) return std::nullopt;
#undef TARVEX_RESOLVE
    t.library.close();
    return error;
}

}  // namespace

Result<std::shared_ptr<const CudaDriver>> load_cuda_driver() {
    // Tries each name in kCudaDriverLibraries in turn; only the last failure text reaches the
    // message.
    Result<SharedLibrary> library = load_first_library(kCudaDriverLibraries);
    if (!library.ok()) return Error{"CUDA driver library not found: " + library.error()};
    auto driver = std::make_shared<CudaDriver>();
    driver->library = library.take();
    if (std::optional<std::string> error = resolve_all(*driver)) return Error{*error};
    // Handed out as shared and const, so several engines can hold one table without changing it.
    return std::shared_ptr<const CudaDriver>(std::move(driver));
}

namespace {

/// The compiler table of an opened library: every entry point resolved, then its version read.
Result<std::unique_ptr<Nvrtc>> nvrtc_table(SharedLibrary library, const char* name) {
    auto nvrtc = std::make_unique<Nvrtc>();
    nvrtc->library = std::move(library);
    nvrtc->name = name;
    if (std::optional<std::string> error = resolve_all(*nvrtc)) return Error{*error};
    // The version is read here so that the cache key and refusal_of can use major and minor; if it
    // cannot be read, construction of the table fails.
    if (Status st = check_nvrtc(*nvrtc, nvrtc->nvrtcVersion(&nvrtc->major, &nvrtc->minor), "nvrtcVersion"); !st.ok()) {
        return Error{st.error()};
    }
    return nvrtc;
}

}  // namespace

Result<std::unique_ptr<Nvrtc>> load_nvrtc(std::span<const char* const> names) {
    std::string last = "dlopen failed, but system did not report the error";
    for (const char* name : names) {
        // One name at a time, so the table records which name opened. The first name that opens
        // decides: a failure resolving its table is returned without trying later names.
        Result<SharedLibrary> library = load_first_library(std::span(&name, 1));
        if (library.ok()) return nvrtc_table(library.take(), name);
        last = library.error();
    }
    return Error{"NVRTC library not found: " + last};
}

// ---------------------------------------------------------------------------------------
// Result texts

Status check_cu_result(const CudaDriver& driver, cuda::Result code, std::string_view operation) {
    if (code == cuda::kSuccess) return Status::success();
    const char* text = nullptr;
    // Name and description are looked up separately, each with its own fallback, so an unknown
    // code still gives "op failed: CUresult(N) (no driver error string)".
    std::string name = driver.cuGetErrorName(code, &text) == cuda::kSuccess && text != nullptr
                           ? replace_invalid_utf8(text)
                           : format_message("CUresult({})", code);
    // Reset so that text from the name lookup is never taken for the description.
    text = nullptr;
    std::string description = driver.cuGetErrorString(code, &text) == cuda::kSuccess && text != nullptr
                                  ? replace_invalid_utf8(text)
                                  : std::string("no driver error string");
    return Error{format_message("{} failed: {} ({})", operation, name, description)};
}

std::string nvrtc_error_text(const Nvrtc& nvrtc, nvrtc::Result code) {
    const char* text = nvrtc.nvrtcGetErrorString(code);
    // An unknown code prints as nvrtcResult(N) instead of a null string.
    if (text == nullptr) return format_message("nvrtcResult({})", code);
    return replace_invalid_utf8(text);
}

Status check_nvrtc(const Nvrtc& nvrtc, nvrtc::Result code, std::string_view call) {
    // 0 is the compiler's success code; anything else becomes "{call} failed: {text}".
    if (code == 0) return Status::success();
    return Error{format_message("{} failed: {}", call, nvrtc_error_text(nvrtc, code))};
}

// ---------------------------------------------------------------------------------------
// Current context

Result<CurrentContext> CurrentContext::push(const CudaDriver& driver, cuda::Context context) {
    if (Status st = check_cu_result(driver, driver.cuCtxPushCurrent_v2(context), "cuCtxPushCurrent"); !st.ok()) {
        return Error{st.error()};
    }
    // A CurrentContext is made only after a successful push, so holding one means a push happened.
    return CurrentContext(driver);
}

Status CurrentContext::pop() {
    // driver_ is cleared before the pop, so a second pop() returns success without popping again;
    // the popped context is discarded.
    if (driver_ == nullptr) return Status::success();
    const CudaDriver& d = *driver_;
    driver_ = nullptr;
    cuda::Context popped = nullptr;
    return check_cu_result(d, d.cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent");
}

// ---------------------------------------------------------------------------------------
// Probe

bool cuda_available_probe() {
    // Any exception while loading or querying, std::bad_alloc for instance, reads as unavailable
    // rather than propagating.
    try {
        Result<std::shared_ptr<const CudaDriver>> driver = load_cuda_driver();
        Result<std::unique_ptr<Nvrtc>> nvrtc = load_nvrtc();
        if (!driver.ok() || !nvrtc.ok()) return false;  // whichever loaded closes on return
        const CudaDriver& d = *driver.value();
        // cuInit has to succeed before devices can be counted.
        if (d.cuInit(0) != cuda::kSuccess) return false;
        int count = 0;
        const cuda::Result counted = d.cuDeviceGetCount(&count);
        nvrtc.value()->library.close();  // the compiler first, then the driver
        // The device counts as available only with at least one device; a failed count counts as
        // none.
        return counted == cuda::kSuccess && count > 0;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// Compile and cache

std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : text) {
        // Bytes are taken unsigned, so a text hashes the same whether char is signed or not.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

namespace {

/// The process-wide PTX cache: (source hash, compiler version major and minor, capability major
/// and minor) → PTX text. Never trimmed.
struct PtxCache {
    PoisonMutex mutex;
    // The key holds the compiler version and the capability, so the same source compiled by
    // another NVRTC or for another device gets its own entry.
    std::map<std::tuple<std::uint64_t, int, int, int, int>, std::vector<char>> entries;
};

PtxCache& ptx_cache() {
    static PtxCache* cache = new PtxCache();  // never destroyed: compiles may run during exit
    return *cache;
}

/// The program's log up to its first NUL, or nothing when it has none or cannot be read.
std::string program_log(const Nvrtc& nv, nvrtc::Program program) {
    std::size_t size = 0;
    // A size below 2 leaves room for at most the terminating NUL, that is, an empty log.
    if (nv.nvrtcGetProgramLogSize(program, &size) != 0 || size < 2) return {};
    std::vector<char> log(size, '\0');
    if (nv.nvrtcGetProgramLog(program, log.data()) != 0) return {};
    // strnlen stops at the buffer's end if the log carries no NUL.
    return replace_invalid_utf8(std::string_view(log.data(), strnlen(log.data(), log.size())));
}

/// Compiles `source` into PTX; the program is destroyed on every path once created.
Result<std::vector<char>> compile(const Nvrtc& nv, const std::string& source, int major, int minor) {
    // Capability 8.6, for example, gives --gpu-architecture=compute_86.
    const std::string arch = format_message("--gpu-architecture=compute_{}{}", major, minor);
    const char* options[] = {arch.c_str(), "--std=c++17"};
    nvrtc::Program program = nullptr;
    const nvrtc::Result created =
        nv.nvrtcCreateProgram(&program, source.c_str(), kCudaProgramName, 0, nullptr, nullptr);
    if (created != 0) return Error{format_message("nvrtcCreateProgram failed: {}", nvrtc_error_text(nv, created))};
    // Guard over the created program: its destructor calls now() on every return. The failure
    // paths also call now() themselves before building their message.
    struct Destroy {
        const Nvrtc& nv;
        nvrtc::Program& program;
        /// Destroys the program once; its result, or 0 when it was destroyed already.
        nvrtc::Result now() {
            if (program == nullptr) return 0;
            return nv.nvrtcDestroyProgram(&program);
        }
        ~Destroy() { now(); }
    } destroy{nv, program};

    const nvrtc::Result compiled = nv.nvrtcCompileProgram(program, 2, options);
    if (compiled != 0) {
        // The log comes from the program, so it is read before the program is destroyed.
        const std::string log = program_log(nv, program);
        destroy.now();
        return Error{format_message("nvrtcCompileProgram failed: {}{}", nvrtc_error_text(nv, compiled),
                                    log.empty() ? std::string() : "\n" + log)};
    }
    std::size_t size = 0;
    if (Status st = check_nvrtc(nv, nv.nvrtcGetPTXSize(program, &size), "nvrtcGetPTXSize"); !st.ok()) {
        destroy.now();
        return Error{st.error()};
    }
    std::vector<char> ptx(size, '\0');
    if (Status st = check_nvrtc(nv, nv.nvrtcGetPTX(program, ptx.data()), "nvrtcGetPTX"); !st.ok()) {
        destroy.now();
        return Error{st.error()};
    }
    // On success the destroy result is checked too, so a failed destroy fails the compile even
    // though the PTX is already in hand.
    if (Status st = check_nvrtc(nv, destroy.now(), "nvrtcDestroyProgram"); !st.ok()) return Error{st.error()};
    return ptx;
}

Error poisoned_cache() { return Error{format_message("PTX cache lock poisoned: {}", kPoisonedLockText)}; }

}  // namespace

Result<std::vector<char>> compile_source_to_ptx(const Nvrtc& nvrtc, std::string_view source, int major, int minor) {
    const auto key = std::make_tuple(fnv1a64(source), nvrtc.major, nvrtc.minor, major, minor);
    PtxCache& cache = ptx_cache();
    {
        PoisonMutex::Guard lock(cache.mutex);
        // A poisoned lock is reported as an error rather than the map being read.
        if (lock.poisoned()) return poisoned_cache();
        if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
    }
    Result<std::vector<char>> ptx = compile(nvrtc, std::string(source), major, minor);
    // A failed compile is not cached, so the next call tries again.
    if (!ptx.ok()) return ptx;
    PoisonMutex::Guard lock(cache.mutex);
    if (lock.poisoned()) return poisoned_cache();
    cache.entries.insert_or_assign(key, ptx.value());
    return ptx;
}

Result<std::vector<char>> compile_kernels_to_ptx(const Nvrtc& nvrtc, int major, int minor) {
    return compile_source_to_ptx(nvrtc, cuda_kernel_source(), major, minor);
}

// ---------------------------------------------------------------------------------------
// The compiler for a device

namespace {

/// A CUDA version of the driver's form (1000 × major + 10 × minor) as "major.minor".
std::string cuda_version_text(int version) { return format_message("{}.{}", version / 1000, version % 1000 / 10); }

/// "a or b or c".
std::string either_of(std::span<const char* const> names) {
    std::string out;
    // The separator is added only once out already holds text; an empty list gives an empty
    // string.
    for (const char* name : names) out += (out.empty() ? "" : " or ") + std::string(name);
    return out;
}

/// Why `nv` cannot serve a device of capability major.minor on a driver of `driver_version`, or
/// nothing when it can; `later` are the compilers tried after it.
Result<std::optional<std::string>> refusal_of(const Nvrtc& nv, int driver_version, int major, int minor,
                                              std::span<const char* const> later) {
    const std::string compiler = format_message("NVRTC {}.{} ({})", nv.major, nv.minor, nv.name);
    // Later names appear only in the driver message and the older-device message.
    const std::string tried_after = later.empty() ? "" : " (" + either_of(later) + ", tried after it)";
    // The compiler's version in the driver's form: NVRTC 12.4 needs 12040. A driver reporting
    // 12020 (shown as 12.2, since 12020 % 1000 / 10 is 2) is refused before any architecture is
    // asked for.
    const int needed = 1000 * nv.major + 10 * nv.minor;
    if (driver_version < needed) {
        return std::optional<std::string>(format_message(
            "{} writes PTX that needs a driver for CUDA {}.{} or newer, and the installed driver supports CUDA {}: "
            "install an NVIDIA driver for CUDA {}.{} or newer, or the NVRTC of CUDA {} or older{}",
            compiler, nv.major, nv.minor, cuda_version_text(driver_version), nv.major, nv.minor,
            cuda_version_text(driver_version), tried_after));
    }
    int count = 0;
    if (Status st = check_nvrtc(nv, nv.nvrtcGetNumSupportedArchs(&count), "nvrtcGetNumSupportedArchs"); !st.ok()) {
        return Error{st.error()};
    }
    // A negative count is treated as none, which gives an empty list and a refusal without a
    // range.
    std::vector<int> archs(static_cast<std::size_t>(std::max(count, 0)));
    if (Status st = check_nvrtc(nv, nv.nvrtcGetSupportedArchs(archs.data()), "nvrtcGetSupportedArchs"); !st.ok()) {
        return Error{st.error()};
    }
    // Capability 8.6 is looked for as 86, the form the supported list uses.
    const int arch = 10 * major + minor;
    if (std::find(archs.begin(), archs.end(), arch) != archs.end()) return std::optional<std::string>();
    std::string message = format_message("{} does not compile for compute capability {}.{}", compiler, major, minor);
    if (!archs.empty()) {
        const auto [lowest, highest] = std::minmax_element(archs.begin(), archs.end());
        // Each listed value splits back the same way, so 90 prints as 9.0 and 86 as 8.6.
        message += format_message(": it compiles for {}.{} to {}.{}", *lowest / 10, *lowest % 10, *highest / 10,
                                  *highest % 10);
        // Only a device below the range gets the later compiler names added.
        if (arch < *lowest) message += ", and older GPUs need the NVRTC of an older CUDA toolkit" + tried_after;
        if (arch > *highest) message += ", and newer GPUs need the NVRTC of a newer CUDA toolkit";
    }
    return std::optional<std::string>(message);
}

}  // namespace

Result<std::vector<char>> kernels_ptx_for_device(const CudaDriver& driver, int major, int minor,
                                                 std::span<const char* const> names) {
    int driver_version = 0;
    // The driver's version is read once and checked against every compiler tried.
    if (Status st = check_cu_result(driver, driver.cuDriverGetVersion(&driver_version), "cuDriverGetVersion");
        !st.ok()) {
        return Error{st.error()};
    }
    std::string not_found = "dlopen failed, but system did not report the error";
    std::string refusals;
    for (std::size_t i = 0; i < names.size(); ++i) {
        Result<SharedLibrary> library = load_first_library(names.subspan(i, 1));
        // A name that does not open is skipped; its text is kept in case no name opens at all.
        if (!library.ok()) {
            not_found = library.error();
            continue;
        }
        Result<std::unique_ptr<Nvrtc>> nvrtc = nvrtc_table(library.take(), names[i]);
        // A library that opens but lacks an entry point, or cannot report its version, ends the
        // search with that message.
        if (!nvrtc.ok()) return Error{nvrtc.error()};
        Result<std::optional<std::string>> refusal =
            refusal_of(*nvrtc.value(), driver_version, major, minor, names.subspan(i + 1));
        if (!refusal.ok()) return Error{refusal.error()};
        // The first compiler that accepts both the driver and the device does the compile; later
        // names are never opened.
        if (!refusal.value()) return compile_kernels_to_ptx(*nvrtc.value(), major, minor);
        // Refusals are joined with "; ", so the final message says why each opened compiler was
        // passed over.
        refusals += (refusals.empty() ? "" : "; ") + *refusal.value();
    }  // each compiler library is closed as its table goes
    // No refusals means no name opened; the message then carries the last dlopen failure.
    if (refusals.empty()) return Error{"NVRTC library not found: " + not_found};
    return Error{"No NVRTC on this machine can compile the GPU kernels for this device: " + refusals};
}

}  // namespace tarvex
