// Cooperative cancellation of a long decode. Whoever runs a decode on a thread of its own may
// install a flag on that thread (CancelScope) and raise it later to ask the decode to stop. Long
// decodes look at the flag at a few check points (cancellation_point()): a thread-local read and a
// relaxed load, and a DecodeCancelled throw once the flag is raised. The throw unwinds the decode,
// which frees what it allocated on its way, up to the scope that installed the flag; the thread's
// own work areas may be left half-used and should go with the thread. Threads without a flag (the
// shared pool's, a Python caller's) never stop at a check point.
#pragma once

#include <atomic>

namespace tarvex {

/// Thrown at a check point of a decode whose flag is raised. Deliberately not a std::exception,
/// so that handlers that turn failures into messages never take it for one.
struct DecodeCancelled {};

/// The flag a decode's owner raises to ask it to stop. Raising is final.
class CancelFlag {
  public:
    void raise() noexcept { raised_.store(true, std::memory_order_relaxed); }
    bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> raised_{false};
};

namespace detail {
/// The calling thread's flag; null where no decode may be cancelled.
inline thread_local const CancelFlag* thread_cancel_flag = nullptr;
}  // namespace detail

/// Installs `flag` as the calling thread's for its lifetime (the previous one comes back after).
/// The flag must outlive the scope.
class CancelScope {
  public:
    explicit CancelScope(const CancelFlag& flag) noexcept : previous_(detail::thread_cancel_flag) {
        detail::thread_cancel_flag = &flag;
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    ~CancelScope() { detail::thread_cancel_flag = previous_; }

  private:
    const CancelFlag* previous_;
};

/// A check point of a long decode: throws DecodeCancelled when the calling thread's flag is
/// raised. Place it between pieces of work of at least some microseconds, on the thread that
/// runs the decode (not inside pool tasks).
inline void cancellation_point() {
    const CancelFlag* flag = detail::thread_cancel_flag;
    if (flag != nullptr && flag->raised()) [[unlikely]] {
        throw DecodeCancelled{};
    }
}

}  // namespace tarvex
