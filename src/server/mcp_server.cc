#include "server/mcp_server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/affinity.h"
#include "core/cancellation.h"
#include "core/errors.h"
#include "core/json_writer.h"
#include "core/memory_meter.h"
#include "core/own_mapping_range.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "server/jsonrpc.h"
#include "server/memory_reservation.h"
#include "server/spin_wait.h"
#include "server/time_budget.h"
#include "server/tool_args.h"
#include "server/tool_catalogue.h"
#include "server/tools.h"
#include "server/warmup.h"

namespace tarvex::server {
namespace {

/// Writes as much of `data` as it can: the number of bytes written, all of them unless an
/// error other than an interrupted call stopped it. A write to a pipe without a reader fails
/// with EPIPE instead of ending the process: callers block SIGPIPE, and the signal this raises
/// is taken back here so that it never stays pending.
std::size_t write_prefix(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) {
                sigset_t pipe_set;
                sigemptyset(&pipe_set);
                sigaddset(&pipe_set, SIGPIPE);
                const timespec no_wait{0, 0};
                while (sigtimedwait(&pipe_set, nullptr, &no_wait) == SIGPIPE) {
                }
            }
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

/// Writes all of `data`; false on an error.
bool write_all(int fd, std::string_view data) { return write_prefix(fd, data) == data.size(); }

/// Writes newline-ended lines with as few calls as it can. A failed write loses the line it
/// stopped in; the lines after it are still attempted.
void write_lines(int fd, std::string_view lines) {
    while (!lines.empty()) {
        const std::size_t done = write_prefix(fd, lines);
        if (done == lines.size()) return;
        const std::size_t end = lines.find('\n', done);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    }
}

std::string error_line(std::optional<JsonRpcId> id, std::int32_t code, std::string message) {
    JsonRpcResponse response;
    response.id = std::move(id);
    response.error = JsonRpcError{code, std::move(message)};
    return serialize_jsonrpc_response(response);
}

/// The answer (-32700, null id) to a line that is no request, for the reader's `fault`.
std::string parse_error_line(std::string_view fault) {
    return error_line(std::nullopt, kParseError, "Parse error: " + std::string(fault));
}

std::string internal_error_message(const std::exception* e) {
    if (e == nullptr) return "Internal error: unknown failure";
    if (dynamic_cast<const std::bad_alloc*>(e) != nullptr) return "Internal error: out of memory";
    return std::string("Internal error: ") + e->what();
}

/// Reads lines from a descriptor through a buffer of its own, until the input ends or, when
/// given, `stop_fd` becomes readable (the server stops reading).
class LineReader {
  public:
    LineReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd), buffer_(1 << 16) {}

    /// Appends to `line` the bytes up to and including the next newline, at most `limit`
    /// bytes in all. Stops early at the end of input, on a read error or when told to stop.
    void read_line(std::string& line, std::size_t limit) {
        while (line.size() < limit) {
            if (begin_ == end_ && !fill()) return;
            const std::size_t room = std::min(end_ - begin_, limit - line.size());
            const char* start = buffer_.data() + begin_;
            const void* nl = std::memchr(start, '\n', room);
            const std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : room;
            line.append(start, take);
            begin_ += take;
            if (nl) return;
        }
    }

    /// Drops everything up to and including the next newline, or to the end of input, handing
    /// each piece to `seen` as it goes.
    template <class Seen>
    void discard_through_newline(Seen&& seen) {
        while (begin_ != end_ || fill()) {
            const char* start = buffer_.data() + begin_;
            const void* nl = std::memchr(start, '\n', end_ - begin_);
            const std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - begin_;
            seen(std::string_view(start, take));
            begin_ += take;
            if (nl) return;
        }
    }

    /// Whether reading ended because the server is stopping.
    bool stopped() const { return stopped_; }

