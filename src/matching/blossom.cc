#include "matching/blossom.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "core/cancellation.h"
#include "core/env.h"
#include "core/least_member_sets.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/stage_decoder.h"
#include "core/text_format.h"
#include "core/thread_room.h"
#include "core/work_area.h"
#include "matching/blossom_check.h"
#include "matching/blossom_paths.h"
#include "matching/blossom_problem.h"
#include "matching/blossom_scratch.h"
#include "matching/blossom_solver.h"
#include "matching/intra_pool.h"
#include "matching/matching_counters.h"

namespace tarvex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUniformTolerance = 1e-12;

/// The tolerance within which a graph's weights count as equal: 1e-12 in the graph's unit where
/// its weights are multiplied into it (heaviest weight below 1), so that weights equal within a
/// part in about 10^12 of the heaviest count as equal at any scale; 1e-12 as given otherwise.
double uniform_tolerance(int shift) { return shift < 0 ? std::ldexp(kUniformTolerance, shift) : kUniformTolerance; }

/// Whether every weight it sees equals the first it saw within the tolerance of a graph's unit
/// (uniform_tolerance; NaN never differs).
class UniformWeights {
  public:
    explicit UniformWeights(int unit_shift) : tolerance_(uniform_tolerance(unit_shift)) {}
    void see(double w) {
        if (!seen_) {
            reference_ = w;
            seen_ = true;
        } else if (std::abs(w - reference_) > tolerance_) {
            uniform_ = false;
        }
    }
    bool uniform() const { return uniform_; }

  private:
    double tolerance_;
    double reference_ = 0;
    bool seen_ = false;
    bool uniform_ = true;
};

/// The weight an edge carries in the searches: the qubit's weight, in the graph's unit (divided by
/// 2^shift), in whole matcher steps, so that path lengths turn into matcher weights without a
/// rounding of their own (see matching_step_weight). Decoding is defined for weights of 0 or more,
/// +inf and NaN (an edge that never relaxes); a negative weight, which the constructor stores
/// without complaint, counts as 0 there, since a negative cycle would let a shortest-path search
/// relax forever and leave a predecessor chain without end.
double search_weight(double w, int shift) { return w < 0 ? 0.0 : matching_step_weight(w, shift); }

/// The heavier of `largest` and w where w is a finite weight (NaN, ±inf and negatives leave it).
double heavier_finite(double largest, double w) { return std::isfinite(w) && w > largest ? w : largest; }

// ---------------------------------------------------------------------------------------
// Boundary tree

void compute_boundary_tree(MatchingGraph& g) {
    const std::size_t n = g.n_checks() + 1;
    const auto boundary = static_cast<std::uint32_t>(g.n_checks());
    BoundaryTree& t = g.boundary_tree;
    t.distance.assign(n, kInf);
    t.predecessor.assign(n, kNoNode);
    t.qubit.assign(n, kNoQubit);
    t.distance[boundary] = 0.0;
    const GraphRows rows = g.rows();
    if (g.uniform) {
        std::vector<std::uint32_t> queue{boundary};
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t o = queue[head];
            for (const GraphEntry& e : rows.row(o)) {
                if (t.distance[e.neighbour] != kInf) continue;
                t.distance[e.neighbour] = t.distance[o] + 1.0;
                t.predecessor[e.neighbour] = o;
                t.qubit[e.neighbour] = e.qubit;
                queue.push_back(e.neighbour);
            }
        }
        return;
    }
    DistanceHeap heap;
    heap.push({0.0, boundary});
    while (!heap.empty()) {
        const DistanceHeap::Item item = heap.pop();
        if (item.distance > t.distance[item.node] + 1e-12) continue;
        for (const GraphEntry& e : rows.row(item.node)) {
            const double reach = e.weight + item.distance;
            if (t.distance[e.neighbour] - 1e-12 > reach) {
                t.distance[e.neighbour] = reach;
                t.predecessor[e.neighbour] = item.node;
                t.qubit[e.neighbour] = e.qubit;
                heap.push({reach, e.neighbour});
            }
        }
    }
}

