// The answer to "tools/list": the thirteen tools with their descriptions and argument schemas.
// It describes the tools only; the handlers read and check their arguments themselves.
#pragma once

#include <string_view>

#include "core/json.h"

namespace tarvex::server {

/// {"tools": [...]}: the same value on every call.
Json mcp_tools_list();

/// Whether `name` is one of the information tools, which read no decoder and are answered at
/// once: get_decoder_info, get_backend_health, clear_decoder_cache, get_server_env,
/// recommend_decoder.
bool mcp_information_tool(std::string_view name);

}  // namespace tarvex::server
