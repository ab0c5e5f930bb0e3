/*
 * A three-layer perceptron that maps a syndrome to per-output probabilities and learns by
 * per-sample gradient descent. Weights are row-major float matrices of rows × cols, zero-filled
 * and then drawn from a generator seeded only by the four layer sizes, so equal sizes give equal
 * weights. The forward pass leaves pre-activations z, activations a and probabilities p in a
 * PerceptronPass. Training reads those values back for backpropagation, while predict and decode
 * turn p into doubles or bits.
 */
#include "neural/neural_predecoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/memory.h"
#include "core/wyrand.h"

namespace tarvex {

namespace {

constexpr std::uint64_t kSeedKey = 0x9e3779b97f4a7c15ull;

// Refuses a size whose element count overflows or exceeds the vector limit, then checks that the
// memory can be allocated, before any storage is made.
std::vector<float> zero_matrix(std::size_t rows, std::size_t cols) {
    std::size_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || count > std::vector<float>().max_size()) {
        throw InternalError("storage of a " + std::to_string(rows) + " × " + std::to_string(cols) +
                            " weight matrix cannot be represented");
    }
    require_allocatable(count, sizeof(float));
    return std::vector<float>(count, 0.0f);
}

/// Rows of fan_in weights f32(2u − 1) · sqrtf(2 / fan_in), u drawn in double precision; rows
/// without columns draw nothing.
void draw(std::vector<float>& w, std::size_t fan_in, WyRand& rng) {
    // With fan_in 0 the matrix has no entries, and returning early avoids the division by zero in
    // the scale; fan_in 8 gives a scale of √0.25 = 0.5.
    if (fan_in == 0) return;
    const float scale = std::sqrt(2.0f / static_cast<float>(fan_in));
    for (float& v : w) {
        const double u = rng.uniform_f64();
        v = static_cast<float>(2.0 * u - 1.0) * scale;
    }
}

/// z[i] = clamp(Σ_{j < min(cols, x)} W[i][j]·x[j] + b[i], −50, 50), the sum from 0 in ascending
/// j; the clamp keeps NaN.
void layer(const std::vector<float>& w, const std::vector<float>& b, std::size_t rows, std::size_t cols,
           std::span<const float> x, std::vector<float>& z) {
    z.resize(rows);
    // A short x uses only its first entries and an over-long x is cut to cols; the row stride
    // stays cols in either case.
    const std::size_t terms = std::min(cols, x.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const float* row = w.data() + i * cols;
        float dot = 0.0f;
        for (std::size_t j = 0; j < terms; ++j) dot = dot + row[j] * x[j];
        float v = dot + b[i];
        // The ±50 clamp keeps exp in sigmoid finite; a NaN fails both comparisons and passes
        // through.
        if (v < -50.0f) v = -50.0f;
        if (v > 50.0f) v = 50.0f;
        z[i] = v;
    }
}

void leaky_relu(const std::vector<float>& z, std::vector<float>& a) {
    a.resize(z.size());
    for (std::size_t i = 0; i < z.size(); ++i) a[i] = z[i] > 0.0f ? z[i] : 0.01f * z[i];
}

float sigmoid(float z) {
    // Each branch calls exp only on a non-positive argument, so exp never overflows.
    if (z >= 0.0f) return 1.0f / (1.0f + std::exp(-z));
    const float e = std::exp(z);
    return e / (1.0f + e);
}

/// The gradient of a layer's input with the current weights: g[j] = Σ_i W[i][j]·δ[i], from 0
/// in ascending i.
void back_product(const std::vector<float>& w, std::size_t rows, std::size_t cols, const std::vector<float>& delta,
                  std::vector<float>& g) {
    // This must run before descend on the same layer, because the input gradient needs the weights
    // as they were in the forward pass.
    g.assign(cols, 0.0f);
    for (std::size_t i = 0; i < rows; ++i) {
        const float* row = w.data() + i * cols;
        const float d = delta[i];
        for (std::size_t j = 0; j < cols; ++j) g[j] = g[j] + row[j] * d;
    }
}

/// W[i][j] −= in[j]·(δ[i]·η), b[i] −= δ[i]·η.
void descend(std::vector<float>& w, std::vector<float>& b, std::size_t rows, std::size_t cols,
             std::span<const float> in, const std::vector<float>& delta, float eta) {
    for (std::size_t i = 0; i < rows; ++i) {
        const float step = delta[i] * eta;
        float* row = w.data() + i * cols;
        for (std::size_t j = 0; j < cols; ++j) row[j] = row[j] - in[j] * step;
        b[i] = b[i] - step;
    }
}

}  // namespace

NeuralPredecoder neural_predecoder_new(std::size_t n_input, std::size_t n_output, std::optional<std::size_t> n_hidden1,
                                       std::optional<std::size_t> n_hidden2) {
    // The sum is formed in 128 bits so n_input + n_output cannot wrap; 10 and 7 give hidden layers
    // of 8.
    const std::size_t half = static_cast<std::size_t>(
        (static_cast<unsigned __int128>(n_input) + static_cast<unsigned __int128>(n_output)) / 2);
    NeuralPredecoder m;
    m.n_input = n_input;
    m.n_output = n_output;
    m.n_hidden1 = n_hidden1.value_or(half);
    m.n_hidden2 = n_hidden2.value_or(half);
    m.w1 = zero_matrix(m.n_hidden1, n_input);
    m.w2 = zero_matrix(m.n_hidden2, m.n_hidden1);
    m.w3 = zero_matrix(n_output, m.n_hidden2);
    m.b1.assign(m.n_hidden1, 0.0f);
    m.b2.assign(m.n_hidden2, 0.0f);
    m.b3.assign(n_output, 0.0f);
    // Each size is shifted into its own bit range and the constant is XORed in; sizes wider than
    // 16 bits overlap neighbouring fields.
    const std::uint64_t seed =
        (static_cast<std::uint64_t>(n_input) << 48) ^ (static_cast<std::uint64_t>(n_output) << 32) ^
        (static_cast<std::uint64_t>(m.n_hidden1) << 16) ^ static_cast<std::uint64_t>(m.n_hidden2) ^ kSeedKey;
    WyRand rng(seed);
    // All three layers draw from one generator in this order, so reordering these calls changes
    // every weight.
    draw(m.w1, n_input, rng);
    draw(m.w2, m.n_hidden1, rng);
    draw(m.w3, m.n_hidden2, rng);
    return m;
}

