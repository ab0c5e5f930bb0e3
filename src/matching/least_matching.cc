#include "matching/least_matching.h"

#include <algorithm>
#include <bit>

#include "core/cancellation.h"
#include "core/errors.h"
#include "matching/matching_counters.h"

namespace tarvex {

namespace {

// Weights and prices stay far below 2^61 (paths below 2^53, prices within a few of those), so
// their sums and doubles do not overflow.

/// The weight of a pair through both boundaries (kNoPath when either has none).
std::int64_t through_boundaries(std::int64_t a, std::int64_t b) {
    return a == kNoPath || b == kNoPath ? kNoPath : a + b;
}

/// A pair of weight c fails the test of the vertex prices: it could make a cheaper perfect
/// matching unless the blossoms around both ends say otherwise.
bool fails(std::int64_t c, std::int64_t price_u, std::int64_t price_v) {
    return c != kNoPath && 2 * c < price_u + price_v;
}

/// Past this many rounds of matching a problem again, the proof gives up (counted as unmatched);
/// every round adds a pair or makes one lighter, so this is never reached by a finite problem of
/// exact weights.
std::size_t round_cap(std::size_t n) { return 4 * n + 64; }

/// The proof of one problem: the decode's problem, its edges and the work area.
class Proof {
  public:
    Proof(const PairProblem& p, std::vector<MatchingEdge>& edges, PairSearch& search, PairMatcher matcher,
          LeastMatching& w)
        : p_(p),
          edges_(edges),
          search_(search),
          matcher_(matcher),
          w_(w),
          n_(p.n_defects),
          n_v_(p.n_defects + (p.boundary_vertex ? 1 : 0)) {}

    bool run() {
        MatchingCounters& count = matching_counters();
        w_.added.clear();
        w_.indexed = 0;
        next_stamp();
        bool valid = match();
        const bool first_valid = valid;
        bool kept_first = false;
        std::int64_t first_weight = 0;
        for (std::size_t round = 0;; ++round) {
            if (round > round_cap(n_)) {
                ++count.unmatched_problems;
                return valid;
            }
            cancellation_point();  // each round may search and match again
            if (!valid) {
                if (!widen()) {
                    ++count.unmatched_problems;
                    return false;
                }
                ++count.widenings;
                valid = match();
                continue;
            }
            if (!ask()) break;
            if (first_valid && !kept_first) {
                w_.first = w_.mates;
                first_weight = least_matching_weight(edges_, w_);
                kept_first = true;
            }
            bool changed = false;
            for (const LeastMatching::Ask& a : w_.asked)
                changed = add_or_lower(a.u, a.v, a.w, a.through_boundary) || changed;
            if (!changed) break;
            ++count.priced_rounds;
            valid = match();
        }
        if (kept_first) {
            if (least_matching_weight(edges_, w_) == first_weight) {
                w_.mates.swap(w_.first);
            } else {
                ++count.lighter_matchings;
            }
        }
        return true;
    }

  private:
    const PairProblem& p_;
    std::vector<MatchingEdge>& edges_;
    PairSearch& search_;
    const PairMatcher matcher_;
    LeastMatching& w_;
    const std::size_t n_;
    const std::size_t n_v_;

    std::int64_t b(std::size_t v) const { return p_.boundary[v]; }

    // ---- Matching

    /// Matches the edges into w_.mates and their duals into w_.duals; whether the answer is a
    /// perfect matching whose every pair is an edge.
    bool match() {
        std::vector<std::size_t>& mates = w_.mates;
        std::vector<std::int64_t>& prices = w_.duals.prices;
        if (matcher_ == PairMatcher::kSparse) {
            PerfectMatcher& m = w_.sparse;
            const bool perfect = m.solve(n_v_, edges_, true);
            mates.assign(n_v_, kUnmatched);
            prices.resize(n_v_);
            for (std::size_t v = 0; v < n_v_; ++v) {
                prices[v] = m.dual(v);
                if (!m.matched(v)) continue;
                const MatchingEdge& e = edges_[m.matched_edge(v)];
                mates[v] = e.u == v ? e.v : e.u;
            }
            return perfect;
        }
        min_weight_perfect_matching_into(n_v_, edges_, mates, &w_.duals);
        if (paired_by_edges()) return true;
        // Pairing fewer defects may weigh less by the matcher's measure: the matching of the most
        // pairs, at least cost among those, instead.
        if (!min_weight_maximum_matching_into(n_v_, edges_, w_.lowered, w_.most_pairs, &w_.most_pairs_duals))
            return false;
        ++matching_counters().most_pairs_matchings;
        mates.swap(w_.most_pairs);
        std::swap(w_.duals, w_.most_pairs_duals);
        return paired_by_edges();
    }

