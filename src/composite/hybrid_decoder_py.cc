// Python class HybridDecoder.
#include "composite/hybrid_decoder.h"
#include "core/check_annotations_py.h"
#include "core/check_list_py.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// The brace list fills HybridOptions by field position (n_qubits, positions, types, base weights,
// hidden size, layers). n_qubits and both sizes share one optional type, so reordering those
// fields would still compile but misassign them.
std::unique_ptr<HybridDecoder> construct(
    Arg<"check_to_qubits", CheckList> check_to_qubits, Arg<"n_qubits", std::optional<Count>> n_qubits,
    Arg<"check_positions", std::optional<std::vector<CheckPosition>>> check_positions,
    Arg<"check_types", std::optional<std::vector<CheckTypeFlag>>> check_types,
    Arg<"base_weights", std::optional<std::vector<double>>> base_weights,
    Arg<"gnn_hidden_size", std::optional<Count>> gnn_hidden_size,
    Arg<"gnn_n_layers", std::optional<Count>> gnn_n_layers) {
    HybridOptions options{*n_qubits,           check_positions.take(), check_type_list(*check_types),
                          base_weights.take(), *gnn_hidden_size,       *gnn_n_layers};
    // The checks are moved into the builder; its refusal message is raised as a Python ValueError,
    // so a decoder object exists only for a successful build.
    Result<HybridDecoder> built = hybrid_decoder_new(check_to_qubits.take(), std::move(options));
    if (!built.ok()) raise_value_error(built.error());
    return std::make_unique<HybridDecoder>(built.take());
}

// Messages shared by the three single-shot methods (the first two) and the two batch methods (the
// last).
constexpr const char* kInvalidSyndrome = "Invalid syndrome";
constexpr const char* kSyndromeLength = "Syndrome length {} != n_checks {}";
constexpr const char* kInvalidSyndromes = "Invalid syndromes";

// Binds each Python decode method to one of the header's decode functions. All five declare
// Access::kExclusive and that their run writes every output byte.
struct HybridFace {
    static constexpr face::Shot<HybridDecoder> decode_hybrid{
        .signature = "decode_hybrid($self, syndrome)",
        .syndrome_invalid = kInvalidSyndrome,
        .syndrome_length = kSyndromeLength,
        .run = &hybrid_decode_into,
        .writes_every_byte = true,
        .access = Access::kExclusive,
    };
    static constexpr face::Shot<HybridDecoder> decode_standard{
        .signature = "decode_standard($self, syndrome)",
        .syndrome_invalid = kInvalidSyndrome,
        .syndrome_length = kSyndromeLength,
        .run = &hybrid_decode_standard_into,
        .writes_every_byte = true,
        .access = Access::kExclusive,
    };
    static constexpr face::Shot<HybridDecoder> decode_heuristic{
        .signature = "decode_heuristic($self, syndrome)",
        .syndrome_invalid = kInvalidSyndrome,
        .syndrome_length = kSyndromeLength,
        .run = &hybrid_decode_heuristic_into,
        .writes_every_byte = true,
        .access = Access::kExclusive,
    };
    // The batch entries carry only an invalid-input message, no length message.
    static constexpr face::Rows<HybridDecoder> batch_decode_hybrid{
        .signature = "batch_decode_hybrid($self, syndromes)",
        .syndromes_invalid = kInvalidSyndromes,
        .run = &hybrid_batch_decode_into,
        .writes_every_byte = true,
        .access = Access::kExclusive,
    };
    static constexpr face::Rows<HybridDecoder> batch_decode_standard{
        .signature = "batch_decode_standard($self, syndromes)",
        .syndromes_invalid = kInvalidSyndromes,
        .run = &hybrid_batch_decode_standard_into,
        .writes_every_byte = true,
        .access = Access::kExclusive,
    };
};

// gnn_save_weights returns a message only on failure, which becomes a Python RuntimeError; an
// empty result means the file was written.
void save_weights(const HybridDecoder& d, Arg<"path", FilePath> path) {
    if (std::optional<std::string> error = gnn_save_weights(d.gnn, path->text)) raise_runtime_error(*error);
}

