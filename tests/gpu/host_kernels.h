// The library's GPU kernels compiled as host C++ (tests only): each launch runs every thread of
// its grid on the calling thread, one after another, with the thread-index variables the kernel
// text reads set for each. The kernels' threads share nothing, so the order cannot matter.
#pragma once

#include <cstdint>

namespace tarvex::host_kernels {

/// A one-dimensional launch: `grid` blocks of `block` threads.
struct LaunchShape {
    unsigned grid = 1;
    unsigned block = 128;
};

/// The shape the engines use: blocks of 128 threads, enough blocks for `shots` threads.
inline LaunchShape shape_for(std::uint32_t shots) { return {(shots + 127u) / 128u, 128u}; }

void uf_decode_batch(LaunchShape shape, const std::uint8_t* syndromes, const std::uint32_t* edge_a,
                     const std::uint32_t* edge_b, const std::uint32_t* edge_q, std::uint8_t* corrections,
                     std::uint32_t* s32, std::uint8_t* s8, std::uint32_t n_qubits, std::uint32_t n_checks,
                     std::uint32_t n_nodes, std::uint32_t n_edges, std::uint32_t batch_size, const float* edge_len,
                     float* sf);

void bp_osd_decode_batch(LaunchShape shape, const std::uint8_t* syndromes, const std::uint32_t* check_to_qubits,
                         const std::uint32_t* c2q_offsets, const std::uint32_t* qubit_to_checks,
                         const std::uint32_t* q2c_offsets, const std::uint32_t* c2q_pos, const std::uint32_t* q2c_pos,
                         float llr_prior, std::uint32_t n_qubits, std::uint32_t n_checks,
                         std::uint32_t total_check_degree, std::uint32_t total_qubit_degree,
                         std::uint32_t bp_iterations, std::uint8_t* corrections, float* beliefs_buf, float* msg_c2q_buf,
                         float* msg_q2c_buf, std::uint32_t* sorted_idx_buf, const std::uint8_t* h_col_buf,
                         std::uint8_t* residual_buf, std::uint32_t* osd_workspace_buf, std::uint32_t batch_size);

}  // namespace tarvex::host_kernels
