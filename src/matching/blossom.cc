#include "matching/blossom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/gf2.h"
#include "core/memory.h"
#include "core/pool.h"
#include "core/stage_decoder.h"
#include "core/text_format.h"
#include "core/work_area.h"
#include "matching/intra_pool.h"
#include "matching/matching_counters.h"
#include "matching/mwpm.h"
#include "matching/parity_matcher.h"
#include "union_find/uf_verified.h"

namespace tarvex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
/// Above this many defects the matching goes to the external solver, and the searches always
/// run in parallel.
constexpr std::size_t kOwnMatcherMaxDefects = 40;
constexpr double kUniformTolerance = 1e-12;

/// True when w differs from the reference by more than the tolerance (NaN never differs).
bool differs(double w, double reference) { return std::abs(w - reference) > kUniformTolerance; }

/// The weight an edge carries in the searches. Decoding is defined for weights of 0 or more,
/// +inf and NaN (an edge that never relaxes); a negative weight, which the constructor stores
/// without complaint, counts as 0 there, since a negative cycle would let a shortest-path
/// search relax forever and leave a predecessor chain without end.
double search_weight(double w) { return w < 0 ? 0.0 : w; }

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

/// x doubled, saturated to the signed 64-bit range.
std::int64_t doubled(std::int64_t x) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(x, 2, &out)) {
        return x > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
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

    MatchingGraph& g = d.graph;
    g.boundary_qubits.assign(d.n_checks, {});
    std::vector<double> best_weight(d.n_checks, kInf);
    std::vector<Index> best_qubit(d.n_checks, kNoQubit);
    // Pass 1: row lengths, boundary candidates and boundary qubits.
    std::vector<std::uint64_t> row_length(d.n_checks + 1, 0);
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        const Index q = memberships[a].qubit;
        const std::size_t size = b - a;
        if (size == 1) {
            const std::uint32_t c = memberships[a].check;
            g.boundary_qubits[c].push_back(q);
            if (d.edge_weights[q] < best_weight[c]) {
                best_weight[c] = d.edge_weights[q];
                best_qubit[c] = q;
            }
        } else {
            for (std::size_t i = a; i < b; ++i) row_length[memberships[i].check] += size - 1;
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
    // Pass 2: pair entries in qubit order, each pair of positions i < j of the qubit's checks.
    std::vector<std::uint32_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        const Index q = memberships[a].qubit;
        const double w = search_weight(d.edge_weights[q]);
        for (std::size_t i = a; i < b; ++i) {
            for (std::size_t j = i + 1; j < b; ++j) {
                const std::uint32_t ci = memberships[i].check, cj = memberships[j].check;
                g.entries[cursor[ci]++] = {cj, q, w};
                g.entries[cursor[cj]++] = {ci, q, w};
                d.edges.emplace_back(ci, cj);
            }
        }
        a = b;
    }

    if (auto built = build_decoding_graph(check_to_qubits, d.n_qubits, HyperedgePolicy::Reject); built.ok()) {
        d.fallback = built.take();
    }

    const auto boundary = static_cast<std::uint32_t>(d.n_checks);
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        if (best_weight[c] == kInf) continue;
        const double w = search_weight(best_weight[c]);
        g.entries[cursor[c]++] = {boundary, best_qubit[c], w};
        g.boundary_row.push_back({static_cast<std::uint32_t>(c), best_qubit[c], w});
        d.has_boundary = true;
    }

    g.uniform = true;
    bool have_reference = false;
    double reference = 0;
    for (std::size_t a = 0; a < memberships.size();) {
        const Index q = memberships[a].qubit;
        if (!have_reference) {
            reference = d.edge_weights[q];
            have_reference = true;
        } else if (differs(d.edge_weights[q], reference)) {
            g.uniform = false;
        }
        while (a < memberships.size() && memberships[a].qubit == q) ++a;
    }
    compute_boundary_tree(g);
    g.neighbours = neighbour_lists(g.rows());
    if (g.uniform && g.n_checks() + 1 <= HopTable::kMaxNodes)
        g.hops = std::make_shared<const HopTable>(hop_table(g.rows()));

    d.qubit_checks = checks_of_qubits(check_to_qubits, d.n_qubits);
    d.check_to_qubits = std::move(check_to_qubits);
    d.k_base = 12;
    d.k_mult = blossom_k_mult_setting();
    d.intra_par = blossom_intra_par_setting().value_or(d.n_checks >= 63);
    if (const std::size_t threads = blossom_intra_threads_setting(); threads > 0)
        d.intra_pool = IntraPool::start(threads);
    return d;
}

