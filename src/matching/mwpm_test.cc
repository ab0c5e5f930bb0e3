#include "matching/mwpm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

constexpr std::size_t kNone = kUnmatched;
using Mates = std::vector<std::size_t>;
using Edges = std::vector<MatchingEdge>;

/// A simple graph on vertices 0..n−1 with one weight per joined pair.
struct PairGraph {
    std::size_t n = 0;
    std::vector<std::int64_t> weight;  ///< n×n, symmetric.
    std::vector<char> joined;          ///< n×n, symmetric; never set on the diagonal.

    explicit PairGraph(std::size_t vertices)
        : n(vertices), weight(vertices * vertices, 0), joined(vertices * vertices, 0) {}
    void set(std::size_t a, std::size_t b, std::int64_t w) {
        weight[a * n + b] = weight[b * n + a] = w;
        joined[a * n + b] = joined[b * n + a] = 1;
    }
    bool has(std::size_t a, std::size_t b) const { return joined[a * n + b] != 0; }
    std::int64_t at(std::size_t a, std::size_t b) const { return weight[a * n + b]; }
};

/// The graph max_weight_matching is meant to see: ids 1..n shifted to 0-based, edges with a
/// weight below 1, self-loops and ends outside 1..n dropped, the last accepted weight per pair.
PairGraph accepted_graph(std::size_t n, const Edges& edges) {
    PairGraph g(n);
    for (const MatchingEdge& e : edges) {
        if (e.w < 1 || e.u == e.v || e.u < 1 || e.u > n || e.v < 1 || e.v > n) continue;
        g.set(e.u - 1, e.v - 1, e.w);
    }
    return g;
}

/// Largest total weight over every matching of g, by enumerating all of them.
std::int64_t brute_force_max_weight(const PairGraph& g) {
    std::vector<char> used(g.n, 0);
    std::int64_t best = 0;
    std::function<void(std::size_t, std::int64_t)> walk = [&](std::size_t i, std::int64_t sum) {
        while (i < g.n && used[i]) ++i;
        if (i == g.n) {
            best = std::max(best, sum);
            return;
        }
        used[i] = 1;
        walk(i + 1, sum);  // i stays unmatched
        for (std::size_t j = i + 1; j < g.n; ++j) {
            if (used[j] || !g.has(i, j)) continue;
            used[j] = 1;
            walk(i + 1, sum + g.at(i, j));
            used[j] = 0;
        }
        used[i] = 0;
    };
    walk(0, 0);
    return best;
}

/// Least total cost over every perfect matching of the complete graph with the given n×n cost
/// table (n even).
std::int64_t brute_force_min_perfect_cost(std::size_t n, const std::vector<std::int64_t>& cost) {
    std::vector<char> used(n, 0);
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::function<void(std::size_t, std::int64_t)> walk = [&](std::size_t i, std::int64_t sum) {
        while (i < n && used[i]) ++i;
        if (i == n) {
            best = std::min(best, sum);
            return;
        }
        used[i] = 1;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (used[j]) continue;
            used[j] = 1;
            walk(i + 1, sum + cost[i * n + j]);
            used[j] = 0;
        }
        used[i] = 0;
    };
    walk(0, 0);
    return best;
}

/// Checks that mates is a symmetric matching on n vertices whose pairs are all edges of g
/// (or any two distinct vertices when any_pair), and adds up the weights of its pairs.
::testing::AssertionResult matching_weight(const Mates& mates, const PairGraph& g, bool any_pair, std::int64_t& total) {
    total = 0;
    if (mates.size() != g.n) {
        return ::testing::AssertionFailure() << "size " << mates.size() << ", expected " << g.n;
    }
    for (std::size_t i = 0; i < g.n; ++i) {
        const std::size_t j = mates[i];
        if (j == kNone) continue;
        if (j >= g.n) return ::testing::AssertionFailure() << "vertex " << i << " has mate " << j;
        if (j == i) return ::testing::AssertionFailure() << "vertex " << i << " matched with itself";
        if (mates[j] != i) return ::testing::AssertionFailure() << "mates of " << i << " and " << j << " disagree";
        if (!any_pair && !g.has(i, j)) {
            return ::testing::AssertionFailure() << "pair " << i << "-" << j << " is not an edge";
        }
        if (i < j) total += g.at(i, j);
    }
    return ::testing::AssertionSuccess();
}

/// What min_weight_perfect_matching hands to its matcher, rebuilt from the documented rule.
struct FrontForm {
    bool dense = false;
    std::vector<std::int64_t> cost;  ///< Dense form: the n×n cost table.
    PairGraph graph{0};              ///< Transformed weights, 0-based.
};

FrontForm front_form(std::size_t n, const Edges& edges) {
    FrontForm form;
    form.graph = PairGraph(n);
    std::int64_t w_max = 0;
    for (const MatchingEdge& e : edges) w_max = std::max(w_max, e.w);
    const std::size_t h = n * (n - 1) / 2;
    form.dense = n >= 2 && 5 * edges.size() >= 4 * h;
    if (form.dense) {
        form.cost.assign(n * n, w_max + 1);
        for (const MatchingEdge& e : edges) {
            if (e.u < n && e.v < n) form.cost[e.u * n + e.v] = form.cost[e.v * n + e.u] = e.w;
        }
        for (std::size_t i = 0; i < n; ++i) form.cost[i * n + i] = 0;
        std::int64_t f = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) f = std::max(f, form.cost[i * n + j]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) form.graph.set(i, j, f + 1 - form.cost[i * n + j]);
        }
    } else {
        for (const MatchingEdge& e : edges) {
            if (e.u < n && e.v < n && e.u != e.v) form.graph.set(e.u, e.v, w_max + 1 - e.w);
        }
    }
    return form;
}

/// Random edges with ends in [first, first + n) (so 1-based ids for first = 1), weights in
/// [lo, hi]; self_loop_percent of them are loops, out_of_range_percent have an end beyond.
Edges random_edges(std::mt19937_64& rng, std::size_t n, std::size_t first, std::size_t count, std::int64_t lo,
                   std::int64_t hi, int self_loop_percent, int out_of_range_percent) {
    std::uniform_int_distribution<std::size_t> vertex(first, first + n - 1);
    std::uniform_int_distribution<std::int64_t> weight(lo, hi);
    std::uniform_int_distribution<int> percent(0, 99);
    Edges edges;
    for (std::size_t k = 0; k < count; ++k) {
        MatchingEdge e{vertex(rng), vertex(rng), weight(rng)};
        if (percent(rng) < self_loop_percent) e.v = e.u;
        if (percent(rng) < out_of_range_percent) e.v = first + n + (k % 3);
        edges.push_back(e);
    }
    return edges;
}

