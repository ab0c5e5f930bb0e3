#include "multiround/space_time_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <thread>

#include "core/check_list_test_support.h"
#include "core/matching_weight.h"
#include "matching/matching_test_support.h"
#include "matching/mwpm.h"
#include "multiround/multiround_test_support.h"
#include "multiround/sliding_window.h"
#include "multiround/streaming.h"
#include "union_find/uf_verified.h"

namespace tarvex {
namespace {

using multiround_test::Bytes;
using multiround_test::engine;
using multiround_test::repetition;
using multiround_test::ring;
using multiround_test::toric;
using test_support::parity;

/// Pushes the rounds and decodes.
Bytes decode_rounds(SpaceTimeDecoder& d, const std::vector<Bytes>& rounds) {
    space_time_reset(d);
    for (const Bytes& r : rounds) EXPECT_TRUE(space_time_push_round(d, r).ok());
    return space_time_decode(d);
}

TEST(SpaceTimeDecode, NoRoundGivesZerosWithoutFallback) {
    SpaceTimeDecoder d = engine(repetition(4), 3, 0.01, 0.01);
    d.last_decode_used_fallback.store(true);
    EXPECT_EQ(space_time_decode(d), Bytes(4, 0));
    EXPECT_FALSE(d.last_decode_used_fallback.load());
    EXPECT_EQ(d.fallback_count.load(), 0u);
}

TEST(SpaceTimeDecode, SmallHistories) {
    struct Case {
        const char* what;
        CheckList checks;
        std::vector<bool> types;
        Count n_rounds;
        double p_data, p_meas;
        std::vector<Bytes> rounds;
        Bytes correction;
        bool fallback;
    };
    const CheckList rep3 = repetition(3);
    const std::vector<Case> cases = {
        {"all-zero rounds", rep3, {false, false}, 3, 0.01, 0.01, {{0, 0}, {0, 0}, {0, 0}}, {0, 0, 0}, false},
        {"a repeated round fires once: a lone defect of the oldest round goes to the space boundary",
         rep3,
         {false, false},
         3,
         0.1,
         0.1,
         {{1, 0}, {1, 0}, {1, 0}},
         {1, 0, 0},
         false},
        {"a lone defect of the newest round, as near the time boundary as the space boundary: space",
         rep3,
         {false, false},
         3,
         0.1,
         0.1,
         {{0, 0}, {0, 0}, {1, 0}},
         {1, 0, 0},
         false},
        {"a defect of the newest of fewer rounds than layers leaves through the time boundary after that round",
         repetition(5),
         {false, false, false, false},
         4,
         0.01,
         0.3,
         {{0, 0, 0, 0}, {0, 1, 0, 0}},
         {0, 0, 0, 0, 0},
         false},
        {"nearer time boundary: a last-round measurement error, no data flip",
         rep3,
         {false, false},
         1,
         0.01,
         0.3,
         {{1, 0}},
         {0, 0, 0},
         false},
        {"fewer rounds than layers: the time-boundary edge of the newest round counts as its measurement error",
         rep3,
         {false, false},
         4,
         0.01,
         0.3,
         {{0, 0}, {0, 0}, {1, 0}},
         {0, 0, 0},
         false},
        {"a pair inside one round is joined through the data edge",
         repetition(5),
         {false, false, false, false},
         2,
         0.01,
         0.01,
         {{0, 1, 1, 0}, {0, 1, 1, 0}},
         {0, 0, 1, 0, 0},
         false},
        {"a measurement error between two rounds is no data error",
         rep3,
         {false, false},
         3,
         0.01,
         0.01,
         {{0, 0}, {0, 1}, {0, 0}},
         {0, 0, 0},
         false},
        {"only bit 0 makes events; whole bytes of earlier rounds do not matter",
         rep3,
         {false, false},
         2,
         0.01,
         0.01,
         {{2, 0}, {0, 0}},
         {0, 0, 0},
         false},
        {"two lattices: each parity at its own check's position",
         CheckList{{0, 1}, {2, 3}},
         {true, false},
         1,
         0.1,
         0.01,
         {{1, 0}},
         {1, 0, 0, 0},
         false},
        {"two lattices combined",
         CheckList{{0, 1}, {2, 3}},
         {true, false},
         1,
         0.1,
         0.01,
         {{1, 1}},
         {1, 0, 1, 0},
         false},
    };
    for (const Case& c : cases) {
        Result<SpaceTimeDecoder> r = space_time_decoder_new(c.checks, c.types, std::nullopt, c.n_rounds,
                                                            std::vector<double>(c.correction.size(), c.p_data),
                                                            std::vector<double>(c.checks.size(), c.p_meas));
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        SpaceTimeDecoder& d = r.value();
        EXPECT_EQ(decode_rounds(d, c.rounds), c.correction) << c.what;
        EXPECT_EQ(d.last_decode_used_fallback.load(), c.fallback) << c.what;
        EXPECT_EQ(d.fallback_count.load(), c.fallback ? 1u : 0u) << c.what;
        // The buffered rounds stay buffered: a second decode gives the same answer.
        EXPECT_EQ(space_time_decode(d), c.correction) << c.what;
    }
}

TEST(SpaceTimeDecode, EventCountIsBitZeroOfEachHeldRoundAgainstTheOneBefore) {
    // Bytes 0-3 in rounds pushed past the capacity: the oldest held round counts as it is, the
    // rounds dropped before it not at all.
    std::mt19937_64 rng(7);
    SpaceTimeDecoder d = engine(repetition(6), 4, 0.01, 0.01);
    EXPECT_EQ(space_time_event_count(d), 0u);
    std::vector<Bytes> pushed;
    for (int r = 0; r < 7; ++r) {
        Bytes round(5);
        for (Byte& b : round) b = static_cast<Byte>(rng() % 4);
        ASSERT_TRUE(space_time_push_round(d, round).ok());
        pushed.push_back(round);
        const std::size_t oldest = pushed.size() > 4 ? pushed.size() - 4 : 0;
        Count want = 0;
        for (std::size_t t = oldest; t < pushed.size(); ++t)
            for (std::size_t c = 0; c < 5; ++c) want += (pushed[t][c] ^ (t == oldest ? 0 : pushed[t - 1][c])) & 1;
        EXPECT_EQ(space_time_event_count(d), want) << r + 1 << " rounds pushed";
    }
}

TEST(SpaceTimeDecode, AMeasurementErrorOfTheNewestOfFewerRoundsThanLayersIsOneEdgeFromTheTimeBoundary) {
    // Repetition code d = 7, one round in which only check 2 fires: one measurement edge to the
    // time boundary after that round, against three data edges to the space boundary. Whatever
    // the engine spans, the newest buffered round meets the time boundary at one edge: a
    // measurement error, no data flip.
    for (const Count n_rounds : {Count{1}, Count{2}, Count{3}, Count{4}, Count{6}}) {
        SpaceTimeDecoder d = engine(repetition(7), n_rounds, 0.01, 0.01);
        EXPECT_EQ(decode_rounds(d, {{0, 0, 1, 0, 0, 0}}), Bytes(7, 0)) << n_rounds << " rounds spanned";
        EXPECT_FALSE(d.last_decode_used_fallback.load());
    }
}

/// An engine on `checks` (types from `types`, else one type) with rates drawn per qubit and
/// check from `seed` around p.
SpaceTimeDecoder engine_with_drawn_rates(const CheckList& checks, Count n_rounds, double p, std::uint64_t seed,
                                         const std::vector<bool>& types) {
    Count n_qubits = 0;
    for (const Index id : checks.ids) n_qubits = std::max<Count>(n_qubits, Count{id} + 1);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> around(0.25 * p, 1.75 * p);
    std::vector<double> p_data(n_qubits), p_meas(checks.size());
    for (double& r : p_data) r = around(rng);
    for (double& r : p_meas) r = around(rng);
    Result<SpaceTimeDecoder> r = space_time_decoder_new(checks, types, std::nullopt, n_rounds, p_data, p_meas);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.take();
}

/// Codes for comparing decodes of fewer rounds than an engine spans with full decodes: with and
/// without a space boundary, one and two lattices, equal and drawn rates.
struct LayerCase {
    const char* name;
    CheckList checks;
    std::vector<bool> types;
    double p;
    bool drawn;
    int density;  ///< one byte in `density` is 1
};

std::vector<LayerCase> layer_cases() {
    const CheckList planar = CheckList::from_nested(test_support::planar_checks(5));
    std::vector<bool> rows(planar.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = (i / 4) % 2 == 1;  // rows alternate type
    const CheckList rotated = CheckList::from_nested(test_support::rotated_surface_checks(5));
    return {
        {"repetition 9", repetition(9), std::vector<bool>(8, false), 0.05, false, 5},
        {"ring 8", ring(8), std::vector<bool>(8, false), 0.05, false, 4},
        {"toric 4", toric(4), std::vector<bool>(16, false), 0.03, false, 6},
        {"planar 5 in two lattices", planar, rows, 0.03, true, 6},
        {"rotated 5, drawn rates", rotated, std::vector<bool>(rotated.size(), false), 0.02, true, 8},
    };
}

SpaceTimeDecoder layer_engine(const LayerCase& c, Count n_rounds) {
    return c.drawn ? engine_with_drawn_rates(c.checks, n_rounds, c.p, 17, c.types)
                   : engine(c.checks, n_rounds, c.p, c.p, c.types);
}

TEST(SpaceTimeDecode, FewerRoundsThanLayersDecodeAsOnALatticeOfThoseRounds) {
    // R rounds buffered in an engine of more layers decode exactly as in an engine of R layers:
    // the newest buffered layer meets the time boundary, the empty layers above take no part,
    // and every tie falls the same way. Each history is decoded twice, the second time from the
    // orders the first left.
    constexpr Count kSpan = 6;
    std::mt19937_64 rng(21);
    for (const LayerCase& c : layer_cases()) {
        SpaceTimeDecoder wide = layer_engine(c, kSpan);
        SpaceTimeDecoder twice = layer_engine(c, 2 * kSpan);
        for (Count rounds = 1; rounds <= kSpan; ++rounds) {
            SpaceTimeDecoder exact = layer_engine(c, rounds);
            for (int shot = 0; shot < 30; ++shot) {
                std::vector<Bytes> history(rounds, Bytes(c.checks.size()));
                for (Bytes& r : history)
                    for (Byte& b : r) b = static_cast<Byte>(rng() % c.density == 0);
                const Bytes expected = decode_rounds(exact, history);
                const bool fell_back = exact.last_decode_used_fallback.load();
                for (SpaceTimeDecoder* d : {&wide, &twice, &wide}) {
                    EXPECT_EQ(decode_rounds(*d, history), expected)
                        << c.name << ", " << rounds << " rounds, shot " << shot;
                    EXPECT_EQ(d->last_decode_used_fallback.load(), fell_back) << c.name << ", " << rounds;
                }
            }
        }
    }
}

TEST(SpaceTimeDecode, FewerRoundsDecodeTheSameWhateverTheLatticeKeepsForThem) {
    // The trees and orders of fewer rounds are kept within a budget: with none, with room for a
    // few counts of rounds, or with room for all, the answers are those of a lattice of as many
    // layers as rounds.
    const CheckList checks = CheckList::from_nested(test_support::rotated_surface_checks(5));
    constexpr Count kSpan = 7;
    std::vector<SpaceTimeDecoder> engines;
    for (const Count bytes : {Count{0}, Count{40000}, Count{1} << 30}) {
        engines.push_back(engine(checks, kSpan, 0.02, 0.03));
        CheckLattice& l = engines.back().lattices[0];
        l.lower = LowerLayers(kSpan, bytes);
    }
    std::vector<SpaceTimeDecoder> exact;
    for (Count rounds = 1; rounds <= kSpan; ++rounds) exact.push_back(engine(checks, rounds, 0.02, 0.03));
    std::mt19937_64 rng(9);
    for (int shot = 0; shot < 60; ++shot) {
        const Count rounds = 1 + static_cast<Count>(shot) % kSpan;
        std::vector<Bytes> history(rounds, Bytes(checks.size()));
        for (Bytes& r : history)
            for (Byte& b : r) b = static_cast<Byte>(rng() % (3 + shot % 9) == 0);
        const Bytes expected = decode_rounds(exact[rounds - 1], history);
        for (SpaceTimeDecoder& d : engines) {
            for (int again = 0; again < 2; ++again) EXPECT_EQ(decode_rounds(d, history), expected) << shot;
        }
    }
    EXPECT_EQ(engines[0].lattices[0].lower.used_bytes(), 0u);
    const Count some = engines[1].lattices[0].lower.used_bytes();
    EXPECT_GT(some, 0u);
    EXPECT_LE(some, 40000u);
    EXPECT_GT(engines[2].lattices[0].lower.used_bytes(), some);
}

TEST(SpaceTimeDecode, ALongSpanFedFewerRoundsAnswersAsASpanOfThoseRounds) {
    // Toric d = 9 with rates drawn in 4.5-5 % and spans of 10,000 rounds, whose lattices are large
    // enough that their own unit is 2^7 matcher steps: R rounds buffered (up to 9) are decoded in
    // the unit of a lattice of R layers, so every answer is that of an engine spanning R rounds,
    // through the engine itself and the window decoders alike (an answer after every round, and
    // the streaming decoder's decode of all nine). Once the span's unit weighed them (weights
    // within 5 % of each other then fell on a few steps), and about one answer of ten differed.
    const CheckList checks = toric(9);
    const std::vector<bool> types(checks.size(), false);
    std::mt19937_64 rng(10000);
    std::uniform_real_distribution<double> rate(0.045, 0.05), unit(0.0, 1.0);
    std::vector<double> p_data(162), p_meas(81);
    for (double& p : p_data) p = rate(rng);
    for (double& p : p_meas) p = rate(rng);
    constexpr Count kRounds = 9, kSpan = 10000;
    constexpr int kShots = 25;
    // The rounds of every shot, and the answer after each of them of an engine spanning that many.
    std::vector<std::vector<Bytes>> shots(kShots), answers(kShots);
    {
        std::vector<SpaceTimeDecoder> exact;
        for (Count r = 1; r <= kRounds; ++r)
            exact.push_back(space_time_decoder_new(checks, types, std::nullopt, r, p_data, p_meas).take());
        for (int shot = 0; shot < kShots; ++shot) {
            Bytes errors(162, 0);
            for (Count t = 0; t < kRounds; ++t) {
                for (std::size_t q = 0; q < 162; ++q) errors[q] ^= unit(rng) < p_data[q];
                Bytes round = parity(checks, errors);
                for (std::size_t c = 0; c < 81; ++c) round[c] ^= unit(rng) < p_meas[c];
                shots[shot].push_back(round);
                answers[shot].push_back(decode_rounds(exact[t], shots[shot]));
            }
        }
    }
    auto expect_answers = [&](const char* driver, auto&& start, auto&& answer_after) {
        for (int shot = 0; shot < kShots; ++shot) {
            start();
            for (Count t = 0; t < kRounds; ++t) {
                EXPECT_EQ(answer_after(shots[shot][t]), answers[shot][t])
                    << driver << ", shot " << shot << ", " << t + 1 << " rounds";
            }
        }
    };
    {
        SpaceTimeDecoder d = space_time_decoder_new(checks, types, std::nullopt, kSpan, p_data, p_meas).take();
        ASSERT_GT(d.lattices[0].unit_shift, 0);
        expect_answers(
            "engine", [&] { space_time_reset(d); },
            [&](const Bytes& round) {
                EXPECT_TRUE(space_time_push_round(d, round).ok());
                return space_time_decode(d);
            });
    }
    {
        SlidingWindowDecoder d =
            sliding_window_space_time_new(checks, types, std::nullopt, kSpan, p_data, p_meas).take();
        Bytes out(162);
        expect_answers(
            "sliding window", [&] { sliding_window_flush(d); },
            [&](const Bytes& round) {
                EXPECT_TRUE(sliding_window_update(d, round, out).ok());
                return out;
            });
    }
    {
        StreamingDecoder d = streaming_space_time_new(checks, types, std::nullopt, kSpan, p_data, p_meas).take();
        expect_answers(
            "streaming", [&] { streaming_reset(d); }, [&](const Bytes& round) { return streaming_update(d, round); });
        Bytes flat, out(162);
        for (int shot = 0; shot < kShots; ++shot) {
            flat.clear();
            for (const Bytes& round : shots[shot]) flat.insert(flat.end(), round.begin(), round.end());
            streaming_decode_rounds_into(d, flat, kRounds, out);
            EXPECT_EQ(out, answers[shot].back()) << "decode_rounds, shot " << shot;
        }
    }
}

TEST(SpaceTimeDecode, UnfaithfulResultsAreTheUnionFindDecodeOfTheLastRound) {
    // Byte 3 or 2 in the last round: no parity equals it, so the matching answer is never
    // accepted.
    SpaceTimeDecoder d = engine(repetition(5), 4, 0.01, 0.3);
    struct Case {
        std::vector<Bytes> rounds;
    };
    Count expected_count = 0;
    for (const Case& c : {Case{{{0, 0, 0, 0}, {0, 3, 0, 0}}}, Case{{{0, 0, 1, 0}, {0, 0, 1, 2}}}}) {
        const Bytes got = decode_rounds(d, c.rounds);
        const Bytes& last = c.rounds.back();
        EXPECT_EQ(got, decode_to_vec(d.fallback, last.data(), last.size()));
        EXPECT_TRUE(d.last_decode_used_fallback.load());
        EXPECT_EQ(d.fallback_count.load(), ++expected_count);
    }
    // The flag follows the most recent decode; the count stays.
    EXPECT_EQ(decode_rounds(d, {{0, 0, 0, 0}}), Bytes(5, 0));
    EXPECT_FALSE(d.last_decode_used_fallback.load());
    EXPECT_EQ(d.fallback_count.load(), expected_count);
}

/// Logical classes of the toric matching code (qubit 2v the edge right of vertex v, 2v + 1 the
/// edge below it): a residual without syndrome is a cycle, trivial exactly when it crosses the
/// cut between columns 0 and 1 and the cut between rows 0 and 1 an even number of times each.
bool toric_trivial(const Bytes& residual, Index d) {
    Byte across_columns = 0, across_rows = 0;
    for (Index r = 0; r < d; ++r) across_columns ^= residual[2 * (r * d)];
    for (Index c = 0; c < d; ++c) across_rows ^= residual[2 * c + 1];
    return across_columns == 0 && across_rows == 0;
}

/// Rounds of a history with data flips `data[t]` (qubits flipped before round t) and
/// measurement errors `meas[t]` (checks misread in round t).
struct Faults {
    std::vector<Bytes> data;
    std::vector<Bytes> meas;
};

std::vector<Bytes> rounds_of(const CheckList& checks, const Faults& f, Bytes& cumulative) {
    std::vector<Bytes> rounds;
    for (std::size_t t = 0; t < f.data.size(); ++t) {
        for (std::size_t q = 0; q < cumulative.size(); ++q) cumulative[q] ^= f.data[t][q];
        Bytes s = parity(checks, cumulative);
        for (std::size_t c = 0; c < s.size(); ++c) s[c] ^= f.meas[t][c];
        rounds.push_back(s);
    }
    return rounds;
}

TEST(SpaceTimeDecode, CorrectsEverySingleFault) {
    // Every single data error (before any round) and measurement error (in any round but the
    // last) is corrected exactly, up to stabilizers, without the fallback. The last round's own
    // measurement errors lie one edge from the time boundary and as near to the space boundary
    // on the edge checks, where a tie goes to space: they are left out, as a final round read
    // without measurement errors would be.
    struct Code {
        const char* name;
        CheckList checks;
        Index n_qubits;
        Count rounds;
        Index toric_d;  ///< 0: repetition code, the residual must be zero
    };
    for (const Code& code : {Code{"repetition 5", repetition(5), 5, 5, 0}, Code{"repetition 8", repetition(8), 8, 4, 0},
                             Code{"toric 3", toric(3), 18, 3, 3}, Code{"toric 4", toric(4), 32, 4, 4}}) {
        SpaceTimeDecoder d = engine(code.checks, code.rounds, 0.02, 0.02);
        const std::size_t n_checks = code.checks.size();
        const std::size_t per_round = code.n_qubits + n_checks;
        for (std::size_t id = 0; id + n_checks < per_round * code.rounds; ++id) {
            Faults f{std::vector<Bytes>(code.rounds, Bytes(code.n_qubits, 0)),
                     std::vector<Bytes>(code.rounds, Bytes(n_checks, 0))};
            const std::size_t t = id / per_round, k = id % per_round;
            (k < code.n_qubits ? f.data[t][k] : f.meas[t][k - code.n_qubits]) = 1;
            Bytes error(code.n_qubits, 0);
            const Bytes got = decode_rounds(d, rounds_of(code.checks, f, error));
            ASSERT_FALSE(d.last_decode_used_fallback.load()) << code.name << " fault " << id;
            Bytes residual(code.n_qubits);
            for (Index q = 0; q < code.n_qubits; ++q) residual[q] = got[q] ^ error[q];
            ASSERT_EQ(parity(code.checks, residual), Bytes(n_checks, 0)) << code.name << " fault " << id;
            if (code.toric_d != 0)
                ASSERT_TRUE(toric_trivial(residual, code.toric_d)) << code.name << " fault " << id;
            else
                ASSERT_EQ(residual, Bytes(code.n_qubits, 0)) << code.name << " fault " << id;
        }
    }
}

TEST(SpaceTimeDecode, ChainsPresentFromTheFirstRoundDecodeIntoTheirClassWithoutFallback) {
    // Data errors already present when the first round is read show as events of the oldest
    // layer only; nothing ends below that layer, so its defects pair through data edges, never
    // through the time boundary as measurement errors that the last round does not see. The same
    // holds once older rounds were dropped and the oldest kept round carries all that came before.
    struct Case {
        const char* what;
        CheckList checks;
        Index n_qubits;
        Index toric_d;  ///< 0: repetition code, the residual must be zero
        std::vector<Index> chain;
        Count extra_rounds;  ///< rounds pushed beyond the engine's span
    };
    const Case cases[] = {
        {"toric 5, two errors", toric(5), 50, 5, {0, 2}, 0},
        {"toric 7, three errors", toric(7), 98, 7, {0, 2, 4}, 0},
        {"toric 5, two errors, older rounds dropped", toric(5), 50, 5, {0, 2}, 3},
        {"toric 5, two errors on a column", toric(5), 50, 5, {1, 11}, 0},
        {"repetition 9, two errors in the middle", repetition(9), 9, 0, {3, 4}, 0},
        {"repetition 9, three errors, older rounds dropped", repetition(9), 9, 0, {3, 4, 5}, 2},
    };
    for (const Case& c : cases) {
        for (const Count n_rounds : {Count{2}, Count{3}, Count{5}}) {
            SpaceTimeDecoder d = engine(c.checks, n_rounds, 0.01, 0.01);
            Bytes error(c.n_qubits, 0);
            for (const Index q : c.chain) error[q] = 1;
            const std::vector<Bytes> rounds(n_rounds + c.extra_rounds, parity(c.checks, error));
            const Bytes got = decode_rounds(d, rounds);
            EXPECT_FALSE(d.last_decode_used_fallback.load()) << c.what << ", " << n_rounds << " rounds";
            Bytes residual(c.n_qubits);
            for (Index q = 0; q < c.n_qubits; ++q) residual[q] = got[q] ^ error[q];
            EXPECT_EQ(parity(c.checks, residual), Bytes(c.checks.size(), 0)) << c.what << ", " << n_rounds;
            if (c.toric_d != 0)
                EXPECT_TRUE(toric_trivial(residual, c.toric_d)) << c.what << ", " << n_rounds << " rounds";
            else
                EXPECT_EQ(residual, Bytes(c.n_qubits, 0)) << c.what << ", " << n_rounds << " rounds";
        }
    }
}

TEST(SpaceTimeDecode, RoundsOfZerosAndOnesNeverFallBack) {
    // Every history of 0 and 1 bytes has a faithful matching answer when the rates are below one
    // half: the matching must pair every defect even when the nearest-defect edges alone leave
    // some unpaired, or pairing fewer of them weighs less. Dense random histories on codes with
    // and without a space boundary, fewer rounds than layers and more.
    struct Code {
        const char* name;
        CheckList checks;
        Count n_rounds;
        int density;  ///< one byte in `density` is 1
    };
    const Code codes[] = {
        {"repetition 15", repetition(15), 15, 12},
        {"repetition 15, dense", repetition(15), 15, 6},
        {"repetition 9", repetition(9), 9, 5},
        {"ring 12", ring(12), 8, 6},
        {"toric 5", toric(5), 5, 6},
        {"planar 5", CheckList::from_nested(test_support::planar_checks(5)), 5, 8},
    };
    std::mt19937_64 rng(3);
    for (const Code& code : codes) {
        SpaceTimeDecoder d = engine(code.checks, code.n_rounds, 0.03, 0.03);
        for (int shot = 0; shot < 300; ++shot) {
            const std::size_t n_rounds = 1 + shot % (code.n_rounds + 2);
            std::vector<Bytes> rounds(n_rounds, Bytes(code.checks.size()));
            for (Bytes& r : rounds)
                for (Byte& b : r) b = static_cast<Byte>(rng() % code.density == 0);
            decode_rounds(d, rounds);
            ASSERT_FALSE(d.last_decode_used_fallback.load()) << code.name << ", shot " << shot;
        }
    }
}

/// The least weight of any set of space-time edges that explains the detector events of the
/// rounds, found without the decoder, in matcher weights: per check type, a graph of every check
/// of that type in every round, a data edge per round for each qubit between two of its checks
/// (to a boundary node for a qubit in one, every pair for more), a measurement edge between a
/// check's consecutive rounds and from its newest round to the boundary node, each edge weighing
/// log((1 − p) / p) in whole matcher steps; shortest paths between every two events (Dijkstra over
/// plain lists), and the exact matcher on the complete graph of the events (and the boundary for
/// an odd count), whose least perfect matching is the least explanation.
std::int64_t least_explanation(const CheckList& checks, const std::vector<bool>& types,
                               const std::vector<double>& p_data, const std::vector<double>& p_meas,
                               const std::vector<Bytes>& rounds) {
    const std::size_t R = rounds.size();
    std::int64_t total = 0;
    for (const bool type : {false, true}) {
        std::vector<std::size_t> local(checks.size(), kUnmatched);
        std::vector<std::size_t> global;
        for (std::size_t c = 0; c < checks.size(); ++c) {
            if (types[c] != type) continue;
            local[c] = global.size();
            global.push_back(c);
        }
        const std::size_t L = global.size();
        if (L == 0) continue;
        const std::size_t boundary = R * L;
        std::vector<std::vector<std::pair<std::size_t, double>>> adj(R * L + 1);
        auto edge = [&](std::size_t a, std::size_t b, double w) {
            adj[a].emplace_back(b, w);
            adj[b].emplace_back(a, w);
        };
        std::vector<std::vector<std::size_t>> of_qubit(p_data.size());
        for (std::size_t c = 0; c < checks.size(); ++c)
            if (local[c] != kUnmatched)
                for (const Index q : checks[c]) of_qubit[q].push_back(local[c]);
        for (std::size_t q = 0; q < p_data.size(); ++q) {
            const double w = matching_step_weight(space_time_edge_weight(p_data[q]));
            const std::vector<std::size_t>& cs = of_qubit[q];
            for (std::size_t t = 0; t < R; ++t) {
                if (cs.size() == 1) edge(t * L + cs[0], boundary, w);
                for (std::size_t i = 0; i < cs.size(); ++i)
                    for (std::size_t j = i + 1; j < cs.size(); ++j) edge(t * L + cs[i], t * L + cs[j], w);
            }
        }
        for (std::size_t c = 0; c < L; ++c) {
            const double w = matching_step_weight(space_time_edge_weight(p_meas[global[c]]));
            for (std::size_t t = 0; t + 1 < R; ++t) edge(t * L + c, (t + 1) * L + c, w);
            edge((R - 1) * L + c, boundary, w);
        }
        std::vector<std::size_t> events;
        for (std::size_t t = 0; t < R; ++t)
            for (std::size_t c = 0; c < L; ++c)
                if (((rounds[t][global[c]] ^ (t == 0 ? 0 : rounds[t - 1][global[c]])) & 1) != 0)
                    events.push_back(t * L + c);
        const std::size_t n = events.size();
        if (n == 0) continue;
        auto distances = [&](std::size_t source) {
            std::vector<double> dist(adj.size(), std::numeric_limits<double>::infinity());
            using Item = std::pair<double, std::size_t>;
            std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
            heap.emplace(dist[source] = 0, source);
            while (!heap.empty()) {
                const auto [d, v] = heap.top();
                heap.pop();
                if (d > dist[v]) continue;
                for (const auto& [x, w] : adj[v])
                    if (d + w < dist[x]) heap.emplace(dist[x] = d + w, x);
            }
            return dist;
        };
        const std::size_t n_v = n % 2 == 1 ? n + 1 : n;
        std::vector<std::vector<std::int64_t>> cost(n_v, std::vector<std::int64_t>(n_v, -1));
        for (std::size_t i = 0; i < n; ++i) {
            const std::vector<double> dist = distances(events[i]);
            for (std::size_t j = 0; j < n; ++j)
                if (std::isfinite(dist[events[j]])) cost[i][j] = matching_weight(dist[events[j]]);
            if (n_v > n && std::isfinite(dist[boundary])) cost[i][n] = cost[n][i] = matching_weight(dist[boundary]);
        }
        std::int64_t most = 0;
        for (const auto& row : cost)
            for (const std::int64_t c : row) most = std::max(most, c);
        const std::int64_t lift = static_cast<std::int64_t>(n_v) * (most + 1);
        std::vector<MatchingEdge> lifted;
        for (std::size_t u = 0; u < n_v; ++u)
            for (std::size_t v = u + 1; v < n_v; ++v)
                if (cost[u][v] >= 0) lifted.push_back({u + 1, v + 1, lift - cost[u][v]});
        const std::vector<std::size_t> mate = max_weight_matching(n_v, lifted);
        for (std::size_t u = 0; u < n_v; ++u) {
            EXPECT_NE(mate[u], kUnmatched) << "every event can be explained";
            if (mate[u] != kUnmatched && mate[u] > u) total += cost[u][mate[u]];
        }
    }
    return total;
}

TEST(SpaceTimeDecode, OddGroupsOfDefectsThatFindOnlyEachOtherAreMatchedWithLeastWeight) {
    // Two plus-shaped groups of five events on a 7 x 7 torus, one round, measurement errors far
    // rarer than data errors: each event's four nearest are its own group's, so the nearest-defect
    // edges form two groups of five and admit no perfect matching. Joining the last event of each
    // group to the other's (four data edges) is lighter than sending both, as measurement errors,
    // to the time boundary: the decode finds that pair, and every event is explained by data flips.
    const CheckList checks = toric(7);
    SpaceTimeDecoder d = engine(checks, 1, 0.1, 0.001);
    Bytes round(49, 0);
    for (const Index v : {1, 7, 8, 9, 15, 25, 31, 32, 33, 39}) round[v] = 1;
    const Bytes got = decode_rounds(d, {round});
    EXPECT_FALSE(d.last_decode_used_fallback.load());
    EXPECT_EQ(parity(checks, got), round);
    const std::vector<bool> types(49, false);
    const std::int64_t least =
        least_explanation(checks, types, std::vector<double>(98, 0.1), std::vector<double>(49, 0.001), {round});
    EXPECT_EQ(detail::space_time_matching_weight(d), least);
}

TEST(SpaceTimeDecode, ReproducersOfHeavierThanLeastMatchings) {
    // A: toric d = 7 (qubit 2v the edge right of vertex v = 7r + c, 2v + 1 the edge below), one
    // round, p = q = 2 %: twelve events whose nearest candidates sent two neighbours both to the
    // time boundary (weight 31.135 where 27.243 is the least).
    std::vector<std::vector<Index>> torus(49);
    for (Index v = 0; v < 49; ++v) {
        const Index r = v / 7, c = v % 7;
        torus[v].push_back(2 * v);
        torus[r * 7 + (c + 1) % 7].push_back(2 * v);
        torus[v].push_back(2 * v + 1);
        torus[((r + 1) % 7) * 7 + c].push_back(2 * v + 1);
    }
    const CheckList toric7 = CheckList::from_nested(torus);
    Bytes a(49, 0);
    for (const Index v : {2, 3, 4, 5, 10, 30, 31, 34, 39, 41, 47, 48}) a[v] = 1;
    // B: a planar code of one check type, d = 5, five rounds, p = 2 %, q = 1 % (the least weighs
    // 32.541, the decode gave at least 35.730).
    const CheckList planar5 = CheckList::from_nested(test_support::planar_checks(5));
    std::vector<Bytes> b(5, Bytes(planar5.size(), 0));
    const std::vector<std::vector<Index>> lit = {
        {}, {4, 5, 16}, {4, 10, 11, 16}, {4, 5, 10, 11, 16}, {6, 7, 10, 11, 14, 15, 16, 17}};
    for (std::size_t t = 0; t < 5; ++t)
        for (const Index c : lit[t]) b[t][c] = 1;
    struct Case {
        const char* what;
        const CheckList& checks;
        Count n_rounds;
        double p, q;
        std::vector<Bytes> rounds;
        double least;
    };
    const Case cases[] = {{"A", toric7, 1, 0.02, 0.02, {a}, 27.243}, {"B", planar5, 5, 0.02, 0.01, b, 32.541}};
    for (const Case& c : cases) {
        SpaceTimeDecoder d = engine(c.checks, c.n_rounds, c.p, c.q);
        decode_rounds(d, c.rounds);
        const std::vector<bool> types(c.checks.size(), false);
        Count n_qubits = 0;
        for (const Index id : c.checks.ids) n_qubits = std::max<Count>(n_qubits, Count{id} + 1);
        const std::int64_t least = least_explanation(c.checks, types, std::vector<double>(n_qubits, c.p),
                                                     std::vector<double>(c.checks.size(), c.q), c.rounds);
        EXPECT_NEAR(static_cast<double>(least) / kMatchingWeightScale, c.least, 1e-3) << c.what;
        EXPECT_EQ(detail::space_time_matching_weight(d), least) << c.what;
    }
}

TEST(SpaceTimeDecode, MatchesWithTheLeastWeightOfTheWholeSpaceTimeGraph) {
    // Small histories of 1 to 6 rounds on several codes (a boundary in space or only in time; one
    // or two check types), qubit ids shuffled, rates drawn per qubit and per check, events from
    // sampled errors and from random rounds, in engines spanning the rounds or more: the decode's
    // matching weighs exactly the least explanation of the events.
    std::mt19937_64 rng(38);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Code {
        const char* name;
        std::vector<std::vector<Index>> checks;
        std::vector<bool> types;
    };
    std::vector<Code> codes;
    codes.push_back({"repetition 9", test_support::planar_checks(1), {}});
    codes.back().checks.clear();
    for (Index i = 0; i + 1 < 9; ++i) codes.back().checks.push_back({i, i + 1});
    codes.push_back({"ring 10", {}, {}});
    for (Index i = 0; i < 10; ++i) codes.back().checks.push_back({i, (i + 1) % 10});
    codes.push_back({"toric 5", test_support::toric_checks(5), {}});
    codes.push_back({"planar 5", test_support::planar_checks(5), {}});
    {
        // Both types of a rotated surface code: the second layout is the first one transposed, on
        // the error variables of the other kind (X flips of the data qubits flip the Z checks,
        // Z flips the X checks: variable q + d² is the Z flip of qubit q).
        const Index dist = 5;
        Code both{"rotated surface 5, both types", test_support::rotated_surface_checks(dist), {}};
        const std::size_t z = both.checks.size();
        for (std::vector<Index> check : test_support::rotated_surface_checks(dist)) {
            for (Index& q : check) q = (q % dist) * dist + q / dist + dist * dist;
            both.checks.push_back(check);
        }
        both.types.assign(both.checks.size(), true);
        std::fill(both.types.begin(), both.types.begin() + static_cast<std::ptrdiff_t>(z), false);
        codes.push_back(both);
    }
    int histories = 0;
    for (Code& code : codes) {
        std::size_t n_qubits = 0;
        for (const auto& check : code.checks)
            for (const Index q : check) n_qubits = std::max<std::size_t>(n_qubits, q + 1);
        if (code.types.empty()) code.types.assign(code.checks.size(), false);
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<Index> id(n_qubits);
            std::iota(id.begin(), id.end(), Index{0});
            std::shuffle(id.begin(), id.end(), rng);
            std::vector<std::vector<Index>> shuffled = code.checks;
            for (auto& check : shuffled)
                for (Index& q : check) q = id[q];
            const CheckList checks = CheckList::from_nested(shuffled);
            std::vector<double> p_data(n_qubits), p_meas(checks.size());
            for (double& p : p_data) p = 0.002 + 0.1 * unit(rng);
            for (double& p : p_meas) p = 0.002 + 0.1 * unit(rng);
            const std::size_t R = 1 + rng() % 6;
            const Count n_rounds = static_cast<Count>(R + (trial % 3 == 0 ? rng() % 4 : 0));
            Result<SpaceTimeDecoder> built =
                space_time_decoder_new(checks, code.types, Count{n_qubits}, n_rounds, p_data, p_meas);
            ASSERT_TRUE(built.ok()) << built.error();
            SpaceTimeDecoder d = built.take();
            std::vector<Bytes> rounds(R, Bytes(checks.size(), 0));
            if (trial % 2 == 0) {
                // Sampled errors: data flips accumulate, each round's reading may be wrong.
                Bytes errors(n_qubits, 0);
                for (std::size_t t = 0; t < R; ++t) {
                    for (std::size_t q = 0; q < n_qubits; ++q) errors[q] ^= unit(rng) < 2 * p_data[q];
                    rounds[t] = parity(checks, errors);
                    for (std::size_t c = 0; c < checks.size(); ++c) rounds[t][c] ^= unit(rng) < 2 * p_meas[c];
                }
            } else {
                for (Bytes& r : rounds)
                    for (Byte& x : r) x = unit(rng) < 0.3;
            }
            space_time_reset(d);
            for (const Bytes& r : rounds) ASSERT_TRUE(space_time_push_round(d, r).ok());
            const std::int64_t least = least_explanation(checks, code.types, p_data, p_meas, rounds);
            EXPECT_EQ(detail::space_time_matching_weight(d), least)
                << code.name << ", trial " << trial << ", " << R << " rounds of " << n_rounds;
            ++histories;
        }
    }
    EXPECT_EQ(histories, 300);
}

TEST(SpaceTimeDecode, RatesNearOneHalfKeepTheLeastExplanationToTheSameShareOfTheHeaviestWeight) {
    // One round on the 13 x 13 grid with every rate so near one half that its weight ln((1 - p)/p)
    // is a log-likelihood weight of 2.9-6.9 times 1e-3, 1e-5 or 1e-7 (a rate at 1e-300 would be
    // one half itself). An explanation of one round is the correction and a measurement error on
    // each check whose parity it leaves unequal to the round, so the matching graph is the grid
    // with one more boundary edge per check, weighing that check's measurement weight. Below a
    // heaviest weight of one the lattice's step shrinks with the weights, so each explanation is
    // as light as the least to the same share of the weights as at ordinary rates; once the step
    // stayed at 1/65536, a few steps or none a weight.
    const test_support::LightWeightGrid grid = test_support::light_weight_grid();
    const std::size_t n = grid.n_qubits, n_checks = grid.checks.size();
    test_support::LightWeightGrid g;  // the grid with its measurement edges, and their weights
    std::vector<std::vector<Index>> rows;
    for (std::size_t c = 0; c < n_checks; ++c) {
        rows.emplace_back(grid.checks[c].begin(), grid.checks[c].end());
        rows.back().push_back(static_cast<Index>(n + c));
    }
    g.checks = CheckList::from_nested(rows);
    g.n_qubits = n + n_checks;
    g.weights = grid.weights;
    std::mt19937_64 rng(77);
    for (std::size_t c = 0; c < n_checks; ++c) g.weights.push_back(test_support::random_weight(2, rng));
    g.syndromes = grid.syndromes;
    g.find_least();
    for (const double scale : {1e-3, 1e-5, 1e-7}) {
        // The rate whose weight is w · scale, and the weight the engine makes of it.
        std::vector<double> p(g.weights.size());
        for (std::size_t q = 0; q < p.size(); ++q) p[q] = 1.0 / (1.0 + std::exp(g.weights[q] * scale));
        const std::vector<double> p_data(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
        const std::vector<double> p_meas(p.begin() + static_cast<std::ptrdiff_t>(n), p.end());
        std::vector<double> weights(p.size());
        for (std::size_t q = 0; q < p.size(); ++q) weights[q] = space_time_edge_weight(p[q]) / scale;
        for (std::size_t q = 0; q < p.size(); ++q) ASSERT_NEAR(weights[q], g.weights[q], 1e-6 * g.weights[q]);
        Result<SpaceTimeDecoder> built =
            space_time_decoder_new(grid.checks, std::vector<bool>(n_checks, false), Count{n}, 1, p_data, p_meas);
        ASSERT_TRUE(built.ok()) << built.error();
        SpaceTimeDecoder d = built.take();
        for (std::size_t shot = 0; shot < g.syndromes.size(); ++shot) {
            const Bytes c = decode_rounds(d, {grid.syndromes[shot]});
            const std::string what = test_support::scale_text(scale) + ", shot " + std::to_string(shot);
            ASSERT_FALSE(d.last_decode_used_fallback.load()) << what;
            Bytes explanation = c;
            const Bytes left = parity(grid.checks, c);
            for (std::size_t k = 0; k < n_checks; ++k) explanation.push_back(left[k] ^ grid.syndromes[shot][k]);
            g.expect_least(shot, explanation, what);
        }
    }
}

TEST(SpaceTimeDecode, DefectsNearTheBoundaryThatDoNotFindEachOtherLeaveThroughIt) {
    // Planar code d = 9, one round, measurement errors far too rare to matter. Four errors on
    // the second qubit of rows 0, 2, 6 and 8 make pairs of events on the left edge; two errors
    // on the boundary qubits of row 4 (a little rarer than the rest) make one event at each
    // edge. Each of the two lone events meets the four edge events through the boundary node
    // before it meets the other, so neither search records the other; the least-weight answer
    // still sends both through their boundaries and is the error itself.
    const CheckList checks = CheckList::from_nested(test_support::planar_checks(9));
    const Index n_qubits = 9 * 9 + 8 * 8;
    std::vector<double> p_data(n_qubits, 0.1);
    p_data[68] = p_data[76] = 0.08;
    Result<SpaceTimeDecoder> r = space_time_decoder_new(checks, std::vector<bool>(checks.size(), false), std::nullopt,
                                                        1, p_data, std::vector<double>(checks.size(), 0.0));
    ASSERT_TRUE(r.ok()) << r.error();
    SpaceTimeDecoder& d = r.value();
    Bytes error(n_qubits, 0);
    for (const Index q : {1, 35, 103, 137, 68, 76}) error[q] = 1;
    EXPECT_EQ(decode_rounds(d, {parity(checks, error)}), error);
    EXPECT_FALSE(d.last_decode_used_fallback.load());
}

TEST(SpaceTimeDecode, RatesAboveOneHalfStillEndInAFaithfulOrFallbackAnswer) {
    // Every edge weighs 0: the searches settle and paths end however the ties fall.
    SpaceTimeDecoder d = engine(toric(3), 3, 0.9, 0.75);
    std::mt19937_64 rng(7);
    for (int shot = 0; shot < 200; ++shot) {
        std::vector<Bytes> rounds(3, Bytes(9));
        for (Bytes& r : rounds)
            for (Byte& b : r) b = static_cast<Byte>(rng() % 2);
        const Bytes got = decode_rounds(d, rounds);
        if (d.last_decode_used_fallback.load()) {
            EXPECT_EQ(got, decode_to_vec(d.fallback, rounds.back().data(), rounds.back().size()));
        }
    }
}

TEST(SpaceTimeDecode, ManyDefectsAndThreadsGiveTheSameAnswers) {
    // Dense histories (more than 40 defects per lattice) decoded on several threads at once
    // equal the answers decoded one after the other.
    SpaceTimeDecoder d = engine(toric(5), 6, 0.05, 0.05);
    std::mt19937_64 rng(11);
    std::vector<Bytes> corrections;
    std::vector<std::vector<Bytes>> histories;
    for (int shot = 0; shot < 12; ++shot) {
        std::vector<Bytes> rounds(6, Bytes(25));
        for (Bytes& r : rounds)
            for (Byte& b : r) b = static_cast<Byte>(rng() % 4 == 0);
        histories.push_back(rounds);
        corrections.push_back(decode_rounds(d, rounds));
    }
    std::vector<SpaceTimeDecoder> copies(histories.size(), d);
    std::vector<Bytes> parallel(histories.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < histories.size(); ++i) {
        threads.emplace_back([&, i] {
            for (const Bytes& r : histories[i]) (void)space_time_push_round(copies[i], r);
            for (int repeat = 0; repeat < 3; ++repeat) parallel[i] = space_time_decode(copies[i]);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(parallel, corrections);
}

TEST(SpaceTimeDecode, AnswersDoNotDependOnWhatTheSearchesFoundBefore) {
    // The same histories through engines whose order stores hold nothing, a few orders, or as
    // much as they like, each decoded twice: the second decode reads what the first stored.
    const CheckList checks = CheckList::from_nested(test_support::rotated_surface_checks(7));
    std::vector<SpaceTimeDecoder> engines;
    for (const Count bytes : {Count{0}, Count{3000}, Count{12000}, Count{1} << 30}) {
        engines.push_back(engine(checks, 7, 0.02, 0.03));
        CheckLattice& l = engines.back().lattices[0];
        l.orders = SettleOrders(l.n_nodes(), l.n_entries(), bytes);
    }
    std::mt19937_64 rng(5);
    for (int shot = 0; shot < 40; ++shot) {
        const int density = 3 + shot % 20;  // from about 30 to about 4 events per round
        const std::size_t n_rounds = 1 + shot % 7;
        std::vector<Bytes> rounds(n_rounds, Bytes(checks.size()));
        for (Bytes& r : rounds)
            for (Byte& b : r) b = static_cast<Byte>(rng() % density == 0);
        const Bytes expected = decode_rounds(engines[0], rounds);
        const bool fell_back = engines[0].last_decode_used_fallback.load();
        for (SpaceTimeDecoder& d : engines) {
            for (int again = 0; again < 2; ++again) {
                EXPECT_EQ(decode_rounds(d, rounds), expected) << shot;
                EXPECT_EQ(d.last_decode_used_fallback.load(), fell_back) << shot;
            }
        }
    }
    EXPECT_EQ(engines[0].lattices[0].orders.used_bytes(), 0u);
}

TEST(SpaceTimeDecode, ThreadsDecodingOneEngineAtOnceGiveItsAnswer) {
    // Several threads decode one engine at the same time while its searches store their orders,
    // and, with fewer rounds than it spans, while the first of them builds what the lattice keeps
    // for that many rounds.
    for (const int rounds : {6, 3}) {
        SpaceTimeDecoder d = engine(toric(6), 6, 0.05, 0.05);
        std::mt19937_64 rng(13);
        for (int round = 0; round < rounds; ++round) {
            Bytes r(36);
            for (Byte& b : r) b = static_cast<Byte>(rng() % 4 == 0);
            ASSERT_TRUE(space_time_push_round(d, r).ok());
        }
        const SpaceTimeDecoder fresh = d;  // a copy starts without orders or kept parts
        const Bytes expected = space_time_decode(fresh);
        std::vector<Bytes> got(6);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < got.size(); ++i) {
            threads.emplace_back([&, i] {
                for (int repeat = 0; repeat < 3; ++repeat) got[i] = space_time_decode(d);
            });
        }
        for (std::thread& t : threads) t.join();
        for (const Bytes& g : got) EXPECT_EQ(g, expected) << rounds << " rounds";
    }
}

}  // namespace
}  // namespace tarvex
