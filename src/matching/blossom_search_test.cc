#include "matching/blossom_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <span>
#include <vector>

namespace tarvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

/// A matching graph in row form for tests: rows[c] for the checks, `boundary` for the last node.
struct TestGraph {
    std::vector<std::uint32_t> offsets{0};
    std::vector<GraphEntry> entries;
    std::vector<GraphEntry> boundary;
    explicit TestGraph(const std::vector<std::vector<GraphEntry>>& rows, std::vector<GraphEntry> boundary_row = {})
        : boundary(std::move(boundary_row)) {
        for (const auto& r : rows) {
            entries.insert(entries.end(), r.begin(), r.end());
            offsets.push_back(static_cast<std::uint32_t>(entries.size()));
        }
    }
    GraphRows rows() const { return {offsets, entries, boundary}; }
};

std::vector<std::int32_t> defect_map(std::size_t n_nodes, const std::vector<std::uint32_t>& defects) {
    std::vector<std::int32_t> map(n_nodes, -1);
    for (std::size_t l = 0; l < defects.size(); ++l) map[defects[l]] = static_cast<std::int32_t>(l);
    return map;
}

TEST(DistanceHeap, EqualDistancesLeaveInTheHeapsOwnOrder) {
    // Pushed a1, b1, c1, d0: a plain stable order would give d, a, b, c; this heap's pop carries
    // the hole down the right child on ties and gives d, c, a, b.
    DistanceHeap heap;
    heap.push({1.0, 0});
    heap.push({1.0, 1});
    heap.push({1.0, 2});
    heap.push({0.0, 3});
    std::vector<std::uint32_t> order;
    while (!heap.empty()) order.push_back(heap.pop().node);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 2, 0, 1}));
}

TEST(DistanceHeap, PopsInNondecreasingDistance) {
    DistanceHeap heap;
    std::uint64_t x = 12345;
    for (std::uint32_t i = 0; i < 500; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        heap.push({static_cast<double>((x >> 33) % 17), i});
        if (i % 7 == 3) (void)heap.pop();
    }
    double last = -1;
    while (!heap.empty()) {
        const double d = heap.pop().distance;
        EXPECT_LE(last, d);
        last = d;
    }
}

// A path of checks 0 - 1 - 2 - 3 (qubits 10, 11, 12) with the boundary node 4 joined to check 0
// (qubit 20) and to check 3 (qubit 23).
TestGraph chain(double w01 = 1, double w12 = 1, double w23 = 1) {
    return TestGraph({{{1, 10, w01}, {4, 20, 1}},
                      {{0, 10, w01}, {2, 11, w12}},
                      {{1, 11, w12}, {3, 12, w23}},
                      {{2, 12, w23}, {4, 23, 1}}},
                     {{0, 20, 1}, {3, 23, 1}});
}

TEST(DefectSearch, HopCountFindsNearestFirstAndStopsAtK) {
    const TestGraph g = chain();
    const std::vector<std::uint32_t> defects{0, 1, 3};
    const auto map = defect_map(5, defects);
    SearchWorkspace w = defect_search_workspace_new(5);
    auto found = search_from_defect(g.rows(), 0, map, 1, true, w);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].other, 1u);
    EXPECT_EQ(found[0].distance, 1.0);
    EXPECT_EQ(found[0].path, (std::vector<Index>{10}));
    w.reset();
    // k = 2: defect 2 (node 3) is two hops away through the boundary node, and its path lists
    // both boundary edges, from the found node back toward the source.
    found = search_from_defect(g.rows(), 0, map, 2, true, w);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].other, 2u);
    EXPECT_EQ(found[1].distance, 2.0);
    EXPECT_EQ(found[1].path, (std::vector<Index>{23, 20}));
}

TEST(DefectSearch, WeightedSearchFollowsWeightsAndSkipsInfiniteAndNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double w01, w12, w23;
        std::size_t other;
        double distance;
        std::vector<Index> path;
    };
    const std::vector<std::uint32_t> defects{1, 3};
    const auto map = defect_map(5, defects);
    const Case cases[] = {
        // From node 1 to node 3: straight (w12 + w23) or round via 0 and the boundary.
        {1, 1, 1, 1, 2.0, {12, 11}},
        {1, 5, 1, 1, 3.0, {23, 20, 10}},
        {1, kInf, 1, 1, 3.0, {23, 20, 10}},
        {1, nan, 1, 1, 3.0, {23, 20, 10}},
    };
    for (const Case& c : cases) {
        const TestGraph g = chain(c.w01, c.w12, c.w23);
        SearchWorkspace w = defect_search_workspace_new(5);
        auto found = search_from_defect(g.rows(), 1, map, 5, false, w);
        ASSERT_EQ(found.size(), 1u) << c.w12;
        EXPECT_EQ(found[0].other, c.other);
        EXPECT_EQ(found[0].distance, c.distance);
        EXPECT_EQ(found[0].path, c.path);
    }
}

