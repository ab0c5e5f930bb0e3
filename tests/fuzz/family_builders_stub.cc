// The family table's builders, one-shot decodes, report and cost models for the framing fuzz
// target, which reads family names but decodes nothing: it links no decoder, and a build here
// would be a fault of the harness.
#include <cstdlib>

#include "composite/decoder_family_builders.h"

namespace tarvex::family_builders {
namespace {

[[noreturn]] void no_decoders() { std::abort(); }

}  // namespace

Result<StageDecoder> build_union_find(CheckList, std::optional<Count>, const FamilyParameters&) { no_decoders(); }
Result<StageDecoder> build_blossom(CheckList, std::optional<Count>, const FamilyParameters&) { no_decoders(); }
Result<StageDecoder> build_sparse_blossom(CheckList, std::optional<Count>, const FamilyParameters&) { no_decoders(); }
Result<StageDecoder> build_bposd(CheckList, std::optional<Count>, const FamilyParameters&) { no_decoders(); }
Result<StageDecoder> build_cascade(CheckList, std::optional<Count>, const FamilyParameters&) { no_decoders(); }
Result<StageDecoder> build_hybrid(CheckList, std::optional<Count>, const FamilyParameters&) { no_decoders(); }
Result<StageDecoder> build_lookup_table(CheckList, std::optional<Count>, const FamilyParameters&) { no_decoders(); }
Result<StageDecoder> build_auto(CheckList, std::optional<Count>, const FamilyParameters&) { no_decoders(); }
Result<std::vector<Byte>> streaming_once(const CheckList&, std::optional<Count>, std::span<const Byte>) {
    no_decoders();
}
Result<std::vector<Byte>> sliding_window_once(const CheckList&, std::optional<Count>, std::span<const Byte>) {
    no_decoders();
}
Json cascade_counters(const StageDecoder&) { no_decoders(); }
DecodeCost union_find_cost(const CodeSize&, const FamilyParameters&) { no_decoders(); }
DecodeCost blossom_cost(const CodeSize&, const FamilyParameters&) { no_decoders(); }
DecodeCost sparse_blossom_cost(const CodeSize&, const FamilyParameters&) { no_decoders(); }
DecodeCost hybrid_cost(const CodeSize&, const FamilyParameters&) { no_decoders(); }
DecodeCost bposd_cost(const CodeSize&, const FamilyParameters&) { no_decoders(); }
DecodeCost cascade_cost(const CodeSize&, const FamilyParameters&) { no_decoders(); }
DecodeCost auto_cost(const CodeSize&, const FamilyParameters&) { no_decoders(); }

}  // namespace tarvex::family_builders
