// The answer to "tools/call": the thirteen tools by exact name. Each handler reads its
// arguments in a fixed order and stops at the first that fails; the body of the tool then runs
// on the parsed arguments (tool_bodies.h).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "server/jsonrpc.h"

namespace tarvex::server {

/// A tool's result value, or the error text that the transport turns into a JSON-RPC error.
using ToolOutcome = Result<Json>;

/// Thrown by a tool that cannot take on more work now; the transport answers it with -32603 and
/// its text, as it answers a full request queue.
class ServerBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The response line of a tool's value, as the transport writes it for the request being answered.
using ResultLineWriter = std::function<std::string(const Json& value)>;

/// While one lives on a thread, a tool called there whose value is large (a batch's corrections)
/// writes the response line of its value itself, with the writer given, on the thread and under
/// the reservation of its run: the value's large arrays are never a tree of one node per element,
/// and what the line holds stays reserved until it has been written. The tool leaves the line here
/// and returns null. Without one, every tool returns its value.
class ToolAnswerLine {
  public:
    explicit ToolAnswerLine(ResultLineWriter writer) : writer_(std::move(writer)), previous_(current_) {
        current_ = this;
    }
    ToolAnswerLine(const ToolAnswerLine&) = delete;
    ToolAnswerLine& operator=(const ToolAnswerLine&) = delete;
    ~ToolAnswerLine() { current_ = previous_; }

    /// The one living on the calling thread; null when none does.
    static ToolAnswerLine* current() { return current_; }
    const ResultLineWriter& writer() const { return writer_; }
    /// The line a tool wrote, with what it holds reserved.
    void put(ResponseLine line) { line_ = std::move(line); }
    std::optional<ResponseLine> take() { return std::exchange(line_, std::nullopt); }

  private:
    static inline thread_local ToolAnswerLine* current_ = nullptr;
    ResultLineWriter writer_;
    std::optional<ResponseLine> line_;
    ToolAnswerLine* previous_;
};

/// Runs the tool named exactly `name` with `arguments` (null when the request had none);
/// "Unknown tool: {name}" when no tool has that name. Runs on the calling thread.
ToolOutcome mcp_call_tool(std::string_view name, const Json& arguments);

}  // namespace tarvex::server
