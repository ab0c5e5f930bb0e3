// Nearest-defect search of the blossom decoder: from one defect, a breadth-first (hop count)
// or Dijkstra search over the matching graph that stops once it has met the k nearest other
// defects, recording each one's distance and the qubits of its path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/distance_heap.h"
#include "core/errors.h"
#include "core/types.h"
#include "matching/hop_search.h"

namespace tarvex {

/// One edge of the matching graph: the node it reaches, its weight and the qubit it flips.
struct GraphEntry {
    /// Node index; n_checks stands for the boundary node.
    std::uint32_t neighbour;
    Index qubit;
    double weight;
};

/// Node index meaning "no node".
inline constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
/// Qubit meaning "no qubit" (never below any n_qubits a correction has).
inline constexpr Index kNoQubit = std::numeric_limits<Index>::max();

/// Read access to the rows of a matching graph (one row per check, then the boundary row).
struct GraphRows {
    std::span<const std::uint32_t> offsets;  ///< n_checks + 1 offsets into `entries` for the check rows
    std::span<const GraphEntry> entries;     ///< check rows back to back
    std::span<const GraphEntry> boundary;    ///< the boundary node's row
    std::size_t n_nodes() const { return offsets.size(); }
    std::span<const GraphEntry> row(std::size_t node) const {
        if (node + 1 == offsets.size()) return boundary;
        return entries.subspan(offsets[node], offsets[node + 1] - offsets[node]);
    }
};

/// Marks of one search, reused from search to search. Between searches every per-node entry is
/// at its initial value (+inf, kNoNode, kNoQubit, 0) except those listed in `touched`, which
/// reset() puts back; the lists only grow.
struct SearchWorkspace {
    std::vector<double> distance;            ///< best distance from the source, +inf
    std::vector<std::uint32_t> predecessor;  ///< node the best distance came from, kNoNode
    std::vector<Index> qubit;                ///< qubit of the edge from the predecessor, kNoQubit
    std::vector<std::uint8_t> visited;       ///< taken from the heap (weighted search), 0
    /// Nodes whose distance this search set, in the order set: in the hop-count search also its
    /// first-in first-out frontier, since every node set there is queued once, in that order.
    std::vector<std::uint32_t> touched;
    DistanceHeap heap;  ///< weighted frontier
    /// Hop-count frontier of a search from several sources (whose nodes are also in `touched`).
    std::vector<std::uint32_t> frontier;
    /// The searches of large problems over hop counts, which keep marks of their own.
    HopSearch hops;

    /// Grows the per-node lists to n entries at their initial values; never shrinks.
    void grow(std::size_t n);
    /// Puts back every touched entry and empties the frontier lists.
    void reset();
};

/// A workspace of n nodes at the initial values, with room for 128 entries in each frontier.
SearchWorkspace defect_search_workspace_new(std::size_t n);
/// Extends the per-node lists to n entries when they are shorter.
void defect_search_workspace_grow(SearchWorkspace& workspace, std::size_t n);

/// One defect found by a search.
struct DefectCandidate {
    std::size_t other;        ///< index of the found defect in the decode's defect list
    double distance;          ///< its distance from the source (a hop count when uniform)
    std::vector<Index> path;  ///< qubits from the found defect's node back toward the source
};

/// One defect found by a search, its path kept in the search's list of qubits.
struct FoundDefect {
    std::uint32_t other;       ///< index of the found defect in the decode's defect list
    std::uint32_t path_begin;  ///< its path is paths[path_begin, path_end) of the search's finds
    std::uint32_t path_end;
    double distance;  ///< its distance from the source (a hop count when uniform)
};

/// What the search from one defect found, in the order found. Kept by a decode's work area from
/// shot to shot, so its lists only grow.
struct DefectFinds {
    std::vector<FoundDefect> found;
    /// Qubits of every path, back to back, each from the found defect's node toward the source.
    std::vector<Index> paths;