/// A second, plain rendering of the matcher for exact comparisons: square tables built fresh
/// for every call, a double-ended queue, and full scans over every vertex wherever the
/// matcher walks its neighbour lists. Every tie rule and order is meant to be the same, so the
/// two must agree mate for mate, not only in total weight.
class PlainMatcher {
  public:
    /// g: the accepted graph (0-based); the matcher sees vertex i as id i + 1.
    explicit PlainMatcher(const PairGraph& g)
        : n_(g.n),
          nx_(g.n),
          rec_(2 * g.n + 1, std::vector<Rec>(2 * g.n + 1)),
          from_(2 * g.n + 1, std::vector<std::size_t>(g.n + 1, 0)),
          dual_(2 * g.n + 1, 0),
          mate_(2 * g.n + 1, 0),
          best_(2 * g.n + 1, 0),
          top_(2 * g.n + 1),
          parent_(2 * g.n + 1, 0),
          label_(2 * g.n + 1, 0),
          seen_(2 * g.n + 1, 0),
          members_(2 * g.n + 1) {
        std::int64_t w_max = 0;
        for (std::size_t a = 1; a <= n_; ++a) {
            for (std::size_t b = 1; b <= n_; ++b) {
                const std::int64_t w = a != b && g.has(a - 1, b - 1) ? g.at(a - 1, b - 1) : 0;
                rec_[a][b] = {a, b, w};
                w_max = std::max(w_max, w);
            }
            from_[a][a] = a;
        }
        for (std::size_t x = 0; x <= 2 * n_; ++x) top_[x] = x;
        for (std::size_t a = 1; a <= n_; ++a) dual_[a] = w_max;
    }

    Mates run() {
        while (phase()) {
        }
        Mates mates(n_, kNone);
        for (std::size_t i = 1; i <= n_; ++i) {
            if (mate_[i] != 0) mates[i - 1] = mate_[i] - 1;
        }
        return mates;
    }

  private:
    struct Rec {
        std::size_t u = 0, v = 0;
        std::int64_t w = 0;
    };
    std::int64_t slack(const Rec& e) const { return dual_[e.u] + dual_[e.v] - 2 * e.w; }
    void push(std::size_t x) {
        if (x <= n_) {
            queue_.push_back(x);
        } else {
            for (const std::size_t m : members_[x]) push(m);
        }
    }
    void set_top(std::size_t x, std::size_t t) {
        top_[x] = t;
        if (x > n_) {
            for (const std::size_t m : members_[x]) set_top(m, t);
        }
    }
    void offer(std::size_t t, std::size_t x) {
        if (best_[x] == 0 || slack(rec_[t][x]) < slack(rec_[best_[x]][x])) best_[x] = t;
    }
    void recompute_best(std::size_t x) {
        best_[x] = 0;
        for (std::size_t t = 1; t <= n_; ++t) {
            if (rec_[t][x].w > 0 && top_[t] != x && label_[top_[t]] == 0) offer(t, x);
        }
    }
    std::size_t position(std::size_t b, std::size_t xr) {
        std::vector<std::size_t>& m = members_[b];
        std::size_t pr = static_cast<std::size_t>(std::find(m.begin(), m.end(), xr) - m.begin());
        if (pr % 2 == 1) {
            std::reverse(m.begin() + 1, m.end());
            pr = m.size() - pr;
        }
        return pr;
    }
    void set_match(std::size_t u, std::size_t v) {
        const Rec e = rec_[u][v];
        mate_[u] = e.v;
        if (u <= n_) return;
        const std::size_t xr = from_[u][e.u];
        const std::size_t pr = position(u, xr);
        for (std::size_t i = 0; i < pr; ++i) set_match(members_[u][i], members_[u][i ^ 1]);
        set_match(xr, v);
        std::rotate(members_[u].begin(), members_[u].begin() + static_cast<std::ptrdiff_t>(pr), members_[u].end());
    }
    void augment(std::size_t u, std::size_t v) {
        for (;;) {
            const std::size_t t = top_[mate_[u]];
            set_match(u, v);
            if (t == 0) return;
            set_match(t, top_[parent_[t]]);
            u = top_[parent_[t]];
            v = t;
        }
    }
    std::size_t base_of(std::size_t u, std::size_t v) {
        ++stamp_;
        while (u != 0 || v != 0) {
            if (u != 0) {
                if (seen_[u] == stamp_) return u;
                seen_[u] = stamp_;
                u = top_[mate_[u]];
                if (u != 0) u = top_[parent_[u]];
            }
            std::swap(u, v);
        }
        return 0;
    }
    void add_blossom(std::size_t u, std::size_t base, std::size_t v) {
        std::size_t b = n_ + 1;
        while (b <= nx_ && top_[b] != 0) ++b;
        if (b > nx_) nx_ = b;
        dual_[b] = 0;
        label_[b] = 0;
        mate_[b] = mate_[base];
        std::vector<std::size_t>& m = members_[b];
        m.assign(1, base);
        for (std::size_t x = u; x != base; x = top_[parent_[m.back()]]) {
            m.push_back(x);
            m.push_back(top_[mate_[x]]);
            push(m.back());
        }
        std::reverse(m.begin() + 1, m.end());
        for (std::size_t x = v; x != base; x = top_[parent_[m.back()]]) {
            m.push_back(x);
            m.push_back(top_[mate_[x]]);
            push(m.back());
        }
        set_top(b, b);
        for (std::size_t x = 1; x <= nx_; ++x) rec_[b][x].w = rec_[x][b].w = 0;
        for (std::size_t x = 1; x <= n_; ++x) from_[b][x] = 0;
        for (const std::size_t xs : m) {
            for (std::size_t x = 1; x <= nx_; ++x) {
                if (rec_[b][x].w == 0 || slack(rec_[xs][x]) < slack(rec_[b][x])) {
                    rec_[b][x] = rec_[xs][x];
                    rec_[x][b] = rec_[x][xs];
                }
            }
            for (std::size_t x = 1; x <= n_; ++x) {
                if (from_[xs][x] != 0) from_[b][x] = xs;
            }
        }
        recompute_best(b);
    }
    void expand(std::size_t b) {
        for (const std::size_t m : members_[b]) set_top(m, m);
        const std::size_t xr = from_[b][rec_[b][parent_[b]].u];
        const std::size_t pr = position(b, xr);
        for (std::size_t i = 0; i < pr; i += 2) {
            const std::size_t xs = members_[b][i], xns = members_[b][i + 1];
            parent_[xs] = rec_[xns][xs].u;
            label_[xs] = 1;
            label_[xns] = 0;
            best_[xs] = 0;
            recompute_best(xns);
            push(xns);
        }
        label_[xr] = 1;
        parent_[xr] = parent_[b];
        for (std::size_t i = pr + 1; i < members_[b].size(); ++i) {
            label_[members_[b][i]] = -1;
            recompute_best(members_[b][i]);
        }
        top_[b] = 0;
    }
    bool found(const Rec& e) {
        const std::size_t u = top_[e.u], v = top_[e.v];
        if (label_[v] == -1) {
            parent_[v] = e.u;
            label_[v] = 1;
            const std::size_t z = top_[mate_[v]];
            best_[v] = best_[z] = 0;
            label_[z] = 0;
            push(z);
        } else if (label_[v] == 0) {
            const std::size_t base = base_of(u, v);
            if (base == 0) {
                augment(u, v);
                augment(v, u);
                return true;
            }
            add_blossom(u, base, v);
        }
        return false;
    }
    /// One phase; false when the matching is final.
    bool phase() {
        for (std::size_t x = 1; x <= nx_; ++x) label_[x] = -1, best_[x] = 0;
        queue_.clear();
        for (std::size_t x = 1; x <= nx_; ++x) {
            if (top_[x] == x && mate_[x] == 0) parent_[x] = 0, label_[x] = 0, push(x);
        }
        if (queue_.empty()) return false;
        for (;;) {
            while (!queue_.empty()) {
                const std::size_t u = queue_.front();
                queue_.pop_front();
                if (label_[top_[u]] == 1) continue;
                for (std::size_t v = 1; v <= n_; ++v) {
                    if (rec_[u][v].w <= 0 || top_[u] == top_[v]) continue;
                    if (slack(rec_[u][v]) == 0) {
                        if (found(rec_[u][v])) return true;
                    } else {
                        offer(u, top_[v]);
                    }
                }
            }
            std::int64_t d = (std::int64_t{1} << 61) - 1;
            for (std::size_t b = n_ + 1; b <= nx_; ++b) {
                if (top_[b] == b && label_[b] == 1) d = std::min(d, dual_[b] / 2);
            }
            for (std::size_t x = 1; x <= nx_; ++x) {
                if (top_[x] != x || best_[x] == 0) continue;
                if (label_[x] == -1) d = std::min(d, slack(rec_[best_[x]][x]));
                if (label_[x] == 0) d = std::min(d, slack(rec_[best_[x]][x]) / 2);
            }
            for (std::size_t u = 1; u <= n_; ++u) {
                if (label_[top_[u]] == 0) {
                    if (dual_[u] <= d) return false;
                    dual_[u] -= d;
                } else if (label_[top_[u]] == 1) {
                    dual_[u] += d;
                }
            }
            for (std::size_t b = n_ + 1; b <= nx_; ++b) {
                if (top_[b] == b && label_[b] == 0) dual_[b] += 2 * d;
                if (top_[b] == b && label_[b] == 1) dual_[b] -= 2 * d;
            }
            queue_.clear();
            for (std::size_t x = 1; x <= nx_; ++x) {
                const std::size_t s = best_[x];
                if (top_[x] == x && s != 0 && top_[s] != x && slack(rec_[s][x]) == 0 && found(rec_[s][x])) return true;
            }
            for (std::size_t b = n_ + 1; b <= nx_; ++b) {
                if (top_[b] == b && label_[b] == 1 && dual_[b] == 0) expand(b);
            }
        }
    }

