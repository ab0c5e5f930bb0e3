// Error model of the core: expected failures are message texts carried in a Result;
// broken invariants throw InternalError (the binding maps it to SystemError, the C
// interface to a status code); allocation failure stays std::bad_alloc.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tarvex {

/// A broken invariant or precondition inside the library (an index outside a buffer, a
/// nested use of a per-thread work area). Never used for invalid user input.
class InternalError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void throw_internal(const std::string& what) { throw InternalError(what); }

/// Throws an index-out-of-range InternalError unless `index < size`.
inline void check_index(std::size_t index, std::size_t size, const char* what) {
    if (index >= size) {
        throw InternalError(std::string("index out of range: ") + what + " index " + std::to_string(index) +
                            " >= length " + std::to_string(size));
    }
}

/// The message of an expected failure, raised by the Python layer as ValueError.
struct Error {
    std::string message;
};

/// Either a value or an error message.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
    Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T take() { return std::move(std::get<0>(v_)); }
    const std::string& error() const { return std::get<1>(v_).message; }

  private:
    std::variant<T, Error> v_;
};

/// Success or an error message, for operations without a value.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Error error) : failed_(true), message_(std::move(error.message)) {}  // NOLINT
    static Status success() { return {}; }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return message_; }

  private:
    bool failed_ = false;
    std::string message_;
};

}  // namespace tarvex
