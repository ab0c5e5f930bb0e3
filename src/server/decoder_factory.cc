/*
 * Turns a decode request into a decoder and a correction. read_build_parameters reads the
 * arguments, family_parameters maps them to what a family's builder takes, and decoder_request_key
 * serialises the code, parameters and three environment settings into bytes whose SipHash digest
 * indexes the process-wide decoder cache. mcp_decode_with_family decodes one-shot families
 * directly, and every other family through a cached entry decoded under its lock on a budget
 * thread by mcp_cached_decode_job. decode_fresh_within_budget and decode_batch_fresh build a
 * decoder for one request alone. On each route the memory reservation is taken before any build or
 * cache lookup.
 */
#include "server/decoder_factory.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

#include "core/cancellation.h"
#include "core/env.h"
#include "core/memory_meter.h"
#include "core/siphash.h"
#include "core/text_format.h"
#include "server/decode_admission.h"
#include "server/decoder_cache.h"
#include "server/time_budget.h"
#include "server/tool_args.h"
#include "utils/utils.h"

namespace tarvex::server {
namespace {

// The message build_family_decoder returns for a graph-only family; `display` is the family's
// display name placed in it.
Error union_find_refusal(std::string_view display) {
    return Error{format_message(
        "Invalid params: {} does not support hyperedge / qLDPC codes (qubits participating in >2 checks). Use "
        "Blossom, BeliefMatching, or BPOSD instead.",
        display)};
}

/// Appends `v` as little-endian bytes, written in place where the key has room.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
    // Byte i holds bits 8i to 8i+7, so the lowest byte comes first: the u32 0x01020304 becomes 04
    // 03 02 01.
    std::uint8_t bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_le(out, v); }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_le(out, v); }

// The 0xFF after the text marks where it ends, so the bytes of one text field are not read as part
// of the next.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0xFF);
}

/// `estimate_distance` of a code, remembered per thread for the last code of moderate size: a
/// client that sends one code over and over pays for the estimate once.
std::uint64_t code_distance_estimate(const CheckList& checks, std::optional<Count> n_qubits) {
    // A code with more indices than this is not copied into the thread's slot, and its estimate is
    // recomputed on every call.
    constexpr std::size_t kMaxRemembered = 1 << 16;  // indices
    struct Last {
        CheckList checks;
        std::optional<Count> n_qubits;
        std::uint64_t estimate = 0;
        bool valid = false;
    };
    // Each thread keeps its own single slot, so no lock guards it; a different code replaces what
    // was remembered.
    thread_local Last last;
    // Offsets and ids together give the whole check structure; n_qubits must match as well because
    // the estimate is taken with it.
    if (last.valid && last.n_qubits == n_qubits && last.checks.offsets == checks.offsets &&
        last.checks.ids == checks.ids) {
        return last.estimate;
    }
    const std::uint64_t estimate = estimate_distance(checks, n_qubits);
    // Cleared first: a code too large to keep still forgets the old one, and a copy interrupted by
    // an exception leaves no half-written slot marked valid.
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

}  // namespace

Result<std::vector<Byte>> mcp_cached_decode_job(DecoderCacheEntry& entry, std::span<const Byte> syndrome) {
    // Stays empty when the decode is cancelled; `left` is what the decode kept in memory beyond
    // its correction.
    std::optional<std::vector<Byte>> correction;
    std::int64_t left = 0;
    {
        // The guard's scope ends before add_held, so the entry is unlocked when the cache counts
        // its bytes.
        auto guard = entry.lock.lock();
        if (guard.poisoned()) return Error{"decoder cache entry lock poisoned: " + std::string(kPoisonedLockText)};
        // A syndrome of the wrong length returns before any decode, leaving the decoder and the
        // lock untouched.
        if (syndrome.size() != entry.decoder.n_checks()) {
            return Error{
                format_message("Syndrome length {} must match n_checks {}", syndrome.size(), entry.decoder.n_checks())};
        }
        // What the decode leaves behind beside its correction (the decoder's own work buffers,
        // grown for this code; the thread's work areas the first time they grow) stays with the
        // entry, a stopped decode's too: the cache counts it.
        const MemoryMeter* meter = current_cancel_flag() != nullptr ? current_cancel_flag()->meter() : nullptr;
        const std::int64_t before = meter != nullptr ? meter->held() : 0;
        try {
            correction.emplace(entry.decoder.decode(syndrome));
        } catch (const DecodeCancelled&) {
            // A stopped decode left the decoder as it was: the lock is released unpoisoned.
        }
        if (meter != nullptr) {
            // Growth of the meter minus the correction's own size: held 1000 before and 5000 after
            // with a 200-byte correction adds 3800 to the entry; zero or less adds nothing.
            left =
                meter->held() - before - static_cast<std::int64_t>(correction ? counted_size(correction->data()) : 0);
        }
    }
    // Counted once the entry is free for the next decode: older entries may leave the cache and
    // give their memory back meanwhile.
    if (left > 0) decoder_cache().add_held(entry, static_cast<std::uint64_t>(left));
    // The cancellation is rethrown only after the accounting, so memory a stopped decode left
    // behind is still counted.
    if (!correction) throw DecodeCancelled{};
    return std::move(*correction);
}

