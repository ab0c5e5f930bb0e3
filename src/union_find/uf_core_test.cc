#include "union_find/uf_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
using detail::GrowthForm;

constexpr auto kReject = HyperedgePolicy::Reject;
constexpr auto kSplit = HyperedgePolicy::BestEffortVerified;

UnionFindDecoder build(const CheckList& checks, std::optional<Count> n_qubits = std::nullopt,
                       HyperedgePolicy policy = kReject) {
    Result<UnionFindDecoder> r = build_decoding_graph(checks, n_qubits, policy);
    if (!r.ok()) {
        ADD_FAILURE() << r.error();
        return {};
    }
    return r.take();
}

UnionFindDecoder build_weighted(const CheckList& checks, const std::vector<double>& weights) {
    UnionFindDecoder g = build(checks);
    const Status st = set_qubit_weights(g, weights);
    EXPECT_TRUE(st.ok()) << st.error();
    return g;
}

Bytes decode(const UnionFindDecoder& g, const Bytes& syndrome, GrowthForm form = GrowthForm::Automatic,
             UnionFindScratch* scratch = nullptr) {
    UnionFindScratch local;
    Bytes correction(static_cast<std::size_t>(g.n_qubits), 0xAA);
    detail::decode_into_with_form(g, syndrome.data(), syndrome.size(), scratch ? *scratch : local, correction.data(),
                                  correction.size(), form);
    return correction;
}

Bytes verified(const UnionFindDecoder& g, const Bytes& syndrome, UnionFindScratch* scratch = nullptr) {
    UnionFindScratch local;
    Bytes correction(static_cast<std::size_t>(g.n_qubits), 0xAA);
    decode_verified(g, syndrome.data(), syndrome.size(), scratch ? *scratch : local, correction.data(),
                    correction.size());
    return correction;
}

/// Parity of every check under `correction` (repeated ids cancel).
Bytes syndrome_of(const CheckList& checks, const Bytes& correction) {
    Bytes s(checks.size(), 0);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        for (const Index q : checks[i]) s[i] ^= correction[q];
    }
    return s;
}

Bytes bit0(const Bytes& syndrome) {
    Bytes out;
    out.reserve(syndrome.size());
    for (const Byte b : syndrome) out.push_back(b & 1);
    return out;
}

