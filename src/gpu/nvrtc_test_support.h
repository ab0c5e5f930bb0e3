// For test programs that compile with NVRTC: NVRTC allocates a buffer each time it is loaded and
// never frees it, so a process that loads and unloads it many times (every constructor does)
// shows one leak per load under LeakSanitizer. A test program keeps one load of its own for its
// whole life, so the library stays mapped and that one buffer stays reachable.
#pragma once

#include <dlfcn.h>

#include "gpu/cuda_runtime.h"

namespace tarvex::test_support {

inline const bool kNvrtcKeptLoaded = [] {
    for (const char* name : kNvrtcLibraries) {
        if (dlopen(name, RTLD_NOW | RTLD_LOCAL) != nullptr) return true;
    }
    return false;
}();

}  // namespace tarvex::test_support
