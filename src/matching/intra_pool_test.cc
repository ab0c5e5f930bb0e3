#include "matching/intra_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvex {
namespace {

/// Upper bound on any wait in these tests; reached only when the pool is broken.
constexpr std::chrono::seconds kPatience{20};

/// Lets `parties` threads meet: arrive() returns once all have arrived, or false after kPatience.
class Meeting {
  public:
    explicit Meeting(std::size_t parties) : left_(parties) {}
    bool arrive() {
        std::unique_lock<std::mutex> lock(m_);
        if (--left_ == 0) cv_.notify_all();
        return cv_.wait_for(lock, kPatience, [&] { return left_ == 0; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t left_;
};

std::string current_os_name() {
    char buf[64] = {};
    EXPECT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
    return buf;
}

/// The process's threads that carry a pool worker's OS name. Only these: the shared pool's
/// threads may still be starting from an earlier test's run (oneTBB starts its workers a few at a
/// time, on threads of its own, and on a busy machine that can take a while).
std::size_t worker_thread_count() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("tvx-intra-", 0) == 0) ++n;
    }
    return n;
}

/// A thread starter that records, per start, that the worker's loop has returned.
struct WatchedStarter {
    std::shared_ptr<std::vector<std::unique_ptr<std::atomic<bool>>>> exited =
        std::make_shared<std::vector<std::unique_ptr<std::atomic<bool>>>>();
    /// Every start asked for, refused ones included.
    std::shared_ptr<std::size_t> asked = std::make_shared<std::size_t>(0);
    /// Index of the start that is refused, or none.
    std::size_t refuse_at = static_cast<std::size_t>(-1);

    IntraPool::ThreadStarter starter() {
        return [exited = exited, asked = asked, refuse_at = refuse_at](std::function<void()> work) {
            ++*asked;
            if (exited->size() == refuse_at) throw std::system_error(EAGAIN, std::generic_category(), "refused");
            exited->push_back(std::make_unique<std::atomic<bool>>(false));
            std::atomic<bool>* flag = exited->back().get();
            return std::thread([work = std::move(work), flag] {
                work();
                flag->store(true);
            });
        };
    }
    bool all_exited() const {
        return std::all_of(exited->begin(), exited->end(), [](const auto& f) { return f->load(); });
    }
};

TEST(IntraPool, StartRefusesCountsOutsideRange) {
    EXPECT_EQ(IntraPool::start(0), nullptr);
    EXPECT_EQ(IntraPool::start(IntraPool::kMaxThreads + 1), nullptr);
    auto pool = IntraPool::start(1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->size(), 1u);
}

TEST(IntraPool, OsNamesFitAndKeepTheIndex) {
    const std::size_t indices[] = {0, 9, 10, 999, 65534};
    for (std::size_t i : indices) {
        std::string name = IntraPool::os_thread_name(i);
        EXPECT_LE(name.size(), 15u) << name;
        const std::string digits = std::to_string(i);
        ASSERT_GE(name.size(), digits.size());
        EXPECT_EQ(name.substr(name.size() - digits.size()), digits) << name;
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(name[name.size() - digits.size() - 1]))) << name;
    }
}

// Each item waits for all the others, so every worker takes exactly one and reports its names.
TEST(IntraPool, WorkersCarryTheirNames) {
    const std::size_t threads = 12;
    auto pool = IntraPool::start(threads);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->thread_names().size(), threads);
    for (std::size_t i = 0; i < threads; ++i) {
        EXPECT_EQ(pool->thread_names()[i], "tarvex-blossom-intra-" + std::to_string(i));
    }
    Meeting meeting(threads);
    std::mutex m;
    std::set<std::string> os_names;
    std::set<std::thread::id> ids;
    pool->run_indexed(threads, [&](std::size_t) {
        EXPECT_TRUE(meeting.arrive());
        std::string name = current_os_name();
        std::lock_guard<std::mutex> lock(m);
        os_names.insert(name);
        ids.insert(std::this_thread::get_id());
    });
    std::set<std::string> want;
    for (std::size_t i = 0; i < threads; ++i) want.insert(IntraPool::os_thread_name(i));
    EXPECT_EQ(os_names, want);
    EXPECT_EQ(ids.size(), threads);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(IntraPool, RunsEveryIndexOnceOnWorkers) {
    struct Case {
        std::size_t threads, count;
    };
    const Case cases[] = {{1, 0}, {1, 1}, {1, 1000}, {4, 0}, {4, 1}, {4, 3}, {4, 4}, {4, 10007}, {16, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " items");
        auto pool = IntraPool::start(c.threads);
        ASSERT_NE(pool, nullptr);
        EXPECT_FALSE(pool->on_worker_thread());
        std::vector<std::atomic<int>> hits(c.count);
        std::atomic<int> off_worker{0};
        pool->run_indexed(c.count, [&](std::size_t i) {
            hits[i].fetch_add(1);
            if (!pool->on_worker_thread()) off_worker.fetch_add(1);
        });
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
        EXPECT_EQ(off_worker.load(), 0);
    }
}

