/*
 * Decodes a syndrome by minimum-weight matching of its defect checks over integer step costs on a
 * check graph, where two checks are neighbours when they share a qubit. The constructor builds
 * that graph from the check list, together with its connected parts, an optional hop table and an
 * inner blossom decoder of the same code. Each decode runs `sparse_decode_into`: it finds the
 * defects, builds and solves a small or large matching problem, flips the matched paths and
 * verifies the result, handing the syndrome to the inner decoder whenever a step fails. Weighted
 * calls install their weights on the decoder for one call and clear them afterwards. A separate
 * radix-queue search reports the nearest pairs of defects on the same graph.
 */
#include "matching/sparse_blossom.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "core/errors.h"
#include "core/memory.h"
#include "core/stage_decoder.h"
#include "core/work_area.h"
#include "matching/blossom_search.h"
#include "matching/check_search.h"
#include "matching/matching_counters.h"
#include "matching/mwpm.h"
#include "matching/sparse_check.h"
#include "matching/sparse_paths.h"
#include "matching/sparse_problem.h"
#include "matching/sparse_scratch.h"
#include "matching/sparse_solver.h"

namespace tarvex {

// ---------------------------------------------------------------------------------------
// Construction and costs

SparseBlossomDecoder sparse_blossom_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                std::optional<std::vector<double>> edge_weights) {
    SparseBlossomDecoder d;
    d.n_checks = check_to_qubits.size();
    // The span is one past the largest qubit id, and 1 for an empty list; for example ids {0, 3,
    // 5} give 6. It is used only when no qubit count is given.
    const Count span = check_to_qubits.ids.empty()
                           ? 1
                           : Count{*std::max_element(check_to_qubits.ids.begin(), check_to_qubits.ids.end())} + 1;
    d.n_qubits = n_qubits ? *n_qubits : span;
    // The weights here and the inner decoder's hold a double per qubit each.
    require_allocatable(d.n_qubits, 2 * sizeof(double));

    // (qubit, check) memberships, grouped by qubit in ascending order, each group in check order.
    struct Membership {
        Index qubit;
        std::uint64_t check;
    };
    std::vector<Membership> memberships;
    memberships.reserve(check_to_qubits.ids.size());
    // Memberships are pushed in check order, so the stable sort keeps each qubit's checks in
    // ascending check order, which the neighbour lists and the pairs_only test rely on.
    for (std::size_t c = 0; c < d.n_checks; ++c)
        for (Index q : check_to_qubits[c]) memberships.push_back({q, c});
    std::stable_sort(memberships.begin(), memberships.end(),
                     [](const Membership& a, const Membership& b) { return a.qubit < b.qubit; });

    d.boundary_checks.assign(d.n_checks, 0);
    std::vector<std::uint64_t> row_length(d.n_checks, 0);
    // For each qubit group of size g, a qubit in one check marks that check as a boundary.
    // Otherwise each of its g checks gains g-1 entries; a qubit in checks 2, 5 and 7 adds two
    // entries to each of them. Groups come in ascending qubit order, so edge_qubits stays sorted
    // for the later binary search.
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        if (b - a == 1) {
            d.boundary_checks[memberships[a].check] = 1;
        } else {
            for (std::size_t i = a; i < b; ++i) row_length[memberships[i].check] += b - a - 1;
            d.edge_qubits.push_back(memberships[a].qubit);
        }
        a = b;
    }
    d.offsets.assign(d.n_checks + 1, 0);
    // Prefix sums of the row lengths: lengths {2, 1, 1} give offsets {0, 2, 3, 4}, so check c's
    // row is entries[offsets[c] .. offsets[c+1]).
    for (std::size_t c = 0; c < d.n_checks; ++c) d.offsets[c + 1] = d.offsets[c] + row_length[c];
    d.entries.resize(d.offsets[d.n_checks]);
    // One write cursor per check, starting at its row start. The second pass writes both
    // directions of every pair, exactly filling the lengths counted above.
    std::vector<std::uint64_t> cursor(d.offsets.begin(), d.offsets.end() - 1);
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        const Index q = memberships[a].qubit;
        // The mask keeps only qubit mod 64, so qubits 3 and 67 set the same bit.
        const std::uint64_t mask = std::uint64_t{1} << (q % 64);
        for (std::size_t i = a; i < b; ++i) {
            for (std::size_t j = i + 1; j < b; ++j) {
                d.entries[cursor[memberships[i].check]++] = {memberships[j].check, mask, 1, q};
                d.entries[cursor[memberships[j].check]++] = {memberships[i].check, mask, 1, q};
            }
        }
        a = b;
    }

    // Constructor weights become 1000 / w, and the cost rule later divides the scale (also 1000)
    // by that. For example w = 4 is stored as 250 and gives a step cost of 1000 / 250 = 4. Values
    // past n_qubits, non-finite values and non-positive values stay unset (-1.0).
    d.weights.assign(d.n_qubits, -1.0);
    d.weights_unset = true;
    if (edge_weights) {
        const std::size_t n = std::min<std::size_t>(edge_weights->size(), d.n_qubits);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = (*edge_weights)[i];
            if (std::isfinite(w) && w > 0) {
                d.weights[i] = 1000.0 / w;
                d.weights_unset = false;
            }
        }
    }
    // Every qubit below n_qubits, in at most two checks, listed once in each.
    d.pairs_only = true;
    // Any qubit id at or above n_qubits, any qubit in more than two memberships, or any qubit
    // listed twice in one check clears pairs_only. The duplicate shows up as two adjacent equal
    // checks because each group is in check order.
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        const bool repeated = b - a == 2 && memberships[a].check == memberships[a + 1].check;
        if (memberships[a].qubit >= d.n_qubits || b - a > 2 || repeated) d.pairs_only = false;
        a = b;
    }
    // Adapter that gives hop_table_of and neighbour_lists_of each neighbouring check index of a
    // check.
    auto for_each_neighbour = [&](auto c, auto&& visit) {
        for (const NeighbourEntry& e : d.neighbours(c)) visit(static_cast<std::uint32_t>(e.check));
    };
    // The hop table is built only up to kMaxNodes checks; otherwise `hops` stays null and decodes
    // search instead.
    if (d.n_checks <= HopTable::kMaxNodes) {
        d.hops = std::make_shared<const HopTable>(hop_table_of(d.n_checks, for_each_neighbour));
    }
    d.check_rows = neighbour_lists_of(d.n_checks, for_each_neighbour, d.entries.size());
    // A breadth-first labelling of connected parts, where max uint32 means not yet reached. The
    // outer loop ascends, so each part is labelled with its least check.
    d.part.assign(d.n_checks, std::numeric_limits<std::uint32_t>::max());
    std::vector<std::uint32_t> queue;
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        if (d.part[c] != std::numeric_limits<std::uint32_t>::max()) continue;
        d.part[c] = static_cast<std::uint32_t>(c);
        queue.assign(1, static_cast<std::uint32_t>(c));
        for (std::size_t head = 0; head < queue.size(); ++head) {
            for (const NeighbourEntry& e : d.neighbours(queue[head])) {
                if (d.part[e.check] != std::numeric_limits<std::uint32_t>::max()) continue;
                d.part[e.check] = static_cast<std::uint32_t>(c);
                queue.push_back(static_cast<std::uint32_t>(e.check));
            }
        }
    }
    // `inner` gets a copy because check_to_qubits is moved into `d` next. edge_weights, already
    // read above, is moved to the inner decoder.
    CheckList copy = check_to_qubits;
    d.inner = blossom_decoder_new(std::move(copy), d.n_qubits, std::move(edge_weights));
    d.check_to_qubits = std::move(check_to_qubits);
    // The same 1000 as the constructor's numerator, so a constructor weight w costs about w per
    // step.
    d.weight_scale = 1000.0;
    return d;
}

