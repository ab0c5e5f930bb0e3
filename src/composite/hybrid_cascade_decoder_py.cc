// Python class HybridCascadeDecoder.
#include "composite/cascade_decoder.h"
#include "core/check_list_py.h"
#include "core/text_format.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

std::unique_ptr<HybridCascadeDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                                Arg<"n_qubits", std::optional<Count>> n_qubits,
                                                Arg<"edge_weights", std::optional<std::vector<double>>> edge_weights,
                                                Arg<"max_accept_weight", std::optional<Count>> max_accept_weight,
                                                Arg<"escalation", std::optional<std::string>> escalation,
                                                Arg<"error_rate", std::optional<double>> error_rate) {
    // An unset escalation means blossom; the kind must match "blossom" or "bposd" exactly, with no
    // case folding.
    const std::string kind = escalation->value_or("blossom");
    auto build = [&]() -> Result<HybridCascadeDecoder> {
        // error_rate defaults to 0.01 here and is read only on this branch.
        if (kind == "bposd") {
            // The weights were converted (and a bad value refused) but take no part here.
            return cascade_decoder_new_bposd(check_to_qubits.take(), *n_qubits, error_rate->value_or(0.01),
                                             *max_accept_weight);
        }
        if (kind == "blossom") {
            return cascade_decoder_new(check_to_qubits.take(), *n_qubits, edge_weights.take(), *max_accept_weight);
        }
        // Any other kind, such as "BPOSD", raises ValueError naming the kind and the two accepted
        // spellings.
        raise_value_error(format_message("Unknown escalation decoder '{}': expected 'blossom' or 'bposd'", kind));
    };
    Result<HybridCascadeDecoder> built = build();
    // A builder's refusal reaches Python as a ValueError carrying the builder's message unchanged.
    if (!built.ok()) raise_value_error(built.error());
    return std::make_unique<HybridCascadeDecoder>(built.take());
}

// Shared by the face entries and the timed methods, so every path reports a bad syndrome with the
// same text; kSyndromeLength takes the given length first, then n_checks.
constexpr const char* kInvalidSyndrome = "Invalid syndrome";
constexpr const char* kSyndromeLength = "Syndrome length {} != n_checks {}";
constexpr const char* kInvalidSyndromes = "Invalid syndromes";

// The plain decode with no deadline, in the shape the face's Shot descriptor wants for run.
void decode_shot(const HybridCascadeDecoder& d, std::span<const Byte> syndrome, std::span<Byte> correction) {
    decode_single(d, syndrome, correction);
}

void batch_rows(const HybridCascadeDecoder& d, std::span<const Byte> syndromes, Count batch,
                std::span<Byte> corrections) {
    cascade_batch_decode_into(d, syndromes, batch, corrections);
}

// Descriptors that face::method turns into the decode and batch_decode methods; only decode
// declares exclusive access, and both declare that their run writes every byte of the output.
struct CascadeFace {
    static constexpr face::Shot<HybridCascadeDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = kInvalidSyndrome,
        .syndrome_length = kSyndromeLength,
        .run = &decode_shot,
        .writes_every_byte = true,
        .access = Access::kExclusive,
    };
    static constexpr face::Rows<HybridCascadeDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .doc =
            "`batch_decode(syndromes: np.ndarray) -> np.ndarray`\n"
            "\n"
            "Batch cascade decode — runs the Union-Find pre-filter in parallel\n"
            "across the whole batch, then escalates only the syndromes UF\n"
            "declines. See [`HybridCascadeDecoder::batch_decode`].",
        .syndromes_invalid = kInvalidSyndromes,
        .run = &batch_rows,
        .writes_every_byte = true,
    };
};

// Unlike decode, this method does its own contiguity and length checks; a 4-byte syndrome with 5
// checks raises "Syndrome length 4 != n_checks 5".
Ref decode_timed(HybridCascadeDecoder& d, Arg<"syndrome", ArrayIn<Byte, 1>> syndrome,
                 Arg<"max_latency_ms", double> max_latency_ms) {
    face::require_contiguous(*syndrome, kInvalidSyndrome);
    if (syndrome->size() != d.n_checks) {
        raise_value_error(format_message(kSyndromeLength, syndrome->size(), d.n_checks));
    }
    Ref out = new_array_to_fill<Byte>({d.n_qubits});
    const std::span<Byte> correction(array_data<Byte>(out.get()), d.n_qubits);
    // The cascade decode uses the calling thread's CascadeWorkArea, with max_latency_ms as its
    // deadline.
    with_thread_area<CascadeWorkArea>(
        [&](CascadeWorkArea& area) { cascade_decode_into(d, syndrome->span(), area, correction, *max_latency_ms); });
    return out;
}

