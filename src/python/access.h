// Object access: each Python object of the extension is free, shared by any number of
// calls, or held exclusively by one call. The flag is atomic, so it also guards calls that
// run with the interpreter lock released and under a free-threaded interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <thread>

namespace tarvex::py {

enum class Access { kShared, kExclusive };

class BorrowFlag {
  public:
    /// Shared access fails with RuntimeError "Already mutably borrowed" while exclusively held.
    void acquire_shared();
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    /// Exclusive access fails with RuntimeError "Already borrowed" while held in any way.
    void acquire_exclusive();
    void release_exclusive() { state_.store(0, std::memory_order_release); }

  private:
    /// -1 exclusive, 0 free, n > 0 shared by n calls.
    std::atomic<std::int64_t> state_{0};
};

/// Holds access for one call.
class ObjectAccess {
  public:
    ObjectAccess(BorrowFlag& flag, Access access) : flag_(flag), access_(access) {
        access == Access::kShared ? flag.acquire_shared() : flag.acquire_exclusive();
    }
    ObjectAccess(const ObjectAccess&) = delete;
    ObjectAccess& operator=(const ObjectAccess&) = delete;
    ~ObjectAccess() { access_ == Access::kShared ? flag_.release_shared() : flag_.release_exclusive(); }

  private:
    BorrowFlag& flag_;
    Access access_;
};

/// The Python object of every class: the flag plus the owned core value.
template <class T>
struct Object {
    PyObject_HEAD BorrowFlag borrow;
    T* value;
};

/// A value whose objects belong to the thread that created them (a device context bound to
/// it, say) declares the name its errors give and records that thread:
///
///     static constexpr const char* kBoundTypeName = "PyMyDecoder";
///     std::thread::id creating_thread = std::this_thread::get_id();
///
/// Every method, getter and setter of such an object first checks the calling thread and fails
/// on another one with SystemError; freeing it on another thread leaves its value unreleased and
/// reports a RuntimeError as unraisable.
template <class T>
concept ThreadBound = requires(const T& v) {
    { T::kBoundTypeName } -> std::convertible_to<const char*>;
    { v.creating_thread } -> std::convertible_to<std::thread::id>;
};

/// Throws InternalError (SystemError) when called on another thread than the value's own.
[[noreturn]] void thread_bound_violation(const char* type_name);
template <class T>
void require_creating_thread(const T& value) {
    if constexpr (ThreadBound<T>) {
        if (value.creating_thread != std::this_thread::get_id()) thread_bound_violation(T::kBoundTypeName);
    }
}

template <class T>
T& object_value(PyObject* self) {
    return *reinterpret_cast<Object<T>*>(self)->value;
}
template <class T>
BorrowFlag& object_flag(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->borrow;
}

}  // namespace tarvex::py
