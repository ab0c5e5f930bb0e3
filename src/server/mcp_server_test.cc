#include "server/mcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/json_cursor.h"
#include "core/json_writer.h"
#include "core/memory_meter_test_support.h"
#include "server/jsonrpc.h"
#include "server/memory_reservation.h"
#include "server/time_budget.h"
#include "server/tool_catalogue.h"
#include "server/tools.h"

namespace tarvex::server {
namespace {

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_all(int fd) {
    std::string out;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

struct RunOutput {
    std::vector<std::string> lines;  // sorted, since workers answer in any order
    std::string errors;
};

/// The options of a server that reads `in` and writes `out` and `err`, with `workers` workers
/// calling `tool`.
ServerOptions piped_options(const Pipe& in, const Pipe& out, const Pipe& err, std::size_t workers,
                            ToolCaller tool = mcp_call_tool) {
    ServerOptions options;
    options.input_fd = in.read_end;
    options.output_fd = out.write_end;
    options.error_fd = err.write_end;
    options.workers = workers;
    options.call_tool = tool;
    return options;
}

/// Runs a server whose whole input is `input` and collects what it writes.
RunOutput run_server(const std::string& input, ServerOptions options = {}) {
    // The feeder meets a closed pipe when a server fails to start: an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    Pipe in, out, err;
    options.input_fd = in.read_end;
    options.output_fd = out.write_end;
    options.error_fd = err.write_end;
    if (options.workers == 0) options.workers = 4;
    std::thread feeder([&] {
        write_all(in.write_end, input);
        in.close_write();
    });
    std::string out_text, err_text;
    std::thread out_reader([&] { out_text = read_all(out.read_end); });
    std::thread err_reader([&] { err_text = read_all(err.read_end); });
    std::exception_ptr failure;
    try {
        run_mcp_server_on(options);
    } catch (...) {
        failure = std::current_exception();
    }
    out.close_write();
    err.close_write();
    in.close_read();
    feeder.join();
    out_reader.join();
    err_reader.join();
    if (failure) std::rethrow_exception(failure);
    RunOutput result{split_lines(out_text), err_text};
    std::sort(result.lines.begin(), result.lines.end());
    return result;
}

TEST(McpServer, AnswersProtocolMethodsAndParseErrors) {
    struct Case {
        std::string input;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\n", {R"({"jsonrpc":"2.0","id":"a","result":{}})"}},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n", {}},
        {"[\"2.0\",7,\"ping\"]\n", {R"({"jsonrpc":"2.0","id":7,"result":{}})"}},
        {"{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}\n", {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
        {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]\n",
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: invalid type: map, expected a string at line 1 column 1"}})"}},
        {"{\"jsonrpc\":\"2.0\",\"id\":1}\n",
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: missing field `method` at line 1 column 24"}})"}},
        {"{\"jsonrpc\":\"2.0\"\n",
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: EOF while parsing an object at line 2 column 0"}})"}},
        {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\"}\n",
         {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown tool: "}})"}},
        {"{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"Decode_syndrome\"}}\n",
         {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Unknown tool: Decode_syndrome"}})"}},
        {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"batch_decode\","
         "\"arguments\":{\"check_to_qubits\":\"x\"}}}\n",
         {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"batch_decode: missing check_to_qubits"}})"}},
        {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"notifications/initialized\"}\n", {}},
        {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"Initialize\"}\n",
         {R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: Initialize"}})"}},
        {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"pi\xFFng\"}\n",
         {"{\"jsonrpc\":\"2.0\",\"id\":9,\"error\":{\"code\":-32601,\"message\":\"Method not found: "
          "pi\xEF\xBF\xBDng\"}}"}},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"x\":1}}\n",
         {R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"tarvex-decoder-v3","version":"1.0.0"}}})"}},
        // Ids come back as read: objects with sorted keys, every number as it was written.
        {"{\"jsonrpc\":\"2.0\",\"id\":{\"b\":1,\"a\":[1.0,-2,true]},\"method\":\"ping\"}\n"
         "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551615,\"method\":\"ping\"}\n"
         "{\"jsonrpc\":\"2.0\",\"id\":1e2,\"method\":\"ping\"}\n",
         {R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})", R"({"jsonrpc":"2.0","id":1e2,"result":{}})",
          R"({"jsonrpc":"2.0","id":{"a":[1.0,-2,true],"b":1},"result":{}})"}},
        // Numbers beyond the double range, in the id or in the arguments, are read as written:
        // the id comes back, and the argument gets its own error.
        {"{\"jsonrpc\":\"2.0\",\"id\":1e400,\"method\":\"ping\"}\n"
         "{\"jsonrpc\":\"2.0\",\"id\":-1E+999,\"method\":\"tools/call\",\"params\":{\"name\":\"decode_syndrome\","
         "\"arguments\":{\"check_to_qubits\":[[0,1]],\"syndrome\":[1e400]}}}\n",
         {R"({"jsonrpc":"2.0","id":1e400,"result":{}})",
          R"({"jsonrpc":"2.0","id":-1E+999,"error":{"code":-32602,"message":"decode_syndrome: missing or invalid syndrome"}})"}},
        // Blank lines are dropped without a reply; a last line without a newline is read.
        {"\n \t\r\n\xC2\xA0\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}",
         {R"({"jsonrpc":"2.0","id":2,"result":{}})"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const RunOutput got = run_server(c.input);
        std::vector<std::string> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got.lines, want) << c.input;
        EXPECT_EQ(got.errors, "");
    }
}

