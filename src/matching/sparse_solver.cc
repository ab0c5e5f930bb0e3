/*
 * Solves the matching problem that a sparse decode has built and writes each vertex's mate into
 * s.mates. A small problem goes straight to the exact matcher. A large one loops: solve over the
 * nearest pairs, then price the pairs left out against the duals and add those with a negative
 * reduced cost, until a round asks for none. If no perfect matching exists, every pair of defects
 * is written out and solved once more.
 */
#include "matching/sparse_solver.h"

#include <algorithm>
#include <span>
#include <vector>

#include "core/cancellation.h"
#include "core/errors.h"
#include "matching/matching_counters.h"
#include "matching/mwpm.h"

namespace tarvex {

void solve_small_problem(SparseScratch& s) {
    // When present, the extra vertex is vertex n_vertices, so the count includes it.
    min_weight_perfect_matching_into(s.n_vertices + (s.extra ? 1 : 0), s.edges, s.mates);
}

void solve_large_problem(const SparseBlossomDecoder& d, SparseScratch& s, bool hop_costs, LazyCheckSearch& search) {
    const std::vector<std::uint64_t>& defects = s.defects;
    const std::vector<std::int32_t>& defect_at = s.defect_at;
    const std::size_t P = defects.size(), n = s.n_vertices;
    const bool extra = s.extra;
    std::vector<MatchingEdge>& edges = s.edges;
    PerfectMatcher& matcher = s.matcher;
    bool every_pair = false;
    for (;;) {
        if (!matcher.solve(n + (extra ? 1 : 0), edges)) {
            // Too few pairs for any perfect matching: every pair.
            if (every_pair) throw InternalError("sparse decode: no perfect matching over every pair");
            every_pair = true;
            // Only the edges between two defects (v < P) go; the boundary and extra-vertex edges,
            // whose v is P or above, stay.
            edges.erase(std::remove_if(edges.begin(), edges.end(), [&](const MatchingEdge& e) { return e.v < P; }),
                        edges.end());
            for (std::size_t i = 0; i + 1 < P; ++i) {
                cancellation_point();  // each search may cross the whole graph
                const std::span<const std::uint64_t> later(defects.data() + i + 1, P - i - 1);
                CheckSearch& from = *search;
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
        // Over every pair the answer needs no pricing round.
        if (every_pair) break;
        // Pairs the duals would refuse. A pair (u, v) at distance d gets a negative reduced cost
        // only when 2d < dual(u) + dual(v); a pair outside both nearest lists is at least as far
        // as the farther of the two searches went.
        std::int64_t top = 0;
        // top is the largest dual among the defects, which bounds dual(j) for any partner j.
        for (std::size_t i = 0; i < P; ++i) top = std::max(top, matcher.dual(i));
        std::vector<MatchingEdge>& asked = s.asked;
        asked.clear();
        for (std::size_t i = 0; i < P; ++i) {
            cancellation_point();  // and between the searches of a pricing round
            // kUnreached means the search met every defect, so each of i's pairs already has an
            // edge.
            if (s.reach[i] == kUnreached) continue;
            const std::int64_t bound = matcher.dual(i) + top;
            // Every pair outside the lists lies at reach[i] or farther, so 2d >= bound and none of
            // them can be cheap.
            if (bound <= 2 * static_cast<std::int64_t>(s.reach[i])) continue;
            auto ask = [&](std::uint32_t j, std::uint32_t distance) {
                if (j == i || matcher.reduced_cost(i, j, distance) >= 0) return;
                asked.push_back({std::min<std::size_t>(i, j), std::max<std::size_t>(i, j), distance});
            };
            // For example, bound 9 gives limit (9 - 1) / 2 + 1 = 5: distances 0 to 4 keep 2d < 9.
            const auto limit = static_cast<std::uint64_t>((bound - 1) / 2 + 1);  // 2d < bound
            if (d.weights_unset) {
                s.hop_search.run(d.check_rows, static_cast<std::uint32_t>(defects[i]), defect_at,
                                 [&](std::int32_t j, std::uint32_t hops) {
                                     // Returning true ends the search once it reaches the limit.
                                     if (hops >= limit) return true;
                                     ask(static_cast<std::uint32_t>(j), hops);
                                     return false;
                                 });
            } else {
                search->run_within(defects[i], defect_at, limit, ask);
            }
        }
        // With no pair asked, the loop ends with the current matching.
        if (asked.empty()) break;
        ++matching_counters().priced_rounds;
        // The same pair can be asked from both of its ends in one round, so the list is sorted and
        // duplicates are dropped.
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
        // matched_edge gives an index into edges, and the mate is that edge's other end.
        const MatchingEdge& e = edges[matcher.matched_edge(v)];
        mate[v] = e.u == v ? e.v : e.u;
    }
}

std::int64_t sparse_matching_weight_of(const SparseScratch& s) {
    std::int64_t total = 0;
    for (const MatchingEdge& e : s.edges)
        if (e.v < s.n_vertices && s.mates[e.u] == e.v) total += e.w;
    return total;
}

}  // namespace tarvex
