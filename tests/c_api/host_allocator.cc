// A C++ program with an allocator of its own that links the C interface's library and decodes
// through it. The library defines no global allocation function, so the program links whichever
// operators it replaces, its own operators serve the library's blocks too, and its new-handler is
// called for a nothrow new that fails. The program's blocks carry a header (host_blocks.h).
//
// HOST_OPERATORS chooses what the program replaces:
//   0  nothing (the C++ runtime's operators);
//   1  the classic pair, operator new(size_t) and operator delete(void*);
//   2  the C++14 set without the aligned forms (plain, array, nothrow, sized: 10 functions).
// Exits non-zero, with a line on standard error, on the first check that fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "host_blocks.h"
#include "tarvex_decoder_v3.h"

#ifndef HOST_OPERATORS
#error "HOST_OPERATORS must be 0, 1 or 2"
#endif

namespace {

using host_blocks::host_allocate;
using host_blocks::host_allocate_or_null;
using host_blocks::host_free;

/// Calls of the new-handler below.
int g_handler_calls = 0;

/// Counts its call and takes itself off, so the failing new gives up after one call.
void counting_handler() {
    ++g_handler_calls;
    std::set_new_handler(nullptr);
}

int fail(const char* what) {
    std::fprintf(stderr, "host_allocator (operators %d): %s\n", HOST_OPERATORS, what);
    return 1;
}

}  // namespace

#if HOST_OPERATORS >= 1
// The pair alone, as programs written before sized deallocation define it (the C++ runtime's
// sized delete calls this delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsized-deallocation"
void* operator new(std::size_t n) { return host_allocate(n); }
void operator delete(void* p) noexcept { host_free(p); }
#pragma GCC diagnostic pop
#endif
#if HOST_OPERATORS >= 2
void* operator new[](std::size_t n) { return host_allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return host_allocate_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return host_allocate_or_null(n); }
void operator delete[](void* p) noexcept { host_free(p); }
void operator delete(void* p, std::size_t) noexcept { host_free(p); }
void operator delete[](void* p, std::size_t) noexcept { host_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { host_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { host_free(p); }
#endif

int main() {
    // The repetition code on 9 qubits: one decode, then a batch on the shared pool.
    std::vector<std::uint32_t> checks;
    for (std::uint32_t q = 0; q + 1 < 9; ++q) {
        checks.push_back(q);
        checks.push_back(q + 1);
    }
    const std::size_t blocks_before = host_blocks::g_made;
    TarvexFastDecoder* decoder = tarvex_fast_decoder_create(checks.data(), 8, 2, 9);
    if (decoder == nullptr) return fail("no decoder");
    if (HOST_OPERATORS >= 1 && host_blocks::g_made == blocks_before) {
        return fail("the library's blocks did not come from the program's operator new");
    }
    std::vector<std::uint8_t> syndrome(8, 0), correction(9, 7);
    syndrome[3] = syndrome[4] = 1;  // an error on qubit 4
    if (tarvex_decode_fast(decoder, syndrome.data(), 8, correction.data(), 9) != TARVEX_OK) {
        return fail(tarvex_last_error_message());
    }
    for (std::size_t q = 0; q < 9; ++q) {
        if (correction[q] != (q == 4 ? 1 : 0)) return fail("wrong correction");
    }
    constexpr std::size_t kShots = 4096;
    std::vector<std::uint8_t> syndromes, corrections(kShots * 9);
    for (std::size_t shot = 0; shot < kShots; ++shot)
        syndromes.insert(syndromes.end(), syndrome.begin(), syndrome.end());
    if (tarvex_decode_fast_batch(decoder, syndromes.data(), kShots, corrections.data()) != TARVEX_OK) {
        return fail(tarvex_last_error_message());
    }
    for (std::size_t shot = 0; shot < kShots; ++shot) {
        if (corrections[shot * 9 + 4] != 1) return fail("wrong batch correction");
    }
    tarvex_fast_decoder_free(decoder);

    // A request no allocator can meet: each nothrow form calls the handler once, then answers null.
    volatile std::size_t huge = static_cast<std::size_t>(PTRDIFF_MAX) / 2;
    std::set_new_handler(counting_handler);
    void* one = ::operator new(huge, std::nothrow);
    const int scalar_calls = g_handler_calls;
    std::set_new_handler(counting_handler);
    char* many = new (std::nothrow) char[huge];
    if (one != nullptr || many != nullptr) return fail("a nothrow new of half the address space answered");
    if (scalar_calls != 1 || g_handler_calls != 2) return fail("a failing nothrow new did not call the new-handler");

    std::printf("operators %d: decoded; %d new-handler calls\n", HOST_OPERATORS, g_handler_calls);
    return 0;
}
