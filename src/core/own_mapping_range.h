// Large blocks mapped on their own, in one range of addresses reserved for them, so that they go
// back to the system the moment they are freed, on whatever thread. The program's operator new
// (memory_meter_hooks.cc) asks for them while an OwnMappingScope stands, and its operator delete
// tells them from every other block by their address alone: it never reads memory outside the
// blocks it made, since what lies before a block of the allocator that serves the process (glibc's,
// or jemalloc, tcmalloc, mimalloc preloaded by a host, with guard pages or not) is that allocator's,
// a page that is not mapped, or the end of some other object holding anybody's data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarvex {

/// Blocks this large that the program's operator new gives while an OwnMappingScope stands are
/// mapped on their own and given back when freed. The C allocator keeps what it frees in its
/// arenas, the top of each unmapped only once it passes a threshold that rises with the large
/// blocks the program frees (up to 64 MB an arena), and its trim (malloc_trim) never reaches the
/// tops of the arenas of threads other than the first; a server whose threads allocate and free
/// large requests, answers and decodes would keep some of each.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;

/// A range of addresses reserved (mapped without access, so that it holds no memory) and the blocks
/// mapped in it, each in whole pages of its own: a block's pages are mapped when it is made and
/// replaced by pages without access when it is freed, which gives its memory back to the system;
/// its addresses go back to the range's free list, which keeps its free extents in address order,
/// merged with their neighbours, and gives the first that fits. A block is at least
/// kOwnMappingBytes, so the list (a table of its own mapping) never has more extents than the
/// range has room for blocks, plus one. The process's range (process_own_range) is never taken
/// back; a range of its own serves tests.
class OwnMappingRange {
  public:
    /// Reserves `length` bytes of addresses (whole pages); reserves nothing where the system
    /// refuses, or for a length of 0: every block is then refused.
    explicit OwnMappingRange(std::size_t length) noexcept;
    ~OwnMappingRange();
    OwnMappingRange(const OwnMappingRange&) = delete;
    OwnMappingRange& operator=(const OwnMappingRange&) = delete;

    std::uintptr_t begin() const noexcept { return begin_; }
    /// 0 when nothing is reserved.
    std::size_t length() const noexcept { return length_; }
    bool contains(const void* p) const noexcept { return reinterpret_cast<std::uintptr_t>(p) - begin_ < length_; }

    /// A block of `n` bytes (at least kOwnMappingBytes) aligned to `align` (a power of two, at most
    /// a page), its memory fresh from the system (zeros); null when `n` is smaller, the range has
    /// no room for it, or the system has no memory for it (or no room for another mapping).
    void* map(std::size_t n, std::size_t align) noexcept;
    /// Gives the memory of a block that map() gave back to the system, and its addresses to the range.
    void unmap(void* p) noexcept;
    /// The bytes the block at `p` (given by map()) may use.
    static std::size_t block_size(const void* p) noexcept;

    /// The free extents and the bytes they hold (for tests and reports).
    std::size_t free_extents() const noexcept;
    std::size_t free_bytes() const noexcept;

  private:
    struct Extent {
        std::uintptr_t begin;
        std::size_t length;
    };
    /// Takes `length` bytes from the first free extent that holds them; whether one did.
    bool take(std::size_t length, std::uintptr_t& at) noexcept;
    /// Gives the extent back, merged with the free extents it touches.
    void give(std::uintptr_t at, std::size_t length) noexcept;

    std::uintptr_t begin_ = 0;
    std::size_t length_ = 0;
    mutable std::mutex mutex_;
    /// The free extents in address order, in a mapping of their own (never the C allocator's: the
    /// range serves the program's operator new). Guarded by mutex_.
    Extent* free_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

namespace detail {
inline std::atomic<int> own_mapping_scopes{0};
/// The process's range: its first address, then its length, written once (the length last, with
/// release) and never taken back; a length of 0 until then, so that no address is in it.
inline std::atomic<std::uintptr_t> own_range_begin{0};
inline std::atomic<std::uintptr_t> own_range_length{0};
}  // namespace detail

/// Whether large blocks are mapped on their own now: while an OwnMappingScope stands. Blocks so
/// mapped are told apart when freed whatever the scopes do then.
inline bool own_mappings_enabled() noexcept { return detail::own_mapping_scopes.load(std::memory_order_relaxed) > 0; }

/// Large blocks mapped on their own while it stands: held by the part of a program that promises
/// what the process holds (the tool server, while it serves), so that the rest of the program's
/// blocks stay the C allocator's as they are.
class OwnMappingScope {
  public:
    OwnMappingScope() noexcept { detail::own_mapping_scopes.fetch_add(1, std::memory_order_relaxed); }
    ~OwnMappingScope() { detail::own_mapping_scopes.fetch_sub(1, std::memory_order_relaxed); }
    OwnMappingScope(const OwnMappingScope&) = delete;
    OwnMappingScope& operator=(const OwnMappingScope&) = delete;
};

/// Whether `p` (any pointer, null included) is a block of the process's range: its address alone
/// is compared with the range's two words, no memory near `p` is read.
inline bool is_own_mapping(const void* p) noexcept {
    const std::uintptr_t length = detail::own_range_length.load(std::memory_order_acquire);
    return reinterpret_cast<std::uintptr_t>(p) - detail::own_range_begin.load(std::memory_order_relaxed) < length;
}

/// The process's range, reserved at the first call: twice the machine's memory (at least 8 GiB, at
/// most 1 TiB) of addresses, none where the process's address space is limited (RLIMIT_AS), so
/// that the reservation never takes from a limit a host set.
OwnMappingRange& process_own_range() noexcept;

/// A block of `n` bytes (at least kOwnMappingBytes) aligned to `align` (at most a page) in the
/// process's range; null when it cannot be given there: the caller then takes the block from the C
/// allocator.
inline void* map_own_block(std::size_t n, std::size_t align) noexcept { return process_own_range().map(n, align); }
/// Gives back a block of the process's range.
inline void unmap_own_block(void* p) noexcept { process_own_range().unmap(p); }

}  // namespace tarvex
