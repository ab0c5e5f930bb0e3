/*
 * Tests that AtomicCounter and AtomicFlag carry their current value into copies, count on their
 * own after a copy, wrap a count modulo 2^64, and keep every addition made from several threads at
 * once.
 */
#include "core/atomic_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

TEST(AtomicCounter, CopiesAndMovesCarryTheCount) {
    AtomicCounter c;
    EXPECT_EQ(c.load(), 0u);
    c.increment();
    c.add(41);
    AtomicCounter copy = c;
    // AtomicCounter declares a copy constructor but no move constructor, so std::move falls back
    // on the copy, and the count of 42 goes along with it.
    AtomicCounter moved = std::move(copy);
    EXPECT_EQ(moved.load(), 42u);
    c.increment();
    EXPECT_EQ(moved.load(), 42u) << "a copy counts on its own";
    moved = c;
    EXPECT_EQ(moved.load(), 43u);
}

TEST(AtomicCounter, WrapsAtTwoToThe64) {
    AtomicCounter c;
    c.add(std::numeric_limits<std::uint64_t>::max());
    // Traced: max + 1 wraps to 0, and the two further additions give 2.
    c.add(3);
    EXPECT_EQ(c.load(), 2u);
}

TEST(AtomicCounter, ConcurrentAdditionsAreNotLost) {
    AtomicCounter c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) c.add(2);
        });
    }
    for (std::thread& t : threads) t.join();
    // 4 threads times 10000 additions of 2 gives 80000; a lost update would leave less.
    EXPECT_EQ(c.load(), 80000u);
}

TEST(AtomicFlag, CopiesCarryTheValue) {
    AtomicFlag f;
    EXPECT_FALSE(f.load());
    f.store(true);
    AtomicFlag copy = f;
    EXPECT_TRUE(copy.load());
    f.store(false);
    EXPECT_TRUE(copy.load());
    copy = f;
    EXPECT_FALSE(copy.load());
    EXPECT_TRUE(AtomicFlag(true).load());
}

}  // namespace
}  // namespace tarvex
