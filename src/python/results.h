// Python values made from results.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>
#include <vector>

#include "core/types.h"
#include "python/errors.h"
#include "python/ref.h"

namespace tarvex::py {

inline Ref to_py(bool v) { return Ref(Py_NewRef(v ? Py_True : Py_False)); }
inline Ref to_py_int(Count v) { return Ref(check(PyLong_FromUnsignedLongLong(v))); }
inline Ref to_py_float(double v) { return Ref(check(PyFloat_FromDouble(v))); }
inline Ref to_py_str(std::string_view v) {
    return Ref(check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))));
}
inline Ref to_py_bytes(const std::vector<Byte>& v) {
    return Ref(
        check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()))));
}
/// A list of lists of int.
Ref to_py_nested(const std::vector<std::vector<Index>>& rows);

/// A tuple of new references, taken over.
template <class... R>
Ref to_py_tuple(R&&... items) {
    Ref tuple(check(PyTuple_New(sizeof...(R))));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(tuple.get(), i++, items.release())), ...);
    return tuple;
}

/// A dict filled key by key, keeping insertion order.
class DictBuilder {
  public:
    DictBuilder() : dict_(check(PyDict_New())) {}
    DictBuilder& put(const char* key, Ref value) {
        check_status(PyDict_SetItemString(dict_.get(), key, value.get()));
        return *this;
    }
    Ref finish() { return std::move(dict_); }

  private:
    Ref dict_;
};

}  // namespace tarvex::py
