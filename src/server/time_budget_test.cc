#include "server/time_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_meter_test_support.h"
#include "server/warmup.h"

namespace tarvex::server {
namespace {

/// A gate that budget jobs wait on until the test opens it.
class Gate {
  public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        ready_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool open_ = false;
};

// Every family's budget is that of its decoder's display name: 5 s for "Hybrid", "Blossom" and
// "Cascade"; 2 s for "UnionFind", "LookupTable" and "FastUnionFind"; 2 s for "SparseBlossom"
// once the warm-up has finished, else 30 s; 10 s for any other name.
TEST(TimeBudget, BudgetsOfTheFamilyTable) {
    const bool warmed = warmup_state().prewarmed();
    const std::map<std::string_view, std::uint64_t> by_name{{"Hybrid", 5},
                                                            {"Blossom", 5},
                                                            {"Cascade", 5},
                                                            {"UnionFind", 2},
                                                            {"LookupTable", 2},
                                                            {"FastUnionFind", 2},
                                                            {"SparseBlossom", warmed ? 2u : 30u}};
    for (const DecoderFamily& family : decoder_families()) {
        const DecoderFamily& decoding = decoding_family(family);
        const auto it = by_name.find(decoding.display_name);
        EXPECT_EQ(decode_time_budget_secs(decoding), it == by_name.end() ? 10u : it->second) << family.name;
    }
}

TEST(TimeBudget, ValuesErrorsAndFaultsReachTheCaller) {
    EXPECT_EQ(run_within_budget<int>(5, [] { return Result<int>(7); }).value(), 7);
    EXPECT_EQ(run_within_budget<int>(5, [] { return Result<int>(Error{"no"}); }).error(), "no");
    EXPECT_THROW(run_within_budget<int>(5, []() -> Result<int> { throw InternalError("inside"); }), InternalError);
    EXPECT_THROW(run_within_budget<int>(5, []() -> Result<int> { throw std::bad_alloc(); }), std::bad_alloc);
    wait_for_budget_threads();
    EXPECT_EQ(running_budget_threads(), 0u);
}

TEST(TimeBudget, AJobPastItsBudgetGoesOnAndItsOutcomeIsDropped) {
    Gate gate;
    bool finished = false;
    Result<int> r = run_within_budget<int>(0, [&] {
        gate.wait();
        finished = true;
        return Result<int>(1);
    });
    EXPECT_EQ(r.error(), "Decode exceeded the tier timeout budget of 0s");
    EXPECT_EQ(overdue_budget_threads(), 1u);
    gate.open();
    wait_for_budget_threads();
    EXPECT_TRUE(finished);
    EXPECT_EQ(overdue_budget_threads(), 0u);
    EXPECT_EQ(running_budget_threads(), 0u);
}

TEST(TimeBudget, AnOverdueJobStopsAtItsNextCheckPointAndItsThreadEnds) {
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    Result<int> r = run_within_budget<int>(0, [owned = std::move(owned)]() -> Result<int> {
        while (true) {  // a decode that would never end without being told to stop
            cancellation_point();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    EXPECT_EQ(r.error(), "Decode exceeded the tier timeout budget of 0s");
    wait_for_budget_threads();  // returns: the job stopped
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(running_budget_threads(), 0u);
    EXPECT_EQ(overdue_budget_threads(), 0u);
}

TEST(TimeBudget, TheServersStopEndsEveryRunAndEveryWaitForOne) {
    // Four runs under way: a decode that reaches its check points, one that never does, work
    // without a budget and a decoder's build on their callers' threads. The stop answers each caller at once, the first
    // and the third stop, and nothing new starts until the stop ends.
    Gate gate;
    std::atomic<int> started{0};
    const auto looping = [&]() -> Result<int> {
        ++started;
        while (true) {
            cancellation_point();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    const auto stopped_with_shutdown = [](auto&& call) {
        try {
            call();
        } catch (const ServerBusy& e) {
            return std::string(e.what()) == kShutdownMessage;
        }
        return false;
    };
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    callers.emplace_back(
        [&] { answered += stopped_with_shutdown([&] { (void)run_within_budget<int>(30, looping); }); });
    callers.emplace_back([&] {
        answered += stopped_with_shutdown([&] {
            (void)run_within_budget<int>(30, [&] {
                ++started;
                gate.wait();
                return Result<int>(0);
            });
        });
    });
    callers.emplace_back([&] { answered += stopped_with_shutdown([&] { (void)run_stoppable(looping); }); });
    RunControl build_control;  // a decoder built for a run, on its caller's thread
    callers.emplace_back(
        [&] { answered += stopped_with_shutdown([&] { (void)build_control.on_this_thread(looping); }); });
    while (started < 4) std::this_thread::yield();
    stop_budget_runs();
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(answered, 4);
    EXPECT_TRUE(stopped_with_shutdown([] { (void)run_within_budget<int>(5, [] { return Result<int>(0); }); }));
    EXPECT_TRUE(stopped_with_shutdown([] { (void)run_stoppable([] { return 0; }); }));
    EXPECT_EQ(running_budget_threads(), 1u);  // the run that ignores its flag
    resume_budget_runs();
    EXPECT_EQ(run_within_budget<int>(5, [] { return Result<int>(7); }).value(), 7);
    EXPECT_EQ(run_stoppable([] { return 8; }), 8);
    gate.open();
    wait_for_budget_threads();
    EXPECT_EQ(running_budget_threads(), 0u);
}

TEST(TimeBudget, TooManyRunningDecodesRefuseNewWork) {
    Gate gate;
    for (std::size_t i = 0; i < kMaxBudgetedDecodes; ++i) {
        Result<int> r = run_within_budget<int>(0, [&] {
            gate.wait();
            return Result<int>(0);
        });
        ASSERT_FALSE(r.ok());
    }
    EXPECT_EQ(overdue_budget_threads(), kMaxBudgetedDecodes);
    try {
        (void)run_within_budget<int>(5, [] { return Result<int>(0); });
        ADD_FAILURE() << "no refusal";
    } catch (const ServerBusy& e) {
        EXPECT_EQ(std::string(e.what()), "Server is busy; 16 decodes are under way, 16 of them past their time budget");
    }
    gate.open();
    wait_for_budget_threads();
    // Once they have ended, budgeted work is taken again.
    EXPECT_EQ(run_within_budget<int>(5, [] { return Result<int>(3); }).value(), 3);
    wait_for_budget_threads();
}

// Budget threads that end after large decodes give free memory back from several threads at
// once, perhaps the first trims of the process. Whatever allocator serves the program (in the
// sanitizer build, AddressSanitizer's, under which a trim crashed or left glibc asserting on its
// arenas when such a thread ended), that neither crashes nor aborts.
TEST(TimeBudget, FreeMemoryIsGivenBackFromManyThreadsAtOnce) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&ready] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                give_back_free_memory();
            });
        }
        for (std::thread& t : threads) t.join();
    }
}

// The work areas a decode grows live in its thread's thread-locals: a thread asked to end after
// its decode frees them at once, a kept one keeps them while it waits for the next decode (and
// frees them when it ends, here at wait_for_budget_threads rather than after its 10 s wait).
TEST(TimeBudget, AThreadAskedToEndAfterItsDecodeFreesItsWorkAreas) {
    static std::atomic<int> freed{0};
    struct WorkArea {
        ~WorkArea() { ++freed; }
    };
    const auto grow_area = [] {
        thread_local WorkArea area;
        (void)area;
        return Result<int>(1);
    };
    wait_for_budget_threads();  // no idle thread of another test takes the decode
    ASSERT_EQ(run_within_budget<int>(5, grow_area, AfterDecode::kKeepThread).value(), 1);
    EXPECT_EQ(freed.load(), 0);
    wait_for_budget_threads();
    EXPECT_EQ(freed.load(), 1);
    ASSERT_EQ(run_within_budget<int>(5, grow_area, AfterDecode::kEndThread).value(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (freed.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(freed.load(), 2);
    wait_for_budget_threads();
}

// A run held to a reservation is stopped at its next check point once what its allocations hold
// passes it, and answered with the memory it reached; the job lets go of what it owns and its
// thread ends. A run within its reservation is answered as any other.
TEST(TimeBudget, ARunPastItsReservationIsStoppedAndAnsweredWithItsMemory) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    constexpr std::uint64_t kMiB = 1 << 20;
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    auto grow = [owned = std::move(owned)]() -> Result<int> {
        std::vector<std::unique_ptr<char[]>> blocks;
        while (true) {
            cancellation_point();
            blocks.push_back(std::make_unique<char[]>(kMiB));
            asm volatile("" : : "r"(blocks.back().get()) : "memory");
        }
    };
    auto control = std::make_shared<RunControl>("batch_decode", 4 * kMiB, 100 * kMiB);
    Result<int> r = run_within_budget<int>(60, std::move(grow), AfterDecode::kKeepThread, {}, control);
    EXPECT_EQ(r.error(),
              "batch_decode: stopped at 5 MB: more memory than its 4 MB reservation, the estimate it was admitted with "
              "(decodes may hold 100 MB in all)");
    EXPECT_TRUE(control->stopped_for_memory());
    wait_for_budget_threads();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(running_budget_threads(), 0u);
    const auto within = [] {
        std::vector<char> block(kMiB);
        asm volatile("" : : "r"(block.data()) : "memory");
        return Result<int>(2);
    };
    EXPECT_EQ(run_within_budget<int>(60, within, AfterDecode::kKeepThread, {},
                                     std::make_shared<RunControl>("batch_decode", 4 * kMiB, 100 * kMiB))
                  .value(),
              2);
    wait_for_budget_threads();
}

TEST(TimeBudget, TheJobReleasesWhatItOwnsOnItsThread) {
    // The decoder a job captured is gone by the time its outcome arrives.
    auto owned = std::make_shared<int>(5);
    std::weak_ptr<int> watch = owned;
    Result<int> r = run_within_budget<int>(5, [owned = std::move(owned)] { return Result<int>(*owned); });
    EXPECT_EQ(r.value(), 5);
    EXPECT_TRUE(watch.expired());
    wait_for_budget_threads();
}

}  // namespace
}  // namespace tarvex::server
