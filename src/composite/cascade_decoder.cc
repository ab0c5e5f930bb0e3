/*
 * Decodes in two stages. A union-find prefilter answers a syndrome when the syndrome its
 * correction produces matches the input and the correction's weight is within a cap; any other
 * syndrome goes to a second stage held as a StageDecoder, Blossom or BP-OSD depending on the
 * constructor. All-zero syndromes get an all-zero correction without either stage. Hit and
 * escalation counts and the time spent in each stage are added to counters on the decoder through
 * a const reference. Batch decoding first runs the prefilter over the pool, collecting the rows it
 * declines, then escalates those in a second pass.
 */
#include "composite/cascade_decoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "bp/bp_osd.h"
#include "core/pool.h"
#include "core/work_area.h"
#include "matching/blossom.h"
#include "union_find/uf_core.h"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

/// Whole nanoseconds since `start`; a reading before it counts as 0.
std::uint64_t elapsed_ns(Clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

bool all_zero(std::span<const Byte> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](Byte b) { return b == 0; });
}

/// The prefilter graph, or nothing when the union-find builder refuses the checks or weights.
std::optional<UnionFindDecoder> prefilter_graph_of(const CheckList& checks, std::optional<Count> n_qubits,
                                                   const std::optional<std::vector<double>>& weights) {
    // A list the union-find graph builder rejects, or weights it refuses, gives no prefilter.
    // Every nonzero syndrome then escalates.
    Result<UnionFindDecoder> graph = build_decoding_graph(checks, n_qubits, HyperedgePolicy::Reject);
    if (!graph.ok()) return std::nullopt;
    if (weights && !set_qubit_weights(graph.value(), *weights).ok()) return std::nullopt;
    return graph.take();
}

/// The second stage's answer for one row into `out` (n_qubits bytes, all written). A decoder
/// without qubits has nothing to write.
void escalate_into(const StageDecoder& stage, std::span<const Byte> syndrome, std::span<Byte> out,
                   std::optional<double> max_latency_ms) {
    if (out.empty()) return;
    // The time limit is applied only when the second stage is BP-OSD; any other stage decodes
    // without it.
    if (max_latency_ms) {
        if (const BPOSDDecoder* bp = stage.get_if<BPOSDDecoder>()) {
            bposd_decode_timed_into(*bp, syndrome, *max_latency_ms, out);
            return;
        }
    }
    stage.decode_into(syndrome, out);
}

}  // namespace

Result<HybridCascadeDecoder> cascade_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                 std::optional<std::vector<double>> edge_weights,
                                                 std::optional<Count> max_accept_weight) {
    if (check_to_qubits.empty()) return Error{"check_to_qubits must be non-empty"};
    // The prefilter graph is built from the list before the list is moved into the Blossom stage.
    // The counts are read back from that stage, and the four trailing members start
    // value-initialised.
    std::optional<UnionFindDecoder> graph = prefilter_graph_of(check_to_qubits, n_qubits, edge_weights);
    BlossomDecoder blossom = blossom_decoder_new(std::move(check_to_qubits), n_qubits, std::move(edge_weights));
    const Count qubits = blossom.n_qubits, checks = blossom.n_checks;
    return HybridCascadeDecoder{
        max_accept_weight, std::move(graph), StageDecoder(std::move(blossom)), qubits, checks, {}, {}, {}, {}};
}

Result<HybridCascadeDecoder> cascade_decoder_new_bposd(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                       double error_rate, std::optional<Count> max_accept_weight) {
    std::optional<UnionFindDecoder> graph = prefilter_graph_of(check_to_qubits, n_qubits, std::nullopt);
    // No empty-list check here: bposd_decoder_new decides, and its error is returned unchanged.
    // The prefilter graph is again built before the list is moved.
    Result<BPOSDDecoder> bp =
        bposd_decoder_new(std::move(check_to_qubits), n_qubits, error_rate, BpMethod::kExact, /*osd_order=*/0);
    if (!bp.ok()) return Error{bp.error()};
    const Count qubits = bp.value().n_qubits, checks = bp.value().n_checks;
    return HybridCascadeDecoder{
        max_accept_weight, std::move(graph), StageDecoder(bp.take()), qubits, checks, {}, {}, {}, {}};
}

