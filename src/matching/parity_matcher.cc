// Minimum-weight parity subgraphs (a minimum T-join whose virtual vertex is free).
//
// First route, for problems whose every vertex must meet an odd number of edges (no other
// vertices; the virtual vertex, if any, forced odd by the count of defects): a perfect matching of
// least cost over the edges themselves. It is an answer (every vertex meets one edge), and it is a
// least one when the matcher's duals, read with one variable per odd vertex set, are all 0 or more:
// they are then a solution of the dual of the linear program over odd cuts that a least parity
// subgraph solves, of the same value. The duals fail that test only where the least answer gives
// some vertex three or more edges (a shortcut through it that the edges lack), and then, and for
// every other problem, the second route runs.
//
// Second route: a reduction to a perfect matching over shortest walks.
//
// Terminals are the defects and the virtual vertex V; d(x, y) is the shortest-path distance.
//
// 1. Searches. One search from V gives dV(x) and a shortest path to V for every defect. A local
//    search from every defect a extends only paths with at most one defect and no V inside
//    (preferring fewer terminals inside among equally short paths), so it stays among a's
//    neighbouring defects. It settles at distance d(a, y) every defect y that some shortest
//    a-y path reaches with at most one defect and no V inside ("near" pairs; with V, those the
//    pruning below keeps); other defects it settles come with the weight of a real, longer
//    walk, which is a harmless extra option.
// 2. Matching graph. A node per defect, and a boundary copy x' for every defect that reaches V.
//    A pair edge x-y weighs what the local search from the lower end found; x-x' weighs dV(x);
//    x'-y' weighs 0 for every pair edge x-y, so the copies of defects matched to defects can
//    pair up among themselves.
// 3. A minimum perfect matching. Each matched edge stands for a walk of its weight (a local
//    search tree path, or the path to V); the answer is the set of edges walked an odd number
//    of times.
//
// Why it is exact. Any perfect matching gives a valid answer: every defect ends exactly one walk,
// every other vertex is passed through, so parities come out right, and the weight is at most
// the matching's. Conversely take a minimum answer J with fewest edges; it is a forest (dropping
// a cycle keeps every parity and, weights being >= 0, the minimum). Cut J at every terminal:
// each piece is a tree whose leaves are terminals and whose other vertices have even degree, so
// its leaves pair up along edge-disjoint paths covering it, each with no terminal inside; call
// them segments. They form a forest F on the terminals (a cycle in F would be one in J) in which
// every defect has odd degree. Root each tree of F at V when it holds V, else at any terminal.
// Every vertex but the root ends the walk along the segment to its parent; at every vertex the
// segments from its children (an even number, or any number at V) are joined in pairs through
// it, except that a defect root ends the one left over, and V ends them all. So J splits into
// walks of one segment, or of two segments from different pieces joined at a defect, each defect
// ending exactly one walk. Every such walk W between x and y is a shortest x-y path: otherwise
// (J minus W) plus a shorter x-y path has the same parities and less weight. So each walk
// between defects is a near pair and weighs d(x, y), each walk to V weighs >= dV(x), and these
// walks form a perfect matching of weight <= w(J) in the matching graph.
//
// Walks through a defect are needed: for the star a-c, b-c, e-c with all four ends defects, the
// answer is all three edges, which pairs b with e through c; a search that stopped at every
// terminal would never offer that pair.
//
// Pruning that keeps it exact, with V: a pair with d(x, y) >= dV(x) + dV(y) is never needed (both
// may take their copies at no greater cost, and the pairs left keep their copies' mirror edges),
// so a local search from a enters a vertex z only below dV(a) + min(max dV, dV(z)) (see Reach)
// and never enters V: walks through V weigh at least dV(x) + dV(y).
//
// Feasibility: a parity subgraph exists exactly when every connected component without V holds
// an even number of defects; then the matching graph has a perfect matching (the construction
// above), and otherwise the answer is empty without running the matching.
//
// Integers: path weights saturate at kParityPathWeightCap; the matcher's duals stay within a
// small multiple of (nodes + 2) x (largest weight), so the matching weights are scaled down to at
// most 2^56 / (nodes + 2) when they are larger, keeping every intermediate inside int64.
//
// Ties: searches settle the smallest (distance, terminals inside, vertex) and keep the first of
// equal relaxations (edges in input order); pair edges are added in a fixed order, so the
// matching graph, the matcher's deterministic run and the result depend only on the input.

#include "matching/parity_matcher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/errors.h"

