// The server information tools that need nothing but fixed texts, the environment and their
// arguments, and the result objects of the two that read server state.
#pragma once

#include "core/json_text.h"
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
/// get_backend_health's object for a GPU probe result and a warm-up snapshot.
Json backend_health_json(bool gpu_available, const WarmupSnapshot& warmup);
/// clear_decoder_cache's object after removing `entries` cached decoders.
Json cache_cleared_json(Count entries);

}  // namespace tarvex::server
