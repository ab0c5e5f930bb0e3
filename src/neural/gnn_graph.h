// The detector graph: one syndrome of a code as a graph a neural network can read. Node c is
// check c of check_to_qubits (there is no boundary node); each pair of checks that share a
// qubit is joined by one edge per shared qubit and per pair of its positions, so a qubit named
// twice by one check makes a self-loop. Nodes carry 10 features (13 after one enrichment), edges
// 8; the syndrome-dependent node features can be rewritten for a new syndrome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/check_annotations.h"
#include "core/check_list.h"
#include "core/types.h"

namespace tarvex {

/// Node features after construction, after one enrichment, and edge features.
inline constexpr std::size_t kNodeFeatures = 10;
inline constexpr std::size_t kNodeFeaturesV2 = 13;
inline constexpr std::size_t kEdgeFeatures = 8;

/// One end of an edge as seen from a node: the node at the other end and the edge's index.
struct AdjacencyEntry {
    std::uint64_t node = 0;
    std::uint64_t edge = 0;
    bool operator==(const AdjacencyEntry&) const = default;
};

struct DetectorGraph {
    /// Node v's entries are adjacency[adjacency_offsets[v] .. adjacency_offsets[v + 1]), one per
    /// incident edge end in the order the edges were made: edge k between a and b adds (b, k) to
    /// a's list, then (a, k) to b's; a self-loop adds (a, k) twice. Degree = list length.
    std::vector<AdjacencyEntry> adjacency;
    std::vector<std::uint64_t> adjacency_offsets{0};
    /// node_width features per node, node after node.
    std::vector<double> node_features;
    std::size_t node_width = kNodeFeatures;
    /// kEdgeFeatures features per edge, edge after edge.
    std::vector<double> edge_features;
    /// Source and destination of each edge: the source comes first in its qubit's check list.
    std::vector<std::uint64_t> edge_src;
    std::vector<std::uint64_t> edge_dst;
    /// The qubit that makes each edge.
    std::vector<std::uint32_t> edge_qubit_id;
    std::uint64_t n_nodes = 0;
    std::uint64_t n_edges = 0;

    std::span<const AdjacencyEntry> neighbours(std::uint64_t v) const {
        return {adjacency.data() + adjacency_offsets[v],
                static_cast<std::size_t>(adjacency_offsets[v + 1] - adjacency_offsets[v])};
    }
    std::uint64_t degree(std::uint64_t v) const { return adjacency_offsets[v + 1] - adjacency_offsets[v]; }
    std::span<const double> node_row(std::uint64_t v) const {
        return {node_features.data() + v * node_width, node_width};
    }
    std::span<const double> edge_row(std::uint64_t k) const {
        return {edge_features.data() + k * kEdgeFeatures, kEdgeFeatures};
    }
};

/// Builds the graph of `syndrome` (at least one byte per check) for the checks. Positions and
/// types, when given, need at least one entry per check (extra positions still count for the
/// position maxima); base weights are indexed by qubit and may have any length. n_qubits absent
/// means 1 + the largest qubit index in 32-bit arithmetic, or 1 without any index; qubits at or
/// beyond it are ignored. A syndrome, position list or type list shorter than the checks is an
/// InternalError.
DetectorGraph detector_graph_from_checks(const CheckList& check_to_qubits, std::span<const Byte> syndrome,
                                         const std::optional<std::vector<CheckPosition>>& check_positions,
                                         const std::optional<std::vector<bool>>& check_types,
                                         const std::optional<std::vector<double>>& base_weights,
                                         std::optional<Count> n_qubits);

/// The buffers of the two-hop searches, reused from call to call.
struct GraphSearchScratch {
    std::vector<std::uint64_t> counts;
    std::vector<char> visited;
    std::vector<std::uint64_t> touched;
    std::vector<std::uint64_t> frontier;
};

/// Rewrites node features 3 (the syndrome byte) and 8 (defects within two hops) for a new
/// syndrome of exactly n_nodes bytes (InternalError otherwise); nothing else changes. With a
/// scratch it allocates nothing once the scratch has grown to the graph.
void refresh_syndrome_features(DetectorGraph& graph, std::span<const Byte> syndrome);
void refresh_syndrome_features(DetectorGraph& graph, std::span<const Byte> syndrome, GraphSearchScratch& scratch);

/// Appends three features to every node: 0.0 (short-cycle slot), the spread of its neighbours'
/// degrees and the spread of its edges' weights (base weight times llr_priors of the edge's
/// source node, 1.0 where the list is absent or too short). Each call appends three more.
void enrich_node_features_v2(DetectorGraph& graph, const std::optional<std::vector<double>>& llr_priors);

}  // namespace tarvex
