// A mutex that remembers whether a holder left it by an exception, so that the state it guards
// (possibly half-changed by that holder) is refused or recovered afterwards instead of being
// used as if nothing had happened. The mark is never cleared.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace tarvex {

class PoisonMutex {
  public:
    /// Holds the mutex for a scope; leaving the scope by an exception poisons it for good.
    class Guard {
      public:
        explicit Guard(PoisonMutex& m) : m_(m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) m_.poisoned_.store(true, std::memory_order_release);
        }
        /// Whether a holder left by an exception (read under the lock).
        bool poisoned() const { return m_.poisoned(); }
        /// The held lock, for waiting on a condition variable.
        std::unique_lock<std::mutex>& native() { return lock_; }

      private:
        PoisonMutex& m_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guard lock() { return Guard(*this); }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    /// Sets the mark as a holder leaving by an exception would (for tests of what refuses it).
    void poison_for_test() { poisoned_.store(true, std::memory_order_release); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

/// The text that a refusal of a poisoned mutex carries after its own prefix.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace tarvex
