// The blossom decoder: a matching graph over the checks (plus one boundary node) built once
// from check_to_qubits, and the decode that matches a syndrome's defects by minimum weight
// over nearest-defect searches, with a union-find and then a GF(2) fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/matching_weight.h"
#include "core/types.h"
#include "matching/blossom_search.h"
#include "matching/mwpm.h"
#include "union_find/decoding_graph.h"

namespace tarvex {

class IntraPool;

/// Shortest paths from the boundary node to every node: what a decode needs to join a defect
/// to the boundary. A function of the graph alone, so it is computed when the graph is built
/// or reweighted rather than once per decode.
struct BoundaryTree {
    std::vector<double> distance;            ///< +inf where the boundary does not reach
    std::vector<std::uint32_t> predecessor;  ///< kNoNode at the boundary and where unreached
    std::vector<Index> qubit;                ///< qubit of the edge from the predecessor, kNoQubit
};

/// The graph that every decode searches: node c is check c, node n_checks the boundary.
struct MatchingGraph {
    /// Check rows in compressed form: row c is entries[offsets[c] .. offsets[c+1]), pair entries
    /// in qubit order, then the row's boundary entry when it has one.
    std::vector<std::uint32_t> offsets;
    std::vector<GraphEntry> entries;
    /// The boundary node's row: one mirror entry per check with a boundary entry, in check order.
    std::vector<GraphEntry> boundary_row;
    /// For check c, the qubits (below n_qubits) that lie in check c and in no other, ascending.
    std::vector<std::vector<Index>> boundary_qubits;
    /// All used weights equal within 1e-12 (in the graph's unit where unit_shift is negative):
    /// searches count hops instead of summing weights.
    bool uniform = true;
    /// The entries carry the qubits' weights divided by 2^unit_shift (matching_unit_shift of the
    /// node count and the heaviest finite weight an entry carries), so that no sum a decode forms
    /// leaves the range where it is exact and a step is at most 1/65536 of the heaviest weight
    /// below 1; 0, weights as given, but for very heavy or light weights or very large graphs.
    int unit_shift = 0;
    /// Searches out of the boundary node over the current weights.
    BoundaryTree boundary_tree;
    /// Every edge is listed in the rows of both its ends. False only after a reweighting gave the
    /// boundary row a check whose own row has no boundary entry (its candidates were all +inf or
    /// NaN when the graph was built).
    bool mirrored = true;
    /// What a hop-count search from each node meets (HopTable), built with a graph that is
    /// uniform and small enough. A function of which nodes the rows join, not of the weights, so
    /// copies share it and a reweighting keeps it unless it changes the rows' neighbours.
    std::shared_ptr<const HopTable> hops;
    /// The rows as neighbour lists, for the hop-count searches of large problems; kept with the
    /// rows by every reweighting.
    NeighbourLists neighbours;

    std::size_t n_checks() const { return boundary_qubits.size(); }
    GraphRows rows() const { return {offsets, entries, boundary_row}; }
};

/// The decoder state, read-only while decodes run.
struct BlossomDecoder {
    /// Weight of qubit q at index q; at least n_qubits entries (a longer constructor list is kept).
    std::vector<double> edge_weights;
    /// One check pair per pair of checks that share a qubit, in the order the entries were made.
    std::vector<std::pair<Index, Index>> edges;
    /// The checks as given.
    CheckList check_to_qubits;
    /// For each qubit below n_qubits, the checks that list it (a check twice for a repeated id):
    /// the checks whose parity a flip of the qubit changes.
    CheckList qubit_checks;
    MatchingGraph graph;
    /// The union-find decoding graph of the same checks; absent when it cannot be built.
    std::optional<UnionFindDecoder> fallback;
    /// Per check, the part of the graph it lies in (its least check), the parts joined only
    /// through the boundary node; empty when the checks form one part. Defects of different parts
    /// pair only through the boundary, so their matchings are made part by part.
    std::vector<std::uint32_t> part;
    Count n_qubits = 0;
    Count n_checks = 0;
    /// Base breadth of the defect searches.
    Count k_base = 12;
    /// Multiplier of sqrt(defects) in the search breadth above 40 defects.
    double k_mult = 2.0;
    /// The decoder's own pool for the searches inside one decode, shared by copies.
    std::shared_ptr<IntraPool> intra_pool;
    /// Some check has an edge to the boundary node.
    bool has_boundary = false;
    /// Decodes with 4 to 40 defects run their searches in parallel.
    bool intra_par = false;
};

/// Builds the decoder (reads TARVEX_BLOSSOM_K_MULT, TARVEX_BLOSSOM_INTRA_PAR and
/// TARVEX_BLOSSOM_INTRA_THREADS). n_qubits defaults to 1 + the largest index in 32-bit
/// arithmetic (1 without any index); missing weights are 1.0; indices of n_qubits or more are
/// left out of the graph. Weights are stored as given; a negative one counts as 0 in the
/// searches (shortest paths are only defined without negative cycles). No checks is an
/// InternalError.
BlossomDecoder blossom_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                   std::optional<std::vector<double>> edge_weights);

