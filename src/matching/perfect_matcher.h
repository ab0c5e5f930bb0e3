// Minimum-cost perfect matching on sparse graphs: Edmonds' primal-dual blossom algorithm, grown
// one alternating tree at a time from each vertex that a greedy start left free, with the dual
// changes of a tree kept lazily against a clock and its next event (an edge turning tight, a
// shrinking blossom's dual reaching zero) taken from a heap. A tree only touches what lies
// between its root and the nearest free vertex it can reach, so problems whose vertices mostly
// pair with near neighbours cost little more than their edges.
//
// Costs are doubled inside, so that every dual step is a whole number (in a tree all vertices of
// one label have duals of one parity). Used by the blossom decode above 40 defects (through
// least_matching.h) and by the sparse blossom decode above 40 defects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "matching/mwpm.h"

namespace tarvex {

class PerfectMatcher {
  public:
    /// An edge index, vertex or blossom id meaning "none".
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    /// A cost is taken as at most kCostBudget / (n + 2) (outside the contract when that bites:
    /// the matching stays perfect but need not be of least cost), which keeps every dual and
    /// every sum of them inside 64 bits.
    static constexpr std::int64_t kCostBudget = std::int64_t{1} << 60;

    /// A perfect matching of least total cost of vertices 0..n-1 over `edges` (costs of 0 or more;
    /// an edge (v, v) is never used; parallel edges are allowed); false when there is none.
    /// Deterministic: equal inputs, edge order included, give equal answers. The tables are kept
    /// for the next call, so a caller that keeps the matcher allocates nothing once they have
    /// grown. Throws InternalError on an end that is not a vertex.
    ///
    /// With `leave_free`, a vertex that no augmenting path reaches stays free and the solve goes
    /// on with the others: the answer is then a matching of the most pairs the edges allow (a tree
    /// that cannot grow is a set whose even vertices have no edge leaving it, which no later
    /// augmenting path enters), and the result says whether it is perfect.
    bool solve(std::size_t n, std::span<const MatchingEdge> edges, bool leave_free = false);

    /// After a solve: whether v is matched.
    bool matched(std::size_t v) const { return mate_[v] != kNone; }
    /// After a solve, for a matched v: the index into `edges` of the edge matched at v.
    std::uint32_t matched_edge(std::size_t v) const { return mate_[v] >> 1; }

    /// After a solve: the final dual of vertex v, in doubled cost units. A further edge (u, v) of
    /// cost c leaves the matching of least cost if 2c >= dual(u) + dual(v) (see reduced_cost).
    std::int64_t dual(std::size_t v) const { return dual_[v]; }
    /// After a successful solve: 2c minus what the duals allow an edge (u, v) of cost c; negative
    /// when adding that edge would make a cheaper perfect matching possible by these duals'
    /// measure. Costs as many steps as blossoms lie around u and v.
    std::int64_t reduced_cost(std::size_t u, std::size_t v, std::int64_t cost) const;
    /// After a solve: the blossom directly around a node (vertex v as v, blossoms from n up),
    /// kNone at the top; and the sum of the duals of every blossom around it (doubled units). A
    /// pair whose innermost common blossom is B, in B's children C_u and C_v, has reduced cost
    /// 2c - (dual(u) - around(C_u) / 2) - (dual(v) - around(C_v) / 2), as around(C_u) and
    /// around(C_v) are the duals of B and the blossoms above it; pairs in two top-level nodes
    /// likewise with around 0.
    std::uint32_t parent(std::uint32_t node) const { return parent_[node]; }
    std::int64_t around(std::uint32_t node) const { return parent_[node] == kNone ? 0 : above_[parent_[node]]; }
    /// After a solve: the dual of vertex v in the form with one variable per odd set that a cut
    /// crosses (doubled units): its own dual less half of every blossom around it. When every
    /// vertex's is 0 or more, the duals also bound the cheapest edge set in which every vertex
    /// meets an odd number of edges, so the matching is one of those of least cost.
    std::int64_t radius(std::size_t v) const;

