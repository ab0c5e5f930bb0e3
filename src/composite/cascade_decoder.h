// The cascade: a union-find prefilter whose correction is accepted when it reproduces the
// syndrome exactly and is no heavier than a weight cap, and a second stage (the blossom
// decoder, or BP-OSD) for every shot that the prefilter declines. A batch runs the prefilter
// over all rows on the shared pool, then escalates only the declined rows, each piece of that
// second pass with its own copy of the second stage. The decoder counts the shots each stage
// settled and totals the time spent in each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/atomic_counter.h"
#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/stage_decoder.h"
#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_scratch.h"

namespace tarvex {

struct HybridCascadeDecoder {
    /// The prefilter's weight cap; absent: 4 for one defect, 3 × defects otherwise.
    std::optional<Count> max_accept_weight;
    /// The union-find graph of the checks (hyperedges refused); absent when it could not be
    /// built, and then every shot with a non-zero byte is escalated.
    std::optional<UnionFindDecoder> prefilter_graph;
    /// The second stage: a BlossomDecoder or a BPOSDDecoder.
    StageDecoder escalation;
    /// Those of the second stage. Every syndrome has n_checks bytes, every correction n_qubits.
    Count n_qubits = 0;
    Count n_checks = 0;
    /// Shots whose prefilter correction was accepted, shots decoded by the second stage, and the
    /// nanoseconds spent in each stage; only ever increased, by decodes that share the value.
    mutable AtomicCounter prefilter_hits;
    mutable AtomicCounter escalations;
    mutable AtomicCounter prefilter_wall_ns;
    mutable AtomicCounter escalation_wall_ns;
};

/// The work areas of prefilter runs: a union-find scratch and the re-derived syndrome.
struct CascadeWorkArea {
    UnionFindScratch scratch;
    std::vector<Byte> rederived;
};

/// The cascade with the blossom second stage: the prefilter graph from the checks, weighted by
/// `edge_weights` when given (a graph or weights that the union-find builder refuses leave the
/// prefilter out, silently), and the blossom decoder from the same checks and weights. A list
/// without any check is refused with "check_to_qubits must be non-empty".
Result<HybridCascadeDecoder> cascade_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                 std::optional<std::vector<double>> edge_weights,
                                                 std::optional<Count> max_accept_weight);
/// The cascade with the BP-OSD second stage (exact schedule, order 0) at `error_rate`; the
/// prefilter graph is unweighted. The BP-OSD builder's message is the result.
Result<HybridCascadeDecoder> cascade_decoder_new_bposd(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                       double error_rate, std::optional<Count> max_accept_weight);

/// The prefilter of one syndrome into `correction` (n_qubits bytes; `rederived` n_checks bytes of
/// work space): true when accepted, the correction then holding the answer. Declines at once
/// without a graph; accepts the zero correction when no byte equals 1; otherwise accepts the
/// union-find correction when its syndrome equals the given one byte for byte and its weight is
/// within the cap.
bool cascade_prefilter(const HybridCascadeDecoder& decoder, std::span<const Byte> syndrome, UnionFindScratch& scratch,
                       std::span<Byte> correction, std::span<Byte> rederived);

/// One shot (n_checks bytes) into `correction` (n_qubits bytes, all written): zeros for an
/// all-zero syndrome (nothing counted), else the prefilter and, when it declines, the second
/// stage; counters and time totals updated. With a budget, a BP-OSD second stage stops its
/// iterations after `max_latency_ms` (the blossom second stage has no budget).
void cascade_decode_into(const HybridCascadeDecoder& decoder, std::span<const Byte> syndrome, CascadeWorkArea& area,
                         std::span<Byte> correction, std::optional<double> max_latency_ms = std::nullopt);
/// cascade_decode_into with the calling thread's work area into a new list.
std::vector<Byte> cascade_decode(const HybridCascadeDecoder& decoder, std::span<const Byte> syndrome);
std::vector<Byte> cascade_decode_timed(const HybridCascadeDecoder& decoder, std::span<const Byte> syndrome,
                                       double max_latency_ms);

/// `batch` rows of n_checks bytes into `corrections` (batch × n_qubits bytes, all written): the
/// prefilter pass on the shared pool, then the declined rows through copies of the second stage
/// (on the pool when more than 3, else on the calling thread). Buffers of other sizes are
/// InternalErrors raised before anything is decoded.
void cascade_batch_decode_into(const HybridCascadeDecoder& decoder, std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections, std::optional<double> max_latency_ms = std::nullopt);
std::vector<Byte> cascade_batch_decode(const HybridCascadeDecoder& decoder, std::span<const Byte> syndromes,
                                       Count batch);
std::vector<Byte> cascade_batch_decode_timed(const HybridCascadeDecoder& decoder, std::span<const Byte> syndromes,
                                             Count batch, double max_latency_ms);

/// The cascade in the shared decoder interface: a row decode is the single decode, counted. As
/// a stage, wrong lengths give zeros (and count nothing).
template <>
struct DecoderTraits<HybridCascadeDecoder> {
    using WorkArea = CascadeWorkArea;
    static constexpr StageLengths stage_lengths = StageLengths::kZeroFill;
    static Count n_checks(const HybridCascadeDecoder& d) { return d.n_checks; }
    static Count n_qubits(const HybridCascadeDecoder& d) { return d.n_qubits; }
    static void decode(const HybridCascadeDecoder& d, std::span<const Byte> syndrome, CascadeWorkArea& area,
                       std::span<Byte> correction) {
        cascade_decode_into(d, syndrome, area, correction);
    }
};

}  // namespace tarvex
