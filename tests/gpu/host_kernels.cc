/*
 * Builds the library's kernel text as ordinary C++ by defining the device markers away and
 * supplying the thread-index variables it reads, then launches it by looping. The launch loop sets
 * those indices for each thread and calls the kernel once per thread. The two launchers only
 * forward their arguments to the kernel inside that loop. The definitions must come before the
 * kernel text is included, because that text refers to them.
 */
#include "host_kernels.h"

namespace tarvex::host_kernels {
namespace device {

// What the kernel text expects of the device compiler: the thread-index variables (set per
// thread by the launchers below) and the function markers.
struct Dim3 {
    unsigned x = 0, y = 1, z = 1;
};
// thread_local gives each calling thread its own indices, so launches from separate threads do not
// overwrite each other's.
thread_local Dim3 blockIdx, blockDim, threadIdx;

#define __global__
#define __device__
// These macros must be defined before the include and removed after it, so they do not leak into
// later code.
#define __forceinline__ inline
#include "gpu/tarvex_cuda_kernels.cu"
#undef __global__
#undef __device__
#undef __forceinline__

/// Runs body() once per thread of the launch.
template <class F>
void run(LaunchShape shape, F&& body) {
    // blockDim is set once per launch; all three fields of every index are overwritten.
    blockDim = {shape.block, 1, 1};
    // With shape_for(130), grid is 2 and block is 128, so 256 threads run and 126 of them lie past
    // the batch.
    for (unsigned b = 0; b < shape.grid; ++b) {
        blockIdx = {b, 0, 0};
        for (unsigned t = 0; t < shape.block; ++t) {
            threadIdx = {t, 0, 0};
            body();
        }
    }
}

}  // namespace device

void uf_decode_batch(LaunchShape shape, const std::uint8_t* syndromes, const std::uint32_t* edge_a,
                     const std::uint32_t* edge_b, const std::uint32_t* edge_q, std::uint8_t* corrections,
                     std::uint32_t* s32, std::uint8_t* s8, std::uint32_t n_qubits, std::uint32_t n_checks,
                     std::uint32_t n_nodes, std::uint32_t n_edges, std::uint32_t batch_size, const float* edge_len,
                     float* sf) {
    // The lambda captures by reference, and each call reads the blockIdx and threadIdx that run
    // set for it.
    device::run(shape, [&] {
        device::uf_decode_batch_cuda(syndromes, edge_a, edge_b, edge_q, corrections, s32, s8, n_qubits, n_checks,
                                     n_nodes, n_edges, batch_size, edge_len, sf);
    });
}

void bp_osd_decode_batch(LaunchShape shape, const std::uint8_t* syndromes, const std::uint32_t* check_to_qubits,
                         const std::uint32_t* c2q_offsets, const std::uint32_t* qubit_to_checks,
                         const std::uint32_t* q2c_offsets, const std::uint32_t* c2q_pos, const std::uint32_t* q2c_pos,
                         float llr_prior, std::uint32_t n_qubits, std::uint32_t n_checks,
                         std::uint32_t total_check_degree, std::uint32_t total_qubit_degree,
                         std::uint32_t bp_iterations, std::uint8_t* corrections, float* beliefs_buf, float* msg_c2q_buf,
                         float* msg_q2c_buf, std::uint32_t* sorted_idx_buf, const std::uint8_t* h_col_buf,
                         std::uint8_t* residual_buf, std::uint32_t* osd_workspace_buf, std::uint32_t batch_size) {
    // The arguments pass through unchanged; only the thread loop is added.
    device::run(shape, [&] {
        device::bp_osd_decode_batch_cuda(syndromes, check_to_qubits, c2q_offsets, qubit_to_checks, q2c_offsets, c2q_pos,
                                         q2c_pos, llr_prior, n_qubits, n_checks, total_check_degree, total_qubit_degree,
                                         bp_iterations, corrections, beliefs_buf, msg_c2q_buf, msg_q2c_buf,
                                         sorted_idx_buf, h_col_buf, residual_buf, osd_workspace_buf, batch_size);
    });
}

}  // namespace tarvex::host_kernels
