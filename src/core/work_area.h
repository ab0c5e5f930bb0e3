// Per-thread work areas: created empty on a thread's first use, grown by their users,
// never shrunk, released when the thread ends, guarded by an in-use mark.
#pragma once

#include <memory>
#include <optional>

#include "core/errors.h"

namespace tarvex {

/// One work area of type T per thread and per Tag. acquire() hands out the calling
/// thread's area for the lifetime of the returned lease. A nested acquire on the same
/// thread, or one made while the thread's storage is being torn down, throws InternalError.
/// The state lives in trivially destructible thread-locals so that a late call during
/// thread exit can still see that the area is gone instead of touching freed storage.
template <class T, class Tag = T>
class ThreadWorkArea {
  public:
    class Lease {
      public:
        explicit Lease(T* area) : area_(area) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { in_use_ = false; }
        T& operator*() const { return *area_; }
        T* operator->() const { return area_; }

      private:
        T* area_;
    };

    /// The calling thread's area, or nothing when it is already in use on this thread or the
    /// thread is being torn down (callers then fall back to an area of their own).
    static std::optional<Lease> try_acquire() {
        if (state_ == State::kDestroyed || in_use_) return std::nullopt;
        return std::optional<Lease>(std::in_place, &acquire_unchecked());
    }

    static Lease acquire() {
        if (state_ == State::kDestroyed) throw InternalError("per-thread work area used during thread teardown");
        if (in_use_) throw InternalError("per-thread work area is already borrowed on this thread");
        return Lease(&acquire_unchecked());
    }

  private:
    enum class State : unsigned char { kFresh, kLive, kDestroyed };
    static T& acquire_unchecked() {
        if (state_ == State::kFresh) {
            owner_.touch();  // constructs the owner so its destructor runs at thread exit
            area_ = new T();
            state_ = State::kLive;
        }
        in_use_ = true;
        return *area_;
    }
    struct Owner {
        void touch() {}
        ~Owner() {
            delete area_;
            area_ = nullptr;
            state_ = State::kDestroyed;
        }
    };
    static inline thread_local T* area_ = nullptr;
    static inline thread_local bool in_use_ = false;
    static inline thread_local State state_ = State::kFresh;
    static inline thread_local Owner owner_;
};

/// Runs f(area) with the calling thread's area of ThreadWorkArea<T, Tag>, or with a fresh T when
/// that one is already in use on this thread (a call nested in another) or the thread is ending.
template <class T, class Tag = T, class F>
decltype(auto) with_thread_area(F&& f) {
    if (auto lease = ThreadWorkArea<T, Tag>::try_acquire()) return f(**lease);
    T fresh;
    return f(fresh);
}

}  // namespace tarvex
