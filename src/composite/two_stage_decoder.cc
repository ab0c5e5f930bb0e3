/*
 * Parses the stage choices, builds the two stage decoders and runs the two-stage decode.
 * two_stage_decoder_new parses both specs with parse_stage_spec, which uses parse_stage_float and
 * parse_stage_count for the BP options. It then splits the checks by type, records for each qubit
 * the stage-2 checks containing it, and builds each stage through build_stage_decoder.
 * two_stage_decode decodes the stage-1 slice and flips the stage-2 syndrome bits that the stage-1
 * correction touches. It then decodes those bits and XORs the two corrections. The batch entry
 * point repeats this row by row with one shared scratch.
 */
#include "composite/two_stage_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "core/memory.h"
#include "core/text_format.h"
#include "core/unicode_case.h"

namespace tarvex {

namespace {

// Empty text gives false, so callers that allow an empty part test for it themselves.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The parts of `text` between ":" separators (an empty text is one empty part).
std::vector<std::string_view> split_parts(std::string_view text) {
    // The result always has at least one part. For example, "bposd:0.01" gives {"bposd", "0.01"},
    // and "bposd::" gives {"bposd", "", ""}.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

}  // namespace

std::optional<double> parse_stage_float(std::string_view text) {
    std::string_view body = text;
    // The sign is stripped only to check the body. strtod later reads the original text, sign
    // included.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    if (body == "inf" || body == "infinity" || body == "nan") {
        const bool negative = !text.empty() && text.front() == '-';
        // A leading "-" gives a NaN with its sign bit set, made by negating quiet_NaN.
        if (body == "nan")
            return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // digits [. digits?] | . digits, then an optional exponent e[+-]digits.
    const std::size_t e = body.find('e');
    // With no 'e', e is npos and substr keeps the whole body. For example, "2.5e-1" gives mantissa
    // "2.5", whole "2", fraction "5" and exponent text "-1".
    const std::string_view mantissa = body.substr(0, e);
    const std::size_t dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
    const bool whole_ok = whole.empty() || all_digits(whole);
    const bool fraction_ok = fraction.empty() || all_digits(fraction);
    // An empty whole or fraction alone is allowed ("1.", ".5"). Both empty rejects "." and "e5",
    // and "1..2" fails because its fraction ".2" is not all digits.
    if (!whole_ok || !fraction_ok || (whole.empty() && fraction.empty())) return std::nullopt;
    if (e != std::string_view::npos) {
        std::string_view exponent = body.substr(e + 1);
        if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
        // all_digits rejects an empty exponent, so "1e" and "1e+" give nothing.
        if (!all_digits(exponent)) return std::nullopt;
    }
    // The text is now known to be plain decimal, which strtod reads exactly in any locale that
    // uses "." (the C locale of this library).
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

std::optional<Count> parse_stage_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
    Count value = 0;
    for (const char c : text) {
        const Count digit = static_cast<Count>(c - '0');
        // value * 10 + digit fits exactly when value <= (max - digit) / 10 under integer division.
        // With a 64-bit Count, 18446744073709551615 is accepted and 18446744073709551616 is
        // refused.
        if (value > (std::numeric_limits<Count>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string stage_name_choices() {
    const std::vector<std::string_view> names = listed_names(&DecoderFamily::offered_stage);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // ", or " goes before the last name and ", " between the others, so four names read "a, b,
        // c, or d". A single name gets no separator.
        if (i > 0) out += i + 1 == names.size() ? ", or " : ", ";
        out += names[i];
    }
    return out;
}

Result<StageSpec> parse_stage_spec(std::string_view text) {
    // Lower-casing and the '-' to '_' swap happen before the split, so they reach the parameters
    // too. "bposd:1e-3" has p1 "1e_3", which is malformed and falls back to 0.05.
    std::string lowered = unicode_lower(text);
    std::replace(lowered.begin(), lowered.end(), '-', '_');
    const std::vector<std::string_view> parts = split_parts(lowered);
    // split_parts never returns an empty list, so parts[0] exists even for empty text.
    const std::string_view name = parts[0];
    const DecoderFamily* family = find_decoder_family(name, kStageNames);
    if (family == nullptr) {
        return Error{format_message("unknown stage decoder: {}. Use {}", name, stage_name_choices())};
    }
    StageSpec spec;
    spec.family = family->id;
    if (decoding_family(*family).reads_bp_options) {
        // Malformed or empty parameters fall back to defaults rather than being errors, and any
        // parts after the third are ignored.
        if (parts.size() > 1) spec.error_rate = parse_stage_float(parts[1]).value_or(0.05);
        if (parts.size() > 2) spec.osd_order = parse_stage_count(parts[2]).value_or(0);
    }
    return spec;
}

Result<StageDecoder> build_stage_decoder(const StageSpec& spec, const CheckList& checks, Count n_qubits) {
    // The spec's family is taken through decoding_family, and the BP schedule is always exact,
    // whatever the family.
    const DecoderFamily& family = decoding_family(decoder_family(spec.family));
    FamilyParameters parameters;
    parameters.error_rate = spec.error_rate;
    parameters.bp_method = BpMethod::kExact;
    parameters.osd_order = spec.osd_order;
    Result<StageDecoder> built = family.build(checks, n_qubits, parameters);
    // Only a family limited to graph codes gets its message prefixed, for example "UnionFind
    // stage: …". Other failures pass through unchanged.
    if (!built.ok() && family.graph_codes_only)
        return Error{format_message("{} stage: {}", family.display_name, built.error())};
    return built;
}

Result<TwoStageDecoder> two_stage_decoder_new(const CheckList& check_to_qubits, const CheckTypes& check_types,
                                              std::optional<Count> n_qubits, std::string_view x_decoder,
                                              std::string_view z_decoder) {
    Result<StageSpec> x_spec = parse_stage_spec(x_decoder);
    if (!x_spec.ok()) return Error{x_spec.error()};
    Result<StageSpec> z_spec = parse_stage_spec(z_decoder);
    if (!z_spec.ok()) return Error{z_spec.error()};
    // Both stage names are checked before the length comparison, which fixes the order in which
    // construction errors are reported.
    if (check_types.size() != check_to_qubits.size()) {
        return Error{format_message("check_types length {} != check_to_qubits length {}", check_types.size(),
                                    check_to_qubits.size())};
    }
    // Both stages and the per-qubit lists share this one qubit count.
    const Count qubits = n_qubits.value_or(implied_n_qubits(check_to_qubits));
    CheckList stage1_checks, stage2_checks;
    // A true type goes to stage 1. Each group keeps the checks' relative order, which matches the
    // syndrome layout: stage-1 bytes first, then stage-2 bytes, in check_to_qubits order.
    for (std::size_t c = 0; c < check_to_qubits.size(); ++c) {
        (check_types[c] ? stage1_checks : stage2_checks).add(check_to_qubits[c]);
    }
    if (stage1_checks.empty() || stage2_checks.empty()) return Error{"TwoStageDecoder needs both X and Z checks"};

    // Guards the size of the per-qubit lists before they are built.
    require_allocatable(qubits, sizeof(Count));
    // List q holds the stage-2 positions of the checks containing qubit q, the offsets into
    // syndrome2 used during decoding.
    CheckList lists = checks_of_qubits(stage2_checks, qubits);

    Result<StageDecoder> stage1 = build_stage_decoder(x_spec.value(), stage1_checks, qubits);
    if (!stage1.ok()) return Error{stage1.error()};
    Result<StageDecoder> stage2 = build_stage_decoder(z_spec.value(), stage2_checks, qubits);
    if (!stage2.ok()) return Error{stage2.error()};
    return TwoStageDecoder{std::move(lists), stage1.take(),        stage2.take(),
                           qubits,           stage1_checks.size(), stage2_checks.size()};
}

void two_stage_decode(const TwoStageDecoder& d, std::span<const Byte> syndrome, TwoStageScratch& s,
                      std::span<Byte> output) {
    // Any length mismatch zero-fills the given output, whatever its length, and skips both stages.
    if (syndrome.size() != d.n_stage1 + d.n_stage2 || output.size() != d.n_qubits) {
        std::fill(output.begin(), output.end(), Byte{0});
        return;
    }
    // assign clears stale bytes from the previous row while the vectors keep their capacity.
    s.corr1.assign(d.n_qubits, 0);
    s.corr2.assign(d.n_qubits, 0);
    // The stage-2 part is copied so it can be flipped without touching the caller's syndrome.
    s.syndrome2.assign(syndrome.begin() + static_cast<std::ptrdiff_t>(d.n_stage1), syndrome.end());
    d.stage1.decode_into(syndrome.first(d.n_stage1), s.corr1);
    for (std::size_t q = 0; q < d.n_qubits; ++q) {
        // Only a byte equal to 1 counts as a stage-1 flip.
        if (s.corr1[q] != 1) continue;
        // A check that names q twice is toggled twice, which leaves its bit unchanged, the same
        // result as the parity of that check.
        for (const Index j : d.stage2_checks_of_qubit[q]) s.syndrome2[j] ^= 1;
    }
    d.stage2.decode_into(s.syndrome2, s.corr2);
    // The answer is the bytewise XOR, so a qubit flipped by both stages ends up unflipped.
    for (std::size_t q = 0; q < d.n_qubits; ++q) output[q] = static_cast<Byte>(s.corr1[q] ^ s.corr2[q]);
}

void two_stage_batch_decode_into(const TwoStageDecoder& d, std::span<const Byte> syndromes, Count batch,
                                 std::span<Byte> corrections) {
    const Count n_checks = d.n_stage1 + d.n_stage2;
    // Corrections must match batch × n_qubits exactly. Syndromes need only hold at least batch
    // rows, and trailing bytes are ignored. n_checks is at least 2, since each stage has a check,
    // so the division is defined.
    if (corrections.size() != checked_rows_bytes(batch, d.n_qubits) || syndromes.size() / n_checks < batch) {
        throw InternalError("two-stage batch: buffers do not hold " + std::to_string(batch) + " rows");
    }
    // One scratch serves every row, so after the first row no per-row growth is needed.
    TwoStageScratch scratch;
    for (Count i = 0; i < batch; ++i) {
        two_stage_decode(d, syndromes.subspan(i * n_checks, n_checks), scratch,
                         corrections.subspan(i * d.n_qubits, d.n_qubits));
    }
}

}  // namespace tarvex