TEST(McpServer, ToolResultsAreIndentedTextContent) {
    const RunOutput got = run_server(
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"recommend_decoder\","
        "\"arguments\":{\"priority\":\"speed\"}}}\n");
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(
        got.lines[0],
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\n  \"code_family\": \"surface\",\n  )"
        R"(\"distance\": 5,\n  \"priority\": \"speed\",\n  \"reason\": \"Graphlike code optimized for )"
        R"(selected distance and priority\",\n  \"recommended_decoder\": \"FastUnionFind\"\n}","type":"text"}]}})");
}

// A tool's value is written straight into its response line; the line must be the one that
// the response record of the whole result gives.
TEST(McpServer, ToolResultLineMatchesTheResponseRecord) {
    const char* const values[] = {"true",
                                  "null",
                                  "{}",
                                  "[]",
                                  "0",
                                  "-7",
                                  "18446744073709551615",
                                  "0.30000000000000004",
                                  "1e300",
                                  R"("quote \" backslash \\ tab \t nul \u0000 é")",
                                  R"({"correction":[0,1,0],"decoder_used":"UnionFind","elapsed_ms":0.25,)"
                                  R"("faithful":true,"n":{"deep":[[],{},[{"x":"\n"}]]}})"};
    const char* const ids[] = {"7", "\"a\\\"b\"", "[1,{\"k\":null}]", "-1.5"};
    for (const char* value_text : values) {
        for (const char* id_text : ids) {
            const Json value = read_json(value_text).take();
            JsonRpcResponse record;
            record.id = JsonRpcId::of(read_json(id_text).take());
            std::string text;
            write_json_pretty(text, value);
            Json item = Json::object();
            item["text"] = text;
            item["type"] = "text";
            record.result = Json{{"content", Json::array({item})}};
            EXPECT_EQ(tool_result_line(record.id, value), serialize_jsonrpc_response(record))
                << value_text << " " << id_text;
        }
    }
}

/// A ping with id `id` padded to `total` bytes, its newline (when it has one) included.
std::string ping_padded_to(std::size_t total, bool newline, int id = 1) {
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\",\"pad\":\"";
    const std::string tail = std::string("\"}") + (newline ? "\n" : "");
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(McpServer, LineLimitCountsTheNewlineAndDiscardsLongLinesAsAStream) {
    const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    const std::string too_long =
        R"j({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Request exceeds max_content_length (10485760 bytes)"}})j";
    const std::string too_long_unread =
        R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request exceeds max_content_length (10485760 bytes)"}})j";
    const std::string next = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
    const std::string next_reply = R"({"jsonrpc":"2.0","id":2,"result":{}})";

    EXPECT_EQ(run_server(ping_padded_to(kMaxContentLength, true)).lines, std::vector<std::string>{ok});
    EXPECT_EQ(run_server(ping_padded_to(kMaxContentLength, false)).lines, std::vector<std::string>{ok});
    EXPECT_EQ(run_server(ping_padded_to(kMaxContentLength + 1, true) + next).lines,
              (std::vector<std::string>{too_long, next_reply}));
    // Three times the limit: answered once, with the id a scan found as the line went past, and
    // its remainder is never read as a request.
    EXPECT_EQ(run_server(ping_padded_to(3 * kMaxContentLength, true) + next).lines,
              (std::vector<std::string>{too_long, next_reply}));
    // A line whose id cannot be read is answered with a null one; a notification is not answered.
    EXPECT_EQ(run_server(std::string(kMaxContentLength + 5, ' ')).lines, std::vector<std::string>{too_long_unread});
    const std::string notification = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{\"id\":3,\"pad\":\"" +
                                     std::string(kMaxContentLength, 'x') + "\"}}\n";
    EXPECT_EQ(run_server(notification + next).lines, std::vector<std::string>{next_reply});
}

TEST(McpServer, WorkerCountFollowsTheProcessorAffinity) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(mcp_worker_count(), static_cast<std::size_t>(CPU_COUNT(&original)));
    int first = 0;
    while (!CPU_ISSET(first, &original)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t pinned = mcp_worker_count();
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(pinned, 1u);
}

/// A tool that blocks until released, to hold workers busy.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool open = false;
};
Gate* g_gate = nullptr;