// Only the second dimension is checked against n_checks; the first sets the batch size, and the
// output holds batch × n_qubits bytes, whose size checked_rows_bytes computes.
Ref batch_decode_timed(const HybridCascadeDecoder& d, Arg<"syndromes", ArrayIn<Byte, 2>> syndromes,
                       Arg<"max_latency_ms", double> max_latency_ms) {
    face::require_contiguous(*syndromes, kInvalidSyndromes);
    if (static_cast<Count>(syndromes->dim(1)) != d.n_checks) {
        raise_value_error(
            format_message("Expected shape (batch, {}), got {}", d.n_checks, format_shape(syndromes->shape())));
    }
    const Count batch = static_cast<Count>(syndromes->dim(0));
    Ref out = new_array_to_fill<Byte>({batch, d.n_qubits});
    const std::span<Byte> corrections(array_data<Byte>(out.get()), checked_rows_bytes(batch, d.n_qubits));
    // The decode runs through face::run_decode with its lock in the released mode and no timing.
    face::run_decode(face::Lock::kReleased, face::Timing::kNone, batch,
                     [&] { cascade_batch_decode_into(d, syndromes->span(), batch, corrections, *max_latency_ms); });
    return out;
}

Ref n_checks_getter(const HybridCascadeDecoder& d) { return to_py_int(d.n_checks); }
Ref n_qubits_getter(const HybridCascadeDecoder& d) { return to_py_int(d.n_qubits); }
// The counters are atomics, each read with its own load.
Ref prefilter_hits_getter(const HybridCascadeDecoder& d) { return to_py_int(d.prefilter_hits.load()); }
Ref escalations_getter(const HybridCascadeDecoder& d) { return to_py_int(d.escalations.load()); }
// Nanoseconds divided by 1000 give microseconds: 2500 ns reads as 2.5.
Ref prefilter_wall_us_getter(const HybridCascadeDecoder& d) {
    return to_py_float(static_cast<double>(d.prefilter_wall_ns.load()) / 1000.0);
}
Ref escalation_wall_us_getter(const HybridCascadeDecoder& d) {
    return to_py_float(static_cast<double>(d.escalation_wall_ns.load()) / 1000.0);
}
// Hits over hits plus escalations, and 0 before any decode; 3 hits and 1 escalation give 0.75.
Ref prefilter_hit_rate_getter(const HybridCascadeDecoder& d) {
    const double h = static_cast<double>(d.prefilter_hits.load()), e = static_cast<double>(d.escalations.load());
    return to_py_float(h + e == 0.0 ? 0.0 : h / (h + e));
}

constexpr const char* kBatchTimedDoc =
    "`batch_decode_timed(syndromes, max_latency_ms) -> np.ndarray`\n"
    "\n"
    "Batch cascade decode with a deadline of `max_latency_ms` milliseconds on each escalated\n"
    "shot's decode. See [`HybridCascadeDecoder::batch_decode_timed`].";

}  // namespace

// The spec is a function-local static, built on the first call and returned as the same object
// every time after.
ClassSpec& hybrid_cascade_decoder_class() {
    static ClassSpec spec = class_spec<&construct>(
        "HybridCascadeDecoder",
        "HybridCascadeDecoder(check_to_qubits, n_qubits=None, edge_weights=None, max_accept_weight=None, "
        "escalation=None, error_rate=None)",
        "",
        {
            face::method<&CascadeFace::decode>(),
            method<&decode_timed>("decode_timed($self, syndrome, max_latency_ms)"),
            face::method<&CascadeFace::batch_decode>(),
            method<&batch_decode_timed>("batch_decode_timed($self, syndromes, max_latency_ms)", kBatchTimedDoc),
        },
        {
            getter<&n_checks_getter>("n_checks"),
            getter<&n_qubits_getter>("n_qubits"),
            getter<&prefilter_hits_getter>("prefilter_hits"),
            getter<&escalations_getter>("escalations"),
            getter<&prefilter_wall_us_getter>(
                "prefilter_wall_us",
                "Cumulative wall-clock microseconds spent in the pre-filter phase\n"
                "across every `decode`/`decode_timed`/`batch_decode`/`batch_decode_timed`\n"
                "call so far on this decoder instance."),
            getter<&escalation_wall_us_getter>("escalation_wall_us",
                                               "Cumulative wall-clock microseconds spent in the escalation decoder\n"
                                               "(Blossom or BP-OSD) across every decode call so far."),
            getter<&prefilter_hit_rate_getter>("prefilter_hit_rate"),
        });
    return spec;
}

}  // namespace tarvex::py
