// The GPU BP-OSD batch engine behind CUDABpOsdDecoder: the code's Tanner graph on the device in
// the kernel's layout, the compiled BP-OSD kernel, a device workspace that grows with the batch
// size, and a processor BPOSDDecoder of the same code as fallback. The kernel is a different
// decoder from the processor one (min-sum for a fixed 20 iterations, then order-0 ordered
// statistics); the fallback is the processor decoder's own decode.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bp/bp_osd.h"
#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/poison_mutex.h"
#include "core/types.h"
#include "gpu/cuda_batch.h"
#include "gpu/cuda_runtime.h"
#include "gpu/cuda_workspace.h"
#include "gpu/gpu_health.h"

namespace tarvex {

/// Iterations of every kernel launch.
inline constexpr std::uint32_t kGpuBpIterations = 20;

/// The kernel's view of the code, built from the processor decoder's Tanner graph: check and
/// qubit adjacency with 32-bit offsets, the cross positions, and the dense check matrix over
/// GF(2) h_col (n_checks rows of n_qubits bytes: 1 where the check lists the qubit an odd number
/// of times).
struct BpOsdHostArrays {
    std::vector<std::uint32_t> c2q, c2q_offsets, q2c, q2c_offsets, c2q_pos, q2c_pos;
    std::vector<Byte> h_col;
};
/// The arrays, or the limit a size exceeds: "CUDA check count exceeds u32 kernel limit", "CUDA
/// qubit count exceeds u32 kernel limit", "CUDA Tanner graph edge count exceeds u32 kernel
/// limit". std::bad_alloc when h_col cannot fit in memory.
Result<BpOsdHostArrays> build_bp_osd_host_arrays(const BPOSDDecoder& code);

/// The prior of every qubit: the error rate clamped to [1e-10, 0.9999999999] in double precision
/// (a non-finite rate counts as 0.1), then ln((1 − p) / p) in single precision.
float bp_osd_llr_prior(double error_rate);

/// The per-batch device buffers, in allocation order: bp_syndromes, bp_corrections, bp_beliefs,
/// bp_msg_c2q, bp_msg_q2c, bp_sorted, bp_residual, bp_osd_ws.
struct CudaBpOsdWorkspace {
    std::array<CudaDeviceBuffer, 8> buffers{};
    Count capacity = 0;
};
/// Their byte sizes for `batch` shots, or the first overflow's message.
Result<std::array<Count, 8>> bp_osd_workspace_sizes(Count batch, Count n_checks, Count n_qubits,
                                                    Count total_check_degree, Count total_qubit_degree);

struct CudaBpOsdBatch {
    BPOSDDecoder twin;
    std::shared_ptr<const CudaDriver> driver;
    cuda::Context context = nullptr;
    cuda::Module module = nullptr;
    cuda::Function kernel = nullptr;
    Count n_qubits = 0, n_checks = 0, total_check_degree = 0, total_qubit_degree = 0;
    /// In upload order: c2q, c2q_offsets, q2c, q2c_offsets, h_col, c2q_pos, q2c_pos.
    std::array<CudaDeviceBuffer, 7> graph{};
    PoisonMutex workspace_mutex;
    CudaBpOsdWorkspace workspace;
    DeviceHealth health;
    float llr_prior = 0.0f;

    CudaBpOsdBatch() = default;
    CudaBpOsdBatch(const CudaBpOsdBatch&) = delete;
    CudaBpOsdBatch& operator=(const CudaBpOsdBatch&) = delete;
    ~CudaBpOsdBatch();
};

/// Releases everything the engine owns (the destructor): graph arrays, workspace (unless its
/// lock was poisoned), module, context, then its hold on the driver.
void drop_cuda_bp_osd_decoder(CudaBpOsdBatch& engine) noexcept;

/// CUDABpOsdDecoder's construction: the device ordinal (low 32 bits of TARVEX_CUDA_DEVICE_ID),
/// the code validated (the processor decoder's messages) before the driver is looked for, then
/// the driver, the device and a context, the compiled kernel, the kernel's limits checked and the
/// code uploaded. Every failure is a message and leaves nothing allocated.
Result<std::unique_ptr<CudaBpOsdBatch>> cuda_bp_osd_decoder_new(CheckList checks, std::optional<Count> n_qubits,
                                                                double error_rate);

/// One device decode of `batch` rows into `corrections` (batch × n_qubits bytes), or the message.
/// When the workspace is smaller than the batch and the device's free memory cannot hold one of
/// the batch's size, the workspace holds as many shots as that memory does and the batch is
/// decoded in pieces of that many shots (the same corrections; "Insufficient VRAM for CUDA
/// workspace: needed {} bytes, available {} bytes" when not even one shot fits).
Status cuda_bp_osd_batch_decode(CudaBpOsdBatch& engine, std::span<const Byte> syndromes, Count batch,
                                std::span<Byte> corrections);

/// A batch (batch >= 1) into `corrections`: on the device unless it is set aside, else, or after a
/// device failure (counted, never returned), with the processor decoder.
void cuda_bp_osd_decoder_decode(CudaBpOsdBatch& engine, std::span<const Byte> syndromes, Count batch,
                                std::span<Byte> corrections);

/// CUDABpOsdDecoder's decoder as a runtime decoder's value; copies share the engine.
using CudaBpOsdDecoderHandle = GpuDecoderHandle<CudaBpOsdBatch, &cuda_bp_osd_decoder_decode>;

}  // namespace tarvex
