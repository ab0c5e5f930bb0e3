/*
 * Checks the graph builder and set_qubit_weights against hand-worked graphs and exact messages.
 * The graph tests pin the edge order, the incident lists, which message every builder reports
 * first, the hyperedge split with its kept checks, edgeless and self-loop qubits, the 32-bit edge
 * limit, and a randomized comparison with a direct construction. The weight tests pin the growth
 * lengths and show that a failed call leaves the graph as it was. The layouts below show kChain as
 * checks {0,1},{1,2}, and kTriple as qubit 0 in three checks, with qubits 1, 2, 3 each alone in
 * checks 0, 1, 2.
 */
#include "union_find/decoding_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Two graph tests decode, to show that qubits without an edge stay out of a correction.
#include "union_find/uf_core.h"
#include "union_find/uf_test_support.h"

namespace tarvex {
namespace {

using namespace uf_test;  // NOLINT(google-build-using-namespace): shared test helpers

// ============================================================================================
// Decoding graph
// ============================================================================================

TEST(DecodingGraph, LayoutOfTwoChecks) {
    const UnionFindDecoder g = build(kChain);
    EXPECT_EQ(g.n_checks, 2u);
    EXPECT_EQ(g.n_qubits, 3u);
    EXPECT_EQ(g.n_nodes, 3u);
    // Qubit 0 lies only in check 0, so its edge goes to boundary node 2. Qubit 1 joins checks 0
    // and 1. Qubit 2 lies only in check 1, so it also goes to the boundary.
    EXPECT_EQ(g.edges, (std::vector<DecodingEdge>{{0, 2, 0}, {0, 1, 1}, {1, 2, 2}}));
    // Every node has two incident edges, so six entries in all, twice the three edges.
    EXPECT_EQ(g.node_offsets, (std::vector<Index>{0, 2, 4, 6}));
    // Node 0 lists edges 0 and 1, node 1 lists edges 1 and 2, and boundary node 2 lists edges 0
    // and 2, each list ascending.
    EXPECT_EQ(g.node_edges, (std::vector<Index>{0, 1, 1, 2, 0, 2}));
    EXPECT_FALSE(g.verify_checks.has_value());
    EXPECT_FALSE(g.weighted());
}

// The order of the checks is: empty list, then any empty check, then kInvalidIndex, then the
// n_qubits range. An empty check wins even when an invalid id is listed in an earlier check. The
// range message names the largest id (9), not the first out-of-range id met (3).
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
        // Validation runs before the policy is consulted, so both policies must give the same
        // message.
        for (const HyperedgePolicy p : {kReject, kSplit}) {
            Result<UnionFindDecoder> r = build_decoding_graph(c.checks, c.n_qubits, p);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.message);
        }
        // The owning builders take the checks by value, so each call gets its own copy of
        // c.checks.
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
    // Qubit 0 of kTriple lies in three checks, so Reject refuses it.
    Result<UnionFindDecoder> r = build_decoding_graph(kTriple, std::nullopt, kReject);
    ASSERT_FALSE(r.ok());
    // The message must match byte for byte, including the qubit and its listing count.
    EXPECT_EQ(r.error(), expected);
    Result<UnionFindDecoder> owned = union_find_decoder_new(kTriple, std::nullopt);
    ASSERT_FALSE(owned.ok());
    EXPECT_EQ(owned.error(), expected);

    struct Case {
        CheckList checks;
        std::string line;
    };
    // The counts are scanned by ascending qubit id, so qubit 1 (3 listings) is named before qubit
    // 5 (4 listings), although 5 is listed first.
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
        // Matching the line between its newlines keeps "3" from also matching a longer count.
        EXPECT_NE(h.error().find("\n" + c.line + "\n"), std::string::npos) << h.error();
    }
}

