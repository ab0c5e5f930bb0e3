// The counting operator new and delete (linked into this test binary as into the extension module)
// keep the standard's contract beside the count: the nothrow forms, too, call the new-handler while
// they fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "core/memory_meter_test_support.h"

namespace tarvex {
namespace {

int g_handler_calls = 0;

/// Counts its call and takes itself off, so that the failing new gives up after one call.
void counting_handler() {
    ++g_handler_calls;
    std::set_new_handler(nullptr);
}

struct FailingNew {
    const char* name;
    void* (*call)(std::size_t);
};

// A request no allocator can meet, through each form that answers null rather than throwing.
TEST(CountingOperatorNew, EveryNothrowFormCallsTheNewHandlerBeforeAnsweringNull) {
    if (!test_support::allocations_counted()) GTEST_SKIP() << test_support::kAllocationsNotCounted;
    constexpr std::align_val_t kAlign{64};
    const FailingNew cases[] = {
        {"new(nothrow)", [](std::size_t n) { return ::operator new(n, std::nothrow); }},
        {"new[](nothrow)", [](std::size_t n) { return ::operator new[](n, std::nothrow); }},
        {"new(align, nothrow)", [](std::size_t n) { return ::operator new(n, kAlign, std::nothrow); }},
        {"new[](align, nothrow)", [](std::size_t n) { return ::operator new[](n, kAlign, std::nothrow); }},
    };
    volatile std::size_t huge = static_cast<std::size_t>(PTRDIFF_MAX) / 2;
    for (const FailingNew& c : cases) {
        g_handler_calls = 0;
        std::set_new_handler(counting_handler);
        void* p = c.call(huge);
        std::set_new_handler(nullptr);
        EXPECT_EQ(p, nullptr) << c.name;
        EXPECT_EQ(g_handler_calls, 1) << c.name;
    }
}

}  // namespace
}  // namespace tarvex