void blossom_graph_set_weights(MatchingGraph& g, std::span<const double> values) {
    const auto boundary = static_cast<std::uint32_t>(g.n_checks());
    for (GraphEntry& e : g.entries) {
        check_index(e.qubit, values.size(), "weight of qubit");
        e.weight = search_weight(values[e.qubit]);
    }
    // The boundary row lists, in check order, the checks with a boundary qubit (after any
    // reweighting) or a subset of them (as built): its neighbours change exactly when its length does.
    const std::size_t joined_before = g.boundary_row.size();
    g.boundary_row.clear();
    std::size_t rows_to_boundary = 0;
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
        for (std::uint32_t i = g.offsets[c]; i < g.offsets[c + 1]; ++i) {
            if (g.entries[i].neighbour == boundary) {
                g.entries[i].weight = search_weight(best);
                g.entries[i].qubit = best_q;
                ++rows_to_boundary;
                break;
            }
        }
        g.boundary_row.push_back({static_cast<std::uint32_t>(c), best_q, search_weight(best)});
    }
    // Rows with a boundary entry all have boundary qubits, so they are in the boundary row.
    g.mirrored = rows_to_boundary == g.boundary_row.size();
    if (joined_before != g.boundary_row.size()) g.hops.reset();
    bool have_reference = false;
    double reference = 0;
    g.uniform = true;
    auto see = [&](double w) {
        if (!have_reference) {
            reference = w;
            have_reference = true;
        } else if (differs(w, reference)) {
            g.uniform = false;
        }
    };
    for (std::size_t c = 0; c < g.n_checks(); ++c) {
        for (std::uint32_t i = g.offsets[c]; i < g.offsets[c + 1]; ++i)
            if (g.entries[i].neighbour != boundary) see(values[g.entries[i].qubit]);
        for (Index q : g.boundary_qubits[c]) see(values[q]);
    }
    compute_boundary_tree(g);
    // Which nodes the rows join changes only with the boundary row's length (see above).
    if (joined_before != g.boundary_row.size() || g.neighbours.n_nodes() != g.n_checks() + 1) {
        g.neighbours = neighbour_lists(g.rows());
    }
}

// ---------------------------------------------------------------------------------------
// Decode

