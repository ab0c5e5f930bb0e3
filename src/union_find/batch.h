// Batch drivers of the union-find decode: many shots of one code over the shared pool,
// one work area per piece of rows, disjoint output rows.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/check_list.h"
#include "core/errors.h"
#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"

namespace tarvex {

/// Minimum piece lengths of the drivers.
inline constexpr Count kRowsDriverMinPiece = 8;        // parallel_batch_decode_rows
inline constexpr Count kRowsDriverPoolThreshold = 32;  // below this, the calling thread decodes
inline constexpr Count kPlainMinPiece = 1;             // uf_batch_decode and the flat strided batch

// decode_rows (core/decoder.h) decodes a strided run of rows with any min piece:
//   decode_rows(graph, syndromes, stride, rows, corrections, min_piece).

/// Row-layout batch into the caller's buffer: rows = corrections.size() / n_qubits; batch of
/// 32 or more uses the pool with pieces of at least 8 rows, fewer decode on the calling thread.
void parallel_batch_decode_rows(const UnionFindDecoder& graph, std::span<const Byte> syndromes,
                                std::span<Byte> corrections, Count batch);

/// parallel_batch_decode_rows into a new zero-filled list of batch × n_qubits bytes.
std::vector<Byte> batch_decode_to_vec(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch);

/// The batch decoder value: union_find_decoder_new under another name.
Result<UnionFindDecoder> batch_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits);

/// New batch × n_qubits bytes decoded on the pool with pieces of at least 1 row.
std::vector<Byte> uf_batch_decode(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch);

/// As uf_batch_decode with pieces of at least max(64, 4 × n_qubits) rows.
std::vector<Byte> fast_uf_batch_decode(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch);

/// batch × n_qubits, or an InternalError when it does not fit in a signed 64-bit count.
inline Count checked_output_size(Count batch, Count n_qubits) { return checked_rows_bytes(batch, n_qubits); }

// The same drivers into a caller's buffer of batch × n_qubits bytes, in the argument order of
// the Python layer's batch drivers (decoder, syndromes, batch, corrections).

/// uf_batch_decode into `corrections`: pieces of at least 1 row.
void uf_batch_decode_into(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                          std::span<Byte> corrections);
/// fast_uf_batch_decode into `corrections`: pieces of at least max(64, 4 × n_qubits) rows.
void fast_uf_batch_decode_into(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections);
/// parallel_batch_decode_rows with the batch before the corrections.
void parallel_batch_decode_rows_into(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                                     std::span<Byte> corrections);
/// The flat strided batch: shot i is the n_checks bytes at i × stride, its correction the
/// n_qubits bytes at i × n_qubits; pieces of at least 1 row.
void decode_flat(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count num_shots, Count stride,
                 std::span<Byte> corrections);

}  // namespace tarvex