/// The decoder's own pool that TARVEX_BLOSSOM_INTRA_THREADS asks for, if any. When the system
/// cannot start that many threads the decoder searches on the shared pool, and the first such
/// decoder of the process says so on standard error (as an unusable TARVEX_NUM_THREADS does).
std::shared_ptr<IntraPool> own_pool_of_setting() {
    const std::size_t threads = blossom_intra_threads_setting();
    if (threads == 0) return nullptr;
    OwnPoolStart start = start_own_pool(threads, thread_room(), IntraPool::system_starter());
    static std::atomic<bool> warned{false};
    if (!start.pool && !warned.exchange(true)) {
        std::fprintf(stderr,
                     "tarvex_decoder_v3: ignoring TARVEX_BLOSSOM_INTRA_THREADS=%zu: %s; BlossomDecoder searches on the "
                     "shared pool instead\n",
                     threads, start.refusal.c_str());
    }
    return std::move(start.pool);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and reweighting

BlossomDecoder blossom_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                   std::optional<std::vector<double>> edge_weights) {
    BlossomDecoder d;
    d.n_checks = check_to_qubits.size();
    if (n_qubits) {
        d.n_qubits = *n_qubits;
    } else if (check_to_qubits.ids.empty()) {
        d.n_qubits = 1;
    } else {
        // 1 + the largest index, in 32-bit arithmetic.
        const Index largest = *std::max_element(check_to_qubits.ids.begin(), check_to_qubits.ids.end());
        d.n_qubits = static_cast<Index>(largest + 1u);
    }
    if (edge_weights) d.edge_weights = std::move(*edge_weights);
    if (d.edge_weights.size() < d.n_qubits) {
        require_allocatable(d.n_qubits, sizeof(double));
        d.edge_weights.resize(d.n_qubits, 1.0);
    }

    // (qubit, check) memberships below n_qubits, grouped by qubit in ascending order, each
    // group in check order (a repeated index lists its check again).
    struct Membership {
        Index qubit;
        std::uint32_t check;
    };
    std::vector<Membership> memberships;
    memberships.reserve(check_to_qubits.ids.size());
    if (d.n_checks >= kNoNode) throw std::bad_alloc();  // node ids, boundary included, are 32-bit
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        for (Index q : check_to_qubits[c])
            if (q < d.n_qubits) memberships.push_back({q, static_cast<std::uint32_t>(c)});
    }
    std::stable_sort(memberships.begin(), memberships.end(),
                     [](const Membership& a, const Membership& b) { return a.qubit < b.qubit; });
    // A build whose owner gave up stops between its passes and within the pairs of a qubit in many
    // checks (its d (d - 1) / 2 pairs may number millions); it owns everything it made so far.
    cancellation_point();

    MatchingGraph& g = d.graph;
    g.boundary_qubits.assign(d.n_checks, {});
    std::vector<double> best_weight(d.n_checks, kInf);
    std::vector<Index> best_qubit(d.n_checks, kNoQubit);
    // Pass 1: row lengths, boundary candidates and boundary qubits, and the heaviest weight of a
    // qubit in two checks or more.
    std::vector<std::uint64_t> row_length(d.n_checks + 1, 0);
    std::uint64_t pairs = 0;
    double largest = 0;
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        const Index q = memberships[a].qubit;
        const std::size_t size = b - a;
        pairs += std::uint64_t{size} * (size - 1) / 2;
        if (size == 1) {
            const std::uint32_t c = memberships[a].check;
            g.boundary_qubits[c].push_back(q);
            if (d.edge_weights[q] < best_weight[c]) {
                best_weight[c] = d.edge_weights[q];
                best_qubit[c] = q;
            }
        } else {
            for (std::size_t i = a; i < b; ++i) row_length[memberships[i].check] += size - 1;
            largest = heavier_finite(largest, d.edge_weights[q]);
        }
        a = b;
    }
    if (d.n_checks == 0) throw InternalError("a blossom decoder needs at least one check");
    for (std::size_t c = 0; c < d.n_checks; ++c)
        if (best_weight[c] != kInf) ++row_length[c];
    g.offsets.assign(d.n_checks + 1, 0);
    std::uint64_t total = 0;
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        total += row_length[c];
        if (total > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
        g.offsets[c + 1] = static_cast<std::uint32_t>(total);
    }
    g.entries.resize(total);
    d.edges.reserve(pairs);  // a qubit in many checks makes many pairs: no list grown by doubling
    // The graph's unit, from the heaviest weight of an entry: a qubit in two checks or more (seen
    // in pass 1), or a check's boundary qubit.
    for (const double w : best_weight) largest = heavier_finite(largest, w);
    g.unit_shift = matching_unit_shift(d.n_checks + 1, largest);
    // Pass 2: pair entries in qubit order, each pair of positions i < j of the qubit's checks.
    std::vector<std::uint32_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
    CountedCancelCheck pair_checks(std::uint64_t{1} << 20);
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        const Index q = memberships[a].qubit;
        const double w = search_weight(d.edge_weights[q], g.unit_shift);
        for (std::size_t i = a; i < b; ++i) {
            for (std::size_t j = i + 1; j < b; ++j) {
                const std::uint32_t ci = memberships[i].check, cj = memberships[j].check;
                g.entries[cursor[ci]++] = {cj, q, w};
                g.entries[cursor[cj]++] = {ci, q, w};
                d.edges.emplace_back(ci, cj);
            }
            pair_checks(b - i);
        }
        a = b;
    }
    cancellation_point();

    // Parts: checks joined by pairs, the boundary node left out.
    least_member_sets_reset(d.part, d.n_checks);
    for (const auto& [a, b] : d.edges) least_member_join(d.part, a, b);
    if (!least_member_settle(d.part)) std::vector<std::uint32_t>().swap(d.part);
    cancellation_point();

    if (auto built = build_decoding_graph(check_to_qubits, d.n_qubits, HyperedgePolicy::Reject); built.ok()) {
        d.fallback = built.take();
    }

    const auto boundary = static_cast<std::uint32_t>(d.n_checks);
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        if (best_weight[c] == kInf) continue;
        const double w = search_weight(best_weight[c], g.unit_shift);
        g.entries[cursor[c]++] = {boundary, best_qubit[c], w};
        g.boundary_row.push_back({static_cast<std::uint32_t>(c), best_qubit[c], w});
        d.has_boundary = true;
    }

    UniformWeights weights(g.unit_shift);
    for (std::size_t a = 0; a < memberships.size();) {
        const Index q = memberships[a].qubit;
        weights.see(d.edge_weights[q]);
        while (a < memberships.size() && memberships[a].qubit == q) ++a;
    }
    g.uniform = weights.uniform();
    cancellation_point();
    compute_boundary_tree(g);
    g.neighbours = neighbour_lists(g.rows());
    cancellation_point();
    if (g.uniform && g.n_checks() + 1 <= HopTable::kMaxNodes)
        g.hops = std::make_shared<const HopTable>(hop_table(g.rows()));

    d.qubit_checks = checks_of_qubits(check_to_qubits, d.n_qubits);
    d.check_to_qubits = std::move(check_to_qubits);
    d.k_base = 12;
    d.k_mult = blossom_k_mult_setting();
    d.intra_par = blossom_intra_par_setting().value_or(d.n_checks >= 63);
    d.intra_pool = own_pool_of_setting();
    return d;
}

