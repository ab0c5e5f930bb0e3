// Arguments by name. A callable's parameters are parsed once from its text signature; glue
// code declares what it reads as typed, named parameters (Arg<"syndrome", ArrayIn<Byte, 1>>),
// and binding a callable checks those names against the signature, so the two cannot drift
// apart. Each call matches positional and keyword arguments to the signature, then converts
// them in signature order through Converter<T>.
//
// A converter for a new type lives beside that type: specialise
//
//     template <> struct tarvex::py::Converter<MyType> {
//         static MyType convert(PyObject* obj, const char* name);   // obj is never null
//         static MyType absent();   // only for types that may stand for a left-out argument
//     };
//
// A converter raises the argument errors of python/errors.h, naming `name`, and never keeps
// a borrowed pointer across a call that can run Python code (`__index__`, `__float__`,
// `__len__`): see SequenceSnapshot.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/types.h"
#include "python/arrays.h"
#include "python/errors.h"
#include "python/ref.h"

namespace tarvex::py {

// ---------------------------------------------------------------------------------------
// Signatures and matching

/// Parameters of one callable, parsed from its text signature ("decode($self, syndrome)",
/// "f(a, b=None)").
struct Signature {
    std::string name;
    std::vector<std::string> params;
    std::size_t required = 0;  // leading parameters without a default
    static Signature parse(std::string_view text);
};

/// The arguments of one call matched to a signature: one object per parameter, nullptr when
/// the argument was left out. Matching raises the interpreter's usual TypeErrors (too many
/// positional arguments, unknown or repeated keywords, missing required arguments).
class CallArgs {
  public:
    static constexpr std::size_t kMaxParams = 16;

    /// The vectorcall form: the objects stay alive for the call.
    CallArgs(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    /// The tuple-and-dict form of constructors; the values are held by strong references.
    CallArgs(const Signature& sig, PyObject* args_tuple, PyObject* kwargs_dict);
    CallArgs(const CallArgs&) = delete;
    CallArgs& operator=(const CallArgs&) = delete;
    ~CallArgs();

    PyObject* operator[](std::size_t i) const { return values_[i]; }

  private:
    void assign_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs);
    const Signature& sig_;
    PyObject* values_[kMaxParams] = {};
    bool owned_ = false;
};

/// The sizes of a call's arguments, for the text of its MemoryError, each by its parameter's
/// name: arrays by their shape, ints by their value, lists and tuples by their length
/// ("rounds: shape [50000, 9], n_rounds: 50000, p_data: 18 items"); other arguments are left
/// out. Runs no Python code and allocates nothing.
void write_argument_sizes(const Signature& sig, const CallArgs& args, FixedText& out);

// ---------------------------------------------------------------------------------------
// Named parameters

template <std::size_t N>
struct ParamName {
    char text[N]{};
    constexpr ParamName(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
        std::copy_n(s, N, text);
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

/// One converted argument of type T, read under the parameter name `Name`.
template <ParamName Name, class T>
class Arg {
  public:
    using Type = T;
    static constexpr const char* name() { return Name.text; }

    explicit Arg(T&& value) : value_(std::move(value)) {}
    T& operator*() { return value_; }
    const T& operator*() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }
    T take() { return std::move(value_); }

  private:
    T value_;
};

template <class T>
struct Converter;

template <class T>
concept MayBeAbsent = requires {
    { Converter<T>::absent() } -> std::same_as<T>;
};

/// Converts one argument; `obj` is null when the argument was left out, which only a
/// parameter with a default can be (checked when the callable is bound).
template <class T>
T convert_argument(PyObject* obj, const char* name) {
    if (obj == nullptr) {
        if constexpr (MayBeAbsent<T>)
            return Converter<T>::absent();
        else
            throw InternalError(std::string("argument '") + name + "' was left out but has no default");
    }
    return Converter<T>::convert(obj, name);
}

// ---------------------------------------------------------------------------------------
// Sequences

/// A non-str sequence copied into a tuple that owns its items, so that Python code run while
/// the items are converted (an `__index__` that clears the list) cannot free them.
class SequenceSnapshot {
  public:
    /// TypeError naming `name` ("... cannot be converted to {what}") when `obj` is a str or
    /// not a sequence.
    SequenceSnapshot(PyObject* obj, const char* name, const char* what);
    std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(items_.get())); }
    /// Borrowed from the snapshot, valid while it lives.
    PyObject* operator[](std::size_t i) const { return PyTuple_GET_ITEM(items_.get(), static_cast<Py_ssize_t>(i)); }

  private:
    Ref items_;
};

// ---------------------------------------------------------------------------------------
// Converters of the basic kinds of Python objects

/// The object as passed (borrowed for the call; null when left out).
template <>
struct Converter<PyObject*> {
    static PyObject* convert(PyObject* obj, const char*) { return obj; }
    static PyObject* absent() { return nullptr; }
};

/// A Python int (or an object with __index__) as an unsigned value <= max; OverflowError for a
/// negative or larger value, TypeError for anything else.
std::uint64_t to_unsigned(PyObject* obj, const char* name, std::uint64_t max, int bits);
/// A Python int (or an object with __index__) in [min, max].
std::int64_t to_signed(PyObject* obj, const char* name, std::int64_t min, std::int64_t max, int bits);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Converter<T> {
    static T convert(PyObject* obj, const char* name) {
        if constexpr (std::is_unsigned_v<T>) {
            return static_cast<T>(to_unsigned(obj, name, std::numeric_limits<T>::max(), 8 * sizeof(T)));
        } else {
            return static_cast<T>(
                to_signed(obj, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 8 * sizeof(T)));
        }
    }
};

