#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/own_mapping_range.h"
#include "server/mcp_server.h"
#include "server/time_budget.h"
#include "server/warmup.h"

namespace tarvex::server {
namespace {

/// Starts threads, counting them against the test limit.
class ThreadStarter {
  public:
    explicit ThreadStarter(std::size_t limit) : remaining_(limit) {}
    template <class F>
    std::thread start(F&& body) {
        if (remaining_ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        --remaining_;
        return std::thread(std::forward<F>(body));
    }

  private:
    std::size_t remaining_;
};

/// The pipe whose read end wakes the reader to stop: readable once stop() has written to it.
class StopPipe {
  public:
    StopPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw InternalError("run_mcp_server: cannot create a pipe");
        read_end_ = fds[0];
        write_end_ = fds[1];
    }
    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;
    ~StopPipe() {
        ::close(read_end_);
        ::close(write_end_);
    }
    int read_end() const { return read_end_; }
    void stop() const {
        const char byte = 1;
        while (::write(write_end_, &byte, 1) < 0 && errno == EINTR) {
        }
    }

  private:
    int read_end_ = -1, write_end_ = -1;
};

/// What the calling thread waits for: the reader's end, then the workers'.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool reader_done = false;
    std::size_t workers_running = 0;

    void reader_ended() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reader_done = true;
        }
        changed.notify_all();
    }
    void worker_ended() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --workers_running;
        }
        changed.notify_all();
    }
    /// Waits at most one poll interval for `done()` (under the lock); whether it holds.
    template <class Done>
    bool wait_a_while(Done&& done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, detail::kStopPoll, done);
    }
};

}  // namespace

void run_mcp_server_on(const ServerOptions& options) {
    // While it serves, the process's large blocks go back to the system as they are freed, so that
    // what requests, answers and decodes leave is not kept in the arenas of the threads that freed
    // it (core/own_mapping_range.h); the program's other work keeps the C allocator's ways.
    const OwnMappingScope own_mappings;
    ThreadStarter starter(options.thread_start_limit);
    const auto spawn_failed = [](const std::system_error& e) {
        return InternalError(std::string("failed to spawn thread: ") + e.what());
    };

    // Asked until it says true once: the stop it asks for is final.
    bool interrupted = false;
    const auto ask_interrupted = [&] {
        if (!interrupted && options.interrupted) interrupted = options.interrupted();
        return interrupted;
    };
    resume_budget_runs();
    const StopPipe stop_pipe;  // before any thread that would have to be stopped were it to fail

    // 1. Warm-up, waited for at most warmup_wait; never joined.
    auto [warm_signal, warm_done] = Channel<bool>::open();
    try {
        starter.start([signal = std::move(warm_signal)]() mutable { mcp_warmup_thread(std::move(signal)); }).detach();
    } catch (const std::system_error& e) {
        throw spawn_failed(e);
    }
    const auto warm_deadline = std::chrono::steady_clock::now() + options.warmup_wait;
    while (!ask_interrupted() && !warm_done.closed()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= warm_deadline || warm_done.recv_until(std::min(warm_deadline, now + detail::kStopPoll))) break;
    }
    if (interrupted) return;

    // 2-4. Worker count, response channel and writer, queue.
    const std::size_t n = options.workers != 0 ? options.workers : mcp_worker_count();
    auto [responses, response_rx] = ResponseChannel::open();
    std::optional<ResponseChannel::Sender> main_sender(std::move(responses));
    std::thread writer;
    try {
        writer = starter.start([fd = options.output_fd, rx = std::move(response_rx)]() mutable {
            mcp_stdout_writer_thread(fd, std::move(rx));
        });
    } catch (const std::system_error& e) {
        throw spawn_failed(e);
    }
    ToolRequestQueue queue;

    std::vector<std::thread> workers;
    // A stop job for every worker, behind the requests already queued.
    const auto push_stop_jobs = [&] {
        auto guard = queue.mutex.lock();
        if (guard.poisoned()) warn_poisoned(options.error_fd, "queue (shutdown)");
        for (std::size_t i = 0; i < workers.size(); ++i) {
            queue.push(stop_job(main_sender));
            queue.ready.notify_one();
        }
    };
    const auto join_workers_and_writer = [&] {
        for (std::thread& w : workers) w.join();
        main_sender.reset();
        writer.join();
    };

    // 5-6. Workers, then the reader.
    Progress progress;
    std::thread reader;
    try {
        workers.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            workers.push_back(starter.start([&queue, &progress, fd = options.error_fd, caller = options.call_tool] {
                mcp_worker_thread(queue, fd, caller);
                progress.worker_ended();
            }));
            std::lock_guard<std::mutex> lock(progress.mutex);
            ++progress.workers_running;
        }
        reader =
            starter.start([&queue, &progress, bound = mcp_queue_bound(n), in = options.input_fd, err = options.error_fd,
                           caller = options.call_tool, stop_fd = stop_pipe.read_end(), tx = *main_sender]() mutable {
                mcp_stdin_reader_thread(in, std::move(tx), queue, bound, err, caller, stop_fd);
                progress.reader_ended();
            });
    } catch (const std::system_error& e) {
        push_stop_jobs();
        join_workers_and_writer();
        throw spawn_failed(e);
    }

    // The stop: the reader reads no more, the decodes under way are told to stop and the queued
    // ones are answered without running.
    bool stopped = false;
    const auto stop = [&] {
        if (stopped) return;
        stopped = true;
        stop_pipe.stop();
        stop_budget_runs();
    };

    // 7. Until the input ends, or the caller interrupts the run.
    while (!progress.wait_a_while([&] { return progress.reader_done; })) {
        if (ask_interrupted()) stop();
    }
    reader.join();
    // Stop jobs behind every waiting request, then drain: every request read before the end of
    // the input is handled and answered; only an interrupt stops what is under way.
    push_stop_jobs();
    while (!progress.wait_a_while([&] { return progress.workers_running == 0; })) {
        if (ask_interrupted()) stop();
    }
    join_workers_and_writer();
    // Decodes given up on before the stop have their flags raised already; later runs may start.
    resume_budget_runs();
}

}  // namespace tarvex::server
