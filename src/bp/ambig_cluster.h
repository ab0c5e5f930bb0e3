// The ambiguity-cluster decoder: min-sum belief propagation, then repairs only where BP is unsure.
//
// When the hard decision of the posteriors reproduces the syndrome it is the answer. Otherwise
// the qubits whose posterior magnitude is below ambig_threshold are ambiguous; ambiguous qubits
// that share a check form clusters; each cluster in turn gets the lightest set of flips that
// satisfies the checks it touches, by trying every flip pattern (clusters of at most
// max_cluster_size qubits) or by one GF(2) solve with the cluster's columns first (larger ones).
// The decode stops as soon as the syndrome is reproduced. The decoder has its own graph and
// scratch and shares nothing with the BP-OSD decoder.
//
// Syndrome bytes: the BP signs and the GF(2) path read bit 0; the parity tests compare the whole
// byte, so a byte other than 0 and 1 is never reproduced.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/gf2.h"
#include "core/types.h"

namespace tarvex {

/// One occurrence of a qubit in a check, seen from the qubit.
struct AmbigQubitSlot {
    Count check = 0;
    /// The check slot of the same occurrence: an index into check_to_qubits.ids.
    Count check_slot = 0;
};

/// The decoder value, immutable once built.
struct AmbiguityClusterDecoder {
    /// The checks exactly as passed (empty checks allowed, repeats kept). Its `ids` are the check
    /// slots and its `offsets` their runs; a check slot's message lives at the same index.
    CheckList check_to_qubits;
    /// n_qubits + 1 running starts of each qubit's run of qubit slots (ascending check order).
    std::vector<Count> qubit_offsets;
    std::vector<AmbigQubitSlot> qubit_slots;
    /// Per check slot: the qubit slot of the same occurrence.
    std::vector<Count> check_slot_to_qubit_slot;
    Count n_qubits = 0;
    Count n_checks = 0;
    /// Per qubit: 1 when its column of the check matrix over GF(2) is zero (each check lists it
    /// an even number of times, or none lists it). Such a qubit changes no check: the hard
    /// decision leaves it clear, and no repair sets it (the lightest flip pattern never flips
    /// it, and a GF(2) solve never makes it a pivot).
    std::vector<Byte> zero_column;
    /// Clamped to [1e-10, 0.9999999999]; NaN stays NaN (and makes every posterior NaN).
    double error_rate = 0.05;
    double ambig_threshold = 0.5;
    Count max_cluster_size = 12;
    Count max_bp_iterations = 200;
};

/// Builds the decoder; takes the checks over. n_qubits defaults to the largest id + 1 (1 without
/// any id). An id at or above an explicit n_qubits is refused with
/// "qubit index {} in check {} is out of range for n_qubits {}" (the first such id): the decode
/// reads every id as a qubit.
Result<AmbiguityClusterDecoder> ambig_cluster_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                          double error_rate, double ambig_threshold,
                                                          Count max_cluster_size);

/// The reusable work area of a decode; every decode resets what it uses.
struct AmbigScratch {
    std::vector<double> msg_c2q;       ///< per check slot
    std::vector<double> msg_q2c;       ///< per qubit slot
    std::vector<double> posterior;     ///< per qubit
    std::vector<Byte> ambiguous_flag;  ///< per qubit
    std::vector<Index> ambiguous;      ///< ambiguous qubits, ascending
    /// Per qubit: the start of its list in cluster_adj (n_qubits + 1 running starts).
    std::vector<Count> cluster_adj_offsets;
    std::vector<Index> cluster_adj;
    std::vector<Count> adj_cursor;  ///< per qubit: entries of its list filled so far
    std::vector<Byte> cluster_visited;
    std::vector<Index> dfs_stack;
    std::vector<Index> cluster_members;             ///< all clusters' members, concatenated
    std::vector<std::pair<Count, Count>> clusters;  ///< start and length in cluster_members
    /// Per qubit: its place in the cluster in hand, kNotMember outside it.
    std::vector<Count> member_position;
    std::vector<Count> touched_checks;
    std::vector<Byte> check_touched;  ///< per check: listed in touched_checks
    /// Per touched check: the members it lists (bit b: member b, XOR for repeats), and the
    /// parity it needs from a flip pattern.
    std::vector<std::uint64_t> touched_mask;
    std::vector<Byte> touched_target;
    std::vector<std::size_t> gf2_column_order;
    std::vector<Byte> gf2_solution;
    Gf2Workspace gf2_workspace;  ///< the elimination of the GF(2) repairs
};

/// Marks a qubit outside the cluster in hand.
inline constexpr Count kNotMember = ~Count{0};

/// Decodes `syndrome` (n_checks bytes) into `correction` (n_qubits bytes, overwritten). When
/// either length is wrong the correction is set to zeros and nothing else happens.
void ambig_cluster_decode(const AmbiguityClusterDecoder& decoder, std::span<const Byte> syndrome, AmbigScratch& scratch,
                          std::span<Byte> correction);

/// `rows` syndromes (row layout) decoded in order on the calling thread with one scratch.
/// Syndromes shorter than rows × n_checks bytes, or corrections shorter than rows × n_qubits
/// bytes, are an InternalError.
void ambig_cluster_batch_decode(const AmbiguityClusterDecoder& decoder, std::span<const Byte> syndromes, Count rows,
                                std::span<Byte> corrections);

/// The decoder in the shared decoder interface.
template <>
struct DecoderTraits<AmbiguityClusterDecoder> {
    using WorkArea = AmbigScratch;
    static Count n_checks(const AmbiguityClusterDecoder& d) { return d.n_checks; }
    static Count n_qubits(const AmbiguityClusterDecoder& d) { return d.n_qubits; }
    static void decode(const AmbiguityClusterDecoder& d, std::span<const Byte> syndrome, AmbigScratch& s,
                       std::span<Byte> correction) {
        ambig_cluster_decode(d, syndrome, s, correction);
    }
};

}  // namespace tarvex