void blossom_graph_set_weights(MatchingGraph& g, std::span<const double> values) {
    const auto boundary = static_cast<std::uint32_t>(g.n_checks());
    // The boundary row lists, in check order, the checks with a boundary qubit (after any
    // reweighting) or a subset of them (as built): its neighbours change exactly when its length
    // does. It is filled first with the weights as given, so that the graph's unit comes from
    // every weight an entry will carry.
    const std::size_t joined_before = g.boundary_row.size();
    g.boundary_row.clear();
    double largest = 0;
    for (std::size_t c = 0; c < g.n_checks(); ++c) {
        const std::vector<Index>& candidates = g.boundary_qubits[c];
        if (candidates.empty()) continue;
        double best = kInf;
        Index best_q = kNoQubit;
        for (Index q : candidates) {
            check_index(q, values.size(), "weight of qubit");
            if (values[q] < best) {
                best = values[q];
                best_q = q;
            }
        }
        largest = heavier_finite(largest, best);
        g.boundary_row.push_back({static_cast<std::uint32_t>(c), best_q, best});
    }
    for (const GraphEntry& e : g.entries) {
        check_index(e.qubit, values.size(), "weight of qubit");
        if (e.neighbour != boundary) largest = heavier_finite(largest, values[e.qubit]);
    }
    g.unit_shift = matching_unit_shift(g.n_checks() + 1, largest);
    for (GraphEntry& e : g.entries) e.weight = search_weight(values[e.qubit], g.unit_shift);
    std::size_t rows_to_boundary = 0;
    for (GraphEntry& mirror : g.boundary_row) {
        mirror.weight = search_weight(mirror.weight, g.unit_shift);
        const std::uint32_t c = mirror.neighbour;
        for (std::uint32_t i = g.offsets[c]; i < g.offsets[c + 1]; ++i) {
            if (g.entries[i].neighbour == boundary) {
                g.entries[i].weight = mirror.weight;
                g.entries[i].qubit = mirror.qubit;
                ++rows_to_boundary;
                break;
            }
        }
    }
    // Rows with a boundary entry all have boundary qubits, so they are in the boundary row.
    g.mirrored = rows_to_boundary == g.boundary_row.size();
    if (joined_before != g.boundary_row.size()) g.hops.reset();
    UniformWeights weights(g.unit_shift);
    for (std::size_t c = 0; c < g.n_checks(); ++c) {
        for (std::uint32_t i = g.offsets[c]; i < g.offsets[c + 1]; ++i)
            if (g.entries[i].neighbour != boundary) weights.see(values[g.entries[i].qubit]);
        for (Index q : g.boundary_qubits[c]) weights.see(values[q]);
    }
    g.uniform = weights.uniform();
    compute_boundary_tree(g);
    // Which nodes the rows join changes only with the boundary row's length (see above).
    if (joined_before != g.boundary_row.size() || g.neighbours.n_nodes() != g.n_checks() + 1) {
        g.neighbours = neighbour_lists(g.rows());
    }
}

