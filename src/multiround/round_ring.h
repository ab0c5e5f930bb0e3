// A bounded history of syndrome rounds: a fixed number of rows of equal width in one block,
// filled from row 0 and then overwriting the oldest row. The space-time engine keeps its raw
// rounds in one, the legacy sliding-window and streaming modes their bit-packed rounds.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "core/errors.h"
#include "core/memory.h"
#include "core/types.h"

namespace tarvex {

template <class T>
class RoundRing {
  public:
    RoundRing() = default;
    /// Room for `capacity` rows of `width` entries, all zero, allocated once. A size the machine
    /// could never hold (or whose product overflows) is std::bad_alloc.
    RoundRing(Count capacity, Count width) : capacity_(capacity), width_(width) {
        require_allocatable(capacity, width);
        require_allocatable(capacity * width, sizeof(T));
        rows_.assign(static_cast<std::size_t>(capacity * width), T{0});
    }

    Count capacity() const { return capacity_; }
    Count width() const { return width_; }
    /// Rows that hold a round, at most capacity().
    Count size() const { return held_; }
    bool empty() const { return held_ == 0; }
    /// The row the next push writes to.
    Count write_index() const { return write_; }

    /// The row of the newest round, made room for: the oldest row when the ring is full. Its
    /// old contents are left for the caller to overwrite. Allocates nothing.
    std::span<T> push() {
        if (capacity_ == 0) throw InternalError("push into a round ring without rows");
        const std::span<T> row = slot(write_);
        write_ = write_ + 1 == capacity_ ? 0 : write_ + 1;
        held_ = std::min(held_ + 1, capacity_);
        return row;
    }
    /// push() filled with a copy of `round` (width() entries).
    void push(std::span<const T> round) {
        if (round.size() != width_) throw InternalError("round width differs from the ring's");
        std::copy(round.begin(), round.end(), push().begin());
    }

    /// The round of age position `age`: 0 is the oldest held, size() − 1 the newest.
    std::span<const T> row(Count age) const {
        check_index(age, held_, "round age");
        const Count oldest = held_ < capacity_ ? 0 : write_;
        const Count r = oldest + age;
        return slot(r >= capacity_ ? r - capacity_ : r);
    }
    std::span<const T> newest() const { return row(held_ - 1); }

    /// Forgets every round; with `zero`, also sets every entry of every row to 0.
    void clear(bool zero) {
        held_ = 0;
        write_ = 0;
        if (zero) std::fill(rows_.begin(), rows_.end(), T{0});
    }

  private:
    std::span<T> slot(Count r) { return {rows_.data() + r * width_, static_cast<std::size_t>(width_)}; }
    std::span<const T> slot(Count r) const { return {rows_.data() + r * width_, static_cast<std::size_t>(width_)}; }

    std::vector<T> rows_;
    Count capacity_ = 0;
    Count width_ = 0;
    Count write_ = 0;
    Count held_ = 0;
};

}  // namespace tarvex
