/*
 * Tests of the BP-OSD decoder: construction (adjacency lists, cross maps, validation messages,
 * zero columns, error-rate clamping, method parsing, workspace growth) and the drivers (zero fill
 * on wrong lengths, InternalError on short batch buffers, time budgets, and every driver agreeing
 * with the single decode). Most tests build decoders through make and random_code. They compare
 * results with parity, which the tests use as the syndrome that a correction produces. The last
 * group checks that qubits whose column is zero over GF(2) are never set, by any schedule, order
 * or driver.
 */
#include "bp/bp_osd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bp/bp_iterations.h"
#include "bp/osd.h"
#include "core/check_list_test_support.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
// NaN and the infinities are used both as error rates, which are stored as 0.1, and as time
// budgets, where NaN and +infinity never stop the iterations.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

BPOSDDecoder make(CheckList checks, std::optional<Count> n = std::nullopt, double rate = 0.1,
                  BpMethod method = BpMethod::kExact, Count osd_order = 0) {
    // Records a failed expectation with the builder's message, so a case that should build shows
    // why it did not.
    Result<BPOSDDecoder> d = bposd_decoder_new(std::move(checks), n, rate, method, osd_order);
    EXPECT_TRUE(d.ok()) << d.error();
    return d.take();
}

using test_support::parity;

/// A random code in which every qubit lies in at least one check.
CheckList random_code(std::mt19937_64& rng, Index n, std::size_t m, std::size_t width) {
    CheckList checks;
    std::vector<std::vector<Index>> rows(m);
    // Each qubit goes into one random row, so every qubit lies in at least one check.
    for (Index q = 0; q < n; ++q) rows[rng() % m].push_back(q);
    for (auto& r : rows) {
        // Up to width - 1 extra random ids per row, which may repeat ids already in the row, so
        // the codes also exercise qubits listed more than once in a check.
        const std::size_t extra = rng() % width;
        for (std::size_t i = 0; i < extra; ++i) r.push_back(static_cast<Index>(rng() % n));
        // The builder refuses empty checks, so a row that got no qubit is given one.
        if (r.empty()) r.push_back(static_cast<Index>(rng() % n));
        checks.add(r);
    }
    return checks;
}

// ---------------------------------------------------------------------------------------
// Construction

TEST(BposdBuild, AdjacencyAndCrossMaps) {
    // Slots of {0,1},{1,2}: check 0 holds q0 (entry 0 of q0's list {0}) and q1 (entry 0 of {0,1});
    // check 1 holds q1 (entry 1) and q2 (entry 0), hence c2q_pos {0,0,1,0}. Going back, q1's
    // entries sit at position 1 of check 0 and position 0 of check 1, hence q2c_pos {0,1,0,1}.
    const BPOSDDecoder d = make({{0, 1}, {1, 2}});
    EXPECT_EQ(d.n_qubits, 3u);
    EXPECT_EQ(d.n_checks, 2u);
    EXPECT_EQ(d.qubit_to_checks, (CheckList{{0}, {0, 1}, {1}}));
    EXPECT_EQ(d.c2q_pos, (std::vector<Index>{0, 0, 1, 0}));
    EXPECT_EQ(d.q2c_pos, (std::vector<Index>{0, 1, 0, 1}));
    EXPECT_EQ(d.max_degree, 2u);
    EXPECT_EQ(d.check_to_qubits.offsets, (std::vector<Count>{0, 2, 4}));

    // A qubit listed twice in one check: two consecutive entries, the later occurrence one higher.
    const BPOSDDecoder r = make({{1}, {2, 1, 0, 1}}, Count{5});
    EXPECT_EQ(r.qubit_to_checks, (CheckList{{1}, {0, 1, 1}, {1}, {}, {}}));
    EXPECT_EQ(r.c2q_pos, (std::vector<Index>{0, 0, 1, 0, 2}));
    EXPECT_EQ(r.max_degree, 4u);
}

