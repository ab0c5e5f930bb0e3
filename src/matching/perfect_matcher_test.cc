#include "matching/perfect_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "core/cancellation.h"
#include "core/errors.h"
#include "matching/mwpm.h"

namespace tarvex {
namespace {

constexpr std::int64_t kNo = std::numeric_limits<std::int64_t>::max();

/// The least cost of a perfect matching of n ≤ 16 vertices over `edges` by dynamic programming
/// over vertex sets; kNo when there is none.
std::int64_t least_cost(std::size_t n, const std::vector<MatchingEdge>& edges) {
    std::vector<std::int64_t> best(std::size_t{1} << n, kNo);
    best[0] = 0;
    for (std::uint32_t set = 1; set < best.size(); ++set) {
        if (__builtin_popcount(set) % 2 == 1) continue;
        const auto low = static_cast<std::size_t>(__builtin_ctz(set));
        for (const MatchingEdge& e : edges) {
            const std::size_t other = e.u == low ? e.v : e.v == low ? e.u : n;
            if (other == n || other == low || !(set >> other & 1)) continue;
            const std::int64_t rest = best[set & ~(1u << low) & ~(1u << other)];
            if (rest != kNo) best[set] = std::min(best[set], rest + e.w);
        }
    }
    return best.back();
}

/// The matcher's answer as a cost, after checking that it is a perfect matching over the edges
/// and that its duals prove it: every edge has a reduced cost of 0 or more, the matched ones 0.
std::int64_t checked_cost(const PerfectMatcher& m, std::size_t n, const std::vector<MatchingEdge>& edges) {
    std::int64_t cost = 0;
    std::vector<int> meets(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t k = m.matched_edge(v);
        EXPECT_LT(k, edges.size());
        if (k >= edges.size()) return kNo;
        const MatchingEdge& e = edges[k];
        EXPECT_TRUE(e.u == v || e.v == v) << "vertex " << v << " matched over an edge it is not on";
        EXPECT_NE(e.u, e.v);
        ++meets[v];
        if (e.u == v) cost += e.w;
    }
    for (const MatchingEdge& e : edges) {
        if (e.u == e.v) continue;
        const std::int64_t r = m.reduced_cost(e.u, e.v, e.w);
        EXPECT_GE(r, 0) << "edge " << e.u << "-" << e.v;
    }
    for (std::size_t v = 0; v < n; ++v) {
        const MatchingEdge& e = edges[m.matched_edge(v)];
        EXPECT_EQ(m.reduced_cost(e.u, e.v, e.w), 0) << "matched edge " << e.u << "-" << e.v;
    }
    return cost;
}

TEST(PerfectMatcher, SmallCasesGiveTheirOnlyOrCheapestMatching) {
    struct Case {
        const char* what;
        std::size_t n;
        std::vector<MatchingEdge> edges;
        std::optional<std::int64_t> cost;  ///< none: no perfect matching
    };
    const Case cases[] = {
        {"no vertices", 0, {}, 0},
        {"one edge", 2, {{0, 1, 7}}, 7},
        {"odd vertex count", 3, {{0, 1, 1}, {1, 2, 1}}, std::nullopt},
        {"an isolated vertex", 4, {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}}, std::nullopt},
        {"a loop never matches", 2, {{0, 0, 0}, {1, 1, 0}}, std::nullopt},
        {"path: the two ends pairs", 4, {{0, 1, 10}, {1, 2, 0}, {2, 3, 10}}, 20},
        {"square with a cheap diagonal that leaves two stranded",
         4,
         {{0, 1, 3}, {1, 2, 3}, {2, 3, 3}, {3, 0, 3}, {0, 2, 0}},
         6},
        {"parallel edges: the cheaper counts", 2, {{0, 1, 5}, {1, 0, 3}}, 3},
        {"a star has none", 4, {{0, 3, 1}, {1, 3, 1}, {2, 3, 1}}, std::nullopt},
        {"two triangles joined by one edge",
         6,
         {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}, {3, 4, 1}, {4, 5, 1}, {3, 5, 1}, {2, 3, 9}},
         11},
        {"zero costs everywhere", 6, {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}, {3, 4, 0}, {4, 5, 0}, {5, 0, 0}}, 0},
    };
    PerfectMatcher m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool found = m.solve(c.n, c.edges);
        ASSERT_EQ(found, c.cost.has_value());
        if (found) {
            EXPECT_EQ(checked_cost(m, c.n, c.edges), *c.cost);
        }
    }
}

TEST(PerfectMatcher, BrokenInputsAreRefused) {
    PerfectMatcher m;
    const std::vector<MatchingEdge> beyond{{0, 2, 1}};
    EXPECT_THROW(m.solve(2, beyond), InternalError);
    const std::vector<MatchingEdge> negative{{0, 1, -1}};
    EXPECT_THROW(m.solve(2, negative), InternalError);
}

