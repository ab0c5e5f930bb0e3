// The trainer of the graph network for one code: it makes its own samples (a fixed error pattern
// per sample, its syndrome, the syndrome's DetectorGraph and one target per edge from a teacher
// decoder, the blossom decoder's correction or belief propagation's marginals), then trains a
// model six times from the same start with a halving learning rate and keeps the best.
#pragma once

#include <cstdint>
#include <vector>

#include "core/check_list.h"
#include "core/types.h"
#include "neural/gnn_graph.h"
#include "neural/gnn_predecoder.h"

namespace tarvex {

struct GNNTrainer {
    CheckList check_to_qubits;
    /// Every qubit index of the checks must be below it (checked when a syndrome is made).
    Count n_qubits = 0;
    /// Error probability per qubit of the error patterns.
    double error_rate = 0.0;
};

struct TrainingSample {
    DetectorGraph graph;
    std::vector<double> targets;  ///< one per edge, in edge order
};

/// Whether sample s flips qubit i: error_rate > ((9301·s + 49297·i) mod 233280) / 233280 with
/// the sum in wrapping 64-bit arithmetic, the quotient in double precision.
bool trainer_flips(double error_rate, std::uint64_t sample, std::uint64_t qubit);

/// n_samples samples with matching targets: 1.0 for an edge whose qubit the blossom correction
/// flips, 0.25 for one whose qubit shares a check with a flipped qubit, 0.0 otherwise. An empty
/// code, or a qubit index at or above n_qubits, is an InternalError.
std::vector<TrainingSample> gnn_generate_dataset(const GNNTrainer& trainer, Count n_samples);

/// n_samples samples whose edge targets are belief propagation's error marginal
/// 1 / (exp(clamp(LLR, −100, 100)) + 1) of the edge's qubit (exact sum-product, max_bp_iter
/// iterations at most). A code the BP-OSD builder refuses is an InternalError whose message
/// starts "invalid BP-OSD input in generate_dataset_bp_marginals".
std::vector<TrainingSample> gnn_generate_dataset_bp_marginals(const GNNTrainer& trainer, Count n_samples,
                                                              Count max_bp_iter);

/// Mean squared error of the model's weights over the first m graphs (m the shorter of the two
/// lists), each graph compared over the shorter of its weights and its targets; 0.0 when
/// nothing is compared.
double gnn_mean_squared_error(const GNNPredecoder& model, const std::vector<DetectorGraph>& graphs,
                              const std::vector<std::vector<double>>& targets);

/// Six trainings of n_epochs epochs, each from the model as passed in with learning rate
/// r·0.5^t (r = max(learning_rate, 1e-6), NaN giving 1e-6). The model ends as the best of its
/// start and the six results (a result counts when its error is finite and strictly lower),
/// with its own learning rate back; returns the lowest error (0.0 without graphs).
double gnn_train_with_lr_restarts(GNNPredecoder& model, const std::vector<DetectorGraph>& graphs,
                                  const std::vector<std::vector<double>>& targets, Count n_epochs);

/// gnn_generate_dataset, then gnn_train_with_lr_restarts on its graphs and targets.
double gnn_trainer_train(const GNNTrainer& trainer, GNNPredecoder& model, Count n_samples, Count n_epochs);
/// gnn_generate_dataset_bp_marginals, then gnn_train_with_lr_restarts.
double gnn_trainer_train_bp(const GNNTrainer& trainer, GNNPredecoder& model, Count n_samples, Count n_epochs,
                            Count max_bp_iter);

}  // namespace tarvex