// Cost of a step. An unset weight (negative or NaN, since NaN fails w >= 0) or a qubit past the
// weight list gives base_cost. w = 0 gives 100000. Otherwise scale / w is clamped into uint32
// range before the cast and truncated: with scale 1000, w = 3 gives 333, w = 2000 gives 0.5, then
// 0, then 1, and w = 0.001 gives 1e6, capped at 100000.
std::uint32_t edge_cost(const NeighbourEntry& entry, std::span<const double> weights, double weight_scale) {
    if (entry.qubit < weights.size()) {
        const double w = weights[entry.qubit];
        if (w >= 0) {
            if (w == 0) return 100000;
            double x = weight_scale / w;
            x = std::max(0.0, x);
            x = std::min(4294967295.0, x);
            const auto t = static_cast<std::uint32_t>(x);
            return t == 0 ? 1 : std::min<std::uint32_t>(t, 100000);
        }
    }
    return entry.base_cost;
}

void set_sparse_weight_scale(SparseBlossomDecoder& d, double scale) {
    // Zero, negative values, NaN (all comparisons false) and +inf leave the scale unchanged.
    if (scale > 0 && scale < std::numeric_limits<double>::infinity()) d.weight_scale = scale;
}

// ---------------------------------------------------------------------------------------
// Decode

