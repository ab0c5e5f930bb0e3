// Cooperative cancellation of a long decode. Whoever runs a decode on a thread of its own may
// install a flag on that thread (CancelScope) and raise it later to ask the decode to stop. Long
// decodes look at the flag at a few check points (cancellation_point()): a thread-local read and a
// relaxed load, and a DecodeCancelled throw once the flag is raised. The throw unwinds the decode,
// which frees what it allocated on its way, up to the scope that installed the flag; the thread's
// own work areas may be left half-used and should go with the thread. Work a decode hands to a
// pool (the shared pool's pieces, a decoder's own search threads) runs under the flag of the
// thread that handed it over, so that its check points stop it too; a cancelled piece ends the
// run, whose caller then sees the throw. Threads without a flag (a Python caller's) never stop at
// a check point. A flag may also carry the meter of the run's memory (core/memory_meter.h): the
// allocations of every thread under the flag count into it, and passing its cap raises the flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvex {

class MemoryMeter;

/// Thrown at a check point of a decode whose flag is raised. Deliberately not a std::exception,
/// so that handlers that turn failures into messages never take it for one.
struct DecodeCancelled {};

/// The flag a decode's owner raises to ask it to stop. Raising is final.
class CancelFlag {
  public:
    CancelFlag() = default;
    /// A flag whose threads count what they allocate into `meter` (which must outlive it).
    explicit CancelFlag(MemoryMeter* meter) noexcept : meter_(meter) {}
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    void raise() noexcept { raised_.store(true, std::memory_order_relaxed); }
    bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }
    /// The meter of the run's memory; null when its allocations are not counted.
    MemoryMeter* meter() const noexcept { return meter_; }

  private:
    std::atomic<bool> raised_{false};
    MemoryMeter* const meter_ = nullptr;
};

namespace detail {
/// The calling thread's flag; null where no decode may be cancelled.
inline thread_local const CancelFlag* thread_cancel_flag = nullptr;
}  // namespace detail

/// The calling thread's flag (null where no decode may be cancelled), for the work it hands to
/// other threads.
inline const CancelFlag* current_cancel_flag() noexcept { return detail::thread_cancel_flag; }

/// Installs `flag` as the calling thread's for its lifetime (the previous one comes back after).
/// The flag must outlive the scope; null installs none.
class CancelScope {
  public:
    explicit CancelScope(const CancelFlag& flag) noexcept : CancelScope(&flag) {}
    explicit CancelScope(const CancelFlag* flag) noexcept : previous_(detail::thread_cancel_flag) {
        detail::thread_cancel_flag = flag;
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    ~CancelScope() { detail::thread_cancel_flag = previous_; }

  private:
    const CancelFlag* previous_;
};

/// The check points of a loop: the calling thread's flag read once, when the loop starts, and
/// looked at on every call (a pointer test where no flag is installed).
class CancelCheck {
  public:
    CancelCheck() noexcept : flag_(detail::thread_cancel_flag) {}
    void operator()() const {
        if (flag_ != nullptr && flag_->raised()) [[unlikely]] {
            throw DecodeCancelled{};
        }
    }

  private:
    const CancelFlag* flag_;
};

/// The check points of a loop whose steps differ widely in cost (a node of any degree, a row of
/// any length): each step tells the units of work it did, and the flag is looked at once
/// `period` units have been done since the last look. A subtraction and a test per step; choose
/// the unit and the period so that a period is a few milliseconds of work.
class CountedCancelCheck {
  public:
    explicit CountedCancelCheck(std::uint64_t period) noexcept : period_(period), left_(period) {}
    void operator()(std::uint64_t units) {
        if (units < left_) [[likely]] {
            left_ -= units;
            return;
        }
        left_ = period_;
        check_();
    }

  private:
    CancelCheck check_;
    std::uint64_t period_;
    std::uint64_t left_;
};

/// A check point of a long decode: throws DecodeCancelled when the calling thread's flag is
/// raised. Place it between pieces of work of at least some microseconds, where the work areas
/// the decode shares with later decodes of its thread are as a new decode expects them (a pool
/// thread keeps them when a run it took part in is cancelled).
inline void cancellation_point() {
    const CancelFlag* flag = detail::thread_cancel_flag;
    if (flag != nullptr && flag->raised()) [[unlikely]] {
        throw DecodeCancelled{};
    }
}

/// Makes room for `n` elements in `v` (a vector), then a check point: a run whose memory that room
/// takes past its reservation (its meter raises the flag as the room is allocated) stops here,
/// before the room is written and so taken from the system. Room it has already costs nothing.
template <class Vector>
void reserve_at_check_point(Vector& v, std::size_t n) {
    if (n <= v.capacity()) return;
    v.reserve(n);
    cancellation_point();
}

}  // namespace tarvex
