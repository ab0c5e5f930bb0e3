// A bounded watch for the next piece of work before a thread of the tool server goes to
// sleep. Waking a sleeping thread costs far more than a request's own work (tens of
// microseconds on a virtual machine), and a request passes several threads, so a thread that
// has just finished a piece of work first watches for the next one. It looks with a pause
// instruction between looks for the first microseconds, then gives its processor to any other
// runnable thread between looks (so that on a crowded machine the watch takes no time from
// threads with work to do), and after kHandOffSpin it blocks. An idle server watches once for
// that long after its last request and then sleeps. A slow yield changes nothing of the next
// watches: a thread that went to sleep between pieces of work for a while after it would pay a
// wake-up at every hand-off of that while, which on a loaded machine is what a round trip then
// consists of.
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

/// Watches until `ready()` holds or kHandOffSpin has passed; whether it holds. The caller
/// blocks (and checks again under its lock) when it does not.
template <class Ready>
bool spin_until(Ready&& ready) {
    if (ready()) return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point pause_until = start + kHandOffPauseOnly;
    const Clock::time_point deadline = start + kHandOffSpin;
    while (true) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        if (now < pause_until) {
            for (int i = 0; i < 8; ++i) {
                spin_pause();
                if (ready()) return true;
            }
        } else {
            (void)::sched_yield();
            if (ready()) return true;
        }
    }
}

}  // namespace tarvex::server