namespace tarvex {
namespace {

/// Path and matching weights: in [0, kCap] once saturated.
using Weight = std::int64_t;

constexpr Weight kCap = kParityPathWeightCap;
/// Distance to V of a defect that cannot reach it.
constexpr Weight kUnreached = std::numeric_limits<Weight>::max();
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
/// Matching weights times (nodes + 2) stay below this; see the top of the file.
constexpr Weight kMatchingBudget = Weight{1} << 56;

/// a + b saturated at kCap, for a and b in [0, kCap].
Weight capped_sum(Weight a, Weight b) { return b >= kCap - a ? kCap : a + b; }

struct Arc {
    std::size_t to;
    std::size_t edge;
    Weight w;
};

/// Compressed adjacency rows. Each row lists the arcs to non-terminals, then those to terminals
/// (defects and V), each group in input order, so parallel arcs are met lowest index first.
/// Self-loops are left out.
struct Adjacency {
    std::vector<std::size_t> begin;     ///< n + 1 row starts
    std::vector<std::size_t> terminal;  ///< n starts of the arcs to terminals
    std::vector<Arc> arcs;
};

Adjacency build_adjacency(std::size_t n, const ParityEdge* edges, std::size_t m, std::size_t n_defects,
                          std::size_t virtual_vertex) {
    auto is_terminal = [&](std::size_t v) { return v < n_defects || v == virtual_vertex; };
    Adjacency adj;
    adj.begin.assign(n + 1, 0);
    std::vector<std::size_t> to_others(n, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const ParityEdge& e = edges[i];
        if (e.u == e.v) continue;
        ++adj.begin[e.u + 1];
        ++adj.begin[e.v + 1];
        if (!is_terminal(e.v)) ++to_others[e.u];
        if (!is_terminal(e.u)) ++to_others[e.v];
    }
    for (std::size_t v = 0; v < n; ++v) adj.begin[v + 1] += adj.begin[v];
    adj.terminal.resize(n);
    for (std::size_t v = 0; v < n; ++v) adj.terminal[v] = adj.begin[v] + to_others[v];
    adj.arcs.resize(adj.begin[n]);
    std::vector<std::size_t> fill_other(adj.begin.begin(), adj.begin.end() - 1);
    std::vector<std::size_t> fill_terminal(adj.terminal);
    auto add = [&](std::size_t from, std::size_t to, std::size_t i, Weight w) {
        std::size_t& slot = is_terminal(to) ? fill_terminal[from] : fill_other[from];
        adj.arcs[slot++] = {to, i, w};
    };
    for (std::size_t i = 0; i < m; ++i) {
        const ParityEdge& e = edges[i];
        if (e.u == e.v) continue;
        const Weight w = std::min<Weight>(e.w, kCap);
        add(e.u, e.v, i, w);
        add(e.v, e.u, i, w);
    }
    return adj;
}

/// A defect reached by a local search: its distance from the source.
struct Reached {
    std::size_t vertex;
    Weight dist;
};

/// Where a local search from a defect a may go when a reaches the virtual vertex V: a vertex z
/// on a shortest path from a to a defect y with d(a, y) < dV(a) + dV(y) has
/// d(a, z) < dV(a) + dV(z) (since dV(y) <= dV(z) + d(z, y)), and dV(y) <= the largest dV of a
/// defect.
struct Reach {
    Weight from_source;                      ///< dV(a)
    Weight cap;                              ///< the largest dV of a defect
    const std::vector<Weight>* to_boundary;  ///< dV of every vertex
};

/// How many terminals lie inside a path; local searches extend paths of level 0 and 1 only.
using Level = std::uint8_t;
constexpr Level kManyTerminals = 2;

/// Shortest-path search over the adjacency with saturated sums, reusable across sources. Among
/// equally short paths it prefers the fewest terminals inside. Marks are stamps, so a run costs
/// only what it visits.
class Search {
  public:
    Search(const Adjacency& adj, std::size_t n, std::size_t n_defects, std::size_t virtual_vertex)
        : adj_(adj),
          n_defects_(n_defects),
          virtual_vertex_(virtual_vertex),
          dist_(n),
          level_(n),
          pred_edge_(n),
          pred_vertex_(n),
          seen_(n, 0),
          settled_(n, 0) {}