namespace {

/// Everything one decode needs besides the decoder, kept by each thread from one decode to the
/// next so that a decode allocates nothing once the lists have grown.
struct DecodeScratch {
    std::vector<std::uint32_t> defects;
    /// Boundary distance per defect.
    std::vector<double> b;
    /// Node-to-defect map: -1 on every node between decodes (a decode resets the nodes it set).
    std::vector<std::int32_t> defect_of;
    /// What the search from each defect found.
    std::vector<DefectFinds> finds;
    SearchWorkspace search;
    /// Per defect: whether the current search found it (pair edges joined through the boundary).
    std::vector<std::uint8_t> met;
    std::vector<MatchingEdge> edges;
    /// Room for sorting the edges.
    std::vector<MatchingEdge> spread;
    std::vector<std::uint32_t> starts;
    std::vector<ParityEdge> parity_edges;
    /// The large-problem solver with its tables, and the edges it chose.
    ParityMatcher solver;
    std::vector<std::size_t> chosen;
    /// The matcher's answer.
    std::vector<std::size_t> mates;
    /// The path of one matched pair.
    std::vector<Index> path;
    /// Per defect: kSearched when its search ran and `finds` holds what it met; otherwise the hop
    /// table stands in for it, and it meets the reachable defects whose table entry (place in
    /// the search's order) is at most this.
    std::vector<std::uint32_t> reach;
    /// Places in one search's order of the defects it can reach, as a bit set.
    std::vector<std::uint64_t> near;
    /// The hop table's entries between the defects, P × P.
    std::vector<std::uint32_t> pair_entries;
    /// Every syndrome byte is 0 or 1.
    bool clean = true;
    /// The searches kept the paths of what they found.
    bool with_paths = true;
    /// Per check, the parity of the correction so far: 0 between decodes.
    std::vector<Byte> parity;
    /// Checks whose parity a flip changed (with repeats).
    std::vector<std::uint32_t> reached;
};
/// A defect whose search ran.
constexpr std::uint32_t kSearched = 0;
/// A defect whose search meets every defect it can reach.
constexpr std::uint32_t kMeetsAll = HopTable::kFar - 1;
// A search that meets the defects up to place p has reach (p << 16) | 0xFFFF, below kMeetsAll
// since places stay below HopTable::kMaxNodes.
static_assert(((HopTable::kMaxNodes - 1) << 16 | 0xFFFF) < kMeetsAll);
struct DecodeScratchTag;

/// Puts the node-to-defect map back to -1 on the defects' nodes, also when the decode throws.
class DefectMarks {
  public:
    DefectMarks(std::vector<std::int32_t>& map, std::span<const std::uint32_t> defects, std::size_t n_nodes)
        : map_(map), defects_(defects) {
        if (map_.size() < n_nodes) map_.resize(n_nodes, -1);
        for (std::size_t l = 0; l < defects_.size(); ++l) map_[defects_[l]] = static_cast<std::int32_t>(l);
    }
    ~DefectMarks() {
        for (const std::uint32_t node : defects_) map_[node] = -1;
    }
    DefectMarks(const DefectMarks&) = delete;
    DefectMarks& operator=(const DefectMarks&) = delete;

