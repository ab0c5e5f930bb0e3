// Tests of check points: a call run under a cancellation flag that another thread raises.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/cancellation.h"

namespace tarvex::test_support {

/// How a call under a raised flag ended.
struct StopOutcome {
    /// It threw DecodeCancelled (rather than returning).
    bool stopped = false;
    /// Seconds from the raise to its end (0 when it ended before the raise).
    double seconds_after_raise = 0;
};

/// Runs f() on a thread of its own under a flag that this thread raises `raise_after` later (at
/// once when zero: before the call starts), and waits for it to end.
inline StopOutcome run_until_raised(const std::function<void()>& f,
                                    std::chrono::milliseconds raise_after = std::chrono::milliseconds(100)) {
    using Clock = std::chrono::steady_clock;
    CancelFlag flag;
    if (raise_after.count() == 0) flag.raise();
    StopOutcome outcome;
    Clock::time_point ended;
    std::thread runner([&] {
        const CancelScope scope(flag);
        try {
            f();
        } catch (const DecodeCancelled&) {
            outcome.stopped = true;
        }
        ended = Clock::now();
    });
    Clock::time_point raised = Clock::now();
    if (raise_after.count() != 0) {
        std::this_thread::sleep_for(raise_after);
        raised = Clock::now();
        flag.raise();
    }
    runner.join();
    outcome.seconds_after_raise = std::max(0.0, std::chrono::duration<double>(ended - raised).count());
    return outcome;
}

}  // namespace tarvex::test_support
