/*
 * Reads one JSON-RPC request line, in object form or four-element array form, with JsonCursor. It
 * gives either a JsonRpcRequest or the text of the first JsonFault as an error. The id is kept as
 * compact echo text, with numbers copied verbatim and object keys sorted, so that responses can
 * repeat it. RequestIdScan is a byte-at-a-time scanner fed pieces of a line. It tracks depth,
 * string state and the top level's phase to capture the raw text of the top-level id, and finish
 * re-reads that text into an id, a notification, or unreadable. append_response_head and
 * serialize_jsonrpc_response write responses that start from that id text.
 */
#include "server/jsonrpc.h"

#include <array>
#include <functional>
#include <map>

#include "core/json_cursor.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace tarvex::server {
namespace {

// Named in the faults for a wrong top-level type and for an array form that is too short.
constexpr std::string_view kStructName = "struct JsonRpcRequest";

// The values index both kFieldNames and the seen flags, and their order is the element order of
// the array form.
enum Field { kJsonRpc = 0, kId = 1, kMethod = 2, kParams = 3 };
constexpr std::array<std::string_view, 4> kFieldNames{"jsonrpc", "id", "method", "params"};

/// A string member: any other value is described and refused where it ends.
std::string read_string_field(JsonCursor& cur) {
    const auto c = cur.peek_after_ws();
    if (c && *c == '"') {
        cur.bump();
        return cur.read_string_body();
    }
    // The fault names what was found, as in "invalid type: <found>, expected a string".
    const std::string found = cur.describe_value_at_cursor();
    cur.fail_here("invalid type: " + found + ", expected a string");
}

/// An optional member: null counts as absent.
std::optional<Json> read_optional_field(JsonCursor& cur) {
    Json v = cur.read_value();
    // A member given as null counts the same as a missing one.
    if (v.is_null()) return std::nullopt;
    return v;
}

/// Reads one value with the faults of JsonCursor::read_value, keeping nothing of it.
void skip_value(JsonCursor& cur) {
    // Containers are walked element by element, with the same container bracketing as the reading
    // paths, instead of being built; only scalars go through read_value, and their values are
    // dropped.
    const auto c = cur.peek_after_ws();
    if (c && *c == '[') {
        cur.enter_container();
        cur.bump();
        bool first = true;
        while (cur.next_array_element(first)) skip_value(cur);
        cur.finish_array();
        cur.leave_container();
    } else if (c && *c == '{') {
        cur.enter_container();
        cur.bump();
        bool first = true;
        while (cur.next_object_key(first)) {
            // Steps past the key's opening quote before reading its body.
            cur.bump();
            (void)cur.read_string_body();
            cur.expect_colon();
            skip_value(cur);
        }
        cur.finish_object();
        cur.leave_container();
    } else {
        (void)cur.read_value();
    }
}

/// Reads one value of `line` with the faults of JsonCursor::read_value and appends its compact
/// text to `out`: numbers as they stand in the line, strings re-escaped as the writers escape
/// them, object members in ascending key order (a key given twice keeps its last value).
void append_echo_text(JsonCursor& cur, std::string_view line, std::string& out) {
    const auto c = cur.peek_after_ws();
    if (c && *c == '[') {
        cur.enter_container();
        cur.bump();
        out += '[';
        bool first = true;
        while (cur.next_array_element(first)) {
            append_echo_text(cur, line, out);
            // A comma follows every element, and the last one is removed after the loop: [1, 2]
            // becomes [1,2]. An empty array leaves '[' as the last byte, so nothing is removed.
            out += ',';
        }
        if (out.back() == ',') out.pop_back();
        out += ']';
        cur.finish_array();
        cur.leave_container();
    } else if (c && *c == '{') {
        cur.enter_container();
        cur.bump();
        // The sorted map orders the members, and insert_or_assign keeps the last duplicate:
        // {"b":1,"a":2,"a":3} echoes as {"a":3,"b":1}.
        std::map<std::string, std::string, std::less<>> members;
        bool first = true;
        while (cur.next_object_key(first)) {
            cur.bump();
            std::string key = cur.read_string_body();
            cur.expect_colon();
            std::string member;
            append_echo_text(cur, line, member);
            members.insert_or_assign(std::move(key), std::move(member));
        }
        cur.finish_object();
        cur.leave_container();
        out += '{';
        for (const auto& [key, member] : members) {
            append_json_string(out, key);
            out += ':';
            out += member;
            out += ',';
        }
        // An empty object ends in '{', so no comma is removed.
        if (out.back() == ',') out.pop_back();
        out += '}';
    } else {
        const std::size_t start = cur.pos();
        const Json v = cur.read_value();
        // Number text is copied from the line's own bytes, so 1.0 stays "1.0" and long integers
        // keep every digit; other scalars are rewritten compactly.
        if (v.is_number() || json_number_text(v)) {
            out += line.substr(start, cur.pos() - start);
        } else {
            write_json_compact(out, v);
        }
    }
}

/// The `id` member: absent when null.
std::optional<JsonRpcId> read_id_field(JsonCursor& cur, std::string_view line) {
    JsonRpcId id;
    append_echo_text(cur, line, id.text);
    // An id written as null is treated as absent.
    if (id.text == "null") return std::nullopt;
    return id;
}

/// The `params` member: absent when null; read but not kept without `keep`.
std::optional<Json> read_params_field(JsonCursor& cur, bool keep) {
    if (keep) return read_optional_field(cur);
    // Without `keep`, params are still checked for faults but are dropped.
    skip_value(cur);
    return std::nullopt;
}

JsonRpcRequest read_object_form(JsonCursor& cur, std::string_view line, bool keep_params) {
    cur.enter_container();
    cur.bump();
    JsonRpcRequest req;
    // Only the four known fields are tracked, so members with other names may repeat freely.
    std::array<bool, 4> seen{};
    bool first = true;
    while (cur.next_object_key(first)) {
        cur.bump();
        const std::string key = cur.read_string_body();
        int field = -1;
        for (int f = 0; f < 4; ++f)
            if (key == kFieldNames[f]) field = f;
        // A repeated known field fails before its value is read.
        if (field >= 0 && seen[field]) cur.fail_here("duplicate field `" + key + "`");
        cur.expect_colon();
        switch (field) {
            case kJsonRpc:
                req.jsonrpc = read_string_field(cur);
                break;
            case kId:
                req.id = read_id_field(cur, line);
                break;
            case kMethod:
                req.method = read_string_field(cur);
                break;
            case kParams:
                req.params = read_params_field(cur, keep_params);
                break;
            default:
                (void)cur.read_value();  // members of other names are read and ignored
        }
        if (field >= 0) seen[field] = true;
    }
    cur.finish_object();
    cur.leave_container();
    // Only jsonrpc and method are required; id and params may be missing.
    for (const int required : {kJsonRpc, kMethod}) {
        if (!seen[required]) cur.fail_here("missing field `" + std::string(kFieldNames[required]) + "`");
    }
    return req;
}

JsonRpcRequest read_array_form(JsonCursor& cur, std::string_view line, bool keep_params) {
    cur.enter_container();
    cur.bump();
    JsonRpcRequest req;
    bool first = true;
    std::size_t count = 0;
    // Fails with the number of elements read so far when the array ends early: ["2.0",1] fails
    // with "invalid length 2, expected struct JsonRpcRequest with 4 elements".
    const auto next = [&] {
        if (cur.next_array_element(first)) return true;
        cur.finish_array();
        cur.fail_here("invalid length " + std::to_string(count) + ", expected " + std::string(kStructName) +
                      " with 4 elements");
    };
    next();
    req.jsonrpc = read_string_field(cur);
    ++count;
    next();
    req.id = read_id_field(cur, line);
    ++count;
    next();
    req.method = read_string_field(cur);
    ++count;
    // The fourth element, params, may be left out without a fault.
    if (cur.next_array_element(first)) req.params = read_params_field(cur, keep_params);
    cur.finish_array();
    cur.leave_container();
    return req;
}

}  // namespace