    /// Whether the exact matcher's answer pairs every vertex over an edge.
    bool paired_by_edges() const {
        const std::vector<std::size_t>& mates = w_.mates;
        return !w_.duals.unjoined_pairs && std::find(mates.begin(), mates.end(), kUnmatched) == mates.end();
    }

    /// The vertices the answer pairs over an edge, into w_.covered.
    void mark_covered() {
        std::vector<std::uint8_t>& covered = w_.covered;
        covered.assign(n_v_, 0);
        for (const MatchingEdge& e : edges_) {
            if (e.u < n_v_ && e.v < n_v_ && e.u != e.v && w_.mates[e.u] == e.v) covered[e.u] = covered[e.v] = 1;
        }
    }

    /// The reduced cost of pair (u, v) at weight c by the last answer's duals: negative when the
    /// pair could make a cheaper perfect matching.
    std::int64_t reduced_cost(std::size_t u, std::size_t v, std::int64_t c) const {
        return matcher_ == PairMatcher::kSparse ? w_.sparse.reduced_cost(u, v, c) : w_.duals.reduced_cost(u, v, c);
    }

    // ---- Pairs by index

    void next_stamp() {
        if (++w_.stamp == 0) {
            for (LeastMatching::Slot& slot : w_.slots) slot.stamp = 0;
            w_.stamp = 1;
        }
    }

    static std::uint64_t key(std::size_t u, std::size_t v) {
        return static_cast<std::uint64_t>(std::min(u, v)) << 32 | static_cast<std::uint64_t>(std::max(u, v));
    }

