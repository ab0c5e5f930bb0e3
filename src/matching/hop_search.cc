#include "matching/hop_search.h"

#include <algorithm>

namespace tarvex {

void HopSearch::start(std::size_t n) {
    if (seen_.size() < n) seen_.resize(n, 0);
    if (++generation_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0);
        generation_ = 1;
    }
    // Every node is queued at most once, so the queue never grows during a search; one more slot
    // takes the write of a neighbour seen before when the queue is full.
    if (queue_.size() < n + 1) queue_.resize(n + 1);
}

}  // namespace tarvex
