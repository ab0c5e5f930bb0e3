// Shortest paths over a space-time lattice from one root (a boundary), and the labels of the
// lattice's edges that such a path carries: what a path's edges stand for is what tracing it
// applies to a correction.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"

namespace tarvex {

/// What an edge stands for. The tag values are fixed: 0 data, 1 measurement, 2 no label.
enum class EdgeLabelTag : std::uint32_t { kData = 0, kMeasurement = 1, kNone = 2 };

/// The label of a lattice edge: a data error on `index` (a qubit), or a measurement error of
/// lattice check `index` in `round`.
struct EdgeLabel {
    EdgeLabelTag tag = EdgeLabelTag::kNone;
    Index index = 0;
    Index round = 0;
    bool operator==(const EdgeLabel&) const = default;
};

/// Shortest paths from one root over a lattice: per node its distance (+inf when never
/// reached), the node it was reached from (kNoLatticeNode for the root and unreached nodes) and
/// the label of that edge (kNone likewise).
struct ShortestPathTree {
    std::vector<double> dist;
    std::vector<Index> pred;
    std::vector<EdgeLabel> pred_label;
};

/// "No node" in predecessor lists; never a node index (a lattice has fewer nodes).
inline constexpr Index kNoLatticeNode = 0xFFFFFFFFu;

}  // namespace tarvex
