#include "core/own_mapping_range.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace tarvex {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;

struct Block {
    char* p;
    std::size_t n;
};

/// Whether the pages of [p, p + n) are resident (mincore), all of them or none of them.
bool all_resident(const void* p, std::size_t n) {
    const auto first = reinterpret_cast<std::uintptr_t>(p) / kPage * kPage;
    const std::size_t pages = (reinterpret_cast<std::uintptr_t>(p) + n - first + kPage - 1) / kPage;
    std::vector<unsigned char> in(pages);
    if (::mincore(reinterpret_cast<void*>(first), pages * kPage, in.data()) != 0) return false;
    return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// Blocks of every size and alignment the operator asks for lie in the range, apart from each other,
// aligned, zeroed and writable; freed in any order, their addresses come back as one free extent.
TEST(OwnMappingRange, BlocksLieApartInTheRangeAndTheirAddressesComeBackWhole) {
    OwnMappingRange range(64 * kMiB);
    ASSERT_EQ(range.length(), 64 * kMiB);
    std::mt19937_64 rng(7);
    const std::size_t aligns[] = {8, 16, 64, 256, 4096};
    for (int round = 0; round < 20; ++round) {
        std::vector<Block> blocks;
        while (true) {
            const std::size_t n = kMiB + rng() % (5 * kMiB);
            const std::size_t align = aligns[rng() % 5];
            char* p = static_cast<char*>(range.map(n, align));
            if (p == nullptr) break;
            EXPECT_TRUE(range.contains(p) && range.contains(p + n - 1));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
            EXPECT_GE(OwnMappingRange::block_size(p), n);
            EXPECT_TRUE(p[0] == 0 && p[n - 1] == 0);
            std::memset(p, static_cast<int>(blocks.size() + 1), n);
            blocks.push_back({p, n});
        }
        ASSERT_GE(blocks.size(), 8u);
        std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.p < b.p; });
        for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_GE(blocks[i].p, blocks[i - 1].p + blocks[i - 1].n);
        std::shuffle(blocks.begin(), blocks.end(), rng);
        // Half freed, the rest checked whole, then freed too.
        for (std::size_t i = 0; i < blocks.size() / 2; ++i) range.unmap(blocks[i].p);
        for (std::size_t i = blocks.size() / 2; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            EXPECT_TRUE(b.p[0] == b.p[b.n - 1] && b.p[0] != 0) << "block " << i << " of round " << round;
            range.unmap(b.p);
        }
        ASSERT_EQ(range.free_extents(), 1u) << "round " << round;
        ASSERT_EQ(range.free_bytes(), 64 * kMiB);
    }
}

TEST(OwnMappingRange, RefusesWhatItCannotHold) {
    OwnMappingRange range(8 * kMiB);
    const struct {
        const char* what;
        std::size_t n, align;
    } refused[] = {
        {"below the least block", kMiB - 1, 16},
        {"beyond the range", 8 * kMiB, 16},
        {"aligned beyond a page", 2 * kMiB, 2 * kPage},
        {"an alignment that is no power of two", 2 * kMiB, 48},
    };
    for (const auto& c : refused) EXPECT_EQ(range.map(c.n, c.align), nullptr) << c.what;
    // Room for three blocks of 2 MiB and their headers' pages, not a fourth.
    std::vector<void*> held;
    for (int i = 0; i < 3; ++i) held.push_back(range.map(2 * kMiB, 16));
    EXPECT_TRUE(std::none_of(held.begin(), held.end(), [](void* p) { return p == nullptr; }));
    EXPECT_EQ(range.map(2 * kMiB, 16), nullptr);
    range.unmap(held[1]);
    void* again = range.map(2 * kMiB, 16);
    EXPECT_EQ(again, held[1]) << "the first free extent that fits";
    range.unmap(again);
    range.unmap(held[0]);
    range.unmap(held[2]);
    EXPECT_EQ(range.free_bytes(), 8 * kMiB);

    OwnMappingRange none(0);
    EXPECT_EQ(none.length(), 0u);
    EXPECT_EQ(none.map(2 * kMiB, 16), nullptr);
    EXPECT_FALSE(none.contains(nullptr));
}

// A freed block's memory goes back to the system at once: its pages are no longer resident, and
// the next block in its place starts from zeros.
TEST(OwnMappingRange, AFreedBlockHoldsNoMemory) {
    OwnMappingRange range(16 * kMiB);
    char* p = static_cast<char*>(range.map(4 * kMiB, 64));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, 4 * kMiB);
    EXPECT_TRUE(all_resident(p, 4 * kMiB));
    range.unmap(p);
    unsigned char page_state = 1;
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / kPage * kPage + kPage), kPage,
                        &page_state),
              0);
    EXPECT_EQ(page_state & 1, 0);
    char* q = static_cast<char*>(range.map(4 * kMiB, 64));
    ASSERT_EQ(q, p);
    EXPECT_TRUE(std::all_of(q, q + 4 * kMiB, [](char c) { return c == 0; }));
    range.unmap(q);
}

// Threads making and freeing blocks at once never share one: each block keeps its owner's bytes.
TEST(OwnMappingRange, ThreadsNeverShareABlock) {
    OwnMappingRange range(96 * kMiB);
    std::vector<std::thread> threads;
    std::atomic<int> mixed{0}, made{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(static_cast<unsigned>(t));
            std::vector<Block> held;
            for (int i = 0; i < 400; ++i) {
                if (held.size() < 4 && rng() % 3 != 0) {
                    const std::size_t n = kMiB + rng() % (3 * kMiB);
                    if (char* p = static_cast<char*>(range.map(n, 16))) {
                        std::memset(p, t + 1, n);
                        held.push_back({p, n});
                        ++made;
                    }
                } else if (!held.empty()) {
                    const Block b = held.back();
                    held.pop_back();
                    if (!std::all_of(b.p, b.p + b.n, [t](char c) { return c == t + 1; })) ++mixed;
                    range.unmap(b.p);
                }
            }
            for (const Block& b : held) range.unmap(b.p);
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(made.load(), 100);
    EXPECT_EQ(range.free_extents(), 1u);
    EXPECT_EQ(range.free_bytes(), 96 * kMiB);
}

// A block of another allocator is told apart by its address whatever lies before it: its own
// allocator's bookkeeping, anybody's data (here words that would pass for a block's header), or a
// page that cannot be read, as under guard pages.
TEST(OwnMappingRange, OtherBlocksAreToldApartWithoutReadingNearThem) {
    (void)process_own_range();
    const std::uint64_t words[] = {0, 4096, 4096, 0xB10CB10CB10CB10Cull};
    std::vector<std::uint64_t> data(64);
    std::copy(std::begin(words), std::end(words), data.end() - 4);
    EXPECT_FALSE(is_own_mapping(data.data() + data.size()));
    EXPECT_FALSE(is_own_mapping(nullptr));
    const auto heap = std::make_unique<char[]>(100);
    EXPECT_FALSE(is_own_mapping(heap.get()));

    void* pages = ::mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::mprotect(pages, kPage, PROT_NONE), 0);
    EXPECT_FALSE(is_own_mapping(static_cast<char*>(pages) + kPage));  // would fault on a read before it
    ::munmap(pages, 2 * kPage);

    // The process's range is reserved where the address space is not limited, and its blocks are
    // its own.
    if (process_own_range().length() > 0) {
        void* own = map_own_block(2 * kMiB, 16);
        ASSERT_NE(own, nullptr);
        EXPECT_TRUE(is_own_mapping(own));
        unmap_own_block(own);
    }
}

}  // namespace
}  // namespace tarvex
