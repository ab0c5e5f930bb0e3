// Python argument conversion of the detector graph's check types.
#pragma once

#include <optional>
#include <vector>

#include "python/args.h"

namespace tarvex::py {

/// One entry of `check_types`: True, False or a NumPy bool scalar; integers (1 and 0
/// included) and every other object are refused.
struct CheckTypeFlag {
    bool value = false;
};
template <>
struct Converter<CheckTypeFlag> {
    static CheckTypeFlag convert(PyObject* obj, const char* name);
};

/// The flags as the list of booleans the detector graph reads.
std::optional<std::vector<bool>> check_type_list(const std::optional<std::vector<CheckTypeFlag>>& flags);

}  // namespace tarvex::py