// The two-check chain used by most examples: e0 = (0, 2, q0), e1 = (0, 1, q1), e2 = (1, 2, q2).
const CheckList kChain{{0, 1}, {1, 2}};
// Qubit 0 in three checks; split under BestEffortVerified.
const CheckList kTriple{{0, 1}, {0, 2}, {0, 3}};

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

        if (!g.weighted()) {
            std::vector<int> support(m, 0);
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
            std::vector<float> grown(m, 0.0f);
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

        // Peeling.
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
            if ((touched[ed.a] || touched[ed.b]) && find(ed.a) == find(ed.b)) peel.push_back(e);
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

// ---- Random codes ---------------------------------------------------------------------------

/// Checks of a random graph-like code: every qubit in one or two checks (sometimes none, and
/// sometimes listed twice in one check, which makes a self-loop), every check non-empty.
CheckList random_graph_code(std::mt19937& rng, int n_checks, int n_qubits) {
    std::vector<std::vector<Index>> checks(n_checks);
    std::uniform_int_distribution<int> pick(0, n_checks - 1);
    std::uniform_int_distribution<int> kind(0, 19);
    for (int q = 0; q < n_qubits; ++q) {
        const int k = kind(rng);
        if (k == 0) continue;  // idle qubit
        const int c0 = pick(rng);
        if (k <= 5) {
            checks[c0].push_back(q);  // boundary edge
        } else if (k == 6) {
            checks[c0].push_back(q);  // self-loop
            checks[c0].push_back(q);
        } else {
            checks[c0].push_back(q);
            int c1 = pick(rng);
            if (c1 == c0) c1 = (c0 + 1) % n_checks;
            checks[c1].push_back(q);
        }
    }
    Index extra = static_cast<Index>(n_qubits);
    for (auto& c : checks) {
        if (c.empty()) c.push_back(extra++);
    }
    for (auto& c : checks) std::shuffle(c.begin(), c.end(), rng);
    return CheckList::from_nested(checks);
}

/// Repetition code with a boundary at both ends: checks [i, i+1].
CheckList repetition_code(int n_checks) {
    CheckList checks;
    for (Index i = 0; i < static_cast<Index>(n_checks); ++i) checks.add(std::vector<Index>{i, i + 1});
    return checks;
}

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

Bytes random_syndrome(std::mt19937& rng, std::size_t n, double density) {
    std::bernoulli_distribution d(density);
    Bytes s(n);
    for (Byte& b : s) b = d(rng) ? 1 : 0;
    return s;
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
// Decoding graph
// ============================================================================================

TEST(DecodingGraph, LayoutOfTwoChecks) {
    const UnionFindDecoder g = build(kChain);
    EXPECT_EQ(g.n_checks, 2u);
    EXPECT_EQ(g.n_qubits, 3u);
    EXPECT_EQ(g.n_nodes, 3u);
    EXPECT_EQ(g.edges, (std::vector<DecodingEdge>{{0, 2, 0}, {0, 1, 1}, {1, 2, 2}}));
    EXPECT_EQ(g.node_offsets, (std::vector<Index>{0, 2, 4, 6}));
    EXPECT_EQ(g.node_edges, (std::vector<Index>{0, 1, 1, 2, 0, 2}));
    EXPECT_FALSE(g.verify_checks.has_value());
    EXPECT_FALSE(g.weighted());
}

TEST(DecodingGraph, ValidationMessagesInOrder) {
    struct Case {
        const char* name;
        CheckList checks;
        std::optional<Count> n_qubits;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no checks", CheckList{}, std::nullopt, "check_to_qubits must be non-empty"},
        {"no checks, n_qubits given", CheckList{}, 5, "check_to_qubits must be non-empty"},
        {"empty check", CheckList{{0}, {}}, std::nullopt, "All checks must be non-empty"},
        {"empty check before max id", CheckList{{kInvalidIndex}, {}}, std::nullopt, "All checks must be non-empty"},
        {"empty check after max id", CheckList{{0}, {}, {kInvalidIndex}}, 1, "All checks must be non-empty"},
        {"max id", CheckList{{0, kInvalidIndex}}, std::nullopt, "Invalid qubit index (u32::MAX)"},
        {"max id before range", CheckList{{7}, {kInvalidIndex}}, 3, "Invalid qubit index (u32::MAX)"},
        {"id above n_qubits", CheckList{{0, 5}}, 4, "Qubit index 5 >= n_qubits 4"},
        {"names the largest id", CheckList{{2, 3}, {9}}, 3, "Qubit index 9 >= n_qubits 3"},
        {"id equal to n_qubits", CheckList{{1, 2}}, 2, "Qubit index 2 >= n_qubits 2"},
        {"n_qubits zero", CheckList{{0}}, 0, "Qubit index 0 >= n_qubits 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const HyperedgePolicy p : {kReject, kSplit}) {
            Result<UnionFindDecoder> r = build_decoding_graph(c.checks, c.n_qubits, p);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.message);
        }
        Result<UnionFindDecoder> owned = union_find_decoder_new(c.checks, c.n_qubits);
        ASSERT_FALSE(owned.ok());
        EXPECT_EQ(owned.error(), c.message);
        Result<UnionFindDecoder> policy = union_find_decoder_with_policy(c.checks, c.n_qubits, kSplit);
        ASSERT_FALSE(policy.ok());
        EXPECT_EQ(policy.error(), c.message);
        // Build errors come before any weight error.
        Result<UnionFindDecoder> weighted = union_find_decoder_weighted(c.checks, c.n_qubits, {}, kReject);
        ASSERT_FALSE(weighted.ok());
        EXPECT_EQ(weighted.error(), c.message);
    }
}

TEST(DecodingGraph, HyperedgeMessageUnderReject) {
    const std::string expected =
        "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight \xE2\x89\xA4 2.\n"
        "Qubit 0 participates in 3 checks (hyperedge).\n"
        "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
        "HyperedgePolicy::BestEffortVerified.\n"
        "(Codes from generate_surface_code_checks() contain weight-4 checks)";
    Result<UnionFindDecoder> r = build_decoding_graph(kTriple, std::nullopt, kReject);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
    Result<UnionFindDecoder> owned = union_find_decoder_new(kTriple, std::nullopt);
    ASSERT_FALSE(owned.ok());
    EXPECT_EQ(owned.error(), expected);

    struct Case {
        CheckList checks;
        std::string line;
    };
    const std::vector<Case> cases = {
        // The lowest hyperedge qubit is named, not the first one met in the checks.
        {CheckList{{5, 1}, {5, 1}, {5, 1}, {5}}, "Qubit 1 participates in 3 checks (hyperedge)."},
        // Repeated listings count.
        {CheckList{{0, 0}, {0}}, "Qubit 0 participates in 3 checks (hyperedge)."},
        {CheckList{{4, 4, 4, 4}}, "Qubit 4 participates in 4 checks (hyperedge)."},
    };
    for (const Case& c : cases) {
        Result<UnionFindDecoder> h = build_decoding_graph(c.checks, std::nullopt, kReject);
        ASSERT_FALSE(h.ok());
        EXPECT_NE(h.error().find("\n" + c.line + "\n"), std::string::npos) << h.error();
    }
}

TEST(DecodingGraph, BestEffortVerifiedSplitsPairwise) {
    const UnionFindDecoder g = build(kTriple, std::nullopt, kSplit);
    EXPECT_EQ(g.edges, (std::vector<DecodingEdge>{{0, 1, 0}, {0, 2, 0}, {1, 2, 0}, {0, 3, 1}, {1, 3, 2}, {2, 3, 3}}));
    ASSERT_TRUE(g.verify_checks.has_value());
    EXPECT_EQ(*g.verify_checks, kTriple);
    EXPECT_EQ(g.node_offsets, (std::vector<Index>{0, 3, 6, 9, 12}));
    EXPECT_EQ(g.node_edges, (std::vector<Index>{0, 1, 3, 0, 2, 4, 1, 2, 5, 3, 4, 5}));

    // Repeated listings take part in the pairs, including pairs of the same check.
    const UnionFindDecoder rep = build(CheckList{{1, 0, 0}, {0}}, std::nullopt, kSplit);
    EXPECT_EQ(rep.edges, (std::vector<DecodingEdge>{{0, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 2, 1}}));
    // The checks are kept exactly as given, repeats included.
    EXPECT_EQ(*rep.verify_checks, (CheckList{{1, 0, 0}, {0}}));

    // Nothing to split: no copy is kept, under either policy and through every builder.
    EXPECT_FALSE(build(kChain, std::nullopt, kSplit).verify_checks.has_value());
    Result<UnionFindDecoder> owned = union_find_decoder_with_policy(kTriple, std::nullopt, kSplit);
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ(owned.value().edges, g.edges);
    EXPECT_EQ(*owned.value().verify_checks, kTriple);
}

TEST(DecodingGraph, SelfLoopAndExtraQubits) {
    const UnionFindDecoder loop = build(CheckList{{0, 0}});
    EXPECT_EQ(loop.edges, (std::vector<DecodingEdge>{{0, 0, 0}}));
    EXPECT_EQ(loop.node_offsets, (std::vector<Index>{0, 2, 2}));
    EXPECT_EQ(loop.node_edges, (std::vector<Index>{0, 0}));

    const UnionFindDecoder wide = build(CheckList{{0, 1}}, 10);
    EXPECT_EQ(wide.n_qubits, 10u);
    EXPECT_EQ(wide.edges, (std::vector<DecodingEdge>{{0, 1, 0}, {0, 1, 1}}));
    // Qubits without an edge are never part of a correction.
    const Bytes c = decode(wide, {1});
    EXPECT_EQ(c, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Unused low ids have no edge either.
    const UnionFindDecoder sparse = build(CheckList{{7}, {3, 7}});
    EXPECT_EQ(sparse.n_qubits, 8u);
    EXPECT_EQ(sparse.edges, (std::vector<DecodingEdge>{{1, 2, 3}, {0, 1, 7}}));
}

TEST(DecodingGraph, HugeQubitCountsAllocateNothingPerQubit) {
    // A given n_qubits of 2^40 is kept as a number only; decoding into a short buffer works
    // as long as no flip lands beyond it.
    const Count huge = Count{1} << 40;
    const UnionFindDecoder g = build(CheckList{{0, 1}, {1, 2}}, huge);
    EXPECT_EQ(g.n_qubits, huge);
    EXPECT_EQ(g.edges.size(), 3u);
    UnionFindScratch s;
    Bytes syndrome{1, 1};
    Bytes correction(3, 0);
    decode_into(g, syndrome.data(), 2, s, correction.data(), correction.size());
    EXPECT_EQ(correction, (Bytes{0, 1, 0}));
    UnionFindDecoder copy = g;
    const Status st = set_qubit_weights(copy, std::vector<double>{1, 1, 1});
    EXPECT_EQ(st.error(), "qubit_weights length 3 != n_qubits 1099511627776");

    // A large id is fine too.
    const UnionFindDecoder big_id = build(CheckList{{3000000}, {3000000, 5}});
    EXPECT_EQ(big_id.n_qubits, 3000001u);
    EXPECT_EQ(big_id.edges, (std::vector<DecodingEdge>{{1, 2, 5}, {0, 1, 3000000}}));
}

TEST(DecodingGraph, OversizedSplitIsAllocationFailure) {
    // One qubit in 65537 checks would split into 2^31 + 32768 edges, whose incident entries
    // do not fit 32-bit offsets.
    CheckList checks;
    const Index one[] = {0};
    for (int i = 0; i < 65537; ++i) checks.add(one);
    EXPECT_THROW((void)build_decoding_graph(checks, std::nullopt, kSplit), std::bad_alloc);
    // Under Reject the hyperedge message comes first.
    Result<UnionFindDecoder> r = build_decoding_graph(checks, std::nullopt, kReject);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Qubit 0 participates in 65537 checks"), std::string::npos);
}

TEST(DecodingGraph, RandomCodesMatchDirectConstruction) {
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 200; ++trial) {
        const int n_checks = 1 + static_cast<int>(rng() % 12);
        const int n_qubits = 1 + static_cast<int>(rng() % 20);
        // Some qubits in up to four checks, to exercise the split as well.
        std::vector<std::vector<Index>> nested(n_checks);
        for (int q = 0; q < n_qubits; ++q) {
            const int k = static_cast<int>(rng() % 5);
            for (int i = 0; i < k; ++i) nested[rng() % n_checks].push_back(static_cast<Index>(q));
        }
        for (auto& c : nested) {
            if (c.empty()) c.push_back(static_cast<Index>(n_qubits));
            std::shuffle(c.begin(), c.end(), rng);
        }
        const CheckList checks = CheckList::from_nested(nested);

        // Expected edges straight from the definition.
        Index max_id = 0;
        for (const Index id : checks.ids) max_id = std::max(max_id, id);
        std::vector<std::vector<Index>> lists(max_id + 1);
        for (std::size_t c = 0; c < checks.size(); ++c) {
            for (const Index id : checks[c]) lists[id].push_back(static_cast<Index>(c));
        }
        std::vector<DecodingEdge> expected;
        bool hyper = false;
        for (Index q = 0; q <= max_id; ++q) {
            const auto& l = lists[q];
            if (l.size() == 1) expected.push_back({l[0], static_cast<Index>(n_checks), q});
            if (l.size() == 2) expected.push_back({l[0], l[1], q});
            if (l.size() > 2) {
                hyper = true;
                for (std::size_t i = 0; i < l.size(); ++i) {
                    for (std::size_t j = i + 1; j < l.size(); ++j) expected.push_back({l[i], l[j], q});
                }
            }
        }
        const UnionFindDecoder g = build(checks, std::nullopt, kSplit);
        ASSERT_EQ(g.edges, expected);
        EXPECT_EQ(g.verify_checks.has_value(), hyper);
        EXPECT_EQ(build_decoding_graph(checks, std::nullopt, kReject).ok(), !hyper);

        // Incident lists: each edge at both ends, ascending per node.
        ASSERT_EQ(g.node_offsets.size(), g.n_nodes + 1);
        ASSERT_EQ(g.node_edges.size(), 2 * g.edges.size());
        for (Index v = 0; v < g.n_nodes; ++v) {
            std::vector<Index> want;
            for (Index e = 0; e < g.edges.size(); ++e) {
                if (g.edges[e].a == v) want.push_back(e);
                if (g.edges[e].b == v) want.push_back(e);
            }
            const std::vector<Index> got(g.node_edges.begin() + g.node_offsets[v],
                                         g.node_edges.begin() + g.node_offsets[v + 1]);
            EXPECT_EQ(got, want) << "node " << v;
        }
    }
}

// ============================================================================================
// Growth lengths
// ============================================================================================

TEST(QubitWeights, Lengths) {
    struct Case {
        CheckList checks;
        std::vector<double> weights;
        std::vector<Length> lengths;
    };
    const CheckList four{{0}, {1}, {2}, {3}};
    const std::vector<Case> cases = {
        {four, {1, 3, 0, -2}, {2, 6, 2, 2}},
        {CheckList{{0}, {1}}, {1e-9, 1}, {2, 4096}},
        {four, {0.7, 0.7, 0.7, 0.7}, {2, 2, 2, 2}},
        {CheckList{{0}, {1}}, {1, 1e300}, {2, 4096}},  // overflows to inf in double, clamped
        {CheckList{{0}, {1}}, {1e-300, 1e300}, {2, 4096}},
        // Computed in double, then rounded: float arithmetic would give 9.81250095.
        {CheckList{{0}, {1}}, {0.32, 1.57}, {2, 9.8125f}},
        // wmin comes from edge-carrying qubits only: qubit 1 has no edge.
        {CheckList{{0}, {2}}, {2, 0.01, 4}, {2, 4}},
        // Edge order, not qubit order: a split qubit carries its length on every pair.
        {CheckList{{0, 1}, {0}, {0}}, {3, 1}, {6, 6, 6, 2}},
    };
    for (const Case& c : cases) {
        UnionFindDecoder g = build(c.checks, static_cast<Count>(c.weights.size()), kSplit);
        const Status st = set_qubit_weights(g, c.weights);
        ASSERT_TRUE(st.ok()) << st.error();
        ASSERT_TRUE(g.weighted());
        EXPECT_EQ(*g.growth, c.lengths);
    }
}

TEST(QubitWeights, MessagesLeaveTheGraphUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> weights;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{1, 1}, "qubit_weights length 2 != n_qubits 4"},
        {{}, "qubit_weights length 0 != n_qubits 4"},
        {{1, nan, 1, 1}, "qubit_weights[1] is NaN \xE2\x80\x94 weights must be finite"},
        {{inf, 1, 1, 1}, "qubit_weights[0] is inf \xE2\x80\x94 weights must be finite"},
        {{0, 0, -inf, nan}, "qubit_weights[2] is -inf \xE2\x80\x94 weights must be finite"},
        // Qubit 3 has no edge but is checked all the same.
        {{1, 1, 1, nan}, "qubit_weights[3] is NaN \xE2\x80\x94 weights must be finite"},
        {{0, 0, 0, 0}, "no edge carries a positive weight \xE2\x80\x94 cannot build a weighted growth metric"},
        {{-1, 0, -0.5, 0}, "no edge carries a positive weight \xE2\x80\x94 cannot build a weighted growth metric"},
        // Only the edgeless qubit is positive.
        {{0, 0, 0, 5}, "no edge carries a positive weight \xE2\x80\x94 cannot build a weighted growth metric"},
    };
    for (const Case& c : cases) {
        UnionFindDecoder g = build(kChain, 4);
        Status st = set_qubit_weights(g, c.weights);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.message);
        EXPECT_FALSE(g.weighted());

        // An installed metric survives a failed replacement.
        ASSERT_TRUE(set_qubit_weights(g, std::vector<double>{1, 2, 3, 4}).ok());
        st = set_qubit_weights(g, c.weights);
        EXPECT_FALSE(st.ok());
        EXPECT_EQ(*g.growth, (std::vector<Length>{2, 4, 6}));

        Result<UnionFindDecoder> r = union_find_decoder_weighted(kChain, 4, c.weights, kReject);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(QubitWeights, ReplaceAndWeightedBuilder) {
    UnionFindDecoder g = build(kChain);
    ASSERT_TRUE(set_qubit_weights(g, std::vector<double>{5, 1, 1}).ok());
    EXPECT_EQ(*g.growth, (std::vector<Length>{10, 2, 2}));
    ASSERT_TRUE(set_qubit_weights(g, std::vector<double>{1, 5, 1}).ok());
    EXPECT_EQ(*g.growth, (std::vector<Length>{2, 10, 2}));

    Result<UnionFindDecoder> r =
        union_find_decoder_weighted(kTriple, std::nullopt, std::vector<double>{1, 2, 3, 4}, kSplit);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r.value().growth, (std::vector<Length>{2, 2, 2, 4, 6, 8}));
    EXPECT_TRUE(r.value().verify_checks.has_value());
    // The hyperedge message still wins under Reject.
    Result<UnionFindDecoder> h = union_find_decoder_weighted(kTriple, std::nullopt, std::vector<double>{1}, kReject);
    ASSERT_FALSE(h.ok());
    EXPECT_NE(h.error().find("hyperedge"), std::string::npos);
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
        // The spanning forest in (length, id) order, not every inside edge: qubit 2 closes a
        // cycle after qubits 0 and 1 and is dropped, so the defect at node 1 goes round.
        {{1, 1, 1}, {0, 1}, {1, 1, 0}},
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
// Verified decode
// ============================================================================================