/// Blocks until released; the information tools answer as they do.
ToolOutcome gated_tool(std::string_view name, const Json& arguments) {
    if (mcp_information_tool(name)) return mcp_call_tool(name, arguments);
    std::unique_lock<std::mutex> lock(g_gate->m);
    ++g_gate->started;
    g_gate->cv.notify_all();
    g_gate->cv.wait(lock, [] { return g_gate->open; });
    return Json(std::string(name));
}

std::string call_line(int id, const std::string& tool) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
           tool + "\"}}\n";
}

std::atomic<int> g_loops_started{0};

/// A decode under a budget of 30 s that would never end without being told to stop.
ToolOutcome looping_tool(std::string_view name, const Json& arguments) {
    if (mcp_information_tool(name)) return mcp_call_tool(name, arguments);
    return run_within_budget<Json>(30, []() -> Result<Json> {
        ++g_loops_started;
        while (true) {
            cancellation_point();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
}

/// Checks that the server wrote two answers to `out`, to ids 1 and 2, each ending in `tail`.
void expect_both_answered(Pipe& out, const std::string& tail) {
    out.close_write();
    std::vector<std::string> lines = split_lines(read_all(out.read_end));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1)" + tail, R"({"jsonrpc":"2.0","id":2)" + tail}));
}

TEST(McpServer, AnInterruptStopsTheDecodesAndTheServerReturns) {
    // One worker in a decode, a second decode waiting, the input still open: on an interrupt the
    // first is stopped, the second answered without running, each with its id, and the server
    // returns at once.
    const std::string stopped =
        R"(,"error":{"code":-32603,"message":"Server is shutting down; the request was stopped"}})";
    g_loops_started = 0;
    Pipe in, out, err;
    std::atomic<bool> interrupt_now{false};
    ServerOptions options = piped_options(in, out, err, 1, looping_tool);
    options.interrupted = [&] { return interrupt_now.load(); };
    std::thread server([&] { run_mcp_server_on(options); });
    write_all(in.write_end, call_line(1, "loop") + call_line(2, "loop"));
    while (g_loops_started == 0) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    interrupt_now = true;
    server.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    expect_both_answered(out, stopped);
    EXPECT_EQ(g_loops_started, 1);
    in.close_write();
    wait_for_budget_threads();
    EXPECT_FALSE(budget_runs_stopping());
}

std::atomic<int> g_loops_running{0};

/// A decode under a budget of 1 s that would never end without being told to stop.
ToolOutcome looping_past_budget_tool(std::string_view, const Json&) {
    return run_within_budget<Json>(1, []() -> Result<Json> {
        ++g_loops_running;
        struct Leave {
            ~Leave() { --g_loops_running; }
        } leave;
        while (true) {
            cancellation_point();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
}

TEST(McpServer, AtTheEndOfInputEveryRequestReadIsHandledAndADecodePastItsBudgetIsNotWaitedFor) {
    // Two decodes read before the end of the input, one worker: both are run and answered with
    // their budget's message (none is cut short for the end of the input), and the server returns
    // at once after the last answer; the decodes given up on stop at their next check point.
    const std::string past_budget =
        R"(,"error":{"code":-32602,"message":"Decode exceeded the tier timeout budget of 1s"}})";
    Pipe in, out, err;
    const ServerOptions options = piped_options(in, out, err, 1, looping_past_budget_tool);
    std::thread server([&] { run_mcp_server_on(options); });
    write_all(in.write_end, call_line(1, "loop") + call_line(2, "loop"));
    in.close_write();
    const auto start = std::chrono::steady_clock::now();
    server.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    expect_both_answered(out, past_budget);
    const auto stopped_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_loops_running != 0 && std::chrono::steady_clock::now() < stopped_by) std::this_thread::yield();
    EXPECT_EQ(g_loops_running, 0);
    wait_for_budget_threads();
}

/// A server on pipes, run on a thread of its own, with a gated tool.
struct GatedServer {
    Gate gate;
    Pipe in, out, err;
    std::thread server;

    explicit GatedServer(std::size_t workers) {
        g_gate = &gate;
        const ServerOptions options = piped_options(in, out, err, workers, gated_tool);
        server = std::thread([options] { run_mcp_server_on(options); });
    }
    ~GatedServer() {
        if (server.joinable()) {
            open_gate();
            in.close_write();
            server.join();
        }
        g_gate = nullptr;
    }
    void wait_started(int count) {
        std::unique_lock<std::mutex> lock(gate.m);
        gate.cv.wait(lock, [&] { return gate.started == count; });
    }
    void open_gate() {
        {
            std::lock_guard<std::mutex> lock(gate.m);
            gate.open = true;
        }
        gate.cv.notify_all();
    }
    /// The next response line, read while the server runs.
    std::string next_line() {
        std::string line;
        char c;
        while (::read(out.read_end, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    /// Ends the input, lets the gated calls finish and returns the lines written after those
    /// read so far, sorted.
    std::vector<std::string> finish() {
        in.close_write();
        open_gate();
        server.join();
        out.close_write();
        std::vector<std::string> rest = split_lines(read_all(out.read_end));
        std::sort(rest.begin(), rest.end());
        return rest;
    }
};

std::string busy_line(const std::string& id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id +
           R"(,"error":{"code":-32603,"message":"Server is busy; request queue is full"}})";
}

std::string gated_result_line(int id, const std::string& tool) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{\"content\":[{\"text\":\"\\\"" + tool +
           "\\\"\",\"type\":\"text\"}]}}";
}

TEST(McpServer, TheQueueHoldsAtLeast64JobsWhateverTheWorkersAndRefusesTheNextWithItsId) {
    EXPECT_EQ(mcp_queue_bound(1).jobs, kQueueMinJobs);
    EXPECT_EQ(mcp_queue_bound(200).jobs, 200u);
    GatedServer s(2);
    // Two requests occupy both workers...
    write_all(s.in.write_end, call_line(1, "t") + call_line(2, "t"));
    s.wait_started(2);
    // ...64 more wait in the queue, and the later ones find it full: each refusal carries its
    // request's id, and a request without an id is dropped unanswered. A line that is no request
    // gets its parse error, short or long (read by a worker when the queue has room), never a
    // refusal.
    std::string burst;
    for (int id = 3; id < 3 + static_cast<int>(kQueueMinJobs); ++id) burst += call_line(id, "t");
    burst += call_line(67, "t") + "[\"2.0\",18446744073709551616,\"tools/call\",{\"deep\":[[[]]]}]\n" +
             "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"t\"}}\n" + "{\"id\":6,\"oops\n" +
             "{\"id\":7,\"pad\":\"" + std::string(kReaderReadsAtMost, 'x') + "\" oops}\n";
    write_all(s.in.write_end, burst);
    for (const std::string id : {"67", "18446744073709551616"}) EXPECT_EQ(s.next_line(), busy_line(id));
    const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )";
    EXPECT_EQ(
        s.next_line(),
        parse_error + R"(control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"}})");
    EXPECT_EQ(s.next_line(),
              parse_error + "expected `,` or `}` at line 1 column " + std::to_string(18 + kReaderReadsAtMost) + "\"}}");
    // End of input while jobs wait: every queued request is still answered.
    const std::vector<std::string> rest = s.finish();
    std::vector<std::string> want;
    for (int id = 1; id < 67; ++id) want.push_back(gated_result_line(id, "t"));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rest, want);
    EXPECT_EQ(s.gate.started, 66);
}

TEST(McpServer, TheQueueRefusesALineThatWouldTakeItsBytesPastTheBound) {
    GatedServer s(1);
    write_all(s.in.write_end, call_line(1, "t"));
    s.wait_started(1);
    // Six lines of the largest size fit within the bytes the queue holds, a seventh does not
    // (though the queue holds few jobs); a small line still fits beside the six.
    constexpr int kLarge = static_cast<int>(kQueueMaxBytes / kMaxContentLength);
    std::string burst;
    for (int id = 2; id < 2 + kLarge + 1; ++id) burst += ping_padded_to(kMaxContentLength, true, id);
    burst += call_line(100, "t");
    // An over-long line, answered by the reader itself, marks the end of the burst: the lines
    // before it have been queued or refused once its reply is out.
    burst += ping_padded_to(kMaxContentLength + 1, true);
    write_all(s.in.write_end, burst);
    std::vector<std::string> refused;
    for (std::string line = s.next_line(); !line.empty() && line.find("-32600") == std::string::npos;
         line = s.next_line()) {
        refused.push_back(line);
    }
    EXPECT_EQ(refused, std::vector<std::string>{busy_line(std::to_string(2 + kLarge))});
    const std::vector<std::string> rest = s.finish();
    std::vector<std::string> want{gated_result_line(1, "t"), gated_result_line(100, "t")};
    for (int id = 2; id < 2 + kLarge; ++id)
        want.push_back("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{}}");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rest, want);
}

// The requests that read no decoder are answered by the reader at once, while the only worker is
// busy and the queue is full, in the order they came; notifications get nothing, whatever becomes
// of them, and a decode behind the full queue is refused with its id.
TEST(McpServer, RequestsThatReadNoDecoderAreAnsweredWhileTheWorkersAreBusy) {
    GatedServer s(1);
    write_all(s.in.write_end, call_line(1, "t"));
    s.wait_started(1);
    std::string burst;
    for (int id = 2; id < 2 + static_cast<int>(kQueueMinJobs); ++id) burst += call_line(id, "t");
    write_all(s.in.write_end, burst);
    const std::string notification = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
    write_all(s.in.write_end,
              notification + "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"t\"}}\n" +
                  "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n" + notification +
                  "{\"jsonrpc\":\"2.0\",\"id\":\"i\",\"method\":\"initialize\"}\n" +
                  "{\"jsonrpc\":\"2.0\",\"id\":\"l\",\"method\":\"tools/list\"}\n" + call_line(90, "get_server_env") +
                  call_line(91, "recommend_decoder") + call_line(92, "get_decoder_info") +
                  call_line(93, "get_backend_health") + call_line(94, "clear_decoder_cache") + call_line(95, "t") +
                  "{\"jsonrpc\":\"2.0\",\"id\":96,\"method\":\"Ping\"}\n" + notification);
    EXPECT_EQ(s.next_line(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    EXPECT_EQ(s.next_line().rfind(R"({"jsonrpc":"2.0","id":"i","result":{"capabilities":)", 0), 0u);
    EXPECT_EQ(s.next_line().rfind(R"({"jsonrpc":"2.0","id":"l","result":{"tools":[)", 0), 0u);
    for (int id = 90; id < 95; ++id) {
        EXPECT_EQ(
            s.next_line().rfind("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{\"content\":", 0),
            0u);
    }
    EXPECT_EQ(s.next_line(), busy_line("95"));
    EXPECT_EQ(s.next_line(), R"({"jsonrpc":"2.0","id":96,"error":{"code":-32601,"message":"Method not found: Ping"}})");
    std::vector<std::string> want;
    for (int id = 1; id < 2 + static_cast<int>(kQueueMinJobs); ++id) want.push_back(gated_result_line(id, "t"));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(s.finish(), want);  // nothing for the notifications
}

ToolOutcome faulty_tool(std::string_view name, const Json&) {
    if (name == "oom") throw std::bad_alloc();
    if (name == "fault") throw InternalError("index out of range: test");
    return Json(true);
}

TEST(McpServer, AFaultInsideOneRequestIsAnsweredAndTheWorkerGoesOn) {
    ServerOptions options;
    options.workers = 1;
    options.call_tool = faulty_tool;
    std::string input;
    for (int i = 0; i < 3; ++i) {
        input += call_line(10 * i + 1, "fault") + call_line(10 * i + 2, "oom") + call_line(10 * i + 3, "ok");
    }
    // Without an id the fault is not answered either.
    input += "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"fault\"}}\n";
    // One worker, queue bound 1: send and wait so nothing is refused.
    Pipe in, out, err;
    options.input_fd = in.read_end;
    options.output_fd = out.write_end;
    options.error_fd = err.write_end;
    std::thread server([&] { run_mcp_server_on(options); });
    std::vector<std::string> got;
    std::size_t start = 0;
    while (start < input.size()) {
        const std::size_t end = input.find('\n', start) + 1;
        write_all(in.write_end, input.substr(start, end - start));
        if (input.compare(start, 25, "{\"jsonrpc\":\"2.0\",\"method\"") != 0) {
            std::string line;
            char c;
            while (::read(out.read_end, &c, 1) == 1 && c != '\n') line += c;
            got.push_back(line);
        }
        start = end;
    }
    in.close_write();
    server.join();
    out.close_write();
    EXPECT_EQ(read_all(out.read_end), "");
    ASSERT_EQ(got.size(), 9u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[3 * i], "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(10 * i + 1) +
                                  ",\"error\":{\"code\":-32603,\"message\":\"Internal error: index out of range: "
                                  "test\"}}");
        EXPECT_EQ(got[3 * i + 1], "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(10 * i + 2) +
                                      ",\"error\":{\"code\":-32603,\"message\":\"Internal error: out of memory\"}}");
        EXPECT_EQ(got[3 * i + 2], "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(10 * i + 3) +
                                      ",\"result\":{\"content\":[{\"text\":\"true\",\"type\":\"text\"}]}}");
    }
}

TEST(McpServer, PoisonedQueueWarnsAndGoesOn) {
    ToolRequestQueue queue;
    try {
        auto guard = queue.mutex.lock();
        throw std::runtime_error("a thread failed while holding the queue");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(queue.mutex.poisoned());
    Pipe in, out, err;
    write_all(in.write_end, call_line(1, "decode_syndrome"));
    in.close_write();
    {
        auto [tx, rx] = ResponseChannel::open();
        mcp_stdin_reader_thread(in.read_end, tx, queue, mcp_queue_bound(4), err.write_end);
        ASSERT_EQ(queue.jobs.size(), 1u);
        queue.jobs.push_back(stop_job(tx));
        mcp_worker_thread(queue, err.write_end);
        EXPECT_EQ(
            rx.recv(),
            std::optional<std::string>(
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"decode_syndrome: missing check_to_qubits"}})"));
    }
    err.close_write();
    const std::string warning = " mutex was poisoned, recovering; inspect the prior panic for the root cause\n";
    EXPECT_EQ(read_all(err.read_end), "[mcp_server] WARNING: queue (reader)" + warning +
                                          "[mcp_server] WARNING: queue (worker)" + warning +
                                          "[mcp_server] WARNING: queue (worker)" + warning);
}

TEST(McpServer, AnInputLineThatReadsAsTheStopMarkIsAnsweredLikeAnyOther) {
    // Only the server's own stop jobs stop a worker: a client's last line of the same text (no
    // newline after it) is a parse error like any other, answered before the worker stops.
    ToolRequestQueue queue;
    Pipe in, out, err;
    write_all(in.write_end, call_line(1, "decode_syndrome") + std::string(kStopLine));
    in.close_write();
    {
        auto [tx, rx] = ResponseChannel::open();
        mcp_stdin_reader_thread(in.read_end, tx, queue, mcp_queue_bound(4), err.write_end);
        queue.jobs.push_back(stop_job(tx));
        mcp_worker_thread(queue, err.write_end);
        // The worker ran in this thread: its replies are all sent already.
        const auto now = std::chrono::steady_clock::now();
        // The reader answers the parse error itself, the worker the decode after it.
        const std::optional<std::string> first = rx.recv_until(now), second = rx.recv_until(now);
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->find(R"("code":-32700)"), std::string::npos) << *first;
        EXPECT_EQ(
            *second,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"decode_syndrome: missing check_to_qubits"}})");
    }
    err.close_write();
}

TEST(McpServer, ThreadStartFailureStopsWhatStartedAndReportsIt) {
    // Warm-up, writer, workers and reader are started in this order.
    for (const std::size_t limit : {0u, 1u, 2u, 4u, 5u}) {
        ServerOptions options;
        options.workers = 3;
        options.thread_start_limit = limit;
        try {
            run_server("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", options);
            ADD_FAILURE() << "no failure with limit " << limit;
        } catch (const InternalError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("failed to spawn thread: ", 0), 0u) << e.what();
        }
    }
}