    std::size_t n_, nx_;
    std::vector<std::vector<Rec>> rec_;
    std::vector<std::vector<std::size_t>> from_;
    std::vector<std::int64_t> dual_;
    std::vector<std::size_t> mate_, best_, top_, parent_;
    std::vector<int> label_;
    std::vector<std::uint64_t> seen_;
    std::uint64_t stamp_ = 0;
    std::vector<std::vector<std::size_t>> members_;
    std::deque<std::size_t> queue_;
};

// ---- max_weight_matching

struct MatcherCase {
    const char* name;
    std::size_t n;
    Edges edges;  // 1-based ids
    Mates expected;
};

TEST(MwpmMatcher, ListedCases) {
    const std::vector<MatcherCase> cases = {
        {"one vertex", 1, {}, {kNone}},
        {"self-loop never matches", 1, {{1, 1, 5}}, {kNone}},
        {"zero weight ignored", 2, {{1, 2, 0}}, {kNone, kNone}},
        {"negative weight ignored", 2, {{1, 2, -3}}, {kNone, kNone}},
        {"weight one accepted", 2, {{1, 2, 1}}, {1, 0}},
        {"last accepted weight of a pair counts", 3, {{1, 2, 10}, {2, 3, 6}, {1, 2, 3}}, {kNone, 2, 1}},
        {"a rejected repeat keeps the earlier weight", 3, {{1, 2, 10}, {2, 3, 6}, {1, 2, 0}}, {1, 0, kNone}},
        {"weight beats cardinality", 4, {{1, 2, 1}, {2, 3, 5}, {3, 4, 1}}, {kNone, 2, 1, kNone}},
        {"equal triangle pairs the first scanned edge", 3, {{1, 2, 1}, {2, 3, 1}, {1, 3, 1}}, {1, 0, kNone}},
        {"triangle with a pendant", 4, {{1, 2, 5}, {2, 3, 5}, {1, 3, 5}, {3, 4, 1}}, {1, 0, 3, 2}},
        // 2 and 3 reach 1 with equal slack; 2 is scanned first and stays its best-slack
        // source, so 1 is matched with 2 (the other optimum pairs it with 3).
        {"equal slack keeps the earlier best-slack source", 5, {{2, 1, 4}, {3, 1, 4}, {4, 5, 10}}, {1, 0, kNone, 4, 3}},
        {"two triangles joined by a bridge",
         6,
         {{1, 2, 4}, {2, 3, 4}, {1, 3, 4}, {4, 5, 4}, {5, 6, 4}, {4, 6, 4}, {3, 4, 3}},
         {1, 0, 3, 2, 5, 4}},
    };
    for (const MatcherCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(max_weight_matching(c.n, c.edges), c.expected);
    }
}

