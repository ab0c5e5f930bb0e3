/*
 * Runs the decoding tools through mcp_call_tool and checks the JSON fields each returns, the
 * decoder a request selects and the exact error text of refused requests. call parses the argument
 * text and runs a tool; on an error it fails the test and returns an empty Json, so later checks
 * keep running. call_error returns the error text, or "no error" when the call succeeds. Each test
 * starts from an empty decoder cache, so the first call of any request reports cache_hit false.
 * One test walks every decoder family through each tool that takes a decoder_type.
 */
#include "server/decode_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/json_cursor.h"
#include "core/unicode_case.h"
#include "server/decoder_factory.h"
#include "server/time_budget.h"
#include "server/tools.h"

namespace tarvex::server {
namespace {

// Upper-cases only the bytes 'a' to 'z' and leaves every other byte as it is, so "fastunionfind"
// becomes "FASTUNIONFIND". This shows that decoder_type is matched whatever its case.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

Json call(std::string_view tool, std::string_view arguments) {
    ToolOutcome r = mcp_call_tool(tool, read_json(arguments).take());
    if (!r.ok()) ADD_FAILURE() << tool << ": " << r.error();
    return r.ok() ? r.value() : Json();
}

// "no error" is returned on success so that an expected-message comparison still fails with
// readable output.
std::string call_error(std::string_view tool, std::string_view arguments) {
    ToolOutcome r = mcp_call_tool(tool, read_json(arguments).take());
    return r.ok() ? std::string("no error") : r.error();
}

class DecodeTools : public ::testing::Test {
  protected:
    // The cache is process-wide, so clearing it keeps earlier tests from turning a first call into
    // a hit.
    void SetUp() override { ASSERT_TRUE(decoder_cache_clear().ok()); }
    void TearDown() override { wait_for_budget_threads(); }
};

TEST_F(DecodeTools, DecodeSyndromeResultAndCacheHit) {
    // Check 0 covers qubits 0 and 1, and check 1 covers qubits 1 and 2. With syndrome [1,0],
    // flipping qubit 0 lights check 0 alone, so the correction is [1,0,0] with weight 1 and one
    // defect.
    const char* request = R"({"check_to_qubits":[[0,1],[1,2]],"syndrome":[1,0]})";
    Json first = call("decode_syndrome", request);
    EXPECT_EQ(first["decoder_used"], "UnionFind");
    EXPECT_EQ(first["backend_tier"], 4);
    EXPECT_EQ(first["n_checks"], 2);
    EXPECT_EQ(first["n_qubits"], 3);
    EXPECT_EQ(first["n_defects"], 1);
    EXPECT_EQ(first["correction"], Json::parse("[1,0,0]"));
    EXPECT_EQ(first["correction_weight"], 1);
    EXPECT_EQ(first["faithful"], true);
    EXPECT_EQ(first["cache_hit"], false);
    EXPECT_TRUE(first["elapsed_ms"].is_number_float());
    EXPECT_GE(first["elapsed_ms"].get<double>(), 0.0);
    EXPECT_FALSE(first.contains("prefilter_hits"));
    // The ten fields are correction, n_qubits, n_checks, decoder_used, backend_tier, elapsed_ms,
    // correction_weight, n_defects, faithful and cache_hit.
    EXPECT_EQ(first.size(), 10u);
    // The same request text finds the decoder built by the first call.
    EXPECT_EQ(call("decode_syndrome", request)["cache_hit"], true);

    Json zero = call("decode_hyperedge", R"({"check_to_qubits":[[0,1],[1,2]],"syndrome":[0,0]})");
    EXPECT_EQ(zero["decoder_used"], "BPOSD");
    EXPECT_EQ(zero["backend_tier"], 1);
    EXPECT_EQ(zero["n_defects"], 0);
    // decode_hyperedge has no hyperedge rule of its own.
    EXPECT_EQ(call_error("decode_hyperedge",
                         R"({"check_to_qubits":[[0,1],[0,2],[0,3]],"syndrome":[1,0,0],"decoder_type":"UnionFind"})"),
              "Invalid params: UnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 "
              "checks). Use Blossom, BeliefMatching, or BPOSD instead.");
}

TEST_F(DecodeTools, FixedDecoderTools) {
    Json blossom = call("decode_syndrome_blossom", R"({"check_to_qubits":[[0,1],[1,2]],"syndrome":[0,1]})");
    EXPECT_EQ(blossom["decoder_used"], "Blossom");
    EXPECT_EQ(blossom["backend_tier"], 2);
    EXPECT_EQ(blossom["cache_hit"], false);
    EXPECT_EQ(blossom["faithful"], true);

    // The %s slot takes the syndrome, so one template serves both cascade calls; the filled text
    // stays well under 128 bytes.
    const char* cascade_request = R"({"check_to_qubits":[[0,1],[1,2]],"syndrome":[%s]})";
    char text[128];
    std::snprintf(text, sizeof text, cascade_request, "1,1");
    Json hit = call("decode_syndrome_cascade", text);
    EXPECT_EQ(hit["decoder_used"], "HybridCascade");
    EXPECT_EQ(hit["backend_tier"], 3);
    // Syndrome [1,1] is answered by flipping qubit 1, and the cascade settles it exactly once,
    // either by its prefilter or by escalating. The two counters are the fields beyond the
    // single-syndrome ten, which gives 12.
    EXPECT_EQ(hit["prefilter_hits"].get<int>() + hit["escalations"].get<int>(), 1);
    EXPECT_EQ(hit.size(), 12u);
    std::snprintf(text, sizeof text, cascade_request, "0,0");
    Json zero = call("decode_syndrome_cascade", text);
    EXPECT_EQ(zero["prefilter_hits"], 0);
    EXPECT_EQ(zero["escalations"], 0);
    // A weight cap of 0 declines every non-zero correction: the second stage answers.
    Json capped =
        call("decode_syndrome_cascade", R"({"check_to_qubits":[[0,1],[1,2]],"syndrome":[1,1],"max_accept_weight":0})");
    EXPECT_EQ(capped["escalations"], 1);

    EXPECT_EQ(call_error("decode_syndrome_blossom", R"({"check_to_qubits":[],"syndrome":[]})"),
              "check_to_qubits must be non-empty");
    EXPECT_EQ(call_error("decode_syndrome_cascade", R"({"check_to_qubits":[],"syndrome":[]})"),
              "check_to_qubits must be non-empty");
    // A decoder of no qubit answers with an empty correction.
    Json none = call("decode_syndrome_blossom", R"({"check_to_qubits":[[0,1]],"syndrome":[1],"n_qubits":0})");
    EXPECT_EQ(none["correction"], Json::array());
    EXPECT_EQ(none["faithful"], false);
}

TEST_F(DecodeTools, UnfaithfulCorrectionsAreStillReturned) {
    // n_qubits 1 leaves qubit 1 out of the matching graph: check 1 cannot be satisfied.
    Json r = call("decode_syndrome", R"({"check_to_qubits":[[0],[1]],"syndrome":[0,1],"n_qubits":1,
                                         "decoder_type":"blossom"})");
    // The returned correction is one qubit wide and cannot flip qubit 1.
    EXPECT_EQ(r["faithful"], false);
    EXPECT_EQ(r["correction"], Json::parse("[0]"));
}

TEST_F(DecodeTools, BatchDecodeByFamily) {
    // There are three rows of two bits: [1,0], [0,1] and [1,1]. They are corrected by qubit 0,
    // qubit 2 and qubit 1, which gives want below, and they carry 1+1+2 = 4 defects.
    const std::string base = R"("check_to_qubits":[[0,1],[1,2]],"syndromes_flat":[1,0,0,1,1,1],"batch_size":3)";
    const auto batch = [&](std::string_view family) {
        return call("batch_decode", "{" + base + R"(,"decoder_type":")" + std::string(family) + "\"}");
    };
    const Json want = Json::parse("[1,0,0,0,0,1,0,1,0]");
    const std::pair<const char*, const char*> families[] = {
        {"unionfind", "BatchDecoder"},
        {"FastUnionFind", "BatchDecoder"},
        {"blossom", "Blossom"},
        {"sparseblossom", "SparseBlossom"},
        {"bposd", "BPOSD"},
        {"beliefmatching", "BPOSD"},
        {"cascade", "Cascade"},
        {"lookuptable", "LookupTable"},
    };
    for (const auto& [family, display] : families) {
        Json r = batch(family);
        EXPECT_EQ(r["decoder_used"], display) << family;
        EXPECT_EQ(r["corrections_flat"], want) << family;
        EXPECT_EQ(r["faithful"], true) << family;
        EXPECT_EQ(r["n_defects_total"], 4) << family;
        EXPECT_EQ(r["batch_size"], 3) << family;
        EXPECT_EQ(r["n_qubits"], 3) << family;
        EXPECT_EQ(r["n_checks"], 2) << family;
    }
    // Without a decoder_type, batch_decode uses Blossom.
    EXPECT_EQ(call("batch_decode", "{" + base + "}")["decoder_used"], "Blossom");
    for (const char* family : {"hybrid", "Auto", "streaming"}) {
        // The refusal names the type lower-cased, so "Auto" is reported as 'auto'.
        EXPECT_EQ(call_error("batch_decode", "{" + base + R"(,"decoder_type":")" + family + "\"}"),
                  "batch_decode is not supported for decoder_type '" + unicode_lower(family) +
                      "'. Supported batch decoder types are: unionfind, fastunionfind, blossom, sparseblossom, bposd, "
                      "beliefmatching, cascade, lookuptable.");
    }
    EXPECT_EQ(call_error("batch_decode", "{" + base + R"(,"decoder_type":"bposd","bp_method":"x"})"),
              "Invalid params: Unknown bp_method 'x'. Valid: [\"exact\", \"min_sum\"]");
    // Qubit 0 sits in all three checks, a hyperedge that the union-find batch decoder refuses.
    // Only the first 44 characters of the message are compared.
    EXPECT_EQ(call_error("batch_decode", R"({"check_to_qubits":[[0,1],[0,2],[0,3]],"syndromes_flat":[1,0,0],
                                              "batch_size":1,"decoder_type":"unionfind"})")
                  .substr(0, 44),
              "UnionFindDecoder / FastUnionFindDecoder only");
}

