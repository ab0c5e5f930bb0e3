#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "server/mcp_server.h"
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

}  // namespace

void run_mcp_server_on(const ServerOptions& options) {
    ThreadStarter starter(options.thread_start_limit);
    const auto spawn_failed = [](const std::system_error& e) {
        return InternalError(std::string("failed to spawn thread: ") + e.what());
    };

    // 1. Warm-up, waited for at most warmup_wait; never joined.
    auto [warm_signal, warm_done] = Channel<bool>::open();
    try {
        starter.start([signal = std::move(warm_signal)]() mutable { mcp_warmup_thread(std::move(signal)); }).detach();
    } catch (const std::system_error& e) {
        throw spawn_failed(e);
    }
    (void)warm_done.recv_until(std::chrono::steady_clock::now() + options.warmup_wait);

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
    const auto stop_workers = [&](const char* taker) {
        {
            auto guard = queue.mutex.lock();
            if (guard.poisoned()) warn_poisoned(options.error_fd, taker);
            for (std::size_t i = 0; i < workers.size(); ++i) {
                queue.push(stop_job(main_sender));
                queue.ready.notify_one();
            }
        }
        for (std::thread& w : workers) w.join();
        main_sender.reset();
        writer.join();
    };

    // 5-6. Workers, then the reader.
    std::thread reader;
    try {
        workers.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            workers.push_back(starter.start(
                [&queue, fd = options.error_fd, caller = options.call_tool] { mcp_worker_thread(queue, fd, caller); }));
        }
        reader = starter.start([&queue, bound = mcp_queue_bound(n), in = options.input_fd, err = options.error_fd,
                                caller = options.call_tool, tx = *main_sender]() mutable {
            mcp_stdin_reader_thread(in, std::move(tx), queue, bound, err, caller);
        });
    } catch (const std::system_error& e) {
        stop_workers("queue (shutdown)");
        throw spawn_failed(e);
    }

    // 7. Input ended: stop jobs behind every waiting request, then drain.
    reader.join();
    stop_workers("queue (shutdown)");
}

}  // namespace tarvex::server
