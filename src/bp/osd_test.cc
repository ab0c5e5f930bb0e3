#include "bp/osd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "core/check_list_test_support.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
using Doubles = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

BPOSDDecoder make(CheckList checks, Count osd_order = 0, std::optional<Count> n = std::nullopt) {
    Result<BPOSDDecoder> d = bposd_decoder_new(std::move(checks), n, 0.1, BpMethod::kExact, osd_order);
    EXPECT_TRUE(d.ok()) << d.error();
    return d.take();
}

using test_support::parity;

unsigned weight(const Bytes& c) {
    unsigned w = 0;
    for (Byte b : c) w += b;
    return w;
}

struct OsdRun {
    Bytes out;
    BpWorkspace w;
};

OsdRun osd(const BPOSDDecoder& d, const Doubles& posterior, const Bytes& syndrome,
           OsdSweep sweep = OsdSweep::kReduced) {
    OsdRun r;
    bp_workspace_reset(r.w, d);
    r.out.assign(d.n_qubits, 0xEE);
    osd_decode(d, posterior, syndrome, r.w, r.out, sweep);
    return r;
}

TEST(Osd, ReliabilityKeys) {
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {0.0000004, 0},
        {0.0000005, 1},
        {0.0000006, 1},
        {-0.0000025, 3},
        {-0.0, 0},
        {kNaN, 0},
        {1.5, 1500000},
        {-2.4999994, 2499999},
        {kInf, std::numeric_limits<std::int64_t>::max()},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {1e12, 1000000000000000000},
    };
    for (const auto& [p, key] : cases) EXPECT_EQ(reliability_key(p), key) << p;
}

TEST(Osd, SweepPlan) {
    const std::vector<std::tuple<Count, Count, Count, Count>> cases = {
        // free columns, W, candidates, largest subset
        {100, 1, 6, 1},   {100, 2, 6, 2}, {100, 3, 6, 3},         {100, 4, 8, 4},
        {100, 20, 40, 8}, {4, 3, 4, 3},   {30, ~Count{0}, 30, 8},
    };
    for (const auto& [n, w, candidates, size] : cases) {
        const OsdSweepPlan plan = osd_sweep_plan(n, w);
        EXPECT_EQ(plan.candidates, candidates) << n << " " << w;
        EXPECT_EQ(plan.max_size, size) << n << " " << w;
    }
}

TEST(Osd, EarlyAcceptanceUpToFourDefectsPlusEight) {
    // A chain of 9 qubits: with a zero syndrome the all-ones hard decision is a codeword of
    // weight 9 = 4·0 + 8 + 1; on a chain of 13, one defect and 12 flips are exactly 4·1 + 8.
    const BPOSDDecoder chain9 = make({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}});
    OsdRun r = osd(chain9, Doubles(9, -1.0), Bytes(8, 0));
    EXPECT_EQ(r.out, Bytes(9, 1));           // OSD-0 with the hard decision preferred gives it back
    EXPECT_EQ(r.w.column_order.size(), 9u);  // it was not taken early
    CheckList chain13;
    for (Index q = 0; q + 1 < 13; ++q) chain13.add(std::vector<Index>{q, q + 1});
    const BPOSDDecoder d13 = make(chain13);
    Doubles posterior(13, -1.0);
    posterior[0] = 1.0;  // hard decision: qubits 1..12, weight 12; syndrome: check 0 alone
    Bytes hd(13, 1);
    hd[0] = 0;
    const Bytes syndrome = parity(chain13, hd);
    ASSERT_EQ(weight(syndrome), 1u);
    r = osd(d13, posterior, syndrome);
    EXPECT_EQ(r.out, hd);
    EXPECT_TRUE(r.w.column_order.empty());
    // A zero syndrome with positive posteriors: zeros at once.
    r = osd(chain9, Doubles(9, 2.0), Bytes(8, 0));
    EXPECT_EQ(r.out, Bytes(9, 0));
    EXPECT_TRUE(r.w.column_order.empty());
}

