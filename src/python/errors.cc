#include "python/errors.h"

#include <new>
#include <stdexcept>
#include <string_view>

#include "core/errors.h"
#include "python/ref.h"

namespace tarvex::py {

void raise(PyObject* type, std::string message) { throw PyRaise{type, std::move(message)}; }

PyObject* check(PyObject* p) {
    if (p == nullptr) throw PyErrorAlreadySet{};
    return p;
}

namespace {

/// Sets the pending exception with a message that may quote outside bytes (file headers,
/// paths, user text): every invalid UTF-8 sequence becomes U+FFFD instead of the message
/// turning into a UnicodeDecodeError of its own.
void set_error_text(PyObject* type, std::string_view text) {
    Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return;  // the decode's own error (memory) stays pending
    PyErr_SetObject(type, message.get());
}

constexpr std::string_view kOutOfMemory = "out of memory";

/// The fixed text of a MemoryError whose own text could not be made (kept for the process).
PyObject* fixed_memory_error_text = nullptr;

/// Raises MemoryError with the text of `call`, formed in fixed buffers; when the interpreter
/// cannot make a string of it, with the fixed text.
void set_memory_error(const CallSite& call) {
    FixedText text;
    if (!call.owner.empty()) text << call.owner << (call.name.empty() ? "" : ".");
    text << call.name << (text.empty() ? "" : ": ") << kOutOfMemory;
    if (call.sizes != nullptr) {
        FixedText sizes;
        call.sizes(call.context, sizes);
        if (!sizes.empty()) text << " (" << sizes.view() << ")";
    }
    const std::string_view t = text.view();
    Ref message(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace"));
    if (!message) {
        PyErr_Clear();
        if (fixed_memory_error_text == nullptr) {
            PyErr_SetString(PyExc_MemoryError, kOutOfMemory.data());
            return;
        }
        message = Ref::borrow(fixed_memory_error_text);
    }
    PyErr_SetObject(PyExc_MemoryError, message.get());
}

/// The pending exception, taken out, when it is a MemoryError without a message (as
/// PyErr_NoMemory raises it); else nothing, and the exception stays pending.
Ref take_bare_memory_error() {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return Ref();
    Ref raised(PyErr_GetRaisedException());
    Ref args(PyException_GetArgs(raised.get()));
    if (Py_IS_TYPE(raised.get(), reinterpret_cast<PyTypeObject*>(PyExc_MemoryError)) && args &&
        PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 0) {
        return raised;
    }
    PyErr_SetRaisedException(raised.release());
    return Ref();
}

}  // namespace

void keep_memory_error_text() {
    if (fixed_memory_error_text == nullptr) {
        fixed_memory_error_text = PyUnicode_FromStringAndSize(kOutOfMemory.data(), kOutOfMemory.size());
        PyErr_Clear();  // without it, the text is made when needed
    }
}

void set_python_error_from_current_exception(const CallSite& call) {
    try {
        throw;
    } catch (const PyErrorAlreadySet&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        } else if (Ref bare = take_bare_memory_error()) {
            set_memory_error(call);
            Ref replacement(PyErr_GetRaisedException());
            PyException_SetContext(replacement.get(), bare.release());  // steals the reference
            PyErr_SetRaisedException(replacement.release());
        }
    } catch (const PyRaise& e) {
        set_error_text(e.type, e.message);
    } catch (const std::bad_alloc&) {
        set_memory_error(call);
    } catch (const std::length_error&) {  // a container asked for more than it can ever hold
        set_memory_error(call);
    } catch (const InternalError& e) {
        set_error_text(PyExc_SystemError, e.what());
    } catch (const std::exception& e) {
        set_error_text(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown internal error");
    }
}

void argument_type_error(const char* name, const std::string& what) {
    raise(PyExc_TypeError, "argument '" + std::string(name) + "': " + what);
}

void argument_overflow_error(const char* name, const std::string& what) {
    raise(PyExc_OverflowError, "argument '" + std::string(name) + "': " + what);
}

void rethrow_naming(const char* name) {
    Ref original(PyErr_GetRaisedException());
    if (!original) argument_type_error(name, "conversion failed");
    if (PyErr_GivenExceptionMatches(original.get(), PyExc_MemoryError)) {
        PyErr_SetRaisedException(original.release());
        throw PyErrorAlreadySet{};
    }
    std::string text = "argument '" + std::string(name) + "': ";
    if (Ref s{PyObject_Str(original.get())}) {
        if (const char* u = PyUnicode_AsUTF8(s.get())) text += u;
    }
    PyErr_Clear();  // a message that could not be read or encoded is left out
    Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) throw PyErrorAlreadySet{};
    // Exception types such as UnicodeEncodeError cannot be made from a message alone.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(original.get()));
    Ref replacement(PyObject_CallOneArg(type, message.get()));
    if (!replacement || !PyExceptionInstance_Check(replacement.get())) {
        PyErr_Clear();
        replacement = Ref(PyObject_CallOneArg(PyExc_TypeError, message.get()));
        if (!replacement) throw PyErrorAlreadySet{};
    }
    PyException_SetCause(replacement.get(), original.release());  // steals the reference
    PyErr_SetRaisedException(replacement.release());
    throw PyErrorAlreadySet{};
}

}  // namespace tarvex::py
