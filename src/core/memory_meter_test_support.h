// What the tests of counted memory need to know about the program they run in.
#pragma once

namespace tarvex::test_support {

/// Whether the program's operator new and delete count into meters (core/memory_meter_hooks.cc,
/// which the test binary links). Under AddressSanitizer they do not: the build leaves them out and
/// the sanitizer's own operator new stands in, checking every new against its delete. The
/// extension module always has them.
constexpr bool allocations_counted() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

inline constexpr const char* kAllocationsNotCounted =
    "AddressSanitizer's operator new stands in for the counting one in this build";

}  // namespace tarvex::test_support