    std::size_t slot_of(std::uint64_t pair) const {
        const std::size_t mask = w_.slots.size() - 1;
        std::size_t at = static_cast<std::size_t>((pair * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        while (w_.slots[at].stamp == w_.stamp && w_.slots[at].pair != pair) at = (at + 1) & mask;
        return at;
    }

    /// Enters the edges not yet in the table, growing it (and entering all again) to keep it at
    /// most half full.
    void index_edges() {
        const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(2 * edges_.size() + 2, 64));
        if (w_.slots.size() < wanted) {
            w_.slots.assign(wanted, {});
            w_.stamp = 1;
            w_.indexed = 0;
        }
        for (; w_.indexed < edges_.size(); ++w_.indexed) {
            const MatchingEdge& e = edges_[w_.indexed];
            LeastMatching::Slot& slot = w_.slots[slot_of(key(e.u, e.v))];
            if (slot.stamp == w_.stamp) {
                if (e.w < edges_[slot.edge].w) slot.edge = static_cast<std::uint32_t>(w_.indexed);
                continue;
            }
            slot = {key(e.u, e.v), w_.stamp, static_cast<std::uint32_t>(w_.indexed)};
        }
    }

    /// The edge of pair (u, v), or nullptr.
    MatchingEdge* edge_of(std::size_t u, std::size_t v) {
        index_edges();
        const LeastMatching::Slot& slot = w_.slots[slot_of(key(u, v))];
        return slot.stamp == w_.stamp ? &edges_[slot.edge] : nullptr;
    }

    /// Adds the pair at weight c, or makes its edge that light; whether anything changed.
    bool add_or_lower(std::size_t u, std::size_t v, std::int64_t c, bool through_boundary) {
        if (c == kNoPath || u == v) return false;
        if (MatchingEdge* e = edge_of(u, v)) {
            if (e->w <= c) return false;
            e->w = c;
        } else {
            if (edges_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
            edges_.push_back({std::min(u, v), std::max(u, v), c});
        }
        w_.added.push_back({std::min(u, v), std::max(u, v), through_boundary});
        return true;
    }

    /// The weight of pair (u, v) from a path of weight d: the lighter of it and the two boundary
    /// paths, and whether that is the boundary paths.
    std::pair<std::int64_t, bool> pair_weight(std::size_t u, std::size_t v, std::int64_t d) const {
        const std::int64_t both = through_boundaries(b(u), b(v));
        return both <= d ? std::make_pair(both, true) : std::make_pair(d, false);
    }

    // ---- Widening

    /// Edges that give the free defects partners: every defect each reaches, and a chain through
    /// the boundary of those that reach one. Whether any edge was added or made lighter.
    bool widen() {
        mark_covered();
        std::vector<std::size_t>& free = w_.free;
        free.clear();
        for (std::size_t v = 0; v < n_; ++v)
            if (!w_.covered[v]) free.push_back(v);
        bool changed = false;
        for (const std::size_t u : free) {
            w_.found.clear();
            search_.search(u, kNoPath, w_.found);
            for (const auto& [v, d] : w_.found) {
                const auto [c, through] = pair_weight(u, v, d);
                changed = add_or_lower(u, v, c, through) || changed;
            }
        }
        std::size_t last = kUnmatched;
        for (const std::size_t u : free) {
            if (b(u) == kNoPath) continue;
            if (last != kUnmatched) changed = add_or_lower(last, u, through_boundaries(b(last), b(u)), true) || changed;
            last = u;
        }
        return changed;
    }

    // ---- Pricing

    /// Whether defect u's own search left pairs at weights below `limit` that are no edges.
    bool needs_search(std::size_t u, std::int64_t limit) const {
        const std::int64_t reach = p_.reach[u];
        return reach != kNoPath && reach < limit;
    }

    /// Tests pair (u, v) at path weight d against the duals, into w_.asked when they refuse it.
    void test_pair(std::size_t u, std::size_t v, std::int64_t d) {
        const std::vector<std::int64_t>& price = w_.duals.prices;
        if (v == u || v >= n_) return;
        const auto [c, through] = pair_weight(u, v, d);
        if (fails(c, price[u], price[v]) && reduced_cost(u, v, c) < 0)
            w_.asked.push_back({std::min(u, v), std::max(u, v), c, through});
    }

    /// Tests the pairs of u with every defect its search meets below `limit`.
    void ask_within(std::size_t u, std::int64_t limit) {
        w_.found.clear();
        search_.search(u, limit, w_.found);
        for (const auto& [v, d] : w_.found) test_pair(u, v, d);
    }

    /// The pairs by their paths with the sparse matcher's blossoms. A blossom's dual counts in the
    /// price of every defect inside it, so in a blossom of many defects each of them would search
    /// as far as the blossom reaches. By the matcher, a pair whose innermost common blossom is B
    /// (or that lies in two top-level nodes) has reduced cost 2d - q(u) - q(v), where q is the
    /// price less half of around() at the node below B that holds that end. So the pairs that
    /// leave a node C inside its parent can be priced at once: a search from all of C's defects
    /// together, defect u starting (top - q(u)) behind (top the largest q of them), settles each
    /// other defect v at the least 2d + top - q(u) over them, and some pair of v with C fails
    /// exactly when the pair with that least u does; it settles below 2 top wherever u is the end
    /// of the larger q. Where a node holds few searching defects, one search from each up to its
    /// q there meets every pair of it that leaves that node or lies deeper inside, as before.
    void ask_by_blossoms() {
        const std::vector<std::int64_t>& price = w_.duals.prices;
        const PerfectMatcher& m = w_.sparse;
        auto limit_at = [&](std::size_t u, std::uint32_t node) { return price[u] - m.around(node) / 2; };
        // Searching defects per node: a defect that searches at a node searches at every node above.
        std::vector<std::uint32_t>& count = w_.node_sources;
        count.assign(2 * n_v_, 0);
        for (std::size_t u = 0; u < n_; ++u) {
            for (auto node = static_cast<std::uint32_t>(u); node != PerfectMatcher::kNone; node = m.parent(node))
                if (needs_search(u, limit_at(u, node))) ++count[node];
        }
        auto together = [&](std::uint32_t node) { return node >= n_v_ && count[node] >= w_.search_together_from; };
        auto& by = w_.by_blossom;
        by.clear();
        for (std::size_t u = 0; u < n_; ++u) {
            if (!needs_search(u, price[u])) continue;
            // The node highest on u's chain that does not search together searches alone.
            auto alone = static_cast<std::uint32_t>(u);
            for (auto node = static_cast<std::uint32_t>(u); node != PerfectMatcher::kNone; node = m.parent(node)) {
                if (!needs_search(u, limit_at(u, node))) continue;
                if (together(node)) {
                    by.emplace_back(node, u);
                } else {
                    alone = node;
                }
            }
            if (needs_search(u, limit_at(u, alone))) ask_within(u, limit_at(u, alone));
        }
        // By node, each node's defects by falling q (their starts rising).
        std::sort(by.begin(), by.end(), [&](const auto& x, const auto& y) {
            if (x.first != y.first) return x.first < y.first;
            const std::int64_t qx = limit_at(x.second, x.first), qy = limit_at(y.second, y.first);
            return qx > qy || (qx == qy && x.second < y.second);
        });
        for (std::size_t i = 0, j = 0; i < by.size(); i = j) {
            const std::uint32_t node = by[i].first;
            for (j = i; j < by.size() && by[j].first == node; ++j) {
            }
            const std::int64_t top = limit_at(by[i].second, node);
            w_.sources.clear();
            for (std::size_t k = i; k < j; ++k) w_.sources.push_back(by[k].second);
            w_.starts.clear();
            for (const std::size_t u : w_.sources) w_.starts.push_back(top - limit_at(u, node));
            w_.from_all.clear();
            ++matching_counters().searches_together;
            search_.search_from_all(w_.sources, w_.starts, 2 * top, w_.from_all);
            for (const PairSearch::Find& f : w_.from_all) test_pair(f.u, f.v, f.w);
        }
    }

    /// The pairs the duals of a perfect answer refuse, into w_.asked; whether there are any.
    bool ask() {
        std::vector<LeastMatching::Ask>& asked = w_.asked;
        asked.clear();
        const std::vector<std::int64_t>& price = w_.duals.prices;
        if (n_ < 2) return false;

        // Pairs by their paths. A pair the prices refuse has 2d < price[u] + price[v], so d is
        // below the larger of the two prices: the search from that end, up to its own price, meets
        // the other; and a pair that is no edge lies at least as far as that end's own search went.
        if (matcher_ == PairMatcher::kSparse && search_.searches_from_all()) {
            ask_by_blossoms();
        } else {
            for (std::size_t u = 0; u < n_; ++u)
                if (needs_search(u, price[u])) ask_within(u, price[u]);
        }

        // Pairs through both boundaries: 2(b_u + b_v) < p_u + p_v is g_u + g_v < 0 with
        // g = 2b - p; only a defect of negative g can be the lower end of such a pair.
        auto g = [&](std::size_t v) { return 2 * b(v) - price[v]; };
        std::int64_t least = kNoPath, second = kNoPath;
        for (std::size_t v = 0; v < n_; ++v) {
            if (b(v) == kNoPath) continue;
            const std::int64_t x = g(v);
            if (x < least) {
                second = least;
                least = x;
            } else if (x < second) {
                second = x;
            }
        }
        if (second != kNoPath && least + second < 0) {
            std::vector<std::size_t>& order = w_.order;
            order.clear();
            for (std::size_t v = 0; v < n_; ++v)
                if (b(v) != kNoPath) order.push_back(v);
            std::sort(order.begin(), order.end(),
                      [&](std::size_t x, std::size_t y) { return g(x) < g(y) || (g(x) == g(y) && x < y); });
            for (std::size_t i = 0; i < order.size() && g(order[i]) < 0; ++i) {
                const std::size_t u = order[i];
                std::size_t taken = 0;
                for (std::size_t j = 0; j < order.size() && taken < 2; ++j) {
                    const std::size_t v = order[j];
                    if (g(u) + g(v) >= 0) break;
                    if (v == u) continue;
                    const std::int64_t c = b(u) + b(v);
                    if (reduced_cost(u, v, c) >= 0) continue;
                    if (const MatchingEdge* e = edge_of(u, v); e != nullptr && e->w <= c) continue;
                    asked.push_back({std::min(u, v), std::max(u, v), c, true});
                    ++taken;
                }
            }
        }
        if (asked.empty()) return false;
        std::sort(asked.begin(), asked.end(), [](const LeastMatching::Ask& x, const LeastMatching::Ask& y) {
            if (x.u != y.u) return x.u < y.u;
            if (x.v != y.v) return x.v < y.v;
            return x.w < y.w;
        });
        asked.erase(std::unique(asked.begin(), asked.end(),
                                [](const LeastMatching::Ask& x, const LeastMatching::Ask& y) {
                                    return x.u == y.u && x.v == y.v;
                                }),
                    asked.end());
        return true;
    }
};

}  // namespace

void PairSearch::search_from_all(std::span<const std::size_t>, std::span<const std::int64_t>, std::int64_t,
                                 std::vector<Find>&) {
    throw InternalError("least matching: a search from several defects where the decode has none");
}

bool solve_least_matching(const PairProblem& problem, std::vector<MatchingEdge>& edges, PairSearch& search,
                          PairMatcher matcher, LeastMatching& work) {
    if (problem.boundary.size() < problem.n_defects || problem.reach.size() < problem.n_defects) {
        throw InternalError("least matching: a boundary weight and a reach per defect");
    }
    // Two vertices joined by an edge: the one perfect matching there is, least by itself.
    if (problem.n_defects + (problem.boundary_vertex ? 1 : 0) == 2 &&
        std::any_of(edges.begin(), edges.end(), [](const MatchingEdge& e) { return e.u + e.v == 1; })) {
        work.added.clear();
        work.mates.assign({1, 0});
        return true;
    }
    return Proof(problem, edges, search, matcher, work).run();
}

const AddedPair* last_added(const LeastMatching& work, std::size_t u, std::size_t v) {
    for (auto at = work.added.rbegin(); at != work.added.rend(); ++at)
        if (at->u == u && at->v == v) return &*at;
    return nullptr;
}

std::int64_t least_matching_weight(std::span<const MatchingEdge> edges, const LeastMatching& work) {
    std::int64_t total = 0;
    const std::size_t n = work.mates.size();
    for (const MatchingEdge& e : edges) {
        if (e.u < n && e.v < n && work.mates[e.u] == e.v) total += e.w;
    }
    return total;
}

}  // namespace tarvex