TEST(McpServer, TheWriterWritesLinesThatWaitTogetherInOrderEachOnce) {
    // Lines queued before the writer starts go out together; a line larger than the pipe is
    // among them.
    Pipe out;
    auto [tx, rx] = ResponseChannel::open();
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        std::string line = "{\"id\":" + std::to_string(i) + "}";
        if (i == 150) line += std::string(200000, 'x');
        expected += line + "\n";
        tx.send(std::move(line));
    }
    std::string written;
    std::thread reader([&] { written = read_all(out.read_end); });
    std::thread writer(
        [fd = out.write_end, rx = std::move(rx)]() mutable { mcp_stdout_writer_thread(fd, std::move(rx)); });
    tx.send("{\"id\":\"last\"}");  // one more while the writer runs
    expected += "{\"id\":\"last\"}\n";
    { auto closing = std::move(tx); }
    writer.join();
    out.close_write();
    reader.join();
    EXPECT_EQ(written, expected);
}

TEST(McpServer, AnOutputWithoutReaderLosesResponsesButNotTheServer) {
    Pipe in, out, err;
    out.close_read();
    ServerOptions options;
    options.input_fd = in.read_end;
    options.output_fd = out.write_end;
    options.error_fd = err.write_end;
    options.workers = 2;
    write_all(in.write_end, call_line(1, "get_decoder_info") + call_line(2, "get_server_env"));
    in.close_write();
    run_mcp_server_on(options);  // returns although every write fails with EPIPE
    SUCCEED();
}

