// A mutex with a poisoned mark, for the tool server's shared state: the mark is set when a
// thread leaves a locked section by an exception and is never cleared, so that later users can
// tell that the guarded data may be half-changed and each decide what to do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace tarvex::server {

class PoisonMutex {
  public:
    /// Holds the mutex for its lifetime; leaving its scope by an exception poisons the mutex.
    class Guard {
      public:
        explicit Guard(PoisonMutex& m) : mutex_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_.store(true, std::memory_order_release);
        }
        /// Whether the mutex carries the mark (read under the lock).
        bool poisoned() const { return mutex_->poisoned(); }
        /// For waiting on a condition variable.
        std::unique_lock<std::mutex>& native() { return lock_; }

      private:
        PoisonMutex* mutex_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guard lock() { return Guard(*this); }
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace tarvex::server