Result<BuildParameters> read_build_parameters(const DecoderFamily& family, const CheckList& checks,
                                              std::optional<Count> n_qubits, const Json& arguments) {
    BuildParameters p;
    // No builder means a one-shot family, and it gets every default.
    if (decoding_family(family).build == nullptr) return p;  // a one-shot family reads none
    // The larger of the argument and the estimate: on a 7-qubit chain, distance 3 gives 7 while
    // distance 9 stays 9.
    p.distance = std::max<std::uint64_t>(integer_argument(arguments, "distance").value_or(5),
                                         code_distance_estimate(checks, n_qubits));
    // Only a JSON number replaces the default; the string "0.2" leaves 0.01.
    if (const Json* rate = arg_member(arguments, "noise_rate"); rate != nullptr && rate->is_number()) {
        p.noise_rate = rate->get<double>();
    }
    const Json* qldpc = arg_member(arguments, "is_qldpc");
    // Only a JSON boolean overrides; a value such as 1 falls back to whether the code has a
    // hyperedge.
    p.is_qldpc = qldpc != nullptr && qldpc->is_boolean() ? qldpc->get<bool>() : has_hyperedge(checks);
    if (decoding_family(family).reads_bp_options) {
        // The second argument is the OSD order used when none is given: a qLDPC request to bposd
        // without osd_order gets 2.
        Result<BpOptions> options = parse_arg_bp_options(arguments, p.is_qldpc ? 2 : 0);
        if (!options.ok()) return Error{options.error()};
        p.osd_order = options.value().osd_order;
        p.use_exact = options.value().use_exact;
    }
    return p;
}

FamilyParameters family_parameters(const DecoderFamily& family, const BuildParameters& p) {
    FamilyParameters out;
    out.error_rate = p.noise_rate;
    if (decoding_family(family).reads_bp_options) {
        // BP families get the rate floored at 1e-6: 1e-9 and -2 both become 1e-6, 0.3 stays 0.3,
        // and NaN gives 1e-6. Other families get the noise rate unchanged.
        out.error_rate = std::isnan(p.noise_rate) ? 1e-6 : std::fmax(p.noise_rate, 1e-6);
    }
    out.bp_method = p.use_exact ? BpMethod::kExact : BpMethod::kMinSum;
    out.osd_order = p.osd_order;
    out.distance = p.distance;
    out.is_qldpc = p.is_qldpc;
    return out;
}

std::vector<std::uint8_t> decoder_request_key(const DecoderFamily& family, const CheckList& checks,
                                              std::optional<Count> n_qubits, const BuildParameters& p) {
    std::vector<std::uint8_t> key;
    // Eight bytes of count per check plus five fixed words, four bytes per index, the name, and 32
    // bytes for the rest of the fields.
    key.reserve(8 * (checks.size() + 5) + 4 * checks.ids.size() + family.name.size() + 32);
    // Each check is written with its length before its indices, so {0,1},{2} and {0},{1,2} give
    // different keys.
    put_u64(key, checks.size());
    for (std::size_t c = 0; c < checks.size(); ++c) {
        const std::span<const Index> check = checks[c];
        put_u64(key, check.size());
        for (const Index q : check) put_u32(key, q);
    }
    // A presence flag comes before the value, so an absent n_qubits and one given as 0 give
    // different keys.
    if (n_qubits) {
        put_u64(key, 1);
        put_u64(key, *n_qubits);
    } else {
        put_u64(key, 0);
    }
    put_text(key, family.name);
    put_u64(key, p.distance);
    key.push_back(p.is_qldpc ? 1 : 0);
    put_u64(key, p.osd_order);
    key.push_back(p.use_exact ? 1 : 0);
    // Families whose builder ignores the rate leave it out, so requests at any rate share one
    // entry.
    if (decoding_family(family).reads_error_rate) {
        // The rate the builder gets, so that rates it raises to the same value share (and 0 and -0).
        const double rate = family_parameters(family, p).error_rate;
        // The rate == 0 test turns -0.0 into 0.0, so both write eight zero bytes.
        put_u64(key, std::bit_cast<std::uint64_t>(rate == 0 ? 0.0 : rate));
    }
    // Read at every call, so changing one of these settings leads later requests to a new entry.
    for (const char* name : {"TARVEX_BLOSSOM_K_MULT", "TARVEX_BLOSSOM_INTRA_PAR", "TARVEX_BLOSSOM_INTRA_THREADS"}) {
        put_text(key, env_text(name).value_or(""));
    }
    return key;
}

