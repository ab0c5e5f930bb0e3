// Python class BPOSDDecoder: decode and batch_decode from its table; the flat batch (which keeps
// the interpreter lock and decodes on the calling thread), decode_timed and bp_decode by hand.
#include <algorithm>

#include "bp/bp_osd.h"
#include "core/check_list_py.h"
#include "core/text_format.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

using face::Lock;
using face::Timing;

constexpr const char* kSyndromeInvalid = "Invalid syndrome";
constexpr const char* kSyndromeLength = "Syndrome length {} != n_checks {}";

// Parses bp_method before building the decoder, so an unknown method name raises ValueError
// without constructing anything; an absent osd_order becomes 0, which turns off the combination
// sweep.
std::unique_ptr<BPOSDDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                        Arg<"n_qubits", std::optional<Count>> n_qubits,
                                        Arg<"error_rate", double> error_rate,
                                        Arg<"bp_method", std::optional<std::string>> bp_method,
                                        Arg<"osd_order", std::optional<Count>> osd_order) {
    Result<BpMethod> method = parse_bp_method(*bp_method);
    if (!method.ok()) raise_value_error(method.error());
    // Errors from bposd_decoder_new, such as a bad check list or error rate, surface as ValueError
    // carrying that result's message.
    Result<BPOSDDecoder> built =
        bposd_decoder_new(check_to_qubits.take(), *n_qubits, *error_rate, method.value(), osd_order->value_or(0));
    if (!built.ok()) raise_value_error(built.error());
    // take() moves the built decoder out of the result into the unique_ptr that the class binding
    // receives.
    return std::make_unique<BPOSDDecoder>(built.take());
}

/// The single-shot checks: contiguity, then the length.
void check_syndrome(const BPOSDDecoder& d, const ArrayHold& syndrome) {
    face::require_contiguous(syndrome, kSyndromeInvalid);
    if (syndrome.size() != d.n_checks) raise_value_error(format_message(kSyndromeLength, syndrome.size(), d.n_checks));
}

Ref decode_batch_flat(const BPOSDDecoder& d, Arg<"syndromes", ArrayIn<Byte, 1>> syndromes,
                      Arg<"num_shots", Count> num_shots, Arg<"stride", Count> stride) {
    // The layout check runs before any allocation, so a mismatched num_shots or stride raises
    // before the output array is created.
    face::check_flat_syndromes(*syndromes, *num_shots, *stride, "Invalid syndromes array",
                               "Expected {} bytes for {} shots × stride {}, got {}");
    // The output holds num_shots rows of n_qubits bytes each; with 3 shots and 10 qubits it has 30
    // bytes, and shot 1's correction fills bytes 10 to 19.
    const Count total = checked_rows_bytes(*num_shots, d.n_qubits);
    Ref out = new_array_to_fill<Byte>({total});  // every row is written
    const std::span<Byte> corrections(array_data<Byte>(out.get()), total);
    // The lambda captures by reference and runs inside run_decode with the lock held, so the spans
    // it reads and writes outlive the call.
    face::run_decode(Lock::kHeld, Timing::kDecode, *num_shots,
                     [&] { bposd_flat_batch_decode(d, syndromes->span(), *num_shots, *stride, corrections); });
    return out;
}

// Shares the single-shot checks, but it calls the decode directly rather than through run_decode,
// so no timing is recorded.
Ref decode_timed(const BPOSDDecoder& d, Arg<"syndrome", ArrayIn<Byte, 1>> syndrome,
                 Arg<"max_latency_ms", double> max_latency_ms) {
    check_syndrome(d, *syndrome);
    Ref out = new_array_to_fill<Byte>({d.n_qubits});  // the decode writes every byte
    bposd_decode_timed_into(d, syndrome->span(), *max_latency_ms,
                            std::span<Byte>(array_data<Byte>(out.get()), d.n_qubits));
    return out;
}

// Returns float64 posteriors rather than a correction, and ordered-statistics post-processing is
// skipped entirely.
Ref bp_decode(const BPOSDDecoder& d, Arg<"syndrome", ArrayIn<Byte, 1>> syndrome,
              Arg<"max_iterations", Count> max_iterations) {
    check_syndrome(d, *syndrome);
    Ref out = new_array_to_fill<double>({d.n_qubits});
    bposd_bp_posteriors_into(d, syndrome->span(), *max_iterations,
                             std::span<double>(array_data<double>(out.get()), d.n_qubits));
    return out;
}

