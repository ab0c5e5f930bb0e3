/*
 * Glue between the Python C API and the C++ code: C++ exceptions thrown during a call become
 * Python errors, and byte arrays held by running calls are registered so overlapping writers are
 * refused. Call arguments are matched against a parsed text signature, then converted one by one,
 * and results, docstrings and heap types are built for the module. ensure_numpy must run before
 * any NumPy macro is used, and the argument and array helpers report failures by throwing PyRaise
 * or PyErrorAlreadySet. set_python_error_from_current_exception turns such a throw back into a
 * pending Python error at the boundary.
 */
#include "python/binding.h"

// These macros must come before the NumPy header so that this file shares one NumPy API table
// under that symbol name.
#define PY_ARRAY_UNIQUE_SYMBOL tarvex_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include "core/errors.h"
#include "core/text_format.h"

namespace tarvex::py {

// ---------------------------------------------------------------------------------------
// Errors

void raise(PyObject* type, std::string message) { throw PyRaise{type, std::move(message)}; }

// Turns the C API's null-on-error convention into a throw; the Python error is already pending, so
// nothing else needs to be set.
PyObject* check(PyObject* p) {
    if (p == nullptr) throw PyErrorAlreadySet{};
    return p;
}

// Must be called from inside a catch handler, because the bare rethrow below needs a current
// exception; the handlers are ordered from the most specific type to the catch-all.
void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (const PyErrorAlreadySet&) {
        // Guarantees that a caller which returns NULL afterwards always has some exception
        // pending, even if the thrower forgot to set one.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const PyRaise& e) {
        PyErr_SetString(e.type, e.message.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {  // a container asked for more than it can ever hold
        PyErr_NoMemory();
    } catch (const InternalError& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown internal error");
    }
}

namespace {

// The C-level type name, used only to build error messages.
const char* type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

/// Re-raises the pending TypeError/OverflowError (or any error) with the argument's name
/// in front, keeping its type.
[[noreturn]] void rethrow_naming(const char* name) {
    // The fetched references are owned here and released below; when no exception was pending, the
    // new error defaults to TypeError.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes `value` a real exception instance, so str() of it gives the usual message
    // text.
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = "argument '" + std::string(name) + "': ";
    if (value != nullptr) {
        PyObject* s = PyObject_Str(value);
        if (s != nullptr) {
            const char* u = PyUnicode_AsUTF8(s);
            if (u != nullptr) text += u;
            Py_DECREF(s);
        }
        // Drops any error raised by str() or UTF-8 conversion, so only the rebuilt error remains
        // pending.
        PyErr_Clear();
    }
    // The type gets an extra reference before `type` is released, so it stays alive until
    // PyErr_SetString has used it.
    PyObject* kind = type != nullptr ? type : PyExc_TypeError;
    Py_INCREF(kind);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(kind, text.c_str());
    Py_DECREF(kind);
    throw PyErrorAlreadySet{};
}

// Prefixes the argument name, for example "argument 'x': expected ...", and always throws.
[[noreturn]] void type_error(const char* name, const std::string& what) {
    raise(PyExc_TypeError, "argument '" + std::string(name) + "': " + what);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Object access

void BorrowFlag::acquire_shared() {
    // The state counts shared borrows when positive and marks an exclusive borrow as -1, so any
    // negative value refuses a shared borrow.
    std::int64_t cur = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (cur < 0) raise_runtime_error("Already mutably borrowed");
        // On failure compare_exchange_weak reloads `cur` and the loop retries; spurious failures
        // just loop again.
        if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
}

void BorrowFlag::acquire_exclusive() {
    // An exclusive borrow is granted only from the idle state 0, so it fails while any borrow,
    // shared or exclusive, is held.
    std::int64_t expected = 0;
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
        raise_runtime_error("Already borrowed");
    }
}

// ---------------------------------------------------------------------------------------
// NumPy

void ensure_numpy() {
    // Once set, the flag lets later calls skip the import with a single acquire load.
    static std::atomic<bool> ready{false};
    if (ready.load(std::memory_order_acquire)) return;
    if (_import_array() < 0) throw PyErrorAlreadySet{};
    // Stored only after a successful import, so a failed import is tried again on the next call.
    ready.store(true, std::memory_order_release);
}

namespace {

/// Memory held by running calls, so an output array can be refused when it overlaps an
/// array that this or another running call uses.
struct HoldRegistry {
    // One held array: its owner's address, the byte range [lo, hi) it covers, and whether the hold
    // is a writer's.
    struct Entry {
        const ByteArray* holder;
        std::uintptr_t lo, hi;
        bool exclusive;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
};

// Leaked on purpose so that holds released during interpreter shutdown still find a live registry.
HoldRegistry& registry() {
    static HoldRegistry* r = new HoldRegistry();  // never destroyed: used until interpreter exit
    return *r;
}

}  // namespace

// Delegates to move assignment, so the registry entry follows the object to its new address.
ByteArray::ByteArray(ByteArray&& o) noexcept { *this = std::move(o); }

// The registry keys each entry by the holder's address, so a move must rewrite that key or
// release() on the new object would not find its entry.
ByteArray& ByteArray::operator=(ByteArray&& o) noexcept {
    if (this == &o) return *this;
    release();
    obj_ = o.obj_;
    data_ = o.data_;
    size_ = o.size_;
    shape_ = std::move(o.shape_);
    c_contiguous_ = o.c_contiguous_;
    any_contiguous_ = o.any_contiguous_;
    exclusive_ = o.exclusive_;
    lo_ = o.lo_;
    hi_ = o.hi_;
    registered_ = o.registered_;
    // The moved-from object is unmarked below, so its destructor neither releases nor touches the
    // entry now owned by this object.
    if (registered_) {
        std::lock_guard<std::mutex> lock(registry().mutex);
        for (auto& e : registry().entries)
            if (e.holder == &o) e.holder = this;
    }
    o.registered_ = false;
    o.obj_ = nullptr;
    return *this;
}

ByteArray::~ByteArray() { release(); }

// Removes only this holder's entry, swapping the last entry into its slot because order does not
// matter; calling it again does nothing.
void ByteArray::release() {
    if (!registered_) return;
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (std::size_t i = 0; i < reg.entries.size(); ++i) {
        if (reg.entries[i].holder == this) {
            reg.entries[i] = reg.entries.back();
            reg.entries.pop_back();
            break;
        }
    }
    registered_ = false;
}

// A uint8 array is checked for type, dimension count and (for a writer) writeability before
// anything is registered. Registration then fails if the byte range overlaps a registered writer's
// range, or if this hold is a writer's and overlaps any range.
ByteArray hold_byte_array(PyObject* obj, const char* name, int ndim, bool writable) {
    ensure_numpy();
    if (obj == nullptr || !PyArray_Check(obj)) {
        type_error(name, format_message("expected a numpy.ndarray of dtype uint8 with {} dimension{}, got '{}'", ndim,
                                        ndim == 1 ? "" : "s", obj ? type_name(obj) : "nothing"));
    }
    // Safe only after PyArray_Check above has confirmed that obj is an ndarray.
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_TYPE(arr) != NPY_UINT8) {
        type_error(name, format_message("expected an array of dtype uint8, got dtype {}",
                                        std::string(PyArray_DESCR(arr)->typeobj->tp_name)));
    }
    if (PyArray_NDIM(arr) != ndim) {
        type_error(name, format_message("expected a {}-dimensional array, got {} dimensions", ndim, PyArray_NDIM(arr)));
    }
    // A read-only array is refused with SystemError rather than TypeError, matching the overlap
    // refusal below.
    if (writable && !PyArray_ISWRITEABLE(arr)) {
        raise(PyExc_SystemError, "argument '" + std::string(name) + "': the array is not writeable");
    }
    ByteArray out;
    out.obj_ = obj;
    out.data_ = static_cast<Byte*>(PyArray_DATA(arr));
    out.shape_.resize(static_cast<std::size_t>(ndim));
    // The element count is the product of the dimensions; any zero dimension gives 0 and skips
    // registration.
    Count size = 1;
    for (int i = 0; i < ndim; ++i) {
        out.shape_[static_cast<std::size_t>(i)] = PyArray_DIM(arr, i);
        size *= static_cast<Count>(PyArray_DIM(arr, i));
    }
    out.size_ = size;
    // A null data pointer counts as unaligned, so such an array is never reported contiguous.
    bool aligned = PyArray_ISALIGNED(arr) && out.data_ != nullptr;
    out.c_contiguous_ = aligned && PyArray_IS_C_CONTIGUOUS(arr);
    out.any_contiguous_ = aligned && (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr));
    if (size == 0) return out;  // no memory to share or conflict over

    // Elements are single bytes, so hi starts one past the first element and each dimension widens
    // the range by stride times (extent - 1). For example, shape [3, 4] with strides [4, 1] gives
    // spans 8 and 3, so hi = lo + 12; shape [5] with stride -1 gives span -4, so the range is
    // [data - 4, data + 1).
    std::intptr_t lo = reinterpret_cast<std::intptr_t>(out.data_), hi = lo + 1;
    for (int i = 0; i < ndim; ++i) {
        // A negative stride runs toward lower addresses, so its span moves lo down instead of
        // moving hi up.
        std::intptr_t span = static_cast<std::intptr_t>(PyArray_STRIDE(arr, i)) * (PyArray_DIM(arr, i) - 1);
        if (span < 0) lo += span;
        else hi += span;
    }
    out.lo_ = static_cast<std::uintptr_t>(lo);
    out.hi_ = static_cast<std::uintptr_t>(hi);
    out.exclusive_ = writable;
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // The check and the push happen under one lock, so two calls cannot both pass the check for
    // overlapping memory.
    for (const auto& e : reg.entries) {
        bool overlap = e.lo < out.hi_ && out.lo_ < e.hi;
        // Half-open ranges overlap when each starts before the other ends; readers may share
        // memory, but any overlap involving a writer is refused.
        if (overlap && (e.exclusive || writable)) {
            raise(PyExc_SystemError, "argument '" + std::string(name) + "': the array is already " +
                                         (writable ? "borrowed" : "mutably borrowed"));
        }
    }
    // The entry records the address of `out`; if the return moves it, the move assignment rewrites
    // that address.
    reg.entries.push_back({&out, out.lo_, out.hi_, writable});
    out.registered_ = true;
    return out;
}

// Makes a zero-filled uint8 array in C order with at most four dimensions.
Ref new_byte_array(std::initializer_list<Count> shape) {
    ensure_numpy();
    // The local buffer holds only four dimensions, so a longer shape must not reach this function.
    npy_intp dims[4];
    int nd = 0;
    Count total = 1;
    for (Count d : shape) {
        // Checks each extent and the running product against npy_intp's maximum before
        // multiplying, so the total can never wrap. For example, with a running total of 2^62 and
        // d = 4, the product would exceed the npy_intp maximum, so it is refused.
        if (d > static_cast<Count>(std::numeric_limits<npy_intp>::max()) ||
            (d != 0 && total > static_cast<Count>(std::numeric_limits<npy_intp>::max()) / d)) {
            throw InternalError("array shape too large: " + format_shape({static_cast<std::int64_t>(d)}));
        }
        total *= d;
        dims[nd++] = static_cast<npy_intp>(d);
    }
    // The final 0 asks NumPy for C order; the Ref takes the new reference.
    return Ref(check(PyArray_ZEROS(nd, dims, NPY_UINT8, 0)));
}

// No type check is made here: arr must already be an ndarray, such as one made by new_byte_array.
Byte* byte_array_data(PyObject* arr) { return static_cast<Byte*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr))); }

