// How many more threads the system lets this process start, as far as its limits on tasks say:
// kernel.threads-max and kernel.pid_max less the tasks that exist, the pids controller's limit of
// the process's control group and of each group above it less the tasks in that group, and
// RLIMIT_NPROC less this process's threads for a process whose user is not root (root is not held
// to it; the user's other processes count against it too, so the figure is an upper bound there).
// A start may still fail below the figure (memory for the stacks, a limit not read here); never
// above it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvex {

/// A limit on the tasks of a set the process belongs to: at most `limit`, `used` of them now.
struct TaskLimit {
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
};

/// The room under the tightest of `limits` (0 where one is used up); nothing without a limit.
std::optional<std::uint64_t> thread_room(std::span<const TaskLimit> limits);

/// The limits on this process's tasks that the system shows now (those it cannot read left out).
std::vector<TaskLimit> task_limits();

/// thread_room(task_limits()).
std::optional<std::uint64_t> thread_room();

}  // namespace tarvex