TEST(DefectSearch, SourceIsNeverItsOwnCandidateAndIsolatedNodesFindNothing) {
    const TestGraph g({{}, {{2, 0, 1}}, {{1, 0, 1}}}, {});
    const std::vector<std::uint32_t> defects{0, 1, 2};
    const auto map = defect_map(4, defects);
    for (bool uniform : {true, false}) {
        SearchWorkspace w = defect_search_workspace_new(4);
        EXPECT_TRUE(search_from_defect(g.rows(), 0, map, 3, uniform, w).empty());
        w.reset();
        auto found = search_from_defect(g.rows(), 1, map, 3, uniform, w);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].other, 2u);
    }
}

TEST(DefectSearch, ResetRestoresOnlyWhatASearchTouchedAndReuseGivesTheSameAnswer) {
    const TestGraph g = chain(1, 2, 3);
    const std::vector<std::uint32_t> defects{0, 2, 3};
    const auto map = defect_map(5, defects);
    SearchWorkspace w = defect_search_workspace_new(5);
    const auto first = search_from_defect(g.rows(), 3, map, 2, false, w);
    w.reset();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(w.distance[i], kInf);
        EXPECT_EQ(w.predecessor[i], kNoNode);
        EXPECT_EQ(w.qubit[i], kNoQubit);
        EXPECT_EQ(w.visited[i], 0);
    }
    const auto again = search_from_defect(g.rows(), 3, map, 2, false, w);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].other, again[i].other);
        EXPECT_EQ(first[i].distance, again[i].distance);
        EXPECT_EQ(first[i].path, again[i].path);
    }
    // The pooled form gives the same answer whatever its workspace last served.
    EXPECT_EQ(search_from_defect_pooled(g.rows(), defects, 2, map, 2, false).size(), first.size());
    EXPECT_EQ(search_from_defect_pooled(g.rows(), defects, 2, map, 2, false)[0].path, first[0].path);
}

TEST(DefectSearch, WorkspacesGrowAndNeverShrink) {
    SearchWorkspace w = defect_search_workspace_new(3);
    defect_search_workspace_grow(w, 10);
    EXPECT_EQ(w.distance.size(), 10u);
    defect_search_workspace_grow(w, 4);
    EXPECT_EQ(w.distance.size(), 10u);
    EXPECT_EQ(w.qubit.size(), 10u);
    EXPECT_EQ(w.distance[9], kInf);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(FindDefects, BytesEqualToOneInOrderAndWhetherAllAreZeroOrOne) {
    // Every length up to three words and a tail; bytes that differ from 1 in one bit or in their
    // top bit, and 1 at every position, against a byte-by-byte reading.
    const Byte values[] = {0, 1, 2, 3, 0x81, 0x80, 0xFE, 0xFF, 0x7F, 0x11, 0x01};
    std::uint64_t x = 99;
    std::vector<std::uint32_t> got;
    for (std::size_t len = 0; len <= 27; ++len) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<Byte> s(len);
            for (Byte& b : s) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                b = (x >> 60) < 6 ? Byte{static_cast<Byte>((x >> 59) & 1)} : values[(x >> 33) % std::size(values)];
            }
            std::vector<std::uint32_t> want;
            bool clean = true;
            for (std::size_t i = 0; i < len; ++i) {
                if (s[i] == 1) want.push_back(static_cast<std::uint32_t>(i));
                clean = clean && s[i] <= 1;
            }
            EXPECT_EQ(find_defects(s, got), clean) << len << " " << trial;
            EXPECT_EQ(got, want) << len << " " << trial;
        }
    }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

/// A random graph of n checks and the boundary: 2n qubits, each between two checks or a check and
/// the boundary (some left out, joining a check to itself); weight 1, or 1-3 with many ties.
TestGraph random_graph(std::uint32_t n, bool uniform, std::mt19937_64& rng) {
    std::vector<std::vector<GraphEntry>> rows(n);
    std::vector<GraphEntry> boundary_row;
    for (Index q = 0; q < 2 * n; ++q) {
        const auto a = static_cast<std::uint32_t>(rng() % n), b = static_cast<std::uint32_t>(rng() % (n + 1));
        const double w = uniform ? 1.0 : static_cast<double>(1 + rng() % 3);
        if (b == n) {
            rows[a].push_back({n, q, w});
            boundary_row.push_back({a, q, w});
        } else if (a != b) {
            rows[a].push_back({b, q, w});
            rows[b].push_back({a, q, w});
        }
    }
    return TestGraph(rows, boundary_row);
}