// ---------------------------------------------------------------------------------------
// Signatures and argument matching

Signature Signature::parse(std::string_view text) {
    // Parses a text signature such as "f(a, b=(1, 2), *, c=3)": the parts are split on top-level
    // commas, giving parameters a, b and c, of which only a is required.
    Signature sig;
    std::size_t open = text.find('(');
    std::size_t close = text.rfind(')');
    sig.name = std::string(text.substr(0, open));
    std::string_view inner = text.substr(open + 1, close - open - 1);
    std::vector<std::string> parts;
    std::string cur;
    // Quote and bracket depth are tracked so that commas inside string or tuple defaults do not
    // split a parameter.
    char quote = 0;
    int depth = 0;
    for (char c : inner) {
        // Inside quotes, every character is kept as is until the same quote character closes it.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // A trailing comma leaves `cur` empty, so no extra part is added.
    if (!cur.empty()) parts.push_back(cur);
    bool defaults_started = false;
    // Entries starting with "$" (such as $self) and the "/" and "*" markers name no parameter and
    // are skipped.
    for (std::string p : parts) {
        std::size_t b = p.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        p = p.substr(b);
        // Leading blanks were trimmed above, so this test sees the marker itself.
        if (p.empty() || p[0] == '$' || p == "/" || p == "*") continue;
        std::size_t eq = p.find('=');
        std::string param = p.substr(0, eq);
        while (!param.empty() && param.back() == ' ') param.pop_back();
        // Every parameter from the first one with a default onward is optional, even one written
        // after it without a default.
        if (eq != std::string::npos) defaults_started = true;
        if (!defaults_started) ++sig.required;
        sig.params.push_back(param);
    }
    // Argument matching supports at most 16 parameters, so a longer signature is refused when it
    // is parsed.
    if (sig.params.size() > 16) throw InternalError("too many parameters in " + std::string(text));
    return sig;
}

// Finds the keyword by a linear scan over parameter names and fills its slot.
void Args::assign_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs) {
    const char* k = PyUnicode_AsUTF8(key);
    if (k == nullptr) throw PyErrorAlreadySet{};
    for (std::size_t i = 0; i < sig_.params.size(); ++i) {
        if (sig_.params[i] == k) {
            // A keyword may neither repeat itself nor name a slot already filled by a positional
            // argument.
            if (values_[i] != nullptr || static_cast<Py_ssize_t>(i) < nargs) {
                raise(PyExc_TypeError, sig_.name + "() got multiple values for argument '" + k + "'");
            }
            values_[i] = value;
            return;
        }
    }
    raise(PyExc_TypeError, sig_.name + "() got an unexpected keyword argument '" + k + "'");
}

