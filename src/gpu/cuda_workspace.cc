/*
 * Allocates, uploads and frees device and page-locked host memory for the GPU engines and sizes
 * the union-find workspace. Uploads and batch allocations undo their own partial work on failure,
 * so the caller holds either every new buffer or none. Sizes are computed with checked
 * multiplication and addition so that an overflowing count becomes a named error rather than a
 * wrapped size. Every driver call acts in whatever context is current on the calling thread.
 */
#include "gpu/cuda_workspace.h"

#include <algorithm>
#include <vector>

#include "core/text_format.h"

namespace tarvex {

namespace {

template <class T>
Result<CudaDeviceBuffer> upload(const CudaDriver& d, std::span<const T> host, std::string_view label) {
    const std::size_t bytes = host.size_bytes();
    CudaDeviceBuffer buffer;
    // At least one byte is requested, so an empty array still gets an allocation and the driver is
    // never asked for 0 bytes.
    if (Status st = check_cu_result(d, d.cuMemAlloc_v2(&buffer.ptr, std::max<std::size_t>(bytes, 1)),
                                    format_message("cuMemAlloc({})", label));
        !st.ok()) {
        return Error{st.error()};
    }
    // An empty array has nothing to copy, so the copy is skipped.
    if (bytes > 0) {
        if (Status st = check_cu_result(d, d.cuMemcpyHtoD_v2(buffer.ptr, host.data(), bytes),
                                        format_message("cuMemcpyHtoD({})", label));
            !st.ok()) {
            // The new buffer is freed before the copy's error returns, so a failed upload leaves
            // no allocation behind.
            free_device_buffer(d, buffer);
            return Error{st.error()};
        }
    }
    return buffer;
}

/// a × b, or nothing when the product does not fit in 64 bits.
std::optional<Count> times(Count a, Count b) {
    Count out = 0;
    // __builtin_mul_overflow reports true when the exact product does not fit in Count.
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}
std::optional<Count> plus(Count a, Count b) {
    Count out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

/// The largest element count of one scratch buffer: its byte size must stay a 64-bit count.
constexpr Count kMaxScratchElements = (Count{1} << 62) - 1;

}  // namespace

Result<CudaDeviceBuffer> upload_u32_buffer(const CudaDriver& driver, std::span<const std::uint32_t> host,
                                           std::string_view label) {
    return upload(driver, host, label);
}

Result<CudaDeviceBuffer> upload_edge_len(const CudaDriver& driver, std::span<const float> host) {
    return upload(driver, host, "edge_len");
}

Result<CudaDeviceBuffer> upload_u8_buffer(const CudaDriver& driver, std::span<const Byte> host,
                                          std::string_view label) {
    return upload(driver, host, label);
}

void free_device_buffer(const CudaDriver& driver, CudaDeviceBuffer& buffer) {
    // An address of 0 means nothing was allocated; the free's result is ignored and the address
    // cleared so a second call does nothing.
    if (buffer.ptr == 0) return;
    driver.cuMemFree_v2(buffer.ptr);
    buffer.ptr = 0;
}

void free_device_buffer(const CudaDriver& driver, std::optional<CudaDeviceBuffer>& buffer) {
    if (buffer) free_device_buffer(driver, *buffer);
    // The optional is emptied whether or not it held a buffer.
    buffer.reset();
}

void free_pinned_buffer(const CudaDriver& driver, PinnedHostBuffer& buffer) {
    if (buffer.data != nullptr) driver.cuMemFreeHost(buffer.data);
    buffer = PinnedHostBuffer{};
}

Status grow_pinned_buffer(const CudaDriver& driver, PinnedHostBuffer& buffer, Count bytes) {
    // The buffer never shrinks: a present buffer already large enough is kept as it is.
    if (buffer.data != nullptr && buffer.bytes >= bytes) return Status::success();
    void* data = nullptr;
    if (Status st =
            check_cu_result(driver, driver.cuMemHostAlloc(&data, std::max<Count>(bytes, 1), 0), "cuMemHostAlloc");
        !st.ok()) {
        return st;
    }
    // The old memory goes only after the new allocation succeeded, so a failed growth keeps the
    // old buffer usable.
    free_pinned_buffer(driver, buffer);
    // The recorded size is the requested one, even when 1 byte was allocated for a request of 0.
    buffer = PinnedHostBuffer{static_cast<Byte*>(data), bytes};
    return Status::success();
}

Status allocate_buffers(const CudaDriver& d, std::span<const BufferRequest> requests, std::span<CudaDeviceBuffer> out) {
    std::vector<CudaDeviceBuffer> made;
    made.reserve(requests.size());
    for (const BufferRequest& request : requests) {
        const std::size_t bytes = static_cast<std::size_t>(std::max<Count>(request.bytes, 1));
        CudaDeviceBuffer buffer;
        // The first failure's code is kept, since the message reports it rather than the managed
        // allocation's.
        const cuda::Result first = d.cuMemAlloc_v2(&buffer.ptr, bytes);
        if (first != cuda::kSuccess) {
            // The address is cleared before the managed attempt so nothing from the failed call is
            // mistaken for a buffer.
            buffer.ptr = 0;
            if (d.cuMemAllocManaged(&buffer.ptr, bytes, cuda::kMemAttachGlobal) != cuda::kSuccess) {
                // Every buffer made so far is freed, so a failed request leaves the caller with
                // none of the new buffers.
                for (CudaDeviceBuffer& b : made) free_device_buffer(d, b);
                return check_cu_result(d, first, format_message("cuMemAlloc({})", request.label));
            }
        }
        made.push_back(buffer);
    }
    // `out` is written only when every request succeeded and must hold at least requests.size()
    // elements.
    std::copy(made.begin(), made.end(), out.begin());
    return Status::success();
}

void release_cuda_workspace_buffers(CudaWorkspace& w, const CudaDriver& driver) {
    for (std::optional<CudaDeviceBuffer>* slot :
         {&w.syndromes, &w.corrections, &w.scratch_u32, &w.scratch_u8, &w.scratch_f32}) {
        free_device_buffer(driver, *slot);
    }
    free_pinned_buffer(driver, w.staging);
    // A capacity of 0 marks the workspace as holding no shots.
    w.capacity = 0;
}

Result<UnionFindWorkspaceSizes> union_find_workspace_sizes(Count batch, Count n_checks, Count n_qubits, Count n_nodes,
                                                           Count n_edges, bool weighted) {
    UnionFindWorkspaceSizes s;
    const std::optional<Count> syndromes = times(batch, n_checks);
    if (!syndromes) return Error{"CUDA syndrome workspace size overflow"};
    const std::optional<Count> corrections = times(batch, n_qubits);
    if (!corrections) return Error{"CUDA correction workspace size overflow"};
    // 6N + 4E + 1 words per shot.
    std::optional<Count> per_shot_u32 = times(6, n_nodes);
    if (per_shot_u32) {
        const std::optional<Count> edges = times(4, n_edges);
        // Any overflowing step leaves the count empty, and the emptiness carries through the
        // remaining steps to one error.
        per_shot_u32 = edges ? plus(*per_shot_u32, *edges) : std::nullopt;
    }
    if (per_shot_u32) per_shot_u32 = plus(*per_shot_u32, 1);
    const std::optional<Count> words = per_shot_u32 ? times(batch, *per_shot_u32) : std::nullopt;
    if (!words || *words > kMaxScratchElements) return Error{"CUDA u32 scratch size overflow"};
    // With the same N = 10 and E = 20, each shot takes 50 + 20 = 70 bytes.
    std::optional<Count> per_shot_u8 = times(5, n_nodes);
    if (per_shot_u8) per_shot_u8 = plus(*per_shot_u8, n_edges);
    const std::optional<Count> u8 = per_shot_u8 ? times(batch, *per_shot_u8) : std::nullopt;
    if (!u8) return Error{"CUDA u8 scratch size overflow"};
    Count f32 = 0;
    if (weighted) {
        // Each shot gets at least one float, even with no edges.
        const std::optional<Count> floats = times(batch, std::max<Count>(n_edges, 1));
        if (!floats || *floats > kMaxScratchElements) return Error{"CUDA f32 scratch size overflow"};
        f32 = *floats * 4;
    }
    s.syndromes = *syndromes;
    s.corrections = *corrections;
    s.scratch_u32 = *words * 4;
    s.scratch_u8 = *u8;
    s.scratch_f32 = f32;
    // The total adds the five parts one by one and stops being a value at the first overflow.
    std::optional<Count> total = plus(s.syndromes, s.corrections);
    for (Count part : {s.scratch_u32, s.scratch_u8, s.scratch_f32}) {
        if (total) total = plus(*total, part);
    }
    if (!total) return Error{"Total CUDA workspace bytes overflow"};
    s.total = *total;
    return s;
}

}  // namespace tarvex
