// The JSON-RPC 2.0 records of the tool server: a request read from one line, and the compact
// response line written back.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/json.h"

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
/// that is not carried out. Arrays of whole numbers in `params` are held packed (JsonPacked), read
/// as they are read. `watch`, when given, is called between elements every `watch_every` bytes read
/// (JsonCursor::watch): it may throw to stop the reading.
Result<JsonRpcRequest> read_jsonrpc_request(std::string_view line, bool keep_params = true, std::size_t watch_every = 0,
                                            std::function<void()> watch = {});

/// The id of a request line too long to be read whole, found by a scan of its top-level members
/// as the line streams past: the line is fed in pieces and only a small state is kept (the
/// nesting, string and escape state, the top-level key being read and the id's text while it is
/// short). The request's object or array counts as the first level, as when it is read whole.
class RequestIdScan {
  public:
    /// Most bytes of an id's text the scan keeps; a longer id cannot be read.
    static constexpr std::size_t kMaxIdBytes = 4096;
    /// Most levels of nesting, as read_jsonrpc_request allows.
    static constexpr std::size_t kMaxDepth = 127;

    enum class Found {
        /// The id member, readable and not null.
        kId,
        /// A well-formed object or array without an id (or with a null one): a notification.
        kNoId,
        /// No id can be read: the line is no object or array, its id is too long, unreadable or
        /// given twice, or (without an id) the line is not well formed.
        kUnreadable,
    };

    /// Scans the next piece of the line (the newline may come with the last one).
    void feed(std::string_view piece);
    /// What the whole line fed so far holds; the id when kId.
    Found finish(std::optional<JsonRpcId>& id) const;

  private:
    enum class Phase : std::uint8_t { kKey, kKeyText, kColon, kValue, kAfterValue };
    void byte(char c);
    void open_container(bool array);
    void close_container(bool array);
    void top_level_value_ends();
    void top_level_key_ends();

    std::size_t depth_ = 0;
    std::bitset<kMaxDepth + 1> array_at_;  // the kind of each open level
    bool started_ = false, closed_ = false, broken_ = false;
    bool in_string_ = false, escape_ = false;
    // The top level: the member (object) or element (array) being read.
    Phase phase_ = Phase::kKey;
    std::size_t element_ = 0;
    std::string key_;
    bool key_long_ = false, key_is_id_ = false;
    bool capturing_ = false;
    std::string id_text_;
    bool id_seen_ = false, id_twice_ = false, id_long_ = false;
};

/// A response line as the writer takes it: its text without the final newline, and what the making
/// of the line holds reserved (a batch's memory, which its answer is written under), given back
/// once the line has been written.
struct ResponseLine {
    std::string text;
    std::shared_ptr<const void> held;

    ResponseLine(std::string line = {},
                 std::shared_ptr<const void> reserved = nullptr)  // NOLINT(google-explicit-constructor)
        : text(std::move(line)), held(std::move(reserved)) {}
    ResponseLine(const char* line) : text(line) {}  // NOLINT(google-explicit-constructor)
    /// The text alone, for a receiver that reads lines.
    operator std::string() && { return std::move(text); }  // NOLINT(google-explicit-constructor)
    friend bool operator==(const ResponseLine& line, std::string_view text) { return line.text == text; }
};

/// The head that every response line starts with: {"jsonrpc":"2.0","id": and the id as the
/// request wrote it (null when absent).
void append_response_head(std::string& out, const std::optional<JsonRpcId>& id);

/// Compact text without white space: "jsonrpc" ("2.0"), "id" (null when absent), then
/// "result" or "error" ({"code":…,"message":…}); inner objects in ascending key order.
std::string serialize_jsonrpc_response(const JsonRpcResponse& response);

}  // namespace tarvex::server