TEST(Osd, EqualReliabilitiesPutLargerQubitsFirst) {
    const BPOSDDecoder d = make({{0, 1, 2, 3, 4}});
    const OsdRun r = osd(d, Doubles(5, 0.5), Bytes{1});
    EXPECT_EQ(r.w.column_order, (std::vector<std::size_t>{4, 3, 2, 1, 0}));
    // Keys first: 0.0000005 and 0.0000006 tie at 1, the larger index first.
    const OsdRun s = osd(d, Doubles{0.3, 0.0000006, 0.0000005, -0.0000004, 0.2}, Bytes{0});
    EXPECT_EQ(s.w.column_order, (std::vector<std::size_t>{3, 2, 1, 4, 0}));
}

TEST(Osd, OnlyBitZeroOfTheSyndromeCounts) {
    std::mt19937_64 rng(8);
    const BPOSDDecoder d = make({{0, 1, 2}, {2, 3}, {3, 4, 5}, {5, 0}}, 3);
    for (int trial = 0; trial < 20; ++trial) {
        Doubles p(6);
        for (double& x : p) x = std::uniform_real_distribution<double>(-2, 2)(rng);
        Bytes bits(4), bytes(4);
        for (int c = 0; c < 4; ++c) {
            bits[c] = rng() % 2;
            bytes[c] = static_cast<Byte>(bits[c] + 2 * (rng() % 2));  // 0, 1, 2 or 3
        }
        EXPECT_EQ(osd(d, p, bytes).out, osd(d, p, bits).out);
    }
}

TEST(Osd, WrongLengthsAreInternalErrors) {
    const BPOSDDecoder d = make({{0, 1}, {1, 2}});
    BpWorkspace w;
    bp_workspace_reset(w, d);
    Bytes out(3);
    EXPECT_THROW(osd_decode(d, Doubles(2), Bytes(2), w, out), InternalError);
    EXPECT_THROW(osd_decode(d, Doubles(3), Bytes(1), w, out), InternalError);
    Bytes short_out(2);
    EXPECT_THROW(osd_decode(d, Doubles(3), Bytes(2), w, short_out), InternalError);
}

/// Random codes (repeated ids included), posteriors with ties and signs of every kind, reachable
/// and unreachable syndromes.
struct Instance {
    CheckList checks;
    Index n = 0;
    Doubles posterior;
    Bytes syndrome;
};

Instance random_instance(std::mt19937_64& rng) {
    Instance in;
    in.n = 4 + rng() % 40;
    const std::size_t m = 2 + rng() % 20;
    std::vector<std::vector<Index>> rows(m);
    for (Index q = 0; q < in.n; ++q) rows[rng() % m].push_back(q);
    for (auto& r : rows) {
        for (std::size_t extra = rng() % 5; extra > 0; --extra) r.push_back(static_cast<Index>(rng() % in.n));
        if (r.empty()) r.push_back(static_cast<Index>(rng() % in.n));
        in.checks.add(r);
    }
    in.posterior.resize(in.n);
    for (double& x : in.posterior) {
        const int kind = rng() % 10;
        x = kind == 0 ? 0.5 : kind == 1 ? -0.5 : std::uniform_real_distribution<double>(-3, 3)(rng);
    }
    Bytes error(in.n);
    for (Byte& e : error) e = rng() % 4 == 0;
    in.syndrome = parity(in.checks, error);
    if (rng() % 5 == 0) in.syndrome[rng() % m] ^= 1;  // perhaps unreachable
    return in;
}

TEST(Osd, ReducedSweepEqualsTheLiteralSweep) {
    std::mt19937_64 rng(20261214);
    int improved = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const Instance in = random_instance(rng);
        const Count order = std::vector<Count>{1, 2, 3, 4, 5, 8}[trial % 6];
        const BPOSDDecoder d = make(in.checks, order, Count{in.n});
        const OsdRun reduced = osd(d, in.posterior, in.syndrome, OsdSweep::kReduced);
        const OsdRun literal = osd(d, in.posterior, in.syndrome, OsdSweep::kLiteral);
        ASSERT_EQ(reduced.out, literal.out) << "trial " << trial;
        const BPOSDDecoder plain = make(in.checks, 0, Count{in.n});
        if (weight(osd(plain, in.posterior, in.syndrome).out) > weight(reduced.out)) ++improved;
    }
    EXPECT_GT(improved, 40);  // the sweep did real work in many of them
}

