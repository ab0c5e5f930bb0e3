// A mutex that remembers whether a holder left it by an exception, so that the state it guards
// (possibly half-changed by that holder) is refused afterwards instead of being used.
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
            if (std::uncaught_exceptions() > exceptions_) m_.poisoned_.store(true, std::memory_order_relaxed);
        }
        /// Whether an earlier holder left by an exception.
        bool poisoned() const { return m_.poisoned_.load(std::memory_order_relaxed); }

      private:
        PoisonMutex& m_;
        std::lock_guard<std::mutex> lock_;
        int exceptions_;
    };

    bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

/// The text that a refusal of a poisoned mutex carries after its own prefix.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace tarvex
