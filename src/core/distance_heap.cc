#include "core/distance_heap.h"

namespace tarvex {

void DistanceHeap::sift_up(std::size_t pos, Item item) {
    while (pos > 0) {
        const std::size_t parent = (pos - 1) / 2;
        if (!(item.distance < items_[parent].distance)) break;
        items_[pos] = items_[parent];
        pos = parent;
    }
    items_[pos] = item;
}

void DistanceHeap::push(Item item) {
    items_.push_back(item);
    sift_up(items_.size() - 1, item);
}

DistanceHeap::Item DistanceHeap::pop() {
    Item last = items_.back();
    items_.pop_back();
    if (items_.empty()) return last;
    const Item top = items_[0];
    // Carry the hole from the root to the bottom along the nearer child.
    const std::size_t end = items_.size();
    std::size_t pos = 0;
    std::size_t child = 1;
    while (end >= 2 && child <= end - 2) {
        if (items_[child + 1].distance <= items_[child].distance) ++child;
        items_[pos] = items_[child];
        pos = child;
        child = 2 * pos + 1;
    }
    if (child == end - 1) {
        items_[pos] = items_[child];
        pos = child;
    }
    // Then move the last pair up from there.
    sift_up(pos, last);
    return top;
}

}  // namespace tarvex
