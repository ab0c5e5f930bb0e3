/*
 * Tests the streaming decoder in two modes. In OR mode each update returns the OR of the last
 * history_size rounds, with the oldest round overwritten. In space-time mode each update is the
 * decode of a space-time engine fed the same rounds. Helpers build decoders from a check list and
 * a history size, and decode_rounds flattens rows for the batch entry point. The tests compare
 * batch decoding with a reset plus one update per row, check construction errors, and compare
 * space-time updates with a separately driven engine.
 */
#include "multiround/streaming.h"

#include <gtest/gtest.h>

#include <new>
#include <random>

#include "multiround/multiround_test_support.h"
#include "multiround/space_time_decode.h"

namespace tarvex {
namespace {

using multiround_test::Bytes;
using multiround_test::repetition;
using multiround_test::toric;

/// Checks [0], [1], [2]: a correction equals its syndrome and shows which checks fired.
const CheckList kSingles{{0}, {1}, {2}};

// On failure the test is marked failed and a default decoder is returned, so the caller can still
// run. With the default kSingles each qubit lies in one check, so outputs can be read directly as
// the ORed syndrome.
StreamingDecoder or_decoder(Count history_size, const CheckList& checks = kSingles) {
    Result<StreamingDecoder> r = streaming_decoder_new(checks, std::nullopt, history_size);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.take() : StreamingDecoder{};
}

// The 18 and 9 probabilities of 0.03 and the nine false flags match the 9-byte rounds and 18-byte
// outputs that the tests use with toric(3).
StreamingDecoder space_time_decoder(Count history_size) {
    const CheckList checks = toric(3);
    Result<StreamingDecoder> r =
        streaming_space_time_new(checks, std::vector<bool>(9, false), std::nullopt, history_size,
                                 std::vector<double>(18, 0.03), std::vector<double>(9, 0.03));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.take() : StreamingDecoder{};
}

// The output is prefilled with 9, so any byte that streaming_decode_rounds_into leaves unwritten
// shows up as a mismatch.
Bytes decode_rounds(StreamingDecoder& d, const std::vector<Bytes>& rounds) {
    Bytes flat;
    for (const Bytes& r : rounds) flat.insert(flat.end(), r.begin(), r.end());
    Bytes out(static_cast<std::size_t>(d.n_qubits), 9);
    streaming_decode_rounds_into(d, flat, rounds.size(), out);
    return out;
}

TEST(StreamingOr, TheHeldRoundsAreOredAndTheOldestOverwritten) {
    StreamingDecoder d = or_decoder(3);
    const Bytes a{1, 0, 0}, b{0, 1, 0}, c{0, 0, 0}, e{0, 1, 1};
    EXPECT_EQ(streaming_update(d, a), (Bytes{1, 0, 0}));
    EXPECT_EQ(streaming_update(d, b), (Bytes{1, 1, 0}));
    EXPECT_EQ(streaming_update(d, c), (Bytes{1, 1, 0}));
    EXPECT_EQ(streaming_update(d, e), (Bytes{0, 1, 1}));  // a is gone
    EXPECT_EQ(streaming_detector_history(d), (std::vector<Bytes>{{0, 1, 0}, {0, 1, 0}, {0, 1, 1}}));

    // A round of another length changes nothing and gives zeros.
    EXPECT_EQ(streaming_update(d, Bytes{1, 1}), (Bytes{0, 0, 0}));
    EXPECT_EQ(streaming_detector_history(d).size(), 3u);
    // With a, b, c, e pushed, b was oldest when the zero round came in, so the window is c, e and
    // zeros, and the output is e alone: {0,1,1}.
    EXPECT_EQ(streaming_update(d, Bytes{0, 0, 0}), (Bytes{0, 1, 1}));  // b was still the oldest

    // An explicit syndrome ignores the history.
    Bytes out(3, 9);
    // The output matches only the given syndrome, not e = {0,1,1}, which is still held in the
    // window.
    decode_single(d, Bytes{0, 0, 1}, out);
    EXPECT_EQ(out, (Bytes{0, 0, 1}));

    streaming_reset(d);
    EXPECT_TRUE(streaming_detector_history(d).empty());
}

TEST(StreamingOr, ConstructionMessages) {
    Result<StreamingDecoder> r = streaming_decoder_new({}, std::nullopt, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "history_size must be > 0");
    r = streaming_decoder_new(CheckList{{0, 1}, {1, 2}, {1, 3}}, std::nullopt, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Qubit 1 participates in 3 checks"), std::string::npos) << r.error();
    // 2^62 history slots cannot be allocated, so construction throws bad_alloc rather than
    // returning an error result.
    EXPECT_THROW((void)streaming_decoder_new(kSingles, std::nullopt, Count{1} << 62), std::bad_alloc);

    // Space-time mode: the history size first, then the engine, whose lattices are sized by it.
    r = streaming_space_time_new({}, {}, std::nullopt, 0, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "n_rounds must be > 0");
    // 2^40 rounds pass the n_rounds check, so the bad_alloc can only come from sizing the engine.
    EXPECT_THROW((void)streaming_space_time_new(kSingles, {false, false, false}, std::nullopt, Count{1} << 40,
                                                {0.1, 0.1, 0.1}, {0.1, 0.1, 0.1}),
                 std::bad_alloc);
}

// Row counts include zero rows (the result stays all zeros, since last starts as 18 zeros) and
// counts above the history of 4 (5 and 11), where old rows must fall out of the window.
TEST(Streaming, DecodeRoundsEqualsAResetAndOneUpdatePerRow) {
    std::mt19937_64 rng(17);
    for (const bool space_time : {false, true}) {
        for (Count rows : {0, 1, 3, 4, 5, 11}) {
            StreamingDecoder d = space_time ? space_time_decoder(4) : or_decoder(4, toric(3));
            // stepped is a copy taken before either update, so both decoders hold the same
            // all-ones round before the batch call.
            StreamingDecoder stepped = d;
            // Something held before the call is discarded by both.
            (void)streaming_update(d, Bytes(9, 1));
            (void)streaming_update(stepped, Bytes(9, 1));
            streaming_reset(stepped);
            std::vector<Bytes> rounds(rows, Bytes(9));
            Bytes last(18, 0);
            for (Bytes& r : rounds) {
                // Each byte is 1 with probability one in six, from a fixed seed.
                for (Byte& b : r) b = static_cast<Byte>(rng() % 6 == 0);
                last = streaming_update(stepped, r);
            }
            EXPECT_EQ(decode_rounds(d, rounds), last) << space_time << " " << rows;
            EXPECT_EQ(streaming_detector_history(d), streaming_detector_history(stepped)) << space_time << " " << rows;
            // The stream goes on from the rows taken in.
            const Bytes next{1, 0, 0, 0, 0, 0, 0, 0, 1};
            // A further update checks that the ring position after the batch call matches too, not
            // just the held rows.
            EXPECT_EQ(streaming_update(d, next), streaming_update(stepped, next)) << space_time << " " << rows;
        }
    }
}

TEST(Streaming, DecodeRoundsReadsNonZeroBytesUpToTheHistorySize) {
    // Within the history the syndrome is the OR of non-zero bytes; beyond it, of bit 0.
    StreamingDecoder d = or_decoder(2);
    EXPECT_EQ(decode_rounds(d, {{2, 0, 0}, {0, 1, 0}}), (Bytes{1, 1, 0}));
    // Three rows with history 2: {0,0,1} falls out of the window, and {2,0,0} has bit 0 clear, so
    // only {0,1,0} remains.
    EXPECT_EQ(decode_rounds(d, {{0, 0, 1}, {2, 0, 0}, {0, 1, 0}}), (Bytes{0, 1, 0}));
    // Zero rows give zeros and also discard the rows held from the previous call.
    EXPECT_EQ(decode_rounds(d, {}), (Bytes{0, 0, 0}));
    EXPECT_TRUE(streaming_detector_history(d).empty());
}

TEST(StreamingSpaceTime, UpdatesAreEngineDecodesAndTheOrStateStaysEmpty) {
    StreamingDecoder d = space_time_decoder(3);
    Result<SpaceTimeDecoder> reference =
        space_time_decoder_new(toric(3), std::vector<bool>(9, false), std::nullopt, 3, std::vector<double>(18, 0.03),
                               std::vector<double>(9, 0.03));
    ASSERT_TRUE(reference.ok());
    std::mt19937_64 rng(23);
    for (int round = 0; round < 8; ++round) {
        Bytes s(9);
        for (Byte& b : s) b = static_cast<Byte>(rng() % 4 == 0);
        ASSERT_TRUE(space_time_push_round(reference.value(), s).ok());
        // The reference engine gets each round first, so every streaming update must equal its
        // decode over the same rounds, including after round 3, once the three-round window is
        // full.
        EXPECT_EQ(streaming_update(d, s), space_time_decode(reference.value())) << round;
    }
    EXPECT_TRUE(streaming_detector_history(d).empty());
    // In space-time mode the rounds live only in the engine, which keeps exactly history_size of
    // them.
    EXPECT_EQ(d.space_time->history.size(), 3u);
    streaming_reset(d);
    EXPECT_EQ(d.space_time->history.size(), 0u);
}

}  // namespace
}  // namespace tarvex
