#include "server/decoder_factory.h"

#include <array>
#include <cmath>
#include <utility>

#include "bp/bp_osd.h"
#include "composite/auto_decoder.h"
#include "composite/cascade_decoder.h"
#include "composite/hybrid_decoder.h"
#include "composite/lookup_table.h"
#include "core/env.h"
#include "core/siphash.h"
#include "core/text_format.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "multiround/sliding_window.h"
#include "multiround/streaming.h"
#include "server/decoder_cache.h"
#include "server/time_budget.h"
#include "server/tool_args.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"
#include "utils/utils.h"

namespace tarvex::server {
namespace {

using Builder = Result<StageDecoder> (*)(CheckList, std::optional<Count>, const BuildParameters&);

template <class D>
Result<StageDecoder> hold(Result<D> built) {
    if (!built.ok()) return Error{built.error()};
    return StageDecoder(built.take());
}

Error union_find_refusal(std::string_view display) {
    return Error{format_message(
        "Invalid params: {} does not support hyperedge / qLDPC codes (qubits participating in >2 checks). Use "
        "Blossom, BeliefMatching, or BPOSD instead.",
        display)};
}

Result<StageDecoder> build_union_find_as(std::string_view display, CheckList checks, std::optional<Count> n_qubits,
                                         const BuildParameters& p) {
    if (p.is_qldpc || has_hyperedge(checks)) return union_find_refusal(display);
    return hold(union_find_decoder_new(std::move(checks), n_qubits));
}

Result<StageDecoder> build_union_find(CheckList checks, std::optional<Count> n_qubits, const BuildParameters& p) {
    return build_union_find_as("UnionFind", std::move(checks), n_qubits, p);
}

Result<StageDecoder> build_fast_union_find(CheckList checks, std::optional<Count> n_qubits, const BuildParameters& p) {
    return build_union_find_as("FastUnionFind", std::move(checks), n_qubits, p);
}

// The matching builders divide by the number of checks: a list without any is refused first,
// with the words of every other builder.
Result<StageDecoder> build_blossom(CheckList checks, std::optional<Count> n_qubits, const BuildParameters&) {
    if (checks.empty()) return Error{"check_to_qubits must be non-empty"};
    return StageDecoder(blossom_decoder_new(std::move(checks), n_qubits, std::nullopt));
}

Result<StageDecoder> build_sparse_blossom(CheckList checks, std::optional<Count> n_qubits, const BuildParameters&) {
    if (checks.empty()) return Error{"check_to_qubits must be non-empty"};
    return StageDecoder(sparse_blossom_decoder_new(std::move(checks), n_qubits, std::nullopt));
}

Result<StageDecoder> build_bposd(CheckList checks, std::optional<Count> n_qubits, const BuildParameters& p) {
    const double rate = std::isnan(p.noise_rate) ? 1e-6 : std::fmax(p.noise_rate, 1e-6);
    return hold(bposd_decoder_new(std::move(checks), n_qubits, rate, p.use_exact ? BpMethod::kExact : BpMethod::kMinSum,
                                  p.osd_order));
}

Result<StageDecoder> build_cascade(CheckList checks, std::optional<Count> n_qubits, const BuildParameters&) {
    return hold(cascade_decoder_new(std::move(checks), n_qubits, std::nullopt, std::nullopt));
}

Result<StageDecoder> build_hybrid(CheckList checks, std::optional<Count> n_qubits, const BuildParameters&) {
    HybridOptions options;
    options.n_qubits = n_qubits;
    return hold(hybrid_decoder_new(std::move(checks), std::move(options)));
}

Result<StageDecoder> build_lookup_table(CheckList checks, std::optional<Count> n_qubits, const BuildParameters&) {
    return hold(lookup_table_decoder_new(std::move(checks), n_qubits));
}

Result<StageDecoder> build_auto(CheckList checks, std::optional<Count> n_qubits, const BuildParameters& p) {
    return hold(auto_decoder_new(std::move(checks), n_qubits, p.distance, p.noise_rate, 1, p.is_qldpc));
}

struct Family {
    std::string_view name;
    std::string_view display;
    Builder build;
};

/// The families with a decoder of their own; every other canonical name builds the first row.
constexpr std::array<Family, 10> kFamilies{{
    {"unionfind", "UnionFind", build_union_find},
    {"fastunionfind", "FastUnionFind", build_fast_union_find},
    {"blossom", "Blossom", build_blossom},
    {"sparseblossom", "SparseBlossom", build_sparse_blossom},
    {"bposd", "BPOSD", build_bposd},
    {"beliefmatching", "BPOSD", build_bposd},
    {"cascade", "Cascade", build_cascade},
    {"hybrid", "Hybrid", build_hybrid},
    {"lookuptable", "LookupTable", build_lookup_table},
    {"auto", "Auto", build_auto},
}};

const Family& family_of(std::string_view name) {
    for (const Family& f : kFamilies)
        if (f.name == name) return f;
    return kFamilies[0];
}

bool uses_bp_options(std::string_view family) { return family == "bposd" || family == "beliefmatching"; }

/// Appends `v` as little-endian bytes, written in place where the key has room.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_le(out, v); }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_le(out, v); }

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0xFF);
}

