// The exact shortcut of the union-find decode for shots whose defects are all isolated pairs or
// lone defects beside the boundary, which needs no work area: it reads only the graph, the
// syndrome and the defect list of the scan (uf_defects.h). Inline: it is tried on every shot
// with a defect, and most shots of a low error rate end in it, so it costs no call.
#pragma once

#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_defects.h"
#include "union_find/uf_forest.h"

namespace tarvex::uf {

/// The whole decode of a shot whose defects are all isolated pairs or lone defects beside the
/// boundary, on an unweighted graph: every defect has, over its incident edges, either exactly
/// one other defect as a neighbour (the pair), or none and an edge to the boundary. Growth then
/// ends after two rounds with known clusters. In the first, the edges between paired defects
/// fill up, so every pair is an even cluster of its own, and each lone defect's edges get one
/// half-edge. In the second only the lone defects grow: their edges fill up, which joins each to
/// its neighbours and to the boundary (its neighbours are no defects, so no pair joins in). The
/// peeling spans only full edges (peels_edge, uf_peeling.cc): a pair's are the edges between its two
/// nodes, so its search tree is the one of lowest id; in the boundary's cluster they are exactly
/// the lone defects' own edges, so the search from the boundary reaches every lone defect first
/// through its edge of lowest id to the boundary, and no other node carries parity. So the
/// correction is exactly those edges, found without any work area.
///
/// Flips as it goes; returns false, with the correction all zero again, as soon as a defect
/// fits neither case (or a qubit lies beyond the correction: the general decode then reports
/// it). Needs every defect below n_checks and the syndrome at least n_checks bytes long.
inline bool decode_isolated(const UnionFindDecoder& g, const Byte* syndrome, const Index* defects, Index n_defects,
                            Byte* correction, Count correction_len) {
    const DecodingEdge* edges = g.edges.data();
    const Index* offsets = g.node_offsets.data();
    const Index* incident = g.node_edges.data();
    const Index boundary = static_cast<Index>(g.n_checks);
    for (Index i = 0; i < n_defects; ++i) {
        const Index d = defects[i];
        Index partner = kNoNode;
        Index partner_qubit = kNoNode;
        Index boundary_qubit = kNoNode;
        bool fits = true;
        for (Index j = offsets[d], end = offsets[d + 1]; j < end; ++j) {
            const DecodingEdge& ed = edges[incident[j]];
            const Index y = ed.a ^ ed.b ^ d;
            if (y == boundary) {
                if (boundary_qubit == kNoNode) boundary_qubit = ed.qubit;
                continue;
            }
            if (y == d || (syndrome[y] & 1) == 0) continue;
            if (partner == kNoNode) {
                partner = y;
                partner_qubit = ed.qubit;
            } else if (y != partner) {
                fits = false;
                break;
            }
        }
        // The pair's edge is flipped once, from its smaller end.
        const Index q = partner != kNoNode ? (d < partner ? partner_qubit : kNoNode) : boundary_qubit;
        if (!fits || (partner == kNoNode && boundary_qubit == kNoNode) || (q != kNoNode && q >= correction_len)) {
            zero_bytes(correction, correction_len);
            return false;
        }
        if (q != kNoNode) correction[q] ^= 1;
    }
    return true;
}

}  // namespace tarvex::uf
