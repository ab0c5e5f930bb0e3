// Python class AmbiguityClusterDecoder: decode and batch_decode from its table. Nothing is
// recorded in the latency record; batch_decode releases the interpreter lock but decodes its
// rows one after another on the calling thread with one scratch.
#include "bp/ambig_cluster.h"
#include "core/check_list_py.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

using face::Lock;
using face::Timing;

// Builds the decoder from the Python constructor's arguments, filling any unset keyword with the
// default that the class signature string advertises: error_rate 0.05, ambig_threshold 0.5 and
// max_cluster_size 12.
std::unique_ptr<AmbiguityClusterDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                                   Arg<"n_qubits", std::optional<Count>> n_qubits,
                                                   Arg<"error_rate", Defaulted<double>> error_rate,
                                                   Arg<"ambig_threshold", Defaulted<double>> ambig_threshold,
                                                   Arg<"max_cluster_size", Defaulted<Count>> max_cluster_size) {
    // check_to_qubits.take() hands the parsed check list to the builder, so the argument is not
    // read again after this call.
    Result<AmbiguityClusterDecoder> built =
        ambig_cluster_decoder_new(check_to_qubits.take(), *n_qubits, error_rate->value.value_or(0.05),
                                  ambig_threshold->value.value_or(0.5), max_cluster_size->value.value_or(12));
    // A rejected table reaches Python as a ValueError that carries the builder's own message, and
    // nothing is constructed.
    if (!built.ok()) raise_value_error(built.error());
    // The built decoder is moved out of the Result into a heap object, which the class spec wraps
    // for Python.
    return std::make_unique<AmbiguityClusterDecoder>(built.take());
}

// Method descriptions for the shared face templates: each one pairs a run function with its
// docstring, its error texts, its lock mode and its timing mode.
struct AmbiguityFace {
    static constexpr face::Shot<AmbiguityClusterDecoder> decode{
        .signature = "decode($self, syndrome)",
        .doc =
            "decode(syndrome)\n\n"
            "Min-sum belief propagation, then the lightest fix of each cluster of ambiguous qubits\n"
            "until the syndrome is reproduced.\n\n"
            "Args:\n"
            "    syndrome: 1-D contiguous uint8 array of n_checks bytes.\n"
            "Returns:\n"
            "    uint8 array of n_qubits bytes.",
        .syndrome_invalid = "Invalid syndrome",
        .syndrome_length = "Syndrome length mismatch: {} != {}",
        .run = &decode_single<AmbiguityClusterDecoder>,
        .timing = Timing::kNone,
        .writes_every_byte = true,
    };
    // Unlike decode, this sets no length-mismatch text; its only error text is syndromes_invalid.
    static constexpr face::Rows<AmbiguityClusterDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .doc =
            "batch_decode(syndromes)\n\n"
            "Decode the rows one after another on the calling thread, with the interpreter lock\n"
            "released.\n\n"
            "Args:\n"
            "    syndromes: uint8 array of shape (batch, n_checks).\n"
            "Returns:\n"
            "    uint8 array of shape (batch, n_qubits).",
        .syndromes_invalid = "Invalid syndromes",
        .run = &ambig_cluster_batch_decode,
        .lock = Lock::kReleased,
        .timing = Timing::kNone,
        .writes_every_byte = true,
    };
};

}  // namespace

ClassSpec& ambiguity_cluster_decoder_class() {
    // As a function-local static, the spec is built once, on the first call, with thread-safe
    // initialisation; every later call returns the same object.
    static ClassSpec spec = class_spec<&construct>(
        "AmbiguityClusterDecoder",
        "AmbiguityClusterDecoder(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, "
        "max_cluster_size=12)",
        "Min-sum belief propagation that repairs only the clusters of ambiguous qubits: exhaustively up\n"
        "to max_cluster_size members, by ordered GF(2) solving above.",
        {
            face::method<&AmbiguityFace::decode>(),
            face::method<&AmbiguityFace::batch_decode>(),
        },
        {
            getter<&face::n_checks_getter<AmbiguityClusterDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<AmbiguityClusterDecoder>>("n_qubits"),
        });
    // Callers receive a reference to that single spec, so any change they make to it is seen by
    // everyone who registers the class.
    return spec;
}

}  // namespace tarvex::py
