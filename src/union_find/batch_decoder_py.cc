// Python class BatchDecoder: the standard decoder methods from its table.
#include "python/decoder_face.h"
#include "python/registry.h"
#include "union_find/batch.h"
#include "union_find/decoding_graph_py.h"
#include "union_find/uf_decoder.h"

namespace tarvex::py {
namespace {

using face::Lock;
using face::Timing;

// A table of method descriptions that face::method reads. Each entry holds the signature, the
// error texts, the driver to run and whether the interpreter lock is released during it.
struct BatchFace {
    /// parallel_batch_decode and batch_decode are one operation under two names.
    static constexpr face::Rows<UnionFindDecoder> parallel_batch_decode{
        .signature = "parallel_batch_decode($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes",
        .run = &parallel_batch_decode_rows_into,
        .lock = Lock::kReleased,
        .writes_every_byte = true,
    };
    // Identical to parallel_batch_decode except for its signature, so the two names behave the
    // same.
    static constexpr face::Rows<UnionFindDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes",
        .run = &parallel_batch_decode_rows_into,
        .lock = Lock::kReleased,
        .writes_every_byte = true,
    };
    /// Keeps the interpreter lock; the pool's threads still decode the rows.
    static constexpr face::RowsInto<UnionFindDecoder> parallel_batch_decode_into{
        .signature = "parallel_batch_decode_into($self, syndromes, corrections)",
        .syndromes_shape = "Expected syndromes shape (batch, {}), got {}",
        .corrections_shape = "Expected corrections shape ({}, {}), got {}",
        .syndromes_invalid = "Invalid syndromes",
        .corrections_invalid = "Invalid corrections array (must be C-contiguous)",
        .run = &parallel_batch_decode_rows_into,
        .lock = Lock::kHeld,
    };
};

}  // namespace

// Built once on first call and kept in a static. Construction goes through construct_reject_only,
// and the class exposes three methods and three getters.
ClassSpec& batch_decoder_class() {
    static ClassSpec spec = class_spec<&construct_reject_only>(
        "BatchDecoder", "BatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)", "",
        {
            face::method<&BatchFace::parallel_batch_decode>(),
            face::method<&BatchFace::parallel_batch_decode_into>(),
            face::method<&BatchFace::batch_decode>(),
        },
        {
            getter<&is_weighted_getter>("is_weighted"),
            getter<&face::n_qubits_getter<UnionFindDecoder>>("n_qubits"),
            getter<&face::n_checks_getter<UnionFindDecoder>>("n_checks"),
        });
    return spec;
}

}  // namespace tarvex::py
