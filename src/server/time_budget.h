// Time budgets of the tool server's decodes: each budgeted decode runs on a thread of its own
// and its caller waits for it at most the budget of the decoder's family. A decode whose caller
// stopped waiting is overdue: it is asked to stop (its thread's cancellation flag is raised,
// core/cancellation.h), stops at its next check point and frees what it holds; its result, should
// it finish first, is dropped. A thread that ran an overdue decode ends with it, so that the work
// areas it grew go too; so does one whose caller asked for it (a decode whose work areas are too
// large to keep while the thread waits for the next one).
//
// A run may also be held to the memory it reserved: its control (RunControl) carries a meter of
// what its allocations hold (core/memory_meter.h), on its thread and on the pool threads that
// work for it; once that passes the reservation, the run is asked to stop as an overdue one is, its
// caller is answered with the memory it reached, and its thread ends with it.
//
// The budget threads are counted in one process-wide registry. At most kMaxBudgetedDecodes run at
// once, overdue ones included, so that decodes that are slow to stop cannot pile up threads
// without bound: beyond that, new budgeted work is refused (ServerBusy). Finished threads are
// joined by the registry, and wait_for_budget_threads() returns only once every budget thread has
// ended, so that none runs while the process tears down its globals.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "composite/decoder_family.h"
#include "core/cancellation.h"
#include "core/errors.h"
#include "core/memory_meter.h"
#include "core/text_format.h"
#include "server/channel.h"
#include "server/tools.h"

namespace tarvex::server {

/// Whole seconds a decode by a decoder of `family` (one with a decoder of its own) may take: its
/// budget once the warm-up has finished, its cold budget before.
std::uint64_t decode_time_budget_secs(const DecoderFamily& family);

/// Most budgeted decodes that may run at once, overdue ones (their caller stopped waiting)
/// included; while this many run, new budgeted work is refused. So at most this many are overdue,
/// and at most this many budget threads exist.
inline constexpr std::size_t kMaxBudgetedDecodes = 16;

/// What becomes of a budget thread once its decode has ended: it waits for the next decode,
/// keeping the per-thread work areas the decode grew, or it ends and frees them.
enum class AfterDecode : std::uint8_t { kKeepThread, kEndThread };

/// The answer (-32603) to a request that the server's stop ended, or kept from starting.
inline constexpr std::string_view kShutdownMessage = "Server is shutting down; the request was stopped";

/// The server's stop: raises the flag of every budgeted run under way (and of every run of
/// run_stoppable), and until resume_budget_runs() refuses new ones (ServerBusy with
/// kShutdownMessage) and has their callers stop waiting, with the same answer.
void stop_budget_runs();
/// Ends the stop: budgeted runs may start again.
void resume_budget_runs();
/// Whether the runs are stopped.
bool budget_runs_stopping();

/// Gives the allocator's free pages back to the system (glibc's malloc_trim over every arena; the
/// purge of jemalloc, tcmalloc or mimalloc where a host preloaded one and it serves malloc):
/// after a large decode, or once decoders have left the cache, what they held is then no longer
/// counted by the system as the server's. Takes each arena's lock in turn: about a millisecond,
/// some tens when hundreds of MB go back.
void give_back_free_memory() noexcept;
/// Below this, what is freed is left to the allocator to reuse: a stream of small requests or
/// decoders does not pay a hand-back each.
inline constexpr std::uint64_t kGiveBackBytes = std::uint64_t{1} << 20;

/// Blocks until every budget thread has ended and has been joined.
void wait_for_budget_threads();
/// Budget threads started and not yet ended, and how many of them are overdue.
std::size_t running_budget_threads();
std::size_t overdue_budget_threads();

/// The controls of one budgeted run: the flag its check points look at and the meter of its
/// memory. A run held to a reservation is stopped once its allocations hold more than that; one
/// without counts nothing.
class RunControl {
  public:
    /// A run whose memory is not counted.
    RunControl() : meter_(), flag_() {}
    /// A run of `tool` held to `reserved` bytes, of the `limit` that decodes may hold in all.
    RunControl(std::string tool, std::uint64_t reserved, std::uint64_t limit)
        : tool_(std::move(tool)), limit_(limit), meter_(reserved, &flag_), flag_(&meter_) {}
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    CancelFlag& flag() { return flag_; }
    const MemoryMeter& meter() const { return meter_; }
    /// Whether its memory stopped it: it held more than its reservation.
    bool stopped_for_memory() const { return flag_.meter() != nullptr && meter_.passed_cap(); }
    /// "{tool}: stopped at {} MB: more memory than its {} MB reservation, …", with the most it held.
    std::string memory_stop_message() const;
    /// Runs f() on the calling thread under the run's flag, its allocations counted: work done for
    /// the run before it starts (a decoder built for it). The server's stop ends it too
    /// (ServerBusy with kShutdownMessage, as run_stoppable).
    template <class F>
    decltype(auto) on_this_thread(F&& f);

