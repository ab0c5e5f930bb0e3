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
#include "matching/matching_counters.h"
#include "matching/mwpm.h"
#include "matching/perfect_matcher.h"

namespace tarvex {

namespace {

constexpr std::uint32_t kFar = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kBoundaryMarker = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNoCheck = std::numeric_limits<std::uint64_t>::max();
/// A check without a defect, in the per-check defect index of a large decode.
constexpr std::int32_t kNoDefect = -1;
/// Above this many defects the sparse decode matches over each defect's nearest others (and the
/// pairs its duals ask for) instead of over every pair.
constexpr std::size_t kLargeProblem = 40;

/// a + b, held at the largest 32-bit value when it does not fit.
std::uint32_t add_capped(std::uint32_t a, std::uint32_t b) {
    std::uint32_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kFar : out;
}

struct SearchItem {
    std::uint32_t distance;
    std::uint64_t check;
};
/// Lower priority: a larger distance, or the same distance and a smaller check.
struct SearchLater {
    bool operator()(const SearchItem& a, const SearchItem& b) const {
        return a.distance != b.distance ? a.distance > b.distance : a.check < b.check;
    }
};

/// The per-check lists of the searches, kept by each thread from one decode to the next. Between
/// searches every entry is in its reset state (kFar, kNoCheck, kNoQubit), so a decode only grows
/// them to its check count.
struct SearchTables {
    std::vector<std::uint32_t> distance;
    std::vector<std::uint64_t> predecessor;
    std::vector<Index> step_qubit;
    std::vector<std::uint64_t> touched;
    std::vector<SearchItem> heap;  ///< a binary heap under SearchLater

    void grow(std::size_t n_checks) {
        if (distance.size() >= n_checks) return;
        distance.resize(n_checks, kFar);
        predecessor.resize(n_checks, kNoCheck);
        step_qubit.resize(n_checks, kNoQubit);
    }
};
struct SearchTablesTag;

/// Shortest paths over the check graph with the cost rule. Among queue entries of equal
/// distance the larger check is taken first. Each search resets only the checks the one before
/// it touched, and the last search's are reset when the object goes.
class CheckSearch {
  public:
    CheckSearch(const SparseBlossomDecoder& d, SearchTables& t) : d_(d), t_(t) { t_.grow(d.n_checks); }
    CheckSearch(const CheckSearch&) = delete;
    CheckSearch& operator=(const CheckSearch&) = delete;
    ~CheckSearch() { reset(); }

    /// Runs from `source` until every check in `targets` (sorted, unique) has been taken out of
    /// the queue, or the queue is empty. With record_paths the predecessor and step qubit of
    /// every improvement are kept.
    void run(std::uint64_t source, std::span<const std::uint64_t> targets, bool record_paths) {
        reset();
        MatchingCounters& count = matching_counters();
        ++count.searches;
        std::size_t remaining = targets.size();
        set(source, 0, kNoCheck, kNoQubit, record_paths);
        push({0, source});
        while (!t_.heap.empty() && remaining > 0) {
            const SearchItem item = pop();
            if (item.distance > t_.distance[item.check]) continue;
            if (std::binary_search(targets.begin(), targets.end(), item.check)) --remaining;
            if (remaining == 0) break;
            const std::span<const NeighbourEntry> row = d_.neighbours(item.check);
            ++count.nodes;
            count.entries += row.size();
            for (const NeighbourEntry& e : row) {
                const std::uint32_t nd = add_capped(item.distance, edge_cost(e, d_.weights, d_.weight_scale));
                if (nd < t_.distance[e.check]) {
                    set(e.check, nd, item.check, e.qubit, record_paths);
                    push({nd, e.check});
                }
            }
        }
    }

    /// Runs from `source` until k checks with a defect (defect_at[check] != kNoDefect, the source
    /// not counted) have been taken out of the queue, or the queue is empty, appending (defect,
    /// distance) for each in the order taken. Returns the distance of the k-th, kFar when the
    /// search found fewer.
    std::uint32_t run_nearest(std::uint64_t source, std::span<const std::int32_t> defect_at, std::size_t k,
                              std::vector<std::pair<std::uint32_t, std::uint32_t>>& found) {
        std::uint32_t kth = kFar;
        run_until(source, [&](std::uint64_t check, std::uint32_t distance) {
            if (check == source || defect_at[check] == kNoDefect) return false;
            found.push_back({static_cast<std::uint32_t>(defect_at[check]), distance});
            if (--k > 0) return false;
            kth = distance;
            return true;
        });
        return kth;
    }

    /// Runs from `source`, handing every check with a defect that leaves the queue at a distance
    /// below `limit` to visit(defect, distance), until the queue holds none below it.
    template <class Visit>
    void run_within(std::uint64_t source, std::span<const std::int32_t> defect_at, std::uint64_t limit, Visit&& visit) {
        run_until(source, [&](std::uint64_t check, std::uint32_t distance) {
            if (distance >= limit) return true;
            if (check != source && defect_at[check] != kNoDefect) {
                visit(static_cast<std::uint32_t>(defect_at[check]), distance);
            }
            return false;
        });
    }

