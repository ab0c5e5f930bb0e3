// What the decode tools share: the result objects of the single-syndrome and batch tools.
#pragma once

#include <span>
#include <string_view>

#include "core/check_list.h"
#include "core/json.h"
#include "core/types.h"

namespace tarvex::server {

/// A span of the monotonic clock in milliseconds as a JSON number; null when not finite.
Json elapsed_ms_json(double milliseconds);

/// The single-syndrome result: the correction, its length, the number of checks, the decoder
/// shown and its backend tier, the time, the correction's weight and the syndrome's defects
/// (lowest bits), whether the correction is faithful, and "cache_hit" false.
Json decode_result_json(std::span<const Byte> correction, const CheckList& checks, std::span<const Byte> syndrome,
                        std::string_view display_name, int tier, double elapsed_ms);

}  // namespace tarvex::server
