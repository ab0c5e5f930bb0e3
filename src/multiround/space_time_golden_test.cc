// Recorded answers of the multi-round decoders: for each case of the table (a code, its size, the
// rounds the engine spans, the error rates, the kind of rounds) fixed-seed streams of rounds are
// decoded through every entry point, and 64-bit digests of the corrections, the fallback flags
// and the fallback counts are compared with the ones recorded in the table, those of decodes of
// full histories (the engine holds as many rounds as it spans) apart from those of fewer rounds:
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
// were completed and when the defects nearest to their boundaries were paired through them; then
// split into full and partial histories from the same answers; the partial ones recorded again
// when a history of fewer rounds than the engine spans met the time boundary right after its
// newest round; and both kinds recorded again when the lattices' edge weights became whole matcher
// steps (a path's weight the exact sum of its edges', so that equal sums tie exactly where their
// rounded lengths differed by a step) and every matching came to be proved least over every pair
// of events (pairs the nearest-defect candidates missed), which changed the answers of 13 of the
// 23 cases. Any change of a digest is a change of behaviour. Everything that feeds a digest is
// computed here without implementation- defined library parts (SplitMix64 draws, FNV-1a).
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
    /// Digests of the decodes of full histories (as many rounds buffered as the engine spans) and
    /// of partial ones (fewer), kept apart so that a change to one kind shows which.
    std::uint64_t engine_full;
    std::uint64_t engine_partial;
    std::uint64_t windows_full;
    std::uint64_t windows_partial;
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
    std::uint64_t fallbacks = 0;
    /// A space-time decode's correction and fallback flag.
    void add_decode(std::span<const Byte> correction, bool fell_back) {
        add(correction);
        add_flag(fell_back);
        fallbacks += fell_back ? 1 : 0;
    }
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
/// family, d, n_rounds, p, rates, rounds, streams; digests: engine (full, partial histories), window decoders in
/// space-time mode (full, partial), legacy modes.
const Case kCases[] = {
    {"rep", 5, 5, 0.05, Rates::Equal, Rounds::Clean, 16, 0x88ac08176463ab17, 0xac6c9e259cd84556, 0xd859f61ca4279cb6, 0x9484702b377c6017, 0x9e9d67304a4ae8ad},
    {"rep", 9, 9, 0.10, Rates::Equal, Rounds::Clean, 8, 0x00468c2599a46ae7, 0x8569f1bcd410737b, 0x2e9adf0b7ed55747, 0x672ad52f65ead9ed, 0x7dbecd21bfbd04c6},
    {"rep", 9, 4, 0.10, Rates::Drawn, Rounds::Clean, 12, 0x02f21706cd824603, 0x8fb1eb87b81432b9, 0xe5f33818ce118b2f, 0x142d3896c2970ac5, 0xa4aab0f485baff31},
    {"rep", 25, 12, 0.08, Rates::Equal, Rounds::Clean, 3, 0x257af4f4b78da3a7, 0xdb58f715d45834ab, 0x464f217d1534d281, 0x9ed41a176afa6d4c, 0x67042991c1d55c9f},
    {"ring", 6, 5, 0.05, Rates::Equal, Rounds::Clean, 12, 0x71050f1eb7e89a83, 0xb185162db42a24e9, 0xc8aea1c141a059a7, 0x1d44e8dec9dd20f5, 0x16c948b606209cf2},
    {"ring", 6, 5, 0.08, Rates::AboveHalf, Rounds::Clean, 8, 0x28e6f0090a813d6d, 0x874095de32e2bb82, 0x551209f523385ec7, 0x9fe30e3b12fe38b3, 0x478ed592e73327fd},
    {"planar", 5, 5, 0.02, Rates::Equal, Rounds::Clean, 8, 0x121c4b3835ebfcd4, 0x88f5e46afeef2e71, 0xd1f6cc9701bb79c2, 0xfa436ff739b44358, 0x965a90cec67551bf},
    {"planar", 5, 3, 0.05, Rates::Drawn, Rounds::Noisy, 8, 0x042c21a98742ffdd, 0xcc573accfc9b858d, 0x5472c87aa32a5702, 0x14da7865162ba49e, 0x3244fba0d1d4f7e1},
    {"planar", 7, 7, 0.03, Rates::AboveHalf, Rounds::Clean, 3, 0x1f00cee42db59a95, 0xfed4f0ed26b3d6d9, 0xdbfc35b967ad9aec, 0x58f9e258b6cbc388, 0x9472c5476405364b},
    {"planar2", 5, 4, 0.03, Rates::Equal, Rounds::Clean, 8, 0xcfe9c3fc315a5beb, 0xc92ca81ac5175674, 0x3bf897c0a95766f5, 0xc9a8471e5a11e50b, 0xe39a48600597f4cd},
    {"planar2", 5, 4, 0.03, Rates::Drawn, Rounds::Noisy, 6, 0xbd61850895517628, 0xeb7097e47ae46aac, 0xd88aaef3655c0d56, 0x407ad4e9637c1971, 0x25cfa10d7a97b03b},
    {"toric", 4, 4, 0.03, Rates::Equal, Rounds::Clean, 8, 0x42df9b4162ab64aa, 0x76f85785c7db6f08, 0x0e2c971ef70699a2, 0x1ecea6f9a80bbca9, 0x29c020627f0be639},
    {"toric", 5, 6, 0.02, Rates::AboveHalf, Rounds::Clean, 4, 0x704a1b2b69c77e21, 0x617d91e63fd8fee2, 0x0de3a6f79995a5ee, 0x583d19d55169c562, 0x4b4b6b3f58518199},
    {"toric", 6, 6, 0.02, Rates::Drawn, Rounds::Clean, 3, 0xfa20216066c3dc6c, 0xc0c2cf152b2c4ad9, 0x0f0a90e06a23c8b8, 0x1ee7d8f62716a575, 0xe60362bf4047be1a},
    {"rotated", 5, 5, 0.01, Rates::Equal, Rounds::Clean, 12, 0x488e3f7aa2e59689, 0x5febae56a3e8e972, 0xbcc3ad8f99021619, 0xbf90b4f8519f0d5f, 0x0b4881e48ac313a7},
    {"rotated", 7, 7, 0.01, Rates::Equal, Rounds::Clean, 6, 0x93c849d7aa4ab3f4, 0x1c0abb5d9e0bf375, 0xbe9dd4cc7b30d96b, 0xe15f5d504b86697e, 0xb9192c2f80e5bf7d},
    {"rotated", 7, 7, 0.02, Rates::Drawn, Rounds::Noisy, 4, 0x3d56c0125d79a3aa, 0xcc4e9474532c9009, 0xe38c6ca5bae7e617, 0x7a475ce70860c8c2, 0x6d87efb9ab2d6ff3},
    {"rotated", 9, 9, 0.01, Rates::Equal, Rounds::Clean, 4, 0xc954273920fe21fd, 0x3bab773337454e60, 0xba87ba6ccb9457a2, 0x575425278c85d80d, 0xadbeb61a83bd510f},
    {"rotated", 11, 11, 0.003, Rates::Equal, Rounds::Clean, 2, 0x5a82685a2b77cf59, 0xd20ef55811fa8c51, 0x45f0c49d414b069c, 0xc00a7f1d8141203c, 0x64fd6f51926bcd02},
    {"rotated", 11, 11, 0.01, Rates::Equal, Rounds::Clean, 2, 0xf5a008ee8ca60e3a, 0xf6c6233e3cb52f5c, 0xbcde65d4cf115baa, 0x35eb6dc810e71425, 0x52c2016042b5ce45},
    {"rotated", 13, 13, 0.01, Rates::Equal, Rounds::Clean, 1, 0x7750ede29a6cd693, 0x8b80036b1eba8584, 0x20fd825d57ef6b8a, 0xa890061b7cc746bb, 0xe9f21e9fc7ad80c2},
    {"rotated", 13, 6, 0.02, Rates::Drawn, Rounds::Clean, 1, 0x0a3b886852f27b07, 0x08a23fe8f4c467c7, 0xe615d7a91d36e499, 0x0083afa9c30f90b3, 0x351c7ef4ddc44728},
    {"rotated", 15, 15, 0.01, Rates::Equal, Rounds::Clean, 1, 0xd943c28ccd521eee, 0x7a2e4e57e71c6dab, 0xd7b2f63180406cfd, 0x9f8aa59a2ff5879a, 0x3ea6d6b90fdaf601},
};
// clang-format on

