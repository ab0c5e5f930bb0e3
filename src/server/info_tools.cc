/*
 * Builds the JSON answers of the server's information tools: a fixed version and capability list,
 * environment settings with their defaults, a decoder recommendation, backend health tiers and a
 * cache-cleared message. A single process-wide record holds the last GPU probe answer and its time
 * behind a mutex. recent_gpu_probe reuses that answer while it is young enough and otherwise calls
 * refresh_gpu_probe, which probes and stores a new one. get_backend_health_tool joins that answer
 * with the warm-up snapshot, and clear_decoder_cache_tool turns the cache clear's result into
 * either its error or the cleared object.
 */
#include "server/info_tools.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "composite/decoder_family.h"
#include "core/env.h"
#include "core/unicode_case.h"
#include "gpu/cuda_runtime.h"
#include "server/decoder_factory.h"
#include "server/tool_args.h"
#include "server/tool_bodies.h"

namespace tarvex::server {
namespace {

// Reported by get_decoder_info as "version" and by get_server_env as PACKAGE_VERSION.
constexpr const char* kPackageVersion = "1.0.0";

// A member that is missing or is not a string yields the fallback instead of an error, so the
// recommendation tool never fails on a bad argument type.
std::string string_argument(const Json& arguments, std::string_view key, std::string_view fallback) {
    const Json* m = arg_member(arguments, key);
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string(fallback);
}

/// The last GPU probe's answer and when it was made.
struct GpuProbeRecord {
    std::mutex mutex;
    bool available = false;
    std::optional<std::chrono::steady_clock::time_point> at;
};

GpuProbeRecord& gpu_probe_record() {
    // Created on first use, which C++ makes thread-safe for function-local statics, and never
    // deleted, so the record is not destroyed at exit while another thread may still lock it.
    static GpuProbeRecord* record = new GpuProbeRecord();
    return *record;
}

}  // namespace

bool refresh_gpu_probe() {
    // The time is taken before the probe, so a record's age counts from when its probe began.
    const auto at = std::chrono::steady_clock::now();
    // The probe runs before the lock is taken, so readers checking the record are not held up
    // while it runs.
    const bool available = cuda_available_probe();
    GpuProbeRecord& record = gpu_probe_record();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.available = available;
    record.at = at;
    return available;
}

bool recent_gpu_probe() {
    GpuProbeRecord& record = gpu_probe_record();
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        // A probe exactly kGpuProbeReuse old is still reused, because the test is <=.
        if (record.at && std::chrono::steady_clock::now() - *record.at <= kGpuProbeReuse) return record.available;
    }
    // The lock is released before this call because refresh_gpu_probe takes the same mutex; two
    // callers arriving together with a stale record may both probe.
    return refresh_gpu_probe();
}

Json decoder_info_json() {
    Json info = Json::object();
    info["version"] = kPackageVersion;
    // The names come from the family table, and its order is the one the client sees, as the test
    // pins down.
    info["decoder_types"] = listed_names(&DecoderFamily::info);
    info["capabilities"] = Json::array({"decode", "batch_decode", "parallel_batch_decode", "benchmark",
                                        "logical_error_rate", "grpc", "mcp", "metrics", "cuda", "opencl"});
    return info;
}

Json server_env_json() {
    Json env = Json::object();
    // Each variable's text is passed through unparsed when env_text gives one; otherwise its
    // default text is used.
    env["TARVEX_SILENT"] = env_text("TARVEX_SILENT").value_or("0");
    env["TARVEX_DEBUG"] = env_text("TARVEX_DEBUG").value_or("0");
    env["TARVEX_BLOSSOM_K_MULT"] = env_text("TARVEX_BLOSSOM_K_MULT").value_or("2.0");
    env["PACKAGE_VERSION"] = kPackageVersion;
    return env;
}

Json recommend_decoder_json(const Json& arguments) {
    const std::string family = string_argument(arguments, "code_family", "surface");
    const std::string priority = string_argument(arguments, "priority", "accuracy");
    // An absent distance counts as 5.
    const std::uint64_t distance = integer_argument(arguments, "distance").value_or(5);
    // Matching uses the lowercased family, but the reply echoes it as given: "Surface" is matched
    // as "surface" and reported as "Surface".
    const std::string lower = unicode_lower(family);
    const DecoderFamily& choice = recommended_family(RecommendHints{lower, priority, distance});
    Json out = Json::object();
    out["recommended_decoder"] = choice.display_name;
    out["code_family"] = family;
    out["distance"] = distance;
    out["priority"] = priority;
    out["reason"] = choice.recommendation.reason;
    return out;
}

Json backend_health_json(bool gpu_available, const WarmupSnapshot& warmup) {
    // Gives the first warm-up latency recorded under the family's health name, or null when the
    // warm-up timed none, which is how EXACT_BLOSSOM gets null in the test.
    const auto latency = [&](std::string_view name) -> Json {
        for (const auto& [backend, us] : warmup.latencies)
            if (backend == name) return us;
        return nullptr;
    };
    const auto probed = [](int tier, std::string_view name, bool available) {
        return Json{{"tier", tier}, {"name", name}, {"available", available}, {"probed", true}};
    };
    // The tiers by number: the GPU probe's, the families' (timed by the warm-up, else probed),
    // the last resort's.
    std::map<int, Json> rows;
    rows[kGpuHealthTier.rank] = probed(kGpuHealthTier.rank, kGpuHealthTier.name, gpu_available);
    for (const DecoderFamily& f : decoder_families()) {
        const auto& [name, tier] = f.health;
        // Families whose health tier is 0 get no row.
        if (tier == 0) continue;
        // A warmed-up family is reported available with its latency and without the "probed" flag;
        // any other family reports its probed availability.
        rows[tier] =
            f.warmed_up
                ? Json{{"tier", tier}, {"name", name}, {"available", true}, {"warmup_latency_us", latency(name)}}
                : probed(tier, name, f.health_available);
    }
    // Written after the families, so it replaces any family row of the same rank, and it is always
    // available.
    rows[kLastResortHealthTier.rank] =
        Json{{"tier", kLastResortHealthTier.rank}, {"name", kLastResortHealthTier.name}, {"available", true}};
    Json tiers = Json::array();
    for (auto& [tier, row] : rows) tiers.push_back(std::move(row));
    Json out = Json::object();
    // The status is "healthy" whatever the tiers show.
    out["status"] = "healthy";
    out["prewarmed"] = warmup.prewarmed;
    // Without a GPU the active tier is the processor family's rank; with the test's snapshot and
    // no GPU that is 6.
    out["active_tier"] = gpu_available ? kGpuHealthTier.rank : decoder_family(kProcessorHealthFamily).health.rank;
    out["tiers"] = std::move(tiers);
    return out;
}

Json cache_cleared_json(Count entries) {
    return Json{
        {"cleared", true}, {"entries_cleared", entries}, {"message", "Decoder factory cache successfully cleared."}};
}

ToolOutcome get_backend_health_tool() { return backend_health_json(recent_gpu_probe(), warmup_state().snapshot()); }

ToolOutcome clear_decoder_cache_tool() {
    Result<Count> cleared = decoder_cache_clear();
    // The clear's error is passed on as the tool's error unchanged.
    if (!cleared.ok()) return Error{cleared.error()};
    return cache_cleared_json(cleared.value());
}

}  // namespace tarvex::server
