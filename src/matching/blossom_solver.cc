#include "matching/blossom_solver.h"

#include <algorithm>
#include <cmath>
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

/// Whether the pair (u, v), u < v, of the own matcher's answer gets a path when flipped: an edge
/// joins it (a search met one end from the other, or the boundary joins them), or two defects
/// both reach the boundary. Any other pair is flipped as nothing.
bool pair_has_path(const BlossomScratch& s, std::size_t P, bool boundary_term, std::size_t u, std::size_t v) {
    const auto at = std::lower_bound(s.edges.begin(), s.edges.end(), std::make_pair(u, v),
                                     [](const MatchingEdge& e, const std::pair<std::size_t, std::size_t>& pair) {
                                         return e.u < pair.first || (e.u == pair.first && e.v < pair.second);
                                     });
    if (at != s.edges.end() && at->u == u && at->v == v) return true;
    return v < P && boundary_term && std::isfinite(s.b[u]) && std::isfinite(s.b[v]);
}

/// The matching vertices that `mate` leaves without a path: unmatched, or paired without one.
std::size_t pathless_vertices(const BlossomScratch& s, std::size_t P, bool boundary_term,
                              const std::vector<std::size_t>& mate) {
    std::size_t count = 0;
    for (std::size_t m = 0; m < mate.size(); ++m) {
        if (mate[m] == kUnmatched) {
            ++count;
        } else if (mate[m] > m && !pair_has_path(s, P, boundary_term, m, mate[m])) {
            count += 2;
        }
    }
    return count;
}

/// The pairs of the own matcher's answer into s.joined, and their weight when asked.
void join_mates(BlossomScratch& s, std::int64_t* weight) {
    const std::vector<std::size_t>& mate = s.mates;
    const std::size_t n_v = mate.size();
    s.joined.clear();
    for (std::size_t m = 0; m < n_v; ++m) {
        if (mate[m] != kUnmatched && mate[m] > m && mate[m] < n_v) s.joined.emplace_back(m, mate[m]);
    }
    if (weight != nullptr) {
        *weight = 0;
        for (const MatchingEdge& e : s.edges)
            if (mate[e.u] == e.v) *weight += e.w;
    }
}

}  // namespace

bool pair_pathless_defects(std::size_t P, bool boundary_term, BlossomScratch& s, std::int64_t* weight) {
    if (P > kOwnMatcherMaxDefects || !s.clean) return false;
    const std::size_t n_v = s.mates.size();
    const std::size_t before = pathless_vertices(s, P, boundary_term, s.mates);
    if (before < 2 || !min_weight_maximum_matching_into(n_v, s.edges, s.lowered, s.most_pairs) ||
        pathless_vertices(s, P, boundary_term, s.most_pairs) >= before) {
        return false;
    }
    ++matching_counters().most_pairs_matchings;
    s.mates.swap(s.most_pairs);
    join_mates(s, weight);
    return true;
}

void solve_blossom_problem(std::size_t P, std::size_t n_v, BlossomScratch& s, std::int64_t* weight) {
    const std::vector<MatchingEdge>& edges = s.edges;
    std::vector<std::pair<std::size_t, std::size_t>>& joined = s.joined;
    joined.clear();
    MatchingCounters& count = matching_counters();
    if (P <= kOwnMatcherMaxDefects) {
        ++count.own_matcher;
        std::vector<std::size_t>& mate = s.mates;
        min_weight_perfect_matching_into(n_v, edges, mate);
        join_mates(s, weight);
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
