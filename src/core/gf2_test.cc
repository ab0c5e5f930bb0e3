#include "core/gf2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
using Order = std::vector<std::size_t>;

constexpr std::size_t kFree = std::numeric_limits<std::size_t>::max();
constexpr Byte kUntouched = 0xAB;

/// n bytes, 1 at the listed columns and 0 elsewhere.
Bytes with_ones(std::size_t n, std::initializer_list<std::size_t> ones) {
    Bytes x(n, 0);
    for (const std::size_t c : ones) x[c] = 1;
    return x;
}

Order identity_order(std::size_t n) {
    Order order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
}

/// Whether x satisfies the first syndrome.size() checks: indices of n or more are ignored,
/// repeated indices toggle, bit 0 of each syndrome byte is the right-hand side.
bool satisfies(const CheckList& checks, const Bytes& x, const Bytes& syndrome) {
    for (std::size_t i = 0; i < syndrome.size(); ++i) {
        unsigned parity = 0;
        for (const Index q : checks[i]) {
            if (q < x.size()) parity ^= x[q] & 1u;
        }
        if (parity != (syndrome[i] & 1u)) return false;
    }
    return true;
}

/// Runs the ordered solver into an out buffer of out_len sentinel bytes. Returns the buffer
/// when the system is consistent; checks that an inconsistent answer leaves it untouched.
std::optional<Bytes> solve_ordered(const CheckList& checks, Count n, const Bytes& syndrome, const Order& order,
                                   const Bytes& preferred, Gf2Workspace& workspace, std::size_t out_len) {
    Bytes out(out_len, kUntouched);
    if (!gf2_solve_in_column_order(checks, n, syndrome, order, preferred, workspace, out)) {
        EXPECT_EQ(out, Bytes(out_len, kUntouched)) << "out written for an inconsistent system";
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> solve_ordered(const CheckList& checks, Count n, const Bytes& syndrome, const Order& order,
                                   const Bytes& preferred) {
    Gf2Workspace workspace;
    return solve_ordered(checks, n, syndrome, order, preferred, workspace, n);
}

TEST(Gf2Solve, WorkedExamplePivotsInIndexOrder) {
    // Rows {0,1 | 1} and {1,2 | 0}: columns 0 and 1 pivot, column 2 is free.
    const CheckList checks{{0, 1}, {1, 2}};
    EXPECT_EQ(gf2_solve(checks, 3, Bytes{1, 0}), Bytes({1, 0, 0}));
}

TEST(Gf2SolveInColumnOrder, WorkedExampleFixesPositionsPivotsAndFreeValues) {
    const CheckList checks{{0, 1}, {1, 2}};
    const Bytes syndrome{1, 0};
    const Order order{2, 1, 0};
    Gf2Workspace workspace;

    Bytes out(3, kUntouched);
    ASSERT_TRUE(gf2_solve_in_column_order(checks, 3, syndrome, order, Bytes{0, 0, 0}, workspace, out));
    EXPECT_EQ(out, Bytes({0, 1, 1}));
    EXPECT_EQ(workspace.column_position, Order({2, 1, 0}));
    // Position 0 pivots on the second row after the swap, position 1 on the other row, which
    // loses its position-1 bit; position 2 is free.
    EXPECT_EQ(workspace.pivot_row, Order({0, 1, kFree}));
    // Row 0 = {0,2 | 1} and row 1 = {1,2 | 1}, right-hand side at bit n = 3.
    EXPECT_EQ(workspace.matrix, std::vector<std::uint64_t>({0b1101, 0b1110}));
    EXPECT_EQ(workspace.solution, Bytes({1, 1, 0}));

    // Preferring 1 for column 0 (the free position) flips both pivots.
    out.assign(3, kUntouched);
    ASSERT_TRUE(gf2_solve_in_column_order(checks, 3, syndrome, order, Bytes{1, 0, 0}, workspace, out));
    EXPECT_EQ(out, Bytes({1, 0, 0}));
    EXPECT_EQ(workspace.solution, Bytes({0, 0, 1}));
}

struct SolveCase {
    std::string name;
    CheckList checks;
    Count n;
    Bytes syndrome;
    std::optional<Bytes> expected;  // the solution with free variables 0, or none when inconsistent
};

void PrintTo(const SolveCase& c, std::ostream* os) { *os << c.name; }

class Gf2EdgeCases : public ::testing::TestWithParam<SolveCase> {};

TEST_P(Gf2EdgeCases, BothSolversAgreeWithTheExpectedAnswer) {
    const SolveCase& c = GetParam();
    EXPECT_EQ(gf2_solve(c.checks, c.n, c.syndrome), c.expected);
    // In index order with nothing preferred the ordered solver gives the same answer.
    const std::size_t n = static_cast<std::size_t>(c.n);
    EXPECT_EQ(solve_ordered(c.checks, c.n, c.syndrome, identity_order(n), Bytes(n, 0)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Gf2, Gf2EdgeCases,
    ::testing::Values(
        // No columns: each row is its right-hand side alone, indices all ignored.
        SolveCase{"n0_all_rhs_clear", {{}, {3}}, 0, {0, 2}, Bytes{}},
        SolveCase{"n0_rhs_set", {{}, {3}}, 0, {0, 1}, std::nullopt},
        // No rows: every column is free.
        SolveCase{"no_checks", {}, 4, {}, Bytes(4, 0)},
        // Repeated indices toggle.
        SolveCase{"repeated_index_cancels_to_0_eq_1", {{5, 5}}, 6, {1}, std::nullopt},
        SolveCase{"repeated_index_cancels_consistent", {{5, 5}, {5}}, 6, {0, 1}, with_ones(6, {5})},
        SolveCase{"triple_index_counts_once", {{2, 2, 2}}, 3, {1}, with_ones(3, {2})},
        // Indices of n or more are ignored but the row's right-hand side still counts; index n
        // in particular must not touch the right-hand-side bit.
        SolveCase{"index_equal_to_n_ignored", {{0, 2}}, 2, {1}, with_ones(2, {0})},
        SolveCase{"only_ignored_indices_keep_rhs", {{7, 9}}, 2, {1}, std::nullopt},
        SolveCase{"index_far_beyond_the_row", {{1, 200, 4000000000u}}, 3, {1}, with_ones(3, {1})},
        // Only bit 0 of a syndrome byte is read.
        SolveCase{"syndrome_byte_2_is_0", {{0}}, 1, {2}, with_ones(1, {})},
        SolveCase{"syndrome_byte_3_is_1", {{0}}, 1, {3}, with_ones(1, {0})},
        SolveCase{"empty_check_byte_2", {{}}, 1, {2}, with_ones(1, {})},
        SolveCase{"empty_check_byte_3", {{}}, 1, {3}, std::nullopt},
        // Right-hand side at bit 63 of word 0 (n = 63) or bit 0 of word 1 (n = 64).
        SolveCase{"n63", {{62}, {0, 62}}, 63, {1, 0}, with_ones(63, {0, 62})},
        SolveCase{"n64", {{62}, {0, 62}}, 64, {1, 0}, with_ones(64, {0, 62})},
        SolveCase{"n63_index_63_is_ignored", {{63}}, 63, {1}, std::nullopt},
        SolveCase{"n64_index_63_is_a_column", {{63}}, 64, {1}, with_ones(64, {63})},
        SolveCase{"n64_pivot_across_words", {{0, 63}, {63}}, 64, {0, 1}, with_ones(64, {0, 63})},
        SolveCase{"n128_three_words", {{127, 64, 3}, {64}, {3}}, 128, {1, 1, 1}, with_ones(128, {3, 64, 127})},
        // Rank below the row count.
        SolveCase{"rank_deficient_consistent", {{0, 1}, {1, 2}, {0, 2}}, 3, {1, 1, 0}, with_ones(3, {1})},
        SolveCase{"rank_deficient_inconsistent", {{0, 1}, {1, 2}, {0, 2}}, 3, {1, 1, 1}, std::nullopt},
        SolveCase{"duplicate_rows_consistent", {{0, 1}, {0, 1}}, 2, {1, 1}, with_ones(2, {0})},
        SolveCase{"duplicate_rows_inconsistent", {{0, 1}, {1, 0}}, 2, {1, 0}, std::nullopt},
        SolveCase{"zero_row_rhs_0", {{0}, {}}, 1, {1, 0}, with_ones(1, {0})},
        SolveCase{"zero_row_rhs_1", {{0}, {}}, 1, {1, 1}, std::nullopt},
        SolveCase{"more_rows_than_columns", {{0}, {1}, {0, 1}}, 2, {1, 0, 1}, with_ones(2, {0})},
        // The pivot of column 0 sits in a later row and must be swapped up.
        SolveCase{"pivot_needs_swap", {{1}, {0, 1}}, 2, {1, 0}, with_ones(2, {0, 1})},
        // Full rank reached before the last columns: they stay free.
        SolveCase{"rank_reaches_m_early", {{0, 3}, {1, 3}}, 4, {1, 1}, with_ones(4, {0, 1})}),
    [](const ::testing::TestParamInfo<SolveCase>& info) { return info.param.name; });

TEST(Gf2Solve, RowCountComesFromChecksAndExtraSyndromeBytesAreIgnored) {
    EXPECT_EQ(gf2_solve(CheckList{{0}}, 1, Bytes{1, 1, 1}), Bytes({1}));
    EXPECT_EQ(gf2_solve(CheckList{{0}}, 1, Bytes{0, 1, 1}), Bytes({0}));
}

TEST(Gf2SolveInColumnOrder, RowCountComesFromSyndromeAndExtraChecksAreIgnored) {
    // The second check would contradict the first; with one syndrome byte it is not a row.
    const CheckList checks{{0}, {0}};
    EXPECT_EQ(solve_ordered(checks, 1, Bytes{1}, Order{0}, Bytes{0}), Bytes({1}));
    EXPECT_EQ(solve_ordered(checks, 1, Bytes{1, 0}, Order{0}, Bytes{0}), std::nullopt);
}

TEST(Gf2SolveInColumnOrder, NoRowsWritesPreferredBitOfEveryOrderedColumn) {
    // Checks are present but the empty syndrome makes zero rows. Bytes of out past the order's
    // columns keep their value.
    const CheckList checks{{0, 1}};
    Gf2Workspace workspace;
    EXPECT_EQ(solve_ordered(checks, 3, Bytes{}, Order{2, 0, 1}, Bytes{3, 2, 1}, workspace, 5),
              Bytes({1, 0, 1, kUntouched, kUntouched}));
}

TEST(Gf2SolveInColumnOrder, NoColumnsWritesNothing) {
    Gf2Workspace workspace;
    EXPECT_EQ(solve_ordered(CheckList{{}, {4}}, 0, Bytes{2, 0}, Order{}, Bytes{}, workspace, 2),
              Bytes({kUntouched, kUntouched}));
    EXPECT_EQ(solve_ordered(CheckList{{}, {4}}, 0, Bytes{0, 1}, Order{}, Bytes{}, workspace, 2), std::nullopt);
}

TEST(Gf2SolveInColumnOrder, FreeColumnsTakeBitZeroOfPreferred) {
    // x0 + x1 = 1 with column 1 first: column 1 pivots, column 0 is free.
    const CheckList checks{{0, 1}};
    const Order order{1, 0};
    EXPECT_EQ(solve_ordered(checks, 2, Bytes{1}, order, Bytes{0, 9}), Bytes({0, 1}));
    EXPECT_EQ(solve_ordered(checks, 2, Bytes{1}, order, Bytes{1, 9}), Bytes({1, 0}));
    EXPECT_EQ(solve_ordered(checks, 2, Bytes{1}, order, Bytes{2, 9}), Bytes({0, 1}));
    EXPECT_EQ(solve_ordered(checks, 2, Bytes{1}, order, Bytes{3, 9}), Bytes({1, 0}));
}

TEST(Gf2Preconditions, Gf2SolveSyndromeShorterThanChecksIsInternalError) {
    const CheckList checks{{0, 1}, {1, 2}};
    EXPECT_THROW(gf2_solve(checks, 3, Bytes{1}), InternalError);
    EXPECT_THROW(gf2_solve(checks, 3, Bytes{}), InternalError);
}

TEST(Gf2Preconditions, OrderedSolverViolationsAreInternalErrorsAndLeaveOutUntouched) {
    // Consistent chain x0+x1 = 1, x1+x2 = 0: in identity order columns 0 and 1 pivot, 2 is free.
    const CheckList chain{{0, 1}, {1, 2}};
    const Bytes syndrome{1, 0};
    const Bytes zeros(3, 0);
    struct Case {
        const char* name;
        CheckList checks;
        Count n;
        Bytes syndrome;
        Order order;
        Bytes preferred;
        std::size_t out_len;
    };
    const Case cases[] = {
        {"checks shorter than syndrome", chain, 3, {1, 0, 1}, {0, 1, 2}, zeros, 3},
        {"order entry equal to n", chain, 3, syndrome, {0, 1, 3}, zeros, 4},
        {"order entry far beyond n", chain, 3, syndrome, {1000, 1, 2}, Bytes(1001, 0), 1001},
        {"order longer than n", chain, 3, syndrome, {0, 1, 2, 2}, zeros, 3},
        {"preferred too short for the free column", chain, 3, syndrome, {0, 1, 2}, {0, 0}, 3},
        {"out too short for an order entry", chain, 3, syndrome, {2, 1, 0}, zeros, 2},
        // Column 2 is left out of the order; position 2 has no column and stays free.
        {"order shorter than n with a free position past it", {{0}, {1}}, 3, {1, 1}, {0, 1}, zeros, 3},
        {"empty order with rows", chain, 3, {0, 0}, {}, zeros, 3},
        {"order shorter than n without rows", {}, 2, {}, {0}, {0, 0}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gf2Workspace workspace;
        Bytes out(c.out_len, kUntouched);
        EXPECT_THROW(gf2_solve_in_column_order(c.checks, c.n, c.syndrome, c.order, c.preferred, workspace, out),
                     InternalError);
        EXPECT_EQ(out, Bytes(c.out_len, kUntouched));
    }
}

/// A random check list of m checks with up to max_len indices each, drawn from [0, index_bound).
CheckList random_checks(std::mt19937_64& rng, std::size_t m, std::size_t max_len, std::size_t index_bound) {
    CheckList checks;
    std::vector<Index> check;
    for (std::size_t i = 0; i < m; ++i) {
        check.resize(rng() % (max_len + 1));
        for (Index& q : check) q = static_cast<Index>(rng() % index_bound);
        checks.add(check);
    }
    return checks;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t len, unsigned bound) {
    Bytes bytes(len);
    for (Byte& b : bytes) b = static_cast<Byte>(rng() % bound);
    return bytes;
}

Order random_permutation(std::mt19937_64& rng, std::size_t n) {
    Order order = identity_order(n);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

TEST(Gf2Random, SmallSystemsMatchBruteForce) {
    // Every solution differs from the answer by a kernel vector, and in reduced form each
    // kernel basis vector has its highest column (highest position for the ordered solver) at
    // a free one. So:
    //  - gf2_solve's answer (free columns 0) is the solution that is smallest as a binary number
    //    with column c worth 2^c;
    //  - the ordered solver's answer (free columns preferred) is the solution minimising
    //    sum over k of (x[order[k]] xor preferred[order[k]]) * 2^k.
    std::mt19937_64 rng(0x6F2A11CEu);
    Gf2Workspace workspace;  // shared by all systems: nothing may carry over between calls
    for (int iter = 0; iter < 4000; ++iter) {
        const std::size_t n = rng() % 11;
        const std::size_t m = rng() % 9;
        const CheckList checks = random_checks(rng, m, 5, n + 3);
        const Bytes syndrome = random_bytes(rng, m, 4);
        const Order order = random_permutation(rng, n);
        const Bytes preferred = random_bytes(rng, n, 4);
        SCOPED_TRACE("iteration " + std::to_string(iter));

        std::vector<std::uint64_t> column_mask(m, 0);
        for (std::size_t i = 0; i < m; ++i) {
            for (const Index q : checks[i]) {
                if (q < n) column_mask[i] ^= std::uint64_t{1} << q;
            }
        }
        std::optional<std::uint64_t> smallest;
        std::optional<std::uint64_t> best_ordered;
        std::uint64_t best_key = 0;
        for (std::uint64_t x = 0; x < (std::uint64_t{1} << n); ++x) {
            bool ok = true;
            for (std::size_t i = 0; i < m && ok; ++i) {
                ok = static_cast<unsigned>(std::popcount(x & column_mask[i]) & 1) == (syndrome[i] & 1u);
            }
            if (!ok) continue;
            if (!smallest) smallest = x;
            std::uint64_t key = 0;
            for (std::size_t k = 0; k < n; ++k) {
                key |= (((x >> order[k]) ^ preferred[order[k]]) & 1u) << k;
            }
            if (!best_ordered || key < best_key) {
                best_ordered = x;
                best_key = key;
            }
        }
        const auto to_bytes = [n](std::uint64_t x) {
            Bytes bytes(n);
            for (std::size_t c = 0; c < n; ++c) bytes[c] = static_cast<Byte>((x >> c) & 1u);
            return bytes;
        };

        const std::optional<Bytes> plain = gf2_solve(checks, n, syndrome);
        ASSERT_EQ(plain.has_value(), smallest.has_value());
        if (plain) {
            EXPECT_EQ(*plain, to_bytes(*smallest));
        }

        const std::optional<Bytes> ordered = solve_ordered(checks, n, syndrome, order, preferred, workspace, n);
        ASSERT_EQ(ordered.has_value(), best_ordered.has_value());
        if (ordered) {
            EXPECT_EQ(*ordered, to_bytes(*best_ordered));
        }
    }
}

TEST(Gf2Random, LargeSystemsAcrossWordsSolveAndDetectContradictions) {
    std::mt19937_64 rng(0x5EED0120u);
    Gf2Workspace workspace;
    for (int iter = 0; iter < 300; ++iter) {
        const std::size_t n = rng() % 200;
        const std::size_t m = rng() % 150;
        SCOPED_TRACE("iteration " + std::to_string(iter) + " n=" + std::to_string(n) + " m=" + std::to_string(m));
        CheckList checks = random_checks(rng, m, 8, n + 5);
        const Bytes planted = random_bytes(rng, n, 2);
        Bytes syndrome(m);
        for (std::size_t i = 0; i < m; ++i) {
            unsigned parity = 0;
            for (const Index q : checks[i]) {
                if (q < n) parity ^= planted[q];
            }
            syndrome[i] = static_cast<Byte>(parity | (rng() % 2 ? 2u : 0u));  // high bits are noise
        }

        const std::optional<Bytes> plain = gf2_solve(checks, n, syndrome);
        ASSERT_TRUE(plain.has_value());
        EXPECT_TRUE(satisfies(checks, *plain, syndrome));

        // Index order with nothing preferred is the same elimination as gf2_solve.
        EXPECT_EQ(solve_ordered(checks, n, syndrome, identity_order(n), Bytes(n, 0), workspace, n), plain);

        // A solution is fixed by its free values, so preferring the planted solution returns it
        // whatever the order.
        Bytes preferred = planted;
        for (Byte& b : preferred) b |= static_cast<Byte>(rng() % 2 ? 2u : 0u);
        EXPECT_EQ(solve_ordered(checks, n, syndrome, random_permutation(rng, n), preferred, workspace, n), planted);

        // Append the sum of two rows with the opposite right-hand side: 0 = 1 after elimination.
        std::vector<Index> contradiction;
        Byte rhs = 1;
        if (m > 0) {
            const std::size_t a = rng() % m;
            const std::size_t b = rng() % m;
            contradiction.assign(checks[a].begin(), checks[a].end());
            contradiction.insert(contradiction.end(), checks[b].begin(), checks[b].end());
            rhs = static_cast<Byte>((syndrome[a] ^ syndrome[b] ^ 1u) & 1u);
        }
        checks.add(contradiction);
        Bytes bad_syndrome = syndrome;
        bad_syndrome.push_back(rhs);
        EXPECT_EQ(gf2_solve(checks, n, bad_syndrome), std::nullopt);
        EXPECT_EQ(solve_ordered(checks, n, bad_syndrome, random_permutation(rng, n), preferred, workspace, n),
                  std::nullopt);
    }
}

TEST(Gf2SolveInColumnOrder, GrownWorkspaceIsReusedWithoutReallocation) {
    std::mt19937_64 rng(77);
    const auto planted_system = [&rng](std::size_t n, std::size_t m) {
        CheckList checks = random_checks(rng, m, 6, n);
        const Bytes x = random_bytes(rng, n, 2);
        Bytes syndrome(m, 0);
        for (std::size_t i = 0; i < m; ++i) {
            for (const Index q : checks[i]) syndrome[i] ^= x[q];
        }
        return std::make_tuple(checks, syndrome, x);
    };
    const auto [big_checks, big_syndrome, big_x] = planted_system(190, 120);
    const auto [small_checks, small_syndrome, small_x] = planted_system(40, 70);

    Gf2Workspace workspace;
    EXPECT_EQ(solve_ordered(big_checks, 190, big_syndrome, random_permutation(rng, 190), big_x, workspace, 190), big_x);
    const std::uint64_t* matrix = workspace.matrix.data();
    const std::size_t* position = workspace.column_position.data();
    const std::size_t* pivot = workspace.pivot_row.data();
    const Byte* solution = workspace.solution.data();

    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(solve_ordered(small_checks, 40, small_syndrome, random_permutation(rng, 40), small_x, workspace, 40),
                  small_x);
        EXPECT_EQ(solve_ordered(big_checks, 190, big_syndrome, random_permutation(rng, 190), big_x, workspace, 190),
                  big_x);
        EXPECT_EQ(workspace.matrix.data(), matrix);
        EXPECT_EQ(workspace.column_position.data(), position);
        EXPECT_EQ(workspace.pivot_row.data(), pivot);
        EXPECT_EQ(workspace.solution.data(), solution);
    }
}

}  // namespace
}  // namespace tarvex
