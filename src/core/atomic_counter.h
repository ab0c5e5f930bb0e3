// Atomic counters and flags that can live inside decoder values: a value that is copied or
// moved (into a Python object, into a copy for a piece of batch work) takes the current count
// or flag with it, which std::atomic alone does not allow. Decodes that read their decoder
// under shared access update them, so the fields holding them are usually `mutable`.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvex {

/// An unsigned 64-bit count, only ever increased (wrapping at 2^64). Every update is a
/// sequentially consistent read-modify-write addition and every read an atomic load, so
/// concurrent decodes never lose a count; no lock orders one counter against another.
class AtomicCounter {
  public:
    AtomicCounter() = default;
    AtomicCounter(const AtomicCounter& o) : n_(o.load()) {}
    AtomicCounter& operator=(const AtomicCounter& o) {
        n_.store(o.load());
        return *this;
    }
    void increment() { add(1); }
    void add(std::uint64_t amount) { n_.fetch_add(amount, std::memory_order_seq_cst); }
    std::uint64_t load() const { return n_.load(std::memory_order_seq_cst); }

  private:
    std::atomic<std::uint64_t> n_{0};
};

/// A boolean written by plain atomic stores: concurrent writers leave whichever value was
/// stored last.
class AtomicFlag {
  public:
    AtomicFlag() = default;
    explicit AtomicFlag(bool value) : v_(value) {}
    AtomicFlag(const AtomicFlag& o) : v_(o.load()) {}
    AtomicFlag& operator=(const AtomicFlag& o) {
        v_.store(o.load());
        return *this;
    }
    void store(bool value) { v_.store(value, std::memory_order_seq_cst); }
    bool load() const { return v_.load(std::memory_order_seq_cst); }

  private:
    std::atomic<bool> v_{false};
};

}  // namespace tarvex
