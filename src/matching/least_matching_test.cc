#include "matching/least_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "matching/mwpm.h"

namespace tarvex {
namespace {

/// A problem of every pair made from a weighted random graph: defects on some of its nodes, a
/// pair weighing its shortest path or its two boundary paths, whichever is lighter.
struct Metric {
    std::size_t n = 0;
    std::vector<std::vector<std::int64_t>> path;  ///< kNoPath where no path joins them
    std::vector<std::int64_t> boundary;           ///< kNoPath without one

    std::int64_t pair(std::size_t u, std::size_t v) const {
        const std::int64_t both =
            boundary[u] == kNoPath || boundary[v] == kNoPath ? kNoPath : boundary[u] + boundary[v];
        return std::min(path[u][v], both);
    }
};

/// Defects on `n` of `nodes` nodes of a random graph (Floyd-Warshall distances), a boundary reached
/// from some nodes; `parts` > 1 splits the nodes into that many parts without edges between them.
Metric random_metric(std::mt19937_64& rng, std::size_t nodes, std::size_t n, std::size_t parts, bool with_boundary,
                     std::int64_t spread) {
    std::vector<std::vector<std::int64_t>> d(nodes, std::vector<std::int64_t>(nodes, kNoPath));
    std::vector<std::int64_t> to_boundary(nodes, kNoPath);
    for (std::size_t x = 0; x < nodes; ++x) d[x][x] = 0;
    auto part = [&](std::size_t x) { return x % parts; };
    for (std::size_t e = 0; e < 2 * nodes; ++e) {
        const std::size_t x = rng() % nodes, y = rng() % nodes;
        if (x == y || part(x) != part(y)) continue;
        const std::int64_t w = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(spread));
        d[x][y] = d[y][x] = std::min(d[x][y], w);
    }
    // A chain through each part, so that every part is joined.
    for (std::size_t x = parts; x < nodes; ++x) {
        const std::int64_t w = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(spread));
        d[x][x - parts] = d[x - parts][x] = std::min(d[x][x - parts], w);
    }
    if (with_boundary) {
        for (std::size_t x = 0; x < nodes; ++x) {
            if (rng() % 4 == 0)
                to_boundary[x] = 1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(spread));
        }
    }
    for (std::size_t k = 0; k < nodes; ++k)
        for (std::size_t x = 0; x < nodes; ++x)
            for (std::size_t y = 0; y < nodes; ++y)
                if (d[x][k] != kNoPath && d[k][y] != kNoPath) d[x][y] = std::min(d[x][y], d[x][k] + d[k][y]);
    for (std::size_t x = 0; x < nodes; ++x)
        for (std::size_t y = 0; y < nodes; ++y)
            if (d[x][y] != kNoPath && to_boundary[y] != kNoPath)
                to_boundary[x] = std::min(to_boundary[x], d[x][y] + to_boundary[y]);
    std::vector<std::size_t> at(nodes);
    for (std::size_t x = 0; x < nodes; ++x) at[x] = x;
    std::shuffle(at.begin(), at.end(), rng);
    Metric m;
    m.n = n;
    m.path.assign(n, std::vector<std::int64_t>(n, kNoPath));
    m.boundary.resize(n);
    for (std::size_t u = 0; u < n; ++u) {
        m.boundary[u] = to_boundary[at[u]];
        for (std::size_t v = 0; v < n; ++v) m.path[u][v] = d[at[u]][at[v]];
    }
    return m;
}

/// The least perfect matching of every pair (and the boundary vertex for an odd count), by the
/// exact matcher with every weight lifted so far that each more pair outweighs any cost; nothing
/// when there is none.
std::optional<std::int64_t> least_of_every_pair(const Metric& m) {
    const bool odd = m.n % 2 == 1;
    const std::size_t n_v = m.n + (odd ? 1 : 0);
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::int64_t>> costs;
    for (std::size_t u = 0; u < m.n; ++u) {
        for (std::size_t v = u + 1; v < m.n; ++v)
            if (m.pair(u, v) != kNoPath) costs.push_back({{u, v}, m.pair(u, v)});
        if (odd && m.boundary[u] != kNoPath) costs.push_back({{u, m.n}, m.boundary[u]});
    }
    std::int64_t most = 0;
    for (const auto& c : costs) most = std::max(most, c.second);
    const std::int64_t lift = static_cast<std::int64_t>(n_v) * (most + 1);
    std::vector<MatchingEdge> lifted;
    for (const auto& [pair, w] : costs) lifted.push_back({pair.first + 1, pair.second + 1, lift - w});
    const std::vector<std::size_t> mate = max_weight_matching(n_v, lifted);
    std::int64_t total = 0;
    for (const auto& [pair, w] : costs)
        if (mate[pair.first] == pair.second) total += w;
    if (std::count(mate.begin(), mate.end(), kUnmatched) != 0) return std::nullopt;
    return total;
}