JsonRpcId JsonRpcId::of(const Json& value) {
    JsonRpcId id;
    // The id text comes from the compact writer here, not from source bytes.
    write_json_compact(id.text, value);
    return id;
}

Result<JsonRpcRequest> read_jsonrpc_request(std::string_view line, bool keep_params, std::size_t watch_every,
                                            std::function<void()> watch) {
    JsonCursor cur(line);
    cur.pack_arrays();
    // The callback is installed only when one is given.
    if (watch) cur.watch(watch_every, std::move(watch));
    try {
        JsonRpcRequest req;
        const auto c = cur.peek_after_ws();
        if (c && *c == '{') {
            req = read_object_form(cur, line, keep_params);
        } else if (c && *c == '[') {
            req = read_array_form(cur, line, keep_params);
        } else {
            const std::string found = cur.describe_value_at_cursor();
            cur.fail_here("invalid type: " + found + ", expected " + std::string(kStructName));
        }
        // Anything but whitespace after the request is a fault.
        if (cur.peek_after_ws()) cur.fail_at_peek("trailing characters");
        return req;
    } catch (const JsonFault& fault) {
        // Every read fault ends here, and the fault's text becomes the error.
        return Error{fault.text()};
    }
}

namespace {

/// Most bytes of a top-level key the scan keeps: enough for "id" however it is escaped.
constexpr std::size_t kMaxKeyBytes = 32;

bool json_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// Whether the body of a key string (without its quotes, escapes as written) reads as "id".
bool key_reads_as_id(std::string_view body) {
    std::string quoted = "\"";
    quoted += replace_invalid_utf8(body);
    quoted += '"';
    JsonCursor cur(quoted);
    try {
        cur.bump();
        // The body must unescape to exactly "id", with nothing left after its closing quote.
        return cur.read_string_body() == "id" && !cur.peek_after_ws();
    } catch (const JsonFault&) {
        return false;
    }
}

}  // namespace

