// Monotonic elapsed time of one timed decode call, in the unit the latency record takes.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvex {

/// Starts at construction; elapsed_us() is (whole seconds + nanoseconds / 1e9) × 1e6 of the
/// steady clock, so a sample does not depend on how the clock's tick count is converted.
class Stopwatch {
  public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double elapsed_us() const {
        const std::int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
        const std::int64_t secs = ns / 1000000000;
        const std::int64_t rem = ns % 1000000000;
        return (static_cast<double>(secs) + static_cast<double>(rem) / 1e9) * 1e6;
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace tarvex
