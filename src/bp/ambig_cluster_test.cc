#include "bp/ambig_cluster.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/check_list_test_support.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

AmbiguityClusterDecoder make(CheckList checks, std::optional<Count> n = std::nullopt, double rate = 0.05,
                             double threshold = 0.5, Count max_cluster = 12) {
    Result<AmbiguityClusterDecoder> d = ambig_cluster_decoder_new(std::move(checks), n, rate, threshold, max_cluster);
    EXPECT_TRUE(d.ok()) << d.error();
    return d.take();
}

/// A decoder whose BP runs no iteration and whose prior is 0: every qubit is ambiguous and the
/// hard decision is all zeros, so the cluster stage is reached directly.
AmbiguityClusterDecoder all_ambiguous(CheckList checks, Count max_cluster = 12) {
    AmbiguityClusterDecoder d = make(std::move(checks), std::nullopt, 0.5, 0.5, max_cluster);
    d.max_bp_iterations = 0;
    return d;
}

Bytes decode(const AmbiguityClusterDecoder& d, const Bytes& syndrome, AmbigScratch* keep = nullptr) {
    AmbigScratch local;
    AmbigScratch& s = keep != nullptr ? *keep : local;
    Bytes out(d.n_qubits, 0xEE);
    ambig_cluster_decode(d, syndrome, s, out);
    return out;
}

using test_support::parity;

TEST(AmbigBuild, SlotsSizesAndRates) {
    AmbiguityClusterDecoder d = make({{}});
    EXPECT_EQ(d.n_qubits, 1u);
    EXPECT_EQ(d.n_checks, 1u);
    d = make({{0, 1}, {}, {1, 2, 1}});
    EXPECT_EQ(d.n_qubits, 3u);
    EXPECT_EQ(d.qubit_offsets, (std::vector<Count>{0, 1, 4, 5}));
    ASSERT_EQ(d.qubit_slots.size(), 5u);
    // Qubit 1: check 0 slot 1, check 2 slots 2 and 4.
    EXPECT_EQ(d.qubit_slots[1].check, 0u);
    EXPECT_EQ(d.qubit_slots[1].check_slot, 1u);
    EXPECT_EQ(d.qubit_slots[2].check_slot, 2u);
    EXPECT_EQ(d.qubit_slots[3].check_slot, 4u);
    EXPECT_EQ(d.check_slot_to_qubit_slot, (std::vector<Count>{0, 1, 2, 4, 3}));
    EXPECT_EQ(d.max_bp_iterations, 200u);
    const std::vector<std::pair<double, double>> rates = {
        {0.0, 1e-10}, {-kInf, 1e-10}, {3.0, 0.9999999999}, {kInf, 0.9999999999}, {0.2, 0.2}};
    for (const auto& [given, stored] : rates) EXPECT_EQ(make({{0}}, std::nullopt, given).error_rate, stored);
    EXPECT_TRUE(std::isnan(make({{0}}, std::nullopt, kNaN).error_rate));
}

TEST(AmbigBuild, IdsAtOrAboveAnExplicitQubitCountAreRefused) {
    const std::vector<std::tuple<CheckList, Count, std::string>> cases = {
        {{{0, 5}}, 3, "qubit index 5 in check 0 is out of range for n_qubits 3"},
        {{{0}, {1, 2}, {9}}, 2, "qubit index 2 in check 1 is out of range for n_qubits 2"},
        {{{0}}, 0, "qubit index 0 in check 0 is out of range for n_qubits 0"},
        {{{kInvalidIndex}}, 7, "qubit index 4294967295 in check 0 is out of range for n_qubits 7"},
    };
    for (const auto& [checks, n, message] : cases) {
        Result<AmbiguityClusterDecoder> d = ambig_cluster_decoder_new(checks, n, 0.05, 0.5, 12);
        ASSERT_FALSE(d.ok()) << message;
        EXPECT_EQ(d.error(), message);
    }
    // Empty checks with n_qubits 0 are fine and decode to an empty correction.
    const AmbiguityClusterDecoder empty = make({{}, {}}, Count{0});
    EXPECT_EQ(decode(empty, Bytes{1, 0}), Bytes{});
}

