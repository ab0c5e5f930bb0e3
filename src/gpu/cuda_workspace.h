// Device memory of the GPU engines: single buffers with their uploads, and the per-batch
// workspaces that grow with the batch size (allocated whole before the old buffers go, so that a
// failed growth leaves the old ones in place). Every function here works in the context that is
// current on the calling thread: the engine's, made current by a CurrentContext scope.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/types.h"
#include "gpu/cuda_runtime.h"

namespace tarvex {

/// One device allocation. It has no release of its own: its owner frees it with
/// free_device_buffer.
struct CudaDeviceBuffer {
    cuda::DevicePtr ptr = 0;
};

/// Uploads of host arrays: max(bytes, 1) bytes allocated ("cuMemAlloc({label})"), then the array
/// copied when it is not empty ("cuMemcpyHtoD({label})"; a failed copy frees the new buffer).
Result<CudaDeviceBuffer> upload_u32_buffer(const CudaDriver& driver, std::span<const std::uint32_t> host,
                                           std::string_view label);
Result<CudaDeviceBuffer> upload_edge_len(const CudaDriver& driver, std::span<const float> host);
Result<CudaDeviceBuffer> upload_u8_buffer(const CudaDriver& driver, std::span<const Byte> host,
                                          std::string_view label = "h_col");

/// Frees the buffer when its address is not 0 (the result of the free is ignored), then clears it.
void free_device_buffer(const CudaDriver& driver, CudaDeviceBuffer& buffer);
void free_device_buffer(const CudaDriver& driver, std::optional<CudaDeviceBuffer>& buffer);

/// Page-locked host memory (cuMemHostAlloc), through which copies on a stream run without making
/// the host wait for them; released by free_pinned_buffer.
struct PinnedHostBuffer {
    Byte* data = nullptr;
    Count bytes = 0;
};
/// Frees the memory when there is any (the result is ignored) and clears the buffer.
void free_pinned_buffer(const CudaDriver& driver, PinnedHostBuffer& buffer);
/// Makes `buffer` hold at least `bytes` bytes: a larger one is allocated first and the old one
/// freed after ("cuMemHostAlloc failed: {}", the old buffer kept).
Status grow_pinned_buffer(const CudaDriver& driver, PinnedHostBuffer& buffer, Count bytes);

/// One buffer of a workspace to allocate: its label in messages and its size in bytes.
struct BufferRequest {
    const char* label;
    Count bytes;
};

/// Allocates one new buffer per request, in order, each of max(bytes, 1) bytes with
/// cuMemAlloc_v2 and, when that fails, once more with cuMemAllocManaged (attached globally).
/// When both fail, the buffers allocated so far are freed and the first failure's message is
/// returned under "cuMemAlloc({label})". On success `out` holds the new buffers.
Status allocate_buffers(const CudaDriver& driver, std::span<const BufferRequest> requests,
                        std::span<CudaDeviceBuffer> out);

/// The per-batch buffers of the union-find engine, in allocation order, and the number of shots
/// they are sized for; and the page-locked host memory through which the two-stream split stages
/// its syndromes and corrections (grown like the device buffers, by the split itself).
struct CudaWorkspace {
    std::optional<CudaDeviceBuffer> syndromes, corrections, scratch_u32, scratch_u8, scratch_f32;
    Count capacity = 0;
    PinnedHostBuffer staging;
};

/// Frees every present buffer of the workspace, the staging memory included, and sets its
/// capacity to 0.
void release_cuda_workspace_buffers(CudaWorkspace& workspace, const CudaDriver& driver);

/// The byte sizes of the union-find workspace for `batch` shots, or the first overflow's message:
/// syndromes batch × n_checks, corrections batch × n_qubits, scratch_u32 batch × (6N + 4E + 1) × 4,
/// scratch_u8 batch × (5N + E), scratch_f32 batch × max(E, 1) × 4 (0 without growth lengths),
/// and their total.
struct UnionFindWorkspaceSizes {
    Count syndromes = 0, corrections = 0, scratch_u32 = 0, scratch_u8 = 0, scratch_f32 = 0, total = 0;
};
Result<UnionFindWorkspaceSizes> union_find_workspace_sizes(Count batch, Count n_checks, Count n_qubits, Count n_nodes,
                                                           Count n_edges, bool weighted);

}  // namespace tarvex