namespace {

// Tag type that selects this decoder's per-thread scratch slot in with_thread_area.
struct SparseScratchTag;

/// One decode, its stages one after the other. Counts itself in decode_count, or in *uncounted
/// for the caller to add to it later (a batch piece adds its count once, sparing an atomic
/// operation per shot). With `problem` given, stops after the matching problem and leaves there
/// the vertex count and edges the matcher gets (no vertices when the inner decoder would answer
/// without a matching; every pair the matcher got, once matched, for a large problem), counting
/// nothing; with `weight` given too, the weight of the matching without the extra vertex's edge.
void sparse_decode_into(const SparseBlossomDecoder& d, std::span<const Byte> syndrome, SparseScratch& s,
                        std::span<Byte> correction, Count* uncounted = nullptr,
                        std::pair<std::size_t, std::vector<MatchingEdge>*>* problem = nullptr, bool zeroed = false,
                        std::optional<std::int64_t>* weight = nullptr) {
    // Checked before any counting, so a syndrome of the wrong length is never counted as a decode.
    if (syndrome.size() != d.n_checks) {
        throw InternalError("syndrome length " + std::to_string(syndrome.size()) + " != n_checks " +
                            std::to_string(d.n_checks));
    }
    // In problem mode the outputs are cleared first, so an early return leaves 0 vertices and no
    // edges.
    if (problem != nullptr) {
        problem->first = 0;
        problem->second->clear();
    } else if (uncounted != nullptr) {
        ++*uncounted;
    } else {
        d.decode_count.increment();
    }
    // Batch callers zero their rows once and pass zeroed = true.
    if (!zeroed) std::fill(correction.begin(), correction.end(), Byte{0});
    std::vector<std::uint32_t>& defect_checks = s.defect_checks;
    // The returned flag is passed on to sparse_correction_holds. No defects means the all-zero
    // correction stands.
    const bool clean = find_defects(syndrome, defect_checks);
    if (defect_checks.empty()) return;
    s.defects.assign(defect_checks.begin(), defect_checks.end());

    // In problem mode this does nothing. Otherwise it counts the fallback both globally and per
    // decoder, then decodes with the inner decoder.
    auto fall_back = [&] {
        if (problem != nullptr) return;
        ++matching_counters().fallbacks;
        d.fallback_count.increment();
        if (d.call_weights) {
            // The call's weights, as the step costs the sparse decode reads from them, on the inner
            // decoder's graph: a qubit without a weight costs a step of 1.
            std::vector<double>& costs = s.inner_costs;
            // Per-qubit costs use the same rule as the sparse steps. They are written into a
            // scratch copy of the inner graph, so d.inner.graph is never reweighted.
            costs.assign(d.inner.n_qubits, 1.0);
            for (Index q = 0; q < costs.size() && q < d.weights.size(); ++q)
                costs[q] = edge_cost(NeighbourEntry{0, 0, 1, q}, d.weights, d.weight_scale);
            s.inner_graph = d.inner.graph;
            blossom_graph_set_weights(s.inner_graph, costs);
            blossom_decode_into(d.inner, s.inner_graph, syndrome, correction);
            return;
        }
        DecoderTraits<BlossomDecoder>::WorkArea area;
        DecoderTraits<BlossomDecoder>::decode(d.inner, syndrome, area, correction);
    };

    // Paths flip the parities of the two defects they join (pairs_only): an odd number of
    // defects always leaves one unexplained, so the check fails and the inner decoder answers;
    // it gets the syndrome at once, without the pairs, matching and paths that would be dropped.
    if (d.pairs_only && s.defects.size() % 2 == 1) return fall_back();

    // Searches run only where there is no hop table to read (or a weight is set).
    const bool hop_costs = d.hops && d.hops->n == d.n_checks && d.weights_unset;
    LazyCheckSearch search(d);
    static_assert(kNoDefect == -1, "DefectMarks leaves -1 on the checks without a defect");
    // Large problems mark each defect's position in s.defect_at; the optional keeps those marks
    // alive for the rest of the decode.
    std::optional<DefectMarks<std::uint64_t>> index;
    SparseStage stage = SparseStage::kNotLarge;
    if (s.defects.size() > kLargeSparseProblem) {
        index.emplace(s.defect_at, std::span<const std::uint64_t>(s.defects), d.n_checks);
        // build_large_problem may return kNotLarge, and then the small problem is built below
        // instead.
        stage = build_large_problem(d, s, search);
    }
    const bool large = stage != SparseStage::kNotLarge;
    if (!large) stage = build_small_problem(d, s, hop_costs, search);
    if (stage == SparseStage::kFallBack) return fall_back();

    if (problem != nullptr) {
        // For a large problem the edges are read only after solving, so they are the matched
        // pairs. The vertex count includes the extra vertex when there is one.
        if (large) solve_large_problem(d, s, hop_costs, search);
        problem->first = s.n_vertices + (s.extra ? 1 : 0);
        problem->second->assign(s.edges.begin(), s.edges.end());
        if (weight == nullptr) return;
        if (!large) solve_small_problem(s);
        *weight = sparse_matching_weight_of(s);
        return;
    }
    MatchingCounters& count = matching_counters();
    ++count.shots;
    if (large) {
        ++count.external_matcher;
        solve_large_problem(d, s, hop_costs, search);
    } else {
        ++count.own_matcher;
        solve_small_problem(s);
    }
    // Every vertex needs a mate entry before paths are flipped.
    if (s.mates.size() < s.n_vertices) throw InternalError("matching result shorter than its vertices");
    // With pairs_only, a matching that leaves some defect unjoined goes to the inner decoder
    // before any path is flipped.
    if (d.pairs_only && !joins_every_defect(d, s, hop_costs, large)) return fall_back();
    flip_sparse_paths(d, s, hop_costs, search, correction);
    // The final check: a correction that does not reproduce the syndrome is replaced by the inner
    // decoder's answer.
    if (!sparse_correction_holds(d, syndrome, clean, correction)) fall_back();
}

}  // namespace