TEST(AmbigDecode, WrongLengthsGiveZeros) {
    const AmbiguityClusterDecoder d = make({{0, 1}, {1, 2}});
    EXPECT_EQ(decode(d, Bytes{1}), Bytes(3, 0));
    AmbigScratch s;
    Bytes out(4, 7);
    ambig_cluster_decode(d, Bytes{1, 0}, s, out);
    EXPECT_EQ(out, Bytes(4, 0));
}

TEST(AmbigDecode, MinSumMessages) {
    // A single-slot check sends ±1e6 (negative for a set bit); two equal smallest inputs give
    // every slot the same magnitude.
    AmbiguityClusterDecoder d = make({{0}, {0, 1, 2}}, std::nullopt, 0.1);
    d.max_bp_iterations = 1;
    AmbigScratch s;
    decode(d, Bytes{1, 0}, &s);
    EXPECT_EQ(s.msg_c2q[0], -1e6);
    const double prior = std::log(0.9 / 0.1);
    EXPECT_EQ(s.msg_c2q[1], prior);
    EXPECT_EQ(s.msg_c2q[2], prior);
    EXPECT_EQ(s.msg_c2q[3], prior);
    decode(d, Bytes{0, 1}, &s);
    EXPECT_EQ(s.msg_c2q[0], 1e6);
    EXPECT_EQ(s.msg_c2q[1], -prior);
}

TEST(AmbigDecode, ByteTwoCountsAsZeroForBpButIsNeverReproduced) {
    const CheckList checks{{0, 1}, {1, 2}, {2, 3}};
    const AmbiguityClusterDecoder d = make(checks, std::nullopt, 0.1, 0.5, 12);
    AmbigScratch a, b;
    const Bytes two = decode(d, Bytes{0, 2, 0}, &a);
    decode(d, Bytes{0, 0, 0}, &b);
    EXPECT_EQ(a.posterior, b.posterior);
    EXPECT_NE(parity(checks, two), (Bytes{0, 2, 0}));
    // The exhaustive search finds nothing valid for a touched byte 2.
    const AmbiguityClusterDecoder flat = all_ambiguous(checks);
    EXPECT_EQ(decode(flat, Bytes{1, 2, 0}), Bytes(4, 0));
}

TEST(AmbigDecode, ValidHardDecisionNeedsNoClusters) {
    const AmbiguityClusterDecoder d = make({{0, 1}, {1, 2}}, std::nullopt, 0.1);
    AmbigScratch s;
    EXPECT_EQ(decode(d, Bytes{1, 1}, &s), (Bytes{0, 1, 0}));
    EXPECT_TRUE(s.clusters.empty());
    EXPECT_TRUE(s.cluster_members.empty());
}

TEST(AmbigDecode, NoAmbiguousQubitReturnsTheHardDecision) {
    // [[0, 1]] with its bit set: both posteriors 0, so the hard decision (zeros) fails.
    for (const double threshold : {0.0, -1.0, kNaN}) {
        const AmbiguityClusterDecoder d = make({{0, 1}}, std::nullopt, 0.1, threshold);
        EXPECT_EQ(decode(d, Bytes{1}), (Bytes{0, 0})) << threshold;
    }
    EXPECT_EQ(decode(make({{0, 1}}, std::nullopt, 0.1, 0.5), Bytes{1}), (Bytes{1, 0}));
    // NaN error rate: NaN posteriors, nothing ambiguous, all zeros.
    EXPECT_EQ(decode(make({{0}, {0, 1}}, std::nullopt, kNaN, kInf), Bytes{1, 0}), (Bytes{0, 0}));
}

