#include "server/time_budget.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "server/warmup.h"

namespace tarvex::server {

std::uint64_t decode_time_budget_secs(std::string_view display_name) {
    const bool warmed = warmup_state().prewarmed();
    if (display_name == "Hybrid" || display_name == "Blossom" || display_name == "Cascade") return 5;
    if (display_name == "UnionFind" || display_name == "LookupTable" || display_name == "FastUnionFind") return 2;
    if (display_name == "SparseBlossom") return warmed ? 2 : 30;
    return 10;
}

namespace detail {

/// 0 while the thread runs and its caller waits; kOverdue once the caller stopped waiting;
/// kEnded once the thread's body has returned.
struct BudgetRun {
    static constexpr int kRunning = 0;
    static constexpr int kOverdue = 1;
    static constexpr int kEnded = 2;
    std::atomic<int> state{kRunning};
};

namespace {

/// Every budget thread of the process. Never destroyed, so that a thread ending while the
/// process exits never finds it gone.
class BudgetRegistry {
  public:
    std::shared_ptr<BudgetRun> start(std::function<void()> body) {
        auto run = std::make_shared<BudgetRun>();
        std::vector<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended = take_ended();
            if (overdue_ >= kMaxOverdueDecodes) {
                join_all(ended);
                throw ServerBusy(format_message(
                    "Server is busy; {} decodes that exceeded their time budget are still running", overdue_));
            }
            const std::uint64_t id = next_id_++;
            try {
                threads_.emplace(id, std::thread([this, id, run, body = std::move(body)]() mutable {
                                     body();
                                     body = nullptr;
                                     finish(id, *run);
                                 }));
            } catch (const std::system_error& e) {
                join_all(ended);
                throw InternalError(std::string("failed to spawn thread: ") + e.what());
            }
        }
        join_all(ended);
        return run;
    }

    void mark_overdue(BudgetRun& run) {
        std::lock_guard<std::mutex> lock(mutex_);
        int expected = BudgetRun::kRunning;
        if (run.state.compare_exchange_strong(expected, BudgetRun::kOverdue)) ++overdue_;
    }

    void wait_all() {
        std::vector<std::thread> ended;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.wait(lock, [&] { return ended_ids_.size() == threads_.size(); });
            ended = take_ended();
        }
        join_all(ended);
    }

    std::size_t running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size() - ended_ids_.size();
    }
    std::size_t overdue() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overdue_;
    }

  private:
    /// The thread's last step: the run ends, and its handle waits to be joined.
    void finish(std::uint64_t id, BudgetRun& run) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (run.state.exchange(BudgetRun::kEnded) == BudgetRun::kOverdue) --overdue_;
        ended_ids_.push_back(id);
        if (ended_ids_.size() == threads_.size()) idle_.notify_all();
    }

    /// The handles of threads that have ended (under the lock).
    std::vector<std::thread> take_ended() {
        std::vector<std::thread> out;
        out.reserve(ended_ids_.size());
        for (const std::uint64_t id : ended_ids_) {
            auto it = threads_.find(id);
            out.push_back(std::move(it->second));
            threads_.erase(it);
        }
        ended_ids_.clear();
        return out;
    }

    static void join_all(std::vector<std::thread>& threads) {
        for (std::thread& t : threads) t.join();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::uint64_t> ended_ids_;
    std::uint64_t next_id_ = 0;
    std::size_t overdue_ = 0;
};

BudgetRegistry& registry() {
    static BudgetRegistry* r = new BudgetRegistry();
    return *r;
}

}  // namespace

std::shared_ptr<BudgetRun> start_budget_thread(std::function<void()> body) { return registry().start(std::move(body)); }

void mark_overdue(const std::shared_ptr<BudgetRun>& run) { registry().mark_overdue(*run); }

std::string budget_exceeded_message(std::uint64_t budget_secs) {
    return format_message("Decode exceeded the tier timeout budget of {}s", budget_secs);
}

}  // namespace detail

void wait_for_budget_threads() { detail::registry().wait_all(); }
std::size_t running_budget_threads() { return detail::registry().running(); }
std::size_t overdue_budget_threads() { return detail::registry().overdue(); }

}  // namespace tarvex::server
