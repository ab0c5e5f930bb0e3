/*
 * Checks the perceptron predecoder through its C++ functions. Initialisation is replayed from the
 * same wyrand stream and compared value for value. A fresh network must output exactly 0.5 on zero
 * input. Each training guard must leave the model unchanged. The learning rate must be clamped to
 * its range. One training step is compared with a gradient worked by hand. Last, a small network
 * must learn to copy four bits.
 */
#include "neural/neural_predecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/wyrand.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;

// 16 inputs and 8 outputs give default hidden sizes of (16 + 8) / 2 = 12. Equality with the call
// that passes 12, 12 shows that leaving the sizes out is the same as giving these values.
TEST(NeuralPredecoder, SeededInitialisation) {
    const NeuralPredecoder a = neural_predecoder_new(16, 8, std::nullopt, std::nullopt);
    EXPECT_EQ(a.n_hidden1, 12u);
    EXPECT_EQ(a.n_hidden2, 12u);
    EXPECT_EQ(a, neural_predecoder_new(16, 8, std::nullopt, std::nullopt));
    EXPECT_EQ(a, neural_predecoder_new(16, 8, 12, 12));
    EXPECT_EQ(a.w1.size(), 12u * 16u);
    EXPECT_EQ(a.w3.size(), 8u * 12u);
    // One stream, seeded by the four sizes, fills w1, w2, then w3.
    WyRand rng((std::uint64_t{16} << 48) ^ (std::uint64_t{8} << 32) ^ (std::uint64_t{12} << 16) ^ 12 ^
               0x9e3779b97f4a7c15ull);
    // The generator is replayed in fill order, with fan_in 16 for w1 and 12 for w2. ASSERT stops
    // at the first mismatch, since a single wrong draw shifts every later value.
    for (std::size_t i = 0; i < a.w1.size(); ++i)
        ASSERT_EQ(a.w1[i], static_cast<float>(2.0 * rng.uniform_f64() - 1.0) * std::sqrt(2.0f / 16.0f));
    for (std::size_t i = 0; i < a.w2.size(); ++i)
        ASSERT_EQ(a.w2[i], static_cast<float>(2.0 * rng.uniform_f64() - 1.0) * std::sqrt(2.0f / 12.0f));
    // Only the first w3 value is checked. It must be the draw that comes right after w2's last
    // one, which shows that one stream runs across all layers.
    EXPECT_EQ(a.w3[0], static_cast<float>(2.0 * rng.uniform_f64() - 1.0) * std::sqrt(2.0f / 12.0f));
    for (float b : a.b1) EXPECT_EQ(b, 0.0f);
    // Zero sizes are accepted and draw nothing.
    const NeuralPredecoder empty = neural_predecoder_new(0, 3, 0, std::nullopt);
    EXPECT_EQ(empty.n_hidden2, 1u);
    EXPECT_TRUE(empty.w1.empty());
}

// With zero input and zero biases, every layer's z is 0 and leaky ReLU keeps it at 0. The sigmoid
// of 0 is exactly 0.5. Decode then writes 1, since 0.5 counts as at least 0.5, over the preset 7s.
TEST(NeuralPredecoder, FreshNetworkGivesOneHalfOnZeros) {
    const NeuralPredecoder m = neural_predecoder_new(16, 8, std::nullopt, std::nullopt);
    const std::vector<double> p = neural_predecoder_predict(m, Bytes(16, 0));
    EXPECT_EQ(p, std::vector<double>(8, 0.5));
    PerceptronPass pass;
    Bytes out(8, 7);
    neural_predecoder_decode(m, Bytes(16, 0), pass, out);
    EXPECT_EQ(out, Bytes(8, 1));
    // Bytes are numbers: 2 is not 0 and not 1.
    Bytes two(16, 0), one(16, 0);
    // A byte of 2 feeds 2.0 into the network, not a bit. So its prediction must differ from that
    // of a byte of 1 in the same place.
    two[3] = 2;
    one[3] = 1;
    EXPECT_NE(neural_predecoder_predict(m, two), neural_predecoder_predict(m, one));
    // A 15-byte syndrome for a 16-input model gives n_output zeros, not an error.
    EXPECT_EQ(neural_predecoder_predict(m, Bytes(15, 0)), std::vector<double>(8, 0.0));
    // No input at all: the network still answers n_output values.
    const NeuralPredecoder blind = neural_predecoder_new(0, 3, 2, 2);
    EXPECT_EQ(neural_predecoder_predict(blind, Bytes{}).size(), 3u);
}