TEST(BposdBuild, CrossMapsPointAtTheSameEdgeOnRandomCodes) {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        // Between 1 and 20 qubits and between 1 and 10 checks per trial.
        const BPOSDDecoder d = make(random_code(rng, 1 + rng() % 20, 1 + rng() % 10, 6));
        const CheckList& c = d.check_to_qubits;
        const CheckList& q = d.qubit_to_checks;
        ASSERT_EQ(q.ids.size(), c.ids.size());
        for (std::size_t check = 0; check < c.size(); ++check) {
            for (std::size_t l = 0; l < c[check].size(); ++l) {
                const std::size_t i = c.offsets[check] + l;
                const Index qubit = c.ids[i];
                // Round trip over each check-side slot: c2q_pos must reach an entry naming the
                // same check, and that entry's q2c_pos must lead back to position l.
                const std::size_t j = q.offsets[qubit] + d.c2q_pos[i];
                ASSERT_EQ(q.ids[j], check);
                ASSERT_EQ(d.q2c_pos[j], l);
            }
        }
        for (std::size_t qubit = 0; qubit < q.size(); ++qubit)
            ASSERT_TRUE(std::is_sorted(q[qubit].begin(), q[qubit].end()));
    }
}

TEST(BposdBuild, ValidationMessagesInOrder) {
    struct Case {
        CheckList checks;
        std::optional<Count> n;
        std::string message;
    };
    // The cases are ordered to show precedence. An empty check is reported even when a reserved
    // index comes earlier. The out-of-range message names the largest id (7, 9), not the first bad
    // one. With n_qubits 0 the allowed maximum is shown as 0.
    const std::vector<Case> cases = {
        {{}, std::nullopt, "check_to_qubits must be non-empty"},
        {{{0}, {}}, std::nullopt, "All checks must be non-empty"},
        {{{0, kInvalidIndex}, {}}, std::nullopt, "All checks must be non-empty"},
        {{{0, kInvalidIndex}}, Count{5}, "qubit index u32::MAX is reserved"},
        {{{0}}, Count{0}, "qubit index 0 >= n_qubits 0 (largest allowed index is 0)"},
        {{{0, 5}, {7}}, Count{6}, "qubit index 7 >= n_qubits 6 (largest allowed index is 5)"},
        {{{9, 2}, {3}}, Count{3}, "qubit index 9 >= n_qubits 3 (largest allowed index is 2)"},
    };
    for (const Case& c : cases) {
        Result<BPOSDDecoder> d = bposd_decoder_new(c.checks, c.n, 0.1, BpMethod::kExact, 0);
        ASSERT_FALSE(d.ok()) << c.message;
        EXPECT_EQ(d.error(), c.message);
    }
    // Extra qubits have empty lists.
    const BPOSDDecoder d = make({{0}}, Count{4});
    EXPECT_EQ(d.qubit_to_checks, (CheckList{{0}, {}, {}, {}}));
}

// Third case: qubit 8 appears only twice, in check 0. Fourth: qubit 4 four times in check 0.
// Fifth: qubit 2 three times (odd, so not zero) and qubit 1 twice (zero).
TEST(BposdBuild, ZeroColumnsAreTheQubitsThatNoCheckListsAnOddNumberOfTimes) {
    const std::vector<std::tuple<CheckList, std::optional<Count>, Bytes>> cases = {
        {{{0, 1}, {1, 2}}, std::nullopt, {0, 0, 0}},
        {{{1}, {2, 1, 0, 1}}, Count{5}, {0, 0, 0, 1, 1}},  // 1: once in check 0; 3, 4: in no check
        {{{0, 3, 4, 7, 8, 8}, {1, 2, 6}, {4}, {0, 1, 3, 5, 6, 7}, {5}, {2}}, std::nullopt, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{{4, 4, 0, 4, 4, 3}, {0}, {1, 0, 2}}, std::nullopt, {0, 0, 0, 0, 1}},  // four times
        {{{2, 0, 2, 2}, {1, 1}}, std::nullopt, {0, 1, 0}},                      // three times, twice
    };
    for (const auto& [checks, n, zero] : cases) EXPECT_EQ(make(checks, n).zero_column, zero);
}

