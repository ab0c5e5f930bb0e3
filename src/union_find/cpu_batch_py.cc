// Python class CPUBatchDecoder.
#include "core/text_format.h"
#include "python/registry.h"
#include "union_find/batch.h"
#include "union_find/cpu_batch.h"
#include "union_find/fast_uf.h"
#include "union_find/uf_common_py.h"

namespace tarvex::py {
namespace {

// Delegates to construct_reject_only, the same constructor the table-built CPUBatchDecoder uses.
std::unique_ptr<UnionFindDecoder> construct(Args& a) { return construct_reject_only(a); }

PyObject* decode(const UnionFindDecoder& g, Args& a) {
    ByteArray syndrome = a.array(0, 1);
    require_contiguous(syndrome, "Invalid syndrome");
    // A length mismatch is rejected before decoding, e.g. a 5-byte syndrome on 4 checks gives
    // "Syndrome length 5 != n_checks 4".
    if (syndrome.size() != g.n_checks) {
        raise_value_error(format_message("Syndrome length {} != n_checks {}", syndrome.size(), g.n_checks));
    }
    // fast_uf_decode returns its own vector, which bytes_to_array turns into a 1-D array of shape
    // (n_qubits).
    std::vector<Byte> correction = fast_uf_decode(g, {syndrome.data(), syndrome.size()});
    return bytes_to_array(correction, {g.n_qubits}).release();
}

PyObject* batch_decode_par(const UnionFindDecoder& g, Args& a) {
    ByteArray syndromes = a.array(0, 2);
    RowBatch rb = prepare_row_batch(g, syndromes, "Invalid syndromes");
    // Rows are split with fast_min_piece(n_qubits), where UnionFindDecoder.batch_decode passes
    // kPlainMinPiece.
    without_gil([&] { decode_rows(g, rb.syndromes, g.n_checks, rb.batch, rb.corrections, fast_min_piece(g.n_qubits)); });
    return rb.result.release();
}

PyObject* batch_decode_pooled(const UnionFindDecoder& g, Args& a) {
    ByteArray syndromes = a.array(0, 2);
    RowBatch rb = prepare_row_batch(g, syndromes, "Invalid syndromes");
    ScratchPool pool;
    // The pool is sized before without_gil runs: batch 10 gets 10 areas, batch 200 gets 64, an
    // empty batch 1.
    pool.areas.resize(rb.batch == 0 ? 1 : static_cast<std::size_t>(std::min<Count>(rb.batch, kScratchPoolSize)));
    without_gil([&] { decode_rows_round_robin(g, rb.syndromes, rb.batch, rb.corrections, pool); });
    return rb.result.release();
}

PyObject* batch_decode_simd(const UnionFindDecoder& g, Args& a) {
    ByteArray syndromes = a.array(0, 2);
    RowBatch rb = prepare_row_batch(g, syndromes, "Invalid syndromes");
    without_gil([&] {
        // Here the 64-area pool is made inside without_gil, unlike batch_decode_pooled's;
        // scratch_pool_refill finds it full and adds nothing.
        ScratchPool pool = scratch_pool_new();
        scratch_pool_refill(pool);
        decode_rows_round_robin(g, rb.syndromes, rb.batch, rb.corrections, pool);
    });
    return rb.result.release();
}

}  // namespace

ClassSpec& cpu_batch_decoder_class() {
    // Every method here is Access::kShared, while UnionFindDecoder's set_edge_weights is
    // kExclusive.
    static ClassSpec spec = class_spec<UnionFindDecoder, &construct>(
        "CPUBatchDecoder", "CPUBatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)", "",
        {
            method<&decode>("decode($self, syndrome)", Access::kShared),
            method<&batch_decode_simd>("batch_decode_simd($self, syndromes)", Access::kShared),
            method<&batch_decode_pooled>("batch_decode_pooled($self, syndromes)", Access::kShared),
            method<&batch_decode_par>("batch_decode_par($self, syndromes)", Access::kShared),
        },
        {getter<&get_is_weighted>("is_weighted"), getter<&get_n_qubits>("n_qubits"),
         getter<&get_n_checks>("n_checks")});
    return spec;
}

}  // namespace tarvex::py
