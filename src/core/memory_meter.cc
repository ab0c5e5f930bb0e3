#include "core/memory_meter.h"

#include <malloc.h>

namespace tarvex {

void MemoryMeter::raise_peak(std::int64_t now) noexcept {
    std::int64_t seen = peak_.load(std::memory_order_relaxed);
    while (now > seen && !peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    if (now > cap_ && stop_ != nullptr) stop_->raise();
}

namespace {

MemoryMeter* thread_meter() noexcept {
    const CancelFlag* flag = current_cancel_flag();
    return flag != nullptr ? flag->meter() : nullptr;
}

}  // namespace

void note_allocated(void* p) noexcept {
    if (MemoryMeter* meter = thread_meter(); meter != nullptr && p != nullptr) meter->add(malloc_usable_size(p));
}

void note_freed(void* p) noexcept {
    if (MemoryMeter* meter = thread_meter(); meter != nullptr && p != nullptr) meter->remove(malloc_usable_size(p));
}

}  // namespace tarvex
