// The matching problem of one sparse decode: candidate edges between the defects at their least
// path costs, each defect on a boundary check to the boundary vertex, the vertices numbered and
// one extra vertex to all when their number is odd. Up to 40 defects every pair is written out;
// above, each defect's nearest others only (the solver adds what its duals ask for).
#pragma once

#include "matching/check_search.h"
#include "matching/sparse_blossom.h"
#include "matching/sparse_scratch.h"

namespace tarvex {

/// What a stage of the sparse decode leaves for the rest.
enum class SparseStage {
    kGoOn,      ///< the next stage runs
    kFallBack,  ///< the inner decoder answers: the sparse answer would be refused for certain
    kNotLarge,  ///< the defects lie in several parts of the check graph: a problem of every pair
};

/// Every pair of defects that a path joins (from the hop table when `hop_costs`, else one search
/// per defect over the later ones), the boundary edges, the vertices in first-seen order over the
/// sorted candidates and the edges as the exact matcher of small problems gets them.
SparseStage build_small_problem(const SparseBlossomDecoder& decoder, SparseScratch& s, bool hop_costs,
                                LazyCheckSearch& search);

/// For more than 40 defects of one part of the check graph: each defect's k nearest others
/// (s.nearest, with the distance the search stopped at in s.reach), the boundary edges, the
/// defects as vertices 0..P-1, then the boundary vertex, then the extra one, and the edges of the
/// nearest pairs. s.defect_at must index the defects (DefectMarks).
SparseStage build_large_problem(const SparseBlossomDecoder& decoder, SparseScratch& s, LazyCheckSearch& search);

}  // namespace tarvex
