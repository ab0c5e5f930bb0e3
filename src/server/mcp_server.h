// The tool server's frame: line-framed JSON-RPC 2.0 over a pair of file descriptors (the
// standard streams for run_mcp_server), with one reader, N workers, one writer and a warm-up
// thread. The reader queues request lines (refusing over-long lines and lines beyond the queue
// bounds at once), the workers parse and answer them, and every response line goes through one
// unbounded channel to the writer, the only thread that writes the output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/poison_mutex.h"
#include "server/channel.h"
#include "server/jsonrpc.h"
#include "server/memory_reservation.h"
#include "server/tools.h"

namespace tarvex::server {

/// Largest accepted request line in bytes, its newline included.
inline constexpr std::size_t kMaxContentLength = 10485760;
/// The line of the job that stops the worker that takes it (marked as such: a request line of
/// the same text is answered as any other).
inline constexpr std::string_view kStopLine = "__POISON__";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "tarvex-decoder-v3";
inline constexpr std::string_view kServerVersion = "1.0.0";

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

/// The queue holds this many jobs, or one per worker where there are more workers: a client
/// that writes a few requests before it reads an answer is served however few the workers are.
inline constexpr std::size_t kQueueMinJobs = 64;
/// Most bytes of request lines the queue holds (six lines of the largest size): only a burst
/// that would hold more memory than this waiting is refused.
inline constexpr std::size_t kQueueMaxBytes = std::size_t{64} << 20;
/// The reader reads a line of at most this many bytes itself: a request that reads no decoder
/// (ping, initialize, tools/list, the information tools, any other method) is answered there at
/// once, and a decode goes to the queue already read. Longer lines go to the queue as text.
inline constexpr std::size_t kReaderReadsAtMost = std::size_t{64} << 10;

/// How much the reader lets wait: a line is queued while fewer than `jobs` jobs wait and the
/// lines waiting, this one included, hold at most `bytes` bytes.
struct QueueBound {
    std::size_t jobs = kQueueMinJobs;
    std::size_t bytes = kQueueMaxBytes;
};

/// The bound of a server with `workers` workers.
QueueBound mcp_queue_bound(std::size_t workers);

/// What "tools/call" runs: mcp_call_tool, or a stand-in given by a test.
using ToolCaller = ToolOutcome (*)(std::string_view name, const Json& arguments);

/// Response lines, without their final newline, each with what it holds reserved until written.
using ResponseChannel = Channel<ResponseLine>;

/// One queued request: the line as read (lossily decoded, terminator attached), where its
/// response goes, and the request when the reader has read it already.
struct ToolRequestJob {
    std::string line;
    std::optional<ResponseChannel::Sender> reply;
    std::optional<JsonRpcRequest> request;
    /// The job stops the worker that takes it.
    bool stop = false;
    /// What the request holds, reserved from the decode memory limit: its line while it waits (and
    /// what reading it will hold, by estimate), or what the reader's reading of it holds and what
    /// the argument readers will make of its arrays. The worker grows it as it reads the line and
    /// keeps it until the request's answer is sent.
    MemoryTicket held;
};

/// The job that stops one worker.
inline ToolRequestJob stop_job(std::optional<ResponseChannel::Sender> reply) {
    return ToolRequestJob{std::string(kStopLine), std::move(reply), std::nullopt, true, MemoryTicket()};
}

/// First-in, first-out jobs under one lock; the reader enforces the bound.
struct ToolRequestQueue {
    PoisonMutex mutex;
    std::condition_variable ready;
    std::deque<ToolRequestJob> jobs;
    /// Bytes of the lines in `jobs`.
    std::size_t bytes = 0;
    /// The number of jobs as last written under the lock, for a worker that spins before it
    /// takes the lock; only a hint, `jobs` decides.
    std::atomic<std::size_t> waiting{0};
    /// Workers spinning for the next job instead of sleeping, at most kMaxQueueSpinners, so
    /// that idle workers do not crowd the processors that the busy ones need.
    std::atomic<std::size_t> spinners{0};
    static constexpr std::size_t kMaxQueueSpinners = 4;

