// What the decode tools share: the result objects, the backend tiers of display names, and
// the budgeted decodes of the two tools that build their decoder per request.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "composite/cascade_decoder.h"
#include "core/check_list.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/types.h"
#include "matching/blossom.h"

namespace tarvex::server {

/// 1 for "BPOSD"; 2 for "Blossom" and "SparseBlossom"; 3 for "Hybrid", "Cascade" and
/// "HybridCascade"; 4 for "UnionFind" and "FastUnionFind"; 5 for any other name.
int backend_tier(std::string_view display_name);

/// A span of the monotonic clock in milliseconds as a JSON number; null when not finite.
Json elapsed_ms_json(double milliseconds);

/// The single-syndrome result: the correction, its length, the number of checks, the decoder
/// shown and its tier, the time, the correction's weight and the syndrome's defects (lowest
/// bits), whether the correction is faithful, and "cache_hit" false.
Json decode_result_json(std::span<const Byte> correction, const CheckList& checks, std::span<const Byte> syndrome,
                        std::string_view display_name, double elapsed_ms);

/// `blossom_decode` of the syndrome on a budget thread that owns the decoder and the syndrome.
Result<std::vector<Byte>> decode_blossom_within_budget(std::uint64_t budget_secs, BlossomDecoder decoder,
                                                       std::vector<Byte> syndrome);

struct CascadeDecode {
    std::vector<Byte> correction;
    std::uint64_t prefilter_hits = 0;
    std::uint64_t escalations = 0;
};
/// `cascade_decode` of the syndrome on a budget thread that owns the decoder and the syndrome,
/// with the decoder's two counters after it.
Result<CascadeDecode> decode_cascade_within_budget(std::uint64_t budget_secs, HybridCascadeDecoder decoder,
                                                   std::vector<Byte> syndrome);

}  // namespace tarvex::server
