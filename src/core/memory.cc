/*
 * Throws std::bad_alloc for a request above physical memory, read as page count times page size;
 * the two-count form multiplies with an overflow check first.
 */
#include "core/memory.h"

#include <unistd.h>

#include <new>

namespace tarvex {

void require_allocatable(std::uint64_t bytes) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return;  // unknown: leave it to the allocator
    // Both values are positive here, so the casts to unsigned keep them.
    const std::uint64_t physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    if (bytes > physical) throw std::bad_alloc();
}

void require_allocatable(std::uint64_t count, std::uint64_t size) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) throw std::bad_alloc();
    require_allocatable(bytes);
}

}  // namespace tarvex
