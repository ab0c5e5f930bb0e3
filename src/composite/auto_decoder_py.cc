// Python class AutoDecoder.
#include <cstdint>
#include <string>
#include <vector>

#include "composite/auto_decoder.h"
#include "core/check_list_py.h"
#include "core/text_format.h"
#include "python/decoder_face.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// The row alignment that require_alignment asks for, and the largest boundary that boundary_of
// reports.
constexpr std::uint64_t kRowAlignment = 64;

std::unique_ptr<AutoDecoder> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                       Arg<"n_qubits", std::optional<Count>> n_qubits,
                                       Arg<"distance", Defaulted<Count>> distance,
                                       Arg<"noise_rate", Defaulted<double>> noise_rate,
                                       Arg<"batch_size", Defaulted<Count>> batch_size,
                                       Arg<"is_qldpc", Defaulted<bool>> is_qldpc) {
    // Absent keyword arguments take the defaults shown in the class signature: distance 5, noise
    // rate 0.01, batch size 1 and not qLDPC. n_qubits goes through as given. A construction
    // failure becomes a ValueError carrying the builder's message.
    Result<AutoDecoder> built = auto_decoder_new(check_to_qubits.take(), *n_qubits, distance->value.value_or(5),
                                                 noise_rate->value.value_or(0.01), batch_size->value.value_or(1),
                                                 is_qldpc->value.value_or(false));
    if (!built.ok()) raise_value_error(built.error());
    return std::make_unique<AutoDecoder>(built.take());
}

/// The backend's batch into (batch, n_qubits) rows, refused when the backend's corrections are
/// not n_qubits bytes long.
void backend_rows(const AutoDecoder& d, std::span<const Byte> syndromes, Count batch, std::span<Byte> corrections) {
    const Count backend_qubits = d.backend.n_qubits();
    // The output array is sized from the stored n_qubits, so a backend with another count is
    // refused before it writes. For example, batch 4 with a backend count of 12 and a stored count
    // of 10 reports 48 bytes returned against 40 expected.
    if (backend_qubits != d.n_qubits) {
        raise_runtime_error(
            format_message("backend {} returned {} correction bytes for batch={} n_qubits={} (expected {})",
                           auto_backend_name(d), batch * backend_qubits, batch, d.n_qubits, batch * d.n_qubits));
    }
    d.backend.decode_batch_into(syndromes, batch, corrections);
}

void backend_shot(const AutoDecoder& d, std::span<const Byte> syndrome, std::span<Byte> correction) {
    d.backend.decode_into(syndrome, correction);
}

// Binds the Python decode and batch_decode to the run functions above. It carries the messages
// used when the syndrome array, or its length or shape, does not fit n_checks. Both take exclusive
// access to the decoder.
struct AutoFace {
    // The syndrome's length is checked before the backend sees it: the union-find and sparse
    // backends decode only syndromes of n_checks bytes.
    static constexpr face::Shot<AutoDecoder> decode{
        .signature = "decode($self, syndrome)",
        .syndrome_invalid = "Invalid syndrome array",
        .syndrome_length = "Syndrome length {} != n_checks {}",
        .run = &backend_shot,
        .access = Access::kExclusive,
    };
    static constexpr face::Rows<AutoDecoder> batch_decode{
        .signature = "batch_decode($self, syndromes)",
        .doc =
            "C2-01: batched decode `(batch, n_checks) -> (batch, n_qubits)` through\n"
            "the selected backend's own batched path. GIL released for the batch.",
        .syndromes_invalid = "Invalid syndromes array",
        .syndromes_shape = "syndromes must have shape (batch, {}), got {}",
        .run = &backend_rows,
        .access = Access::kExclusive,
    };
};

/// The largest power of two that divides `address`, at most 64.
std::uint64_t boundary_of(std::uintptr_t address) {
    // Doubles b while the address is divisible by 2b, stopping at 64. An address of 72 passes 2, 4
    // and 8 but not 16, giving 8; any multiple of 64 gives 64.
    std::uint64_t b = 1;
    while (b < kRowAlignment && address % (2 * b) == 0) b *= 2;
    return b;
}

