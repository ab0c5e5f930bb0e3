// The decoder families, each declared once: one record of one table holds what the tool
// server, the benchmarks, the automatic decoder and the two-stage decoder's stage names know of
// a family (its names and the readers that take them, the family that decodes for it, what a
// decode by it reports, its time budget and backend tier, the builder of its runtime decoder,
// whether and how it decodes batches, its cost model and the cases it is checked on, its place
// and name in get_decoder_info and get_backend_health, whether the server's warm-up runs it, the
// rules by which the automatic decoder chooses it and recommend_decoder recommends it). Readers
// look families up here and keep no list of names or choice between families of their own; a
// new family is a new FamilyId and a new record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bp/bp_osd.h"
#include "core/check_list.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/stage_decoder.h"
#include "core/types.h"

namespace tarvex {

/// The families, in table order: the order in which the tool server lists its names.
enum class FamilyId : std::uint8_t {
    kUnionFind,
    kFastUnionFind,
    kBlossom,
    kSparseBlossom,
    kBposd,
    kCascade,
    kHybrid,
    kLookupTable,
    kSlidingWindow,
    kStreaming,
    kAuto,
    kBatchDecoder,
    kCpuBatchDecoder,
    kCudaBatchDecoder,
    kOpenClBatchDecoder,
    kNeuralPredecoder,
    kGnnPredecoder,
    kBeliefMatching,
};
inline constexpr std::size_t kFamilyCount = 18;

/// The readers of family names; each takes its own spellings, after its own normalisation.
enum NameReader : std::uint8_t {
    /// The tool server's decoder_type: trimmed and lower-cased, the canonical name only.
    kToolServerNames = 1,
    /// The latency benchmark's decoder type: trimmed, lower-cased, "-" read as "_".
    kBenchmarkNames = 2,
    /// A stage of the two-stage decoder: lower-cased, "-" read as "_", before the first ":".
    kStageNames = 4,
};

/// A further spelling of a family's name and the readers (NameReader bits) that take it.
struct FamilySpelling {
    std::string_view text;
    std::uint8_t readers = 0;
};

/// What a build takes besides the checks and the qubit count; each builder reads its own.
struct FamilyParameters {
    /// The error rate of belief propagation; the automatic decoder's noise rate.
    double error_rate = 0.01;
    BpMethod bp_method = BpMethod::kExact;
    Count osd_order = 0;
    /// The automatic decoder's code distance and qLDPC flag.
    std::uint64_t distance = 5;
    bool is_qldpc = false;
    /// The cascade's largest accepted union-find correction weight (its own default when absent).
    std::optional<std::uint64_t> max_accept_weight;
};

/// The sizes that a decode's cost depends on.
struct CodeSize {
    Count n_checks = 0;
    /// As the builder takes it: the given count, else the largest index + 1.
    Count n_qubits = 0;
    /// Qubit indices over all checks.
    Count entries = 0;
    /// Pairs of checks that share a qubit, counted per qubit below n_qubits: the edges of the
    /// matching graph.
    Count check_pairs = 0;
    /// The most checks that list one qubit below n_qubits, and the most of those pairs that one
    /// check is in (the longest row of the matching graph).
    Count largest_qubit_degree = 0;
    Count largest_row = 0;
    /// Syndrome bytes with their lowest bit set (expected ones for sampled syndromes).
    Count defects = 0;
    /// The matching decode may not reproduce the syndrome and end in the GF(2) elimination of
    /// the whole code: a qubit lies in three or more checks (or twice in one), or the syndrome
    /// lights an odd number of checks of a part of the code without a boundary.
    bool exact_fallback = false;
    /// The syndrome lights checks of more than one part of the code (checks joined by shared
    /// qubits): the sparse decode then matches every pair of defects.
    bool defects_apart = false;
};

/// What one decode costs by its family's estimate of the present implementation, with a margin:
/// the bytes of the built decoder, the bytes its decode holds at its peak, and the seconds of
/// processor time the decode takes on a present-day core. Upper bounds for memory, so that
/// admitting decodes by them bounds the memory they hold.
struct DecodeCost {
    double build_bytes = 0;
    double decode_bytes = 0;
    double seconds = 0;
};

/// Builds a family's runtime decoder from the checks (taken over) and the qubit count.
using FamilyBuilder = Result<StageDecoder> (*)(CheckList checks, std::optional<Count> n_qubits,
                                               const FamilyParameters& parameters);
/// Decodes one syndrome with a decoder built for it alone, on the calling thread.
using FamilyOneShot = Result<std::vector<Byte>> (*)(const CheckList& checks, std::optional<Count> n_qubits,
                                                    std::span<const Byte> syndrome);
/// The members a family's own decode tool adds to its result after a decode (as a JSON object).
using FamilyReport = Json (*)(const StageDecoder& decoder);
/// A family's estimate of one decode's cost.
using FamilyCost = DecodeCost (*)(const CodeSize& size, const FamilyParameters& parameters);

/// The hints the automatic decoder chooses its backend by.
struct AutoHints {
    std::uint64_t distance = 5;
    /// The given qubit count, else the largest index + 1.
    Count n_qubits = 0;
    double noise_rate = 0.01;
    std::uint64_t batch_size = 1;
    bool is_qldpc = false;
};

/// A family the automatic decoder may choose for its backend. The choices are tried by rank
/// (1 first); the first whose rule holds is built (by the builder of the family that decodes
/// for it).
struct AutoChoice {
    /// The name the automatic decoder reports for its backend (backend_name).
    std::string_view name{};
    /// 0: never chosen.
    int rank = 0;
    bool (*when)(const AutoHints& hints) = nullptr;
    /// When its build fails and `instead_when` holds (null: always), the decoder of `instead`
    /// is built and reported in its place; otherwise, or without `instead`, the build's message.
    std::optional<FamilyId> instead{};
    bool (*instead_when)(const AutoHints& hints) = nullptr;
};

/// What recommend_decoder reads: the code family lower-cased, the priority as given, the distance.
struct RecommendHints {
    std::string_view code_family{};
    std::string_view priority{};
    std::uint64_t distance = 5;
};

/// A family recommend_decoder may recommend (by its display name). The rules are tried by rank
/// (1 first); the first that holds recommends its family, for `reason`.
struct Recommendation {
    /// 0: never recommended.
    int rank = 0;
    bool (*when)(const RecommendHints& hints) = nullptr;
    std::string_view reason{};
};

/// A parameter set on which bench/family_costs checks a family's cost model by default, its row
/// labelled by the family's name and `suffix`.
struct CostCase {
    std::string_view suffix{};
    FamilyParameters parameters{};
};

/// A family's entry in a list that a reader shows: its text there and its place (1 first;
/// 0: not listed).
struct Listed {
    std::string_view name{};
    int rank = 0;
};

struct DecoderFamily {
    FamilyId id{};
    /// The canonical name: what the tool server's decoder_type selects it by.
    std::string_view name{};
    /// The readers that take the canonical name, and further spellings with their readers.
    std::uint8_t name_readers = 0;
    std::span<const FamilySpelling> spellings{};
    /// The stage name that the two-stage decoder's message for an unknown stage offers for it.
    Listed offered_stage{};
    /// The family whose decoder decodes for this one: its own id when it has a decoder of its
    /// own. Everything of a decode (builder, names, tier, budget) is that family's.
    FamilyId decodes_as{};

