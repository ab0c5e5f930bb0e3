/*
 * Builds the graph for R buffered rounds out of a check lattice and runs shortest-path searches on
 * it. lattice_layers_for returns the lattice itself when R is all its rounds. Otherwise it makes
 * the lower-layer view and asks the lattice's LowerLayers store for kept trees and orders, which
 * are built once through lattice_layers_dijkstra when the budget allows. When the store refuses,
 * it builds the trees in the caller's LayerTreesArea and leaves orders null.
 */
#include "multiround/lattice_layers.h"

#include <limits>

#include "core/errors.h"

namespace tarvex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// The whole-lattice view uses the lattice's own boundaries, trees and order store. data_weights
// stays null, so searches read l.weights.
LatticeLayers::LatticeLayers(const CheckLattice& l)
    : lattice(l),
      rounds(l.n_rounds),
      first_boundary(l.space_boundary),
      space_boundary(l.space_boundary),
      time_boundary(l.time_boundary),
      space_tree(l.space_tree ? &*l.space_tree : nullptr),
      time_tree(&l.time_tree),
      orders(&l.orders) {}

LatticeLayers::LatticeLayers(const CheckLattice& l, Count r) : lattice(l), rounds(r) {
    // rounds − 1 must index the lattice's rounds, so r runs from 1 to n_rounds. The boundaries
    // follow the r layers: with L = 4 checks and r = 2 they are nodes 8 and 9.
    check_index(r - 1, l.n_rounds, "rounds of a lattice");
    first_boundary = static_cast<Index>(r * l.n_lattice_checks);
    space_boundary = first_boundary;
    time_boundary = first_boundary + 1;
    // Takes the weights of the first layer unit whose rounds reach r. If none does, both pointers
    // stay null and the lattice's own weights are used.
    for (const CheckLattice::LayerUnit& unit : l.layer_units) {
        if (r <= unit.rounds) {
            data_weights = unit.data.data();
            meas_weights = unit.meas.data();
            break;
        }
    }
}

void lattice_layers_dijkstra(const LatticeLayers& g, Index source, ShortestPathTree& t, DistanceHeap& heap) {
    const std::size_t n = static_cast<std::size_t>(g.n_nodes());
    check_index(source, n, "search source");
    const CheckLattice& l = g.lattice;
    // Each search resets the tree to n entries. A node the search never reaches keeps an infinite
    // distance and kNoLatticeNode as its predecessor.
    t.dist.assign(n, kInf);
    t.pred.assign(n, kNoLatticeNode);
    t.pred_label.assign(n, EdgeLabel{});
    t.dist[source] = 0.0;
    heap.clear();
    heap.push({0.0, source});
    // With weights of 0 or more a node is expanded once (a stale entry lies more than 1e-12
    // above its node's distance): every entry comes from one relaxation of one list entry.
    // The bound holds the search to that however the weights were made.
    Count budget = l.n_entries() + 1;
    while (!heap.empty()) {
        const DistanceHeap::Item item = heap.pop();
        const Index u = item.node;
        const double d = item.distance;
        // Stale entries are dropped before the budget is charged, so only expansions count against
        // it.
        if (d > t.dist[u] + 1e-12) continue;
        if (budget-- == 0) throw InternalError("space-time search did not settle");
        g.for_each_entry(u, [&](Count e, Index v) {
            const double reach = d + (g.data_weights == nullptr ? l.weights[e] : g.label_weight(e));
            // A distance changes only on a gain of more than 1e-12, so among equal paths the first
            // one found in list order keeps its predecessor.
            if (reach < t.dist[v] - 1e-12) {
                t.dist[v] = reach;
                t.pred[v] = u;
                t.pred_label[v] = l.labels[e];
                heap.push({reach, v});
            }
        });
    }
}

LatticeLayers lattice_layers_for(const CheckLattice& l, Count rounds, LayerTreesArea& area) {
    // The whole lattice already holds its trees, so the store is not consulted.
    if (rounds == l.n_rounds) return LatticeLayers(l);
    LatticeLayers g(l, rounds);
    const Count n = g.n_nodes();
    // Each tree holds one distance, one predecessor and one label per node. fixed counts two trees
    // when there is a space boundary, else one, plus the order store's records.
    const Count per_tree = n * (sizeof(double) + sizeof(Index) + sizeof(EdgeLabel));
    const Count fixed = (l.has_space_boundary ? 2 : 1) * per_tree + SettleOrders::record_bytes(n);
    const LowerLayers::Parts* parts = l.lower.get(
        rounds, fixed, SettleOrders::full_block_bytes(n, l.n_entries()), [&](LowerLayers::Parts& p, Count block_bytes) {
            if (l.has_space_boundary) {
                p.space_tree.emplace();
                lattice_layers_dijkstra(g, g.space_boundary, *p.space_tree, area.heap);
            }
            lattice_layers_dijkstra(g, g.time_boundary, p.time_tree, area.heap);
            p.orders = SettleOrders(n, l.n_entries(), block_bytes);
        });
    if (parts != nullptr) {
        // The view points into the kept parts, which the lattice's store owns.
        g.space_tree = parts->space_tree ? &*parts->space_tree : nullptr;
        g.time_tree = &parts->time_tree;
        g.orders = &parts->orders;
        return g;
    }
    // No room in the budget: the trees go into area, which must outlive the returned view because
    // the view points into it. orders stays null.
    if (l.has_space_boundary) {
        lattice_layers_dijkstra(g, g.space_boundary, area.space_tree, area.heap);
        g.space_tree = &area.space_tree;
    }
    lattice_layers_dijkstra(g, g.time_boundary, area.time_tree, area.heap);
    g.time_tree = &area.time_tree;
    return g;
}

}  // namespace tarvex
