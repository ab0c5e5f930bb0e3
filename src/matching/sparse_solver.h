// The solver of the sparse decode: the exact matcher of small problems up to 40 defects; above,
// the sparse perfect matcher over each defect's nearest others, then over the pairs its duals ask
// for, until none is left.
#pragma once

#include <cstdint>

#include "matching/check_search.h"
#include "matching/sparse_blossom.h"
#include "matching/sparse_scratch.h"

namespace tarvex {

/// The matching of a small problem (build_small_problem) into s.mates.
void solve_small_problem(SparseScratch& s);

/// The matching of more than 40 defects of one part of the check graph (build_large_problem) into
/// s.mates: the problem of every pair (every pair of defects, each defect on a boundary check to
/// the boundary vertex, one extra vertex to all when their number is odd), solved without writing
/// out every pair. The matcher starts from each defect's k nearest others; its duals then say which
/// other pairs could make a cheaper matching (a pair (u, v) at distance d only when d is below half
/// the sum of their duals, while a pair that neither search met lies at least as far as both
/// searches went), and those are added and matched again until none is left. Pairs without an
/// edge, which the matcher of small problems prices above every edge, never take part in a matching
/// of least cost (the extra vertex with the boundary vertex and the pair's defect with each other
/// cost less), and the extra vertex's edges have one cost, so the least matchings are those of the
/// problem of every pair. When the nearest pairs leave no perfect matching, every pair is matched.
/// s.edges keeps every pair the matcher got. s.defect_at must index the defects (DefectMarks).
void solve_large_problem(const SparseBlossomDecoder& decoder, SparseScratch& s, bool hop_costs,
                         LazyCheckSearch& search);

/// The weight of the matching in s.mates over s.edges, without the extra vertex's edge (every
/// perfect matching pays that once).
std::int64_t sparse_matching_weight_of(const SparseScratch& s);

}  // namespace tarvex