    void clear() {
        found.clear();
        paths.clear();
    }
    std::span<const Index> path(const FoundDefect& f) const {
        return std::span<const Index>(paths).subspan(f.path_begin, f.path_end - f.path_begin);
    }
    /// The find of defect `other`, or nothing.
    const FoundDefect* find(std::size_t other) const {
        for (const FoundDefect& f : found)
            if (f.other == other) return &f;
        return nullptr;
    }
};

/// The search from `source`: at most k candidates in the order found, into `out` (cleared
/// first), with the qubits of their paths unless `with_paths` is false (search_path finds the
/// path of one of them again). `defect_of` maps every node to its defect index or -1. The
/// workspace must be reset and hold at least n_nodes entries; the search leaves its marks in it
/// (listed in touched).
void search_nearest(const GraphRows& rows, std::uint32_t source, std::span<const std::int32_t> defect_of, std::size_t k,
                    bool uniform, SearchWorkspace& workspace, DefectFinds& out, bool with_paths = true);

/// Every other defect whose distance from `source` (a hop count when `uniform`) is below `limit`,
/// appended to `found` as (defect index, distance) in the order the search meets them; +inf for
/// every defect the source reaches. Same workspace rules as search_nearest.
void search_within(const GraphRows& rows, std::uint32_t source, std::span<const std::int32_t> defect_of, double limit,
                   bool uniform, SearchWorkspace& workspace, std::vector<std::pair<std::size_t, double>>& found);

/// A defect met by a search from several sources: the source whose start plus distance was
/// least there (its place in the source list) and its distance from that source.
struct SourceFind {
    std::uint32_t defect;
    std::uint32_t source;
    double distance;
};

/// One search from several sources at once, source i starting start[i] behind distance 0 (the
/// starts in nondecreasing order): every node is settled at the least start plus distance over
/// the sources (a hop count when `uniform`), in that order, while it is below `limit`. Appends to `found` every defect
/// settled, the sources included, with the source it was settled from. `origin` is room for one entry per node (grown
/// here). Same workspace rules as search_nearest.
void search_within_from(const GraphRows& rows, std::span<const std::uint32_t> sources, std::span<const double> start,
                        std::span<const std::int32_t> defect_of, double limit, bool uniform, SearchWorkspace& workspace,
                        std::vector<std::uint32_t>& origin, std::vector<SourceFind>& found);

/// search_nearest over hop counts without paths, on the graph's rows as neighbour lists (the
/// same rows in the same order, so the same finds in the same order); the workspace's hop search
/// only.
void search_nearest_hops(const NeighbourLists& rows, std::uint32_t source, std::span<const std::int32_t> defect_of,
                         std::size_t k, SearchWorkspace& workspace, DefectFinds& out);

/// The rows of a graph as neighbour lists.
NeighbourLists neighbour_lists(const GraphRows& rows);

/// search_nearest as a list of candidates, each with a list of its own.
std::vector<DefectCandidate> search_from_defect(const GraphRows& rows, std::uint32_t source,
                                                std::span<const std::int32_t> defect_of, std::size_t k, bool uniform,
                                                SearchWorkspace& workspace);

/// Hop-count search from defect l (at node defect_nodes[l]) that finds, in the order of
/// search_nearest with k at least the number of defects, the later defects l + 1, 2, ... and no
/// earlier one, and stops as soon as every later defect it still needs is found:
///
///  - A hop count is the same both ways, so what the search from an earlier defect would find of
///    a later one, the search from that later defect finds of the earlier one; and a search
///    stopped early has found what it found exactly as one that runs on.
///  - With `bounded` set, a later defect x with finite boundary distances b[l] and b[x] is no
///    longer needed once the search has passed distance b[l] + b[x] without meeting it: a pair
///    farther apart than its two boundary paths is joined through the boundary whatever its
///    distance.
///
/// `boundary_distance` holds b per defect. Paths and workspace as for search_nearest.
void search_later_defects(const GraphRows& rows, std::span<const std::uint32_t> defect_nodes, std::size_t l,
                          std::span<const std::int32_t> defect_of, std::span<const double> boundary_distance,
                          bool bounded, SearchWorkspace& workspace, DefectFinds& out, bool with_paths = true);

/// The hop-count search from `source` up to the moment it takes `target` from its frontier,
/// appending the qubits of target's path back to the source to `path`: the path that
/// search_nearest over hop counts records for target. Nothing when target is unreachable. Same
/// workspace rules as search_nearest.
void search_hop_path(const GraphRows& rows, std::uint32_t source, std::uint32_t target, SearchWorkspace& workspace,
                     std::vector<Index>& path);

/// The search of search_nearest from `source` (over hop counts when `uniform`, else weights) up
/// to the moment it takes `target` from its frontier, appending the qubits of target's path back
/// to the source to `path`: the path that search_nearest records for target, since a search
/// stopped early has done what it did exactly as one that runs on. Nothing when target is
/// unreachable. Same workspace rules as search_nearest.
void search_path(const GraphRows& rows, std::uint32_t source, std::uint32_t target, bool uniform,
                 SearchWorkspace& workspace, std::vector<Index>& path);

/// What a hop-count search from each node meets, for graphs of at most kHopTableMaxNodes nodes:
/// for every source and node, the node's hop count and its place in the order in which the search
/// takes nodes from its frontier, so the first k defects that search_nearest over hop counts
/// meets are the k of lowest place.
struct HopTable {
    /// Largest node count: 4 bytes a pair, 2 MiB at most.
    static constexpr std::size_t kMaxNodes = 724;
    /// An unreachable node.
    static constexpr std::uint32_t kFar = 0xFFFFFFFF;

