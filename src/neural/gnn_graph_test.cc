#include "neural/gnn_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "core/errors.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
constexpr std::nullopt_t kNone = std::nullopt;

DetectorGraph build(const CheckList& checks, const Bytes& syndrome,
                    const std::optional<std::vector<CheckPosition>>& positions = kNone,
                    const std::optional<std::vector<bool>>& types = kNone,
                    const std::optional<std::vector<double>>& base = kNone, std::optional<Count> n_qubits = kNone) {
    return detector_graph_from_checks(checks, syndrome, positions, types, base, n_qubits);
}

double nf(const DetectorGraph& g, std::uint64_t v, std::size_t i) { return g.node_row(v)[i]; }
double ef(const DetectorGraph& g, std::uint64_t k, std::size_t i) { return g.edge_row(k)[i]; }

std::vector<std::vector<AdjacencyEntry>> lists(const DetectorGraph& g) {
    std::vector<std::vector<AdjacencyEntry>> out;
    for (std::uint64_t v = 0; v < g.n_nodes; ++v) out.emplace_back(g.neighbours(v).begin(), g.neighbours(v).end());
    return out;
}

TEST(DetectorGraph, ChainOfTwoChecks) {
    const DetectorGraph g = build({{0, 1}, {1, 2}}, {0, 1});
    EXPECT_EQ(g.n_nodes, 2u);
    EXPECT_EQ(g.n_edges, 1u);
    EXPECT_EQ(g.edge_src, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(g.edge_dst, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(g.edge_qubit_id, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(g.node_width, kNodeFeatures);
    // Both checks are boundary nodes (qubits 0 and 2), each defect-count 1 (node 1 is a defect
    // within reach of both).
    const std::vector<double> node0 = {0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0};
    const std::vector<double> node1 = {0.5, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0};
    EXPECT_EQ(std::vector<double>(g.node_row(0).begin(), g.node_row(0).end()), node0);
    EXPECT_EQ(std::vector<double>(g.node_row(1).begin(), g.node_row(1).end()), node1);
    const std::vector<double> edge = {1.0, 1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(std::vector<double>(g.edge_row(0).begin(), g.edge_row(0).end()), edge);
}

TEST(DetectorGraph, EdgesPerQubitPairInQubitOrderWithMirroredAdjacency) {
    // Qubit 9 in checks 0, 2, 3 makes (0,2), (0,3), (2,3); qubit 4 (checks 1, 3) comes first.
    const DetectorGraph g = build({{9}, {4}, {9}, {9, 4}}, {0, 0, 0, 0});
    EXPECT_EQ(g.edge_src, (std::vector<std::uint64_t>{1, 0, 0, 2}));
    EXPECT_EQ(g.edge_dst, (std::vector<std::uint64_t>{3, 2, 3, 3}));
    EXPECT_EQ(g.edge_qubit_id, (std::vector<std::uint32_t>{4, 9, 9, 9}));
    const std::vector<std::vector<AdjacencyEntry>> want = {
        {{2, 1}, {3, 2}},
        {{3, 0}},
        {{0, 1}, {3, 3}},
        {{1, 0}, {0, 2}, {2, 3}},
    };
    EXPECT_EQ(lists(g), want);
}

TEST(DetectorGraph, SelfLoopsAreKeptAndCountTwice) {
    // Qubit 5 twice in check 0: a self-loop (not a boundary qubit); qubit 1 joins 0 and 1;
    // qubit 2 makes check 1 a boundary node.
    const DetectorGraph g = build({{5, 5, 1}, {1, 2}}, {1, 0});
    ASSERT_EQ(g.n_edges, 2u);
    EXPECT_EQ(g.edge_src, (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(g.edge_dst, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(g.edge_qubit_id, (std::vector<std::uint32_t>{1, 5}));
    const std::vector<std::vector<AdjacencyEntry>> want = {{{1, 0}, {0, 1}, {0, 1}}, {{0, 0}}};
    EXPECT_EQ(lists(g), want);
    EXPECT_EQ(nf(g, 0, 6), 0.0);  // not a boundary node
    EXPECT_EQ(nf(g, 1, 6), 1.0);
    EXPECT_EQ(nf(g, 0, 7), 1.0);  // degree 3 of 3
    EXPECT_EQ(nf(g, 1, 7), 1.0 / 3.0);
    EXPECT_EQ(nf(g, 0, 9), 1.0);  // one hop from the boundary, of at most 1
    EXPECT_EQ(ef(g, 1, 3), 1.0);  // same first coordinate only for a = b without positions
    EXPECT_EQ(ef(g, 1, 1), 0.0);
}

TEST(DetectorGraph, EmptyChecksAndGraphs) {
    const DetectorGraph empty = build({}, {});
    EXPECT_EQ(empty.n_nodes, 0u);
    EXPECT_EQ(empty.n_edges, 0u);
    DetectorGraph enriched = empty;
    enrich_node_features_v2(enriched, kNone);
    EXPECT_TRUE(enriched.node_features.empty());

    // An empty check is a node of degree 0 that no search reaches: distance = number of checks.
    const DetectorGraph g = build({{0, 1}, {}, {1, 2}}, {0, 0, 0});
    EXPECT_EQ(g.degree(1), 0u);
    EXPECT_EQ(nf(g, 1, 7), 0.0);
    EXPECT_EQ(nf(g, 1, 9), 1.0);  // 3 / max(3, 1)
    EXPECT_EQ(nf(g, 0, 9), 0.0);
}

TEST(DetectorGraph, QubitCountRules) {
    // n_qubits below a qubit index: that qubit makes neither an edge nor a boundary node.
    const DetectorGraph cut = build({{0, 1}, {1, 2}}, {0, 0}, kNone, kNone, kNone, 2);
    EXPECT_EQ(cut.n_edges, 1u);
    EXPECT_EQ(nf(cut, 0, 6), 1.0);
    EXPECT_EQ(nf(cut, 1, 6), 0.0);
    const DetectorGraph none = build({{0, 1}, {1, 2}}, {0, 0}, kNone, kNone, kNone, 1);
    EXPECT_EQ(none.n_edges, 0u);
    // Without n_qubits the count is 1 + the largest index in 32 bits: 2^32 - 1 wraps to 0 and
    // every qubit is ignored.
    const DetectorGraph wrapped = build({{0xFFFFFFFFu, 0}, {0, 3}}, {0, 0});
    EXPECT_EQ(wrapped.n_edges, 0u);
    EXPECT_EQ(nf(wrapped, 0, 6), 0.0);
    // A qubit in m checks makes m(m - 1) / 2 edges; no qubit in exactly one check means no
    // boundary node, so every distance is the number of checks.
    const DetectorGraph clique = build({{7}, {7}, {7}, {7}, {7}}, {0, 0, 0, 0, 0});
    EXPECT_EQ(clique.n_edges, 10u);
    for (std::uint64_t v = 0; v < 5; ++v) EXPECT_EQ(nf(clique, v, 9), 1.0);
}

TEST(DetectorGraph, SyndromeBytesAreNumbersButOnlyOneIsADefect) {
    const DetectorGraph g = build({{0, 1}, {1, 2}, {2, 3}}, {2, 0, 1});
    EXPECT_EQ(nf(g, 0, 3), 2.0);
    EXPECT_EQ(nf(g, 2, 3), 1.0);
    // Defects within two hops: node 0 reaches 1 and 2 (only 2 is a defect): 1 of at most 1.
    EXPECT_EQ(nf(g, 0, 8), 1.0);
    EXPECT_EQ(nf(g, 1, 8), 1.0);
    const DetectorGraph none = build({{0, 1}, {1, 2}}, {2, 2});
    EXPECT_EQ(nf(none, 0, 8), 0.0);
}

TEST(DetectorGraph, PositionsTypesAndBaseWeights) {
    const CheckList checks{{0, 1}, {1, 2}, {2, 3}};
    const std::vector<CheckPosition> positions = {{2.0, 0.5}, {4.0, -3.0}, {2.0, 0.5}, {8.0, 16.0}};
    const std::vector<bool> types = {true, false, true};
    const std::vector<double> base = {9.0, 2.5};  // qubit 2 has none: 1.0
    const DetectorGraph g = build(checks, {0, 0, 0}, positions, types, base);
    // X and Y run over every given position, the fourth included: 8 and 16.
    EXPECT_EQ(nf(g, 0, 0), 0.25);
    EXPECT_EQ(nf(g, 1, 1), -3.0 / 16.0);
    EXPECT_EQ(nf(g, 0, 4), 1.0);
    EXPECT_EQ(nf(g, 0, 5), 0.0);
    EXPECT_EQ(nf(g, 1, 4), 0.0);
    EXPECT_EQ(nf(g, 1, 5), 1.0);
    // Edges: qubit 1 joins (0, 1), qubit 2 joins (1, 2). Raw distances 5.5 and 5.5: D = 5.5.
    EXPECT_EQ(ef(g, 0, 0), 2.5);
    EXPECT_EQ(ef(g, 1, 0), 1.0);
    EXPECT_EQ(ef(g, 0, 1), 1.0);
    EXPECT_EQ(ef(g, 0, 2), 0.0);
    EXPECT_EQ(ef(g, 0, 3), 0.0);

    // Equal positions: distance 0 and both equality features 1; negative coordinates do not
    // raise X or Y above 1.
    const std::vector<CheckPosition> same = {{-2.0, -1.0}, {-2.0, -1.0}, {-2.0, -1.0}};
    const DetectorGraph flat = build(checks, {0, 0, 0}, same);
    for (std::uint64_t k = 0; k < flat.n_edges; ++k) {
        EXPECT_EQ(ef(flat, k, 1), 0.0);
        EXPECT_EQ(ef(flat, k, 2), 1.0);
        EXPECT_EQ(ef(flat, k, 3), 1.0);
    }
    EXPECT_EQ(nf(flat, 0, 0), -2.0);
    EXPECT_EQ(nf(flat, 0, 1), -1.0);

    // A NaN coordinate is skipped by the maxima and compares unequal.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<CheckPosition> with_nan = {{nan, 2.0}, {4.0, 2.0}, {2.0, 2.0}};
    const DetectorGraph n = build(checks, {0, 0, 0}, with_nan);
    EXPECT_EQ(nf(n, 1, 0), 1.0);  // X = 4
    EXPECT_EQ(ef(n, 0, 3), 0.0);
    EXPECT_EQ(ef(n, 0, 2), 1.0);
    EXPECT_EQ(ef(n, 1, 1), 1.0);  // the NaN raw distance does not count for D
    EXPECT_TRUE(std::isnan(ef(n, 0, 1)));
}

TEST(DetectorGraph, TriangleEnrichment) {
    const DetectorGraph base =
        build({{0, 1}, {1, 2}, {2, 0}}, {0, 1, 0}, kNone, kNone, std::vector<double>{1.0, 3.0, 1.0});
    EXPECT_EQ(base.edge_src, (std::vector<std::uint64_t>{0, 0, 1}));
    EXPECT_EQ(base.edge_dst, (std::vector<std::uint64_t>{2, 1, 2}));
    EXPECT_EQ(base.edge_qubit_id, (std::vector<std::uint32_t>{0, 1, 2}));
    for (std::uint64_t v = 0; v < 3; ++v) EXPECT_EQ(nf(base, v, 9), 1.0);

    DetectorGraph g = base;
    enrich_node_features_v2(g, kNone);
    ASSERT_EQ(g.node_width, kNodeFeaturesV2);
    const double want12[] = {0.5, 0.5, 0.0};
    for (std::uint64_t v = 0; v < 3; ++v) {
        EXPECT_EQ(std::vector<double>(g.node_row(v).begin(), g.node_row(v).begin() + 10),
                  std::vector<double>(base.node_row(v).begin(), base.node_row(v).end()));
        EXPECT_EQ(nf(g, v, 10), 0.0);
        EXPECT_EQ(nf(g, v, 11), 0.0);
        EXPECT_EQ(nf(g, v, 12), want12[v]);
    }
    // llr_priors multiply by the edge's source node; a short list gives 1.0 beyond its end.
    DetectorGraph scaled = base;
    enrich_node_features_v2(scaled, std::vector<double>{1.0, 3.0});
    // Edge weights: e0 (0,2) 1·1, e1 (0,1) 1·3, e2 (1,2) 3·1: node 1 sees 3 and 3, the others
    // 1 and 3.
    EXPECT_EQ(nf(scaled, 0, 12), 0.5);
    EXPECT_EQ(nf(scaled, 1, 12), 0.0);
    EXPECT_EQ(nf(scaled, 2, 12), 0.5);

    enrich_node_features_v2(g, kNone);
    EXPECT_EQ(g.node_width, 16u);
    refresh_syndrome_features(g, Bytes{1, 0, 0});
    EXPECT_EQ(nf(g, 0, 3), 1.0);
    EXPECT_EQ(nf(g, 1, 3), 0.0);
    for (std::uint64_t v = 0; v < 3; ++v) {
        EXPECT_EQ(nf(g, v, 12), want12[v]);
        EXPECT_EQ(nf(g, v, 15), want12[v]);
    }
}

TEST(DetectorGraph, NeighbourDegreeSpread) {
    // A star with centre 0 and leaves 1..3, plus leaf 3 joined to 4: leaf degrees differ.
    const DetectorGraph base = build({{0, 1, 2}, {0}, {1}, {2, 3}, {3}}, {0, 0, 0, 0, 0});
    DetectorGraph g = base;
    enrich_node_features_v2(g, kNone);
    // Node 0 sees degrees 1, 1, 2: mean 4/3, population sd sqrt(2/9); S = 8, K = max(16/5, 1).
    const double sd = std::sqrt(((1 - 4.0 / 3) * (1 - 4.0 / 3) * 2 + (2 - 4.0 / 3) * (2 - 4.0 / 3)) / 3);
    EXPECT_DOUBLE_EQ(nf(g, 0, 11), sd / 3.2);
    EXPECT_EQ(nf(g, 1, 11), 0.0);  // one neighbour: no spread
}

TEST(DetectorGraph, RefreshRewritesOnlySyndromeFeatures) {
    const DetectorGraph base = build({{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {1, 0, 0, 0});
    DetectorGraph g = base;
    refresh_syndrome_features(g, Bytes{0, 0, 0, 1});
    const DetectorGraph rebuilt = build({{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {0, 0, 0, 1});
    EXPECT_EQ(g.node_features, rebuilt.node_features);
    EXPECT_EQ(g.edge_features, base.edge_features);
    EXPECT_THROW(refresh_syndrome_features(g, Bytes{0, 0, 0}), InternalError);
    EXPECT_EQ(g.node_features, rebuilt.node_features);
    // One scratch serves syndrome after syndrome: the marks of one search never leak into the next.
    GraphSearchScratch scratch;
    const std::vector<Bytes> syndromes = {{1, 1, 1, 1}, {0, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0, 1}};
    for (const Bytes& s : syndromes) {
        refresh_syndrome_features(g, s, scratch);
        EXPECT_EQ(g.node_features, build({{0, 1}, {1, 2}, {2, 3}, {3, 4}}, s).node_features);
    }
}

TEST(DetectorGraph, ShortInputsBreakPreconditions) {
    const CheckList checks{{0, 1}, {1, 2}};
    EXPECT_THROW(build(checks, {0}), InternalError);
    EXPECT_THROW(build(checks, {0, 0}, std::vector<CheckPosition>{{0, 0}}), InternalError);
    EXPECT_THROW(build(checks, {0, 0}, kNone, std::vector<bool>{true}), InternalError);
    EXPECT_NO_THROW(build(checks, {0, 0, 1}, kNone, std::vector<bool>{true, false, true}));
}

/// Hop distances by breadth-first search over an adjacency matrix built from the checks alone.
std::vector<std::vector<int>> hop_distances(const std::vector<std::vector<Index>>& checks, Index n_qubits) {
    const std::size_t n = checks.size();
    std::vector<std::vector<char>> adj(n, std::vector<char>(n, 0));
    for (Index q = 0; q < n_qubits; ++q) {
        std::vector<std::size_t> where;
        for (std::size_t c = 0; c < n; ++c)
            for (Index x : checks[c])
                if (x == q) where.push_back(c);
        for (std::size_t a : where)
            for (std::size_t b : where)
                if (a != b) adj[a][b] = 1;
    }
    std::vector<std::vector<int>> dist(n, std::vector<int>(n, -1));
    for (std::size_t s = 0; s < n; ++s) {
        std::vector<std::size_t> queue{s};
        dist[s][s] = 0;
        for (std::size_t h = 0; h < queue.size(); ++h)
            for (std::size_t t = 0; t < n; ++t)
                if (adj[queue[h]][t] && dist[s][t] < 0) {
                    dist[s][t] = dist[s][queue[h]] + 1;
                    queue.push_back(t);
                }
    }
    return dist;
}

TEST(DetectorGraph, SearchFeaturesMatchBruteForceOnRandomCodes) {
    std::mt19937_64 rng(20260611);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n_checks = 1 + rng() % 14;
        const Index n_qubits = 1 + rng() % 16;
        std::vector<std::vector<Index>> checks(n_checks);
        for (auto& c : checks) {
            const std::size_t w = rng() % 4;
            for (std::size_t i = 0; i < w; ++i) c.push_back(static_cast<Index>(rng() % n_qubits));
        }
        Bytes syndrome(n_checks);
        for (Byte& b : syndrome) b = static_cast<Byte>(rng() % 3);
        const DetectorGraph g = build(CheckList::from_nested(checks), syndrome, kNone, kNone, kNone, n_qubits);

        const auto dist = hop_distances(checks, n_qubits);
        std::vector<char> boundary(n_checks, 0);
        for (Index q = 0; q < n_qubits; ++q) {
            std::vector<std::size_t> where;
            for (std::size_t c = 0; c < n_checks; ++c)
                for (Index x : checks[c])
                    if (x == q) where.push_back(c);
            if (where.size() == 1) boundary[where[0]] = 1;
        }
        std::vector<double> local(n_checks), hop(n_checks);
        double max_local = 1.0, max_hop = 1.0;
        for (std::size_t v = 0; v < n_checks; ++v) {
            int count = 0;
            int best = -1;
            for (std::size_t u = 0; u < n_checks; ++u) {
                if (dist[v][u] >= 0 && dist[v][u] <= 2 && syndrome[u] == 1) ++count;
                if (boundary[u] && dist[v][u] >= 0 && (best < 0 || dist[v][u] < best)) best = dist[v][u];
            }
            local[v] = count;
            hop[v] = best < 0 ? static_cast<double>(n_checks) : best;
            max_local = std::max(max_local, local[v]);
            max_hop = std::max(max_hop, hop[v]);
        }
        for (std::size_t v = 0; v < n_checks; ++v) {
            ASSERT_EQ(nf(g, v, 8), local[v] / max_local) << "trial " << trial << " node " << v;
            ASSERT_EQ(nf(g, v, 9), hop[v] / max_hop) << "trial " << trial << " node " << v;
            ASSERT_EQ(nf(g, v, 6), boundary[v] ? 1.0 : 0.0);
        }
    }
}

}  // namespace
}  // namespace tarvex
