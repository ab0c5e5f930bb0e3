#include "union_find/uf_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "union_find/uf_test_support.h"

namespace tarvex {
namespace {

using namespace uf_test;  // NOLINT(google-build-using-namespace): shared test helpers

UnionFindDecoder build_weighted(const CheckList& checks, const std::vector<double>& weights) {
    UnionFindDecoder g = build(checks);
    const Status st = set_qubit_weights(g, weights);
    EXPECT_TRUE(st.ok()) << st.error();
    return g;
}

// ============================================================================================
// Reference decode: a direct transcription of the algorithm with fresh plain arrays per call,
// a full reset of every node, no stamps and no incremental shortcuts. Candidate edges of the
// frontier form are all edges with an end in an active cluster, and every full candidate is
// fused every round; weighted growth looks at every edge. These differ from the library's
// bookkeeping only in orders that cannot change the clusters.
// ============================================================================================
struct Reference {
    const UnionFindDecoder& g;
    std::vector<Index> parent;
    std::vector<int> rnk;
    std::vector<int> parity, has_bnd;
    std::vector<bool> touched;

    Index find(Index x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }
    bool active(Index r) { return parity[r] == 1 && has_bnd[r] == 0; }
    int active_ends(const DecodingEdge& e) { return (active(find(e.a)) ? 1 : 0) + (active(find(e.b)) ? 1 : 0); }
    void unite(Index u, Index v) {
        touched[u] = touched[v] = true;
        Index ru = find(u), rv = find(v);
        if (ru == rv) return;
        if (rnk[ru] < rnk[rv]) std::swap(ru, rv);
        if (rnk[ru] == rnk[rv]) ++rnk[ru];
        parent[rv] = ru;
        parity[ru] ^= parity[rv];
        has_bnd[ru] |= has_bnd[rv];
    }
    bool any_active(const std::vector<Index>& defects) {
        for (const Index d : defects) {
            if (active(find(d))) return true;
        }
        return false;
    }

