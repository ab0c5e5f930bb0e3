/*
 * Builds a Python list of lists of ints from nested index rows, filling each inner list in place.
 */
#include "python/results.h"

namespace tarvex::py {

Ref to_py_nested(const std::vector<std::vector<Index>>& rows) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject* row = check(PyList_New(static_cast<Py_ssize_t>(rows[i].size())));
        // PyList_SET_ITEM steals the new row's reference, so the outer list owns the row from here
        // on, before its items are filled.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j), check(PyLong_FromUnsignedLong(rows[i][j])));
        }
    }
    return list;
}

}  // namespace tarvex::py
