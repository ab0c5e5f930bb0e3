#include "server/decoder_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/memory_meter.h"
#include "core/memory_meter_test_support.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"

namespace tarvex::server {
namespace {

/// A runtime decoder whose n_qubits tells which build made it.
StageDecoder chain_decoder(Count n_qubits) {
    CheckList checks;
    for (Index q = 0; q + 1 < n_qubits; ++q) checks.add(std::array<Index, 2>{q, q + 1});
    return StageDecoder(union_find_decoder_new(checks, n_qubits).take());
}

std::vector<std::uint8_t> key_of(int i) { return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}; }

/// Looks up key i under digest i (or `digest`), building a decoder of i + 2 qubits on a miss.
Result<CacheLookup> get(DecoderCache& cache, int i, std::optional<std::uint64_t> digest = std::nullopt,
                        int* builds = nullptr) {
    return cache.get_or_build(digest.value_or(i), key_of(i), [&]() -> Result<StageDecoder> {
        if (builds != nullptr) ++*builds;
        return chain_decoder(i + 2);
    });
}

TEST(DecoderCache, HitsShareTheEntryAndTheOldestInsertedLeavesFirst) {
    DecoderCache cache;
    int builds = 0;
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(get(cache, i, std::nullopt, &builds).value().hit);
    // Entry 0 is used again and again: it still leaves first.
    auto again = get(cache, 0, std::nullopt, &builds);
    EXPECT_TRUE(again.value().hit);
    EXPECT_EQ(again.value().entry->decoder.n_qubits(), 2u);
    EXPECT_EQ(builds, 64);
    EXPECT_FALSE(get(cache, 64).value().hit);
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_FALSE(get(cache, 0).value().hit);  // rebuilt, and 1 evicted in its place
    EXPECT_TRUE(get(cache, 2).value().hit);
    EXPECT_FALSE(get(cache, 1).value().hit);
    // A decoder held by a decode outlives its eviction.
    EXPECT_EQ(again.value().entry->decoder.n_qubits(), 2u);
}

TEST(DecoderCache, AFailedConstructionEvictsButInsertsNothing) {
    DecoderCache cache;
    for (int i = 0; i < 64; ++i) (void)get(cache, i);
    auto failed = cache.get_or_build(999, key_of(999), [] { return Result<StageDecoder>(Error{"refused"}); });
    EXPECT_EQ(failed.error(), "refused");
    EXPECT_EQ(cache.size(), 63u);
    EXPECT_FALSE(get(cache, 0).value().hit);
    EXPECT_TRUE(get(cache, 1).value().hit);
}

TEST(DecoderCache, EqualDigestsOfDifferentRequestsNeverShareADecoder) {
    DecoderCache cache;
    auto a = get(cache, 3, /*digest=*/42);
    auto b = get(cache, 7, /*digest=*/42);  // a crafted collision
    EXPECT_FALSE(b.value().hit);
    EXPECT_EQ(a.value().entry->decoder.n_qubits(), 5u);
    EXPECT_EQ(b.value().entry->decoder.n_qubits(), 9u);
    EXPECT_TRUE(get(cache, 3, 42).value().hit);
    EXPECT_EQ(get(cache, 7, 42).value().entry.get(), b.value().entry.get());
    EXPECT_EQ(cache.size(), 2u);
    // Eviction takes out the one colliding entry that is oldest.
    for (int i = 100; i < 163; ++i) (void)get(cache, i);
    EXPECT_FALSE(get(cache, 3, 42).value().hit);
    EXPECT_FALSE(get(cache, 7, 42).value().hit);
}

// What a decoder holds is measured as it is built, and the entries' bytes stay within the cache's
// (the newest kept whatever its size); a family's estimate makes room before the build.
TEST(DecoderCache, LargeDecodersLeaveEarlyToKeepTheBytesBounded) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    std::optional<StageDecoder> sample;
    const std::int64_t one = measure_allocations([&] { sample.emplace(chain_decoder(1000)); });
    ASSERT_GT(one, 1000 * 8);  // a graph of 1,000 qubits
    DecoderCache cache(static_cast<std::uint64_t>(one) * 5 / 2);
    const auto sized = [&](int i, std::uint64_t estimate = 0) {
        return cache.get_or_build(
            i, key_of(i), [] { return Result<StageDecoder>(chain_decoder(1000)); }, estimate);
    };
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(sized(i).value().hit);
    // Two builds of one decoder hold about as much as two measured ones: a build may allocate a
    // few bytes more or less than another (what the allocator and the library's lazy parts do).
    EXPECT_NEAR(static_cast<double>(cache.bytes()), 2.0 * static_cast<double>(one), 0.01 * static_cast<double>(one));
    EXPECT_FALSE(sized(2).value().hit);  // three would not fit: the oldest leaves once it is built
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(sized(0).value().hit);
    EXPECT_TRUE(sized(2).value().hit);
    EXPECT_FALSE(sized(3, 1000 * static_cast<std::uint64_t>(one)).value().hit);  // room made before the build
    EXPECT_EQ(cache.size(), 1u);
    DecoderCache tiny(10);
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(
            tiny.get_or_build(i, key_of(i), [] { return Result<StageDecoder>(chain_decoder(9)); }).value().hit);
    EXPECT_EQ(tiny.size(), 1u);  // each larger than the whole: the newest alone stays
    EXPECT_TRUE(tiny.get_or_build(2, key_of(2), [] { return Result<StageDecoder>(chain_decoder(9)); }).value().hit);
    EXPECT_EQ(tiny.clear().value(), 1u);
    EXPECT_EQ(tiny.bytes(), 0u);
}

