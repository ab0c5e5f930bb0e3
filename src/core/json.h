// The JSON values of the tool server and the benchmarks: nlohmann::json trees (objects keep their
// members in ascending key order) and ordered trees (members in insertion order), and the value
// in which a reader keeps a number beyond the double range as the text it was written in.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tarvex {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

/// A number beyond the double range (1e400, -1e400, 400 nines) as the reader holds it: the text
/// it was written in, in a binary value of this subtype. It is no number to the tree
/// (is_number() is false), so every reader of a number refuses it as it refuses any other
/// value, and the writers write it back as it stood.
inline constexpr std::uint8_t kJsonNumberTextSubtype = 0x4E;

/// The value that holds the number text `text` (a valid JSON number token).
inline Json json_number_text_value(std::string_view text) {
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kJsonNumberTextSubtype);
}
/// The text of a number beyond the double range; nothing for any other value.
template <class J>
std::optional<std::string_view> json_number_text(const J& value) {
    const auto* bytes = value.template get_ptr<const typename J::binary_t*>();
    if (bytes == nullptr || !bytes->has_subtype() || bytes->subtype() != kJsonNumberTextSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace tarvex
