// The JSON text that the benchmark classes return to Python.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "python/binding.h"

namespace tarvex::py {

/// write() as a str. A failure of the JSON writer raises RuntimeError "JSON error: {}"; running
/// out of memory stays MemoryError.
template <class Write>
Ref benchmark_json_text(Write write) {
    std::string text;
    try {
        text = write();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        raise_runtime_error(std::string("JSON error: ") + e.what());
    }
    return to_py_str(text);
}

}  // namespace tarvex::py
