/*
 * Turns Python objects into per-check decoder annotations. Flags accept only the True and False
 * singletons or NumPy bools, and any other object raises an error naming the argument. Lists of
 * flags become CheckTypes, while an absent list stays absent. Positions are read as a pair of
 * doubles.
 */
#include "core/check_annotations_py.h"

#include <tuple>

#include "core/text_format.h"
#include "python/arrays.h"

namespace tarvex::py {

CheckTypeFlag Converter<CheckTypeFlag>::convert(PyObject* obj, const char* name) {
    // Checking identity with Py_True, and not truth value, means 1 and 0 are refused.
    if (obj == Py_True) return {true};
    if (obj == Py_False) return {false};
    if (const std::optional<bool> v = numpy_bool_value(obj)) return {*v};
    argument_type_error(name, format_message("expected a bool, got '{}'", type_name(obj)));
}

CheckTypes check_type_list(const std::vector<CheckTypeFlag>& flags) {
    CheckTypes out;
    out.reserve(flags.size());
    for (const CheckTypeFlag& f : flags) out.push_back(f.value);
    return out;
}

std::optional<CheckTypes> check_type_list(const std::optional<std::vector<CheckTypeFlag>>& flags) {
    // An absent argument stays absent and is not made an empty list.
    if (!flags) return std::nullopt;
    return check_type_list(*flags);
}

CheckPosition Converter<CheckPosition>::convert(PyObject* obj, const char* name) {
    const auto [x, y] = Converter<std::tuple<double, double>>::convert(obj, name);
    return {x, y};
}

}  // namespace tarvex::py
