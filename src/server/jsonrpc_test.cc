/*
 * Exercises the JSON-RPC request reader, the id echo, the streaming RequestIdScan and the response
 * writer against exact expected texts. Each reader case runs with params kept and with params
 * dropped, and the two readings must give the same fault or the same id. The scan is fed a line
 * whole and again a byte at a time, so that its state has to carry across pieces. Response cases
 * pin the fixed head, the null id and the ascending order of inner members.
 */
#include "server/jsonrpc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_cursor.h"

namespace tarvex::server {
namespace {

// The reader's fault text, or "no fault" when the line reads, so that a case compares a single
// string.
std::string fault(std::string_view line, bool keep_params = true) {
    auto r = read_jsonrpc_request(line, keep_params);
    return r.ok() ? std::string("no fault") : r.error();
}

TEST(JsonRpcRequest, ObjectAndArrayForms) {
    // A "jsonrpc" of "1.0" is accepted because the field is never compared; an unknown member such
    // as "extra" is skipped even when it nests, and no "params" leaves the optional empty.
    auto obj = read_jsonrpc_request("{\"jsonrpc\":\"1.0\",\"id\":7,\"method\":\"ping\",\"extra\":[1,{\"x\":2}]}\n");
    ASSERT_TRUE(obj.ok()) << obj.error();
    EXPECT_EQ(obj.value().jsonrpc, "1.0");
    EXPECT_EQ(obj.value().id, JsonRpcId{"7"});
    EXPECT_EQ(obj.value().method, "ping");
    EXPECT_FALSE(obj.value().params);

    // Null id and params read as absent, and members may come in any order.
    auto nulls = read_jsonrpc_request(R"({"id":null,"params":null,"method":"m","jsonrpc":"2.0"})");
    ASSERT_TRUE(nulls.ok());
    EXPECT_FALSE(nulls.value().id);
    EXPECT_FALSE(nulls.value().params);

    // The three-element array form: version, id, method, with no params.
    auto three = read_jsonrpc_request("[\"2.0\",7,\"ping\"]\n");
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(three.value().id, JsonRpcId{"7"});
    EXPECT_FALSE(three.value().params);

    // White space around the value is allowed, a null id stays absent and the fourth element
    // becomes params.
    auto four = read_jsonrpc_request(R"( ["2.0", null, "tools/call", {"name":"x"}] )");
    ASSERT_TRUE(four.ok());
    EXPECT_FALSE(four.value().id);
    EXPECT_EQ(four.value().params, Json({{"name", "x"}}));

    // Keys are matched after their escapes are read.
    EXPECT_TRUE(read_jsonrpc_request(R"({"j\u0073onrpc":"2.0","method":"ping"})").ok());
}

TEST(JsonRpcRequest, FaultTexts) {
    struct Case {
        std::string line, want;
    };
    // Columns count to the byte where the fault is found: in the first case,
    // `{"jsonrpc":"2.0","id":1}` is 24 bytes, so the closing brace at column 24 is where "method"
    // is found missing. In the last case the 42-byte prefix plus 127 brackets puts the fault at
    // column 169, the bracket that opens level 128, one more than the 127 allowed.
    const Case cases[] = {
        {"{\"jsonrpc\":\"2.0\",\"id\":1}\n", "missing field `method` at line 1 column 24"},
        {"{\"method\":\"ping\"}", "missing field `jsonrpc` at line 1 column 17"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"id\":2,\"method\":\"ping\"}", "duplicate field `id` at line 1 column 28"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"a\",\"method\":\"b\"}", "duplicate field `method` at line 1 column 38"},
        {"{\"jsonrpc\":5,\"method\":\"ping\"}", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {"{\"jsonrpc\":-3,\"method\":\"ping\"}", "invalid type: integer `-3`, expected a string at line 1 column 13"},
        {"{\"jsonrpc\":\"2.0\",\"method\":1.5}",
         "invalid type: floating point `1.5`, expected a string at line 1 column 29"},
        {"{\"jsonrpc\":\"2.0\",\"method\":-1e400}",
         "invalid type: floating point `-1e400`, expected a string at line 1 column 32"},
        {"{\"jsonrpc\":\"2.0\",\"method\":true}",
         "invalid type: boolean `true`, expected a string at line 1 column 30"},
        {"{\"jsonrpc\":\"2.0\",\"method\":null}", "invalid type: null, expected a string at line 1 column 30"},
        {"{\"jsonrpc\":\"2.0\",\"method\":[1]}", "invalid type: sequence, expected a string at line 1 column 26"},
        {"{\"jsonrpc\":\"2.0\",\"method\":{}}", "invalid type: map, expected a string at line 1 column 26"},
        {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]",
         "invalid type: map, expected a string at line 1 column 1"},
        {"\"ping\"\n", "invalid type: string \"ping\", expected struct JsonRpcRequest at line 1 column 6"},
        {"42", "invalid type: integer `42`, expected struct JsonRpcRequest at line 1 column 2"},
        {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
        {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
        {"[\"2.0\"]", "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 column 7"},
        {"[\"2.0\",1]", "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
        {"[\"2.0\",1,\"ping\",null,5]", "trailing characters at line 1 column 22"},
        {"[\"2.0\",1,\"ping\",null,]", "trailing comma at line 1 column 22"},
        {"[\"2.0\",1,\"ping\",null", "EOF while parsing a list at line 1 column 20"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\"} x", "trailing characters at line 1 column 35"},
        {"{\"jsonrpc\":\"2.0\"\n", "EOF while parsing an object at line 2 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":" + std::string(127, '[') + "}",
         "recursion limit exceeded at line 1 column 169"},
    };
    // Reading without params must still check them, so every fault is found in both modes.
    for (const Case& c : cases) {
        EXPECT_EQ(fault(c.line), c.want) << c.line;
        // The reading that keeps no params (a refused request's) finds the same fault.
        EXPECT_EQ(fault(c.line, false), c.want) << c.line;
    }
}

TEST(JsonRpcRequest, IdsAreEchoedAsWrittenWithSortedMembers) {
    struct Case {
        std::string id, echo;
    };
    const Case cases[] = {
        {"18446744073709551616", "18446744073709551616"},
        {"-99999999999999999999", "-99999999999999999999"},
        {"1.50", "1.50"},
        {"1E5", "1E5"},
        {"1e400", "1e400"},
        {"-1E+999", "-1E+999"},
        {"[1e400,{\"b\":2e308,\"a\":0}]", "[1e400,{\"a\":0,\"b\":2e308}]"},
        {"-0", "-0"},
        {"7", "7"},
        {"\"a\\u0041\\n\"", "\"aA\\n\""},
        {"true", "true"},
        {"{ \"z\" : 1 , \"a\" : [ 2.50 , -1 , {} , [] ] }", "{\"a\":[2.50,-1,{},[]],\"z\":1}"},
        {"{\"k\":1,\"k\":20000000000000000000}", "{\"k\":20000000000000000000}"},
    };
    for (const Case& c : cases) {
        // Each id is tried in the object form, which has no params, and in the array form, which
        // has params, so params are expected only for the array form with keep_params.
        for (const std::string& line : {"{\"jsonrpc\":\"2.0\",\"id\":" + c.id + ",\"method\":\"ping\"}\n",
                                        "[\"2.0\"," + c.id + ",\"ping\",{\"big\":[1,2,3]}]"}) {
            for (const bool keep_params : {true, false}) {
                auto r = read_jsonrpc_request(line, keep_params);
                ASSERT_TRUE(r.ok()) << line << r.error();
                ASSERT_TRUE(r.value().id) << line;
                EXPECT_EQ(r.value().id->text, c.echo) << line;
                EXPECT_EQ(r.value().params.has_value(), keep_params && line.front() == '[') << line;
            }
        }
    }
    // JsonRpcId::of sorts the members of a tree it is given and keeps 1.0 as written.
    EXPECT_EQ(JsonRpcId::of(read_json("{\"b\":[1.0],\"a\":null}").take()).text, "{\"a\":null,\"b\":[1.0]}");
    // A number beyond the double range elsewhere in the line is read like any other.
    auto r = read_jsonrpc_request(R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"n":1e400}})");
    ASSERT_TRUE(r.ok()) << r.error();
    // A number beyond the double range inside params keeps its text, which json_number_text gives
    // back.
    EXPECT_EQ(json_number_text((*r.value().params)["n"]), std::optional<std::string_view>("1e400"));
}

// 126 brackets inside the request object make 127 levels, the deepest the reader takes.
TEST(JsonRpcRequest, NestingCountsTheRequestItself) {
    const std::string ok =
        "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_TRUE(read_jsonrpc_request(ok).ok());
}

/// What a scan of `line` finds, fed whole and fed a byte at a time (the two must agree): the id's
/// text, "no id" or "unreadable".
std::string scanned(const std::string& line) {
    // Turns the scan's outcome into a text to compare: the id's text, "no id" or "unreadable".
    const auto outcome = [](const RequestIdScan& scan) {
        std::optional<JsonRpcId> id;
        switch (scan.finish(id)) {
            case RequestIdScan::Found::kId:
                return id->text;
            case RequestIdScan::Found::kNoId:
                return std::string("no id");
            case RequestIdScan::Found::kUnreadable:
                break;
        }
        return std::string("unreadable");
    };
    // The scan fed whole and the scan fed one byte per call must reach the same outcome, which
    // checks that string, escape and key state carry across piece boundaries.
    RequestIdScan whole, bytes;
    whole.feed(line);
    for (const char c : line) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(outcome(whole), outcome(bytes)) << line;
    return outcome(whole);
}

TEST(RequestIdScan, FindsTheTopLevelIdAsTheReaderWouldEchoIt) {
    // 3000 bytes of padding inside params make a long line whose id stands before it.
    const std::string pad(3000, 'x');
    // The cases check that an id inside params or nested deeper is ignored, that an escaped key
    // still matches "id", that an id read before the line breaks still counts, and that a quoted
    // id of 4096 letters (4098 bytes of text) is over kMaxIdBytes.
    const std::vector<std::pair<std::string, std::string>> cases{
        // The id wherever it stands among the members, as the reader echoes it.
        {R"({"jsonrpc":"2.0","id":1,"method":"decode","params":{"pad":")" + pad + "\"}}\n", "1"},
        {R"({"params":{"id":5,"x":[1,2,{"id":3}],"s":"}]\"{\\"},"id":"a\u0062c"}   )"
         "\n",
         R"("abc")"},
        {R"({"\u0069d":7,"method":"m"})", "7"},
        {R"({"id":{"z":1,"a":[2.5,-1]},"method":"m"})", R"({"a":[2.5,-1],"z":1})"},
        {R"({"id":18446744073709551616})", "18446744073709551616"},
        {R"({"id":-1.50e+3})", "-1.50e+3"},
        {R"(["2.0",9,"ping",{"id":1}])", "9"},
        // An id read before the line goes wrong still answers it.
        {R"({"id":4,"params":[1,2)", "4"},
        {R"({"id":4} trailing)", "4"},
        // Notifications: a whole object or array without an id, or with a null one.
        {R"({"jsonrpc":"2.0","method":"x","params":{"id":1}})"
         "\n",
         "no id"},
        {R"({"id":null,"method":"x"})", "no id"},
        {R"(["2.0",null,"x"])", "no id"},
        {"{}", "no id"},
        // No id can be read.
        {R"({"id":1,"id":2})", "unreadable"},
        {R"({"id":tru,"method":"x"})", "unreadable"},
        {"{\"id\":\"" + std::string(RequestIdScan::kMaxIdBytes, 'y') + "\"}", "unreadable"},
        {R"({"id":[1,2)", "unreadable"},
        {R"({"method":"x","params":[)", "unreadable"},
        {R"({"method":"x","params":[}})", "unreadable"},
        {R"({"method":"x"} trailing)", "unreadable"},
        {R"({"method":"x",})", "unreadable"},
        {R"({"method" "x"})", "unreadable"},
        {"  \"id\"", "unreadable"},
        {"12", "unreadable"},
        {"", "unreadable"},
        {std::string(RequestIdScan::kMaxDepth + 1, '[') + std::string(RequestIdScan::kMaxDepth + 1, ']'), "unreadable"},
    };
    // Only the first 80 bytes of a line go into a failure message. The check after the loop opens
    // 126 brackets inside the array, 127 levels in all, and closes them with 127, while the last
    // case above opens 128 levels and is refused.
    for (const auto& [line, want] : cases) EXPECT_EQ(scanned(line), want) << line.substr(0, 80);
    // The deepest nesting the reader takes is scanned too.
    EXPECT_EQ(scanned("[\"2.0\",3," + std::string(RequestIdScan::kMaxDepth - 1, '[') +
                      std::string(RequestIdScan::kMaxDepth, ']')),
              "3");
}