// Each case breaks exactly one guard: no epochs, 7 bytes that are not a multiple of 4, 3 bytes
// that are less than one sample, 3 correction bytes where 2 samples × 2 outputs need 4, and a
// first hidden layer of width 0. The model is copied for each case, so one case cannot affect the
// next.
TEST(NeuralPredecoder, TrainingThatCannotRunChangesNothing) {
    const NeuralPredecoder start = neural_predecoder_new(4, 2, 3, 3);
    struct Case {
        const char* what;
        Bytes syndromes, corrections;
        unsigned long long epochs;
        NeuralPredecoder model;
    };
    const Case cases[] = {
        {"no epochs", Bytes(8, 1), Bytes(4, 1), 0, start},
        {"syndromes not a multiple", Bytes(7, 1), Bytes(4, 1), 3, start},
        {"syndromes shorter than one sample", Bytes(3, 1), Bytes(4, 1), 3, start},
        {"too few corrections", Bytes(8, 1), Bytes(3, 1), 3, start},
        {"a zero layer size", Bytes(8, 1), Bytes(4, 1), 3, neural_predecoder_new(4, 2, 0, 3)},
    };
    for (const Case& c : cases) {
        NeuralPredecoder m = c.model;
        neural_predecoder_train(m, c.syndromes, c.corrections, c.epochs, 0.1);
        EXPECT_EQ(m, c.model) << c.what;
    }
    NeuralPredecoder m = start;
    // 5 correction bytes where 4 are needed is accepted, and training then does change the model.
    // So each failing case above was stopped by its own guard and not by something else.
    neural_predecoder_train(m, Bytes(8, 1), Bytes(5, 1), 1, 0.1);  // extra corrections are ignored
    EXPECT_NE(m, start);
}

TEST(NeuralPredecoder, LearningRateIsClamped) {
    const Bytes syndromes = {1, 0, 1, 0, 0, 1, 1, 0};
    const Bytes corrections = {1, 0, 0, 1};
    auto trained = [&](double lr) {
        NeuralPredecoder m = neural_predecoder_new(4, 2, 5, 3);
        neural_predecoder_train(m, syndromes, corrections, 3, lr);
        return m;
    };
    EXPECT_EQ(trained(5.0), trained(1.0));
    EXPECT_EQ(trained(0.0), trained(1e-8));
    EXPECT_EQ(trained(-3.0), trained(1e-8));
    EXPECT_NE(trained(0.5), trained(1.0));
    const NeuralPredecoder nan = trained(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(nan.b3[0]));
}

// The expected values follow the trainer's float operations in the same order and grouping,
// including a2 × (d3 × eta), because EXPECT_EQ compares floats exactly. With n_output 1, the
// backpropagated sum g2_0 has one term added to 0. The leaky slope 0.01 applies when z2 is not
// above 0.
TEST(NeuralPredecoder, TrainingStepFollowsTheGradientOfCrossEntropy) {
    // One sample, one epoch, by hand: δ3 = p − y with the weights before the step.
    NeuralPredecoder m = neural_predecoder_new(2, 1, 2, 2);
    const NeuralPredecoder start = m;
    const Bytes x = {1, 1}, y = {1};
    PerceptronPass pass;
    const std::vector<float> xf = {1.0f, 1.0f};
    neural_predecoder_forward(start, xf, pass);
    const float eta = 0.25f;
    const float d3 = pass.p[0] - 1.0f;
    neural_predecoder_train(m, x, y, 1, 0.25);
    EXPECT_EQ(m.b3[0], start.b3[0] - d3 * eta);
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(m.w3[j], start.w3[j] - pass.a2[j] * (d3 * eta));
    const float g2_0 = 0.0f + start.w3[0] * d3;
    const float d2_0 = g2_0 * (pass.z2[0] > 0.0f ? 1.0f : 0.01f);
    EXPECT_EQ(m.b2[0], start.b2[0] - d2_0 * eta);
}

// Sample s holds bit b of s at position b in both its syndrome and its correction, so the network
// must learn the identity on all 16 patterns. This uses 400 epochs at a rate of 0.1 with two
// hidden layers of 16.
TEST(NeuralPredecoder, LearnsASimpleMapping) {
    // Correction = syndrome on four bits: every pattern, many epochs.
    Bytes syndromes, corrections;
    for (int s = 0; s < 16; ++s)
        for (int b = 0; b < 4; ++b) {
            syndromes.push_back((s >> b) & 1);
            corrections.push_back((s >> b) & 1);
        }
    NeuralPredecoder m = neural_predecoder_new(4, 4, 16, 16);
    neural_predecoder_train(m, syndromes, corrections, 400, 0.1);
    PerceptronPass pass;
    for (int s = 0; s < 16; ++s) {
        // Takes the 4 bytes of sample s. Decode must give them back unchanged.
        const Bytes in(syndromes.begin() + 4 * s, syndromes.begin() + 4 * s + 4);
        Bytes out(4);
        neural_predecoder_decode(m, in, pass, out);
        EXPECT_EQ(out, in) << "pattern " << s;
    }
}

}  // namespace
}  // namespace tarvex