TEST(VerifiedDecode, SplitHyperedgeExamples) {
    const UnionFindDecoder g = build(kTriple, std::nullopt, kSplit);
    struct Case {
        Bytes syndrome;
        Bytes union_find;
        Bytes verified;
    };
    const std::vector<Case> cases = {
        // Union-find answer violates the third check: the GF(2) solution replaces it.
        {{1, 1, 0}, {1, 0, 0, 0}, {0, 1, 1, 0}},
        // Union-find answer satisfies every check and stands, though [1, 0, 0, 0] is lighter.
        {{1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}},
        // No defect for the union-find decode, but 2 never equals a parity; bit 0 gives zeros.
        {{2, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Bit 0 of 3 is 1; the byte itself matches no parity, so the GF(2) solution of
        // [1, 0, 0] is taken (here it agrees with the union-find answer).
        {{3, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}},
        {{1, 0, 3}, {1, 0, 0, 0}, {1, 0, 1, 0}},
        // Bit for bit the union-find answer holds, but the byte 3 matches no parity.
        {{3, 1, 1}, {0, 1, 1, 1}, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(g, c.syndrome), c.union_find);
        EXPECT_EQ(verified(g, c.syndrome), c.verified);
        EXPECT_EQ(decode_to_vec(g, c.syndrome.data(), c.syndrome.size()), c.verified);
    }

    // The checks ask for qubit 0 both flipped and not flipped: no solution, all zeros.
    const UnionFindDecoder contradictory = build(CheckList{{0}, {0}, {0}}, std::nullopt, kSplit);
    EXPECT_EQ(verified(contradictory, {1, 0, 0}), (Bytes{0}));
    EXPECT_EQ(verified(contradictory, {1, 1, 1}), (Bytes{1}));
}

TEST(VerifiedDecode, WithoutSplitItIsThePlainDecode) {
    std::mt19937 rng(5);
    UnionFindScratch s;
    for (int trial = 0; trial < 100; ++trial) {
        const UnionFindDecoder g =
            build(random_graph_code(rng, 1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 20)),
                  std::nullopt, kSplit);
        ASSERT_FALSE(g.verify_checks.has_value());
        Bytes syndrome(g.n_checks);
        for (Byte& b : syndrome) b = static_cast<Byte>(rng() % 4 == 0 ? rng() % 256 : 0);
        const Bytes plain = decode(g, syndrome);
        EXPECT_EQ(verified(g, syndrome, &s), plain);
        EXPECT_EQ(decode_to_vec(g, syndrome.data(), syndrome.size()), plain);
    }
}

TEST(VerifiedDecode, RandomSplitCodesAgainstBruteForce) {
    std::mt19937 rng(77);
    UnionFindScratch s;
    int split_codes = 0;
    for (int trial = 0; trial < 150; ++trial) {
        const int n_checks = 2 + static_cast<int>(rng() % 5);
        const int n_qubits = 2 + static_cast<int>(rng() % 8);
        std::vector<std::vector<Index>> nested(n_checks);
        for (int q = 0; q < n_qubits; ++q) {
            const int k = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < k; ++i) nested[rng() % n_checks].push_back(static_cast<Index>(q));
        }
        for (auto& c : nested) {
            if (c.empty()) c.push_back(0);
        }
        const CheckList checks = CheckList::from_nested(nested);
        const UnionFindDecoder g = build(checks, static_cast<Count>(n_qubits), kSplit);
        if (!g.verify_checks) continue;  // plain decodes promise nothing without a boundary
        ++split_codes;
        for (int k = 0; k < 6; ++k) {
            Bytes syndrome = random_syndrome(rng, n_checks, 0.4);
            if (k == 5) syndrome[0] |= 2;  // whole-byte comparison sends it to GF(2)
            const Bytes got = verified(g, syndrome, &s);
            bool solvable = false;
            for (std::uint32_t x = 0; x < (1u << n_qubits) && !solvable; ++x) {
                Bytes c(n_qubits);
                for (int q = 0; q < n_qubits; ++q) c[q] = (x >> q) & 1;
                solvable = syndrome_of(checks, c) == bit0(syndrome);
            }
            if (solvable) {
                EXPECT_EQ(syndrome_of(checks, got), bit0(syndrome)) << "trial " << trial;
            } else {
                EXPECT_EQ(got, Bytes(n_qubits, 0)) << "trial " << trial;
            }
        }
    }
    EXPECT_GT(split_codes, 100);
}

