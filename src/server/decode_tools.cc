#include "server/decode_tools.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "benchmark/benchmark_suite.h"
#include "benchmark/ler_benchmark.h"
#include "bp/bp_osd.h"
#include "composite/lookup_table.h"
#include "core/text_format.h"
#include "matching/sparse_blossom.h"
#include "server/decoder_factory.h"
#include "server/time_budget.h"
#include "server/tool_args.h"
#include "server/tool_bodies.h"
#include "union_find/batch.h"

namespace tarvex::server {
namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::uint64_t lowest_bits_set(std::span<const Byte> bytes) {
    std::uint64_t n = 0;
    for (const Byte b : bytes) n += b & 1;
    return n;
}

Json byte_array_json(std::span<const Byte> bytes) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(bytes.size());
    for (const Byte b : bytes) out.push_back(static_cast<unsigned>(b));
    return out;
}

/// The corrections of a batch, with the row width and the check count of its decoder.
struct BatchDecode {
    std::vector<Byte> corrections;
    Count n_qubits = 0;
    Count n_checks = 0;
};

/// `decode` of every row, or no bytes at all for a decoder of no qubit: the matching and
/// cascade builders accept an n_qubits of 0, and a batch of rows 0 bytes wide has nothing to
/// write.
template <class D>
BatchDecode rows_of(const D& decoder, std::span<const Byte> flat, Count batch,
                    std::vector<Byte> (*decode)(const D&, std::span<const Byte>, Count)) {
    BatchDecode out{{}, DecoderTraits<D>::n_qubits(decoder), DecoderTraits<D>::n_checks(decoder)};
    if (out.n_qubits != 0) out.corrections = decode(decoder, flat, batch);
    return out;
}

template <class D>
Result<BatchDecode> batch_of(Result<D> built, std::span<const Byte> flat, Count batch,
                             std::vector<Byte> (*decode)(const D&, std::span<const Byte>, Count)) {
    if (!built.ok()) return Error{built.error()};
    return rows_of(built.value(), flat, batch, decode);
}

Result<BatchDecode> blossom_batch(CheckList checks, std::optional<Count> n_qubits, std::span<const Byte> flat,
                                  Count batch) {
    if (checks.empty()) return Error{"check_to_qubits must be non-empty"};
    return rows_of(blossom_decoder_new(std::move(checks), n_qubits, std::nullopt), flat, batch, blossom_batch_decode);
}

/// The batch of `family` with its display name, or the family's refusal.
Result<BatchDecode> batch_by_family(const BatchDecodeArgs& a, std::string_view& display) {
    const std::string& family = a.family;
    const std::span<const Byte> flat(a.syndromes_flat);
    if (family == "unionfind" || family == "fastunionfind") {
        display = "BatchDecoder";
        return batch_of(batch_decoder_new(a.checks, a.n_qubits), flat, a.batch_size, batch_decode_to_vec);
    }
    if (family == "blossom") {
        display = "Blossom";
        return blossom_batch(a.checks, a.n_qubits, flat, a.batch_size);
    }
    if (family == "sparseblossom") {
        display = "SparseBlossom";
        if (a.checks.empty()) return Error{"check_to_qubits must be non-empty"};
        return rows_of(sparse_blossom_decoder_new(a.checks, a.n_qubits, std::nullopt), flat, a.batch_size,
                       sparse_blossom_batch_decode);
    }
    if (family == "bposd" || family == "beliefmatching") {
        display = "BPOSD";
        Result<BpOptions> options = parse_arg_bp_options(*a.arguments, has_hyperedge(a.checks) ? 2 : 0);
        if (!options.ok()) return Error{options.error()};
        return batch_of(bposd_decoder_new(a.checks, a.n_qubits, 0.01,
                                          options.value().use_exact ? BpMethod::kExact : BpMethod::kMinSum,
                                          options.value().osd_order),
                        flat, a.batch_size, bposd_batch_decode);
    }
    if (family == "cascade") {
        display = "Cascade";
        return batch_of(cascade_decoder_new(a.checks, a.n_qubits, std::nullopt, std::nullopt), flat, a.batch_size,
                        cascade_batch_decode);
    }
    if (family == "lookuptable") {
        display = "LookupTable";
        return batch_of(lookup_table_decoder_new(a.checks, a.n_qubits), flat, a.batch_size, lookup_batch_decode);
    }
    return Error{format_message(
        "batch_decode is not supported for decoder_type '{}'. Supported batch decoder types are: unionfind, "
        "fastunionfind, blossom, sparseblossom, bposd, beliefmatching, cascade, lookuptable.",
        family)};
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

Json batch_result_json(const BatchDecodeArgs& a, const BatchDecode& run, Count n_qubits, Count n_checks,
                       std::string_view display, double elapsed_ms) {
    Json out = Json::object();
    out["corrections_flat"] = byte_array_json(run.corrections);
    out["n_qubits"] = n_qubits;
    out["n_checks"] = n_checks;
    out["batch_size"] = a.batch_size;
    out["decoder_used"] = display;
    out["elapsed_ms"] = elapsed_ms_json(elapsed_ms);
    out["faithful"] = batch_faithful(a.checks, a.syndromes_flat, a.batch_size, n_qubits, run.corrections);
    return out;
}

}  // namespace

int backend_tier(std::string_view name) {
    if (name == "BPOSD") return 1;
    if (name == "Blossom" || name == "SparseBlossom") return 2;
    if (name == "Hybrid" || name == "Cascade" || name == "HybridCascade") return 3;
    if (name == "UnionFind" || name == "FastUnionFind") return 4;
    return 5;
}

Json elapsed_ms_json(double milliseconds) { return std::isfinite(milliseconds) ? Json(milliseconds) : Json(nullptr); }

