// A small extension module for the binding layer's own tests: one function per converter
// and array kind, so that what the decoder classes do not use yet is still exercised from
// Python. Built with the test build only; never installed.
#include <cmath>
#include <numeric>

#include "core/check_list_py.h"
#include "python/binding.h"

namespace tarvex::py {
namespace {

Ref u64(Arg<"x", std::uint64_t> x) { return to_py_int(*x); }
Ref u32(Arg<"x", std::uint32_t> x) { return to_py_int(*x); }
Ref u8(Arg<"x", std::uint8_t> x) { return to_py_int(*x); }
Ref i64(Arg<"x", std::int64_t> x) { return Ref(check(PyLong_FromLongLong(*x))); }
Ref boolean(Arg<"x", bool> x) { return to_py(*x); }
Ref f64(Arg<"x", double> x) { return to_py_float(*x); }
Ref f32(Arg<"x", float> x) { return to_py_float(static_cast<double>(*x)); }
Ref text(Arg<"x", std::string> x) { return Ref(check(PyUnicode_FromStringAndSize(x->data(), x->size()))); }
Ref path(Arg<"x", FilePath> x) { return Ref(check(PyUnicode_FromStringAndSize(x->text.data(), x->text.size()))); }
Ref bytes_like(Arg<"x", ByteString> x) { return to_py_bytes(x->bytes); }
Ref pair(Arg<"x", std::tuple<std::int64_t, double>> x) {
    return to_py_tuple(Ref(check(PyLong_FromLongLong(std::get<0>(*x)))), to_py_float(std::get<1>(*x)));
}
Ref str_dict(Arg<"x", StrDict<double>> x) {
    DictBuilder out;
    for (const auto& [k, v] : x->items) out.put(k.c_str(), to_py_float(v));
    return out.finish();
}
Ref floats(Arg<"x", std::vector<double>> x) {
    Ref list(check(PyList_New(0)));
    for (double v : *x) check_status(PyList_Append(list.get(), to_py_float(v).get()));
    return list;
}
Ref rows(Arg<"x", std::vector<std::vector<Byte>>> x) {
    Ref list(check(PyList_New(0)));
    for (const auto& r : *x) check_status(PyList_Append(list.get(), to_py_bytes(r).get()));
    return list;
}
Ref checks(Arg<"x", CheckList> x) { return to_py_nested(x->to_nested()); }
Ref optional_count(Arg<"x", std::optional<Count>> x) { return x->has_value() ? to_py_int(**x) : Ref::borrow(Py_None); }
Ref defaulted_text(Arg<"x", Defaulted<std::string>> x) {
    std::string v = x->value.value_or("left out");
    return Ref(check(PyUnicode_FromStringAndSize(v.data(), v.size())));
}

/// (shape, sum of the elements in C order) of a C-contiguous float64 matrix.
Ref sum_f64_2d(Arg<"a", ArrayIn<double, 2>> a) {
    if (!a->c_contiguous()) raise_value_error("not contiguous");
    double sum = 0;
    for (double v : a->span()) sum += v;
    return to_py_tuple(to_py_tuple(to_py_int(a->dim(0)), to_py_int(a->dim(1))), to_py_float(sum));
}
Ref sum_f32_1d(Arg<"a", ArrayIn<float, 1>> a) {
    double sum = 0;
    for (float v : a->span()) sum += v;
    return to_py_float(sum);
}
Ref sum_i64_1d(Arg<"a", ArrayIn<std::int64_t, 1>> a) {
    std::int64_t sum = 0;
    for (std::int64_t v : a->span()) sum += v;
    return Ref(check(PyLong_FromLongLong(sum)));
}
/// Writes 0, 1, 2, ... into a float64 vector.
void fill_f64(Arg<"out", ArrayOut<double, 1>> out) { std::iota(out->span().begin(), out->span().end(), 0.0); }
/// Reads `a` and writes `out`; the two must not overlap.
void copy_u8(Arg<"a", ArrayIn<Byte, 1>> a, Arg<"out", ArrayOut<Byte, 1>> out) {
    if (a->size() != out->size()) raise_value_error("sizes differ");
    std::copy(a->span().begin(), a->span().end(), out->span().begin());
}
Ref zeros_f32(Arg<"rows", Count> rows, Arg<"cols", Count> cols) { return new_array<float>({*rows, *cols}); }
Ref aligned_u8(Arg<"rows", Count> rows, Arg<"cols", Count> cols) {
    const Count shape[] = {*rows, *cols};
    return new_aligned_array(ElementKind::kUInt8, shape);
}

Ref mismatch_target(Arg<"x", std::uint32_t> x) { return to_py_int(*x); }
Ref default_target(Arg<"x", std::uint64_t> x) { return to_py_int(*x); }

/// Binds a function whose argument names differ from its signature and returns the text of
/// the error that binding raises.
Ref mismatched_binding() {
    try {
        (void)function<&mismatch_target>("mismatch_target(y)");
    } catch (const InternalError& e) {
        return Ref(check(PyUnicode_FromString(e.what())));
    }
    return Ref::borrow(Py_None);
}
/// Binds a function whose defaulted parameter has a type that cannot be left out.
Ref defaulted_without_absent() {
    try {
        (void)function<&default_target>("default_target(x=3)");
    } catch (const InternalError& e) {
        return Ref(check(PyUnicode_FromString(e.what())));
    }
    return Ref::borrow(Py_None);
}

PyMethodDef* methods() {
    static PyMethodDef defs[] = {
        function<&u64>("u64(x)"),
        function<&u32>("u32(x)"),
        function<&u8>("u8(x)"),
        function<&i64>("i64(x)"),
        function<&boolean>("boolean(x)"),
        function<&f64>("f64(x)"),
        function<&f32>("f32(x)"),
        function<&text>("text(x)"),
        function<&path>("path(x)"),
        function<&bytes_like>("bytes_like(x)"),
        function<&pair>("pair(x)"),
        function<&str_dict>("str_dict(x)"),
        function<&floats>("floats(x)"),
        function<&rows>("rows(x)"),
        function<&checks>("checks(x)"),
        function<&optional_count>("optional_count(x=None)"),
        function<&defaulted_text>("defaulted_text(x=\"left out\")"),
        function<&sum_f64_2d>("sum_f64_2d(a)"),
        function<&sum_f32_1d>("sum_f32_1d(a)"),
        function<&sum_i64_1d>("sum_i64_1d(a)"),
        function<&fill_f64>("fill_f64(out)"),
        function<&copy_u8>("copy_u8(a, out)"),
        function<&zeros_f32>("zeros_f32(rows, cols)"),
        function<&aligned_u8>("aligned_u8(rows, cols)"),
        function<&mismatched_binding>("mismatched_binding()"),
        function<&defaulted_without_absent>("defaulted_without_absent()"),
        {nullptr, nullptr, 0, nullptr},
    };
    return defs;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarvex_binding_probe", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarvex::py

PyMODINIT_FUNC PyInit_tarvex_binding_probe(void) {
    try {
        tarvex::py::module_def.m_methods = tarvex::py::methods();
    } catch (...) {
        tarvex::py::set_python_error_from_current_exception();
        return nullptr;
    }
    return PyModule_Create(&tarvex::py::module_def);
}
