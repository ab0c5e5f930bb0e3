// A small extension module for the binding layer's own tests: one function per converter
// and array kind, so that what the decoder classes do not use yet is still exercised from
// Python. Built with the test build only; never installed.
#include <cmath>
#include <numeric>

#include "core/check_annotations_py.h"
#include "core/check_list_py.h"
#include "core/stage_decoder.h"
#include "python/binding.h"
#include "python/decoder_face.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"

namespace tarvex {

/// The value of the probe class FaceProbe: union-find on every check through a runtime
/// decoder, or, given check types, a two-stage decode through two of them (the checks typed
/// True first, their flips applied to the others' syndrome, which is read after theirs).
struct ProbeDecoder {
    // Holds one stage for the plain union-find decode or two for the two-stage decode. The decode
    // in DecoderTraits chooses its path by whether this holds exactly one stage.
    std::vector<StageDecoder> stages;
    /// The checks of stage 2, to update its syndrome with the flips of stage 1.
    CheckList stage2_checks;
    Count n_checks = 0;
    Count n_qubits = 0;
    // The number of checks typed True. The first n_stage1 syndrome bits go to stage 1 and the rest
    // go to stage 2, in the order of stage2_checks.
    Count n_stage1 = 0;
    /// Single decodes so far: changed by the exclusive decode method.
    std::uint64_t decodes = 0;
};

template <>
struct DecoderTraits<ProbeDecoder> {
    // Buffers for the two-stage decode, kept in the caller's work area so that repeated decodes
    // can reuse them.
    struct WorkArea {
        std::vector<Byte> correction1, syndrome2;
    };
    static Count n_checks(const ProbeDecoder& d) { return d.n_checks; }
    static Count n_qubits(const ProbeDecoder& d) { return d.n_qubits; }
    // Two-stage example: with n_stage1 = 2 and syndrome [1,0,1], stage 1 decodes [1,0] into
    // correction1 and syndrome2 starts as [1]. Each qubit of stage-2 check 0 that stage 1 flipped
    // toggles that bit. Stage 2 then decodes the result into correction.
    static void decode(const ProbeDecoder& d, std::span<const Byte> syndrome, WorkArea& w, std::span<Byte> correction) {
        if (d.stages.size() == 1) {
            d.stages[0].decode_into(syndrome, correction);
            return;
        }
        // Reset to n_qubits zeros on every call, because the work area is reused from one decode
        // to the next.
        w.correction1.assign(d.n_qubits, 0);
        d.stages[0].decode_into(syndrome.first(d.n_stage1), w.correction1);
        w.syndrome2.assign(syndrome.begin() + static_cast<std::ptrdiff_t>(d.n_stage1), syndrome.end());
        for (std::size_t j = 0; j < d.stage2_checks.size(); ++j) {
            // A qubit index at or past n_qubits counts as not flipped. The comparison yields 0 or
            // 1, which is XORed into the syndrome byte.
            for (const Index q : d.stage2_checks[j]) w.syndrome2[j] ^= q < d.n_qubits && w.correction1[q] == 1;
        }
        d.stages[1].decode_into(w.syndrome2, correction);
        // Combines the two stages by XOR, so a qubit flipped by both stages ends up unflipped.
        for (Count q = 0; q < d.n_qubits; ++q) correction[q] ^= w.correction1[q];
    }
};

namespace py {
namespace {

// Each converter probe hands its converted argument straight back to Python, so a test can compare
// what it passed with what the binding layer decoded. The integer probes differ only in the C++
// type the argument is converted to.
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
// An absent value comes back as None.
Ref optional_count(Arg<"x", std::optional<Count>> x) { return x->has_value() ? to_py_int(**x) : Ref::borrow(Py_None); }
Ref defaulted_text(Arg<"x", Defaulted<std::string>> x) {
    // When the argument is left out, value is empty and the same text as the signature's default
    // is used instead.
    std::string v = x->value.value_or("left out");
    return Ref(check(PyUnicode_FromStringAndSize(v.data(), v.size())));
}

/// (shape, sum of the elements in C order) of a C-contiguous float64 matrix.
Ref sum_f64_2d(Arg<"a", ArrayIn<double, 2>> a) {
    // Raises ValueError on a non-contiguous array, because the sum walks span() and span() only
    // covers C-contiguous data.
    if (!a->c_contiguous()) raise_value_error("not contiguous");
    double sum = 0;
    for (double v : a->span()) sum += v;
    // Returns ((rows, cols), sum). For example, [[1,2],[3,4]] gives ((2, 2), 10.0).
    return to_py_tuple(to_py_tuple(to_py_int(a->dim(0)), to_py_int(a->dim(1))), to_py_float(sum));
}
Ref sum_f32_1d(Arg<"a", ArrayIn<float, 1>> a) {
    // Accumulates in double even though the elements are float32.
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
    // The sizes must match exactly, because the copy writes a->size() elements into out.
    if (a->size() != out->size()) raise_value_error("sizes differ");
    std::copy(a->span().begin(), a->span().end(), out->span().begin());
}
// A new float32 array of shape (rows, cols), created by new_array.
Ref zeros_f32(Arg<"rows", Count> rows, Arg<"cols", Count> cols) { return new_array<float>({*rows, *cols}); }
/// Fails as the interpreter does when it cannot make an object: a MemoryError without a message.
Ref bare_memory_error(Arg<"rows", ArrayIn<Byte, 2>>, Arg<"count", Count>) {
    // The arguments are unused. They only make the layer convert an array and a count before this
    // body runs. PyErr_NoMemory sets the MemoryError, and the throw reports that a Python error is
    // already set.
    PyErr_NoMemory();
    throw PyErrorAlreadySet{};
}
Ref aligned_u8(Arg<"rows", Count> rows, Arg<"cols", Count> cols) {
    const Count shape[] = {*rows, *cols};
    // A two-dimensional uint8 array with shape (rows, cols), created by new_aligned_array.
    return new_aligned_array(ElementKind::kUInt8, shape);
}

// Targets for the two bindings built below. Neither appears in the module's method table.
Ref mismatch_target(Arg<"x", std::uint32_t> x) { return to_py_int(*x); }
Ref default_target(Arg<"x", std::uint64_t> x) { return to_py_int(*x); }

/// Binds a function whose argument names differ from its signature and returns the text of
/// the error that binding raises.
Ref mismatched_binding() {
    // The signature names the parameter y, while the C++ argument is named x. The error text is
    // returned, or None if binding raised nothing.
    try {
        (void)function<&mismatch_target>("mismatch_target(y)");
    } catch (const InternalError& e) {
        return Ref(check(PyUnicode_FromString(e.what())));
    }
    return Ref::borrow(Py_None);
}
/// Binds a function whose defaulted parameter has a type that cannot be left out.
Ref defaulted_without_absent() {
    // The default x=3 is given for a plain uint64_t, which is neither Defaulted nor optional.
    try {
        (void)function<&default_target>("default_target(x=3)");
    } catch (const InternalError& e) {
        return Ref(check(PyUnicode_FromString(e.what())));
    }
    return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------------------
// FaceProbe: the standard-method table with methods that take the object exclusively.

StageDecoder union_find_stage(CheckList checks, std::optional<Count> n_qubits) {
    Result<UnionFindDecoder> built = union_find_decoder_new(std::move(checks), n_qubits);
    // The builder's error text becomes the ValueError message.
    if (!built.ok()) raise_value_error(built.error());
    return StageDecoder(built.take());
}

std::unique_ptr<ProbeDecoder> construct_probe(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                              Arg<"n_qubits", std::optional<Count>> n_qubits,
                                              Arg<"check_types", std::optional<std::vector<CheckTypeFlag>>> check_types,
                                              Arg<"deprecated", Defaulted<bool>> deprecated) {
    // The warning is issued only for deprecated=True. A negative result means the warning was
    // raised as an exception, so the Python error already set is propagated.
    if (deprecated->value.value_or(false) &&
        PyErr_WarnEx(PyExc_DeprecationWarning, "FaceProbe(deprecated=True) is deprecated", 1) < 0) {
        throw PyErrorAlreadySet{};
    }
    auto d = std::make_unique<ProbeDecoder>();
    d->n_checks = check_to_qubits->size();
    // Without check_types, a single stage decodes every check, and its n_qubits is whatever that
    // stage settles on.
    if (!*check_types) {
        d->stages.push_back(union_find_stage(*check_to_qubits, *n_qubits));
        d->n_qubits = d->stages[0].n_qubits();
        return d;
    }
    const CheckTypes types = check_type_list(**check_types);
    if (types.size() != d->n_checks) raise_value_error("check_types must have one entry per check");
    CheckList stage1;
    // A check typed True goes to stage 1 and any other check goes to stage 2, each group keeping
    // the original order of the checks.
    for (std::size_t c = 0; c < types.size(); ++c) (types[c] ? stage1 : d->stage2_checks).add((*check_to_qubits)[c]);
    // Rejects a split that leaves either stage with no checks.
    if (stage1.size() == 0 || d->stage2_checks.size() == 0) raise_value_error("both check types are needed");
    Count n = n_qubits->value_or(0);
    if (!*n_qubits) {
        // Without n_qubits, the count is one past the largest qubit index across all checks. For
        // example, checks [[0,3],[1,2]] give 4, and both stages share that count.
        for (const Index q : check_to_qubits->ids) n = std::max<Count>(n, Count{q} + 1);
    }
    d->n_stage1 = stage1.size();
    d->stages.push_back(union_find_stage(std::move(stage1), n));
    // Copied rather than moved, since decode reads stage2_checks on every call to fold stage 1's
    // flips into stage 2's syndrome.
    d->stages.push_back(union_find_stage(d->stage2_checks, n));
    d->n_qubits = n;
    return d;
}

// Counts the decode before running it. This needs the object exclusively, as the decode table
// entry requests.
void probe_decode_counted(ProbeDecoder& d, std::span<const Byte> syndrome, std::span<Byte> correction) {
    ++d.decodes;
    decode_single(d, syndrome, correction);
}
Ref probe_decodes(const ProbeDecoder& d) { return to_py_int(d.decodes); }

struct ProbeFace {
    // Single-shot decode through probe_decode_counted, with error texts for an invalid or wrongly
    // sized syndrome. The length text takes the syndrome length and then n_checks.
    static constexpr face::Shot<ProbeDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = "Invalid syndrome",
        .syndrome_length = "Syndrome length {} != n_checks {}",
        .run = &probe_decode_counted,
        .access = Access::kExclusive,
    };
    // The batch entries both run stage_decode_batch_into. Only parallel_batch_decode sets an
    // access mode, Access::kExclusive.
    static constexpr face::Rows<ProbeDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes",
        .run = &stage_decode_batch_into<ProbeDecoder>,
    };
    static constexpr face::Rows<ProbeDecoder> parallel_batch_decode{
        .signature = "parallel_batch_decode($self, syndromes)",
        .syndromes_invalid = "Invalid syndromes",
        .run = &stage_decode_batch_into<ProbeDecoder>,
        .access = Access::kExclusive,
    };
};

ClassSpec& face_probe_class() {
    // Built on the first call and then reused, so every call returns the same spec.
    static ClassSpec spec = class_spec<&construct_probe>(
        "FaceProbe", "FaceProbe(check_to_qubits, n_qubits=None, check_types=None, deprecated=False)", "",
        {
            face::method<&ProbeFace::decode>(),
            face::method<&ProbeFace::batch_decode>(),
            face::method<&ProbeFace::parallel_batch_decode>(),
        },
        {
            getter<&face::n_checks_getter<ProbeDecoder>>("n_checks"),
            getter<&face::n_qubits_getter<ProbeDecoder>>("n_qubits"),
            getter<&probe_decodes>("decodes"),
        });
    return spec;
}

PyMethodDef* methods() {
    // Built once. The all-null entry at the end marks the end of the table for Python.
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
        function<&bare_memory_error>("bare_memory_error(rows, count)"),
        function<&aligned_u8>("aligned_u8(rows, cols)"),
        function<&mismatched_binding>("mismatched_binding()"),
        function<&defaulted_without_absent>("defaulted_without_absent()"),
        {nullptr, nullptr, 0, nullptr},
    };
    return defs;
}

// m_size is -1, so the module keeps no per-module state. m_methods is filled in at initialisation.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarvex_binding_probe", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace py
}  // namespace tarvex

PyMODINIT_FUNC PyInit_tarvex_binding_probe(void) {
    using namespace tarvex::py;
    try {
        // Set before PyModule_Create, which reads the method table.
        module_def.m_methods = methods();
        Ref module(check(PyModule_Create(&module_def)));
        PyTypeObject* type = build_type(face_probe_class());
        // Returning nullptr here lets the module Ref drop the half-built module.
        if (type == nullptr || add_to_module(module.get(), "FaceProbe", reinterpret_cast<PyObject*>(type)) < 0) {
            return nullptr;
        }
        // Ownership of the module passes to the interpreter.
        return module.release();
    } catch (...) {
        // Turns any C++ exception into a Python error, so that initialisation fails with NULL
        // instead of throwing through the interpreter.
        set_python_error_from_current_exception();
        return nullptr;
    }
}
