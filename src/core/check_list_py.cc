/*
 * Reads a nested Python sequence into flat ids and offsets, one offset appended per check.
 */
#include "core/check_list_py.h"

namespace tarvex::py {

CheckList Converter<CheckList>::convert(PyObject* obj, const char* name) {
    SequenceSnapshot checks_in(obj, name, "a sequence of checks");
    CheckList checks;
    checks.offsets.reserve(checks_in.size() + 1);
    for (std::size_t i = 0; i < checks_in.size(); ++i) {
        SequenceSnapshot ids(checks_in[i], name, "a sequence of qubit indices");
        for (std::size_t j = 0; j < ids.size(); ++j) {
            // Each id must be non-negative and at most 0xFFFFFFFF.
            checks.ids.push_back(static_cast<Index>(to_unsigned(ids[j], name, 0xFFFFFFFFull, 32)));
        }
        // The offset is pushed even for an empty check, so the check still counts.
        checks.offsets.push_back(checks.ids.size());
    }
    return checks;
}

}  // namespace tarvex::py