TEST(Osd, SweepStopsAfterTheFirstSizeWithoutImprovement) {
    // W = 1 and W = 2 sweep the same candidates (up to 6 free columns); when no single flip
    // improves, W = 2 must not try pairs, even where a pair would have improved.
    std::mt19937_64 rng(99);
    int pair_would_help = 0;
    for (int trial = 0; trial < 3000 && pair_would_help < 5; ++trial) {
        const Instance in = random_instance(rng);
        const BPOSDDecoder d0 = make(in.checks, 0, Count{in.n});
        const BPOSDDecoder d1 = make(in.checks, 1, Count{in.n});
        const BPOSDDecoder d2 = make(in.checks, 2, Count{in.n});
        OsdRun base = osd(d0, in.posterior, in.syndrome);
        const OsdRun one = osd(d1, in.posterior, in.syndrome);
        if (one.out != base.out || base.w.column_order.empty()) continue;
        for (const OsdSweep form : {OsdSweep::kReduced, OsdSweep::kLiteral})
            ASSERT_EQ(osd(d2, in.posterior, in.syndrome, form).out, base.out) << "trial " << trial;
        std::uint32_t best = weight(base.out);
        Bytes out = base.out;
        const std::vector<std::size_t> order = base.w.column_order;
        const Bytes hard = base.w.hard_decision;
        const std::vector<std::size_t> candidates = one.w.sweep_candidates;
        base.w.sweep_subset.clear();
        if (osd_combination_sweep(d2, in.syndrome, order, Bytes(hard.begin(), hard.begin() + in.n), candidates, 2, 0,
                                  base.w, out, best)) {
            ++pair_would_help;
            EXPECT_LT(best, weight(base.out));
        }
    }
    EXPECT_GT(pair_would_help, 0);
}

/// Each qubit's column of the check matrix over GF(2): per check, whether it lists the qubit an
/// odd number of times.
std::vector<std::vector<bool>> gf2_columns(const CheckList& checks, Index n) {
    std::vector<std::vector<bool>> column(n, std::vector<bool>(checks.size(), false));
    for (std::size_t c = 0; c < checks.size(); ++c) {
        for (const Index q : checks[c]) column[q][c] = !column[q][c];
    }
    return column;
}

/// Whether each column of `order` is independent of the columns before it (a pivot of an
/// elimination in that order), by a plain basis of check sets kept in echelon form.
std::vector<bool> pivots_in_order(const CheckList& checks, Index n, const std::vector<std::size_t>& order) {
    const std::vector<std::vector<bool>> column = gf2_columns(checks, n);
    std::vector<std::vector<bool>> basis;  // each with a distinct leading check
    std::vector<std::size_t> lead;
    std::vector<bool> pivot;
    for (const std::size_t q : order) {
        std::vector<bool> v = column[q];
        for (std::size_t b = 0; b < basis.size(); ++b) {
            if (!v[lead[b]]) continue;
            for (std::size_t c = 0; c < v.size(); ++c) v[c] = v[c] != basis[b][c];
        }
        const auto first = std::find(v.begin(), v.end(), true);
        pivot.push_back(first != v.end());
        if (first == v.end()) continue;
        const std::size_t l = static_cast<std::size_t>(first - v.begin());
        for (std::size_t b = 0; b < basis.size(); ++b) {  // keep every leading check in one vector only
            if (!basis[b][l]) continue;
            for (std::size_t c = 0; c < v.size(); ++c) basis[b][c] = basis[b][c] != v[c];
        }
        basis.push_back(v);
        lead.push_back(l);
    }
    return pivot;
}

