// The sparse blossom decoder: minimum-weight matching of a syndrome's defects over integer
// shortest-path costs on the check graph (two checks are neighbours when they share a qubit),
// with the blossom decoder as the safety net whenever the sparse answer does not reproduce the
// syndrome; and the nearest-defect radix query on the same graph.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/atomic_counter.h"
#include "core/check_list.h"
#include "core/decoder.h"
#include "core/types.h"
#include "matching/blossom.h"

namespace tarvex {

/// One step from a check to a neighbouring check over a shared qubit.
struct NeighbourEntry {
    std::uint64_t check;            ///< the neighbouring check
    std::uint64_t observable_mask;  ///< 1 << (qubit mod 64)
    std::uint32_t base_cost;        ///< always 1: the cost of a step without a weight
    Index qubit;                    ///< the shared qubit
};

/// The decoder value. Graph fields never change after construction; `weights` changes only in
/// the weighted decode, `weight_scale` only through set_sparse_weight_scale, the counters only
/// by decodes.
struct SparseBlossomDecoder {
    /// Neighbour lists in compressed form: check c's entries are entries[offsets[c] .. offsets[c+1]),
    /// in the order the qubits made them.
    std::vector<std::uint64_t> offsets;
    std::vector<NeighbourEntry> entries;
    /// 1 when the check holds a qubit listed exactly once in the whole check list.
    std::vector<Byte> boundary_checks;
    Count n_checks = 0;
    /// Exact decoder of the same code, answering every syndrome the sparse decode cannot.
    BlossomDecoder inner;
    /// The checks as received, for verification.
    CheckList check_to_qubits;
    /// Per-qubit weight; -1.0 (or any negative or NaN value) is unset. Never shrinks.
    std::vector<double> weights;
    /// Calls with a syndrome of the right length; calls answered by `inner`. Decodes read the
    /// value under shared access and count atomically, so the counters are mutable.
    mutable AtomicCounter decode_count, fallback_count;
    Count n_qubits = 0;
    /// Numerator of the cost rule; always positive and finite.
    double weight_scale = 1000.0;
    /// Every qubit that some neighbour entry carries, ascending: the only qubits whose weight
    /// changes a cost.
    std::vector<Index> edge_qubits;
    /// Every qubit lies in at most two checks, once in each, and below n_qubits: a path of steps
    /// then flips exactly the parities of its two ends.
    bool pairs_only = false;
    /// Hop counts between the checks over the neighbour lists (HopTable), for check graphs small
    /// enough: the least path costs while every weight is unset (every step costs 1).
    std::shared_ptr<const HopTable> hops;
    /// The neighbour lists as check indices, for the breadth-first searches of large problems.
    NeighbourLists check_rows;
    /// Per check, the connected part of the check graph it lies in (the least check of the part):
    /// defects of one part are all joined by paths.
    std::vector<std::uint32_t> part;
    /// True only while every entry of `weights` is unset. The constructor and the weighted decode
    /// keep it, being the only writers of set weights (an owner may write -1.0 directly, which
    /// only ever makes it stale on the safe side: false while all are unset).
    bool weights_unset = true;
    /// True while sparse_blossom_decode_with_weights runs: `weights` then holds the call's own
    /// weights, and the inner decoder answers with them too (converted to the same step costs), on
    /// a reweighted copy of its graph.
    bool call_weights = false;

    std::span<const NeighbourEntry> neighbours(std::size_t check) const {
        return {entries.data() + offsets[check], static_cast<std::size_t>(offsets[check + 1] - offsets[check])};
    }
};

/// Builds the decoder; constructor weights w (finite, > 0) are stored as 1000 / w. An empty
/// check list is an InternalError (from building `inner`).
SparseBlossomDecoder sparse_blossom_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                std::optional<std::vector<double>> edge_weights);

/// The cost of one step, in 1..100000: a set weight w gives truncate(scale / w) clamped (0 → 1,
/// at most 100000; w = 0 gives 100000); an unset weight gives the entry's base cost.
std::uint32_t edge_cost(const NeighbourEntry& entry, std::span<const double> weights, double weight_scale);

/// Replaces the scale when 0 < scale < +inf; ignores any other value.
void set_sparse_weight_scale(SparseBlossomDecoder& decoder, double scale);