    /// Settles vertices in (distance, level, vertex) order, where the level of a path is how
    /// many terminals lie inside it. Without `reached` the search is plain: it settles every
    /// vertex it can reach (levels stay 0). With `reached` it is local: it never enters the
    /// virtual vertex nor a defect with two or more defects inside the path to it, appends the
    /// defects it settles (all on paths with at most one defect inside), and stops once no such
    /// path is left to extend. A defect whose shortest paths from the source (avoiding V)
    /// include one with at most one defect inside is appended at its true distance; any other
    /// defect it appends comes with the weight of a real but longer walk, which the caller may
    /// use as such. With `reach`, a vertex z is entered only at distances below
    /// reach->from_source + min(reach->cap, to_boundary[z]).
    void run(std::size_t source, std::vector<Reached>* reached, const Reach* reach) {
        next_stamp();
        heap_.clear();
        const bool local = reached != nullptr;
        std::size_t open_low = 0;  // heap entries below kManyTerminals
        auto push = [&](Weight d, Level level, std::size_t v) {
            heap_.push_back({d * 4 + level, v});
            std::push_heap(heap_.begin(), heap_.end(), std::greater<HeapEntry>());
            if (level < kManyTerminals) ++open_low;
        };
        dist_[source] = 0;
        level_[source] = 0;
        pred_edge_[source] = kNone;
        pred_vertex_[source] = kNone;
        seen_[source] = stamp_;
        push(0, 0, source);
        while (!heap_.empty() && (!local || open_low > 0)) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<HeapEntry>());
            const auto [key, v] = heap_.back();
            heap_.pop_back();
            if (key % 4 < kManyTerminals) --open_low;
            if (settled_[v] == stamp_ || key != dist_[v] * 4 + level_[v]) continue;
            settled_[v] = stamp_;
            const Weight d = dist_[v];
            Level offer = level_[v];
            if (local && v != source && is_terminal(v)) {
                reached->push_back({v, d});
                offer = std::min<Level>(offer + 1, kManyTerminals);
            }
            // Level-2 labels go on non-terminals only, so such a vertex reads only its arcs to them.
            const std::size_t end = local && offer >= kManyTerminals ? adj_.terminal[v] : adj_.begin[v + 1];
            for (std::size_t k = adj_.begin[v]; k < end; ++k) {
                const Arc& a = adj_.arcs[k];
                const Weight nd = capped_sum(d, a.w);
                if (settled_[a.to] == stamp_) continue;
                // Terminals take low levels only: a longer-than-true label on a terminal is a
                // harmless extra option, while level-2 labels on other vertices keep the search
                // from going around terminals.
                if (local && (a.to == virtual_vertex_ || (offer >= kManyTerminals && is_terminal(a.to)))) continue;
                if (reach != nullptr && nd >= reach->from_source + std::min(reach->cap, (*reach->to_boundary)[a.to])) {
                    continue;
                }
                if (seen_[a.to] == stamp_ && (nd > dist_[a.to] || (nd == dist_[a.to] && offer >= level_[a.to]))) {
                    continue;
                }
                seen_[a.to] = stamp_;
                dist_[a.to] = nd;
                level_[a.to] = offer;
                pred_edge_[a.to] = a.edge;
                pred_vertex_[a.to] = v;
                push(nd, offer, a.to);
            }
        }
    }

    bool settled(std::size_t v) const { return settled_[v] == stamp_; }
    Weight dist(std::size_t v) const { return dist_[v]; }

    /// Flips `odd` for every edge on the tree path from `v` back to the last run's source.
    void toggle_path(std::size_t v, std::vector<unsigned char>& odd) const {
        if (!settled(v)) throw_internal("parity subgraph: walk end not reached by its search");
        while (pred_edge_[v] != kNone) {
            odd[pred_edge_[v]] ^= 1;
            v = pred_vertex_[v];
        }
    }

  private:
    /// (4 x distance + level, vertex): distances are at most kCap = 2^50, so the key fits.
    using HeapEntry = std::pair<Weight, std::size_t>;

    bool is_terminal(std::size_t v) const { return v < n_defects_ || v == virtual_vertex_; }

    void next_stamp() {
        if (++stamp_ == 0) {
            std::fill(seen_.begin(), seen_.end(), 0);
            std::fill(settled_.begin(), settled_.end(), 0);
            stamp_ = 1;
        }
    }

    const Adjacency& adj_;
    std::size_t n_defects_;
    std::size_t virtual_vertex_;  ///< kNone without one
    std::vector<Weight> dist_;
    std::vector<Level> level_;
    std::vector<std::size_t> pred_edge_;
    std::vector<std::size_t> pred_vertex_;
    std::vector<std::uint32_t> seen_;
    std::vector<std::uint32_t> settled_;
    std::uint32_t stamp_ = 0;
    std::vector<HeapEntry> heap_;
};

