// Python class NeuralPredecoder: the perceptron predecoder, trained in place on flat arrays.
#include "core/text_format.h"
#include "neural/neural_predecoder.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// Builds the Python object from the four arguments. A hidden size given as None reaches
// neural_predecoder_new as std::nullopt and becomes (n_input + n_output) / 2. For example, 16 and
// 8 give 12. Any size, 0 included, is accepted without a check.
std::unique_ptr<NeuralPredecoder> construct(Arg<"n_input", Count> n_input, Arg<"n_output", Count> n_output,
                                            Arg<"n_hidden1", std::optional<Count>> n_hidden1,
                                            Arg<"n_hidden2", std::optional<Count>> n_hidden2) {
    return std::make_unique<NeuralPredecoder>(neural_predecoder_new(*n_input, *n_output, *n_hidden1, *n_hidden2));
}

// Only contiguity is checked here, because neural_predecoder_train reads each array as one flat
// byte run. Sizes that do not fit are not reported: the trainer then returns and leaves the model
// as it was.
void train(NeuralPredecoder& m, Arg<"syndromes", ArrayIn<Byte, 1>> syndromes,
           Arg<"corrections", ArrayIn<Byte, 1>> corrections, Arg<"n_epochs", Count> n_epochs,
           Arg<"learning_rate", double> learning_rate) {
    face::require_contiguous(*syndromes, "Invalid syndromes");
    face::require_contiguous(*corrections, "Invalid corrections");
    neural_predecoder_train(m, syndromes->span(), corrections->span(), *n_epochs, *learning_rate);
}

// A wrong length raises ValueError here. Without this check, neural_predecoder_predict would
// quietly return n_output zeros.
Ref predict(const NeuralPredecoder& m, Arg<"syndrome", ArrayIn<Byte, 1>> syndrome) {
    face::require_contiguous(*syndrome, "Invalid syndrome");
    if (syndrome->size() != m.n_input) {
        raise_value_error(format_message("Syndrome length {} != n_input {}", syndrome->size(), m.n_input));
    }
    const std::vector<double> p = neural_predecoder_predict(m, syndrome->span());
    // Makes a new one-dimensional float64 array of p.size() entries, which is n_output, and copies
    // the f64 probabilities into it in order.
    Ref out = new_array<double>({p.size()});
    std::copy(p.begin(), p.end(), array_data<double>(out.get()));
    return out;
}

// Read-only properties: each converts one stored size to a Python int, with no copy of the
// weights.
Ref n_input_getter(const NeuralPredecoder& m) { return to_py_int(m.n_input); }
Ref n_output_getter(const NeuralPredecoder& m) { return to_py_int(m.n_output); }
Ref n_hidden1_getter(const NeuralPredecoder& m) { return to_py_int(m.n_hidden1); }
Ref n_hidden2_getter(const NeuralPredecoder& m) { return to_py_int(m.n_hidden2); }

// Describes decode for the shared decoder face: its signature, its docstring and the error texts
// for a non-contiguous or wrongly sized syndrome. The syndrome_length text has two placeholders,
// the same as predict's message. The work itself goes to decode_single<NeuralPredecoder>.
struct PerceptronFace {
    static constexpr face::Shot<NeuralPredecoder> decode{
        .signature = "decode($self, syndrome)",
        .doc =
            "decode(syndrome)\n\n"
            "Args:\n"
            "    syndrome: uint8 array of n_input bytes, each read as the number it holds.\n"
            "Returns:\n"
            "    uint8 array of n_output bytes: 1 where the probability is at least 0.5.",
        .syndrome_invalid = "Invalid syndrome",
        .syndrome_length = "Syndrome length {} != n_input {}",
        .run = &decode_single<NeuralPredecoder>,
    };
};

constexpr const char* kClassDoc =
    "NeuralPredecoder(n_input, n_output, n_hidden1, n_hidden2)\n\n"
    "A perceptron with two leaky-ReLU hidden layers and sigmoid outputs, from a syndrome of\n"
    "n_input bytes to n_output probabilities. Weights start from a generator seeded by the sizes.\n\n"
    "Args:\n"
    "    n_input: syndrome length.\n"
    "    n_output: number of outputs.\n"
    "    n_hidden1: width of the first hidden layer, or None for (n_input + n_output) // 2.\n"
    "    n_hidden2: width of the second hidden layer, or None for (n_input + n_output) // 2.";
// The guards listed here are the ones neural_predecoder_train applies. A call that fails them
// returns normally and changes nothing.
constexpr const char* kTrainDoc =
    "train(syndromes, corrections, n_epochs, learning_rate)\n\n"
    "Per-sample gradient descent on the cross-entropy, samples in order, for n_epochs epochs.\n"
    "Nothing happens unless every size is above 0, the syndromes hold a whole number (at least\n"
    "one) of samples, the corrections n_output bytes per sample and n_epochs is above 0.\n\n"
    "Args:\n"
    "    syndromes: uint8 array of samples x n_input bytes.\n"
    "    corrections: uint8 array of at least samples x n_output bytes.\n"
    "    n_epochs: number of passes.\n"
    "    learning_rate: step size, taken within [1e-8, 1].";
constexpr const char* kPredictDoc =
    "predict(syndrome)\n\n"
    "Args:\n"
    "    syndrome: uint8 array of n_input bytes.\n"
    "Returns:\n"
    "    float64 array of the n_output probabilities.";

}  // namespace

// The spec is built once, on the first call, as a function-local static, and the same reference is
// returned every time after. It ties construct to the constructor, adds train, decode and predict
// as methods, and adds the four sizes as getters.
ClassSpec& neural_predecoder_class() {
    static ClassSpec spec = class_spec<&construct>(
        "NeuralPredecoder", "NeuralPredecoder(n_input, n_output, n_hidden1, n_hidden2)", kClassDoc,
        {
            method<&train>("train($self, syndromes, corrections, n_epochs, learning_rate)", kTrainDoc),
            face::method<&PerceptronFace::decode>(),
            method<&predict>("predict($self, syndrome)", kPredictDoc),
        },
        {
            getter<&n_input_getter>("n_input"),
            getter<&n_output_getter>("n_output"),
            getter<&n_hidden1_getter>("n_hidden1"),
            getter<&n_hidden2_getter>("n_hidden2"),
        });
    return spec;
}

}  // namespace tarvex::py