namespace {

/// Runs `run` with the pairs installed as the only weights (used raw by the cost rule), then
/// unsets every weight, constructor weights included.
template <class Run>
void with_installed_weights(SparseBlossomDecoder& d, std::span<const std::pair<Index, double>> pairs, Run&& run) {
    // All weights are cleared first, constructor weights included. weights_unset is set false even
    // for an empty pair list, so hop costs are not used during the call, and call_weights makes
    // fall_back reweight the inner graph.
    std::fill(d.weights.begin(), d.weights.end(), -1.0);
    d.weights_unset = false;
    d.call_weights = true;
    for (const auto& [q, w] : pairs) {
        // A qubit below n_qubits keeps its weight (a boundary qubit's steers the inner decoder);
        // one beyond changes a cost only on an edge: growing the list for any other (up to 2^32
        // entries) would only cost memory.
        if (q >= d.weights.size()) {
            // The binary search relies on edge_qubits being ascending. A qubit past the list that
            // lies on no edge is skipped; otherwise the list grows with -1.0 fill.
            if (!std::binary_search(d.edge_qubits.begin(), d.edge_qubits.end(), q)) continue;
            d.weights.resize(static_cast<std::size_t>(q) + 1, -1.0);
        }
        d.weights[q] = w;
    }
    // The destructor clears the weights even when `run` throws. The list keeps any size it grew
    // to.
    struct Unset {
        SparseBlossomDecoder& d;
        ~Unset() {
            std::fill(d.weights.begin(), d.weights.end(), -1.0);
            d.weights_unset = true;
            d.call_weights = false;
        }
    } unset{d};
    run();
}

}  // namespace

