// The counting operator new and delete (linked into this test binary as into the extension module)
// keep the standard's contract beside the count: the nothrow forms, too, call the new-handler while
// they fail. Large blocks go back to the system when freed, on whatever thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "core/memory_meter.h"
#include "core/memory_meter_test_support.h"
#include "core/own_mapping_range.h"

namespace tarvex {
namespace {

int g_handler_calls = 0;

/// Counts its call and takes itself off, so that the failing new gives up after one call.
void counting_handler() {
    ++g_handler_calls;
    std::set_new_handler(nullptr);
}

struct FailingNew {
    const char* name;
    void* (*call)(std::size_t);
};

// A request no allocator can meet, through each form that answers null rather than throwing.
TEST(CountingOperatorNew, EveryNothrowFormCallsTheNewHandlerBeforeAnsweringNull) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    constexpr std::align_val_t kAlign{64};
    const FailingNew cases[] = {
        {"new(nothrow)", [](std::size_t n) { return ::operator new(n, std::nothrow); }},
        {"new[](nothrow)", [](std::size_t n) { return ::operator new[](n, std::nothrow); }},
        {"new(align, nothrow)", [](std::size_t n) { return ::operator new(n, kAlign, std::nothrow); }},
        {"new[](align, nothrow)", [](std::size_t n) { return ::operator new[](n, kAlign, std::nothrow); }},
    };
    volatile std::size_t huge = static_cast<std::size_t>(PTRDIFF_MAX) / 2;
    for (const FailingNew& c : cases) {
        g_handler_calls = 0;
        std::set_new_handler(counting_handler);
        void* p = c.call(huge);
        std::set_new_handler(nullptr);
        EXPECT_EQ(p, nullptr) << c.name;
        EXPECT_EQ(g_handler_calls, 1) << c.name;
    }
}

/// The process's resident memory in bytes.
std::int64_t resident_bytes() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGE_SIZE);
}

// The C allocator keeps what a thread frees in that thread's arena, a large block included once
// the program has freed a block it mapped (its threshold for mapping rises to it, and the top of an
// arena is unmapped only past twice that; its trim gives back some of a thread's arena, not all):
// 24 MB of blocks of 2 MB, freed on the thread that made them, stayed resident. The program's
// operator new maps such blocks on their own while a scope asks it to, and they go back at once.
TEST(CountingOperatorNew, LargeBlocksGoBackToTheSystemWhenFreedOnAnyThread) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    void* volatile mapped = std::malloc(std::size_t{16} << 20);  // mapped by the C allocator, and freed
    std::free(mapped);
    std::int64_t held = 0, left = 0;
    std::optional<OwnMappingScope> own_mappings(std::in_place);
    std::thread worker([&] {
        const std::int64_t before = resident_bytes();
        {
            std::vector<std::unique_ptr<char[]>> blocks;
            for (int i = 0; i < 12; ++i) {
                blocks.emplace_back(new char[std::size_t{2} << 20]);
                std::memset(blocks.back().get(), 1, std::size_t{2} << 20);
                EXPECT_TRUE(is_own_mapping(blocks.back().get()));
                EXPECT_GE(counted_size(blocks.back().get()), std::size_t{2} << 20);
            }
            held = resident_bytes() - before;
        }
        left = resident_bytes() - before;
    });
    worker.join();
    EXPECT_GT(held, std::int64_t{20} << 20);
    EXPECT_LT(left, std::int64_t{2} << 20) << "of " << held;
    // Small blocks stay the C allocator's, and so do large ones outside a scope.
    const auto small = std::make_unique<char[]>(1000);
    void* const volatile block = small.get();
    EXPECT_FALSE(is_own_mapping(block));
    EXPECT_FALSE(is_own_mapping(nullptr));
    own_mappings.reset();
    const auto large = std::make_unique<char[]>(std::size_t{2} << 20);
    void* const volatile large_block = large.get();
    EXPECT_FALSE(is_own_mapping(large_block));
}

}  // namespace
}  // namespace tarvex