// Callers share one pool; each call must see all of its own items done when it returns.
TEST(IntraPool, ConcurrentCallersEachWaitForTheirOwnItems) {
    auto pool = IntraPool::start(3);
    ASSERT_NE(pool, nullptr);
    const std::size_t callers = 6, rounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (std::size_t r = 0; r < rounds; ++r) {
                const std::size_t count = 1 + (c * 37 + r * 11) % 64;
                std::vector<std::atomic<int>> hits(count);
                pool->run_indexed(count, [&](std::size_t i) { hits[i].fetch_add(1); });
                for (std::size_t i = 0; i < count; ++i) {
                    if (hits[i].load() != 1) failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// An item that calls back into its own pool runs the inner items itself. With one item and
// four workers a queued inner call would run elsewhere rather than hang, so the check fails fast.
TEST(IntraPool, CallFromOwnWorkerRunsInline) {
    auto pool = IntraPool::start(4);
    auto other = IntraPool::start(2);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(other, nullptr);
    std::vector<std::size_t> order;
    std::atomic<int> elsewhere{0};
    std::atomic<bool> other_sees_own{false};
    pool->run_indexed(1, [&](std::size_t) {
        EXPECT_TRUE(pool->on_worker_thread());
        other_sees_own = other->on_worker_thread();
        const std::thread::id outer = std::this_thread::get_id();
        pool->run_indexed(5, [&](std::size_t i) {
            if (std::this_thread::get_id() != outer) elsewhere.fetch_add(1);
            order.push_back(i);
        });
    });
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(other_sees_own.load());
}

// A worker of one pool calling another pool queues on the other pool's workers.
TEST(IntraPool, CallFromAnotherPoolsWorkerUsesThatPool) {
    auto outer = IntraPool::start(1);
    auto inner = IntraPool::start(2);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    std::atomic<int> on_inner{0};
    outer->run_indexed(1, [&](std::size_t) {
        inner->run_indexed(8, [&](std::size_t) {
            if (inner->on_worker_thread()) on_inner.fetch_add(1);
        });
    });
    EXPECT_EQ(on_inner.load(), 8);
}

TEST(IntraPool, ItemExceptionReachesCallerAfterOtherItemsStop) {
    struct Case {
        std::size_t threads, count, throwing;
    };
    const Case cases[] = {{1, 50, 0}, {1, 50, 49}, {4, 1000, 7}, {4, 4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, item " << c.throwing << " throws");
        auto pool = IntraPool::start(c.threads);
        ASSERT_NE(pool, nullptr);
        std::vector<std::atomic<int>> hits(c.count);
        std::atomic<int> in_flight{0};
        std::string caught;
        try {
            pool->run_indexed(c.count, [&](std::size_t i) {
                in_flight.fetch_add(1);
                hits[i].fetch_add(1);
                if (i == c.throwing) {
                    in_flight.fetch_sub(1);
                    throw std::runtime_error("item " + std::to_string(i));
                }
                in_flight.fetch_sub(1);
            });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "item " + std::to_string(c.throwing));
        EXPECT_EQ(in_flight.load(), 0);
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_LE(hits[i].load(), 1) << i;
        EXPECT_EQ(hits[c.throwing].load(), 1);
        if (c.threads == 1) {
            // One worker takes the items in order: those after the throwing one are skipped.
            for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(hits[i].load(), i <= c.throwing ? 1 : 0) << i;
        }
        // The pool stays usable.
        std::atomic<std::size_t> sum{0};
        pool->run_indexed(100, [&](std::size_t i) { sum.fetch_add(i); });
        EXPECT_EQ(sum.load(), 4950u);
    }
}

// Item 0 throws while item 1 is still running on the other worker: the caller must not see the
// exception before item 1 ends. Item 1 watches for an early return for a bounded while.
TEST(IntraPool, ExceptionWaitsForRunningItems) {
    auto pool = IntraPool::start(2);
    ASSERT_NE(pool, nullptr);
    Meeting both_started(2);
    std::mutex m;
    std::condition_variable cv;
    bool returned = false, returned_early = false, item_done = false;
    bool caught = false;
    try {
        pool->run_indexed(2, [&](std::size_t i) {
            EXPECT_TRUE(both_started.arrive());
            if (i == 0) throw std::runtime_error("first");
            std::unique_lock<std::mutex> lock(m);
            returned_early = cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return returned; });
            item_done = true;
            cv.notify_all();
        });
    } catch (const std::runtime_error&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
    std::unique_lock<std::mutex> lock(m);
    returned = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return item_done; }));
    EXPECT_FALSE(returned_early);
}