/// Random graphs of up to 14 vertices with costs from a small range (many ties, which exercise
/// blossoms and their expansion) against the dynamic programme, on one reused matcher.
TEST(PerfectMatcher, RandomSmallGraphsGiveTheLeastCost) {
    std::mt19937_64 rng(20260611);
    PerfectMatcher m;
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t n = 2 * (1 + rng() % 7);
        const double density = 0.2 + 0.8 * static_cast<double>(rng() % 100) / 100.0;
        const std::int64_t range = trial % 3 == 0 ? 3 : trial % 3 == 1 ? 20 : 1000;
        std::vector<MatchingEdge> edges;
        for (std::size_t u = 0; u < n; ++u) {
            for (std::size_t v = u + 1; v < n; ++v) {
                if (static_cast<double>(rng() % 1000) / 1000.0 < density) {
                    edges.push_back(rng() % 2 ? MatchingEdge{u, v, static_cast<std::int64_t>(rng() % range)}
                                              : MatchingEdge{v, u, static_cast<std::int64_t>(rng() % range)});
                }
            }
        }
        std::shuffle(edges.begin(), edges.end(), rng);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << n << " vertices, " << edges.size() << " edges");
        const std::int64_t best = least_cost(n, edges);
        const bool found = m.solve(n, edges);
        ASSERT_EQ(found, best != kNo);
        if (found) {
            ASSERT_EQ(checked_cost(m, n, edges), best);
        }
    }
}

/// Larger sparse problems shaped like a decoder's (points on a line and on a torus joined to
/// their nearest neighbours by their distance) against the dense exact matcher, which gets every
/// pair (those without an edge at a cost no perfect matching can afford).
/// A problem shaped like a decoder's: n points on a line or a torus of side 30, each joined to
/// its k nearest (k from 4 to 11) at their distance.
std::vector<MatchingEdge> decoder_shaped(std::mt19937_64& rng, std::size_t n, bool torus) {
    const std::int64_t side = 30;
    std::vector<std::pair<std::int64_t, std::int64_t>> at(n);
    for (auto& [x, y] : at) {
        x = static_cast<std::int64_t>(rng() % side);
        y = torus ? static_cast<std::int64_t>(rng() % side) : 0;
    }
    auto distance = [&](std::size_t a, std::size_t b) {
        std::int64_t dx = std::abs(at[a].first - at[b].first), dy = std::abs(at[a].second - at[b].second);
        if (torus) dx = std::min(dx, side - dx), dy = std::min(dy, side - dy);
        return dx + dy;
    };
    const std::size_t k = 4 + rng() % 8;
    std::vector<MatchingEdge> edges;
    std::vector<std::size_t> order(n);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t x, std::size_t y) { return distance(a, x) < distance(a, y); });
        for (std::size_t i = 1; i <= k && i < n; ++i) {
            if (order[i] > a) edges.push_back({a, order[i], distance(a, order[i])});
        }
    }
    return edges;
}

TEST(PerfectMatcher, DecoderShapedProblemsMatchTheDenseMatcher) {
    std::mt19937_64 rng(7);
    PerfectMatcher m;
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = 2 * (20 + rng() % 60);
        const std::vector<MatchingEdge> edges = decoder_shaped(rng, n, trial % 2 == 1);
        SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << n << " vertices");
        const bool found = m.solve(n, edges);
        std::vector<MatchingEdge> every = edges;
        const std::int64_t unaffordable = 1000 * static_cast<std::int64_t>(n);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b) every.push_back({a, b, unaffordable});
        // The edges last, so that they replace the pairs' stand-ins.
        std::rotate(every.begin(), every.begin() + static_cast<std::ptrdiff_t>(edges.size()), every.end());
        const std::vector<std::size_t> mates = min_weight_perfect_matching(n, every);
        std::int64_t dense = 0;
        for (std::size_t a = 0; a < n; ++a) {
            if (mates[a] <= a) continue;
            std::int64_t c = unaffordable;
            for (const MatchingEdge& e : edges)
                if ((e.u == a && e.v == mates[a]) || (e.v == a && e.u == mates[a])) c = std::min(c, e.w);
            dense += c;
        }
        ASSERT_EQ(found, dense < unaffordable);
        if (found) {
            EXPECT_EQ(checked_cost(m, n, edges), dense);
        }
    }
}

TEST(PerfectMatcher, ACallDoesNotDependOnTheOneBefore) {
    const std::vector<MatchingEdge> large{{0, 1, 4}, {1, 2, 1}, {2, 3, 4}, {3, 0, 1}, {4, 5, 2},
                                          {5, 6, 2}, {6, 7, 2}, {7, 4, 2}, {0, 4, 0}, {2, 6, 0}};
    const std::vector<MatchingEdge> small{{0, 1, 2}, {1, 2, 1}, {2, 3, 2}, {3, 0, 1}};
    PerfectMatcher fresh, reused;
    ASSERT_TRUE(fresh.solve(4, small));
    ASSERT_TRUE(reused.solve(8, large));
    ASSERT_TRUE(reused.solve(4, small));
    for (std::size_t v = 0; v < 4; ++v) EXPECT_EQ(reused.matched_edge(v), fresh.matched_edge(v));
}

// A solve whose thread's cancellation flag is raised stops between its trees; the matcher's next
// solve starts afresh and answers as a new matcher does.
TEST(PerfectMatcher, ASolveToldToStopLeavesTheMatcherAnsweringAsANewOne) {
    std::mt19937_64 rng(11);
    const std::vector<MatchingEdge> edges = decoder_shaped(rng, 200, true);
    PerfectMatcher fresh, stopped;
    const bool found = fresh.solve(200, edges);
    CancelFlag flag;
    flag.raise();
    {
        CancelScope scope(flag);
        EXPECT_THROW((void)stopped.solve(200, edges), DecodeCancelled);
    }
    ASSERT_EQ(stopped.solve(200, edges), found);
    for (std::size_t v = 0; found && v < 200; ++v) EXPECT_EQ(stopped.matched_edge(v), fresh.matched_edge(v)) << v;
}

}  // namespace
}  // namespace tarvex