    std::uint32_t distance(std::uint64_t check) const { return t_.distance[check]; }
    std::uint64_t predecessor(std::uint64_t check) const { return t_.predecessor[check]; }
    Index step_qubit(std::uint64_t check) const { return t_.step_qubit[check]; }

  private:
    /// The search of run without paths, handing every check it takes out of the queue (once, at
    /// its least distance) to stop(check, distance) before expanding it; ends when stop says so
    /// or the queue runs empty.
    template <class Stop>
    void run_until(std::uint64_t source, Stop&& stop) {
        reset();
        MatchingCounters& count = matching_counters();
        ++count.searches;
        set(source, 0, kNoCheck, kNoQubit, false);
        push({0, source});
        while (!t_.heap.empty()) {
            const SearchItem item = pop();
            if (item.distance > t_.distance[item.check]) continue;
            if (stop(item.check, item.distance)) break;
            const std::span<const NeighbourEntry> row = d_.neighbours(item.check);
            ++count.nodes;
            count.entries += row.size();
            for (const NeighbourEntry& e : row) {
                const std::uint32_t nd = add_capped(item.distance, edge_cost(e, d_.weights, d_.weight_scale));
                if (nd < t_.distance[e.check]) {
                    set(e.check, nd, item.check, e.qubit, false);
                    push({nd, e.check});
                }
            }
        }
    }

    // The queue operations of std::priority_queue, on a list that keeps its room.
    void push(SearchItem item) {
        t_.heap.push_back(item);
        std::push_heap(t_.heap.begin(), t_.heap.end(), SearchLater{});
    }
    SearchItem pop() {
        std::pop_heap(t_.heap.begin(), t_.heap.end(), SearchLater{});
        const SearchItem top = t_.heap.back();
        t_.heap.pop_back();
        return top;
    }

    void set(std::uint64_t check, std::uint32_t distance, std::uint64_t from, Index qubit, bool record_paths) {
        if (t_.distance[check] == kFar) t_.touched.push_back(check);
        t_.distance[check] = distance;
        if (record_paths) {
            t_.predecessor[check] = from;
            t_.step_qubit[check] = qubit;
        }
    }
    void reset() noexcept {
        for (std::uint64_t c : t_.touched) {
            t_.distance[c] = kFar;
            t_.predecessor[c] = kNoCheck;
            t_.step_qubit[c] = kNoQubit;
        }
        t_.touched.clear();
        t_.heap.clear();
    }

    const SparseBlossomDecoder& d_;
    SearchTables& t_;
};

/// A search in the calling thread's tables, or in tables of its own when the thread's are in use
/// or gone.
struct OwnedSearch {
    std::optional<ThreadWorkArea<SearchTables, SearchTablesTag>::Lease> lease;
    std::optional<SearchTables> own;
    CheckSearch search;

    explicit OwnedSearch(const SparseBlossomDecoder& d)
        : lease(ThreadWorkArea<SearchTables, SearchTablesTag>::try_acquire()),
          search(d, lease ? **lease : own.emplace()) {}
};

struct Candidate {
    std::uint64_t lo, hi;
    std::uint64_t weight;
    /// The places of lo and hi in the defect list (hi_defect is unused for the boundary).
    std::uint32_t lo_defect = 0, hi_defect = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and costs

SparseBlossomDecoder sparse_blossom_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                std::optional<std::vector<double>> edge_weights) {
    SparseBlossomDecoder d;
    d.n_checks = check_to_qubits.size();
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
    for (std::size_t c = 0; c < d.n_checks; ++c)
        for (Index q : check_to_qubits[c]) memberships.push_back({q, c});
    std::stable_sort(memberships.begin(), memberships.end(),
                     [](const Membership& a, const Membership& b) { return a.qubit < b.qubit; });

    d.boundary_checks.assign(d.n_checks, 0);
    std::vector<std::uint64_t> row_length(d.n_checks, 0);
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
    for (std::size_t c = 0; c < d.n_checks; ++c) d.offsets[c + 1] = d.offsets[c] + row_length[c];
    d.entries.resize(d.offsets[d.n_checks]);
    std::vector<std::uint64_t> cursor(d.offsets.begin(), d.offsets.end() - 1);
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        const Index q = memberships[a].qubit;
        const std::uint64_t mask = std::uint64_t{1} << (q % 64);
        for (std::size_t i = a; i < b; ++i) {
            for (std::size_t j = i + 1; j < b; ++j) {
                d.entries[cursor[memberships[i].check]++] = {memberships[j].check, mask, 1, q};
                d.entries[cursor[memberships[j].check]++] = {memberships[i].check, mask, 1, q};
            }
        }
        a = b;
    }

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
    for (std::size_t a = 0; a < memberships.size();) {
        std::size_t b = a;
        while (b < memberships.size() && memberships[b].qubit == memberships[a].qubit) ++b;
        const bool repeated = b - a == 2 && memberships[a].check == memberships[a + 1].check;
        if (memberships[a].qubit >= d.n_qubits || b - a > 2 || repeated) d.pairs_only = false;
        a = b;
    }
    if (d.n_checks <= HopTable::kMaxNodes) {
        d.hops = std::make_shared<const HopTable>(hop_table_of(d.n_checks, [&](std::uint32_t c, auto&& visit) {
            for (const NeighbourEntry& e : d.neighbours(c)) visit(static_cast<std::uint32_t>(e.check));
        }));
    }
    d.check_rows.offsets.reserve(d.n_checks + 1);
    d.check_rows.offsets.push_back(0);
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        for (const NeighbourEntry& e : d.neighbours(c))
            d.check_rows.neighbours.push_back(static_cast<std::uint32_t>(e.check));
        if (d.check_rows.neighbours.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
        d.check_rows.offsets.push_back(static_cast<std::uint32_t>(d.check_rows.neighbours.size()));
    }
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
    CheckList copy = check_to_qubits;
    d.inner = blossom_decoder_new(std::move(copy), d.n_qubits, std::move(edge_weights));
    d.check_to_qubits = std::move(check_to_qubits);
    d.weight_scale = 1000.0;
    return d;
}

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
    if (scale > 0 && scale < std::numeric_limits<double>::infinity()) d.weight_scale = scale;
}

