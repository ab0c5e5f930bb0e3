// Python class SpaceTimeDecoder.
#include "multiround/space_time_decoder_py.h"

#include "core/check_annotations_py.h"
#include "core/check_list_py.h"
#include "multiround/space_time_decode.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {

// Prints how many raw rounds the history holds (at most n_rounds), the check count of each round,
// and what space_time_event_count reports for the held history. It reads state only.
void SizeInErrors<SpaceTimeDecoder>::write(const SpaceTimeDecoder& d, FixedText& out) {
    out << d.history.size() << " rounds of " << d.n_checks << " checks held, " << space_time_event_count(d)
        << " detection events";
}

namespace {

// The Python argument order differs from the engine's: n_qubits is last here, so that it can
// default to None, but fourth in space_time_decoder_new. check_type_list turns the flag list into
// the engine's CheckTypes. The first failed check becomes a ValueError carrying the engine's
// message. Sizes that cannot be allocated surface as std::bad_alloc, not as an error Result.
std::unique_ptr<SpaceTimeDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                            Arg<"check_types", std::vector<CheckTypeFlag>> check_types,
                                            Arg<"n_rounds", Count> n_rounds, Arg<"p_data", std::vector<double>> p_data,
                                            Arg<"p_meas", std::vector<double>> p_meas,
                                            Arg<"n_qubits", std::optional<Count>> n_qubits) {
    // take() moves the lists out of their Args into the engine, so the Python-side values are
    // converted only once.
    Result<SpaceTimeDecoder> built = space_time_decoder_new(check_to_qubits.take(), check_type_list(*check_types),
                                                            *n_qubits, *n_rounds, p_data.take(), p_meas.take());
    if (!built) raise_value_error(built.error());
    return std::make_unique<SpaceTimeDecoder>(built.take());
}

// The array must be contiguous, because the engine reads the bytes through a plain span. A length
// other than n_checks comes back as a Status error, raised as ValueError, and the history is then
// left as it was.
void update(SpaceTimeDecoder& d, Arg<"round_syndrome", ArrayIn<Byte, 1>> round_syndrome) {
    face::require_contiguous(*round_syndrome, "Invalid syndrome");
    if (Status pushed = space_time_push_round(d, round_syndrome->span()); !pushed) raise_value_error(pushed.error());
}

// Only the buffered rounds go. fallback_count and last_decode_used_fallback keep their values.
void reset(SpaceTimeDecoder& d) { space_time_reset(d); }

// Allocates a one-dimensional byte array of n_qubits entries, and space_time_decode_into writes
// the correction straight into its storage.
Ref decode_history(const SpaceTimeDecoder& d) {
    Ref out = new_array_to_fill<Byte>({d.n_qubits});
    space_time_decode_into(d, {array_data<Byte>(out.get()), static_cast<std::size_t>(d.n_qubits)});
    return out;
}

Ref n_checks_getter(const SpaceTimeDecoder& d) { return to_py_int(d.n_checks); }
Ref n_qubits_getter(const SpaceTimeDecoder& d) { return to_py_int(d.n_qubits); }
Ref n_rounds_getter(const SpaceTimeDecoder& d) { return to_py_int(d.n_rounds); }
// fallback_count and last_decode_used_fallback are atomics that decodes update, so both getters
// read them with load().
Ref fallback_count_getter(const SpaceTimeDecoder& d) { return to_py_int(d.fallback_count.load()); }
// The number of rounds held now, which differs from n_rounds (the capacity) until the ring fills.
Ref n_rounds_buffered_getter(const SpaceTimeDecoder& d) { return to_py_int(d.history.size()); }
Ref last_decode_used_fallback_getter(const SpaceTimeDecoder& d) { return to_py(d.last_decode_used_fallback.load()); }

constexpr const char* kClassDoc =
    "Fault-tolerant temporal decoding of a stream of raw syndrome rounds: detectors are the XOR\n"
    "of consecutive rounds, matched with minimum weight on a three-dimensional (space x time)\n"
    "graph of each check type, where measurement errors are edges between rounds. This is unlike\n"
    "the OR accumulation of the legacy modes of SlidingWindowDecoder and StreamingDecoder, which\n"
    "is not fault-tolerant.";
constexpr const char* kUpdateDoc =
    "Ingest one raw syndrome round. Raises `ValueError` on a length\nmismatch rather than panicking.";
constexpr const char* kResetDoc = "Discard all buffered rounds, resetting to a fresh (empty) window.";
constexpr const char* kDecodeHistoryDoc =
    "Decode the currently-buffered rounds (XOR-differenced 3D matching,\nUF-fallback on the final round if the "
    "result is not\nsyndrome-faithful). Returns an all-zero correction if no rounds have\nbeen buffered yet.";

}  // namespace

// The static spec is built on the first call and returned by reference after that. All six
// attributes are getters only.
ClassSpec& space_time_decoder_class() {
    static ClassSpec spec = class_spec<&construct>(
        "SpaceTimeDecoder", "SpaceTimeDecoder(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)",
        kClassDoc,
        {
            method<&update>("update($self, round_syndrome)", kUpdateDoc),
            method<&reset>("reset($self)", kResetDoc),
            method<&decode_history>("decode_history($self)", kDecodeHistoryDoc),
        },
        {
            getter<&n_checks_getter>("n_checks"),
            getter<&n_qubits_getter>("n_qubits"),
            getter<&n_rounds_getter>("n_rounds"),
            getter<&fallback_count_getter>("fallback_count"),
            getter<&n_rounds_buffered_getter>("n_rounds_buffered"),
            getter<&last_decode_used_fallback_getter>("last_decode_used_fallback"),
        });
    return spec;
}

}  // namespace tarvex::py
