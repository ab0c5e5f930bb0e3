// Module function run_mcp_server: the tool server on the standard streams. It holds the
// interpreter lock for its whole run; none of the server's threads calls into the interpreter.
#include "python/registry.h"
#include "server/mcp_server.h"
#include "server/time_budget.h"

namespace tarvex::py {
namespace {

/// Run when the interpreter has finalized, before the process tears down its globals: a decode
/// that outlived its budget may still be running, and must end first.
void wait_for_budget_threads_at_exit() { server::wait_for_budget_threads(); }

void run_mcp_server_impl() {
    static const bool registered = Py_AtExit(wait_for_budget_threads_at_exit) == 0;
    if (!registered) raise_runtime_error("run_mcp_server: cannot register the exit handler");
    server::run_mcp_server_on(server::ServerOptions{});
}

}  // namespace

PyMethodDef& run_mcp_server_function() {
    static PyMethodDef def = function<&run_mcp_server_impl>("run_mcp_server()");
    return def;
}

}  // namespace tarvex::py
