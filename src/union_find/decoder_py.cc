// Python class UnionFindDecoder.
#include "core/text_format.h"
#include "metrics/metrics.h"
#include "python/registry.h"
#include "union_find/batch.h"
#include "union_find/fast_uf.h"
#include "union_find/uf_common_py.h"

namespace tarvex::py {
namespace {

// Allocates the n_qubits-byte result first, so the stopwatch times only decode_single, and records
// one row with that time.
PyObject* decode(const UnionFindDecoder& g, Args& a) {
    ByteArray syndrome = a.array(0, 1);
    require_contiguous(syndrome, "Invalid syndrome array");
    if (syndrome.size() != g.n_checks) {
        raise_value_error(
            format_message("Syndrome length ({}) does not match n_checks ({})", syndrome.size(), g.n_checks));
    }
    Ref out = new_byte_array({g.n_qubits});
    Stopwatch clock;
    decode_single(g, syndrome.data(), syndrome.size(), byte_array_data(out.get()));
    record_decode_metrics(1, clock.elapsed_us());
    return out.release();
}

// Checks the syndrome's layout and length before the correction's, so a call wrong in both reports
// the syndrome, e.g. "Syndrome length (5) does not match n_checks (4)".
PyObject* decode_into(const UnionFindDecoder& g, Args& a) {
    ByteArray syndrome = a.array(0, 1);
    ByteArray correction = a.array_mut(1, 1);
    require_contiguous(syndrome, "Invalid syndrome array");
    if (syndrome.size() != g.n_checks) {
        raise_value_error(
            format_message("Syndrome length ({}) does not match n_checks ({})", syndrome.size(), g.n_checks));
    }
    require_contiguous(correction, "Invalid correction array");
    // A buffer of the wrong length is rejected before any byte of it is written.
    if (correction.size() != g.n_qubits) {
        raise_value_error(format_message("Correction buffer length ({}) does not match n_qubits ({})",
                                         correction.size(), g.n_qubits));
    }
    // Both lengths are checked above, so this is the checked decode without its re-checks.
    Stopwatch clock;
    decode_single(g, syndrome.data(), syndrome.size(), correction.mutable_data());
    record_decode_metrics(1, clock.elapsed_us());
    Py_RETURN_NONE;
}

PyObject* batch_decode(const UnionFindDecoder& g, Args& a) {
    ByteArray syndromes = a.array(0, 2);
    RowBatch rb = prepare_row_batch(g, syndromes, "Invalid syndromes array");
    // Timing and metrics run inside without_gil, and the whole batch is recorded as rb.batch rows
    // under one elapsed time: a 100-row batch taking 500 us is recorded as (100, 500).
    without_gil([&] {
        Stopwatch clock;
        decode_rows(g, rb.syndromes, g.n_checks, rb.batch, rb.corrections, kPlainMinPiece);
        record_decode_metrics(rb.batch, clock.elapsed_us());
    });
    return rb.result.release();
}

// Only forwards to decode_batch_flat_method, which does the checks and the decoding.
PyObject* decode_batch_flat(const UnionFindDecoder& g, Args& a) { return decode_batch_flat_method(g, a); }

// Forwards with FlatCorrectionsWording::kShotsAndQubits; the rest of the work is in
// decode_batch_into_flat_method.
PyObject* decode_batch_into_flat(const UnionFindDecoder& g, Args& a) {
    return decode_batch_into_flat_method(g, a, FlatCorrectionsWording::kShotsAndQubits);
}

constexpr const char* kDecodeIntoDoc =
    "Decode one syndrome into a caller-owned correction array.\n\n"
    "syndrome: 1-D contiguous uint8 array of n_checks bytes.\n"
    "correction: writeable 1-D contiguous uint8 array of n_qubits bytes, overwritten.";
// By the layout this text gives, num_shots 3, stride 8 and n_checks 5 make a 24-byte input; shot 2
// is bytes 16 to 20, and bytes 21 to 23 are ignored.
constexpr const char* kFlatDoc =
    "Decode a flat strided batch.\n\n"
    "syndromes: 1-D contiguous uint8 array of num_shots * stride bytes; shot i is the n_checks bytes\n"
    "starting at i * stride (stride >= n_checks; padding bytes are ignored).\n"
    "Returns a 1-D uint8 array of num_shots * n_qubits bytes, shot i's correction at i * n_qubits.";
// With n_qubits 4 and 3 shots the corrections array needs 12 bytes, shot 2's correction at bytes 8
// to 11.
constexpr const char* kFlatIntoDoc =
    "Decode a flat strided batch into a caller-owned buffer.\n\n"
    "syndromes: 1-D contiguous uint8 array of num_shots * stride bytes; shot i is the n_checks bytes\n"
    "starting at i * stride (stride >= n_checks; padding bytes are ignored).\n"
    "corrections: writeable 1-D contiguous uint8 array of num_shots * n_qubits bytes; shot i's\n"
    "correction is written at i * n_qubits.";

// Uses construct_with_policy, unlike CPUBatchDecoder's reject-only constructor, in line with the
// hyperedge_policy argument in this class's signature text.
std::unique_ptr<UnionFindDecoder> construct(Args& a) { return construct_with_policy(a); }

}  // namespace

ClassSpec& union_find_decoder_class() {
    // Built once, on the first call; set_edge_weights, which replaces weights in place, is the
    // only Access::kExclusive method, and every decode method is kShared.
    static ClassSpec spec = class_spec<UnionFindDecoder, &construct>(
        "UnionFindDecoder", "UnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
        "",
        {
            method<&set_edge_weights>("set_edge_weights($self, edge_weights)", Access::kExclusive,
                                      "Replace the per-mechanism weights in place (no graph rebuild)."),
            method<&decode>("decode($self, syndrome)", Access::kShared),
            method<&decode_into>("decode_into($self, syndrome, correction)", Access::kShared, kDecodeIntoDoc),
            method<&batch_decode>("batch_decode($self, syndromes)", Access::kShared),
            method<&decode_batch_flat>("decode_batch_flat($self, syndromes, num_shots, stride)", Access::kShared,
                                       kFlatDoc),
            method<&decode_batch_into_flat>("decode_batch_into_flat($self, syndromes, num_shots, stride, corrections)",
                                            Access::kShared, kFlatIntoDoc),
        },
        {getter<&get_n_checks>("n_checks"), getter<&get_n_qubits>("n_qubits"),
         getter<&get_is_weighted>("is_weighted")});
    return spec;
}

}  // namespace tarvex::py