Json decode_result_json(std::span<const Byte> correction, const CheckList& checks, std::span<const Byte> syndrome,
                        std::string_view display_name, double elapsed_ms) {
    // The members go in in ascending key order, each at the end of the map: no search.
    Json out(Json::value_t::object);
    Json::object_t& members = *out.get_ptr<Json::object_t*>();
    const auto put = [&](const char* key, Json value) { members.emplace_hint(members.end(), key, std::move(value)); };
    put("backend_tier", backend_tier(display_name));
    put("cache_hit", false);
    put("correction", byte_array_json(correction));
    put("correction_weight", lowest_bits_set(correction));
    put("decoder_used", display_name);
    put("elapsed_ms", elapsed_ms_json(elapsed_ms));
    put("faithful", correction_is_faithful(checks, syndrome, correction));
    put("n_checks", checks.size());
    put("n_defects", lowest_bits_set(syndrome));
    put("n_qubits", correction.size());
    return out;
}

Result<std::vector<Byte>> decode_blossom_within_budget(std::uint64_t budget_secs, BlossomDecoder decoder,
                                                       std::vector<Byte> syndrome) {
    return run_within_budget<std::vector<Byte>>(
        budget_secs, [decoder = std::move(decoder), syndrome = std::move(syndrome)]() -> Result<std::vector<Byte>> {
            return blossom_decode(decoder, decoder.graph, syndrome);
        });
}

Result<CascadeDecode> decode_cascade_within_budget(std::uint64_t budget_secs, HybridCascadeDecoder decoder,
                                                   std::vector<Byte> syndrome) {
    return run_within_budget<CascadeDecode>(
        budget_secs, [decoder = std::move(decoder), syndrome = std::move(syndrome)]() -> Result<CascadeDecode> {
            std::vector<Byte> correction = cascade_decode(decoder, syndrome);
            return CascadeDecode{std::move(correction), decoder.prefilter_hits.load(), decoder.escalations.load()};
        });
}

ToolOutcome decode_family_tool(std::string_view, FamilyDecodeArgs args) {
    const Clock::time_point start = Clock::now();
    Result<FamilyDecode> decoded =
        mcp_decode_with_family(args.family, args.checks, args.n_qubits, args.syndrome, *args.arguments);
    if (!decoded.ok()) return Error{decoded.error()};
    const double elapsed = milliseconds_since(start);
    const FamilyDecode& d = decoded.value();
    Json out = decode_result_json(d.correction, args.checks, args.syndrome, d.display_name, elapsed);
    out["cache_hit"] = d.cache_hit;
    return out;
}

ToolOutcome decode_syndrome_blossom_tool(FixedDecodeArgs args) {
    const Clock::time_point start = Clock::now();
    if (args.checks.empty()) return Error{"check_to_qubits must be non-empty"};
    BlossomDecoder decoder = blossom_decoder_new(args.checks, args.n_qubits, std::nullopt);
    Result<std::vector<Byte>> correction =
        decode_blossom_within_budget(decode_time_budget_secs("Blossom"), std::move(decoder), args.syndrome);
    if (!correction.ok()) return Error{correction.error()};
    return decode_result_json(correction.value(), args.checks, args.syndrome, "Blossom", milliseconds_since(start));
}

ToolOutcome decode_syndrome_cascade_tool(FixedDecodeArgs args) {
    const Clock::time_point start = Clock::now();
    Result<HybridCascadeDecoder> built =
        cascade_decoder_new(args.checks, args.n_qubits, std::nullopt, args.max_accept_weight);
    if (!built.ok()) return Error{built.error()};
    Result<CascadeDecode> decoded =
        decode_cascade_within_budget(decode_time_budget_secs("Cascade"), built.take(), args.syndrome);
    if (!decoded.ok()) return Error{decoded.error()};
    const double elapsed = milliseconds_since(start);
    const CascadeDecode& d = decoded.value();
    Json out = decode_result_json(d.correction, args.checks, args.syndrome, "HybridCascade", elapsed);
    out["prefilter_hits"] = d.prefilter_hits;
    out["escalations"] = d.escalations;
    return out;
}

ToolOutcome batch_decode_tool(BatchDecodeArgs args) {
    const Clock::time_point start = Clock::now();
    std::string_view display;
    Result<BatchDecode> run = batch_by_family(args, display);
    if (!run.ok()) return Error{run.error()};
    const double elapsed = milliseconds_since(start);
    const Count n_qubits = args.n_qubits ? *args.n_qubits : infer_n_qubits(args.checks);
    Json out = batch_result_json(args, run.value(), n_qubits, args.checks.size(), display, elapsed);
    out["n_defects_total"] = lowest_bits_set(args.syndromes_flat);
    return out;
}

ToolOutcome batch_decode_blossom_tool(BatchDecodeArgs args) {
    const Clock::time_point start = Clock::now();
    Result<BatchDecode> run = blossom_batch(args.checks, args.n_qubits, args.syndromes_flat, args.batch_size);
    if (!run.ok()) return Error{run.error()};
    const double elapsed = milliseconds_since(start);
    const BatchDecode& r = run.value();
    return batch_result_json(args, r, r.n_qubits, r.n_checks, "Blossom", elapsed);
}

ToolOutcome benchmark_decoder_tool(BenchmarkArgs args) {
    Result<BenchmarkSuite> suite = benchmark_suite_new(std::move(args.checks), args.n_qubits, args.n_samples, args.seed,
                                                       args.phys_error, args.family);
    if (!suite.ok()) return Error{suite.error()};
    return serialize_benchmark_result(benchmark_suite_run(suite.value()));
}

ToolOutcome run_ler_benchmark_tool() { return serialize_ler_results(ler_benchmark_run_all()); }

}  // namespace tarvex::server