/// Gives the graph the weights values[q] in place. Every qubit the graph holds must be below
/// values.size() (InternalError otherwise).
void blossom_graph_set_weights(MatchingGraph& graph, std::span<const double> values);

/// Minimum-weight matching decode of one syndrome on `graph` (the decoder's own or a reweighted
/// copy); n_qubits bytes. A syndrome of another length than n_checks, or without a byte equal
/// to 1, gives zeros.
std::vector<Byte> blossom_decode(const BlossomDecoder& decoder, const MatchingGraph& graph,
                                 std::span<const Byte> syndrome);

/// blossom_decode into `correction` (n_qubits bytes, InternalError otherwise), with the calling
/// thread's work area: nothing allocated once it has grown.
void blossom_decode_into(const BlossomDecoder& decoder, const MatchingGraph& graph, std::span<const Byte> syndrome,
                         std::span<Byte> correction);

/// Row-layout batch on the shared pool (pieces of at least 1 row) into `corrections`
/// (batch × n_qubits bytes). n_qubits of 0 and syndromes shorter than batch × n_checks are
/// InternalErrors.
void blossom_batch_decode_into(const BlossomDecoder& decoder, std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections);
/// blossom_batch_decode_into into a new list of batch × n_qubits bytes.
std::vector<Byte> blossom_batch_decode(const BlossomDecoder& decoder, std::span<const Byte> syndromes, Count batch);
/// Row i decoded with a copy of the graph reweighted by weights row i (n_qubits values per
/// row), one copy per piece of pool work. A weight that is not finite or is below zero gives
/// the message "edge weight at flat index {} must be finite and >= 0, got {}".
Result<std::vector<Byte>> blossom_batch_decode_weighted(const BlossomDecoder& decoder, std::span<const Byte> syndromes,
                                                        std::span<const double> weights, Count batch);

/// The decoder as a stage of the two-stage decoder (the runtime decoder's operations of
/// core/stage_decoder.h): the correction of blossom_decode, and the same copied into `out`
/// (min(out.size(), n_qubits) bytes; the rest of out untouched).
std::vector<Byte> blossom_stage_decode(const BlossomDecoder& decoder, std::span<const Byte> syndrome);
void blossom_stage_decode_into(const BlossomDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> out);

/// The blossom decoder in the shared decoder interface. Its per-thread state (search
/// workspaces, node-to-defect map, matcher tables) lives inside the decode, so the work area
/// is empty. As a stage, a syndrome of another length decodes to zeros and the correction is
/// copied into as much of the caller's buffer as it fills.
template <>
struct DecoderTraits<BlossomDecoder> {
    struct WorkArea {};
    static constexpr StageLengths stage_lengths = StageLengths::kCopyWhatFits;
    static Count n_checks(const BlossomDecoder& d) { return d.n_checks; }
    static Count n_qubits(const BlossomDecoder& d) { return d.n_qubits; }
    static void decode(const BlossomDecoder& d, std::span<const Byte> syndrome, WorkArea&, std::span<Byte> correction);
};

namespace detail {
using ::tarvex::matching_weight;
using ::tarvex::search_breadth;
/// The matching problem that blossom_decode builds for `syndrome` (defects, searches, edges),
/// for profiles: its vertex count (0 when there is nothing to match) and its edges, sorted with
/// the lightest edge of each pair.
std::size_t blossom_matching_problem(const BlossomDecoder& decoder, const MatchingGraph& graph,
                                     std::span<const Byte> syndrome, std::vector<MatchingEdge>& edges);
/// The weight of the matching that blossom_decode solves for `syndrome`: the sum of the weights
/// of its matched pairs over all parts of the graph, doubled above 40 defects. Nothing when there
/// is nothing to match or the length is not n_checks.
std::optional<std::int64_t> blossom_matching_weight(const BlossomDecoder& decoder, const MatchingGraph& graph,
                                                    std::span<const Byte> syndrome);
}  // namespace detail

}  // namespace tarvex
