/*
 * Pins the listing's shape: the number of tools, their order and names, three members per entry,
 * which entries carry a required list, and several literal schemas and descriptions. A second test
 * writes the listing compactly twice and checks that the two texts match and that members appear
 * in key order.
 */
#include "server/tool_catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_cursor.h"
#include "core/json_writer.h"

namespace tarvex::server {
namespace {

TEST(ToolCatalogue, ThirteenToolsInOrderWithTheirSchemas) {
    const Json list = mcp_tools_list();
    // The only top-level member is "tools".
    ASSERT_EQ(list.size(), 1u);
    const Json& tools = list["tools"];
    const std::vector<std::string> names{"decode_syndrome",         "batch_decode",         "decode_hyperedge",
                                         "decode_syndrome_blossom", "batch_decode_blossom", "decode_syndrome_cascade",
                                         "benchmark_decoder",       "run_ler_benchmark",    "get_decoder_info",
                                         "get_backend_health",      "clear_decoder_cache",  "get_server_env",
                                         "recommend_decoder"};
    ASSERT_EQ(tools.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(tools[i]["name"], names[i]);
        // Every entry has exactly three members, so adding any new member to an entry breaks this
        // test.
        EXPECT_EQ(tools[i].size(), 3u);  // description, inputSchema, name
        EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
    }
    // Tools without a required list have no such member at all.
    for (std::size_t i = 7; i < 13; ++i) EXPECT_FALSE(tools[i]["inputSchema"].contains("required")) << names[i];
    // Indices 7 to 11 run from run_ler_benchmark to get_server_env; index 12, recommend_decoder,
    // is left out because it has three properties.
    for (std::size_t i = 7; i < 12; ++i) EXPECT_EQ(tools[i]["inputSchema"]["properties"], Json::object());
    // Index 6 is benchmark_decoder, whose only required argument is check_to_qubits.
    EXPECT_EQ(tools[6]["inputSchema"]["required"], Json::array({"check_to_qubits"}));
    const Json& batch = tools[1]["inputSchema"];
    EXPECT_EQ(batch["required"], Json::array({"check_to_qubits", "syndromes_flat", "batch_size"}));
    // batch_size is required but is not declared as a property.
    EXPECT_FALSE(batch["properties"].contains("batch_size"));
    EXPECT_EQ(tools[0]["inputSchema"]["properties"]["check_to_qubits"],
              read_json(R"({"items":{"items":{"type":"integer"},"type":"array"},"type":"array"})").take());
    EXPECT_EQ(tools[0]["inputSchema"]["properties"]["bp_method"]["description"],
              "BP-OSD only: check-node update rule \xE2\x80\x94 'exact' (default, log-domain sum-product) or "
              "'min_sum'.");
    EXPECT_EQ(tools[2]["inputSchema"]["properties"]["decoder_type"],
              read_json(R"({"description":"bposd, blossom, beliefmatching","type":"string"})").take());
    // Read from the family table: the families with a decoder of their own.
    EXPECT_EQ(tools[0]["inputSchema"]["properties"]["decoder_type"]["description"],
              "Decoder family: unionfind, fastunionfind, blossom, sparseblossom, bposd, cascade, hybrid, lookuptable, "
              "slidingwindow, streaming, auto");
}

// The compact writer puts members in sorted key order: each entry writes description, then
// inputSchema, then name. The first entry's properties start with bp_method, ahead of
// check_to_qubits.
TEST(ToolCatalogue, WrittenWithSortedMembersAndTheSameEveryTime) {
    std::string first, second;
    write_json_compact(first, mcp_tools_list());
    write_json_compact(second, mcp_tools_list());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.rfind(R"({"tools":[{"description":"Decode a quantum error correction syndrome)", 0), 0u);
    EXPECT_NE(first.find(R"("inputSchema":{"properties":{"bp_method":)"), std::string::npos);
    // name sorts last, so it closes each entry.
    EXPECT_NE(first.find(R"(,"name":"get_server_env"})"), std::string::npos);
    EXPECT_NE(first.find(R"({"description":"Return effective TARVEX environment variables.","inputSchema":)"
                         R"({"properties":{},"type":"object"},"name":"get_server_env"})"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvex::server
