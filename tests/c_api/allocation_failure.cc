// A C++ program whose global operator new fails on request, calling every function of the C
// interface: whatever allocation fails, each call answers with its status or NULL (never an
// exception, never an end of the program), a decode that fails for want of memory says so in the
// thread's last error, and a failure is reported only when an allocation has failed.
//
// A run first counts the allocations of its scenario, then runs the scenario once for every k of
// them with the k-th allocation failing: once (the next succeeds), and for good (it and every
// later one fail). Each of these runs is a child process of its own, so that an end of the program
// is seen as such and every run starts from a process that has not used the library yet.
//
//   allocation_failure one-shot    single decodes, the verified decode, a work area of the caller's
//   allocation_failure batch       batches on the shared pool of four threads, started beforehand:
//                                  allocations fail on the pool's threads too
//   allocation_failure pool-start  the same batches, the first of which starts the pool:
//                                  allocations fail on the calling thread only (oneTBB ends the
//                                  program when one fails on a thread it is starting, which is
//                                  oneTBB's own code, out of the library's reach)
//
// Exits non-zero, with a line for each failing run, when any run fails.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "child_run.h"
#include "tarvex_decoder_v3.h"

namespace {

/// The failing allocation: 0 for none, else its number counted from the scenario's start.
std::size_t g_fail_at = 0;
/// Whether every allocation after the failing one fails too.
bool g_fail_for_good = false;
/// Whether only the allocations of the thread that runs the scenario count (and fail).
bool g_calling_thread_only = false;
thread_local bool t_calling_thread = false;
/// Allocations asked for since the scenario started; only counted while armed.
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_allocations{0};
/// Allocations that were refused.
std::atomic<std::size_t> g_refused{0};

bool refuse_this_one() {
    if (!g_armed.load(std::memory_order_relaxed) || (g_calling_thread_only && !t_calling_thread)) return false;
    const std::size_t n = g_allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g_fail_at == 0 || n < g_fail_at || (n > g_fail_at && !g_fail_for_good)) return false;
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void* allocate(std::size_t n, std::size_t alignment) {
    if (refuse_this_one()) throw std::bad_alloc();
    if (n == 0) n = 1;
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(n)
                  : std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// The throwing forms, which libstdc++'s array and nothrow forms call, and the forms of delete.
void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// The scenarios' own checks allocate nothing, so that the allocations counted are the library's alone.
using namespace child_run;

bool out_of_memory_seen() { return g_refused.load() > 0; }

/// After a failing decode: the thread's last error is `expected` or, once memory ran out, a
/// message of the same function that says so (`expected` null: only the latter).
void check_message(const char* function, const char* expected) {
    const char* message = tarvex_last_error_message();
    if (message == nullptr) return fault("%s: no last error after a failure", function);
    // Read twice: the second copy replaces the first and says the same.
    char first[512];
    std::snprintf(first, sizeof first, "%s", message);
    message = tarvex_last_error_message();
    if (message == nullptr || std::strcmp(first, message) != 0) {
        return fault("%s: the last error changed on reading", function);
    }
    if (expected != nullptr && std::strcmp(first, expected) == 0) return;
    const std::size_t n = std::strlen(function);
    if (out_of_memory_seen() && std::strncmp(first, function, n) == 0 && std::strncmp(first + n, ": ", 2) == 0 &&
        std::strstr(first, "out of memory") != nullptr) {
        return;
    }
    fault("%s: last error \"%s\", expected \"%s\"", function, first, expected ? expected : "... out of memory ...");
}

/// A failing call: its status and then its message.
void check_failure(const char* function, int32_t status, int32_t expected_status, const char* expected_message) {
    if (status != expected_status) return fault("%s: status %d, expected %d", function, status, expected_status);
    check_message(function, expected_message);
}

/// A decode that should succeed: 0 with no last error, or, once memory ran out, the internal
/// status with a message that says so. Answers whether it decoded.
bool check_decoded(const char* function, int32_t status) {
    if (status == TARVEX_OK) {
        if (tarvex_last_error_message() != nullptr) fault("%s: a success left a last error", function);
        return true;
    }
    if (status != TARVEX_ERR_INTERNAL || !out_of_memory_seen()) {
        fault("%s: status %d without a failed allocation", function, status);
        return false;
    }
    check_message(function, nullptr);
    return false;
}

/// A handle or NULL; NULL only once memory ran out.
template <class T>
T* check_made(const char* function, T* made) {
    if (made == nullptr && !out_of_memory_seen()) fault("%s: NULL without a failed allocation", function);
    return made;
}

const char* null_text(const void* p) { return p == nullptr ? "true" : "false"; }

void one_shot() {
    TarvexFastDecoder* d = check_made("tarvex_fast_decoder_create", tarvex_fast_decoder_create(kChain, 8, 2, 9));
    uint8_t correction[kQubits] = {};
    if (d == nullptr) {
        check_failure("tarvex_decode_fast", tarvex_decode_fast(d, kSyndrome, kChecks, correction, kQubits),
                      TARVEX_ERR_NULL_POINTER,
                      "tarvex_decode_fast: null pointer (decoder=true, syndrome=false, correction=false)");
    } else if (check_decoded("tarvex_decode_fast", tarvex_decode_fast(d, kSyndrome, kChecks, correction, kQubits)) &&
               !is_qubit_4(correction)) {
        fault("tarvex_decode_fast: wrong correction");
    }
    char null_message[128];
    std::snprintf(null_message, sizeof null_message,
                  "tarvex_decode_fast: null pointer (decoder=%s, syndrome=true, correction=false)", null_text(d));
    check_failure("tarvex_decode_fast", tarvex_decode_fast(d, nullptr, kChecks, correction, kQubits),
                  TARVEX_ERR_NULL_POINTER, null_message);
    if (d != nullptr) {
        check_failure("tarvex_decode_fast", tarvex_decode_fast(d, kSyndrome, kChecks + 1, correction, kQubits),
                      TARVEX_ERR_LENGTH,
                      "tarvex_decode_fast: length mismatch (syndrome_len=9 != n_checks=8, or correction_len=9 != "
                      "n_qubits=9)");
    }

    // The verified decode: qubit 0 in three checks, split under the best-effort mode.
    const uint32_t hyper[] = {0, 1, 0, 2, 0, 3};
    TarvexFastDecoder* v =
        check_made("tarvex_fast_decoder_create_ex", tarvex_fast_decoder_create_ex(hyper, 3, 2, 4, 1));
    if (v != nullptr) {
        const uint8_t s[3] = {1, 1, 0};
        uint8_t c[4] = {};
        if (check_decoded("tarvex_decode_fast", tarvex_decode_fast(v, s, 3, c, 4)) &&
            !(c[0] == 0 && c[1] == 1 && c[2] == 1 && c[3] == 0)) {
            fault("tarvex_decode_fast: wrong verified correction");
        }
    }

    // The hot path with the caller's work area; it never touches the last error.
    TarvexScratch* scratch = check_made("tarvex_create_scratch", tarvex_create_scratch());
    if (d != nullptr && scratch != nullptr) {
        uint8_t handled[kQubits] = {};
        const int32_t status = tarvex_decode_fast_handle(d, kSyndrome, kChecks, scratch, handled);
        if (status == TARVEX_OK ? !is_qubit_4(handled) : status != TARVEX_ERR_INTERNAL || !out_of_memory_seen()) {
            fault("tarvex_decode_fast_handle: status %d", status);
        }
    }
    tarvex_free_scratch(scratch);
    tarvex_fast_decoder_free(v);
    tarvex_fast_decoder_free(d);
}

/// Enough rows for a piece on each of the pool's threads.
constexpr std::size_t kRows = 64;

void batch() {
    TarvexFastDecoder* d = check_made("tarvex_fast_decoder_create", tarvex_fast_decoder_create(kChain, 8, 2, 9));
    uint8_t syndromes[kRows * kChecks], corrections[kRows * kQubits];
    for (std::size_t r = 0; r < kRows; ++r) std::memcpy(syndromes + r * kChecks, kSyndrome, kChecks);
    // Twice: the second run finds the pool as the first left it.
    for (int run = 0; run < 2; ++run) {
        std::memset(corrections, 7, sizeof corrections);
        const int32_t status = tarvex_decode_fast_batch(d, syndromes, kRows, corrections);
        if (d == nullptr) {
            check_failure(
                "tarvex_decode_fast_batch", status, TARVEX_ERR_NULL_POINTER,
                "tarvex_decode_fast_batch: null pointer (decoder=true, syndromes=false, corrections_out=false)");
        } else if (check_decoded("tarvex_decode_fast_batch", status)) {
            for (std::size_t r = 0; r < kRows; ++r) {
                if (!is_qubit_4(corrections + r * kQubits)) fault("tarvex_decode_fast_batch: wrong correction");
            }
        }
    }
    char null_message[128];
    std::snprintf(null_message, sizeof null_message,
                  "tarvex_decode_fast_batch: null pointer (decoder=%s, syndromes=true, corrections_out=false)",
                  null_text(d));
    check_failure("tarvex_decode_fast_batch", tarvex_decode_fast_batch(d, nullptr, kRows, corrections),
                  TARVEX_ERR_NULL_POINTER, null_message);
    if (d != nullptr) {
        check_failure("tarvex_decode_fast_batch",
                      tarvex_decode_fast_batch(d, syndromes, std::size_t{1} << 63, corrections), TARVEX_ERR_OVERFLOW,
                      "tarvex_decode_fast_batch: batch_size 9223372036854775808 * n_checks 8 overflows size_t");
        check_decoded("tarvex_decode_fast_batch", tarvex_decode_fast_batch(d, syndromes, 0, corrections));
    }
    tarvex_fast_decoder_free(d);
}

/// Starts the shared pool with a batch, and waits until its four threads run.
void start_pool() {
    TarvexFastDecoder* d = tarvex_fast_decoder_create(kChain, 8, 2, 9);
    uint8_t syndromes[kRows * kChecks] = {}, corrections[kRows * kQubits];
    if (d == nullptr || tarvex_decode_fast_batch(d, syndromes, kRows, corrections) != TARVEX_OK) {
        return fault("the batch that starts the pool failed");
    }
    tarvex_fast_decoder_free(d);
    while (child_run::thread_count() < 4) usleep(1000);
}

struct Scenario {
    const char* name;
    void (*prepare)();  // run before allocations are counted, or null
    void (*run)();
    bool calling_thread_only;
};

constexpr Scenario kScenarios[] = {
    {"one-shot", nullptr, one_shot, false},
    {"batch", start_pool, batch, false},
    {"pool-start", nullptr, batch, true},
};

/// Runs the scenario in a child process with the given failure; answers a line describing how the
/// run went wrong, or an empty line. `allocations`, when given, receives the run's count.
std::string run_child(const Scenario& scenario, std::size_t fail_at, bool for_good, std::size_t* allocations) {
    int channel[2];
    if (pipe(channel) != 0) return "pipe failed";
    std::string outcome = child_run::run_in_child([&] {
        close(channel[0]);
        if (scenario.prepare != nullptr) scenario.prepare();
        g_fail_at = fail_at;
        g_fail_for_good = for_good;
        g_calling_thread_only = scenario.calling_thread_only;
        t_calling_thread = true;
        g_armed = true;
        scenario.run();
        g_armed = false;
        const std::size_t count = g_allocations.load();
        if (write(channel[1], &count, sizeof count) != sizeof count) _exit(3);
    });
    close(channel[1]);
    std::size_t count = 0;
    const bool counted = read(channel[0], &count, sizeof count) == sizeof count;
    close(channel[0]);
    if (allocations != nullptr) *allocations = count;
    if (outcome.empty() && !counted) outcome = "a check failed (above)";
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const Scenario* found = nullptr;
    for (const Scenario& scenario : kScenarios) {
        if (argc == 2 && std::strcmp(argv[1], scenario.name) == 0) found = &scenario;
    }
    if (found == nullptr) {
        std::fprintf(stderr, "usage: allocation_failure one-shot|batch|pool-start\n");
        return 2;
    }
    const Scenario& scenario = *found;
    const char* which = scenario.name;
    // A pool of several threads on any machine, so that allocations fail on its threads too.
    setenv("TARVEX_NUM_THREADS", "4", 1);

    std::size_t allocations = 0;
    std::string outcome = run_child(scenario, 0, false, &allocations);
    if (!outcome.empty() || allocations == 0) {
        std::fprintf(stderr, "%s: the run without a failing allocation failed: %s\n", which,
                     outcome.empty() ? "no allocation counted" : outcome.c_str());
        return 1;
    }
    // The batch's count differs a little from run to run (the pool's threads take pieces as they
    // come): a margin past the counted runs covers the longer runs.
    const std::size_t last = allocations + allocations / 4 + 8;
    int failed_runs = 0;
    for (const bool for_good : {false, true}) {
        for (std::size_t k = 1; k <= last; ++k) {
            outcome = run_child(scenario, k, for_good, nullptr);
            if (outcome.empty()) continue;
            ++failed_runs;
            std::fprintf(stderr, "%s: allocation %zu failing %s: %s\n", which, k, for_good ? "for good" : "once",
                         outcome.c_str());
        }
    }
    std::printf("%s: %zu allocations; each of the first %zu failing once and for good: %d runs failed\n", which,
                allocations, last, failed_runs);
    return failed_runs == 0 ? 0 : 1;
}
