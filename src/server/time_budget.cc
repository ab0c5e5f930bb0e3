#include "server/time_budget.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text_format.h"
#include "core/work_area.h"
#include "server/memory_reservation.h"
#include "server/spin_wait.h"
#include "server/warmup.h"

namespace tarvex::server {

std::string RunControl::memory_stop_message() const {
    // What it reached rounded up, what it may hold rounded down: the first is always the larger.
    return format_message(
        "{}: stopped at {} MB: more memory than its {} MB reservation, the estimate it was admitted with (decodes may "
        "hold {} MB in all)",
        tool_, whole_mib(meter_.peak()), meter_.cap() / kMiB, limit_ / kMiB);
}

std::uint64_t decode_time_budget_secs(const DecoderFamily& family) {
    return warmup_state().prewarmed() ? family.budget_secs : family.cold_budget_secs;
}

namespace detail {

/// 0 while the thread runs and its caller waits; kOverdue once the caller stopped waiting;
/// kEnded once the thread's body has returned.
struct BudgetRun {
    static constexpr int kRunning = 0;
    static constexpr int kOverdue = 1;
    static constexpr int kEnded = 2;
    std::atomic<int> state{kRunning};
    /// Its flag, raised when the run turns overdue or passes its memory: the body's check points
    /// then stop it.
    std::shared_ptr<RunControl> control;
    AfterDecode after = AfterDecode::kKeepThread;
};

namespace {

/// Set by a budget thread that ends after a large or stopped decode.
thread_local bool t_trim_at_exit = false;

/// Run at the exit of a budget thread, once its work areas are freed: after a large decode, what
/// they held goes back to the system rather than staying in the allocator's free lists.
void trim_if_asked() {
    if (t_trim_at_exit) give_back_free_memory();
}

/// Every budget thread of the process. A thread whose decode has ended waits a while for the
/// next one before it ends, so that a stream of budgeted decodes does not start a thread each
/// (and keeps its per-thread work areas). Never destroyed, so that a thread ending while the
/// process exits never finds it gone.
class BudgetRegistry {
  public:
    /// How long a thread without a decode waits for one before it ends.
    static constexpr std::chrono::seconds kLinger{10};

    std::shared_ptr<BudgetRun> start(std::function<void()> body, AfterDecode after,
                                     std::shared_ptr<RunControl> control) {
        auto run = std::make_shared<BudgetRun>();
        run->after = after;
        run->control = std::move(control);
        std::vector<std::thread> ended;
        std::unique_lock<std::mutex> lock(mutex_);
        ended = take_exited();
        if (stopping_.load(std::memory_order_relaxed)) {
            lock.unlock();
            join_all(ended);
            throw ServerBusy(std::string(kShutdownMessage));
        }
        if (busy_ >= kMaxBudgetedDecodes) {
            const std::size_t busy = busy_, overdue = overdue_;
            lock.unlock();
            join_all(ended);
            throw ServerBusy(format_message(
                "Server is busy; {} decodes are under way, {} of them past their time budget", busy, overdue));
        }
        Slot* slot = nullptr;
        if (!idle_.empty()) {
            // The thread that is watching for work takes it without being woken.
            auto it = std::find_if(idle_.rbegin(), idle_.rend(), [](const Slot* s) { return s->spinning; });
            if (it == idle_.rend()) it = idle_.rbegin();
            slot = *it;
            idle_.erase(std::next(it).base());
        } else {
            slot = &slots_.emplace_back();
            try {
                slot->thread = std::thread([this, slot] { serve(*slot); });
            } catch (const std::system_error& e) {
                slots_.pop_back();
                lock.unlock();
                join_all(ended);
                throw InternalError(std::string("failed to spawn thread: ") + e.what());
            }
        }
        slot->job = std::move(body);
        slot->run = run;
        slot->handed.store(true, std::memory_order_release);
        ++busy_;
        slot->wake.notify_one();
        lock.unlock();
        join_all(ended);
        return run;
    }

    void mark_overdue(BudgetRun& run) {
        std::lock_guard<std::mutex> lock(mutex_);
        int expected = BudgetRun::kRunning;
        if (run.state.compare_exchange_strong(expected, BudgetRun::kOverdue)) {
            ++overdue_;
            run.control->flag().raise();
        }
    }

