#include "matching/blossom_solver.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "matching/matching_counters.h"
#include "matching/mwpm.h"

namespace tarvex {

namespace {

/// x doubled, saturated to the signed 64-bit range.
std::int64_t doubled(std::int64_t x) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(x, 2, &out)) {
        return x > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}  // namespace

void solve_blossom_problem(std::size_t P, std::size_t n_v, BlossomScratch& s, std::int64_t* weight) {
    const std::vector<MatchingEdge>& edges = s.edges;
    std::vector<std::pair<std::size_t, std::size_t>>& joined = s.joined;
    joined.clear();
    MatchingCounters& count = matching_counters();
    if (P <= kOwnMatcherMaxDefects) {
        ++count.own_matcher;
        std::vector<std::size_t>& mate = s.mates;
        min_weight_perfect_matching_into(n_v, edges, mate);
        for (std::size_t m = 0; m < n_v; ++m) {
            if (mate[m] != kUnmatched && mate[m] > m && mate[m] < n_v) joined.emplace_back(m, mate[m]);
        }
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
    if (weight != nullptr) *weight = 0;
    for (std::size_t i : chosen) {
        if (i >= edges.size()) continue;
        joined.emplace_back(std::min(edges[i].u, edges[i].v), std::max(edges[i].u, edges[i].v));
        if (weight != nullptr) *weight += doubled_edges[i].w;
    }
}

}  // namespace tarvex
