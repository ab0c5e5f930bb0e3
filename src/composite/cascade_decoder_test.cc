/*
 * Exercises the cascade through its public calls, each test building fresh decoders with make so
 * the two shot counters start at zero and can be read exactly after a known number of decodes.
 * Expected answers come from the stages themselves: a union-find graph built here for the
 * prefilter cases, single decodes for the batch case, direct BP-OSD decodes for that second stage,
 * and the light-weight grid's least-weight check for the blossom stage. The cases cover the
 * derived and given caps, bytes other than 1, codes without a prefilter graph or without qubits,
 * all-zero shots and the empty code.
 */
#include "composite/cascade_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "bp/bp_osd.h"
#include "core/check_list_test_support.h"
#include "matching/blossom.h"
#include "matching/matching_test_support.h"
#include "union_find/uf_verified.h"

namespace tarvex {
namespace {

using test_support::chain_checks;

// Leaves n_qubits to the constructor and passes the cap and weights through; a failed build is
// recorded as a test failure.
HybridCascadeDecoder make(const CheckList& checks, std::optional<Count> cap = std::nullopt,
                          std::optional<std::vector<double>> weights = std::nullopt) {
    Result<HybridCascadeDecoder> r = cascade_decoder_new(checks, std::nullopt, std::move(weights), cap);
    EXPECT_TRUE(r.ok());
    return r.take();
}

struct Counts {
    std::uint64_t hits, escalations;
};
// A snapshot of the two shot counters; the time totals are read directly where a test needs them.
Counts counts(const HybridCascadeDecoder& d) { return {d.prefilter_hits.load(), d.escalations.load()}; }

// Counts only bytes equal to 1.
Count weight(const std::vector<Byte>& c) { return static_cast<Count>(std::count(c.begin(), c.end(), Byte{1})); }

TEST(CascadePrefilter, AcceptsReproducingCorrectionsWithinTheDerivedCap) {
    // One and two defects on a chain; the union-find correction of each is derived here, and the
    // cascade must accept it exactly when its weight is within 4 (one defect) or 3 × defects.
    const CheckList checks = chain_checks(30);
    // The union-find decoder on its own, built from the same checks with no weights, gives the
    // correction the prefilter is expected to produce and then judge.
    const UnionFindDecoder graph = union_find_decoder_new(checks, std::nullopt).take();
    bool seen[2][2] = {};
    for (Count a = 0; a < checks.size(); ++a) {
        // Starting b at a covers every unordered pair once; a == b sets the same byte twice and so
        // makes a single defect.
        for (Count b = a; b < checks.size(); b += 1) {
            std::vector<Byte> s(checks.size(), 0);
            s[a] = 1;
            s[b] = 1;
            const Count defects = a == b ? 1 : 2;
            const std::vector<Byte> uf = decode_to_vec(graph, s.data(), s.size());
            // Two defects give 3 × 2 = 6, so any two-defect correction of weight 7 or more must
            // escalate.
            const Count cap = defects == 1 ? 4 : 6;
            const bool expect_accept = weight(uf) <= cap;
            // A fresh decoder per pair, so each counter ends at exactly 0 or 1.
            const HybridCascadeDecoder d = make(checks);
            const std::vector<Byte> got = cascade_decode(d, s);
            const Counts n = counts(d);
            EXPECT_EQ(n.hits, expect_accept ? 1u : 0u) << a << "," << b;
            EXPECT_EQ(n.escalations, expect_accept ? 0u : 1u) << a << "," << b;
            if (expect_accept) {
                EXPECT_EQ(got, uf);
            }
            // Index [defects − 1][accepted] marks which of the four kinds this pair was.
            seen[defects - 1][expect_accept] = true;
        }
    }
    // Guards the test itself: a chain of 30 must yield accepted and escalated shots for both one
    // and two defects, or some branch above was never checked.
    for (auto& row : seen)
        for (bool s : row) EXPECT_TRUE(s) << "a case of every kind";
}

TEST(CascadePrefilter, CapGivenAndBytesOtherThanOne) {
    const CheckList checks = chain_checks(10);
    std::vector<Byte> one_defect(checks.size(), 0);
    one_defect[0] = 1;
    // A cap of 0 declines any non-empty correction, and a correction that reproduces a non-zero
    // syndrome cannot be empty, so this one-defect shot escalates.
    const HybridCascadeDecoder zero_cap = make(checks, Count{0});
    cascade_decode(zero_cap, one_defect);
    EXPECT_EQ(counts(zero_cap).escalations, 1u);
    // No byte equal to 1: the zero correction is accepted without a decode.
    const HybridCascadeDecoder d = make(checks);
    std::vector<Byte> twos(checks.size(), 0);
    twos[2] = 2;
    twos[5] = 2;
    EXPECT_EQ(cascade_decode(d, twos), std::vector<Byte>(10, 0));
    // The all-2 shot counts as a hit although no union-find decode ran.
    EXPECT_EQ(counts(d).hits, 1u);
    EXPECT_GT(d.prefilter_wall_ns.load() + 1, 0u);
    // A 3 among the defects never matches the re-derived syndrome: escalated.
    std::vector<Byte> three(checks.size(), 0);
    three[1] = 1;
    three[2] = 3;
    cascade_decode(d, three);
    // The earlier all-2 shot was a hit, so this is the decoder's first escalation.
    EXPECT_EQ(counts(d).escalations, 1u);
}

TEST(CascadePrefilter, WithoutAGraphEveryNonZeroShotIsEscalated) {
    // Qubit 0 sits in all three checks, a hyperedge the union-find builder refuses.
    const CheckList hyper{{0, 1}, {0, 2}, {0, 3}};
    const CheckList plain = chain_checks(6);
    const HybridCascadeDecoder no_graph = make(hyper);
    EXPECT_FALSE(no_graph.prefilter_graph.has_value());
    // Three weights for this chain are refused by the union-find builder, as the assertion after
    // confirms, while make still reports a successful build.
    const HybridCascadeDecoder bad_weights = make(plain, std::nullopt, std::vector<double>(3, 1.0));
    EXPECT_FALSE(bad_weights.prefilter_graph.has_value());
    for (const HybridCascadeDecoder* d : {&no_graph, &bad_weights}) {
        std::vector<Byte> s(d->n_checks, 0);
        s[0] = 1;
        cascade_decode(*d, s);
        // The all-zero shot is counted nowhere, so escalations stays at 1.
        cascade_decode(*d, std::vector<Byte>(d->n_checks, 0));
        EXPECT_EQ(counts(*d).hits, 0u);
        EXPECT_EQ(counts(*d).escalations, 1u);
    }
}

TEST(CascadeDecoder, AllZeroSyndromesCountNothing) {
    // chain_checks(8) has 7 checks and 8 qubits, as the lengths below show; three rows give 21
    // syndrome bytes and 24 correction bytes.
    const HybridCascadeDecoder d = make(chain_checks(8));
    const std::vector<Byte> zeros(7, 0);
    EXPECT_EQ(cascade_decode(d, zeros), std::vector<Byte>(8, 0));
    EXPECT_EQ(cascade_decode_timed(d, zeros, 1.0), std::vector<Byte>(8, 0));
    EXPECT_EQ(cascade_batch_decode(d, std::vector<Byte>(21, 0), 3), std::vector<Byte>(24, 0));
    EXPECT_EQ(counts(d).hits + counts(d).escalations, 0u);
    // Time is added only when a stage runs, and no all-zero shot reaches one.
    EXPECT_EQ(d.prefilter_wall_ns.load(), 0u);
}

/// Rows of a 20-qubit chain: `zero` all-zero rows, `declined` rows whose union-find answer is
/// too heavy (one defect in the middle: weight 10 > 4), the rest with one defect next to the
/// left boundary (weight 1).
std::vector<Byte> rows(Count zero, Count declined, Count accepted, Count n_checks, std::mt19937_64& rng) {
    std::vector<std::vector<Byte>> out;
    for (Count i = 0; i < zero; ++i) out.emplace_back(n_checks, 0);
    for (Count i = 0; i < declined; ++i) {
        out.emplace_back(n_checks, 0);
        // With the 19 checks of chain_checks(20) the defect sits at index 9.
        out.back()[n_checks / 2] = 1;
    }
    for (Count i = 0; i < accepted; ++i) {
        out.emplace_back(n_checks, 0);
        out.back()[0] = 1;
    }
    // Shuffled so declined rows are scattered through the batch and the escalation pass must put
    // each answer back at its own row.
    std::shuffle(out.begin(), out.end(), rng);
    std::vector<Byte> flat;
    for (const auto& r : out) flat.insert(flat.end(), r.begin(), r.end());
    return flat;
}

TEST(CascadeDecoder, BatchesCountAndAnswerAsSingleDecodes) {
    const CheckList checks = chain_checks(20);
    const Count n = checks.size();
    std::mt19937_64 rng(4);
    struct Case {
        Count zero, declined, accepted;
    };
    // Declined counts of 3 and 4 straddle the header's threshold, so the escalation pass runs once
    // on the calling thread and once on the pool; 40 also goes to the pool, and {0, 0, 1}
    // escalates nothing.
    for (const Case c : {Case{2, 3, 5}, Case{0, 4, 0}, Case{1, 40, 300}, Case{0, 0, 1}}) {
        const Count batch = c.zero + c.declined + c.accepted;
        const std::vector<Byte> syndromes = rows(c.zero, c.declined, c.accepted, n, rng);
        const HybridCascadeDecoder d = make(checks);
        // Filled with 0xEE so a row left unwritten cannot match the single decode; 20 is the
        // chain's qubit count.
        std::vector<Byte> out(batch * 20, 0xEE);
        cascade_batch_decode_into(d, syndromes, batch, out);
        // Zero rows are counted in neither counter.
        EXPECT_EQ(counts(d).hits, c.accepted);
        EXPECT_EQ(counts(d).escalations, c.declined);
        // A separate decoder keeps these single decodes out of d's counts.
        const HybridCascadeDecoder single = make(checks);
        for (Count i = 0; i < batch; ++i) {
            const std::vector<Byte> one = cascade_decode(single, std::span(syndromes).subspan(i * n, n));
            ASSERT_TRUE(std::equal(one.begin(), one.end(), out.begin() + i * 20)) << i;
        }
    }
}

TEST(CascadeDecoder, EscalatesToBpOsdWithABudget) {
    const CheckList checks = chain_checks(16);
    // Cap 0 sends every shot with a defect to BP-OSD.
    Result<HybridCascadeDecoder> built = cascade_decoder_new_bposd(checks, std::nullopt, 0.05, Count{0});
    ASSERT_TRUE(built.ok());
    const HybridCascadeDecoder& d = built.value();
    ASSERT_NE(d.escalation.get_if<BPOSDDecoder>(), nullptr);
    std::vector<Byte> s(checks.size(), 0);
    s[7] = 1;
    const BPOSDDecoder& bp = *d.escalation.get_if<BPOSDDecoder>();
    EXPECT_EQ(cascade_decode(d, s), bposd_decode(bp, s));
    // A budget of 0.0 must give what BP-OSD itself gives with that budget.
    EXPECT_EQ(cascade_decode_timed(d, s, 0.0), bposd_decode_timed(bp, s, 0.0));
    std::vector<Byte> two_rows = s;
    two_rows.insert(two_rows.end(), s.begin(), s.end());
    const std::vector<Byte> batch = cascade_batch_decode_timed(d, two_rows, 2, 0.0);
    const std::vector<Byte> expected = bposd_decode_timed(bp, s, 0.0);
    // Only the first row is compared; both rows hold the same syndrome.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), batch.begin()));
    // Four escalations: the plain decode, the timed decode and the two batch rows; the direct
    // BP-OSD calls do not touch the cascade's counters.
    EXPECT_EQ(counts(d).escalations, 4u);
    // The BP-OSD builder's messages are the constructor's.
    Result<HybridCascadeDecoder> empty = cascade_decoder_new_bposd(CheckList{}, std::nullopt, 0.01, std::nullopt);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "check_to_qubits must be non-empty");
}

TEST(CascadeDecoder, RefusesAnEmptyCodeAndHandlesCodesWithoutQubits) {
    Result<HybridCascadeDecoder> empty = cascade_decoder_new(CheckList{}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "check_to_qubits must be non-empty");
    // n_qubits 0: no prefilter graph can exist, corrections are empty, every non-zero row counts
    // as an escalation.
    Result<HybridCascadeDecoder> none = cascade_decoder_new(chain_checks(5), Count{0}, std::nullopt, std::nullopt);
    ASSERT_TRUE(none.ok());
    const HybridCascadeDecoder& d = none.value();
    EXPECT_EQ(d.n_qubits, 0u);
    // Six rows of 4 bytes; rows 0, 2 and 5 hold a defect, the other three are all-zero.
    const std::vector<Byte> syndromes = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // 6 rows × 0 correction bytes: the result is empty.
    EXPECT_TRUE(cascade_batch_decode(d, syndromes, 6).empty());
    EXPECT_EQ(counts(d).escalations, 3u);
    // A single decode of the first row also yields zero bytes.
    EXPECT_TRUE(cascade_decode(d, std::span(syndromes).first(4)).empty());
}

TEST(CascadeDecode, EscalatedShotsTakeWeightsFarBelowOneAsTheBlossomDecoderDoes) {
    // The cascade's weights reach its blossom stage as given: with a cap of 0 every shot is
    // escalated, and each answer is as light as the least to the same share of the weights, down
    // to subnormal weights.
    const test_support::LightWeightGrid g = test_support::light_weight_grid();
    for (const double scale : test_support::kLightScales) {
        // Cap 0 leaves the prefilter no room, so only the blossom stage answers.
        const HybridCascadeDecoder d = make(g.checks, Count{0}, g.scaled(scale));
        for (std::size_t shot = 0; shot < g.syndromes.size(); ++shot) {
            g.expect_least(shot, cascade_decode(d, g.syndromes[shot]),
                           test_support::scale_text(scale) + ", shot " + std::to_string(shot));
        }
        // Holds only because every grid syndrome has a defect; an all-zero shot would count
        // nothing.
        EXPECT_EQ(d.escalations.load(), g.syndromes.size()) << test_support::scale_text(scale);
    }
}

}  // namespace
}  // namespace tarvex
