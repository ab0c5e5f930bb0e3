// Python argument conversion of check lists (`check_to_qubits`).
#pragma once

#include "core/check_list.h"
#include "python/args.h"

namespace tarvex::py {

/// A sequence of checks, each a sequence of non-negative integers that fit in 32 bits; a str
/// is never taken as a sequence. Both levels are read from snapshots, so Python code run by
/// an item's __index__ cannot free what is being read.
template <>
struct Converter<CheckList> {
    static CheckList convert(PyObject* obj, const char* name);
};

}  // namespace tarvex::py
