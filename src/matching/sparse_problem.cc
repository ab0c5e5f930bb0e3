#include "matching/sparse_problem.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/cancellation.h"
#include "core/matching_weight.h"

namespace tarvex {

namespace {

/// The boundary candidate of defect i when its check is a boundary check: the least cost of a
/// step to another boundary check, 1 without one.
void add_boundary_candidate(const SparseBlossomDecoder& d, SparseScratch& s, std::size_t i) {
    const std::uint64_t c = s.defects[i];
    if (!d.boundary_checks[c]) return;
    std::uint64_t best = kUnreached;
    bool any = false;
    for (const NeighbourEntry& e : d.neighbours(c)) {
        if (!d.boundary_checks[e.check]) continue;
        best = std::min<std::uint64_t>(best, edge_cost(e, d.weights, d.weight_scale));
        any = true;
    }
    s.candidates.push_back({c, kBoundaryMarker, any ? best : 1, static_cast<std::uint32_t>(i), 0});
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

}  // namespace

SparseStage build_small_problem(const SparseBlossomDecoder& d, SparseScratch& s, bool hop_costs,
                                LazyCheckSearch& search) {
    const std::vector<std::uint64_t>& defects = s.defects;
    std::vector<Candidate>& candidates = s.candidates;
    candidates.clear();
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
            add_boundary_candidate(d, s, i);
        }
    } else {
        // Pair edges. One search from each defect serves every later defect: the distance at which
        // a defect leaves the queue is its least path cost, whichever target the search aims at.
        for (std::size_t i = 0; i + 1 < defects.size(); ++i) {
            cancellation_point();  // each search may cross the whole graph
            const std::span<const std::uint64_t> later(defects.data() + i + 1, defects.size() - i - 1);
            CheckSearch& from = *search;
            from.run(defects[i], later, false);
            for (std::size_t j = i + 1; j < defects.size(); ++j) {
                const std::uint32_t distance = from.distance(defects[j]);
                if (distance != kUnreached) {
                    candidates.push_back({defects[i], defects[j], distance, static_cast<std::uint32_t>(i),
                                          static_cast<std::uint32_t>(j)});
                }
            }
        }
        for (std::size_t i = 0; i < defects.size(); ++i) add_boundary_candidate(d, s, i);
    }
    // The table's candidates come in sorted order already (defects ascending, each defect's
    // boundary edge after its pairs); the searches' boundary edges come after all pairs.
    auto before = [](const Candidate& a, const Candidate& b) { return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi; };
    if (!hop_costs) std::sort(candidates.begin(), candidates.end(), before);
    if (candidates.empty()) return SparseStage::kFallBack;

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
    const std::size_t n = vertex_check.size();
    const bool extra = n % 2 == 1;
    s.n_vertices = n;
    s.extra = extra;
    if (extra)
        for (std::size_t i = 0; i < n; ++i) edges.push_back({i, n, static_cast<std::int64_t>(largest + 1)});
    // There is one candidate per pair of checks and the extra vertex's edges are new pairs, so
    // every pair of vertices has at most one edge: sorted with the lightest of each pair kept,
    // the list would hold the same edges, and the matcher's answer does not depend on the order
    // of edges of distinct pairs (it reads them into a table).
    if (d.pairs_only && boundary_needed(d, defects, candidates, vertex_check, edges.size(), s.near)) {
        return SparseStage::kFallBack;
    }
    return SparseStage::kGoOn;
}

SparseStage build_large_problem(const SparseBlossomDecoder& d, SparseScratch& s, LazyCheckSearch& search) {
    const std::vector<std::uint64_t>& defects = s.defects;
    const std::size_t P = defects.size();
    for (const std::uint64_t c : defects)
        if (d.part[c] != d.part[defects[0]]) return SparseStage::kNotLarge;

    const std::vector<std::int32_t>& defect_at = s.defect_at;

    // Each defect's k nearest others.
    const std::size_t k = search_breadth(P, 12, 2.0);
    if (s.nearest.size() < P) s.nearest.resize(P);
    s.reach.assign(P, kUnreached);
    for (std::size_t i = 0; i < P; ++i) {
        cancellation_point();  // a decode whose owner gave up stops between searches
        std::vector<std::pair<std::uint32_t, std::uint32_t>>& near = s.nearest[i];
        near.clear();
        if (d.weights_unset) {
            // Every step costs 1: breadth first (a search meets its nearest in fewer steps than
            // a pass over every pair in the hop table).
            s.hop_search.run(d.check_rows, static_cast<std::uint32_t>(defects[i]), defect_at,
                             [&](std::int32_t j, std::uint32_t hops) {
                                 near.push_back({static_cast<std::uint32_t>(j), hops});
                                 if (near.size() < k) return false;
                                 s.reach[i] = hops;
                                 return true;
                             });
            matching_counters().nodes += s.hop_search.taken();
        } else {
            s.reach[i] = search->run_nearest(defects[i], defect_at, k, near);
        }
        std::sort(near.begin(), near.end());
    }

    // Vertices: the defects, then the boundary vertex, then the extra one when they are odd.
    std::vector<Candidate>& candidates = s.candidates;
    candidates.clear();
    for (std::size_t i = 0; i < P; ++i) add_boundary_candidate(d, s, i);
    const bool with_boundary = !candidates.empty();
    const std::size_t n = P + (with_boundary ? 1 : 0);
    const bool extra = n % 2 == 1;
    s.n_vertices = n;
    s.extra = extra;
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
            if (!s.near[c.lo_defect]) return SparseStage::kFallBack;
    }
    for (const Candidate& c : candidates) {
        edges.push_back({c.lo_defect, P, static_cast<std::int64_t>(c.weight)});
        largest = std::max(largest, c.weight);
    }
    if (extra)
        for (std::size_t v = 0; v < n; ++v) edges.push_back({v, n, static_cast<std::int64_t>(largest + 1)});

    return SparseStage::kGoOn;
}

}  // namespace tarvex
