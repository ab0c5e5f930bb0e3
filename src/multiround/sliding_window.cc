/*
 * Builds and runs the sliding-window decoder in its two modes. Construction checks its inputs and
 * either keeps a union-find fallback plus a bit-packed round ring with precomputed decay powers,
 * or moves in the space-time engine and fallback made by space_time_parts_new. update checks the
 * round's length, hands it to the engine or packs it into the ring, counts it and then finalizes.
 * finalize only reads the window. Explicit syndromes always go to the fallback, and flush empties
 * both histories.
 */
#include "multiround/sliding_window.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/bitpack.h"
#include "core/decoder.h"
#include "core/text_format.h"
#include "multiround/legacy_window.h"
#include "multiround/space_time_decode.h"
#include "union_find/uf_decoder.h"

namespace tarvex {

namespace {

/// The union-find decode of the decay-weighted window: round j of R (oldest 0) adds
/// factor^(R − 1 − j) to every check it fired, oldest first; a check whose sum reaches 0.5
/// fires.
void decode_decay_window(const SlidingWindowDecoder& d, LegacyScratch& s, std::span<Byte> correction) {
    const std::size_t n_checks = static_cast<std::size_t>(d.n_checks);
    // assign sets every sum to zero, whatever the scratch held before, so no earlier decode leaks
    // in.
    s.accumulator.assign(n_checks, 0.0);
    const Count R = d.packed_rounds.size();
    for (Count j = 0; j < R; ++j) {
        // R is at most window_size, so the index stays inside decay_powers. For example, with
        // window 3 and factor 0.5 the powers are [1, 0.5, 0.25]. A check fired only in the two
        // oldest rounds sums 0.25 + 0.5 = 0.75 and fires. One fired only in the oldest round sums
        // 0.25 and does not.
        const double weight = d.decay_powers[R - 1 - j];
        const std::span<const std::uint64_t> words = d.packed_rounds.row(j);
        for (std::size_t w = 0; w < words.size(); ++w) {
            // bits &= bits - 1 drops the lowest set bit, and countr_zero gives that bit's position
            // in word w, so each fired check is visited once.
            for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
                s.accumulator[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))] += weight;
            }
        }
    }
    s.syndrome.resize(n_checks);
    // With an empty ring every sum is 0, so the syndrome is all zeros.
    for (std::size_t i = 0; i < n_checks; ++i) s.syndrome[i] = s.accumulator[i] >= 0.5 ? 1 : 0;
    decode_single(d.fallback, s.syndrome, correction);
}

/// The decoder's sizes from its fallback graph.
void take_sizes(SlidingWindowDecoder& d) {
    d.n_checks = d.fallback.n_checks;
    d.n_qubits = d.fallback.n_qubits;
}

}  // namespace

Result<SlidingWindowDecoder> sliding_window_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                        Count window_size, double decay_factor) {
    Result<UnionFindDecoder> fallback = union_find_decoder_new(std::move(check_to_qubits), n_qubits);
    // The union-find builder's errors come first, then the window size, then the factor.
    if (!fallback) return Error{fallback.error()};
    if (window_size == 0) return Error{"window_size must be > 0"};
    // The negated test also rejects NaN, since every comparison with NaN is false.
    if (!(decay_factor >= 0.0 && decay_factor <= 1.0)) return Error{"decay_factors[0] must be in [0.0, 1.0]"};
    SlidingWindowDecoder d;
    d.fallback = fallback.take();
    take_sizes(d);
    d.decay_factor = decay_factor;
    d.window_size = window_size;
    d.packed_rounds = RoundRing<std::uint64_t>(window_size, words_per_round(d.n_checks));
    d.decay_powers.resize(static_cast<std::size_t>(window_size));
    // pow(0, 0) is 1, so the newest round keeps weight 1 even for a factor of 0.
    for (Count k = 0; k < window_size; ++k) d.decay_powers[k] = std::pow(decay_factor, static_cast<double>(k));
    return d;
}

Result<SlidingWindowDecoder> sliding_window_space_time_new(CheckList check_to_qubits, CheckTypes check_types,
                                                           std::optional<Count> n_qubits, Count window_size,
                                                           std::vector<double> p_data, std::vector<double> p_meas) {
    // The window size is checked before any parts are built.
    if (window_size == 0) return Error{"window_size must be > 0"};
    Result<SpaceTimeParts> parts = space_time_parts_new(std::move(check_to_qubits), std::move(check_types), n_qubits,
                                                        window_size, std::move(p_data), std::move(p_meas));
    if (!parts) return Error{parts.error()};
    SlidingWindowDecoder d;
    d.fallback = std::move(parts.value().fallback);
    take_sizes(d);
    d.space_time = std::move(parts.value().engine);
    d.window_size = window_size;
    return d;
}

Status sliding_window_update(SlidingWindowDecoder& d, std::span<const Byte> round, std::span<Byte> correction) {
    // A wrong length returns before the engine, the ring or current_round is touched.
    if (round.size() != d.n_checks) {
        return Error{format_message("Expected syndrome length {}, got {}", d.n_checks, round.size())};
    }
    if (d.space_time) {
        // If the engine rejects the round, the round is not counted and no correction is written.
        if (Status pushed = space_time_push_round(*d.space_time, round); !pushed) return pushed;
    } else {
        // When the ring is full, push hands back the oldest row, and pack_bits overwrites it with
        // the new round.
        pack_bits(d.packed_rounds.push(), round);
    }
    ++d.current_round;
    sliding_window_finalize(d, correction);
    return {};
}

void sliding_window_finalize(const SlidingWindowDecoder& d, std::span<Byte> correction) {
    if (d.space_time) {
        space_time_decode_into(*d.space_time, correction);
        return;
    }
    with_legacy_scratch([&](LegacyScratch& s) { decode_decay_window(d, s, correction); });
}

std::vector<Byte> sliding_window_decode_once(const SlidingWindowDecoder& d, std::span<const Byte> syndrome) {
    std::vector<Byte> correction(static_cast<std::size_t>(d.n_qubits), 0);
    sliding_window_decode_once_into(d, syndrome, correction);
    return correction;
}

void sliding_window_decode_once_into(const SlidingWindowDecoder& d, std::span<const Byte> syndrome,
                                     std::span<Byte> correction) {
    // A syndrome of the wrong length gives all zeros instead of an error.
    if (syndrome.size() == d.n_checks) {
        decode_single(d.fallback, syndrome, correction);
    } else {
        std::fill(correction.begin(), correction.end(), Byte{0});
    }
}

std::vector<std::vector<Byte>> sliding_window_detector_history(const SlidingWindowDecoder& d) {
    // In space-time mode the ring has no rows, so the history is empty.
    return packed_detector_history(d.packed_rounds, d.n_checks);
}

void sliding_window_flush(SlidingWindowDecoder& d) {
    if (d.space_time) space_time_reset(*d.space_time);
    // The rows' bytes are left as they are. Only the held count and write index reset, so row()
    // reaches none of them.
    d.packed_rounds.clear(false);
    d.current_round = 0;
}

}  // namespace tarvex
