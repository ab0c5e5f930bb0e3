// The (distance, node) min-heap of the shortest-path searches of the matching decoders and the
// space-time decode. Written by hand because the order in which it hands out entries of equal
// distance is part of those decoders' results (std::priority_queue breaks ties otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex {

/// A (distance, node) min-heap kept in a list, children of entry i at 2i+1 and 2i+2, ordered by
/// distance alone (of type Key: a double, or any type whose < and <= order it the same way). Push moves the new pair up
/// while it is strictly nearer than its parent; pop takes the root, carries the hole down to the bottom along the
/// nearer child (the right one on a tie), puts the last pair there and moves it up while strictly nearer than its
/// parent. Pairs of equal distance therefore leave in this structure's order, which the search results depend on.
template <class Key>
class BasicDistanceHeap {
  public:
    struct Item {
        Key distance;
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

using DistanceHeap = BasicDistanceHeap<double>;

/// Distances that are never negative or NaN as their bit patterns, which compare as integers in
/// the same order as the doubles do (+0 lowest); an integer comparison is the shorter step in the
/// chain of dependent loads of a pop.
using BitsDistanceHeap = BasicDistanceHeap<std::uint64_t>;

// Defined here so that they fold into the search loops, which push once per relaxation and pop
// once per settled node (an eighth fewer instructions in a space-time decode than as calls).

template <class Key>
inline void BasicDistanceHeap<Key>::sift_up(std::size_t pos, Item item) {
    while (pos > 0) {
        const std::size_t parent = (pos - 1) / 2;
        if (!(item.distance < items_[parent].distance)) break;
        items_[pos] = items_[parent];
        pos = parent;
    }
    items_[pos] = item;
}

template <class Key>
inline void BasicDistanceHeap<Key>::push(Item item) {
    items_.push_back(item);
    sift_up(items_.size() - 1, item);
}

template <class Key>
inline typename BasicDistanceHeap<Key>::Item BasicDistanceHeap<Key>::pop() {
    Item last = items_.back();
    items_.pop_back();
    if (items_.empty()) return last;
    const Item top = items_[0];
    // Carry the hole from the root to the bottom along the nearer child.
    // The choice of child is a comparison result added to the index, not a branch: among the
    // near-equal distances of a search it is a coin toss to the branch predictor.
    Item* const a = items_.data();
    const std::size_t end = items_.size();
    std::size_t pos = 0;
    std::size_t child = 1;
    while (child + 1 < end) {
        child += static_cast<std::size_t>(a[child + 1].distance <= a[child].distance);
        a[pos] = a[child];
        pos = child;
        child = 2 * pos + 1;
    }
    if (child + 1 == end) {
        a[pos] = a[child];
        pos = child;
    }
    // Then move the last pair up from there.
    sift_up(pos, last);
    return top;
}

}  // namespace tarvex
