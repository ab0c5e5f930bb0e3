// The Python binding layer: argument matching by text signature, the per-object borrow
// flag, NumPy array arguments and their borrow rule, message texts, releasing the
// interpreter lock, and mapping C++ failures to Python exceptions. Every class and
// module function of the extension is declared through it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check_list.h"
#include "core/types.h"

namespace tarvex::py {

// ---------------------------------------------------------------------------------------
// Errors

/// Thrown after a Python exception has been set; the trampolines just return NULL.
struct PyErrorAlreadySet {};

/// A Python exception to raise with a message; thrown from method bodies.
struct PyRaise {
    PyObject* type;
    std::string message;
};

[[noreturn]] void raise(PyObject* type, std::string message);
[[noreturn]] inline void raise_value_error(std::string message) { raise(PyExc_ValueError, std::move(message)); }
[[noreturn]] inline void raise_runtime_error(std::string message) { raise(PyExc_RuntimeError, std::move(message)); }
/// Throws PyErrorAlreadySet when `p` is null (a CPython call failed), else returns it.
PyObject* check(PyObject* p);

/// Sets the Python exception matching the exception being handled (call inside catch(...)):
/// PyRaise as given, InternalError and other std::exceptions as SystemError, std::bad_alloc
/// and std::length_error as MemoryError, PyErrorAlreadySet leaves the pending error.
void set_python_error_from_current_exception();

/// The text NumPy arrays fail with when they are not laid out for direct reading.
inline constexpr const char* kContiguityText = "The given array is not contiguous or is misaligned.";

// ---------------------------------------------------------------------------------------
// Owned references

class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        Py_XDECREF(p_);
        p_ = std::exchange(o.p_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Object access: free, shared by any number of calls, or exclusive to one call.

enum class Access { kShared, kExclusive };

class BorrowFlag {
  public:
    /// Shared access fails with RuntimeError "Already mutably borrowed" while exclusively held.
    void acquire_shared();
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    /// Exclusive access fails with RuntimeError "Already borrowed" while held in any way.
    void acquire_exclusive();
    void release_exclusive() { state_.store(0, std::memory_order_release); }

  private:
    /// -1 exclusive, 0 free, n > 0 shared by n calls.
    std::atomic<std::int64_t> state_{0};
};

class ObjectAccess {
  public:
    ObjectAccess(BorrowFlag& flag, Access access) : flag_(flag), access_(access) {
        access == Access::kShared ? flag.acquire_shared() : flag.acquire_exclusive();
    }
    ObjectAccess(const ObjectAccess&) = delete;
    ObjectAccess& operator=(const ObjectAccess&) = delete;
    ~ObjectAccess() { access_ == Access::kShared ? flag_.release_shared() : flag_.release_exclusive(); }

  private:
    BorrowFlag& flag_;
    Access access_;
};

/// The Python object of every class: the flag plus the owned core value.
template <class T>
struct Object {
    PyObject_HEAD
    BorrowFlag borrow;
    T* value;
};

// ---------------------------------------------------------------------------------------
// NumPy arrays

/// Imports NumPy's C API on first use; throws PyErrorAlreadySet when NumPy is missing.
void ensure_numpy();

/// A uint8 array argument held for the duration of a call. Shared holds conflict only with
/// exclusive holds of overlapping memory; an exclusive hold conflicts with any overlap.
class ByteArray {
  public:
    ByteArray() = default;
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;
    ByteArray(ByteArray&& o) noexcept;
    ByteArray& operator=(ByteArray&& o) noexcept;
    ~ByteArray();

    /// Number of elements.
    Count size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int ndim() const { return static_cast<int>(shape_.size()); }
    std::int64_t dim(int i) const { return shape_[static_cast<std::size_t>(i)]; }
    const std::vector<std::int64_t>& shape() const { return shape_; }
    /// C-contiguous and aligned, so element i sits at data()[i].
    bool c_contiguous() const { return c_contiguous_; }
    /// Contiguity in either order (diagnostics).
    bool any_contiguous() const { return any_contiguous_; }
    const Byte* data() const { return data_; }
    Byte* mutable_data() const { return data_; }
    PyObject* object() const { return obj_; }

  private:
    friend class Args;
    friend ByteArray hold_byte_array(PyObject*, const char*, int, bool);
    void release();
    PyObject* obj_ = nullptr;  // borrowed from the call's arguments
    Byte* data_ = nullptr;
    Count size_ = 0;
    std::vector<std::int64_t> shape_;
    bool c_contiguous_ = false;
    bool any_contiguous_ = false;
    bool registered_ = false;
    bool exclusive_ = false;
    std::uintptr_t lo_ = 0, hi_ = 0;  // byte range covered, for the overlap registry
};

/// Converts `obj` to a held uint8 array of `ndim` dimensions (TypeError naming `name`
/// otherwise); `writable` asks for an exclusive hold of a writeable array.
ByteArray hold_byte_array(PyObject* obj, const char* name, int ndim, bool writable);

/// A new zero-filled C-ordered uint8 array of the given shape.
Ref new_byte_array(std::initializer_list<Count> shape);
/// The first byte of an array made by new_byte_array.
Byte* byte_array_data(PyObject* arr);

// ---------------------------------------------------------------------------------------
// Signatures and arguments

/// Parameters of one callable, parsed once from its text signature
/// ("decode($self, syndrome)", "f(a, b=None)").
struct Signature {
    std::string name;
    std::vector<std::string> params;
    std::size_t required = 0;  // leading parameters without a default
    static Signature parse(std::string_view text);
};

/// The arguments of one call, matched to the signature. Conversions run in the order the
/// body asks for them and raise TypeError (OverflowError for a negative or too large
/// count) naming the argument.
class Args {
  public:
    Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    /// The tuple-and-dict form of constructors.
    Args(const Signature& sig, PyObject* args_tuple, PyObject* kwargs_dict);

    /// Borrowed argument or nullptr when it was left out.
    PyObject* raw(std::size_t i) const { return values_[i]; }
    /// Given and not None.
    bool present(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }
    const char* name(std::size_t i) const { return sig_.params[i].c_str(); }

    CheckList check_to_qubits(std::size_t i) const;
    Count count(std::size_t i) const;                       // non-negative, fits 64 bits
    std::uint32_t count32(std::size_t i) const;             // non-negative, fits 32 bits
    std::optional<Count> optional_count(std::size_t i) const;
    std::optional<std::string> optional_str(std::size_t i) const;
    std::string str(std::size_t i) const;
    std::vector<double> floats(std::size_t i) const;        // a sequence of floats, not a str
    std::optional<std::vector<double>> optional_floats(std::size_t i) const;
    std::vector<std::vector<Byte>> byte_rows(std::size_t i) const;  // bytes or int sequences
    ByteArray array(std::size_t i, int ndim) const { return hold_byte_array(values_[i], name(i), ndim, false); }
    ByteArray array_mut(std::size_t i, int ndim) const { return hold_byte_array(values_[i], name(i), ndim, true); }

  private:
    void assign_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs);
    const Signature& sig_;
    PyObject* values_[16] = {};
};

// Conversions of single objects, naming the argument in their errors.
CheckList to_check_list(PyObject* obj, const char* name);
Count to_count(PyObject* obj, const char* name);
std::vector<double> to_floats(PyObject* obj, const char* name);

// ---------------------------------------------------------------------------------------
// Results

Ref to_py(bool v);
Ref to_py_int(Count v);
Ref to_py_float(double v);
/// A list of lists of int.
Ref to_py_nested(const std::vector<std::vector<Index>>& rows);

// ---------------------------------------------------------------------------------------
// Releasing the interpreter lock around work that touches no Python object.

template <class F>
decltype(auto) without_gil(F&& f) {
    struct Restore {
        PyThreadState* state;
        ~Restore() { PyEval_RestoreThread(state); }
    } restore{PyEval_SaveThread()};
    return f();
}

/// Monotonic microseconds between two points, as the timed decode methods report them.
class Stopwatch {
  public:
    Stopwatch();
    double elapsed_us() const;

