/*
 * Tests the sliding-window decoder in its two modes. In decay mode, each update weighs a check's
 * fired rounds by the factor raised to their age, then reports the checks whose sum reaches one
 * half. Decay-mode tests also cover the order of construction errors, the round count, the kept
 * history, the refusal of a wrongly sized round, and flushing. In space-time mode, each update
 * must equal a separate space-time decoder's decode after the same rounds are pushed to it.
 */
#include "multiround/sliding_window.h"

#include <gtest/gtest.h>

#include <limits>
#include <new>
#include <random>

#include "multiround/multiround_test_support.h"
#include "multiround/space_time_decode.h"

namespace tarvex {
namespace {

using multiround_test::Bytes;
using multiround_test::repetition;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Checks [0], [1], [2]: every qubit alone in its check, so a correction equals its syndrome
/// and shows which checks the window fired.
const CheckList kSingles{{0}, {1}, {2}};

// Builds a decay-mode decoder with std::nullopt as its second argument; on a construction error it
// records a test failure and returns a default decoder, so the remaining cases still run.
SlidingWindowDecoder decay_decoder(Count window_size, double factor, const CheckList& checks = kSingles) {
    Result<SlidingWindowDecoder> r = sliding_window_decoder_new(checks, std::nullopt, window_size, factor);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.take() : SlidingWindowDecoder{};
}

Bytes update(SlidingWindowDecoder& d, const Bytes& round) {
    // Filled with 9, neither 0 nor 1, so any byte the update leaves unwritten shows up as a
    // mismatch.
    Bytes out(static_cast<std::size_t>(d.n_qubits), 9);
    EXPECT_TRUE(sliding_window_update(d, round, out).ok());
    return out;
}

Bytes finalize(const SlidingWindowDecoder& d) {
    Bytes out(static_cast<std::size_t>(d.n_qubits), 9);
    sliding_window_finalize(d, out);
    return out;
}

TEST(SlidingWindowDecay, ACheckFiresWhileItsDecayedSumReachesOneHalf) {
    struct Case {
        const char* what;
        Count window;
        double factor;
        std::vector<Bytes> rounds;  ///< oldest first
        Bytes fired;
    };
    const Bytes none{0, 0, 0};
    // Worked sum for "ages 4 and 5 together": 0.8^4 + 0.8^5 = 0.4096 + 0.32768 = 0.73728, which
    // reaches 0.5 although neither age does alone; in "bit 0", byte 2 has bit 0 clear and byte 3
    // has it set.
    const std::vector<Case> cases = {
        {"age 3 counts (0.8^3 = 0.512)", 10, 0.8, {{1, 0, 0}, none, none, none}, {1, 0, 0}},
        {"age 4 drops out (0.8^4 = 0.4096)", 10, 0.8, {{1, 0, 0}, none, none, none, none}, {0, 0, 0}},
        {"ages 4 and 5 together count", 10, 0.8, {{0, 1, 0}, {0, 1, 0}, none, none, none, none}, {0, 1, 0}},
        {"factor 0: only the newest round", 10, 0.0, {{1, 1, 0}, {0, 0, 1}}, {0, 0, 1}},
        {"factor 0: the newest round counts fully", 10, 0.0, {{0, 0, 1}}, {0, 0, 1}},
        {"factor 1: every round in the window", 10, 1.0, {{1, 0, 0}, none, none, {0, 1, 0}, none}, {1, 1, 0}},
        {"rounds beyond the window are dropped", 2, 1.0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {0, 1, 1}},
        {"bit 0 of each byte", 10, 1.0, {{2, 3, 0}}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SlidingWindowDecoder d = decay_decoder(c.window, c.factor);
        Bytes last;
        // Only the correction after the final round is compared; finalize, which takes no new
        // round, must then give the same fired checks.
        for (const Bytes& r : c.rounds) last = update(d, r);
        EXPECT_EQ(last, c.fired) << c.what;
        EXPECT_EQ(finalize(d), c.fired) << c.what;
    }
}

TEST(SlidingWindowDecay, ConstructionChecksInOrder) {
    struct Case {
        CheckList checks;
        Count window;
        double factor;
        const char* message;
    };
    for (const Case& c : {Case{CheckList{{0}, {}}, 0, 2.0, "All checks must be non-empty"},
                          Case{kSingles, 0, 2.0, "window_size must be > 0"},
                          Case{kSingles, 1, 1.5, "decay_factors[0] must be in [0.0, 1.0]"},
                          Case{kSingles, 1, -0.1, "decay_factors[0] must be in [0.0, 1.0]"},
                          Case{kSingles, 1, kNaN, "decay_factors[0] must be in [0.0, 1.0]"}}) {
        Result<SlidingWindowDecoder> r = sliding_window_decoder_new(c.checks, std::nullopt, c.window, c.factor);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
    // A window of 2^62 rounds cannot be allocated, and this shows as a thrown std::bad_alloc
    // rather than an error result.
    EXPECT_THROW((void)sliding_window_decoder_new(kSingles, std::nullopt, Count{1} << 62, 0.5), std::bad_alloc);
}

TEST(SlidingWindowDecay, CountsRoundsKeepsTheWindowAndFlushes) {
    SlidingWindowDecoder d = decay_decoder(3, 0.5);
    const std::vector<Bytes> rounds{{1, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}};
    for (const Bytes& r : rounds) update(d, r);
    EXPECT_EQ(d.current_round, 5u);
    // The last two entries are the XOR of consecutive rounds: {1,1,1}^{0,1,1} = {1,0,0} and
    // {0,0,1}^{1,1,1} = {1,1,0}.
    EXPECT_EQ(sliding_window_detector_history(d), (std::vector<Bytes>{{0, 1, 1}, {1, 0, 0}, {1, 1, 0}}));

    Bytes out(3, 9);
    const Status refused = sliding_window_update(d, Bytes{1, 1}, out);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Expected syndrome length 3, got 2");
    // A refused round must leave the round count and the kept history exactly as they were.
    EXPECT_EQ(d.current_round, 5u);
    EXPECT_EQ(sliding_window_detector_history(d).size(), 3u);

    // An explicit syndrome is decoded alone; a wrong length gives zeros.
    EXPECT_EQ(sliding_window_decode_once(d, Bytes{0, 1, 0}), (Bytes{0, 1, 0}));
    EXPECT_EQ(sliding_window_decode_once(d, Bytes{1, 1, 1, 1}), (Bytes{0, 0, 0}));

    sliding_window_flush(d);
    EXPECT_EQ(d.current_round, 0u);
    EXPECT_TRUE(sliding_window_detector_history(d).empty());
    EXPECT_EQ(finalize(d), (Bytes{0, 0, 0}));
}

// Window 4 with 12 rounds makes the window slide; the reference decoder, built with the same code
// and rates, gets each round pushed before its decode is compared.
TEST(SlidingWindowSpaceTime, EachUpdateIsTheEngineDecodeOfTheWindow) {
    const CheckList checks = repetition(6);
    const std::vector<bool> types(5, false);
    const std::vector<double> p_data(6, 0.02), p_meas(5, 0.05);
    Result<SlidingWindowDecoder> r = sliding_window_space_time_new(checks, types, std::nullopt, 4, p_data, p_meas);
    ASSERT_TRUE(r.ok()) << r.error();
    SlidingWindowDecoder& d = r.value();
    Result<SpaceTimeDecoder> reference = space_time_decoder_new(checks, types, std::nullopt, 4, p_data, p_meas);
    ASSERT_TRUE(reference.ok());
    std::mt19937_64 rng(3);
    for (int round = 0; round < 12; ++round) {
        Bytes s(5);
        // Each syndrome bit is 1 when the generator's value is divisible by 5, about one time in
        // five; the fixed seed makes the rounds repeatable.
        for (Byte& b : s) b = static_cast<Byte>(rng() % 5 == 0);
        ASSERT_TRUE(space_time_push_round(reference.value(), s).ok());
        EXPECT_EQ(update(d, s), space_time_decode(reference.value())) << round;
    }
    EXPECT_EQ(d.current_round, 12u);
    // In space-time mode the decay factor reads 1.0 and the decay history stays empty, since
    // rounds are held by the space-time engine instead.
    EXPECT_EQ(d.decay_factor, 1.0);
    EXPECT_TRUE(sliding_window_detector_history(d).empty());
    sliding_window_flush(d);
    // Flushing also empties the engine's own history, so finalize then yields an all-zero
    // correction.
    EXPECT_EQ(d.space_time->history.size(), 0u);
    EXPECT_EQ(finalize(d), Bytes(6, 0));
}

TEST(SlidingWindowSpaceTime, ConstructionChecksInOrder) {
    // The window size comes first, before any check of the code.
    Result<SlidingWindowDecoder> r = sliding_window_space_time_new({}, {}, std::nullopt, 0, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "window_size must be > 0");
    // With a valid window, the per-check probabilities are checked next; p_meas[1] = 2 is the only
    // value outside [0.0, 1.0), and the message names it.
    r = sliding_window_space_time_new(kSingles, {false, false, false}, std::nullopt, 2, {0.1, 0.1, 0.1},
                                      {0.1, 2.0, 0.1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "p_meas[1] = 2 must be in [0.0, 1.0)");
}

}  // namespace
}  // namespace tarvex