// A result of an empty object is written as {} after the fixed head.
TEST(JsonRpcResponse, CompactWithFixedHeadAndSortedInnerObjects) {
    JsonRpcResponse ok;
    ok.id = JsonRpcId{"7"};
    ok.result = Json::object();
    EXPECT_EQ(serialize_jsonrpc_response(ok), R"({"jsonrpc":"2.0","id":7,"result":{}})");

    // A response without an id writes "id":null, and the error object carries code then message.
    JsonRpcResponse busy;
    busy.error = JsonRpcError{-32603, "Server is busy; request queue is full"};
    EXPECT_EQ(
        serialize_jsonrpc_response(busy),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Server is busy; request queue is full"}})");

    JsonRpcResponse nested;
    // An id read from a request keeps 1e2 and 1.0 as written and sorts its members, while
    // read_json sorts the result's nested members.
    nested.id = read_jsonrpc_request(R"({"jsonrpc":"2.0","method":"m","id":{"z":[1.0,-2,"a\nb"],"a":1e2}})").value().id;
    nested.result = read_json(R"({"b":{"d":1,"c":2},"a":true})").take();
    EXPECT_EQ(serialize_jsonrpc_response(nested),
              R"({"jsonrpc":"2.0","id":{"a":1e2,"z":[1.0,-2,"a\nb"]},"result":{"a":true,"b":{"c":2,"d":1}}})");
}

}  // namespace
}  // namespace tarvex::server