  private:
    std::vector<std::int32_t>& map_;
    std::span<const std::uint32_t> defects_;
};

/// Below this many defects the searches of one decode run one after the other on the calling
/// thread even where they may run in parallel: each is a few microseconds, less than handing
/// them to a pool and waiting for them.
constexpr std::size_t kParallelMinDefects = 24;

/// Whether the searches of a decode with P defects run on a pool: where the decoder allows it,
/// with enough of them to pay for the hand-off, and a pool of more than one thread.
bool parallel_searches(const BlossomDecoder& d, std::size_t P) {
    if (!(P > kOwnMatcherMaxDefects || (P >= 4 && d.intra_par)) || P < kParallelMinDefects) return false;
    return d.intra_pool ? d.intra_pool->size() > 1 && !d.intra_pool->on_worker_thread() : pool_concurrency() > 1;
}

/// The number of set bits, without the library call that std::popcount becomes on the baseline
/// x86-64 target (no POPCNT instruction).
std::size_t bit_count(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

/// Sorts matching edges by (u, v, w) and keeps the first, lightest, edge of each pair. Edges made
/// in that order already, one per pair, are left as they are. Long lists over n_vertices vertices
/// are sorted by counting (`spread` and `starts` are the room for it).
void sort_edges(std::vector<MatchingEdge>& edges, std::size_t n_vertices, std::vector<MatchingEdge>& spread,
                std::vector<std::uint32_t>& starts) {
    auto before = [](const MatchingEdge& a, const MatchingEdge& c) { return a.u < c.u || (a.u == c.u && a.v < c.v); };
    if (std::adjacent_find(edges.begin(), edges.end(), [&](const MatchingEdge& a, const MatchingEdge& c) {
            return !before(a, c);
        }) == edges.end()) {
        return;
    }
    auto same_pair = [](const MatchingEdge& a, const MatchingEdge& c) { return a.u == c.u && a.v == c.v; };
    if (edges.size() <= 4 * n_vertices) {
        std::sort(edges.begin(), edges.end(), [](const MatchingEdge& a, const MatchingEdge& c) {
            if (a.u != c.u) return a.u < c.u;
            if (a.v != c.v) return a.v < c.v;
            return a.w < c.w;
        });
        edges.erase(std::unique(edges.begin(), edges.end(), same_pair), edges.end());
        return;
    }
    // Two stable counting passes: by v into `spread`, then by u back into `edges`.
    auto pass = [&](const std::vector<MatchingEdge>& from, std::vector<MatchingEdge>& to, auto key) {
        starts.assign(n_vertices + 1, 0);
        for (const MatchingEdge& e : from) ++starts[key(e) + 1];
        for (std::size_t x = 0; x < n_vertices; ++x) starts[x + 1] += starts[x];
        to.resize(from.size());
        for (const MatchingEdge& e : from) to[starts[key(e)]++] = e;
    };
    pass(edges, spread, [](const MatchingEdge& e) { return e.v; });
    pass(spread, edges, [](const MatchingEdge& e) { return e.u; });
    // Equal pairs are now side by side; the first of a run keeps the least weight.
    std::size_t out = 0;
    for (const MatchingEdge& e : edges) {
        if (out > 0 && same_pair(edges[out - 1], e)) {
            edges[out - 1].w = std::min(edges[out - 1].w, e.w);
            continue;
        }
        edges[out++] = e;
    }
    edges.resize(out);
}

/// The candidate of `finds` whose other defect is `other`, or nothing.
const FoundDefect* find_other(const DefectFinds& finds, std::size_t other) {
    for (const FoundDefect& f : finds.found)
        if (f.other == other) return &f;
    return nullptr;
}

/// The matching problem of a syndrome of n_checks bytes: its defects, their boundary distances,
/// the searches and the edges, sorted with one (the lightest) per pair. Returns whether the
/// boundary term is in use; nothing to match when s.defects is empty.
bool build_problem(const BlossomDecoder& d, const MatchingGraph& g, std::span<const Byte> syndrome, DecodeScratch& s) {
    std::vector<std::uint32_t>& defects = s.defects;
    s.clean = find_defects(syndrome, defects);
    s.edges.clear();
    const std::size_t P = defects.size();
    if (P == 0) return false;
    const std::size_t k = detail::search_breadth(P, d.k_base, d.k_mult);
    const BoundaryTree& tree = g.boundary_tree;
    if (tree.distance.size() != d.n_checks + 1) throw InternalError("matching graph without its boundary distances");

    std::vector<double>& b = s.b;
    b.assign(P, kInf);
    bool boundary_term = false;
    if (d.has_boundary) {
        for (std::size_t l = 0; l < P; ++l) {
            b[l] = tree.distance[defects[l]];
            boundary_term = boundary_term || std::isfinite(b[l]);
        }
    }

    std::vector<MatchingEdge>& edges = s.edges;
    edges.clear();
    const bool odd = P % 2 == 1;
    auto add_pair = [&](std::size_t l, std::size_t x, double distance) {
        double w = distance;
        if (boundary_term && std::isfinite(b[l]) && std::isfinite(b[x])) {
            const double sum = b[l] + b[x];
            const double m = distance < sum ? distance : sum;
            w = std::isnan(m) ? distance : m;
        }
        edges.push_back({std::min(l, x), std::max(l, x), detail::matching_weight(w)});
    };
    s.reach.assign(P, kSearched);
    if (g.uniform && g.hops && g.hops->n == g.n_checks() + 1) {
        // The hop table says what each search would meet: every defect it can reach when k is at
        // least P - 1, else the k it takes first.
        const HopTable& table = *g.hops;
        bool all = true;
        // The table's entries between the defects, read once: P × P, row l for defect l.
        std::vector<std::uint32_t>& pair = s.pair_entries;
        pair.resize(P * P);
        for (std::size_t l = 0; l < P; ++l) {
            for (std::size_t x = 0; x < P; ++x) pair[l * P + x] = table.at(defects[l], defects[x]);
        }
        for (std::size_t l = 0; l < P; ++l) {
            s.reach[l] = kMeetsAll;
            if (k + 1 >= P) continue;
            // The k-th lowest place among the defects it can reach (places are distinct and below
            // the node count): mark the places in a bit set, then count the marks in order.
            std::vector<std::uint64_t>& marks = s.near;
            marks.assign((table.n + 63) / 64, 0);
            std::size_t reachable = 0;
            for (std::size_t x = 0; x < P; ++x) {
                const std::uint32_t e = pair[l * P + x];
                if (x == l || e == HopTable::kFar) continue;
                const std::uint32_t place = e >> 16;
                marks[place / 64] |= std::uint64_t{1} << (place % 64);
                ++reachable;
            }
            if (reachable <= k) continue;
            std::size_t left = k, word = 0;
            while (bit_count(marks[word]) < left) left -= bit_count(marks[word++]);
            std::uint64_t bits = marks[word];
            for (std::size_t i = 1; i < left; ++i) bits &= bits - 1;  // drop the lower marks
            const auto kth = static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
            s.reach[l] = (kth << 16) | 0xFFFF;
            all = false;
        }
        for (std::size_t l = 0; l < P; ++l) {
            if (g.mirrored) {
                // Hop counts are the same both ways: one edge per pair that either search meets,
                // made in sorted order.
                for (std::size_t x = l + 1; x < P; ++x) {
                    const std::uint32_t e = pair[l * P + x];
                    if (e == HopTable::kFar) continue;
                    if (all || e <= s.reach[l] || pair[x * P + l] <= s.reach[x]) add_pair(l, x, HopTable::hops(e));
                }
            } else {
                for (std::size_t x = 0; x < P; ++x) {
                    const std::uint32_t e = pair[l * P + x];
                    if (e != HopTable::kFar && x != l && e <= s.reach[l]) add_pair(l, x, HopTable::hops(e));
                }
            }
            if (boundary_term && odd && std::isfinite(b[l])) edges.push_back({l, P, detail::matching_weight(b[l])});
        }
        sort_edges(edges, P + 1, s.spread, s.starts);
        return boundary_term;
    }

    // Over hop counts, a search that may meet every other defect only needs the later ones.
    const bool later_only = g.uniform && g.mirrored && k + 1 >= P;
    // Large problems keep no paths: their searches meet P·k defects, of which the matching joins
    // P / 2, whose paths are searched again (by the same search, stopped at its target).
    s.with_paths = P <= kOwnMatcherMaxDefects;
    if (s.finds.size() < P) s.finds.resize(P);
    std::size_t searched = 0;
    for (std::size_t l = 0; l < P; ++l) {
        if (s.reach[l] == kSearched) {
            ++searched;
        } else {
            s.finds[l].clear();
        }
    }
    if (searched > 0) {
        const GraphRows rows = g.rows();
        const DefectMarks marks(s.defect_of, defects, rows.n_nodes());
        const std::span<const std::int32_t> map(s.defect_of);
        auto search = [&](std::size_t e, SearchWorkspace& workspace) {
            if (s.reach[e] != kSearched) return;
            if (later_only) {
                search_later_defects(rows, defects, e, map, b, boundary_term, workspace, s.finds[e], s.with_paths);
            } else if (g.uniform && !s.with_paths) {
                search_nearest_hops(g.neighbours, defects[e], map, k, workspace, s.finds[e]);
            } else {
                search_nearest(rows, defects[e], map, k, g.uniform, workspace, s.finds[e], s.with_paths);
            }
        };
        if (parallel_searches(d, searched)) {
            auto pooled = [&](std::size_t e) {
                PooledSearchWorkspace workspace(rows.n_nodes());
                search(e, *workspace);
            };
            if (d.intra_pool) {
                d.intra_pool->run_indexed(P, pooled);
            } else {
                run_pieces(P, 1, [&](Piece piece) {
                    for (Count e = piece.begin; e < piece.end; ++e) pooled(static_cast<std::size_t>(e));
                });
            }
        } else {
            s.search.grow(rows.n_nodes());
            for (std::size_t e = 0; e < P; ++e) {
                if (s.reach[e] != kSearched) continue;
                s.search.reset();
                search(e, s.search);
            }
            s.search.reset();
        }
    }

    if (later_only) s.met.assign(P, 0);
    for (std::size_t l = 0; l < P; ++l) {
        if (boundary_term && odd && std::isfinite(b[l])) edges.push_back({l, P, detail::matching_weight(b[l])});
        if (s.reach[l] != kSearched) continue;
        for (const FoundDefect& c : s.finds[l].found) {
            add_pair(l, c.other, c.distance);
            if (later_only) s.met[c.other] = 1;
        }
        if (later_only && boundary_term && std::isfinite(b[l])) {
            // Later defects the search passed by: joined through the boundary (both reach it, so
            // a search that ran on would have met them farther away than that).
            for (std::size_t x = l + 1; x < P; ++x) {
                if (!s.met[x] && std::isfinite(b[x])) edges.push_back({l, x, detail::matching_weight(b[l] + b[x])});
                s.met[x] = 0;
            }
        } else if (later_only) {
            std::fill(s.met.begin(), s.met.end(), 0);
        }
    }
    sort_edges(edges, P + 1, s.spread, s.starts);
    return boundary_term;
}

/// The number of matching vertices of P defects: one more for the boundary when P is odd.
std::size_t matching_vertices(const BlossomDecoder& d, std::size_t P) {
    return d.has_boundary && P % 2 == 1 ? P + 1 : P;
}

/// Solves the matching problem of P defects on n_v vertices in s.edges into s.mates: the own
/// matcher up to 40 defects, the external solver above. With `weight` given, leaves there the
/// weight of what the solver chose: the edges it returned (above 40 defects, their doubled
/// weights as it got them), or the edges between the pairs the matcher joined.
void solve_matching(std::size_t P, std::size_t n_v, DecodeScratch& s, std::int64_t* weight = nullptr) {
    const std::vector<MatchingEdge>& edges = s.edges;
    std::vector<std::size_t>& mate = s.mates;
    MatchingCounters& count = matching_counters();
    if (P <= kOwnMatcherMaxDefects) {
        ++count.own_matcher;
        min_weight_perfect_matching_into(n_v, edges, mate);
        if (weight != nullptr) {
            *weight = 0;
            for (const MatchingEdge& e : edges)
                if (mate[e.u] == e.v) *weight += e.w;
        }
        return;
    }
    ++count.external_matcher;
    std::vector<ParityEdge>& doubled_edges = s.parity_edges;
    doubled_edges.clear();
    for (const MatchingEdge& e : edges) doubled_edges.push_back({e.u, e.v, doubled(e.w)});
    const std::optional<std::size_t> virtual_vertex = n_v > P ? std::optional<std::size_t>(P) : std::nullopt;
    std::vector<std::size_t>& chosen = s.chosen;
    s.solver.solve(n_v, doubled_edges, virtual_vertex, P, chosen);
    if (!s.solver.matched_directly()) ++count.walk_matchings;
    mate.assign(n_v, kUnmatched);
    if (weight != nullptr) *weight = 0;
    for (std::size_t i : chosen) {
        if (i >= edges.size()) continue;
        mate[edges[i].u] = edges[i].v;
        mate[edges[i].v] = edges[i].u;
        if (weight != nullptr) *weight += doubled_edges[i].w;
    }
}

/// Toggles the qubits of the path from `source` to `target` that search_hop_path finds, in the
/// same order (from the target back), read from the hop table instead, on a graph whose edges
/// are listed in the rows of both their ends. That breadth-first search takes the nodes in the
/// order of their places in the table, so a node is first reached from its neighbour of least
/// place one hop nearer.
template <class Toggle>
void toggle_hop_path(const MatchingGraph& g, std::uint32_t source, std::uint32_t target, Toggle&& toggle) {
    const GraphRows rows = g.rows();
    toggle_hop_path(
        *g.hops, source, target, [&](std::uint32_t node) { return rows.row(node); },
        [](const GraphEntry& e) { return e.neighbour; }, [](std::uint32_t, std::uint32_t at) { return at; },
        [&](const GraphEntry& e) { toggle(e.qubit); });
}

/// The decode of one syndrome into `correction` (n_qubits bytes), which holds zeros already
/// when `zeroed` says so (a batch piece clears its rows at once).
void decode_into(const BlossomDecoder& d, const MatchingGraph& g, std::span<const Byte> syndrome, DecodeScratch& s,
                 std::span<Byte> correction, bool zeroed = false) {
    if (!zeroed) std::fill(correction.begin(), correction.end(), Byte{0});
    if (syndrome.size() != d.n_checks) return;
    const bool boundary_term = build_problem(d, g, syndrome, s);
    const std::vector<std::uint32_t>& defects = s.defects;
    const std::vector<double>& b = s.b;
    const std::size_t P = defects.size();
    if (P == 0) return;
    const auto boundary = static_cast<std::uint32_t>(d.n_checks);
    const BoundaryTree& tree = g.boundary_tree;

    const std::size_t n_v = matching_vertices(d, P);
    std::vector<std::size_t>& mate = s.mates;
    MatchingCounters& count = matching_counters();
    ++count.shots;
    solve_matching(P, n_v, s);
    if (mate.size() != n_v) throw InternalError("matching result of the wrong size");

    // Each flip also flips the parity of the qubit's checks, so that the check of the correction
    // against every check only has to look at the checks the flips reached.
    std::vector<Byte>& parity = s.parity;
    std::vector<std::uint32_t>& reached = s.reached;
    if (parity.size() < d.n_checks) parity.resize(d.n_checks, 0);
    reached.clear();
    auto toggle = [&](Index q) {
        if (q >= d.n_qubits) return;
        correction[q] ^= 1;
        for (const Index c : d.qubit_checks[q]) {
            parity[c] ^= 1;
            reached.push_back(c);
        }
    };
    auto toggle_boundary_path = [&](std::size_t m) {
        std::uint32_t node = defects[m];
        while (node != boundary && node != kNoNode) {
            toggle(tree.qubit[node]);
            node = tree.predecessor[node];
        }
    };
    // Whether the search from l met x, at what distance, and the qubits of its path.
    auto met = [&](std::size_t l, std::size_t x, double& distance) {
        if (s.reach[l] == kSearched) {
            const FoundDefect* f = find_other(s.finds[l], x);
            if (f != nullptr) distance = f->distance;
            return f != nullptr;
        }
        const std::uint32_t e = g.hops->at(defects[l], defects[x]);
        if (e == HopTable::kFar || e > s.reach[l]) return false;
        distance = HopTable::hops(e);
        return true;
    };
    auto toggle_path = [&](std::size_t l, std::size_t x) {
        if (s.reach[l] == kSearched && s.with_paths) {
            const DefectFinds& finds = s.finds[l];
            for (Index q : finds.path(*find_other(finds, x))) toggle(q);
            return;
        }
        if (s.reach[l] == kSearched) {
            s.path.clear();
            s.search.grow(g.n_checks() + 1);
            s.search.reset();
            search_path(g.rows(), defects[l], defects[x], g.uniform, s.search, s.path);
            s.search.reset();
            for (Index q : s.path) toggle(q);
            return;
        }
        if (g.mirrored) {
            toggle_hop_path(g, defects[l], defects[x], toggle);
            return;
        }
        s.path.clear();
        s.search.grow(g.n_checks() + 1);
        s.search.reset();
        search_hop_path(g.rows(), defects[l], defects[x], s.search, s.path);
        s.search.reset();
        for (Index q : s.path) toggle(q);
    };
    for (std::size_t m = 0; m < P; ++m) {
        const std::size_t x = mate[m];
        if (x == kUnmatched || x < m || x >= n_v) continue;
        if (x < P) {
            // The pair's path is the one the search from m recorded, else the one from x.
            double r = kInf;
            std::size_t from = m, to = x;
            bool found = met(m, x, r);
            if (!found) {
                std::swap(from, to);
                found = met(x, m, r);
            }
            if (boundary_term && std::isfinite(b[m]) && std::isfinite(b[x]) && r > b[m] + b[x]) {
                toggle_boundary_path(m);
                toggle_boundary_path(x);
            } else if (found) {
                toggle_path(from, to);
            }
        } else {
            toggle_boundary_path(m);
        }
    }

    // With bytes of 0 and 1 only, the correction reproduces the syndrome exactly when every check
    // it reached has the syndrome's parity and every defect was reached (odd parity).
    bool reproduces = s.clean;
    for (const std::uint32_t c : defects) reproduces = reproduces && parity[c] == 1;
    for (const std::uint32_t c : reached) reproduces = reproduces && parity[c] == syndrome[c];
    for (const std::uint32_t c : reached) parity[c] = 0;
    if (s.clean ? reproduces : reproduces_syndrome(d.check_to_qubits, correction, syndrome)) return;
    ++count.fallbacks;
    if (d.fallback) {
        std::vector<Byte> uf = decode_to_vec(*d.fallback, syndrome.data(), syndrome.size());
        if (reproduces_syndrome(d.check_to_qubits, uf, syndrome)) {
            std::copy_n(uf.begin(), std::min(uf.size(), correction.size()), correction.begin());
            return;
        }
    }
    if (auto solved = gf2_solve(d.check_to_qubits, d.n_qubits, syndrome)) {
        std::copy_n(solved->begin(), std::min(solved->size(), correction.size()), correction.begin());
    }
}

}  // namespace

std::size_t detail::blossom_matching_problem(const BlossomDecoder& d, const MatchingGraph& g,
                                             std::span<const Byte> syndrome, std::vector<MatchingEdge>& edges) {
    edges.clear();
    if (syndrome.size() != d.n_checks) return 0;
    return with_thread_area<DecodeScratch, DecodeScratchTag>([&](DecodeScratch& s) {
        build_problem(d, g, syndrome, s);
        edges.assign(s.edges.begin(), s.edges.end());
        return s.defects.empty() ? std::size_t{0} : matching_vertices(d, s.defects.size());
    });
}

std::optional<std::int64_t> detail::blossom_matching_weight(const BlossomDecoder& d, const MatchingGraph& g,
                                                            std::span<const Byte> syndrome) {
    if (syndrome.size() != d.n_checks) return std::nullopt;
    return with_thread_area<DecodeScratch, DecodeScratchTag>([&](DecodeScratch& s) -> std::optional<std::int64_t> {
        build_problem(d, g, syndrome, s);
        const std::size_t P = s.defects.size();
        if (P == 0) return std::nullopt;
        std::int64_t weight = 0;
        solve_matching(P, matching_vertices(d, P), s, &weight);
        return weight;
    });
}

std::vector<Byte> blossom_decode(const BlossomDecoder& d, const MatchingGraph& g, std::span<const Byte> syndrome) {
    std::vector<Byte> correction(d.n_qubits, 0);
    with_thread_area<DecodeScratch, DecodeScratchTag>(
        [&](DecodeScratch& s) { decode_into(d, g, syndrome, s, correction); });
    return correction;
}

void DecoderTraits<BlossomDecoder>::decode(const BlossomDecoder& d, std::span<const Byte> syndrome, WorkArea&,
                                           std::span<Byte> correction) {
    if (correction.size() == d.n_qubits) {
        with_thread_area<DecodeScratch, DecodeScratchTag>(
            [&](DecodeScratch& s) { decode_into(d, d.graph, syndrome, s, correction); });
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
        with_thread_area<DecodeScratch, DecodeScratchTag>([&](DecodeScratch& s) {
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
            with_thread_area<DecodeScratch, DecodeScratchTag>([&](DecodeScratch& s) {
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
