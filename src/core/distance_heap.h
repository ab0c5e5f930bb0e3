// The (distance, node) min-heap of the shortest-path searches of the matching decoders and the
// space-time decode. Written by hand because the order in which it hands out entries of equal
// distance is part of those decoders' results (std::priority_queue breaks ties otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex {

/// A (distance, node) min-heap kept in a list, children of entry i at 2i+1 and 2i+2, ordered by
/// distance alone. Push moves the new pair up while it is strictly nearer than its parent; pop
/// takes the root, carries the hole down to the bottom along the nearer child (the right one
/// on a tie), puts the last pair there and moves it up while strictly nearer than its parent.
/// Pairs of equal distance therefore leave in this structure's order, which the search results
/// depend on.
class DistanceHeap {
  public:
    struct Item {
        double distance;
        std::uint32_t node;
    };
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    void reserve(std::size_t n) { items_.reserve(n); }
    void push(Item item);
    Item pop();

  private:
    /// Puts `item` at `pos` after moving it up while it is strictly nearer than its parent.
    void sift_up(std::size_t pos, Item item);
    std::vector<Item> items_;
};

}  // namespace tarvex
