// What the test programs that run each case in a child process of their own share: the code they
// decode, the first fault a case met, noted without allocating, and the run of a case in a child
// process that reports it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace child_run {

/// The repetition code on 9 qubits, and a syndrome of an error on qubit 4.
inline constexpr std::size_t kChecks = 8, kQubits = 9;
inline constexpr uint32_t kChain[kChecks * 2] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8};
inline constexpr uint8_t kSyndrome[kChecks] = {0, 0, 0, 1, 1, 0, 0, 0};

inline bool is_qubit_4(const uint8_t* correction) {
    for (std::size_t q = 0; q < kQubits; ++q) {
        if (correction[q] != (q == 4 ? 1 : 0)) return false;
    }
    return true;
}

/// The first fault the case met, or empty.
inline char g_fault[512] = "";

/// Notes a fault of the case (the first one only) without allocating.
__attribute__((format(printf, 1, 2))) inline void fault(const char* format, ...) {
    if (g_fault[0] != '\0') return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_fault, sizeof g_fault, format, args);
    va_end(args);
}

/// The threads of the process.
inline int thread_count() {
    int n = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) n += task->d_name[0] != '.';
        closedir(tasks);
    }
    return n;
}

/// Runs `body` in a child process, which prints the case's fault on standard error; answers a
/// line describing how the child went wrong (it ended by a signal, met a fault or did not end
/// within 60 s), or an empty line.
template <class Body>
std::string run_in_child(const Body& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        alarm(60);  // a run that hangs ends as a failure
        body();
        if (g_fault[0] != '\0') {
            std::fprintf(stderr, "%s\n", g_fault);
            std::fflush(stderr);
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return std::string("ended by signal ") + strsignal(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "a check failed (above)";
    return "";
}

}  // namespace child_run
