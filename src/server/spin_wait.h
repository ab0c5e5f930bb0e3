// A bounded watch for the next piece of work before a thread of the tool server goes to
// sleep. Waking a sleeping thread costs far more than a request's own work (tens of
// microseconds on a virtual machine), and a request passes several threads, so a thread that
// has just finished a piece of work first watches for the next one. It looks with a pause
// instruction between looks for the first microseconds, then gives its processor to any other
// runnable thread between looks (so that on a crowded machine the watch takes no time from
// threads with work to do), and after kHandOffSpin it blocks. An idle server watches once for
// that long after its last request and then sleeps. A yield that cost the thread a whole turn
// of the scheduler shows that the processors are crowded; the thread then sleeps instead of
// yielding for a while, since a woken thread gets a processor sooner than a yielding one gets
// its next turn.
#pragma once

#include <sched.h>

#include <chrono>
#include <thread>

namespace tarvex::server {

/// How long a thread watches for its next piece of work before it blocks: a few times the
/// round trip of a cached decode, so that a client that sends one request after another keeps
/// every stage awake.
inline constexpr std::chrono::microseconds kHandOffSpin{100};
/// The first part of the watch, with pause instructions only.
inline constexpr std::chrono::microseconds kHandOffPauseOnly{2};

/// One step of the first part of a watch: a pause instruction where there is one.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

/// A yield that kept the thread off its processor for longer than this gave it to another
/// thread for a turn: the processors are crowded.
inline constexpr std::chrono::microseconds kHandOffYieldTaken{500};
/// After that, the thread's watches stop after their pause-only part for this long, so that it
/// sleeps and is woken (a woken thread gets a processor at once, a yielding one waits its turn).
inline constexpr std::chrono::milliseconds kHandOffBusyBackoff{20};

/// Watches until `ready()` holds or kHandOffSpin has passed; whether it holds. The caller
/// blocks (and checks again under its lock) when it does not.
template <class Ready>
bool spin_until(Ready&& ready) {
    if (ready()) return true;
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point busy_until{};
    const Clock::time_point start = Clock::now();
    const Clock::time_point pause_until = start + kHandOffPauseOnly;
    const Clock::time_point deadline = start + kHandOffSpin;
    while (true) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        if (now < pause_until) {
            for (int i = 0; i < 8; ++i) {
                spin_pause();
                if (ready()) return true;
            }
        } else {
            if (now < busy_until) return false;
            (void)::sched_yield();
            if (ready()) return true;
            const Clock::time_point back = Clock::now();
            if (back - now > kHandOffYieldTaken) {
                busy_until = back + kHandOffBusyBackoff;
                return false;
            }
        }
    }
}

}  // namespace tarvex::server
