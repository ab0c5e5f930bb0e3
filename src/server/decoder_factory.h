// How the tool server obtains and runs a decoder: every decode takes one route, from the family
// table (composite/decoder_family.h) through the decoder cache (the single-syndrome tools of a
// family), or a decoder built for the request alone (the fixed-family tools and the batches),
// to a budget thread (single syndromes) or the shared pool (batches), and back to the result.
// Families that decode one-shot (streaming, sliding window) are built for each request and
// decode on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "composite/decoder_family.h"
#include "core/check_list.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/stage_decoder.h"
#include "core/types.h"
#include "server/jsonrpc.h"
#include "server/tools.h"

namespace tarvex::server {

/// What a request's arguments say about the decoder to build.
struct BuildParameters {
    /// The `distance` argument (5 when absent or not an integer argument), raised to the
    /// code's distance estimate.
    std::uint64_t distance = 5;
    /// The `noise_rate` argument when it is a number, else 0.01; part of the key as the builder
    /// takes it, for the families whose builder reads it.
    double noise_rate = 0.01;
    /// The `is_qldpc` argument when it is a boolean, else whether the code has a hyperedge.
    bool is_qldpc = false;
    /// The BP options of the families that read them; 0 and exact for the others.
    std::uint64_t osd_order = 0;
    bool use_exact = true;
};

/// Reads the build parameters of `family` from `arguments` (every member absent when they are
/// not an object). The BP options' message for the families that read them. A family that
/// decodes one-shot reads nothing and gets the defaults.
Result<BuildParameters> read_build_parameters(const DecoderFamily& family, const CheckList& checks,
                                              std::optional<Count> n_qubits, const Json& arguments);

/// What the builder of the family that decodes for `family` takes from the build parameters:
/// BP-OSD's error rate is the noise rate raised to 1e-6 (a NaN gives 1e-6), the automatic
/// decoder's its noise rate as given.
FamilyParameters family_parameters(const DecoderFamily& family, const BuildParameters& parameters);

/// The request's key: the byte stream the digest is taken of (the checks, n_qubits, the family's
/// canonical name, the parameters, and the matching decoder's three environment settings as they
/// are now). The noise rate is in it as the error rate the builder gets (family_parameters), and
/// only for a family whose builder reads it (DecoderFamily::reads_error_rate of the decoding
/// family): the others build the same decoder at any rate and share it.
std::vector<std::uint8_t> decoder_request_key(const DecoderFamily& family, const CheckList& checks,
                                              std::optional<Count> n_qubits, const BuildParameters& parameters);
/// SipHash-1-3 of the key with both key halves zero.
std::uint64_t decoder_request_digest(std::span<const std::uint8_t> key);

/// Builds the decoder of the family that decodes for `family`. A family that takes graph codes
/// only refuses a qLDPC request or a code with a qubit in three or more checks ("Invalid params:
/// {display name} does not support hyperedge / qLDPC codes …") before building; otherwise the
/// builder's message.
Result<StageDecoder> build_family_decoder(const DecoderFamily& family, CheckList checks, std::optional<Count> n_qubits,
                                          const BuildParameters& parameters);

struct DecoderCacheEntry;
/// The decode of a cached entry, run on a budget thread: under the entry's lock (waiting while
/// another decode of the entry runs), "decoder cache entry lock poisoned: …" when a fault
/// poisoned it, "Syndrome length {} must match n_checks {}" when the syndrome does not fit the
/// entry's decoder, else the decoder's correction. A fault inside the decode poisons the lock.
/// What the decode allocated and left behind, its correction aside (counted by the run's meter),
/// is counted into what the entry holds in the server's cache.
Result<std::vector<Byte>> mcp_cached_decode_job(DecoderCacheEntry& entry, std::span<const Byte> syndrome);

/// A decode tool's request, read once by its handler: the code, one syndrome (n_checks bytes of 0
/// and 1), the family and the build parameters (read for the families with a builder).
struct FamilyDecodeRequest {
    /// The tool, named by a decode stopped for its memory.
    std::string_view tool;
    CheckList checks;
    std::optional<Count> n_qubits;
    std::vector<Byte> syndrome;
    const DecoderFamily* family = nullptr;
    BuildParameters parameters;
    /// The estimate of the decode (decode_admission.h): its decode bytes are reserved while it
    /// runs, and for a one-shot family its build bytes too.
    DecodeCost cost;
};

struct FamilyDecode {
    std::vector<Byte> correction;
    /// The family whose decoder decoded: its display name and tier are reported.
    const DecoderFamily* decoded_by = nullptr;
    bool cache_hit = false;
};

/// One decode by a decoder of the request's family: a one-shot family on this thread; every
/// other family from the cache (built on a miss, the bytes it holds measured then) on a budget
/// thread, waiting at most the decoding family's budget, held to the decode bytes of its cost.
Result<FamilyDecode> mcp_decode_with_family(const FamilyDecodeRequest& request);

struct FreshDecode {
    std::vector<Byte> correction;
    /// The family's report after the decode (an empty object when it has none).
    Json report;
};
/// One decode by a decoder of `family` built for this request alone (never cached) from
/// `parameters`, on a budget thread that owns the decoder and the syndrome, waiting at most the
/// family's budget. The bytes of `cost` are reserved from before the build until the decode ends,
/// and the build and the decode are held to them together.
Result<FreshDecode> decode_fresh_within_budget(std::string_view tool, const DecoderFamily& family, CheckList checks,
                                               std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                               std::vector<Byte> syndrome, const DecodeCost& cost);

struct BatchRun {
    std::vector<Byte> corrections;
    /// The built decoder's sizes: the row width of the corrections, and its check count.
    Count n_qubits = 0;
    Count n_checks = 0;
};
/// The answer of a batch, made from its checks and its run on the batch's thread: its value, the
/// corrections a tree's array, or with `packed` the run's corrections themselves as a packed array
/// (JsonPacked), for a value whose text is written straight from them.
using BatchAnswer = std::function<Json(const CheckList& checks, BatchRun& run, bool packed)>;
/// What a batch answers: its value, or with a line writer the response line written from it (its
/// value then null), which holds the batch's reservation until the line has been written.
struct BatchAnswered {
    Json value;
    std::optional<ResponseLine> line;
};
/// `batch` rows of `flat` decoded by a decoder of `family` built for this request alone, on a
/// budget thread and the shared pool (or row after row on that thread for a family whose batches
/// decode in order), then answered by `answer` on that thread, with `bytes` reserved meanwhile:
/// the build, the rows and the answer are held to them together. With `line`, the answer is the
/// response line that `line` writes of the value there, and the reservation goes with the line.
/// Stopped at the family's work cap (work_cap_message of `tool`). A decoder of no qubit decodes
/// nothing.
Result<BatchAnswered> decode_batch_fresh(std::string_view tool, const DecoderFamily& family, CheckList checks,
                                         std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                         std::shared_ptr<const std::vector<Byte>> flat, Count batch, double bytes,
                                         BatchAnswer answer, ResultLineWriter line);

/// Empties the process-wide cache: the number of entries removed, or the poisoned-lock message.
Result<Count> decoder_cache_clear();

}  // namespace tarvex::server