std::uint64_t decoder_request_digest(std::span<const std::uint8_t> key) { return siphash13(SipKey{0, 0}, key); }

Result<StageDecoder> build_family_decoder(const DecoderFamily& family, CheckList checks, std::optional<Count> n_qubits,
                                          const BuildParameters& parameters) {
    const DecoderFamily& decoding = decoding_family(family);
    // Both the request's flag and the code itself are checked, so is_qldpc false does not admit a
    // code with a hyperedge.
    if (decoding.graph_codes_only && (parameters.is_qldpc || has_hyperedge(checks))) {
        return union_find_refusal(decoding.display_name);
    }
    return decoding.build(std::move(checks), n_qubits, family_parameters(family, parameters));
}

Result<FamilyDecode> mcp_decode_with_family(const FamilyDecodeRequest& request) {
    const DecoderFamily& family = *request.family;
    const DecoderFamily& decoding = decoding_family(family);
    if (decoding.one_shot != nullptr) {
        // The reservation covers the build and the decode and lasts until this return; the
        // one-shot decode runs on the calling thread with no time budget.
        const MemoryTicket ticket = reserve_decode_memory(request.cost.build_bytes + request.cost.decode_bytes);
        Result<std::vector<Byte>> correction = decoding.one_shot(request.checks, request.n_qubits, request.syndrome);
        if (!correction.ok()) return Error{correction.error()};
        return FamilyDecode{correction.take(), &decoding, false};
    }

    // The decode's memory is reserved before the cache is touched: a busy refusal changes nothing.
    auto ticket = std::make_shared<MemoryTicket>(reserve_decode_memory(request.cost.decode_bytes));
    std::vector<std::uint8_t> key = decoder_request_key(family, request.checks, request.n_qubits, request.parameters);
    const std::uint64_t digest = decoder_request_digest(key);
    // The builder lambda is called only on a miss; build_bytes goes with it to the cache.
    Result<CacheLookup> looked = decoder_cache().get_or_build(
        digest, std::move(key),
        [&] { return build_family_decoder(family, request.checks, request.n_qubits, request.parameters); },
        static_cast<std::uint64_t>(request.cost.build_bytes));
    if (!looked.ok()) return Error{looked.error()};

    const bool hit = looked.value().hit;
    // Ties the run to the ticket so that the decode is held to its reserved bytes.
    std::shared_ptr<RunControl> control = run_held_to(request.tool, *ticket);
    Result<std::vector<Byte>> correction = run_within_budget<std::vector<Byte>>(
        decode_time_budget_secs(decoding),
        [entry = std::move(looked.value().entry), syndrome = request.syndrome, ticket = std::move(ticket)] {
            return mcp_cached_decode_job(*entry, syndrome);
        },
        after_decode(request.cost.decode_bytes), {}, std::move(control));
    if (!correction.ok()) return Error{correction.error()};
    return FamilyDecode{correction.take(), &decoding, hit};
}

