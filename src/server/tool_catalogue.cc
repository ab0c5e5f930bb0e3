/*
 * Builds the JSON answer to the tool listing, where each tool entry is an object with exactly
 * three members: name, description and inputSchema. Small helpers build nested schema fragments,
 * and `tool` puts them into an object schema that has a required list only when names are given.
 * `mcp_tools_list` builds the thirteen entries in a fixed order, reusing one set of property pairs
 * for checks, n_qubits, syndrome and syndromes_flat. The decoder-type choices are read from the
 * family table on each call, so the listing follows that table. `mcp_information_tool` checks a
 * name against five fixed tool names.
 */
#include "server/tool_catalogue.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "composite/decoder_family.h"
#include "server/tool_args.h"

namespace tarvex::server {
namespace {

// A fragment holding only a type; for example, typed("integer") gives {"type":"integer"}.
Json typed(const char* type) { return Json{{"type", type}}; }

// Used where the listing shows choices or option text next to the type.
Json described(const char* type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
}

// Nesting this twice gives an array of integer arrays, which is the check_to_qubits shape the test
// pins literally.
Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

Json check_to_qubits_schema() { return array_of(array_of(typed("integer"))); }
Json byte_list_schema() { return array_of(typed("integer")); }

using Property = std::pair<const char*, Json>;

// Properties are copied into the object by key, so a repeated key would overwrite the earlier
// schema. The returned entry always has exactly the three members that the test counts.
Json tool(const char* name, const char* description, std::initializer_list<Property> properties,
          std::initializer_list<const char*> required) {
    Json props = Json::object();
    for (const auto& [key, schema] : properties) props[key] = schema;
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    // With an empty list the member is left out entirely, not written as an empty array; the test
    // checks that six tools have no "required" key.
    if (required.size() != 0) {
        Json names = Json::array();
        for (const char* r : required) names.push_back(r);
        schema["required"] = std::move(names);
    }
    return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

/// D1: the families with a decoder of their own, in table order.
std::string family_choices() { return "Decoder family: " + comma_separated(own_decoder_family_names()); }
/// D6: the families suggested for hyperedge codes.
std::string hyperedge_choices() {
    using enum FamilyId;
    // The three names come in this order, which the test pins as "bposd, blossom, beliefmatching".
    return comma_separated(
        {decoder_family(kBposd).name, decoder_family(kBlossom).name, decoder_family(kBeliefMatching).name});
}
// kD2 is decode_syndrome's osd_order text, kD4 is batch_decode's and kD7 is decode_hyperedge's.
// These are three separate wordings of the same option, so changing one leaves the other two as
// they were.
constexpr const char* kD2 =
    "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 sweeps the max(2W,6) least-reliable columns). Default 2 "
    "for qLDPC/hyperedge codes, else 0.";
// Only decode_syndrome uses this longer bp_method text, and the test compares it byte for byte.
constexpr const char* kD3 =
    "BP-OSD only: check-node update rule \xE2\x80\x94 'exact' (default, log-domain sum-product) or 'min_sum'.";
constexpr const char* kD4 =
    "BP-OSD only: combination-sweep order W (0 = OSD-0; >=1 combination sweep). Default 2 for qLDPC/hyperedge codes, "
    "else 0.";
// Shared by batch_decode and decode_hyperedge as their bp_method description.
constexpr const char* kD5 = "BP-OSD only: 'exact' (default) or 'min_sum'.";
constexpr const char* kD7 = "BP-OSD only: combination-sweep order W. Default 2 for hyperedge/qLDPC codes.";

}  // namespace

// Builds a fresh value on every call; the entry order here must match the test's name list and the
// handler table in tools.cc.
Json mcp_tools_list() {
    // These four pairs are copied into each tool that lists them, so every tool shows identical
    // schemas for these arguments.
    const Property checks{"check_to_qubits", check_to_qubits_schema()};
    const Property n_qubits{"n_qubits", typed("integer")};
    const Property syndrome{"syndrome", byte_list_schema()};
    const Property flat{"syndromes_flat", byte_list_schema()};
    Json tools = Json::array();
    tools.push_back(tool("decode_syndrome",
                         "Decode a quantum error correction syndrome with specified decoder family (Union-Find, "
                         "Blossom, SparseBlossom, BP-OSD, Cascade, Hybrid, etc.). Returns correction and rich "
                         "diagnostics.",
                         {checks,
                          n_qubits,
                          syndrome,
                          {"decoder_type", described("string", family_choices())},
                          {"osd_order", described("integer", kD2)},
                          {"bp_method", described("string", kD3)}},
                         {"check_to_qubits", "syndrome"}));
    // batch_size appears in the required list but has no entry in properties, and the test pins
    // exactly this shape.
    tools.push_back(tool("batch_decode", "Batch-decode multiple syndromes in parallel.",
                         {checks,
                          n_qubits,
                          flat,
                          {"decoder_type", typed("string")},
                          {"osd_order", described("integer", kD4)},
                          {"bp_method", described("string", kD5)}},
                         {"check_to_qubits", "syndromes_flat", "batch_size"}));
    tools.push_back(tool("decode_hyperedge",
                         "Decode hyperedge/qLDPC code syndrome (qubits participating in >2 checks). Bypasses "
                         "graphlike Union-Find restrictions.",
                         {checks,
                          n_qubits,
                          syndrome,
                          {"decoder_type", described("string", hyperedge_choices())},
                          {"osd_order", described("integer", kD7)},
                          {"bp_method", described("string", kD5)}},
                         {"check_to_qubits", "syndrome"}));
    tools.push_back(tool("decode_syndrome_blossom", "Decode a syndrome using the exact Blossom (MWPM) decoder.",
                         {checks, n_qubits, syndrome}, {"check_to_qubits", "syndrome"}));
    tools.push_back(tool("batch_decode_blossom",
                         "Batch-decode a flat list of syndromes with the exact Blossom (MWPM) decoder, the shots "
                         "running in parallel on the shared worker pool.",
                         {checks, n_qubits, flat, {"batch_size", typed("integer")}},
                         {"check_to_qubits", "syndromes_flat", "batch_size"}));
    // max_accept_weight is the only extra property; tools.cc copies it into the cascade build
    // parameters before the cost is estimated.
    tools.push_back(tool("decode_syndrome_cascade",
                         "Decode a syndrome with the hybrid cascading decoder: fast Union-Find pre-filter that "
                         "escalates hard syndromes to Blossom.",
                         {checks, n_qubits, syndrome, {"max_accept_weight", typed("integer")}},
                         {"check_to_qubits", "syndrome"}));
    // Only check_to_qubits is required. tools.cc supplies the defaults for the rest, including
    // seed 42 and phys_error 0.01.
    tools.push_back(tool("benchmark_decoder", "Run a performance benchmark for a specified decoder family.",
                         {checks,
                          n_qubits,
                          {"n_samples", typed("integer")},
                          {"seed", typed("integer")},
                          {"phys_error", typed("number")},
                          {"decoder_type", typed("string")}},
                         {"check_to_qubits"}));
    // This and the next four tools have empty property objects and no required list.
    tools.push_back(tool("run_ler_benchmark",
                         "Run the LER (logical error rate) benchmark across multiple code distances.", {}, {}));
    tools.push_back(tool("get_decoder_info",
                         "Return decoder configuration, version info, and full decoder family listing.", {}, {}));
    tools.push_back(tool("get_backend_health", "Return 7-tier backend health status and latency estimates.", {}, {}));
    tools.push_back(tool("clear_decoder_cache", "Clear the decoder factory cache to eliminate stale state.", {}, {}));
    tools.push_back(tool("get_server_env", "Return effective TARVEX environment variables.", {}, {}));
    // recommend_decoder has three properties but no required list, so all of its arguments are
    // optional in the schema.
    tools.push_back(
        tool("recommend_decoder", "Recommend optimal decoder family based on code topology and target priority.",
             {{"code_family", typed("string")}, {"distance", typed("integer")}, {"priority", typed("string")}}, {}));
    // The only top-level member is "tools", and the test asserts a size of 1.
    return Json{{"tools", std::move(tools)}};
}

// A linear, exact, case-sensitive comparison against five names; any other name, including an
// unknown one, gives false.
bool mcp_information_tool(std::string_view name) {
    for (const std::string_view info :
         {"get_decoder_info", "get_backend_health", "clear_decoder_cache", "get_server_env", "recommend_decoder"}) {
        if (info == name) return true;
    }
    return false;
}

}  // namespace tarvex::server
