/*
 * Argument checks shared by the generated decoder methods and hand-written ones; each reports a
 * bad argument by raising a Python error rather than by returning a status.
 */
#include "python/decoder_face.h"

namespace tarvex::py::face {

// An empty array passes whatever its layout.
void require_contiguous(const ArrayHold& array, const char* prefix) {
    if (!array.empty() && !array.c_contiguous()) raise_value_error(format_message("{}: {}", prefix, kContiguityText));
}

// For example, 2^40 shots × a stride of 2^30 overflows and raises OverflowError instead of
// wrapping to a wrong size.
Count flat_product(Count num_shots, Count width, const char* width_name) {
    Count out = 0;
    if (__builtin_mul_overflow(num_shots, width, &out)) {
        raise(PyExc_OverflowError,
              format_message("num_shots {} × {} {} does not fit in 64 bits", num_shots, width_name, width));
    }
    return out;
}

// With zero shots any stride is accepted, since no shot is read.
void require_stride(Count num_shots, Count stride, Count n_checks) {
    if (num_shots > 0 && stride < n_checks) {
        raise_value_error(format_message("stride {} must be >= n_checks {}", stride, n_checks));
    }
}

// Contiguity is checked first, then length: 3 shots with stride 10 need exactly 30 bytes, and the
// length template receives (30, 3, 10, the actual size).
void check_flat_syndromes(const ArrayHold& syndromes, Count num_shots, Count stride, const char* invalid,
                          const char* length) {
    require_contiguous(syndromes, invalid);
    const Count expected = flat_product(num_shots, stride, "stride");
    if (syndromes.size() != expected) {
        raise_value_error(format_message(length, expected, num_shots, stride, syndromes.size()));
    }
}

}  // namespace tarvex::py::face
