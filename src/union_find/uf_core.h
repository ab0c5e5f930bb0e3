// The decoding graph shared by every union-find decode, and the union-find decode itself:
// cluster growth (unweighted half-edge growth or weighted growth over per-edge lengths),
// peeling of a spanning forest, the verified decode for graphs with split hyperedges and
// its one-call forms.
//
// Nodes: check i is node i, the boundary is node n_checks. Edges: one per qubit that lies
// in one check (to the boundary) or two checks; a qubit in more checks is refused, or split
// into one edge per pair of its checks with every decode then verified against the checks.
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

/// The reusable work area of one decode at a time. Created empty; every decode grows it to
/// the graph it is given and never shrinks it, so one scratch serves graphs of any size.
///
/// Invariants between decodes (they let a decode start without sweeping every node or edge):
/// every `support`/`supportf` entry and `edge_bits` word is 0, and every node entry is in its
/// reset state (parent and member_head/member_tail its own id, rnk/parity/has_bnd/full_edges
/// 0, member_next kNoNode). A decode restores exactly the nodes and edges it changed, also
/// when it stops on an internal error.
///
/// Stamps replace clearing: an entry is set in the current pass only when it equals the
/// current counter. Live counter values lie in [1, kLastStamp]; `kUnsetStamp` and
/// `kUnsetRootStamp` are never live. A decode that could run a counter past kLastStamp first
/// refills the stamped lists with their unset value and restarts the counter, so no stamp
/// wraps within a decode and results never depend on how many decodes a scratch has seen.
struct UnionFindScratch {
    static constexpr Stamp kUnsetStamp = 0;
    static constexpr Stamp kUnsetRootStamp = 0xFFFFFFFFu;
    static constexpr Stamp kLastStamp = 0xFFFFFFFEu;
    static constexpr Index kNoNode = 0xFFFFFFFFu;

    // ---- Per node (N = n_nodes entries; the "local" lists are indexed by peeling local id).
    std::vector<Index> parent;               ///< Union-find parent.
    std::vector<Byte> rnk;                   ///< Union-by-rank rank.
    std::vector<Byte> parity;                ///< Defect parity of the cluster, valid at a root.
    std::vector<Byte> has_bnd;               ///< Cluster holds the boundary, valid at a root.
    std::vector<Index> member_head;          ///< First member of the cluster rooted here.
    std::vector<Index> member_next;          ///< Next member of the same cluster, kNoNode at the end.
                                             ///< Unweighted growth drops a member whose edges are all full.
    std::vector<Index> member_tail;          ///< Last member of the cluster rooted here.
    std::vector<Stamp> root_stamp;           ///< Root already collected as active this round.
    std::vector<Stamp> active_member_stamp;  ///< Node of a cluster collected as active this round.
    std::vector<Stamp> touch_stamp;          ///< Node already in touched_nodes (against decode_stamp).
    std::vector<Stamp> frontier_root_stamp;  ///< Weighted: all members' edges scanned this generation.
    std::vector<Index> full_edges;           ///< Unweighted: incident edges (self-loops twice) that are full.
    std::vector<Index> local_index;          ///< Position of a touched node in sorted touched_nodes.
    std::vector<Index> forest_parent;        ///< Weighted peeling: spanning-forest union-find.
    std::vector<Byte> node_par;              ///< Local: parity carried by a peeled node.
    std::vector<Byte> visited;               ///< Local: reached by the breadth-first search.
    std::vector<Index> tparent;              ///< Local: search-tree parent (a root is its own).
    std::vector<Index> tqubit;               ///< Local: qubit of the tree edge to the parent.
    std::vector<Index> order;                ///< Local: nodes in breadth-first order over all trees.
    std::vector<Index> queue;                ///< Local: breadth-first queue; before it, each node's root.
    std::vector<Index> cursor;               ///< Local: fill position while building off/adj_to.
    std::vector<Index> off;                  ///< N + 1 local offsets of the peeling adjacency.