    // Of a family with a decoder of its own:
    /// The name a decode by it reports ("decoder_used"), and that name's backend tier.
    std::string_view display_name{};
    int tier = 5;
    /// Whole seconds a budgeted decode may take once the warm-up has finished, and before.
    std::uint64_t budget_secs = 10;
    std::uint64_t cold_budget_secs = 10;
    /// The builder of its runtime decoder; null for a family that decodes one-shot instead.
    FamilyBuilder build = nullptr;
    /// The decode of a family whose decoder is built for each syndrome and never kept.
    FamilyOneShot one_shot = nullptr;
    /// Its decoder reads the BP options (osd_order, bp_method) and an error rate (reads_error_rate
    /// too).
    bool reads_bp_options = false;
    /// Its builder reads FamilyParameters::error_rate (the tool server's noise rate): decoders
    /// built at two rates may differ, so the server's cache keeps them apart.
    bool reads_error_rate = false;
    /// Its decoder takes no code with a qubit in three or more checks (nor a qLDPC request).
    bool graph_codes_only = false;
    /// Its batches decode their rows one after the other on the calling thread, not on the pool.
    bool batch_in_order = false;
    /// Extra result members of its own decode tool (null: none).
    FamilyReport report = nullptr;
    /// The estimate of a decode's cost.
    FamilyCost cost = nullptr;