  private:
    // Edges: ends and doubled costs; endpoint p of edge p / 2 is its first end when p is even.
    std::vector<std::uint32_t> end_;  ///< 2m entries: end_[p] is the vertex at endpoint p
    std::vector<std::int64_t> cost_;  ///< m doubled costs
    /// For vertex v, adj_[adj_begin_[v] .. adj_begin_[v + 1]): the endpoints p whose vertex is a
    /// neighbour of v (endpoint p ^ 1 is v itself), in edge order.
    std::vector<std::uint32_t> adj_begin_, adj_;

    // Nodes: vertices 0..n-1, blossoms n..2n-1.
    std::size_t n_ = 0;
    std::vector<std::uint32_t> top_;       ///< per vertex: its top-level node
    std::vector<std::uint32_t> mate_;      ///< per vertex: the endpoint of its partner, kNone
    std::vector<std::uint32_t> parent_;    ///< per node: the blossom directly around it, kNone
    std::vector<std::uint32_t> base_;      ///< per node: its base vertex
    std::vector<std::uint8_t> label_;      ///< per top-level node: 0 outside the tree, kPlus, kMinus
    std::vector<std::uint32_t> labelend_;  ///< per labelled node: the endpoint it was reached by
    /// Per node: the dual (a vertex's y, a blossom's z, both doubled) as of clock value since_.
    std::vector<std::int64_t> dual_, since_;
    /// Per blossom: its children in cycle order from the base, and the endpoints joining child i
    /// to child i + 1 (the last joins the last child to the base's child).
    std::vector<std::vector<std::uint32_t>> children_, joins_;
    std::vector<std::uint32_t> free_blossoms_;
    std::vector<std::uint8_t> mark_;
    /// Top-level nodes labelled by the current tree (some may have been absorbed since).
    std::vector<std::uint32_t> tree_;
    std::vector<std::uint32_t> path_, stack_;
    /// After a solve, per node: how many blossoms lie around it, and the sum of the duals of those
    /// and of itself when it is a blossom (for reduced costs inside blossoms).
    std::vector<std::uint32_t> depth_;
    std::vector<std::int64_t> above_;

    struct Event {
        std::int64_t time;
        std::uint64_t order;  ///< push sequence: equal times leave in push order
        std::uint32_t id;     ///< edge index, or blossom id | kBlossomEvent
    };
    std::vector<Event> heap_;
    std::uint64_t pushes_ = 0;
    std::int64_t now_ = 0;

    static constexpr std::uint8_t kPlus = 1, kMinus = 2;
    static constexpr std::uint32_t kBlossomEvent = 0x80000000u;

    void reset(std::size_t n, std::span<const MatchingEdge> edges);
    void greedy_start();
    bool grow_tree(std::uint32_t root);
    void end_tree();

    int rate(std::uint32_t v) const {
        const std::uint8_t l = label_[top_[v]];
        return l == kPlus ? 1 : l == kMinus ? -1 : 0;
    }
    std::int64_t dual_now(std::uint32_t v) const { return dual_[v] + rate(v) * (now_ - since_[v]); }
    void settle(std::uint32_t node);
    template <class Visit>
    void for_each_vertex(std::uint32_t node, Visit&& visit);

    void push(std::int64_t time, std::uint32_t id);
    Event pop();
    void push_edges(std::uint32_t node, std::uint32_t top);
    void push_edges_into(std::uint32_t node);
    void label_plus(std::uint32_t node, std::uint32_t endpoint);
    void label_minus(std::uint32_t vertex, std::uint32_t endpoint);

    std::uint32_t common_base(std::uint32_t v, std::uint32_t w);
    void shrink(std::uint32_t base, std::uint32_t edge);
    void expand_in_tree(std::uint32_t b);
    void dissolve(std::uint32_t b);
    void augment_in_blossom(std::uint32_t b, std::uint32_t v);
    void augment(std::uint32_t edge);
    void index_blossoms();
};

}  // namespace tarvex
