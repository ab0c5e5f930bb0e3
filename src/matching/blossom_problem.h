// The matching problem of one blossom decode: the defects of a syndrome, their distances to the
// boundary, a nearest-defect search from each (or the hop table in their stead), and the edges
// between defects (and to the boundary vertex) that the solver gets.
#pragma once

#include <cstddef>
#include <span>

#include "core/types.h"
#include "matching/blossom.h"
#include "matching/blossom_scratch.h"

namespace tarvex {

/// The matching problem of a syndrome of n_checks bytes into the scratch: its defects, their
/// boundary distances, the searches and the edges, sorted with one (the lightest) per pair.
/// Returns whether the boundary term is in use; nothing to match when s.defects is empty.
bool build_blossom_problem(const BlossomDecoder& decoder, const MatchingGraph& graph, std::span<const Byte> syndrome,
                           BlossomScratch& s);

/// The number of matching vertices of P defects: one more for the boundary when P is odd.
std::size_t blossom_matching_vertices(const BlossomDecoder& decoder, std::size_t P);

}  // namespace tarvex
