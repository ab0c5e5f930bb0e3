#include "composite/decoder_family.h"

#include "composite/decoder_family_builders.h"

namespace tarvex {
namespace {

constexpr std::uint8_t kAllReaders = kToolServerNames | kBenchmarkNames | kStageNames;

constexpr FamilySpelling kUnionFindSpellings[] = {{"uf", kBenchmarkNames | kStageNames}};
constexpr FamilySpelling kFastUnionFindSpellings[] = {{"fast_uf", kBenchmarkNames}};
constexpr FamilySpelling kSparseBlossomSpellings[] = {{"sparse_blossom", kBenchmarkNames | kStageNames}};
/// "relay" names the BP-OSD stage with the exact schedule (not the serial relay schedule).
constexpr FamilySpelling kBposdSpellings[] = {{"bp_osd", kBenchmarkNames | kStageNames}, {"relay", kStageNames}};
constexpr FamilySpelling kCascadeSpellings[] = {{"hybridcascade", kBenchmarkNames},
                                                {"hybrid_cascade", kBenchmarkNames}};
constexpr FamilySpelling kLookupTableSpellings[] = {{"lookup_table", kBenchmarkNames}};

using enum FamilyId;

/// The table, one record per family, in FamilyId order.
constexpr std::array<DecoderFamily, kFamilyCount> kFamilies{{
    {.id = kUnionFind,
     .name = "unionfind",
     .name_readers = kAllReaders,
     .spellings = kUnionFindSpellings,
     .decodes_as = kUnionFind,
     .display_name = "UnionFind",
     .tier = 4,
     .budget_secs = 2,
     .cold_budget_secs = 2,
     .build = family_builders::build_union_find,
     .graph_codes_only = true,
     .cost = family_builders::union_find_cost,
     .batch_name = "BatchDecoder",
     .suite_name = "FastUnionFind"},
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
     .suite_name = "FastUnionFind"},
    {.id = kBlossom,
     .name = "blossom",
     .name_readers = kAllReaders,
     .decodes_as = kBlossom,
     .display_name = "Blossom",
     .tier = 2,
     .budget_secs = 5,
     .cold_budget_secs = 5,
     .build = family_builders::build_blossom,
     .cost = family_builders::blossom_cost,
     .batch_name = "Blossom",
     .suite_name = "Blossom"},
    // The sparse decoder's first decodes build its search tables: until the warm-up has built
    // them once, it gets a long budget.
    {.id = kSparseBlossom,
     .name = "sparseblossom",
     .name_readers = kAllReaders,
     .spellings = kSparseBlossomSpellings,
     .decodes_as = kSparseBlossom,
     .display_name = "SparseBlossom",
     .tier = 2,
     .budget_secs = 2,
     .cold_budget_secs = 30,
     .build = family_builders::build_sparse_blossom,
     .cost = family_builders::sparse_blossom_cost,
     .batch_name = "SparseBlossom",
     .suite_name = "SparseBlossom"},
    {.id = kBposd,
     .name = "bposd",
     .name_readers = kAllReaders,
     .spellings = kBposdSpellings,
     .decodes_as = kBposd,
     .display_name = "BPOSD",
     .tier = 1,
     .budget_secs = 10,
     .cold_budget_secs = 10,
     .build = family_builders::build_bposd,
     .reads_bp_options = true,
     .batch_in_order = true,
     .cost = family_builders::bposd_cost,
     .batch_name = "BPOSD",
     .suite_name = "BPOSD"},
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
     .suite_name = "HybridCascade"},
    {.id = kHybrid,
     .name = "hybrid",
     .name_readers = kToolServerNames,
     .decodes_as = kHybrid,
     .display_name = "Hybrid",
     .tier = 3,
     .budget_secs = 5,
     .cold_budget_secs = 5,
     .build = family_builders::build_hybrid,
     .cost = family_builders::hybrid_cost},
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
     .suite_name = "LookupTable"},
    {.id = kSlidingWindow,
     .name = "slidingwindow",
     .name_readers = kToolServerNames,
     .decodes_as = kSlidingWindow,
     .display_name = "SlidingWindow",
     .one_shot = family_builders::sliding_window_once,
     .cost = family_builders::union_find_cost},
    {.id = kStreaming,
     .name = "streaming",
     .name_readers = kToolServerNames,
     .decodes_as = kStreaming,
     .display_name = "Streaming",
     .one_shot = family_builders::streaming_once,
     .cost = family_builders::union_find_cost},
    {.id = kAuto,
     .name = "auto",
     .name_readers = kToolServerNames,
     .decodes_as = kAuto,
     .display_name = "Auto",
     .build = family_builders::build_auto,
     .cost = family_builders::auto_cost},
    // Names of the tool server that decode with another family's decoder.
    {.id = kBatchDecoder, .name = "batchdecoder", .name_readers = kToolServerNames, .decodes_as = kUnionFind},
    {.id = kCpuBatchDecoder, .name = "cpubatchdecoder", .name_readers = kToolServerNames, .decodes_as = kUnionFind},
    {.id = kCudaBatchDecoder, .name = "cudabatchdecoder", .name_readers = kToolServerNames, .decodes_as = kUnionFind},
    {.id = kOpenClBatchDecoder,
     .name = "openclbatchdecoder",
     .name_readers = kToolServerNames,
     .decodes_as = kUnionFind},
    {.id = kNeuralPredecoder, .name = "neuralpredecoder", .name_readers = kToolServerNames, .decodes_as = kUnionFind},
    {.id = kGnnPredecoder, .name = "gnnpredecoder", .name_readers = kToolServerNames, .decodes_as = kUnionFind},
    {.id = kBeliefMatching,
     .name = "beliefmatching",
     .name_readers = kToolServerNames | kBenchmarkNames,
     .decodes_as = kBposd,
     .batch_name = "BPOSD",
     .suite_name = "BPOSD"},
}};

constexpr bool in_id_order() {
    for (std::size_t i = 0; i < kFamilies.size(); ++i)
        if (static_cast<std::size_t>(kFamilies[i].id) != i) return false;
    return true;
}
static_assert(in_id_order(), "the family table stands in FamilyId order");

const std::array<DecoderFamily, kFamilyCount>& table() { return kFamilies; }

}  // namespace

std::span<const DecoderFamily, kFamilyCount> decoder_families() { return table(); }

bool family_takes_name(const DecoderFamily& family, std::string_view spelling, NameReader reader) {
    if ((family.name_readers & reader) != 0 && family.name == spelling) return true;
    for (const FamilySpelling& s : family.spellings)
        if ((s.readers & reader) != 0 && s.text == spelling) return true;
    return false;
}

const DecoderFamily* find_decoder_family(std::string_view text, NameReader reader) {
    for (const DecoderFamily& f : table())
        if (family_takes_name(f, text, reader)) return &f;
    return nullptr;
}

std::vector<std::string_view> batch_family_names() {
    std::vector<std::string_view> names;
    for (const DecoderFamily& own_decoder : table()) {
        if (own_decoder.decodes_as != own_decoder.id) continue;
        for (const DecoderFamily& f : table()) {
            if (f.decodes_as == own_decoder.id && !f.batch_name.empty()) names.push_back(f.name);
        }
    }
    return names;
}

std::vector<std::string_view> own_decoder_family_names() {
    std::vector<std::string_view> names;
    for (const DecoderFamily& f : table())
        if (f.decodes_as == f.id) names.push_back(f.name);
    return names;
}

}  // namespace tarvex
