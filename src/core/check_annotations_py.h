// Python argument conversion of the per-check annotations: `check_types` entries and
// `check_positions` entries.
#pragma once

#include <optional>
#include <vector>

#include "core/check_annotations.h"
#include "python/args.h"

namespace tarvex::py {

/// One entry of `check_types`: True, False or a NumPy bool scalar; integers (1 and 0
/// included) and every other object are refused with a TypeError naming the argument.
struct CheckTypeFlag {
    bool value = false;
};
template <>
struct Converter<CheckTypeFlag> {
    static CheckTypeFlag convert(PyObject* obj, const char* name);
};

/// The flags as the check types the decoders read.
CheckTypes check_type_list(const std::vector<CheckTypeFlag>& flags);
std::optional<CheckTypes> check_type_list(const std::optional<std::vector<CheckTypeFlag>>& flags);

/// One entry of `check_positions`: a tuple of exactly two floats (x, y), refused like any
/// two-item tuple argument otherwise.
template <>
struct Converter<CheckPosition> {
    static CheckPosition convert(PyObject* obj, const char* name);
};

}  // namespace tarvex::py