void RequestIdScan::feed(std::string_view piece) {
    for (const char c : piece) {
        // Once the line is judged broken, every later byte is ignored.
        if (broken_) return;
        byte(c);
    }
}

void RequestIdScan::byte(char c) {
    // Taken before this byte can change the depth.
    const bool top = depth_ == 1;
    if (in_string_) {
        // The byte after a backslash never ends the string.
        if (escape_) {
            escape_ = false;
        } else if (c == '\\') {
            escape_ = true;
        } else if (c == '"') {
            in_string_ = false;
            // The closing quote of a top-level key is not stored with the key.
            if (top && phase_ == Phase::kKeyText) {
                top_level_key_ends();
                return;
            }
        }
        if (top && phase_ == Phase::kKeyText) {
            // Only the first kMaxKeyBytes bytes of a key are stored; a longer key just sets
            // key_long_.
            if (key_.size() < kMaxKeyBytes) {
                key_ += c;
            } else {
                key_long_ = true;
            }
            return;
        }
    } else if (!json_white_space(c)) {
        if (!started_) {
            // After leading whitespace, the line must open with an object or an array.
            if (c != '{' && c != '[') {
                broken_ = true;
                return;
            }
            started_ = true;
            open_container(c == '[');
            return;
        }
        // Any byte after the outer container closes breaks the line.
        if (closed_) {
            broken_ = true;  // trailing characters
            return;
        }
        // The kind of container the byte is in, read at the current depth.
        const bool array = array_at_[depth_];
        if (top) {
            // The top level's own punctuation, never part of a member's value.
            if (c == ',' || c == '}' || c == ']') {
                // A top-level comma or closing bracket ends the member's value, which stops
                // capturing the id.
                if (phase_ == Phase::kAfterValue) top_level_value_ends();
                if (c == ',') {
                    // A comma with no value before it, as in {, or [1,,2], breaks the line.
                    if (phase_ != Phase::kAfterValue) {
                        broken_ = true;
                        return;
                    }
                    phase_ = array ? Phase::kValue : Phase::kKey;
                    ++element_;
                    return;
                }
                // Closing is allowed after a value or for an empty container: {} and [] pass,
                // while {"a":} and [1,] break.
                if (phase_ != Phase::kAfterValue &&
                    !(element_ == 0 && phase_ == (array ? Phase::kValue : Phase::kKey))) {
                    broken_ = true;  // a member cut short, or a trailing comma
                    return;
                }
                close_container(c == ']');
                return;
            }
            // Object keys at the top level must be strings.
            if (!array && phase_ == Phase::kKey) {
                if (c != '"') {
                    broken_ = true;
                    return;
                }
                in_string_ = true;
                phase_ = Phase::kKeyText;
                key_.clear();
                key_long_ = false;
                return;
            }
            if (phase_ == Phase::kColon) {
                if (c == ':') {
                    phase_ = Phase::kValue;
                } else {
                    broken_ = true;
                }
                return;
            }
            if (phase_ == Phase::kValue) {
                // A member's value (an element's) begins: the id's is kept.
                phase_ = Phase::kAfterValue;
                // In the array form the id is element 1, after jsonrpc; in the object form it is
                // the member whose key read as id.
                if (array ? element_ == 1 : key_is_id_) {
                    // A second id marks the line unreadable at finish.
                    id_twice_ = id_twice_ || id_seen_;
                    id_seen_ = true;
                    // This first byte of the value falls through to be appended at the end of the
                    // function.
                    capturing_ = true;
                    id_text_.clear();
                }
            }
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            // The bracket is appended here because the return skips the common append below.
            if (capturing_) id_text_ += c;
            open_container(c == '[');
            return;
        } else if (c == '}' || c == ']') {
            // A close that does not match the open container breaks the line.
            if (array != (c == ']')) {
                broken_ = true;
                return;
            }
            if (capturing_) id_text_ += c;
            close_container(c == ']');
            return;
        }
    }
    if (capturing_) {
        // Past kMaxIdBytes the id text stops growing and is marked too long.
        if (id_text_.size() < kMaxIdBytes) {
            id_text_ += c;
        } else {
            id_long_ = true;
        }
    }
}

