// What the sliding-window and streaming decoders share: the choice between the space-time mode
// and the deprecated accumulation modes, the parts of the space-time mode, the per-thread work
// area of the accumulation modes, and the detector events of a ring of bit-packed rounds.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/check_list.h"
#include "core/errors.h"
#include "core/types.h"
#include "core/work_area.h"
#include "multiround/round_ring.h"
#include "multiround/space_time_decoder.h"
#include "union_find/decoding_graph.h"

namespace tarvex {

/// Which mode a window decoder is built in, from which of check_types, p_data and p_meas are
/// given.
enum class WindowMode : std::uint8_t {
    kSpaceTime,  ///< all three given
    kLegacy,     ///< none given: the deprecated accumulation mode
    kMixed,      ///< one or two given: refused
};
WindowMode choose_window_mode(bool check_types_given, bool p_data_given, bool p_meas_given);

/// A window decoder's parts in space-time mode: the engine, whose round capacity is the window,
/// and the union-find graph of the same code that decodes explicit syndromes.
struct SpaceTimeParts {
    SpaceTimeDecoder engine;
    UnionFindDecoder fallback;
};
/// The engine's message first, then the union-find builder's.
Result<SpaceTimeParts> space_time_parts_new(CheckList check_to_qubits, CheckTypes check_types,
                                            std::optional<Count> n_qubits, Count window, std::vector<double> p_data,
                                            std::vector<double> p_meas);

/// The calling thread's work area of the accumulation modes, used by one call at a time: words
/// of a packed syndrome, one float per check, one byte per check.
struct LegacyScratch {
    std::vector<std::uint64_t> words;
    std::vector<double> accumulator;
    std::vector<Byte> syndrome;
};

/// Runs f(scratch) with the calling thread's LegacyScratch (a fresh one when it is in use).
struct LegacyScratchTag;
template <class F>
decltype(auto) with_legacy_scratch(F&& f) {
    return with_thread_area<LegacyScratch, LegacyScratchTag>(std::forward<F>(f));
}

/// Every held round, oldest first, unpacked into n_checks bytes and differenced: the first as it
/// is, each later one XORed with the one before.
std::vector<std::vector<Byte>> packed_detector_history(const RoundRing<std::uint64_t>& rounds, Count n_checks);

/// ceil(n_checks / 64): the words of one packed round.
inline Count words_per_round(Count n_checks) { return n_checks / 64 + (n_checks % 64 != 0); }

}  // namespace tarvex
