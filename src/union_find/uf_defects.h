// The defect scan of the union-find decode, the first step of every decode: the nodes whose
// syndrome bit 0 is set, read eight bytes at a time, into the scratch's `defects` list; and the
// zeroing of the correction that comes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/types.h"

namespace tarvex::uf {

/// Sets n bytes to 0. Corrections of small codes are a few words long, for which a call of
/// memset costs more than the stores: those are written as words, the last one overlapping.
inline void zero_bytes(Byte* p, Count n) {
    constexpr std::uint64_t kZero = 0;
    if (n >= 8 && n <= 16) {
        std::memcpy(p, &kZero, 8);
        std::memcpy(p + n - 8, &kZero, 8);
    } else if (n > 16 && n <= 64) {
        for (Count i = 0; i + 8 < n; i += 8) std::memcpy(p + i, &kZero, 8);
        std::memcpy(p + n - 8, &kZero, 8);
    } else if (n > 0) {
        std::memset(p, 0, static_cast<std::size_t>(n));
    }
}

/// Writes the ascending indices j < min(len, limit) whose byte has bit 0 set to `out` (room for
/// min(len, limit) + 8 entries) and returns their count; throws when a byte at or beyond `limit`
/// has it set. Eight bytes at a time: a word without a set bit 0 costs one test; in one with
/// some, the eight bits are gathered into one byte, whose set-bit positions come from a table
/// and are all written, the count advancing by their number: no branch depends on how many
/// there are, and no store waits for the one before.
Index scan_defects(const Byte* syndrome, Count len, Count limit, Index* out);

}  // namespace tarvex::uf
