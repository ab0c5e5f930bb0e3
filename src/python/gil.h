// Releasing the interpreter lock around work that touches no Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarvex::py {

/// Runs f() with the interpreter lock released and takes it back afterwards, also when f
/// throws.
template <class F>
decltype(auto) without_gil(F&& f) {
    struct Restore {
        PyThreadState* state;
        ~Restore() { PyEval_RestoreThread(state); }
    } restore{PyEval_SaveThread()};
    return f();
}

}  // namespace tarvex::py
