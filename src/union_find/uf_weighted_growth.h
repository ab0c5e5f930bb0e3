// Weighted growth of the union-find decode, on a graph with growth lengths: rounds that advance
// every growing edge by one time step, the largest that saturates at least one edge (grows it
// over its whole length), then join the ends of the edges that saturated.
//
// Work area: starts from the defects and the clusters that begin_decode (uf_decode.h) set up;
// grows `supportf`, listing in `touched_edges` every edge that leaves 0, and each round lists in
// `newly_saturated` the edges that saturated; keeps for the whole decode the edges met so far in
// `frontier` (stamped in `frontier_edge_stamp`, with `frontier_root_stamp` marking the clusters
// already scanned) and one mark per frontier edge in `marks`; joins clusters in `parent`,
// `node_state` and `links`, listing in `touched_nodes` (flagged kTouched in `node_state`) both
// ends of every edge given to a union; keeps the active roots of each round in `active_roots`,
// stamped in `root_stamp`, and their members in `active_member_stamp`.
#pragma once

#include "union_find/uf_decode.h"

namespace tarvex::uf {

/// Rounds of weighted growth, at most n_nodes + n_edges + 2, until no cluster is odd without
/// the boundary or no frontier edge with an active end is left to grow. In a round every
/// unsaturated frontier edge with an active end grows by the time step, twice as fast with both
/// ends active, and an edge within the saturation tolerance of its length is set to it.
void grow_weighted(Decode& d);

}  // namespace tarvex::uf
