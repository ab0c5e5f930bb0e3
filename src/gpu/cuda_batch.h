// The GPU union-find batch engine: the decoding graph on the device, the compiled union-find
// kernel, a device workspace that grows with the batch size, and a processor decoder of the same
// code for the fallback. Also the decoder that CUDABatchDecoder holds: the engine built on a
// context of the chosen device, with the per-call choice between device and processor.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/poison_mutex.h"
#include "core/types.h"
#include "gpu/cuda_runtime.h"
#include "gpu/cuda_workspace.h"
#include "gpu/gpu_health.h"
#include "union_find/decoding_graph.h"

namespace tarvex {

/// The engine. Built by cuda_union_find_batch_new and released by its destructor
/// (drop_cuda_batch_decoder): buffers, module and context, then its hold on the driver. Its
/// context is current on a thread only inside its calls (CurrentContext); the thread's own
/// current context is current again when a call returns.
struct CudaUnionFindBatch {
    /// Growth length per edge on the device; present only when weights were given.
    std::optional<CudaDeviceBuffer> edge_len;
    /// Processor decoder of the same code (weighted when weights were given).
    UnionFindDecoder fallback;
    std::string device_name;
    std::shared_ptr<const CudaDriver> driver;
    cuda::Context context = nullptr;
    /// The context is destroyed with the engine once the engine is complete; until then it is
    /// its creator's.
    bool context_owned = false;
    cuda::Module module = nullptr;
    cuda::Function function = nullptr;
    Count n_qubits = 0, n_checks = 0, n_nodes = 0, n_edges = 0;
    CudaDeviceBuffer edge_a, edge_b, edge_q;
    /// Serialises all device work of the engine: sizing, upload, launch, download.
    PoisonMutex workspace_mutex;
    CudaWorkspace workspace;
    int cc_major = 0, cc_minor = 0;
    DeviceHealth health;

    CudaUnionFindBatch() = default;
    CudaUnionFindBatch(const CudaUnionFindBatch&) = delete;
    CudaUnionFindBatch& operator=(const CudaUnionFindBatch&) = delete;
    ~CudaUnionFindBatch();
};

/// Releases everything the engine owns (the destructor).
void drop_cuda_batch_decoder(CudaUnionFindBatch& engine) noexcept;

/// The graph's edges as the kernel reads them: first node, second node and qubit of each edge.
struct EdgeArrays {
    std::vector<std::uint32_t> a, b, q;
};
EdgeArrays split_edges(const UnionFindDecoder& graph);

/// Builds the engine on `context`, which must be current on the calling thread and stays the
/// caller's on failure (everything else made here is released before the message returns).
Result<std::unique_ptr<CudaUnionFindBatch>> cuda_union_find_batch_new(
    std::shared_ptr<const CudaDriver> driver, cuda::Context context, cuda::Device device, const CheckList& checks,
    std::optional<Count> n_qubits, const std::optional<std::vector<double>>& weights);

/// One device decode of `batch` rows of n_checks bytes into `corrections` (batch × n_qubits
/// bytes): one launch below 128 shots, two streams with half the shots each from 128 on, their
/// copies staged through the workspace's page-locked memory so that the halves overlap (one launch
/// when that memory or the streams cannot be had). On failure the driver's message (the
/// corrections then hold nothing usable); the workspace keeps whatever buffers it holds.
Status cuda_union_find_batch_decode(CudaUnionFindBatch& engine, std::span<const Byte> syndromes, Count batch,
                                    std::span<Byte> corrections);

/// Blocks of the engines' launches.
inline constexpr unsigned kBlockThreads = 128;

// ---------------------------------------------------------------------------------------
// The decoder of CUDABatchDecoder

/// The largest count the kernels' 32-bit parameters carry.
inline constexpr Count kKernelLimit = 0xFFFFFFFFull;

/// CUDABatchDecoder's construction: the device ordinal from TARVEX_CUDA_DEVICE_ID, the code's
/// checks, the driver, the device's context and the engine, in that order; every failure is a
/// message and leaves nothing allocated.
Result<std::unique_ptr<CudaUnionFindBatch>> cuda_batch_decoder_new(CheckList checks, std::optional<Count> n_qubits,
                                                                   std::optional<std::vector<double>> weights);

/// A batch of `batch` rows (batch >= 1, at most kKernelLimit) into `corrections`: on the device
/// or the processor as the engine's health and the batch size choose; a device failure is only
/// counted, never returned, and the batch is then decoded on the processor.
void cuda_batch_decoder_decode(CudaUnionFindBatch& engine, std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections);

// ---------------------------------------------------------------------------------------
// As a runtime decoder

/// `decode` of a GPU engine over runs of at most kKernelLimit rows, the most a launch counts.
template <class Engine>
void decode_in_kernel_runs(Engine& e, std::span<const Byte> syndromes, Count batch, std::span<Byte> corrections,
                           void (*decode)(Engine&, std::span<const Byte>, Count, std::span<Byte>)) {
    for (Count first = 0; first < batch; first += kKernelLimit) {
        const Count rows = std::min(kKernelLimit, batch - first);
        decode(e, syndromes.subspan(first * e.n_checks, rows * e.n_checks), rows,
               corrections.subspan(first * e.n_qubits, rows * e.n_qubits));
    }
}

/// A GPU class's decoder as a value that a StageDecoder (core/stage_decoder.h) can hold: copies
/// share the one engine (its device context, workspace and health), as copies of a BlossomDecoder
/// share its worker pool. A single shot is a batch of one; a batch is one call of `Decode`.
template <class Engine, void (*Decode)(Engine&, std::span<const Byte>, Count, std::span<Byte>)>
struct GpuDecoderHandle {
    std::shared_ptr<Engine> engine;
};

template <class Engine, void (*Decode)(Engine&, std::span<const Byte>, Count, std::span<Byte>)>
struct DecoderTraits<GpuDecoderHandle<Engine, Decode>> {
    using Handle = GpuDecoderHandle<Engine, Decode>;
    struct WorkArea {};
    static Count n_checks(const Handle& h) { return h.engine->n_checks; }
    static Count n_qubits(const Handle& h) { return h.engine->n_qubits; }
    static void decode(const Handle& h, std::span<const Byte> syndrome, WorkArea&, std::span<Byte> correction) {
        Decode(*h.engine, syndrome, 1, correction);
    }
    static void decode_batch(const Handle& h, std::span<const Byte> syndromes, Count batch,
                             std::span<Byte> corrections) {
        decode_in_kernel_runs(*h.engine, syndromes, batch, corrections, Decode);
    }
};

/// CUDABatchDecoder's decoder as a runtime decoder's value.
using CudaBatchDecoderHandle = GpuDecoderHandle<CudaUnionFindBatch, &cuda_batch_decoder_decode>;

}  // namespace tarvex
