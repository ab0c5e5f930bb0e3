#include "server/decode_tools.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "benchmark/benchmark_suite.h"
#include "benchmark/ler_benchmark.h"
#include "core/json_packed.h"
#include "server/decode_admission.h"
#include "server/decoder_factory.h"
#include "server/time_budget.h"
#include "server/tool_args.h"
#include "server/tool_bodies.h"

namespace tarvex::server {
namespace {

using Clock = std::chrono::steady_clock;

/// What run_ler_benchmark holds at its peak, its fixed scenarios' codes, decoders and samples (61
/// MiB measured), with a margin: the memory it reserves while it runs.
constexpr double kLerBenchmarkBytes = 80.0 * (1 << 20);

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

/// The answer of a batch tool: the corrections, the sizes, the decoder shown, the time since
/// `start` and whether every row is faithful; `n_qubits`, `n_checks`: the sizes shown (the
/// decoder's when not given).
BatchAnswer batch_answer(const BatchDecodeArgs& a, std::shared_ptr<const std::vector<Byte>> flat,
                         std::optional<Count> n_qubits, std::optional<Count> n_checks, Clock::time_point start) {
    return [flat = std::move(flat), batch = a.batch_size, display = a.family->batch_name, n_qubits, n_checks, start](
               const CheckList& checks, BatchRun& run, bool packed) {
        const double elapsed = milliseconds_since(start);
        Json out = Json::object();
        out["faithful"] = batch_faithful(checks, *flat, batch, n_qubits.value_or(run.n_qubits), run.corrections);
        out["corrections_flat"] = packed && !run.corrections.empty() ? JsonPacked::bytes(std::move(run.corrections))
                                                                     : byte_array_json(run.corrections);
        out["n_qubits"] = n_qubits.value_or(run.n_qubits);
        out["n_checks"] = n_checks.value_or(run.n_checks);
        out["batch_size"] = batch;
        out["decoder_used"] = display;
        out["elapsed_ms"] = elapsed_ms_json(elapsed);
        return out;
    };
}

/// The batch of a batch tool and its answer, both on the batch's thread under its reservation;
/// the syndromes go to that thread, shared with the answer. Where the tool writes its own response
/// line (ToolAnswerLine), the line is written there and left with the caller.
ToolOutcome decode_batch(std::string_view tool, BatchDecodeArgs a, std::shared_ptr<const std::vector<Byte>> flat,
                         BatchAnswer answer) {
    ToolAnswerLine* line = ToolAnswerLine::current();
    Result<BatchAnswered> out =
        decode_batch_fresh(tool, *a.family, std::move(a.checks), a.n_qubits, a.parameters, std::move(flat),
                           a.batch_size, a.reserve_bytes, std::move(answer), line ? line->writer() : nullptr);
    if (!out.ok()) return Error{out.error()};
    if (out.value().line) {
        line->put(std::move(*out.value().line));
        return Json();
    }
    return std::move(out.value().value);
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
    const Count n_qubits = args.n_qubits ? *args.n_qubits : infer_n_qubits(args.checks);
    BatchAnswer answer = [general = batch_answer(args, flat, n_qubits, args.checks.size(), start), flat](
                             const CheckList& checks, BatchRun& run, bool packed) {
        Json out = general(checks, run, packed);
        out["n_defects_total"] = lit_bytes(*flat);
        return out;
    };
    return decode_batch("batch_decode", std::move(args), flat, std::move(answer));
}

ToolOutcome batch_decode_blossom_tool(BatchDecodeArgs args) {
    const auto flat = std::make_shared<const std::vector<Byte>>(std::move(args.syndromes_flat));
    const Clock::time_point start = Clock::now();
    BatchAnswer answer = batch_answer(args, flat, std::nullopt, std::nullopt, start);
    return decode_batch("batch_decode_blossom", std::move(args), flat, std::move(answer));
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
    // No time budget, but the server's stop ends it. Its scenarios are fixed, and so is what it
    // holds: it reserves that while it runs here.
    const MemoryTicket ticket = reserve_decode_memory(kLerBenchmarkBytes);
    return serialize_ler_results(run_stoppable([] { return ler_benchmark_run_all(); }));
}

}  // namespace tarvex::server
