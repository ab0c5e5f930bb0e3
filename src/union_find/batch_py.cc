// Python class BatchDecoder.
#include "core/text_format.h"
#include "python/registry.h"
#include "union_find/batch.h"
#include "union_find/uf_common_py.h"

namespace tarvex::py {
namespace {

// Forwards to construct_reject_only.
std::unique_ptr<UnionFindDecoder> construct(Args& a) { return construct_reject_only(a); }

// Takes a 2-D syndrome array. prepare_row_batch validates it and allocates the result, then the
// rows decode with the interpreter lock released. Ownership of the result passes to the caller.
PyObject* parallel_batch_decode(const UnionFindDecoder& g, Args& a) {
    ByteArray syndromes = a.array(0, 2);
    RowBatch rb = prepare_row_batch(g, syndromes, "Invalid syndromes");
    without_gil([&] { parallel_batch_decode_rows(g, rb.syndromes, rb.corrections, rb.batch); });
    return rb.result.release();
}

PyObject* batch_decode(const UnionFindDecoder& g, Args& a) { return parallel_batch_decode(g, a); }

// Checks run in a fixed order, and the first failure raises: syndrome columns against n_checks,
// then the corrections shape against (batch, n_qubits), then contiguity of syndromes, then of
// corrections. For example, with n_checks 4, a (3, 5) syndrome array fails at the first check.
PyObject* parallel_batch_decode_into(const UnionFindDecoder& g, Args& a) {
    ByteArray syndromes = a.array(0, 2);
    ByteArray corrections = a.array_mut(1, 2);
    if (static_cast<Count>(syndromes.dim(1)) != g.n_checks) {
        raise_value_error(
            format_message("Expected syndromes shape (batch, {}), got {}", g.n_checks, format_shape(syndromes.shape())));
    }
    const Count batch = static_cast<Count>(syndromes.dim(0));
    if (static_cast<Count>(corrections.dim(0)) != batch || static_cast<Count>(corrections.dim(1)) != g.n_qubits) {
        raise_value_error(format_message("Expected corrections shape ({}, {}), got {}", batch, g.n_qubits,
                                         format_shape(corrections.shape())));
    }
    require_contiguous(syndromes, "Invalid syndromes");
    require_contiguous(corrections, "Invalid corrections array (must be C-contiguous)");
    // The interpreter lock stays held; the pool's threads still decode the rows.
    parallel_batch_decode_rows(g, {syndromes.data(), syndromes.size()}, {corrections.mutable_data(), corrections.size()},
                               batch);
    Py_RETURN_NONE;
}

}  // namespace

ClassSpec& batch_decoder_class() {
    // All three methods are registered with Access::kShared.
    static ClassSpec spec = class_spec<UnionFindDecoder, &construct>(
        "BatchDecoder", "BatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)", "",
        {
            method<&parallel_batch_decode>("parallel_batch_decode($self, syndromes)", Access::kShared),
            method<&parallel_batch_decode_into>("parallel_batch_decode_into($self, syndromes, corrections)",
                                                Access::kShared),
            method<&batch_decode>("batch_decode($self, syndromes)", Access::kShared),
        },
        {getter<&get_is_weighted>("is_weighted"), getter<&get_n_qubits>("n_qubits"),
         getter<&get_n_checks>("n_checks")});
    return spec;
}

}  // namespace tarvex::py
