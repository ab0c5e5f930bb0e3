// Recorded answers of the multi-round decoders: for each case of the table (a code, its size, the
// rounds the engine spans, the error rates, the kind of rounds) fixed-seed streams of rounds are
// decoded through every entry point, and 64-bit digests of the corrections, the fallback flags
// and the fallback counts are compared with the ones recorded in the table:
//
//   - engine: after every round pushed into a SpaceTimeDecoder, space_time_decode with the
//     thread's work area, then space_time_decode_into with one work area reused over every case
//     (so histories shorter than, as long as and, after the ring drops rounds, at the engine's
//     span all occur, and a work area grown by a larger lattice decodes a smaller one);
//   - sliding: the same stream through sliding_window_update of a space-time SlidingWindowDecoder,
//     a flush halfway;
//   - streaming: the same stream through streaming_update_into of a space-time StreamingDecoder,
//     then streaming_decode_rounds_into of the whole stream;
//   - legacy: the stream through the decay mode of SlidingWindowDecoder and the OR mode of
//     StreamingDecoder.
//
// The digests were recorded from the decoders before their speed work, and recorded again when
// only the newest layer kept its time-boundary edges, when matchings that left defects unpaired
// were completed and when the defects nearest to their boundaries were paired through them. Any
// change of a digest is a change of behaviour. Everything that feeds a digest is computed here without implementation-
// defined library parts (SplitMix64 draws, FNV-1a).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/check_list.h"
#include "core/golden_test_support.h"
#include "core/types.h"
#include "multiround/sliding_window.h"
#include "multiround/space_time_decode.h"
#include "multiround/space_time_decoder.h"
#include "multiround/streaming.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
using test_support::Digest;
using test_support::Draws;
using test_support::hex;
using test_support::NestedChecks;
using test_support::qubit_count;

/// Rates: equal for every qubit and check (many ties of distance), or drawn per qubit and
/// check around p (few ties), or above one half for some qubits (edges of weight 0).
enum class Rates { Equal, Drawn, AboveHalf };
/// Rounds: bytes 0 and 1, or some bytes with high bits too (whose checks never reproduce).
enum class Rounds { Clean, Noisy };

struct Case {
    const char* family;  ///< "rotated", "planar", "toric", "rep", "ring"; "planar2": planar, rows alternating type
    unsigned d;
    Count n_rounds;
    double p;
    Rates rates;
    Rounds rounds;
    unsigned streams;  ///< streams of n_rounds + 3 rounds each
    std::uint64_t engine;
    std::uint64_t windows;
    std::uint64_t legacy;
};

std::string name(const Case& c) {
    char text[128];
    std::snprintf(text, sizeof text, "%s d=%u rounds=%llu p=%.3f %s %s", c.family, c.d,
                  static_cast<unsigned long long>(c.n_rounds), c.p,
                  c.rates == Rates::Equal   ? "equal"
                  : c.rates == Rates::Drawn ? "drawn"
                                            : "above-half",
                  c.rounds == Rounds::Clean ? "clean" : "noisy");
    return text;
}

struct Built {
    NestedChecks nested;
    CheckTypes types;
    Count n_qubits = 0;
    std::vector<double> p_data, p_meas;
    std::vector<std::vector<Bytes>> streams;
};

Built build_case(const Case& c) {
    Built b;
    const std::string family = c.family;
    if (family == "rotated") {
        b.nested = test_support::rotated_surface_checks(c.d);
    } else if (family == "planar2") {
        b.nested = test_support::planar_checks(c.d);
    } else {
        b.nested = test_support::family_checks(family, c.d);
    }
    b.types.assign(b.nested.size(), false);
    if (family == "planar2") {
        // Row r of the planar code (d − 1 checks each) gets type r mod 2: two lattices whose
        // vertical qubits lie in one check of each, so both have a space boundary.
        for (std::size_t i = 0; i < b.types.size(); ++i) b.types[i] = (i / (c.d - 1)) % 2 == 1;
    }
    b.n_qubits = qubit_count(b.nested);
    Draws draws{0x57D0000u + c.d * 7919u + c.n_rounds * 131u + static_cast<std::uint64_t>(c.p * 10000.0) +
                static_cast<std::uint64_t>(c.rates) * 17u + static_cast<std::uint64_t>(c.rounds) * 29u + family.size()};
    auto rate = [&] {
        switch (c.rates) {
            case Rates::Equal:
                return c.p;
            case Rates::Drawn:
                return c.p * (0.25 + 1.5 * draws.uniform());
            case Rates::AboveHalf:
                return draws.flip(0.1) ? 0.5 + 0.4 * draws.uniform() : c.p;
        }
        return c.p;
    };
    for (Count q = 0; q < b.n_qubits; ++q) b.p_data.push_back(rate());
    for (std::size_t i = 0; i < b.nested.size(); ++i) b.p_meas.push_back(rate());

    const Count n_checks = b.nested.size();
    for (unsigned s = 0; s < c.streams; ++s) {
        std::vector<Bytes> rounds;
        Bytes error(b.n_qubits, 0);
        for (Count t = 0; t < c.n_rounds + 3; ++t) {
            for (Byte& e : error) e ^= draws.flip(c.p) ? 1 : 0;
            Bytes round(n_checks);
            for (Count i = 0; i < n_checks; ++i) {
                Byte bit = 0;
                for (const Index q : b.nested[i]) bit ^= error[q];
                if (draws.flip(c.p)) bit ^= 1;
                if (c.rounds == Rounds::Noisy && draws.flip(0.01)) bit |= static_cast<Byte>(2 + 2 * draws.below(127));
                round[i] = bit;
            }
            rounds.push_back(std::move(round));
        }
        b.streams.push_back(std::move(rounds));
    }
    return b;
}