namespace {
// Reports the parameter count as the positional limit, with singular or plural wording chosen from
// each number.
[[noreturn]] void too_many(const Signature& sig, Py_ssize_t given) {
    std::size_t n = sig.params.size();
    raise(PyExc_TypeError, format_message("{}() takes {} positional argument{} but {} {} given", sig.name, n,
                                          n == 1 ? "" : "s", given, given == 1 ? "was" : "were"));
}
// Only the first `required` slots are checked; the position in the message is 1-based.
void check_required(const Signature& sig, PyObject* const* values) {
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (values[i] == nullptr) {
            raise(PyExc_TypeError,
                  format_message("{}() missing required argument '{}' (pos {})", sig.name, sig.params[i], i + 1));
        }
    }
}
}  // namespace

// Vectorcall form: keyword values follow the nargs positional values in `args`, in the order of
// the names in kwnames.
Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
    if (static_cast<std::size_t>(nargs) > sig.params.size()) too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        // Each keyword j pairs the j-th name in kwnames with args[nargs + j].
        for (Py_ssize_t j = 0; j < nk; ++j) assign_keyword(PyTuple_GET_ITEM(kwnames, j), args[nargs + j], nargs);
    }
    check_required(sig, values_);
}

// Tuple and dict form of the same matching; a null tuple counts as no positional arguments.
Args::Args(const Signature& sig, PyObject* args_tuple, PyObject* kwargs_dict) : sig_(sig) {
    // The items are borrowed from the tuple and dict, so they stay valid for as long as the caller
    // holds them.
    Py_ssize_t nargs = args_tuple ? PyTuple_GET_SIZE(args_tuple) : 0;
    if (static_cast<std::size_t>(nargs) > sig.params.size()) too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = PyTuple_GET_ITEM(args_tuple, i);
    if (kwargs_dict != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs_dict, &pos, &key, &value)) assign_keyword(key, value, nargs);
    }
    check_required(sig, values_);
}

