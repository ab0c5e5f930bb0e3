// The memory a run holds, counted as it allocates. A run (a decode on a thread of its own and the
// pieces of it that pool threads take) carries a meter in its cancellation flag
// (core/cancellation.h); the counting global operator new and delete (memory_meter_hooks.cc, linked
// by the extension module and the test binary, never by the core library) count the usable size
// of every block that a thread under such a flag allocates or frees, so what the run's work areas
// take is known as they grow. In a program without them a meter counts nothing: it never passes
// its cap, and measure_allocations() answers 0. A meter with a cap raises its flag when what it
// holds passes the cap: the run then stops at its next check point.
//
// What a meter holds is what the run's threads allocated less what they freed while it ran: a
// block freed on another thread, or after the run, is never taken off, and a block the run frees
// that it did not allocate (a work area left by an earlier run and grown now) is. Threads without
// a flag, or whose flag has no meter, pay one thread-local read per allocation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/cancellation.h"

namespace tarvex {

class MemoryMeter {
  public:
    static constexpr std::uint64_t kNoCap = std::numeric_limits<std::int64_t>::max();

    /// A meter that raises `stop` (when given) once it holds more than `cap` bytes.
    explicit MemoryMeter(std::uint64_t cap = kNoCap, CancelFlag* stop = nullptr) noexcept
        : cap_(static_cast<std::int64_t>(cap < kNoCap ? cap : kNoCap)), stop_(stop) {}
    MemoryMeter(const MemoryMeter&) = delete;
    MemoryMeter& operator=(const MemoryMeter&) = delete;

    void add(std::size_t bytes) noexcept {
        const std::int64_t now = held_.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed) +
                                 static_cast<std::int64_t>(bytes);
        if (now > peak_.load(std::memory_order_relaxed)) [[unlikely]] {
            raise_peak(now);
        }
    }
    void remove(std::size_t bytes) noexcept {
        held_.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    }

    /// Bytes held now (negative when the run freed more than it allocated).
    std::int64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
    /// The most it has held.
    std::uint64_t peak() const noexcept { return static_cast<std::uint64_t>(peak_.load(std::memory_order_relaxed)); }
    std::uint64_t cap() const noexcept { return static_cast<std::uint64_t>(cap_); }
    /// Whether it has held more than its cap.
    bool passed_cap() const noexcept { return peak_.load(std::memory_order_relaxed) > cap_; }

  private:
    void raise_peak(std::int64_t now) noexcept;

    std::atomic<std::int64_t> held_{0};
    std::atomic<std::int64_t> peak_{0};
    const std::int64_t cap_;
    CancelFlag* const stop_;
};

namespace detail {
void note_allocated(const CancelFlag& flag, void* p) noexcept;
void note_freed(const CancelFlag& flag, void* p) noexcept;
}  // namespace detail

/// Counts the block at `p` (of the C allocator) into the meter of the calling thread's flag, if
/// any: called by the program's operator new after it allocated, and by operator delete before it
/// frees. A thread without a flag pays one thread-local read.
inline void note_allocated(void* p) noexcept {
    if (const CancelFlag* flag = current_cancel_flag(); flag != nullptr) [[unlikely]] {
        detail::note_allocated(*flag, p);
    }
}
inline void note_freed(void* p) noexcept {
    if (const CancelFlag* flag = current_cancel_flag(); flag != nullptr) [[unlikely]] {
        detail::note_freed(*flag, p);
    }
}

/// The bytes a meter counts for the block at `p` (of the C allocator, or mapped on its own,
/// core/own_mapping_range.h): its usable size; 0 for null.
std::size_t counted_size(const void* p) noexcept;

/// Runs f() on the calling thread with what it allocates counted (unbounded): the bytes that what
/// it built holds once it returns, for a value measured once when it is made. f may take the meter
/// (f(meter)) to watch what it holds while it runs.
template <class F>
std::int64_t measure_allocations(F&& f) {
    MemoryMeter meter;
    const CancelFlag flag(&meter);
    const CancelScope scope(flag);
    if constexpr (std::is_invocable_v<F&, const MemoryMeter&>) {
        f(std::as_const(meter));
    } else {
        f();
    }
    return meter.held();
}

}  // namespace tarvex