  private:
    std::string tool_;
    std::uint64_t limit_ = 0;
    // On lines of their own: every allocation of the run's threads writes the meter, every check
    // point reads the flag.
    alignas(64) MemoryMeter meter_;
    alignas(64) CancelFlag flag_;
};

namespace detail {

/// Starts `body` on a budget thread, under the run's cancellation flag; the thread ends after it
/// when `after` says so. ServerBusy when kMaxBudgetedDecodes decodes are running; InternalError
/// "failed to spawn thread: …" when the system refuses a thread. `body` must not throw. The run's
/// state is set by the caller that stops waiting (through mark_overdue) or by the thread when it
/// ends, whichever comes first.
struct BudgetRun;
std::shared_ptr<BudgetRun> start_budget_thread(std::function<void()> body, AfterDecode after,
                                               std::shared_ptr<RunControl> control);
/// Called by the caller whose deadline passed: counts the run as overdue unless it has ended,
/// and raises its cancellation flag.
void mark_overdue(const std::shared_ptr<BudgetRun>& run);

std::string budget_exceeded_message(std::uint64_t budget_secs);

/// How often a caller waiting for its run looks at the server's stop.
inline constexpr std::chrono::milliseconds kStopPoll{50};

/// Registers (or, with `add` false, removes) the flag of a run of run_stoppable.
void track_stoppable(CancelFlag& flag, bool add);

}  // namespace detail

namespace detail {

/// Runs f() on the calling thread under `flag`, which stop_budget_runs() raises while it runs.
/// Throws ServerBusy (kShutdownMessage) when the runs are stopped, before it starts or at a check
/// point of f; a check point that stops it for another reason throws DecodeCancelled on.
template <class F>
decltype(auto) run_stoppable_under(CancelFlag& flag, F&& f) {
    track_stoppable(flag, true);
    struct Untrack {
        CancelFlag& flag;
        ~Untrack() { track_stoppable(flag, false); }
    } untrack{flag};
    try {
        const CancelScope scope(flag);
        cancellation_point();  // stopped already
        return f();
    } catch (const DecodeCancelled&) {
        if (budget_runs_stopping()) throw ServerBusy(std::string(kShutdownMessage));
        throw;
    }
}

}  // namespace detail

/// Runs f() on the calling thread under a flag that stop_budget_runs() raises: work without a
/// time budget that the server's stop must still end. Throws ServerBusy (kShutdownMessage) when
/// the runs are stopped, before it starts or at a check point of f.
template <class F>
decltype(auto) run_stoppable(F&& f) {
    CancelFlag flag;
    return detail::run_stoppable_under(flag, std::forward<F>(f));
}

template <class F>
decltype(auto) RunControl::on_this_thread(F&& f) {
    return detail::run_stoppable_under(flag_, std::forward<F>(f));
}

/// Runs `job` on a budget thread and waits until `budget_secs` seconds have passed. Returns
/// the job's value or error text; "Decode exceeded the tier timeout budget of {}s" when no
/// outcome arrived by the deadline (the job is asked to stop at its next check point, and an
/// outcome it reaches first is dropped). An exception thrown inside the job is thrown again
/// here, on the caller. The job owns what it captures and releases it on its thread before its
/// outcome is sent (or, cancelled, when it stops). `after`: what becomes of the thread then.
/// `overdue_text`, when not empty, replaces the message of a job past its deadline. `control`: the
/// run's flag and meter (a run whose memory is not counted when null); a job it stops for its
/// memory is answered with its memory_stop_message().
template <class T>
Result<T> run_within_budget(std::uint64_t budget_secs, std::function<Result<T>()> job,
                            AfterDecode after = AfterDecode::kKeepThread, std::string overdue_text = {},
                            std::shared_ptr<RunControl> control = nullptr) {
    using Outcome = std::variant<Result<T>, std::exception_ptr>;
    if (control == nullptr) control = std::make_shared<RunControl>();
    auto [sender, receiver] = Channel<Outcome>::open();
    auto body = [job = std::move(job), sender = std::move(sender), control]() mutable {
        std::optional<Outcome> outcome;
        try {
            outcome.emplace(job());
        } catch (const DecodeCancelled&) {
            // Stopped for its memory, its caller waits for the reason; else its caller has stopped
            // waiting and nobody wants an outcome.
            if (control->stopped_for_memory()) outcome.emplace(Result<T>(Error{control->memory_stop_message()}));
        } catch (...) {
            outcome.emplace(std::current_exception());
        }
        job = nullptr;  // the decoder and syndrome go before the outcome is sent
        if (!outcome) return;
        try {
            sender.send(std::move(*outcome));
        } catch (...) {
            // Nothing can be sent: the caller sees the channel closed.
        }
    };
    auto run = detail::start_budget_thread(std::move(body), after, std::move(control));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<std::int64_t>(budget_secs));
    // Waited for in slices, so that the server's stop ends the wait however long the budget.
    std::optional<Outcome> outcome;
    while (!outcome && !budget_runs_stopping() && !receiver.closed()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        outcome = receiver.recv_until(std::min(deadline, now + detail::kStopPoll));
    }
    if (!outcome) {
        detail::mark_overdue(run);
        if (budget_runs_stopping()) throw ServerBusy(std::string(kShutdownMessage));
        return Error{overdue_text.empty() ? detail::budget_exceeded_message(budget_secs) : std::move(overdue_text)};
    }
    if (auto* fault = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*fault);
    return std::move(std::get<Result<T>>(*outcome));
}

}  // namespace tarvex::server