TEST_F(DecodeTools, BatchQubitCountsAndTheBlossomTool) {
    // The qubit count is inferred from the highest index, 9, which gives 10 qubits. Two rows of 10
    // give 20 correction bytes.
    Json inferred =
        call("batch_decode", R"({"check_to_qubits":[[3,9],[1]],"syndromes_flat":[1,0,0,1],"batch_size":2})");
    EXPECT_EQ(inferred["n_qubits"], 10);
    EXPECT_EQ(inferred["corrections_flat"].size(), 20u);

    const std::string request = R"({"check_to_qubits":[[0,1],[1,2]],"syndromes_flat":[1,0,0,1],"batch_size":2})";
    Json general = call("batch_decode", request);
    Json blossom = call("batch_decode_blossom", request);
    EXPECT_EQ(blossom["corrections_flat"], general["corrections_flat"]);
    EXPECT_EQ(blossom["faithful"], general["faithful"]);
    EXPECT_EQ(blossom["decoder_used"], "Blossom");
    EXPECT_FALSE(blossom.contains("n_defects_total"));
    // The blossom batch tool gives 7 fields and no defect total.
    EXPECT_EQ(blossom.size(), 7u);
    // Bytes above 1 are taken: the matching decoder sees no defect in a 3, while faithfulness
    // reads its lowest bit.
    Json above = call("batch_decode_blossom", R"({"check_to_qubits":[[0,1],[1,2]],"syndromes_flat":[3,0],
                                                  "batch_size":1})");
    EXPECT_EQ(above["corrections_flat"], Json::parse("[0,0,0]"));
    EXPECT_EQ(above["faithful"], false);

    // A decoder of no qubit: rows 0 bytes wide, faithful only where every syndrome bit is 0.
    Json empty = call("batch_decode_blossom", R"({"check_to_qubits":[[0,1]],"syndromes_flat":[0,0],"batch_size":2,
                                                  "n_qubits":0})");
    EXPECT_EQ(empty["corrections_flat"], Json::array());
    EXPECT_EQ(empty["n_qubits"], 0);
    // Both single-bit rows are 0, so an empty correction satisfies them.
    EXPECT_EQ(empty["faithful"], true);
    Json lit = call("batch_decode", R"({"check_to_qubits":[[0,1]],"syndromes_flat":[0,1],"batch_size":2,
                                        "n_qubits":0,"decoder_type":"cascade"})");
    // The second row's bit 1 cannot be cleared with no qubits.
    EXPECT_EQ(lit["faithful"], false);
    EXPECT_EQ(call_error("batch_decode_blossom", R"({"check_to_qubits":[],"syndromes_flat":[],"batch_size":4})"),
              "check_to_qubits must be non-empty");
}

