// Python pieces of the decoding graph that the four union-find classes share: their two
// constructors, set_edge_weights and the is_weighted property.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/check_list_py.h"
#include "python/binding.h"
#include "union_find/decoding_graph.h"

namespace tarvex::py {

/// UnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None),
/// also the constructor of FastUnionFindDecoder.
std::unique_ptr<UnionFindDecoder> construct_with_policy(
    Arg<"check_to_qubits", CheckList> check_to_qubits, Arg<"n_qubits", std::optional<Count>> n_qubits,
    Arg<"hyperedge_policy", std::optional<std::string>> policy,
    Arg<"edge_weights", std::optional<std::vector<double>>> weights);

/// BatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None), also CPUBatchDecoder's.
std::unique_ptr<UnionFindDecoder> construct_reject_only(
    Arg<"check_to_qubits", CheckList> check_to_qubits, Arg<"n_qubits", std::optional<Count>> n_qubits,
    Arg<"edge_weights", std::optional<std::vector<double>>> weights);

/// set_edge_weights(edge_weights): the growth lengths replaced in place.
void set_edge_weights(UnionFindDecoder& graph, Arg<"edge_weights", std::vector<double>> edge_weights);
inline constexpr const char* kSetEdgeWeightsSignature = "set_edge_weights($self, edge_weights)";
inline constexpr const char* kSetEdgeWeightsDoc = "Replace the per-mechanism weights in place (no graph rebuild).";

Ref is_weighted_getter(const UnionFindDecoder& graph);

}  // namespace tarvex::py