TEST(BposdBuild, ErrorRateAndPrior) {
    // Non-finite rates become 0.1. Zero and negative rates clamp to 1e-10, and rates above the
    // maximum clamp to 0.9999999999.
    const std::vector<std::pair<double, double>> cases = {
        {kNaN, 0.1}, {kInf, 0.1}, {-kInf, 0.1}, {0.0, 1e-10}, {-3.0, 1e-10}, {2.0, 0.9999999999}, {0.25, 0.25}};
    for (const auto& [given, stored] : cases) EXPECT_EQ(make({{0}}, std::nullopt, given).error_rate, stored) << given;
    // ln((1 - p) / p) is 0 at p = 0.5 and negative above it, e.g. ln(0.1 / 0.9) at 0.9.
    EXPECT_EQ(prior_llr(make({{0}}, std::nullopt, 0.5)), 0.0);
    EXPECT_EQ(prior_llr(make({{0}}, std::nullopt, 0.1)), std::log(0.9 / 0.1));
    EXPECT_LT(prior_llr(make({{0}}, std::nullopt, 0.9)), 0.0);
}

TEST(BposdBuild, BpMethodParsing) {
    EXPECT_EQ(parse_bp_method(std::nullopt).value(), BpMethod::kExact);
    EXPECT_EQ(parse_bp_method("exact").value(), BpMethod::kExact);
    EXPECT_EQ(parse_bp_method("min_sum").value(), BpMethod::kMinSum);
    EXPECT_EQ(parse_bp_method("relay").value(), BpMethod::kRelay);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"Exact", R"("Exact")"},
        {"min-sum", R"("min-sum")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string("x\n\r\t\0y", 6), R"("x\n\r\t\0y")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
    };
    for (const auto& [text, quoted] : refused) {
        Result<BpMethod> m = parse_bp_method(text);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error(), "bp_method must be \"exact\" or \"min_sum\", got " + quoted);
    }
}

TEST(BposdBuild, WorkspaceGrowsNeverShrinksAndStartsExact) {
    // big has checks of 4, 4 and 3 ids, so E = 11, 8 qubits and 3 checks.
    const BPOSDDecoder big = make({{0, 1, 2, 3}, {3, 4, 5, 6}, {6, 7, 0}});
    const BPOSDDecoder small = make({{0, 1}});
    BpWorkspace w;
    bp_workspace_reset(w, big);
    EXPECT_EQ(w.msg_c2q.size(), 11u);
    EXPECT_EQ(w.sweep_syndrome.size(), 3u);
    // column_order only reserves room and stays empty.
    EXPECT_GE(w.column_order.capacity(), 8u);
    EXPECT_TRUE(w.column_order.empty());
    // A marker past small's 2 qubits shows that a reset for a smaller decoder neither shrinks nor
    // clears the arrays.
    w.posterior[7] = 42.0;
    bp_workspace_reset(w, small);
    EXPECT_EQ(w.msg_c2q.size(), 11u);
    EXPECT_EQ(w.posterior.size(), 8u);
    EXPECT_EQ(w.posterior[7], 42.0);
    // bp_init_messages, unlike the reset, trims to the exact sizes of small: E = 2, 2 qubits,
    // max_degree 2.
    bp_init_messages(small, w, 1.5);
    EXPECT_EQ(w.msg_c2q, (std::vector<double>{0, 0}));
    EXPECT_EQ(w.msg_q2c, (std::vector<double>{0, 0}));
    EXPECT_EQ(w.posterior, (std::vector<double>{1.5, 1.5}));
    EXPECT_EQ(w.scratch, (std::vector<double>{0, 0}));
}

// ---------------------------------------------------------------------------------------
// Drivers

