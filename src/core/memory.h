// A guard for lists sized by a caller's numbers (a qubit count, a largest index).
#pragma once

#include <cstdint>

namespace tarvex {

/// Throws std::bad_alloc (MemoryError from Python) when `bytes` exceed the machine's physical
/// memory. Such a list can never be filled, and where the system overcommits memory the
/// allocation itself may succeed and the process be killed while the list is written.
void require_allocatable(std::uint64_t bytes);

/// count × size in bytes, through require_allocatable (a product that does not fit in 64 bits
/// is refused the same way).
void require_allocatable(std::uint64_t count, std::uint64_t size);

}  // namespace tarvex
