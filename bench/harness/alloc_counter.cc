// Counting replacements of the global operator new/delete: every allocation of the program,
// whichever thread or library makes it, goes through counted_alloc. They stand in for the
// library's own (core/memory_meter_hooks.cc) and count into the meters of runs as those do, so a
// benchmark of the tool server sees its decodes held to their memory.
#include "harness/alloc_counter.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "core/memory_meter.h"

namespace {
// Per thread only: one program-wide atomic counter would put every pool thread's allocations on
// one contended cache line and slow down the batches being measured.
thread_local std::uint64_t t_allocations = 0;

void* counted_alloc(std::size_t n) noexcept {
    ++t_allocations;
    void* p = std::malloc(n == 0 ? 1 : n);
    tarvex::note_allocated(p);
    return p;
}

void* counted_aligned_alloc(std::size_t n, std::align_val_t al) noexcept {
    ++t_allocations;
    const std::size_t a = std::max(static_cast<std::size_t>(al), sizeof(void*));
    const std::size_t size = (std::max<std::size_t>(n, 1) + a - 1) / a * a;
    void* p = std::aligned_alloc(a, size);
    tarvex::note_allocated(p);
    return p;
}

void counted_free(void* p) noexcept {
    tarvex::note_freed(p);
    std::free(p);
}
}  // namespace

namespace tarvex::bench {

std::uint64_t thread_allocations() noexcept { return t_allocations; }

}  // namespace tarvex::bench

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t al) {
    if (void* p = counted_aligned_alloc(n, al)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) {
    if (void* p = counted_aligned_alloc(n, al)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return counted_aligned_alloc(n, al);
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