std::size_t detail::sparse_matching_problem(const SparseBlossomDecoder& d, std::span<const Byte> syndrome,
                                            std::vector<MatchingEdge>& edges) {
    // A throwaway correction: problem mode stops before any path is flipped.
    std::vector<Byte> correction(d.n_qubits, 0);
    std::pair<std::size_t, std::vector<MatchingEdge>*> problem{0, &edges};
    with_thread_area<SparseScratch, SparseScratchTag>(
        [&](SparseScratch& s) { sparse_decode_into(d, syndrome, s, correction, nullptr, &problem); });
    return problem.first;
}

std::optional<std::int64_t> detail::sparse_matching_weight(const SparseBlossomDecoder& d,
                                                           std::span<const Byte> syndrome) {
    std::vector<Byte> correction(d.n_qubits, 0);
    std::vector<MatchingEdge> edges;
    std::pair<std::size_t, std::vector<MatchingEdge>*> problem{0, &edges};
    std::optional<std::int64_t> weight;
    // The problem is requested too, because sparse_decode_into fills `weight` only in problem
    // mode.
    with_thread_area<SparseScratch, SparseScratchTag>(
        [&](SparseScratch& s) { sparse_decode_into(d, syndrome, s, correction, nullptr, &problem, false, &weight); });
    return weight;
}

std::optional<std::int64_t> detail::sparse_matching_weight_with_weights(
    SparseBlossomDecoder& d, std::span<const Byte> syndrome, std::span<const std::pair<Index, double>> pairs) {
    std::optional<std::int64_t> weight;
    // Weights are installed around the unweighted query, which itself counts nothing.
    with_installed_weights(d, pairs, [&] { weight = sparse_matching_weight(d, syndrome); });
    return weight;
}

std::vector<Byte> sparse_blossom_decode(const SparseBlossomDecoder& d, std::span<const Byte> syndrome) {
    std::vector<Byte> correction(d.n_qubits, 0);
    with_thread_area<SparseScratch, SparseScratchTag>(
        [&](SparseScratch& s) { sparse_decode_into(d, syndrome, s, correction); });
    return correction;
}

void DecoderTraits<SparseBlossomDecoder>::decode(const SparseBlossomDecoder& d, std::span<const Byte> syndrome,
                                                 WorkArea&, std::span<Byte> correction) {
    // A buffer of exactly n_qubits is written in place. Any other size decodes into a temporary
    // and copies what fits, leaving the rest untouched.
    if (correction.size() == d.n_qubits) {
        with_thread_area<SparseScratch, SparseScratchTag>(
            [&](SparseScratch& s) { sparse_decode_into(d, syndrome, s, correction); });
        return;
    }
    const std::vector<Byte> out = sparse_blossom_decode(d, syndrome);
    std::copy_n(out.begin(), std::min(out.size(), correction.size()), correction.begin());
}

