#include "composite/decoder_family_builders.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bp/osd.h"
#include "composite/auto_decoder.h"
#include "composite/cascade_decoder.h"
#include "composite/hybrid_decoder.h"
#include "composite/lookup_table.h"
#include "core/env.h"
#include "core/matching_weight.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "multiround/sliding_window.h"
#include "multiround/streaming.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"

namespace tarvex {
namespace {

template <class D>
Result<StageDecoder> hold(Result<D> built) {
    if (!built.ok()) return Error{built.error()};
    return StageDecoder(built.take());
}

// The cost models. Measured on chains and surface codes with 10-50 % of the checks lit (build
// and one decode, peak resident memory and time on one core of an 8-core machine), then given a
// margin; they describe the present implementations and must follow them when those change.

/// Bytes per check, qubit and index of a built decoder (its graph or matrix rows, the copies of
/// the checks) and of a decode's work areas, which grow to the code's size.
constexpr double kBytesPerItem = 64;
/// Seconds per item of a pass over the whole code.
constexpr double kSecondsPerItem = 60e-9;

double items(const CodeSize& z) {
    return static_cast<double>(z.n_checks) + static_cast<double>(z.n_qubits) + static_cast<double>(z.entries);
}

}  // namespace

namespace family_builders {

Result<StageDecoder> build_union_find(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters&) {
    return hold(union_find_decoder_new(std::move(checks), n_qubits));
}

// The matching builders divide by the number of checks: a list without any is refused first.
Result<StageDecoder> build_blossom(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters&) {
    if (checks.empty()) return Error{std::string(kNoChecksMessage)};
    return StageDecoder(blossom_decoder_new(std::move(checks), n_qubits, std::nullopt));
}

Result<StageDecoder> build_sparse_blossom(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters&) {
    if (checks.empty()) return Error{std::string(kNoChecksMessage)};
    return StageDecoder(sparse_blossom_decoder_new(std::move(checks), n_qubits, std::nullopt));
}

Result<StageDecoder> build_bposd(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p) {
    return hold(bposd_decoder_new(std::move(checks), n_qubits, p.error_rate, p.bp_method, p.osd_order));
}

Result<StageDecoder> build_cascade(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p) {
    return hold(cascade_decoder_new(std::move(checks), n_qubits, std::nullopt, p.max_accept_weight));
}

Result<StageDecoder> build_hybrid(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters&) {
    HybridOptions options;
    options.n_qubits = n_qubits;
    return hold(hybrid_decoder_new(std::move(checks), std::move(options)));
}

Result<StageDecoder> build_lookup_table(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters&) {
    return hold(lookup_table_decoder_new(std::move(checks), n_qubits));
}

Result<StageDecoder> build_auto(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p) {
    return hold(auto_decoder_new(std::move(checks), n_qubits, p.distance, p.error_rate, 1, p.is_qldpc));
}

/// One update of a streaming decoder in its accumulation mode, history 3.
Result<std::vector<Byte>> streaming_once(const CheckList& checks, std::optional<Count> n_qubits,
                                         std::span<const Byte> syndrome) {
    Result<StreamingDecoder> built = streaming_decoder_new(checks, n_qubits, 3);
    if (!built.ok()) return Error{built.error()};
    return streaming_update(built.value(), syndrome);
}

/// The one-shot union-find decode of a sliding-window decoder in its accumulation mode (window
/// 4, decay 0.7).
Result<std::vector<Byte>> sliding_window_once(const CheckList& checks, std::optional<Count> n_qubits,
                                              std::span<const Byte> syndrome) {
    Result<SlidingWindowDecoder> built = sliding_window_decoder_new(checks, n_qubits, 4, 0.7);
    if (!built.ok()) return Error{built.error()};
    return sliding_window_decode_once(built.value(), syndrome);
}

Json cascade_counters(const StageDecoder& decoder) {
    const HybridCascadeDecoder* cascade = decoder.get_if<HybridCascadeDecoder>();
    if (cascade == nullptr) throw InternalError("cascade report of another decoder");
    return Json{{"prefilter_hits", cascade->prefilter_hits.load()}, {"escalations", cascade->escalations.load()}};
}

/// A union-find decode grows clusters around the defects and resets only what it touched.
DecodeCost union_find_cost(const CodeSize& z, const FamilyParameters&) {
    return {kBytesPerItem * items(z), kBytesPerItem / 2 * items(z),
            1e-6 + 1e-9 * items(z) + 200e-9 * static_cast<double>(z.defects)};
}

/// The matching decode: every defect searches its breadth of nearest others (about 450 bytes
/// per search edge, and 0.5 to 2.5 µs, by the defect count, once the matching problem is large
/// enough for the general solver, above 40 defects), and a table of 4-byte entries between every
/// two defects.
DecodeCost blossom_cost(const CodeSize& z, const FamilyParameters&) {
    const double d = static_cast<double>(z.defects);
    // 12: the decoder's base breadth; the multiplier is the setting the decoder reads.
    const double search_edges = d * static_cast<double>(search_breadth(z.defects, 12, blossom_k_mult_setting()));
    const double per_edge = z.defects > kNarrowSearchMaxDefects ? 1e-6 : 0.2e-6;
    return {kBytesPerItem * items(z), kBytesPerItem / 2 * items(z) + 8 * d * d + 512 * search_edges,
            1e-6 + 2e-9 * items(z) + per_edge * search_edges};
}

/// The sparse decoder answers many-defect syndromes with the matching decoder after a search of
/// its own: 1.5 to 5 times the matching decode's time was measured on them.
DecodeCost sparse_blossom_cost(const CodeSize& z, const FamilyParameters& p) {
    DecodeCost c = blossom_cost(z, p);
    c.seconds *= 2;
    return c;
}

/// The network-weighted matching: features and messages per pair of neighbouring checks, and
/// searches over weights rather than hop counts.
DecodeCost hybrid_cost(const CodeSize& z, const FamilyParameters& p) {
    DecodeCost c = blossom_cost(z, p);
    const double pairs = static_cast<double>(z.check_pairs);
    c.build_bytes += 4096 * pairs;
    c.decode_bytes += 8192 * pairs;
    c.seconds = 8 * c.seconds + 30e-6 * pairs;
    return c;
}

/// Belief propagation (50 iterations over the entries), then OSD: a GF(2) elimination of the
/// packed m × n system, kept with its copy, and the combination sweep.
DecodeCost bposd_cost(const CodeSize& z, const FamilyParameters& p) {
    const double m = static_cast<double>(z.n_checks), n = static_cast<double>(z.n_qubits);
    const double words = std::floor(n / 64) + 1;
    const double plan_columns = static_cast<double>(osd_sweep_plan(z.n_qubits, p.osd_order).candidates);
    return {kBytesPerItem * items(z),
            kBytesPerItem / 2 * items(z) + 2 * 8 * m * words + 8 * words * (plan_columns + 10),
            kSecondsPerItem * items(z) + 50 * 20e-9 * static_cast<double>(z.entries) +
                0.1e-9 * m * words * std::min(m, n) + osd_sweep_seconds(z, p.osd_order)};
}

/// Union-find first; a correction it declines goes to the matching decoder.
DecodeCost cascade_cost(const CodeSize& z, const FamilyParameters& p) {
    const DecodeCost uf = union_find_cost(z, p), matching = blossom_cost(z, p);
    return {uf.build_bytes + matching.build_bytes, std::max(uf.decode_bytes, matching.decode_bytes),
            uf.seconds + matching.seconds};
}

/// The backend it chooses: BP-OSD for a qLDPC code, else union-find or matching (the dearer).
DecodeCost auto_cost(const CodeSize& z, const FamilyParameters& p) {
    if (p.is_qldpc) {
        FamilyParameters order_zero = p;
        order_zero.osd_order = 0;
        return bposd_cost(z, order_zero);
    }
    return blossom_cost(z, p);
}

}  // namespace family_builders

double osd_sweep_seconds(const CodeSize& size, Count osd_order) {
    if (osd_order == 0) return 0;
    const OsdSweepPlan plan = osd_sweep_plan(size.n_qubits, osd_order);
    // Subsets of 1 .. max_size of the candidates, each an XOR of the packed columns and a weight.
    double subsets = 0, choose = 1;
    const double candidates = static_cast<double>(plan.candidates);
    for (Count k = 1; k <= plan.max_size && static_cast<double>(k) <= candidates; ++k) {
        choose = choose * (candidates - static_cast<double>(k) + 1) / static_cast<double>(k);
        subsets += choose;
    }
    return subsets * (std::floor(static_cast<double>(size.n_qubits) / 64) + 1 + 8) * 1e-9;
}

}  // namespace tarvex