TEST(BposdDrivers, WrongLengthsGiveZeros) {
    // 2 checks and 3 qubits. Each call below gets a syndrome or output buffer of the wrong length.
    const BPOSDDecoder d = make({{0, 1}, {1, 2}});
    EXPECT_EQ(bposd_decode(d, Bytes{1}), Bytes(3, 0));
    EXPECT_EQ(bposd_decode_timed(d, Bytes{1, 0, 1}, 100.0), Bytes(3, 0));
    Bytes out(4, 7);
    // Correct syndrome but a 4-byte output: all 4 bytes are zeroed, not just n_qubits of them.
    bposd_stage_decode_into(d, Bytes{1, 0}, out);
    EXPECT_EQ(out, Bytes(4, 0));
    out.assign(3, 7);
    bposd_stage_decode_into(d, Bytes{1}, out);
    EXPECT_EQ(out, Bytes(3, 0));
    // The posterior driver throws instead of zero-filling.
    EXPECT_THROW(bposd_bp_posteriors(d, Bytes{1}, 5), InternalError);
}

TEST(BposdDrivers, EveryFormGivesTheSameCorrectionAsOneDecode) {
    std::mt19937_64 rng(11);
    for (const BpMethod method : {BpMethod::kMinSum, BpMethod::kExact, BpMethod::kRelay}) {
        // A new random code for each schedule, 24 qubits in 12 checks, decoded at sweep order 3.
        const CheckList checks = random_code(rng, 24, 12, 4);
        const BPOSDDecoder d = make(checks, std::nullopt, 0.07, method, 3);
        const Count shots = 70;
        Bytes syndromes(shots * d.n_checks);
        // Random bits, so the syndromes need not be reachable; the drivers must still agree.
        for (Byte& b : syndromes) b = static_cast<Byte>(rng() % 2);
        Bytes single;
        for (Count i = 0; i < shots; ++i) {
            const Bytes c = bposd_decode(d, std::span<const Byte>(syndromes).subspan(i * d.n_checks, d.n_checks));
            single.insert(single.end(), c.begin(), c.end());
            const Bytes stage =
                bposd_stage_decode(d, std::span<const Byte>(syndromes).subspan(i * d.n_checks, d.n_checks));
            ASSERT_EQ(stage, c);
        }
        EXPECT_EQ(bposd_batch_decode(d, syndromes, shots), single);
        EXPECT_EQ(bposd_parallel_batch_decode(d, syndromes, shots), single);
        // The flat form with padding between shots.
        const Count stride = d.n_checks + 5;
        // 0xAB padding between shots must never be read as syndrome.
        Bytes flat(shots * stride, 0xAB);
        for (Count i = 0; i < shots; ++i)
            std::copy_n(syndromes.begin() + i * d.n_checks, d.n_checks, flat.begin() + i * stride);
        // The output is prefilled with 9, so every byte must be written.
        Bytes out(shots * d.n_qubits, 9);
        bposd_flat_batch_decode(d, flat, shots, stride, out);
        EXPECT_EQ(out, single);
        // A budget that never stops the iterations (NaN, infinite) is the standard decode.
        for (const double budget : {kNaN, kInf}) {
            EXPECT_EQ(bposd_decode_timed(d, std::span<const Byte>(syndromes).first(d.n_checks), budget),
                      Bytes(single.begin(), single.begin() + d.n_qubits));
        }
    }
}

// With a budget of 0 or below, elapsed time >= budget already holds before the first iteration, so
// no iteration runs and OSD sees the prior unchanged.
TEST(BposdDrivers, ZeroBudgetPostProcessesThePrior) {
    const CheckList checks{{0, 1, 2}, {2, 3, 4}, {4, 5, 0}};
    const BPOSDDecoder d = make(checks, std::nullopt, 0.1, BpMethod::kExact, 2);
    const Bytes syndrome{1, 1, 0};
    BpWorkspace w;
    bp_workspace_reset(w, d);
    const std::vector<double> prior(d.n_qubits, prior_llr(d));
    Bytes expected(d.n_qubits);
    // Reference: OSD run directly on a posterior vector equal to the prior everywhere.
    osd_decode(d, prior, syndrome, w, expected);
    for (const double budget : {0.0, -1.0, -kInf}) EXPECT_EQ(bposd_decode_timed(d, syndrome, budget), expected);
    // A cap of 0 iterations returns exactly the prior, while a single iteration already changes
    // it.
    EXPECT_EQ(bposd_bp_posteriors(d, syndrome, 0), prior);
    EXPECT_NE(bposd_bp_posteriors(d, syndrome, 1), prior);
}

