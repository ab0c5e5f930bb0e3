#include "core/work_area.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvex {
namespace {

struct Area {
    std::vector<int> data;
};

TEST(ThreadWorkArea, KeptPerThreadAndGrowsAcrossCalls) {
    using A = ThreadWorkArea<Area, struct KeptTag>;
    Area* first;
    {
        auto lease = A::acquire();
        lease->data.resize(100);
        first = &*lease;
    }
    {
        auto lease = A::acquire();
        EXPECT_EQ(&*lease, first);
        EXPECT_EQ(lease->data.size(), 100u);
    }
    Area* other = nullptr;
    std::thread([&] { other = &*A::acquire(); }).join();
    EXPECT_NE(other, first);
}

TEST(ThreadWorkArea, NestedUseIsAnInternalError) {
    using A = ThreadWorkArea<Area, struct NestedTag>;
    auto outer = A::acquire();
    EXPECT_THROW(A::acquire(), InternalError);
    EXPECT_FALSE(A::try_acquire().has_value());
}

TEST(ThreadWorkArea, TryAcquireHandsOutTheSameAreaWhenFree) {
    using A = ThreadWorkArea<Area, struct TryTag>;
    Area* first = nullptr;
    {
        auto lease = A::try_acquire();
        ASSERT_TRUE(lease.has_value());
        first = &**lease;
    }
    auto again = A::try_acquire();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(&**again, first);
}

// A thread-local whose destructor runs after the work area's owner: using the area from
// there must be refused, not touch freed storage.
struct LateUser {
    bool* refused;
    ~LateUser() {
        try {
            ThreadWorkArea<Area, struct TeardownTag>::acquire();
        } catch (const InternalError&) {
            *refused = !ThreadWorkArea<Area, struct TeardownTag>::try_acquire().has_value();
        }
    }
};

TEST(ThreadWorkArea, UseDuringThreadTeardownIsRefused) {
    bool refused = false;
    std::thread([&] {
        thread_local LateUser late{nullptr};  // constructed first, so destroyed last
        late.refused = &refused;
        ThreadWorkArea<Area, struct TeardownTag>::acquire()->data.push_back(1);
    }).join();
    EXPECT_TRUE(refused);
}

// The same, for an area the thread had used: its storage is gone by then, and every area
// the thread made is freed (the sanitizer run would report a leak otherwise).
struct UsedTag;
struct OtherTag;
struct LateUserOfUsedArea {
    bool* refused;
    ~LateUserOfUsedArea() {
        try {
            ThreadWorkArea<Area, UsedTag>::acquire();
        } catch (const InternalError&) {
            *refused = !ThreadWorkArea<Area, UsedTag>::try_acquire().has_value();
        }
    }
};

TEST(ThreadWorkArea, AreasUsedOnAThreadAreFreedAtItsEndAndRefusedAfter) {
    bool refused = false;
    std::thread([&] {
        thread_local LateUserOfUsedArea late{nullptr};
        late.refused = &refused;
        ThreadWorkArea<Area, UsedTag>::acquire()->data.assign(1000, 1);
        ThreadWorkArea<Area, OtherTag>::acquire()->data.assign(1000, 2);
    }).join();
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tarvex