// Table entries from which face::method builds the decode and batch_decode bindings.
// writes_every_byte lets the face allocate its output without zeroing it.
struct BposdFace {
    // Reuses the two syndrome messages above, so decode raises the same text as decode_timed and
    // bp_decode.
    static constexpr face::Shot<BPOSDDecoder> decode{
        .signature = "decode($self, syndrome)",
        .doc =
            "decode(syndrome)\n\n"
            "Belief propagation (at most 50 iterations) and ordered-statistics post-processing of one\n"
            "syndrome, with the calling thread's workspace.\n\n"
            "Args:\n"
            "    syndrome: 1-D contiguous uint8 array of n_checks bytes.\n"
            "Returns:\n"
            "    uint8 array of n_qubits bytes.",
        .syndrome_invalid = kSyndromeInvalid,
        .syndrome_length = kSyndromeLength,
        .run = &bposd_decode_into,
        .timing = Timing::kDecode,
        .writes_every_byte = true,
    };
    // Unlike decode_batch_flat, this entry releases the interpreter lock and times around the
    // release, so the measured time covers the whole parallel run.
    static constexpr face::Rows<BPOSDDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .doc =
            "batch_decode(syndromes)\n\n"
            "Decode the rows on the worker pool with the interpreter lock released; row i's correction\n"
            "equals decode(syndromes[i]).\n\n"
            "Args:\n"
            "    syndromes: uint8 array of shape (batch, n_checks).\n"
            "Returns:\n"
            "    uint8 array of shape (batch, n_qubits).",
        .syndromes_invalid = "Invalid syndromes",
        .run = &bposd_parallel_batch_decode_into,
        .lock = Lock::kReleased,
        .timing = Timing::kAroundRelease,
        .writes_every_byte = true,
    };
};

// Padding bytes between shots are never read, so stride may exceed n_checks.
constexpr const char* kFlatDoc =
    "decode_batch_flat(syndromes, num_shots, stride)\n\n"
    "Decode a flat strided batch one shot after another on the calling thread, keeping the\n"
    "interpreter lock.\n\n"
    "Args:\n"
    "    syndromes: 1-D contiguous uint8 array of num_shots * stride bytes; shot i is the n_checks\n"
    "        bytes starting at i * stride (padding bytes are ignored).\n"
    "    num_shots: number of shots.\n"
    "    stride: bytes from one shot to the next.\n"
    "Returns:\n"
    "    uint8 array of num_shots * n_qubits bytes, shot i's correction at i * n_qubits.";
// A NaN budget disables the time limit, and the post-processing runs even when the budget is
// already spent.
constexpr const char* kTimedDoc =
    "decode_timed(syndrome, max_latency_ms)\n\n"
    "Decode one syndrome, stopping the belief-propagation iterations once max_latency_ms have\n"
    "passed since they began; the post-processing always runs. Not recorded in the latency record.\n\n"
    "Args:\n"
    "    syndrome: 1-D contiguous uint8 array of n_checks bytes.\n"
    "    max_latency_ms: budget of the iterations in milliseconds (NaN: no budget).\n"
    "Returns:\n"
    "    uint8 array of n_qubits bytes.";
// A max_iterations of 0 returns the prior unchanged.
constexpr const char* kBpDecodeDoc =
    "bp_decode(syndrome, max_iterations)\n\n"
    "Belief propagation alone: the posterior log-likelihood ratios after at most max_iterations\n"
    "iterations (negative: the qubit is taken as flipped).\n\n"
    "Args:\n"
    "    syndrome: 1-D contiguous uint8 array of n_checks bytes.\n"
    "    max_iterations: iteration cap (0 returns the prior).\n"
    "Returns:\n"
    "    float64 array of n_qubits posteriors.";

}  // namespace

// The function-local static is built once, on the first call; every later call returns the same
// spec.
ClassSpec& bposd_decoder_class() {
    static ClassSpec spec = class_spec<&construct>(
        "BPOSDDecoder", "BPOSDDecoder(check_to_qubits, n_qubits, error_rate, bp_method=None, osd_order=None)",
        "Belief propagation on the Tanner graph (bp_method \"exact\", \"min_sum\" or \"relay\") with\n"
        "ordered-statistics post-processing (combination sweep of order osd_order).",
        {
            face::method<&BposdFace::decode>(),
            method<&decode_batch_flat>("decode_batch_flat($self, syndromes, num_shots, stride)", kFlatDoc),
            method<&decode_timed>("decode_timed($self, syndrome, max_latency_ms)", kTimedDoc),
            method<&bp_decode>("bp_decode($self, syndrome, max_iterations)", kBpDecodeDoc),
            face::method<&BposdFace::batch_decode>(),
        },
        {
            getter<&face::n_checks_getter<BPOSDDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<BPOSDDecoder>>("n_qubits"),
        });
    // Callers receive a reference to that single static, so any change they make to it is seen by
    // every later caller.
    return spec;
}

}  // namespace tarvex::py
