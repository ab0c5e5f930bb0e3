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

/// The defects of a syndrome of n_checks bytes into s.defects (whether every byte is 0 or 1 into
/// s.clean), no edges yet; whether there is any.
bool find_blossom_defects(std::span<const Byte> syndrome, BlossomScratch& s);

/// The matching problem of the defects in the scratch: their boundary distances, the searches and
/// the edges, sorted with one (the lightest) per pair, and what the proof of least weight reads
/// (s.boundary_weight, s.reach_weight). Returns whether the boundary term is in use.
bool build_blossom_problem(const BlossomDecoder& decoder, const MatchingGraph& graph, BlossomScratch& s);

/// The number of matching vertices of P defects: one more for the boundary when P is odd.
std::size_t blossom_matching_vertices(const BlossomDecoder& decoder, std::size_t P);

/// The rows the searches of a problem read: the graph's, or with s.within_part the same without
/// the boundary node's own row, so that no search leaves the part of the graph it starts in.
GraphRows blossom_search_rows(const MatchingGraph& graph, const BlossomScratch& s);

}  // namespace tarvex
