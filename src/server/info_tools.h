// The server information tools that need nothing but fixed texts, the environment and their
// arguments, and the result objects of the two that read server state.
#pragma once

#include <chrono>

#include "core/json.h"
#include "core/types.h"
#include "server/warmup.h"

namespace tarvex::server {

/// get_decoder_info: version, decoder kinds and capabilities.
Json decoder_info_json();
/// get_server_env: TARVEX_SILENT, TARVEX_DEBUG and TARVEX_BLOSSOM_K_MULT as set (when valid
/// text) or their defaults, and PACKAGE_VERSION.
Json server_env_json();
/// recommend_decoder: a family for `code_family`, `priority` and `distance`; cannot fail.
Json recommend_decoder_json(const Json& arguments);
/// How long a GPU probe's answer is reused: get_backend_health probes afresh (on the thread that
/// answers it, the reader) only when the last probe is older.
inline constexpr std::chrono::seconds kGpuProbeReuse{30};

/// Whether a usable GPU is present, by the last probe when it is at most kGpuProbeReuse old,
/// else by a fresh one (cuda_available_probe, 7 to 90 ms).
bool recent_gpu_probe();
/// Probes afresh and keeps the answer (the warm-up does this once, off the reading thread).
bool refresh_gpu_probe();

/// get_backend_health's object for a GPU probe result and a warm-up snapshot.
Json backend_health_json(bool gpu_available, const WarmupSnapshot& warmup);
/// clear_decoder_cache's object after removing `entries` cached decoders.
Json cache_cleared_json(Count entries);

}  // namespace tarvex::server
