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
/// every `support`/`supportf` entry, `node_state` byte and `edge_bits` word is 0, every
/// `parent` entry is its own index, and every `links` entry is that of a node in a cluster of
/// its own ({v, v, kNoNode, v, v, 1}). A decode restores exactly the nodes and edges it changed,
/// also when it stops on an internal error. The other per-node lists carry no value from one
/// decode to the next: a decode writes each entry before it reads it.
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

    /// Bits of `node_state`. The cluster bits are valid at a root; the others belong to the node.
    static constexpr Byte kParity = 1;     ///< Cluster: odd number of defects.
    static constexpr Byte kBoundary = 2;   ///< Cluster: holds the boundary node.
    static constexpr Byte kTouched = 4;    ///< Node: weighted growth put it in touched_nodes.
    static constexpr Byte kDefect = 8;     ///< Node: a check whose syndrome bit is set.
    static constexpr Byte kRankUnit = 16;  ///< Cluster: union-by-rank rank in the top four bits.

    /// What union and the member walks read of one node together: its cluster's member list
    /// (head, tail, valid at a root), the node's link in that list, and the cluster's smallest
    /// and largest node ids and node count (valid at a root; the peeling starts a cluster
    /// without boundary at its smallest id, and takes a cluster of two nodes without a search).
    struct ClusterLinks {
        Index head;      ///< First member still in the list (kNoNode: none left).
        Index tail;      ///< Last member still in the list.
        Index next;      ///< Next member of the same list, kNoNode at the end.
        Index min_node;  ///< Smallest node id of the cluster.
        Index max_node;  ///< Largest node id of the cluster.
        Index size;      ///< Number of nodes of the cluster.
    };

    // ---- Per node (N = n_nodes entries; the "local" lists are indexed by peeling local id).
    std::vector<Index> parent;               ///< Union-find parent; during peeling kNoNode once visited.
    std::vector<Byte> node_state;            ///< kParity | kBoundary | kTouched | kDefect | rank.
    std::vector<ClusterLinks> links;         ///< Member lists; unweighted growth drops members whose
                                             ///< edges are all full.
    std::vector<Stamp> root_stamp;           ///< Root already collected as active this round.
    std::vector<Stamp> active_member_stamp;  ///< Node of a cluster collected as active this round.
    std::vector<Stamp> frontier_root_stamp;  ///< Weighted: all members' edges scanned this generation.
    std::vector<Index> local_index;          ///< Weighted peeling: position in sorted touched_nodes.
    std::vector<Index> forest_parent;        ///< Weighted peeling: spanning-forest union-find.
    std::vector<Byte> node_par;              ///< Parity carried by a peeled node (search position, or local id).
    std::vector<Byte> visited;               ///< Local: reached by the weighted breadth-first search.
    std::vector<Index> tparent;              ///< Search-tree parent (its search position, or local id).
    std::vector<Index> tqubit;               ///< Qubit of the tree edge to the parent (search position, or local id).
    std::vector<Index> order;                ///< Local: weighted search order over all trees.
    std::vector<Index> queue;                ///< Breadth-first queue: the node at each search position.
    std::vector<Index> cursor;               ///< Local: fill position while building off/adj_to.
    std::vector<Index> off;                  ///< N + 1 local offsets of the weighted peeling adjacency.

    // ---- Per edge (E entries).
    std::vector<Byte> support;               ///< Unweighted: half-edges grown, 0, 1 or 2.
    std::vector<Length> supportf;            ///< Weighted: length grown so far.
    std::vector<Stamp> edge_stamp;           ///< Edge already visited in the current pass.
    std::vector<Stamp> frontier_edge_stamp;  ///< Weighted: edge already in `frontier` this generation.
    std::vector<std::uint64_t> edge_bits;    ///< Dense rounds: one bit per edge, all 0 between rounds.

    // ---- 2·E entries: the weighted peeling adjacency.
    std::vector<Index> adj_to;  ///< Local id of the neighbour.
    std::vector<Index> adj_q;   ///< Qubit of the adjacency entry.

    // ---- Lists emptied and refilled (capacity kept).
    std::vector<Index> frontier;       ///< Weighted: unsaturated edges met so far.
    std::vector<std::uint32_t> marks;  ///< Weighted: per frontier position, active ends or saturated.
    std::vector<Index> peel_edges;     ///< Edges that the weighted peeling keeps.

    // ---- Lists sized once to their largest fill plus detail::kListSlack and written through raw
    // pointers, so that hot loops store without a capacity test (and without a branch where an
    // entry is kept or not); the decode keeps their fill, size() is only the room.
    std::vector<Index> defects;          ///< Nodes whose syndrome bit 0 is set, ascending.
    std::vector<Index> touched_nodes;    ///< Nodes that joined another cluster this decode, once each
                                         ///< (weighted growth: every end of an edge given to a union).
    std::vector<Index> active_roots;     ///< Roots of the active clusters of the current round.
    std::vector<Index> newly_saturated;  ///< Edges that became full this round, in fusion order.
    std::vector<Index> touched_edges;    ///< Edges whose support left 0 this decode.

    // ---- Counters.
    Stamp round_stamp = 0;          ///< Value of the current pass.
    Stamp frontier_generation = 0;  ///< Advanced once per decode.
};

namespace detail {

/// Room beyond n entries that the branch-free loops may write into (one unconditional store
/// past the last kept entry, or eight for the syndrome scan).
inline constexpr std::size_t kListSlack = 8;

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