void sparse_blossom_decode_with_weights(SparseBlossomDecoder& d, std::span<const Byte> syndrome,
                                        std::span<const std::pair<Index, double>> pairs, std::span<Byte> out) {
    // Checked before weights are installed, so a bad syndrome leaves the decoder's weights as they
    // were.
    if (syndrome.size() != d.n_checks) {
        throw InternalError("syndrome length " + std::to_string(syndrome.size()) + " != n_checks " +
                            std::to_string(d.n_checks));
    }
    with_installed_weights(d, pairs, [&] {
        const std::vector<Byte> correction = sparse_blossom_decode(d, syndrome);
        std::copy_n(correction.begin(), std::min(out.size(), correction.size()), out.begin());
    });
}

void sparse_blossom_batch_decode_into(const SparseBlossomDecoder& d, std::span<const Byte> syndromes, Count batch,
                                      std::span<Byte> corrections) {
    require_batch_rows(d.n_checks, d.n_qubits, syndromes, batch);
    // For example, batch 4 with n_qubits 10 needs at least 40 correction bytes.
    if (corrections.size() / d.n_qubits < batch) throw InternalError("index out of range: corrections of a batch");
    run_pieces(batch, 1, [&](Piece piece) {
        // Each shot counts in decode_count as a call of its own does; the piece adds them at once,
        // also when a shot throws.
        Count uncounted = 0;
        // Adds the piece's shot count when the piece ends, including by an exception from one of
        // its shots.
        struct AddCount {
            const SparseBlossomDecoder& d;
            const Count& n;
            ~AddCount() {
                if (n > 0) d.decode_count.add(n);
            }
        } add{d, uncounted};
        const std::span<Byte> rows =
            corrections.subspan(piece.begin * d.n_qubits, (piece.end - piece.begin) * d.n_qubits);
        // Rows are zeroed once here, so each shot passes zeroed = true and skips its own fill.
        std::fill(rows.begin(), rows.end(), Byte{0});
        with_thread_area<SparseScratch, SparseScratchTag>([&](SparseScratch& s) {
            for (Count i = piece.begin; i < piece.end; ++i) {
                // Shot i reads syndrome bytes [i·n_checks, (i+1)·n_checks) and writes correction
                // bytes [i·n_qubits, (i+1)·n_qubits).
                sparse_decode_into(d, syndromes.subspan(i * d.n_checks, d.n_checks), s,
                                   corrections.subspan(i * d.n_qubits, d.n_qubits), &uncounted, nullptr, true);
            }
        });
    });
}

std::vector<Byte> sparse_blossom_batch_decode(const SparseBlossomDecoder& d, std::span<const Byte> syndromes,
                                              Count batch) {
    // checked_rows_bytes sizes the batch × n_qubits output buffer.
    std::vector<Byte> out(checked_rows_bytes(batch, d.n_qubits), 0);
    sparse_blossom_batch_decode_into(d, syndromes, batch, out);
    return out;
}

std::vector<Byte> sparse_blossom_stage_decode(const SparseBlossomDecoder& d, std::span<const Byte> syndrome) {
    return stage_decode(d, syndrome);
}

void sparse_blossom_stage_decode_into(const SparseBlossomDecoder& d, std::span<const Byte> syndrome,
                                      std::span<Byte> out) {
    stage_decode_into(d, syndrome, out);
}

// ---------------------------------------------------------------------------------------
// Radix query