TEST(BposdDrivers, ShortBuffersAreInternalErrors) {
    const BPOSDDecoder d = make({{0, 1}, {1, 2}});
    const Bytes five(5, 0);
    // 3 shots of 2 checks need 6 bytes; 5 is short.
    EXPECT_THROW(bposd_batch_decode(d, five, 3), InternalError);
    EXPECT_THROW(bposd_parallel_batch_decode(d, five, 3), InternalError);
    // Zero shots with an empty buffer give an empty result.
    EXPECT_EQ(bposd_batch_decode(d, Bytes{}, 0), Bytes{});
    EXPECT_EQ(bposd_parallel_batch_decode(d, Bytes{}, 0), Bytes{});
    // A flat stride below n_checks reaches past the buffer at a later shot.
    Bytes out(9, 0);
    // Stride 1: shot 2 starts at byte 2 and needs bytes 2 and 3, past the 3-byte buffer.
    EXPECT_THROW(bposd_flat_batch_decode(d, Bytes{1, 0, 1}, 3, 1, out), InternalError);
}

TEST(BposdDrivers, ReachableSyndromesAreReproducedWithAndWithoutTheSweep) {
    std::mt19937_64 rng(21);
    for (int trial = 0; trial < 30; ++trial) {
        const CheckList checks = random_code(rng, 10 + rng() % 30, 5 + rng() % 15, 5);
        for (const Count order : {Count{0}, Count{2}}) {
            // trial % 3 cycles through the three schedules by their enum values.
            const BPOSDDecoder d = make(checks, std::nullopt, 0.05, static_cast<BpMethod>(trial % 3), order);
            for (int shot = 0; shot < 10; ++shot) {
                Bytes error(d.n_qubits);
                // Each qubit flips with probability 1/6, and the syndrome is computed from the
                // error, so a correction must exist.
                for (Byte& e : error) e = rng() % 6 == 0;
                const Bytes syndrome = parity(checks, error);
                const Bytes c = bposd_decode(d, syndrome);
                ASSERT_EQ(parity(checks, c), syndrome) << "trial " << trial;
            }
        }
    }
}

/// X checks of the hypergraph product of the cyclic code with checks {i, i+1, i+2} mod 5 with
/// itself: 50 qubits, 25 checks of weight 6.
CheckList ring_product_code() {
    constexpr Index r = 5;
    CheckList checks;
    for (Index a = 0; a < r; ++a) {
        for (Index b = 0; b < r; ++b) {
            std::vector<Index> ids;
            for (Index k = 0; k < 3; ++k) ids.push_back(((a + k) % r) * r + b);            // h ⊗ I
            // I ⊗ hᵀ block, offset by 25. (b + r - k) % r is (b - k) mod 5 kept non-negative for
            // the unsigned Index.
            for (Index k = 0; k < 3; ++k) ids.push_back(r * r + a * r + (b + r - k) % r);  // I ⊗ hᵀ
            checks.add(ids);
        }
    }
    return checks;
}

