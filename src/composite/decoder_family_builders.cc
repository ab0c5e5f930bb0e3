#include "composite/decoder_family_builders.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bp/bp_iterations.h"
#include "bp/osd.h"
#include "composite/auto_decoder.h"
#include "composite/cascade_decoder.h"
#include "composite/hybrid_decoder.h"
#include "composite/lookup_table.h"
#include "core/env.h"
#include "core/matching_weight.h"
#include "core/pool.h"
#include "matching/blossom.h"
#include "matching/blossom_scratch.h"
#include "matching/blossom_search.h"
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

// The cost models. Measured with bench/family_costs (one build and one decode in a process of
// their own: the decoder's resident bytes, the decode's peak resident bytes above them, and
// processor time on one core, the mean of repeated decodes) on chains, planar and toric codes
// with 1-50 % of the checks lit up to some 13,000 defects, and on codes of up to 600,000 checks
// with a few defects; then given a margin. They describe the present implementations and must
// follow them when those change.

/// Bytes per check, qubit and index of a built decoder (its graph or matrix rows, the copies of
/// the checks) and of a decode's work areas, which grow to the code's size.
constexpr double kBytesPerItem = 64;
/// Seconds per item of a pass over the whole code.
constexpr double kSecondsPerItem = 60e-9;

double items(const CodeSize& z) {
    return static_cast<double>(z.n_checks) + static_cast<double>(z.n_qubits) + static_cast<double>(z.entries);
}

/// What a matching decoder's build and its first decode on a thread touch besides what grows
/// with the code (about 0.4 MB), and the hop-count table of a graph small enough for one
/// (HopTable::kMaxNodes nodes at most: 4 bytes per pair of nodes, up to 2.1 MB), which the
/// build makes and the decode reads its defects' P × P entries of.
constexpr double kMatchingFixedBytes = 3.0 * (1 << 20);

/// Bytes per edge of the matching graph (a pair of checks that share a qubit) that the blossom
/// decoder keeps: the edge in the rows of both its checks (16 bytes each), in its list of check
/// pairs (8) and in the neighbour lists of both (4 each), with a margin. A qubit in d checks makes
/// d (d - 1) / 2 of them, so a code whose qubits lie in many checks makes a graph far larger than
/// the code.
constexpr double kBlossomBytesPerEdge = 56;
/// The sparse decoder's own: a step of 24 bytes in the rows of both checks and a neighbour index of
/// 4 bytes in both, with a margin, besides the blossom decoder it holds.
constexpr double kSparseBytesPerEdge = 64;

double edges(const CodeSize& z) { return static_cast<double>(z.check_pairs); }

/// The GF(2) elimination that answers a syndrome the matching does not reproduce (a code with a
/// qubit in three or more checks, or a part without a boundary lit an odd number of times): the
/// packed system of one row of n / 64 + 1 words per check, its pivots and its solution; per pivot
/// column, up to min(m, n) of them, a pass down every row and the XOR of those that hold the
/// pivot's bit: 7 ns per row and column on a system of 3 MB, 16 ns on 12 MB, 31 ns on 50 MB, 64 ns
/// on 300 MB measured (its rows outgrow the caches), about 4 ns times the square root of its MB.
DecodeCost exact_fallback_cost(const CodeSize& z) {
    if (!z.exact_fallback) return {};
    const double m = static_cast<double>(z.n_checks), n = static_cast<double>(z.n_qubits);
    const double words = std::floor(n / 64) + 1;
    const double bytes = 8 * m * words;
    return {0, bytes + 9 * n, (10e-9 + 5e-9 * std::sqrt(bytes / (1 << 20))) * m * std::min(m, n)};
}

/// The sizes of one matching decode by the blossom decoder's rules.
struct MatchingShape {
    double nodes = 0;         ///< the checks and the boundary node
    double defects = 0;       ///< P
    double breadth = 0;       ///< k, the nearest defects each search keeps
    double search_edges = 0;  ///< P · k: what the searches find, the problem's edges at most
    bool searched = false;    ///< the defects' searches run (no hop table to read instead)
    bool narrow = true;       ///< at most 40 defects: the exact matcher of small problems, paths kept
};

/// `weighted`: the decoder's weights are set for the decode (no hop table is read then);
/// `k_mult`: the breadth multiplier of its searches.
MatchingShape matching_shape(const CodeSize& z, bool weighted, double k_mult) {
    MatchingShape m;
    m.nodes = static_cast<double>(z.n_checks) + 1;
    m.defects = static_cast<double>(z.defects);
    m.breadth = static_cast<double>(search_breadth(z.defects, 12, k_mult));  // 12: the base breadth
    m.search_edges = m.defects * m.breadth;
    m.searched = z.defects > 0 && (weighted || z.n_checks + 1 > HopTable::kMaxNodes);
    m.narrow = z.defects <= kOwnMatcherMaxDefects;
    return m;
}

