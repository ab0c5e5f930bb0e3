// The streaming decoder: each update adds the newest round to a history of at most history_size
// rounds and answers for the history as it then stands. In space-time mode the rounds go to a
// space-time engine whose round capacity is history_size; in the deprecated OR mode the rounds
// are kept bit-packed in a ring, the held rounds are ORed check by check into one syndrome and
// that is decoded by union-find. Both modes decode a single explicit syndrome by union-find.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/types.h"
#include "multiround/round_ring.h"
#include "multiround/space_time_decoder.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"

namespace tarvex {

struct StreamingDecoder {
    /// Union-find graph of the code: decodes the ORed window and every explicit syndrome. Built
    /// in both modes, so a code with hyperedges is refused in both.
    UnionFindDecoder fallback;
    /// OR mode: history_size rows of words_per_row words, each a round packed bit i = bit 0 of
    /// byte i. Without rows in space-time mode, which never reads it.
    RoundRing<std::uint64_t> window;
    /// Present exactly in space-time mode.
    std::optional<SpaceTimeDecoder> space_time;
    Count history_size = 0;
    Count words_per_row = 0;
    Count n_checks = 0;
    Count n_qubits = 0;
};

/// OR mode: "history_size must be > 0" (before anything is built), then the union-find
/// builder's messages. Issues no warning.
Result<StreamingDecoder> streaming_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                               Count history_size);

/// Space-time mode: "n_rounds must be > 0" for a history_size of 0, then the engine's messages,
/// then the union-find builder's.
Result<StreamingDecoder> streaming_space_time_new(CheckList check_to_qubits, CheckTypes check_types,
                                                  std::optional<Count> n_qubits, Count history_size,
                                                  std::vector<double> p_data, std::vector<double> p_meas);

/// Adds one round and writes the answer for the history into `correction` (n_qubits bytes).
/// Never fails: a round of another length than n_checks leaves the decoder unchanged and gives
/// zeros.
void streaming_update_into(StreamingDecoder& decoder, std::span<const Byte> round, std::span<Byte> correction);
/// The same into a new list of n_qubits bytes.
std::vector<Byte> streaming_update(StreamingDecoder& decoder, std::span<const Byte> round);

/// Empties the history (the engine's fallback records stay).
void streaming_reset(StreamingDecoder& decoder);

/// One decode of a whole stream: `rounds` holds n_rows rows of n_checks bytes. Resets, takes in
/// every row and decodes once; for rows of 0 and 1 bytes the answer equals the last of n_rows
/// updates after a reset. The decoder keeps the rows taken in. Writes `correction` (n_qubits
/// bytes); rows of another width are an InternalError.
void streaming_decode_rounds_into(StreamingDecoder& decoder, std::span<const Byte> rounds, Count n_rows,
                                  std::span<Byte> correction);

/// The OR mode's held rounds as detector events, oldest first (none in space-time mode).
std::vector<std::vector<Byte>> streaming_detector_history(const StreamingDecoder& decoder);

/// The decoder in the shared decoder interface: a decode is the union-find decode of one
/// syndrome on the fallback graph, in both modes, without the history.
template <>
struct DecoderTraits<StreamingDecoder> {
    using WorkArea = UnionFindScratch;
    static Count n_checks(const StreamingDecoder& d) { return d.n_checks; }
    static Count n_qubits(const StreamingDecoder& d) { return d.n_qubits; }
    static void decode(const StreamingDecoder& d, std::span<const Byte> syndrome, WorkArea& area,
                       std::span<Byte> correction) {
        DecoderTraits<UnionFindDecoder>::decode(d.fallback, syndrome, area, correction);
    }
};

}  // namespace tarvex