/// A decode memory limit of `mib` MiB for a test, the machine's back after it.
struct MemoryLimit {
    explicit MemoryLimit(std::uint64_t mib) { set_decode_memory_limit_for_test(mib << 20); }
    ~MemoryLimit() { set_decode_memory_limit_for_test(0); }
};

/// A tools/call line of `bytes` bytes or more with id `id` (none when empty): the arguments hold a
/// string of padding, or (`values`) an array of that many bytes of "{}," objects.
std::string padded_call(const std::string& id, std::size_t bytes, bool objects = false) {
    std::string args = objects ? "{\"pad\":[" : "{\"pad\":\"";
    if (objects) {
        for (std::size_t i = 0; i < bytes / 3; ++i) args += "{},";
        args.back() = ']';
    } else {
        args += std::string(bytes, 'x') + "\"";
    }
    return "{\"jsonrpc\":\"2.0\"" + (id.empty() ? std::string() : ",\"id\":" + id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"t\",\"arguments\":" + args + "}}}\n";
}

// A request line holds its memory from the moment it is read, reserved beside the decodes: a line
// that cannot get its room is refused at once, answered busy with its id as a decode is (a
// notification not at all, a line that is no request with its parse error), short or long.
TEST(McpServerMemory, ALineThatCannotGetItsRoomIsAnsweredBusyWithItsId) {
    const MemoryLimit limit(4);
    GatedServer s(1);
    write_all(s.in.write_end, call_line(1, "t"));
    s.wait_started(1);
    MemoryTicket decodes = reserve_decode_memory(3.5 * (1 << 20));
    const std::string busy =
        R"(,"error":{"code":-32603,"message":"Server is busy; the decodes under way hold 4 MB of the 4 MB they may"}})";
    // 600 KB of line and as much again for its reading do not fit in the 0.5 MB left; a small line
    // does.
    write_all(s.in.write_end, padded_call("2", 600000) + padded_call("", 600000) + padded_call("3", 300000, true) +
                                  "{\"id\":4,\"pad\":\"" + std::string(600000, 'x') + "\" oops}\n" + call_line(5, "t") +
                                  call_line(6, "get_server_env"));
    EXPECT_EQ(s.next_line(), "{\"jsonrpc\":\"2.0\",\"id\":2" + busy);
    EXPECT_EQ(s.next_line(), "{\"jsonrpc\":\"2.0\",\"id\":3" + busy);
    EXPECT_EQ(
        s.next_line(),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected `,` or `}` at line 1 column 600018"}})");
    EXPECT_EQ(s.next_line().rfind(R"({"jsonrpc":"2.0","id":6,"result":)", 0), 0u);
    // With the room back, the same line is taken.
    decodes = MemoryTicket();
    write_all(s.in.write_end, padded_call("2", 600000));
    std::vector<std::string> want{gated_result_line(1, "t"), gated_result_line(2, "t"), gated_result_line(5, "t")};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(s.finish(), want);
    EXPECT_EQ(reserved_decode_memory(), 0u);
}

/// A tool that, for the name "hold", reports the memory reserved while it runs.
std::uint64_t g_reserved_while_called = 0;
ToolOutcome reserved_reporting_tool(std::string_view name, const Json& arguments) {
    if (name != "t") return mcp_call_tool(name, arguments);
    g_reserved_while_called = reserved_decode_memory();
    return Json(true);
}

// What reading a line holds is counted as the reading goes: a line of 300 KB of empty objects (a
// tree of some 8 MB) grows its reservation while it is read, is answered busy with its id where
// that passes the limit, and holds what its reading holds while its tool runs; its line is gone
// by then, and everything is given back once it is answered.
TEST(McpServerMemory, ReadingALineHoldsWhatItsReadingHoldsAndStopsAtTheLimit) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    const std::string line = padded_call("7", 300000, true);
    {
        const MemoryLimit limit(4);
        const RunOutput got = run_server(line);
        ASSERT_EQ(got.lines.size(), 1u);
        EXPECT_EQ(
            got.lines[0].rfind(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Server is busy; )", 0), 0u)
            << got.lines[0];
    }
    const MemoryLimit limit(256);
    ServerOptions options;
    options.call_tool = reserved_reporting_tool;
    const RunOutput got = run_server(line, options);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].rfind(R"({"jsonrpc":"2.0","id":7,"result":)", 0), 0u) << got.lines[0];
    EXPECT_GT(g_reserved_while_called, std::uint64_t{2} << 20);
    EXPECT_LT(g_reserved_while_called, std::uint64_t{32} << 20);
    EXPECT_EQ(reserved_decode_memory(), 0u);
}

