/*
 * Implements the borrow flag's acquire paths and the error for a thread-bound object used on the
 * wrong thread. Shared access raises the count in a compare-exchange loop, while exclusive access
 * swaps 0 for -1 in one step.
 */
#include "python/access.h"

#include <string>

#include "core/errors.h"
#include "python/errors.h"

namespace tarvex::py {

void BorrowFlag::acquire_shared() {
    std::int64_t cur = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (cur < 0) raise_runtime_error("Already mutably borrowed");
        // On failure, compare_exchange_weak reloads cur, so a concurrent change is checked again,
        // and a spurious failure simply loops.
        if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
}

void BorrowFlag::acquire_exclusive() {
    std::int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
        raise_runtime_error("Already borrowed");
    }
}

void thread_bound_violation(const char* type_name) {
    throw InternalError(std::string(type_name) +
                        " was sent to another thread: it can only be used on the thread that created it");
}

}  // namespace tarvex::py
