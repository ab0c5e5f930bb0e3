// The answer to "tools/call": the thirteen tools by exact name. Each handler reads its
// arguments in a fixed order and stops at the first that fails; the body of the tool then runs
// on the parsed arguments (tool_bodies.h).
#pragma once

#include <stdexcept>
#include <string_view>

#include "core/errors.h"
#include "core/json_text.h"

namespace tarvex::server {

/// A tool's result value, or the error text that the transport turns into a JSON-RPC error.
using ToolOutcome = Result<Json>;

/// Thrown by a tool that cannot take on more work now; the transport answers it with -32603 and
/// its text, as it answers a full request queue.
class ServerBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Runs the tool named exactly `name` with `arguments` (null when the request had none);
/// "Unknown tool: {name}" when no tool has that name. Runs on the calling thread.
ToolOutcome mcp_call_tool(std::string_view name, const Json& arguments);

}  // namespace tarvex::server