    /// Raises the flag of every run under way, and keeps new ones from starting until resume().
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
        for (CancelFlag* flag : stoppable_) flag->raise();
    }
    void resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(false, std::memory_order_relaxed);
    }
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    void track(CancelFlag& flag, bool add) {
        std::lock_guard<std::mutex> lock(mutex_);
        track_locked(flag, add);
    }

    /// Waits for every decode to end, then ends the waiting threads and joins them all.
    void wait_all() {
        std::vector<std::thread> ended;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return busy_ == 0; });
            for (Slot* slot : idle_) {
                slot->stop = true;
                slot->handed.store(true, std::memory_order_release);
                slot->wake.notify_one();
            }
            changed_.wait(lock, [&] { return idle_.empty() && busy_ == 0; });
            ended = take_exited();
        }
        join_all(ended);
    }

    std::size_t running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return busy_;
    }
    std::size_t overdue() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overdue_;
    }

  private:
    struct Slot {
        std::thread thread;
        /// The decode handed to this thread, and its run; empty while it waits.
        std::function<void()> job;
        std::shared_ptr<BudgetRun> run;
        std::condition_variable wake;
        /// Set (under the lock) with `job` or `stop`, for the thread's spin before it sleeps.
        std::atomic<bool> handed{false};
        /// Whether the thread is watching `handed` (under the lock).
        bool spinning = false;
        bool stop = false;
        bool exited = false;
    };

    /// A thread's life: decodes as they are handed to it, until it has waited kLinger for one
    /// or is told to stop.
    void serve(Slot& slot) {
        // Registered before any work area of the thread: runs after their releases.
        (void)tarvex::detail::release_at_thread_exit(&trim_if_asked);
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            if (slot.job == nullptr && !slot.stop && spinning_ < kMaxSpinning) {
                // The next decode of a stream usually comes soon: a few idle threads watch for
                // it before sleeping, and start() hands it to one of them first.
                slot.spinning = true;
                ++spinning_;
                lock.unlock();
                (void)spin_until([&] { return slot.handed.load(std::memory_order_acquire); });
                lock.lock();
                slot.spinning = false;
                --spinning_;
            }
            slot.wake.wait_for(lock, kLinger, [&] { return slot.job != nullptr || slot.stop; });
            slot.handed.store(false, std::memory_order_relaxed);
            if (!slot.job) {
                idle_.erase(std::find(idle_.begin(), idle_.end(), &slot));
                slot.exited = true;
                changed_.notify_all();
                return;
            }
            std::function<void()> job = std::move(slot.job);
            slot.job = nullptr;
            std::shared_ptr<BudgetRun> run = std::move(slot.run);
            // Stopped by the server's stop while it runs; a stop between the hand-over and now
            // stops it at its first check point.
            track_locked(run->control->flag(), true);
            lock.unlock();
            {
                CancelScope scope(run->control->flag());
                job();
            }
            job = nullptr;
            const bool stopped = run->control->flag().raised();
            lock.lock();
            track_locked(run->control->flag(), false);
            const bool overdue = run->state.exchange(BudgetRun::kEnded) == BudgetRun::kOverdue;
            if (overdue) --overdue_;
            --busy_;
            if (overdue || stopped || run->after == AfterDecode::kEndThread) {
                // An overdue decode is a large or a stopped one, one stopped for its memory a large
                // one, and a decode whose caller asked for it grew large work areas: the thread
                // ends, and the work areas it grew or left half-used end with it. What they held
                // goes back to the system, not only to the allocator's free lists.
                t_trim_at_exit = true;
                slot.exited = true;
                changed_.notify_all();
                return;
            }
            idle_.push_back(&slot);
            changed_.notify_all();
        }
    }

    /// Adds the flag of a run under way to those the server's stop raises (raising it when the
    /// runs are stopped already), or removes it (under the lock).
    void track_locked(CancelFlag& flag, bool add) {
        if (add) {
            stoppable_.push_back(&flag);
            if (stopping_.load(std::memory_order_relaxed)) flag.raise();
        } else {
            stoppable_.erase(std::find(stoppable_.begin(), stoppable_.end(), &flag));
        }
    }

    /// The handles of threads that have ended, their slots removed (under the lock).
    std::vector<std::thread> take_exited() {
        std::vector<std::thread> out;
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (it->exited) {
                out.push_back(std::move(it->thread));
                it = slots_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    static void join_all(std::vector<std::thread>& threads) {
        for (std::thread& t : threads) t.join();
    }

    std::mutex mutex_;
    /// Signalled when a decode ends or a thread exits.
    std::condition_variable changed_;
    std::list<Slot> slots_;
    std::vector<Slot*> idle_;
    std::size_t busy_ = 0;
    /// Idle threads watching for work rather than sleeping, at most kMaxSpinning.
    std::size_t spinning_ = 0;
    static constexpr std::size_t kMaxSpinning = 4;
    std::size_t overdue_ = 0;
    /// Set by stop(), cleared by resume(); written under the lock.
    std::atomic<bool> stopping_{false};
    /// The flags of the runs under way that the server's stop raises: those on budget threads and
    /// those of run_stoppable.
    std::vector<CancelFlag*> stoppable_;
};

BudgetRegistry& registry() {
    static BudgetRegistry* r = new BudgetRegistry();
    return *r;
}

}  // namespace