TEST(AmbigDecode, SingleQubitClusters) {
    // Qubit 0 alone: flipping satisfies its check. Qubit 1 in two checks that want different
    // parities: no flip helps, it stays.
    const AmbiguityClusterDecoder d = all_ambiguous({{0}, {1}, {1}});
    EXPECT_EQ(decode(d, Bytes{1, 0, 0}), (Bytes{1, 0}));
    EXPECT_EQ(decode(d, Bytes{0, 1, 0}), (Bytes{0, 0}));
}

TEST(AmbigDecode, ClustersInTraversalOrderAndThePathBySize) {
    // Qubit 0 meets 1 and 2 in check 0, 2 meets 3 in check 1; 4 stands alone. The traversal pops
    // the last pushed neighbour first.
    const CheckList checks{{0, 1, 2}, {2, 3}, {4}};
    AmbigScratch s;
    decode(all_ambiguous(checks), Bytes{1, 1, 1}, &s);
    EXPECT_EQ(s.cluster_members, (std::vector<Index>{0, 2, 3, 1, 4}));
    EXPECT_EQ(s.clusters, (std::vector<std::pair<Count, Count>>{{0, 4}, {4, 1}}));
    EXPECT_TRUE(s.gf2_column_order.empty());
    // max_cluster_size 0: every cluster goes to GF(2), members first then the rest ascending.
    AmbigScratch g;
    const Bytes out = decode(all_ambiguous(checks, 0), Bytes{1, 1, 0}, &g);
    EXPECT_EQ(g.gf2_column_order, (std::vector<std::size_t>{0, 2, 3, 1, 4}));
    EXPECT_EQ(parity(checks, out), (Bytes{1, 1, 0}));
}

TEST(AmbigDecode, ExhaustiveSearchFindsALightestFix) {
    // Brute force over every correction of a connected code of up to 12 qubits: the cluster
    // stage (hard decision zeros) must reach the lightest solution.
    std::mt19937_64 rng(20261214);
    for (int trial = 0; trial < 200; ++trial) {
        const Index n = 2 + rng() % 11;
        CheckList checks;
        for (Index q = 0; q + 1 < n; ++q) checks.add(std::vector<Index>{q, q + 1});  // connected
        for (std::size_t extra = rng() % 4; extra > 0; --extra) {
            std::vector<Index> c(1 + rng() % 4);
            for (Index& q : c) q = static_cast<Index>(rng() % n);
            checks.add(c);
        }
        const AmbiguityClusterDecoder d = all_ambiguous(checks);
        Bytes error(n);
        for (Byte& e : error) e = rng() % 3 == 0;
        const Bytes syndrome = parity(checks, error);
        const Bytes out = decode(d, syndrome);
        ASSERT_EQ(parity(checks, out), syndrome) << "trial " << trial;
        unsigned lightest = n + 1;
        for (std::uint32_t e = 0; e < (1u << n); ++e) {
            Bytes c(n);
            for (Index q = 0; q < n; ++q) c[q] = (e >> q) & 1u;
            if (parity(checks, c) == syndrome) lightest = std::min<unsigned>(lightest, std::popcount(e));
        }
        unsigned w = 0;
        for (Byte b : out) w += b;
        ASSERT_EQ(w, lightest) << "trial " << trial;
        // The GF(2) path reproduces as well.
        ASSERT_EQ(parity(checks, decode(all_ambiguous(checks, 0), syndrome)), syndrome);
    }
}

TEST(AmbigDecode, OnlyTheFirstThirtyMembersCanFlip) {
    // Chains in one cluster searched exhaustively, members in chain order. With 40 members a defect
    // pair at the far end needs member 38, which no pattern reaches: nothing changes. With 70
    // members (positions beyond 64 in the touched checks) the fix of qubit 0 is found.
    const auto chain = [](Index n) {
        CheckList checks;
        for (Index q = 0; q + 1 < n; ++q) checks.add(std::vector<Index>{q, q + 1});
        return checks;
    };
    Bytes syndrome(39, 0);
    syndrome[37] = syndrome[38] = 1;
    AmbigScratch s;
    EXPECT_EQ(decode(all_ambiguous(chain(40), 64), syndrome, &s), Bytes(40, 0));
    EXPECT_EQ(s.cluster_members.size(), 40u);
    syndrome.assign(69, 0);
    syndrome[0] = 1;
    Bytes expected(70, 0);
    expected[0] = 1;
    EXPECT_EQ(decode(all_ambiguous(chain(70), 100), syndrome), expected);
}

