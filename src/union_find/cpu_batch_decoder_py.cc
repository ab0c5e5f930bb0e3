// Python class CPUBatchDecoder: the standard decoder methods from its table.
#include "python/decoder_face.h"
#include "python/registry.h"
#include "union_find/batch.h"
#include "union_find/cpu_batch.h"
#include "union_find/decoding_graph_py.h"
#include "union_find/fast_uf.h"
#include "union_find/uf_decoder.h"

namespace tarvex::py {
namespace {

using face::Lock;

// The method table of CPUBatchDecoder: each entry gives the Python signature, the error texts and
// the function that runs, and cpu_batch_decoder_class turns each entry into a method.
struct CpuBatchFace {
    // The one single-row entry; it runs fast_uf_decode_into rather than any batch function of
    // cpu_batch.h.
    static constexpr face::Shot<UnionFindDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = "Invalid syndrome",
        .syndrome_length = "Syndrome length {} != n_checks {}",
        .run = &fast_uf_decode_into,
        .writes_every_byte = true,
    };
    /// Decodes on the calling thread over 64 work areas used round-robin.
    static constexpr face::Rows<UnionFindDecoder> batch_decode_simd{
        .signature = "batch_decode_simd($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes",
        .run = &decode_rows_simd,
        .lock = Lock::kReleased,
    };
    /// Decodes on the calling thread over min(batch, 64) work areas used round-robin.
    static constexpr face::Rows<UnionFindDecoder> batch_decode_pooled{
        .signature = "batch_decode_pooled($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes",
        .run = &decode_rows_pooled,
        .lock = Lock::kReleased,
    };
    // The only batch entry whose function is not one of cpu_batch.h's round-robin decoders; like
    // the other two batch entries it carries Lock::kReleased.
    static constexpr face::Rows<UnionFindDecoder> batch_decode_par{
        .signature = "batch_decode_par($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes",
        .run = &fast_uf_batch_decode_into,
        .lock = Lock::kReleased,
    };
};

}  // namespace

ClassSpec& cpu_batch_decoder_class() {
    // Built once, on the first call, and returned by reference afterwards; objects are made
    // through construct_reject_only, and the signature text, unlike UnionFindDecoder's, has no
    // hyperedge_policy argument.
    static ClassSpec spec = class_spec<&construct_reject_only>(
        "CPUBatchDecoder", "CPUBatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)", "",
        {
            face::method<&CpuBatchFace::decode>(),
            face::method<&CpuBatchFace::batch_decode_simd>(),
            face::method<&CpuBatchFace::batch_decode_pooled>(),
            face::method<&CpuBatchFace::batch_decode_par>(),
        },
        {
            getter<&is_weighted_getter>("is_weighted"),
            getter<&face::n_qubits_getter<UnionFindDecoder>>("n_qubits"),
            getter<&face::n_checks_getter<UnionFindDecoder>>("n_checks"),
        });
    return spec;
}

}  // namespace tarvex::py
