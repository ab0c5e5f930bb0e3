// libFuzzer target for the tool server's framing and JSON reader. Every input is a byte stream
// on the server's input: it is framed into lines by the reader thread (through a pipe), which
// answers some itself, each queued line is handled as a worker handles it, and each response (the
// reader's and the worker's) must be one line of valid
// JSON with the fixed head and exactly one of "result" and "error". Tool calls run the argument
// readers only, so that no input decodes or benchmarks. The whole input is also read as one
// JSON value: a value that reads must write, compact and indented, to text that reads back to
// the same value. Any crash, sanitizer report or broken property is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_cursor.h"
#include "core/json_writer.h"
#include "server/jsonrpc.h"
#include "server/mcp_server.h"
#include "server/tool_args.h"

using namespace tarvex;
using namespace tarvex::server;

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
    std::fprintf(stderr, "property broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

/// Reads every argument a tool may read, in one tool's order, and answers with the first error.
ToolOutcome read_arguments_only(std::string_view name, const Json& arguments) {
    auto checks = parse_arg_check_to_qubits(name, arguments);
    if (!checks) return Error{checks.error()};
    if (auto n = parse_arg_n_qubits(name, arguments); !n) return Error{n.error()};
    if (auto s = parse_arg_syndrome(name, arguments, checks.value().size()); !s) return Error{s.error()};
    if (auto f = parse_arg_syndromes_flat(arguments); !f) return Error{f.error()};
    if (auto b = parse_arg_batch_size(name, arguments); !b) return Error{b.error()};
    if (auto m = parse_arg_n_samples(name, arguments); !m) return Error{m.error()};
    if (auto o = parse_arg_bp_options(arguments, 2); !o) return Error{o.error()};
    if (auto d = read_decoder_type(arguments, FamilyId::kBlossom); !d) return Error{d.error()};
    if (Status cap = check_inferred_qubits(name, checks.value(), std::nullopt); !cap) return Error{cap.error()};
    return Json{{"has_hyperedge", has_hyperedge(checks.value())}, {"n_qubits", infer_n_qubits(checks.value())}};
}

void check_response(const std::string& line) {
    if (line.find('\n') != std::string::npos) broken("raw newline in a response", line);
    auto v = read_json(line);
    if (!v.ok()) broken("response is not JSON", line);
    if (line.rfind("{\"jsonrpc\":\"2.0\",\"id\":", 0) != 0) broken("response head", line);
    if (v.value().contains("result") == v.value().contains("error")) broken("result xor error", line);
}

void check_round_trip(std::string_view text) {
    auto value = read_json(text);
    // Read with its arrays of whole numbers packed, as the server reads requests, the text is the
    // same value, or the same fault.
    auto packed = read_json(text, JsonArrays::kPacked);
    if (value.ok() != packed.ok()) broken("the packed reading differs in success", std::string(text));
    if (!value.ok()) {
        if (value.error().find(" at line ") == std::string::npos) broken("fault without position", value.error());
        if (packed.error() != value.error()) broken("the packed reading's fault differs", packed.error());
        return;
    }
    {
        std::string tree_text, packed_text;
        write_json_compact(tree_text, value.value());
        write_json_compact(packed_text, packed.value());
        if (tree_text != packed_text) broken("the packed reading differs in value", packed_text);
    }
    for (const bool pretty : {false, true}) {
        std::string written;
        if (pretty) {
            write_json_pretty(written, value.value());
        } else {
            write_json_compact(written, value.value());
        }
        auto back = read_json(written);
        if (!back.ok()) broken("written text does not read", written);
        // Floats are compared by their written text: NaN cannot occur, -0.0 must stay -0.0.
        std::string again;
        write_json_compact(again, back.value());
        std::string first;
        write_json_compact(first, value.value());
        if (again != first) broken("round trip changed the value", first);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_round_trip(bytes);

    // Framing: the whole input through a pipe (inputs stay below the pipe's capacity).
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    if (size != 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fds[1]);
    ToolRequestQueue queue;
    {
        auto [responses, received] = ResponseChannel::open();
        mcp_stdin_reader_thread(fds[0], responses, queue, QueueBound{SIZE_MAX, SIZE_MAX}, 2, read_arguments_only);
        ::close(fds[0]);
        std::size_t framed = 0;
        for (const ToolRequestJob& job : queue.jobs) {
            framed += job.line.size();
            const std::size_t nl = job.line.find('\n');
            if (nl != std::string::npos && nl + 1 != job.line.size()) broken("a job holds two lines", job.line);
            if (auto response = mcp_handle_request_line(job.line, read_arguments_only)) check_response(*response);
            // A request the reader read must read the same here.
            if (job.request && read_jsonrpc_request(job.line).value().id != job.request->id)
                broken("the reader read another id", job.line);
            // A refused request's reply is read without its params: the same fault or the same id.
            auto full = read_jsonrpc_request(job.line);
            auto light = read_jsonrpc_request(job.line, /*keep_params=*/false);
            if (full.ok() != light.ok()) broken("reading without params judges otherwise", job.line);
            if (!full.ok() && full.error() != light.error())
                broken("reading without params faults otherwise", job.line);
            if (full.ok() && full.value().id != light.value().id)
                broken("reading without params changed the id", job.line);
        }
        if (framed > 3 * size + 3) broken("framing grew the input beyond its replacements", bytes);
        // The reader's own answers, once every sending handle (the jobs' too) is gone.
        queue.jobs.clear();
        { auto done = std::move(responses); }
        while (std::optional<std::string> line = received.recv()) check_response(*line);
    }
    return 0;
}