// Accepts the union-find correction only when re-deriving the syndrome from it reproduces the
// input exactly and its weight stays within the cap. rederived must hold at least n_checks bytes.
// A declined row leaves the union-find attempt in correction for the second stage to overwrite.
bool cascade_prefilter(const HybridCascadeDecoder& d, std::span<const Byte> syndrome, UnionFindScratch& scratch,
                       std::span<Byte> correction, std::span<Byte> rederived) {
    if (!d.prefilter_graph) return false;
    const UnionFindDecoder& g = *d.prefilter_graph;
    // Only bytes equal to 1 count as defects.
    const Count defects = static_cast<Count>(std::count(syndrome.begin(), syndrome.end(), Byte{1}));
    std::fill(correction.begin(), correction.end(), Byte{0});
    if (defects == 0) return true;
    decode_into(g, syndrome.data(), syndrome.size(), scratch, correction.data(), correction.size());
    // The syndrome of the union-find correction, and its weight.
    const Count n_checks = g.n_checks;
    std::fill(rederived.begin(), rederived.begin() + static_cast<std::ptrdiff_t>(n_checks), Byte{0});
    // Each edge whose qubit is in the correction flips both endpoints. An endpoint at or beyond
    // n_checks lies outside the syndrome and is skipped.
    for (const DecodingEdge& e : g.edges) {
        if (e.qubit >= correction.size() || correction[e.qubit] != 1) continue;
        if (e.a < n_checks) rederived[e.a] ^= 1;
        if (e.b < n_checks) rederived[e.b] ^= 1;
    }
    // A syndrome of any other length than n_checks is declined.
    if (syndrome.size() != n_checks || !std::equal(syndrome.begin(), syndrome.end(), rederived.begin())) return false;
    const Count weight = static_cast<Count>(std::count(correction.begin(), correction.end(), Byte{1}));
    // Without an explicit cap the limit is three per defect, but at least 4: one defect gives 4,
    // and two give 6.
    const Count cap = d.max_accept_weight ? *d.max_accept_weight : (3 * defects < 5 ? 4 : 3 * defects);
    return weight <= cap;
}

void cascade_decode_into(const HybridCascadeDecoder& d, std::span<const Byte> syndrome, CascadeWorkArea& area,
                         std::span<Byte> correction, std::optional<double> max_latency_ms) {
    // An all-zero syndrome is answered before timing starts, so it counts in neither the hits nor
    // the escalations.
    if (all_zero(syndrome)) {
        std::fill(correction.begin(), correction.end(), Byte{0});
        return;
    }
    area.rederived.resize(static_cast<std::size_t>(d.n_checks));
    const Clock::time_point start = Clock::now();
    const bool accepted = cascade_prefilter(d, syndrome, area.scratch, correction, area.rederived);
    // Prefilter time is added whether or not the row is accepted.
    d.prefilter_wall_ns.add(elapsed_ns(start));
    if (accepted) {
        d.prefilter_hits.increment();
        return;
    }
    d.escalations.increment();
    const Clock::time_point escalation_start = Clock::now();
    escalate_into(d.escalation, syndrome, correction, max_latency_ms);
    d.escalation_wall_ns.add(elapsed_ns(escalation_start));
}

std::vector<Byte> cascade_decode(const HybridCascadeDecoder& d, std::span<const Byte> syndrome) {
    std::vector<Byte> out(static_cast<std::size_t>(d.n_qubits), 0);
    with_thread_area<CascadeWorkArea>([&](CascadeWorkArea& area) { cascade_decode_into(d, syndrome, area, out); });
    return out;
}

std::vector<Byte> cascade_decode_timed(const HybridCascadeDecoder& d, std::span<const Byte> syndrome,
                                       double max_latency_ms) {
    std::vector<Byte> out(static_cast<std::size_t>(d.n_qubits), 0);
    with_thread_area<CascadeWorkArea>(
        [&](CascadeWorkArea& area) { cascade_decode_into(d, syndrome, area, out, max_latency_ms); });
    return out;
}