TEST(DefectSearch, SearchesWithoutPathsFindTheSameAndPathsAreFoundAgain) {
    // Large problems search without paths (over hop counts, on the neighbour lists) and search a
    // matched pair's path again: the finds must be those of the search that keeps paths, in its
    // order, and the path found again the one it records; over hop counts and over weights with
    // ties, on random graphs with a boundary row.
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 200; ++trial) {
        const std::uint32_t n = 3 + static_cast<std::uint32_t>(rng() % 40);
        const bool uniform = trial % 2 == 0;
        const TestGraph g = random_graph(n, uniform, rng);
        const NeighbourLists lists = neighbour_lists(g.rows());
        std::vector<std::uint32_t> defects;
        for (std::uint32_t c = 0; c < n; ++c)
            if (rng() % 3 == 0) defects.push_back(c);
        if (defects.empty()) continue;
        const std::vector<std::int32_t> map = defect_map(n + 1, defects);
        SearchWorkspace w = defect_search_workspace_new(n + 1);
        const std::size_t k = 1 + rng() % defects.size();
        for (const std::uint32_t source : defects) {
            DefectFinds with, without;
            w.reset();
            search_nearest(g.rows(), source, map, k, uniform, w, with, true);
            w.reset();
            if (uniform) {
                search_nearest_hops(lists, source, map, k, w, without);
            } else {
                search_nearest(g.rows(), source, map, k, uniform, w, without, false);
            }
            ASSERT_EQ(with.found.size(), without.found.size()) << "trial " << trial;
            for (std::size_t i = 0; i < with.found.size(); ++i) {
                EXPECT_EQ(with.found[i].other, without.found[i].other) << "trial " << trial;
                EXPECT_EQ(with.found[i].distance, without.found[i].distance) << "trial " << trial;
                std::vector<Index> again;
                w.reset();
                search_path(g.rows(), source, defects[with.found[i].other], uniform, w, again);
                const std::span<const Index> recorded = with.path(with.found[i]);
                EXPECT_EQ(again, std::vector<Index>(recorded.begin(), recorded.end())) << "trial " << trial;
            }
        }
    }
}

TEST(DefectSearch, SearchFromSeveralSourcesSettlesEachDefectAtItsLeastStartPlusDistance) {
    // Random graphs with a boundary row, over hop counts and over weights with ties; sources with
    // rising starts in halves: each defect below the limit is met once, from a source at whose
    // start plus distance it is least, with the distance from that source; none above it.
    std::mt19937_64 rng(404);
    for (int trial = 0; trial < 300; ++trial) {
        const std::uint32_t n = 3 + static_cast<std::uint32_t>(rng() % 40);
        const bool uniform = trial % 2 == 0;
        const TestGraph g = random_graph(n, uniform, rng);
        std::vector<std::uint32_t> defects;
        for (std::uint32_t c = 0; c < n; ++c)
            if (rng() % 2 == 0) defects.push_back(c);
        if (defects.size() < 2) continue;
        const std::vector<std::int32_t> map = defect_map(n + 1, defects);
        SearchWorkspace w = defect_search_workspace_new(n + 1);
        // Sources: some of the defects, with starts 0, 0.5, 1, ... rising.
        std::vector<std::uint32_t> sources;
        std::vector<double> start;
        double at = 0.0;
        for (const std::uint32_t d : defects) {
            if (rng() % 2 != 0) continue;
            sources.push_back(d);
            start.push_back(at);
            at += 0.5 * static_cast<double>(rng() % 3);
        }
        if (sources.empty()) continue;
        // Each source's distances, by single searches.
        std::vector<std::vector<double>> dist(sources.size(), std::vector<double>(defects.size(), kInf));
        for (std::size_t i = 0; i < sources.size(); ++i) {
            std::vector<std::pair<std::size_t, double>> met;
            w.reset();
            search_within(g.rows(), sources[i], map, kInf, uniform, w, met);
            for (const auto& [v, d] : met) dist[i][v] = d;
            dist[i][static_cast<std::size_t>(map[sources[i]])] = 0.0;
        }
        const double limit = 1.0 + 0.5 * static_cast<double>(rng() % 12);
        std::vector<std::uint32_t> origin;
        std::vector<SourceFind> found;
        w.reset();
        search_within_from(g.rows(), sources, start, map, limit, uniform, w, origin, found);
        w.reset();
        std::vector<int> times(defects.size(), 0);
        for (const SourceFind& f : found) {
            ASSERT_LT(f.defect, defects.size());
            ASSERT_LT(f.source, sources.size());
            ++times[f.defect];
            EXPECT_EQ(f.distance, dist[f.source][f.defect]) << "trial " << trial;
        }
        for (std::size_t v = 0; v < defects.size(); ++v) {
            double least = kInf;
            for (std::size_t i = 0; i < sources.size(); ++i) least = std::min(least, start[i] + dist[i][v]);
            EXPECT_EQ(times[v], least < limit ? 1 : 0) << "trial " << trial << ", defect " << v;
        }
        for (const SourceFind& f : found) {
            double least = kInf;
            for (std::size_t i = 0; i < sources.size(); ++i) least = std::min(least, start[i] + dist[i][f.defect]);
            EXPECT_EQ(start[f.source] + f.distance, least) << "trial " << trial << ", defect " << f.defect;
        }
    }
}

}  // namespace
}  // namespace tarvex
