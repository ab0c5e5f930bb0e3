// Unweighted growth of the union-find decode: rounds of half-edge growth around the active
// clusters (odd, without the boundary), each followed by the fusion of the edges that filled up,
// in the frontier form (the rims of the active clusters) or the dense form (a bitmap of all
// edges, taken in id order).
//
// Work area: starts from the defects and the clusters that begin_decode (uf_decode.h) set up;
// grows `support`, listing in `touched_edges` every edge that leaves 0, and each round lists in
// `newly_saturated` the edges that filled up; joins clusters in `parent`, `node_state` and
// `links`, listing in `touched_nodes` the nodes that join another cluster, and drops from the
// member lists the members whose edges are all full; keeps the active roots of each round in
// `active_roots`, stamped in `root_stamp`; the dense form also stamps the active members in
// `active_member_stamp` and marks edges in `edge_bits`, which it leaves all 0.
#pragma once

#include "union_find/uf_decode.h"

namespace tarvex::uf {

/// Rounds of half-edge growth until no cluster is odd without the boundary, or nothing can
/// grow. The active roots of a round are found from those of the round before: a cluster
/// changes only by a fusion through an edge that grew, so every active cluster holds a root
/// that was active in the round before (the first round's are the defects themselves).
void grow_unweighted(Decode& d, bool frontier_form);

}  // namespace tarvex::uf
