/*
 * Checks the GNN trainer against expected values that each test builds again on its own. It
 * recomputes flip patterns with trainer_flips, XOR syndromes, blossom corrections and BP
 * posteriors, then compares them with the stored targets. The training tests replay the six
 * halving-rate runs by hand and expect the kept model and error to match exactly. Further cases
 * cover empty input, zero epochs, NaN rates and out-of-range codes.
 */
#include "neural/gnn_trainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "bp/bp_osd.h"
#include "core/errors.h"
#include "matching/blossom.h"

namespace tarvex {
namespace {

// A chain of d qubits joined by d−1 two-qubit checks; d = 5 gives {0,1}, {1,2}, {2,3} and {3,4}.
CheckList repetition(Index d) {
    CheckList c;
    for (Index i = 0; i + 1 < d; ++i) c.add(std::vector<Index>{i, i + 1});
    return c;
}

/// A small code with qubits in one, two and three checks.
GNNTrainer mixed_trainer(double rate) { return {CheckList{{0, 1, 2}, {2, 3}, {3, 4, 0}, {4, 5}}, 6, rate}; }

// Worked case: s = 0, i = 5 gives 246485 mod 233280 = 13205, and 13205/233280 ≈ 0.057 < 0.1, so
// qubit 5 flips. For s = 3, i = 0 the key is 27903, ≈ 0.12, so nothing flips.
TEST(GnnTrainer, ErrorPatternFormula) {
    auto flipped = [](double rate, std::uint64_t s) {
        std::vector<int> out;
        for (std::uint64_t i = 0; i < 6; ++i)
            if (trainer_flips(rate, s, i)) out.push_back(static_cast<int>(i));
        return out;
    };
    EXPECT_EQ(flipped(0.1, 0), (std::vector<int>{0, 5}));
    EXPECT_EQ(flipped(0.1, 1), (std::vector<int>{0, 5}));
    EXPECT_EQ(flipped(0.1, 2), (std::vector<int>{0}));
    EXPECT_EQ(flipped(0.1, 3), (std::vector<int>{}));
    // At s = 0, i = 0 the key is 0, so any positive rate flips and a zero rate does not. NaN loses
    // every comparison, and a rate of 1.0 exceeds every key/233280 below 1.
    EXPECT_TRUE(trainer_flips(1e-300, 0, 0));
    EXPECT_FALSE(trainer_flips(0.0, 0, 0));
    EXPECT_FALSE(trainer_flips(std::nan(""), 0, 0));
    EXPECT_EQ(flipped(1.0, 7).size(), 6u);
    // The sum wraps in 64 bits.
    const std::uint64_t s = ~std::uint64_t{0};
    // 9301u·s is promoted to 64 bits, so the expected value wraps in the same way as the code
    // under test.
    EXPECT_EQ(trainer_flips(0.5, s, 3), 0.5 > static_cast<double>((9301u * s + 49297u * 3u) % 233280u) / 233280.0);
}

TEST(GnnTrainer, MatchingTargetsFollowTheBlossomCorrection) {
    const GNNTrainer t = mixed_trainer(0.3);
    const std::vector<TrainingSample> samples = gnn_generate_dataset(t, 12);
    ASSERT_EQ(samples.size(), 12u);
    const BlossomDecoder decoder = blossom_decoder_new(t.check_to_qubits, t.n_qubits, std::nullopt);
    // Neighbour sets as written: each pair of positions of a check, both ways.
    std::vector<std::set<Index>> neighbours(t.n_qubits);
    for (std::size_t c = 0; c < t.check_to_qubits.size(); ++c) {
        const auto check = t.check_to_qubits[c];
        for (std::size_t i = 0; i < check.size(); ++i)
            for (std::size_t j = i + 1; j < check.size(); ++j) {
                neighbours[check[i]].insert(check[j]);
                neighbours[check[j]].insert(check[i]);
            }
    }
    bool saw[3] = {false, false, false};
    for (std::uint64_t s = 0; s < samples.size(); ++s) {
        std::vector<Byte> syndrome(t.check_to_qubits.size(), 0);
        for (std::size_t c = 0; c < syndrome.size(); ++c)
            for (Index q : t.check_to_qubits[c]) syndrome[c] ^= trainer_flips(t.error_rate, s, q) ? 1 : 0;
        const std::vector<Byte> correction = blossom_decode(decoder, decoder.graph, syndrome);
        const DetectorGraph& g = samples[s].graph;
        // Only node features are compared, which ties each sample's graph to the syndrome
        // recomputed for that same sample index.
        ASSERT_EQ(g.node_features, detector_graph_from_checks(t.check_to_qubits, syndrome, std::nullopt, std::nullopt,
                                                              std::nullopt, std::nullopt)
                                       .node_features);
        ASSERT_EQ(samples[s].targets.size(), g.n_edges);
        for (std::uint64_t k = 0; k < g.n_edges; ++k) {
            const Index q = g.edge_qubit_id[k];
            bool near = false;
            for (Index n : neighbours[q]) near = near || correction[n] == 1;
            const double want = correction[q] == 1 ? 1.0 : near ? 0.25 : 0.0;
            EXPECT_EQ(samples[s].targets[k], want) << "sample " << s << " edge " << k;
            // Records which of the three target values occurred; with rate 0.3 on this code the
            // twelve samples must show all three.
            saw[want == 1.0 ? 0 : want == 0.25 ? 1 : 2] = true;
        }
    }
    EXPECT_TRUE(saw[0] && saw[1] && saw[2]);
    EXPECT_TRUE(gnn_generate_dataset(t, 0).empty());
}

TEST(GnnTrainer, BadCodesAreInternalErrors) {
    // An empty code and a qubit index of 5 with only 3 qubits must both fail on the matching path.
    EXPECT_THROW(gnn_generate_dataset({CheckList{}, 3, 0.1}, 1), InternalError);
    EXPECT_THROW(gnn_generate_dataset({CheckList{{0, 5}}, 3, 0.1}, 1), InternalError);
    try {
        // Zero samples still throws, because the BP-OSD decoder is built before any sample is
        // made.
        gnn_generate_dataset_bp_marginals({CheckList{}, 3, 0.1}, 0, 5);
        FAIL() << "no error";
    } catch (const InternalError& e) {
        // rfind(prefix, 0) == 0 holds only when the message starts with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("invalid BP-OSD input in generate_dataset_bp_marginals", 0), 0u)
            << e.what();
    }
    EXPECT_THROW(gnn_generate_dataset_bp_marginals({CheckList{{0, 5}}, 3, 0.1}, 1, 5), InternalError);
}

TEST(GnnTrainer, BeliefPropagationTargets) {
    const GNNTrainer t = mixed_trainer(0.2);
    // Without iterations every posterior is the prior: one target for every edge.
    const std::vector<TrainingSample> flat = gnn_generate_dataset_bp_marginals(t, 3, 0);
    // With no iterations the LLR stays log(0.8/0.2) = log 4, so every target is 1/(4+1) ≈ 0.2.
    const double prior = std::log((1 - 0.2) / 0.2);
    for (const TrainingSample& s : flat)
        for (double x : s.targets) EXPECT_EQ(x, 1.0 / (std::exp(prior) + 1.0));
    // With iterations each edge takes its qubit's marginal.
    const BPOSDDecoder decoder = bposd_decoder_new(t.check_to_qubits, t.n_qubits, 0.2, BpMethod::kExact, 0).take();
    const std::vector<TrainingSample> samples = gnn_generate_dataset_bp_marginals(t, 4, 7);
    for (std::uint64_t s = 0; s < samples.size(); ++s) {
        std::vector<Byte> syndrome(t.check_to_qubits.size(), 0);
        for (std::size_t c = 0; c < syndrome.size(); ++c)
            for (Index q : t.check_to_qubits[c]) syndrome[c] ^= trainer_flips(t.error_rate, s, q) ? 1 : 0;
        const std::vector<double> llr = bposd_bp_posteriors(decoder, syndrome, 7);
        const DetectorGraph& g = samples[s].graph;
        for (std::uint64_t k = 0; k < g.n_edges; ++k) {
            // The fmin/fmax clamp matches the trainer's comparison clamp for every non-NaN LLR.
            const double x = std::fmin(std::fmax(llr[g.edge_qubit_id[k]], -100.0), 100.0);
            EXPECT_EQ(samples[s].targets[k], 1.0 / (std::exp(x) + 1.0));
        }
    }
}

TEST(GnnTrainer, RestartsKeepTheBestAndRestoreTheRate) {
    const GNNTrainer t{repetition(7), 7, 0.15};
    GNNPredecoder model = gnn_predecoder_new(10, 8, 8, 2);
    model.learning_rate = 0.05;
    const GNNPredecoder start = model;
    const std::vector<TrainingSample> samples = gnn_generate_dataset(t, 6);
    std::vector<DetectorGraph> graphs;
    std::vector<std::vector<double>> targets;
    for (const auto& s : samples) {
        graphs.push_back(s.graph);
        targets.push_back(s.targets);
    }
    const double start_mse = gnn_mean_squared_error(start, graphs, targets);
    // Six samples are made again inside the call; because the flip pattern depends only on sample
    // and qubit, they equal the six built above.
    const double result = gnn_trainer_train(t, model, 6, 3);
    EXPECT_LE(result, start_mse);
    EXPECT_EQ(result, gnn_mean_squared_error(model, graphs, targets));
    EXPECT_EQ(model.learning_rate, 0.05);
    // The result is the best of six runs with halving rates from the same start.
    double best = start_mse;
    for (int k = 0; k < 6; ++k) {
        GNNPredecoder run = start;
        // ldexp(1, −k) is exactly 0.5^k, the same factor the trainer builds by repeated halving.
        run.learning_rate = 0.05 * std::ldexp(1.0, -k);
        gnn_train_epochs(run, graphs, targets, 3);
        const double mse = gnn_mean_squared_error(run, graphs, targets);
        if (std::isfinite(mse) && mse < best) best = mse;
    }
    EXPECT_EQ(result, best);
    // Same arguments on an equal model: the same result and model.
    GNNPredecoder again = start;
    // Sampling and training depend only on their inputs, so an equal starting model gives a
    // bit-identical result.
    EXPECT_EQ(gnn_trainer_train(t, again, 6, 3), result);
    EXPECT_EQ(again, model);
}

TEST(GnnTrainer, NothingToTrainOn) {
    const GNNTrainer t{repetition(5), 5, 0.1};
    GNNPredecoder model = gnn_predecoder_new(10, 8, 4, 1);
    // The runs start at max(1e-9, 1e-6) = 1e-6, yet the model ends with 1e-9.
    model.learning_rate = 1e-9;  // below the floor of the first run, restored all the same
    const GNNPredecoder start = model;
    // With no samples there is nothing to compare, so the result is 0.0 and the model is restored
    // to its start.
    EXPECT_EQ(gnn_trainer_train(t, model, 0, 10), 0.0);
    EXPECT_EQ(model, start);
    // No epochs: the error of the model passed in, and the model unchanged.
    const std::vector<TrainingSample> samples = gnn_generate_dataset(t, 3);
    std::vector<DetectorGraph> graphs;
    std::vector<std::vector<double>> targets;
    for (const auto& s : samples) {
        graphs.push_back(s.graph);
        targets.push_back(s.targets);
    }
    // Zero epochs leave every run equal to the start, none is strictly lower, so the start's error
    // is returned.
    EXPECT_EQ(gnn_trainer_train(t, model, 3, 0), gnn_mean_squared_error(start, graphs, targets));
    EXPECT_EQ(model, start);
    // A NaN rate starts the runs at 1e-6 and comes back as NaN.
    model.learning_rate = std::nan("");
    gnn_trainer_train(t, model, 3, 1);
    EXPECT_TRUE(std::isnan(model.learning_rate));
}

TEST(GnnTrainer, MeanSquaredErrorComparesTheShorterLists) {
    const GNNTrainer t{repetition(5), 5, 0.1};
    const std::vector<TrainingSample> samples = gnn_generate_dataset(t, 2);
    const GNNPredecoder model = gnn_predecoder_new(10, 8, 4, 1);
    const std::vector<double> w0 = gnn_forward(model, samples[0].graph);
    ASSERT_GE(w0.size(), 2u);
    const std::vector<DetectorGraph> graphs = {samples[0].graph, samples[1].graph};
    // One graph's list of two values, the other's missing (only the first graph counts).
    const double mse = gnn_mean_squared_error(model, graphs, {{1.0, 2.0}});
    EXPECT_EQ(mse, ((w0[0] - 1.0) * (w0[0] - 1.0) + (w0[1] - 2.0) * (w0[1] - 2.0)) / 2.0);
    // Both target lists are empty, nothing is compared, and the error is defined as 0.0.
    EXPECT_EQ(gnn_mean_squared_error(model, graphs, {{}, {}}), 0.0);
}

}  // namespace
}  // namespace tarvex
