/*
 * Imports NumPy's C API on first use, then checks NumPy arrays passed as arguments (dtype, number
 * of dimensions, writability) and wraps them in an ArrayHold. Each held array with elements
 * records its byte range in a process-wide registry under a mutex. A later hold is refused when
 * its range overlaps an entry and either side writes, and unregister removes the entry again. The
 * file also creates zeroed, uninitialised or 64-byte-aligned arrays and writes array shapes into
 * error texts.
 */
#include "python/arrays.h"

// The table of NumPy's C API that _import_array fills is defined in this file under this name.
#define PY_ARRAY_UNIQUE_SYMBOL tarvex_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "core/text_format.h"
#include "python/errors.h"

namespace tarvex::py {

namespace {
/// NumPy's C API has been imported.
std::atomic<bool> numpy_ready{false};
}  // namespace

// The acquire load pairs with the release store, so a thread that sees true also sees the filled
// API table; on failure the Python error stays set for the caller.
void ensure_numpy() {
    if (numpy_ready.load(std::memory_order_acquire)) return;
    if (_import_array() < 0) throw PyErrorAlreadySet{};
    numpy_ready.store(true, std::memory_order_release);
}

bool write_array_shape(PyObject* obj, FixedText& out) {
    // Before NumPy's C API is imported no call has held an array, and importing it now could
    // need memory.
    if (!numpy_ready.load(std::memory_order_acquire) || !PyArray_Check(obj)) return false;
    // The assert lets PyArray_DIMS be passed directly as a span of 64-bit sizes.
    static_assert(std::is_same_v<npy_intp, std::int64_t>, "NumPy sizes are 64-bit");
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    out.shape({PyArray_DIMS(array), static_cast<std::size_t>(PyArray_NDIM(array))});
    return true;
}

namespace {

int type_number(ElementKind kind) {
    switch (kind) {
        case ElementKind::kBool:
            return NPY_BOOL;
        case ElementKind::kUInt8:
            return NPY_UINT8;
        case ElementKind::kInt32:
            return NPY_INT32;
        case ElementKind::kUInt32:
            return NPY_UINT32;
        case ElementKind::kInt64:
            return NPY_INT64;
        case ElementKind::kUInt64:
            return NPY_UINT64;
        case ElementKind::kFloat32:
            return NPY_FLOAT32;
        case ElementKind::kFloat64:
            return NPY_FLOAT64;
    }
    // Reached only for a value outside the enum, since each listed kind returns.
    throw InternalError("unknown array element kind");
}

// Bytes per element; checked_dims starts its total-size check from this.
Count element_size(ElementKind kind) {
    switch (kind) {
        case ElementKind::kBool:
        case ElementKind::kUInt8:
            return 1;
        case ElementKind::kInt32:
        case ElementKind::kUInt32:
        case ElementKind::kFloat32:
            return 4;
        case ElementKind::kInt64:
        case ElementKind::kUInt64:
        case ElementKind::kFloat64:
            return 8;
    }
    throw InternalError("unknown array element kind");
}

/// Memory held by running calls, so that an output array can be refused when it overlaps an
/// array that this or another running call uses.
struct HoldRegistry {
    // Range [lo, hi) is half-open in bytes; exclusive marks a hold for writing; key is the
    // registration stored in the ArrayHold.
    struct Entry {
        std::uint64_t key;
        std::uintptr_t lo, hi;
        bool exclusive;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    // Starts at 1 because 0 in registration_ means nothing is registered.
    std::uint64_t next_key = 1;
};

HoldRegistry& registry() {
    static HoldRegistry* r = new HoldRegistry();  // never destroyed: used until interpreter exit
    return *r;
}

}  // namespace

const char* element_kind_name(ElementKind kind) {
    switch (kind) {
        case ElementKind::kBool:
            return "bool";
        case ElementKind::kUInt8:
            return "uint8";
        case ElementKind::kInt32:
            return "int32";
        case ElementKind::kUInt32:
            return "uint32";
        case ElementKind::kInt64:
            return "int64";
        case ElementKind::kUInt64:
            return "uint64";
        case ElementKind::kFloat32:
            return "float32";
        case ElementKind::kFloat64:
            return "float64";
    }
    return "unknown";
}

// Releases this hold's own entry first, then takes o's registration and zeroes it in o, so
// destroying o cannot remove the entry now owned here.
ArrayHold& ArrayHold::operator=(ArrayHold&& o) noexcept {
    if (this == &o) return *this;
    release();
    obj_ = std::move(o.obj_);
    data_ = o.data_;
    size_ = o.size_;
    shape_ = o.shape_;
    more_shape_ = std::move(o.more_shape_);
    ndim_ = o.ndim_;
    c_contiguous_ = o.c_contiguous_;
    any_contiguous_ = o.any_contiguous_;
    registration_ = std::exchange(o.registration_, 0);
    return *this;
}

void ArrayHold::unregister() {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (std::size_t i = 0; i < reg.entries.size(); ++i) {
        if (reg.entries[i].key == registration_) {
            // Swaps in the last entry before popping; order does not matter because hold scans
            // every entry.
            reg.entries[i] = reg.entries.back();
            reg.entries.pop_back();
            break;
        }
    }
    registration_ = 0;
}

// Checks run in order: is an array, dtype, dimensions, writable, then registry overlap; only a
// passing array is referenced and registered.
ArrayHold ArrayHold::hold(PyObject* obj, const char* name, ElementKind kind, int ndim, Use use) {
    ensure_numpy();
    const bool writable = use == Use::kWrite;
    if (obj == nullptr || !PyArray_Check(obj)) {
        if (ndim == kAnyDims) {
            argument_type_error(name, format_message("expected a numpy.ndarray of dtype {}, got '{}'",
                                                     element_kind_name(kind), type_name(obj)));
        }
        argument_type_error(name, format_message("expected a numpy.ndarray of dtype {} with {} dimension{}, got '{}'",
                                                 element_kind_name(kind), ndim, ndim == 1 ? "" : "s", type_name(obj)));
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_TYPE(arr) != type_number(kind)) {
        argument_type_error(name, format_message("expected an array of dtype {}, got dtype {}", element_kind_name(kind),
                                                 std::string(PyArray_DESCR(arr)->typeobj->tp_name)));
    }
    // kAnyDims accepts any count, so the array's own count is used from here on.
    if (ndim == kAnyDims) ndim = PyArray_NDIM(arr);
    if (PyArray_NDIM(arr) != ndim) {
        argument_type_error(
            name, format_message("expected a {}-dimensional array, got {} dimensions", ndim, PyArray_NDIM(arr)));
    }
    if (writable && !PyArray_ISWRITEABLE(arr)) {
        raise(PyExc_SystemError, "argument '" + std::string(name) + "': the array is not writeable");
    }
    ArrayHold out;
    out.obj_ = Ref::borrow(obj);
    out.data_ = PyArray_DATA(arr);
    out.ndim_ = ndim;
    // Shapes of up to kInlineDims dimensions stay in shape_; longer ones use the heap vector.
    if (ndim > kInlineDims) out.more_shape_.resize(static_cast<std::size_t>(ndim));
    std::int64_t* dims = ndim > kInlineDims ? out.more_shape_.data() : out.shape_.data();
    Count size = 1;
    for (int i = 0; i < ndim; ++i) {
        dims[i] = PyArray_DIM(arr, i);
        size *= static_cast<Count>(PyArray_DIM(arr, i));
    }
    out.size_ = size;
    // A null data pointer clears both contiguity flags, so such an array never counts as
    // contiguous.
    const bool aligned = PyArray_ISALIGNED(arr) && out.data_ != nullptr;
    out.c_contiguous_ = aligned && PyArray_IS_C_CONTIGUOUS(arr);
    out.any_contiguous_ = aligned && (PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr));
    // Empty arrays are not registered, so any number of holds, even writable ones, may share them.
    if (size == 0) return out;  // no memory to share or conflict over