    // Of every family:
    /// What batch_decode reports for it; empty when batch_decode does not decode it.
    std::string_view batch_name{};
    /// What the latency benchmark (and the family's own decode tool) reports for it; empty when
    /// the benchmark does not measure it.
    std::string_view suite_name{};

    /// Its name and place in get_decoder_info's list.
    Listed info{};
    /// Its name and tier in get_backend_health (rank 0: no tier); the name the warm-up times it
    /// under. A tier that is not warmed up is reported probed, available or not as given here.
    Listed health{};
    bool health_available = true;
    /// The warm-up builds its decoder (default parameters) and decodes once when the server
    /// starts, in table order, and records the time under its health name.
    bool warmed_up = false;
    /// Whether and when the automatic decoder chooses it, and whether recommend_decoder does.
    AutoChoice auto_choice{};
    Recommendation recommendation{};
    /// The parameter sets bench/family_costs checks its cost model on when no family is named.
    std::span<const CostCase> cost_cases{};
};

/// The whole table, in FamilyId order.
std::span<const DecoderFamily, kFamilyCount> decoder_families();
inline const DecoderFamily& decoder_family(FamilyId id) { return decoder_families()[static_cast<std::size_t>(id)]; }
/// The family that decodes for `family` (itself when it has a decoder of its own).
inline const DecoderFamily& decoding_family(const DecoderFamily& family) { return decoder_family(family.decodes_as); }

/// The family that `reader` knows by `text` (already normalised as that reader does); nothing
/// when none does.
const DecoderFamily* find_decoder_family(std::string_view text, NameReader reader);

/// Whether a reader takes `spelling` for `family`.
bool family_takes_name(const DecoderFamily& family, std::string_view spelling, NameReader reader);

/// The canonical names of the families that batch_decode decodes, each family with a decoder of
/// its own followed by those it decodes for: the list its refusal names.
std::vector<std::string_view> batch_family_names();

/// The canonical names of the families with a decoder of their own, in table order.
std::vector<std::string_view> own_decoder_family_names();

/// The seconds that the combination sweep of BP-OSD order `osd_order` takes at most on a code
/// of these sizes (every subset size improving; the sweep stops at the first that does not).
double osd_sweep_seconds(const CodeSize& size, Count osd_order);

/// The family that the latency benchmark measures for a decoder type it does not know.
inline constexpr FamilyId kBenchmarkFallbackFamily = FamilyId::kBlossom;

/// The names of a list's entries (`list`: &DecoderFamily::info, …), in their order.
std::vector<std::string_view> listed_names(Listed DecoderFamily::*list);

/// The family that the automatic decoder chooses for `hints` first (before any build fails).
const DecoderFamily& auto_chosen_family(const AutoHints& hints);

/// The family that recommend_decoder recommends for `hints`.
const DecoderFamily& recommended_family(const RecommendHints& hints);

// The tiers of get_backend_health with no family behind them:
/// the GPU BP-OSD tier, available when the GPU probe succeeds (the active tier then);
inline constexpr Listed kGpuHealthTier{"CUDA_BPOSD", 1};
/// the last resort, always available, reported without a probe or a warm-up time.
inline constexpr Listed kLastResortHealthTier{"PURE_PYTHON_FALLBACK", 7};
/// The family whose health tier is the active one when the GPU probe fails.
inline constexpr FamilyId kProcessorHealthFamily = FamilyId::kFastUnionFind;

/// "check_to_qubits must be non-empty": the message of the builders that need a check.
inline constexpr std::string_view kNoChecksMessage = "check_to_qubits must be non-empty";

}  // namespace tarvex