TEST(VerifiedDecode, CheckedDecodeMessages) {
    const UnionFindDecoder g = build(kChain);
    struct Case {
        std::size_t syndrome_len;
        std::size_t correction_len;
        std::string message;
    };
    const std::vector<Case> cases = {
        {3, 3, "Syndrome length 3 must match n_checks 2"},
        {1, 3, "Syndrome length 1 must match n_checks 2"},
        {2, 2, "Correction buffer length 2 must match n_qubits 3"},
        {2, 4, "Correction buffer length 4 must match n_qubits 3"},
        {3, 2, "Syndrome length 3 must match n_checks 2"},  // both wrong: the syndrome first
        {0, 0, "Syndrome length 0 must match n_checks 2"},
    };
    for (const Case& c : cases) {
        Bytes syndrome(c.syndrome_len, 1);
        Bytes correction(c.correction_len, 0xAA);
        const Status st =
            decode_into_checked(g, syndrome.data(), syndrome.size(), correction.data(), correction.size());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.message);
        EXPECT_EQ(correction, Bytes(c.correction_len, 0xAA));  // nothing written
    }
    Bytes syndrome{0, 1};
    Bytes correction(3, 0xAA);
    ASSERT_TRUE(decode_into_checked(g, syndrome.data(), 2, correction.data(), 3).ok());
    EXPECT_EQ(correction, (Bytes{0, 0, 1}));

    // With a split hyperedge the checked form is verified.
    const UnionFindDecoder split = build(kTriple, std::nullopt, kSplit);
    syndrome = {1, 1, 0};
    correction.assign(4, 0xAA);
    ASSERT_TRUE(decode_into_checked(split, syndrome.data(), 3, correction.data(), 4).ok());
    EXPECT_EQ(correction, (Bytes{0, 1, 1, 0}));
}