std::shared_ptr<BudgetRun> start_budget_thread(std::function<void()> body, AfterDecode after,
                                               std::shared_ptr<RunControl> control) {
    return registry().start(std::move(body), after, std::move(control));
}

void mark_overdue(const std::shared_ptr<BudgetRun>& run) { registry().mark_overdue(*run); }

void track_stoppable(CancelFlag& flag, bool add) { registry().track(flag, add); }

std::string budget_exceeded_message(std::uint64_t budget_secs) {
    return format_message("Decode exceeded the tier timeout budget of {}s", budget_secs);
}

}  // namespace detail

void stop_budget_runs() { detail::registry().stop(); }
void resume_budget_runs() { detail::registry().resume(); }
bool budget_runs_stopping() { return detail::registry().stopping(); }

namespace {

/// How the allocator serving the process gives its free pages back: glibc's trim, or, where a host
/// preloaded jemalloc, tcmalloc or mimalloc and it serves malloc, that allocator's own call (glibc's
/// trim would find nothing of theirs to give).
struct AllocatorGiveBack {
    enum Kind { kNone, kGlibc, kJemalloc, kTcmalloc, kMimalloc } kind = kNone;
    /// The allocator's function: mallctl, MallocExtension_ReleaseFreeMemory or mi_collect.
    void* function = nullptr;
};

AllocatorGiveBack find_allocator_give_back() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // Its own allocator serves every allocation and glibc's is never set up: a trim would set it up
    // from whichever thread trims first, racing with the others (a crash, or glibc's assertion on
    // its arenas when such a thread ends), to give back nothing.
    return {};
#else
    Dl_info in_malloc{};
    if (::dladdr(::dlsym(RTLD_DEFAULT, "malloc"), &in_malloc) == 0) return {AllocatorGiveBack::kGlibc};
    const struct {
        AllocatorGiveBack::Kind kind;
        const char* name;
    } calls[] = {{AllocatorGiveBack::kJemalloc, "mallctl"},
                 {AllocatorGiveBack::kTcmalloc, "MallocExtension_ReleaseFreeMemory"},
                 {AllocatorGiveBack::kMimalloc, "mi_collect"}};
    for (const auto& call : calls) {
        void* const f = ::dlsym(RTLD_DEFAULT, call.name);
        Dl_info in_f{};
        if (f != nullptr && ::dladdr(f, &in_f) != 0 && in_f.dli_fbase == in_malloc.dli_fbase) return {call.kind, f};
    }
    return {AllocatorGiveBack::kGlibc};
#endif
}

}  // namespace

void give_back_free_memory() noexcept {
    static const AllocatorGiveBack allocator = find_allocator_give_back();
    switch (allocator.kind) {
        case AllocatorGiveBack::kNone:
            break;
        case AllocatorGiveBack::kGlibc:
            (void)malloc_trim(0);
            break;
        case AllocatorGiveBack::kJemalloc:
            // Every arena's free pages (4096: MALLCTL_ARENAS_ALL).
            (void)reinterpret_cast<int (*)(const char*, void*, std::size_t*, void*, std::size_t)>(allocator.function)(
                "arena.4096.purge", nullptr, nullptr, nullptr, 0);
            break;
        case AllocatorGiveBack::kTcmalloc:
            reinterpret_cast<void (*)()>(allocator.function)();
            break;
        case AllocatorGiveBack::kMimalloc:
            reinterpret_cast<void (*)(bool)>(allocator.function)(true);
            break;
    }
}

void wait_for_budget_threads() { detail::registry().wait_all(); }
std::size_t running_budget_threads() { return detail::registry().running(); }
std::size_t overdue_budget_threads() { return detail::registry().overdue(); }

}  // namespace tarvex::server