// ---------------------------------------------------------------------------------------
// Conversions

namespace {

/// A non-str sequence as a fast sequence (new reference); TypeError naming `name` otherwise.
Ref fast_sequence(PyObject* obj, const char* name, const char* what) {
    // A str is a sequence of characters, so it is refused here instead of being read character by
    // character.
    if (obj == nullptr || PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        type_error(name, format_message("'{}' object cannot be converted to {}", obj ? type_name(obj) : "nothing", what));
    }
    // Failure of the conversion is re-raised with the argument name in front.
    PyObject* seq = PySequence_Fast(obj, "");
    if (seq == nullptr) rethrow_naming(name);
    return Ref(seq);
}

/// A Python integer (or an object with __index__) as an unsigned value <= `max`.
Count to_unsigned(PyObject* obj, const char* name, Count max, const char* width) {
    // A float gets its own message up front, before index conversion is tried.
    if (PyFloat_Check(obj)) type_error(name, "'float' object cannot be interpreted as an integer");
    Ref index(PyNumber_Index(obj));
    if (!index) rethrow_naming(name);
    // A negative value makes this raise OverflowError, which is then re-raised with the argument
    // name.
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // -1 is both a valid result and the error marker, so only a pending error tells the two apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_naming(name);
    if (v > max) {
        raise(PyExc_OverflowError,
              format_message("argument '{}': value {} does not fit in an unsigned {}-bit integer", name, v, width));
    }
    return v;
}

}  // namespace

