// Module function run_mcp_server: the tool server on the standard streams. It holds the
// interpreter lock for its whole run; none of the server's threads calls into the interpreter.
// Ctrl-C stops it through the interpreter's own SIGINT handling: no handler is installed here;
// the calling thread asks PyErr_CheckSignals() while the server runs, and a handler that raises
// (KeyboardInterrupt by default) stops the server, whose call then raises it.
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
    server::ServerOptions options;
    options.interrupted = [] { return PyErr_CheckSignals() != 0; };
    server::run_mcp_server_on(options);
    if (PyErr_Occurred() != nullptr) throw PyErrorAlreadySet{};
}

}  // namespace

PyMethodDef& run_mcp_server_function() {
    static PyMethodDef def = function<&run_mcp_server_impl>("run_mcp_server()");
    return def;
}

}  // namespace tarvex::py