TEST(VerifiedDecode, DecodeToVec) {
    const UnionFindDecoder g = build(kChain, 6);
    const Bytes zero{0, 0};
    EXPECT_EQ(decode_to_vec(g, zero.data(), 2), Bytes(6, 0));
    const Bytes one{1, 0};
    EXPECT_EQ(decode_to_vec(g, one.data(), 2), (Bytes{1, 0, 0, 0, 0, 0}));
}

// ============================================================================================
// Union-find stage
// ============================================================================================

TEST(UnionFindStage, WrongLengthsGiveZeros) {
    for (const HyperedgePolicy p : {kReject, kSplit}) {
        const CheckList& checks = p == kReject ? kChain : kTriple;
        const UnionFindDecoder g = build(checks, std::nullopt, p);
        const std::size_t n = g.n_checks, nq = g.n_qubits;

        const Bytes longer(n + 1, 1);
        EXPECT_EQ(uf_stage_decode(g, longer), Bytes(nq, 0));
        Bytes out(nq, 0xAA);
        uf_stage_decode_into(g, longer, out);
        EXPECT_EQ(out, Bytes(nq, 0));

        // A short syndrome is never read past its end.
        auto shorter = std::make_unique<Byte[]>(n - 1);
        std::fill(shorter.get(), shorter.get() + n - 1, Byte{1});
        EXPECT_EQ(uf_stage_decode(g, std::span<const Byte>(shorter.get(), n - 1)), Bytes(nq, 0));

        // A buffer of the wrong size comes back all zero, whatever its length.
        const Bytes syndrome(n, 1);
        Bytes wide(nq + 3, 0xAA);
        uf_stage_decode_into(g, syndrome, wide);
        EXPECT_EQ(wide, Bytes(nq + 3, 0));
        Bytes narrow(nq - 1, 0xAA);
        uf_stage_decode_into(g, syndrome, narrow);
        EXPECT_EQ(narrow, Bytes(nq - 1, 0));
    }
}

