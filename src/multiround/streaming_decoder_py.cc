// Python class StreamingDecoder.
#include "core/check_annotations_py.h"
#include "core/check_list_py.h"
#include "multiround/legacy_window_py.h"
#include "multiround/space_time_decoder_py.h"
#include "multiround/streaming.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {

/// The engine's rounds and events in space-time mode; the rounds held in the OR mode.
template <>
struct SizeInErrors<StreamingDecoder> {
    // The space-time mode defers to the engine's own size text, while the OR mode reports the
    // rounds the ring holds.
    static void write(const StreamingDecoder& d, FixedText& out) {
        if (d.space_time)
            SizeInErrors<SpaceTimeDecoder>::write(*d.space_time, out);
        else
            out << d.window.size() << " rounds of " << d.n_checks << " checks held";
    }
};

namespace {

// Used when history_size is None; an explicit 0 still reaches the constructors, which refuse it.
constexpr Count kDefaultHistorySize = 10;
constexpr const char* kInvalidSyndrome = "Invalid syndrome";

std::unique_ptr<StreamingDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                            Arg<"n_qubits", std::optional<Count>> n_qubits,
                                            Arg<"history_size", std::optional<Count>> history_size,
                                            Arg<"check_types", std::optional<std::vector<CheckTypeFlag>>> check_types,
                                            Arg<"p_data", std::optional<std::vector<double>>> p_data,
                                            Arg<"p_meas", std::optional<std::vector<double>>> p_meas) {
    const Count history = history_size->value_or(kDefaultHistorySize);
    // The mode follows from which of check_types, p_data and p_meas were passed. The first message
    // is for the deprecated OR mode, the second for a set that is only partly given.
    const WindowMode mode = window_mode_or_raise(
        check_types->has_value(), p_data->has_value(), p_meas->has_value(),
        "StreamingDecoder without check_types/p_data/p_meas uses deprecated OR accumulation; pass them together (or "
        "use SpaceTimeDecoder) for fault-tolerant temporal decoding",
        "check_types, p_data and p_meas must be provided together (space-time mode) or all omitted (legacy OR mode)");
    // The optionals are dereferenced only in the space-time branch, so the OR mode never reads
    // them.
    Result<StreamingDecoder> built =
        mode == WindowMode::kSpaceTime
            ? streaming_space_time_new(check_to_qubits.take(), check_type_list(**check_types), *n_qubits, history,
                                       std::move(**p_data), std::move(**p_meas))
            : streaming_decoder_new(check_to_qubits.take(), *n_qubits, history);
    // Any constructor error becomes a ValueError carrying the builder's or the engine's message.
    if (!built) raise_value_error(built.error());
    return std::make_unique<StreamingDecoder>(built.take());
}

/// `decode`: the union-find decode of one syndrome, in both modes, without the history.
struct StreamingFace {
    // The decode goes through decode_single to the fallback graph, so it neither reads nor changes
    // the history in either mode.
    static constexpr face::Shot<StreamingDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = kInvalidSyndrome,
        .syndrome_length = "Expected syndrome length {1}, got {0}",
        .run = &decode_single<StreamingDecoder>,
        .writes_every_byte = true,
    };
};

Ref update(StreamingDecoder& d, Arg<"round_syndrome", ArrayIn<Byte, 1>> round_syndrome) {
    face::require_contiguous(*round_syndrome, kInvalidSyndrome);
    // The length is checked here and raises, whereas streaming_update_into would silently return
    // zeros and keep the round out of the history.
    if (round_syndrome->size() != d.n_checks) {
        raise_value_error(format_message("Expected syndrome length {}, got {}", d.n_checks, round_syndrome->size()));
    }
    // Every byte of the output array is written, because streaming_update_into zeroes the
    // correction before decoding.
    Ref out = new_array_to_fill<Byte>({d.n_qubits});
    streaming_update_into(d, round_syndrome->span(),
                          {array_data<Byte>(out.get()), static_cast<std::size_t>(d.n_qubits)});
    return out;
}

Ref decode_rounds(StreamingDecoder& d, Arg<"rounds", ArrayIn<Byte, 2>> rounds) {
    // The width is checked against n_checks and contiguity is required, so the buffer holds
    // exactly n_rows rows and the bound check in streaming_decode_rounds_into is met.
    if (static_cast<Count>(rounds->dim(1)) != d.n_checks) {
        raise_value_error(
            format_message("rounds must have shape (n_rounds, {}), got {}", d.n_checks, format_shape(rounds->shape())));
    }
    face::require_contiguous(*rounds, "Invalid rounds array (must be C-contiguous)");
    Ref out = new_array_to_fill<Byte>({d.n_qubits});
    const std::span<Byte> correction(array_data<Byte>(out.get()), static_cast<std::size_t>(d.n_qubits));
    const Count n_rows = static_cast<Count>(rounds->dim(0));
    // The decode runs with the GIL released, after every array has been checked and allocated.
    without_gil([&] { streaming_decode_rounds_into(d, rounds->span(), n_rows, correction); });
    return out;
}

// This gives an empty list in space-time mode, where the ring holds no rows.
Ref detector_history(const StreamingDecoder& d) { return rows_as_bytes_list(streaming_detector_history(d)); }

// A flush empties the history in both modes, but the engine's fallback records stay.
void flush(StreamingDecoder& d) { streaming_reset(d); }

// This is true exactly when the decoder was built with check_types, p_data and p_meas.
Ref is_space_time_getter(const StreamingDecoder& d) { return to_py(d.space_time.has_value()); }

constexpr const char* kDecodeRoundsDoc =
    "Decode a whole stream of rounds (a (n_rounds, n_checks) uint8 array, one round per row) with\n"
    "one decode, instead of one decode per update(). Equivalent to flush(), then taking in every\n"
    "round, then one final decode: the result is bit-identical to what the last update() of the\n"
    "same sequence returns (for rounds of 0 and 1 bytes). The rounds taken in stay held, so later\n"
    "update() calls continue the stream.";

}  // namespace

ClassSpec& streaming_decoder_class() {
    static ClassSpec spec = class_spec<&construct>(
        "StreamingDecoder",
        "StreamingDecoder(check_to_qubits, n_qubits=None, history_size=None, check_types=None, p_data=None, "
        "p_meas=None)",
        "",
        {
            method<&update>("update($self, round_syndrome)"),
            method<&decode_rounds>("decode_rounds($self, rounds)", kDecodeRoundsDoc),
            face::method<&StreamingFace::decode>(),
            method<&detector_history>("detector_history($self)"),
            method<&flush>("flush($self)"),
        },
        {
            getter<&face::n_checks_getter<StreamingDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<StreamingDecoder>>("n_qubits"),
            getter<&is_space_time_getter>("is_space_time"),
        });
    return spec;
}

}  // namespace tarvex::py
