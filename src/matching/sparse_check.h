// The check of the sparse decode: on a code whose qubits each join at most two checks a path flips
// exactly its two ends, so every defect must end a joined pair of the matching (else the answer
// fails for certain and is not worked out); the correction must reproduce the syndrome, else the
// inner decoder answers.
#pragma once

#include <span>

#include "core/types.h"
#include "matching/sparse_blossom.h"
#include "matching/sparse_scratch.h"

namespace tarvex {

/// For a code of pairs only: whether every defect ends a pair of defects of the matching that a
/// path joins (`large`: the defects lie in one part of the check graph, so every pair is joined).
bool joins_every_defect(const SparseBlossomDecoder& decoder, const SparseScratch& s, bool hop_costs, bool large);

/// Whether the correction reproduces the syndrome (certain for a code of pairs only with bytes of
/// 0 and 1 once every defect is joined).
bool sparse_correction_holds(const SparseBlossomDecoder& decoder, std::span<const Byte> syndrome, bool clean,
                             std::span<const Byte> correction);

}  // namespace tarvex
