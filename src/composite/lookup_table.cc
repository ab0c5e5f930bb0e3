/*
 * Implements the lookup-table decoder: find_entry picks the mask map or the bytes map by the mode
 * fixed at construction, and a decode tries the table before the union-find fallback. An insert
 * appends one packed correction and maps the key to the entry count before the insert, so entry
 * e's bytes always start at e times packed_width. build_table enumerates error patterns and hands
 * each syndrome to TableFiller, which decodes only new syndromes and inserts the result.
 */
#include "composite/lookup_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "core/memory.h"
#include "core/work_area.h"
#include "union_find/uf_verified.h"

namespace tarvex {

namespace {

/// The key of a syndrome of n_checks <= 64 bytes: bit i set where byte i equals 1.
std::uint64_t syndrome_mask(std::span<const Byte> syndrome) {
    // Only bytes equal to 1 set a bit, so a byte of 2 keys like 0. Example: {1,0,1} gives 0b101 =
    // 5.
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < syndrome.size(); ++i) mask |= static_cast<std::uint64_t>(syndrome[i] == 1) << i;
    return mask;
}

// A view over the caller's bytes: lookups through the transparent hash copy nothing, and only an
// insert copies it into a std::string.
std::string_view bytes_key(std::span<const Byte> syndrome) {
    return {reinterpret_cast<const char*>(syndrome.data()), syndrome.size()};
}

/// The entry stored for the syndrome, if any.
std::optional<Count> find_entry(const LookupTableDecoder& d, std::span<const Byte> syndrome) {
    // Only the map of the current mode is ever filled, so the other is never searched.
    if (d.uses_mask_key) {
        const auto it = d.table_by_mask.find(syndrome_mask(syndrome));
        if (it != d.table_by_mask.end()) return it->second;
    } else {
        const auto it = d.table_by_bytes.find(bytes_key(syndrome));
        if (it != d.table_by_bytes.end()) return it->second;
    }
    return std::nullopt;
}

// Qubit q is bit q % 8 of byte q / 8 of the entry's slot; for example, q = 11 is byte 1, bit 3.
// Exactly n_qubits bytes of `correction` are written.
void unpack(const LookupTableDecoder& d, Count entry, std::span<Byte> correction) {
    const Byte* packed = d.packed.data() + entry * d.packed_width;
    for (std::size_t q = 0; q < d.n_qubits; ++q) correction[q] = (packed[q / 8] >> (q % 8)) & 1;
}

/// The work of one enumerated pattern, given its syndrome: the union-find correction stored
/// when the syndrome is new (an existing key would keep its value, so no decode runs for it).
struct TableFiller {
    // Holds a reference, so it must not outlive the decoder; the scratch and correction buffer are
    // reused across every pattern.
    LookupTableDecoder& d;
    UnionFindScratch scratch;
    std::vector<Byte> correction;

    explicit TableFiller(LookupTableDecoder& decoder) : d(decoder), correction(decoder.n_qubits) {}
    void add(std::span<const Byte> syndrome) {
        // A known syndrome returns before any decode. The reused buffer is cleared so no bits
        // carry over from the previous pattern.
        if (find_entry(d, syndrome)) return;
        std::fill(correction.begin(), correction.end(), Byte{0});
        decode_verified(d.fallback, syndrome.data(), syndrome.size(), scratch, correction.data(), correction.size());
        lookup_insert_if_absent(d, syndrome, correction);
    }
};

}  // namespace

// The fallback is built from the checks before they are moved into `checks`; reversing the order
// would hand it a moved-from list.
Result<LookupTableDecoder> lookup_table_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits) {
    Result<UnionFindDecoder> fallback = union_find_decoder_new(check_to_qubits, n_qubits);
    if (!fallback.ok()) return Error{fallback.error()};
    LookupTableDecoder d;
    d.fallback = fallback.take();
    d.n_checks = check_to_qubits.size();
    // n_qubits comes from the fallback, which settles the optional. packed_width rounds up: 10
    // qubits take 2 bytes.
    d.n_qubits = d.fallback.n_qubits;
    d.packed_width = (d.n_qubits + 7) / 8;
    d.uses_mask_key = d.n_checks <= 64;
    d.checks = std::move(check_to_qubits);
    // The bytes map is rebuilt with a hasher keyed by a fresh random key; the mask map keeps its
    // default identity hash.
    if (!d.uses_mask_key) {
        d.table_by_bytes = decltype(d.table_by_bytes)(0, SyndromeBytesHash{random_sip_key()});
    }
    return d;
}

