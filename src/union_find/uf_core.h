// The union-find decode over a decoding graph: cluster growth (unweighted half-edge growth or
// weighted growth over per-edge lengths) and peeling of a spanning forest, in one work area.
//
// The graph and its builders are in decoding_graph.h, the work area in uf_scratch.h (both
// included here); the verified decode and the one-call forms are in uf_verified.h. uf_core.cc
// runs the decode as the list of its stages, each in a file of its own (listed in uf_decode.h).
#pragma once

#include <cstdint>

#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_scratch.h"

namespace tarvex {

/// The union-find decode. Reads bit 0 of syndrome[0 .. syndrome_len) and writes all
/// correction_len bytes (0 or 1; bytes beyond n_qubits are 0). The peeling spans only the fully
/// grown edges of the clusters (support 2 in unweighted growth, grown over the whole length in
/// weighted growth), never an edge that merely lies inside a cluster: so every error of fewer
/// than half the distance is corrected. Every union-find entry point of the library peels here;
/// a kernel that mirrors this decode must keep the rule. Expects syndrome_len =
/// n_checks and correction_len >= n_qubits. Throws InternalError (never touching memory
/// outside the buffers) when a syndrome bit is set at an index >= n_nodes, a check that a
/// cluster reaches lies at or beyond syndrome_len, or a qubit to flip lies at or beyond
/// correction_len. Allocates nothing once the scratch has grown to the graph.
void decode_into(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                 Byte* correction, Count correction_len);

namespace detail {
/// Which form unweighted growth takes. Both give the same clusters. Automatic first tries the
/// exact shortcut for shots whose defects are all isolated pairs or lone defects beside the
/// boundary, then takes the frontier form, which walks only the rims of the active clusters and
/// measured faster than the dense form at every defect density (up to p = 20 % on the torus).
/// Frontier and Dense run the general decode on every shot; Dense, a round over a bitmap of all
/// edges in id order, is kept as an independent check of the frontier form. Exposed so that
/// tests can compare the forms.
enum class GrowthForm : std::uint8_t { Automatic, Frontier, Dense };
void decode_into_with_form(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                           Byte* correction, Count correction_len, GrowthForm form);
}  // namespace detail

}  // namespace tarvex
