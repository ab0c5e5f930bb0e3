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

/// A request's id as its response carries it: compact JSON text in which every number stands
/// as the request wrote it (an integer beyond 64 bits keeps its digits, 1.50 stays 1.50) and
/// object members stand in ascending key order.
struct JsonRpcId {
    std::string text;

    /// The id of a value tree (numbers as the compact writer writes them).
    static JsonRpcId of(const Json& value);
    bool operator==(const JsonRpcId&) const = default;
};

/// One request. `jsonrpc` is required but never compared; `id` and `params` are absent when
/// missing or null.
struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<JsonRpcId> id;
    std::string method;
    std::optional<Json> params;
};

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
};

/// Exactly one of `result` and `error` is set.
struct JsonRpcResponse {
    std::optional<JsonRpcId> id;
    std::optional<Json> result;
    std::optional<JsonRpcError> error;
};

/// Reads a request from a whole line (its terminator included): exactly one JSON value with
/// optional white space around it, either an object with the members "jsonrpc" and "method"
/// (strings) and optionally "id" and "params" (any value; other members ignored, none twice),
/// or an array of those fields in that order with three or four elements. The error is the
/// JSON reader's fault text ("missing field `method` at line 1 column 24", ...). Without
/// `keep_params`, `params` is checked like the rest but not kept: what a reply needs of a request
/// that is not carried out.
Result<JsonRpcRequest> read_jsonrpc_request(std::string_view line, bool keep_params = true);

/// The head that every response line starts with: {"jsonrpc":"2.0","id": and the id as the
/// request wrote it (null when absent).
void append_response_head(std::string& out, const std::optional<JsonRpcId>& id);

/// Compact text without white space: "jsonrpc" ("2.0"), "id" (null when absent), then
/// "result" or "error" ({"code":…,"message":…}); inner objects in ascending key order.
std::string serialize_jsonrpc_response(const JsonRpcResponse& response);

}  // namespace tarvex::server