TEST(DecoderCache, ClearCountsAndEmpties) {
    DecoderCache cache;
    EXPECT_EQ(cache.clear().value(), 0u);
    (void)get(cache, 1);
    (void)get(cache, 2);
    EXPECT_EQ(cache.clear().value(), 2u);
    EXPECT_EQ(cache.clear().value(), 0u);
    EXPECT_FALSE(get(cache, 1).value().hit);
}

// Emptying the cache never waits for a construction under way (the server's reader answers
// clear_decoder_cache itself): the entry being built comes in after.
TEST(DecoderCache, ClearNeverWaitsForAConstruction) {
    DecoderCache cache;
    (void)get(cache, 1);
    std::mutex m;
    std::condition_variable cv;
    bool building = false, release = false;
    std::thread builder([&] {
        (void)cache.get_or_build(2, key_of(2), [&]() -> Result<StageDecoder> {
            std::unique_lock<std::mutex> lock(m);
            building = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            return chain_decoder(4);
        });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return building; });
    }
    auto cleared = std::async(std::launch::async, [&] { return cache.clear(); });
    const bool at_once = cleared.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    builder.join();
    ASSERT_TRUE(at_once) << "clear() waited for the construction";
    EXPECT_EQ(cleared.get().value(), 1u);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(get(cache, 2).value().hit);
}

TEST(DecoderCache, AConstructionThatThrowsPoisonsTheLockForGood) {
    DecoderCache cache;
    (void)get(cache, 1);
    EXPECT_THROW((void)cache.get_or_build(5, key_of(5),
                                          []() -> Result<StageDecoder> { throw std::runtime_error("builder failed"); }),
                 std::runtime_error);
    const std::string poisoned = "decoder cache lock poisoned: poisoned lock: another task failed inside";
    EXPECT_EQ(get(cache, 1).error(), poisoned);
    EXPECT_EQ(cache.clear().error(), poisoned);
}

// What decodes leave in an entry's decoder counts with it: older entries leave once the entries
// pass the byte capacity (the newest stays), and an entry no longer in the cache counts nothing.
TEST(DecoderCache, BytesAddedByDecodesMakeOlderEntriesLeave) {
    constexpr std::uint64_t kCapacity = 2 << 20;
    DecoderCache cache(kCapacity);
    auto first = get(cache, 1).value().entry;
    auto second = get(cache, 2).value().entry;
    ASSERT_EQ(cache.size(), 2u);
    const std::uint64_t held = cache.bytes();
    cache.add_held(*second, 100);
    EXPECT_EQ(cache.bytes(), held + 100);
    cache.add_held(*second, kCapacity);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), second->bytes);
    EXPECT_TRUE(get(cache, 2).value().hit);
    EXPECT_FALSE(first->in_cache);
    const std::uint64_t now = cache.bytes();
    cache.add_held(*first, 5);  // it left: not counted
    EXPECT_EQ(cache.bytes(), now);
    EXPECT_EQ(cache.clear().value(), 1u);
    cache.add_held(*second, 5);
    EXPECT_EQ(cache.bytes(), 0u);
    // Held here, and large: what it frees goes back to the system when it is freed.
    EXPECT_TRUE(second->give_back_when_freed.load());
    EXPECT_FALSE(first->give_back_when_freed.load());  // under a MiB
}

}  // namespace
}  // namespace tarvex::server
