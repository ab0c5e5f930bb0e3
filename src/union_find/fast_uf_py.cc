// Python class FastUnionFindDecoder.
#include "core/text_format.h"
#include "metrics/metrics.h"
#include "python/registry.h"
#include "union_find/batch.h"
#include "union_find/fast_uf.h"
#include "union_find/uf_common_py.h"

namespace tarvex::py {
namespace {

// Delegates to the shared constructor, so this class accepts check_to_qubits, n_qubits,
// hyperedge_policy and edge_weights.
std::unique_ptr<UnionFindDecoder> construct(Args& a) { return construct_with_policy(a); }

// Takes a one-dimensional syndrome and refuses it if it is non-contiguous or its length is not
// n_checks. It then decodes into a new n_qubits array while still holding the interpreter lock,
// unlike batch_decode.
PyObject* decode(const UnionFindDecoder& g, Args& a) {
    ByteArray syndrome = a.array(0, 1);
    require_contiguous(syndrome, "Invalid syndrome");
    if (syndrome.size() != g.n_checks) {
        raise_value_error(format_message("Syndrome length mismatch: {} != {}", syndrome.size(), g.n_checks));
    }
    // The output array is allocated before the stopwatch starts, so the recorded time covers only
    // decode_single.
    Ref out = new_byte_array({g.n_qubits});
    Stopwatch clock;
    decode_single(g, syndrome.data(), syndrome.size(), byte_array_data(out.get()));
    record_decode_metrics(1, clock.elapsed_us());
    return out.release();
}

// Checks the (batch, n_checks) layout through prepare_row_batch, then decodes every row into the
// zero-filled result. It passes fast_min_piece(n_qubits) as the piece bound, where the flat
// methods pass kPlainMinPiece.
PyObject* batch_decode(const UnionFindDecoder& g, Args& a) {
    ByteArray syndromes = a.array(0, 2);
    RowBatch rb = prepare_row_batch(g, syndromes, "Invalid syndromes");
    // This clock wraps the whole released section, including releasing and retaking the lock;
    // decode_flat_timed starts its clock inside it.
    Stopwatch clock;
    without_gil([&] { decode_rows(g, rb.syndromes, g.n_checks, rb.batch, rb.corrections, fast_min_piece(g.n_qubits)); });
    record_decode_metrics(rb.batch, clock.elapsed_us());
    return rb.result.release();
}

// Shares the flat method of uf_common_py: syndromes are checked, then stride, then a new num_shots
// × n_qubits array is filled.
PyObject* decode_batch_flat(const UnionFindDecoder& g, Args& a) { return decode_batch_flat_method(g, a); }

// kShotsOnly chooses the shorter corrections-length message, "Expected {} bytes for {} shots, got
// {}".
PyObject* decode_batch_into_flat(const UnionFindDecoder& g, Args& a) {
    return decode_batch_into_flat_method(g, a, FlatCorrectionsWording::kShotsOnly);
}

}  // namespace

// The spec is built once, on the first call, as a function-local static. set_edge_weights is
// kExclusive because it rewrites the graph's weights; the decode methods only read the graph and
// are kShared.
ClassSpec& fast_union_find_decoder_class() {
    static ClassSpec spec = class_spec<UnionFindDecoder, &construct>(
        "FastUnionFindDecoder",
        "FastUnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)", "",
        {
            method<&set_edge_weights>("set_edge_weights($self, edge_weights)", Access::kExclusive,
                                      "Replace the per-mechanism weights in place (no graph rebuild)."),
            method<&decode>("decode($self, syndrome)", Access::kShared),
            method<&batch_decode>("batch_decode($self, syndromes)", Access::kShared),
            method<&decode_batch_flat>("decode_batch_flat($self, syndromes, num_shots, stride)", Access::kShared),
            method<&decode_batch_into_flat>("decode_batch_into_flat($self, syndromes, num_shots, stride, corrections)",
                                            Access::kShared),
        },
        {getter<&get_is_weighted>("is_weighted"), getter<&get_n_qubits>("n_qubits"),
         getter<&get_n_checks>("n_checks")});
    return spec;
}

}  // namespace tarvex::py