    // Example: a 1-D int32 array of 5 with stride -4 at address D gives hi = D+4, span = -16, lo =
    // D-16, covering all 20 bytes as [D-16, D+4).
    std::intptr_t lo = reinterpret_cast<std::intptr_t>(out.data_);
    std::intptr_t hi = lo + static_cast<std::intptr_t>(PyArray_ITEMSIZE(arr));
    for (int i = 0; i < ndim; ++i) {
        std::intptr_t span = static_cast<std::intptr_t>(PyArray_STRIDE(arr, i)) * (PyArray_DIM(arr, i) - 1);
        if (span < 0)
            lo += span;
        else
            hi += span;
    }
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (const auto& e : reg.entries) {
        const bool overlap = e.lo < static_cast<std::uintptr_t>(hi) && static_cast<std::uintptr_t>(lo) < e.hi;
        // Two read holds may overlap; a conflict needs a write on one side, and the message names
        // which side holds it.
        if (overlap && (e.exclusive || writable)) {
            raise(PyExc_SystemError, "argument '" + std::string(name) + "': the array is already " +
                                         (writable ? "borrowed" : "mutably borrowed"));
        }
    }
    // The key is taken under the same lock as the check, so no other hold can slip in between.
    out.registration_ = reg.next_key++;
    reg.entries.push_back(
        {out.registration_, static_cast<std::uintptr_t>(lo), static_cast<std::uintptr_t>(hi), writable});
    return out;
}

namespace {

/// The dimensions as NumPy takes them, or an internal error naming the whole shape as given.
std::array<npy_intp, ArrayHold::kInlineDims> checked_dims(ElementKind kind, std::span<const Count> shape) {
    // Throws when the bytes of the whole array exceed npy_intp. Example with float64 and shape
    // [2^62, 4]: bytes = 8, limit / 2^62 = 1, and 8 > 1 clears fits.
    if (shape.size() > ArrayHold::kInlineDims) throw InternalError("too many array dimensions");
    std::array<npy_intp, ArrayHold::kInlineDims> dims{};
    const Count limit = static_cast<Count>(std::numeric_limits<npy_intp>::max());
    Count bytes = element_size(kind);
    bool fits = true;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const Count d = shape[i];
        if (d > limit || (d != 0 && bytes > limit / d))
            fits = false;
        else
            bytes *= d;
        // An out-of-range dimension is stored as 0 only to keep the cast defined; the throw below
        // follows.
        dims[i] = static_cast<npy_intp>(d > limit ? 0 : d);
    }
    if (!fits) throw InternalError("array shape too large: " + format_shape(shape));
    return dims;
}

// A NumPy memory handler whose blocks start on a 64-byte boundary. The block's size is kept
// in a header in front of it, so that realloc can copy the old contents.
constexpr std::size_t kAlign = 64;

// Layout is a 64-byte header holding size, then the block. Example: size 100 gives total = 227 /
// 64 * 64 = 192, a multiple of 64 as aligned_alloc needs. The guard keeps size + 127 from
// overflowing.
void* aligned_block(std::size_t size, bool zero) {
    if (size > std::numeric_limits<std::size_t>::max() - 2 * kAlign) return nullptr;
    const std::size_t total = (size + kAlign + kAlign - 1) / kAlign * kAlign;
    void* base = std::aligned_alloc(kAlign, total);
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    void* block = static_cast<char*>(base) + kAlign;
    if (zero) std::memset(block, 0, size);
    return block;
}

void* handler_malloc(void*, std::size_t size) { return aligned_block(size, false); }
void* handler_calloc(void*, std::size_t n, std::size_t elsize) {
    // Refuses n * elsize overflow by returning null, as calloc does.
    if (elsize != 0 && n > std::numeric_limits<std::size_t>::max() / elsize) return nullptr;
    return aligned_block(n * elsize, true);
}
void handler_free(void*, void* ptr, std::size_t) {
    // Steps back over the header to the pointer aligned_alloc gave; NumPy's size argument is not
    // needed.
    if (ptr != nullptr) std::free(static_cast<char*>(ptr) - kAlign);
}
void* handler_realloc(void* ctx, void* ptr, std::size_t size) {
    // Null gives a fresh block, as realloc does; on failure the old block is kept and still valid.
    if (ptr == nullptr) return aligned_block(size, false);
    std::size_t old = 0;
    std::memcpy(&old, static_cast<char*>(ptr) - kAlign, sizeof old);
    void* fresh = aligned_block(size, false);
    if (fresh == nullptr) return nullptr;
    // Copies the smaller of the old size read from the header and the new size.
    std::memcpy(fresh, ptr, old < size ? old : size);
    handler_free(ctx, ptr, old);
    return fresh;
}

// Handler name, version 1 of the handler struct, and allocator functions with a null context.
PyDataMem_Handler aligned_handler = {
    "tarvex_decoder_v3_aligned_64",
    1,
    {nullptr, handler_malloc, handler_calloc, handler_realloc, handler_free},
};

/// The capsule NumPy takes for the handler; arrays made under it keep a reference, so it is
/// created once and kept for the process.
PyObject* aligned_handler_capsule() {
    static PyObject* capsule = nullptr;
    // On failure check throws and leaves capsule null, so a later call tries again.
    if (capsule == nullptr) capsule = check(PyCapsule_New(&aligned_handler, "mem_handler", nullptr));
    return capsule;
}

}  // namespace