  private:
    std::int64_t start_ns_;
};

// ---------------------------------------------------------------------------------------
// Declaring classes and functions

namespace detail {
template <auto Impl>
struct CallInfo {
    static inline Signature sig;
    static inline Access access = Access::kShared;
};

template <class T>
T& object_value(PyObject* self) {
    return *reinterpret_cast<Object<T>*>(self)->value;
}
template <class T>
BorrowFlag& object_flag(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->borrow;
}

template <class T>
struct MethodTraits;
template <class T>
struct MethodTraits<PyObject* (*)(T&, Args&)> {
    using Value = T;
};
template <class T>
struct MethodTraits<PyObject* (*)(const T&, Args&)> {
    using Value = T;
};

template <auto Impl>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using T = typename MethodTraits<decltype(Impl)>::Value;
    try {
        Args a(CallInfo<Impl>::sig, args, nargs, kwnames);
        ObjectAccess access(object_flag<T>(self), CallInfo<Impl>::access);
        return Impl(object_value<T>(self), a);
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

template <auto Impl>
PyObject* function_trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        Args a(CallInfo<Impl>::sig, args, nargs, kwnames);
        return Impl(a);
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

template <class T>
struct GetterTraits;
template <class T>
struct GetterTraits<PyObject* (*)(const T&)> {
    using Value = T;
};

template <auto Impl>
PyObject* getter_trampoline(PyObject* self, void*) {
    using T = typename GetterTraits<decltype(Impl)>::Value;
    try {
        ObjectAccess access(object_flag<T>(self), Access::kShared);
        return Impl(object_value<T>(self));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

/// "sig\n--\n\ndoc" kept alive for the process.
const char* make_doc(std::string_view text_signature, std::string_view doc);
/// A copy of `text` kept alive for the process.
const char* persist(std::string_view text);
/// Parses the signature of one callable; a callable declared twice under different
/// signatures is a programming error (its shared signature slot would be overwritten).
void bind_signature(Signature& slot, const char* text_signature);
}  // namespace detail

/// A method: `PyObject* impl(T& value, Args& args)` (exclusive) or `(const T&, Args&)`.
template <auto Impl>
PyMethodDef method(const char* text_signature, Access access, const char* doc = "") {
    detail::bind_signature(detail::CallInfo<Impl>::sig, text_signature);
    detail::CallInfo<Impl>::access = access;
    return {detail::persist(detail::CallInfo<Impl>::sig.name),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_trampoline<Impl>)),
            METH_FASTCALL | METH_KEYWORDS, detail::make_doc(text_signature, doc)};
}

/// A module function: `PyObject* impl(Args& args)`.
template <auto Impl>
PyMethodDef function(const char* text_signature, const char* doc = "") {
    detail::bind_signature(detail::CallInfo<Impl>::sig, text_signature);
    return {detail::persist(detail::CallInfo<Impl>::sig.name),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::function_trampoline<Impl>)),
            METH_FASTCALL | METH_KEYWORDS, detail::make_doc(text_signature, doc)};
}

/// A read-only property taking shared access: `PyObject* impl(const T& value)`.
template <auto Impl>
PyGetSetDef getter(const char* name, const char* doc = nullptr) {
    return {name, &detail::getter_trampoline<Impl>, nullptr, doc, nullptr};
}

/// Everything needed to build one class's type object.
struct ClassSpec {
    const char* name;            // short name, e.g. "UnionFindDecoder"
    const char* text_signature;  // constructor signature
    const char* doc;
    std::size_t basicsize;
    newfunc tp_new;
    destructor dealloc;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getters;
};

/// The type object of a class, built on first call and reused for the process.
PyTypeObject* build_type(ClassSpec& spec);

/// Declares a class whose constructor is `std::unique_ptr<T> ctor(Args&)`.
template <class T, auto Ctor>
ClassSpec class_spec(const char* name, const char* text_signature, const char* doc,
                     std::vector<PyMethodDef> methods, std::vector<PyGetSetDef> getters);

/// Adds `value` (a new reference) to the module under `name` and appends `name` to `__all__`.
int add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace tarvex::py

#include "python/binding_inl.h"