// ---------------------------------------------------------------------------------------
// Decode

namespace {

/// Everything one sparse decode needs besides the decoder and its search tables, kept by each
/// thread from one decode to the next.
struct SparseScratch {
    std::vector<std::uint32_t> defect_checks;
    std::vector<std::uint64_t> defects;
    std::vector<Candidate> candidates;
    std::vector<std::uint64_t> vertex_check;
    std::vector<MatchingEdge> edges;
    std::vector<std::size_t> mates;
    /// Per defect: its matching vertex while the vertices are numbered; whether it ends a
    /// candidate of cost 1 (boundary_needed).
    std::vector<std::size_t> vertex_of_defect;
    std::vector<std::uint8_t> near;

    // ---- Large problems (more than kLargeProblem defects).
    /// Per check, its defect index, kNoDefect between decodes.
    std::vector<std::int32_t> defect_at;
    /// The searches while every step costs 1.
    HopSearch hop_search;
    /// Per defect, the nearest others (defect, distance), sorted by defect; and the distance of
    /// the farthest of them when the search stopped there (kFar when it met every defect).
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> nearest;
    std::vector<std::uint32_t> reach;
    /// Pairs the duals asked for in one round.
    std::vector<MatchingEdge> asked;
    PerfectMatcher matcher;
};
struct SparseScratchTag;

/// What the matching of a large problem leaves for the rest of the decode.
enum class LargeMatch {
    kNotLarge,  ///< the defects lie in several parts of the check graph: matched as a small problem
    kMatched,   ///< s.vertex_check and s.mates hold the vertices and their mates
    kFallBack,  ///< the inner decoder answers
    kProbed,    ///< a probe got its problem (and weight)
};

/// The matching of more than kLargeProblem defects of one part of the check graph: the problem of
/// every pair (every pair of defects, each defect on a boundary check to the boundary vertex, one
/// extra vertex to all when their number is odd), solved without writing out every pair. The
/// matcher starts from each defect's k nearest others; its duals then say which other pairs could
/// make a cheaper matching (a pair (u, v) at distance d only when d is below half the sum of their
/// duals, while a pair that neither search met lies at least as far as both searches went), and
/// those are added and matched again until none is left. Pairs without an edge, which the matcher
/// of small problems prices above every edge, never take part in a matching of least cost (the
/// extra vertex with the boundary vertex and the pair's defect with each other cost less), and the
/// extra vertex's edges have one cost, so the least matchings are those of the problem of every
/// pair. Sets n_vertices to the count without the extra vertex.
template <class SearchOf, class AddBoundary>
LargeMatch match_large(const SparseBlossomDecoder& d, SparseScratch& s, bool hop_costs, SearchOf&& search,
                       AddBoundary&& add_boundary, std::size_t& n_vertices,
                       std::pair<std::size_t, std::vector<MatchingEdge>*>* problem,
                       std::optional<std::int64_t>* weight) {
    const std::vector<std::uint64_t>& defects = s.defects;
    const std::size_t P = defects.size();
    for (const std::uint64_t c : defects)
        if (d.part[c] != d.part[defects[0]]) return LargeMatch::kNotLarge;

    std::vector<std::int32_t>& defect_at = s.defect_at;
    if (defect_at.size() < d.n_checks) defect_at.resize(d.n_checks, kNoDefect);
    struct Unmark {
        std::vector<std::int32_t>& at;
        std::span<const std::uint64_t> defects;
        ~Unmark() {
            for (const std::uint64_t c : defects) at[c] = kNoDefect;
        }
    } unmark{defect_at, defects};
    for (std::size_t i = 0; i < P; ++i) defect_at[defects[i]] = static_cast<std::int32_t>(i);

    // Each defect's k nearest others.
    const std::size_t k = search_breadth(P, 12, 2.0);
    if (s.nearest.size() < P) s.nearest.resize(P);
    s.reach.assign(P, kFar);
    for (std::size_t i = 0; i < P; ++i) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>>& near = s.nearest[i];
        near.clear();
        if (hop_costs) {
            const auto a = static_cast<std::uint32_t>(defects[i]);
            for (std::size_t j = 0; j < P; ++j) {
                if (j != i) {
                    near.push_back({static_cast<std::uint32_t>(j),
                                    HopTable::hops(d.hops->at(a, static_cast<std::uint32_t>(defects[j])))});
                }
            }
            if (near.size() > k) {
                auto closer = [](const auto& x, const auto& y) {
                    return x.second != y.second ? x.second < y.second : x.first < y.first;
                };
                std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(k - 1), near.end(), closer);
                s.reach[i] = near[k - 1].second;
                near.resize(k);
            }
        } else if (d.weights_unset) {
            // Every step costs 1: breadth first.
            s.hop_search.run(d.check_rows, static_cast<std::uint32_t>(defects[i]), defect_at,
                             [&](std::int32_t j, std::uint32_t hops) {
                                 near.push_back({static_cast<std::uint32_t>(j), hops});
                                 if (near.size() < k) return false;
                                 s.reach[i] = hops;
                                 return true;
                             });
            matching_counters().nodes += s.hop_search.taken();
        } else {
            s.reach[i] = search().run_nearest(defects[i], defect_at, k, near);
        }
        std::sort(near.begin(), near.end());
    }

    // Vertices: the defects, then the boundary vertex, then the extra one when they are odd.
    std::vector<Candidate>& candidates = s.candidates;
    candidates.clear();
    for (std::size_t i = 0; i < P; ++i) add_boundary(i);
    const bool with_boundary = !candidates.empty();
    const std::size_t n = P + (with_boundary ? 1 : 0);
    const bool extra = n % 2 == 1;
    n_vertices = n;
    std::vector<std::uint64_t>& vertex_check = s.vertex_check;
    vertex_check.assign(defects.begin(), defects.end());
    if (with_boundary) vertex_check.push_back(kBoundaryMarker);

    std::vector<MatchingEdge>& edges = s.edges;
    edges.clear();
    std::uint64_t largest = 0;
    auto near_to = [&](std::size_t i, std::size_t j) {
        const auto& near = s.nearest[i];
        const auto at = std::lower_bound(near.begin(), near.end(), std::make_pair(static_cast<std::uint32_t>(j), 0u));
        return at != near.end() && at->first == j;
    };
    for (std::size_t i = 0; i < P; ++i) {
        for (const auto& [j, distance] : s.nearest[i]) {
            // One edge per pair: from the lower end's list, or from the higher's when the lower's
            // search did not meet it.
            if (j > i || !near_to(j, i))
                edges.push_back({std::min<std::size_t>(i, j), std::max<std::size_t>(i, j), distance});
            largest = std::max<std::uint64_t>(largest, distance);
        }
    }
    if (d.pairs_only && with_boundary && d.weights_unset && P % 2 == 0) {
        // boundary_needed over these candidates: every pair at cost 1 is among a defect's nearest.
        s.near.assign(P, 0);
        for (const MatchingEdge& e : edges) {
            if (e.w == 1) s.near[e.u] = s.near[e.v] = 1;
        }
        for (const Candidate& c : candidates)
            if (!s.near[c.lo_defect]) return LargeMatch::kFallBack;
    }
    for (const Candidate& c : candidates) {
        edges.push_back({c.lo_defect, P, static_cast<std::int64_t>(c.weight)});
        largest = std::max(largest, c.weight);
    }
    if (extra)
        for (std::size_t v = 0; v < n; ++v) edges.push_back({v, n, static_cast<std::int64_t>(largest + 1)});

    PerfectMatcher& matcher = s.matcher;
    bool every_pair = false;
    for (;;) {
        if (!matcher.solve(n + (extra ? 1 : 0), edges)) {
            // Too few pairs for any perfect matching: every pair.
            if (every_pair) throw InternalError("sparse decode: no perfect matching over every pair");
            every_pair = true;
            edges.erase(std::remove_if(edges.begin(), edges.end(), [&](const MatchingEdge& e) { return e.v < P; }),
                        edges.end());
            for (std::size_t i = 0; i + 1 < P; ++i) {
                const std::span<const std::uint64_t> later(defects.data() + i + 1, P - i - 1);
                CheckSearch& from = search();
                if (!hop_costs) from.run(defects[i], later, false);
                for (std::size_t j = i + 1; j < P; ++j) {
                    const std::uint32_t distance =
                        hop_costs ? HopTable::hops(d.hops->at(static_cast<std::uint32_t>(defects[i]),
                                                              static_cast<std::uint32_t>(defects[j])))
                                  : from.distance(defects[j]);
                    edges.push_back({i, j, distance});
                }
            }
            continue;
        }
        if (every_pair) break;
        // Pairs the duals would refuse. A pair (u, v) at distance d gets a negative reduced cost
        // only when 2d < dual(u) + dual(v); a pair outside both nearest lists is at least as far
        // as the farther of the two searches went.
        std::int64_t top = 0;
        for (std::size_t i = 0; i < P; ++i) top = std::max(top, matcher.dual(i));
        std::vector<MatchingEdge>& asked = s.asked;
        asked.clear();
        for (std::size_t i = 0; i < P; ++i) {
            if (s.reach[i] == kFar) continue;
            const std::int64_t bound = matcher.dual(i) + top;
            if (bound <= 2 * static_cast<std::int64_t>(s.reach[i])) continue;
            auto ask = [&](std::uint32_t j, std::uint32_t distance) {
                if (j == i || matcher.reduced_cost(i, j, distance) >= 0) return;
                asked.push_back({std::min<std::size_t>(i, j), std::max<std::size_t>(i, j), distance});
            };
            const auto limit = static_cast<std::uint64_t>((bound - 1) / 2 + 1);  // 2d < bound
            if (hop_costs) {
                const auto a = static_cast<std::uint32_t>(defects[i]);
                for (std::size_t j = 0; j < P; ++j) {
                    const std::uint32_t h = HopTable::hops(d.hops->at(a, static_cast<std::uint32_t>(defects[j])));
                    if (h < limit) ask(static_cast<std::uint32_t>(j), h);
                }
            } else if (d.weights_unset) {
                s.hop_search.run(d.check_rows, static_cast<std::uint32_t>(defects[i]), defect_at,
                                 [&](std::int32_t j, std::uint32_t hops) {
                                     if (hops >= limit) return true;
                                     ask(static_cast<std::uint32_t>(j), hops);
                                     return false;
                                 });
            } else {
                search().run_within(defects[i], defect_at, limit, ask);
            }
        }
        if (asked.empty()) break;
        ++matching_counters().priced_rounds;
        std::sort(asked.begin(), asked.end(),
                  [](const MatchingEdge& a, const MatchingEdge& b) { return a.u != b.u ? a.u < b.u : a.v < b.v; });
        asked.erase(std::unique(asked.begin(), asked.end(),
                                [](const MatchingEdge& a, const MatchingEdge& b) { return a.u == b.u && a.v == b.v; }),
                    asked.end());
        edges.insert(edges.end(), asked.begin(), asked.end());
    }

    std::vector<std::size_t>& mate = s.mates;
    mate.assign(n + (extra ? 1 : 0), kUnmatched);
    for (std::size_t v = 0; v < mate.size(); ++v) {
        const MatchingEdge& e = edges[matcher.matched_edge(v)];
        mate[v] = e.u == v ? e.v : e.u;
    }
    if (problem != nullptr) {
        problem->first = n + (extra ? 1 : 0);
        problem->second->assign(edges.begin(), edges.end());
        if (weight != nullptr) {
            std::int64_t total = 0;
            for (std::size_t v = 0; v < n; ++v)
                if (mate[v] > v && mate[v] < n) total += edges[matcher.matched_edge(v)].w;
            *weight = total;
        }
        return LargeMatch::kProbed;
    }
    ++matching_counters().shots;
    ++matching_counters().external_matcher;
    return LargeMatch::kMatched;
}