Ref new_array(ElementKind kind, std::span<const Count> shape) {
    ensure_numpy();
    auto dims = checked_dims(kind, shape);
    return Ref(check(PyArray_ZEROS(static_cast<int>(shape.size()), dims.data(), type_number(kind), 0)));
}

// Memory is uninitialised; the caller must write every element before the array is read.
Ref new_array_to_fill(ElementKind kind, std::span<const Count> shape) {
    ensure_numpy();
    auto dims = checked_dims(kind, shape);
    return Ref(check(PyArray_EMPTY(static_cast<int>(shape.size()), dims.data(), type_number(kind), 0)));
}

Ref new_aligned_array(ElementKind kind, std::span<const Count> shape) {
    ensure_numpy();
    auto dims = checked_dims(kind, shape);
    // PyDataMem_SetHandler returns the handler it replaced, which is restored right after the one
    // allocation.
    Ref previous(check(PyDataMem_SetHandler(aligned_handler_capsule())));
    PyObject* arr = PyArray_ZEROS(static_cast<int>(shape.size()), dims.data(), type_number(kind), 0);
    // Restore the caller's handler whatever happened; keep the first error.
    Ref restored(PyDataMem_SetHandler(previous.get()));
    if (arr == nullptr) throw PyErrorAlreadySet{};
    // Wrapped before the restore result is checked, so the array is released if restoring failed.
    Ref out(arr);
    if (!restored) throw PyErrorAlreadySet{};
    return out;
}

// No check that arr is an ndarray; callers must pass one.
void* array_data(PyObject* arr) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)); }

std::optional<bool> numpy_bool_value(PyObject* obj) {
    ensure_numpy();
    // Anything but a NumPy bool scalar gives no value, leaving the caller to try other forms.
    if (!PyArray_IsScalar(obj, Bool)) return std::nullopt;
    return PyArrayScalar_VAL(obj, Bool) != 0;
}

}  // namespace tarvex::py
