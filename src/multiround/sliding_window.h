// The sliding-window decoder: answers after every round. In space-time mode the rounds go to a
// space-time engine whose round capacity is the window size; in the deprecated decay mode the
// last window_size rounds are kept bit-packed, each check's bits are summed with weights that
// decay with age, a check fires when its sum reaches 0.5, and that syndrome is decoded by
// union-find. Both modes decode a single explicit syndrome by union-find.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/check_list.h"
#include "core/errors.h"
#include "core/types.h"
#include "multiround/round_ring.h"
#include "multiround/space_time_decoder.h"
#include "union_find/decoding_graph.h"

namespace tarvex {

struct SlidingWindowDecoder {
    /// The weight factor per round of age, the same for every check: the constructor's
    /// decay_factor in decay mode, 1.0 in space-time mode.
    double decay_factor = 1.0;
    /// Decay mode: decay_factor^k for k below window_size (each a floating power, so the
    /// newest round's weight is exactly 1, even for a factor of 0), computed once.
    std::vector<double> decay_powers;
    /// Decay mode: the last window_size rounds, oldest first, each packed into
    /// ceil(n_checks / 64) words. Empty (no rows) in space-time mode.
    RoundRing<std::uint64_t> packed_rounds;
    /// Union-find graph of the code: decodes the decay window and every explicit syndrome.
    UnionFindDecoder fallback;
    /// Present exactly in space-time mode.
    std::optional<SpaceTimeDecoder> space_time;
    Count window_size = 0;
    /// Rounds taken in by update since construction or the last flush; keeps counting past
    /// window_size.
    Count current_round = 0;
    Count n_checks = 0;
    Count n_qubits = 0;
};

/// Decay mode. Checks, in order: the union-find builder's messages; "window_size must be > 0";
/// a factor outside [0, 1] or NaN: "decay_factors[0] must be in [0.0, 1.0]".
Result<SlidingWindowDecoder> sliding_window_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                        Count window_size, double decay_factor);

/// Space-time mode: "window_size must be > 0", then the engine's messages (window_size rounds),
/// then the union-find builder's.
Result<SlidingWindowDecoder> sliding_window_space_time_new(CheckList check_to_qubits, CheckTypes check_types,
                                                           std::optional<Count> n_qubits, Count window_size,
                                                           std::vector<double> p_data, std::vector<double> p_meas);

/// Takes in one round and writes the window's answer into `correction` (n_qubits bytes). A
/// round of another length than n_checks: "Expected syndrome length {}, got {}" (n_checks,
/// length), nothing changed.
Status sliding_window_update(SlidingWindowDecoder& decoder, std::span<const Byte> round, std::span<Byte> correction);

/// The window's answer into `correction` (n_qubits bytes): the space-time decode, or the union-
/// find decode of the decay-weighted syndrome. The window is not changed.
void sliding_window_finalize(const SlidingWindowDecoder& decoder, std::span<Byte> correction);

/// Union-find decode of one syndrome, without the window; another length than n_checks gives
/// n_qubits zeros.
std::vector<Byte> sliding_window_decode_once(const SlidingWindowDecoder& decoder, std::span<const Byte> syndrome);
/// The same into `correction` (n_qubits bytes, every byte written).
void sliding_window_decode_once_into(const SlidingWindowDecoder& decoder, std::span<const Byte> syndrome,
                                     std::span<Byte> correction);

/// The decay window's rounds as detector events, oldest first (none in space-time mode).
std::vector<std::vector<Byte>> sliding_window_detector_history(const SlidingWindowDecoder& decoder);

/// Empties the window (and the engine's history; its fallback records stay) and zeroes
/// current_round.
void sliding_window_flush(SlidingWindowDecoder& decoder);

}  // namespace tarvex
