// The solver of the blossom decode: the exact matcher of small problems up to 40 defects, the
// large-problem solver (a minimum parity subgraph over the doubled weights) above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matching/blossom_scratch.h"

namespace tarvex {

/// Solves the matching problem of P defects on n_v vertices in s.edges into s.joined, the pairs
/// whose paths make the correction: up to 40 defects the pairs the own matcher joins (vertices it
/// leaves unmatched are in none), above the two ends of every edge the large-problem solver
/// chooses. Its answer is a parity subgraph, not always a matching: a defect may meet three or
/// more chosen edges (a star through it that ties with or beats every pairing, often only by the
/// rounding of its paths' weights), and the paths of all of them together explain it. With
/// `weight` given, leaves there the weight of what the solver chose: the edges it returned (above
/// 40 defects, their doubled weights as it got them), or the edges between the pairs the matcher
/// joined.
void solve_blossom_problem(std::size_t P, std::size_t n_v, BlossomScratch& s, std::int64_t* weight = nullptr);

/// The own matcher weighs pairs against costs, so when pairing fewer defects weighs less its
/// answer can leave defects unmatched that a perfect matching over the same edges would pair (and
/// in its dense form pair two defects that no edge joins); such defects get no path, and the
/// correction fails its check. For a problem of at most 40 defects whose syndrome bytes are all
/// 0 or 1: when that answer leaves two or more matching vertices without a path (unmatched, or
/// paired with neither an edge nor both ends reaching the boundary), the matching of the most
/// pairs the edges allow, at least cost among those, takes its place in s.mates and s.joined if
/// it leaves fewer; returns whether it did (with `weight` given, its weight there as
/// solve_blossom_problem gives it). Needs s.b and the boundary term of the problem.
bool pair_pathless_defects(std::size_t P, bool boundary_term, BlossomScratch& s, std::int64_t* weight = nullptr);

}  // namespace tarvex
