// What the tests of counted memory need to know about the program they run in.
#pragma once

namespace tarvex::test_support {

/// Whether the program's operator new and delete count into meters (core/memory_meter_hooks.cc).
/// Under AddressSanitizer they do not: the sanitizer's runtime comes first in the link and its own
/// operator new stands in, checking every new against its delete (the library's hooks stay out of
/// the program). The extension module always has them.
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