/// The full-history and partial-history recorders, chosen by the rounds an engine holds.
struct Split {
    Recorder full, partial;
    Recorder& of(const SpaceTimeDecoder& engine) { return engine.history.size() == engine.n_rounds ? full : partial; }
};

TEST(RecordedSpaceTimeAnswers, EveryEntryPointGivesTheRecordedDigest) {
    SpaceTimeScratch shared_area;
    for (const Case& c : kCases) {
        SCOPED_TRACE(name(c));
        const Built b = build_case(c);
        const CheckList checks = CheckList::from_nested(b.nested);
        const Count nq = b.n_qubits;

        // ---- The engine after every round, with the thread's work area and with a shared one.
        Split engine_digest;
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
                engine_digest.of(engine).add_decode(correction, fell_back);
            }
        }
        EXPECT_EQ(engine.fallback_count.load(), 2 * (engine_digest.full.fallbacks + engine_digest.partial.fallbacks));
        for (Recorder* r : {&engine_digest.full, &engine_digest.partial}) r->add_count(r->fallbacks);
        EXPECT_EQ(hex(engine_digest.full.d.h), hex(c.engine_full)) << "engine digest, full histories";
        EXPECT_EQ(hex(engine_digest.partial.d.h), hex(c.engine_partial)) << "engine digest, partial histories";

        // ---- The window decoders in space-time mode.
        Split windows;
        SlidingWindowDecoder sliding =
            take(sliding_window_space_time_new(checks, b.types, std::nullopt, c.n_rounds, b.p_data, b.p_meas));
        StreamingDecoder streaming =
            take(streaming_space_time_new(checks, b.types, std::nullopt, c.n_rounds, b.p_data, b.p_meas));
        for (const std::vector<Bytes>& stream : b.streams) {
            for (std::size_t t = 0; t < stream.size(); ++t) {
                if (t == stream.size() / 2) sliding_window_flush(sliding);
                ASSERT_TRUE(sliding_window_update(sliding, stream[t], correction).ok());
                windows.of(*sliding.space_time)
                    .add_decode(correction, sliding.space_time->last_decode_used_fallback.load());
                streaming_update_into(streaming, stream[t], correction);
                windows.of(*streaming.space_time)
                    .add_decode(correction, streaming.space_time->last_decode_used_fallback.load());
            }
            Bytes flat;
            for (const Bytes& round : stream) flat.insert(flat.end(), round.begin(), round.end());
            streaming_decode_rounds_into(streaming, flat, stream.size(), correction);
            windows.of(*streaming.space_time)
                .add_decode(correction, streaming.space_time->last_decode_used_fallback.load());
        }
        EXPECT_EQ(sliding.space_time->fallback_count.load() + streaming.space_time->fallback_count.load(),
                  windows.full.fallbacks + windows.partial.fallbacks);
        for (Recorder* r : {&windows.full, &windows.partial}) r->add_count(r->fallbacks);
        EXPECT_EQ(hex(windows.full.d.h), hex(c.windows_full)) << "window decoders digest, full histories";
        EXPECT_EQ(hex(windows.partial.d.h), hex(c.windows_partial)) << "window decoders digest, partial histories";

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
