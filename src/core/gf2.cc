#include "core/gf2.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

#include "core/cancellation.h"
#include "core/errors.h"

namespace tarvex {
namespace {

static_assert(sizeof(std::size_t) >= sizeof(Count), "column counts are used as machine-word sizes");

constexpr std::size_t kNoPivot = std::numeric_limits<std::size_t>::max();

inline bool test_bit(const std::uint64_t* row, std::size_t j) { return ((row[j >> 6] >> (j & 63)) & 1u) != 0; }
inline void flip_bit(std::uint64_t* row, std::size_t j) { row[j >> 6] ^= std::uint64_t{1} << (j & 63); }

/// Words per packed row: n coefficient bits plus the right-hand-side bit, i.e. ceil((n + 1) / 64),
/// written so that it cannot overflow.
inline std::size_t row_words(std::size_t n) { return n / 64 + 1; }

inline std::size_t matrix_words(std::size_t rows, std::size_t words_per_row) {
    if (rows != 0 && words_per_row > std::numeric_limits<std::size_t>::max() / rows) {
        throw std::length_error("gf2: system too large to pack");
    }
    return rows * words_per_row;
}

/// Packs checks[i] (indices below n, mapped through `position` when given) and bit 0 of
/// syndrome[i] into row i of a zeroed matrix.
void build_rows(const CheckList& checks, std::size_t n, std::span<const Byte> syndrome, std::size_t rows, std::size_t w,
                const std::size_t* position, std::uint64_t* matrix) {
    for (std::size_t i = 0; i < rows; ++i) {
        std::uint64_t* row = matrix + i * w;
        for (const Index q : checks[i]) {
            if (q < n) flip_bit(row, position != nullptr ? position[q] : q);
        }
        if ((syndrome[i] & 1u) != 0) flip_bit(row, n);
    }
}

/// Gauss-Jordan elimination over bit columns 0..n-1 of an m × w matrix, stopping once the rank
/// reaches m. pivot[col] (pre-filled with kNoPivot) receives the pivot row of each pivot column.
/// Returns the rank. Afterwards every pivot column is set in its pivot row only.
std::size_t eliminate(std::uint64_t* matrix, std::size_t m, std::size_t w, std::size_t n, std::size_t* pivot) {
    std::size_t rank = 0;
    for (std::size_t col = 0; col < n && rank < m; ++col) {
        cancellation_point();  // a long elimination stops between columns when its owner gave up
        const std::size_t word = col >> 6;
        const std::uint64_t bit = std::uint64_t{1} << (col & 63);
        std::size_t found = rank;
        while (found < m && (matrix[found * w + word] & bit) == 0) ++found;
        if (found == m) continue;  // free column
        std::uint64_t* pivot_words = matrix + rank * w;
        if (found != rank) std::swap_ranges(pivot_words, pivot_words + w, matrix + found * w);
        // Earlier pivot columns were cleared from this row and earlier free columns are clear in
        // every row at or below the rank, so the pivot row has no bit below `col`: the XOR may
        // start at the pivot's word.
        for (std::size_t k = 0; k < m; ++k) {
            if (k == rank) continue;
            std::uint64_t* row = matrix + k * w;
            if ((row[word] & bit) == 0) continue;
            for (std::size_t i = word; i < w; ++i) row[i] ^= pivot_words[i];
        }
        pivot[col] = rank++;
    }
    return rank;
}

/// After elimination the rows from `rank` on have no coefficient left; the system is
/// consistent when none of them has its right-hand side set.
bool rows_consistent(const std::uint64_t* matrix, std::size_t m, std::size_t w, std::size_t n, std::size_t rank) {
    for (std::size_t r = rank; r < m; ++r) {
        if (test_bit(matrix + r * w, n)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<Byte>> gf2_solve(const CheckList& checks, Count n, std::span<const Byte> syndrome) {
    const std::size_t m = checks.size();
    if (m > 0) check_index(m - 1, syndrome.size(), "gf2_solve syndrome byte of check");
    const std::size_t cols = static_cast<std::size_t>(n);
    const std::size_t w = row_words(cols);

    std::vector<std::uint64_t> matrix(matrix_words(m, w), 0);
    build_rows(checks, cols, syndrome, m, w, nullptr, matrix.data());

    std::vector<std::size_t> pivot(cols, kNoPivot);
    const std::size_t rank = eliminate(matrix.data(), m, w, cols, pivot.data());
    if (!rows_consistent(matrix.data(), m, w, cols, rank)) return std::nullopt;

    std::vector<Byte> x(cols, 0);
    for (std::size_t c = 0; c < cols; ++c) {
        if (pivot[c] != kNoPivot) x[c] = test_bit(matrix.data() + pivot[c] * w, cols) ? 1 : 0;
    }
    return x;
}

bool gf2_solve_in_column_order(const CheckList& checks, Count n, std::span<const Byte> syndrome,
                               std::span<const std::size_t> order, std::span<const Byte> preferred,
                               Gf2Workspace& workspace, std::span<Byte> out) {
    const std::size_t m = syndrome.size();
    if (m > 0) check_index(m - 1, checks.size(), "gf2 check of syndrome row");
    const std::size_t cols = static_cast<std::size_t>(n);
    // Positions run from 0 to n-1; a longer order would place a column on the right-hand side.
    if (!order.empty()) check_index(order.size() - 1, cols, "gf2 order position");
    const std::size_t w = row_words(cols);

    // Columns that the order leaves out share position 0.
    workspace.column_position.assign(cols, 0);
    std::size_t max_column = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t c = order[k];
        check_index(c, cols, "gf2 order column");
        workspace.column_position[c] = k;
        max_column = std::max(max_column, c);
    }

    workspace.matrix.assign(matrix_words(m, w), 0);
    std::uint64_t* matrix = workspace.matrix.data();
    build_rows(checks, cols, syndrome, m, w, workspace.column_position.data(), matrix);

    workspace.pivot_row.assign(cols, kNoPivot);
    const std::size_t rank = eliminate(matrix, m, w, cols, workspace.pivot_row.data());
    if (!rows_consistent(matrix, m, w, cols, rank)) return false;

    // Free positions take the caller's preferred bit.
    workspace.solution.assign(cols, 0);
    Byte* solution = workspace.solution.data();
    for (std::size_t k = 0; k < cols; ++k) {
        if (workspace.pivot_row[k] != kNoPivot) continue;
        check_index(k, order.size(), "gf2 free position beyond the order");
        const std::size_t c = order[k];
        check_index(c, preferred.size(), "gf2 preferred value of free column");
        solution[k] = preferred[c] & 1u;
    }

    // A pivot row holds its own pivot, free positions and the right-hand side only, so each
    // pivot value is the right-hand side minus the free values set in its row.
    const std::size_t rhs_word = cols >> 6;
    const std::uint64_t coefficient_mask = ~(std::uint64_t{1} << (cols & 63));
    for (std::size_t l = 0; l < cols; ++l) {
        const std::size_t p = workspace.pivot_row[l];
        if (p == kNoPivot) continue;
        const std::uint64_t* row = matrix + p * w;
        Byte value = test_bit(row, cols) ? 1 : 0;
        for (std::size_t i = l >> 6; i < w; ++i) {
            std::uint64_t bits = row[i];
            if (i == l >> 6) bits &= ~(std::uint64_t{1} << (l & 63));
            if (i == rhs_word) bits &= coefficient_mask;
            while (bits != 0) {
                value ^= solution[i * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
                bits &= bits - 1;
            }
        }
        solution[l] = value;
    }

    if (!order.empty()) check_index(max_column, out.size(), "gf2 output column");
    for (std::size_t k = 0; k < order.size(); ++k) out[order[k]] = solution[k];
    return true;
}

}  // namespace tarvex