TEST(DecodingGraph, BestEffortVerifiedSplitsPairwise) {
    const UnionFindDecoder g = build(kTriple, std::nullopt, kSplit);
    // Qubit 0's listings in checks 0, 1, 2 give the pairs (0,1), (0,2), (1,2). Qubits 1 to 3 then
    // go to boundary node 3.
    EXPECT_EQ(g.edges, (std::vector<DecodingEdge>{{0, 1, 0}, {0, 2, 0}, {1, 2, 0}, {0, 3, 1}, {1, 3, 2}, {2, 3, 3}}));
    ASSERT_TRUE(g.verify_checks.has_value());
    EXPECT_EQ(*g.verify_checks, kTriple);
    EXPECT_EQ(g.node_offsets, (std::vector<Index>{0, 3, 6, 9, 12}));
    // Node 0 holds edges 0, 1 and 3. Nodes 1 and 2 hold their two pair edges and their own
    // boundary edge. The boundary holds edges 3, 4 and 5.
    EXPECT_EQ(g.node_edges, (std::vector<Index>{0, 1, 3, 0, 2, 4, 1, 2, 5, 3, 4, 5}));

    // Repeated listings take part in the pairs, including pairs of the same check.
    const UnionFindDecoder rep = build(CheckList{{1, 0, 0}, {0}}, std::nullopt, kSplit);
    // Qubit 0's listings are checks [0, 0, 1], so its pairs are (0,0), (0,1) and (0,1). Qubit 1,
    // alone in check 0, goes to boundary node 2.
    EXPECT_EQ(rep.edges, (std::vector<DecodingEdge>{{0, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 2, 1}}));
    // The checks are kept exactly as given, repeats included.
    EXPECT_EQ(*rep.verify_checks, (CheckList{{1, 0, 0}, {0}}));

    // Nothing to split: no copy is kept, under either policy and through every builder.
    EXPECT_FALSE(build(kChain, std::nullopt, kSplit).verify_checks.has_value());
    // The owning builder moves its own copy into verify_checks and yields the same edges as the
    // borrowing build.
    Result<UnionFindDecoder> owned = union_find_decoder_with_policy(kTriple, std::nullopt, kSplit);
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ(owned.value().edges, g.edges);
    EXPECT_EQ(*owned.value().verify_checks, kTriple);
}

TEST(DecodingGraph, SelfLoopAndExtraQubits) {
    // Qubit 0 listed twice in one check counts as two listings, which gives a self-loop on node 0.
    const UnionFindDecoder loop = build(CheckList{{0, 0}});
    EXPECT_EQ(loop.edges, (std::vector<DecodingEdge>{{0, 0, 0}}));
    // Node 0 lists the loop twice; boundary node 1 lists nothing.
    EXPECT_EQ(loop.node_offsets, (std::vector<Index>{0, 2, 2}));
    EXPECT_EQ(loop.node_edges, (std::vector<Index>{0, 0}));

    // The given n_qubits of 10 is kept even though only qubits 0 and 1 are listed.
    const UnionFindDecoder wide = build(CheckList{{0, 1}}, 10);
    EXPECT_EQ(wide.n_qubits, 10u);
    EXPECT_EQ(wide.edges, (std::vector<DecodingEdge>{{0, 1, 0}, {0, 1, 1}}));
    // Qubits without an edge are never part of a correction.
    const Bytes c = decode(wide, {1});
    // The correction covers all 10 qubits, yet only an edge-carrying qubit (here 0) is set.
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
    // The per-qubit lists are sized by the largest listed id (2), not by the given count.
    const UnionFindDecoder g = build(CheckList{{0, 1}, {1, 2}}, huge);
    EXPECT_EQ(g.n_qubits, huge);
    EXPECT_EQ(g.edges.size(), 3u);
    UnionFindScratch s;
    Bytes syndrome{1, 1};
    Bytes correction(3, 0);
    // The syndrome flags checks 0 and 1, which edge 1 (qubit 1) joins, and the buffer needs only 3
    // entries.
    decode_into(g, syndrome.data(), 2, s, correction.data(), correction.size());
    EXPECT_EQ(correction, (Bytes{0, 1, 0}));
    UnionFindDecoder copy = g;
    const Status st = set_qubit_weights(copy, std::vector<double>{1, 1, 1});
    // The weight list must have n_qubits entries, so 3 weights fail against 2^40.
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
    // The count of 65537 · 65536 / 2 exceeds kMaxEdges while it is being added up, so the throw
    // comes before any edge is stored.
    EXPECT_THROW((void)build_decoding_graph(checks, std::nullopt, kSplit), std::bad_alloc);
    // Under Reject the hyperedge message comes first.
    Result<UnionFindDecoder> r = build_decoding_graph(checks, std::nullopt, kReject);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Qubit 0 participates in 65537 checks"), std::string::npos);
}

