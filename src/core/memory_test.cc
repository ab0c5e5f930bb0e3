/*
 * Checks that require_allocatable passes small requests, with one argument and with two, and
 * throws std::bad_alloc for sizes no machine could hold.
 */
#include "core/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace tarvex {
namespace {

TEST(RequireAllocatable, RefusesWhatNoMachineHoldsAndPassesSmallLists) {
    EXPECT_NO_THROW(require_allocatable(1u << 20));
    EXPECT_NO_THROW(require_allocatable(1000, 8));
    EXPECT_THROW(require_allocatable(std::uint64_t{1} << 62), std::bad_alloc);     // 4 EiB
    EXPECT_THROW(require_allocatable(std::uint64_t{1} << 62, 8), std::bad_alloc);  // does not fit in 64 bits
}

}  // namespace
}  // namespace tarvex