namespace {

// A queued search step: the path cost so far, the check reached, and the OR of the qubit bits
// along the path.
struct RadixEntry {
    std::uint32_t distance;
    std::uint64_t check;
    std::uint64_t mask;
};

/// 33 buckets keyed by the difference between an entry's distance and the last distance taken.
/// An entry stays in the bucket chosen when it was added.
class RadixQueue {
  public:
    RadixQueue() {
        for (auto& b : buckets_) b.reserve(16);
    }
    // The bucket is fixed against last_ at insertion and is not recomputed when last_ moves.
    void add(const RadixEntry& e) { buckets_[bucket(e.distance)].push_back(e); }
    /// The first entry of least distance in the lowest non-empty bucket; nothing when empty.
    std::optional<RadixEntry> take() {
        // Scans only the lowest non-empty bucket, taking its least distance; ties go to the
        // earliest added entry. Removal shifts the rest of the bucket.
        for (auto& b : buckets_) {
            if (b.empty()) continue;
            std::size_t best = 0;
            for (std::size_t i = 1; i < b.size(); ++i)
                if (b[i].distance < b[best].distance) best = i;
            const RadixEntry e = b[best];
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(best));
            last_ = e.distance;
            return e;
        }
        return std::nullopt;
    }

  private:
    // A distance at or below the last one taken goes to bucket 0; otherwise 1 + floor(log2(d -
    // last_)). With last_ = 10, d = 11 gives bucket 1 and d = 18 gives bucket 4. The largest
    // difference, 2^32 - 1, gives bucket 32, hence 33 buckets.
    std::size_t bucket(std::uint32_t d) const {
        if (d <= last_) return 0;
        return 1 + static_cast<std::size_t>(31 - __builtin_clz(d - last_));
    }
    std::vector<RadixEntry> buckets_[33];
    std::uint32_t last_ = 0;
};

}  // namespace

std::vector<RadixPair> k_nearest_via_radix(const SparseBlossomDecoder& d, std::span<const std::uint64_t> defects,
                                           std::uint64_t k) {
    std::vector<RadixPair> out;
    // No defects or k = 0 gives an empty result.
    if (defects.empty() || k == 0) return out;
    const std::set<std::uint64_t> defect_set(defects.begin(), defects.end());
    // `seen` is shared across all sources, so a pair already reported from its other end is not
    // reported again.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::vector<std::uint32_t> distance;
    for (const std::uint64_t s : defects) {
        // A source outside the check range throws here, before its search starts; `distance` is
        // reset for each source.
        check_index(s, d.n_checks, "defect");
        distance.assign(d.n_checks, kUnreached);
        distance[s] = 0;
        std::uint64_t found = 0;
        RadixQueue queue;
        queue.add({0, s, 0});
        while (auto next = queue.take()) {
            const RadixEntry e = *next;
            const std::uint64_t c = e.check;
            if (c != s) {
                // A stale entry: the check was queued again later at a lower distance.
                if (e.distance > distance[c]) continue;
                if (defect_set.count(c)) {
                    const auto pair = std::make_pair(std::min(s, c), std::max(s, c));
                    if (seen.insert(pair).second) {
                        out.push_back({pair.first, pair.second, e.distance, e.mask});
                        // Only new pairs count toward k, and reaching k stops this source's
                        // search.
                        if (++found >= k) break;
                    }
                }
            }
            for (const NeighbourEntry& n : d.neighbours(c)) {
                // The next distance is add_capped of the path cost and the step cost. A neighbour
                // is queued only when this path is strictly shorter than its best so far.
                const std::uint32_t nd = add_capped(e.distance, edge_cost(n, d.weights, d.weight_scale));
                if (nd < distance[n.check]) {
                    distance[n.check] = nd;
                    queue.add({nd, n.check, n.observable_mask | (std::uint64_t{1} << (n.qubit % 64)) | e.mask});
                }
            }
        }
    }
    // The stable sort keeps discovery order among pairs at equal distance.
    std::stable_sort(out.begin(), out.end(),
                     [](const RadixPair& a, const RadixPair& b) { return a.distance < b.distance; });
    return out;
}

}  // namespace tarvex