/// The line with the number of its elapsed_ms member (escaped in a tool's text) left out.
std::string without_elapsed(const std::string& line) {
    static const std::regex elapsed(R"re(elapsed_ms\\": [-0-9.e]+|elapsed_ms\\": null)re");
    return std::regex_replace(line, elapsed, "elapsed_ms");
}

std::string batch_line(int id, const std::string& tool, const std::string& arguments) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
           tool + "\",\"arguments\":" + arguments + "}}\n";
}

// A batch's answer is written by the batch straight from its corrections into its response line,
// no tree of its values made: the line is the one the value's tree gives, and the batch's
// reservation is held until the line has been written out.
TEST(McpServerMemory, ABatchWritesItsAnswerLineAndHoldsItsReservationUntilItIsWritten) {
    std::string rows;
    for (int r = 0; r < 100000; ++r) rows += r % 3 == 0 ? "1,0," : r % 3 == 1 ? "0,1," : "0,0,";
    rows.pop_back();
    const std::vector<std::string> lines{
        batch_line(
            1, "batch_decode",
            R"({"check_to_qubits":[[0,1],[1,2]],"batch_size":100000,"decoder_type":"unionfind","syndromes_flat":[)" +
                rows + "]}"),
        batch_line(2, "batch_decode_blossom",
                   R"({"check_to_qubits":[[0,1],[1,2]],"batch_size":3,"syndromes_flat":[1,0,0,1,1,1]})"),
        batch_line(
            3, "batch_decode",
            R"({"check_to_qubits":[[0,1]],"syndromes_flat":[0,1],"batch_size":2,"n_qubits":0,"decoder_type":"cascade"})"),
        batch_line(4, "batch_decode",
                   R"({"check_to_qubits":[[0,700],[700,2]],"batch_size":2,"syndromes_flat":[1,1,0,1]})"),
    };
    Pipe in, out, err;
    const ServerOptions options = piped_options(in, out, err, 2);
    std::thread server([&] { run_mcp_server_on(options); });
    std::string input;
    for (const std::string& line : lines) input += line;
    write_all(in.write_end, input);
    // The first answer (some 2.4 MB) cannot go out while nobody reads the output: its batch's
    // reservation stays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reserved_decode_memory() < (std::uint64_t{2} << 20) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GE(reserved_decode_memory(), std::uint64_t{2} << 20);
    in.close_write();
    std::string written;
    std::thread reader([&] { written = read_all(out.read_end); });
    server.join();
    out.close_write();
    reader.join();
    EXPECT_EQ(reserved_decode_memory(), 0u);
    std::vector<std::string> got = split_lines(written), want;
    // The lines the values' trees give: each tool called with no answer line to write, so that it
    // makes its value as a tree, and that value written.
    for (const std::string& line : lines) {
        const JsonRpcRequest request = read_jsonrpc_request(line).value();
        const Json& params = *request.params;
        const ToolOutcome value = mcp_call_tool(params["name"].get<std::string>(), params["arguments"]);
        ASSERT_TRUE(value.ok()) << value.error();
        want.push_back(tool_result_line(request.id, value.value()));
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(without_elapsed(got[i]), without_elapsed(want[i]));
    EXPECT_NE(got[0].find("corrections_flat"), std::string::npos);
}

/// Mixed requests of the tools that answer without decoding, each with its id and its expected
/// response prefix.
std::vector<std::pair<std::string, std::string>> mixed_requests(int count) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(i);
        const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + id;
        switch (i % 5) {
            case 0:
                out.emplace_back(head + ",\"method\":\"ping\"}\n", head + ",\"result\":{}}");
                break;
            case 1:
                out.emplace_back(head + ",\"method\":\"tools/list\"}\n", head + ",\"result\":{\"tools\":[");
                break;
            case 2:
                out.emplace_back(head +
                                     ",\"method\":\"tools/call\",\"params\":{\"name\":\"decode_syndrome\","
                                     "\"arguments\":{\"check_to_qubits\":[[0,1]],\"syndrome\":[2]}}}\n",
                                 head + ",\"error\":{\"code\":-32602,\"message\":\"Invalid params: syndrome must be");
                break;
            case 3:
                out.emplace_back(head + ",\"method\":\"tools/call\",\"params\":{\"name\":\"nope\"}}\n",
                                 head + ",\"error\":{\"code\":-32601,\"message\":\"Unknown tool: nope\"}}");
                break;
            default:
                out.emplace_back(head +
                                     ",\"method\":\"tools/call\",\"params\":{\"name\":\"recommend_decoder\","
                                     "\"arguments\":{\"distance\":" +
                                     id + "}}}\n",
                                 head + ",\"result\":{\"content\":[{\"text\":");
        }
    }
    return out;
}