// Reads a sequence of sequences of qubit indices into one flat id list, appending to `offsets` the
// end position of each inner sequence. For example, [[0, 1], [2]] gives ids [0, 1, 2] and appends
// offsets 2 and 3.
CheckList to_check_list(PyObject* obj, const char* name) {
    Ref outer = fast_sequence(obj, name, "a sequence of checks");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.get());
    PyObject** items = PySequence_Fast_ITEMS(outer.get());
    CheckList checks;
    // The reserve sizes the offsets for one entry per inner sequence plus one.
    checks.offsets.reserve(static_cast<std::size_t>(n) + 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref inner = fast_sequence(items[i], name, "a sequence of qubit indices");
        Py_ssize_t k = PySequence_Fast_GET_SIZE(inner.get());
        PyObject** ids = PySequence_Fast_ITEMS(inner.get());
        for (Py_ssize_t j = 0; j < k; ++j) {
            PyObject* id = ids[j];
            // Fast path for exact ints in [0, 2^32 - 1]; bools, int subclasses, __index__ objects
            // and out-of-range values take the slower path, which also reports errors.
            if (PyLong_CheckExact(id)) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
                if (overflow == 0 && v >= 0 && v <= 0xFFFFFFFFLL) {
                    checks.ids.push_back(static_cast<Index>(v));
                    continue;
                }
            }
            // The slower path either converts or throws with a message naming the argument and the
            // 32-bit limit.
            checks.ids.push_back(static_cast<Index>(to_unsigned(id, name, 0xFFFFFFFFull, "32")));
        }
        // Recorded after each inner sequence, so an empty inner sequence repeats the previous end
        // position.
        checks.offsets.push_back(checks.ids.size());
    }
    return checks;
}

// Accepts any non-negative integer up to the full 64-bit Count range.
Count to_count(PyObject* obj, const char* name) {
    return to_unsigned(obj, name, std::numeric_limits<Count>::max(), "64");
}

