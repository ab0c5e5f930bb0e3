// The allocator of the test programs that bring an operator new and delete of their own: the C
// allocator's blocks behind a marked header, as many allocators' blocks are. Freeing one with the
// C allocator directly ends the program ("free(): invalid pointer"), and handing the program's
// delete a block it did not make ends it with a line on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace host_blocks {

/// Blocks host_allocate has handed out.
inline std::size_t g_made = 0;

/// The header before each block (its size keeps the blocks aligned as malloc's).
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::uint64_t kMark = 0x686f7374626c6b21;  // "hostblk!"

/// A block of n bytes; calls the new-handler while there is none, as operator new does.
inline void* host_allocate(std::size_t n) {
    while (true) {
        if (n <= PTRDIFF_MAX - kHeader) {
            if (char* p = static_cast<char*>(std::malloc(n + kHeader))) {
                ++g_made;
                *reinterpret_cast<std::uint64_t*>(p) = kMark;
                return p + kHeader;
            }
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

inline void* host_allocate_or_null(std::size_t n) noexcept {
    try {
        return host_allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

inline void host_free(void* p) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - kHeader;
    if (*reinterpret_cast<std::uint64_t*>(block) != kMark) {
        std::fputs("host_blocks: the program's delete was given a block it did not make\n", stderr);
        std::abort();
    }
    *reinterpret_cast<std::uint64_t*>(block) = 0;
    std::free(block);
}

}  // namespace host_blocks
