#include "server/decode_tools.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "benchmark/benchmark_suite.h"
#include "benchmark/ler_benchmark.h"
#include "server/decode_admission.h"
#include "server/decoder_factory.h"
#include "server/time_budget.h"
#include "server/tool_args.h"
#include "server/tool_bodies.h"

namespace tarvex::server {
namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Json byte_array_json(std::span<const Byte> bytes) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(bytes.size());
    for (const Byte b : bytes) out.push_back(static_cast<unsigned>(b));
    return out;
}

/// Whether the corrections hold batch × n_qubits bytes and every row is faithful to its
/// syndrome row.
bool batch_faithful(const CheckList& checks, std::span<const Byte> flat, Count batch, Count n_qubits,
                    std::span<const Byte> corrections) {
    if (corrections.size() != batch * n_qubits) return false;
    const Count n_checks = checks.size();
    for (Count r = 0; r < batch; ++r) {
        if (!correction_is_faithful(checks, flat.subspan(r * n_checks, n_checks),
                                    corrections.subspan(r * n_qubits, n_qubits))) {
            return false;
        }
    }
    return true;
}

Json batch_result_json(const BatchDecodeArgs& a, std::span<const Byte> flat, const BatchRun& run, Count n_qubits,
                       Count n_checks, std::string_view display, double elapsed_ms) {
    Json out = Json::object();
    out["corrections_flat"] = byte_array_json(run.corrections);
    out["n_qubits"] = n_qubits;
    out["n_checks"] = n_checks;
    out["batch_size"] = a.batch_size;
    out["decoder_used"] = display;
    out["elapsed_ms"] = elapsed_ms_json(elapsed_ms);
    out["faithful"] = batch_faithful(a.checks, flat, a.batch_size, n_qubits, run.corrections);
    return out;
}

/// The batch of a batch tool; the syndromes go to the decode's thread, shared with the caller.
Result<BatchRun> decode_batch(std::string_view tool, BatchDecodeArgs& a,
                              const std::shared_ptr<const std::vector<Byte>>& flat) {
    return decode_batch_fresh(tool, *a.family, a.checks, a.n_qubits, a.parameters, flat, a.batch_size, a.reserve_bytes);
}

}  // namespace

Json elapsed_ms_json(double milliseconds) { return std::isfinite(milliseconds) ? Json(milliseconds) : Json(nullptr); }

Json decode_result_json(std::span<const Byte> correction, const CheckList& checks, std::span<const Byte> syndrome,
                        std::string_view display_name, int tier, double elapsed_ms) {
    // The members go in in ascending key order, each at the end of the map: no search.
    Json out(Json::value_t::object);
    Json::object_t& members = *out.get_ptr<Json::object_t*>();
    const auto put = [&](const char* key, Json value) { members.emplace_hint(members.end(), key, std::move(value)); };
    put("backend_tier", tier);
    put("cache_hit", false);
    put("correction", byte_array_json(correction));
    put("correction_weight", lit_bytes(correction));
    put("decoder_used", display_name);
    put("elapsed_ms", elapsed_ms_json(elapsed_ms));
    put("faithful", correction_is_faithful(checks, syndrome, correction));
    put("n_checks", checks.size());
    put("n_defects", lit_bytes(syndrome));
    put("n_qubits", correction.size());
    return out;
}

ToolOutcome decode_family_tool(FamilyDecodeRequest request) {
    const Clock::time_point start = Clock::now();
    Result<FamilyDecode> decoded = mcp_decode_with_family(request);
    if (!decoded.ok()) return Error{decoded.error()};
    const double elapsed = milliseconds_since(start);
    const FamilyDecode& d = decoded.value();
    Json out = decode_result_json(d.correction, request.checks, request.syndrome, d.decoded_by->display_name,
                                  d.decoded_by->tier, elapsed);
    out["cache_hit"] = d.cache_hit;
    return out;
}

ToolOutcome decode_own_family_tool(std::string_view tool, const DecoderFamily& family, FixedDecodeArgs args) {
    const Clock::time_point start = Clock::now();
    Result<FreshDecode> decoded =
        decode_fresh_within_budget(tool, family, args.checks, args.n_qubits, args.parameters, args.syndrome, args.cost);
    if (!decoded.ok()) return Error{decoded.error()};
    const double elapsed = milliseconds_since(start);
    FreshDecode& d = decoded.value();
    Json out = decode_result_json(d.correction, args.checks, args.syndrome, family.suite_name, family.tier, elapsed);
    for (auto& [key, value] : d.report.items()) out[key] = std::move(value);
    return out;
}

ToolOutcome batch_decode_tool(BatchDecodeArgs args) {
    const auto flat = std::make_shared<const std::vector<Byte>>(std::move(args.syndromes_flat));
    const Clock::time_point start = Clock::now();
    Result<BatchRun> run = decode_batch("batch_decode", args, flat);
    if (!run.ok()) return Error{run.error()};
    const double elapsed = milliseconds_since(start);
    const Count n_qubits = args.n_qubits ? *args.n_qubits : infer_n_qubits(args.checks);
    Json out =
        batch_result_json(args, *flat, run.value(), n_qubits, args.checks.size(), args.family->batch_name, elapsed);
    out["n_defects_total"] = lit_bytes(*flat);
    return out;
}

ToolOutcome batch_decode_blossom_tool(BatchDecodeArgs args) {
    const auto flat = std::make_shared<const std::vector<Byte>>(std::move(args.syndromes_flat));
    const Clock::time_point start = Clock::now();
    Result<BatchRun> run = decode_batch("batch_decode_blossom", args, flat);
    if (!run.ok()) return Error{run.error()};
    const double elapsed = milliseconds_since(start);
    const BatchRun& r = run.value();
    return batch_result_json(args, *flat, r, r.n_qubits, r.n_checks, args.family->batch_name, elapsed);
}

ToolOutcome benchmark_decoder_tool(BenchmarkArgs args) {
    const DecoderFamily& measured = decoding_family(benchmark_family(args.family->name));
    auto ticket = std::make_shared<MemoryTicket>(reserve_decode_memory(args.reserve_bytes));
    std::shared_ptr<RunControl> control = run_held_to("benchmark_decoder", *ticket);
    const double bytes = args.reserve_bytes;
    auto job = [args = std::move(args), ticket = std::move(ticket)]() mutable -> Result<Json> {
        Result<BenchmarkSuite> suite = benchmark_suite_new(std::move(args.checks), args.n_qubits, args.n_samples,
                                                           args.seed, args.phys_error, args.family->name);
        if (!suite.ok()) return Error{suite.error()};
        return serialize_benchmark_result(benchmark_suite_run(suite.value()));
    };
    Result<Json> result = run_within_budget<Json>(work_cap_secs(measured), std::move(job), after_decode(bytes),
                                                  work_cap_message("benchmark_decoder", measured), std::move(control));
    if (!result.ok()) return Error{result.error()};
    return result.take();
}

ToolOutcome run_ler_benchmark_tool() {
    // No time budget, but the server's stop ends it.
    return serialize_ler_results(run_stoppable([] { return ler_benchmark_run_all(); }));
}

}  // namespace tarvex::server
