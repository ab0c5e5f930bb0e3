// Path flipping of the sparse decode: for every pair of defects the matching joins, the qubits of
// the least-cost path that a search from the lower vertex's check records (read from the hop table
// while every step costs 1).
#pragma once

#include <span>

#include "core/types.h"
#include "matching/check_search.h"
#include "matching/sparse_blossom.h"
#include "matching/sparse_scratch.h"

namespace tarvex {

/// Flips into `correction` the path of every pair of defects in s.mates (pairs with the boundary
/// or the extra vertex flip nothing; so does a pair that no path joins).
void flip_sparse_paths(const SparseBlossomDecoder& decoder, const SparseScratch& s, bool hop_costs,
                       LazyCheckSearch& search, std::span<Byte> correction);

}  // namespace tarvex
