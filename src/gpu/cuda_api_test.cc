// The library's own declarations of the driver and NVRTC entry points (cuda_api.h) against the
// toolkit's headers, where the toolkit is installed. The headers serve this check only: the
// library itself includes neither.
#include "gpu/cuda_api.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "gpu/cuda_runtime.h"

#if __has_include(<cuda.h>) && __has_include(<nvrtc.h>)
// The versioned names the library looks up (cuCtxCreate_v2, cuStreamDestroy, ...) are declared
// under the header's internal mode, where its macros do not map them to newer entry points.
#define __CUDA_API_VERSION_INTERNAL 1
#include <cuda.h>
#include <nvrtc.h>
#define TARVEX_HAVE_TOOLKIT_HEADERS 1
#endif

namespace tarvex {
namespace {

#ifdef TARVEX_HAVE_TOOLKIT_HEADERS

/// A type as the calling convention sees it: integers and enumerations by size and signedness
/// class, opaque handle pointers as pointers to an opaque struct, other pointers by what they
/// point to (const kept).
struct Opaque;
template <std::size_t N>
struct Int {};

template <class T, class = void>
struct Norm {
    using type = T;
};
template <class T>
struct Norm<T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>> {
    using type = Int<sizeof(T)>;
};
template <class T>
struct Norm<T*, void> {
    using Pointee = std::remove_cv_t<T>;
    using Inner = std::conditional_t<std::is_class_v<Pointee> && !std::is_same_v<Pointee, Opaque>, Opaque,
                                     typename Norm<Pointee>::type>;
    using type = std::conditional_t<std::is_const_v<T>, const Inner, Inner>*;
};
template <class R, class... A>
struct Norm<R (*)(A...), void> {
    using type = typename Norm<R>::type (*)(typename Norm<A>::type...);
};
template <class T>
using norm_t = typename Norm<T>::type;

template <class Ours, class Theirs>
constexpr bool same_abi = std::is_same_v<norm_t<Ours>, norm_t<Theirs>>;

// One check per entry point, under its exact exported name.
#define TARVEX_SAME(field, name) \
    static_assert(same_abi<decltype(CudaDriver::field), decltype(&::name)>, #name " differs from the toolkit");
TARVEX_SAME(cuInit, cuInit)
TARVEX_SAME(cuDeviceGetCount, cuDeviceGetCount)
TARVEX_SAME(cuDeviceGet, cuDeviceGet)
TARVEX_SAME(cuDeviceGetName, cuDeviceGetName)
TARVEX_SAME(cuDeviceComputeCapability, cuDeviceComputeCapability)
TARVEX_SAME(cuCtxCreate_v2, cuCtxCreate_v2)
TARVEX_SAME(cuCtxDestroy_v2, cuCtxDestroy_v2)
TARVEX_SAME(cuCtxSetCurrent, cuCtxSetCurrent)
TARVEX_SAME(cuCtxSynchronize, cuCtxSynchronize)
TARVEX_SAME(cuModuleLoadDataEx, cuModuleLoadDataEx)
TARVEX_SAME(cuModuleUnload, cuModuleUnload)
TARVEX_SAME(cuModuleGetFunction, cuModuleGetFunction)
TARVEX_SAME(cuMemAlloc_v2, cuMemAlloc_v2)
TARVEX_SAME(cuMemFree_v2, cuMemFree_v2)
TARVEX_SAME(cuMemcpyHtoD_v2, cuMemcpyHtoD_v2)
TARVEX_SAME(cuMemcpyDtoH_v2, cuMemcpyDtoH_v2)
TARVEX_SAME(cuLaunchKernel, cuLaunchKernel)
TARVEX_SAME(cuMemGetInfo_v2, cuMemGetInfo_v2)
TARVEX_SAME(cuStreamCreate, cuStreamCreate)
TARVEX_SAME(cuStreamDestroy, cuStreamDestroy)
TARVEX_SAME(cuStreamSynchronize, cuStreamSynchronize)
TARVEX_SAME(cuMemcpyHtoDAsync_v2, cuMemcpyHtoDAsync_v2)
TARVEX_SAME(cuMemcpyDtoHAsync_v2, cuMemcpyDtoHAsync_v2)
TARVEX_SAME(cuMemAllocManaged, cuMemAllocManaged)
TARVEX_SAME(cuMemHostAlloc, cuMemHostAlloc)
TARVEX_SAME(cuMemFreeHost, cuMemFreeHost)
TARVEX_SAME(cuGetErrorName, cuGetErrorName)
TARVEX_SAME(cuGetErrorString, cuGetErrorString)
TARVEX_SAME(cuCtxPushCurrent_v2, cuCtxPushCurrent_v2)
TARVEX_SAME(cuCtxPopCurrent_v2, cuCtxPopCurrent_v2)
TARVEX_SAME(cuDriverGetVersion, cuDriverGetVersion)
#undef TARVEX_SAME
#define TARVEX_SAME(name) \
    static_assert(same_abi<decltype(Nvrtc::name), decltype(&::name)>, #name " differs from the toolkit");
TARVEX_SAME(nvrtcCreateProgram)
TARVEX_SAME(nvrtcCompileProgram)
TARVEX_SAME(nvrtcGetPTXSize)
TARVEX_SAME(nvrtcGetPTX)
TARVEX_SAME(nvrtcGetProgramLogSize)
TARVEX_SAME(nvrtcGetProgramLog)
TARVEX_SAME(nvrtcDestroyProgram)
TARVEX_SAME(nvrtcGetErrorString)
TARVEX_SAME(nvrtcVersion)
TARVEX_SAME(nvrtcGetNumSupportedArchs)
TARVEX_SAME(nvrtcGetSupportedArchs)
#undef TARVEX_SAME

// The normalisation itself tells apart what matters.
static_assert(!same_abi<int (*)(int), int (*)(long)>);
static_assert(!same_abi<int (*)(int*), int (*)(int)>);
static_assert(!same_abi<int (*)(const char*), int (*)(char*)>);

TEST(CudaApi, TheToolkitsResultCodesAndSizes) {
    EXPECT_EQ(static_cast<int>(CUDA_ERROR_OUT_OF_MEMORY), cuda::kErrorOutOfMemory);
    EXPECT_EQ(static_cast<unsigned>(CU_MEM_ATTACH_GLOBAL), cuda::kMemAttachGlobal);
    EXPECT_EQ(sizeof(CUdeviceptr), sizeof(cuda::DevicePtr));
    EXPECT_EQ(sizeof(CUresult), sizeof(cuda::Result));
    EXPECT_EQ(sizeof(nvrtcResult), sizeof(nvrtc::Result));
}

#else

TEST(CudaApi, TheToolkitsResultCodesAndSizes) { GTEST_SKIP() << "the CUDA toolkit's headers are not installed"; }

#endif

}  // namespace
}  // namespace tarvex