// ---------------------------------------------------------------------------------------
// Decode

namespace {

struct BlossomScratchTag;

/// The matching of the defects in s.defects (those of the whole syndrome, or of one part of the
/// graph) and the flips of its paths into `*correction` (none: the matching only); whether it is
/// a perfect matching. With `weight` given, adds there the weight of the matched pairs.
bool match_defects(const BlossomDecoder& d, const MatchingGraph& g, BlossomScratch& s, std::span<Byte>* correction,
                   std::int64_t* weight = nullptr) {
    const bool boundary_term = build_blossom_problem(d, g, s);
    const std::size_t n_v = blossom_matching_vertices(d, s.defects.size());
    cancellation_point();  // and before the matching and before the paths
    const bool perfect = solve_blossom_problem(g, n_v, s, weight);
    if (correction == nullptr) return perfect;
    cancellation_point();
    flip_blossom_paths(d, g, boundary_term, s, *correction);
    return perfect;
}

/// The matching of every defect found, part by part of the graph where they lie in several (no
/// pair of two parts has a path but through the boundary, so a least matching of every pair is
/// one of each part with a boundary vertex of its own: the boundary paths of two parts pair up
/// whatever their order); whether every problem had a perfect matching.
bool match_syndrome(const BlossomDecoder& d, const MatchingGraph& g, BlossomScratch& s, std::span<Byte>* correction,
                    std::int64_t* weight = nullptr) {
    s.within_part = false;
    s.reached.clear();
    if (!d.part.empty()) {
        const std::uint32_t first = d.part[s.defects.front()];
        const bool several =
            std::any_of(s.defects.begin(), s.defects.end(), [&](std::uint32_t c) { return d.part[c] != first; });
        if (several) {
            s.all_defects.swap(s.defects);
            std::vector<std::uint32_t>& order = s.by_part;
            order.assign(s.all_defects.begin(), s.all_defects.end());
            std::stable_sort(order.begin(), order.end(),
                             [&](std::uint32_t x, std::uint32_t y) { return d.part[x] < d.part[y]; });
            s.within_part = true;
            bool perfect = true;
            for (std::size_t begin = 0; begin < order.size();) {
                std::size_t end = begin + 1;
                while (end < order.size() && d.part[order[end]] == d.part[order[begin]]) ++end;
                s.defects.assign(order.begin() + static_cast<std::ptrdiff_t>(begin),
                                 order.begin() + static_cast<std::ptrdiff_t>(end));
                perfect = match_defects(d, g, s, correction, weight) && perfect;
                begin = end;
            }
            s.within_part = false;
            s.defects.swap(s.all_defects);
            return perfect;
        }
    }
    return match_defects(d, g, s, correction, weight);
}

/// The decode of one syndrome into `correction` (n_qubits bytes), which holds zeros already
/// when `zeroed` says so (a batch piece clears its rows at once): its stages one after the other.
void decode_into(const BlossomDecoder& d, const MatchingGraph& g, std::span<const Byte> syndrome, BlossomScratch& s,
                 std::span<Byte> correction, bool zeroed = false) {
    if (!zeroed) std::fill(correction.begin(), correction.end(), Byte{0});
    if (syndrome.size() != d.n_checks || !find_blossom_defects(syndrome, s)) return;
    ++matching_counters().shots;
    match_syndrome(d, g, s, &correction);
    if (blossom_correction_reproduces(d, syndrome, s, correction)) return;
    blossom_fall_back(d, syndrome, correction);
}

}  // namespace