// Every family of the table through every tool that takes a decoder_type, so that a family
// cannot be half-added: the two decode tools report its decoding family's display name with the
// tier of that name; batch_decode decodes it under its batch name or names it in its refusal;
// the benchmark measures it under its suite name or else measures the blossom decoder.
TEST_F(DecodeTools, EveryFamilyThroughEveryToolThatTakesADecoderType) {
    // The backend tiers of display names; any other name has tier 5.
    const std::map<std::string_view, int> tiers{{"BPOSD", 1},     {"Blossom", 2},      {"SparseBlossom", 2},
                                                {"Hybrid", 3},    {"Cascade", 3},      {"HybridCascade", 3},
                                                {"UnionFind", 4}, {"FastUnionFind", 4}};
    // tier_of returns 5 for any name absent from the table.
    const auto tier_of = [&](std::string_view name) {
        const auto it = tiers.find(name);
        return it == tiers.end() ? 5 : it->second;
    };
    const std::vector<std::string_view> batch_names = batch_family_names();
    const std::string code = R"("check_to_qubits":[[0,1],[1,2]])";
    for (const DecoderFamily& family : decoder_families()) {
        const DecoderFamily& decoding = decoding_family(family);
        // The type is sent upper-cased, so each tool must match it case-insensitively.
        const std::string type = R"(,"decoder_type":")" + upper_ascii(family.name) + "\"";
        for (const char* tool : {"decode_syndrome", "decode_hyperedge"}) {
            Json r = call(tool, "{" + code + R"(,"syndrome":[1,0])" + type + "}");
            EXPECT_EQ(r["decoder_used"], decoding.display_name) << tool << " " << family.name;
            EXPECT_EQ(r["backend_tier"], tier_of(decoding.display_name)) << family.name;
            EXPECT_EQ(r["correction"], Json::parse("[1,0,0]")) << tool << " " << family.name;
        }
        const bool listed = std::find(batch_names.begin(), batch_names.end(), family.name) != batch_names.end();
        // A family appears in batch_family_names exactly when it has a batch name.
        EXPECT_EQ(listed, !family.batch_name.empty()) << family.name;
        const std::string batch_request = "{" + code + R"(,"syndromes_flat":[1,0,0,1],"batch_size":2)" + type + "}";
        if (listed) {
            Json r = call("batch_decode", batch_request);
            EXPECT_EQ(r["decoder_used"], family.batch_name) << family.name;
            EXPECT_EQ(r["corrections_flat"], Json::parse("[1,0,0,0,0,1]")) << family.name;
        } else {
            // rfind at position 0 returns 0 only when the error starts with that prefix.
            EXPECT_EQ(
                call_error("batch_decode", batch_request)
                    .rfind("batch_decode is not supported for decoder_type '" + std::string(family.name) + "'", 0),
                0u)
                << family.name;
        }
        Json bench = call("benchmark_decoder", "{" + code + R"(,"n_samples":3)" + type + "}");
        // A family without a suite name is benchmarked as Blossom.
        EXPECT_EQ(bench["decoder_type"], family.suite_name.empty() ? std::string_view("Blossom") : family.suite_name)
            << family.name;
    }
}

