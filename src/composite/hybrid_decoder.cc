/*
 * Builds and runs a decoder that predicts matching weights with a graph network over the code's
 * detector graph and hands them to a sparse blossom matcher. hybrid_decoder_new checks its options
 * and that the sizes fit before allocating anything, then builds the network, the matcher, the
 * qubit-to-check index and a detector graph made with an all-zero syndrome. The three decode paths
 * (network weights, the matcher's own weights, and weights from lit checks) each hold the
 * decoder's mutex for the whole decode and share the scratch in d.work, so a decoder runs one
 * decode at a time. The batch forms decode rows one after another, and training checks qubit
 * indices and sample memory before the trainer updates d.gnn.
 */
#include "composite/hybrid_decoder.h"

#include <algorithm>
#include <new>

#include "bp/bp_osd.h"
#include "core/memory.h"
#include "core/text_format.h"
#include "neural/gnn_trainer.h"

namespace tarvex {

namespace {

// Used only when the options leave the size unset; an explicit zero is refused before these apply.
constexpr Count kDefaultHidden = 64;
constexpr Count kDefaultLayers = 3;

/// Refuses (std::bad_alloc) network sizes whose weights the machine cannot hold, before the
/// network is built: the first layer reads the node features, the others the hidden states
/// (layers from the second on are copies of it), and the readout reads two states and an edge.
void require_network_fits(Count hidden, Count layers) {
    // The float counts are worked in doubles so that products of huge sizes cannot wrap around as
    // integers would.
    const double h = static_cast<double>(hidden);
    const double in0 = static_cast<double>(kNodeFeatures), edge = static_cast<double>(kEdgeFeatures);
    const double first = h * (in0 + edge) + h * (h + in0) + 2 * h;
    const double later = h * (h + edge) + h * (2 * h) + 2 * h;
    const double readout = h * (2 * h + edge) + h + 2;
    const double n = static_cast<double>(layers);
    // One layer gives the readout plus the first layer; each further layer adds one more
    // later-layer term.
    const double floats = readout + (layers >= 1 ? first : 0.0) + (layers >= 2 ? (n - 1) * later : 0.0);
    // On top of the weights, one GnnLayer object per layer.
    const double bytes = floats * sizeof(float) + n * sizeof(GnnLayer);
    // Totals at or above 9.2e18 (about 2^63) are refused before the cast to an integer; a huge
    // hidden size gives bad_alloc here and builds nothing.
    if (!(bytes < 9.2e18)) throw std::bad_alloc();
    require_allocatable(static_cast<std::uint64_t>(bytes));
}

void require_length(const HybridDecoder& d, std::span<const Byte> syndrome, std::span<Byte> out) {
    // Both lengths must match exactly; a mismatch throws InternalError, not a user error, since
    // callers are expected to have checked lengths already.
    if (syndrome.size() != d.check_to_qubits.size() || out.size() != d.n_qubits) {
        throw InternalError("hybrid decode: syndrome of " + std::to_string(syndrome.size()) + " bytes, output of " +
                            std::to_string(out.size()) + " bytes");
    }
}

/// Decodes with the pairs in d.work.pairs as the only weights (the lock is held).
void decode_with_pairs(const HybridDecoder& d, std::span<const Byte> syndrome, std::span<Byte> out) {
    // Clearing first keeps the result independent of whatever the buffer held before.
    std::fill(out.begin(), out.end(), Byte{0});
    sparse_blossom_decode_with_weights(d.sparse_decoder, syndrome, d.work.pairs, out);
}

/// The training code as the trainer needs it: every qubit index below n_qubits.
Status require_trainable(const HybridDecoder& d) {
    // Every id in the list is scanned; with ids {0, 4} and n_qubits 4 the message is "Qubit index
    // 4 >= n_qubits 4".
    Index largest = 0;
    for (const Index q : d.check_to_qubits.ids) largest = std::max(largest, q);
    if (!d.check_to_qubits.ids.empty() && largest >= d.n_qubits) {
        return Error{format_message("Qubit index {} >= n_qubits {}", largest, d.n_qubits)};
    }
    return {};
}

/// Refuses (std::bad_alloc) sample sets the machine cannot hold: each sample is a detector
/// graph of the code with one target per edge.
void require_samples_fit(const HybridDecoder& d, Count n_samples) {
    // Rough bytes per sample: node and edge features plus adjacency entries for each edge;
    // require_allocatable gets the count and the per-sample size separately.
    const Count nodes = d.detector_graph.n_nodes, edges = d.detector_graph.n_edges;
    const Count per_sample = sizeof(TrainingSample) + nodes * (kNodeFeatures * 8 + 16) +
                             edges * (kEdgeFeatures * 8 + 2 * sizeof(AdjacencyEntry) + 8 + 8 + 4 + 8);
    require_allocatable(n_samples, per_sample);
}

GNNTrainer trainer_of(const HybridDecoder& d, double error_rate) {
    return GNNTrainer{d.check_to_qubits, d.n_qubits, error_rate};
}

}  // namespace

Result<HybridDecoder> hybrid_decoder_new(CheckList check_to_qubits, HybridOptions o) {
    // Refused first, before any option is read.
    if (check_to_qubits.empty()) return Error{"check_to_qubits must be non-empty"};
    const Count n_checks = check_to_qubits.size();
    if (o.check_positions && o.check_positions->size() != n_checks) {
        return Error{format_message("check_positions length {} != check_to_qubits length {}", o.check_positions->size(),
                                    n_checks)};
    }
    if (o.check_types && o.check_types->size() != n_checks) {
        return Error{
            format_message("check_types length {} != check_to_qubits length {}", o.check_types->size(), n_checks)};
    }
    // A network without hidden units or layers has nothing to predict edge weights with.
    if (o.gnn_hidden_size == Count{0}) return Error{"gnn_hidden_size must be positive"};
    if (o.gnn_n_layers == Count{0}) return Error{"gnn_n_layers must be positive"};
    // An unset n_qubits is implied from the checks; the per-qubit array is checked to fit before
    // the network is built.
    const Count n_qubits = o.n_qubits.value_or(implied_n_qubits(check_to_qubits));
    const Count hidden = o.gnn_hidden_size.value_or(kDefaultHidden);
    const Count layers = o.gnn_n_layers.value_or(kDefaultLayers);
    require_network_fits(hidden, layers);
    require_allocatable(n_qubits, sizeof(Count));

    HybridDecoder d;
    d.gnn = gnn_predecoder_new(kNodeFeatures, kEdgeFeatures, hidden, layers);
    d.sparse_decoder = sparse_blossom_decoder_new(check_to_qubits, n_qubits, std::nullopt);
    d.qubit_to_checks = checks_of_qubits(check_to_qubits, n_qubits);
    // The graph starts from an all-zero syndrome; each decode writes the real syndrome's features
    // into it later.
    const std::vector<Byte> zeros(static_cast<std::size_t>(n_checks), 0);
    d.detector_graph =
        detector_graph_from_checks(check_to_qubits, zeros, o.check_positions, o.check_types, o.base_weights, n_qubits);
    // Moved last because every builder above still reads the list.
    d.check_to_qubits = std::move(check_to_qubits);
    d.n_qubits = n_qubits;
    return d;
}

void hybrid_decode_into(const HybridDecoder& d, std::span<const Byte> syndrome, std::span<Byte> out) {
    require_length(d, syndrome, out);
    // The lock covers the whole decode because the scratch in d.work is shared by every caller of
    // this const decoder.
    const std::lock_guard<std::mutex> hold(d.lock.mutex);
    HybridWork& w = d.work;
    refresh_syndrome_features(d.detector_graph, syndrome, w.search);
    gnn_forward_into(d.gnn, d.detector_graph, w.forward, w.weights);
    // Pairs are made only for edges that have both a qubit id and a predicted weight, so a short
    // weight vector cannot index past its end.
    const std::size_t m = std::min<std::size_t>(w.weights.size(), d.detector_graph.edge_qubit_id.size());
    w.pairs.clear();
    for (std::size_t i = 0; i < m; ++i) w.pairs.emplace_back(d.detector_graph.edge_qubit_id[i], w.weights[i]);
    decode_with_pairs(d, syndrome, out);
}

// Uses the matcher's own weights with no network; the correction is cut to out's length or padded
// with zeros, so 3 bytes into a 5-byte out leaves the last two at 0.
void hybrid_decode_standard_into(const HybridDecoder& d, std::span<const Byte> syndrome, std::span<Byte> out) {
    require_length(d, syndrome, out);
    const std::lock_guard<std::mutex> hold(d.lock.mutex);
    const std::vector<Byte> correction = sparse_blossom_decode(d.sparse_decoder, syndrome);
    std::fill(out.begin(), out.end(), Byte{0});
    std::copy_n(correction.begin(), std::min(correction.size(), out.size()), out.begin());
}

void hybrid_decode_heuristic_into(const HybridDecoder& d, std::span<const Byte> syndrome, std::span<Byte> out) {
    require_length(d, syndrome, out);
    const std::lock_guard<std::mutex> hold(d.lock.mutex);
    HybridWork& w = d.work;
    refresh_syndrome_features(d.detector_graph, syndrome, w.search);
    w.pairs.clear();
    // Each edge's weight comes from how many of its qubit's checks are lit: none gives 1.0, one
    // gives 3.0, two or more give 10.0.
    for (const std::uint32_t q : d.detector_graph.edge_qubit_id) {
        Count lit = 0;
        // Only bytes equal to 1 count as lit; any other nonzero byte is treated as unlit.
        for (const Index c : d.qubit_to_checks[q]) lit += syndrome[c] == 1;
        w.pairs.emplace_back(q, lit == 0 ? 1.0 : lit == 1 ? 3.0 : 10.0);
    }
    decode_with_pairs(d, syndrome, out);
}

std::vector<Byte> hybrid_decode(const HybridDecoder& d, std::span<const Byte> syndrome) {
    std::vector<Byte> out(static_cast<std::size_t>(d.n_qubits), 0);
    hybrid_decode_into(d, syndrome, out);
    return out;
}

namespace {
// Shared by both batch forms: sizes are checked once before any row, then each row goes through
// the single-shot decode, which takes the lock itself. With batch 2, 3 checks and 4 qubits,
// corrections must be exactly 8 bytes and syndromes at least 6.
template <auto Decode>
void decode_rows_in_order(const HybridDecoder& d, std::span<const Byte> syndromes, Count batch,
                          std::span<Byte> corrections) {
    const Count n_checks = d.check_to_qubits.size(), n_qubits = d.n_qubits;
    if (corrections.size() != checked_rows_bytes(batch, n_qubits) || syndromes.size() / n_checks < batch) {
        throw InternalError("hybrid batch: buffers do not hold " + std::to_string(batch) + " rows");
    }
    for (Count i = 0; i < batch; ++i) {
        Decode(d, syndromes.subspan(i * n_checks, n_checks), corrections.subspan(i * n_qubits, n_qubits));
    }
}
}  // namespace

void hybrid_batch_decode_into(const HybridDecoder& d, std::span<const Byte> syndromes, Count batch,
                              std::span<Byte> corrections) {
    decode_rows_in_order<&hybrid_decode_into>(d, syndromes, batch, corrections);
}

void hybrid_batch_decode_standard_into(const HybridDecoder& d, std::span<const Byte> syndromes, Count batch,
                                       std::span<Byte> corrections) {
    decode_rows_in_order<&hybrid_decode_standard_into>(d, syndromes, batch, corrections);
}

// Checks qubit indices, then whether the samples fit in memory, and only then trains d.gnn and
// returns the trainer's result.
Result<double> hybrid_train(HybridDecoder& d, Count n_samples, Count n_epochs, double error_rate) {
    if (Status ok = require_trainable(d); !ok.ok()) return Error{ok.error()};
    require_samples_fit(d, n_samples);
    return gnn_trainer_train(trainer_of(d, error_rate), d.gnn, n_samples, n_epochs);
}

Result<double> hybrid_train_bp(HybridDecoder& d, Count n_samples, Count n_epochs, double error_rate,
                               Count max_bp_iter) {
    if (Status ok = require_trainable(d); !ok.ok()) return Error{ok.error()};
    // The trainer's teacher is a BP-OSD decoder of the code: refuse what its builder refuses.
    Result<BPOSDDecoder> teacher = bposd_decoder_new(d.check_to_qubits, d.n_qubits, error_rate, BpMethod::kExact, 0);
    if (!teacher.ok()) return Error{teacher.error()};
    require_samples_fit(d, n_samples);
    return gnn_trainer_train_bp(trainer_of(d, error_rate), d.gnn, n_samples, n_epochs, max_bp_iter);
}

}  // namespace tarvex
