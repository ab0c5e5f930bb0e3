/*
 * Python side of mode selection, turning the warning or refusal into Python exceptions, plus
 * conversion of rows into a list of bytes objects.
 */
#include "multiround/legacy_window_py.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/errors.h"
#include "python/results.h"

namespace tarvex::py {

WindowMode window_mode_or_raise(bool check_types_given, bool p_data_given, bool p_meas_given, const char* deprecation,
                                const char* mixed) {
    const WindowMode mode = choose_window_mode(check_types_given, p_data_given, p_meas_given);
    // A mixed set is refused before any warning is issued.
    if (mode == WindowMode::kMixed) raise_value_error(mixed);
    // A negative return means the warning was raised as an exception, so that pending error is
    // propagated.
    if (mode == WindowMode::kLegacy && PyErr_WarnEx(PyExc_DeprecationWarning, deprecation, 1) < 0) {
        throw PyErrorAlreadySet{};
    }
    return mode;
}

Ref rows_as_bytes_list(const std::vector<std::vector<Byte>>& rows) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // PyList_SET_ITEM steals the reference, hence release().
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py_bytes(rows[i]).release());
    }
    return list;
}

}  // namespace tarvex::py