/// A correction, then one byte per flag or count that goes with it.
struct Recorder {
    Digest d;
    void add(std::span<const Byte> bytes) { d.add(bytes.data(), bytes.size()); }
    void add_count(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            const Byte byte = static_cast<Byte>(v >> (8 * i));
            d.add(&byte, 1);
        }
    }
    void add_flag(bool f) {
        const Byte byte = f ? 1 : 0;
        d.add(&byte, 1);
    }
};

template <class T>
T take(Result<T> r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.take();
}

// clang-format off
/// family, d, n_rounds, p, rates, rounds, streams; digests: engine, window decoders in space-time mode, legacy modes.
const Case kCases[] = {
    {"rep", 5, 5, 0.05, Rates::Equal, Rounds::Clean, 16, 0xf6bbc19e62735172, 0xbd942103222cd096, 0x9e9d67304a4ae8ad},
    {"rep", 9, 9, 0.10, Rates::Equal, Rounds::Clean, 8, 0xd3a400aaa9f12ecb, 0x1ceaf0d95fb420bc, 0x7dbecd21bfbd04c6},
    {"rep", 9, 4, 0.10, Rates::Drawn, Rounds::Clean, 12, 0x86a601aa4099d0a7, 0x2203f6463e843c7c, 0xa4aab0f485baff31},
    {"rep", 25, 12, 0.08, Rates::Equal, Rounds::Clean, 3, 0xd79974799244aa6c, 0x2a58093537d1da5e, 0x67042991c1d55c9f},
    {"ring", 6, 5, 0.05, Rates::Equal, Rounds::Clean, 12, 0x8443c695175e0f03, 0xa9df53515f33afc3, 0x16c948b606209cf2},
    {"ring", 6, 5, 0.08, Rates::AboveHalf, Rounds::Clean, 8, 0xab7d6953e17e9080, 0xaf520759298f5be4, 0x478ed592e73327fd},
    {"planar", 5, 5, 0.02, Rates::Equal, Rounds::Clean, 8, 0xede9fb3219f450ee, 0x82632fb07d14a3c2, 0x965a90cec67551bf},
    {"planar", 5, 3, 0.05, Rates::Drawn, Rounds::Noisy, 8, 0x038477782ec22bf3, 0x0a3f7355695b9809, 0x3244fba0d1d4f7e1},
    {"planar", 7, 7, 0.03, Rates::AboveHalf, Rounds::Clean, 3, 0x54a4984af2174f83, 0x701370db69fff6bc, 0x9472c5476405364b},
    {"planar2", 5, 4, 0.03, Rates::Equal, Rounds::Clean, 8, 0x7f32c2ab0f327636, 0xf97fe31214294b19, 0xe39a48600597f4cd},
    {"planar2", 5, 4, 0.03, Rates::Drawn, Rounds::Noisy, 6, 0xe95b97d2f52e7b84, 0x95f22a0705ae4c68, 0x25cfa10d7a97b03b},
    {"toric", 4, 4, 0.03, Rates::Equal, Rounds::Clean, 8, 0xb784fd5b49965985, 0x396df5010e19ef9b, 0x29c020627f0be639},
    {"toric", 5, 6, 0.02, Rates::AboveHalf, Rounds::Clean, 4, 0x5b70c05791d0feeb, 0xd45ebc8ca039eb81, 0x4b4b6b3f58518199},
    {"toric", 6, 6, 0.02, Rates::Drawn, Rounds::Clean, 3, 0x3d84698ba0ecb87d, 0x8e8ba89dfb9acfd3, 0xe60362bf4047be1a},
    {"rotated", 5, 5, 0.01, Rates::Equal, Rounds::Clean, 12, 0xdb69bde2dcde79cf, 0x62db8269c2647ead, 0x0b4881e48ac313a7},
    {"rotated", 7, 7, 0.01, Rates::Equal, Rounds::Clean, 6, 0x5e26832fa613ffa9, 0xe24394e176a41679, 0xb9192c2f80e5bf7d},
    {"rotated", 7, 7, 0.02, Rates::Drawn, Rounds::Noisy, 4, 0x4820124b16d963f8, 0xfa7c3d98375611a5, 0x6d87efb9ab2d6ff3},
    {"rotated", 9, 9, 0.01, Rates::Equal, Rounds::Clean, 4, 0xe9df6f47ed7a814e, 0x1476b702785722bb, 0xadbeb61a83bd510f},
    {"rotated", 11, 11, 0.003, Rates::Equal, Rounds::Clean, 2, 0x09138f36ba144f4a, 0xf0e2be6754c93284, 0x64fd6f51926bcd02},
    {"rotated", 11, 11, 0.01, Rates::Equal, Rounds::Clean, 2, 0x1c3262509806949c, 0xfd192548a8a48f22, 0x52c2016042b5ce45},
    {"rotated", 13, 13, 0.01, Rates::Equal, Rounds::Clean, 1, 0xdf865f17a0953747, 0x0a097c7c1d8ba1b6, 0xe9f21e9fc7ad80c2},
    {"rotated", 13, 6, 0.02, Rates::Drawn, Rounds::Clean, 1, 0x36d3e138e08c9334, 0xc86ce9cfcf77a69b, 0x351c7ef4ddc44728},
    {"rotated", 15, 15, 0.01, Rates::Equal, Rounds::Clean, 1, 0x50eaf7bdc00cb392, 0xc7b3f828c0f26781, 0x3ea6d6b90fdaf601},
};
// clang-format on

