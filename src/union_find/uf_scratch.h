// The work area of the union-find decode: the lists one decode at a time reads and writes,
// with the invariants that let the next decode start without clearing them, and their growth
// to the graph a decode is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.h"

namespace tarvex {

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

namespace detail {

/// Grows every list of the scratch to a graph of n_nodes nodes and n_edges edges, each new
/// entry in its reset state; lists already large enough are left as they are, so a scratch
/// never shrinks. An allocation failure part-way leaves ensure_capacity growing again on
/// the next call.
void grow_scratch(UnionFindScratch& s, std::size_t n_nodes, std::size_t n_edges);

/// Grows the scratch for a graph of n_nodes nodes and n_edges edges unless it already fits;
/// once it fits, a decode allocates nothing.
inline void ensure_capacity(UnionFindScratch& s, std::size_t n_nodes, std::size_t n_edges) {
    if (s.parent.size() < n_nodes || s.support.size() < n_edges) grow_scratch(s, n_nodes, n_edges);
}

}  // namespace detail

}  // namespace tarvex