/// Random graphs against the exhaustive maximum: valid matching on accepted edges only, and
/// the same total weight.
void check_random_matcher_graphs(std::uint64_t seed, int graphs, std::size_t min_n, std::size_t max_n, std::int64_t lo,
                                 std::int64_t hi) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> size(min_n, max_n);
    MatchingWorkspace reused;
    for (int k = 0; k < graphs; ++k) {
        const std::size_t n = size(rng);
        const std::size_t max_edges = n * (n + 1);
        const std::size_t count = std::uniform_int_distribution<std::size_t>(0, max_edges)(rng);
        const Edges edges = random_edges(rng, n, 1, count, lo, hi, 5, 0);
        SCOPED_TRACE("seed " + std::to_string(seed) + " graph " + std::to_string(k) + " n " + std::to_string(n));
        const PairGraph g = accepted_graph(n, edges);
        const Mates mates = max_weight_matching(n, edges);
        std::int64_t total = 0;
        ASSERT_TRUE(matching_weight(mates, g, false, total));
        ASSERT_EQ(total, brute_force_max_weight(g));
        ASSERT_EQ(detail::max_weight_matching(reused, n, edges), mates);
    }
}

TEST(MwpmMatcher, RandomSmallWeightsWithTiesMatchBruteForce) {
    // Few distinct weights, many of them below 1: ties, rejected edges and blossoms everywhere.
    check_random_matcher_graphs(0x5eed0001, 3000, 1, 9, -2, 4);
}

TEST(MwpmMatcher, RandomWideWeightsMatchBruteForce) {
    check_random_matcher_graphs(0x5eed0002, 1500, 1, 10, -50, 1000);
    check_random_matcher_graphs(0x5eed0003, 300, 2, 10, std::int64_t{1} << 40, (std::int64_t{1} << 40) + 6);
}

TEST(MwpmMatcher, RandomLargerGraphsMatchBruteForce) {
    // Deeper nesting of blossoms; kept to a few graphs as the enumeration grows fast.
    check_random_matcher_graphs(0x5eed0004, 40, 11, 12, 1, 3);
    check_random_matcher_graphs(0x5eed0005, 40, 11, 12, -5, 40);
}

TEST(MwpmMatcher, UniformWeightsGiveMaximumCardinality) {
    // Sparse graphs of one weight: the maximum is the largest matching, and odd cycles in them
    // need blossoms to reach it.
    std::mt19937_64 rng(0x5eed0006);
    for (int k = 0; k < 300; ++k) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(3, 11)(rng);
        Edges edges = random_edges(rng, n, 1, n + n / 2, 7, 7, 0, 0);
        const PairGraph g = accepted_graph(n, edges);
        std::int64_t total = 0;
        ASSERT_TRUE(matching_weight(max_weight_matching(n, edges), g, false, total));
        ASSERT_EQ(total, brute_force_max_weight(g)) << "graph " << k;
    }
}

TEST(MwpmMatcher, SameMatesAsThePlainRendering) {
    // Exact agreement, ties included, also on graphs too large for the exhaustive oracle:
    // neighbour lists and reused tables must not change which optimum is returned.
    std::mt19937_64 rng(0x5eed0007);
    for (int k = 0; k < 2500; ++k) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, k % 5 == 0 ? 40 : 12)(rng);
        const std::size_t count = std::uniform_int_distribution<std::size_t>(0, n * (n + 1) / (k % 3 + 1))(rng);
        const std::int64_t hi = k % 2 == 0 ? 3 : 60;
        const Edges edges = random_edges(rng, n, 1, count, -1, hi, 5, 0);
        ASSERT_EQ(max_weight_matching(n, edges), PlainMatcher(accepted_graph(n, edges)).run())
            << "graph " << k << " n " << n;
    }
}

TEST(MwpmMatcher, FreedBlossomIdIsTakenAgain) {
    // A blossom is expanded and a later one takes its freed (lower) id; taking a new id
    // instead changes the order of the per-id loops and, here, which optimum is returned.
    const Edges edges = {{6, 10, 34}, {16, 6, 51}, {2, 10, 38},  {16, 11, 53}, {10, 20, 47}, {11, 3, 48}, {6, 15, 51},
                         {3, 15, 52}, {20, 2, 59}, {10, 14, 34}, {1, 3, 36},   {14, 15, 51}, {6, 1, 34}};
    const PairGraph g = accepted_graph(24, edges);
    const Mates mates = max_weight_matching(24, edges);
    EXPECT_EQ(mates, PlainMatcher(g).run());
    std::int64_t total = 0;
    ASSERT_TRUE(matching_weight(mates, g, false, total));
    EXPECT_EQ(total, brute_force_max_weight(g));
}

// ---- min_weight_perfect_matching

struct FrontCase {
    const char* name;
    std::size_t n;
    Edges edges;  // 0-based
    Mates expected;
};

TEST(MwpmFront, ListedCases) {
    constexpr std::size_t kFar = kNone;  // an end far beyond any vertex
    const std::vector<FrontCase> cases = {
        {"one vertex without edges", 1, {}, {kNone}},
        {"no edges: sparse, nothing matched", 5, {}, {kNone, kNone, kNone, kNone, kNone}},
        {"n = 2 with one edge is dense", 2, {{0, 1, 7}}, {1, 0}},
        {"sparse: weights 1 and 11", 3, {{0, 1, 10}, {1, 2, 0}}, {kNone, 2, 1}},
        {"sparse path is not made perfect", 4, {{0, 1, 10}, {1, 2, 0}, {2, 3, 10}}, {kNone, 2, 1, kNone}},
        {"dense: a missing pair costs one more than the largest cost",
         4,
         {{0, 1, 10}, {1, 2, 0}, {2, 3, 10}, {0, 3, 0}, {0, 2, 5}},
         {3, 2, 1, 0}},
        {"sparse: the later of two costs counts",
         4,
         {{0, 1, 5}, {2, 3, 5}, {1, 2, 5}, {1, 2, 3}},
         {kNone, 2, 1, kNone}},
        {"dense: the later of two costs counts",
         4,
         {{0, 1, 5}, {0, 1, 3}, {2, 3, 0}, {0, 2, 2}, {1, 3, 2}, {0, 3, 9}, {1, 2, 9}},
         {1, 0, 3, 2}},
        {"sparse: a self-loop never matches", 3, {{0, 0, -5}, {1, 2, 3}}, {kNone, 2, 1}},
        {"sparse: only self-loops", 4, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}, {kNone, kNone, kNone, kNone}},
        {"dense: a pair without an input edge is matched", 2, {{0, 0, 1}}, {1, 0}},
        {"negative costs, sparse", 4, {{0, 1, -5}, {2, 3, -5}, {1, 2, -20}}, {kNone, 2, 1, kNone}},
        {"dense: an edge beyond n is skipped", 3, {{0, 1, 1}, {0, 2, 2}, {1, 2, 100}, {9, 9, 5000}}, {1, 0, kNone}},
        // The skipped edge still counts in E and in the largest cost: the missing pair (1, 3)
        // costs 1001, so {0-2, 1-3} (1002) loses to {0-1, 2-3} (120).
        {"dense: an edge beyond n still raises the missing-pair cost",
         4,
         {{0, 1, 60}, {2, 3, 60}, {0, 2, 1}, {0, 3, 100}, {1, 2, 100}, {0, kFar, 1000}},
         {1, 0, 3, 2}},
    };
    for (const FrontCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Mates mates = min_weight_perfect_matching(c.n, c.edges);
        EXPECT_EQ(mates, c.expected);
        // The listed answers are themselves optimal for the documented transformation.
        const FrontForm form = front_form(c.n, c.edges);
        std::int64_t total = 0;
        EXPECT_TRUE(matching_weight(mates, form.graph, form.dense, total));
        EXPECT_EQ(total, brute_force_max_weight(form.graph));
    }
}

