/*
 * Sends each tool call by name, through a fixed table, to a handler that reads and checks its
 * arguments step by step and returns the first error it meets. Decoding handlers then run the size
 * caps and estimate a cost or reserved byte count, fill an argument record and pass it to the tool
 * bodies. The single decoders share fixed_decode_args, and the batch tools share batch_args and
 * batch_caps. Family tools also read a decoder type and build parameters, while information tools
 * skip argument parsing.
 */
#include "server/tools.h"

#include <array>
#include <utility>

#include "benchmark/benchmark_suite.h"
#include "core/text_format.h"
#include "server/decode_admission.h"
#include "server/info_tools.h"
#include "server/tool_args.h"
#include "server/tool_bodies.h"

namespace tarvex::server {
namespace {

using Handler = ToolOutcome (*)(std::string_view tool, const Json& arguments);

// Each handler takes its arguments in the tool's fixed order: the first failing step decides
// the error. The request-size caps come last, after the steps every request goes through.

/// The steps shared by the two fixed-decoder tools: checks, n_qubits, syndrome.
Result<FixedDecodeArgs> fixed_decode_args(std::string_view tool, const Json& arguments) {
    // Checks are read first because the syndrome is checked against their count.
    auto checks = parse_arg_check_to_qubits(tool, arguments);
    if (!checks) return Error{checks.error()};
    auto n_qubits = parse_arg_n_qubits(tool, arguments);
    if (!n_qubits) return Error{n_qubits.error()};
    auto syndrome = parse_arg_syndrome(tool, arguments, checks.value().size());
    if (!syndrome) return Error{syndrome.error()};
    // The parameters and cost stay default here; each caller fills them in after its own steps.
    return FixedDecodeArgs{checks.take(), n_qubits.value(), syndrome.take(), {}, {}};
}

// Reads decoder_type with a default family given by the caller, then the build parameters, then
// the qubit cap, and finally the cost of one decode.
ToolOutcome family_decode(std::string_view tool, const Json& arguments, FamilyId default_family) {
    auto args = fixed_decode_args(tool, arguments);
    if (!args) return Error{args.error()};
    auto family = read_decoder_type(arguments, default_family);
    if (!family) return Error{family.error()};
    FixedDecodeArgs& a = args.value();
    // Checks and the syndrome are moved out of `a` here, so the steps below read them only through
    // `request`.
    FamilyDecodeRequest request{tool, std::move(a.checks), a.n_qubits, std::move(a.syndrome), family.value(), {}, {}};
    auto parameters = read_build_parameters(*request.family, request.checks, request.n_qubits, arguments);
    if (!parameters) return Error{parameters.error()};
    request.parameters = parameters.value();
    if (Status cap = check_inferred_qubits(tool, request.checks, request.n_qubits); !cap) return Error{cap.error()};
    // The cost is estimated for the family returned by decoding_family, using parameters mapped
    // through family_parameters, not the raw request parameters.
    auto cost = single_decode_cost(tool, decoding_family(*request.family), request.checks, request.n_qubits,
                                   family_parameters(*request.family, request.parameters), request.syndrome);
    if (!cost) return Error{cost.error()};
    request.cost = cost.value();
    return decode_family_tool(std::move(request));
}

ToolOutcome decode_syndrome(std::string_view tool, const Json& arguments) {
    // The default family is Union-Find here, while decode_hyperedge defaults to BP-OSD.
    return family_decode(tool, arguments, FamilyId::kUnionFind);
}

ToolOutcome decode_hyperedge(std::string_view tool, const Json& arguments) {
    return family_decode(tool, arguments, FamilyId::kBposd);
}

/// The caps of a fixed-family tool, then its decode.
ToolOutcome own_family_decode(std::string_view tool, FixedDecodeArgs args, FamilyId id) {
    if (Status cap = check_inferred_qubits(tool, args.checks, args.n_qubits); !cap) return Error{cap.error()};
    const DecoderFamily& family = decoder_family(id);
    // The family from the table is used directly, without going through decoding_family.
    auto cost = single_decode_cost(tool, family, args.checks, args.n_qubits, args.parameters, args.syndrome);
    if (!cost) return Error{cost.error()};
    args.cost = cost.value();
    return decode_own_family_tool(tool, family, std::move(args));
}

ToolOutcome decode_syndrome_blossom(std::string_view tool, const Json& arguments) {
    auto args = fixed_decode_args(tool, arguments);
    if (!args) return Error{args.error()};
    return own_family_decode(tool, args.take(), FamilyId::kBlossom);
}

ToolOutcome decode_syndrome_cascade(std::string_view tool, const Json& arguments) {
    auto args = fixed_decode_args(tool, arguments);
    if (!args) return Error{args.error()};
    // Set before own_family_decode so that the cost estimate sees the cascade's acceptance weight.
    args.value().parameters.max_accept_weight = integer_argument(arguments, "max_accept_weight");
    return own_family_decode(tool, args.take(), FamilyId::kCascade);
}

/// The batch steps shared by the two batch tools, up to the length check.
Result<BatchDecodeArgs> batch_args(std::string_view tool, const Json& arguments) {
    // The order is checks, n_qubits, syndromes_flat, then batch_size. Unlike the other steps,
    // reading syndromes_flat does not take the tool name.
    auto checks = parse_arg_check_to_qubits(tool, arguments);
    if (!checks) return Error{checks.error()};
    auto n_qubits = parse_arg_n_qubits(tool, arguments);
    if (!n_qubits) return Error{n_qubits.error()};
    auto flat = parse_arg_syndromes_flat(arguments);
    if (!flat) return Error{flat.error()};
    auto batch_size = parse_arg_batch_size(tool, arguments);
    if (!batch_size) return Error{batch_size.error()};
    const Count n_checks = checks.value().size();
    // Both factors are capped at 10^6, so the product cannot overflow 64 bits; the check
    // stays for the record.
    if (n_checks != 0 && batch_size.value() > std::numeric_limits<Count>::max() / n_checks) {
        return Error{"Invalid params: batch_size * n_checks overflows"};
    }
    // For example, with 3 checks and batch_size 2 the list must hold 6 bytes; a list of 5 gives
    // "syndromes_flat length 5 != batch_size 2 * n_checks 3".
    if (flat.value().size() != batch_size.value() * n_checks) {
        return Error{format_message("Invalid params: syndromes_flat length {} != batch_size {} * n_checks {}",
                                    flat.value().size(), batch_size.value(), n_checks)};
    }
    // The family stays null here. batch_caps dereferences it, so each caller sets it before
    // calling batch_caps.
    return BatchDecodeArgs{checks.take(), n_qubits.value(), flat.take(), batch_size.value(), nullptr, {}};
}

/// The caps of a batch tool, in order; the bytes its batch reserves are kept in `args`.
Status batch_caps(std::string_view tool, BatchDecodeArgs& args) {
    // The qubit cap comes first, then the batch correction size, then the byte estimate; the first
    // failure is the one returned.
    if (Status cap = check_inferred_qubits(tool, args.checks, args.n_qubits); !cap) return cap;
    if (Status cap = check_batch_correction_size(tool, args.checks, args.n_qubits, args.batch_size); !cap) return cap;
    // A batch whose answer is written as its response line holds the line's text, not a tree.
    const BatchAnswerForm form = ToolAnswerLine::current() != nullptr ? BatchAnswerForm::kLine : BatchAnswerForm::kTree;
    auto bytes = batch_decode_bytes(tool, decoding_family(*args.family), args.checks, args.n_qubits, args.parameters,
                                    args.syndromes_flat, args.batch_size, form);
    if (!bytes) return Error{bytes.error()};
    // The estimate is stored in `args` and carried to the tool body as its reservation.
    args.reserve_bytes = bytes.value();
    return Status::success();
}

ToolOutcome batch_decode(std::string_view tool, const Json& arguments) {
    auto args = batch_args(tool, arguments);
    if (!args) return Error{args.error()};
    BatchDecodeArgs& a = args.value();
    // Only the largest byte is kept, so the error reports that value. For example, [0,1,3,2]
    // reports 3, and an empty list passes.
    Byte largest = 0;
    for (const Byte b : a.syndromes_flat) largest = std::max(largest, b);
    if (largest > 1) {
        return Error{format_message("Invalid params: syndromes_flat must be binary (0/1) \xE2\x80\x94 found value {}",
                                    static_cast<unsigned>(largest))};
    }
    auto family = read_decoder_type(arguments, FamilyId::kBlossom);
    if (!family) return Error{family.error()};
    a.family = family.value();
    // Families without a batch name are refused, and the error lists every family that has one.
    if (a.family->batch_name.empty()) {
        return Error{format_message(
            "batch_decode is not supported for decoder_type '{}'. Supported batch decoder types are: {}.",
            a.family->name, comma_separated(batch_family_names()))};
    }
    // BP-OSD decodes a batch with the error rate 0.01 and the BP options of the request.
    if (decoding_family(*a.family).reads_bp_options) {
        // The default OSD order is 2 when the checks contain a hyperedge and 0 otherwise, which
        // matches the osd_order description in the listing.
        Result<BpOptions> options = parse_arg_bp_options(arguments, has_hyperedge(a.checks) ? 2 : 0);
        if (!options.ok()) return Error{options.error()};
        a.parameters.bp_method = options.value().use_exact ? BpMethod::kExact : BpMethod::kMinSum;
        a.parameters.osd_order = options.value().osd_order;
    }
    // The caps run after the options are read, so the byte estimate sees the chosen BP method and
    // OSD order.
    if (Status cap = batch_caps(tool, a); !cap) return Error{cap.error()};
    return batch_decode_tool(args.take());
}

ToolOutcome batch_decode_blossom(std::string_view tool, const Json& arguments) {
    auto args = batch_args(tool, arguments);
    if (!args) return Error{args.error()};
    // Here the family is fixed to Blossom: no decoder_type is read and the bytes are not checked
    // to be 0 or 1.
    args.value().family = &decoder_family(FamilyId::kBlossom);
    if (Status cap = batch_caps(tool, args.value()); !cap) return Error{cap.error()};
    return batch_decode_blossom_tool(args.take());
}

ToolOutcome benchmark_decoder(std::string_view tool, const Json& arguments) {
    auto checks = parse_arg_check_to_qubits(tool, arguments);
    if (!checks) return Error{checks.error()};
    auto n_qubits = parse_arg_n_qubits(tool, arguments);
    if (!n_qubits) return Error{n_qubits.error()};
    auto n_samples = parse_arg_n_samples(tool, arguments);
    if (!n_samples) return Error{n_samples.error()};
    // Seed defaults to 42. A phys_error that is missing or not a number is silently replaced by
    // 0.01.
    const std::uint64_t seed = integer_argument(arguments, "seed").value_or(42);
    double phys_error = 0.01;
    if (const Json* p = arg_member(arguments, "phys_error"); p != nullptr && p->is_number()) {
        phys_error = p->get<double>();
    }
    auto family = read_decoder_type(arguments, FamilyId::kBlossom);
    if (!family) return Error{family.error()};
    if (Status cap = check_inferred_qubits(tool, checks.value(), n_qubits.value()); !cap) return Error{cap.error()};
    if (Status cap = check_sample_size(tool, checks.value(), n_samples.value()); !cap) return Error{cap.error()};
    // The family the benchmark measures for this name.
    const DecoderFamily& measured = decoding_family(benchmark_family(family.value()->name));
    auto bytes = benchmark_bytes(tool, measured, checks.value(), n_qubits.value(), n_samples.value(), phys_error);
    if (!bytes) return Error{bytes.error()};
    return benchmark_decoder_tool(BenchmarkArgs{checks.take(), n_qubits.value(), n_samples.value(), seed, phys_error,
                                                family.value(), bytes.value()});
}

// These handlers ignore the tool name and arguments, except recommend_decoder, which receives its
// arguments.
ToolOutcome run_ler_benchmark(std::string_view, const Json&) { return run_ler_benchmark_tool(); }
ToolOutcome get_decoder_info(std::string_view, const Json&) { return decoder_info_json(); }
ToolOutcome get_backend_health(std::string_view, const Json&) { return get_backend_health_tool(); }
ToolOutcome clear_decoder_cache(std::string_view, const Json&) { return clear_decoder_cache_tool(); }
ToolOutcome get_server_env(std::string_view, const Json&) { return server_env_json(); }
ToolOutcome recommend_decoder(std::string_view, const Json& arguments) { return recommend_decoder_json(arguments); }

// Same order as the listing; the array length of 13 must change together with the entries.
constexpr std::array<std::pair<std::string_view, Handler>, 13> kTools{{
    {"decode_syndrome", decode_syndrome},
    {"batch_decode", batch_decode},
    {"decode_hyperedge", decode_hyperedge},
    {"decode_syndrome_blossom", decode_syndrome_blossom},
    {"batch_decode_blossom", batch_decode_blossom},
    {"decode_syndrome_cascade", decode_syndrome_cascade},
    {"benchmark_decoder", benchmark_decoder},
    {"run_ler_benchmark", run_ler_benchmark},
    {"get_decoder_info", get_decoder_info},
    {"get_backend_health", get_backend_health},
    {"clear_decoder_cache", clear_decoder_cache},
    {"get_server_env", get_server_env},
    {"recommend_decoder", recommend_decoder},
}};

}  // namespace

// A linear search that takes the first match. An unknown name returns "Unknown tool: " followed by
// the name, and the handler receives the table's own copy of the name.
ToolOutcome mcp_call_tool(std::string_view name, const Json& arguments) {
    for (const auto& [tool, handler] : kTools)
        if (tool == name) return handler(tool, arguments);
    return Error{"Unknown tool: " + std::string(name)};
}

}  // namespace tarvex::server