TEST(BposdDrivers, QubitsThatNoCheckListsChangeNoCorrection) {
    // The same code with 8 further qubits: beyond the largest id, or spread among the others
    // (error mechanisms that flip no check). Their columns are zeros: never pivots, and flipping
    // one only adds weight, so the sweep must give every listed qubit the same correction as
    // without them, and them none.
    const CheckList base = ring_product_code();
    const Index n = 50;
    std::vector<Index> spread(n);  // qubit q of the code as the spread variant numbers it
    // Inserts gaps: q = 0..2 keep their ids, q = 3..8 move up by 1 (id 3 is skipped), and q = 49
    // becomes 57. This gives 58 = n + 8 qubits, 8 of them listed by no check.
    for (Index q = 0; q < n; ++q) spread[q] = q + (q + 3) / 6;
    CheckList spread_checks;
    for (std::size_t c = 0; c < base.size(); ++c) {
        std::vector<Index> ids;
        for (const Index q : base[c]) ids.push_back(spread[q]);
        spread_checks.add(ids);
    }
    struct Variant {
        const CheckList* checks;
        Count n_qubits;
        std::vector<Index> place;
    };
    std::vector<Index> same(n);
    for (Index q = 0; q < n; ++q) same[q] = q;
    const std::vector<Variant> variants = {{&base, n + 8, same}, {&spread_checks, spread[n - 1] + 1, spread}};
    ASSERT_EQ(variants[1].n_qubits, n + 8);
    std::mt19937_64 rng(46);
    for (const BpMethod method : {BpMethod::kMinSum, BpMethod::kExact, BpMethod::kRelay}) {
        // plain is the reference at order 4. order_zero shows whether the sweep changed the
        // weight.
        const BPOSDDecoder plain = make(base, n, 0.08, method, 4);
        const BPOSDDecoder order_zero = make(base, n, 0.08, method, 0);
        int lighter = 0;
        for (int shot = 0; shot < 200; ++shot) {
            Bytes error(n);
            for (Byte& e : error) e = rng() % 100 < 8;
            const Bytes syndrome = parity(base, error);
            const Bytes expected = bposd_decode(plain, syndrome);
            const Bytes zero = bposd_decode(order_zero, syndrome);
            lighter += std::count(expected.begin(), expected.end(), 1) < std::count(zero.begin(), zero.end(), 1);
            for (const Variant& v : variants) {
                const BPOSDDecoder d = make(*v.checks, v.n_qubits, 0.08, method, 4);
                Bytes placed(v.n_qubits, 0);
                // The expected correction is moved to each variant's numbering; the unlisted
                // qubits must stay 0.
                for (Index q = 0; q < n; ++q) placed[v.place[q]] = expected[q];
                ASSERT_EQ(bposd_decode(d, syndrome), placed) << "method " << int(method) << " shot " << shot;
            }
        }
        // Requires the sweep to give a lighter correction in more than 10 of 200 shots, so the
        // comparison really covers the sweep.
        EXPECT_GT(lighter, 10) << "method " << int(method);  // shots where the sweep did work
    }
}

// ---------------------------------------------------------------------------------------
// Qubits whose column is zero: listed an even number of times by every check that lists them,
// they change no check, so no correction may set them, whatever their posteriors.

/// The least weight of a correction of `syndrome`, by trying every one (a few qubits only).
unsigned least_weight(const CheckList& checks, Count n, const Bytes& syndrome) {
    unsigned best = ~0u;
    // Tries all 2^n corrections, so n must stay small; ~0u remains when the syndrome is not
    // reachable.
    for (std::uint32_t bits = 0; bits < (std::uint32_t{1} << n); ++bits) {
        Bytes c(n);
        for (Count q = 0; q < n; ++q) c[q] = (bits >> q) & 1u;
        if (parity(checks, c) == syndrome) best = std::min(best, static_cast<unsigned>(std::popcount(bits)));
    }
    return best;
}

/// Every driver's correction of one syndrome: they must agree.
Bytes decode_by_every_driver(const BPOSDDecoder& d, const Bytes& syndrome) {
    const Bytes single = bposd_decode(d, syndrome);
    EXPECT_EQ(bposd_stage_decode(d, syndrome), single);
    EXPECT_EQ(bposd_decode_timed(d, syndrome, kInf), single);
    // 40 identical rows, so the parallel driver has more than one piece to spread.
    constexpr Count kShots = 40;  // enough rows for the pool to split
    Bytes rows;
    for (Count i = 0; i < kShots; ++i) rows.insert(rows.end(), syndrome.begin(), syndrome.end());
    Bytes repeated;
    for (Count i = 0; i < kShots; ++i) repeated.insert(repeated.end(), single.begin(), single.end());
    EXPECT_EQ(bposd_batch_decode(d, rows, kShots), repeated);
    EXPECT_EQ(bposd_parallel_batch_decode(d, rows, kShots), repeated);
    Bytes flat(kShots * d.n_qubits, 9);
    // Stride equal to n_checks: rows packed with no padding.
    bposd_flat_batch_decode(d, rows, kShots, d.n_checks, flat);
    EXPECT_EQ(flat, repeated);
    return single;
}