/// Random cost graphs through the front: the pairs are a valid matching of the transformed
/// graph (any two vertices in the dense form, input edges only in the sparse form), of the
/// brute-force maximum transformed weight; a dense form with an even n is the least-cost
/// perfect matching of its cost table.
void check_random_front_graphs(std::uint64_t seed, int graphs, std::size_t max_n, std::int64_t lo, std::int64_t hi) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, max_n);
    std::uniform_int_distribution<int> coin(0, 1);
    MatchingWorkspace reused;
    int dense_seen = 0;
    int sparse_seen = 0;
    for (int k = 0; k < graphs; ++k) {
        const std::size_t n = size(rng);
        const std::size_t h = n * (n - 1) / 2;
        // Half the graphs near or above the dense threshold, half well below it.
        const std::size_t count = coin(rng) != 0 ? std::uniform_int_distribution<std::size_t>(h * 3 / 4, h + 3)(rng)
                                                 : std::uniform_int_distribution<std::size_t>(0, h / 2 + 1)(rng);
        const Edges edges = random_edges(rng, n, 0, count, lo, hi, 5, 3);
        SCOPED_TRACE("seed " + std::to_string(seed) + " graph " + std::to_string(k) + " n " + std::to_string(n));
        const FrontForm form = front_form(n, edges);
        (form.dense ? dense_seen : sparse_seen) += 1;
        const Mates mates = min_weight_perfect_matching(n, edges);
        std::int64_t total = 0;
        ASSERT_TRUE(matching_weight(mates, form.graph, form.dense, total));
        ASSERT_EQ(total, brute_force_max_weight(form.graph));
        if (form.dense && n % 2 == 0) {
            std::int64_t cost = 0;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_NE(mates[i], kNone);
                if (i < mates[i]) cost += form.cost[i * n + mates[i]];
            }
            ASSERT_EQ(cost, brute_force_min_perfect_cost(n, form.cost));
        }
        ASSERT_EQ(detail::min_weight_perfect_matching(reused, n, edges), mates);
    }
    EXPECT_GT(dense_seen, graphs / 5);
    EXPECT_GT(sparse_seen, graphs / 5);
}

TEST(MwpmFront, SameMatesAsThePlainRenderingOfTheTransformedGraph) {
    std::mt19937_64 rng(0xf00d0003);
    for (int k = 0; k < 1500; ++k) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, k % 5 == 0 ? 30 : 10)(rng);
        const std::size_t h = n * (n - 1) / 2;
        const std::size_t count = std::uniform_int_distribution<std::size_t>(0, h + 2)(rng);
        const Edges edges = random_edges(rng, n, 0, count, k % 2 == 0 ? 0 : -20, k % 2 == 0 ? 4 : 100, 5, 2);
        ASSERT_EQ(min_weight_perfect_matching(n, edges), PlainMatcher(front_form(n, edges).graph).run())
            << "graph " << k << " n " << n;
    }
}

/// The matching problems of the sparse decoder on a code with a boundary: defects joined
/// pairwise at small hop counts (ties everywhere), a boundary vertex joined at cost 1 to some of
/// them, and an extra vertex joined to every other at the largest cost + 1.
Edges decoder_shaped_problem(std::mt19937_64& rng, std::size_t defects, std::int64_t far) {
    Edges edges;
    std::uniform_int_distribution<std::int64_t> hops(1, far);
    const std::size_t boundary = defects;
    std::int64_t largest = 0;
    for (std::size_t a = 0; a < defects; ++a) {
        for (std::size_t b = a + 1; b < defects; ++b) {
            edges.push_back({a, b, hops(rng)});
            largest = std::max(largest, edges.back().w);
        }
        if (rng() % 2 == 0) {
            edges.push_back({a, boundary, 1});
            largest = std::max<std::int64_t>(largest, 1);
        }
    }
    const std::size_t n = defects + 1;
    if (n % 2 == 1) {
        for (std::size_t i = 0; i < n; ++i) edges.push_back({i, n, largest + 1});
    }
    return edges;
}

TEST(MwpmFront, TiesOfDecoderShapedProblemsMatchThePlainRendering) {
    // Which of equal-cost matchings comes back decides the decoders' corrections: every tie
    // must be broken as the plain rendering breaks it.
    std::mt19937_64 rng(0xf00d0004);
    for (int k = 0; k < 3000; ++k) {
        const std::size_t defects = std::uniform_int_distribution<std::size_t>(2, k % 10 == 0 ? 20 : 12)(rng);
        const Edges edges = decoder_shaped_problem(rng, defects, k % 3 == 0 ? 2 : 5);
        const std::size_t n = (defects + 1) % 2 == 1 ? defects + 2 : defects + 1;
        ASSERT_EQ(min_weight_perfect_matching(n, edges), PlainMatcher(front_form(n, edges).graph).run())
            << "problem " << k << " defects " << defects;
    }
}