/// Flips the qubits of the path from check a to check b that the search of the decode (run from
/// a until b leaves its queue) records, read from the hop table instead, for a decoder whose
/// steps all cost 1. That search takes the checks of one distance in descending order, so a check
/// x at distance h is first reached, over the first entry of its row that leads to x, from its
/// largest neighbour at distance h − 1; every check nearer than b leaves the queue before b.
/// Nothing is flipped when b is not reachable.
void flip_hop_path(const SparseBlossomDecoder& d, std::uint64_t a, std::uint64_t b, std::span<Byte> correction) {
    toggle_hop_path(
        *d.hops, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
        [&](std::uint32_t check) { return d.neighbours(check); },
        [](const NeighbourEntry& e) { return static_cast<std::uint32_t>(e.check); },
        [](std::uint32_t check, std::uint32_t) { return ~std::uint64_t{check}; },  // the largest first
        [&](const NeighbourEntry& e) {
            if (e.qubit < d.n_qubits) correction[e.qubit] ^= 1;
        });
}

/// Whether the matching of a two-check code (pairs_only) is sure to leave a defect unexplained,
/// which the check after it then refuses: a defect that is no vertex (no candidate edge); or,
/// with every step costing 1, the boundary vertex B in the problem (so the extra vertex X too, the
/// defects being even), the matcher in its dense form (which gives a perfect matching of least
/// cost) and a defect b on a boundary check without a candidate of cost 1 to another defect. For
/// then any perfect matching that pairs B with X pairs b with some y at a cost of 2 or more (a
/// pair without an edge costs more than every edge), and pairing B with b (cost 1) and X with y
/// (the same cost as B with X) is cheaper: B is matched to a defect, which no path explains.
bool boundary_needed(const SparseBlossomDecoder& d, std::span<const std::uint64_t> defects,
                     std::span<const Candidate> candidates, std::span<const std::uint64_t> vertex_check,
                     std::size_t n_edges, std::vector<std::uint8_t>& near) {
    const std::size_t n = vertex_check.size();
    const bool with_boundary =
        std::find(vertex_check.begin(), vertex_check.end(), kBoundaryMarker) != vertex_check.end();
    if (n - (with_boundary ? 1 : 0) < defects.size()) return true;
    if (!with_boundary || !d.weights_unset || defects.size() % 2 == 1) return false;
    const std::uint64_t vertices = n + 1;  // with the extra vertex
    const std::uint64_t pairs = vertices * (vertices - 1) / 2;
    if (!(pairs > 0 && 5 * std::uint64_t{n_edges} >= 4 * pairs)) return false;
    // near[i]: defect i ends a candidate of cost 1 to another defect.
    near.assign(defects.size(), 0);
    for (const Candidate& c : candidates) {
        if (c.hi == kBoundaryMarker || c.weight != 1) continue;
        near[c.lo_defect] = 1;
        near[c.hi_defect] = 1;
    }
    for (const Candidate& c : candidates) {
        if (c.hi == kBoundaryMarker && !near[c.lo_defect]) return true;
    }
    return false;
}

