// Module functions aligned_syndrome_buffer and syndrome_buffer_geometry.
#include <bit>
#include <limits>

#include "core/errors.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// The same 64 sets the row padding, the alignment cap and the simd_align value reported to Python.
constexpr Count kSimdAlign = 64;

Ref aligned_syndrome_buffer_impl(Arg<"shots", Count> shots, Arg<"n_checks", Count> n_checks) {
    // This guard keeps n_checks + 63 in the rounding below from overflowing Count.
    if (*n_checks > std::numeric_limits<Count>::max() - (kSimdAlign - 1)) {
        throw InternalError("shape too large: n_checks " + std::to_string(*n_checks) + " cannot be padded");
    }
    // Worked values: n_checks 50 gives 64, 64 stays 64, 65 gives 128, and 0 gives 0.
    const Count padded = (*n_checks + kSimdAlign - 1) / kSimdAlign * kSimdAlign;
    const Count shape[] = {*shots, padded};
    return new_aligned_array(ElementKind::kUInt8, shape);  // refuses shots × padded beyond a signed word
}

Ref syndrome_buffer_geometry_impl(Arg<"arr", ArrayIn<Byte, 1>> arr) {
    Count len = arr->size();
    bool contiguous = true;
    // Start stays 1 for an empty array, which reports contiguous, alignment 1, simd_aligned false
    // and prologue 63.
    std::uintptr_t start = 1;
    if (len != 0) {
        contiguous = arr->any_contiguous();
        start = reinterpret_cast<std::uintptr_t>(arr->data());
    }
    // After this call only the length, the contiguity flag and the address already read are used.
    arr->release();
    Count alignment = 0, prologue = 0;
    bool simd_aligned = false;
    if (contiguous) {
        // The count of trailing zero bits gives the largest power of two dividing the address,
        // capped at 2^6 = 64. An address whose low byte is 0x30 has 4 trailing zeros, so alignment
        // is 16 and prologue is 64 − 48 = 16.
        const int tz = start == 0 ? 64 : std::countr_zero(static_cast<std::uint64_t>(start));
        alignment = Count{1} << std::min(tz, 6);
        simd_aligned = start % kSimdAlign == 0;
        prologue = simd_aligned ? 0 : kSimdAlign - start % kSimdAlign;
    }
    return DictBuilder()
        .put("contiguous", to_py(contiguous))
        .put("len", to_py_int(len))
        .put("alignment", to_py_int(alignment))
        .put("simd_aligned", to_py(simd_aligned))
        .put("prologue_bytes", to_py_int(prologue))
        .put("simd_align", to_py_int(kSimdAlign))
        .finish();
}

}  // namespace

// This def is built once and the same reference is returned on every call.
PyMethodDef& syndrome_buffer_geometry_function() {
    static PyMethodDef def = function<&syndrome_buffer_geometry_impl>(
        "syndrome_buffer_geometry(arr)",
        "Report what a vector kernel would find in a 1-D uint8 array: contiguity, length, start alignment\n"
        "(at most 64), whether the start is 64-byte aligned, and the scalar prologue before the first\n"
        "64-byte boundary.");
    return def;
}

PyMethodDef& aligned_syndrome_buffer_function() {
    static PyMethodDef def = function<&aligned_syndrome_buffer_impl>(
        "aligned_syndrome_buffer(shots, n_checks)",
        "A zeroed C-contiguous uint8 array of shape (shots, P), P = n_checks rounded up to a multiple of 64,\n"
        "whose first byte lies on a 64-byte boundary. Fill row i's first n_checks bytes and pass\n"
        "arr.reshape(-1) with stride P to the flat batch methods.");
    return def;
}

}  // namespace tarvex::py