TEST(BposdZeroColumns, NeverSetOnSmallCodesByAnyScheduleOrOrder) {
    struct Case {
        CheckList checks;
        Bytes syndrome;
    };
    const std::vector<Case> cases = {
        // Qubit 8 twice in check 0: min-sum set it, at every order (weight 4 at order 4, and 3
        // without it).
        {{{0, 3, 4, 7, 8, 8}, {1, 2, 6}, {4}, {0, 1, 3, 5, 6, 7}, {5}, {2}}, {0, 1, 1, 0, 0, 0}},
        // Qubits 3 and 4: every schedule set 4, at every order (weight 3, and 2 without it).
        {{{0, 4, 4}, {1}, {2, 2}, {3, 3}, {4, 4, 1, 2}}, {1, 1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        // n comes from the builder: the largest id plus one.
        const Count n = make(c.checks).n_qubits;
        const unsigned least = least_weight(c.checks, n, c.syndrome);
        for (const BpMethod method : {BpMethod::kMinSum, BpMethod::kExact, BpMethod::kRelay}) {
            for (const Count order : {0, 1, 2, 3, 4, 8}) {
                const BPOSDDecoder d = make(c.checks, std::nullopt, 0.1, method, order);
                SCOPED_TRACE(testing::Message() << n << " qubits, method " << int(method) << ", order " << order);
                const Bytes correction = decode_by_every_driver(d, c.syndrome);
                EXPECT_EQ(parity(c.checks, correction), c.syndrome);
                for (Count q = 0; q < n; ++q) {
                    if (d.zero_column[q]) {
                        EXPECT_EQ(correction[q], 0) << "qubit " << q;
                    }
                }
                // With any sweep (order > 0) these small codes must reach the brute-force least
                // weight.
                if (order > 0) {
                    EXPECT_EQ(std::count(correction.begin(), correction.end(), 1), least);
                }
            }
        }
    }
}

TEST(BposdZeroColumns, NeverSetOnABivariateBicycleCode) {
    // The [[72, 12, 6]] code with a 73rd qubit that checks 0 and 15 list twice each: over the
    // decodes below, min-sum set it about one time in ten, sum-product and relay a few times.
    const CheckList checks = test_support::bivariate_bicycle_72_with_zero_column();
    // 1500 shots with each of the first 72 qubits flipping at rate 0.05; qubit 72 is never in the
    // error.
    constexpr Count kShots = 1500;
    std::mt19937_64 rng(72);
    std::bernoulli_distribution flip(0.05);
    Bytes syndromes;
    for (Count i = 0; i < kShots; ++i) {
        Bytes error(73, 0);
        for (Index q = 0; q < 72; ++q) error[q] = flip(rng);
        const Bytes s = parity(checks, error);
        syndromes.insert(syndromes.end(), s.begin(), s.end());
    }
    for (const BpMethod method : {BpMethod::kMinSum, BpMethod::kExact, BpMethod::kRelay}) {
        const BPOSDDecoder d = make(checks, std::nullopt, 0.05, method, 4);
        ASSERT_EQ(d.zero_column[72], 1);
        // Each correction is 73 bytes and each syndrome 36, as the slicing below uses.
        const Bytes corrections = bposd_parallel_batch_decode(d, syndromes, kShots);
        Count set = 0;
        for (Count i = 0; i < kShots; ++i) {
            const Bytes c(corrections.begin() + i * 73, corrections.begin() + (i + 1) * 73);
            set += c[72];
            ASSERT_EQ(parity(checks, c), Bytes(syndromes.begin() + i * 36, syndromes.begin() + (i + 1) * 36));
        }
        // Qubit 72 must be clear in every shot, while every syndrome is still reproduced.
        EXPECT_EQ(set, 0u) << "method " << int(method);
    }
}

}  // namespace
}  // namespace tarvex