/// Nodes the defects' searches pass over: each stops at its k-th nearest defect, so on these
/// codes a node lies within reach of about k + 1 of them (every one with k + 1 = P).
double search_visits(const MatchingShape& m) { return m.searched ? (m.breadth + 1) * m.nodes : 0; }

/// Row entries the searches read beyond the few per node that a visit covers, where checks have
/// many neighbours (qubits in many checks): every row read by about k + 1 searches and the
/// longest by every search (every row by every search at most), the searches of the matched
/// pairs' paths half as much again (about 1 ns an entry over hop counts, 10 ns over weights).
double search_row_reads(const MatchingShape& m, const CodeSize& z) {
    if (!m.searched) return 0;
    const double rows = 2 * edges(z);
    const double reads =
        std::min(m.defects * rows, (m.breadth + 1) * rows + m.defects * static_cast<double>(z.largest_row));
    return std::max(0.0, 1.5 * reads - 4 * search_visits(m));
}

/// The blossom decode. Its decoder: the matching graph and the union-find fallback. Its decode
/// holds, at its peak (the matching problem's solver):
///  - the marks of a search per node, for every thread that searches (the pool's threads too,
///    from 24 defects up, where the searches may go to the pool; their areas stay with them);
///  - up to 40 defects, the path of every find: on a chain of n nodes, about k (k + 1) / 2 · n
///    qubits at most, in lists that grow by doubling;
///  - above that, per search edge (found defect): the find, the problem's edge and its sorted
///    copy, the solver's edge with its tables and event heap, all in lists that grow by doubling
///    (110-165 bytes measured).
/// Its seconds: the searches' visits (up to 85 ns a node while they keep paths, 10-30 ns when
/// they count hops on compact lists above 40 defects), and per search edge the edges, their sort
/// and the solver, whose trees spread farther the more defects there are: up to 0.8 µs per edge
/// on planar and toric codes with 5,000 defects and 3.8 µs with 10,000-13,000 (0.1-0.2 µs on
/// chains).
/// Where the matching may not reproduce the syndrome (exact_fallback), its candidates may hold no
/// perfect matching either: the defects left free then search the whole graph, and on a code where
/// every defect lies near every other (a check with a neighbour in every other) that joins every
/// pair of defects: up to P (P - 1) / 2 pairs, each kept in the edge lists and the matcher's tables
/// (about 100 bytes and 1.5-3 µs a pair at most).
/// With `blossom_itself`, the blossom decoder's matching graph, those pairs and the GF(2)
/// elimination that answers a syndrome the matching does not reproduce; without, the sparse
/// decoder's own decode in the blossom decode's shape (its blossom decoder, counted apart, holds
/// the graph and runs the rest).
DecodeCost blossom_decode_cost(const CodeSize& z, bool weighted, double k_mult, bool blossom_itself) {
    const MatchingShape m = matching_shape(z, weighted, k_mult);
    const double searchers =
        z.defects >= 24 ? static_cast<double>(std::max(pool_concurrency(), blossom_intra_threads_setting())) + 1 : 1;
    const double paths = m.narrow && z.defects >= 2 ? 4 * m.breadth * (m.breadth + 1) * m.nodes : 0;
    const double per_visit = m.narrow ? 100e-9 : 40e-9;
    const double per_edge = m.narrow ? 0.2e-6 : 1e-6 * std::max(1.0, m.defects / 2500);
    const DecodeCost fallback = blossom_itself ? exact_fallback_cost(z) : DecodeCost{};
    const double walk_pairs = blossom_itself && z.exact_fallback && !m.narrow ? m.defects * (m.defects - 1) / 2 : 0;
    return {kMatchingFixedBytes + kBytesPerItem * items(z) + kBlossomBytesPerEdge * edges(z) * (blossom_itself ? 1 : 0),
            kMatchingFixedBytes + kBytesPerItem / 2 * items(z) + 32 * m.nodes * searchers + paths +
                256 * m.search_edges + 160 * walk_pairs + fallback.decode_bytes,
            1e-6 + 2e-9 * items(z) + per_visit * search_visits(m) + (weighted ? 10e-9 : 1e-9) * search_row_reads(m, z) +
                per_edge * m.search_edges + 5e-6 * walk_pairs + fallback.seconds};
}

