// NumPy array arguments and results of any element type.
//
// An array argument is held for the duration of a call: the hold keeps a reference to the
// array and registers the memory it covers, so that an output array is refused when it
// overlaps an array that this or another running call uses (shared holds conflict only with
// exclusive holds of overlapping memory; an exclusive hold conflicts with any overlap).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/text_format.h"
#include "core/types.h"
#include "python/ref.h"

namespace tarvex::py {

/// The NumPy error text of arrays that cannot be read row after row.
inline constexpr const char* kContiguityText = "The given array is not contiguous or is misaligned.";

/// Imports NumPy's C API on first use; throws PyErrorAlreadySet when NumPy is missing.
void ensure_numpy();

/// Writes the shape of `obj` when it is a NumPy array ("[50000, 9]") and says whether it was
/// one; reads no attribute and allocates nothing (for the text of a MemoryError).
bool write_array_shape(PyObject* obj, FixedText& out);

/// Element types that arrays may carry.
enum class ElementKind : std::uint8_t { kBool, kUInt8, kInt32, kUInt32, kInt64, kUInt64, kFloat32, kFloat64 };

template <class T>
constexpr ElementKind element_kind() {
    if constexpr (std::is_same_v<T, bool>)
        return ElementKind::kBool;
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return ElementKind::kUInt8;
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return ElementKind::kInt32;
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return ElementKind::kUInt32;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return ElementKind::kInt64;
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return ElementKind::kUInt64;
    else if constexpr (std::is_same_v<T, float>)
        return ElementKind::kFloat32;
    else if constexpr (std::is_same_v<T, double>)
        return ElementKind::kFloat64;
    else
        static_assert(sizeof(T) == 0, "no NumPy element type for this C++ type");
}

/// The NumPy name of an element kind ("uint8", "float64", ...).
const char* element_kind_name(ElementKind kind);

enum class Use : std::uint8_t { kRead, kWrite };

/// The untyped hold behind Array<T, N, U>.
class ArrayHold {
  public:
    /// Dimensions kept inline; an array of more keeps its shape on the heap.
    static constexpr int kInlineDims = 4;
    static constexpr int kAnyDims = 0;

    ArrayHold() = default;
    ArrayHold(const ArrayHold&) = delete;
    ArrayHold& operator=(const ArrayHold&) = delete;
    ArrayHold(ArrayHold&& o) noexcept
        : obj_(std::move(o.obj_)),
          data_(o.data_),
          size_(o.size_),
          shape_(o.shape_),
          more_shape_(std::move(o.more_shape_)),
          ndim_(o.ndim_),
          c_contiguous_(o.c_contiguous_),
          any_contiguous_(o.any_contiguous_),
          registration_(std::exchange(o.registration_, 0)) {}
    ArrayHold& operator=(ArrayHold&& o) noexcept;
    ~ArrayHold() {
        if (registration_ != 0) unregister();
    }

    /// Converts `obj` to a hold of an array of `kind` with `ndim` dimensions, or any number of
    /// them when ndim is kAnyDims (TypeError naming `name` otherwise). Use::kWrite asks for an exclusive hold of a
    /// writeable array; a read-only or overlapping array is refused with SystemError naming `name`.
    static ArrayHold hold(PyObject* obj, const char* name, ElementKind kind, int ndim, Use use);

    /// Number of elements.
    Count size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int ndim() const { return ndim_; }
    std::int64_t dim(int i) const { return shape()[static_cast<std::size_t>(i)]; }
    std::span<const std::int64_t> shape() const {
        return {ndim_ <= kInlineDims ? shape_.data() : more_shape_.data(), static_cast<std::size_t>(ndim_)};
    }
    /// C-contiguous and aligned, so element i sits at element offset i.
    bool c_contiguous() const { return c_contiguous_; }
    /// Contiguous in either order and aligned (diagnostics).
    bool any_contiguous() const { return any_contiguous_; }
    void* raw_data() const { return data_; }
    PyObject* object() const { return obj_.get(); }
    /// Ends the hold early (also done by the destructor).
    void release() {
        if (registration_ != 0) unregister();
        obj_ = Ref();
    }

  private:
    /// Removes this hold's memory range from the registry.
    void unregister();
    Ref obj_;
    void* data_ = nullptr;
    Count size_ = 0;
    std::array<std::int64_t, kInlineDims> shape_{};
    std::vector<std::int64_t> more_shape_;
    int ndim_ = 0;
    bool c_contiguous_ = false;
    bool any_contiguous_ = false;
    /// Key of the registered memory range, 0 when nothing is registered.
    std::uint64_t registration_ = 0;
};

/// An array argument with elements of type T and N dimensions (any number for
/// ArrayHold::kAnyDims), read (Use::kRead) or written (Use::kWrite) by the call.
template <class T, int N, Use U = Use::kRead>
class Array : public ArrayHold {
    static_assert(N >= 0 && N <= ArrayHold::kInlineDims);

  public:
    using Element = T;
    static constexpr int kDims = N;
    static constexpr Use kUse = U;

    Array() = default;
    explicit Array(ArrayHold&& hold) : ArrayHold(std::move(hold)) {}

    using Pointer = std::conditional_t<U == Use::kWrite, T*, const T*>;
    Pointer data() const { return static_cast<Pointer>(raw_data()); }
    /// All elements in C order; only meaningful for a C-contiguous array.
    std::span<std::remove_pointer_t<Pointer>> span() const { return {data(), static_cast<std::size_t>(size())}; }
};

template <class T, int N>
using ArrayIn = Array<T, N, Use::kRead>;
template <class T, int N>
using ArrayOut = Array<T, N, Use::kWrite>;

/// A new zero-filled C-ordered array; a shape whose element count does not fit an array is
/// an internal error whose message prints the shape as given.
Ref new_array(ElementKind kind, std::span<const Count> shape);
/// As new_array without the zero fill, for a result that its producer writes in full before
/// anyone can read it.
Ref new_array_to_fill(ElementKind kind, std::span<const Count> shape);
template <class T>
Ref new_array_to_fill(std::initializer_list<Count> shape) {
    return new_array_to_fill(element_kind<T>(), std::span<const Count>(shape.begin(), shape.size()));
}
/// As new_array, with the first element on a 64-byte boundary. The array owns its memory
/// and frees it when it is freed.
Ref new_aligned_array(ElementKind kind, std::span<const Count> shape);
template <class T>
Ref new_array(std::initializer_list<Count> shape) {
    return new_array(element_kind<T>(), std::span<const Count>(shape.begin(), shape.size()));
}
/// The first element of an array made by new_array.
void* array_data(PyObject* arr);
template <class T>
T* array_data(PyObject* arr) {
    return static_cast<T*>(array_data(arr));
}

/// The value of a NumPy bool scalar (numpy.bool_), or nothing for any other object. Reading it
/// runs no Python code.
std::optional<bool> numpy_bool_value(PyObject* obj);

}  // namespace tarvex::py