TEST_F(DecodeTools, Faithfulness) {
    // Check 0 reads qubits 0 and 1, whose parity is 1. Check 1 reads qubit 1 and index 5, whose
    // parity is 0. Check 2 is ignored when the syndrome is shorter than three.
    const CheckList checks{{0, 1}, {1, 5}, {2}};
    const std::vector<Byte> correction{1, 0};
    // Index 5 is beyond the correction and counts nothing; check 2 is beyond the syndrome.
    EXPECT_TRUE(correction_is_faithful(checks, std::vector<Byte>{1, 2}, correction));
    EXPECT_TRUE(correction_is_faithful(checks, std::vector<Byte>{3, 0}, correction));
    // Check 1 expects 1 but the correction gives parity 0.
    EXPECT_FALSE(correction_is_faithful(checks, std::vector<Byte>{1, 1, 0}, correction));
    // NaN is not finite, so it becomes null.
    EXPECT_EQ(elapsed_ms_json(std::nan("")), Json(nullptr));
    EXPECT_EQ(elapsed_ms_json(1.5), Json(1.5));
}

TEST_F(DecodeTools, BenchmarkDecoderTool) {
    Json r = call("benchmark_decoder", R"({"check_to_qubits":[[0,1],[1,2]],"n_samples":20,"seed":7,
                                          "phys_error":0.2,"decoder_type":"fastunionfind"})");
    EXPECT_EQ(r["decoder_type"], "FastUnionFind");
    EXPECT_EQ(r["n_samples"], 20);
    EXPECT_EQ(r["phys_error"], 0.2);
    // The benchmark result has 15 fields, among them a two-bound Wilson 95% interval.
    EXPECT_EQ(r.size(), 15u);
    EXPECT_EQ(r["unfaithful_rate_wilson95"].size(), 2u);
    // With zero samples the interval spans all of [0,1]. "hybrid" has no suite name, so Blossom is
    // measured.
    Json zero = call("benchmark_decoder", R"({"check_to_qubits":[[0,1]],"n_samples":0,"decoder_type":"hybrid"})");
    EXPECT_EQ(zero["decoder_type"], "Blossom");
    EXPECT_EQ(zero["unfaithful_rate_wilson95"], Json::parse("[0.0,1.0]"));
    EXPECT_EQ(call_error("benchmark_decoder", R"({"check_to_qubits":[[0,1],[0,2],[0,3]],"decoder_type":"unionfind"})")
                  .substr(0, 44),
              "UnionFindDecoder / FastUnionFindDecoder only");
}

}  // namespace
}  // namespace tarvex::server
