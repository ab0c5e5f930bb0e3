// Python class TwoStageDecoder.
#include "composite/two_stage_decoder.h"
#include "core/check_annotations_py.h"
#include "core/check_list_py.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// A missing x_decoder or z_decoder defaults to "blossom". The check-type flags are converted by
// check_type_list, and any construction error is raised as a Python ValueError with its message.
std::unique_ptr<TwoStageDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                           Arg<"check_types", std::vector<CheckTypeFlag>> check_types,
                                           Arg<"n_qubits", std::optional<Count>> n_qubits,
                                           Arg<"x_decoder", Defaulted<std::string>> x_decoder,
                                           Arg<"z_decoder", Defaulted<std::string>> z_decoder) {
    Result<TwoStageDecoder> built =
        two_stage_decoder_new(*check_to_qubits, check_type_list(*check_types), *n_qubits,
                              x_decoder->value.value_or("blossom"), z_decoder->value.value_or("blossom"));
    if (!built.ok()) raise_value_error(built.error());
    return std::make_unique<TwoStageDecoder>(built.take());
}

// Descriptors for the Python decode methods. The single decode runs the generic decode_single over
// this decoder and leaves writes_every_byte unset.
struct TwoStageFace {
    static constexpr face::Shot<TwoStageDecoder> decode{
        .signature = "decode($self, syndrome)",
        .doc =
            "Decode a single syndrome given as a 1-D NumPy uint8 array (one byte per check: the\n"
            "stage-1 checks' bytes, then the stage-2 checks' bytes). Returns the correction as a\n"
            "uint8 NumPy array of n_qubits bytes, like every other decoder family (not a bytes\n"
            "object).",
        .syndrome_invalid = "Invalid syndrome",
        .syndrome_length = "Syndrome length mismatch: {} != {}",
        .run = &decode_single<TwoStageDecoder>,
    };
    // The batch goes straight to two_stage_batch_decode_into, which writes every row of the output
    // and throws InternalError for buffers whose sizes do not match the batch.
    static constexpr face::Rows<TwoStageDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .doc =
            "Decode a (batch, n_checks) uint8 array, one syndrome per row, into a (batch, n_qubits)\n"
            "array. The rows are decoded one after the other on the calling thread with the\n"
            "interpreter lock released, reusing one TwoStageScratch across the batch.",
        .syndromes_invalid = "Invalid syndromes",
        .run = &two_stage_batch_decode_into,
        .writes_every_byte = true,
    };
};

}  // namespace

ClassSpec& two_stage_decoder_class() {
    // The function-local static builds the spec once, on the first call, and every later call
    // returns the same object.
    static ClassSpec spec = class_spec<&construct>(
        "TwoStageDecoder",
        "TwoStageDecoder(check_to_qubits, check_types, n_qubits=None, x_decoder=\"blossom\", z_decoder=\"blossom\")",
        "",
        {
            face::method<&TwoStageFace::decode>(),
            face::method<&TwoStageFace::batch_decode>(),
        },
        {
            getter<&face::n_checks_getter<TwoStageDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<TwoStageDecoder>>("n_qubits"),
        });
    return spec;
}

}  // namespace tarvex::py
