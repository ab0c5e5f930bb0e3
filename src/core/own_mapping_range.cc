/*
 * Reserves one range of addresses without access and gives out blocks of whole pages inside it,
 * each with a BlockHeader in the bytes just before it. map takes addresses from the
 * address-ordered free list under mutex_, then maps fresh pages over them outside the lock. unmap
 * turns the pages back into reserved ones and only then returns the addresses through give, which
 * merges neighbours. take and give expect mutex_ to be held. process_own_range builds the
 * process's range once and publishes its bounds for is_own_mapping.
 */
#include "core/own_mapping_range.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tarvex {

namespace {

constexpr std::size_t kPage = 4096;

/// What stands right before a block, in its own first page: the length of its mapping (whole
/// pages) and the offset of the block in it.
struct BlockHeader {
    std::size_t length;
    std::size_t offset;
};

constexpr std::size_t round_up(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

const BlockHeader& header_of(const void* p) noexcept {
    return *reinterpret_cast<const BlockHeader*>(static_cast<const char*>(p) - sizeof(BlockHeader));
}

}  // namespace

OwnMappingRange::OwnMappingRange(std::size_t length) noexcept {
    // Capped at 2^46 and rounded up to whole pages, so 1 becomes 4096; only 0 stays 0, which
    // leaves every member zero: map then refuses every block and the destructor unmaps nothing.
    length = round_up(std::min(length, std::size_t{1} << 46), kPage);
    if (length == 0) return;
    // Each block takes at least kOwnMappingBytes of addresses, and free extents lie between
    // blocks, so there are at most one more of them than blocks; 8 MiB gives 8 + 2 = 10 entries.
    const std::size_t capacity = length / kOwnMappingBytes + 2;
    void* table = ::mmap(nullptr, round_up(capacity * sizeof(Extent), kPage), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED) return;
    void* base = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        ::munmap(table, round_up(capacity * sizeof(Extent), kPage));
        return;
    }
    begin_ = reinterpret_cast<std::uintptr_t>(base);
    length_ = length;
    free_ = static_cast<Extent*>(table);
    capacity_ = capacity;
    free_[0] = {begin_, length_};
    count_ = 1;
}

OwnMappingRange::~OwnMappingRange() {
    if (length_ == 0) return;
    ::munmap(reinterpret_cast<void*>(begin_), length_);
    ::munmap(free_, round_up(capacity_ * sizeof(Extent), kPage));
}

void* OwnMappingRange::map(std::size_t n, std::size_t align) noexcept {
    // A number that is no power of two shares a bit with one less than itself: 48 & 47 is 32, so
    // 48 is refused.
    if (n < kOwnMappingBytes || n > length_ || align > kPage || (align & (align - 1)) != 0) return nullptr;
    // The mapping starts on a page, so a block placed at the header's size rounded up to the
    // alignment is aligned, and its header fits in the bytes before it; alignment 4096 gives an
    // offset of a whole page.
    const std::size_t offset = round_up(sizeof(BlockHeader), std::max(align, alignof(BlockHeader)));
    // A block of 2 MiB with alignment 16 takes 2 MiB and one page, so an 8 MiB range holds three
    // of them and not a fourth.
    const std::size_t length = round_up(n + offset, kPage);
    std::uintptr_t at = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!take(length, at)) return nullptr;
    }
    // Fresh pages over the reserved ones, counted by the system as the program's from now on.
    void* mapped = ::mmap(reinterpret_cast<void*>(at), length, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (mapped == MAP_FAILED) {
        const std::lock_guard<std::mutex> lock(mutex_);
        give(at, length);
        return nullptr;
    }
    char* block = static_cast<char*>(mapped) + offset;
    new (block - sizeof(BlockHeader)) BlockHeader{length, offset};
    return block;
}

void OwnMappingRange::unmap(void* p) noexcept {
    // Copied, not referenced: the remapping below makes the header's page unreadable.
    const BlockHeader header = header_of(p);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) - header.offset;
    // Reserved pages again, which hold no memory; where the system cannot split its mappings for
    // that, the pages are at least emptied (a later block maps fresh ones over them).
    if (::mmap(reinterpret_cast<void*>(at), header.length, PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
        ::madvise(reinterpret_cast<void*>(at), header.length, MADV_DONTNEED);
    }
    // The addresses go back only after the pages are replaced; otherwise another thread's block
    // could be mapped there first and then be wiped by this remapping.
    const std::lock_guard<std::mutex> lock(mutex_);
    give(at, header.length);
}

std::size_t OwnMappingRange::block_size(const void* p) noexcept {
    const BlockHeader& header = header_of(p);
    return header.length - header.offset;
}

// First fit, cut from the front of the extent; an extent used up is removed, so no extent of
// length 0 stays in the list.
bool OwnMappingRange::take(std::size_t length, std::uintptr_t& at) noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
        Extent& e = free_[i];
        if (e.length < length) continue;
        at = e.begin;
        e.begin += length;
        e.length -= length;
        if (e.length == 0) {
            std::memmove(free_ + i, free_ + i + 1, (count_ - i - 1) * sizeof(Extent));
            --count_;
        }
        return true;
    }
    return false;
}

void OwnMappingRange::give(std::uintptr_t at, std::size_t length) noexcept {
    // The first extent after it.
    const Extent* next =
        std::upper_bound(free_, free_ + count_, at, [](std::uintptr_t a, const Extent& e) { return a < e.begin; });
    // Free extents [0, 4M) and [6M, 8M), giving back 4M with length 2M: i is 1, both joins hold,
    // and they become one extent [0, 8M).
    std::size_t i = static_cast<std::size_t>(next - free_);
    const bool joins_previous = i > 0 && free_[i - 1].begin + free_[i - 1].length == at;
    const bool joins_next = i < count_ && at + length == free_[i].begin;
    if (joins_previous && joins_next) {
        free_[i - 1].length += length + free_[i].length;
        std::memmove(free_ + i, free_ + i + 1, (count_ - i - 1) * sizeof(Extent));
        --count_;
    } else if (joins_previous) {
        free_[i - 1].length += length;
    } else if (joins_next) {
        free_[i].begin = at;
        free_[i].length += length;
    } else if (count_ < capacity_) {  // always: blocks are large enough for the table to hold them all
        std::memmove(free_ + i + 1, free_ + i, (count_ - i) * sizeof(Extent));
        free_[i] = {at, length};
        ++count_;
    }
}

std::size_t OwnMappingRange::free_extents() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

std::size_t OwnMappingRange::free_bytes() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count_; ++i) bytes += free_[i].length;
    return bytes;
}

namespace {

std::size_t process_range_length() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    const std::size_t memory =
        pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
    // 16 GiB of memory gives a 32 GiB range; when the memory cannot be read it counts as 0 and the
    // clamp gives 8 GiB.
    return std::clamp(memory * 2, std::size_t{8} << 30, std::size_t{1} << 40);
}

}  // namespace

OwnMappingRange& process_own_range() noexcept {
    // Made in storage of its own and never destroyed: blocks may still be freed while the process
    // exits, after static destructors ran.
    alignas(OwnMappingRange) static unsigned char storage[sizeof(OwnMappingRange)];
    static OwnMappingRange* const range = [] {
        auto* r = new (storage) OwnMappingRange(process_range_length());
        detail::own_range_begin.store(r->begin(), std::memory_order_relaxed);
        detail::own_range_length.store(r->length(), std::memory_order_release);
        return r;
    }();
    return *range;
}

}  // namespace tarvex
