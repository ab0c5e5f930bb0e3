#include "core/memory_meter.h"

#include <malloc.h>
#include <sys/mman.h>

namespace tarvex {

void MemoryMeter::raise_peak(std::int64_t now) noexcept {
    std::int64_t seen = peak_.load(std::memory_order_relaxed);
    while (now > seen && !peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    if (now > cap_ && stop_ != nullptr) stop_->raise();
}

namespace {

/// What stands right before a block mapped on its own: the mapping's length (whole pages) and the
/// offset of the block in it, then the mark.
struct OwnMapping {
    std::uint64_t length;
    std::uint64_t offset;
    std::uint64_t mark;
};

const OwnMapping& own_mapping(const void* p) noexcept {
    return *reinterpret_cast<const OwnMapping*>(static_cast<const char*>(p) - sizeof(OwnMapping));
}

}  // namespace

void* map_own_block(std::size_t n, std::size_t align) noexcept {
    constexpr std::size_t kPage = 4096;
    // The header and the block's alignment before it, in whole steps of its alignment.
    const std::size_t offset = (sizeof(OwnMapping) + align - 1) / align * align;
    if (n > static_cast<std::size_t>(-1) - offset - kPage) return nullptr;
    const std::size_t length = (n + offset + kPage - 1) / kPage * kPage;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    char* block = static_cast<char*>(base) + offset;
    *reinterpret_cast<OwnMapping*>(block - sizeof(OwnMapping)) = {length, offset, detail::kOwnMappingMark};
    return block;
}

void unmap_own_block(void* p) noexcept {
    const OwnMapping m = own_mapping(p);
    ::munmap(static_cast<char*>(p) - m.offset, m.length);
}

std::size_t counted_size(const void* p) noexcept {
    if (p == nullptr) return 0;
    if (is_own_mapping(p)) {
        const OwnMapping& m = own_mapping(p);
        return m.length - m.offset;
    }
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