void RequestIdScan::open_container(bool array) {
    // Depth is capped at kMaxDepth.
    if (depth_ == kMaxDepth) {
        broken_ = true;  // as the reader's recursion limit
        return;
    }
    ++depth_;
    array_at_[depth_] = array;
    if (depth_ == 1) phase_ = array ? Phase::kValue : Phase::kKey;
}

void RequestIdScan::close_container(bool array) {
    if (depth_ == 0 || array_at_[depth_] != array) {
        broken_ = true;
        return;
    }
    // Returning to depth 0 marks the whole line closed.
    if (--depth_ == 0) closed_ = true;
}

void RequestIdScan::top_level_value_ends() { capturing_ = false; }

void RequestIdScan::top_level_key_ends() {
    // A long key is never the id, even if its first bytes spell it.
    key_is_id_ = !key_long_ && key_reads_as_id(key_);
    phase_ = Phase::kColon;
}

RequestIdScan::Found RequestIdScan::finish(std::optional<JsonRpcId>& id) const {
    id.reset();
    if (id_seen_) {
        // An id still being captured means the line ended before its value did.
        if (id_twice_ || id_long_ || capturing_) return Found::kUnreadable;
        // The captured text is read by read_id_field, the same echo reader the full parse uses for
        // the id.
        const std::string text = replace_invalid_utf8(id_text_);
        JsonCursor cur(text);
        try {
            id = read_id_field(cur, text);
            if (cur.peek_after_ws()) cur.fail_at_peek("trailing characters");
        } catch (const JsonFault&) {
            id.reset();
            return Found::kUnreadable;
        }
        // An id that reads as null falls through to the notification check.
        if (id) return Found::kId;
    }
    // No id, or a null one: a notification, if the line is a whole object or array.
    return started_ && closed_ && !broken_ ? Found::kNoId : Found::kUnreadable;
}

void append_response_head(std::string& out, const std::optional<JsonRpcId>& id) {
    // The head is left open, so the caller appends result or error and then the closing brace.
    out += "{\"jsonrpc\":\"2.0\",\"id\":";
    // An absent id is written as null.
    out += id ? std::string_view(id->text) : std::string_view("null");
}

std::string serialize_jsonrpc_response(const JsonRpcResponse& response) {
    std::string out;
    out.reserve(128);
    append_response_head(out, response.id);
    // Result and error are each written when present.
    if (response.result) {
        out += ",\"result\":";
        write_json_compact(out, *response.result);
    }
    if (response.error) {
        out += ",\"error\":{\"code\":";
        out += std::to_string(response.error->code);
        out += ",\"message\":";
        append_json_string(out, response.error->message);
        out += '}';
    }
    out += '}';
    return out;
}

}  // namespace tarvex::server
