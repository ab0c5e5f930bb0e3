// The per-thread work area of the sparse blossom decode, which its stages pass on to one another:
// the defects, the candidate edges and the matching problem over them (sparse_problem), the
// matcher's answer (sparse_solver), read by the path flipping (sparse_paths) and the check
// (sparse_check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "matching/blossom.h"
#include "matching/check_search.h"
#include "matching/hop_search.h"
#include "matching/mwpm.h"
#include "matching/perfect_matcher.h"

namespace tarvex {

/// The boundary as the upper end of a candidate edge: after every check index.
inline constexpr std::uint64_t kBoundaryMarker = std::numeric_limits<std::uint64_t>::max();
/// Above this many defects the sparse decode matches over each defect's nearest others (and the
/// pairs its duals ask for) instead of over every pair.
inline constexpr std::size_t kLargeSparseProblem = 40;

/// One candidate edge: two checks (or a check and the boundary) and its least path cost.
struct Candidate {
    std::uint64_t lo, hi;
    std::uint64_t weight;
    /// The places of lo and hi in the defect list (hi_defect is unused for the boundary).
    std::uint32_t lo_defect = 0, hi_defect = 0;
};

/// Everything one sparse decode needs besides the decoder and its search tables, kept by each
/// thread from one decode to the next.
struct SparseScratch {
    /// The inner decoder's graph reweighted with a call's own weights (their step costs), for the
    /// syndromes the inner decoder answers during sparse_blossom_decode_with_weights.
    MatchingGraph inner_graph;
    std::vector<double> inner_costs;
    std::vector<std::uint32_t> defect_checks;
    std::vector<std::uint64_t> defects;
    std::vector<Candidate> candidates;
    /// The check of every matching vertex (kBoundaryMarker for the boundary vertex), without the
    /// extra vertex, which is vertex n_vertices when `extra`.
    std::vector<std::uint64_t> vertex_check;
    std::size_t n_vertices = 0;
    bool extra = false;
    std::vector<MatchingEdge> edges;
    std::vector<std::size_t> mates;
    /// Per defect: its matching vertex while the vertices are numbered; whether it ends a
    /// candidate of cost 1 (boundary_needed).
    std::vector<std::size_t> vertex_of_defect;
    std::vector<std::uint8_t> near;

    // ---- Large problems (more than kLargeSparseProblem defects).
    /// Per check, its defect index, kNoDefect between decodes (see DefectMarks).
    std::vector<std::int32_t> defect_at;
    /// The searches while every step costs 1.
    HopSearch hop_search;
    /// Per defect, the nearest others (defect, distance), sorted by defect; and the distance of
    /// the farthest of them when the search stopped there (kUnreached when it met every defect).
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> nearest;
    std::vector<std::uint32_t> reach;
    /// Pairs the duals asked for in one round.
    std::vector<MatchingEdge> asked;
    PerfectMatcher matcher;
};

}  // namespace tarvex