Count lookup_table_size(const LookupTableDecoder& d) {
    return d.uses_mask_key ? d.table_by_mask.size() : d.table_by_bytes.size();
}

void lookup_decode_into(const LookupTableDecoder& d, std::span<const Byte> syndrome, UnionFindScratch& scratch,
                        std::span<Byte> correction) {
    // Zeroing first makes a length mismatch return all zeros and gives the fallback a clear
    // buffer.
    std::fill(correction.begin(), correction.end(), Byte{0});
    if (syndrome.size() != d.n_checks || correction.size() != d.n_qubits) return;
    if (const std::optional<Count> entry = find_entry(d, syndrome)) {
        unpack(d, *entry, correction);
        return;
    }
    decode_verified(d.fallback, syndrome.data(), syndrome.size(), scratch, correction.data(), correction.size());
}

// The work area comes from decode_single in the shared interface.
std::vector<Byte> lookup_decode(const LookupTableDecoder& d, std::span<const Byte> syndrome) {
    std::vector<Byte> out(static_cast<std::size_t>(d.n_qubits));
    decode_single(d, syndrome, std::span<Byte>(out));
    return out;
}

// The output starts all zeros. Example: with 4 checks, 10 input bytes and 3 rows, 10 / 4 = 2, so
// the loop stops at row 2 and that row stays zero. With zero checks the test is skipped and every
// row is decoded. One scratch serves all rows.
std::vector<Byte> lookup_batch_decode(const LookupTableDecoder& d, std::span<const Byte> syndromes, Count rows) {
    std::vector<Byte> out(static_cast<std::size_t>(checked_rows_bytes(rows, d.n_qubits)), 0);
    UnionFindScratch scratch;
    for (Count r = 0; r < rows; ++r) {
        if (d.n_checks != 0 && (syndromes.size() / d.n_checks <= r)) break;  // the rest stays zero
        lookup_decode_into(d, syndromes.subspan(r * d.n_checks, d.n_checks), scratch,
                           std::span<Byte>(out).subspan(r * d.n_qubits, d.n_qubits));
    }
    return out;
}

// Stricter than lookup_batch_decode: the output must be exactly batch × n_qubits bytes and the
// input must hold at least batch rows, otherwise an InternalError is thrown before anything is
// written.
void lookup_batch_decode_into(const LookupTableDecoder& d, std::span<const Byte> syndromes, Count batch,
                              std::span<Byte> corrections) {
    if (corrections.size() != checked_rows_bytes(batch, d.n_qubits) || syndromes.size() / d.n_checks < batch) {
        throw InternalError("lookup-table batch: buffers do not hold " + std::to_string(batch) + " rows");
    }
    UnionFindScratch scratch;
    for (Count r = 0; r < batch; ++r) {
        lookup_decode_into(d, syndromes.subspan(r * d.n_checks, d.n_checks), scratch,
                           corrections.subspan(r * d.n_qubits, d.n_qubits));
    }
}

// Bytes are XORed as given, not reduced to their low bit, and a qubit named twice in one check
// cancels.
std::vector<Byte> syndrome_of_error_pattern(const LookupTableDecoder& d, std::span<const Byte> pattern) {
    std::vector<Byte> syndrome(static_cast<std::size_t>(d.n_checks), 0);
    for (std::size_t c = 0; c < d.checks.size(); ++c) {
        Byte parity = 0;
        for (const Index q : d.checks[c])
            if (q < pattern.size()) parity ^= pattern[q];
        syndrome[c] = parity;
    }
    return syndrome;
}

