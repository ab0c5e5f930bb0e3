/*
 * Tests the tool dispatch behind mcp_call_tool and the information tools. The dispatch tests cover
 * exact-name lookup with its "Unknown tool" text, how tool_error_code maps an error text to a
 * JSON-RPC code, which argument check decides the message when several fail, and that arguments
 * which pass reach the tool body. The information tests cover recommend_decoder's choices, the
 * fixed contents of get_decoder_info and get_server_env, and backend_health_json built from a
 * warm-up snapshot. The last test clears and counts the decoder cache. Several tests share process
 * state (environment variables, the decoder cache, warmup_state()), so each restores or empties
 * what it touched.
 */
#include "server/tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/json_cursor.h"
#include "gpu/cuda_runtime.h"
#include "server/info_tools.h"
#include "server/mcp_server.h"
#include "server/time_budget.h"
#include "server/warmup.h"

namespace tarvex::server {
namespace {

// Parses `arguments` with read_json and takes the value, so the text must be valid JSON. It
// returns "no error" for a successful call, which makes a test that expects an error text fail
// with a readable value.
std::string call_error(std::string_view tool, std::string_view arguments) {
    auto r = mcp_call_tool(tool, read_json(arguments).take());
    return r.ok() ? std::string("no error") : r.error();
}

// Names match exactly: a capital letter or a leading space misses, and the name is echoed
// unchanged, so an empty name leaves a trailing space after the colon. The cases show that
// tool_error_code gives kMethodNotFound only when the text begins with "Unknown tool". A cut-short
// prefix or the phrase appearing later in the text maps to kInvalidParams.
TEST(ToolDispatch, ExactNamesAndErrorCodes) {
    EXPECT_EQ(call_error("", "null"), "Unknown tool: ");
    EXPECT_EQ(call_error("Decode_syndrome", "{}"), "Unknown tool: Decode_syndrome");
    EXPECT_EQ(call_error(" decode_syndrome", "{}"), "Unknown tool:  decode_syndrome");
    EXPECT_EQ(tool_error_code("Unknown tool"), kMethodNotFound);
    EXPECT_EQ(tool_error_code("Unknown tool: x"), kMethodNotFound);
    EXPECT_EQ(tool_error_code("Unknown too"), kInvalidParams);
    EXPECT_EQ(tool_error_code("Invalid params: Unknown tool"), kInvalidParams);
    EXPECT_EQ(tool_error_code("decode_syndrome: missing check_to_qubits"), kInvalidParams);
}

// Each case is built so that several checks could fail, and the expected text names the one that
// runs first. In the second case the syndrome length (2 against 1 check) wins over the bad
// decoder_type. In the third case the explicit n_qubits cap wins over the same length mismatch.
TEST(ToolDispatch, FirstFailingStepDecides) {
    struct Case {
        const char* tool;
        const char* arguments;
        const char* want;
    };
    // Other orders shown here: an all-space decoder_type counts as empty. batch_size given as the
    // string "1" counts as missing. Inferred n_qubits is the largest qubit index plus one: 5000000
    // gives 5000001, and 4294967295 gives 4294967296 with no 32-bit wrap. That inferred cap is
    // checked after decoder_type. For the blossom batch, 11 × 1000000 = 11000000 exceeds the
    // 10000000 product cap.
    const Case cases[] = {
        {"batch_decode", R"({"check_to_qubits":"x"})", "batch_decode: missing check_to_qubits"},
        {"decode_syndrome", R"({"check_to_qubits":[[0,1]],"syndrome":[1,0],"decoder_type":"nope"})",
         "Invalid params: syndrome length 2 != n_checks 1"},
        {"decode_syndrome", R"({"check_to_qubits":[[0,1]],"syndrome":[2,0],"n_qubits":2000000})",
         "decode_syndrome: n_qubits too large (2000000 > 1000000)"},
        {"decode_hyperedge", R"({"check_to_qubits":[[0,1]],"syndrome":[1],"decoder_type":"  "})",
         "Invalid params: decoder_type cannot be empty"},
        {"batch_decode", R"({"check_to_qubits":[[0]],"batch_size":0})", "Missing or invalid syndromes_flat"},
        {"batch_decode", R"({"check_to_qubits":[[0],[1],[2]],"syndromes_flat":[0,0,0,0,0],"batch_size":2})",
         "Invalid params: syndromes_flat length 5 != batch_size 2 * n_checks 3"},
        {"batch_decode", R"({"check_to_qubits":[[0]],"syndromes_flat":[0,3,2],"batch_size":3})",
         "Invalid params: syndromes_flat must be binary (0/1) \xE2\x80\x94 found value 3"},
        {"batch_decode", R"({"check_to_qubits":[[0]],"syndromes_flat":[0,1],"batch_size":2,"decoder_type":"x"})",
         "Invalid params: Unknown decoder_type 'x'. Valid: [\"unionfind\", \"fastunionfind\", \"blossom\", "
         "\"sparseblossom\", \"bposd\", \"cascade\", \"hybrid\", \"lookuptable\", \"slidingwindow\", \"streaming\", "
         "\"auto\", \"batchdecoder\", \"cpubatchdecoder\", \"cudabatchdecoder\", \"openclbatchdecoder\", "
         "\"neuralpredecoder\", \"gnnpredecoder\", \"beliefmatching\"]"},
        {"batch_decode_blossom", R"({"check_to_qubits":[[0]],"syndromes_flat":[0],"batch_size":"1"})",
         "batch_decode_blossom: missing batch_size"},
        {"decode_syndrome_cascade", R"({"check_to_qubits":[[0]]})",
         "decode_syndrome_cascade: missing or invalid syndrome"},
        {"benchmark_decoder", R"({"n_samples":5})", "benchmark_decoder: missing check_to_qubits"},
        {"benchmark_decoder", R"({"check_to_qubits":[[0]],"n_samples":1000001})",
         "benchmark_decoder: n_samples too large (1000001 > 1000000)"},
        // The request-size caps come after every other step.
        {"decode_syndrome", R"({"check_to_qubits":[[0,5000000]],"syndrome":[1],"decoder_type":"nope"})",
         "Invalid params: Unknown decoder_type 'nope'. Valid: [\"unionfind\", \"fastunionfind\", \"blossom\", "
         "\"sparseblossom\", \"bposd\", \"cascade\", \"hybrid\", \"lookuptable\", \"slidingwindow\", \"streaming\", "
         "\"auto\", \"batchdecoder\", \"cpubatchdecoder\", \"cudabatchdecoder\", \"openclbatchdecoder\", "
         "\"neuralpredecoder\", \"gnnpredecoder\", \"beliefmatching\"]"},
        {"decode_syndrome", R"({"check_to_qubits":[[0,5000000]],"syndrome":[1]})",
         "decode_syndrome: inferred n_qubits too large (5000001 > 1000000)"},
        {"decode_syndrome_blossom", R"({"check_to_qubits":[[4294967295]],"syndrome":[0]})",
         "decode_syndrome_blossom: inferred n_qubits too large (4294967296 > 1000000)"},
        {"batch_decode_blossom",
         R"({"check_to_qubits":[[0]],"syndromes_flat":[0,0,0,0,0,0,0,0,0,0,0],"batch_size":11,"n_qubits":1000000})",
         "batch_decode_blossom: batch_size * n_qubits too large (11000000 > 10000000)"},
    };
    // The streamed tool and argument text identify a failing case, because the loop itself has a
    // single line.
    for (const Case& c : cases) EXPECT_EQ(call_error(c.tool, c.arguments), c.want) << c.tool << " " << c.arguments;
}

TEST(ToolDispatch, ArgumentsThatPassReachTheToolBody) {
    // No argument error: the outcome is the tool's own (a result, or an error of its body).
    const auto reaches_body = [](std::string_view tool, std::string_view arguments) {
        // An argument error is recognised only by its text, that is "Invalid params" or "missing",
        // so an error from the tool body still counts as reaching it.
        auto r = mcp_call_tool(tool, read_json(arguments).take());
        return r.ok() || (r.error().find("Invalid params") == std::string::npos &&
                          r.error().find("missing") == std::string::npos);
    };
    // A value of 7 in syndromes_flat passes the blossom batch's argument checks, although
    // batch_decode rejects a non-binary value in the case table above.
    EXPECT_TRUE(
        reaches_body("batch_decode_blossom", R"({"check_to_qubits":[[0]],"syndromes_flat":[0,7],"batch_size":2})"));
    EXPECT_TRUE(reaches_body(
        "batch_decode", R"({"check_to_qubits":[[0]],"syndromes_flat":[1],"batch_size":1,"decoder_type":"hybrid"})"));
    // A negative max_accept_weight is not an argument error for the cascade tool.
    EXPECT_TRUE(
        reaches_body("decode_syndrome_cascade", R"({"check_to_qubits":[[0]],"syndrome":[1],"max_accept_weight":-1})"));
    // benchmark_decoder accepts n_samples as a string, a negative seed and a non-numeric
    // phys_error without an argument error.
    EXPECT_TRUE(
        reaches_body("benchmark_decoder", R"({"check_to_qubits":[[0]],"n_samples":"100","seed":-1,"phys_error":"x"})"));
}

// code_family containing "qldpc" or "hyperedge" in any case gives BPOSD, even with priority
// "latency". Priority "latency" or "speed" gives FastUnionFind whatever the distance, but
// "Latency" is matched by case and falls back to Blossom. Distance 6 gives SparseBlossom, while
// 7.0 gives Blossom. Null arguments behave like {}.
TEST(InfoTools, RecommendDecoder) {
    struct Case {
        const char* arguments;
        const char* decoder;
    };
    const Case cases[] = {
        {"{}", "Blossom"},
        {"null", "Blossom"},
        {R"({"code_family":"my QLDPC code"})", "BPOSD"},
        {R"({"code_family":"HyperEdge"})", "BPOSD"},
        {R"({"code_family":"qldpc","priority":"latency"})", "BPOSD"},
        {R"({"priority":"latency"})", "FastUnionFind"},
        {R"({"priority":"speed","distance":99})", "FastUnionFind"},
        {R"({"priority":"Latency"})", "Blossom"},
        {R"({"distance":6})", "SparseBlossom"},
        {R"({"distance":7.0})", "Blossom"},
    };
    for (const Case& c : cases) {
        const Json got = mcp_call_tool("recommend_decoder", read_json(c.arguments).take()).take();
        EXPECT_EQ(got["recommended_decoder"], c.decoder) << c.arguments;
    }
    // With no arguments the defaults are echoed back (surface, distance 5, accuracy) beside the
    // choice and its reason.
    const Json plain = mcp_call_tool("recommend_decoder", Json()).take();
    EXPECT_EQ(plain, read_json(R"({"code_family":"surface","distance":5,"priority":"accuracy",)"
                               R"("reason":"Graphlike code optimized for selected distance and priority",)"
                               R"("recommended_decoder":"Blossom"})")
                         .take());
    // code_family is echoed as given, not lower-cased.
    const Json qldpc = mcp_call_tool("recommend_decoder", read_json(R"({"code_family":"QLDPC"})").take()).take();
    EXPECT_EQ(qldpc["code_family"], "QLDPC");
    EXPECT_EQ(qldpc["reason"], "Hyperedge/qLDPC code requires matrix-based BP-OSD");
}

// The environment is process-wide, so the three variables are unset first to read the defaults. A
// non-numeric TARVEX_BLOSSOM_K_MULT is shown verbatim, while a value that is not valid text falls
// back to the default.
TEST(InfoTools, DecoderInfoAndServerEnv) {
    const Json info = mcp_call_tool("get_decoder_info", Json()).take();
    EXPECT_EQ(info["version"], "1.0.0");
    EXPECT_EQ(info["decoder_types"].size(), 13u);
    EXPECT_EQ(info["decoder_types"][12], "AutoDecoder");
    EXPECT_EQ(info["capabilities"].size(), 10u);
    EXPECT_EQ(info["capabilities"][5], "grpc");

    ::unsetenv("TARVEX_SILENT");
    ::unsetenv("TARVEX_DEBUG");
    ::unsetenv("TARVEX_BLOSSOM_K_MULT");
    EXPECT_EQ(mcp_call_tool("get_server_env", Json()).take(),
              read_json(R"({"PACKAGE_VERSION":"1.0.0","TARVEX_BLOSSOM_K_MULT":"2.0","TARVEX_DEBUG":"0",)"
                        R"("TARVEX_SILENT":"0"})")
                  .take());
    ::setenv("TARVEX_BLOSSOM_K_MULT", "not a number", 1);
    ::setenv("TARVEX_DEBUG", "\xFF", 1);  // not valid text: the default is shown
    const Json env = mcp_call_tool("get_server_env", Json()).take();
    EXPECT_EQ(env["TARVEX_BLOSSOM_K_MULT"], "not a number");
    EXPECT_EQ(env["TARVEX_DEBUG"], "0");
    ::unsetenv("TARVEX_BLOSSOM_K_MULT");
    ::unsetenv("TARVEX_DEBUG");
}

TEST(InfoTools, BackendHealthObject) {
    const Json cold = backend_health_json(false, WarmupSnapshot{});
    EXPECT_EQ(cold["status"], "healthy");
    EXPECT_EQ(cold["prewarmed"], false);
    EXPECT_EQ(cold["active_tier"], 6);
    ASSERT_EQ(cold["tiers"].size(), 7u);
    EXPECT_EQ(cold["tiers"][0], read_json(R"({"available":false,"name":"CUDA_BPOSD","probed":true,"tier":1})").take());
    EXPECT_EQ(cold["tiers"][1]["available"], false);
    EXPECT_TRUE(cold["tiers"][3]["warmup_latency_us"].is_null());
    EXPECT_EQ(cold["tiers"][6], read_json(R"({"available":true,"name":"PURE_PYTHON_FALLBACK","tier":7})").take());

    const WarmupSnapshot warm{true, {{"FAST_UNION_FIND", 1.5}, {"EXACT_BLOSSOM", 2.0}, {"BPOSD", 9.0}}};
    const Json hot = backend_health_json(true, warm);
    EXPECT_EQ(hot["active_tier"], 1);
    EXPECT_EQ(hot["tiers"][0]["available"], true);
    EXPECT_TRUE(hot["tiers"][3]["warmup_latency_us"].is_null());  // no SPARSE_BLOSSOM entry
    EXPECT_EQ(hot["tiers"][4]["warmup_latency_us"], 2.0);
    EXPECT_EQ(hot["tiers"][5]["warmup_latency_us"], 1.5);

    EXPECT_EQ(cache_cleared_json(3), read_json(R"({"cleared":true,"entries_cleared":3,)"
                                               R"("message":"Decoder factory cache successfully cleared."})")
                                         .take());
}

// The expected values follow the real GPU probe and warm-up record of this process, so the test
// passes with or without a GPU. The unknown argument "x" is ignored.
TEST(InfoTools, HealthProbesTheGpuAndClearingCounts) {
    const Json health = mcp_call_tool("get_backend_health", read_json(R"({"x":1})").take()).take();
    const bool gpu = cuda_available_probe();
    EXPECT_EQ(health["active_tier"], gpu ? 1 : 6);
    EXPECT_EQ(health["tiers"][0]["available"], gpu);
    EXPECT_EQ(health["prewarmed"], warmup_state().prewarmed());

    (void)mcp_call_tool("clear_decoder_cache", Json());
    (void)mcp_call_tool("decode_syndrome", read_json(R"({"check_to_qubits":[[0,1]],"syndrome":[1]})").take());
    EXPECT_EQ(mcp_call_tool("clear_decoder_cache", Json()).take()["entries_cleared"], 1);
    EXPECT_EQ(mcp_call_tool("clear_decoder_cache", Json()).take()["entries_cleared"], 0);
    // Waits for the budget threads before the test ends.
    wait_for_budget_threads();
}

}  // namespace
}  // namespace tarvex::server
