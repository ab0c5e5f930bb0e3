// Path flipping of the blossom decode: the qubits of the path of every matched pair (recorded by
// its search, read from the hop table, or searched again) or of the boundary paths of its ends,
// and the parities those flips give the checks, for the check that follows.
#pragma once

#include <span>

#include "core/types.h"
#include "matching/blossom.h"
#include "matching/blossom_scratch.h"

namespace tarvex {

/// Flips into `correction` the paths of the pairs in s.joined (boundary paths for a pair farther
/// apart than the sum of its boundary distances, for a pair the proof of least weight added
/// through the boundary, and for a defect joined to the boundary vertex), and leaves in s.parity
/// the parity of every check a flip reached, adding those checks to s.reached (which the caller
/// empties before the first problem of a decode). Pairs without a path flip nothing.
void flip_blossom_paths(const BlossomDecoder& decoder, const MatchingGraph& graph, bool boundary_term,
                        BlossomScratch& s, std::span<Byte> correction);

}  // namespace tarvex