void neural_predecoder_forward(const NeuralPredecoder& m, std::span<const float> x, PerceptronPass& pass) {
    layer(m.w1, m.b1, m.n_hidden1, m.n_input, x, pass.z1);
    leaky_relu(pass.z1, pass.a1);
    layer(m.w2, m.b2, m.n_hidden2, m.n_hidden1, pass.a1, pass.z2);
    leaky_relu(pass.z2, pass.a2);
    layer(m.w3, m.b3, m.n_output, m.n_hidden2, pass.a2, pass.z3);
    pass.p.resize(pass.z3.size());
    for (std::size_t i = 0; i < pass.z3.size(); ++i) pass.p[i] = sigmoid(pass.z3[i]);
}

std::vector<double> neural_predecoder_predict(const NeuralPredecoder& m, std::span<const Byte> syndrome) {
    // A syndrome of the wrong length yields n_output zeros rather than an error.
    if (syndrome.size() != m.n_input) return std::vector<double>(m.n_output, 0.0);
    const std::vector<float> x(syndrome.begin(), syndrome.end());
    PerceptronPass pass;
    neural_predecoder_forward(m, x, pass);
    return std::vector<double>(pass.p.begin(), pass.p.end());
}

void neural_predecoder_decode(const NeuralPredecoder& m, std::span<const Byte> syndrome, PerceptronPass& pass,
                              std::span<Byte> out) {
    // A wrong output length throws, but a wrong syndrome length only zeroes the output.
    if (out.size() != m.n_output) throw InternalError("index out of range: decode output of the wrong length");
    if (syndrome.size() != m.n_input) {
        std::fill(out.begin(), out.end(), Byte{0});
        return;
    }
    pass.x.assign(syndrome.begin(), syndrome.end());
    neural_predecoder_forward(m, pass.x, pass);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(pass.p[i]) >= 0.5 ? 1 : 0;
}

void neural_predecoder_train(NeuralPredecoder& m, std::span<const Byte> syndromes, std::span<const Byte> corrections,
                             unsigned long long n_epochs, double learning_rate) {
    // Every early return leaves the model untouched without reporting anything.
    if (m.n_input == 0 || m.n_hidden1 == 0 || m.n_hidden2 == 0 || m.n_output == 0 || n_epochs == 0) return;
    // Syndromes must form a whole number of rows, at least one.
    if (syndromes.size() < m.n_input || syndromes.size() % m.n_input != 0) return;
    const std::size_t samples = syndromes.size() / m.n_input;
    std::size_t needed = 0;
    // Corrections must cover samples × n_output bytes; any extra bytes are ignored.
    if (__builtin_mul_overflow(samples, m.n_output, &needed) || corrections.size() < needed) return;

    double rate = learning_rate;  // clamped in f64 by comparisons, so NaN stays NaN
    // The rate is clamped to [1e-8, 1]; a NaN fails both tests and reaches eta unchanged.
    if (rate < 1e-8) rate = 1e-8;
    if (rate > 1.0) rate = 1.0;
    const float eta = static_cast<float>(rate);

    PerceptronPass pass;
    std::vector<float> x(m.n_input), y(m.n_output), d3(m.n_output), g2, d2(m.n_hidden2), g1, d1(m.n_hidden1);
    for (unsigned long long epoch = 0; epoch < n_epochs; ++epoch) {
        for (std::size_t k = 0; k < samples; ++k) {
            for (std::size_t j = 0; j < m.n_input; ++j) x[j] = static_cast<float>(syndromes[k * m.n_input + j]);
            for (std::size_t i = 0; i < m.n_output; ++i) y[i] = static_cast<float>(corrections[k * m.n_output + i]);
            neural_predecoder_forward(m, x, pass);
            // p − y is the gradient of binary cross-entropy with respect to the sigmoid's logit.
            for (std::size_t i = 0; i < m.n_output; ++i) d3[i] = pass.p[i] - y[i];
            back_product(m.w3, m.n_output, m.n_hidden2, d3, g2);
            descend(m.w3, m.b3, m.n_output, m.n_hidden2, pass.a2, d3, eta);
            // The leaky ReLU derivative is taken from z2, giving 1 or 0.01 (z = 0 gives 0.01).
            for (std::size_t j = 0; j < m.n_hidden2; ++j) d2[j] = g2[j] * (pass.z2[j] > 0.0f ? 1.0f : 0.01f);
            back_product(m.w2, m.n_hidden2, m.n_hidden1, d2, g1);
            descend(m.w2, m.b2, m.n_hidden2, m.n_hidden1, pass.a1, d2, eta);
            for (std::size_t j = 0; j < m.n_hidden1; ++j) d1[j] = g1[j] * (pass.z1[j] > 0.0f ? 1.0f : 0.01f);
            // The first layer needs no back_product, because the gradient of the input is never
            // used.
            descend(m.w1, m.b1, m.n_hidden1, m.n_input, x, d1, eta);
        }
    }
}

}  // namespace tarvex
