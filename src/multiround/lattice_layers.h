// The graph a history of R buffered rounds is decoded on: the lowest R layers of a check lattice,
// a space boundary joined to them as in the lattice, and a time boundary after layer R − 1, one
// measurement edge above each of its nodes. With R = n_rounds it is the lattice itself. With
// fewer it is, entry for entry, the lattice of R layers that the same checks and rates would
// build, read from the larger lattice's adjacency:
//
//   - a node of layer t < R has its lattice list; in layer R − 1 the last entry of that list, up
//     to layer R and weighed and labelled as a measurement error of its check in round R − 1,
//     stands for the edge to the time boundary, which a lattice of R layers puts at that place
//     in the node's list;
//   - the space boundary's list holds, per qubit of one check, that qubit's edges of every layer
//     in layer order: of each such run the first R;
//   - the time boundary's list is, check by check, the entry down from each node of layer R to
//     the node of layer R − 1 below it, which comes from layer R and carries the same weight and
//     label.
//
// Nodes of the layers keep their lattice numbers; the two boundaries follow them (R·L and
// R·L + 1 for L checks), and every node of layer R or above stands for the time boundary. The
// edges weigh what they weigh in the unit of a lattice of R layers: the lattice's own weights
// where that unit is the lattice's, else the weights of the entries' labels in the unit the
// lattice keeps for R (CheckLattice::layer_units). So the searches relax the same edges in the
// same order and at the same weights as on a lattice of R layers, and give its answers.
#pragma once

#include "core/distance_heap.h"
#include "core/types.h"
#include "multiround/space_time_decoder.h"

namespace tarvex {

struct LatticeLayers {
    const CheckLattice& lattice;
    Count rounds;
    /// Nodes from here on are boundaries of this graph (R·L).
    Index first_boundary;
    Index space_boundary;
    Index time_boundary;
    /// Shortest paths from the two boundaries (the space tree null without a space boundary),
    /// and the store of the searches' orders (null when none is kept).
    const ShortestPathTree* space_tree = nullptr;
    const ShortestPathTree* time_tree = nullptr;
    const SettleOrders* orders = nullptr;
    /// The weights of this graph's unit by label (data edges by qubit, measurement edges by
    /// lattice check), where it is not the lattice's; null: the lattice's weights.
    const double* data_weights = nullptr;
    const double* meas_weights = nullptr;

    /// The whole lattice, with its own trees and store.
    explicit LatticeLayers(const CheckLattice& l);
    /// Its lowest `rounds` layers (1 ≤ rounds ≤ n_rounds), without trees or store.
    LatticeLayers(const CheckLattice& l, Count rounds);

    Count n_nodes() const { return Count{time_boundary} + 1; }
    /// This graph's node for a lattice node.
    Index node(Index lattice_node) const {
        if (lattice_node < first_boundary) return lattice_node;
        return lattice_node == lattice.space_boundary ? space_boundary : time_boundary;
    }
    /// The node whose list holds adjacency entry `entry`, in this graph.
    Index source(Count entry) const { return node(lattice.sources[entry]); }
    /// The weight of adjacency entry `entry` in this graph's unit, read from its label (only
    /// where data_weights is set).
    double label_weight(Count entry) const {
        const EdgeLabel& label = lattice.labels[entry];
        return label.tag == EdgeLabelTag::kData ? data_weights[label.index] : meas_weights[label.index];
    }

    /// Calls visit(entry, target) for each entry of node u's list in list order, with the target
    /// in this graph; labels are the lattice's at `entry`, and so are weights unless
    /// data_weights is set. kWhole: the graph is known to be the whole lattice, whose lists are
    /// read as they are.
    template <bool kWhole = false, class Visit>
    void for_each_entry(Index u, Visit&& visit) const {
        const CheckLattice& l = lattice;
        if constexpr (kWhole) {
            for (Count e = l.offsets[u], end = l.offsets[u + 1]; e < end; ++e) visit(e, l.targets[e]);
            return;
        }
        if (u < first_boundary) {
            for (Count e = l.offsets[u], end = l.offsets[u + 1]; e < end; ++e) visit(e, node(l.targets[e]));
            return;
        }
        if (u == space_boundary) {
            const Count first = l.offsets[l.space_boundary];
            const Count end = l.offsets[l.space_boundary + 1];
            if (rounds == l.n_rounds) {
                for (Count e = first; e < end; ++e) visit(e, l.targets[e]);
                return;
            }
            for (Count run = first; run < end; run += l.n_rounds) {
                for (Count e = run; e < run + rounds; ++e) visit(e, l.targets[e]);
            }
            return;
        }
        if (rounds == l.n_rounds) {
            for (Count e = l.offsets[l.time_boundary], end = l.offsets[l.time_boundary + 1]; e < end; ++e)
                visit(e, l.targets[e]);
            return;
        }
        const Count L = l.n_lattice_checks;
        for (Count c = 0; c < L; ++c) {
            const Count e = l.offsets[rounds * L + c] + l.data_entries[c];
            visit(e, l.targets[e]);
        }
    }
};

/// Shortest paths from `source` over the graph into `tree` (its lists reused): relaxes entries in
/// list order, skips stale heap entries (more than 1e-12 above the node's distance), improves a
/// distance only by more than 1e-12. The edge weights are never negative, so every node settles.
void lattice_layers_dijkstra(const LatticeLayers& g, Index source, ShortestPathTree& tree, DistanceHeap& heap);

/// Where a decode builds the boundary trees of a graph whose parts are not kept.
struct LayerTreesArea {
    ShortestPathTree space_tree;
    ShortestPathTree time_tree;
    DistanceHeap heap;
};

/// The graph of a decode of `rounds` buffered rounds (1 ≤ rounds ≤ n_rounds) with its trees and
/// store: the lattice's own for n_rounds; else the parts the lattice keeps for that count, built
/// on first use; else, when the lattice's budget has no room for them, trees built in `area` and
/// no store.
LatticeLayers lattice_layers_for(const CheckLattice& l, Count rounds, LayerTreesArea& area);

}  // namespace tarvex