/// `estimate_distance` of a code, remembered per thread for the last code of moderate size: a
/// client that sends one code over and over pays for the estimate once.
std::uint64_t code_distance_estimate(const CheckList& checks, std::optional<Count> n_qubits) {
    constexpr std::size_t kMaxRemembered = 1 << 16;  // indices
    struct Last {
        CheckList checks;
        std::optional<Count> n_qubits;
        std::uint64_t estimate = 0;
        bool valid = false;
    };
    thread_local Last last;
    if (last.valid && last.n_qubits == n_qubits && last.checks.offsets == checks.offsets &&
        last.checks.ids == checks.ids) {
        return last.estimate;
    }
    const std::uint64_t estimate = estimate_distance(checks, n_qubits);
    last.valid = false;
    if (checks.ids.size() <= kMaxRemembered) {
        last.checks.ids.assign(checks.ids.begin(), checks.ids.end());
        last.checks.offsets.assign(checks.offsets.begin(), checks.offsets.end());
        last.n_qubits = n_qubits;
        last.estimate = estimate;
        last.valid = true;
    }
    return estimate;
}

Result<FamilyDecode> decode_fresh(std::string_view family, const CheckList& checks, std::optional<Count> n_qubits,
                                  std::span<const Byte> syndrome) {
    if (family == "streaming") {
        Result<StreamingDecoder> built = streaming_decoder_new(checks, n_qubits, 3);
        if (!built.ok()) return Error{built.error()};
        return FamilyDecode{streaming_update(built.value(), syndrome), "Streaming", false};
    }
    Result<SlidingWindowDecoder> built = sliding_window_decoder_new(checks, n_qubits, 4, 0.7);
    if (!built.ok()) return Error{built.error()};
    return FamilyDecode{sliding_window_decode_once(built.value(), syndrome), "SlidingWindow", false};
}

}  // namespace

Result<std::vector<Byte>> mcp_cached_decode_job(DecoderCacheEntry& entry, std::span<const Byte> syndrome) {
    auto guard = entry.lock.lock();
    if (guard.poisoned()) return Error{"decoder cache entry lock poisoned: " + std::string(kPoisonedLockText)};
    if (syndrome.size() != entry.decoder.n_checks()) {
        return Error{
            format_message("Syndrome length {} must match n_checks {}", syndrome.size(), entry.decoder.n_checks())};
    }
    return entry.decoder.decode(syndrome);
}