// An exception from an inline (nested) call reaches the item that made it, and stops the rest.
TEST(IntraPool, InlineCallStopsAtFirstException) {
    auto pool = IntraPool::start(2);
    ASSERT_NE(pool, nullptr);
    std::vector<std::size_t> ran;
    std::string caught;
    pool->run_indexed(1, [&](std::size_t) {
        try {
            pool->run_indexed(6, [&](std::size_t i) {
                ran.push_back(i);
                if (i == 2) throw std::runtime_error("inner");
            });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    EXPECT_EQ(caught, "inner");
    EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(IntraPool, DestructionJoinsEveryWorker) {
    const std::size_t before = worker_thread_count();
    WatchedStarter watched;
    auto pool = IntraPool::start(5, watched.starter());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(watched.exited->size(), 5u);
    EXPECT_EQ(worker_thread_count(), before + 5);
    pool->run_indexed(20, [](std::size_t) {});
    EXPECT_FALSE(watched.all_exited());
    pool.reset();
    EXPECT_TRUE(watched.all_exited());
    // A joined thread may linger in /proc for a moment after its join returns.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (worker_thread_count() != before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(worker_thread_count(), before);
}

// Items queued before the last owner lets go still run before the workers stop.
TEST(IntraPool, DestructionAfterCallsFromOtherThreads) {
    auto pool = IntraPool::start(2);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> ran{0};
    std::thread caller([pool, &ran] { pool->run_indexed(64, [&](std::size_t) { ran.fetch_add(1); }); });
    caller.join();
    pool.reset();
    EXPECT_EQ(ran.load(), 64);
}

TEST(IntraPool, RefusedThreadStartGivesNothingAndJoinsTheStarted) {
    const std::size_t refuse_at[] = {0, 1, 3};
    for (std::size_t k : refuse_at) {
        SCOPED_TRACE(testing::Message() << "start " << k << " refused");
        WatchedStarter watched;
        watched.refuse_at = k;
        EXPECT_EQ(IntraPool::start(4, watched.starter()), nullptr);
        EXPECT_EQ(watched.exited->size(), k);
        EXPECT_EQ(*watched.asked, k + 1);  // none after the refusal
        EXPECT_TRUE(watched.all_exited());
    }
}

// A decoder's own pool is started only within the room the system leaves for threads: a count
// beyond it starts no thread (a count far beyond the system's limits would otherwise start
// threads until the first refusal, tens of thousands of them), and a refused start ends the
// starting at once. Either way the refusal says why.
TEST(IntraPool, OwnPoolStartsOnlyWithinTheSystemsRoom) {
    struct Case {
        std::size_t threads;
        std::optional<std::uint64_t> room;
        std::size_t refuse_at;
        std::size_t asked;  // starts asked for
        std::string refusal;
    };
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::vector<Case> cases = {
        {6, 6, kNone, 6, ""},
        {6, std::nullopt, kNone, 6, ""},
        {7, 6, kNone, 0, "the system lets this process start at most 6 more threads"},
        {65535, 32557, kNone, 0, "the system lets this process start at most 32557 more threads"},
        {3, 0, kNone, 0, "the system lets this process start at most 0 more threads"},
        {6, 100, 4, 5, "the system refused to start thread 5 of 6 (refused: Resource temporarily unavailable)"},
        {6, std::nullopt, 0, 1,
         "the system refused to start thread 1 of 6 (refused: Resource temporarily unavailable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads");
        WatchedStarter watched;
        watched.refuse_at = c.refuse_at;
        OwnPoolStart start = start_own_pool(c.threads, c.room, watched.starter());
        EXPECT_EQ(*watched.asked, c.asked);
        EXPECT_EQ(start.refusal, c.refusal);
        if (c.refusal.empty()) {
            ASSERT_NE(start.pool, nullptr);
            EXPECT_EQ(start.pool->size(), c.threads);
            start.pool.reset();
        } else {
            EXPECT_EQ(start.pool, nullptr);
        }
        EXPECT_TRUE(watched.all_exited());
    }
}

}  // namespace
}  // namespace tarvex