/// Whether every connected component without the virtual vertex holds an even number of defects.
bool parity_feasible(std::size_t n, const ParityEdge* edges, std::size_t m, std::size_t n_defects,
                     std::size_t virtual_vertex) {
    std::vector<std::size_t> parent(n);
    for (std::size_t v = 0; v < n; ++v) parent[v] = v;
    auto find = [&](std::size_t v) {
        while (parent[v] != v) {
            parent[v] = parent[parent[v]];
            v = parent[v];
        }
        return v;
    };
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t a = find(edges[i].u);
        const std::size_t b = find(edges[i].v);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    std::vector<unsigned char> odd(n, 0);
    std::vector<unsigned char> has_virtual(n, 0);
    for (std::size_t x = 0; x < n_defects; ++x) odd[find(x)] ^= 1;
    if (virtual_vertex != kNone) has_virtual[find(virtual_vertex)] = 1;
    for (std::size_t r = 0; r < n; ++r) {
        if (odd[r] && !has_virtual[r]) return false;
    }
    return true;
}

/// A pair edge of the matching graph: x < y, walked along the local search tree from x.
struct PairEdge {
    std::size_t x;
    std::size_t y;
    Weight w;
};

void check_arguments(std::size_t n, const ParityEdge* edges, std::size_t m, std::optional<std::size_t> virtual_vertex,
                     std::size_t n_defects) {
    if (n_defects > n) {
        throw_internal("parity subgraph: " + std::to_string(n_defects) + " defects among " + std::to_string(n) +
                       " vertices");
    }
    if (virtual_vertex && (*virtual_vertex < n_defects || *virtual_vertex >= n)) {
        throw_internal("parity subgraph: virtual vertex " + std::to_string(*virtual_vertex) +
                       " is a defect or out of range");
    }
    if (m > 0 && edges == nullptr) throw_internal("parity subgraph: null edge array");
    for (std::size_t i = 0; i < m; ++i) {
        check_index(edges[i].u, n, "parity edge endpoint");
        check_index(edges[i].v, n, "parity edge endpoint");
        if (edges[i].w < 0) throw_internal("parity subgraph: negative weight on edge " + std::to_string(i));
    }
}

}  // namespace

void ParityMatcher::solve(std::size_t n_vertices, std::span<const ParityEdge> edges,
                          std::optional<std::size_t> virtual_vertex, std::size_t n_defects,
                          std::vector<std::size_t>& chosen) {
    check_arguments(n_vertices, edges.data(), edges.size(), virtual_vertex, n_defects);
    chosen.clear();
    matched_directly_ = false;
    if (n_defects == 0) return;
    if (solve_directly(n_vertices, edges, virtual_vertex, n_defects, chosen)) {
        matched_directly_ = true;
        return;
    }
    solve_by_walks(n_vertices, edges, virtual_vertex, n_defects, chosen);
}

bool ParityMatcher::solve_directly(std::size_t n_vertices, std::span<const ParityEdge> edges,
                                   std::optional<std::size_t> virtual_vertex, std::size_t n_defects,
                                   std::vector<std::size_t>& chosen) {
    // Every vertex odd: the defects, and the virtual vertex when the defects are odd in number.
    const bool all_odd = virtual_vertex ? n_vertices == n_defects + 1 && n_defects % 2 == 1 : n_vertices == n_defects;
    if (!all_odd || !matcher_.solve(n_vertices, edges)) return false;
    for (std::size_t v = 0; v < n_vertices; ++v) {
        if (matcher_.radius(v) < 0) return false;
    }
    for (std::size_t v = 0; v < n_vertices; ++v) {
        const std::uint32_t k = matcher_.matched_edge(v);
        if (std::min(edges[k].u, edges[k].v) == v) chosen.push_back(k);
    }
    std::sort(chosen.begin(), chosen.end());
    return true;
}

std::vector<std::size_t> min_weight_parity_subgraph(std::size_t n_vertices, std::span<const ParityEdge> edges,
                                                    std::optional<std::size_t> virtual_vertex, std::size_t n_defects) {
    ParityMatcher solver;
    std::vector<std::size_t> chosen;
    solver.solve(n_vertices, edges, virtual_vertex, n_defects, chosen);
    return chosen;
}

