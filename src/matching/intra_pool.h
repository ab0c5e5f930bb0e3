// A worker pool owned by one decoder, for the searches inside a single decode. It lives as
// long as the decoder and is shared by the decoder's copies; it is separate from the
// process-wide pool of core/pool.h, which runs whole batch pieces.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancellation.h"

namespace tarvex {

/// A fixed set of named worker threads running indexed jobs. Several callers may run jobs at
/// once; their items may interleave on the workers, and each call returns when its own items
/// are done. A worker sleeps while there is nothing to run.
class IntraPool {
  public:
    /// Largest number of workers a pool can have; every worker's OS name then fits in 15 bytes.
    static constexpr std::size_t kMaxThreads = 65535;

    /// Starts one thread running `work` or throws std::system_error when the system refuses.
    /// Replaceable so that tests can watch threads end or refuse a start.
    using ThreadStarter = std::function<std::thread(std::function<void()> work)>;
    /// Starts a std::thread.
    static ThreadStarter system_starter();

    /// Starts `threads` (1 .. kMaxThreads) named workers. Nothing when `threads` is outside that
    /// range or a thread cannot be started: the first start refused ends the starting, and the
    /// workers already started are stopped and joined before this returns. `refusal`, when
    /// given, then says which start the system refused and why.
    static std::shared_ptr<IntraPool> start(std::size_t threads);
    static std::shared_ptr<IntraPool> start(std::size_t threads, const ThreadStarter& starter,
                                            std::string* refusal = nullptr);

    IntraPool(const IntraPool&) = delete;
    IntraPool& operator=(const IntraPool&) = delete;

    /// Stops and joins every worker, after the items already queued have run. Must not run on
    /// one of the pool's own workers (the last owner is never released inside an item).
    ~IntraPool();

    std::size_t size() const { return threads_.size(); }

    /// The full name of each worker, "tarvex-blossom-intra-{i}", in index order.
    const std::vector<std::string>& thread_names() const { return names_; }

    /// The OS name of worker `index`, "tvx-intra-{index}": Linux keeps at most 15 bytes of a
    /// thread's name, too few for the full name.
    static std::string os_thread_name(std::size_t index);

    /// Whether the calling thread is one of this pool's workers.
    bool on_worker_thread() const;

    /// Runs body(i) for every i in [0, count) on the workers while the caller waits. Called
    /// from one of this pool's own workers, the items run in order on that thread instead, so
    /// that a nested call cannot wait for itself. After an item throws, the items not yet
    /// started are skipped, and the first exception is rethrown to the caller once every item
    /// has finished or been skipped. The items run under the caller's cancellation flag, each
    /// after a check point. Allocates nothing unless an item throws.
    void run_indexed(std::size_t count, const std::function<void(std::size_t)>& body);

  private:
    /// One call of run_indexed, living on the caller's stack. Every field is guarded by mutex_.
    struct Job {
        const std::function<void(std::size_t)>* body = nullptr;
        std::size_t count = 0;
        /// Next index to hand out; the job is queued while next < count.
        std::size_t next = 0;
        /// Items run or skipped; the caller returns when it reaches count.
        std::size_t finished = 0;
        std::exception_ptr error;
        /// The caller's cancellation flag, under which the items run.
        const CancelFlag* cancel = nullptr;
        std::condition_variable done;
        Job* prev = nullptr;
        Job* after = nullptr;
    };

    IntraPool() = default;
    void worker_loop(std::size_t index);
    void enqueue(Job* job);
    void dequeue(Job* job);

    /// Full names, fixed before the first worker starts.
    std::vector<std::string> names_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    /// Wakes workers when a job is queued or the pool stops.
    std::condition_variable work_;
    /// Jobs with items left to hand out, oldest first (intrusive, so queuing allocates nothing).
    Job* head_ = nullptr;
    Job* tail_ = nullptr;
    bool stopping_ = false;
};

/// What starting a decoder's own pool came to: the pool, or nothing and why, as a clause
/// ("the system refused to start thread 7 of 64 (...)").
struct OwnPoolStart {
    std::shared_ptr<IntraPool> pool;
    std::string refusal;
};

/// A decoder's own pool of `threads` workers, started only when the system can have them: a count
/// above `room` (how many more threads the system lets the process start, when known) starts no
/// thread at all, so that a count far beyond the system's limits costs no long run of starts that
/// must end in a refusal; otherwise as IntraPool::start.
OwnPoolStart start_own_pool(std::size_t threads, std::optional<std::uint64_t> room,
                            const IntraPool::ThreadStarter& starter);

}  // namespace tarvex