    Bytes run(const Bytes& syndrome, bool dense) {
        const std::size_t n = g.n_nodes, m = g.edges.size();
        Bytes correction(g.n_qubits, 0);
        std::vector<Index> defects;
        for (std::size_t j = 0; j < syndrome.size(); ++j) {
            if (syndrome[j] & 1) defects.push_back(static_cast<Index>(j));
        }
        if (defects.empty()) return correction;
        parent.resize(n);
        std::iota(parent.begin(), parent.end(), 0);
        rnk.assign(n, 0);
        parity.assign(n, 0);
        has_bnd.assign(n, 0);
        touched.assign(n, false);
        has_bnd[g.n_checks] = 1;
        for (const Index d : defects) parity[d] = 1;

        std::vector<int> support(m, 0);     // unweighted growth
        std::vector<float> grown(m, 0.0f);  // weighted growth
        if (!g.weighted()) {
            for (std::size_t round = 0; round < std::max(n + 2, 2 * m + 2); ++round) {
                if (!any_active(defects)) break;
                std::vector<Index> cand;
                for (Index e = 0; e < m; ++e) {
                    if (dense || active_ends(g.edges[e]) > 0) cand.push_back(e);
                }
                bool grew = false;
                for (const Index e : cand) {
                    if (support[e] == 2) continue;
                    const int k = active_ends(g.edges[e]);
                    if (k > 0) {
                        support[e] = std::min(support[e] + k, 2);
                        grew = true;
                    }
                }
                if (!grew) break;
                for (const Index e : cand) {
                    if (support[e] == 2) unite(g.edges[e].a, g.edges[e].b);
                }
            }
        } else {
            const std::vector<Length>& len = *g.growth;
            for (std::size_t round = 0; round < n + m + 2; ++round) {
                if (!any_active(defects)) break;
                std::vector<int> mark(m, 0);
                float dt = std::numeric_limits<float>::infinity();
                for (Index e = 0; e < m; ++e) {
                    if (grown[e] >= len[e] - 2e-6f) {
                        mark[e] = 3;
                        continue;
                    }
                    mark[e] = active_ends(g.edges[e]);
                    if (mark[e] > 0)
                        dt = std::min(dt, std::max((len[e] - grown[e]) / static_cast<float>(mark[e]), 0.0f));
                }
                if (std::isinf(dt)) break;
                std::vector<Index> saturated;
                for (Index e = 0; e < m; ++e) {
                    if (mark[e] != 1 && mark[e] != 2) continue;
                    grown[e] = grown[e] + static_cast<float>(mark[e]) * dt;
                    if (grown[e] >= len[e] - 2e-6f) {
                        grown[e] = len[e];
                        saturated.push_back(e);
                    }
                }
                for (const Index e : saturated) unite(g.edges[e].a, g.edges[e].b);
            }
        }

        // Peeling: the fully grown edges inside a cluster (support 2, or grown over the whole
        // length), nothing else.
        std::vector<Index> nodes;
        for (Index v = 0; v < n; ++v) {
            if (touched[v]) nodes.push_back(v);
        }
        if (nodes.empty()) return correction;
        std::vector<Index> local(n, 0);
        for (std::size_t i = 0; i < nodes.size(); ++i) local[nodes[i]] = static_cast<Index>(i);
        std::vector<Index> peel;
        for (Index e = 0; e < m; ++e) {
            const DecodingEdge& ed = g.edges[e];
            const bool full = g.weighted() ? grown[e] == (*g.growth)[e] : support[e] == 2;
            if (full && (touched[ed.a] || touched[ed.b]) && find(ed.a) == find(ed.b)) peel.push_back(e);
        }
        if (g.weighted()) {
            const std::vector<Length>& len = *g.growth;
            std::stable_sort(peel.begin(), peel.end(), [&](Index x, Index y) { return len[x] < len[y]; });
            std::vector<Index> forest(n);
            std::iota(forest.begin(), forest.end(), 0);
            auto root = [&](Index x) {
                while (forest[x] != x) x = forest[x];
                return x;
            };
            std::vector<Index> kept;
            for (const Index e : peel) {
                const Index ra = root(g.edges[e].a), rb = root(g.edges[e].b);
                if (ra == rb) continue;
                forest[ra] = rb;
                kept.push_back(e);
            }
            peel = kept;
        }
        const std::size_t c = nodes.size();
        std::vector<std::vector<std::pair<Index, Index>>> adj(c);
        for (const Index e : peel) {
            const DecodingEdge& ed = g.edges[e];
            adj[local[ed.a]].push_back({local[ed.b], ed.qubit});
            adj[local[ed.b]].push_back({local[ed.a], ed.qubit});
        }
        std::vector<int> par(c), seen(c, 0);
        std::vector<Index> tpar(c), tq(c, kInvalidIndex), order;
        for (std::size_t i = 0; i < c; ++i) par[i] = nodes[i] < g.n_checks ? (syndrome[nodes[i]] & 1) : 0;
        auto search = [&](Index r) {
            std::queue<Index> q;
            seen[r] = 1;
            tpar[r] = r;
            q.push(r);
            while (!q.empty()) {
                const Index x = q.front();
                q.pop();
                order.push_back(x);
                for (const auto& [y, qubit] : adj[x]) {
                    if (seen[y]) continue;
                    seen[y] = 1;
                    tpar[y] = x;
                    tq[y] = qubit;
                    q.push(y);
                }
            }
        };
        if (nodes.back() == g.n_checks) search(static_cast<Index>(c - 1));
        for (Index i = 0; i < c; ++i) {
            if (!seen[i]) search(i);
        }
        for (std::size_t k = order.size(); k-- > 0;) {
            const Index x = order[k];
            if (tpar[x] == x || !par[x]) continue;
            correction[tq[x]] ^= 1;
            par[tpar[x]] ^= 1;
            par[x] = 0;
        }
        return correction;
    }
};

Bytes reference_decode(const UnionFindDecoder& g, const Bytes& syndrome, bool dense) {
    Reference ref{g, {}, {}, {}, {}, {}};
    return ref.run(syndrome, dense);
}

// ---- Random codes (the ones the other union-find tests share are in uf_test_support.h) -------

/// Ring of checks (qubit i joins checks i and i+1 mod n) with extra single-check qubits as
/// boundary edges at random places, at least one.
CheckList ring_with_boundaries(std::mt19937& rng, int n_checks) {
    std::vector<std::vector<Index>> checks(n_checks);
    for (int i = 0; i < n_checks; ++i) {
        checks[i].push_back(static_cast<Index>(i));
        checks[(i + 1) % n_checks].push_back(static_cast<Index>(i));
    }
    std::uniform_int_distribution<int> pick(0, n_checks - 1);
    const int n_boundary = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n_boundary; ++k) checks[pick(rng)].push_back(static_cast<Index>(n_checks + k));
    return CheckList::from_nested(checks);
}

std::vector<double> random_weights(std::mt19937& rng, Count n) {
    std::uniform_real_distribution<double> d(0.05, 3.0);
    std::vector<double> w(n);
    for (double& x : w) x = d(rng);
    return w;
}

/// Largest distance (in edges) from any node to the boundary, or nullopt when some node
/// cannot reach it.
std::optional<Count> max_distance_to_boundary(const UnionFindDecoder& g) {
    std::vector<Count> dist(g.n_nodes, std::numeric_limits<Count>::max());
    std::queue<Index> q;
    dist[g.n_checks] = 0;
    q.push(static_cast<Index>(g.n_checks));
    while (!q.empty()) {
        const Index v = q.front();
        q.pop();
        for (Index j = g.node_offsets[v]; j < g.node_offsets[v + 1]; ++j) {
            const DecodingEdge& e = g.edges[g.node_edges[j]];
            const Index w = e.a == v ? e.b : e.a;
            if (dist[w] == std::numeric_limits<Count>::max()) {
                dist[w] = dist[v] + 1;
                q.push(w);
            }
        }
    }
    const Count worst = *std::max_element(dist.begin(), dist.end());
    if (worst == std::numeric_limits<Count>::max()) return std::nullopt;
    return worst;
}

// ============================================================================================
// Union-find decode
// ============================================================================================

TEST(Decode, ChainExamplesInBothForms) {
    const UnionFindDecoder g = build(kChain);
    struct Case {
        Bytes syndrome;
        Bytes correction;
    };
    const std::vector<Case> cases = {
        {{0, 0}, {0, 0, 0}},      // no defect
        {{1, 1}, {0, 1, 0}},      // e1 fills from both ends in one round
        {{1, 0}, {1, 0, 0}},      // two rounds, then the boundary is the first root
        {{0, 1}, {0, 0, 1}},      // the defect's own boundary edge
        {{3, 2}, {1, 0, 0}},      // only bit 0 is read
        {{2, 254}, {0, 0, 0}},    // no bit 0 set
        {{255, 255}, {0, 1, 0}},  // like [1, 1]
    };
    for (const Case& c : cases) {
        for (const GrowthForm form : {GrowthForm::Automatic, GrowthForm::Frontier, GrowthForm::Dense}) {
            EXPECT_EQ(decode(g, c.syndrome, form), c.correction)
                << "syndrome " << int(c.syndrome[0]) << "," << int(c.syndrome[1]) << " form " << int(form);
        }
    }
}

TEST(Decode, NoDefectLeavesTheScratchAlone) {
    const UnionFindDecoder g = build(kChain);
    UnionFindScratch s;
    Bytes syndrome{2, 0};
    Bytes correction(5, 0xAA);  // bytes beyond n_qubits are zeroed too
    decode_into(g, syndrome.data(), 2, s, correction.data(), correction.size());
    EXPECT_EQ(correction, (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(s.round_stamp, 0u);
    EXPECT_EQ(s.frontier_generation, 0u);
    EXPECT_TRUE(s.touched_nodes.empty());

    syndrome = {1, 0};
    correction.assign(5, 0xAA);
    decode_into(g, syndrome.data(), 2, s, correction.data(), correction.size());
    EXPECT_EQ(correction, (Bytes{1, 0, 0, 0, 0}));
    EXPECT_GT(s.round_stamp, 0u);
}

TEST(Decode, OddClusterWithoutBoundaryStaysOdd) {
    // One edge between nodes 0 and 1 and no way to the boundary.
    const UnionFindDecoder g = build(CheckList{{0}, {0}});
    EXPECT_EQ(decode(g, {1, 0}), (Bytes{0}));
    EXPECT_EQ(decode(g, {0, 1}), (Bytes{1}));  // the parity moves to the root, node 0
    EXPECT_EQ(decode(g, {1, 1}), (Bytes{1}));
    // A check with nothing but a self-loop cannot grow at all.
    const UnionFindDecoder loop = build(CheckList{{0, 0}, {1}});
    EXPECT_EQ(decode(loop, {1, 0}), (Bytes{0, 0}));
    EXPECT_EQ(decode(loop, {1, 1}), (Bytes{0, 1}));
}

TEST(Decode, BoundaryIndexSyndromeByteIsHarmless) {
    // A byte at index n_checks names the boundary node: its cluster is never active and the
    // peeling gives the boundary no parity.
    const UnionFindDecoder g = build(kChain);
    EXPECT_EQ(decode(g, {0, 0, 1}), (Bytes{0, 0, 0}));
    EXPECT_EQ(decode(g, {1, 0, 1}), (Bytes{1, 0, 0}));
    EXPECT_EQ(decode(g, {0, 1, 1}), (Bytes{0, 0, 1}));
    // Bytes beyond that without bit 0 are ignored.
    EXPECT_EQ(decode(g, {0, 1, 0, 2, 4}), (Bytes{0, 0, 1}));
}

TEST(Decode, FrontierEqualsDenseOnRepetitionCode) {
    const CheckList checks = repetition_code(10);
    const UnionFindDecoder g = build(checks);
    ASSERT_EQ(g.n_nodes, 11u);
    for (int i = 0; i < 10; ++i) {
        for (int j = i + 1; j < 10; ++j) {
            Bytes syndrome(10, 0);
            syndrome[i] = syndrome[j] = 1;
            const Bytes frontier = decode(g, syndrome, GrowthForm::Frontier);
            EXPECT_EQ(frontier, decode(g, syndrome, GrowthForm::Dense));
            EXPECT_EQ(frontier, decode(g, syndrome, GrowthForm::Automatic));  // 4 × 2 < 11
            EXPECT_EQ(syndrome_of(checks, frontier), syndrome);
        }
    }
    // A pair of neighbouring defects is joined by the qubit between them.
    Bytes syndrome(10, 0);
    syndrome[4] = syndrome[5] = 1;
    Bytes want(11, 0);
    want[5] = 1;
    EXPECT_EQ(decode(g, syndrome), want);
}

TEST(Decode, GrowthReachesADistantBoundary) {
    // A chain whose only boundary edge is qubit 0 at node 0: check 0 = {0, 1}, check i =
    // {i, i + 1}, last check = {n - 1}. Every edge takes two rounds to fill, so a lone defect
    // at the far end needs about 2n rounds, more than n_nodes + 2; growth must not stop short
    // and leave it unmatched.
    const Index n = 12;
    std::vector<std::vector<Index>> nested(n);
    for (Index i = 0; i + 1 < n; ++i) nested[i] = {i, i + 1};
    nested[n - 1] = {n - 1};
    const CheckList checks = CheckList::from_nested(nested);
    const UnionFindDecoder g = build(checks);
    ASSERT_EQ(g.n_nodes, 13u);
    ASSERT_EQ(max_distance_to_boundary(g).value(), Count{n});

    Bytes far(n, 0);
    far[n - 1] = 1;
    const Bytes all_ones(n, 1);  // the whole chain carries the defect to the boundary
    for (const GrowthForm form : {GrowthForm::Frontier, GrowthForm::Dense}) EXPECT_EQ(decode(g, far, form), all_ones);
    EXPECT_EQ(reference_decode(g, far, false), all_ones);
    EXPECT_EQ(syndrome_of(checks, all_ones), far);

    // Two edges from the boundary the defect is matched.
    Bytes near(n, 0);
    near[1] = 1;
    Bytes want(n, 0);
    want[0] = want[1] = 1;
    EXPECT_EQ(decode(g, near), want);

    // Weighted growth has n_nodes + n_edges + 2 rounds and each one saturates an edge.
    UnionFindDecoder w = g;
    ASSERT_TRUE(set_qubit_weights(w, std::vector<double>(n, 1.0)).ok());
    EXPECT_EQ(syndrome_of(checks, decode(w, far)), far);
}

TEST(Decode, ScratchServesGraphsOfDifferentSizes) {
    std::mt19937 rng(7);
    const UnionFindDecoder big = build(repetition_code(40));
    const UnionFindDecoder small = build(kChain);
    const UnionFindDecoder mid = build(random_graph_code(rng, 15, 25));
    UnionFindScratch s;
    for (int round = 0; round < 20; ++round) {
        for (const UnionFindDecoder* g : {&big, &small, &mid, &small, &big}) {
            const Bytes syndrome = random_syndrome(rng, g->n_checks, 0.3);
            EXPECT_EQ(decode(*g, syndrome, GrowthForm::Automatic, &s), decode(*g, syndrome));
        }
    }
}

TEST(Decode, WeightedExamples) {
    struct Case {
        std::vector<double> weights;
        Bytes syndrome;
        Bytes correction;
    };
    const std::vector<Case> cases = {
        {{1, 1, 1}, {1, 0}, {1, 0, 0}},
        {{5, 1, 1}, {1, 0}, {0, 1, 1}},
        {{5, 1, 5}, {1, 1}, {0, 1, 0}},
        {{1, 5, 1}, {1, 1}, {1, 0, 1}},
        // Only saturated edges are peeled: qubits 1 and 2 saturate, qubit 0 never grows, so
        // the defect at node 1 leaves through its own boundary edge (a peeling over every
        // edge inside the cluster would send it round through qubits 1 and 0).
        {{1, 1, 1}, {0, 1}, {0, 0, 1}},
        {{1, 1, 1}, {0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const UnionFindDecoder g = build_weighted(kChain, c.weights);
        EXPECT_EQ(decode(g, c.syndrome), c.correction)
            << "weights " << c.weights[0] << "," << c.weights[1] << "," << c.weights[2];
    }
    // Unweighted, the same defect leaves through its own boundary edge.
    EXPECT_EQ(decode(build(kChain), {0, 1}), (Bytes{0, 0, 1}));
}

TEST(Decode, UniformWeightsOfAnyScaleAgree) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 100; ++trial) {
        const CheckList checks =
            random_graph_code(rng, 2 + static_cast<int>(rng() % 10), 3 + static_cast<int>(rng() % 15));
        const UnionFindDecoder unit = build_weighted(checks, std::vector<double>(build(checks).n_qubits, 1.0));
        const UnionFindDecoder scaled = build_weighted(checks, std::vector<double>(unit.n_qubits, 0.37));
        for (int k = 0; k < 5; ++k) {
            const Bytes syndrome = random_syndrome(rng, unit.n_checks, 0.3);
            EXPECT_EQ(decode(unit, syndrome), decode(scaled, syndrome));
        }
    }
}

// ============================================================================================
// Randomized properties
// ============================================================================================

TEST(DecodeProperties, MatchesReferenceOnRandomCodes) {
    std::mt19937 rng(123456);
    UnionFindScratch shared;
    for (int trial = 0; trial < 500; ++trial) {
        // Mostly small codes; every fifth one large enough that a few defects touch only a
        // small part of it.
        const bool large = trial % 5 == 4;
        const int n_checks = large ? 40 + static_cast<int>(rng() % 60) : 1 + static_cast<int>(rng() % 16);
        const int n_qubits = large ? n_checks + static_cast<int>(rng() % n_checks) : 1 + static_cast<int>(rng() % 24);
        const CheckList checks = random_graph_code(rng, n_checks, n_qubits);
        UnionFindDecoder g = build(checks);
        const bool weighted = trial % 3 == 2;
        if (weighted) {
            ASSERT_TRUE(set_qubit_weights(g, random_weights(rng, g.n_qubits)).ok());
        }
        for (int k = 0; k < 8; ++k) {
            const double density = large && k < 4 ? 0.01 * (k + 1) : (k % 4 + 1) * 0.12;
            const Bytes syndrome = random_syndrome(rng, g.n_checks, density);
            const Bytes want = reference_decode(g, syndrome, false);
            ASSERT_EQ(want, reference_decode(g, syndrome, true));
            EXPECT_EQ(decode(g, syndrome, GrowthForm::Frontier, &shared), want) << "trial " << trial;
            EXPECT_EQ(decode(g, syndrome, GrowthForm::Dense, &shared), want) << "trial " << trial;
            EXPECT_EQ(decode(g, syndrome, GrowthForm::Automatic), want) << "trial " << trial;
        }
    }
}

/// Vertex checks of an L x L grid of degree-4 nodes: wrapped into a torus, or open, where the
/// edges that would cross the border go to the boundary. `extra` adds random self-loops and
/// boundary edges, so that the grown clusters meet every kind of edge.
CheckList grid_code(std::mt19937& rng, int L, bool torus, bool extra) {
    const int n = L * L;
    std::vector<std::vector<Index>> checks(n);
    Index q = 0;
    for (int r = 0; r < L; ++r) {
        for (int c = 0; c < L; ++c) {
            const int v = r * L + c;
            for (const auto& [dr, dc] : {std::pair{0, 1}, std::pair{1, 0}}) {
                const int r2 = r + dr;
                const int c2 = c + dc;
                checks[v].push_back(q);
                if (r2 < L && c2 < L) {
                    checks[r2 * L + c2].push_back(q);
                } else if (torus) {
                    checks[(r2 % L) * L + c2 % L].push_back(q);
                }
                ++q;
            }
        }
    }
    if (extra) {
        std::uniform_int_distribution<int> pick(0, n - 1);
        for (int k = 0; k < 1 + L / 3; ++k) {
            const int v = pick(rng);
            checks[v].push_back(q);
            checks[v].push_back(q++);          // self-loop
            checks[pick(rng)].push_back(q++);  // boundary edge
        }
    }
    return CheckList::from_nested(checks);
}

/// Syndrome of independent bit flips with probability p on every qubit.
Bytes error_syndrome(std::mt19937& rng, const CheckList& checks, Count n_qubits, double p) {
    std::bernoulli_distribution flip(p);
    Bytes error(static_cast<std::size_t>(n_qubits));
    for (Byte& b : error) b = flip(rng) ? 1 : 0;
    return syndrome_of(checks, error);
}

TEST(DecodeProperties, MatchesReferenceOnGridsWithDenseDefects) {
    // Large clusters that merge many times per round, members that stop growing, two-node
    // clusters and trees of every shape, on one scratch shared by graphs of different sizes.
    std::mt19937 rng(20261214);
    UnionFindScratch shared;
    for (int trial = 0; trial < 120; ++trial) {
        const int L = 2 + static_cast<int>(rng() % 11);
        const bool torus = trial % 2 == 0;
        const CheckList checks = grid_code(rng, L, torus, trial % 3 == 1);
        UnionFindDecoder g = build(checks);
        const bool weighted = trial % 4 == 3;
        if (weighted) {
            ASSERT_TRUE(set_qubit_weights(g, random_weights(rng, g.n_qubits)).ok());
        }
        for (int k = 0; k < 6; ++k) {
            const double p = 0.05 + 0.02 * k;  // 0.05 .. 0.15
            const Bytes syndrome = error_syndrome(rng, checks, g.n_qubits, p);
            const Bytes want = reference_decode(g, syndrome, false);
            ASSERT_EQ(want, reference_decode(g, syndrome, true));
            EXPECT_EQ(decode(g, syndrome, GrowthForm::Frontier, &shared), want) << "trial " << trial << " k " << k;
            EXPECT_EQ(decode(g, syndrome, GrowthForm::Dense, &shared), want) << "trial " << trial << " k " << k;
            EXPECT_EQ(decode(g, syndrome, GrowthForm::Automatic, &shared), want) << "trial " << trial << " k " << k;
            EXPECT_EQ(decode(g, syndrome, GrowthForm::Automatic), want) << "trial " << trial << " k " << k;
            if (!torus && !weighted) {
                // Every defect can reach the open border, so the correction explains the syndrome.
                EXPECT_EQ(syndrome_of(checks, want), syndrome) << "trial " << trial << " k " << k;
            }
        }
    }
}

TEST(DecodeProperties, CorrectionReproducesSyndromeWhenBoundaryIsNearEnough) {
    std::mt19937 rng(4242);
    std::vector<CheckList> codes;
    for (int n = 1; n <= 30; ++n) codes.push_back(repetition_code(n));
    for (int i = 0; i < 60; ++i) codes.push_back(ring_with_boundaries(rng, 3 + static_cast<int>(rng() % 25)));
    for (int i = 0; i < 300; ++i)
        codes.push_back(random_graph_code(rng, 2 + static_cast<int>(rng() % 20), 5 + static_cast<int>(rng() % 40)));
    int checked = 0;
    UnionFindScratch s;
    for (const CheckList& checks : codes) {
        UnionFindDecoder g = build(checks);
        // Growth runs until nothing can grow, so every component that reaches the boundary
        // gives a correction that reproduces the syndrome.
        const std::optional<Count> reach = max_distance_to_boundary(g);
        if (!reach) continue;
        ++checked;
        UnionFindDecoder w = g;
        ASSERT_TRUE(set_qubit_weights(w, random_weights(rng, w.n_qubits)).ok());
        for (int k = 0; k < 10; ++k) {
            const Bytes syndrome = random_syndrome(rng, g.n_checks, 0.05 + 0.1 * k);
            EXPECT_EQ(syndrome_of(checks, decode(g, syndrome, GrowthForm::Automatic, &s)), syndrome);
            EXPECT_EQ(syndrome_of(checks, decode(g, syndrome, GrowthForm::Dense, &s)), syndrome);
            EXPECT_EQ(syndrome_of(checks, decode(w, syndrome, GrowthForm::Automatic, &s)), syndrome);
        }
    }
    EXPECT_GT(checked, 150);
}

TEST(DecodeProperties, ReusedScratchEqualsFreshOne) {
    std::mt19937 rng(31337);
    UnionFindScratch s;
    for (int trial = 0; trial < 300; ++trial) {
        UnionFindDecoder g =
            build(random_graph_code(rng, 1 + static_cast<int>(rng() % 30), 1 + static_cast<int>(rng() % 50)));
        if (trial % 2) {
            ASSERT_TRUE(set_qubit_weights(g, random_weights(rng, g.n_qubits)).ok());
        }
        const Bytes syndrome = random_syndrome(rng, g.n_checks, 0.05 * (trial % 10 + 1));
        EXPECT_EQ(decode(g, syndrome, GrowthForm::Automatic, &s), decode(g, syndrome));
    }
}

// ============================================================================================
// Stamp counters
// ============================================================================================

TEST(StampCounters, DecodesAcrossTheWrapMatchAFreshScratch) {
    std::mt19937 rng(8);
    const UnionFindDecoder plain = build(random_graph_code(rng, 20, 35));
    UnionFindDecoder weighted = plain;
    ASSERT_TRUE(set_qubit_weights(weighted, random_weights(rng, weighted.n_qubits)).ok());
    for (const UnionFindDecoder* g : std::vector<const UnionFindDecoder*>{&plain, &weighted}) {
        UnionFindScratch s;
        // Warm up so that every stamped list holds live-looking values.
        for (int k = 0; k < 50; ++k) {
            const Bytes syndrome = random_syndrome(rng, g->n_checks, 0.3);
            (void)decode(*g, syndrome, GrowthForm::Automatic, &s);
        }
        for (const Stamp gap : {Stamp{0}, Stamp{1}, Stamp{7}, Stamp{60}, Stamp{200}, Stamp{1000}}) {
            s.round_stamp = UnionFindScratch::kLastStamp - gap;
            s.frontier_generation = UnionFindScratch::kLastStamp - (gap % 3);
            for (int k = 0; k < 300; ++k) {
                const Bytes syndrome = random_syndrome(rng, g->n_checks, 0.05 + 0.001 * k);
                const GrowthForm form = k % 2 ? GrowthForm::Frontier : GrowthForm::Dense;
                ASSERT_EQ(decode(*g, syndrome, form, &s), decode(*g, syndrome, form)) << "gap " << gap << " k " << k;
                ASSERT_LE(s.round_stamp, UnionFindScratch::kLastStamp);
                ASSERT_NE(s.round_stamp, UnionFindScratch::kUnsetStamp);
                ASSERT_LE(s.frontier_generation, UnionFindScratch::kLastStamp);
            }
        }
        // The all-ones counter value is never live; a scratch handed one still decodes right.
        s.round_stamp = 0xFFFFFFFFu;
        s.frontier_generation = 0xFFFFFFFFu;
        for (int k = 0; k < 20; ++k) {
            const Bytes syndrome = random_syndrome(rng, g->n_checks, 0.2);
            ASSERT_EQ(decode(*g, syndrome, GrowthForm::Automatic, &s), decode(*g, syndrome));
        }
    }
}

// ============================================================================================
// Internal errors
// ============================================================================================

TEST(InternalErrors, DecodePreconditions) {
    const UnionFindDecoder g = build(kChain);
    UnionFindScratch s;
    struct Case {
        const char* name;
        Bytes syndrome;
        Count correction_len;
        bool throws;
    };
    const std::vector<Case> cases = {
        {"bit set beyond the boundary node", {0, 0, 0, 1}, 3, true},
        {"bit set far beyond, word-sized scan", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3, true},
        {"no bit 0 beyond the boundary node", {1, 0, 0, 2, 6}, 3, false},
        {"touched check beyond a short syndrome", {1}, 3, true},
        {"short syndrome, cluster stays inside", {0}, 3, false},
        {"flip beyond a short correction", {0, 1}, 2, true},
        {"short correction, flips inside", {1, 1}, 2, false},
        {"empty correction", {1, 0}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffers b(c.syndrome, c.correction_len);
        auto call = [&] { decode_into(g, b.syndrome.get(), b.syndrome_len, s, b.correction.get(), b.correction_len); };
        if (c.throws) {
            EXPECT_THROW(call(), InternalError);
        } else {
            EXPECT_NO_THROW(call());
        }
        // Whatever happened, the scratch is as good as new.
        for (const Bytes& syndrome : {Bytes{1, 0}, Bytes{0, 1}, Bytes{1, 1}}) {
            EXPECT_EQ(decode(g, syndrome, GrowthForm::Automatic, &s), decode(g, syndrome));
        }
    }
    // A short syndrome that stays clear of the unread checks decodes normally.
    const Bytes partial{1};
    Bytes out(3, 0xAA);
    const UnionFindDecoder edge_only = build(CheckList{{0}, {1}});
    decode_into(edge_only, partial.data(), 1, s, out.data(), 2);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0xAA);
}

TEST(InternalErrors, WeightedDecodeRestoresTheScratch) {
    const UnionFindDecoder g = build_weighted(kChain, {5, 1, 1});
    UnionFindScratch s;
    Buffers b(Bytes{1, 0}, 1);  // the decode flips qubits 1 and 2
    EXPECT_THROW(decode_into(g, b.syndrome.get(), 2, s, b.correction.get(), 1), InternalError);
    EXPECT_EQ(decode(g, {1, 0}, GrowthForm::Automatic, &s), (Bytes{0, 1, 1}));
    for (const Byte x : s.support) EXPECT_EQ(x, 0);
    for (const Length x : s.supportf) EXPECT_EQ(x, 0.0f);
}

// ============================================================================================
// Scratch growth
// ============================================================================================

TEST(Scratch, NoReallocationOnceGrown) {
    std::mt19937 rng(3);
    const CheckList checks = random_graph_code(rng, 60, 120);
    UnionFindDecoder plain = build(checks);
    UnionFindDecoder weighted = plain;
    ASSERT_TRUE(set_qubit_weights(weighted, random_weights(rng, weighted.n_qubits)).ok());
    UnionFindScratch s;
    Bytes all(plain.n_checks, 1);
    (void)decode(plain, all, GrowthForm::Automatic, &s);
    auto snapshot = [&s] {
        return std::vector<const void*>{s.parent.data(),          s.off.data(),           s.adj_to.data(),
                                        s.support.data(),         s.supportf.data(),      s.defects.data(),
                                        s.active_roots.data(),    s.frontier.data(),      s.marks.data(),
                                        s.newly_saturated.data(), s.touched_nodes.data(), s.touched_edges.data(),
                                        s.peel_edges.data()};
    };
    const std::vector<const void*> before = snapshot();
    for (int k = 0; k < 200; ++k) {
        const Bytes syndrome = random_syndrome(rng, plain.n_checks, 0.02 * (k % 50));
        (void)decode(k % 2 ? weighted : plain, syndrome, GrowthForm::Automatic, &s);
    }
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace tarvex
