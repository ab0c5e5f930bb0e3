/*
 * Matches Python call arguments to named parameters and converts them to C++ values.
 * Signature::parse reads a text signature into parameter names and a count of required ones.
 * CallArgs fills one slot per parameter from positional and then keyword arguments, in either the
 * vectorcall or the tuple-and-dict form, and checks the required slots. Converters then turn a
 * slot's object into a number, bool, string, path or bytes, raising errors that name the argument.
 * write_argument_sizes summarizes the filled slots for messages.
 */
#include "python/args.h"

#include "core/text_format.h"

namespace tarvex::py {

// ---------------------------------------------------------------------------------------
// Signatures and matching

Signature Signature::parse(std::string_view text) {
    Signature sig;
    // The first '(' and the last ')' bracket the list, so parentheses inside defaults stay inner.
    // For "f(a, b=(1, 2), *, c=None)" the name is "f".
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw InternalError("malformed text signature: " + std::string(text));
    }
    sig.name = std::string(text.substr(0, open));
    std::string_view inner = text.substr(open + 1, close - open - 1);
    std::vector<std::string> parts;
    std::string cur;
    // Commas inside quotes or brackets do not split, so the example splits into "a", " b=(1, 2)",
    // " *" and " c=None".
    char quote = 0;
    int depth = 0;
    for (char c : inner) {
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
    // The last piece is kept only if non-empty, so a trailing comma adds no parameter.
    if (!cur.empty()) parts.push_back(cur);
    bool defaults_started = false;
    for (std::string p : parts) {
        const std::size_t b = p.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        p = p.substr(b);
        // "$"-prefixed entries and the "/" and "*" markers are not parameters.
        if (p.empty() || p[0] == '$' || p == "/" || p == "*") continue;
        const std::size_t eq = p.find('=');
        std::string param = p.substr(0, eq);
        while (!param.empty() && param.back() == ' ') param.pop_back();
        // Once a default appears, every later parameter counts as optional even without '='. So
        // "a, b=1, *, c" gives params a, b, c with required 1.
        if (eq != std::string::npos) defaults_started = true;
        if (!defaults_started) ++sig.required;
        sig.params.push_back(param);
    }
    // A call has at most CallArgs::kMaxParams slots, so a longer signature is refused here.
    if (sig.params.size() > CallArgs::kMaxParams) throw InternalError("too many parameters in " + std::string(text));
    return sig;
}

namespace {

[[noreturn]] void too_many(const Signature& sig, Py_ssize_t given) {
    const std::size_t n = sig.params.size();
    // Gives CPython-style wording, e.g. "f() takes 2 positional arguments but 3 were given".
    raise(PyExc_TypeError, format_message("{}() takes {} positional argument{} but {} {} given", sig.name, n,
                                          n == 1 ? "" : "s", given, given == 1 ? "was" : "were"));
}

void check_required(const Signature& sig, PyObject* const* values) {
    // Only the first `required` slots are checked, since parameters with defaults follow all
    // required ones.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (values[i] == nullptr) {
            raise(PyExc_TypeError,
                  format_message("{}() missing required argument '{}' (pos {})", sig.name, sig.params[i], i + 1));
        }
    }
}

}  // namespace

void CallArgs::assign_keyword(PyObject* key, PyObject* value, Py_ssize_t nargs) {
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (k == nullptr) {
        // Drops any error PyUnicode_AsUTF8 left, so a failed encoding and a non-str key give the
        // same TypeError.
        PyErr_Clear();
        raise(PyExc_TypeError, sig_.name + "() keywords must be strings");
    }
    for (std::size_t i = 0; i < sig_.params.size(); ++i) {
        if (sig_.params[i] == k) {
            // A name already filled, by a positional argument (index below nargs) or by an earlier
            // keyword, is a duplicate.
            if (values_[i] != nullptr || static_cast<Py_ssize_t>(i) < nargs) {
                raise(PyExc_TypeError, sig_.name + "() got multiple values for argument '" + k + "'");
            }
            values_[i] = value;
            return;
        }
    }
    raise(PyExc_TypeError, sig_.name + "() got an unexpected keyword argument '" + k + "'");
}

// In vectorcall form, the keyword values follow the positional ones in args, in kwnames order, so
// value j sits at args[nargs + j].
CallArgs::CallArgs(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
    // Checked before copying, so positional indexes stay within the slots.
    if (static_cast<std::size_t>(nargs) > sig.params.size()) too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) assign_keyword(PyTuple_GET_ITEM(kwnames, j), args[nargs + j], nargs);
    }
    check_required(sig, values_);
}

CallArgs::CallArgs(const Signature& sig, PyObject* args_tuple, PyObject* kwargs_dict) : sig_(sig) {
    // A null tuple means no positional arguments.
    const Py_ssize_t nargs = args_tuple ? PyTuple_GET_SIZE(args_tuple) : 0;
    if (static_cast<std::size_t>(nargs) > sig.params.size()) too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = PyTuple_GET_ITEM(args_tuple, i);
    if (kwargs_dict != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs_dict, &pos, &key, &value)) assign_keyword(key, value, nargs);
    }
    check_required(sig, values_);
    // Keyword values are borrowed from a dict that Python code could change while later
    // arguments convert; hold every value for the call.
    for (PyObject* v : values_) Py_XINCREF(v);
    // Only this form took references, so only it releases them in the destructor.
    owned_ = true;
}

CallArgs::~CallArgs() {
    if (owned_)
        for (PyObject* v : values_) Py_XDECREF(v);
}