    /// True when a line of `line_bytes` bytes may join the jobs within `bound` (under the lock).
    bool has_room(const QueueBound& bound, std::size_t line_bytes) const {
        return jobs.size() < bound.jobs && line_bytes <= bound.bytes && bytes <= bound.bytes - line_bytes;
    }
    /// Appends `job` (under the lock) and updates the hint.
    void push(ToolRequestJob job) {
        bytes += job.line.size();
        jobs.push_back(std::move(job));
        waiting.store(jobs.size(), std::memory_order_release);
    }
    /// Takes the first job (under the lock; there is one) and updates the hint.
    ToolRequestJob take() {
        ToolRequestJob job = std::move(jobs.front());
        jobs.pop_front();
        bytes -= job.line.size();
        waiting.store(jobs.size(), std::memory_order_relaxed);
        return job;
    }
};

/// Number of worker threads: the logical processors the process may run on (its processor
/// affinity), 4 when the system reports none.
std::size_t mcp_worker_count();

/// A worker's handling of one request line: the response line to send, or nothing (a request
/// without an id, or "notifications/initialized"). A line that is not a request is answered
/// -32700 with a null id; a failure inside the handling is answered -32603 (when the request
/// has an id, or when the failure came before its id was known).
std::optional<std::string> mcp_handle_request_line(std::string_view line, ToolCaller call_tool = mcp_call_tool);

/// The response line of a tool's value: the line of serialize_jsonrpc_response for the result
/// {"content":[{"text":T,"type":"text"}]}, T being the value's indented text, written without
/// building that result.
std::string tool_result_line(const std::optional<JsonRpcId>& id, const Json& value);

/// The JSON-RPC error code of a tool's error text: -32601 for "Unknown tool…", else -32602.
std::int32_t tool_error_code(std::string_view message);

/// Writes "[mcp_server] WARNING: {taker} mutex was poisoned, recovering; …" to `error_fd`: the
/// one text the server writes there.
void warn_poisoned(int error_fd, std::string_view taker);

/// The reader: reads lines from `input_fd` until it ends (or fails) or `stop_fd` (when not -1)
/// becomes readable, answering the requests that read no decoder itself (kReaderReadsAtMost) with
/// `call_tool` for the information tools, and the lines of at most that size that are no request
/// (-32700), queueing each other non-blank line while the queue has room within `bound` and its
/// memory can be reserved (ToolRequestJob::held), and answering over-long and refused lines itself
/// (a line refused for its memory as a decode is, "Server is busy; …"). Every answer carries the
/// request's id: an over-long line's is found by a bounded scan as the line streams past
/// (RequestIdScan), null only when it cannot be read; a notification gets no answer, over-long or
/// refused.
void mcp_stdin_reader_thread(int input_fd, ResponseChannel::Sender responses, ToolRequestQueue& queue,
                             const QueueBound& bound, int error_fd, ToolCaller call_tool = mcp_call_tool,
                             int stop_fd = -1);
/// One worker: answers queued jobs until it takes a stop job. A job's line is read with what the
/// reading holds counted into the job's reservation as it goes (a request whose reading cannot get
/// its room is answered "Server is busy; …" with its id) and is freed once read; a tool called with
/// an id may write its response line itself (ToolAnswerLine).
void mcp_worker_thread(ToolRequestQueue& queue, int error_fd, ToolCaller call_tool = mcp_call_tool);
/// The writer: writes each response line and a newline to `output_fd` until every sending
/// handle of the channel is gone, then lets the line go with what it held reserved (a large one's
/// memory handed back to the system). Write errors lose that response and nothing else.
void mcp_stdout_writer_thread(int output_fd, ResponseChannel::Receiver responses);

struct ServerOptions {
    int input_fd = 0;
    int output_fd = 1;
    int error_fd = 2;
    /// Worker count; 0 takes mcp_worker_count(). The queue bound is mcp_queue_bound of it.
    std::size_t workers = 0;
    /// Longest wait for the warm-up before serving.
    std::chrono::milliseconds warmup_wait{5000};
    /// Number of thread starts that succeed; a later start fails as if the system had refused
    /// it. For tests of the start-up failure path.
    std::size_t thread_start_limit = std::numeric_limits<std::size_t>::max();
    ToolCaller call_tool = mcp_call_tool;
    /// Asked on the calling thread every kStopPoll while the server runs (null: never); once it
    /// says true, the server reads no more and stops the decodes under way or waiting.
    std::function<bool()> interrupted;
};

/// Runs the server until the input ends and every request read before that has been handled,
/// answered and written; a decode answered past its budget is not waited for (it stops at its next
/// check point). When `interrupted` says so, the reader reads no more and the decodes under way or
/// waiting are stopped (stop_budget_runs): each is answered -32603 kShutdownMessage, the other
/// requests as ever, and the run returns once the workers are done, without waiting for anything
/// else. A thread that cannot be started ends the run with
/// InternalError "failed to spawn thread: …" after the threads already started have been stopped
/// and joined.
void run_mcp_server_on(const ServerOptions& options);

}  // namespace tarvex::server
