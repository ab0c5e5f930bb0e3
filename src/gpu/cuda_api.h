// The CUDA driver and NVRTC entry points that the GPU decoders call, declared here as function
// pointer types: the module links against neither library and looks each entry point up by its
// exported name at run time (cuda_runtime.h). The types follow the published C interfaces of the
// exact exported names (a test checks them against the toolkit's headers where it is installed);
// handles are opaque pointers, device addresses 64-bit integers, result codes 32-bit integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex::cuda {

/// Result code of a driver call; 0 is success.
using Result = std::int32_t;
/// A device handle (an ordinal's device).
using Device = std::int32_t;
/// A device address.
using DevicePtr = std::uint64_t;

struct ContextHandle;
struct ModuleHandle;
struct FunctionHandle;
struct StreamHandle;
/// Opaque driver handles; nullptr means none.
using Context = ContextHandle*;
using Module = ModuleHandle*;
using Function = FunctionHandle*;
using Stream = StreamHandle*;

/// Driver result codes the library names.
inline constexpr Result kSuccess = 0;
inline constexpr Result kErrorOutOfMemory = 2;

// Driver entry points, in the order of the driver table.
using InitFn = Result (*)(unsigned int flags);
using DeviceGetCountFn = Result (*)(int* count);
using DeviceGetFn = Result (*)(Device* device, int ordinal);
using DeviceGetNameFn = Result (*)(char* name, int length, Device device);
using DeviceComputeCapabilityFn = Result (*)(int* major, int* minor, Device device);
using CtxCreateFn = Result (*)(Context* context, unsigned int flags, Device device);
using CtxDestroyFn = Result (*)(Context context);
using CtxSetCurrentFn = Result (*)(Context context);
using CtxSynchronizeFn = Result (*)();
/// The option list is an array of the driver's 32-bit option codes (none are passed).
using ModuleLoadDataExFn = Result (*)(Module* module, const void* image, unsigned int n_options, std::int32_t* options,
                                      void** option_values);
using ModuleUnloadFn = Result (*)(Module module);
using ModuleGetFunctionFn = Result (*)(Function* function, Module module, const char* name);
using MemAllocFn = Result (*)(DevicePtr* address, std::size_t bytes);
using MemFreeFn = Result (*)(DevicePtr address);
using MemcpyHtoDFn = Result (*)(DevicePtr device, const void* host, std::size_t bytes);
using MemcpyDtoHFn = Result (*)(void* host, DevicePtr device, std::size_t bytes);
using LaunchKernelFn = Result (*)(Function function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                                  unsigned int block_x, unsigned int block_y, unsigned int block_z,
                                  unsigned int shared_bytes, Stream stream, void** params, void** extra);
using MemGetInfoFn = Result (*)(std::size_t* free_bytes, std::size_t* total_bytes);
using StreamCreateFn = Result (*)(Stream* stream, unsigned int flags);
using StreamDestroyFn = Result (*)(Stream stream);
using StreamSynchronizeFn = Result (*)(Stream stream);
using MemcpyHtoDAsyncFn = Result (*)(DevicePtr device, const void* host, std::size_t bytes, Stream stream);
using MemcpyDtoHAsyncFn = Result (*)(void* host, DevicePtr device, std::size_t bytes, Stream stream);
using MemAllocManagedFn = Result (*)(DevicePtr* address, std::size_t bytes, unsigned int flags);
using MemHostAllocFn = Result (*)(void** host, std::size_t bytes, unsigned int flags);
using MemFreeHostFn = Result (*)(void* host);
using GetErrorNameFn = Result (*)(Result code, const char** text);
using GetErrorStringFn = Result (*)(Result code, const char** text);
using CtxPushCurrentFn = Result (*)(Context context);
using CtxPopCurrentFn = Result (*)(Context* context);
/// The CUDA version the driver supports, as 1000 × major + 10 × minor (13000 for CUDA 13.0).
using DriverGetVersionFn = Result (*)(int* version);

/// cuMemAllocManaged's flag: memory attached globally, usable by every stream.
inline constexpr unsigned int kMemAttachGlobal = 1;

}  // namespace tarvex::cuda

namespace tarvex::nvrtc {

/// Result code of a compiler call; 0 is success.
using Result = std::int32_t;
struct ProgramHandle;
using Program = ProgramHandle*;

using CreateProgramFn = Result (*)(Program* program, const char* source, const char* name, int n_headers,
                                   const char* const* headers, const char* const* include_names);
using CompileProgramFn = Result (*)(Program program, int n_options, const char* const* options);
using GetPTXSizeFn = Result (*)(Program program, std::size_t* size);
using GetPTXFn = Result (*)(Program program, char* ptx);
using GetProgramLogSizeFn = Result (*)(Program program, std::size_t* size);
using GetProgramLogFn = Result (*)(Program program, char* log);
using DestroyProgramFn = Result (*)(Program* program);
using GetErrorStringFn = const char* (*)(Result code);
using VersionFn = Result (*)(int* major, int* minor);
using GetNumSupportedArchsFn = Result (*)(int* count);
/// The architectures the compiler compiles for, as 10 × major + minor (75 for 7.5), ascending.
using GetSupportedArchsFn = Result (*)(int* archs);

}  // namespace tarvex::nvrtc
