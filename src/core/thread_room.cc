/*
 * Gathers the task limits it can read from /proc and the cgroup file system into pairs of limit
 * and current use, then takes the smallest headroom among them. task_limits adds the kernel-wide
 * limits, then the pids limits along the process's control group chain, then RLIMIT_NPROC; a
 * source that cannot be read or parsed is left out. thread_room over a span does only the
 * arithmetic, with no file reads.
 */
#include "core/thread_room.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>

#include "core/env.h"

namespace tarvex {

namespace {

/// The first line of a file, or nothing when it cannot be read.
std::optional<std::string> first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

std::optional<std::uint64_t> number_in(const std::string& path) {
    const std::optional<std::string> line = first_line(path);
    return line ? parse_unsigned_decimal(*line) : std::nullopt;
}

/// The tasks of the whole system: the number after the slash in /proc/loadavg ("0.01 0.05 0.10
/// 2/311 4242": 311).
std::optional<std::uint64_t> system_tasks() {
    const std::optional<std::string> line = first_line("/proc/loadavg");
    if (!line) return std::nullopt;
    const std::size_t slash = line->find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::size_t end = line->find(' ', slash);
    // With no space after the count, end is npos and substr takes the rest of the line.
    return parse_unsigned_decimal(std::string_view(*line).substr(slash + 1, end - slash - 1));
}

/// This process's threads ("Threads:" of /proc/self/status).
std::optional<std::uint64_t> own_threads() {
    std::ifstream in("/proc/self/status");
    constexpr std::string_view kKey = "Threads:";
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 matches only a line that begins with the key.
        if (line.rfind(kKey, 0) != 0) continue;
        std::string_view value = std::string_view(line).substr(kKey.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return parse_unsigned_decimal(value);
    }
    return std::nullopt;
}

/// Whether a comma-separated list of controllers names "pids".
bool lists_pids(std::string_view controllers) {
    while (!controllers.empty()) {
        const std::size_t comma = controllers.find(',');
        // Each item must equal "pids" whole, so "cpu,pids" matches and "pidsx" does not; an empty
        // list gives false.
        if (controllers.substr(0, comma) == "pids") return true;
        if (comma == std::string_view::npos) break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

/// The pids controller's limits of the process's control group and of each group above it, from
/// the controller's own hierarchy (cgroup v1, "N:...pids...:/path") or the unified one ("0::/path").
void add_control_group_limits(std::vector<TaskLimit>& limits) {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        std::string root;
        if (lists_pids(controllers)) {
            root = "/sys/fs/cgroup/pids";
        } else if (controllers.empty() && std::string_view(line).substr(0, first) == "0") {
            root = "/sys/fs/cgroup";
        } else {
            continue;
        }
        // The group's own path, then each group above it up to the root ("/").
        for (std::string path = line.substr(second + 1);;) {
            // The top group is read at root with no suffix; for path "/a/b" the groups read are
            // root/a/b, root/a and root.
            const std::string group = root + (path == "/" ? "" : path);
            const std::optional<std::uint64_t> max = number_in(group + "/pids.max");  // "max": none
            const std::optional<std::uint64_t> current = number_in(group + "/pids.current");
            // A group is added only when both files parse, so a group without a numeric limit adds
            // nothing.
            if (max && current) limits.push_back({*max, *current});
            const std::size_t slash = path.rfind('/');
            if (path == "/" || slash == std::string::npos) break;
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
}

}  // namespace

std::optional<std::uint64_t> thread_room(std::span<const TaskLimit> limits) {
    std::optional<std::uint64_t> room;
    for (const TaskLimit& l : limits) {
        // Use at or above the limit counts as no room instead of wrapping the unsigned
        // subtraction: 250 used of 100 gives 0.
        const std::uint64_t left = l.used < l.limit ? l.limit - l.used : 0;
        room = room ? std::min(*room, left) : left;
    }
    return room;
}

std::vector<TaskLimit> task_limits() {
    std::vector<TaskLimit> limits;
    if (const std::optional<std::uint64_t> tasks = system_tasks()) {
        for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
            // Both kernel limits are measured against the same system-wide task count.
            if (const std::optional<std::uint64_t> max = number_in(path)) limits.push_back({*max, *tasks});
        }
    }
    add_control_group_limits(limits);
    rlimit nproc{};
    // The rlimit is skipped for uid 0 and when unlimited; its use is counted as this process's
    // threads only.
    if (::getuid() != 0 && ::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
        if (const std::optional<std::uint64_t> threads = own_threads()) {
            limits.push_back({static_cast<std::uint64_t>(nproc.rlim_cur), *threads});
        }
    }
    return limits;
}

std::optional<std::uint64_t> thread_room() { return thread_room(task_limits()); }

}  // namespace tarvex
