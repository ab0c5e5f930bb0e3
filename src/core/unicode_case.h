// Unicode lower-casing of UTF-8 text, for names that callers may write in any letter case
// (decoder names of the two-stage decoder, tool arguments of the tool server). One function,
// over ICU's full case mapping with the root locale: the same mapping on every thread, no
// Python interpreter needed.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

/// The full Unicode lower-case mapping of `utf8` (one character may become several, "İ" gives
/// "i̇"; a capital sigma at the end of a word becomes "ς"), independent of any locale.
/// Ill-formed UTF-8 sequences are copied through unchanged. std::bad_alloc when the result
/// cannot be held; an InternalError when the case mapping library fails otherwise.
std::string unicode_lower(std::string_view utf8);

}  // namespace tarvex
