// The processors a process may run on.
#pragma once

#include <cstddef>

namespace tarvex {

/// The logical processors the calling process may run on (its processor affinity, as `taskset`
/// sets it); 0 when the system does not say.
std::size_t affinity_processors();

}  // namespace tarvex
