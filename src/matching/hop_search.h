// Breadth-first search for the nearest marked nodes over a compact adjacency (each node's
// neighbours as 32-bit indices, back to back), for the searches of large matching problems: no
// paths, no per-node distances, and marks that a new search invalidates by moving to a new
// generation instead of clearing them, so a search costs what it visits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

namespace tarvex {

/// A graph's rows as neighbour indices: row v is neighbours[offsets[v] .. offsets[v + 1]).
struct NeighbourLists {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> neighbours;

    std::size_t n_nodes() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

/// The neighbour lists of a graph of n nodes, its rows given by for_each_neighbour(node, visit),
/// which calls visit(neighbour) for the node's row in order; `entries`, when known, the number of
/// entries of all rows (room for them is made at once). Throws std::bad_alloc when the rows hold
/// more entries than 32-bit offsets reach.
template <class ForEachNeighbour>
NeighbourLists neighbour_lists_of(std::size_t n, ForEachNeighbour&& for_each_neighbour, std::size_t entries = 0) {
    NeighbourLists out;
    out.offsets.reserve(n + 1);
    out.neighbours.reserve(entries);
    out.offsets.push_back(0);
    for (std::size_t node = 0; node < n; ++node) {
        for_each_neighbour(node, [&](std::uint32_t nb) { out.neighbours.push_back(nb); });
        if (out.neighbours.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
        out.offsets.push_back(static_cast<std::uint32_t>(out.neighbours.size()));
    }
    return out;
}

class HopSearch {
  public:
    /// From `source`, takes the nodes in breadth-first order (a node's neighbours in row order)
    /// and hands every node other than the source whose mark is 0 or more to
    /// take(mark, hops); stops as soon as take returns true, or when every reachable node has been
    /// taken. `marks` covers every node.
    template <class Take>
    void run(const NeighbourLists& rows, std::uint32_t source, std::span<const std::int32_t> marks, Take&& take) {
        start(rows.n_nodes());
        // Plain pointers: the queue has room for every node, and nothing here moves the lists.
        std::uint32_t* const queue = queue_.data();
        std::uint32_t* const seen = seen_.data();
        const std::uint32_t* const offsets = rows.offsets.data();
        const std::uint32_t* const neighbours = rows.neighbours.data();
        const std::int32_t* const mark = marks.data();
        const std::uint32_t generation = generation_;
        std::size_t tail = 0;
        queue[tail++] = source;
        seen[source] = generation;
        std::uint32_t hops = 0;
        std::size_t layer_end = 1, head = 0;
        for (; head < tail; ++head) {
            if (head == layer_end) {
                ++hops;
                layer_end = tail;
            }
            const std::uint32_t node = queue[head];
            if (mark[node] >= 0 && node != source && take(mark[node], hops)) {
                ++head;
                break;
            }
            // Without a branch per neighbour (whether one was seen is as good as a coin toss): the
            // neighbour is written at the tail, which moves on only when it was new. The queue has
            // room for every node plus one such write.
            for (std::uint32_t i = offsets[node], end = offsets[node + 1]; i < end; ++i) {
                const std::uint32_t next = neighbours[i];
                queue[tail] = next;
                tail += seen[next] != generation;
                seen[next] = generation;
            }
        }
        taken_ = head;
    }

    /// The nodes the last search took from its frontier.
    std::size_t taken() const { return taken_; }

  private:
    /// Grows the marks to n nodes and opens a new generation (clearing the marks when the
    /// counter would wrap).
    void start(std::size_t n);

    std::vector<std::uint32_t> seen_;
    std::uint32_t generation_ = 0;
    std::vector<std::uint32_t> queue_;
    std::size_t taken_ = 0;
};

}  // namespace tarvex
