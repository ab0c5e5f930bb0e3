// The hybrid decoder: minimum-weight matching (the sparse blossom decoder) on weights that a
// graph network predicts for each syndrome. The value keeps one detector graph of the code,
// whose syndrome features are refreshed per decode, and one sparse decoder, whose weights are
// written for one decode and unset again; it also decodes with unit weights or a fixed
// heuristic weighting, trains its network on samples of its own code, and saves and loads the
// network's weights.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/check_annotations.h"
#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/types.h"
#include "matching/sparse_blossom.h"
#include "neural/gnn_graph.h"
#include "neural/gnn_predecoder.h"

namespace tarvex {

/// A mutex that a value can hold and still be copied: a copy gets a mutex of its own.
struct CopyableMutex {
    std::mutex mutex;
    CopyableMutex() = default;
    CopyableMutex(const CopyableMutex&) {}
    CopyableMutex& operator=(const CopyableMutex&) { return *this; }
};

/// The reusable buffers of one decode.
struct HybridWork {
    GnnForwardWorkspace forward;
    GraphSearchScratch search;
    std::vector<double> weights;
    std::vector<std::pair<Index, double>> pairs;
};

struct HybridDecoder {
    /// Node-feature width 10, edge-feature width 8, the given hidden size and layer count.
    GNNPredecoder gnn;
    CheckList check_to_qubits;
    /// For each qubit below n_qubits, the checks that list it, in check order (twice for a
    /// check that names it twice).
    CheckList qubit_to_checks;
    Count n_qubits = 0;
    /// A decode rewrites these for its own length, under `lock`: the graph's syndrome features
    /// (left describing the last decoded syndrome) and the sparse decoder's weights (unset
    /// before and after every decode). Built without weights.
    mutable SparseBlossomDecoder sparse_decoder;
    mutable DetectorGraph detector_graph;
    mutable HybridWork work;
    mutable CopyableMutex lock;
};

/// What the constructor takes beyond the checks; absent entries take their defaults.
struct HybridOptions {
    std::optional<Count> n_qubits;
    std::optional<std::vector<CheckPosition>> check_positions;
    std::optional<CheckTypes> check_types;
    std::optional<std::vector<double>> base_weights;
    std::optional<Count> gnn_hidden_size;  ///< 64 when absent
    std::optional<Count> gnn_n_layers;     ///< 3 when absent
};

/// Builds the decoder. Refused with a message: a list without any check ("check_to_qubits must
/// be non-empty"), and positions or types that do not have one entry per check
/// ("check_positions length {} != check_to_qubits length {}", the same for check_types). A
/// network too large for the machine is std::bad_alloc.
Result<HybridDecoder> hybrid_decoder_new(CheckList check_to_qubits, HybridOptions options);

/// The three decodes of one syndrome of exactly n_checks bytes into `out` (n_qubits bytes): the
/// network's edge weights, unit weights (the sparse decoder alone), or the heuristic weights (an
/// edge weighs 1, 3 or 10 as its qubit lies in 0, 1 or more checks whose syndrome byte is 1).
/// Other lengths are InternalErrors. Several threads may call them on one value: they run one
/// at a time.
void hybrid_decode_into(const HybridDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> out);
void hybrid_decode_standard_into(const HybridDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> out);
void hybrid_decode_heuristic_into(const HybridDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> out);
/// hybrid_decode_into into a new list.
std::vector<Byte> hybrid_decode(const HybridDecoder& decoder, std::span<const Byte> syndrome);

/// Rows of n_checks bytes decoded one after the other on the calling thread.
void hybrid_batch_decode_into(const HybridDecoder& decoder, std::span<const Byte> syndromes, Count batch,
                              std::span<Byte> corrections);
void hybrid_batch_decode_standard_into(const HybridDecoder& decoder, std::span<const Byte> syndromes, Count batch,
                                       std::span<Byte> corrections);

/// Trains the network on n_samples samples of the decoder's code at `error_rate`, with the
/// blossom decoder's corrections (hybrid_train) or belief propagation's marginals of at most
/// max_bp_iter iterations (hybrid_train_bp) as targets; returns the trainer's loss. Codes the
/// trainer cannot take are refused with a message: a qubit index at or above n_qubits ("Qubit
/// index {} >= n_qubits {}"), and for hybrid_train_bp what the BP-OSD builder refuses. Samples
/// that cannot fit in memory are std::bad_alloc.
Result<double> hybrid_train(HybridDecoder& decoder, Count n_samples, Count n_epochs, double error_rate);
Result<double> hybrid_train_bp(HybridDecoder& decoder, Count n_samples, Count n_epochs, double error_rate,
                               Count max_bp_iter);

/// The hybrid decoder in the shared decoder interface: a row decode is the network-weighted
/// decode; as a stage, wrong lengths give zeros.
template <>
struct DecoderTraits<HybridDecoder> {
    struct WorkArea {};
    static constexpr StageLengths stage_lengths = StageLengths::kZeroFill;
    static Count n_checks(const HybridDecoder& d) { return d.check_to_qubits.size(); }
    static Count n_qubits(const HybridDecoder& d) { return d.n_qubits; }
    static void decode(const HybridDecoder& d, std::span<const Byte> syndrome, WorkArea&, std::span<Byte> correction) {
        hybrid_decode_into(d, syndrome, correction);
    }
};

}  // namespace tarvex