// Checks run in order: contiguity, stride equal to width, width at least n_checks, then the
// optional alignment test, which is skipped for an empty array. stride only asserts the layout and
// never changes how rows are read.
Ref batch_decode_strided(AutoDecoder& d, Arg<"syndromes", ArrayIn<Byte, 2>> syndromes,
                         Arg<"stride", std::optional<Count>> stride_arg,
                         Arg<"require_alignment", Defaulted<bool>> require_alignment) {
    const Count rows = static_cast<Count>(syndromes->dim(0)), width = static_cast<Count>(syndromes->dim(1));
    const Count stride = stride_arg->value_or(width);
    face::require_contiguous(*syndromes, "syndromes must be C-contiguous");
    if (stride != width)
        raise_value_error(format_message("stride {} must equal the array's row width {}", stride, width));
    if (width < d.n_checks)
        raise_value_error(format_message("stride {} is smaller than n_checks {}", stride, d.n_checks));
    if (require_alignment->value.value_or(false) && !syndromes->empty()) {
        const auto address = reinterpret_cast<std::uintptr_t>(syndromes->raw_data());
        if (address % kRowAlignment != 0) {
            raise_value_error(
                format_message("require_alignment: buffer starts at a {}-byte boundary, not {}. Allocate with "
                               "aligned_syndrome_buffer(), "
                               "or pass require_alignment=False (unaligned input decodes correctly).",
                               boundary_of(address), kRowAlignment));
        }
        // With a width of 100, row 1 starts 100 bytes in, so even an aligned buffer has only some
        // rows on a 64-byte boundary.
        if (width % kRowAlignment != 0) {
            raise_value_error(
                format_message("require_alignment: stride {} is not a multiple of {}, so only every {}th row "
                               "would start aligned. Use aligned_syndrome_buffer({}, {}) for a padded stride.",
                               stride, kRowAlignment, kRowAlignment, rows, d.n_checks));
        }
    }
    // The output is allocated and its span taken before the decode, so the work below touches only
    // spans and the decoder.
    Ref out = new_array_to_fill<Byte>({rows, d.n_qubits});
    const std::span<Byte> corrections(array_data<Byte>(out.get()), checked_rows_bytes(rows, d.n_qubits));
    const std::span<const Byte> buffer = syndromes->span();
    // Runs with the lock released and no timing; backend_rows checks the backend's qubit count
    // before either path writes.
    face::run_decode(face::Lock::kReleased, face::Timing::kNone, rows, [&] {
        // Unpadded rows go to the backend without copying. Padded rows are first copied into
        // n_checks-byte rows: with width 64 and n_checks 24, row r moves from offset 64r to 24r.
        if (width == d.n_checks) {
            backend_rows(d, buffer, rows, corrections);
            return;
        }
        // One compacting copy: the first n_checks bytes of every row.
        std::vector<Byte> compact(static_cast<std::size_t>(checked_rows_bytes(rows, d.n_checks)));
        for (Count r = 0; r < rows; ++r) {
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(r * width), d.n_checks,
                        compact.begin() + static_cast<std::ptrdiff_t>(r * d.n_checks));
        }
        backend_rows(d, compact, rows, corrections);
    });
    return out;
}

// Builds a Python str from the view's data and size, so the name needs no terminating zero.
Ref backend_name_getter(const AutoDecoder& d) {
    const std::string_view name = auto_backend_name(d);
    return Ref(check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
}

constexpr const char* kStridedDoc =
    "Decode a batch of padded rows: `syndromes` is a (batch, width) uint8 array whose rows each hold\n"
    "a syndrome in their first n_checks bytes followed by padding that is ignored, as\n"
    "aligned_syndrome_buffer() makes them. `stride`, when given, must equal the row width: it\n"
    "asserts the layout. Rows without padding reach the backend without a copy; padded rows are\n"
    "compacted once. Returns a (batch, n_qubits) uint8 array.\n"
    "\n"
    "require_alignment=True is an opt-in strict check for callers who have arranged 64-byte-aligned\n"
    "rows and want that asserted (the buffer must start on a 64-byte boundary and the width be a\n"
    "multiple of 64). Unaligned input is valid and decodes correctly.";

}  // namespace

ClassSpec& auto_decoder_class() {
    // The spec is built once, on the first call, and the same object is returned afterwards.
    static ClassSpec spec = class_spec<&construct>(
        "AutoDecoder",
        "AutoDecoder(check_to_qubits, n_qubits=None, distance=5, noise_rate=0.01, batch_size=1, is_qldpc=False)", "",
        {
            face::method<&AutoFace::decode>(),
            face::method<&AutoFace::batch_decode>(),
            method<&batch_decode_strided>(
                "batch_decode_strided($self, syndromes, stride=None, require_alignment=False)", kStridedDoc),
        },
        {
            getter<&backend_name_getter>("backend_name"),
        });
    return spec;
}

}  // namespace tarvex::py
