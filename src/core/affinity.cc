#include "core/affinity.h"

#include <sched.h>

#include <cerrno>

namespace tarvex {

std::size_t affinity_processors() {
    // A mask of the usual size first, larger ones on machines with more processors than it holds.
    for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(size, set);
        const int status = ::sched_getaffinity(0, size, set);
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (status == 0) return static_cast<std::size_t>(count);
        if (errno != EINVAL) break;
    }
    return 0;
}

}  // namespace tarvex