    // ---- Per edge (E entries).
    std::vector<Byte> support;               ///< Unweighted: half-edges grown, 0, 1 or 2.
    std::vector<Length> supportf;            ///< Weighted: length grown so far.
    std::vector<Stamp> edge_stamp;           ///< Edge already visited in the current pass.
    std::vector<Stamp> frontier_edge_stamp;  ///< Weighted: edge already in `frontier` this generation.
    std::vector<std::uint64_t> edge_bits;    ///< Dense rounds: one bit per edge, all 0 between rounds.

    // ---- 2·E entries: the peeling adjacency.
    std::vector<Index> adj_to;  ///< Local id of the neighbour.
    std::vector<Index> adj_q;   ///< Qubit of the adjacency entry.

    // ---- Lists emptied and refilled (capacity kept).
    std::vector<Index> defects;          ///< Nodes whose syndrome bit 0 is set, ascending.
    std::vector<Index> active_roots;     ///< Roots of the active clusters of the current round.
    std::vector<Index> frontier;         ///< Weighted: unsaturated edges met so far.
    std::vector<std::uint32_t> marks;    ///< Weighted: per frontier position, active ends or saturated.
    std::vector<Index> newly_saturated;  ///< Edges that became full this round, in fusion order.
    std::vector<Index> touched_nodes;    ///< Ends of every edge given to a union this decode, once each.
    std::vector<Index> touched_edges;    ///< Edges whose support left 0 this decode.
    std::vector<Index> peel_edges;       ///< Edges that the peeling keeps.

    // ---- Counters.
    Stamp round_stamp = 0;          ///< Value of the current pass.
    Stamp decode_stamp = 0;         ///< round_stamp when the current decode began.
    Stamp frontier_generation = 0;  ///< Advanced once per decode.
};

/// The union-find decode. Reads bit 0 of syndrome[0 .. syndrome_len) and writes all
/// correction_len bytes (0 or 1; bytes beyond n_qubits are 0). Expects syndrome_len =
/// n_checks and correction_len >= n_qubits. Throws InternalError (never touching memory
/// outside the buffers) when a syndrome bit is set at an index >= n_nodes, a check that a
/// cluster reaches lies at or beyond syndrome_len, or a qubit to flip lies at or beyond
/// correction_len. Allocates nothing once the scratch has grown to the graph.
void decode_into(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                 Byte* correction, Count correction_len);

/// decode_into, then, on a graph with verify_checks, a check of every check against the whole
/// syndrome byte; on any mismatch the correction becomes the GF(2) solution of the checks, or
/// all zeros when there is none. Additional InternalError cases: syndrome_len below the check
/// count on such a graph, and correction_len != n_qubits when the GF(2) solution is needed.
void decode_verified(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                     Byte* correction, Count correction_len);

/// decode_verified into a new list of n_qubits bytes with a scratch of its own.
std::vector<Byte> decode_to_vec(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len);

/// Length-checked decode into a caller's buffer with a scratch of its own. On a length error
/// nothing is written and the message is returned.
Status decode_into_checked(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, Byte* correction,
                           Count correction_len);

/// Union-find stage of the two-stage decoder: decode_to_vec when the syndrome holds exactly
/// n_checks bytes, else n_qubits zeros.
std::vector<Byte> uf_stage_decode(const UnionFindDecoder& g, std::span<const Byte> syndrome);
/// Union-find stage into a caller's buffer: decode_into_checked, and on a length error every
/// byte of the buffer set to 0.
void uf_stage_decode_into(const UnionFindDecoder& g, std::span<const Byte> syndrome, std::span<Byte> correction);

namespace detail {
/// Which form unweighted growth takes. Both give the same clusters; Automatic picks the
/// frontier form when 4 × defects < n_nodes. Exposed so that tests can compare the forms.
enum class GrowthForm : std::uint8_t { Automatic, Frontier, Dense };
void decode_into_with_form(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                           Byte* correction, Count correction_len, GrowthForm form);
}  // namespace detail

}  // namespace tarvex