TEST(DecodingGraph, RandomCodesMatchDirectConstruction) {
    // A fixed seed makes every trial reproducible.
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 200; ++trial) {
        const int n_checks = 1 + static_cast<int>(rng() % 12);
        const int n_qubits = 1 + static_cast<int>(rng() % 20);
        // Some qubits in up to four checks, to exercise the split as well.
        std::vector<std::vector<Index>> nested(n_checks);
        for (int q = 0; q < n_qubits; ++q) {
            const int k = static_cast<int>(rng() % 5);
            // Each qubit gets 0 to 4 listings in random checks, possibly the same check twice,
            // which gives self-loops and split pairs.
            for (int i = 0; i < k; ++i) nested[rng() % n_checks].push_back(static_cast<Index>(q));
        }
        for (auto& c : nested) {
            // An empty check gets id n_qubits so that the builder accepts it. When several checks
            // are empty, that id can itself become a hyperedge.
            if (c.empty()) c.push_back(static_cast<Index>(n_qubits));
            // The order inside a check does not matter: the builder orders each qubit's checks by
            // check index.
            std::shuffle(c.begin(), c.end(), rng);
        }
        const CheckList checks = CheckList::from_nested(nested);

        // Expected edges straight from the definition.
        Index max_id = 0;
        for (const Index id : checks.ids) max_id = std::max(max_id, id);
        std::vector<std::vector<Index>> lists(max_id + 1);
        for (std::size_t c = 0; c < checks.size(); ++c) {
            // Filling check by check, with repeats kept, gives the same per-qubit check order the
            // builder uses.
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
        // Reject must fail exactly when some qubit has more than two listings.
        EXPECT_EQ(build_decoding_graph(checks, std::nullopt, kReject).ok(), !hyper);

        // Incident lists: each edge at both ends, ascending per node.
        ASSERT_EQ(g.node_offsets.size(), g.n_nodes + 1);
        ASSERT_EQ(g.node_edges.size(), 2 * g.edges.size());
        for (Index v = 0; v < g.n_nodes; ++v) {
            std::vector<Index> want;
            for (Index e = 0; e < g.edges.size(); ++e) {
                if (g.edges[e].a == v) want.push_back(e);
                // A self-loop has a == b == v, so it is pushed twice, matching its double entry.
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
    // In the first case, wmin is 1. Weight 3 gives 2 · 3 = 6. Weights 0 and -2 are raised to wmin,
    // which gives 2. In the second case, 1 / 1e-9 · 2 exceeds 4096, so it is clamped.
    const std::vector<Case> cases = {
        {four, {1, 3, 0, -2}, {2, 6, 2, 2}},
        {CheckList{{0}, {1}}, {1e-9, 1}, {2, 4096}},
        {four, {0.7, 0.7, 0.7, 0.7}, {2, 2, 2, 2}},
        {CheckList{{0}, {1}}, {1, 1e300}, {2, 4096}},  // overflows to inf in double, clamped
        {CheckList{{0}, {1}}, {1e-300, 1e300}, {2, 4096}},
        // The heaviest finite weights keep their ratios: 2 · 1.5e308 overflows, 2 · 1.5 does not.
        {CheckList{{0}, {1}}, {1e308, 1.5e308}, {2, 3}},
        // Computed in double, then rounded: float arithmetic would give 9.81250095.
        {CheckList{{0}, {1}}, {0.32, 1.57}, {2, 9.8125f}},
        // wmin comes from edge-carrying qubits only: qubit 1 has no edge.
        {CheckList{{0}, {2}}, {2, 0.01, 4}, {2, 4}},
        // Edge order, not qubit order: a split qubit carries its length on every pair.
        {CheckList{{0, 1}, {0}, {0}}, {3, 1}, {6, 6, 6, 2}},
    };
    for (const Case& c : cases) {
        // Passing the weight count as n_qubits makes the lengths match even where a qubit has no
        // edge. The split policy lets the hyperedge case build.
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
        // n_qubits 4 on kChain leaves qubit 3 without an edge.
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

        // The weighted builder returns the weight message unchanged after a successful build.
        Result<UnionFindDecoder> r = union_find_decoder_weighted(kChain, 4, c.weights, kReject);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(QubitWeights, ReplaceAndWeightedBuilder) {
    UnionFindDecoder g = build(kChain);
    ASSERT_TRUE(set_qubit_weights(g, std::vector<double>{5, 1, 1}).ok());
    // wmin is 1, so weight 5 gives 10 and the others give 2; the second call replaces the whole
    // vector.
    EXPECT_EQ(*g.growth, (std::vector<Length>{10, 2, 2}));
    ASSERT_TRUE(set_qubit_weights(g, std::vector<double>{1, 5, 1}).ok());
    EXPECT_EQ(*g.growth, (std::vector<Length>{2, 10, 2}));

    Result<UnionFindDecoder> r =
        union_find_decoder_weighted(kTriple, std::nullopt, std::vector<double>{1, 2, 3, 4}, kSplit);
    ASSERT_TRUE(r.ok()) << r.error();
    // Qubit 0's three pair edges all carry weight 1, which gives 2. Qubits 1, 2, 3 give 4, 6, 8.
    EXPECT_EQ(*r.value().growth, (std::vector<Length>{2, 2, 2, 4, 6, 8}));
    EXPECT_TRUE(r.value().verify_checks.has_value());
    // The hyperedge message still wins under Reject.
    Result<UnionFindDecoder> h = union_find_decoder_weighted(kTriple, std::nullopt, std::vector<double>{1}, kReject);
    ASSERT_FALSE(h.ok());
    EXPECT_NE(h.error().find("hyperedge"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