/// Whether the pair (a, b), a < b, has a candidate edge: whether b is reachable from a.
bool has_pair(std::span<const Candidate> sorted, std::uint64_t a, std::uint64_t b) {
    return std::binary_search(
        sorted.begin(), sorted.end(), Candidate{a, b, 0},
        [](const Candidate& x, const Candidate& y) { return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi; });
}

/// One decode. Counts itself in decode_count, or in *uncounted for the caller to add to it
/// later (a batch piece adds its count once, sparing an atomic operation per shot).
/// With `problem` given, stops before the matcher and leaves there the vertex count and edges it
/// would get (no vertices when the inner decoder would answer without a matching), counting
/// nothing; with `problem` and `weight` given, runs the matcher too and leaves in *weight the
/// weight of its matching without the extra vertex's edge.
void sparse_decode_into(const SparseBlossomDecoder& d, std::span<const Byte> syndrome, SparseScratch& s,
                        std::span<Byte> correction, Count* uncounted = nullptr,
                        std::pair<std::size_t, std::vector<MatchingEdge>*>* problem = nullptr, bool zeroed = false,
                        std::optional<std::int64_t>* weight = nullptr) {
    if (syndrome.size() != d.n_checks) {
        throw InternalError("syndrome length " + std::to_string(syndrome.size()) + " != n_checks " +
                            std::to_string(d.n_checks));
    }
    if (problem != nullptr) {
        problem->first = 0;
        problem->second->clear();
    } else if (uncounted != nullptr) {
        ++*uncounted;
    } else {
        d.decode_count.increment();
    }
    if (!zeroed) std::fill(correction.begin(), correction.end(), Byte{0});
    std::vector<std::uint32_t>& defect_checks = s.defect_checks;
    const bool clean = find_defects(syndrome, defect_checks);
    if (defect_checks.empty()) return;
    std::vector<std::uint64_t>& defects = s.defects;
    defects.assign(defect_checks.begin(), defect_checks.end());

    auto fall_back = [&] {
        if (problem != nullptr) return;
        ++matching_counters().fallbacks;
        d.fallback_count.increment();
        DecoderTraits<BlossomDecoder>::WorkArea area;
        DecoderTraits<BlossomDecoder>::decode(d.inner, syndrome, area, correction);
    };

    // Paths flip the parities of the two defects they join (pairs_only): an odd number of
    // defects always leaves one unexplained, so the check fails and the inner decoder answers;
    // it gets the syndrome at once, without the pairs, matching and paths that would be dropped.
    if (d.pairs_only && defects.size() % 2 == 1) return fall_back();

    // Searches run only where there is no hop table to read (or a weight is set).
    const bool hop_costs = d.hops && d.hops->n == d.n_checks && d.weights_unset;
    std::optional<OwnedSearch> searches;
    auto search = [&]() -> CheckSearch& {
        if (!searches) searches.emplace(d);
        return searches->search;
    };
    std::vector<Candidate>& candidates = s.candidates;
    candidates.clear();
    auto add_boundary = [&](std::size_t i) {
        const std::uint64_t c = defects[i];
        if (!d.boundary_checks[c]) return;
        std::uint64_t best = kFar;
        bool any = false;
        for (const NeighbourEntry& e : d.neighbours(c)) {
            if (!d.boundary_checks[e.check]) continue;
            best = std::min<std::uint64_t>(best, edge_cost(e, d.weights, d.weight_scale));
            any = true;
        }
        candidates.push_back({c, kBoundaryMarker, any ? best : 1, static_cast<std::uint32_t>(i), 0});
    };
    std::size_t n = 0;
    bool large = false;
    if (defects.size() > kLargeProblem) {
        switch (match_large(d, s, hop_costs, search, add_boundary, n, problem, weight)) {
            case LargeMatch::kNotLarge:
                break;
            case LargeMatch::kMatched:
                large = true;
                break;
            case LargeMatch::kFallBack:
                return fall_back();
            case LargeMatch::kProbed:
                return;
        }
    }
    if (!large) {
        if (hop_costs) {
            // Every step costs 1: the least cost of a pair is its hop count, which the table holds.
            // The edges come in sorted order, each defect's boundary edge after its pairs.
            for (std::size_t i = 0; i < defects.size(); ++i) {
                const auto a = static_cast<std::uint32_t>(defects[i]);
                for (std::size_t j = i + 1; j < defects.size(); ++j) {
                    const std::uint32_t e = d.hops->at(a, static_cast<std::uint32_t>(defects[j]));
                    if (e != HopTable::kFar) {
                        candidates.push_back({defects[i], defects[j], HopTable::hops(e), static_cast<std::uint32_t>(i),
                                              static_cast<std::uint32_t>(j)});
                    }
                }
                add_boundary(i);
            }
        } else {
            // Pair edges. One search from each defect serves every later defect: the distance at which
            // a defect leaves the queue is its least path cost, whichever target the search aims at.
            for (std::size_t i = 0; i + 1 < defects.size(); ++i) {
                const std::span<const std::uint64_t> later(defects.data() + i + 1, defects.size() - i - 1);
                CheckSearch& from = search();
                from.run(defects[i], later, false);
                for (std::size_t j = i + 1; j < defects.size(); ++j) {
                    const std::uint32_t distance = from.distance(defects[j]);
                    if (distance != kFar) {
                        candidates.push_back({defects[i], defects[j], distance, static_cast<std::uint32_t>(i),
                                              static_cast<std::uint32_t>(j)});
                    }
                }
            }
            for (std::size_t i = 0; i < defects.size(); ++i) add_boundary(i);
        }
        // The table's candidates come in sorted order already (defects ascending, each defect's
        // boundary edge after its pairs); the searches' boundary edges come after all pairs.
        auto before = [](const Candidate& a, const Candidate& b) { return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi; };
        if (!hop_costs) std::sort(candidates.begin(), candidates.end(), before);
        if (candidates.empty()) return fall_back();

        // Vertices in first-seen order over the sorted edges. Every end of a candidate is a defect
        // or the boundary.
        std::vector<std::uint64_t>& vertex_check = s.vertex_check;
        vertex_check.clear();
        std::vector<std::size_t>& vertex_of_defect = s.vertex_of_defect;
        vertex_of_defect.assign(defects.size(), kUnmatched);
        std::size_t boundary_vertex = kUnmatched;
        auto vertex_of = [&](std::uint64_t check, std::uint32_t defect) {
            std::size_t& v = check == kBoundaryMarker ? boundary_vertex : vertex_of_defect[defect];
            if (v == kUnmatched) {
                v = vertex_check.size();
                vertex_check.push_back(check);
            }
            return v;
        };
        std::vector<MatchingEdge>& edges = s.edges;
        edges.clear();
        std::uint64_t largest = 0;
        for (const Candidate& c : candidates) {
            const std::size_t u = vertex_of(c.lo, c.lo_defect), v = vertex_of(c.hi, c.hi_defect);
            edges.push_back({std::min(u, v), std::max(u, v), static_cast<std::int64_t>(c.weight)});
            largest = std::max(largest, c.weight);
        }
        n = vertex_check.size();
        const bool extra = n % 2 == 1;
        if (extra)
            for (std::size_t i = 0; i < n; ++i) edges.push_back({i, n, static_cast<std::int64_t>(largest + 1)});
        // There is one candidate per pair of checks and the extra vertex's edges are new pairs, so
        // every pair of vertices has at most one edge: sorted with the lightest of each pair kept,
        // the list would hold the same edges, and the matcher's answer does not depend on the order
        // of edges of distinct pairs (it reads them into a table).
        if (d.pairs_only && boundary_needed(d, defects, candidates, vertex_check, edges.size(), s.near))
            return fall_back();
        if (problem != nullptr) {
            problem->first = n + (extra ? 1 : 0);
            problem->second->assign(edges.begin(), edges.end());
            if (weight == nullptr) return;
            std::vector<std::size_t> mates;
            min_weight_perfect_matching_into(n + (extra ? 1 : 0), edges, mates);
            std::int64_t total = 0;
            for (const MatchingEdge& e : edges)
                if (e.v < n && mates[e.u] == e.v) total += e.w;
            *weight = total;
            return;
        }
        ++matching_counters().shots;
        ++matching_counters().own_matcher;
        min_weight_perfect_matching_into(n + (extra ? 1 : 0), edges, s.mates);
    }
    const std::vector<std::uint64_t>& vertex_check = s.vertex_check;
    const std::vector<std::size_t>& mate = s.mates;
    if (mate.size() < n) throw InternalError("matching result shorter than its vertices");

    if (d.pairs_only) {
        // Each qubit flips exactly the two checks it joins, so the paths flip exactly the ends of
        // the pairs they join: every defect must end a joined pair, else the check below fails
        // for certain (and with bytes of 0 and 1 only, it passes for certain when they all do).
        std::size_t explained = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = mate[i];
            if (j == kUnmatched || j <= i || j >= n) continue;
            const std::uint64_t a = vertex_check[i], b = vertex_check[j];
            if (a == kBoundaryMarker || b == kBoundaryMarker) continue;
            // The defects of a large problem lie in one part of the check graph.
            const bool joined = large || (hop_costs ? d.hops->at(static_cast<std::uint32_t>(a),
                                                                 static_cast<std::uint32_t>(b)) != HopTable::kFar
                                                    : has_pair(candidates, std::min(a, b), std::max(a, b)));
            if (joined) explained += 2;
        }
        if (explained != defects.size()) return fall_back();
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = mate[i];
        if (j == kUnmatched || j <= i || j >= n) continue;
        const std::uint64_t a = vertex_check[i], b = vertex_check[j];
        if (a == kBoundaryMarker || b == kBoundaryMarker) continue;
        if (hop_costs) {
            flip_hop_path(d, a, b, correction);
            continue;
        }
        CheckSearch& path = search();
        const std::uint64_t target[] = {b};
        path.run(a, target, true);
        if (path.distance(b) == kFar) continue;
        for (std::uint64_t c = b; c != a && c != kNoCheck; c = path.predecessor(c)) {
            const Index q = path.step_qubit(c);
            if (q < d.n_qubits) correction[q] ^= 1;
        }
    }
    if ((d.pairs_only && clean) || reproduces_syndrome(d.check_to_qubits, correction, syndrome)) return;
    return fall_back();
}

}  // namespace