/// The decode's side of a problem: candidates are each defect's `k` nearest others (ties by
/// index), searches read the metric; with `from_all`, also the search from several defects at
/// once (the last of the sources attaining the least, so ties do not favour the first).
struct MetricSearch final : PairSearch {
    const Metric& m;
    bool from_all = false;
    std::size_t searches = 0;
    std::size_t multi_searches = 0;
    explicit MetricSearch(const Metric& metric) : m(metric) {}
    void search(std::size_t u, std::int64_t limit, std::vector<std::pair<std::size_t, std::int64_t>>& found) override {
        ++searches;
        for (std::size_t v = 0; v < m.n; ++v)
            if (v != u && m.path[u][v] != kNoPath && m.path[u][v] < limit) found.emplace_back(v, m.path[u][v]);
    }
    bool searches_from_all() const override { return from_all; }
    void search_from_all(std::span<const std::size_t> sources, std::span<const std::int64_t> start, std::int64_t limit,
                         std::vector<Find>& found) override {
        ++multi_searches;
        for (std::size_t v = 0; v < m.n; ++v) {
            std::int64_t least = kNoPath;
            std::size_t from = 0;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const std::int64_t d = m.path[sources[i]][v];
                if (d == kNoPath || 2 * d + start[i] > least) continue;
                least = 2 * d + start[i];
                from = i;
            }
            if (least < limit) found.push_back({v, sources[from], m.path[sources[from]][v]});
        }
    }
};

struct Candidates {
    std::vector<MatchingEdge> edges;
    std::vector<std::int64_t> reach;
};

Candidates nearest_candidates(const Metric& m, std::size_t k) {
    Candidates c;
    c.reach.assign(m.n, kNoPath);
    std::vector<std::vector<std::int64_t>> w(m.n, std::vector<std::int64_t>(m.n, kNoPath));
    for (std::size_t u = 0; u < m.n; ++u) {
        std::vector<std::size_t> order;
        for (std::size_t v = 0; v < m.n; ++v)
            if (v != u && m.path[u][v] != kNoPath) order.push_back(v);
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return m.path[u][a] < m.path[u][b] || (m.path[u][a] == m.path[u][b] && a < b);
        });
        if (order.size() > k) {
            order.resize(k);
            c.reach[u] = m.path[u][order.back()];
        }
        for (const std::size_t v : order) w[std::min(u, v)][std::max(u, v)] = m.pair(u, v);
    }
    for (std::size_t u = 0; u < m.n; ++u)
        for (std::size_t v = u + 1; v < m.n; ++v)
            if (w[u][v] != kNoPath) c.edges.push_back({u, v, w[u][v]});
    if (m.n % 2 == 1)
        for (std::size_t u = 0; u < m.n; ++u)
            if (m.boundary[u] != kNoPath) c.edges.push_back({u, m.n, m.boundary[u]});
    return c;
}

TEST(LeastMatching, EqualsTheLeastMatchingOfEveryPair) {
    // Random graphs with and without a boundary, in one part or several, candidates of breadth 1
    // to 6 that often hold no perfect matching (groups that found only each other), weights from
    // a narrow range (many ties) to a wide one; both matchers, the sparse one also with searches
    // from the defects of a blossom at once. The answer is a perfect matching of its edges whose
    // pairs weigh what the metric says, exactly as light as the least of every pair.
    std::mt19937_64 rng(38);
    int proved = 0, infeasible = 0;
    std::size_t multi_searches = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const std::size_t n = 2 + rng() % (trial % 5 == 0 ? 120 : 40);
        const std::size_t parts = 1 + rng() % 3;
        const bool boundary = rng() % 3 != 0;
        const std::int64_t spread = trial % 2 == 0 ? 3 : 1000;
        const Metric m = random_metric(rng, n + rng() % 30, n, parts, boundary, spread);
        Candidates c = nearest_candidates(m, 1 + rng() % 6);
        const std::optional<std::int64_t> least = least_of_every_pair(m);
        for (const auto& [matcher, from_all] :
             {std::pair{PairMatcher::kExact, false}, std::pair{PairMatcher::kSparse, false},
              std::pair{PairMatcher::kSparse, true}}) {
            std::vector<MatchingEdge> edges = c.edges;
            MetricSearch search(m);
            search.from_all = from_all;
            LeastMatching work;
            // Every blossom of two or more searching defects searches together.
            if (from_all) work.search_together_from = 2;
            const PairProblem problem{n, n % 2 == 1, m.boundary, c.reach};
            const bool perfect = solve_least_matching(problem, edges, search, matcher, work);
            multi_searches += search.multi_searches;
            const std::string what = "trial " + std::to_string(trial) +
                                     (matcher == PairMatcher::kExact ? " exact"
                                      : from_all                     ? " sparse, from all"
                                                                     : " sparse");
            ASSERT_EQ(perfect, least.has_value()) << what;
            if (!least) {
                ++infeasible;
                continue;
            }
            ++proved;
            const std::size_t n_v = n + (n % 2);
            std::int64_t total = 0;
            for (std::size_t u = 0; u < n_v; ++u) {
                const std::size_t v = work.mates[u];
                ASSERT_NE(v, kUnmatched) << what;
                ASSERT_EQ(work.mates[v], u) << what;
                if (v < u) continue;
                total += v == n ? m.boundary[u] : m.pair(u, v);
            }
            EXPECT_EQ(total, *least) << what;
            EXPECT_EQ(least_matching_weight(edges, work), *least) << what;
        }
    }
    EXPECT_GT(proved, 3000);
    EXPECT_GT(infeasible, 30);
    EXPECT_GT(multi_searches, 100u);
}

}  // namespace
}  // namespace tarvex