std::size_t detail::blossom_matching_problem(const BlossomDecoder& d, const MatchingGraph& g,
                                             std::span<const Byte> syndrome, std::vector<MatchingEdge>& edges) {
    edges.clear();
    if (syndrome.size() != d.n_checks) return 0;
    return with_thread_area<BlossomScratch, BlossomScratchTag>([&](BlossomScratch& s) {
        if (find_blossom_defects(syndrome, s)) build_blossom_problem(d, g, s);
        edges.assign(s.edges.begin(), s.edges.end());
        return s.defects.empty() ? std::size_t{0} : blossom_matching_vertices(d, s.defects.size());
    });
}

std::optional<std::int64_t> detail::blossom_matching_weight(const BlossomDecoder& d, const MatchingGraph& g,
                                                            std::span<const Byte> syndrome) {
    if (syndrome.size() != d.n_checks) return std::nullopt;
    return with_thread_area<BlossomScratch, BlossomScratchTag>([&](BlossomScratch& s) -> std::optional<std::int64_t> {
        if (!find_blossom_defects(syndrome, s)) return std::nullopt;
        std::int64_t weight = 0;
        match_syndrome(d, g, s, nullptr, &weight);
        return s.defects.size() > kOwnMatcherMaxDefects ? 2 * weight : weight;
    });
}

std::vector<Byte> blossom_decode(const BlossomDecoder& d, const MatchingGraph& g, std::span<const Byte> syndrome) {
    std::vector<Byte> correction(d.n_qubits, 0);
    with_thread_area<BlossomScratch, BlossomScratchTag>(
        [&](BlossomScratch& s) { decode_into(d, g, syndrome, s, correction); });
    return correction;
}

void blossom_decode_into(const BlossomDecoder& d, const MatchingGraph& g, std::span<const Byte> syndrome,
                         std::span<Byte> correction) {
    if (correction.size() != d.n_qubits) throw InternalError("blossom correction length differs from n_qubits");
    with_thread_area<BlossomScratch, BlossomScratchTag>(
        [&](BlossomScratch& s) { decode_into(d, g, syndrome, s, correction); });
}

void DecoderTraits<BlossomDecoder>::decode(const BlossomDecoder& d, std::span<const Byte> syndrome, WorkArea&,
                                           std::span<Byte> correction) {
    if (correction.size() == d.n_qubits) {
        with_thread_area<BlossomScratch, BlossomScratchTag>(
            [&](BlossomScratch& s) { decode_into(d, d.graph, syndrome, s, correction); });
        return;
    }
    const std::vector<Byte> out = blossom_decode(d, d.graph, syndrome);
    std::copy_n(out.begin(), std::min(out.size(), correction.size()), correction.begin());
}