Result<FreshDecode> decode_fresh_within_budget(std::string_view tool, const DecoderFamily& family, CheckList checks,
                                               std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                               std::vector<Byte> syndrome, const DecodeCost& cost) {
    const DecoderFamily& decoding = decoding_family(family);
    // A fresh decoder is never cached, so its build bytes are reserved alongside its decode bytes.
    auto ticket = std::make_shared<MemoryTicket>(reserve_decode_memory(cost.build_bytes + cost.decode_bytes));
    std::shared_ptr<RunControl> control = run_held_to(tool, *ticket);
    std::optional<Result<StageDecoder>> built;
    try {
        // The build runs on this thread under the run's control, so its allocations count against
        // the same reservation as the decode.
        control->on_this_thread([&] { built.emplace(decoding.build(std::move(checks), n_qubits, parameters)); });
    } catch (const DecodeCancelled&) {
        // A check point of the build (work it handed to the pool) after its memory passed the
        // reservation.
        return Error{control->memory_stop_message()};
    }
    if (!built->ok()) return Error{built->error()};
    return run_within_budget<FreshDecode>(
        decode_time_budget_secs(decoding),
        [&decoding, decoder = built->take(), syndrome = std::move(syndrome),
         ticket = std::move(ticket)]() -> Result<FreshDecode> {
            // The decoder and syndrome are owned by the job, so the caller's frame may be gone
            // when this runs.
            std::vector<Byte> correction = decoder.decode(syndrome);
            Json report = decoding.report != nullptr ? decoding.report(decoder) : Json::object();
            return FreshDecode{std::move(correction), std::move(report)};
        },
        after_decode(cost.decode_bytes), {}, std::move(control));
}

Result<BatchAnswered> decode_batch_fresh(std::string_view tool, const DecoderFamily& family, CheckList checks,
                                         std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                         std::shared_ptr<const std::vector<Byte>> flat, Count batch, double bytes,
                                         BatchAnswer answer, ResultLineWriter line) {
    const DecoderFamily& decoding = decoding_family(family);
    auto ticket = std::make_shared<MemoryTicket>(reserve_decode_memory(bytes));
    std::shared_ptr<RunControl> control = run_held_to(tool, *ticket);
    // Every input is captured by value or moved, since the job runs on a budget thread.
    auto job = [&decoding, checks = std::move(checks), n_qubits, parameters, flat = std::move(flat), batch,
                answer = std::move(answer), line = std::move(line),
                ticket = std::move(ticket)]() -> Result<BatchAnswered> {
        BatchRun run;
        {
            // The decoder lives only inside this block, so its memory is released before the
            // answer is built.
            Result<StageDecoder> built = decoding.build(checks, n_qubits, parameters);
            if (!built.ok()) return Error{built.error()};
            const StageDecoder& decoder = built.value();
            run.n_qubits = decoder.n_qubits();
            run.n_checks = decoder.n_checks();
            // The matching and cascade builders accept an n_qubits of 0: rows 0 bytes wide have
            // nothing to write.
            if (run.n_qubits != 0 && !decoding.batch_in_order) {
                run.corrections = decoder.decode_batch(*flat, batch);
            } else if (run.n_qubits != 0) {
                // Rows are zero-filled, then row r reads the syndrome at r * n_checks and writes
                // at r * n_qubits: with batch 3 and n_checks 4, row 2 reads bytes 8 to 11.
                run.corrections.assign(static_cast<std::size_t>(checked_rows_bytes(batch, run.n_qubits)), 0);
                for (Count r = 0; r < batch; ++r) {
                    cancellation_point();  // a batch whose owner gave up stops between rows
                    decoder.decode_into(std::span<const Byte>(*flat).subspan(r * run.n_checks, run.n_checks),
                                        std::span<Byte>(run.corrections).subspan(r * run.n_qubits, run.n_qubits));
                }
            }
        }
        // The decoder is gone; the answer is made while the reservation is held, unless the run
        // was told to stop in its last rows.
        cancellation_point();
        // Without a line writer the answer is an ordinary value, not packed.
        if (!line) return BatchAnswered{answer(checks, run, false), std::nullopt};
        // Its response line, written straight from the corrections, holds the reservation until the
        // line has been written.
        std::string text = line(answer(checks, run, true));
        // The ticket goes into the response line, so the reservation stays held until the line is
        // written.
        return BatchAnswered{Json(), ResponseLine(std::move(text), ticket)};
    };
    // Batches are limited by the family's work cap, not the single-decode time budget.
    return run_within_budget<BatchAnswered>(work_cap_secs(decoding), std::move(job), after_decode(bytes),
                                            work_cap_message(tool, decoding), std::move(control));
}

// Returns the number of entries removed, or the cache's error.
Result<Count> decoder_cache_clear() { return decoder_cache().clear(); }

}  // namespace tarvex::server
