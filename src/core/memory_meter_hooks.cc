// The program's global operator new and delete: the C allocator's, with every block counted into
// the meter of the calling thread's run, if it has one (core/memory_meter.h). This file defines
// nothing else, so that a program with replacements of its own (the benchmarks' counting ones,
// which count into the meters too) links those instead of these. In the extension module the
// symbols stay inside the module (its version script exports none of them): they serve the
// module's own code only.
#include <cstdlib>
#include <new>

#include "core/memory_meter.h"

namespace {

// The paths of a thread under a flag stay out of line: a thread without one pays a thread-local
// read and a test beside the C allocator's call.

[[gnu::noinline]] void* allocate_counted(std::size_t n) noexcept {
    void* p = std::malloc(n);
    tarvex::note_allocated(p);
    return p;
}

[[gnu::noinline]] void release_counted(void* p) noexcept {
    tarvex::note_freed(p);
    std::free(p);
}

void* allocate(std::size_t n) noexcept {
    if (n == 0) n = 1;
    if (tarvex::current_cancel_flag() != nullptr) [[unlikely]] {
        return allocate_counted(n);
    }
    return std::malloc(n);
}

void* allocate_aligned(std::size_t n, std::align_val_t al) noexcept {
    const std::size_t a = static_cast<std::size_t>(al) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(al);
    const std::size_t size = (n == 0 ? 1 : n);
    if (size > static_cast<std::size_t>(-1) - a) return nullptr;
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);
    tarvex::note_allocated(p);
    return p;
}

void release(void* p) noexcept {
    if (tarvex::current_cancel_flag() != nullptr) [[unlikely]] {
        return release_counted(p);
    }
    std::free(p);
}

void* allocate_or_throw(std::size_t n) {
    while (true) {
        if (void* p = allocate(n)) [[likely]] {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate_aligned_or_throw(std::size_t n, std::align_val_t al) {
    while (true) {
        if (void* p = allocate_aligned(n, al)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t al) { return allocate_aligned_or_throw(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocate_aligned_or_throw(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate_aligned(n, al);
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate_aligned(n, al);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