void lookup_insert_if_absent(LookupTableDecoder& d, std::span<const Byte> syndrome, std::span<const Byte> correction) {
    // A duplicate key keeps its first correction. The new entry number is the size before the
    // insert, which equals offset / packed_width because each insert grows `packed` by exactly one
    // slot.
    if (find_entry(d, syndrome)) return;
    const Count entry = lookup_table_size(d);
    const std::size_t offset = d.packed.size();
    // Capacity at least doubles, for example 0, then 2, 4, 8 for width 2, and require_allocatable
    // throws std::bad_alloc before the reserve can ask for too much.
    if (offset + d.packed_width > d.packed.capacity()) {
        // The list doubles: refuse what the machine cannot hold before asking for it.
        const Count wanted = std::max<Count>(2 * d.packed.capacity(), offset + d.packed_width);
        require_allocatable(wanted);
        d.packed.reserve(static_cast<std::size_t>(wanted));
    }
    // The new slot is zero-filled and then only each byte's low bit is ORed in; qubits beyond a
    // short correction stay 0.
    d.packed.resize(offset + d.packed_width, 0);
    for (std::size_t q = 0; q < d.n_qubits && q < correction.size(); ++q) {
        d.packed[offset + q / 8] |= static_cast<Byte>((correction[q] & 1) << (q % 8));
    }
    // The key is added only after its packed slot is complete, so any entry found is fully
    // written.
    if (d.uses_mask_key) {
        d.table_by_mask.emplace(syndrome_mask(syndrome), entry);
    } else {
        d.table_by_bytes.emplace(std::string(bytes_key(syndrome)), entry);
    }
}

void build_table(LookupTableDecoder& d, Count max_entries) {
    TableFiller filler(d);
    std::vector<Byte> syndrome(static_cast<std::size_t>(d.n_checks), 0);
    // With n_qubits at most 20 a 32-bit mask per check suffices. Example: check {0,2} has mask
    // 0b101, and for k = 5 the popcount of 5 & 5 is 2, giving parity 0. Patterns whose syndromes
    // repeat add no entry, so the table can end up smaller than count.
    if (d.n_qubits <= 20) {
        // Qubit j of pattern k is bit j of k: a check's parity is that of k over the check's
        // qubit mask (a qubit named twice cancels, as it does in the XOR).
        std::vector<std::uint32_t> masks(d.checks.size(), 0);
        for (std::size_t c = 0; c < d.checks.size(); ++c) {
            for (const Index q : d.checks[c])
                if (q < d.n_qubits) masks[c] ^= std::uint32_t{1} << q;
        }
        const Count count = std::min<Count>(Count{1} << d.n_qubits, max_entries);
        for (Count k = 0; k < count; ++k) {
            for (std::size_t c = 0; c < masks.size(); ++c) {
                syndrome[c] = static_cast<Byte>(std::popcount(static_cast<std::uint32_t>(k) & masks[c]) & 1);
            }
            filler.add(syndrome);
        }
        return;
    }
    // by_qubit lists each qubit's checks, so a pattern's syndrome is the XOR of its qubits' check
    // lists.
    const CheckList by_qubit = checks_of_qubits(d.checks, d.n_qubits);
    filler.add(syndrome);  // the all-zero pattern, always enumerated
    Count enumerated = 1;
    std::array<Count, 4> chosen{};
    // chosen holds the pattern's sorted positions and starts each weight at 0 through weight - 1;
    // the limit counts enumerated patterns, not stored entries.
    for (std::size_t weight = 1; weight <= 4 && weight <= d.n_qubits; ++weight) {
        for (std::size_t i = 0; i < weight; ++i) chosen[i] = i;
        for (;;) {
            // Stops once max_entries patterns, the zero pattern included, have been enumerated,
            // even in the middle of a weight.
            if (enumerated >= max_entries) return;
            std::fill(syndrome.begin(), syndrome.end(), Byte{0});
            for (std::size_t i = 0; i < weight; ++i) {
                for (const Index c : by_qubit[chosen[i]]) syndrome[c] ^= 1;
            }
            filler.add(syndrome);
            ++enumerated;
            // The next combination in lexicographic order.
            std::size_t i = weight;
            while (i > 0 && chosen[i - 1] == d.n_qubits - weight + (i - 1)) --i;
            if (i == 0) break;
            ++chosen[i - 1];
            for (std::size_t j = i; j < weight; ++j) chosen[j] = chosen[j - 1] + 1;
        }
    }
}

}  // namespace tarvex