// Writes "name: detail" pieces joined by ", " for arrays (shape), ints (value) and lists or tuples
// (item count), e.g. "x: shape ..., n: 5, v: 3 items".
void write_argument_sizes(const Signature& sig, const CallArgs& args, FixedText& out) {
    const char* separator = "";
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        PyObject* v = args[i];
        // bool is checked before int because bool is a subclass of int.
        if (v == nullptr || v == Py_None || PyBool_Check(v)) continue;
        FixedText size;
        if (write_array_shape(v, size)) {
            out << separator << sig.params[i] << ": shape " << size.view();
        } else if (PyLong_Check(v)) {
            // An int (or a subclass) is read as it is stored, without __index__.
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
            // A failure other than overflow is cleared and the argument left out. Overflow is
            // written as the bound the value passes.
            if (value == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                continue;
            }
            out << separator << sig.params[i] << ": ";
            if (overflow != 0)
                out << (overflow > 0 ? "above 2**63" : "below -2**63");
            else
                out << value;
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            const Py_ssize_t n = PyList_Check(v) ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
            out << separator << sig.params[i] << ": " << static_cast<std::int64_t>(n) << (n == 1 ? " item" : " items");
        } else {
            continue;
        }
        // The separator is set only after a piece is written, so skipped arguments leave no stray
        // comma.
        separator = ", ";
    }
}

// ---------------------------------------------------------------------------------------
// Sequences

SequenceSnapshot::SequenceSnapshot(PyObject* obj, const char* name, const char* what) {
    // str is a sequence but is refused, as is a missing argument.
    if (obj == nullptr || PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        argument_type_error(name, format_message("'{}' object cannot be converted to {}", type_name(obj), what));
    }
    // Copying the items into a tuple keeps them fixed while they are used.
    items_ = Ref(PySequence_Tuple(obj));
    if (!items_) rethrow_naming(name);
}

// ---------------------------------------------------------------------------------------
// Numbers

namespace {
Ref index_of(PyObject* obj, const char* name) {
    // A float gets its own message naming the argument, before __index__ is tried.
    if (PyFloat_Check(obj)) argument_type_error(name, "'float' object cannot be interpreted as an integer");
    Ref index(PyNumber_Index(obj));
    if (!index) rethrow_naming(name);
    return index;
}
}  // namespace

std::uint64_t to_unsigned(PyObject* obj, const char* name, std::uint64_t max, int bits) {
    // Values that are negative or above max fall through to the general path, which builds the
    // error. For -1, PyLong_AsUnsignedLongLong raises for a negative number.
    if (PyLong_CheckExact(obj)) {  // common case, no Python code runs
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0 && v >= 0 && static_cast<unsigned long long>(v) <= max) return static_cast<std::uint64_t>(v);
        PyErr_Clear();
    }
    Ref index = index_of(obj, name);
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // (unsigned long long)-1 with an error set signals failure, such as a negative value or one
    // wider than 64 bits.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_naming(name);
    // The value fits in 64 bits but exceeds max, e.g. 300 with max 255 and bits 8.
    if (v > max) {
        argument_overflow_error(name, format_message("value {} does not fit in an unsigned {}-bit integer", v, bits));
    }
    return v;
}

std::int64_t to_signed(PyObject* obj, const char* name, std::int64_t min, std::int64_t max, int bits) {
    Ref index = index_of(obj, name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) rethrow_naming(name);
    if (overflow != 0 || v < min || v > max) {
        // The message uses the int's str, so values beyond 64 bits print in full.
        Ref text(PyObject_Str(index.get()));
        const char* digits = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (digits == nullptr) PyErr_Clear();
        argument_overflow_error(
            name, format_message("value {} does not fit in a signed {}-bit integer", digits ? digits : "?", bits));
    }
    return v;
}

bool Converter<bool>::convert(PyObject* obj, const char* name) {
    // Only the True and False singletons pass, so 0 and 1 are refused.
    if (obj == Py_True) return true;
    if (obj == Py_False) return false;
    argument_type_error(name, format_message("expected a bool, got '{}'", type_name(obj)));
}

double Converter<double>::convert(PyObject* obj, const char* name) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    // -1.0 with an error set separates a failure from a real -1.0.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) rethrow_naming(name);
    return v;
}

// ---------------------------------------------------------------------------------------
// Text and bytes

std::string Converter<std::string>::convert(PyObject* obj, const char* name) {
    if (!PyUnicode_Check(obj)) {
        argument_type_error(name, format_message("'{}' object cannot be converted to 'str'", type_name(obj)));
    }
    Py_ssize_t len = 0;
    // The length keeps any embedded NUL, which FilePath then refuses.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (s == nullptr) rethrow_naming(name);
    return std::string(s, static_cast<std::size_t>(len));
}

FilePath Converter<FilePath>::convert(PyObject* obj, const char* name) {
    std::string text = Converter<std::string>::convert(obj, name);
    if (text.find('\0') != std::string::npos) argument_type_error(name, "a path must not contain NUL characters");
    return FilePath{std::move(text)};
}

ByteString Converter<ByteString>::convert(PyObject* obj, const char* name) {
    // Only objects that export the buffer protocol are accepted, and str is refused by name.
    if (PyUnicode_Check(obj) || !PyObject_CheckBuffer(obj)) {
        argument_type_error(name, format_message("expected a bytes-like object, got '{}'", type_name(obj)));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) rethrow_naming(name);
    ByteString out;
    // The copy can throw, and the buffer must be released on every path, so the handler releases
    // it and rethrows.
    try {
        const auto* p = static_cast<const Byte*>(view.buf);
        out.bytes.assign(p, p + view.len);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return out;
}

}  // namespace tarvex::py
