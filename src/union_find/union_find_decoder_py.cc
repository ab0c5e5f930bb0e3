// Python class UnionFindDecoder: the standard decoder methods from its table.
#include "python/decoder_face.h"
#include "python/registry.h"
#include "union_find/batch.h"
#include "union_find/decoding_graph_py.h"
#include "union_find/uf_decoder.h"

namespace tarvex::py {
namespace {

using face::Lock;
using face::Timing;

// Each constexpr member describes one Python method, and face::method turns it into the bound
// method. The {} placeholders in the message strings take the observed and expected counts in that
// order. decode and batch_decode set writes_every_byte; the other three leave it at its default.
struct UnionFindFace {
    // decode and decode_into share the same run function, decode_single. decode returns a new
    // correction array, while decode_into writes into the array the caller passes.
    static constexpr face::Shot<UnionFindDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = "Invalid syndrome array",
        .syndrome_length = "Syndrome length ({}) does not match n_checks ({})",
        .run = &decode_single<UnionFindDecoder>,
        .timing = Timing::kDecode,
        .writes_every_byte = true,
    };
    static constexpr face::ShotInto<UnionFindDecoder> decode_into{
        .signature = "decode_into($self, syndrome, correction)",
        .doc =
            "Decode one syndrome into a caller-owned correction array.\n\n"
            "syndrome: 1-D contiguous uint8 array of n_checks bytes.\n"
            "correction: writeable 1-D contiguous uint8 array of n_qubits bytes, overwritten.",
        .syndrome_invalid = "Invalid syndrome array",
        .syndrome_length = "Syndrome length ({}) does not match n_checks ({})",
        .correction_invalid = "Invalid correction array",
        .correction_length = "Correction buffer length ({}) does not match n_qubits ({})",
        .run = &decode_single<UnionFindDecoder>,
        .timing = Timing::kDecode,
    };
    // The three batch methods set Lock::kReleased; decode and decode_into keep the default lock.
    // batch_decode takes the syndromes as rows, so it reports no length message of its own.
    static constexpr face::Rows<UnionFindDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes array",
        .run = &uf_batch_decode_into,
        .lock = Lock::kReleased,
        .timing = Timing::kDecode,
        .writes_every_byte = true,
    };
    // With num_shots 3, stride 64 and n_checks 50, shot 2 reads bytes 128 to 177, and bytes 178 to
    // 191 are skipped. Its correction lands at 2 × n_qubits in the output.
    static constexpr face::Flat<UnionFindDecoder> decode_batch_flat{
        .signature = "decode_batch_flat($self, syndromes, num_shots, stride)",
        .doc =
            "Decode a flat strided batch.\n\n"
            "syndromes: 1-D contiguous uint8 array of num_shots * stride bytes; shot i is the n_checks bytes\n"
            "starting at i * stride (stride >= n_checks; padding bytes are ignored).\n"
            "Returns a 1-D uint8 array of num_shots * n_qubits bytes, shot i's correction at i * n_qubits.",
        .run = &decode_flat,
        .lock = Lock::kReleased,
        .timing = Timing::kDecode,
    };
    // corrections_length takes the expected byte count, the shots, the qubits and the actual
    // length. For example, 3 shots of 10 qubits expect 30 bytes.
    static constexpr face::FlatInto<UnionFindDecoder> decode_batch_into_flat{
        .signature = "decode_batch_into_flat($self, syndromes, num_shots, stride, corrections)",
        .doc =
            "Decode a flat strided batch into a caller-owned buffer.\n\n"
            "syndromes: 1-D contiguous uint8 array of num_shots * stride bytes; shot i is the n_checks bytes\n"
            "starting at i * stride (stride >= n_checks; padding bytes are ignored).\n"
            "corrections: writeable 1-D contiguous uint8 array of num_shots * n_qubits bytes; shot i's\n"
            "correction is written at i * n_qubits.",
        .corrections_length = "Expected {} bytes for {} shots × {} qubits, got {}",
        .run = &decode_flat,
        .lock = Lock::kReleased,
        .timing = Timing::kDecode,
    };
};

}  // namespace

// The function-local static builds the spec on the first call, and every later call returns that
// same object. It registers construct_with_policy as the constructor, set_edge_weights plus the
// five table methods, and three read-only getters.
ClassSpec& union_find_decoder_class() {
    static ClassSpec spec = class_spec<&construct_with_policy>(
        "UnionFindDecoder",
        "UnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)", "",
        {
            method<&set_edge_weights>(kSetEdgeWeightsSignature, kSetEdgeWeightsDoc),
            face::method<&UnionFindFace::decode>(),
            face::method<&UnionFindFace::decode_into>(),
            face::method<&UnionFindFace::batch_decode>(),
            face::method<&UnionFindFace::decode_batch_flat>(),
            face::method<&UnionFindFace::decode_batch_into_flat>(),
        },
        {
            getter<&face::n_checks_getter<UnionFindDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<UnionFindDecoder>>("n_qubits"),
            getter<&is_weighted_getter>("is_weighted"),
        });
    return spec;
}

}  // namespace tarvex::py
