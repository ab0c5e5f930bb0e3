// The JSON-RPC 2.0 records of the tool server: a request read from one line, and the compact
// response line written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json_text.h"

namespace tarvex::server {

/// One request. `jsonrpc` is required but never compared; `id` and `params` are absent when
/// missing or null.
struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<Json> id;
    std::string method;
    std::optional<Json> params;
};

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
};

/// Exactly one of `result` and `error` is set.
struct JsonRpcResponse {
    std::optional<Json> id;
    std::optional<Json> result;
    std::optional<JsonRpcError> error;
};

/// Reads a request from a whole line (its terminator included): exactly one JSON value with
/// optional white space around it, either an object with the members "jsonrpc" and "method"
/// (strings) and optionally "id" and "params" (any value; other members ignored, none twice),
/// or an array of those fields in that order with three or four elements. The error is the
/// JSON reader's fault text ("missing field `method` at line 1 column 24", ...).
Result<JsonRpcRequest> read_jsonrpc_request(std::string_view line);

/// Compact text without white space: "jsonrpc" ("2.0"), "id" (null when absent), then
/// "result" or "error" ({"code":…,"message":…}); inner objects in ascending key order.
std::string serialize_jsonrpc_response(const JsonRpcResponse& response);

}  // namespace tarvex::server
