#include "union_find/batch.h"

#include <limits>

#include "core/pool.h"

namespace tarvex {

Count fast_min_piece(Count n_qubits) {
    if (n_qubits > std::numeric_limits<Count>::max() / 4) return std::numeric_limits<Count>::max();
    return std::max<Count>(64, 4 * n_qubits);
}

Count checked_output_size(Count batch, Count n_qubits) {
    constexpr Count kMax = static_cast<Count>(std::numeric_limits<std::int64_t>::max());
    if (n_qubits != 0 && batch > kMax / n_qubits) {
        throw InternalError("batch of " + std::to_string(batch) + " rows × " + std::to_string(n_qubits) +
                            " qubits does not fit in memory sizes");
    }
    return batch * n_qubits;
}

namespace {

/// Decodes rows [begin, end) with one work area.
void decode_piece(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count stride, Piece piece,
                  std::span<Byte> corrections, UnionFindScratch& scratch) {
    const Count n_checks = graph.n_checks, n_qubits = graph.n_qubits;
    for (Count i = piece.begin; i < piece.end; ++i) {
        // Both rows must lie inside their buffers; the products cannot overflow because the
        // callers sized the buffers from them.
        Count s0 = i * stride;
        if (s0 > syndromes.size() || syndromes.size() - s0 < n_checks) {
            throw InternalError("index out of range: syndrome row " + std::to_string(i) + " ends past the buffer of " +
                                std::to_string(syndromes.size()) + " bytes");
        }
        Count c0 = i * n_qubits;
        if (c0 > corrections.size() || corrections.size() - c0 < n_qubits) {
            throw InternalError("index out of range: correction row " + std::to_string(i) + " ends past the buffer");
        }
        decode_verified(graph, syndromes.data() + s0, n_checks, scratch, corrections.data() + c0, n_qubits);
    }
}

}  // namespace

void decode_rows(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count stride, Count rows,
                 std::span<Byte> corrections, Count min_piece) {
    if (rows == 0) return;
    if (graph.n_qubits == 0) throw InternalError("batch decode needs n_qubits >= 1");
    run_pieces(rows, min_piece, [&](Piece piece) {
        UnionFindScratch scratch;
        decode_piece(graph, syndromes, stride, piece, corrections, scratch);
    });
}

void parallel_batch_decode_rows(const UnionFindDecoder& graph, std::span<const Byte> syndromes,
                                std::span<Byte> corrections, Count batch) {
    if (graph.n_qubits == 0) throw InternalError("batch decode needs n_qubits >= 1");
    const Count rows = corrections.size() / graph.n_qubits;
    if (rows == 0) return;
    if (batch >= kRowsDriverPoolThreshold) {
        decode_rows(graph, syndromes, graph.n_checks, rows, corrections, kRowsDriverMinPiece);
        return;
    }
    UnionFindScratch scratch;
    decode_piece(graph, syndromes, graph.n_checks, Piece{0, rows}, corrections, scratch);
}

std::vector<Byte> batch_decode_to_vec(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch) {
    std::vector<Byte> out(checked_output_size(batch, graph.n_qubits), 0);
    parallel_batch_decode_rows(graph, syndromes, out, batch);
    return out;
}

Result<UnionFindDecoder> batch_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits) {
    return union_find_decoder_new(std::move(check_to_qubits), n_qubits);
}

std::vector<Byte> uf_batch_decode(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch) {
    std::vector<Byte> out(checked_output_size(batch, graph.n_qubits), 0);
    decode_rows(graph, syndromes, graph.n_checks, batch, out, kPlainMinPiece);
    return out;
}

std::vector<Byte> fast_uf_batch_decode(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch) {
    std::vector<Byte> out(checked_output_size(batch, graph.n_qubits), 0);
    decode_rows(graph, syndromes, graph.n_checks, batch, out, fast_min_piece(graph.n_qubits));
    return out;
}

}  // namespace tarvex