namespace {

/// Runs `run` with the pairs installed as the only weights (used raw by the cost rule), then
/// unsets every weight, constructor weights included.
template <class Run>
void with_installed_weights(SparseBlossomDecoder& d, std::span<const std::pair<Index, double>> pairs, Run&& run) {
    std::fill(d.weights.begin(), d.weights.end(), -1.0);
    d.weights_unset = false;
    for (const auto& [q, w] : pairs) {
        // A qubit on no edge changes no cost: growing the list for it (up to 2^32 entries) would
        // only cost memory.
        if (!std::binary_search(d.edge_qubits.begin(), d.edge_qubits.end(), q)) continue;
        if (q >= d.weights.size()) d.weights.resize(static_cast<std::size_t>(q) + 1, -1.0);
        d.weights[q] = w;
    }
    struct Unset {
        SparseBlossomDecoder& d;
        ~Unset() {
            std::fill(d.weights.begin(), d.weights.end(), -1.0);
            d.weights_unset = true;
        }
    } unset{d};
    run();
}

}  // namespace

std::size_t detail::sparse_matching_problem(const SparseBlossomDecoder& d, std::span<const Byte> syndrome,
                                            std::vector<MatchingEdge>& edges) {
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
    with_thread_area<SparseScratch, SparseScratchTag>(
        [&](SparseScratch& s) { sparse_decode_into(d, syndrome, s, correction, nullptr, &problem, false, &weight); });
    return weight;
}

