// A C++ program that runs out of memory for real before it calls the functions of the C interface:
//
//   memory_exhausted first-call    the address space capped (RLIMIT_AS) and filled with blocks of
//                                  malloc, then a thread's first call of one function, on the main
//                                  thread and on a thread started before memory ran out: each
//                                  answers with its status or NULL, a decode's last error is the
//                                  header's text for memory running out, and reading it allocates
//                                  nothing
//   memory_exhausted thread-start  the batch that starts the shared pool while the calling thread
//                                  cannot start threads (pthread_create answers EAGAIN, as the C
//                                  library does when a thread's stack cannot be mapped): the batch
//                                  answers with the header's status and text, and the next decodes
//
// Each case runs in a child process of its own, so that an end of the program is seen as such and
// the threads it calls from have not used the library yet. Exits non-zero, with a line for each
// failing case, when any case fails.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child_run.h"
#include "tarvex_decoder_v3.h"

namespace {

/// Whether the calling thread's starts of threads are refused.
thread_local bool t_refuse_threads = false;

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// Every start of a thread in the program, oneTBB's among them, comes here (exported, so that it takes the place of
// the C library's for the shared libraries too).
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*start)(void*), void* arg) {
    static const auto next = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    if (t_refuse_threads) return EAGAIN;
    return next(thread, attributes, start, arg);
}

namespace {

using namespace child_run;

/// Keeps the compiler from leaving out an allocation whose block is never read.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

/// Caps the address space 64 MiB above what the process holds and fills it with blocks of malloc,
/// never freed, from 64 MiB down to one byte. Answers whether an allocation of one byte then fails.
bool exhaust_memory() {
    std::size_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages == 0) return false;
    const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
    for (std::size_t size = std::size_t{1} << 26; size > 0; size /= 2) {
        while (void* block = std::malloc(size)) keep(block);
    }
    void* byte = std::malloc(1);
    keep(byte);
    return byte == nullptr;
}

constexpr std::size_t kRows = 64;

/// What the cases decode with, made before any case runs. Creating a decoder and the decode with
/// a work area of the caller's use no thread's state, so every thread of a case is fresh.
struct Fixture {
    TarvexFastDecoder* decoder = nullptr;
    TarvexScratch* grown = nullptr;  // a work area that has decoded once
    TarvexScratch* fresh = nullptr;  // a work area that has never decoded
    uint8_t syndromes[kRows * kChecks] = {};
    uint8_t corrections[kRows * kQubits] = {};
};
Fixture g;

/// The thread's last error: `expected` (null: none), the same when read a second time.
void check_last_error(const char* call, const char* expected) {
    const char* message = tarvex_last_error_message();
    char first[256];
    std::snprintf(first, sizeof first, "%s", message != nullptr ? message : "(none)");
    const char* again = tarvex_last_error_message();
    if (again != nullptr ? std::strcmp(first, again) != 0 : message != nullptr) {
        return fault("%s: the last error changed on reading", call);
    }
    if (expected != nullptr ? message == nullptr || std::strcmp(message, expected) != 0 : message != nullptr) {
        fault("%s: last error \"%s\", expected \"%s\"", call, first, expected != nullptr ? expected : "(none)");
    }
}

void check_status(const char* call, int32_t status, int32_t expected, const char* expected_message) {
    if (status != expected) return fault("%s: status %d, expected %d", call, status, expected);
    check_last_error(call, expected_message);
}

struct Case {
    const char* name;
    void (*call)();
    bool pool_started = false;  // the shared pool runs, started by another thread, before memory runs out
};

constexpr Case kCases[] = {
    {"tarvex_fast_decoder_create",
     [] {
         if (tarvex_fast_decoder_create(kChain, kChecks, 2, kQubits) != nullptr) fault("a decoder without memory");
         check_last_error("tarvex_fast_decoder_create", nullptr);
     }},
    {"tarvex_fast_decoder_create_ex",
     [] {
         const uint32_t hyper[] = {0, 1, 0, 2, 0, 3};
         if (tarvex_fast_decoder_create_ex(hyper, 3, 2, 4, TARVEX_MODE_BEST_EFFORT_VERIFIED) != nullptr) {
             fault("a decoder without memory");
         }
         check_last_error("tarvex_fast_decoder_create_ex", nullptr);
     }},
    {"tarvex_create_scratch",
     [] {
         if (tarvex_create_scratch() != nullptr) fault("a work area without memory");
     }},
    {"tarvex_decode_fast",
     [] {
         check_status("tarvex_decode_fast", tarvex_decode_fast(g.decoder, kSyndrome, kChecks, g.corrections, kQubits),
                      TARVEX_ERR_INTERNAL, "tarvex_decode_fast: out of memory");
     }},
    {"tarvex_decode_fast with a null syndrome",
     [] {
         check_status("tarvex_decode_fast", tarvex_decode_fast(g.decoder, nullptr, kChecks, g.corrections, kQubits),
                      TARVEX_ERR_NULL_POINTER, "tarvex_decode_fast: null pointer (out of memory for its details)");
     }},
    {"tarvex_decode_fast_batch of one row (on the calling thread)",
     [] {
         check_status("tarvex_decode_fast_batch", tarvex_decode_fast_batch(g.decoder, g.syndromes, 1, g.corrections),
                      TARVEX_ERR_INTERNAL, "tarvex_decode_fast_batch: out of memory");
     }},
    {"tarvex_decode_fast_batch on the pool",
     [] {
         check_status("tarvex_decode_fast_batch",
                      tarvex_decode_fast_batch(g.decoder, g.syndromes, kRows, g.corrections), TARVEX_ERR_INTERNAL,
                      "tarvex_decode_fast_batch: out of memory");
     },
     true},
    {"tarvex_decode_fast_batch with null rows",
     [] {
         check_status("tarvex_decode_fast_batch", tarvex_decode_fast_batch(g.decoder, g.syndromes, kRows, nullptr),
                      TARVEX_ERR_NULL_POINTER,
                      "tarvex_decode_fast_batch: null pointer (out of memory for its details)");
     }},
    {"tarvex_decode_fast_handle with a grown work area",
     [] {
         uint8_t correction[kQubits] = {};
         const int32_t status = tarvex_decode_fast_handle(g.decoder, kSyndrome, kChecks, g.grown, correction);
         if (status != TARVEX_OK || !is_qubit_4(correction)) fault("status %d or a wrong correction", status);
         check_last_error("tarvex_decode_fast_handle", nullptr);
     }},
    {"tarvex_decode_fast_handle with a new work area",
     [] {
         uint8_t correction[kQubits] = {};
         const int32_t status = tarvex_decode_fast_handle(g.decoder, kSyndrome, kChecks, g.fresh, correction);
         if (status != TARVEX_ERR_INTERNAL) fault("status %d, expected %d", status, TARVEX_ERR_INTERNAL);
         check_last_error("tarvex_decode_fast_handle", nullptr);
     }},
    {"tarvex_last_error_message", [] { check_last_error("tarvex_last_error_message", nullptr); }},
    {"tarvex_free_scratch", [] { tarvex_free_scratch(g.grown); }},
    {"tarvex_fast_decoder_free", [] { tarvex_fast_decoder_free(g.decoder); }},
};