Result<BuildParameters> read_build_parameters(std::string_view family, const CheckList& checks,
                                              std::optional<Count> n_qubits, const Json& arguments) {
    BuildParameters p;
    p.distance = std::max<std::uint64_t>(integer_argument(arguments, "distance").value_or(5),
                                         code_distance_estimate(checks, n_qubits));
    if (const Json* rate = arg_member(arguments, "noise_rate"); rate != nullptr && rate->is_number()) {
        p.noise_rate = rate->get<double>();
    }
    const Json* qldpc = arg_member(arguments, "is_qldpc");
    p.is_qldpc = qldpc != nullptr && qldpc->is_boolean() ? qldpc->get<bool>() : has_hyperedge(checks);
    if (uses_bp_options(family)) {
        Result<BpOptions> options = parse_arg_bp_options(arguments, p.is_qldpc ? 2 : 0);
        if (!options.ok()) return Error{options.error()};
        p.osd_order = options.value().osd_order;
        p.use_exact = options.value().use_exact;
    }
    return p;
}

std::vector<std::uint8_t> decoder_request_key(std::string_view family, const CheckList& checks,
                                              std::optional<Count> n_qubits, const BuildParameters& p) {
    std::vector<std::uint8_t> key;
    key.reserve(8 * (checks.size() + 4) + 4 * checks.ids.size() + family.size() + 32);
    put_u64(key, checks.size());
    for (std::size_t c = 0; c < checks.size(); ++c) {
        const std::span<const Index> check = checks[c];
        put_u64(key, check.size());
        for (const Index q : check) put_u32(key, q);
    }
    if (n_qubits) {
        put_u64(key, 1);
        put_u64(key, *n_qubits);
    } else {
        put_u64(key, 0);
    }
    put_text(key, family);
    put_u64(key, p.distance);
    key.push_back(p.is_qldpc ? 1 : 0);
    put_u64(key, p.osd_order);
    key.push_back(p.use_exact ? 1 : 0);
    for (const char* name : {"TARVEX_BLOSSOM_K_MULT", "TARVEX_BLOSSOM_INTRA_PAR", "TARVEX_BLOSSOM_INTRA_THREADS"}) {
        put_text(key, env_text(name).value_or(""));
    }
    return key;
}

std::uint64_t decoder_request_digest(std::span<const std::uint8_t> key) { return siphash13(SipKey{0, 0}, key); }

std::string_view family_display_name(std::string_view family) { return family_of(family).display; }

Result<StageDecoder> build_family_decoder(std::string_view family, CheckList checks, std::optional<Count> n_qubits,
                                          const BuildParameters& parameters) {
    return family_of(family).build(std::move(checks), n_qubits, parameters);
}

Result<FamilyDecode> mcp_decode_with_family(std::string_view family, const CheckList& checks,
                                            std::optional<Count> n_qubits, std::span<const Byte> syndrome,
                                            const Json& arguments) {
    if (family == "streaming" || family == "slidingwindow") return decode_fresh(family, checks, n_qubits, syndrome);

    Result<BuildParameters> parameters = read_build_parameters(family, checks, n_qubits, arguments);
    if (!parameters.ok()) return Error{parameters.error()};
    std::vector<std::uint8_t> key = decoder_request_key(family, checks, n_qubits, parameters.value());
    const std::uint64_t digest = decoder_request_digest(key);
    Result<CacheLookup> looked = decoder_cache().get_or_build(
        digest, std::move(key), [&] { return build_family_decoder(family, checks, n_qubits, parameters.value()); });
    if (!looked.ok()) return Error{looked.error()};

    const std::string_view display = family_display_name(family);
    const bool hit = looked.value().hit;
    Result<std::vector<Byte>> correction = run_within_budget<std::vector<Byte>>(
        decode_time_budget_secs(display),
        [entry = std::move(looked.value().entry), syndrome = std::vector<Byte>(syndrome.begin(), syndrome.end())] {
            return mcp_cached_decode_job(*entry, syndrome);
        });
    if (!correction.ok()) return Error{correction.error()};
    return FamilyDecode{correction.take(), display, hit};
}

Result<Count> decoder_cache_clear() { return decoder_cache().clear(); }

}  // namespace tarvex::server
