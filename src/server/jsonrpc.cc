#include "server/jsonrpc.h"

#include <array>
#include <functional>
#include <map>

namespace tarvex::server {
namespace {

constexpr std::string_view kStructName = "struct JsonRpcRequest";

enum Field { kJsonRpc = 0, kId = 1, kMethod = 2, kParams = 3 };
constexpr std::array<std::string_view, 4> kFieldNames{"jsonrpc", "id", "method", "params"};

/// A string member: any other value is described and refused where it ends.
std::string read_string_field(JsonCursor& cur) {
    const auto c = cur.peek_after_ws();
    if (c && *c == '"') {
        cur.bump();
        return cur.read_string_body();
    }
    const std::string found = cur.describe_value_at_cursor();
    cur.fail_here("invalid type: " + found + ", expected a string");
}

/// An optional member: null counts as absent.
std::optional<Json> read_optional_field(JsonCursor& cur) {
    Json v = cur.read_value();
    if (v.is_null()) return std::nullopt;
    return v;
}

/// Reads one value with the faults of JsonCursor::read_value, keeping nothing of it.
void skip_value(JsonCursor& cur) {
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
            out += ',';
        }
        if (out.back() == ',') out.pop_back();
        out += ']';
        cur.finish_array();
        cur.leave_container();
    } else if (c && *c == '{') {
        cur.enter_container();
        cur.bump();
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
        if (out.back() == ',') out.pop_back();
        out += '}';
    } else {
        const std::size_t start = cur.pos();
        const Json v = cur.read_value();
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
    if (id.text == "null") return std::nullopt;
    return id;
}

/// The `params` member: absent when null; read but not kept without `keep`.
std::optional<Json> read_params_field(JsonCursor& cur, bool keep) {
    if (keep) return read_optional_field(cur);
    skip_value(cur);
    return std::nullopt;
}

JsonRpcRequest read_object_form(JsonCursor& cur, std::string_view line, bool keep_params) {
    cur.enter_container();
    cur.bump();
    JsonRpcRequest req;
    std::array<bool, 4> seen{};
    bool first = true;
    while (cur.next_object_key(first)) {
        cur.bump();
        const std::string key = cur.read_string_body();
        int field = -1;
        for (int f = 0; f < 4; ++f)
            if (key == kFieldNames[f]) field = f;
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
    if (cur.next_array_element(first)) req.params = read_params_field(cur, keep_params);
    cur.finish_array();
    cur.leave_container();
    return req;
}

}  // namespace

JsonRpcId JsonRpcId::of(const Json& value) {
    JsonRpcId id;
    write_json_compact(id.text, value);
    return id;
}

Result<JsonRpcRequest> read_jsonrpc_request(std::string_view line, bool keep_params) {
    JsonCursor cur(line);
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
        if (cur.peek_after_ws()) cur.fail_at_peek("trailing characters");
        return req;
    } catch (const JsonFault& fault) {
        return Error{fault.text()};
    }
}

void append_response_head(std::string& out, const std::optional<JsonRpcId>& id) {
    out += "{\"jsonrpc\":\"2.0\",\"id\":";
    out += id ? std::string_view(id->text) : std::string_view("null");
}

std::string serialize_jsonrpc_response(const JsonRpcResponse& response) {
    std::string out;
    out.reserve(128);
    append_response_head(out, response.id);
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