TEST(UnionFindStage, ValidLengthsGiveTheDecode) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
        const bool split = trial % 2;
        const UnionFindDecoder g = split ? build(kTriple, std::nullopt, kSplit)
                                         : build(random_graph_code(rng, 2 + static_cast<int>(rng() % 8), 10));
        const Bytes syndrome = random_syndrome(rng, g.n_checks, 0.4);
        const Bytes want = decode_to_vec(g, syndrome.data(), syndrome.size());
        EXPECT_EQ(uf_stage_decode(g, syndrome), want);
        Bytes out(g.n_qubits, 0xAA);
        uf_stage_decode_into(g, syndrome, out);
        EXPECT_EQ(out, want);
    }
}

// ============================================================================================
// Internal errors
// ============================================================================================

/// Exactly-sized heap copies, so that a read or write past either end is caught by ASan.
struct Buffers {
    std::unique_ptr<Byte[]> syndrome, correction;
    Count syndrome_len, correction_len;
    Buffers(const Bytes& s, Count correction_len)
        : syndrome(std::make_unique<Byte[]>(s.size())),
          correction(std::make_unique<Byte[]>(correction_len)),
          syndrome_len(s.size()),
          correction_len(correction_len) {
        std::copy(s.begin(), s.end(), syndrome.get());
    }
};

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