// Needs a mutable decoder because loading rewrites the network's weights; a failure message is
// raised as RuntimeError.
void load_weights(HybridDecoder& d, Arg<"path", FilePath> path) {
    if (std::optional<std::string> error = gnn_load_weights(d.gnn, path->text)) raise_runtime_error(*error);
}

// Shared by both training methods: a refused code becomes a ValueError carrying the trainer's
// message, otherwise the loss is returned as a Python float.
Ref loss(Result<double> result) {
    if (!result.ok()) raise_value_error(result.error());
    return to_py_float(result.value());
}

Ref train(HybridDecoder& d, Arg<"n_samples", Count> n_samples, Arg<"n_epochs", Count> n_epochs,
          Arg<"error_rate", double> error_rate) {
    return loss(hybrid_train(d, *n_samples, *n_epochs, *error_rate));
}

Ref train_bp(HybridDecoder& d, Arg<"n_samples", Count> n_samples, Arg<"n_epochs", Count> n_epochs,
             Arg<"error_rate", double> error_rate, Arg<"max_bp_iter", Count> max_bp_iter) {
    return loss(hybrid_train_bp(d, *n_samples, *n_epochs, *error_rate, *max_bp_iter));
}

// Docstrings for train and train_bp, in French as Python users see them; the other methods and the
// class itself get no docstring.
constexpr const char* kTrainDoc =
    "Entraîne le GNN interne avec un générateur de dataset intégré.\n"
    "\n"
    "Args:\n"
    "    n_samples: nombre d'échantillons générés à partir du code du décodeur.\n"
    "    n_epochs: nombre d'époques de chaque entraînement.\n"
    "    error_rate: probabilité d'erreur par qubit des échantillons.\n"
    "\n"
    "Returns:\n"
    "    float: la plus petite erreur quadratique moyenne atteinte (le GNN garde ces poids).";
constexpr const char* kTrainBpDoc =
    "Entraîne le GNN avec des cibles marginales BP (Belief Propagation).\n"
    "\n"
    "Args:\n"
    "    n_samples: nombre d'échantillons générés à partir du code du décodeur.\n"
    "    n_epochs: nombre d'époques de chaque entraînement.\n"
    "    error_rate: probabilité d'erreur par qubit des échantillons et de la propagation.\n"
    "    max_bp_iter: nombre maximal d'itérations de la propagation de croyance.\n"
    "\n"
    "Returns:\n"
    "    float: la plus petite erreur quadratique moyenne atteinte (le GNN garde ces poids).";

}  // namespace

// The spec is built once, on the first call, as a function-local static, and the same object is
// returned every time. Its constructor signature shows every option defaulting to None, as
// construct takes them all as optionals. n_checks and n_qubits are exposed as read-only getters.
ClassSpec& hybrid_decoder_class() {
    static ClassSpec spec = class_spec<&construct>(
        "HybridDecoder",
        "HybridDecoder(check_to_qubits, n_qubits=None, check_positions=None, check_types=None, base_weights=None, "
        "gnn_hidden_size=None, gnn_n_layers=None)",
        "",
        {
            face::method<&HybridFace::decode_hybrid>(),
            face::method<&HybridFace::decode_standard>(),
            face::method<&HybridFace::decode_heuristic>(),
            face::method<&HybridFace::batch_decode_hybrid>(),
            face::method<&HybridFace::batch_decode_standard>(),
            method<&save_weights>("save_weights($self, path)"),
            method<&load_weights>("load_weights($self, path)"),
            method<&train>("train($self, n_samples, n_epochs, error_rate)", kTrainDoc),
            method<&train_bp>("train_bp($self, n_samples, n_epochs, error_rate, max_bp_iter)", kTrainBpDoc),
        },
        {
            getter<&face::n_checks_getter<HybridDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<HybridDecoder>>("n_qubits"),
        });
    return spec;
}

}  // namespace tarvex::py