TEST(AmbigDecode, BatchEqualsRowByRowAndReuseChangesNothing) {
    std::mt19937_64 rng(4);
    CheckList checks;
    for (Index c = 0; c < 12; ++c) {
        std::vector<Index> ids(2 + rng() % 3);
        for (Index& q : ids) q = static_cast<Index>(rng() % 20);
        checks.add(ids);
    }
    const AmbiguityClusterDecoder d = make(checks, Count{20}, 0.08, 1.0, 3);
    const Count rows = 40;
    Bytes syndromes(rows * 12);
    for (Byte& b : syndromes) b = rng() % 2;
    Bytes batch(rows * 20, 0xEE);
    ambig_cluster_batch_decode(d, syndromes, rows, batch);
    AmbigScratch reused;
    for (Count i = 0; i < rows; ++i) {
        const Bytes row(syndromes.begin() + i * 12, syndromes.begin() + (i + 1) * 12);
        const Bytes fresh = decode(d, row);
        EXPECT_EQ(Bytes(batch.begin() + i * 20, batch.begin() + (i + 1) * 20), fresh) << i;
        EXPECT_EQ(decode(d, row, &reused), fresh) << i;
    }
    EXPECT_THROW(ambig_cluster_batch_decode(d, Bytes(5), 1, batch), InternalError);
}

TEST(AmbigDecode, QubitsWhoseColumnIsZeroAreNeverSet) {
    // A qubit that every check listing it lists an even number of times changes no check:
    // neither the hard decision nor a repair may set it. Small codes through both repairs
    // (clusters of up to 12: every pattern; of up to 0: the GF(2) solve) and at thresholds that
    // leave the hard decision alone or make every qubit ambiguous, then many decodes of the
    // [[72, 12, 6]] bivariate-bicycle code with a 73rd qubit that checks 0 and 15 list twice.
    const CheckList small_a{{0, 3, 4, 7, 8, 8}, {1, 2, 6}, {4}, {0, 1, 3, 5, 6, 7}, {5}, {2}};
    const CheckList small_b{{0, 4, 4}, {1}, {2, 2}, {3, 3}, {4, 4, 1, 2}};
    const CheckList bicycle = test_support::bivariate_bicycle_72_with_zero_column();
    std::mt19937_64 rng(73);
    std::bernoulli_distribution flip(0.05);
    struct Case {
        const CheckList* checks;
        std::vector<Bytes> syndromes;
    };
    std::vector<Case> cases = {{&small_a, {{0, 1, 1, 0, 0, 0}, {1, 0, 1, 1, 0, 1}}},
                               {&small_b, {{1, 1, 0, 0, 1}, {0, 1, 0, 0, 1}}},
                               {&bicycle, {}}};
    for (int shot = 0; shot < 400; ++shot) {
        Bytes error(73, 0);
        for (Index q = 0; q < 72; ++q) error[q] = flip(rng);
        cases[2].syndromes.push_back(parity(bicycle, error));
    }
    for (const Case& c : cases) {
        for (const double threshold : {0.5, 1e9}) {
            for (const Count max_cluster : {12, 0}) {
                const AmbiguityClusterDecoder d = make(*c.checks, std::nullopt, 0.05, threshold, max_cluster);
                Count set = 0;
                for (const Bytes& syndrome : c.syndromes) {
                    const Bytes correction = decode(d, syndrome);
                    for (Count q = 0; q < d.n_qubits; ++q) set += d.zero_column[q] & correction[q];
                }
                EXPECT_EQ(set, 0u) << d.n_qubits << " qubits, threshold " << threshold << ", clusters of up to "
                                   << max_cluster;
            }
        }
    }
}

}  // namespace
}  // namespace tarvex