void cascade_batch_decode_into(const HybridCascadeDecoder& d, std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections, std::optional<double> max_latency_ms) {
    const Count n_checks = d.n_checks, n_qubits = d.n_qubits;
    // The corrections must hold exactly batch rows and the syndromes at least batch rows. Dividing
    // instead of multiplying keeps the size test from overflowing, and a zero n_checks skips it.
    if (corrections.size() != checked_rows_bytes(batch, n_qubits) ||
        (n_checks != 0 && syndromes.size() / n_checks < batch)) {
        throw InternalError("cascade batch: buffers do not hold " + std::to_string(batch) + " rows");
    }
    if (batch == 0) return;
    auto syndrome_row = [&](Count i) { return syndromes.subspan(i * n_checks, n_checks); };
    auto correction_row = [&](Count i) { return corrections.subspan(i * n_qubits, n_qubits); };

    // Prefilter pass: pieces of rows over the pool (by row index, so rows of no byte split too).
    std::atomic<Count> zero_rows{0};
    std::atomic<std::uint64_t> prefilter_ns{0};
    std::mutex declined_lock;
    std::vector<Count> declined;
    run_pieces(batch, 1, [&](Piece piece) {
        // Each piece has its own work area, so threads share only the atomics and the declined
        // list, which is guarded by its lock. The order of declined depends on scheduling, which
        // is harmless since each index writes only its own row.
        CascadeWorkArea area;
        area.rederived.resize(static_cast<std::size_t>(n_checks));
        Count zeros = 0;
        std::uint64_t ns = 0;
        for (Count i = piece.begin; i < piece.end; ++i) {
            const std::span<const Byte> row = syndrome_row(i);
            const std::span<Byte> out = correction_row(i);
            if (all_zero(row)) {
                std::fill(out.begin(), out.end(), Byte{0});
                ++zeros;
                continue;
            }
            const Clock::time_point start = Clock::now();
            const bool accepted = cascade_prefilter(d, row, area.scratch, out, area.rederived);
            ns += elapsed_ns(start);
            if (!accepted) {
                const std::lock_guard<std::mutex> hold(declined_lock);
                declined.push_back(i);
            }
        }
        // Totals are added once per piece. prefilter_ns sums row times across threads, so it can
        // exceed the pass's wall time.
        zero_rows += zeros;
        prefilter_ns += ns;
    });
    d.prefilter_wall_ns.add(prefilter_ns.load());

    // Escalation pass: a copy of the second stage per piece of work, never the value's own.
    const Count r = declined.size();
    const Clock::time_point start = Clock::now();
    // More than three declined rows are escalated over the pool, each piece with its own copy of
    // the stage. Three or fewer run on this thread with a single copy.
    if (r > 3) {
        run_pieces(r, 1, [&](Piece piece) {
            const StageDecoder stage = d.escalation;
            for (Count k = piece.begin; k < piece.end; ++k) {
                escalate_into(stage, syndrome_row(declined[k]), correction_row(declined[k]), max_latency_ms);
            }
        });
    } else {
        const StageDecoder stage = d.escalation;
        for (const Count i : declined) escalate_into(stage, syndrome_row(i), correction_row(i), max_latency_ms);
    }
    d.escalation_wall_ns.add(elapsed_ns(start));
    // Hits are rows that are neither zero nor declined: batch 10 with 2 zero rows and 3 declined
    // gives 5.
    d.prefilter_hits.add(batch - r - zero_rows.load());
    d.escalations.add(r);
}

std::vector<Byte> cascade_batch_decode(const HybridCascadeDecoder& d, std::span<const Byte> syndromes, Count batch) {
    // The output is sized to exactly batch × n_qubits, which the size check in the call requires.
    std::vector<Byte> out(static_cast<std::size_t>(checked_rows_bytes(batch, d.n_qubits)), 0);
    cascade_batch_decode_into(d, syndromes, batch, out);
    return out;
}

std::vector<Byte> cascade_batch_decode_timed(const HybridCascadeDecoder& d, std::span<const Byte> syndromes,
                                             Count batch, double max_latency_ms) {
    std::vector<Byte> out(static_cast<std::size_t>(checked_rows_bytes(batch, d.n_qubits)), 0);
    cascade_batch_decode_into(d, syndromes, batch, out, max_latency_ms);
    return out;
}

}  // namespace tarvex
