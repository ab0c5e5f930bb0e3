// Python class FastUnionFindDecoder: the standard decoder methods from its table.
#include "python/decoder_face.h"
#include "python/registry.h"
#include "union_find/batch.h"
#include "union_find/decoding_graph_py.h"
#include "union_find/uf_decoder.h"

namespace tarvex::py {
namespace {

using face::Lock;
using face::Timing;

// A table of method descriptors, one per Python decode method. Each names its signature, its error
// messages, the function that runs the decode, how the interpreter lock is handled and what the
// timing covers. face::method turns each one into a method of the class.
struct FastUnionFindFace {
    // Single shot: decode_single runs on the one syndrome, and writes_every_byte marks that the
    // output needs no zero fill.
    static constexpr face::Shot<UnionFindDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = "Invalid syndrome",
        .syndrome_length = "Syndrome length mismatch: {} != {}",
        .run = &decode_single<UnionFindDecoder>,
        .timing = Timing::kDecode,
        .writes_every_byte = true,
    };
    // Rows: fast_uf_batch_decode_into runs with the lock released, and kAroundRelease times the
    // whole released section.
    static constexpr face::Rows<UnionFindDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes",
        .run = &fast_uf_batch_decode_into,
        .lock = Lock::kReleased,
        .timing = Timing::kAroundRelease,
        .writes_every_byte = true,
    };
    // Both flat methods run decode_flat with the lock released.
    static constexpr face::Flat<UnionFindDecoder> decode_batch_flat{
        .signature = "decode_batch_flat($self, syndromes, num_shots, stride)",
        .run = &decode_flat,
        .lock = Lock::kReleased,
        .timing = Timing::kDecode,
    };
    // The message picks its arguments by position 0, 1 and 3, so argument 2 never appears in it.
    static constexpr face::FlatInto<UnionFindDecoder> decode_batch_into_flat{
        .signature = "decode_batch_into_flat($self, syndromes, num_shots, stride, corrections)",
        .corrections_length = "Expected {0} bytes for {1} shots, got {3}",
        .run = &decode_flat,
        .lock = Lock::kReleased,
        .timing = Timing::kDecode,
    };
};

}  // namespace

// Built once on the first call. The constructor is construct_with_policy, set_edge_weights uses
// the shared signature and doc constants, and the n_qubits and n_checks getters come from the
// generic face templates.
ClassSpec& fast_union_find_decoder_class() {
    static ClassSpec spec = class_spec<&construct_with_policy>(
        "FastUnionFindDecoder",
        "FastUnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)", "",
        {
            method<&set_edge_weights>(kSetEdgeWeightsSignature, kSetEdgeWeightsDoc),
            face::method<&FastUnionFindFace::decode>(),
            face::method<&FastUnionFindFace::batch_decode>(),
            face::method<&FastUnionFindFace::decode_batch_flat>(),
            face::method<&FastUnionFindFace::decode_batch_into_flat>(),
        },
        {
            getter<&is_weighted_getter>("is_weighted"),
            getter<&face::n_qubits_getter<UnionFindDecoder>>("n_qubits"),
            getter<&face::n_checks_getter<UnionFindDecoder>>("n_checks"),
        });
    return spec;
}

}  // namespace tarvex::py
