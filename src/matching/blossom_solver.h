// The solver of the blossom decode: the exact matcher of small problems up to 40 defects, the
// large-problem solver (a minimum parity subgraph over the doubled weights) above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matching/blossom_scratch.h"

namespace tarvex {

/// Solves the matching problem of P defects on n_v vertices in s.edges into s.mates (n_v
/// entries, kUnmatched for none): the own matcher up to 40 defects, the large-problem solver
/// above, every chosen edge making its two ends each other's mates (a later one overwriting). With
/// `weight` given, leaves there the weight of what the solver chose: the edges it returned (above
/// 40 defects, their doubled weights as it got them), or the edges between the pairs the matcher
/// joined.
void solve_blossom_problem(std::size_t P, std::size_t n_v, BlossomScratch& s, std::int64_t* weight = nullptr);

}  // namespace tarvex
