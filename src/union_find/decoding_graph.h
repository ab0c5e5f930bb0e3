// The decoding graph of a code whose qubits each lie in at most two checks, as every
// union-find decode reads it; families that fall back on a union-find decode build it here.
//
// Nodes: check i is node i, the boundary is node n_checks. Edges: one per qubit that lies
// in one check (to the boundary) or two checks; a qubit in more checks is refused, or split
// into one edge per pair of its checks with every decode then verified against the checks.
//
// This unit only builds and weights the graph; the decode over it is in uf_core.h and the
// verified and one-call forms in uf_verified.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/check_list.h"
#include "core/errors.h"
#include "core/types.h"

namespace tarvex {

/// What the builder does with a qubit that lies in more than two checks.
enum class HyperedgePolicy : std::uint32_t {
    /// Such a qubit is a construction error.
    Reject = 0,
    /// Such a qubit becomes one edge per pair of its checks; decodes are then verified.
    BestEffortVerified = 1,
};

/// One edge of the decoding graph: 12 bytes so that edge scans stay cache-friendly.
struct DecodingEdge {
    Index a;      ///< First node.
    Index b;      ///< Second node (n_checks for an edge to the boundary).
    Index qubit;  ///< The qubit that the edge carries.
    bool operator==(const DecodingEdge&) const = default;
};

/// The decoding graph (the value type is named UnionFindDecoder). Built once, then read
/// concurrently by any number of decodes; only set_qubit_weights changes it afterwards.
struct UnionFindDecoder {
    /// Edges in creation order: qubits ascending, a split qubit's pairs (i < j) in order.
    std::vector<DecodingEdge> edges;
    /// n_nodes + 1 offsets into node_edges; node v owns [node_offsets[v], node_offsets[v+1]).
    std::vector<Index> node_offsets;
    /// 2 · edges.size() edge ids, ascending within a node; a self-loop stands twice.
    std::vector<Index> node_edges;
    /// The checks exactly as given, kept only when a hyperedge was split, so that every
    /// decode can be checked against them.
    std::optional<CheckList> verify_checks;
    /// Growth length of each edge, each in [2, 4096]; present exactly when weighted.
    std::optional<std::vector<Length>> growth;
    Count n_checks = 0, n_qubits = 0, n_nodes = 0;
    bool weighted() const { return growth.has_value(); }
};

/// Builds the graph from borrowed checks. n_qubits defaults to the largest id + 1; a larger
/// given value is kept (the extra qubits get no edge). Returns the first validation message.
/// Throws std::bad_alloc when the graph would not fit its 32-bit node ids or edge offsets.
Result<UnionFindDecoder> build_decoding_graph(const CheckList& checks, std::optional<Count> n_qubits,
                                              HyperedgePolicy policy);
/// build_decoding_graph with HyperedgePolicy::Reject; the checks are released on every path.
Result<UnionFindDecoder> union_find_decoder_new(CheckList checks, std::optional<Count> n_qubits);
/// build_decoding_graph with the caller's policy; the checks are released on every path.
Result<UnionFindDecoder> union_find_decoder_with_policy(CheckList checks, std::optional<Count> n_qubits,
                                                        HyperedgePolicy policy);
/// Builds the graph and installs growth lengths from qubit_weights; either message is returned.
Result<UnionFindDecoder> union_find_decoder_weighted(CheckList checks, std::optional<Count> n_qubits,
                                                     std::span<const double> qubit_weights, HyperedgePolicy policy);
/// Installs (or replaces) the growth lengths: L = 2·max(w, wmin)/wmin in double, rounded to
/// float and clamped to [2, 4096], with wmin the smallest positive weight carried by an edge.
/// On failure the graph is left exactly as it was.
Status set_qubit_weights(UnionFindDecoder& graph, std::span<const double> qubit_weights);

}  // namespace tarvex