    std::size_t n = 0;
    /// entries[source · n + node]: the place in the high 16 bits, the hop count in the low 16, so
    /// that entries of one source compare as their places; kFar where unreachable.
    std::vector<std::uint32_t> entries;

    std::uint32_t at(std::uint32_t source, std::uint32_t node) const { return entries[std::size_t{source} * n + node]; }
    static std::uint32_t hops(std::uint32_t entry) { return entry & 0xFFFF; }
};

/// The table of a graph of at most HopTable::kMaxNodes nodes (an InternalError beyond).
HopTable hop_table(const GraphRows& rows);

/// The table of any graph of n nodes (at most HopTable::kMaxNodes), its rows given by
/// for_each_neighbour(node, visit), which calls visit(neighbour) for the node's row in order.
template <class ForEachNeighbour>
HopTable hop_table_of(std::size_t n, ForEachNeighbour&& for_each_neighbour) {
    HopTable t;
    t.n = n;
    t.entries.assign(n * n, HopTable::kFar);
    std::vector<std::uint32_t> queue(n), hops(n);
    for (std::size_t s = 0; s < n; ++s) {
        std::uint32_t* row = t.entries.data() + s * n;
        std::size_t head = 0, tail = 0;
        queue[tail++] = static_cast<std::uint32_t>(s);
        hops[s] = 0;
        row[s] = 0;
        // The queue's order is the order in which a breadth-first search takes the nodes.
        while (head < tail) {
            const std::uint32_t o = queue[head];
            row[o] = static_cast<std::uint32_t>(head << 16) | hops[o];
            ++head;
            for_each_neighbour(o, [&](std::uint32_t nb) {
                if (row[nb] == HopTable::kFar) {
                    row[nb] = 0;  // queued
                    hops[nb] = hops[o] + 1;
                    queue[tail++] = nb;
                }
            });
        }
    }
    return t;
}

/// Toggles the qubits of the path from `source` to `target` that a breadth-first search from
/// source records, read from the table instead, from the target back: a node at h hops is first
/// reached from one of its neighbours at h − 1 hops (the one of least `order(neighbour, entry)`,
/// the first of them in the node's row among equals), through the first entry of that neighbour's
/// row that leads to the node; every node nearer than the target is taken before it. `row(node)`
/// gives a node's entries in order, `neighbour_of(entry)` the node an entry leads to, and every
/// edge must be listed in the rows of both its ends; `toggle(entry)` is called once per step.
/// Nothing is toggled when the target is not reachable.
template <class Row, class NeighbourOf, class Order, class Toggle>
void toggle_hop_path(const HopTable& table, std::uint32_t source, std::uint32_t target, Row&& row,
                     NeighbourOf&& neighbour_of, Order&& order, Toggle&& toggle) {
    const std::uint32_t to_target = table.at(source, target);
    if (to_target == HopTable::kFar) return;
    std::uint32_t h = HopTable::hops(to_target);
    for (std::uint32_t node = target; node != source; --h) {
        std::uint32_t from = HopTable::kFar;
        std::uint64_t best = 0;
        for (const auto& e : row(node)) {
            const std::uint32_t neighbour = neighbour_of(e);
            const std::uint32_t at = table.at(source, neighbour);
            if (at == HopTable::kFar || HopTable::hops(at) + 1 != h) continue;
            const std::uint64_t key = order(neighbour, at);
            if (from == HopTable::kFar || key < best) {
                from = neighbour;
                best = key;
            }
        }
        if (from == HopTable::kFar) throw InternalError("hop table without a step back towards the source");
        for (const auto& e : row(from)) {
            if (neighbour_of(e) != node) continue;
            toggle(e);
            break;
        }
        node = from;
    }
}

/// The indices of the syndrome bytes equal to 1 (the defects), ascending, into `defects`; returns
/// whether every byte is 0 or 1. Eight bytes at a time.
bool find_defects(std::span<const Byte> syndrome, std::vector<std::uint32_t>& defects);

/// Marks the node of every defect in `map` with its defect index while it lives (the map grown to
/// n_nodes entries first, -1 for nodes without a defect), and puts -1 back on those nodes when it
/// goes, also when the decode throws. `defects` must not change meanwhile.
template <class Node>
class DefectMarks {
  public:
    DefectMarks(std::vector<std::int32_t>& map, std::span<const Node> defects, std::size_t n_nodes)
        : map_(map), defects_(defects) {
        if (map_.size() < n_nodes) map_.resize(n_nodes, -1);
        for (std::size_t l = 0; l < defects_.size(); ++l) map_[defects_[l]] = static_cast<std::int32_t>(l);
    }
    ~DefectMarks() {
        for (const Node node : defects_) map_[node] = -1;
    }
    DefectMarks(const DefectMarks&) = delete;
    DefectMarks& operator=(const DefectMarks&) = delete;

  private:
    std::vector<std::int32_t>& map_;
    std::span<const Node> defects_;
};

/// The search from defect_nodes[e] in a workspace taken from the calling thread's pool (a new
/// one when every workspace of the pool is in use on this thread), reset before use and put
/// back afterwards.
std::vector<DefectCandidate> search_from_defect_pooled(const GraphRows& rows,
                                                       std::span<const std::uint32_t> defect_nodes, std::size_t e,
                                                       std::span<const std::int32_t> defect_of, std::size_t k,
                                                       bool uniform);

/// A workspace out of the calling thread's pool for the length of one use; returned to the
/// pool on destruction. The pool is held only while taking or returning.
class PooledSearchWorkspace {
  public:
    explicit PooledSearchWorkspace(std::size_t n_nodes);
    ~PooledSearchWorkspace();
    PooledSearchWorkspace(const PooledSearchWorkspace&) = delete;
    PooledSearchWorkspace& operator=(const PooledSearchWorkspace&) = delete;
    SearchWorkspace& operator*() { return workspace_; }
    SearchWorkspace* operator->() { return &workspace_; }

  private:
    SearchWorkspace workspace_;
};

}  // namespace tarvex