// ---------------------------------------------------------------------------------------
// Batches and stage operations

void blossom_batch_decode_into(const BlossomDecoder& d, std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections) {
    require_batch_rows(d.n_checks, d.n_qubits, syndromes, batch);
    if (corrections.size() / d.n_qubits < batch) throw InternalError("index out of range: corrections of a batch");
    // Each piece decodes its rows with one work area, taken once.
    run_pieces(batch, 1, [&](Piece piece) {
        const std::span<Byte> rows =
            corrections.subspan(piece.begin * d.n_qubits, (piece.end - piece.begin) * d.n_qubits);
        std::fill(rows.begin(), rows.end(), Byte{0});
        with_thread_area<BlossomScratch, BlossomScratchTag>([&](BlossomScratch& s) {
            for (Count i = piece.begin; i < piece.end; ++i) {
                decode_into(d, d.graph, syndromes.subspan(i * d.n_checks, d.n_checks), s,
                            corrections.subspan(i * d.n_qubits, d.n_qubits), true);
            }
        });
    });
}

std::vector<Byte> blossom_batch_decode(const BlossomDecoder& d, std::span<const Byte> syndromes, Count batch) {
    std::vector<Byte> out(checked_rows_bytes(batch, d.n_qubits), 0);
    blossom_batch_decode_into(d, syndromes, batch, out);
    return out;
}

Result<std::vector<Byte>> blossom_batch_decode_weighted(const BlossomDecoder& d, std::span<const Byte> syndromes,
                                                        std::span<const double> weights, Count batch) {
    const Count nc = d.n_checks, nq = d.n_qubits;
    if (nq != 0 && weights.size() / nq < batch) {
        throw InternalError("index out of range: " + std::to_string(batch) + " rows exceed the weights");
    }
    // Each piece copies a row of weights, checks the copy and decodes with it, so a caller that
    // writes into the array meanwhile can change the answer but never feed an unchecked weight
    // to the decode. The refusal names the smallest flat index that any piece found invalid.
    std::mutex refusal_lock;
    Count refused_at = std::numeric_limits<Count>::max();
    double refused_value = 0;
    auto refuse = [&](Count flat, double value) {
        std::lock_guard<std::mutex> hold(refusal_lock);
        if (flat < refused_at) refused_at = flat, refused_value = value;
    };
    std::vector<Byte> out;
    if (nq != 0) {
        out.assign(checked_rows_bytes(batch, nq), 0);
        if (nc != 0 && syndromes.size() / nc < batch) {
            throw InternalError("index out of range: " + std::to_string(batch) + " rows exceed the syndromes");
        }
        run_pieces(batch, 1, [&](Piece piece) {
            MatchingGraph copy = d.graph;
            std::vector<double> row_weights(nq);
            with_thread_area<BlossomScratch, BlossomScratchTag>([&](BlossomScratch& s) {
                for (Count i = piece.begin; i < piece.end; ++i) {
                    std::copy_n(weights.begin() + static_cast<std::ptrdiff_t>(i * nq), nq, row_weights.begin());
                    for (Count q = 0; q < nq; ++q) {
                        if (!std::isfinite(row_weights[q]) || row_weights[q] < 0) {
                            return refuse(i * nq + q, row_weights[q]);
                        }
                    }
                    blossom_graph_set_weights(copy, row_weights);
                    decode_into(d, copy, syndromes.subspan(i * nc, nc), s, std::span<Byte>(out).subspan(i * nq, nq));
                }
            });
        });
    }
    if (refused_at != std::numeric_limits<Count>::max()) {
        return Error{
            format_message("edge weight at flat index {} must be finite and >= 0, got {}", refused_at, refused_value)};
    }
    if (nq == 0) throw InternalError("batch decode needs n_qubits >= 1");
    return out;
}

std::vector<Byte> blossom_stage_decode(const BlossomDecoder& d, std::span<const Byte> syndrome) {
    return stage_decode(d, syndrome);
}

void blossom_stage_decode_into(const BlossomDecoder& d, std::span<const Byte> syndrome, std::span<Byte> out) {
    stage_decode_into(d, syndrome, out);
}

}  // namespace tarvex
