// Module function run_mcp_server: the tool server on the standard streams. It holds the
// interpreter lock for its whole run; none of the server's threads calls into the interpreter.
#include "python/registry.h"
#include "server/mcp_server.h"

namespace tarvex::py {
namespace {

void run_mcp_server_impl() { server::run_mcp_server_on(server::ServerOptions{}); }

}  // namespace

PyMethodDef& run_mcp_server_function() {
    static PyMethodDef def = function<&run_mcp_server_impl>("run_mcp_server()");
    return def;
}

}  // namespace tarvex::py