TEST(Osd, SweepCandidatesAreTheLeastReliableColumnsLeftFreeThatHaveACoefficient) {
    // Random codes, most with columns of zeros among the least reliable: qubits beyond the
    // largest id, and a qubit that every check lists an even number of times. Such a column is
    // never a pivot, and its flip leaves the syndrome alone: it is never a candidate.
    std::mt19937_64 rng(41);
    int swept = 0;
    for (int trial = 0; trial < 300; ++trial) {
        Instance in = random_instance(rng);
        if (trial % 4 != 0) {
            const Index doubled = static_cast<Index>(rng() % in.n);
            CheckList even;
            for (std::size_t c = 0; c < in.checks.size(); ++c) {
                std::vector<Index> ids(in.checks[c].begin(), in.checks[c].end());
                if (std::count(ids.begin(), ids.end(), doubled) % 2 == 1) ids.push_back(doubled);
                even.add(ids);
            }
            in.checks = even;
            in.posterior[doubled] = 0.01;
            const Index unlisted = 1 + rng() % 4;
            in.n += unlisted;
            in.posterior.insert(in.posterior.end(), unlisted, -0.02);
        }
        const Count order = std::vector<Count>{1, 3, 6}[trial % 3];
        const BPOSDDecoder d = make(in.checks, order, Count{in.n});
        const OsdRun r = osd(d, in.posterior, in.syndrome);
        if (r.w.column_order.empty() || parity(in.checks, r.out) != in.syndrome) continue;
        const std::vector<bool> pivot = pivots_in_order(in.checks, in.n, r.w.column_order);
        const std::vector<std::vector<bool>> column = gf2_columns(in.checks, in.n);
        std::vector<std::size_t> free;
        for (std::size_t k = 0; k < in.n; ++k) {
            const std::vector<bool>& c = column[r.w.column_order[k]];
            if (!pivot[k] && std::find(c.begin(), c.end(), true) != c.end()) free.push_back(r.w.column_order[k]);
        }
        free.resize(std::min<std::size_t>(free.size(), std::max<std::size_t>(2 * order, 6)));
        ASSERT_EQ(r.w.sweep_candidates, free) << "trial " << trial;
        ASSERT_EQ(osd(d, in.posterior, in.syndrome, OsdSweep::kLiteral).out, r.out) << "trial " << trial;
        ++swept;
    }
    EXPECT_GT(swept, 100);
}

TEST(Osd, SweepResultsReproduceAndAreNeverHeavierThanOsdZero) {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 200; ++trial) {
        Instance in = random_instance(rng);
        Bytes error(in.n);
        for (Byte& e : error) e = rng() % 4 == 0;
        in.syndrome = parity(in.checks, error);
        const OsdRun zero = osd(make(in.checks, 0, Count{in.n}), in.posterior, in.syndrome);
        const OsdRun swept = osd(make(in.checks, 6, Count{in.n}), in.posterior, in.syndrome);
        ASSERT_EQ(parity(in.checks, zero.out), in.syndrome);
        ASSERT_EQ(parity(in.checks, swept.out), in.syndrome);
        ASSERT_LE(weight(swept.out), weight(zero.out));
    }
}

TEST(Osd, SweepFindsLighterCorrectionsThroughTheFreeColumns) {
    // Chains of 9 qubits, checks (q, q + 1), one defect between qubits 2 and 3: the corrections
    // are qubits 0-2 (weight 3) and 3-8 (weight 6). Qubit 0 is the most reliable with its hard
    // decision 0, so it is the chain's one free column and OSD-0 returns 3-8; the eight least
    // reliable columns are pivots, and flipping one of those gives the OSD-0 solution back.
    // Flipping the free column gives the light correction.
    const auto chains = [](Index count) {
        CheckList checks;
        for (Index chain = 0; chain < count; ++chain) {
            for (Index q = 0; q + 1 < 9; ++q) checks.add(std::vector<Index>{9 * chain + q, 9 * chain + q + 1});
        }
        return checks;
    };
    const auto light_chain = [](Index chain, Bytes& c) { std::fill_n(c.begin() + 9 * chain, 3, Byte{1}); };
    const auto heavy_chain = [](Index chain, Bytes& c) { std::fill_n(c.begin() + 9 * chain + 3, 6, Byte{1}); };
    const auto posterior = [](Index count) {
        Doubles p(9 * count, 0.5);
        for (Index chain = 0; chain < count; ++chain) p[9 * chain] = 3.0;
        return p;
    };
    Bytes one_light(9, 0), one_heavy(9, 0);
    light_chain(0, one_light);
    heavy_chain(0, one_heavy);
    // Two chains: order 1 lightens one of them (the first subset that improves: the second
    // chain's free column, qubit 9, comes first, larger index first among equal keys), a pair both.
    Bytes two_light(18, 0), two_heavy(18, 0), two_mixed(18, 0);
    light_chain(0, two_light);
    light_chain(1, two_light);
    heavy_chain(0, two_heavy);
    heavy_chain(1, two_heavy);
    heavy_chain(0, two_mixed);
    light_chain(1, two_mixed);
    struct Case {
        Index chains;
        Count order;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {1, 0, one_heavy}, {1, 1, one_light}, {1, 4, one_light}, {2, 0, two_heavy},
        {2, 1, two_mixed}, {2, 2, two_light}, {2, 4, two_light},
    };
    for (const Case& c : cases) {
        const BPOSDDecoder d = make(chains(c.chains), c.order);
        const Bytes syndrome = parity(d.check_to_qubits, c.expected);
        for (const OsdSweep form : {OsdSweep::kReduced, OsdSweep::kLiteral}) {
            EXPECT_EQ(osd(d, posterior(c.chains), syndrome, form).out, c.expected)
                << c.chains << " chains, order " << c.order << ", form " << int(form);
        }
    }
}