// Each item may be any object that PyFloat_AsDouble accepts, not only float.
std::vector<double> to_floats(PyObject* obj, const char* name) {
    Ref seq = fast_sequence(obj, name, "a sequence of floats");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    std::vector<double> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // -1.0 is also a valid value, so only a pending error marks a failure.
        double v = PyFloat_AsDouble(items[i]);
        if (v == -1.0 && PyErr_Occurred()) rethrow_naming(name);
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

// The accessors below convert values_[i], reporting errors under the parameter's name.
CheckList Args::check_to_qubits(std::size_t i) const { return to_check_list(values_[i], name(i)); }

Count Args::count(std::size_t i) const { return to_count(values_[i], name(i)); }

// Same checks as count, with the upper bound at 2^32 - 1 so that the narrowing cast cannot lose
// bits.
std::uint32_t Args::count32(std::size_t i) const {
    return static_cast<std::uint32_t>(to_unsigned(values_[i], name(i), 0xFFFFFFFFull, "32"));
}

// Gives nothing when present(i) is false, otherwise converts as count does; the optional_*
// accessors below follow the same pattern.
std::optional<Count> Args::optional_count(std::size_t i) const {
    if (!present(i)) return std::nullopt;
    return count(i);
}

// Only str is accepted; bytes and other objects raise TypeError.
std::string Args::str(std::size_t i) const {
    PyObject* obj = values_[i];
    if (obj == nullptr || !PyUnicode_Check(obj)) {
        type_error(name(i), format_message("'{}' object cannot be converted to 'str'", obj ? type_name(obj) : "nothing"));
    }
    Py_ssize_t len = 0;
    // The explicit length keeps embedded NUL characters, and a conversion failure such as a lone
    // surrogate is re-raised with the name.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (s == nullptr) rethrow_naming(name(i));
    return std::string(s, static_cast<std::size_t>(len));
}

std::optional<std::string> Args::optional_str(std::size_t i) const {
    if (!present(i)) return std::nullopt;
    return str(i);
}

std::vector<double> Args::floats(std::size_t i) const { return to_floats(values_[i], name(i)); }

std::optional<std::vector<double>> Args::optional_floats(std::size_t i) const {
    if (!present(i)) return std::nullopt;
    return floats(i);
}

// Each round is either a bytes object, copied as is, or a sequence of ints from 0 to 255.
std::vector<std::vector<Byte>> Args::byte_rows(std::size_t i) const {
    Ref outer = fast_sequence(values_[i], name(i), "a sequence of rounds");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(outer.get());
    PyObject** items = PySequence_Fast_ITEMS(outer.get());
    std::vector<std::vector<Byte>> rows(static_cast<std::size_t>(n));
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* item = items[r];
        auto& row = rows[static_cast<std::size_t>(r)];
        // Bytes are copied directly without per-item conversion.
        if (PyBytes_Check(item)) {
            const Byte* p = reinterpret_cast<const Byte*>(PyBytes_AS_STRING(item));
            row.assign(p, p + PyBytes_GET_SIZE(item));
            continue;
        }
        Ref inner = fast_sequence(item, name(i), "a sequence of bytes");
        Py_ssize_t k = PySequence_Fast_GET_SIZE(inner.get());
        PyObject** vals = PySequence_Fast_ITEMS(inner.get());
        row.resize(static_cast<std::size_t>(k));
        for (Py_ssize_t j = 0; j < k; ++j) {
            // Values above 255 raise OverflowError naming the 8-bit width.
            row[static_cast<std::size_t>(j)] = static_cast<Byte>(to_unsigned(vals[j], name(i), 255, "8"));
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------------------
// Results

Ref to_py(bool v) { return Ref(Py_NewRef(v ? Py_True : Py_False)); }
// The result helpers throw on allocation failure, leaving the Python error pending.
Ref to_py_int(Count v) { return Ref(check(PyLong_FromUnsignedLongLong(v))); }
Ref to_py_float(double v) { return Ref(check(PyFloat_FromDouble(v))); }

// Builds a list of lists of ints from the rows.
Ref to_py_nested(const std::vector<std::vector<Index>>& rows) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject* row = check(PyList_New(static_cast<Py_ssize_t>(rows[i].size())));
        // PyList_SET_ITEM steals the row, and the row is placed before it is filled, so if a later
        // item fails, freeing the outer list also frees the row.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
        for (std::size_t j = 0; j < rows[i].size(); ++j) {
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j), check(PyLong_FromUnsignedLong(rows[i][j])));
        }
    }
    return list;
}

// ---------------------------------------------------------------------------------------
// Time

