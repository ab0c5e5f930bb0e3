#include "core/text_format.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvex {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0" : "0";
    // Fixed notation of a double needs at most ~330 characters (1e308 or 5e-324).
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
    if (res.ec != std::errc()) return "NaN";
    return std::string(buf, res.ptr);
}

std::string format_shape(std::span<const std::int64_t> dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(dims[i]);
    }
    out += "]";
    return out;
}

std::string format_shape(std::initializer_list<std::int64_t> dims) {
    return format_shape(std::span<const std::int64_t>(dims.begin(), dims.size()));
}

namespace detail {
void substitute(std::string& out, std::string_view tmpl, std::initializer_list<std::string> parts) {
    auto it = parts.begin();
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        std::size_t hole = tmpl.find("{}", pos);
        if (hole == std::string_view::npos || it == parts.end()) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, hole - pos));
        out.append(*it++);
        pos = hole + 2;
    }
}
}  // namespace detail

}  // namespace tarvex
