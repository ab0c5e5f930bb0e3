// Python class SlidingWindowDecoder.
#include "core/check_annotations_py.h"
#include "core/check_list_py.h"
#include "multiround/legacy_window_py.h"
#include "multiround/sliding_window.h"
#include "multiround/space_time_decoder_py.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {

/// The engine's rounds and events in space-time mode; the rounds held in the decay mode.
template <>
struct SizeInErrors<SlidingWindowDecoder> {
    // Space-time mode uses the engine's own text. Decay mode reports the rounds held, at most
    // window_size, and the check count.
    static void write(const SlidingWindowDecoder& d, FixedText& out) {
        if (d.space_time)
            SizeInErrors<SpaceTimeDecoder>::write(*d.space_time, out);
        else
            out << d.packed_rounds.size() << " rounds of " << d.n_checks << " checks held";
    }
};

namespace {

// Used when the Python caller omits window_size or decay_factor. The default window applies in
// both modes.
constexpr Count kDefaultWindowSize = 10;
constexpr double kDefaultDecayFactor = 0.8;
constexpr const char* kInvalidSyndrome = "Invalid syndrome";
// Same text as the core update's message, so both paths raise the same wording.
constexpr const char* kSyndromeLength = "Expected syndrome length {}, got {}";

std::unique_ptr<SlidingWindowDecoder> construct(
    Arg<"check_to_qubits", CheckList> check_to_qubits, Arg<"n_qubits", std::optional<Count>> n_qubits,
    Arg<"window_size", Defaulted<Count>> window_size, Arg<"decay_factor", Defaulted<double>> decay_factor,
    Arg<"check_types", std::optional<std::vector<CheckTypeFlag>>> check_types,
    Arg<"p_data", std::optional<std::vector<double>>> p_data,
    Arg<"p_meas", std::optional<std::vector<double>>> p_meas) {
    const Count window = window_size->value.value_or(kDefaultWindowSize);
    // The mode depends on which of check_types, p_data and p_meas were given. One message covers
    // the deprecated decay mode and the other covers a partial set.
    const WindowMode mode = window_mode_or_raise(
        check_types->has_value(), p_data->has_value(), p_meas->has_value(),
        "SlidingWindowDecoder without check_types/p_data/p_meas uses deprecated decay accumulation; pass them "
        "together (or use SpaceTimeDecoder) for fault-tolerant temporal decoding",
        "check_types, p_data and p_meas must be provided together (space-time mode) or all omitted (legacy decay "
        "mode)");
    // The three optionals are dereferenced only on the space-time branch. In that mode
    // decay_factor is ignored.
    Result<SlidingWindowDecoder> built =
        mode == WindowMode::kSpaceTime
            ? sliding_window_space_time_new(check_to_qubits.take(), check_type_list(**check_types), *n_qubits, window,
                                            std::move(**p_data), std::move(**p_meas))
            : sliding_window_decoder_new(check_to_qubits.take(), *n_qubits, window,
                                         decay_factor->value.value_or(kDefaultDecayFactor));
    // Any builder message becomes a Python ValueError.
    if (!built) raise_value_error(built.error());
    return std::make_unique<SlidingWindowDecoder>(built.take());
}

Ref update(SlidingWindowDecoder& d, Arg<"round_syndrome", ArrayIn<Byte, 1>> round_syndrome) {
    face::require_contiguous(*round_syndrome, kInvalidSyndrome);
    // The output is allocated first, and sliding_window_update writes all n_qubits bytes of it.
    Ref out = new_array_to_fill<Byte>({d.n_qubits});
    const Status taken = sliding_window_update(d, round_syndrome->span(),
                                               {array_data<Byte>(out.get()), static_cast<std::size_t>(d.n_qubits)});
    // A length mismatch reaches here as a Status, and the decoder is left unchanged.
    if (!taken) raise_value_error(taken.error());
    return out;
}

Ref decode(const SlidingWindowDecoder& d, Arg<"syndrome", std::optional<ArrayIn<Byte, 1>>> syndrome) {
    // With no syndrome, the current window is finalized without changing it.
    if (!syndrome->has_value()) {
        Ref out = new_array_to_fill<Byte>({d.n_qubits});
        sliding_window_finalize(d, {array_data<Byte>(out.get()), static_cast<std::size_t>(d.n_qubits)});
        return out;
    }
    const ArrayIn<Byte, 1>& s = **syndrome;
    face::require_contiguous(s, kInvalidSyndrome);
    // The length is checked here so a mismatch raises, rather than getting the zeros
    // sliding_window_decode_once_into would write.
    if (s.size() != d.n_checks) raise_value_error(format_message(kSyndromeLength, d.n_checks, s.size()));
    Ref out = new_array_to_fill<Byte>({d.n_qubits});
    sliding_window_decode_once_into(d, s.span(), {array_data<Byte>(out.get()), static_cast<std::size_t>(d.n_qubits)});
    return out;
}

// Each held round becomes one bytes row, oldest first. The list is empty in space-time mode.
Ref detector_history(const SlidingWindowDecoder& d) { return rows_as_bytes_list(sliding_window_detector_history(d)); }

void flush(SlidingWindowDecoder& d) { sliding_window_flush(d); }

Ref n_qubits_getter(const SlidingWindowDecoder& d) { return to_py_int(d.n_qubits); }
Ref n_checks_getter(const SlidingWindowDecoder& d) { return to_py_int(d.n_checks); }
Ref window_size_getter(const SlidingWindowDecoder& d) { return to_py_int(d.window_size); }
Ref decay_factor_getter(const SlidingWindowDecoder& d) { return to_py_float(d.decay_factor); }
// This count keeps growing past window_size until flush.
Ref current_round_getter(const SlidingWindowDecoder& d) { return to_py_int(d.current_round); }
Ref is_space_time_getter(const SlidingWindowDecoder& d) { return to_py(d.space_time.has_value()); }

constexpr const char* kDecodeDoc =
    "Decode a syndrome. With an explicit `syndrome` this is a one-shot decode\n"
    "of that vector; with no argument it finalizes the current accumulated\n"
    "decay-weighted window (`update()` per round, then `decode()`).\n\n"
    "**Warning:** This is **not** a space-time temporal decoder. The\n"
    "accumulated window is a decay-weighted OR-like sum, not an XOR-based\n"
    "detector-difference graph.";

}  // namespace

ClassSpec& sliding_window_decoder_class() {
    // A function-local static, so the spec is built on the first call and the same object is
    // returned afterwards.
    static ClassSpec spec = class_spec<&construct>(
        "SlidingWindowDecoder",
        "SlidingWindowDecoder(check_to_qubits, n_qubits=None, window_size=10, decay_factor=0.8, check_types=None, "
        "p_data=None, p_meas=None)",
        "",
        {
            method<&update>("update($self, round_syndrome)"),
            method<&decode>("decode($self, syndrome=None)", kDecodeDoc),
            method<&detector_history>("detector_history($self)"),
            method<&flush>("flush($self)"),
        },
        {
            getter<&n_qubits_getter>("n_qubits"),
            getter<&n_checks_getter>("n_checks"),
            getter<&window_size_getter>("window_size"),
            getter<&decay_factor_getter>("decay_factor"),
            getter<&current_round_getter>("current_round"),
            getter<&is_space_time_getter>("is_space_time"),
        });
    return spec;
}

}  // namespace tarvex::py