std::optional<std::int64_t> detail::sparse_matching_weight_with_weights(
    SparseBlossomDecoder& d, std::span<const Byte> syndrome, std::span<const std::pair<Index, double>> pairs) {
    std::optional<std::int64_t> weight;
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
    if (corrections.size() / d.n_qubits < batch) throw InternalError("index out of range: corrections of a batch");
    run_pieces(batch, 1, [&](Piece piece) {
        // Each shot counts in decode_count as a call of its own does; the piece adds them at once,
        // also when a shot throws.
        Count uncounted = 0;
        struct AddCount {
            const SparseBlossomDecoder& d;
            const Count& n;
            ~AddCount() {
                if (n > 0) d.decode_count.add(n);
            }
        } add{d, uncounted};
        const std::span<Byte> rows =
            corrections.subspan(piece.begin * d.n_qubits, (piece.end - piece.begin) * d.n_qubits);
        std::fill(rows.begin(), rows.end(), Byte{0});
        with_thread_area<SparseScratch, SparseScratchTag>([&](SparseScratch& s) {
            for (Count i = piece.begin; i < piece.end; ++i) {
                sparse_decode_into(d, syndromes.subspan(i * d.n_checks, d.n_checks), s,
                                   corrections.subspan(i * d.n_qubits, d.n_qubits), &uncounted, nullptr, true);
            }
        });
    });
}