/// The sparse decoder: its own graph and hop table besides the blossom decoder it holds, and a
/// decode of its own (the blossom decode's shape at the breadth multiplier 2, and up to 40
/// defects a problem of every pair: one search over the whole graph from each defect where no
/// hop table serves, up to 250 ns a node) that hands many-defect syndromes to the blossom
/// decoder afterwards, so that the work areas of both are held at once. Defects in more than one
/// part of the code make a problem of every pair at any count: its P (P - 1) / 2 candidates and
/// edges, and the exact matcher's tables of (2P + 1)² records and more (about 150 bytes per P²
/// measured), solved in about P³ ns. So may a code whose qubits lie in three or more checks,
/// where the nearest pairs leave no perfect matching.
DecodeCost sparse_decode_cost(const CodeSize& z, bool weighted) {
    const DecodeCost own = blossom_decode_cost(z, weighted, 2.0, false);
    const DecodeCost inner = blossom_decode_cost(z, weighted, blossom_k_mult_setting(), true);
    const MatchingShape m = matching_shape(z, weighted, 2.0);
    const bool every_pair = m.narrow || z.defects_apart || z.exact_fallback;
    const double pair_searches = every_pair && m.searched ? 250e-9 * m.defects * m.nodes : 0;
    const double pair_bytes = every_pair && !m.narrow ? 150 * m.defects * m.defects : 0;
    const double pair_seconds = every_pair && !m.narrow ? 1e-9 * m.defects * m.defects * m.defects : 0;
    // Its own searches of paths weigh every step.
    const double weighed_reads = 10e-9 * search_row_reads(m, z);
    return {own.build_bytes + inner.build_bytes + kSparseBytesPerEdge * edges(z),
            own.decode_bytes + inner.decode_bytes + pair_bytes,
            own.seconds + inner.seconds + pair_searches + pair_seconds + weighed_reads};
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

/// A union-find decode's work area, grown to the code's size by a thread's first decode: up to 35
/// bytes per item counted by the memory meter (chains and a check of every qubit; 27 on tori), with
/// a margin. A decode that holds more than its reservation is stopped at its next growth round.
constexpr double kUnionFindScratchBytesPerItem = 42;

/// A union-find decode grows clusters around the defects and resets only what it touched.
DecodeCost union_find_cost(const CodeSize& z, const FamilyParameters&) {
    return {kBytesPerItem * items(z), kUnionFindScratchBytesPerItem * items(z),
            1e-6 + 1e-9 * items(z) + 200e-9 * static_cast<double>(z.defects)};
}

DecodeCost blossom_cost(const CodeSize& z, const FamilyParameters&) {
    return blossom_decode_cost(z, false, blossom_k_mult_setting(), true);
}

DecodeCost sparse_blossom_cost(const CodeSize& z, const FamilyParameters&) { return sparse_decode_cost(z, false); }

/// The network-weighted matching: the sparse decode over the weights the network gives for the
/// syndrome (searches over weights, no hop table), and the network's features and messages per
/// pair of neighbouring checks (5 KB and 5-8 µs measured per pair), kept by the decoder from its
/// first decode on.
DecodeCost hybrid_cost(const CodeSize& z, const FamilyParameters&) {
    DecodeCost c = sparse_decode_cost(z, true);
    const double pairs = static_cast<double>(z.check_pairs);
    c.build_bytes += 8192 * pairs;
    c.decode_bytes += 8192 * pairs;
    c.seconds += 15e-6 * pairs;
    return c;
}

/// Belief propagation (50 iterations over the entries), then OSD: a GF(2) elimination of the
/// packed m × n system, kept with its copy, and the combination sweep. The first decode of the
/// process by the exact schedule builds the table of φ (512 KB), kept for the process.
DecodeCost bposd_cost(const CodeSize& z, const FamilyParameters& p) {
    const double m = static_cast<double>(z.n_checks), n = static_cast<double>(z.n_qubits);
    const double words = std::floor(n / 64) + 1;
    const double plan_columns = static_cast<double>(osd_sweep_plan(z.n_qubits, p.osd_order).candidates);
    const double phi_table = p.bp_method == BpMethod::kExact && !phi_table_built() ? sizeof(PhiTable) : 0;
    return {kBytesPerItem * items(z) + phi_table,
            kBytesPerItem / 2 * items(z) + 2 * 8 * m * words + 8 * words * (plan_columns + 10),
            kSecondsPerItem * items(z) + 50 * 20e-9 * static_cast<double>(z.entries) +
                0.1e-9 * m * words * std::min(m, n) + osd_sweep_seconds(z, p.osd_order)};
}

/// Union-find first, its correction's syndrome and weight checked; a correction it declines goes
/// to the blossom decoder, while the union-find work area is held. Where the defects lie far
/// apart the prefilter's clusters grow over much of the code (up to 40 ns per item measured).
DecodeCost cascade_cost(const CodeSize& z, const FamilyParameters& p) {
    const DecodeCost uf = union_find_cost(z, p), matching = blossom_cost(z, p);
    return {uf.build_bytes + matching.build_bytes, uf.decode_bytes + matching.decode_bytes,
            uf.seconds + 40e-9 * items(z) + matching.seconds};
}

/// The backend it chooses: BP-OSD for a qLDPC code, else union-find, blossom or sparse blossom;
/// the sparse decoder's estimate covers each of the three.
DecodeCost auto_cost(const CodeSize& z, const FamilyParameters& p) {
    if (p.is_qldpc) {
        FamilyParameters order_zero = p;
        order_zero.osd_order = 0;
        return bposd_cost(z, order_zero);
    }
    return sparse_blossom_cost(z, p);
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
