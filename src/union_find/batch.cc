/*
 * Union-find batch drivers. Each one sizes or takes a row-major corrections buffer of n_qubits
 * bytes per shot and passes the rows to decode_rows with its own minimum piece length. The
 * exception is parallel_batch_decode_rows below its 32-row threshold, which decodes every row in
 * one piece on the calling thread.
 */
#include "union_find/batch.h"

#include <limits>

#include "core/pool.h"
#include "union_find/uf_scratch.h"
#include "union_find/uf_verified.h"

namespace tarvex {

// Above max/4, 4 × n_qubits would overflow, so the result saturates at the largest Count.
// Otherwise n_qubits of 10 gives 64 and 100 gives 400.
Count fast_min_piece(Count n_qubits) {
    if (n_qubits > std::numeric_limits<Count>::max() / 4) return std::numeric_limits<Count>::max();
    return std::max<Count>(64, 4 * n_qubits);
}

void parallel_batch_decode_rows(const UnionFindDecoder& graph, std::span<const Byte> syndromes,
                                std::span<Byte> corrections, Count batch) {
    // Checked before the division below, which would otherwise divide by zero.
    if (graph.n_qubits == 0) throw InternalError("batch decode needs n_qubits >= 1");
    // The row count comes from the buffer, not from `batch`, and integer division leaves a
    // trailing partial row untouched. `batch` only chooses between the two paths.
    const Count rows = corrections.size() / graph.n_qubits;
    if (rows == 0) return;
    if (batch >= kRowsDriverPoolThreshold) {
        decode_rows(graph, syndromes, graph.n_checks, rows, corrections, kRowsDriverMinPiece);
        return;
    }
    // One scratch area serves the single piece that covers every row.
    UnionFindScratch scratch;
    decode_piece(graph, syndromes, graph.n_checks, Piece{0, rows}, corrections, scratch);
}

std::vector<Byte> batch_decode_to_vec(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch) {
    // checked_output_size throws InternalError on an overflowing product before anything is
    // allocated.
    std::vector<Byte> out(checked_output_size(batch, graph.n_qubits), 0);
    parallel_batch_decode_rows(graph, syndromes, out, batch);
    return out;
}

Result<UnionFindDecoder> batch_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits) {
    return union_find_decoder_new(std::move(check_to_qubits), n_qubits);
}

std::vector<Byte> uf_batch_decode(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch) {
    std::vector<Byte> out(checked_output_size(batch, graph.n_qubits), 0);
    uf_batch_decode_into(graph, syndromes, batch, out);
    return out;
}

std::vector<Byte> fast_uf_batch_decode(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch) {
    std::vector<Byte> out(checked_output_size(batch, graph.n_qubits), 0);
    fast_uf_batch_decode_into(graph, syndromes, batch, out);
    return out;
}

void uf_batch_decode_into(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                          std::span<Byte> corrections) {
    // A minimum piece of 1 row allows the finest split across the pool.
    decode_rows(graph, syndromes, graph.n_checks, batch, corrections, kPlainMinPiece);
}

void fast_uf_batch_decode_into(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections) {
    // Larger pieces: for n_qubits 100 each piece spans at least 400 rows.
    decode_rows(graph, syndromes, graph.n_checks, batch, corrections, fast_min_piece(graph.n_qubits));
}

void parallel_batch_decode_rows_into(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                                     std::span<Byte> corrections) {
    parallel_batch_decode_rows(graph, syndromes, corrections, batch);
}

void decode_flat(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count num_shots, Count stride,
                 std::span<Byte> corrections) {
    // `stride` spaces only the syndrome rows, which may carry padding. Correction rows stay
    // n_qubits bytes apart.
    decode_rows(graph, syndromes, stride, num_shots, corrections, kPlainMinPiece);
}

}  // namespace tarvex
