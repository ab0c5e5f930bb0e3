// Peeling of the union-find decode: a spanning forest of every grown cluster over its fully
// grown edges, searched breadth-first, then the flips from the leaves inwards that carry the
// defects' parity to the root of each tree (the boundary where the cluster holds it).
//
// Work area: reads the clusters (`parent`, `node_state`, `links`) and the grown edges
// (`support`, or `supportf` on a weighted graph) that growth left, and the nodes it listed in
// `touched_nodes`. The unweighted peeling points every listed node's `parent` straight at its
// root and a reached node's at kNoNode (the clean-up puts them back), lists the roots in
// `active_roots`, and keeps each search in `queue`, `tparent`, `tqubit` and `node_par` by search
// position. The weighted peeling sorts `touched_nodes`, numbers them in `local_index`, keeps the
// spanning forest in `peel_edges` (through `forest_parent`) and its adjacency in `off`,
// `cursor`, `adj_to` and `adj_q`, and the search in `visited`, `tparent`, `tqubit`, `node_par`,
// `order` and `queue` by local id. Both throw InternalError when a touched check lies beyond the
// syndrome or a qubit to flip beyond the correction.
#pragma once

#include "core/types.h"
#include "union_find/uf_decode.h"

namespace tarvex::uf {

/// The peeling of an unweighted graph. The peeling edges of a cluster are its full edges
/// (peels_edge), so a cluster's search tree is the breadth-first tree of the cluster's own
/// nodes and full edges, in the order of the graph's incident lists, from the boundary when
/// the cluster holds it and otherwise from its smallest node id. The trees of different
/// clusters share no node or edge, so the clusters are peeled one by one in any order; no
/// list of nodes needs sorting.
void peel_unweighted(Decode& d, Count syndrome_len, Byte* correction, Count correction_len);

/// The peeling of a weighted graph: a spanning forest of the fully grown edges in (length, id)
/// order, then the breadth-first search over it on the sorted touched nodes' local ids.
void peel_weighted(Decode& d, const Byte* syndrome, Count syndrome_len, Byte* correction, Count correction_len);

}  // namespace tarvex::uf