std::vector<Byte> sparse_blossom_batch_decode(const SparseBlossomDecoder& d, std::span<const Byte> syndromes,
                                              Count batch) {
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
    void add(const RadixEntry& e) { buckets_[bucket(e.distance)].push_back(e); }
    /// The first entry of least distance in the lowest non-empty bucket; nothing when empty.
    std::optional<RadixEntry> take() {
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
    if (defects.empty() || k == 0) return out;
    const std::set<std::uint64_t> defect_set(defects.begin(), defects.end());
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    std::vector<std::uint32_t> distance;
    for (const std::uint64_t s : defects) {
        check_index(s, d.n_checks, "defect");
        distance.assign(d.n_checks, kFar);
        distance[s] = 0;
        std::uint64_t found = 0;
        RadixQueue queue;
        queue.add({0, s, 0});
        while (auto next = queue.take()) {
            const RadixEntry e = *next;
            const std::uint64_t c = e.check;
            if (c != s) {
                if (e.distance > distance[c]) continue;
                if (defect_set.count(c)) {
                    const auto pair = std::make_pair(std::min(s, c), std::max(s, c));
                    if (seen.insert(pair).second) {
                        out.push_back({pair.first, pair.second, e.distance, e.mask});
                        if (++found >= k) break;
                    }
                }
            }
            for (const NeighbourEntry& n : d.neighbours(c)) {
                const std::uint32_t nd = add_capped(e.distance, edge_cost(n, d.weights, d.weight_scale));
                if (nd < distance[n.check]) {
                    distance[n.check] = nd;
                    queue.add({nd, n.check, n.observable_mask | (std::uint64_t{1} << (n.qubit % 64)) | e.mask});
                }
            }
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const RadixPair& a, const RadixPair& b) { return a.distance < b.distance; });
    return out;
}

}  // namespace tarvex