TEST(RecordedSpaceTimeAnswers, EveryEntryPointGivesTheRecordedDigest) {
    SpaceTimeScratch shared_area;
    for (const Case& c : kCases) {
        SCOPED_TRACE(name(c));
        const Built b = build_case(c);
        const CheckList checks = CheckList::from_nested(b.nested);
        const Count nq = b.n_qubits;

        // ---- The engine after every round, with the thread's work area and with a shared one.
        Recorder engine_digest;
        SpaceTimeDecoder engine =
            take(space_time_decoder_new(checks, b.types, std::nullopt, c.n_rounds, b.p_data, b.p_meas));
        Bytes correction(nq), again(nq);
        for (const std::vector<Bytes>& stream : b.streams) {
            space_time_reset(engine);
            for (const Bytes& round : stream) {
                ASSERT_TRUE(space_time_push_round(engine, round).ok());
                const std::uint64_t before = engine.fallback_count.load();
                space_time_decode_into(engine, correction);
                const bool fell_back = engine.last_decode_used_fallback.load();
                EXPECT_EQ(engine.fallback_count.load() - before, fell_back ? 1u : 0u);
                space_time_decode_into(engine, shared_area, again);
                EXPECT_EQ(again, correction) << "space_time_decode_into with a shared work area";
                EXPECT_EQ(engine.last_decode_used_fallback.load(), fell_back);
                engine_digest.add(correction);
                engine_digest.add_flag(fell_back);
            }
        }
        engine_digest.add_count(engine.fallback_count.load());
        EXPECT_EQ(hex(engine_digest.d.h), hex(c.engine)) << "engine digest";

        // ---- The window decoders in space-time mode.
        Recorder windows;
        SlidingWindowDecoder sliding =
            take(sliding_window_space_time_new(checks, b.types, std::nullopt, c.n_rounds, b.p_data, b.p_meas));
        StreamingDecoder streaming =
            take(streaming_space_time_new(checks, b.types, std::nullopt, c.n_rounds, b.p_data, b.p_meas));
        for (const std::vector<Bytes>& stream : b.streams) {
            for (std::size_t t = 0; t < stream.size(); ++t) {
                if (t == stream.size() / 2) sliding_window_flush(sliding);
                ASSERT_TRUE(sliding_window_update(sliding, stream[t], correction).ok());
                windows.add(correction);
                windows.add_flag(sliding.space_time->last_decode_used_fallback.load());
                streaming_update_into(streaming, stream[t], correction);
                windows.add(correction);
                windows.add_flag(streaming.space_time->last_decode_used_fallback.load());
            }
            Bytes flat;
            for (const Bytes& round : stream) flat.insert(flat.end(), round.begin(), round.end());
            streaming_decode_rounds_into(streaming, flat, stream.size(), correction);
            windows.add(correction);
        }
        windows.add_count(sliding.space_time->fallback_count.load());
        windows.add_count(streaming.space_time->fallback_count.load());
        EXPECT_EQ(hex(windows.d.h), hex(c.windows)) << "window decoders digest";

        // ---- The deprecated accumulation modes.
        Recorder legacy;
        SlidingWindowDecoder decay = take(sliding_window_decoder_new(checks, std::nullopt, c.n_rounds, 0.8));
        StreamingDecoder ored = take(streaming_decoder_new(checks, std::nullopt, c.n_rounds));
        for (const std::vector<Bytes>& stream : b.streams) {
            for (const Bytes& round : stream) {
                ASSERT_TRUE(sliding_window_update(decay, round, correction).ok());
                legacy.add(correction);
                streaming_update_into(ored, round, correction);
                legacy.add(correction);
            }
        }
        EXPECT_EQ(hex(legacy.d.h), hex(c.legacy)) << "legacy digest";
    }
}

}  // namespace
}  // namespace tarvex
