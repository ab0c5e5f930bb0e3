// Exact solution of parity equations H·x = s over GF(2) by Gauss-Jordan elimination on
// bit-packed rows.
//
// A row packs n coefficients plus the right-hand side into w = n / 64 + 1 words of 64 bits:
// column (or position) j is bit j % 64 of word j / 64, bit n is the right-hand side and every
// other bit is 0. Check indices of n or more are ignored; an index repeated within one check
// toggles its bit each time, so an even count cancels. Only bit 0 of a syndrome byte counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/check_list.h"
#include "core/types.h"

namespace tarvex {

/// Solves checks·x = syndrome with the columns eliminated in index order. Returns the n-byte
/// solution (each byte 0 or 1) in which every free variable is 0, or nothing when the rows are
/// inconsistent. The row count is checks.size(); the syndrome must hold at least that many
/// bytes (extra bytes are ignored), otherwise InternalError. Allocates its rows on every call.
std::optional<std::vector<Byte>> gf2_solve(const CheckList& checks, Count n, std::span<const Byte> syndrome);

/// Caller-owned work area of gf2_solve_in_column_order. Every call resizes and refills the
/// lists; they only grow, so a workspace that has seen the largest system makes later calls
/// allocation-free. One workspace must not be used by two calls at once. After a call, matrix
/// and pivot_row hold that call's eliminated system (reduced row echelon form by position), which
/// ordered-statistics post-processing reads to re-solve for other right-hand sides.
struct Gf2Workspace {
    /// m rows of w words each, row r at words [r·w, r·w + w).
    std::vector<std::uint64_t> matrix;
    /// Entry c: the position of column c in the caller's order.
    std::vector<std::size_t> column_position;
    /// Entry k: the row holding the pivot of position k, or SIZE_MAX when position k is free.
    std::vector<std::size_t> pivot_row;
    /// The solution by position.
    std::vector<Byte> solution;
};

/// Solves checks·x = syndrome with the columns eliminated in the order `order` (position k is
/// column order[k]); a column without a pivot takes bit 0 of preferred[column].
///
/// The row count m is syndrome.size() and row i is built from checks[i]. Returns true when the
/// system is consistent and then sets out[order[k]] for every k (other bytes of out keep their
/// value); returns false when it is inconsistent and leaves out untouched.
///
/// InternalError (and out untouched) when: checks has fewer than m entries; order has an entry
/// of n or more, or more than n entries; out is too short for an order entry; preferred is too
/// short for a free column; or the order is shorter than n and a position at or beyond its
/// length is free (which is always the case for a consistent system, as such a position has
/// no column).
bool gf2_solve_in_column_order(const CheckList& checks, Count n, std::span<const Byte> syndrome,
                               std::span<const std::size_t> order, std::span<const Byte> preferred,
                               Gf2Workspace& workspace, std::span<Byte> out);

}  // namespace tarvex