TEST(InternalErrors, VerifiedPreconditions) {
    const UnionFindDecoder g = build(kTriple, std::nullopt, kSplit);
    UnionFindScratch s;
    {
        // Fewer syndrome bytes than checks.
        Buffers b(Bytes{0, 0}, 4);
        EXPECT_THROW(decode_verified(g, b.syndrome.get(), 2, s, b.correction.get(), 4), InternalError);
    }
    {
        // The GF(2) path needs correction_len = n_qubits.
        Buffers b(Bytes{1, 1, 0}, 5);
        EXPECT_THROW(decode_verified(g, b.syndrome.get(), 3, s, b.correction.get(), 5), InternalError);
    }
    {
        // A longer buffer is fine when the union-find answer stands.
        Buffers b(Bytes{1, 1, 1}, 5);
        EXPECT_NO_THROW(decode_verified(g, b.syndrome.get(), 3, s, b.correction.get(), 5));
        EXPECT_EQ(Bytes(b.correction.get(), b.correction.get() + 5), (Bytes{0, 1, 1, 1, 0}));
    }
    {
        // A short syndrome through the one-call form: an internal error, never a read past it.
        Buffers b(Bytes{1, 1}, 0);
        EXPECT_THROW((void)decode_to_vec(g, b.syndrome.get(), 2), InternalError);
    }
    EXPECT_EQ(verified(g, {1, 1, 0}, &s), (Bytes{0, 1, 1, 0}));
}

TEST(InternalErrors, DecodeToVecNeverReadsPastTheSyndrome) {
    const UnionFindDecoder g = build(repetition_code(8));
    for (std::size_t len = 0; len < 8; ++len) {
        for (std::size_t hot = 0; hot < len; ++hot) {
            Bytes syndrome(len, 0);
            syndrome[hot] = 1;
            Buffers b(syndrome, 0);
            try {
                const Bytes c = decode_to_vec(g, b.syndrome.get(), len);
                EXPECT_EQ(c.size(), g.n_qubits);
            } catch (const InternalError&) {
            }
        }
    }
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