/// Starts the shared pool from a thread of its own, and waits until the pool's threads run (a
/// thread the pool started after memory ran out could not start others).
void start_pool_elsewhere() {
    std::thread([] {
        if (tarvex_decode_fast_batch(g.decoder, g.syndromes, kRows, g.corrections) != TARVEX_OK) {
            fault("the batch that starts the pool failed");
        }
    }).join();
    while (child_run::thread_count() < 4) usleep(1000);
}

/// Runs the case's call as the first call of the main thread or of a thread started beforehand,
/// once memory has run out.
void first_call(const Case& c, bool on_new_thread) {
    if (c.pool_started) start_pool_elsewhere();
    int go[2];
    if (pipe(go) != 0) return fault("pipe failed");
    std::thread thread;
    if (on_new_thread) {
        thread = std::thread([&] {
            char byte = 0;
            if (read(go[0], &byte, 1) == 1) c.call();
        });
    }
    const bool exhausted = exhaust_memory();
    if (!exhausted) fault("memory could not be exhausted");
    if (on_new_thread) {
        if (exhausted && write(go[1], "x", 1) != 1) fault("write failed");
        close(go[1]);
        thread.join();
    } else if (exhausted) {
        c.call();
    }
}

/// The text of a batch whose pool could not start a thread.
constexpr const char* kThreadStartFailed =
    "tarvex_decode_fast_batch: internal error: pthread_create has failed: Resource temporarily unavailable";

/// The batch that starts the pool, with the calling thread's starts of threads refused; then one
/// with them allowed.
void thread_start() {
    t_refuse_threads = true;
    check_status("tarvex_decode_fast_batch", tarvex_decode_fast_batch(g.decoder, g.syndromes, kRows, g.corrections),
                 TARVEX_ERR_INTERNAL, kThreadStartFailed);
    t_refuse_threads = false;
    std::memset(g.corrections, 7, sizeof g.corrections);
    check_status("tarvex_decode_fast_batch", tarvex_decode_fast_batch(g.decoder, g.syndromes, kRows, g.corrections),
                 TARVEX_OK, nullptr);
    for (std::size_t r = 0; r < kRows; ++r) {
        if (!is_qubit_4(g.corrections + r * kQubits)) return fault("tarvex_decode_fast_batch: wrong correction");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool first_calls = argc == 2 && std::strcmp(argv[1], "first-call") == 0;
    if (!first_calls && !(argc == 2 && std::strcmp(argv[1], "thread-start") == 0)) {
        std::fprintf(stderr, "usage: memory_exhausted first-call|thread-start\n");
        return 2;
    }
    // A pool of several threads on any machine.
    setenv("TARVEX_NUM_THREADS", "4", 1);
    g.decoder = tarvex_fast_decoder_create(kChain, kChecks, 2, kQubits);
    g.grown = tarvex_create_scratch();
    g.fresh = tarvex_create_scratch();
    if (g.decoder == nullptr || g.grown == nullptr || g.fresh == nullptr) {
        std::fprintf(stderr, "memory_exhausted: the fixture could not be made\n");
        return 1;
    }
    for (std::size_t r = 0; r < kRows; ++r) std::memcpy(g.syndromes + r * kChecks, kSyndrome, kChecks);
    if (tarvex_decode_fast_handle(g.decoder, kSyndrome, kChecks, g.grown, g.corrections) != TARVEX_OK) {
        std::fprintf(stderr, "memory_exhausted: the work area could not grow\n");
        return 1;
    }

    int failed = 0, runs = 0;
    const auto run = [&](const std::string& name, const auto& body) {
        ++runs;
        const std::string outcome = child_run::run_in_child(body);
        if (outcome.empty()) return;
        ++failed;
        std::fprintf(stderr, "%s: %s\n", name.c_str(), outcome.c_str());
    };
    if (first_calls) {
        for (const Case& c : kCases) {
            for (const bool on_new_thread : {false, true}) {
                run(std::string(c.name) + (on_new_thread ? ", on a new thread" : ", on the main thread"),
                    [&] { first_call(c, on_new_thread); });
            }
        }
    } else {
        run("the batch that starts the pool", thread_start);
    }
    std::printf("%s: %d runs, %d failed\n", argv[1], runs, failed);
    return failed == 0 ? 0 : 1;
}
