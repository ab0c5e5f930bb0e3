// Per-thread work areas: created empty on a thread's first use, grown by their users,
// never shrunk, released when the thread ends, guarded by an in-use mark.
#pragma once

#include <memory>
#include <optional>

#include "core/errors.h"

namespace tarvex {

namespace detail {
/// Has `release` run when the calling thread ends: all registered releases run, last first,
/// at the point of thread exit where the first registration of the thread stands among its
/// other thread-locals. Returns false, registering nothing, once the thread's releases have
/// begun to run.
bool release_at_thread_exit(void (*release)());
}  // namespace detail

/// One work area of type T per thread and per Tag. acquire() hands out the calling
/// thread's area for the lifetime of the returned lease. A nested acquire on the same
/// thread, or one made while the thread's storage is being torn down, throws InternalError.
/// The state lives in trivially destructible thread-locals so that a late call during
/// thread exit can still see that the area is gone instead of touching freed storage; the
/// areas are freed by one list per thread (detail::release_at_thread_exit) rather than by a
/// thread-local with a destructor per area type, whose guards GCC 12 can emit twice in a
/// translation unit that instantiates some area types only at its end (one holding several
/// families' runtime decoders), which then does not compile.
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
        if (state_ == State::kDestroyed || in_use_ || !ready()) return std::nullopt;
        in_use_ = true;
        return std::optional<Lease>(std::in_place, area_);
    }

    static Lease acquire() {
        if (state_ == State::kDestroyed) throw InternalError("per-thread work area used during thread teardown");
        if (in_use_) throw InternalError("per-thread work area is already borrowed on this thread");
        if (!ready()) throw InternalError("per-thread work area used during thread teardown");
        in_use_ = true;
        return Lease(area_);
    }

  private:
    enum class State : unsigned char { kFresh, kLive, kDestroyed };
    /// Creates the thread's area on its first use; false once the thread is ending.
    static bool ready() {
        if (state_ == State::kFresh) {
            if (!detail::release_at_thread_exit(&release)) {
                state_ = State::kDestroyed;
                return false;
            }
            area_ = new T();
            state_ = State::kLive;
        }
        return state_ == State::kLive;
    }
    static void release() {
        delete area_;
        area_ = nullptr;
        state_ = State::kDestroyed;
    }
    static inline thread_local T* area_ = nullptr;
    static inline thread_local bool in_use_ = false;
    static inline thread_local State state_ = State::kFresh;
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