TEST(MwpmFront, EveryCostTableOfFourAndFiveVerticesMatchesThePlainRendering) {
    // Exhaustive over small graphs: every complete graph of 4 vertices with costs 0..2 (3^6
    // tables), and of 5 vertices with costs 1..2 (2^10), in the dense form; and every subset of
    // the pairs of 4 vertices at costs 0..1 in the sparse form (a missing pair is no edge).
    auto check = [](std::size_t n, const Edges& edges) {
        ASSERT_EQ(min_weight_perfect_matching(n, edges), PlainMatcher(front_form(n, edges).graph).run());
    };
    auto complete = [](std::size_t n, std::size_t code, std::int64_t base, std::int64_t levels) {
        Edges edges;
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t b = a + 1; b < n; ++b) {
                edges.push_back({a, b, base + static_cast<std::int64_t>(code % levels)});
                code /= levels;
            }
        }
        return edges;
    };
    for (std::size_t code = 0; code < 729; ++code) check(4, complete(4, code, 0, 3));
    for (std::size_t code = 0; code < 1024; ++code) check(5, complete(5, code, 1, 2));
    for (std::size_t code = 0; code < 729; ++code) {
        // Digit 2 drops the pair: up to 4 of the 6 pairs stay sparse.
        Edges edges;
        std::size_t rest = code;
        for (std::size_t a = 0; a < 4; ++a) {
            for (std::size_t b = a + 1; b < 4; ++b) {
                if (rest % 3 != 2) edges.push_back({a, b, static_cast<std::int64_t>(rest % 3)});
                rest /= 3;
            }
        }
        check(4, edges);
    }
}

TEST(MwpmFront, RandomCostsMatchBruteForceOfTransformedWeights) {
    check_random_front_graphs(0xf00d0001, 3000, 9, -3, 6);
    check_random_front_graphs(0xf00d0002, 1500, 10, 0, 500);
}

TEST(MwpmFront, DenseFormStartsExactlyAtFourFifthsOfThePairs) {
    // E copies of one edge (0, 1): the sparse form matches that pair only; the dense form
    // pairs every vertex it can, through pairs without an input edge.
    struct SwitchCase {
        std::size_t n;
        std::size_t copies;
        std::size_t pairs;
    };
    const std::vector<SwitchCase> cases = {
        {1, 3, 0},    // h = 0: always sparse
        {2, 0, 0},    // no edges: sparse
        {2, 1, 1},    // 5 ≥ 4
        {4, 4, 1},    // 20 < 24
        {4, 5, 2},    // 25 ≥ 24
        {5, 7, 1},    // 35 < 40
        {5, 8, 2},    // 40 ≥ 40: equality is dense
        {10, 35, 1},  // 175 < 180
        {10, 36, 5},  // 180 ≥ 180
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " copies " + std::to_string(c.copies));
        const Mates mates = min_weight_perfect_matching(c.n, Edges(c.copies, MatchingEdge{0, 1, 4}));
        ASSERT_EQ(mates.size(), c.n);
        const auto matched = static_cast<std::size_t>(
            std::count_if(mates.begin(), mates.end(), [](std::size_t m) { return m != kNone; }));
        EXPECT_EQ(matched, 2 * c.pairs);
        if (c.pairs > 0) {
            EXPECT_EQ(mates[0], 1u);
        }
    }
}

/// The most pairs that a matching over the input edges of `costs` (0-based, the last cost per
/// pair) makes, and the least cost of a matching of that many pairs, by enumerating them all.
std::pair<std::size_t, std::int64_t> brute_force_most_pairs(const PairGraph& costs) {
    std::vector<char> used(costs.n, 0);
    std::pair<std::size_t, std::int64_t> best{0, 0};
    std::function<void(std::size_t, std::size_t, std::int64_t)> walk = [&](std::size_t i, std::size_t pairs,
                                                                           std::int64_t sum) {
        while (i < costs.n && used[i]) ++i;
        if (i == costs.n) {
            if (pairs > best.first || (pairs == best.first && sum < best.second)) best = {pairs, sum};
            return;
        }
        used[i] = 1;
        walk(i + 1, pairs, sum);  // i stays unmatched
        for (std::size_t j = i + 1; j < costs.n; ++j) {
            if (used[j] || !costs.has(i, j)) continue;
            used[j] = 1;
            walk(i + 1, pairs + 1, sum + costs.at(i, j));
            used[j] = 0;
        }
        used[i] = 0;
    };
    walk(0, 0, 0);
    return best;
}

TEST(MwpmMaximum, MostPairsOfInputEdgesAtLeastCost) {
    // The path the front leaves half matched (one pair of cost 0 outweighs two of 10) is matched
    // whole.
    Mates mates;
    Edges lowered;
    ASSERT_TRUE(min_weight_maximum_matching_into(4, Edges{{0, 1, 10}, {1, 2, 0}, {2, 3, 10}}, lowered, mates));
    EXPECT_EQ(mates, (Mates{1, 0, 3, 2}));
    EXPECT_EQ(unmatched_count(min_weight_perfect_matching(4, Edges{{0, 1, 10}, {1, 2, 0}, {2, 3, 10}})), 2u);
    EXPECT_EQ(unmatched_count(mates), 0u);

    // Random costs of 0 or more in both forms of the front: as many pairs of input edges as any
    // matching has, at the least cost among those (the dense form may pair the rest without).
    std::mt19937_64 rng(0xf00d0004);
    int dense_seen = 0, sparse_seen = 0;
    for (int k = 0; k < 1500; ++k) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 10)(rng);
        const std::size_t h = n * (n - 1) / 2;
        const std::size_t count = k % 2 == 0 ? std::uniform_int_distribution<std::size_t>(h * 3 / 4, h + 3)(rng)
                                             : std::uniform_int_distribution<std::size_t>(0, h / 2 + 1)(rng);
        const Edges edges = random_edges(rng, n, 0, count, 0, k % 3 == 0 ? 3 : 500, 5, 0);
        SCOPED_TRACE("graph " + std::to_string(k) + " n " + std::to_string(n));
        PairGraph costs(n);
        for (const MatchingEdge& e : edges)
            if (e.u != e.v) costs.set(e.u, e.v, e.w);
        (front_form(n, edges).dense ? dense_seen : sparse_seen) += 1;
        ASSERT_TRUE(min_weight_maximum_matching_into(n, edges, lowered, mates));
        ASSERT_EQ(mates.size(), n);
        std::size_t pairs = 0;
        std::int64_t cost = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (mates[i] == kNone) continue;
            ASSERT_EQ(mates[mates[i]], i);
            if (i > mates[i] || !costs.has(i, mates[i])) continue;
            ++pairs;
            cost += costs.at(i, mates[i]);
        }
        const auto [most, least] = brute_force_most_pairs(costs);
        ASSERT_EQ(pairs, most);
        ASSERT_EQ(cost, least);
    }
    EXPECT_GT(dense_seen, 300);
    EXPECT_GT(sparse_seen, 300);

    // Costs too large to lower safely: nothing is matched and the mates stay as they were.
    mates = {7, 7};
    EXPECT_FALSE(min_weight_maximum_matching_into(2, Edges{{0, 1, std::int64_t{1} << 52}}, lowered, mates));
    EXPECT_FALSE(min_weight_maximum_matching_into(6, Edges{{0, 1, std::int64_t{1} << 50}}, lowered, mates));
    EXPECT_EQ(mates, (Mates{7, 7}));
}

