/*
 * Describes every decoder family in one constexpr table, a record per FamilyId, with its names and
 * extra spellings per reader, builder, cost model, budgets and its places in several ranked lists:
 * decoder info, health tiers, the automatic decoder's rules, recommendations and offered stage
 * names. Compile-time checks keep the table in FamilyId order, tie the BP options to the error
 * rate and make each ranking run 1 .. n with every place held once. The lookup functions only read
 * the table: name resolution tries the primary name, then the spellings, under the caller's reader
 * mask; the ranked searches sort placed families by rank and take the first whose rule holds.
 */
#include "composite/decoder_family.h"

#include <algorithm>
#include <initializer_list>

#include "composite/decoder_family_builders.h"

namespace tarvex {
namespace {

// Every reader bit; family_takes_name tests a name by bitwise AND with the reader, so these names
// are read by all three.
constexpr std::uint8_t kAllReaders = kToolServerNames | kBenchmarkNames | kStageNames;

// Extra spellings, each with its own reader mask, tried after the family's primary name.
constexpr FamilySpelling kUnionFindSpellings[] = {{"uf", kBenchmarkNames | kStageNames}};
constexpr FamilySpelling kFastUnionFindSpellings[] = {{"fast_uf", kBenchmarkNames}};
constexpr FamilySpelling kSparseBlossomSpellings[] = {{"sparse_blossom", kBenchmarkNames | kStageNames}};
/// "relay" names the BP-OSD stage with the exact schedule (not the serial relay schedule).
constexpr FamilySpelling kBposdSpellings[] = {{"bp_osd", kBenchmarkNames | kStageNames}, {"relay", kStageNames}};
// Both spellings are for the benchmark reader only; the primary name cascade is read by the tool
// server too.
constexpr FamilySpelling kCascadeSpellings[] = {{"hybridcascade", kBenchmarkNames},
                                                {"hybrid_cascade", kBenchmarkNames}};
constexpr FamilySpelling kLookupTableSpellings[] = {{"lookup_table", kBenchmarkNames}};

// Rules that always hold. Sparse blossom carries them at the last automatic rank (6) and the last
// recommendation rank (4), so each ranked search returns by then and its throw is never reached.
constexpr bool always(const AutoHints&) { return true; }
constexpr bool always_recommended(const RecommendHints&) { return true; }
// One reason shared by the three graphlike recommendation rules.
constexpr std::string_view kGraphlikeReason = "Graphlike code optimized for selected distance and priority";

/// The default parameters but one.
constexpr FamilyParameters escalating_all() {
    FamilyParameters p;
    p.max_accept_weight = 0;  // every shot with a defect goes on to the matching stage
    return p;
}
// Default parameters with only the distance set.
constexpr FamilyParameters of_distance(std::uint64_t distance) {
    FamilyParameters p;
    p.distance = distance;
    return p;
}

// The cost models' cases besides the defaults: the cascade with max_accept_weight 0, the
// automatic decoder told of distance 13 (its sparse backend).
constexpr CostCase kDefaultCostCase[] = {{}};
constexpr CostCase kCascadeCostCases[] = {{}, {.suffix = "0", .parameters = escalating_all()}};
constexpr CostCase kAutoCostCases[] = {{}, {.suffix = "13", .parameters = of_distance(13)}};

using enum FamilyId;

/// The table, one record per family, in FamilyId order.
constexpr std::array<DecoderFamily, kFamilyCount> kFamilies{{
    {.id = kUnionFind,
     .name = "unionfind",
     .name_readers = kAllReaders,
     .spellings = kUnionFindSpellings,
     .offered_stage = {"unionfind", 3},
     .decodes_as = kUnionFind,
     .display_name = "UnionFind",
     .tier = 4,
     .budget_secs = 2,
     .cold_budget_secs = 2,
     .build = family_builders::build_union_find,
     .graph_codes_only = true,
     .cost = family_builders::union_find_cost,
     .batch_name = "BatchDecoder",
     .suite_name = "FastUnionFind",
     .info = {"UnionFind", 1}},
    {.id = kFastUnionFind,
     .name = "fastunionfind",
     .name_readers = kToolServerNames | kBenchmarkNames,
     .spellings = kFastUnionFindSpellings,
     .decodes_as = kFastUnionFind,
     .display_name = "FastUnionFind",
     .tier = 4,
     .budget_secs = 2,
     .cold_budget_secs = 2,
     .build = family_builders::build_union_find,
     .graph_codes_only = true,
     .cost = family_builders::union_find_cost,
     .batch_name = "BatchDecoder",
     .suite_name = "FastUnionFind",
     .info = {"FastUnionFind", 2},
     .health = {"FAST_UNION_FIND", 6},
     .warmed_up = true,
     .auto_choice = {.name = "FastUnionFind", .rank = 5, .when = [](const AutoHints& h) { return h.distance <= 12; }},
     .recommendation = {.rank = 2,
                        .when =
                            [](const RecommendHints& h) { return h.priority == "latency" || h.priority == "speed"; },
                        .reason = kGraphlikeReason}},
    {.id = kBlossom,
     .name = "blossom",
     .name_readers = kAllReaders,
     .offered_stage = {"blossom", 1},
     .decodes_as = kBlossom,
     .display_name = "Blossom",
     .tier = 2,
     .budget_secs = 5,
     .cold_budget_secs = 5,
     .build = family_builders::build_blossom,
     .cost = family_builders::blossom_cost,
     .batch_name = "Blossom",
     .suite_name = "Blossom",
     .info = {"Blossom", 3},
     .health = {"EXACT_BLOSSOM", 5},
     .warmed_up = true,
     .auto_choice = {.name = "Blossom",
                     .rank = 4,
                     .when = [](const AutoHints& h) { return h.distance <= 5 && h.noise_rate < 0.05; }},
     .recommendation = {.rank = 3,
                        .when = [](const RecommendHints& h) { return h.distance < 6; },
                        .reason = kGraphlikeReason},
     .cost_cases = kDefaultCostCase},
    // The sparse decoder's first decodes build its search tables: until the warm-up has built
    // them once, it gets a long budget.
    {.id = kSparseBlossom,
     .name = "sparseblossom",
     .name_readers = kAllReaders,
     .spellings = kSparseBlossomSpellings,
     .offered_stage = {"sparse_blossom", 2},
     .decodes_as = kSparseBlossom,
     .display_name = "SparseBlossom",
     .tier = 2,
     .budget_secs = 2,
     .cold_budget_secs = 30,
     .build = family_builders::build_sparse_blossom,
     .cost = family_builders::sparse_blossom_cost,
     .batch_name = "SparseBlossom",
     .suite_name = "SparseBlossom",
     .info = {"SparseBlossom", 4},
     .health = {"SPARSE_BLOSSOM", 4},
     .warmed_up = true,
     .auto_choice = {.name = "SparseBlossom", .rank = 6, .when = always},
     .recommendation = {.rank = 4, .when = always_recommended, .reason = kGraphlikeReason},
     .cost_cases = kDefaultCostCase},
    {.id = kBposd,
     .name = "bposd",
     .name_readers = kAllReaders,
     .spellings = kBposdSpellings,
     .offered_stage = {"bposd", 4},
     .decodes_as = kBposd,
     .display_name = "BPOSD",
     .tier = 1,
     .budget_secs = 10,
     .cold_budget_secs = 10,
     .build = family_builders::build_bposd,
     .reads_bp_options = true,
     .reads_error_rate = true,
     .batch_in_order = true,
     .cost = family_builders::bposd_cost,
     .batch_name = "BPOSD",
     .suite_name = "BPOSD",
     .info = {"BPOSD", 8},
     .health = {"BPOSD", 0},
     .warmed_up = true,
     .auto_choice = {.name = "BP-OSD", .rank = 1, .when = [](const AutoHints& h) { return h.is_qldpc; }},
     .recommendation = {.rank = 1,
                        .when =
                            [](const RecommendHints& h) {
                                // A substring match anywhere in the text, so a family such as
                                // "bb_qldpc" or "hyperedge_toric" qualifies; at rank 1 this rule
                                // is tried before the graphlike ones.
                                return h.code_family.find("qldpc") != std::string_view::npos ||
                                       h.code_family.find("hyperedge") != std::string_view::npos;
                            },
                        .reason = "Hyperedge/qLDPC code requires matrix-based BP-OSD"}},
    {.id = kCascade,
     .name = "cascade",
     .name_readers = kToolServerNames | kBenchmarkNames,
     .spellings = kCascadeSpellings,
     .decodes_as = kCascade,
     .display_name = "Cascade",
     .tier = 3,
     .budget_secs = 5,
     .cold_budget_secs = 5,
     .build = family_builders::build_cascade,
     .report = family_builders::cascade_counters,
     .cost = family_builders::cascade_cost,
     .batch_name = "Cascade",
     .suite_name = "HybridCascade",
     .info = {"HybridCascade", 12},
     .cost_cases = kCascadeCostCases},
    {.id = kHybrid,
     .name = "hybrid",
     .name_readers = kToolServerNames,
     .decodes_as = kHybrid,
     .display_name = "Hybrid",
     .tier = 3,
     .budget_secs = 5,
     .cold_budget_secs = 5,
     .build = family_builders::build_hybrid,
     .cost = family_builders::hybrid_cost,
     .info = {"HybridDecoder", 11},
     .cost_cases = kDefaultCostCase},
    {.id = kLookupTable,
     .name = "lookuptable",
     .name_readers = kToolServerNames | kBenchmarkNames,
     .spellings = kLookupTableSpellings,
     .decodes_as = kLookupTable,
     .display_name = "LookupTable",
     .tier = 5,
     .budget_secs = 2,
     .cold_budget_secs = 2,
     .build = family_builders::build_lookup_table,
     .batch_in_order = true,
     .cost = family_builders::union_find_cost,
     .batch_name = "LookupTable",
     .suite_name = "LookupTable",
     .info = {"LookupTable", 7},
     // An empty table in front of union-find; built as union-find when the table cannot be.
     .auto_choice = {.name = "LookupTable",
                     .rank = 3,
                     .when = [](const AutoHints& h) { return h.distance <= 3 && h.n_qubits <= 16; },
                     .instead = kFastUnionFind}},
    {.id = kSlidingWindow,
     .name = "slidingwindow",
     .name_readers = kToolServerNames,
     .decodes_as = kSlidingWindow,
     .display_name = "SlidingWindow",
     .one_shot = family_builders::sliding_window_once,
     .cost = family_builders::union_find_cost,
     .info = {"SlidingWindow", 5}},
    {.id = kStreaming,
     .name = "streaming",
     .name_readers = kToolServerNames,
     .decodes_as = kStreaming,
     .display_name = "Streaming",
     .one_shot = family_builders::streaming_once,
     .cost = family_builders::union_find_cost,
     .info = {"Streaming", 6}},
    {.id = kAuto,
     .name = "auto",
     .name_readers = kToolServerNames,
     .decodes_as = kAuto,
     .display_name = "Auto",
     .build = family_builders::build_auto,
     .reads_error_rate = true,
     .cost = family_builders::auto_cost,
     .info = {"AutoDecoder", 13},
     .cost_cases = kAutoCostCases},
    // Names of the tool server that decode with another family's decoder.
    {.id = kBatchDecoder, .name = "batchdecoder", .name_readers = kToolServerNames, .decodes_as = kUnionFind},
    // Union-find over the pool: the automatic decoder's choice for large batches (sparse
    // matching instead, for a large distance, when union-find cannot take the code).
    {.id = kCpuBatchDecoder,
     .name = "cpubatchdecoder",
     .name_readers = kToolServerNames,
     .decodes_as = kUnionFind,
     .health = {"CPU_PARALLEL_BATCH", 3},
     .auto_choice = {.name = "CPUBatch",
                     .rank = 2,
                     .when = [](const AutoHints& h) { return h.batch_size > 1024; },
                     .instead = kSparseBlossom,
                     .instead_when = [](const AutoHints& h) { return h.distance > 12; }}},
    {.id = kCudaBatchDecoder, .name = "cudabatchdecoder", .name_readers = kToolServerNames, .decodes_as = kUnionFind},
    // No OpenCL device is used: its health tier is never available.
    {.id = kOpenClBatchDecoder,
     .name = "openclbatchdecoder",
     .name_readers = kToolServerNames,
     .decodes_as = kUnionFind,
     .health = {"OPENCL_BATCH", 2},
     .health_available = false},
    {.id = kNeuralPredecoder,
     .name = "neuralpredecoder",
     .name_readers = kToolServerNames,
     .decodes_as = kUnionFind,
     .info = {"NeuralPredecoder", 9}},
    {.id = kGnnPredecoder,
     .name = "gnnpredecoder",
     .name_readers = kToolServerNames,
     .decodes_as = kUnionFind,
     .info = {"GNNPredecoder", 10}},
    {.id = kBeliefMatching,
     .name = "beliefmatching",
     .name_readers = kToolServerNames | kBenchmarkNames,
     .decodes_as = kBposd,
     .batch_name = "BPOSD",
     .suite_name = "BPOSD"},
}};

// Each record's id must equal its index, so position and FamilyId agree; a record out of place
// stops compilation.
constexpr bool in_id_order() {
    for (std::size_t i = 0; i < kFamilies.size(); ++i)
        if (static_cast<std::size_t>(kFamilies[i].id) != i) return false;
    return true;
}
static_assert(in_id_order(), "the family table stands in FamilyId order");

// Only the BP-OSD family reads the BP options, and it also reads the error rate.
constexpr bool bp_options_come_with_the_rate() {
    for (const DecoderFamily& f : kFamilies)
        if (f.reads_bp_options && !f.reads_error_rate) return false;
    return true;
}
static_assert(bp_options_come_with_the_rate(), "a family that reads the BP options reads the error rate");

/// Whether the families that `rank` places (rank above 0) hold the ranks 1 .. n each once, with
/// `taken` ranks already held by others.
template <class Rank>
constexpr bool ranks_whole(Rank rank, std::initializer_list<int> taken = {}) {
    // n counts every placed family plus the taken ranks; each r from 1 to n must then have exactly
    // one holder. A gap leaves some r with none and a duplicate gives two: ranks {1, 3} make n =
    // 2, and r = 2 has no holder.
    std::size_t n = taken.size();
    for (const DecoderFamily& f : kFamilies) n += rank(f) > 0 ? 1 : 0;
    for (std::size_t r = 1; r <= n; ++r) {
        int holders = 0;
        for (const DecoderFamily& f : kFamilies) holders += rank(f) == static_cast<int>(r) ? 1 : 0;
        for (const int t : taken) holders += t == static_cast<int>(r) ? 1 : 0;
        if (holders != 1) return false;
    }
    return true;
}
// Thirteen families carry info places, filling 1 through 13.
static_assert(ranks_whole([](const DecoderFamily& f) { return f.info.rank; }),
              "get_decoder_info's places are 1 .. n, each once");
// The table places five health tiers, 2 through 6 (the BPOSD entry's 0 is unplaced), so with the
// two taken ranks n is 7 and those two must be 1 and 7.
static_assert(ranks_whole([](const DecoderFamily& f) { return f.health.rank; },
                          {kGpuHealthTier.rank, kLastResortHealthTier.rank}),
              "get_backend_health's tiers are 1 .. n, each once");
static_assert(ranks_whole([](const DecoderFamily& f) { return f.auto_choice.rank; }),
              "the automatic decoder's rules are ranked 1 .. n, each once");
static_assert(ranks_whole([](const DecoderFamily& f) { return f.recommendation.rank; }),
              "recommend_decoder's rules are ranked 1 .. n, each once");
// Four stage names: blossom 1, sparse_blossom 2, unionfind 3, bposd 4.
static_assert(ranks_whole([](const DecoderFamily& f) { return f.offered_stage.rank; }),
              "the offered stage names' places are 1 .. n, each once");

// One static table; every pointer and reference the functions below hand out points into it and
// stays valid for the program's life.
const std::array<DecoderFamily, kFamilyCount>& table() { return kFamilies; }

/// The families that `rank` places (rank above 0), in rank order.
template <class Rank>
std::vector<const DecoderFamily*> ranked_families(Rank rank) {
    // Ranks are unique by the assertions above, so the unstable sort still gives one fixed order.
    std::vector<const DecoderFamily*> out;
    for (const DecoderFamily& f : table())
        if (rank(f) > 0) out.push_back(&f);
    std::sort(out.begin(), out.end(),
              [&](const DecoderFamily* a, const DecoderFamily* b) { return rank(*a) < rank(*b); });
    return out;
}

}  // namespace

// The whole table as a fixed-extent view, in FamilyId order.
std::span<const DecoderFamily, kFamilyCount> decoder_families() { return table(); }

bool family_takes_name(const DecoderFamily& family, std::string_view spelling, NameReader reader) {
    // The primary name counts only for readers in name_readers, and comparison is exact, so case
    // and underscores matter: "relay" finds the BP-OSD family for the stage reader but not for the
    // benchmark reader.
    if ((family.name_readers & reader) != 0 && family.name == spelling) return true;
    for (const FamilySpelling& s : family.spellings)
        if ((s.readers & reader) != 0 && s.text == spelling) return true;
    return false;
}

const DecoderFamily* find_decoder_family(std::string_view text, NameReader reader) {
    // First match in table order; nullptr when no family takes the text for this reader.
    for (const DecoderFamily& f : table())
        if (family_takes_name(f, text, reader)) return &f;
    return nullptr;
}

std::vector<std::string_view> batch_family_names() {
    std::vector<std::string_view> names;
    // Grouped by the decoder that runs: for each family decoding as itself, every family that
    // decodes as it and has a batch name. So beliefmatching, last in the table, is listed right
    // after bposd, while batchdecoder, without a batch name, is left out.
    for (const DecoderFamily& own_decoder : table()) {
        if (own_decoder.decodes_as != own_decoder.id) continue;
        for (const DecoderFamily& f : table()) {
            if (f.decodes_as == own_decoder.id && !f.batch_name.empty()) names.push_back(f.name);
        }
    }
    return names;
}

std::vector<std::string_view> listed_names(Listed DecoderFamily::*list) {
    std::vector<std::string_view> names;
    // Orders the families by the rank the member holds and gives each one's name from that member;
    // unplaced ones (rank 0) are skipped.
    for (const DecoderFamily* f : ranked_families([&](const DecoderFamily& f) { return (f.*list).rank; }))
        names.push_back((f->*list).name);
    return names;
}

const DecoderFamily& auto_chosen_family(const AutoHints& hints) {
    // The first rule in rank order that holds; only the chosen record is returned, its instead
    // fields left to the caller. With distance 3, 10 qubits, a batch of 2000 and no qLDPC flag,
    // rank 1 fails and rank 2 (batch_size > 1024) picks the CPU batch record.
    for (const DecoderFamily* f : ranked_families([](const DecoderFamily& f) { return f.auto_choice.rank; }))
        if (f->auto_choice.when(hints)) return *f;
    throw InternalError("no rule of the automatic decoder holds");
}

const DecoderFamily& recommended_family(const RecommendHints& hints) {
    // First holding rule by rank: priority "latency" on a code family naming neither qldpc nor
    // hyperedge stops at rank 2, fast union-find.
    for (const DecoderFamily* f : ranked_families([](const DecoderFamily& f) { return f.recommendation.rank; }))
        if (f->recommendation.when(hints)) return *f;
    throw InternalError("no recommendation rule holds");
}

std::vector<std::string_view> own_decoder_family_names() {
    std::vector<std::string_view> names;
    // Families whose decodes_as is themselves, in table order; aliases such as batchdecoder or
    // beliefmatching are left out.
    for (const DecoderFamily& f : table())
        if (f.decodes_as == f.id) names.push_back(f.name);
    return names;
}

}  // namespace tarvex
