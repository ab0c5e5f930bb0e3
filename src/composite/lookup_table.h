// The lookup-table decoder: a table from syndromes to corrections in front of the union-find
// decoder. build_table fills it by enumerating low-weight error patterns and storing, for each
// pattern's syndrome, the union-find correction of that syndrome (not the pattern), so a hit
// and a miss give the same answer and the table only saves the decode time of what it holds.
//
// Keys: up to 64 checks, a 64-bit mask (bit i set exactly when syndrome byte i equals 1) with
// the identity hash; above, the syndrome's bytes as given, hashed with SipHash-1-3 under a key
// drawn at construction. Corrections are stored packed eight qubits to a byte, least
// significant bit first, back to back in one list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/siphash.h"
#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_scratch.h"

namespace tarvex {

/// The identity hash of a syndrome mask.
struct MaskHash {
    std::size_t operator()(std::uint64_t mask) const { return static_cast<std::size_t>(mask); }
};

/// SipHash-1-3 of syndrome bytes under the table's key; looks up byte views without copying.
struct SyndromeBytesHash {
    using is_transparent = void;
    SipKey key;
    std::size_t operator()(std::string_view bytes) const {
        return static_cast<std::size_t>(
            siphash13(key, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
};

struct LookupTableDecoder {
    /// The checks as given: the syndromes of error patterns are computed from them.
    CheckList checks;
    /// The union-find decoding graph of the same checks (hyperedges refused).
    UnionFindDecoder fallback;
    /// Mask mode (n_checks <= 64): syndrome mask -> entry number.
    std::unordered_map<std::uint64_t, Count, MaskHash> table_by_mask;
    /// Bytes mode (n_checks > 64): syndrome bytes -> entry number.
    std::unordered_map<std::string, Count, SyndromeBytesHash, std::equal_to<>> table_by_bytes;
    /// Entry e's packed correction: packed_width bytes at e × packed_width.
    std::vector<Byte> packed;
    Count packed_width = 0;
    Count n_checks = 0;
    Count n_qubits = 0;
    bool uses_mask_key = true;
};

/// Keeps the checks, builds the union-find fallback from a copy (its message is the result),
/// and starts with an empty table of the mode that n_checks selects.
Result<LookupTableDecoder> lookup_table_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits);

/// Entries in the table in use.
Count lookup_table_size(const LookupTableDecoder& decoder);

/// One syndrome into `correction` (n_qubits bytes, all written): zeros when the syndrome does
/// not have n_checks bytes; the table's entry when it holds the syndrome; otherwise the
/// union-find decode through `scratch`. Allocates nothing once the scratch has grown.
void lookup_decode_into(const LookupTableDecoder& decoder, std::span<const Byte> syndrome, UnionFindScratch& scratch,
                        std::span<Byte> correction);
/// lookup_decode_into with a scratch of the calling thread into a new list of n_qubits bytes.
std::vector<Byte> lookup_decode(const LookupTableDecoder& decoder, std::span<const Byte> syndrome);

/// Rows of n_checks bytes from the flat input, decoded one after the other on the calling
/// thread into rows × n_qubits bytes; from the first row that does not fit in the input on,
/// the output rows are zeros.
std::vector<Byte> lookup_batch_decode(const LookupTableDecoder& decoder, std::span<const Byte> syndromes, Count rows);
/// The same into the caller's batch × n_qubits bytes (another size is an InternalError).
void lookup_batch_decode_into(const LookupTableDecoder& decoder, std::span<const Byte> syndromes, Count batch,
                              std::span<Byte> corrections);

/// n_checks bytes: byte c is the XOR of the pattern's bytes at the qubits of check c (indices
/// at or beyond the pattern's length skipped).
std::vector<Byte> syndrome_of_error_pattern(const LookupTableDecoder& decoder, std::span<const Byte> pattern);

/// Stores `correction` (n_qubits bytes) packed under the syndrome's key unless the key is
/// present. A table that would outgrow the machine is std::bad_alloc.
void lookup_insert_if_absent(LookupTableDecoder& decoder, std::span<const Byte> syndrome,
                             std::span<const Byte> correction);

/// Enumerates error patterns and stores the union-find correction of each pattern's syndrome.
/// Up to 20 qubits: patterns 0, 1, 2, ... (qubit j set where bit j of the number is), stopping
/// before min(2^n_qubits, max_entries). Above: the all-zero pattern, then weights 1 to 4, each in
/// lexicographic order of the sorted positions, stopping once max_entries patterns (the zero
/// pattern counted) have been enumerated. Existing keys are kept.
void build_table(LookupTableDecoder& decoder, Count max_entries);

/// The lookup-table decoder in the shared decoder interface. As a stage, wrong lengths give
/// zeros, as lookup_decode_into gives them itself; its batches decode their rows on the calling
/// thread (one piece), as its own batch does.
template <>
struct DecoderTraits<LookupTableDecoder> {
    using WorkArea = UnionFindScratch;
    static constexpr StageLengths stage_lengths = StageLengths::kZeroFillInDecode;
    static Count batch_min_piece(const LookupTableDecoder&) { return std::numeric_limits<Count>::max(); }
    static Count n_checks(const LookupTableDecoder& d) { return d.n_checks; }
    static Count n_qubits(const LookupTableDecoder& d) { return d.n_qubits; }
    static void decode(const LookupTableDecoder& d, std::span<const Byte> syndrome, UnionFindScratch& s,
                       std::span<Byte> correction) {
        lookup_decode_into(d, syndrome, s, correction);
    }
};

}  // namespace tarvex