TEST(MwpmFront, DualsPriceEveryPairOfAPerfectAnswer) {
    // Random costs in both forms of the front, with blossoms (odd cycles of cheap edges) and
    // ties: where the answer is a perfect matching, its own pairs have a reduced cost of 0, every
    // input edge one of 0 or more, and so has every pair once the blossoms' duals are counted
    // (the vertex prices alone may ask for an edge inside a blossom); the lowered front's duals
    // read in the costs' own units.
    std::mt19937_64 rng(0xd0a1);
    int perfect = 0, inside_blossoms = 0;
    for (int k = 0; k < 3000; ++k) {
        const std::size_t n = 2 * std::uniform_int_distribution<std::size_t>(1, 8)(rng);
        const std::size_t h = n * (n - 1) / 2;
        const std::size_t count = k % 2 == 0 ? std::uniform_int_distribution<std::size_t>(h * 3 / 4, h + 3)(rng)
                                             : std::uniform_int_distribution<std::size_t>(n, h / 2 + n)(rng);
        const Edges edges = random_edges(rng, n, 0, count, 0, k % 3 == 0 ? 3 : 500, 0, 0);
        SCOPED_TRACE("graph " + std::to_string(k) + " n " + std::to_string(n));
        for (const bool lowered_form : {false, true}) {
            Mates mates;
            MatchingDuals duals;
            Edges lowered;
            if (lowered_form) {
                ASSERT_TRUE(min_weight_maximum_matching_into(n, edges, lowered, mates, &duals));
            } else {
                min_weight_perfect_matching_into(n, edges, mates, &duals);
            }
            PairGraph costs(n);
            // A later edge of a pair replaces an earlier one in the front.
            for (const MatchingEdge& e : edges)
                if (e.u != e.v) costs.set(e.u, e.v, e.w);
            bool all_paired = unmatched_count(mates) == 0;
            for (std::size_t i = 0; i < n && all_paired; ++i) all_paired = costs.has(i, mates[i]);
            if (!all_paired) continue;
            ++perfect;
            for (std::size_t u = 0; u < n; ++u) {
                EXPECT_EQ(duals.reduced_cost(u, mates[u], costs.at(u, mates[u])), 0);
                for (std::size_t v = u + 1; v < n; ++v) {
                    if (!costs.has(u, v)) continue;
                    const std::int64_t c = costs.at(u, v);
                    EXPECT_GE(duals.reduced_cost(u, v, c), 0) << u << "-" << v;
                    if (2 * c < duals.prices[u] + duals.prices[v]) ++inside_blossoms;
                }
            }
        }
    }
    EXPECT_GT(perfect, 2000);
    EXPECT_GT(inside_blossoms, 50);
}

struct OutsideCase {
    const char* name;
    std::size_t n;
    Edges edges;
    Mates expected;
};

TEST(MwpmFront, OutsideContractInputsAreHandledSafely) {
    // The front: n = 0 and sparse-form edges with an end of n or more (ignored).
    const std::vector<OutsideCase> front = {
        {"n = 0", 0, {}, {}},
        {"n = 0 with edges", 0, {{0, 1, 3}, {0, 0, 1}}, {}},
        {"sparse ends beyond n", 4, {{0, 9, 1}, {1, 2, 4}, {kNone, 0, 2}}, {kNone, 2, 1, kNone}},
    };
    for (const OutsideCase& c : front) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(min_weight_perfect_matching(c.n, c.edges), c.expected);
    }
    // The matcher: n = 0 and ids outside 1..n (ignored).
    const std::vector<OutsideCase> matcher = {
        {"n = 0", 0, {{1, 2, 3}}, {}},
        {"ids 0 and beyond n", 2, {{0, 1, 5}, {1, 3, 5}, {2, kNone, 4}, {1, 2, 1}}, {1, 0}},
    };
    for (const OutsideCase& c : matcher) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(max_weight_matching(c.n, c.edges), c.expected);
    }
    EXPECT_THROW(max_weight_matching(kMaxMatchingVertices + 1, Edges{}), std::length_error);
    EXPECT_THROW(min_weight_perfect_matching(kMaxMatchingVertices + 1, Edges{}), std::length_error);
}

TEST(MwpmFront, CostsAtTheEdgeOfTheRangeDoNotTrap) {
    // The arithmetic wraps at these values and the answer carries no guarantee (it need not even
    // be symmetric); each call must still end with n entries, each a vertex index or kUnmatched,
    // and without undefined behaviour (the sanitizer build checks that).
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::int64_t> values = {kMin,     kMin + 1, -(std::int64_t{1} << 62), -1,
                                              0,        1,        std::int64_t{1} << 61,    std::int64_t{1} << 62,
                                              kMax - 1, kMax};
    std::mt19937_64 rng(0xed9e);
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    for (int k = 0; k < 2000; ++k) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
        const std::size_t count = std::uniform_int_distribution<std::size_t>(0, n * n)(rng);
        Edges costs = random_edges(rng, n, 0, count, 0, 0, 5, 0);
        Edges weights = costs;
        for (std::size_t i = 0; i < count; ++i) {
            costs[i].w = values[pick(rng)];
            weights[i] = {costs[i].u + 1, costs[i].v + 1, values[pick(rng)]};
        }
        for (const Mates& mates : {min_weight_perfect_matching(n, costs), max_weight_matching(n, weights)}) {
            ASSERT_EQ(mates.size(), n) << "graph " << k;
            for (const std::size_t m : mates) ASSERT_TRUE(m == kNone || m < n) << "graph " << k;
        }
    }
}

// ---- The per-thread tables

struct Call {
    bool front;  // min_weight_perfect_matching, else max_weight_matching
    std::size_t n;
    Edges edges;
};

Mates run(const Call& c) {
    return c.front ? min_weight_perfect_matching(c.n, c.edges) : max_weight_matching(c.n, c.edges);
}

