#include "matching/hop_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

using Finds = std::vector<std::pair<std::int32_t, std::uint32_t>>;

NeighbourLists lists_of(const std::vector<std::vector<std::uint32_t>>& rows) {
    NeighbourLists out;
    out.offsets.push_back(0);
    for (const auto& row : rows) {
        out.neighbours.insert(out.neighbours.end(), row.begin(), row.end());
        out.offsets.push_back(static_cast<std::uint32_t>(out.neighbours.size()));
    }
    return out;
}

/// A plain breadth-first search: the marked nodes other than the source in the order it takes
/// them, with their hop counts, the first `limit` of them.
Finds reference(const std::vector<std::vector<std::uint32_t>>& rows, std::uint32_t source,
                const std::vector<std::int32_t>& marks, std::size_t limit) {
    std::vector<std::uint32_t> hops(rows.size(), ~0u);
    std::queue<std::uint32_t> queue;
    queue.push(source);
    hops[source] = 0;
    Finds out;
    while (!queue.empty() && out.size() < limit) {
        const std::uint32_t node = queue.front();
        queue.pop();
        if (node != source && marks[node] >= 0) out.push_back({marks[node], hops[node]});
        for (const std::uint32_t next : rows[node]) {
            if (hops[next] != ~0u) continue;
            hops[next] = hops[node] + 1;
            queue.push(next);
        }
    }
    return out;
}

TEST(HopSearch, TakesMarkedNodesInBreadthFirstOrderAndStopsWhenAsked) {
    // Random graphs with repeated neighbours and self-loops, one search object for graphs of every
    // size, so marks of earlier searches and larger graphs are left behind.
    std::mt19937_64 rng(2718);
    HopSearch search;
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = 1 + rng() % 60;
        std::vector<std::vector<std::uint32_t>> rows(n);
        for (std::size_t e = 0; e < 2 * n; ++e) {
            const auto a = static_cast<std::uint32_t>(rng() % n), b = static_cast<std::uint32_t>(rng() % n);
            rows[a].push_back(b);
            if (rng() % 4) rows[b].push_back(a);  // some edges one way only
        }
        std::vector<std::int32_t> marks(n, -1);
        for (std::size_t v = 0; v < n; ++v)
            if (rng() % 3 == 0) marks[v] = static_cast<std::int32_t>(rng() % 1000);
        const NeighbourLists lists = lists_of(rows);
        const auto source = static_cast<std::uint32_t>(rng() % n);
        const std::size_t limit = rng() % 2 ? n : 1 + rng() % 4;
        Finds got;
        search.run(lists, source, marks, [&](std::int32_t mark, std::uint32_t hops) {
            got.emplace_back(mark, hops);
            return got.size() >= limit;
        });
        ASSERT_EQ(got, reference(rows, source, marks, limit)) << "trial " << trial;
        EXPECT_LE(search.taken(), n);
    }
}

}  // namespace
}  // namespace tarvex
