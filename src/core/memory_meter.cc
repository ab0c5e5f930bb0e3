/*
 * Raises a meter's peak and sizes counted blocks: own mappings by their block size, other blocks
 * by the C allocator's usable size.
 */
#include "core/memory_meter.h"

#include <malloc.h>

#include "core/own_mapping_range.h"

namespace tarvex {

void MemoryMeter::raise_peak(std::int64_t now) noexcept {
    std::int64_t seen = peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so racing adds leave the peak at the largest total any of
    // them saw.
    while (now > seen && !peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    // Tests now itself, so every add past the cap raises the flag.
    if (now > cap_ && stop_ != nullptr) stop_->raise();
}

std::size_t counted_size(const void* p) noexcept {
    if (p == nullptr) return 0;
    if (is_own_mapping(p)) return OwnMappingRange::block_size(p);
    return malloc_usable_size(const_cast<void*>(p));
}

namespace detail {

void note_allocated(const CancelFlag& flag, void* p) noexcept {
    if (MemoryMeter* meter = flag.meter(); meter != nullptr && p != nullptr) meter->add(counted_size(p));
}

void note_freed(const CancelFlag& flag, void* p) noexcept {
    if (MemoryMeter* meter = flag.meter(); meter != nullptr && p != nullptr) meter->remove(counted_size(p));
}

}  // namespace detail

}  // namespace tarvex
