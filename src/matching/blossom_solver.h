// The solver of the blossom decode: the least matching over every pair of the defects (see
// least_matching.h), started from the pairs the searches met, by the exact matcher up to 40
// defects and the sparse perfect matcher above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matching/blossom.h"
#include "matching/blossom_scratch.h"

namespace tarvex {

/// Matches the problem that build_blossom_problem left in the scratch (P defects on n_v vertices)
/// with least weight over every pair of its defects, adding to s.edges the pairs the proof asks
/// for (searched over blossom_search_rows), and puts the matched pairs (u < v; v == P for the
/// boundary vertex) into s.joined. Returns whether the answer is a perfect matching: false only
/// where the problem of every pair has none (a part of the graph without a boundary holding an odd
/// number of defects), the pairs matched then in s.joined all the same. With `weight` given, adds
/// there the weight of the matched pairs.
bool solve_blossom_problem(const MatchingGraph& graph, std::size_t n_v, BlossomScratch& s,
                           std::int64_t* weight = nullptr);

}  // namespace tarvex
