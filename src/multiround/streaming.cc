/*
 * Builds and runs the streaming decoder in its two modes. Both constructors first build the
 * union-find fallback and only then call take_sizes, so n_checks and n_qubits come from the built
 * graph rather than from the arguments. The OR mode also sizes the ring, while the space-time mode
 * moves in the engine instead and leaves the ring without rows. An update either pushes the round
 * into the engine and decodes its whole history, or packs the round into the ring, ORs every held
 * row into the scratch words and decodes that one syndrome through decode_words.
 */
#include "multiround/streaming.h"

#include <algorithm>
#include <utility>

#include "core/bitpack.h"
#include "core/decoder.h"
#include "multiround/legacy_window.h"
#include "multiround/space_time_decode.h"
#include "union_find/uf_decoder.h"

namespace tarvex {

namespace {

/// Decodes the syndrome held in s.words (words_per_row words) by union-find.
void decode_words(const StreamingDecoder& d, LegacyScratch& s, std::span<Byte> correction) {
    // Sized to n_checks so the unpacked syndrome has one byte per check, whatever the number of
    // words.
    s.syndrome.resize(static_cast<std::size_t>(d.n_checks));
    unpack_bits(s.words, s.syndrome);
    decode_single(d.fallback, s.syndrome, correction);
}

/// s.words = the OR of every held row.
void or_window(const StreamingDecoder& d, LegacyScratch& s) {
    // This uses assign rather than resize because rows are only ORed in, so the words must start
    // from zero on every call; with no rows held the syndrome stays all zero.
    s.words.assign(static_cast<std::size_t>(d.words_per_row), 0);
    for (Count r = 0; r < d.window.size(); ++r) {
        const std::span<const std::uint64_t> row = d.window.row(r);
        for (std::size_t w = 0; w < row.size(); ++w) s.words[w] |= row[w];
    }
}

// Must run after d.fallback is set, because every size is read from the built graph; an n_qubits
// of nullopt is therefore already resolved by the builder.
void take_sizes(StreamingDecoder& d, Count history_size) {
    d.n_checks = d.fallback.n_checks;
    d.n_qubits = d.fallback.n_qubits;
    d.history_size = history_size;
    d.words_per_row = words_per_round(d.n_checks);
}

}  // namespace

Result<StreamingDecoder> streaming_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                               Count history_size) {
    // Refused before anything is built, so a bad history size never reaches the union-find
    // builder.
    if (history_size == 0) return Error{"history_size must be > 0"};
    Result<UnionFindDecoder> fallback = union_find_decoder_new(std::move(check_to_qubits), n_qubits);
    if (!fallback) return Error{fallback.error()};
    StreamingDecoder d;
    d.fallback = fallback.take();
    take_sizes(d, history_size);
    // The ring holds history_size rows of words_per_row words each, which is the widest history
    // the OR mode keeps.
    d.window = RoundRing<std::uint64_t>(history_size, d.words_per_row);
    return d;
}

Result<StreamingDecoder> streaming_space_time_new(CheckList check_to_qubits, CheckTypes check_types,
                                                  std::optional<Count> n_qubits, Count history_size,
                                                  std::vector<double> p_data, std::vector<double> p_meas) {
    // The message uses the engine's name for the same value; the ring stays default-constructed in
    // this mode.
    if (history_size == 0) return Error{"n_rounds must be > 0"};
    Result<SpaceTimeParts> parts = space_time_parts_new(std::move(check_to_qubits), std::move(check_types), n_qubits,
                                                        history_size, std::move(p_data), std::move(p_meas));
    if (!parts) return Error{parts.error()};
    StreamingDecoder d;
    // The fallback is moved out of the parts before take_sizes reads its sizes.
    d.fallback = std::move(parts.value().fallback);
    take_sizes(d, history_size);
    d.space_time = std::move(parts.value().engine);
    return d;
}

void streaming_update_into(StreamingDecoder& d, std::span<const Byte> round, std::span<Byte> correction) {
    // Zeroed first, so every early return below leaves an all-zero correction.
    std::fill(correction.begin(), correction.end(), Byte{0});
    // A round of the wrong length returns before either mode touches its history.
    if (round.size() != d.n_checks) return;
    if (d.space_time) {
        if (!space_time_push_round(*d.space_time, round).ok()) return;
        space_time_decode_into(*d.space_time, correction);
        return;
    }
    // The round is packed into the slot that push hands back, and only then is the OR of all held
    // rows taken.
    pack_bits(d.window.push(), round);
    with_legacy_scratch([&](LegacyScratch& s) {
        or_window(d, s);
        decode_words(d, s, correction);
    });
}

std::vector<Byte> streaming_update(StreamingDecoder& d, std::span<const Byte> round) {
    std::vector<Byte> correction(static_cast<std::size_t>(d.n_qubits), 0);
    streaming_update_into(d, round, correction);
    return correction;
}

void streaming_reset(StreamingDecoder& d) {
    if (d.space_time) space_time_reset(*d.space_time);
    d.window.clear(true);
}

void streaming_decode_rounds_into(StreamingDecoder& d, std::span<const Byte> rounds, Count n_rows,
                                  std::span<Byte> correction) {
    const std::size_t width = static_cast<std::size_t>(d.n_checks);
    // Dividing by max(width, 1) avoids a division by zero, and the second test refuses any rows
    // when there are no checks. For example, with width 4 and 10 bytes only 2 whole rows fit, so
    // an n_rows of 3 throws.
    if (rounds.size() / std::max<std::size_t>(width, 1) < n_rows || (width == 0 && n_rows != 0)) {
        throw InternalError("decode_rounds: rows reach past the buffer");
    }
    std::fill(correction.begin(), correction.end(), Byte{0});
    // The reset makes the history hold only this call's rows. For example, with n_rows 7 and
    // history_size 5, first is 2 and rows 2 to 6 are taken in.
    streaming_reset(d);
    // Only the last history_size rows stay in the history, and with more rows than that the
    // answer is made from the history alone: earlier rows would be pushed only to be dropped.
    const Count first = n_rows > d.history_size ? n_rows - d.history_size : 0;
    auto row = [&](Count r) { return rounds.subspan(static_cast<std::size_t>(r) * width, width); };
    if (d.space_time) {
        for (Count r = first; r < n_rows; ++r) {
            if (!space_time_push_round(*d.space_time, row(r)).ok()) return;
        }
        space_time_decode_into(*d.space_time, correction);
        return;
    }
    with_legacy_scratch([&](LegacyScratch& s) {
        // For up to history_size rows the OR is built directly from the bytes, so or_window is not
        // needed.
        s.words.assign(static_cast<std::size_t>(d.words_per_row), 0);
        for (Count r = first; r < n_rows; ++r) {
            const std::span<const Byte> round = row(r);
            pack_bits(d.window.push(), round);
            // Up to history_size rows the syndrome is the OR of the rows' non-zero bytes.
            for (std::size_t i = 0; i < width; ++i)
                if (round[i] != 0) s.words[i / 64] |= std::uint64_t{1} << (i % 64);
        }
        // With more rows, the syndrome is rebuilt from the ring's packed rows, as an update would
        // build it.
        if (n_rows > d.history_size) or_window(d, s);
        decode_words(d, s, correction);
    });
}

std::vector<std::vector<Byte>> streaming_detector_history(const StreamingDecoder& d) {
    // In space-time mode the ring has no rows, so this returns an empty list.
    return packed_detector_history(d.window, d.n_checks);
}

}  // namespace tarvex
