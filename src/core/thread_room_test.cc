/*
 * Tests thread_room's minimum over made-up limits, then checks on the running system that
 * task_limits reports both kernel settings with a plausible use.
 */
#include "core/thread_room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

namespace tarvex {
namespace {

TEST(ThreadRoom, TheTightestLimitWins) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::vector<TaskLimit> limits;
        std::optional<std::uint64_t> room;
    };
    // The fourth case has rooms 32557, 60 and 4093, so 60 wins; the last shows no overflow at the
    // uint64 maximum.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{32768, 211}}, 32557},
        {{{192694, 211}, {32768, 211}}, 32557},
        {{{32768, 211}, {100, 40}, {4096, 3}}, 60},
        {{{100, 100}, {5000, 1}}, 0},
        {{{100, 250}}, 0},  // more tasks than the limit (it was lowered under them)
        {{{kMax, 0}}, kMax},
    };
    for (const Case& c : cases) EXPECT_EQ(thread_room(c.limits), c.room) << c.limits.size() << " limits";
}

std::optional<std::uint64_t> kernel_setting(const char* name) {
    std::ifstream in(std::string("/proc/sys/kernel/") + name);
    // The setting is read with >>, apart from the parsing that task_limits does.
    std::uint64_t value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

TEST(ThreadRoom, TheKernelsLimitsAreRead) {
    const std::optional<std::uint64_t> threads_max = kernel_setting("threads-max"), pid_max = kernel_setting("pid_max");
    // Where /proc/sys/kernel cannot be read the test is skipped, not failed.
    if (!threads_max || !pid_max) GTEST_SKIP() << "no /proc/sys/kernel";
    const std::vector<TaskLimit> limits = task_limits();
    for (const std::uint64_t kernel : {*threads_max, *pid_max}) {
        const auto found =
            std::find_if(limits.begin(), limits.end(), [&](const TaskLimit& l) { return l.limit == kernel; });
        ASSERT_NE(found, limits.end()) << kernel;
        EXPECT_GT(found->used, 0u);  // this process's threads at least
        EXPECT_LT(found->used, kernel);
    }
    const std::optional<std::uint64_t> room = thread_room();
    ASSERT_TRUE(room.has_value());
    // The room is strictly below both settings because each of those limits already counts this
    // process's threads.
    EXPECT_LT(*room, std::min(*threads_max, *pid_max));
}

}  // namespace
}  // namespace tarvex
