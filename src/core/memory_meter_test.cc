#include "core/memory_meter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/memory_meter_test_support.h"
#include "core/pool.h"

namespace tarvex {
namespace {

constexpr std::size_t kBlock = 1 << 20;

/// Keeps the compiler from leaving out an allocation whose block is never read.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

class MemoryMeterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    }
};

// What a thread under the flag allocates counts, until it frees it; another thread's allocations
// never do, nor do those made after the scope.
TEST_F(MemoryMeterTest, CountsWhatTheThreadsUnderItsFlagHold) {
    MemoryMeter meter;
    const CancelFlag flag(&meter);
    std::vector<char> outside;
    {
        const CancelScope scope(flag);
        auto block = std::make_unique<char[]>(kBlock);
        keep(block.get());
        EXPECT_GE(meter.held(), static_cast<std::int64_t>(kBlock));
        std::thread([&] {
            outside.resize(kBlock);
            keep(outside.data());
        }).join();
        EXPECT_LT(meter.held(), static_cast<std::int64_t>(2 * kBlock));
        block.reset();
        EXPECT_LT(meter.held(), static_cast<std::int64_t>(kBlock));
    }
    std::vector<char> after(kBlock);
    keep(after.data());
    EXPECT_LT(meter.held(), static_cast<std::int64_t>(kBlock));
    EXPECT_GE(meter.peak(), kBlock);
    EXPECT_FALSE(meter.passed_cap());
    EXPECT_FALSE(flag.raised());
}

// Holding more than the cap raises the flag, so that the next check point stops the run.
TEST_F(MemoryMeterTest, PassingTheCapRaisesTheFlag) {
    struct Run {
        MemoryMeter meter{kBlock / 2, &flag};
        CancelFlag flag{&meter};
    } run;
    const CancelScope scope(run.flag);
    std::vector<char> small(kBlock / 4);
    keep(small.data());
    EXPECT_NO_THROW(cancellation_point());
    std::vector<char> large(kBlock);
    keep(large.data());
    EXPECT_TRUE(run.flag.raised());
    EXPECT_TRUE(run.meter.passed_cap());
    EXPECT_GE(run.meter.peak(), kBlock + kBlock / 4);
    EXPECT_THROW(cancellation_point(), DecodeCancelled);
}

// The pieces of a run on the shared pool count into its meter together: the rows of a batch.
TEST_F(MemoryMeterTest, ThePiecesOfARunCountTogether) {
    constexpr Count kRows = 64;
    MemoryMeter meter;
    const CancelFlag flag(&meter);
    std::vector<std::unique_ptr<char[]>> rows(kRows);
    {
        const CancelScope scope(flag);
        run_pieces(kRows, 1, [&](Piece piece) {
            for (Count r = piece.begin; r < piece.end; ++r) {
                rows[r] = std::make_unique<char[]>(kBlock / 16);
                keep(rows[r].get());
            }
        });
    }
    EXPECT_GE(meter.held(), static_cast<std::int64_t>(kRows * kBlock / 16));
}

// What a value holds once made, measured as it is made (temporaries freed on the way do not count).
TEST_F(MemoryMeterTest, MeasuresWhatAValueHoldsOnceMade) {
    std::vector<char> kept;
    const std::int64_t held = measure_allocations([&] {
        std::vector<char> scratch(4 * kBlock);
        keep(scratch.data());
        kept.resize(kBlock);
    });
    EXPECT_GE(held, static_cast<std::int64_t>(kBlock));
    EXPECT_LT(held, static_cast<std::int64_t>(2 * kBlock));
    EXPECT_EQ(current_cancel_flag(), nullptr);
}

}  // namespace
}  // namespace tarvex