/// Only True and False.
template <>
struct Converter<bool> {
    static bool convert(PyObject* obj, const char* name);
};

/// A Python float, int or object with __float__ / __index__, as a double (float rounds it).
template <>
struct Converter<double> {
    static double convert(PyObject* obj, const char* name);
};
template <>
struct Converter<float> {
    static float convert(PyObject* obj, const char* name) {
        return static_cast<float>(Converter<double>::convert(obj, name));
    }
};

/// A str, as UTF-8; a str that cannot be encoded is a TypeError naming the argument.
template <>
struct Converter<std::string> {
    static std::string convert(PyObject* obj, const char* name);
};

/// A file path: a str without NUL characters, as UTF-8.
struct FilePath {
    std::string text;
};
template <>
struct Converter<FilePath> {
    static FilePath convert(PyObject* obj, const char* name);
};

/// The bytes of a bytes-like object (bytes, bytearray, memoryview or any contiguous buffer).
struct ByteString {
    std::vector<Byte> bytes;
};
template <>
struct Converter<ByteString> {
    static ByteString convert(PyObject* obj, const char* name);
};

/// None or left out gives no value.
template <class T>
struct Converter<std::optional<T>> {
    static std::optional<T> convert(PyObject* obj, const char* name) {
        if (obj == Py_None) return std::nullopt;
        return Converter<T>::convert(obj, name);
    }
    static std::optional<T> absent() { return std::nullopt; }
};

/// An argument whose default is not None: left out gives no value (the body applies the
/// default), while None is converted like any other value (and refused by most types).
template <class T>
struct Defaulted {
    std::optional<T> value;
};
template <class T>
struct Converter<Defaulted<T>> {
    static Defaulted<T> convert(PyObject* obj, const char* name) { return {Converter<T>::convert(obj, name)}; }
    static Defaulted<T> absent() { return {}; }
};

/// A non-str sequence, converted item by item from a snapshot. A bytes object gives its bytes
/// directly when the items are bytes.
template <class T>
struct Converter<std::vector<T>> {
    static std::vector<T> convert(PyObject* obj, const char* name) {
        if constexpr (std::is_same_v<T, Byte>) {
            if (PyBytes_Check(obj)) {
                const auto* p = reinterpret_cast<const Byte*>(PyBytes_AS_STRING(obj));
                return std::vector<Byte>(p, p + PyBytes_GET_SIZE(obj));
            }
        }
        SequenceSnapshot items(obj, name, "a sequence");
        std::vector<T> out;
        out.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) out.push_back(Converter<T>::convert(items[i], name));
        return out;
    }
};

/// A tuple of exactly sizeof...(T) items, converted in order.
template <class... T>
struct Converter<std::tuple<T...>> {
    static std::tuple<T...> convert(PyObject* obj, const char* name) {
        constexpr std::size_t n = sizeof...(T);
        if (!PyTuple_Check(obj) || static_cast<std::size_t>(PyTuple_GET_SIZE(obj)) != n) {
            argument_type_error(
                name,
                "expected a tuple of " + std::to_string(n) + " items, got '" + std::string(type_name(obj)) + "'" +
                    (PyTuple_Check(obj) ? " of " + std::to_string(PyTuple_GET_SIZE(obj)) + " items" : std::string()));
        }
        Ref hold = Ref::borrow(obj);  // tuples are immutable; the reference keeps the items alive
        return convert_items(obj, name, std::index_sequence_for<T...>{});
    }

  private:
    template <std::size_t... I>
    static std::tuple<T...> convert_items(PyObject* obj, const char* name, std::index_sequence<I...>) {
        return std::tuple<T...>{Converter<T>::convert(PyTuple_GET_ITEM(obj, I), name)...};
    }
};

/// A dict with str keys, as (key, value) pairs in the dict's order, converted from a snapshot.
template <class T>
struct StrDict {
    std::vector<std::pair<std::string, T>> items;
};
template <class T>
struct Converter<StrDict<T>> {
    static StrDict<T> convert(PyObject* obj, const char* name) {
        if (!PyDict_Check(obj)) argument_type_error(name, "expected a dict, got '" + std::string(type_name(obj)) + "'");
        Ref pairs(check(PyDict_Items(obj)));  // a new list of new (key, value) tuples
        StrDict<T> out;
        const Py_ssize_t n = PyList_GET_SIZE(pairs.get());
        out.items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            if (!PyUnicode_Check(key)) {
                argument_type_error(name, "expected str keys, got '" + std::string(type_name(key)) + "'");
            }
            std::string k = Converter<std::string>::convert(key, name);
            out.items.emplace_back(std::move(k), Converter<T>::convert(PyTuple_GET_ITEM(pair, 1), name));
        }
        return out;
    }
};

/// NumPy arrays: the element type and number of dimensions must match exactly.
template <class T, int N, Use U>
struct Converter<Array<T, N, U>> {
    static Array<T, N, U> convert(PyObject* obj, const char* name) {
        return Array<T, N, U>(ArrayHold::hold(obj, name, element_kind<T>(), N, U));
    }
};

}  // namespace tarvex::py
