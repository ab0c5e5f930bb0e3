// How failures leave a Python call: C++ exceptions thrown by glue and core code, and the one
// place that turns them into the pending Python exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/text_format.h"

namespace tarvex::py {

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
/// Throws PyErrorAlreadySet when a CPython call returned its failure status (-1).
inline void check_status(int status) {
    if (status < 0) throw PyErrorAlreadySet{};
}

/// What a call of the module says of itself when memory runs out: its MemoryError reads
/// "{owner}.{name}: out of memory ({sizes})", e.g. "SpaceTimeDecoder.decode_history: out of
/// memory (50000 rounds of 9 checks held, 37442 detection events)". The sizes are written only
/// then, by `sizes` from `context`, into a fixed buffer: they must neither allocate nor run
/// Python code.
struct CallSite {
    std::string_view owner;  ///< the class; empty for a module function
    std::string_view name;   ///< the method, property or function; empty for a constructor
    void (*sizes)(const void* context, FixedText& out) = nullptr;
    const void* context = nullptr;
};

/// Sets the Python exception matching the exception being handled (call inside catch(...)):
/// PyRaise as given, InternalError and other std::exceptions as SystemError, std::bad_alloc
/// and std::length_error as MemoryError with the text of `call`, PyErrorAlreadySet leaves the
/// pending error (a MemoryError without a message, as the interpreter raises when it cannot
/// allocate, is given the text of `call`). When the text cannot be made into a Python string,
/// the MemoryError carries a fixed text instead (see keep_memory_error_text).
void set_python_error_from_current_exception(const CallSite& call = {});

/// Makes the fixed text of a MemoryError whose own text cannot be made, while memory is still
/// there: called once when the module is imported.
void keep_memory_error_text();

// ---------------------------------------------------------------------------------------
// Argument errors: every conversion failure names the argument it was converting.

/// TypeError "argument '{name}': {what}".
[[noreturn]] void argument_type_error(const char* name, const std::string& what);
/// OverflowError "argument '{name}': {what}".
[[noreturn]] void argument_overflow_error(const char* name, const std::string& what);
/// Replaces the pending Python exception by one that names the argument: the same type when
/// that type can be made from a message alone, else TypeError; the original becomes its
/// __cause__. A MemoryError stays as it is.
[[noreturn]] void rethrow_naming(const char* name);

/// The name of an object's type, for messages.
inline const char* type_name(PyObject* obj) { return obj ? Py_TYPE(obj)->tp_name : "nothing"; }

}  // namespace tarvex::py
