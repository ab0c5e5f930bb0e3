// The perceptron predecoder: a fully connected network from one syndrome (n_input bytes, each
// read as the number it holds) to n_output probabilities, with two leaky-ReLU hidden layers and
// sigmoid outputs, trained in place by plain per-sample gradient descent. Its weights come from
// one seeded generator stream, so two networks of the same shape start identical everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/decoder.h"
#include "core/types.h"

namespace tarvex {

struct NeuralPredecoder {
    std::vector<float> w1;  ///< n_hidden1 rows of n_input
    std::vector<float> b1;
    std::vector<float> w2;  ///< n_hidden2 rows of n_hidden1
    std::vector<float> b2;
    std::vector<float> w3;  ///< n_output rows of n_hidden2
    std::vector<float> b3;
    std::size_t n_input = 0;
    std::size_t n_hidden1 = 0;
    std::size_t n_hidden2 = 0;
    std::size_t n_output = 0;
    bool operator==(const NeuralPredecoder&) const = default;
};

/// A new network; a hidden size left out becomes (n_input + n_output) / 2, rounded down. Every
/// size, 0 included, is accepted. Weights: one wyrand stream seeded with (n_input << 48) ^
/// (n_output << 32) ^ (h1 << 16) ^ h2 ^ 0x9e3779b97f4a7c15 fills w1, w2, then w3 row by row
/// with f32(2u − 1) · sqrtf(2 / fan_in), u a double-precision draw; biases are 0.
NeuralPredecoder neural_predecoder_new(std::size_t n_input, std::size_t n_output, std::optional<std::size_t> n_hidden1,
                                       std::optional<std::size_t> n_hidden2);

/// The layer vectors of one forward pass, reused between passes.
struct PerceptronPass {
    std::vector<float> x;  ///< the input of a decode, as f32
    std::vector<float> z1, a1, z2, a2, z3, p;
};

/// The forward pass on an f32 input: z = clamp(W·v + b, −50, 50) per layer (NaN kept; each dot
/// product from 0 over min(row, input) terms, then the bias), leaky ReLU (slope 0.01) on the
/// hidden layers, sigmoid with f32 exp on the output.
void neural_predecoder_forward(const NeuralPredecoder& model, std::span<const float> x, PerceptronPass& pass);

/// The probabilities of a syndrome as f64 (n_output zeros when its length is not n_input).
std::vector<double> neural_predecoder_predict(const NeuralPredecoder& model, std::span<const Byte> syndrome);

/// Decode: 1 where the probability (in f64) is at least 0.5, 0 elsewhere, into n_output bytes.
void neural_predecoder_decode(const NeuralPredecoder& model, std::span<const Byte> syndrome, PerceptronPass& pass,
                              std::span<Byte> out);

/// Trains in place for n_epochs epochs over the samples (syndromes: samples × n_input bytes,
/// corrections: at least samples × n_output bytes, extra ignored) with rate
/// f32(min(max(lr, 1e-8), 1)) (NaN kept). Returns without a change unless every size is above
/// 0, the syndromes are a positive multiple of n_input, the corrections long enough and
/// n_epochs above 0.
void neural_predecoder_train(NeuralPredecoder& model, std::span<const Byte> syndromes,
                             std::span<const Byte> corrections, unsigned long long n_epochs, double learning_rate);

/// The perceptron in the shared decoder interface: n_input bytes in, n_output bytes out.
template <>
struct DecoderTraits<NeuralPredecoder> {
    using WorkArea = PerceptronPass;
    static Count n_checks(const NeuralPredecoder& d) { return d.n_input; }
    static Count n_qubits(const NeuralPredecoder& d) { return d.n_output; }
    static void decode(const NeuralPredecoder& d, std::span<const Byte> syndrome, PerceptronPass& w,
                       std::span<Byte> out) {
        neural_predecoder_decode(d, syndrome, w, out);
    }
};

}  // namespace tarvex