namespace {
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Measures with the steady clock, so changes to the wall clock do not affect elapsed times.
Stopwatch::Stopwatch() : start_ns_(now_ns()) {}

// The nanosecond count is split into whole seconds and remainder before conversion to double. For
// example, 1,500,000,000 ns gives 1 s and 500,000,000 ns, so the result is 1,500,000 µs.
double Stopwatch::elapsed_us() const {
    std::int64_t ns = now_ns() - start_ns_;
    // Both parts carry the sign of a negative difference, so their sum stays correct.
    std::int64_t secs = ns / 1000000000;
    std::int64_t rem = ns % 1000000000;
    return (static_cast<double>(secs) + static_cast<double>(rem) / 1e9) * 1e6;
}

// ---------------------------------------------------------------------------------------
// Types and modules

namespace detail {
// A deque never moves its elements when it grows at the end, so each returned pointer stays valid
// for the life of the process.
const char* persist(std::string_view text) {
    static std::mutex mutex;
    static auto* texts = new std::deque<std::string>();  // lives as long as the type objects
    std::lock_guard<std::mutex> lock(mutex);
    // Each call stores a new copy, even of text stored before.
    texts->emplace_back(text);
    return texts->back().c_str();
}

// The "signature, --, blank line" layout is CPython's convention that lets it split the docstring
// into __text_signature__ and __doc__.
const char* make_doc(std::string_view text_signature, std::string_view doc) {
    std::string text;
    if (!text_signature.empty()) {
        text.append(text_signature);
        text.append("\n--\n\n");
    }
    text.append(doc);
    return persist(text);
}

// An empty slot name means not yet bound; binding the same name and parameters again is allowed
// and just reparses.
void bind_signature(Signature& slot, const char* text_signature) {
    Signature parsed = Signature::parse(text_signature);
    // Only name and parameters are compared, so a change of defaults alone is accepted.
    if (!slot.name.empty() && (slot.name != parsed.name || slot.params != parsed.params)) {
        throw InternalError(std::string("one implementation declared under two signatures: ") + text_signature);
    }
    slot = std::move(parsed);
}
}  // namespace detail

// Builds each class once and caches it by spec name; every call returns a new reference to the
// same type object.
PyTypeObject* build_type(ClassSpec& spec) {
    static std::mutex mutex;
    static auto* built = new std::map<std::string, PyTypeObject*>();
    std::lock_guard<std::mutex> lock(mutex);
    // A cache hit returns before the sentinels are appended, so the method and getter tables never
    // get two terminators.
    auto it = built->find(spec.name);
    if (it != built->end()) {
        Py_INCREF(it->second);
        return it->second;
    }
    // PyMethodDef and PyGetSetDef tables end with an all-null entry; the tables stay owned by spec
    // and must outlive the type.
    spec.methods.push_back({nullptr, nullptr, 0, nullptr});
    spec.getters.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    // The qualified name is stored for the life of the process, in a deque whose elements never
    // move.
    static std::deque<std::string>* names = new std::deque<std::string>();
    names->push_back(std::string("tarvex_decoder_v3.") + spec.name);
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(spec.tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
        {Py_tp_doc, const_cast<char*>(detail::make_doc(spec.text_signature, spec.doc))},
        {Py_tp_methods, spec.methods.data()},
        {Py_tp_getset, spec.getters.data()},
        {0, nullptr},
    };
    // Py_TPFLAGS_IMMUTABLETYPE keeps Python code from setting attributes on the type.
    PyType_Spec type_spec = {names->back().c_str(), static_cast<int>(spec.basicsize), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    // On failure the sentinels are removed, so a later attempt with the same spec appends them
    // once again.
    if (type == nullptr) {
        spec.methods.pop_back();
        spec.getters.pop_back();
        return nullptr;
    }
    Py_INCREF(type);  // one reference kept by the cache for the process
    (*built)[spec.name] = reinterpret_cast<PyTypeObject*>(type);
    return reinterpret_cast<PyTypeObject*>(type);
}

// Adds value under name and lists the name in __all__. It takes ownership of value on every path,
// including each failure, and returns -1 on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return -1;
    PyObject* dict = PyModule_GetDict(module);
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    // PyDict_GetItemString returns a borrowed reference, or null both when the key is missing and
    // on error; either way a fresh list is made.
    if (all == nullptr) {
        PyObject* fresh = PyList_New(0);
        if (fresh == nullptr || PyDict_SetItemString(dict, "__all__", fresh) < 0) {
            Py_XDECREF(fresh);
            Py_DECREF(value);
            return -1;
        }
        all = fresh;
        Py_DECREF(fresh);  // the dict holds it
    }
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr || PyList_Append(all, text) < 0) {
        Py_XDECREF(text);
        Py_DECREF(value);
        return -1;
    }
    Py_DECREF(text);
    // The name is already listed in __all__ at this point, even if adding the value fails.
    return PyModule_Add(module, name, value);  // steals `value`
}

}  // namespace tarvex::py