/// One syndrome (exactly n_checks bytes; otherwise an InternalError before anything else) into
/// n_qubits bytes.
std::vector<Byte> sparse_blossom_decode(const SparseBlossomDecoder& decoder, std::span<const Byte> syndrome);

/// Installs (qubit, weight) pairs as the only weights (used raw by the cost rule), decodes, copies
/// min(out.size(), n_qubits) bytes into out, then unsets every weight, constructor weights
/// included. Pairs whose qubit lies on no edge change no cost and are passed over.
void sparse_blossom_decode_with_weights(SparseBlossomDecoder& decoder, std::span<const Byte> syndrome,
                                        std::span<const std::pair<Index, double>> pairs, std::span<Byte> out);

/// Row-layout batch on the shared pool (pieces of at least 1 row) into `corrections`. n_qubits
/// of 0 and syndromes shorter than batch × n_checks are InternalErrors.
void sparse_blossom_batch_decode_into(const SparseBlossomDecoder& decoder, std::span<const Byte> syndromes, Count batch,
                                      std::span<Byte> corrections);
std::vector<Byte> sparse_blossom_batch_decode(const SparseBlossomDecoder& decoder, std::span<const Byte> syndromes,
                                              Count batch);

/// The decoder as a stage of the two-stage decoder (the runtime decoder's operations of
/// core/stage_decoder.h): sparse_blossom_decode, and the same copied into `out`
/// (min(out.size(), n_qubits) bytes; the rest of out untouched).
std::vector<Byte> sparse_blossom_stage_decode(const SparseBlossomDecoder& decoder, std::span<const Byte> syndrome);
void sparse_blossom_stage_decode_into(const SparseBlossomDecoder& decoder, std::span<const Byte> syndrome,
                                      std::span<Byte> out);

/// One pair found by the radix query: source < target, the distance it was reported at, and
/// the observables mask of the path that reached it.
struct RadixPair {
    std::uint64_t source;
    std::uint64_t target;
    std::uint32_t distance;
    std::uint64_t observables;
};

/// For each given defect check, a search in a 33-bucket radix queue that reports up to k
/// other given defects it meets, each unordered pair once per query; sorted by distance
/// (stable). A defect not below n_checks is an InternalError when it is reached as a source.
std::vector<RadixPair> k_nearest_via_radix(const SparseBlossomDecoder& decoder, std::span<const std::uint64_t> defects,
                                           std::uint64_t k);

namespace detail {
/// The matching problem that sparse_blossom_decode builds for `syndrome` (exactly n_checks bytes),
/// for profiles: its vertex count and edges as the matcher gets them; 0 vertices when the decode
/// hands the syndrome to the inner decoder without a matching (or has nothing to match). Counts
/// nothing.
std::size_t sparse_matching_problem(const SparseBlossomDecoder& decoder, std::span<const Byte> syndrome,
                                    std::vector<MatchingEdge>& edges);
/// The weight of the matching that sparse_blossom_decode solves for `syndrome`, without the extra
/// vertex's edge (every perfect matching pays that once); nothing when the decode hands the
/// syndrome to the inner decoder without a matching. Counts nothing.
std::optional<std::int64_t> sparse_matching_weight(const SparseBlossomDecoder& decoder, std::span<const Byte> syndrome);
/// The same with (qubit, weight) pairs installed as sparse_blossom_decode_with_weights installs
/// them (every weight unset afterwards).
std::optional<std::int64_t> sparse_matching_weight_with_weights(SparseBlossomDecoder& decoder,
                                                                std::span<const Byte> syndrome,
                                                                std::span<const std::pair<Index, double>> pairs);
}  // namespace detail

/// The sparse decoder in the shared decoder interface. As a stage, the decode itself judges
/// the syndrome (another length than n_checks is an InternalError) and the correction is
/// copied into as much of the caller's buffer as it fills.
template <>
struct DecoderTraits<SparseBlossomDecoder> {
    struct WorkArea {};
    static constexpr StageLengths stage_lengths = StageLengths::kCopyWhatFits;
    static Count n_checks(const SparseBlossomDecoder& d) { return d.n_checks; }
    static Count n_qubits(const SparseBlossomDecoder& d) { return d.n_qubits; }
    static void decode(const SparseBlossomDecoder& d, std::span<const Byte> syndrome, WorkArea&,
                       std::span<Byte> correction);
};

}  // namespace tarvex