TEST(Osd, InconsistentSyndromeFallsBackToTheHardDecision) {
    // [2, 2] has no coefficient: with its bit set the system has no solution. Qubit 2's column
    // is zero, so the hard decision leaves it clear however negative its posterior.
    const BPOSDDecoder d = make({{0, 1}, {2, 2}}, 3);
    for (const OsdSweep form : {OsdSweep::kReduced, OsdSweep::kLiteral}) {
        EXPECT_EQ(osd(d, Doubles{-1.0, 2.0, 0.5}, Bytes{0, 1}, form).out, (Bytes{1, 0, 0})) << int(form);
        EXPECT_EQ(osd(d, Doubles{-1.0, 2.0, -0.5}, Bytes{0, 1}, form).out, (Bytes{1, 0, 0})) << int(form);
    }
}

TEST(Osd, ThePosteriorOfAZeroColumnChangesNoCorrection) {
    // Random codes with columns of zeros (a qubit that every check lists an even number of
    // times, qubits beyond the largest id). Such a column is never a pivot and changes no
    // check, so whatever its posterior the correction is the one it gets with a positive
    // posterior: the same on every other qubit, and clear on it.
    std::mt19937_64 rng(50);
    int negative_hard_accepted = 0, negative_solved = 0;
    for (int trial = 0; trial < 400; ++trial) {
        Instance in = random_instance(rng);
        const Index doubled = static_cast<Index>(rng() % in.n);
        CheckList even;
        for (std::size_t c = 0; c < in.checks.size(); ++c) {
            std::vector<Index> ids(in.checks[c].begin(), in.checks[c].end());
            if (std::count(ids.begin(), ids.end(), doubled) % 2 == 1) ids.insert(ids.begin(), doubled);
            even.add(ids);
        }
        in.checks = even;
        const Index unlisted = rng() % 3;
        in.n += unlisted;
        in.posterior.insert(in.posterior.end(), unlisted, 1.0);
        const Bytes zero_column = zero_columns(in.checks, in.n);
        Doubles negative = in.posterior, positive = in.posterior;
        for (Index q = 0; q < in.n; ++q) {
            if (zero_column[q] == 0) continue;
            negative[q] = -std::uniform_real_distribution<double>(0.0, 4.0)(rng);
            positive[q] = std::fabs(negative[q]);  // the same place in the column order
        }
        const Count order = std::vector<Count>{0, 1, 3, 6}[trial % 4];
        const BPOSDDecoder d = make(in.checks, order, Count{in.n});
        for (const OsdSweep form : {OsdSweep::kReduced, OsdSweep::kLiteral}) {
            const OsdRun run = osd(d, negative, in.syndrome, form);
            ASSERT_EQ(run.out, osd(d, positive, in.syndrome, form).out) << "trial " << trial;
            (run.w.column_order.empty() ? negative_hard_accepted : negative_solved)++;
        }
    }
    EXPECT_GT(negative_hard_accepted, 5);  // both the early acceptance and the solve were seen
    EXPECT_GT(negative_solved, 500);
}

}  // namespace
}  // namespace tarvex
