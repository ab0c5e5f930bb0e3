#include "server/info_tools.h"

#include <string>

#include "composite/decoder_family.h"
#include "core/env.h"
#include "core/unicode_case.h"
#include "gpu/cuda_runtime.h"
#include "server/decoder_factory.h"
#include "server/tool_args.h"
#include "server/tool_bodies.h"

namespace tarvex::server {
namespace {

constexpr const char* kPackageVersion = "1.0.0";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string string_argument(const Json& arguments, std::string_view key, std::string_view fallback) {
    const Json* m = arg_member(arguments, key);
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

}  // namespace

Json decoder_info_json() {
    Json info = Json::object();
    info["version"] = kPackageVersion;
    info["decoder_types"] = Json::array({"UnionFind", "FastUnionFind", "Blossom", "SparseBlossom", "SlidingWindow",
                                         "Streaming", "LookupTable", "BPOSD", "NeuralPredecoder", "GNNPredecoder",
                                         "HybridDecoder", "HybridCascade", "AutoDecoder"});
    info["capabilities"] = Json::array({"decode", "batch_decode", "parallel_batch_decode", "benchmark",
                                        "logical_error_rate", "grpc", "mcp", "metrics", "cuda", "opencl"});
    return info;
}

Json server_env_json() {
    Json env = Json::object();
    env["TARVEX_SILENT"] = env_text("TARVEX_SILENT").value_or("0");
    env["TARVEX_DEBUG"] = env_text("TARVEX_DEBUG").value_or("0");
    env["TARVEX_BLOSSOM_K_MULT"] = env_text("TARVEX_BLOSSOM_K_MULT").value_or("2.0");
    env["PACKAGE_VERSION"] = kPackageVersion;
    return env;
}

Json recommend_decoder_json(const Json& arguments) {
    const std::string family = string_argument(arguments, "code_family", "surface");
    const std::string priority = string_argument(arguments, "priority", "accuracy");
    const std::uint64_t distance = integer_argument(arguments, "distance").value_or(5);
    const std::string lower = unicode_lower(family);
    const bool matrix_code = contains(lower, "qldpc") || contains(lower, "hyperedge");
    using enum FamilyId;
    FamilyId choice = kBposd;
    if (!matrix_code) {
        if (priority == "latency" || priority == "speed") {
            choice = kFastUnionFind;
        } else {
            choice = distance < 6 ? kBlossom : kSparseBlossom;
        }
    }
    Json out = Json::object();
    out["recommended_decoder"] = decoder_family(choice).display_name;
    out["code_family"] = family;
    out["distance"] = distance;
    out["priority"] = priority;
    out["reason"] = matrix_code ? "Hyperedge/qLDPC code requires matrix-based BP-OSD"
                                : "Graphlike code optimized for selected distance and priority";
    return out;
}

Json backend_health_json(bool gpu_available, const WarmupSnapshot& warmup) {
    const auto latency = [&](std::string_view name) -> Json {
        for (const auto& [backend, us] : warmup.latencies)
            if (backend == name) return us;
        return nullptr;
    };
    const auto probed = [](int tier, const char* name, bool available) {
        return Json{{"tier", tier}, {"name", name}, {"available", available}, {"probed", true}};
    };
    const auto warmed = [&](int tier, const char* name) {
        return Json{{"tier", tier}, {"name", name}, {"available", true}, {"warmup_latency_us", latency(name)}};
    };
    Json tiers = Json::array();
    tiers.push_back(probed(1, "CUDA_BPOSD", gpu_available));
    tiers.push_back(probed(2, "OPENCL_BATCH", false));
    tiers.push_back(probed(3, "CPU_PARALLEL_BATCH", true));
    tiers.push_back(warmed(4, "SPARSE_BLOSSOM"));
    tiers.push_back(warmed(5, "EXACT_BLOSSOM"));
    tiers.push_back(warmed(6, "FAST_UNION_FIND"));
    tiers.push_back(Json{{"tier", 7}, {"name", "PURE_PYTHON_FALLBACK"}, {"available", true}});
    Json out = Json::object();
    out["status"] = "healthy";
    out["prewarmed"] = warmup.prewarmed;
    out["active_tier"] = gpu_available ? 1 : 6;
    out["tiers"] = std::move(tiers);
    return out;
}

Json cache_cleared_json(Count entries) {
    return Json{
        {"cleared", true}, {"entries_cleared", entries}, {"message", "Decoder factory cache successfully cleared."}};
}

ToolOutcome get_backend_health_tool() {
    const bool gpu = cuda_available_probe();
    return backend_health_json(gpu, warmup_state().snapshot());
}

ToolOutcome clear_decoder_cache_tool() {
    Result<Count> cleared = decoder_cache_clear();
    if (!cleared.ok()) return Error{cleared.error()};
    return cache_cleared_json(cleared.value());
}

}  // namespace tarvex::server
