// Python glue shared by the four union-find classes, which all hold a decoding graph.
#pragma once

#include <memory>

#include "python/binding.h"
#include "union_find/uf_core.h"

namespace tarvex::py {

/// Constructor shared by UnionFindDecoder and FastUnionFindDecoder: arguments
/// (check_to_qubits, n_qubits, hyperedge_policy, edge_weights).
std::unique_ptr<UnionFindDecoder> construct_with_policy(Args& a);
/// Constructor shared by BatchDecoder and CPUBatchDecoder: (check_to_qubits, n_qubits, edge_weights).
std::unique_ptr<UnionFindDecoder> construct_reject_only(Args& a);

/// set_edge_weights(edge_weights) of the classes that have it.
PyObject* set_edge_weights(UnionFindDecoder& graph, Args& a);

PyObject* get_n_checks(const UnionFindDecoder& graph);
PyObject* get_n_qubits(const UnionFindDecoder& graph);
PyObject* get_is_weighted(const UnionFindDecoder& graph);

/// Raises ValueError "{prefix}: <contiguity text>" for a non-empty array that cannot be read
/// row after row.
void require_contiguous(const ByteArray& array, const char* prefix);

/// Wraps a finished correction list as a new array of the given shape.
Ref bytes_to_array(const std::vector<Byte>& bytes, std::initializer_list<Count> shape);

/// num_shots × stride (or × n_qubits), refusing products that do not fit in 64 bits.
Count flat_product(Count num_shots, Count width, const char* width_name);

/// Refuses a flat batch whose stride cannot hold a shot, before anything is decoded.
void require_stride(Count num_shots, Count stride, Count n_checks);

/// The syndromes checks of the flat methods: "Invalid syndromes array: ..." then
/// "Expected {} bytes for {} shots × stride {}, got {}".
void check_flat_syndromes(const ByteArray& syndromes, Count num_shots, Count stride);

/// A checked row-layout batch and its new zero-filled (batch, n_qubits) result.
struct RowBatch {
    Count batch = 0;
    std::span<const Byte> syndromes;
    Ref result;
    std::span<Byte> corrections;  // the result's memory
};

/// Checks a (batch, n_checks) syndromes array, contiguity first ("{contiguity_prefix}: ...")
/// then "Expected shape (batch, {}), got {}", and allocates the result.
RowBatch prepare_row_batch(const UnionFindDecoder& g, const ByteArray& syndromes, const char* contiguity_prefix);

/// decode_batch_flat(syndromes, num_shots, stride) of the classes that have it.
PyObject* decode_batch_flat_method(const UnionFindDecoder& g, Args& a);

/// The corrections length message of decode_batch_into_flat, which the classes word differently.
enum class FlatCorrectionsWording { kShotsAndQubits, kShotsOnly };

/// decode_batch_into_flat(syndromes, num_shots, stride, corrections).
PyObject* decode_batch_into_flat_method(const UnionFindDecoder& g, Args& a, FlatCorrectionsWording wording);

}  // namespace tarvex::py
