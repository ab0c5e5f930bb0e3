// One union-find decode in progress, which its stages pass on to one another: the graph's lists
// and the scratch's, read once into pointers, and the fills of the scratch's lists; and the
// steps that open and close a decode (begin_decode: the marks of the defects and the boundary;
// restore_scratch: the clean-up of every node and edge the decode changed). The stages, each in
// a file of its own: the defect scan (uf_defects), the shortcut for isolated defects
// (uf_isolated), unweighted growth (uf_growth), weighted growth (uf_weighted_growth), peeling
// (uf_peeling); uf_core.cc runs them in order, and uf_verified checks the answer on a graph with
// split hyperedges.
#pragma once

#include "core/errors.h"
#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_forest.h"
#include "union_find/uf_scratch.h"

namespace tarvex::uf {

/// An edge counts as saturated once within this distance of its length (32-bit arithmetic):
/// weighted growth sets it to its length then, and the peeling takes it as fully grown.
inline constexpr float kSaturationTolerance = 2e-6f;

/// The decoding graph as a decode reads it. Hot loops copy it into a local, for the reason given
/// at Forest (uf_forest.h).
struct GraphView {
    const DecodingEdge* edges;
    const Index* offsets;   ///< node_offsets.
    const Index* incident;  ///< node_edges.
    Index boundary;         ///< The boundary node, n_checks.
};

/// One decode over one graph and one scratch. Each step is a function of its own (not inlined
/// into one body), so that the register allocation of its loops is not spoilt by the state of
/// the other steps, and the hot loops work on local copies of the pointers and fills they need
/// (a store through one of them may alias any field here).
struct Decode {
    Decode(const UnionFindDecoder& g, UnionFindScratch& scratch, Index defect_count)
        : s(scratch),
          graph{g.edges.data(), g.node_offsets.data(), g.node_edges.data(), static_cast<Index>(g.n_checks)},
          edges(g.edges.data()),
          node_offsets(g.node_offsets.data()),
          node_edges(g.node_edges.data()),
          growth(g.growth ? g.growth->data() : nullptr),
          n_checks(static_cast<Index>(g.n_checks)),
          n_nodes(g.n_nodes),
          n_edges(g.edges.size()),
          parent(scratch.parent.data()),
          state(scratch.node_state.data()),
          links(scratch.links.data()),
          root_stamp(scratch.root_stamp.data()),
          active_member_stamp(scratch.active_member_stamp.data()),
          frontier_root_stamp(scratch.frontier_root_stamp.data()),
          support(scratch.support.data()),
          supportf(scratch.supportf.data()),
          frontier_edge_stamp(scratch.frontier_edge_stamp.data()),
          defects(scratch.defects.data()),
          touched(scratch.touched_nodes.data()),
          saturated(scratch.newly_saturated.data()),
          touched_edges(scratch.touched_edges.data()),
          n_defects(defect_count) {}

    Forest forest() const { return Forest{parent, state, links, touched, n_touched}; }

    Index find(Index x) const {
        Forest f = forest();
        return f.find(x);
    }

    Stamp new_stamp() {
        // begin_decode leaves room for every stamp of one decode; only a graph whose bound does not
        // fit 32 bits at all could get here.
        if (s.round_stamp >= UnionFindScratch::kLastStamp) throw_internal("union-find round stamp exhausted");
        return ++s.round_stamp;
    }

    UnionFindScratch& s;
    // The graph's lists.
    const GraphView graph;
    const DecodingEdge* edges;
    const Index* node_offsets;
    const Index* node_edges;
    const Length* growth;  ///< nullptr on an unweighted graph.
    Index n_checks;
    Count n_nodes;
    Count n_edges;
    // The scratch's lists, and the fills of those sized once (uf_scratch.h).
    Index* parent;
    Byte* state;
    Links* links;
    Stamp* root_stamp;
    Stamp* active_member_stamp;
    Stamp* frontier_root_stamp;
    Byte* support;
    Length* supportf;
    Stamp* frontier_edge_stamp;
    const Index* defects;
    Index* touched;
    Index* saturated;
    Index* touched_edges;
    Index n_defects;
    Index n_touched = 0;                           ///< Fill of touched_nodes.
    Index n_touched_edges = 0;                     ///< Fill of touched_edges.
    Index n_saturated = 0;                         ///< Fill of newly_saturated in the current round.
    Index n_active = 0;                            ///< Weighted growth: fill of active_roots.
    Stamp active = UnionFindScratch::kUnsetStamp;  ///< Weighted growth: the current round's stamp.
};

/// Opens a decode: takes its stamp (first refilling the stamped lists when the decode's stamps
/// could run past the last one), advances the frontier generation, marks the defects and the
/// boundary in `node_state` and empties the lists that growth and peeling refill. Every other
/// node's state is 0 and its parent itself, by the scratch's invariant.
void begin_decode(Decode& d);

/// Puts back every node and edge entry the decode changed: the listed nodes (every node whose
/// parent, state or cluster record changed is one, or a defect: a node joins another cluster
/// only through a union that lists it, and a defect that joined none may still have lost its
/// own member list), the defects and the boundary, and the support of every edge that grew.
void restore_scratch(Decode& d) noexcept;

}  // namespace tarvex::uf
