#include "core/cancellation.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvex {
namespace {

TEST(Cancellation, OnlyARaisedFlagOfTheCallingThreadStopsACheckPoint) {
    EXPECT_NO_THROW(cancellation_point());  // no flag on this thread
    CancelFlag flag;
    {
        CancelScope scope(flag);
        EXPECT_NO_THROW(cancellation_point());
        flag.raise();
        // Another thread's check points ignore this thread's flag.
        bool other_threw = false;
        std::thread([&] {
            try {
                cancellation_point();
            } catch (const DecodeCancelled&) {
                other_threw = true;
            }
        }).join();
        EXPECT_FALSE(other_threw);
        EXPECT_THROW(cancellation_point(), DecodeCancelled);
        // A nested scope with a flag down hides the outer one until it ends.
        CancelFlag inner;
        {
            CancelScope nested(inner);
            EXPECT_NO_THROW(cancellation_point());
        }
        EXPECT_THROW(cancellation_point(), DecodeCancelled);
    }
    EXPECT_NO_THROW(cancellation_point());
}

}  // namespace
}  // namespace tarvex
