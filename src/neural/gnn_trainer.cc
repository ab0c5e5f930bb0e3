#include "neural/gnn_trainer.h"

#include <cmath>
#include <string>
#include <utility>

#include "bp/bp_osd.h"
#include "core/cancellation.h"
#include "core/errors.h"
#include "core/memory.h"
#include "matching/blossom.h"

namespace tarvex {

namespace {

/// The error pattern of sample s (n bytes, 1 = flipped) and its syndrome (one byte per check:
/// the XOR of the pattern over the check's qubits). A qubit index at or above n is an
/// InternalError.
void error_and_syndrome(const GNNTrainer& t, std::uint64_t s, std::vector<Byte>& error, std::vector<Byte>& syndrome) {
    error.resize(t.n_qubits);
    for (std::uint64_t i = 0; i < t.n_qubits; ++i) error[i] = trainer_flips(t.error_rate, s, i) ? 1 : 0;
    const CheckList& checks = t.check_to_qubits;
    syndrome.assign(checks.size(), 0);
    for (std::size_t c = 0; c < checks.size(); ++c) {
        Byte parity = 0;
        for (Index q : checks[c]) {
            check_index(q, error.size(), "qubit of the error pattern");
            parity ^= error[q];
        }
        syndrome[c] = parity;
    }
}

DetectorGraph sample_graph(const GNNTrainer& t, std::span<const Byte> syndrome) {
    return detector_graph_from_checks(t.check_to_qubits, syndrome, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt);
}

/// Bytes one sample holds (every sample of a code has the same graph structure).
std::uint64_t sample_footprint(const TrainingSample& s) {
    const DetectorGraph& g = s.graph;
    return sizeof(TrainingSample) + g.adjacency.size() * sizeof(AdjacencyEntry) +
           g.adjacency_offsets.size() * sizeof(std::uint64_t) + (g.node_features.size() + g.edge_features.size()) * 8 +
           (g.edge_src.size() + g.edge_dst.size()) * 8 + g.edge_qubit_id.size() * 4 + s.targets.size() * 8;
}

/// Makes n samples with `make(s)`. All samples stay in memory together while they train, so once
/// the first shows its size a count that no memory of this machine can hold is refused
/// (std::bad_alloc) before the rest are made.
template <class Make>
std::vector<TrainingSample> make_samples(Count n_samples, Make&& make) {
    std::vector<TrainingSample> samples;
    const CancelCheck cancel_check;  // a run whose owner stops it ends between samples
    for (Count s = 0; s < n_samples; ++s) {
        cancel_check();
        samples.push_back(make(s));
        if (s == 0) {
            require_allocatable(n_samples, sample_footprint(samples[0]));
            samples.reserve(n_samples);
        }
    }
    return samples;
}

std::vector<TrainingSample> matching_samples(const GNNTrainer& t, Count n_samples) {
    BlossomDecoder decoder = blossom_decoder_new(t.check_to_qubits, t.n_qubits, std::nullopt);
    // A qubit's neighbours are the qubits that share a check with it. Only whether some
    // neighbour of an unflipped qubit is flipped matters: that holds exactly when one of its
    // checks holds a flipped qubit, so a mark per qubit of flipped checks answers it.
    std::vector<Byte> error, syndrome, near_flip;
    return make_samples(n_samples, [&](Count s) {
        error_and_syndrome(t, s, error, syndrome);
        const std::vector<Byte> correction = blossom_decode(decoder, decoder.graph, syndrome);
        near_flip.assign(t.n_qubits, 0);
        const CheckList& checks = t.check_to_qubits;
        for (std::size_t c = 0; c < checks.size(); ++c) {
            bool flipped = false;
            for (Index q : checks[c]) flipped = flipped || correction[q] == 1;
            if (!flipped) continue;
            for (Index q : checks[c]) near_flip[q] = 1;
        }
        TrainingSample sample{sample_graph(t, syndrome), {}};
        sample.targets.reserve(sample.graph.n_edges);
        for (std::uint32_t q : sample.graph.edge_qubit_id) {
            check_index(q, correction.size(), "edge qubit");
            sample.targets.push_back(correction[q] == 1 ? 1.0 : near_flip[q] ? 0.25 : 0.0);
        }
        return sample;
    });
}

std::vector<TrainingSample> bp_samples(const GNNTrainer& t, Count n_samples, Count max_bp_iter) {
    Result<BPOSDDecoder> built = bposd_decoder_new(t.check_to_qubits, t.n_qubits, t.error_rate, BpMethod::kExact, 0);
    if (!built.ok()) {
        throw InternalError("invalid BP-OSD input in generate_dataset_bp_marginals: " + built.error());
    }
    const BPOSDDecoder decoder = built.take();
    std::vector<Byte> error, syndrome;
    std::vector<double> marginal;
    return make_samples(n_samples, [&](Count s) {
        error_and_syndrome(t, s, error, syndrome);
        const std::vector<double> llr = bposd_bp_posteriors(decoder, syndrome, max_bp_iter);
        marginal.resize(llr.size());
        for (std::size_t i = 0; i < llr.size(); ++i) {
            double x = llr[i];
            if (x < -100.0) x = -100.0;  // a NaN passes the clamp
            if (x > 100.0) x = 100.0;
            marginal[i] = 1.0 / (std::exp(x) + 1.0);
        }
        TrainingSample sample{sample_graph(t, syndrome), {}};
        sample.targets.reserve(sample.graph.n_edges);
        for (std::uint32_t q : sample.graph.edge_qubit_id) {
            check_index(q, marginal.size(), "edge qubit");
            sample.targets.push_back(marginal[q]);
        }
        return sample;
    });
}

double restarts_on(GNNPredecoder& model, std::vector<TrainingSample> samples, Count n_epochs) {
    std::vector<DetectorGraph> graphs;
    std::vector<std::vector<double>> targets;
    graphs.reserve(samples.size());
    targets.reserve(samples.size());
    for (TrainingSample& s : samples) {
        graphs.push_back(std::move(s.graph));
        targets.push_back(std::move(s.targets));
    }
    return gnn_train_with_lr_restarts(model, graphs, targets, n_epochs);
}

}  // namespace

bool trainer_flips(double error_rate, std::uint64_t sample, std::uint64_t qubit) {
    const std::uint64_t key = (9301u * sample + 49297u * qubit) % 233280u;  // wrapping sum
    return error_rate > static_cast<double>(key) / 233280.0;
}

std::vector<TrainingSample> gnn_generate_dataset(const GNNTrainer& trainer, Count n_samples) {
    return matching_samples(trainer, n_samples);
}

std::vector<TrainingSample> gnn_generate_dataset_bp_marginals(const GNNTrainer& trainer, Count n_samples,
                                                              Count max_bp_iter) {
    return bp_samples(trainer, n_samples, max_bp_iter);
}

double gnn_mean_squared_error(const GNNPredecoder& model, const std::vector<DetectorGraph>& graphs,
                              const std::vector<std::vector<double>>& targets) {
    const std::size_t m = std::min(graphs.size(), targets.size());
    GnnForwardWorkspace ws;
    std::vector<double> weights;
    double sum = 0.0;
    std::uint64_t compared = 0;
    for (std::size_t g = 0; g < m; ++g) {
        gnn_forward_into(model, graphs[g], ws, weights);
        const std::size_t n = std::min(weights.size(), targets[g].size());
        for (std::size_t k = 0; k < n; ++k) {
            const double d = weights[k] - targets[g][k];
            sum += d * d;
        }
        compared += n;
    }
    return compared == 0 ? 0.0 : sum / static_cast<double>(compared);
}

double gnn_train_with_lr_restarts(GNNPredecoder& model, const std::vector<DetectorGraph>& graphs,
                                  const std::vector<std::vector<double>>& targets, Count n_epochs) {
    const GNNPredecoder snapshot = model;
    const double lr = model.learning_rate;
    const double start_rate = std::fmax(lr, 1e-6);  // fmax: a NaN rate gives 1e-6
    const std::size_t m = std::min(graphs.size(), targets.size());
    GNNPredecoder best = snapshot;
    double result = m > 0 ? gnn_mean_squared_error(snapshot, graphs, targets) : 0.0;
    double factor = 1.0;  // 0.5^t, exact
    for (int t = 0; t < 6; ++t, factor *= 0.5) {
        model = snapshot;
        model.learning_rate = start_rate * factor;
        gnn_train_epochs(model, graphs, targets, n_epochs);
        if (m == 0) continue;
        const double mse = gnn_mean_squared_error(model, graphs, targets);
        if (std::isfinite(mse) && mse < result) {
            best = model;
            result = mse;
        }
    }
    model = std::move(best);
    model.learning_rate = lr;
    return result;
}

double gnn_trainer_train(const GNNTrainer& trainer, GNNPredecoder& model, Count n_samples, Count n_epochs) {
    return restarts_on(model, matching_samples(trainer, n_samples), n_epochs);
}

double gnn_trainer_train_bp(const GNNTrainer& trainer, GNNPredecoder& model, Count n_samples, Count n_epochs,
                            Count max_bp_iter) {
    return restarts_on(model, bp_samples(trainer, n_samples, max_bp_iter), n_epochs);
}

}  // namespace tarvex