/// The id of a response line, or -1 for a null id.
long response_id(const std::string& line) {
    const Json v = read_json(line).take();
    return v["id"].is_null() ? -1 : static_cast<long>(v["id"].get<std::uint64_t>());
}

TEST(McpServerLoad, PacedPipelineAnswersEveryRequestExactlyOnce) {
    constexpr int kRequests = 20000;
    constexpr std::size_t kWorkers = 4;
    const auto requests = mixed_requests(kRequests);
    Pipe in, out, err;
    ServerOptions options;
    options.input_fd = in.read_end;
    options.output_fd = out.write_end;
    options.error_fd = err.write_end;
    options.workers = kWorkers;
    std::thread server([&] { run_mcp_server_on(options); });
    std::map<long, std::string> answers;
    std::string pending;
    char buf[1 << 16];
    // Keep the queue bound's worth of requests in flight: nothing may be refused.
    std::size_t sent = 0, received = 0;
    while (received < requests.size()) {
        while (sent < requests.size() && sent - received < kWorkers) write_all(in.write_end, requests[sent++].first);
        const ssize_t n = ::read(out.read_end, buf, sizeof buf);
        ASSERT_GT(n, 0);
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            const long id = response_id(line);
            ASSERT_GE(id, 0) << line;
            ASSERT_TRUE(answers.emplace(id, line).second) << "answered twice: " << line;
            ++received;
        }
    }
    in.close_write();
    server.join();
    out.close_write();
    EXPECT_EQ(read_all(out.read_end), "");
    ASSERT_EQ(answers.size(), requests.size());
    for (const auto& [id, line] : answers) EXPECT_EQ(line.rfind(requests[id].second, 0), 0u) << line;
}

TEST(McpServerLoad, BurstIsEitherAnsweredOrRefusedNeverLost) {
    constexpr int kRequests = 20000;
    const auto requests = mixed_requests(kRequests);
    std::string input;
    for (const auto& r : requests) input += r.first;
    const RunOutput got = run_server(input);
    // Every request is answered once, with its own id: its result, or the refusal.
    std::set<long> ids;
    for (const std::string& line : got.lines) {
        const long id = response_id(line);
        ASSERT_GE(id, 0) << line;
        EXPECT_TRUE(ids.insert(id).second) << "answered twice: " << line;
        const std::string refused = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                                    R"(,"error":{"code":-32603,"message":"Server is busy; request queue is full"}})";
        if (line != refused) {
            EXPECT_EQ(line.rfind(requests[id].second, 0), 0u) << line;
        }
    }
    EXPECT_EQ(ids.size(), requests.size());
}

}  // namespace
}  // namespace tarvex::server
