// The answer to "tools/list": the thirteen tools with their descriptions and argument schemas.
// It describes the tools only; the handlers read and check their arguments themselves.
#pragma once

#include "core/json_text.h"

namespace tarvex::server {

/// {"tools": [...]}: the same value on every call.
Json mcp_tools_list();

}  // namespace tarvex::server