  private:
    /// Reads more input; false at the end of input, on an error or once told to stop.
    bool fill() {
        if (stopped_) return false;
        // A short watch for the next line before the read sleeps: a client that sends its
        // requests one after another finds the reader awake.
        (void)spin_until([&] {
            pollfd p{fd_, POLLIN, 0};
            return ::poll(&p, 1, 0) != 0;
        });
        while (true) {
            if (stop_fd_ >= 0) {
                pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                if (p[1].revents != 0) {
                    stopped_ = true;
                    return false;
                }
            }
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
    }

    int fd_;
    int stop_fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool stopped_ = false;
};

Json initialize_result() {
    Json result = Json::object();
    result["capabilities"] = Json{{"tools", Json::object()}};
    result["protocolVersion"] = std::string(kProtocolVersion);
    result["serverInfo"] = Json{{"name", std::string(kServerName)}, {"version", std::string(kServerVersion)}};
    return result;
}

/// What the handling of a request builds: kept until its response has been sent, so that
/// freeing the trees is not on the way to the client; what it holds stays reserved until then.
struct RequestLeftovers {
    MemoryTicket held;
    std::optional<JsonRpcRequest> request;
    JsonRpcResponse response;
    std::optional<ToolOutcome> outcome;
};

/// Bytes of a line read between the checks of what its reading holds.
constexpr std::size_t kReadWatchBytes = std::size_t{1} << 16;

/// Bytes a line of `bytes` bytes holds reserved while it waits to be read: the line, and as much
/// again for what reading it will hold (a batch's syndromes: a block of a byte each, and the copy
/// that the tool's argument readers make of it). The reading grows the reservation where it holds
/// more.
double waiting_line_bytes(std::size_t bytes) { return 2.0 * static_cast<double>(bytes); }

/// Bytes a read request holds beside its line: `read`, what its reading held, and what the tool's
/// argument readers will make of its packed arrays.
double read_request_bytes(std::int64_t read, const JsonRpcRequest& request) {
    double bytes = read > 0 ? static_cast<double>(read) : 0.0;
    if (request.params && request.params->is_object()) {
        const auto a = request.params->find("arguments");
        if (a != request.params->end()) bytes += static_cast<double>(argument_copy_bytes(*a));
    }
    return bytes;
}

/// Reads a request line with what the reading holds counted (the allocations of this thread meanwhile,
/// core/memory_meter.h) into `read`. With `ticket`, the reservation is grown between elements to
/// the line and what the reading holds so far: ServerBusy, and the reading stopped, when that does
/// not fit beside what is reserved.
Result<JsonRpcRequest> read_counted(std::string_view line, MemoryTicket* ticket, std::int64_t& read) {
    std::optional<Result<JsonRpcRequest>> request;
    read = measure_allocations([&](const MemoryMeter& meter) {
        std::function<void()> watch;
        if (ticket != nullptr) {
            watch = [&] {
                const double need =
                    static_cast<double>(line.size()) + static_cast<double>(std::max<std::int64_t>(meter.held(), 0));
                if (need > static_cast<double>(ticket->bytes())) ticket->resize(1.25 * need);
            };
        }
        request.emplace(read_jsonrpc_request(line, true, kReadWatchBytes, std::move(watch)));
    });
    return std::move(*request);
}

/// The answer to a request refused before it was carried out (-32603 with `message`), carrying
/// its id, so that a client that sends requests without waiting knows which one failed: null only
/// for a line that cannot be read; nothing for a notification; the parse error of a line that is no
/// request, as a worker would answer it. `request`: the line's request when read already.
std::optional<ResponseLine> refusal_line(std::string_view line, std::optional<JsonRpcRequest> request,
                                         std::string message) {
    if (!request) {
        try {
            Result<JsonRpcRequest> light = read_jsonrpc_request(line, /*keep_params=*/false);
            if (!light.ok()) return parse_error_line(light.error());
            request.emplace(light.take());
        } catch (const std::exception&) {
            // No memory to read it: the answer goes out with a null id.
        }
    }
    if (request && !request->id) return std::nullopt;
    return error_line(request ? std::move(request->id) : std::nullopt, kInternalError, std::move(message));
}

/// The tool name of "tools/call": params.name when it is a string, else empty.
std::string_view tool_name(const std::optional<Json>& params) {
    if (!params || !params->is_object()) return {};
    const auto n = params->find("name");
    return n != params->end() && n->is_string() ? std::string_view(n->get_ref<const std::string&>())
                                                : std::string_view();
}

/// Calls the tool of "tools/call". An error text becomes the response's error; a value stays
/// in `kept`, and its response line is written from it by tool_result_line.
void call_tool(ToolCaller caller, const std::optional<Json>& params, JsonRpcResponse& response,
               std::optional<ToolOutcome>& kept) {
    static const Json kNoArguments;  // null
    const Json* arguments = &kNoArguments;
    if (params && params->is_object()) {
        const auto a = params->find("arguments");
        if (a != params->end()) arguments = &*a;
    }
    const ToolOutcome& outcome = kept.emplace(caller(tool_name(params), *arguments));
    if (!outcome.ok()) response.error = JsonRpcError{tool_error_code(outcome.error()), outcome.error()};
}

/// Whether the reader answers a request itself: it reads no decoder (every method but
/// "tools/call", and the calls of the information tools).
bool answered_at_once(const JsonRpcRequest& request) {
    return request.method != "tools/call" || mcp_information_tool(tool_name(request.params));
}

/// The response line of `left.request` (read), or nothing for a request without an id and for
/// "notifications/initialized".
std::optional<ResponseLine> answer_request(ToolCaller caller, RequestLeftovers& left) {
    std::optional<JsonRpcRequest>& request = left.request;
    const std::string& method = request->method;
    JsonRpcResponse& response = left.response;
    try {
        if (method == "initialize") {
            response.result = initialize_result();
        } else if (method == "notifications/initialized") {
            return std::nullopt;  // never answered, even with an id
        } else if (method == "ping") {
            response.result = Json::object();
        } else if (method == "tools/list") {
            response.result = mcp_tools_list();
        } else if (method == "tools/call") {
            // Once the server stops, the requests still queued that would read a decoder are
            // answered without running.
            const bool information = mcp_information_tool(tool_name(request->params));
            if (budget_runs_stopping() && !information) throw ServerBusy(std::string(kShutdownMessage));
            // A tool whose value is large writes its response line itself, under its run's
            // reservation, which the line then holds until it has been written.
            std::optional<ToolAnswerLine> written;
            if (request->id && !information) {
                written.emplace([id = *request->id](const Json& value) { return tool_result_line(id, value); });
            }
            call_tool(caller, request->params, response, left.outcome);
            if (written) {
                if (std::optional<ResponseLine> line = written->take()) return line;
            }
        } else {
            response.error = JsonRpcError{kMethodNotFound, "Method not found: " + method};
        }
    } catch (const ServerBusy& e) {
        response.result.reset();
        response.error = JsonRpcError{kInternalError, e.what()};
    } catch (const std::exception& e) {
        response.result.reset();
        response.error = JsonRpcError{kInternalError, internal_error_message(&e)};
    } catch (...) {
        response.result.reset();
        response.error = JsonRpcError{kInternalError, internal_error_message(nullptr)};
    }
    if (!request->id) return std::nullopt;  // carried out, never answered
    response.id = std::move(request->id);
    try {
        if (!response.error && left.outcome && left.outcome->ok()) {
            return tool_result_line(response.id, left.outcome->value());
        }
        return serialize_jsonrpc_response(response);
    } catch (const std::exception& e) {
        // A result too large to write: the small error still goes out.
        return error_line(std::move(response.id), kInternalError, internal_error_message(&e));
    }
}

/// The response line of a request line (read here unless `left.request` holds it already).
std::optional<ResponseLine> handle_request_line(std::string_view line, ToolCaller caller, RequestLeftovers& left) {
    if (!left.request) {
        try {
            auto parsed = read_jsonrpc_request(line);
            if (!parsed.ok()) return parse_error_line(parsed.error());
            left.request.emplace(parsed.take());
        } catch (const std::exception& e) {
            // Before the id is known: answered with a null id.
            return error_line(std::nullopt, kInternalError, internal_error_message(&e));
        }
    }
    return answer_request(caller, left);
}

/// Reads a queued job's line (unless the reader has read it) with what the reading holds counted
/// into its reservation as it goes, then lets the line go: the reservation then holds what the
/// request holds. The answer when the line cannot be carried out: no request (its parse error), no
/// room for what its reading holds (busy, with its id), a failure; nothing once read.
std::optional<ResponseLine> read_queued_line(std::string& line, RequestLeftovers& left) {
    if (left.request) {
        // Read by the reader, whose reservation counted the line too.
        const double line_bytes = static_cast<double>(line.size());
        std::string().swap(line);
        left.held.resize(static_cast<double>(left.held.bytes()) - line_bytes);
        return std::nullopt;
    }
    std::int64_t read = 0;
    std::optional<Result<JsonRpcRequest>> parsed;
    try {
        parsed.emplace(read_counted(line, &left.held, read));
    } catch (const ServerBusy& e) {
        // Its reading stopped for want of room: the id from a reading that keeps nothing.
        return refusal_line(line, std::nullopt, e.what());
    } catch (const std::exception& e) {
        // Before the id is known: answered with a null id.
        return error_line(std::nullopt, kInternalError, internal_error_message(&e));
    }
    if (!parsed->ok()) return parse_error_line(parsed->error());
    left.request.emplace(parsed->take());
    std::string().swap(line);
    try {
        left.held.resize(read_request_bytes(read, *left.request));
    } catch (const ServerBusy& e) {
        return refusal_line({}, std::move(left.request), e.what());
    }
    return std::nullopt;
}

}  // namespace

void warn_poisoned(int error_fd, std::string_view taker) {
    std::string text = "[mcp_server] WARNING: ";
    text += taker;
    text += " mutex was poisoned, recovering; inspect the prior panic for the root cause\n";
    (void)write_all(error_fd, text);
}

std::size_t mcp_worker_count() {
    const std::size_t processors = affinity_processors();
    return processors > 0 ? processors : 4;
}

std::string tool_result_line(const std::optional<JsonRpcId>& id, const Json& value) {
    std::string out;
    out.reserve(1024);
    append_response_head(out, id);
    out += ",\"result\":{\"content\":[{\"text\":\"";
    write_json_pretty_escaped(out, value);
    out += "\",\"type\":\"text\"}]}}";
    return out;
}

std::int32_t tool_error_code(std::string_view message) {
    return message.size() >= 12 && message.starts_with("Unknown tool") ? kMethodNotFound : kInvalidParams;
}

std::optional<std::string> mcp_handle_request_line(std::string_view line, ToolCaller caller) {
    RequestLeftovers left;
    std::optional<ResponseLine> response = handle_request_line(line, caller, left);
    if (!response) return std::nullopt;
    return std::move(response->text);
}

QueueBound mcp_queue_bound(std::size_t workers) { return QueueBound{std::max(workers, kQueueMinJobs), kQueueMaxBytes}; }

void mcp_stdin_reader_thread(int input_fd, ResponseChannel::Sender responses, ToolRequestQueue& queue,
                             const QueueBound& bound, int error_fd, ToolCaller caller, int stop_fd) {
    LineReader input(input_fd, stop_fd);
    std::string raw;
    while (true) {
        raw.clear();
        input.read_line(raw, kMaxContentLength + 1);
        if (raw.empty() || input.stopped()) break;  // end of input (or a read error), or the stop
        if (raw.size() > kMaxContentLength) {
            // The rest of the line is read and dropped piece by piece, never kept whole; its id
            // is found by a scan as it streams past.
            RequestIdScan scan;
            scan.feed(raw);
            if (raw.back() != '\n') input.discard_through_newline([&](std::string_view piece) { scan.feed(piece); });
            raw.clear();
            raw.shrink_to_fit();
            if (input.stopped()) break;
            std::optional<JsonRpcId> id;
            if (scan.finish(id) == RequestIdScan::Found::kNoId) continue;  // a notification: never answered
            responses.send(
                error_line(std::move(id), kInvalidRequest,
                           format_message("Request exceeds max_content_length ({} bytes)", kMaxContentLength)));
            continue;
        }
        // Well-formed text goes on as it was read, without a copy; the reader keeps no large buffer.
        std::string text = is_valid_utf8(raw) ? std::move(raw) : replace_invalid_utf8(raw);
        if (raw.capacity() > kReaderReadsAtMost) std::string().swap(raw);
        if (trim_unicode_white_space(text).empty()) continue;
        // A line of a few kilobytes is read here: a request that reads no decoder is answered at
        // once, whatever the workers do; another goes to the queue already read.
        std::optional<JsonRpcRequest> request;
        std::int64_t read = 0;
        if (text.size() <= kReaderReadsAtMost) {
            try {
                Result<JsonRpcRequest> parsed = read_counted(text, nullptr, read);
                if (!parsed.ok()) {
                    responses.send(parse_error_line(parsed.error()));
                    continue;
                }
                request.emplace(parsed.take());
            } catch (const std::exception&) {
                // No memory to read it here: a worker reads it.
            }
            if (request && answered_at_once(*request)) {
                std::optional<ResponseLine> response;
                try {
                    RequestLeftovers left;
                    left.request = std::move(request);
                    response = answer_request(caller, left);
                } catch (...) {
                    // Only a failure to build even the error reply gets here.
                }
                if (response) responses.send(std::move(*response));
                continue;
            }
        }
        // Queued while the queue has room and what the request holds can be reserved: its line
        // and what reading it holds (measured here, or estimated until a worker reads it).
        std::string refused;
        {
            auto guard = queue.mutex.lock();
            if (guard.poisoned()) warn_poisoned(error_fd, "queue (reader)");
            if (!queue.has_room(bound, text.size())) {
                refused = "Server is busy; request queue is full";
            } else {
                try {
                    MemoryTicket held = reserve_decode_memory(request ? static_cast<double>(text.size()) +
                                                                            read_request_bytes(read, *request)
                                                                      : waiting_line_bytes(text.size()));
                    queue.push(ToolRequestJob{std::move(text), responses, std::move(request), false, std::move(held)});
                } catch (const ServerBusy& e) {
                    refused = e.what();
                }
            }
        }
        if (refused.empty()) {
            queue.ready.notify_one();
            continue;
        }
        if (std::optional<ResponseLine> answer = refusal_line(text, std::move(request), std::move(refused))) {
            responses.send(std::move(*answer));
        }
    }
}

void mcp_worker_thread(ToolRequestQueue& queue, int error_fd, ToolCaller caller) {
    while (true) {
        ToolRequestJob job;
        if (queue.spinners.fetch_add(1, std::memory_order_relaxed) < ToolRequestQueue::kMaxQueueSpinners) {
            (void)spin_until([&] { return queue.waiting.load(std::memory_order_acquire) != 0; });
        }
        queue.spinners.fetch_sub(1, std::memory_order_relaxed);
        {
            auto guard = queue.mutex.lock();
            bool warned = guard.poisoned();
            if (warned) warn_poisoned(error_fd, "queue (worker)");
            queue.ready.wait(guard.native(), [&] { return !queue.jobs.empty(); });
            // A mark set while this worker waited: it warns and goes on with the jobs that are
            // there, so that queued requests are still answered.
            if (!warned && guard.poisoned()) warn_poisoned(error_fd, "queue (worker)");
            job = queue.take();
        }
        if (job.stop) return;
        std::uint64_t held = 0;
        {
            std::optional<ResponseLine> response;
            RequestLeftovers left;  // freed after the response has been sent
            left.held = std::move(job.held);
            left.request = std::move(job.request);
            try {
                response = read_queued_line(job.line, left);
                if (!response && left.request) response = answer_request(caller, left);
            } catch (...) {
                // Only a failure to build even the error reply gets here; the worker goes on.
            }
            if (response && job.reply) job.reply->send(std::move(*response));
            held = left.held.bytes();
        }
        // What a large request held goes back to the system, as a large decode's does.
        if (held >= kGiveBackBytes) give_back_free_memory();
    }
}

void mcp_stdout_writer_thread(int output_fd, ResponseChannel::Receiver responses) {
    // A reader of the output that went away makes writes fail with EPIPE, not end the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    // Every line waiting when the writer wakes goes out in one write, but for a large one, which
    // goes out on its own, never copied.
    constexpr std::size_t kLargeLine = std::size_t{1} << 16;
    std::vector<ResponseLine> lines;
    std::string out;
    while (responses.recv_all(lines) != 0) {
        bool large = false;
        out.clear();
        for (ResponseLine& line : lines) {
            if (line.text.size() < kLargeLine) {
                out += line.text;
                out += '\n';
                continue;
            }
            write_lines(output_fd, out);  // the lines before it first
            out.clear();
            // A failed write loses this response only.
            if (write_all(output_fd, line.text)) (void)write_all(output_fd, "\n");
            // A line mapped on its own goes back to the system as it is freed; only one of the C
            // allocator's calls for the hand-back.
            large = large || (line.text.size() >= kGiveBackBytes && !is_own_mapping(line.text.data()));
            line = ResponseLine();  // written: what it held goes, its reservation with it
        }
        write_lines(output_fd, out);  // a failed write loses the response it stopped in
        lines.clear();
        if (out.capacity() > (std::size_t{1} << 20)) std::string().swap(out);
        if (large) give_back_free_memory();
    }
}

}  // namespace tarvex::server