void ParityMatcher::solve_by_walks(std::size_t n_vertices, std::span<const ParityEdge> edge_list,
                                   std::optional<std::size_t> virtual_vertex, std::size_t n_defects,
                                   std::vector<std::size_t>& chosen) {
    const ParityEdge* edges = edge_list.data();
    const std::size_t n_edges = edge_list.size();
    const std::size_t P = n_defects;
    const std::size_t V = virtual_vertex ? *virtual_vertex : kNone;
    if (!parity_feasible(n_vertices, edges, n_edges, P, V)) return;

    const Adjacency adj = build_adjacency(n_vertices, edges, n_edges, P, V);

    // Distances to V; the search stays alive for the boundary walks at the end.
    Search boundary(adj, n_vertices, P, V);
    std::vector<Weight> to_boundary(n_vertices, kUnreached);
    Weight max_dv = 0;
    if (V != kNone) {
        boundary.run(V, nullptr, nullptr);
        for (std::size_t z = 0; z < n_vertices; ++z) {
            if (boundary.settled(z)) to_boundary[z] = boundary.dist(z);
        }
        for (std::size_t x = 0; x < P; ++x) {
            if (to_boundary[x] != kUnreached) max_dv = std::max(max_dv, to_boundary[x]);
        }
    }
    const std::vector<Weight>& dv = to_boundary;  // read at defects
    // Every finite distance is at most kCap, so these sums stay far inside int64.
    auto worth_keeping = [&](std::size_t x, std::size_t y, Weight w) {
        return dv[x] == kUnreached || w < dv[x] + dv[y];
    };
    auto run_local = [&](Search& search, std::size_t a, std::vector<Reached>& reached) {
        reached.clear();
        const Reach reach{dv[a], max_dv, &to_boundary};
        search.run(a, &reached, dv[a] == kUnreached ? nullptr : &reach);
    };

    // Pair edges: every defect reached from a lower one along a shortest path with at most one
    // defect inside, worth more than its two boundary walks.
    Search search(adj, n_vertices, P, V);
    std::vector<PairEdge> pairs;
    std::vector<Reached> reached;
    for (std::size_t a = 0; a < P; ++a) {
        cancellation_point();  // a solve whose owner gave up stops between searches
        run_local(search, a, reached);
        for (const Reached& r : reached) {
            if (r.vertex > a && worth_keeping(a, r.vertex, r.dist)) pairs.push_back({a, r.vertex, r.dist});
        }
    }

    // Matching graph: defects 0..P-1, then the boundary copies in defect order.
    std::vector<std::size_t> copy_of(P, kNone);
    std::size_t n_nodes = P;
    for (std::size_t x = 0; x < P; ++x) {
        if (dv[x] != kUnreached) copy_of[x] = n_nodes++;
    }
    struct ModelEdge {
        std::size_t a;
        std::size_t b;
        Weight cost;
    };
    // Order: pair edges (index k), boundary edges (one per copy, in defect order), mirror edges.
    std::vector<ModelEdge> model;
    model.reserve(2 * pairs.size() + (n_nodes - P));
    for (const PairEdge& p : pairs) model.push_back({p.x, p.y, p.w});
    std::vector<std::size_t> boundary_defect;
    for (std::size_t x = 0; x < P; ++x) {
        if (copy_of[x] == kNone) continue;
        model.push_back({x, copy_of[x], dv[x]});
        boundary_defect.push_back(x);
    }
    for (const PairEdge& p : pairs) {
        if (copy_of[p.x] != kNone && copy_of[p.y] != kNone) model.push_back({copy_of[p.x], copy_of[p.y], 0});
    }

    Weight max_cost = 0;
    for (const ModelEdge& e : model) max_cost = std::max(max_cost, e.cost);
    const Weight bound = std::min<Weight>(kCap, kMatchingBudget / static_cast<Weight>(n_nodes + 2));
    const Weight divisor = max_cost > bound ? (max_cost + bound - 1) / bound : 1;
    std::vector<MatchingEdge> costs;
    costs.reserve(model.size());
    for (const ModelEdge& e : model) costs.push_back({e.a, e.b, e.cost / divisor});
    if (!matcher_.solve(n_nodes, costs)) throw_internal("parity subgraph: no perfect matching on a feasible problem");
    auto matched = [&](std::size_t k) { return matcher_.matched_edge(model[k].a) == k; };

    // Walks of the matched edges: boundary walks from the search at V, pair walks from the local
    // search at the lower end, run again (it is deterministic) once per source.
    std::vector<unsigned char> odd(n_edges, 0);
    for (std::size_t k = 0; k < boundary_defect.size(); ++k) {
        if (matched(pairs.size() + k)) boundary.toggle_path(boundary_defect[k], odd);
    }
    std::size_t last_source = kNone;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (!matched(k)) continue;
        if (pairs[k].x != last_source) {
            last_source = pairs[k].x;
            run_local(search, last_source, reached);
        }
        search.toggle_path(pairs[k].y, odd);
    }

    for (std::size_t i = 0; i < n_edges; ++i) {
        if (odd[i]) chosen.push_back(i);
    }
}

}  // namespace tarvex