/// Calls of both operations with sizes going up and down, so that later calls run on tables
/// grown (and left dirty) by larger ones.
std::vector<Call> mixed_calls() {
    std::mt19937_64 rng(0xca11);
    std::vector<Call> calls;
    for (const std::size_t n : {9u, 2u, 12u, 1u, 7u, 12u, 3u, 10u, 5u, 8u, 4u, 11u}) {
        const std::size_t h = n * (n - 1) / 2;
        const std::size_t count = n % 3 == 0 ? h / 2 : h;  // both forms of the front
        calls.push_back({true, n, random_edges(rng, n, 0, count, -2, 9, 5, 0)});
        calls.push_back({false, n, random_edges(rng, n, 1, h + 2, -1, 6, 5, 0)});
    }
    return calls;
}

TEST(MwpmWorkspace, CallsOnOneThreadMatchCallsOnFreshThreads) {
    const std::vector<Call> calls = mixed_calls();
    std::vector<Mates> fresh(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::thread([&, i] { fresh[i] = run(calls[i]); }).join();
    }
    std::vector<Mates> here;
    for (const Call& c : calls) here.push_back(run(c));
    EXPECT_EQ(here, fresh);

    std::vector<Mates> reversed(calls.size());
    std::thread([&] {
        for (std::size_t i = calls.size(); i-- > 0;) reversed[i] = run(calls[i]);
    }).join();
    EXPECT_EQ(reversed, fresh);

    // One explicit workspace through the same sequence: same answers, and tables only grow.
    MatchingWorkspace workspace;
    std::size_t largest_edge_table = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const Mates mates = c.front ? detail::min_weight_perfect_matching(workspace, c.n, c.edges)
                                    : detail::max_weight_matching(workspace, c.n, c.edges);
        EXPECT_EQ(mates, fresh[i]) << "call " << i;
        EXPECT_GE(workspace.edge.size(), (2 * c.n + 1) * (2 * c.n + 1));
        EXPECT_GE(workspace.edge.size(), largest_edge_table);
        largest_edge_table = workspace.edge.size();
    }
}

TEST(MwpmWorkspace, WhatEarlierCallsLeftInTheTablesIsNeverRead) {
    // A call sets up only the parts of the tables it reads first (the blossom rows of the edge
    // table when a blossom id is first taken): tables full of foreign values must not change an
    // answer.
    const std::vector<Call> calls = mixed_calls();
    std::mt19937_64 rng(0xba5e);
    MatchingWorkspace workspace;
    for (const Call& c : calls) {
        const std::size_t ids = 2 * 40 + 1;
        workspace.edge.assign(ids * ids, MatchingRecord{1, 1, 0});
        for (MatchingRecord& r : workspace.edge) r.w = static_cast<MatchWeight>(rng() % 50) - 10;
        workspace.entry.assign(ids * 41, 1);
        workspace.members.assign(ids * 41, 1);
        workspace.neighbours.assign(ids * 41, 1);
        workspace.neighbour_bits.assign(ids * 41, ~std::uint64_t{0});
        for (auto* list : {&workspace.mate, &workspace.best_source, &workspace.top, &workspace.parent,
                           &workspace.member_count, &workspace.neighbour_count}) {
            list->assign(ids, 1);
        }
        workspace.dual.assign(ids, 7);
        workspace.label.assign(ids, 1);
        workspace.visit.assign(ids, 1);
        const Mates mates = c.front ? detail::min_weight_perfect_matching(workspace, c.n, c.edges)
                                    : detail::max_weight_matching(workspace, c.n, c.edges);
        const Mates fresh = run(c);
        EXPECT_EQ(mates, fresh) << (c.front ? "front" : "matcher") << " n " << c.n;
    }
}

TEST(MwpmWorkspace, BusyThreadTablesFallBackToLocalOnes) {
    const std::vector<Call> calls = mixed_calls();
    std::vector<Mates> expected;
    for (const Call& c : calls) expected.push_back(run(c));
    auto held = detail::ThreadMatchingWorkspace::acquire();  // as if a decode were under way here
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(run(calls[i]), expected[i]) << "call " << i;
    EXPECT_EQ(release_matching_workspace_excess(0), 0u);
}

// A thread-local destroyed after the thread's tables: a matching from there must still work.
struct LateCaller {
    std::optional<Mates>* out = nullptr;
    ~LateCaller() {
        if (out != nullptr) *out = min_weight_perfect_matching(4, Edges{{0, 1, 10}, {1, 2, 0}, {2, 3, 10}});
    }
};

TEST(MwpmWorkspace, UsableWhileTheThreadIsEnding) {
    std::optional<Mates> late;
    std::thread([&] {
        thread_local LateCaller caller;  // constructed first, so destroyed last
        caller.out = &late;
        EXPECT_EQ(max_weight_matching(3, Edges{{1, 2, 4}}), (Mates{1, 0, kNone}));
    }).join();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, (Mates{kNone, 2, 1, kNone}));
}

TEST(MwpmWorkspace, ReleaseExcessGivesTablesBack) {
    std::thread([] {
        const Edges edges = {{0, 1, 3}, {1, 2, 1}, {2, 3, 3}, {3, 0, 1}};
        const Mates before = min_weight_perfect_matching(40, edges);
        EXPECT_EQ(release_matching_workspace_excess(std::numeric_limits<std::size_t>::max()), 0u);
        const std::size_t released = release_matching_workspace_excess(0);
        EXPECT_GE(released, std::size_t{81 * 81 * sizeof(MatchingRecord)});
        EXPECT_EQ(release_matching_workspace_excess(0), 0u);  // nothing left to give back
        EXPECT_EQ(min_weight_perfect_matching(40, edges), before);
    }).join();
}

TEST(MwpmWorkspace, ALargeCallDoesNotPinItsTablesToTheThread) {
    std::thread([] {
        // 600 vertices: the edge table alone is 1201² records, far above what a thread keeps.
        Edges path;
        for (std::size_t v = 0; v + 1 < 600; ++v) path.push_back({v, v + 1, static_cast<std::int64_t>(1 + v % 3)});
        const Mates big = min_weight_perfect_matching(600, path);
        EXPECT_EQ(release_matching_workspace_excess(0), 0u);  // already given back
        // A small call keeps its tables for the next one, and results do not depend on it.
        const Edges edges = {{0, 1, 3}, {1, 2, 1}, {2, 3, 3}, {3, 0, 1}};
        const Mates small = min_weight_perfect_matching(40, edges);
        EXPECT_GT(release_matching_workspace_excess(0), 0u);
        EXPECT_EQ(min_weight_perfect_matching(600, path), big);
        EXPECT_EQ(min_weight_perfect_matching(40, edges), small);
    }).join();
}

}  // namespace
}  // namespace tarvex
