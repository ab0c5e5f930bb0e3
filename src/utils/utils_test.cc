/*
 * Exercises the module utilities with parameterized gtest tables and randomised comparisons
 * against independent oracles. The generator tables list exact check lists for small sizes and,
 * separately, the exact refusal text for bad arguments and for sizes at the 2^32 index limit.
 * Matrix, edge, distance and detector tables pin down empty, zero-width, repeated and out-of-range
 * inputs. reference_distance and a bitwise definition serve as oracles over thousands of seeded
 * random inputs. Limit tests run huge widths and distances to show that nothing is sized by n and
 * that 64-bit products do not wrap.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using Checks = std::vector<std::vector<Index>>;
using Rows = std::vector<std::vector<Byte>>;

// ---------------------------------------------------------------------------
// Generators: worked examples

struct GeneratorCase {
    // Used by the instantiation's name generator as the test name suffix, so each entry needs a
    // unique name made only of letters, digits and underscores.
    std::string name;
    // The generator runs only inside the test body, so a refusal shows up as a failed ASSERT
    // carrying the error text rather than as a failure while the suite is being instantiated.
    std::function<Result<GeneratedCode>()> generate;
    Checks checks;
    std::uint64_t n_qubits;
};

class GeneratorExamples : public ::testing::TestWithParam<GeneratorCase> {};

TEST_P(GeneratorExamples, ProducesListedChecks) {
    const auto& tc = GetParam();
    auto result = tc.generate();
    // Stops the case on a refusal and prints the message before value() is touched.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().checks, tc.checks);
    EXPECT_EQ(result.value().n_qubits, tc.n_qubits);
}

// At d = 2 the periodic grid wraps so tightly that every plaquette covers all four qubits. The
// second half, listed from the opposite corners, then comes out in exactly the order of the first,
// which is why the d = 2 surface, toy and space-time cases expect this list concatenated with
// itself.
const Checks kSurface2 = {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}};

// Takes the first list by value, so the caller's list is unchanged and the result is a fresh copy
// with b appended.
Checks concat(Checks a, const Checks& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Adds the same offset to every index; used to build copy t of the space-time layout, whose
// indices are shifted by t·d·d.
Checks shifted(Checks a, Index by) {
    for (auto& check : a) {
        for (auto& q : check) q += by;
    }
    return a;
}

// Sizes 0 and 1 are accepted: ring d = 0 gives no checks and no qubits, ring d = 1 gives the
// self-pair [0, 0] because (0 + 1) mod 1 = 0, and repetition d = 1 has one qubit and no checks.
// Toy d = 1 is accepted although surface d = 1 is refused. Worked example for biconnected (4, 2):
// c = 1 gives {1, 4 mod 4} = {0, 1}, and c = 3 gives {3, 6 mod 4} = {2, 3}. For (6, 3) the residue
// 6 mod 6 = 0 repeats 0 and is removed.
INSTANTIATE_TEST_SUITE_P(
    Utils, GeneratorExamples,
    ::testing::Values(
        GeneratorCase{"ring_d0", [] { return generate_ring_code_checks(0); }, {}, 0},
        GeneratorCase{"ring_d1", [] { return generate_ring_code_checks(1); }, {{0, 0}}, 1},
        GeneratorCase{"ring_d2", [] { return generate_ring_code_checks(2); }, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, 4},
        GeneratorCase{"surface_d2", [] { return generate_surface_code_checks(2); }, concat(kSurface2, kSurface2), 4},
        GeneratorCase{"toy_d0", [] { return generate_toy_code_checks(0); }, {}, 0},
        GeneratorCase{"toy_d1", [] { return generate_toy_code_checks(1); }, {{0, 0, 0, 0}, {0, 0, 0, 0}}, 1},
        GeneratorCase{"toy_d2", [] { return generate_toy_code_checks(2); }, concat(kSurface2, kSurface2), 4},
        GeneratorCase{"repetition_d0", [] { return generate_repetition_code_checks(0); }, {}, 0},
        GeneratorCase{"repetition_d1", [] { return generate_repetition_code_checks(1); }, {}, 1},
        GeneratorCase{"repetition_d2", [] { return generate_repetition_code_checks(2); }, {{0, 1}}, 2},
        GeneratorCase{"repetition_d4", [] { return generate_repetition_code_checks(4); }, {{0, 1}, {1, 2}, {2, 3}}, 4},
        GeneratorCase{"space_time_2_1", [] { return generate_space_time_surface_code_checks(2, 1); },
                      concat(kSurface2, kSurface2), 4},
        GeneratorCase{"space_time_2_2", [] { return generate_space_time_surface_code_checks(2, 2); },
                      concat(concat(kSurface2, kSurface2), shifted(concat(kSurface2, kSurface2), 4)), 8},
        GeneratorCase{"color_d3", [] { return generate_triangular_color_code_4_8_8_checks(3); }, {{0, 1, 2, 4}}, 6},
        GeneratorCase{"color_d5",
                      [] { return generate_triangular_color_code_4_8_8_checks(5); },
                      {{0, 1, 2, 4}, {1, 3, 4, 7}, {2, 4, 5, 8}, {3, 6, 7, 11}, {4, 7, 8, 12}, {5, 8, 9, 13}},
                      15},
        GeneratorCase{"biconnected_4_2",
                      [] { return generate_biconnected_qldpc_checks(4, 2); },
                      {{0, 3}, {0, 1}, {1, 2}, {2, 3}},
                      4},
        GeneratorCase{"biconnected_6_3",
                      [] { return generate_biconnected_qldpc_checks(6, 3); },
                      {{0, 3}, {1, 4}, {2, 5}, {0, 3}, {1, 4}, {2, 5}},
                      6},
        // degree beyond the period of (c + 3j) mod n: every residue once, sorted.
        GeneratorCase{"biconnected_4_9", [] { return generate_biconnected_qldpc_checks(4, 9); },
                      Checks(4, std::vector<Index>{0, 1, 2, 3}), 4}),
    [](const auto& info) { return info.param.name; });

// At d = 3, check i of the first half starts at qubit i and adds its right, lower and lower-right
// neighbours with wrap-around, so check 2 is {2, 0, 5, 3}. Check 9 + i lists qubit i with its
// left, upper and upper-left neighbours, so check 9 is {0, 2, 6, 8}.
TEST(SurfaceCodeChecks, Distance3StartsOfBothHalves) {
    auto result = generate_surface_code_checks(3);
    ASSERT_TRUE(result.ok());
    const auto& checks = result.value().checks;
    ASSERT_EQ(checks.size(), 18u);
    EXPECT_EQ(result.value().n_qubits, 9u);
    const Checks first = {{0, 1, 3, 4}, {1, 2, 4, 5}, {2, 0, 5, 3}, {3, 4, 6, 7}};
    const Checks second = {{0, 2, 6, 8}, {1, 0, 7, 6}, {2, 1, 8, 7}, {3, 5, 0, 2}};
    EXPECT_EQ(Checks(checks.begin(), checks.begin() + 4), first);
    EXPECT_EQ(Checks(checks.begin() + 9, checks.begin() + 13), second);
}

// Both halves list the same plaquettes; the toy code is the first half twice; the
// space-time code is shifted copies of the surface code. Checked on several distances.
TEST(SurfaceCodeChecks, HalvesAreTheSamePlaquettesAndRelatedFamiliesAgree) {
    // Sorts inside each check and then sorts the checks, so comparing two halves ignores corner
    // order and check order but still counts a repeated plaquette twice.
    auto as_sets = [](Checks c) {
        for (auto& check : c) std::sort(check.begin(), check.end());
        std::sort(c.begin(), c.end());
        return c;
    };
    // The range covers both even and odd distances, starting at the smallest distance the surface
    // generator accepts.
    for (std::uint32_t d = 2; d <= 7; ++d) {
        SCOPED_TRACE("d=" + std::to_string(d));
        auto surface = generate_surface_code_checks(d);
        ASSERT_TRUE(surface.ok());
        const auto& checks = surface.value().checks;
        // d·d is both the number of checks in each half and the qubit count.
        const std::size_t half = std::size_t{d} * d;
        ASSERT_EQ(checks.size(), 2 * half);
        const Checks first(checks.begin(), checks.begin() + half);
        const Checks second(checks.begin() + half, checks.end());
        EXPECT_EQ(as_sets(first), as_sets(second));
        for (const auto& check : checks) {
            ASSERT_EQ(check.size(), 4u);
            for (Index q : check) EXPECT_LT(q, half);
        }
        // Every qubit lies in exactly four plaquettes of each half.
        std::vector<int> seen(half, 0);
        // Only the first half is counted. Each qubit is a corner of its own plaquette and of those
        // of its left, upper and upper-left neighbours, so every entry of seen should reach 4.
        for (const auto& check : first) {
            for (Index q : check) ++seen[q];
        }
        // The number of entries equal to 4 matches half only when no qubit is seen more or fewer
        // than four times.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 4), static_cast<long>(half));

        // The toy layout reuses the first half of the surface code for both its halves, with the
        // same d·d qubit count.
        auto toy = generate_toy_code_checks(d);
        ASSERT_TRUE(toy.ok());
        EXPECT_EQ(toy.value().checks, concat(first, first));
        EXPECT_EQ(toy.value().n_qubits, half);

        // Each of the three rounds holds the whole surface list (both halves), with round t
        // shifted by t·d·d, so 3·d·d qubits in all.
        auto space_time = generate_space_time_surface_code_checks(d, 3);
        ASSERT_TRUE(space_time.ok());
        EXPECT_EQ(space_time.value().n_qubits, 3 * half);
        Checks expected = checks;
        expected = concat(expected, shifted(checks, static_cast<Index>(half)));
        expected = concat(expected, shifted(checks, static_cast<Index>(2 * half)));
        EXPECT_EQ(space_time.value().checks, expected);
    }
}

// Brute-force oracle over the whole j range, also for degrees well past the period of
// (c + 3j) mod n, both for n divisible by 3 and not.
TEST(BiconnectedQldpcChecks, MatchesBruteForce) {
    // n runs over multiples of 3 (6, 9, 12), where c + 3j only reaches the n/3 residues congruent
    // to c mod 3. It also runs over other values, where every residue is reached. Degrees 12 and
    // 40 go past both periods.
    for (std::uint32_t n = 4; n <= 13; ++n) {
        for (std::uint32_t degree : {2u, 3u, 4u, 5u, 7u, 12u, 40u}) {
            SCOPED_TRACE("n=" + std::to_string(n) + " degree=" + std::to_string(degree));
            auto result = generate_biconnected_qldpc_checks(n, degree);
            ASSERT_TRUE(result.ok());
            ASSERT_EQ(result.value().n_qubits, n);
            ASSERT_EQ(result.value().checks.size(), n);
            for (std::uint32_t c = 0; c < n; ++c) {
                // A membership table followed by an ascending scan yields the sorted distinct
                // residues without depending on how the generator orders or removes repeats.
                std::vector<bool> member(n, false);
                for (std::uint32_t j = 0; j < degree; ++j) member[(c + 3 * j) % n] = true;
                std::vector<Index> expected;
                for (Index q = 0; q < n; ++q) {
                    if (member[q]) expected.push_back(q);
                }
                EXPECT_EQ(result.value().checks[c], expected) << "check " << c;
                // At least two distinct members always exist: j = 0 gives c and j = 1 gives c + 3,
                // and 3 mod n is nonzero for every n >= 4.
                EXPECT_GE(expected.size(), 2u);
            }
        }
    }
}

// A degree near 2^32 would wrap c + 3j in 32-bit arithmetic (and take 2^32 steps per check);
// the check is still every residue reachable from c.
TEST(BiconnectedQldpcChecks, HugeDegreeDoesNotWrap) {
    // With n = 9 the step 3 stays in the residue class of c mod 3. Checks 0, 3 and 6 therefore all
    // equal {0, 3, 6}, and the list repeats with period three.
    auto result = generate_biconnected_qldpc_checks(9, 0xFFFFFFFFu);
    ASSERT_TRUE(result.ok());
    const Checks expected = {{0, 3, 6}, {1, 4, 7}, {2, 5, 8}, {0, 3, 6}, {1, 4, 7},
                             {2, 5, 8}, {0, 3, 6}, {1, 4, 7}, {2, 5, 8}};
    EXPECT_EQ(result.value().checks, expected);
}

// ---------------------------------------------------------------------------
// Generators: refusals (argument checks first, then the 2^32 index limit)

struct RefusalCase {
    std::string name;
    std::function<Result<GeneratedCode>()> generate;
    // Compared as an exact string, so any change to a generator's wording has to be made here too.
    std::string message;
};

class GeneratorRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GeneratorRefusals, ReturnsMessage) {
    const auto& tc = GetParam();
    auto result = tc.generate();
    // A success here fails the case before error() is read.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), tc.message);
}

const std::string kSurfaceMsg = "distance must be >= 2";
// The space-time generator gives this one message whether the distance is too small or rounds is
// 0, so the two conditions cannot be told apart from the text.
const std::string kSpaceTimeMsg = "distance must be >= 2 and rounds must be > 0";
const std::string kColorMsg = "distance must be odd and >= 3 for triangular color code";
const std::string kBiconnectedMsg = "n_qubits must be >= 4 and degree must be >= 2";

// The limit cases are refused when the product reaches 2^32, not only when it passes it. For
// example, 2 * 2 * 2^30 equals 2^32 exactly, and 65535^2 * 2 = 8589672450. color_huge_even shows
// the parity check running first: 92682 * 92683 / 2 = 4295022903 is already past 2^32, yet the
// message is the odd-distance one.
INSTANTIATE_TEST_SUITE_P(
    Utils, GeneratorRefusals,
    ::testing::Values(
        RefusalCase{"surface_d0", [] { return generate_surface_code_checks(0); }, kSurfaceMsg},
        RefusalCase{"surface_d1", [] { return generate_surface_code_checks(1); }, kSurfaceMsg},
        RefusalCase{"space_time_d2_r0", [] { return generate_space_time_surface_code_checks(2, 0); }, kSpaceTimeMsg},
        RefusalCase{"space_time_d1_r1", [] { return generate_space_time_surface_code_checks(1, 1); }, kSpaceTimeMsg},
        // Argument checks come before the size check.
        RefusalCase{"space_time_huge_d_r0", [] { return generate_space_time_surface_code_checks(70000, 0); },
                    kSpaceTimeMsg},
        RefusalCase{"color_d1", [] { return generate_triangular_color_code_4_8_8_checks(1); }, kColorMsg},
        RefusalCase{"color_d4", [] { return generate_triangular_color_code_4_8_8_checks(4); }, kColorMsg},
        RefusalCase{"color_d0", [] { return generate_triangular_color_code_4_8_8_checks(0); }, kColorMsg},
        RefusalCase{"color_huge_even", [] { return generate_triangular_color_code_4_8_8_checks(92682); }, kColorMsg},
        RefusalCase{"biconnected_3_2", [] { return generate_biconnected_qldpc_checks(3, 2); }, kBiconnectedMsg},
        RefusalCase{"biconnected_4_1", [] { return generate_biconnected_qldpc_checks(4, 1); }, kBiconnectedMsg},
        // 2^32 index limit: 65536^2 = 2^32 exactly, which would wrap to 0 in 32 bits.
        RefusalCase{"ring_65536", [] { return generate_ring_code_checks(65536); },
                    "distance 65536 too large: distance * distance must be < 4294967296"},
        RefusalCase{"ring_max", [] { return generate_ring_code_checks(0xFFFFFFFFu); },
                    "distance 4294967295 too large: distance * distance must be < 4294967296"},
        RefusalCase{"surface_65536", [] { return generate_surface_code_checks(65536); },
                    "distance 65536 too large: distance * distance must be < 4294967296"},
        RefusalCase{"toy_65536", [] { return generate_toy_code_checks(65536); },
                    "distance 65536 too large: distance * distance must be < 4294967296"},
        RefusalCase{"toy_max", [] { return generate_toy_code_checks(0xFFFFFFFFu); },
                    "distance 4294967295 too large: distance * distance must be < 4294967296"},
        RefusalCase{"space_time_rounds_exact", [] { return generate_space_time_surface_code_checks(2, 1u << 30); },
                    "distance 2 and rounds 1073741824 too large: distance * distance * rounds must be < 4294967296"},
        RefusalCase{"space_time_distance", [] { return generate_space_time_surface_code_checks(65536, 1); },
                    "distance 65536 and rounds 1 too large: distance * distance * rounds must be < 4294967296"},
        RefusalCase{"space_time_product", [] { return generate_space_time_surface_code_checks(65535, 2); },
                    "distance 65535 and rounds 2 too large: distance * distance * rounds must be < 4294967296"},
        RefusalCase{"space_time_max", [] { return generate_space_time_surface_code_checks(0xFFFFFFFFu, 0xFFFFFFFFu); },
                    "distance 4294967295 and rounds 4294967295 too large: distance * distance * rounds must be < "
                    "4294967296"},
        // 92683 * 92684 / 2 = 4295022986 >= 2^32; 92681 would be the largest accepted odd distance.
        RefusalCase{"color_92683", [] { return generate_triangular_color_code_4_8_8_checks(92683); },
                    "distance 92683 too large: distance * (distance + 1) / 2 must be < 4294967296"},
        RefusalCase{"color_max", [] { return generate_triangular_color_code_4_8_8_checks(0xFFFFFFFFu); },
                    "distance 4294967295 too large: distance * (distance + 1) / 2 must be < 4294967296"}),
    [](const auto& info) { return info.param.name; });

// Sizes well inside the limit still produce correct, in-range indices (64-bit arithmetic
// must not disturb ordinary sizes).
TEST(GeneratorLimits, LargeButValidSizes) {
    // 300 * 300 = 90000 checks. The last check wraps back to qubit 0 because (89999 + 1) mod 90000
    // = 0.
    auto ring = generate_ring_code_checks(300);
    ASSERT_TRUE(ring.ok());
    ASSERT_EQ(ring.value().checks.size(), 90000u);
    EXPECT_EQ(ring.value().checks.back(), (std::vector<Index>{89999, 0}));

    // For d = 301 the layout has 301 * 302 / 2 = 45451 qubits and T(299) = 44850 checks.
    auto color = generate_triangular_color_code_4_8_8_checks(301);
    ASSERT_TRUE(color.ok());
    EXPECT_EQ(color.value().n_qubits, 301u * 302u / 2u);
    EXPECT_EQ(color.value().checks.size(), 299u * 300u / 2u);
    Index largest = 0;
    for (const auto& check : color.value().checks)
        largest = std::max(largest, *std::max_element(check.begin(), check.end()));
    // The largest index used is two below the qubit count, as in the d = 5 example, where 15
    // qubits have 13 as the largest index.
    EXPECT_EQ(largest, 301u * 302u / 2u - 2u);

    auto space_time = generate_space_time_surface_code_checks(2, 1000);
    ASSERT_TRUE(space_time.ok());
    EXPECT_EQ(space_time.value().n_qubits, 4000u);
    // The final check is the last check of the second half of copy 999: {3, 2, 1, 0} from the d =
    // 2 layout, shifted by 999 * 4 = 3996.
    EXPECT_EQ(space_time.value().checks.back(), (std::vector<Index>{3999, 3998, 3997, 3996}));
}

// ---------------------------------------------------------------------------
// Parity-check matrix

struct MatrixCase {
    std::string name;
    CheckList checks;
    std::optional<std::uint64_t> n_qubits;
    std::uint64_t rows, cols;
    // Row-major expected entries, rows * cols bytes long.
    std::vector<Byte> data;
};

class ParityCheckMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(ParityCheckMatrix, Builds) {
    const auto& tc = GetParam();
    DenseMatrix h = parity_check_matrix(tc.checks, tc.n_qubits);
    EXPECT_EQ(h.rows, tc.rows);
    EXPECT_EQ(h.cols, tc.cols);
    EXPECT_EQ(h.data, tc.data);
}

// In example the width is 1 + 2 = 3, giving the rows 1 0 1 and 0 1 0. With a given width of 0,
// every index is skipped and the matrix has two rows of no columns. index_past_width_skipped drops
// 5 and 7 because they are at least 3. zero_rows_huge_width still reports 2^40 columns, but 0 *
// 2^40 needs no storage, so it must not fail.
INSTANTIATE_TEST_SUITE_P(
    Utils, ParityCheckMatrix,
    ::testing::Values(MatrixCase{"example", {{0, 2}, {1}}, std::nullopt, 2, 3, {1, 0, 1, 0, 1, 0}},
                      MatrixCase{"example_width_2", {{0, 2}, {1}}, 2, 2, 2, {1, 0, 0, 1}},
                      MatrixCase{"empty_list", {}, std::nullopt, 0, 1, {}},
                      MatrixCase{"empty_checks", {{}, {}}, std::nullopt, 2, 1, {0, 0}},
                      MatrixCase{"width_0", {{0, 1}, {2}}, 0, 2, 0, {}},
                      MatrixCase{"repeated_index_sets", {{1, 1, 1}, {0, 0}}, std::nullopt, 2, 2, {0, 1, 1, 0}},
                      MatrixCase{"index_past_width_skipped", {{0, 5}, {7}, {}}, 3, 3, 3, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
                      MatrixCase{"wider_than_indices", {{1}}, 4, 1, 4, {0, 1, 0, 0}},
                      MatrixCase{"empty_list_given_width", {}, 5, 0, 5, {}},
                      MatrixCase{"zero_rows_huge_width", {}, std::uint64_t{1} << 40, 0, std::uint64_t{1} << 40, {}}),
    [](const auto& info) { return info.param.name; });

TEST(ParityCheckMatrixLimits, WidthWhoseSizeWrapsIsAnAllocationFailure) {
    // 2 * 2^63 wraps to 0; 1 * 2^63 exceeds any vector; neither may return a short buffer.
    EXPECT_THROW(parity_check_matrix(CheckList{{0}, {1}}, std::uint64_t{1} << 63), std::bad_alloc);
    EXPECT_THROW(parity_check_matrix(CheckList{{0}}, std::uint64_t{1} << 63), std::bad_alloc);
    // This product also wraps: 3 * (2^64 - 1) is 2^64 - 3 modulo 2^64, a different but still
    // impossible size. Each of the three cases has to surface as std::bad_alloc rather than as a
    // matrix whose data is shorter than rows * cols.
    EXPECT_THROW(parity_check_matrix(CheckList{{0}, {1}, {2}}, ~std::uint64_t{0}), std::bad_alloc);
}

// ---------------------------------------------------------------------------
// Check-to-edges

TEST(CheckToEdges, ChainsConsecutiveIndices) {
    using Edges = std::vector<std::pair<Index, Index>>;
    EXPECT_EQ(check_to_edges(CheckList{{0, 1, 2}, {3}}), (Edges{{0, 1}, {1, 2}}));
    EXPECT_EQ(check_to_edges(CheckList{}), Edges{});
    // Checks with fewer than two indices add no edges. Order and repeats are kept as given, so [4,
    // 4] gives the self edge (4, 4), and [9, 2, 7, 2] gives three edges in list order with 2
    // appearing twice.
    EXPECT_EQ(check_to_edges(CheckList{{}, {5}, {4, 4}, {9, 2, 7, 2}}), (Edges{{4, 4}, {9, 2}, {2, 7}, {7, 2}}));
}

// ---------------------------------------------------------------------------
// Distance estimate

struct DistanceCase {
    std::string name;
    CheckList checks;
    std::optional<std::uint64_t> n_qubits;
    // The value estimate_distance must return exactly, not a bound.
    std::uint64_t expected;
};

class EstimateDistance : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(EstimateDistance, Estimates) {
    const auto& tc = GetParam();
    EXPECT_EQ(estimate_distance(tc.checks, tc.n_qubits), tc.expected);
}

// Turns a generator's checks into a CheckList for use as table data. It is only called with
// arguments the generators accept.
CheckList generated(Result<GeneratedCode> r) { return CheckList::from_nested(r.take().checks); }

// Worked examples. chain_of_5 has four pairs with no qubit of degree 3 and n = 4 + 1, so it
// returns 5. ring_3 has nine pairs but n = 9 is not m + 1, and 2m >= n, so ceil(sqrt(9)) = 3.
// single_pair has m = 1, which skips both the chain and gap rules, giving ceil(sqrt(2)) = 2. In
// gap_2_count_3, qubits 0, 1 and 2 each sit in two checks two apart, three votes, so 2. In
// gap_1_count_1, qubit 2 gives a single gap-1 vote, too few, so 1.
INSTANTIATE_TEST_SUITE_P(
    Utils, EstimateDistance,
    ::testing::Values(
        DistanceCase{"no_checks", {}, std::nullopt, 0}, DistanceCase{"no_checks_given_width", {}, 10, 0},
        DistanceCase{"width_0", {{0, 1}}, 0, 0},
        DistanceCase{"chain_of_5", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, std::nullopt, 5},
        DistanceCase{"repetition_7", generated(generate_repetition_code_checks(7)), std::nullopt, 7},
        // Chain rule needs n = m + 1: the same chain with a wider given width falls through,
        // to the square root at n = 8 (2m = n) and to the gap rule at n = 9 (gap 1, three votes).
        DistanceCase{"chain_given_wider_sqrt", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 8, 3},
        DistanceCase{"chain_given_wider_gap", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 9, 1},
        DistanceCase{"ring_3", generated(generate_ring_code_checks(3)), std::nullopt, 3},
        DistanceCase{"surface_3", generated(generate_surface_code_checks(3)), std::nullopt, 3},
        DistanceCase{"single_pair", {{0, 1}}, std::nullopt, 2},
        DistanceCase{"single_nine", {{0, 1, 2, 3, 4, 5, 6, 7, 8}}, std::nullopt, 3},
        DistanceCase{"gap_2_count_3", {{0, 2, 6}, {1, 7}, {0, 2, 8}, {1, 9}}, std::nullopt, 2},
        DistanceCase{"gap_1_count_1", {{0, 1, 2}, {2, 3, 4}}, 10, 1},
        DistanceCase{"identical_pairs", {{0, 1}, {0, 1}}, std::nullopt, 2},
        // A star of pairs has a degree-3 qubit: not a chain, sqrt(4) = 2 instead of 4.
        DistanceCase{"star", {{0, 1}, {0, 2}, {0, 3}}, std::nullopt, 2},
        // Degrees count only indices below n: qubit 9 is ignored, so this is a chain of width 4.
        DistanceCase{"chain_degree_skips_past_width", {{0, 9}, {1, 9}, {2, 9}}, 4, 4},
        // A repeated index in a pair adds 2 to its degree, still below 3.
        DistanceCase{"chain_with_repeated_index", {{0, 0}, {1, 2}}, std::nullopt, 3},
        // Gap rule counts qubits at or above a given n: 100, 101, 102 vote gap 2 three times.
        DistanceCase{"gap_from_indices_past_width", {{100, 102}, {101}, {100, 102}, {101}}, 10, 2},
        // A qubit twice in one check and nowhere else has collection [i, i]: no gap 0.
        DistanceCase{"self_repeat_adds_no_gap", {{5, 5}, {6, 6, 20}, {7, 7}, {0, 1}}, std::nullopt, 1},
        // Repeated in one check and once in another: three entries, no vote (not deduplicated).
        DistanceCase{"three_entries_no_vote", {{0, 0}, {1, 1}, {0, 2, 2}, {1}, {2, 30}}, std::nullopt, 1},
        // Gap 3 with four votes beats gap 2 with three.
        DistanceCase{
            "most_votes_wins", {{0, 10}, {1, 11}, {0, 2, 12}, {1, 10, 13}, {2, 11}, {12}, {13, 50}}, std::nullopt, 3},
        // Tie between gap 2 and gap 3 (three votes each): the smallest tied gap.
        DistanceCase{"tie_smallest_gap", {{0, 3}, {1, 4}, {0, 2, 5}, {1, 3}, {2, 4}, {5, 20}}, std::nullopt, 2},
        // The same tie with the gap-3 qubits listed first and given the smaller labels.
        DistanceCase{
            "tie_smallest_gap_relabelled", {{0, 3}, {1, 4}, {2, 5, 3}, {0, 4}, {1, 5}, {2, 20}}, std::nullopt, 2},
        // Gaps 4 and 5 tie with three votes each; gap 1 has one vote: 4 wins.
        DistanceCase{
            "tie_above_smallest_gap", {{0, 3}, {1, 4}, {2, 5}, {6}, {0, 6}, {1, 3}, {2, 4}, {5, 40}}, std::nullopt, 4}),
    [](const auto& info) { return info.param.name; });

// Straightforward implementation of the rules with a map of per-qubit collections and a map
// of gap counts, as an independent oracle.
std::uint64_t reference_distance(const Checks& checks, std::optional<std::uint64_t> n_qubits) {
    const std::uint64_t m = checks.size();
    // No checks means 0 even when a width is given.
    if (m == 0) return 0;
    std::uint64_t n = 0;
    if (n_qubits) {
        n = *n_qubits;
        // A given width of 0 means 0, whatever the checks hold.
        if (n == 0) return 0;
    } else {
        Index largest = 0;
        for (const auto& c : checks) {
            for (Index q : c) largest = std::max(largest, q);
        }
        // Widened to 64 bits before adding 1, so a largest index of 2^32 - 1 gives n = 2^32 rather
        // than wrapping to 0.
        n = std::uint64_t{largest} + 1;
    }
    // The chain rule needs at least two checks, and every check must have exactly two entries; a
    // repeated index such as [0, 0] still counts as two entries.
    bool chain = m >= 2;
    for (const auto& c : checks) chain = chain && c.size() == 2;
    if (chain) {
        std::map<Index, int> degree;
        for (const auto& c : checks) {
            for (Index q : c) {
                // Only indices below n add to a degree. A qubit repeated inside one pair adds 2.
                if (q < n) ++degree[q];
            }
        }
        int largest = 0;
        for (auto [q, d] : degree) largest = std::max(largest, d);
        // The chain rule answers only when no qubit has degree 3 or more and n is exactly m + 1;
        // otherwise control falls through to the gap rule or the square root.
        if (largest < 3 && n == m + 1) return n;
    }
    // The gap rule applies only to sparse inputs: at least two checks and fewer than n / 2 of
    // them. Once it applies it always answers, returning 1 when no gap has enough votes.
    if (m >= 2 && 2 * m < n) {
        std::map<Index, std::vector<std::uint64_t>> where;
        for (std::uint64_t i = 0; i < m; ++i) {
            // Records the check number of every occurrence, including repeats within a check and
            // indices at or above n, none of which are filtered here.
            for (Index q : checks[i]) where[q].push_back(i);
        }
        std::map<std::uint64_t, int> votes;
        for (const auto& [q, list] : where) {
            // Votes come only from qubits with exactly two occurrences in two different checks.
            // Check numbers are pushed in increasing order, so the difference is positive.
            if (list.size() == 2 && list[0] != list[1]) ++votes[list[1] - list[0]];
        }
        std::uint64_t best = 0;
        int best_votes = 0;
        for (auto [gap, count] : votes) {  // ascending gaps: ties keep the smallest
            if (count > best_votes) {
                best = gap;
                best_votes = count;
            }
        }
        // A gap must have more than two votes to win; three is the smallest winning count.
        return best_votes > 2 ? best : 1;
    }
    // Used when neither rule answers. For n = 8 this gives ceil(2.83) = 3.
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(n)))));
}

// A fixed seed keeps the 3000 trials reproducible. Up to eight checks with indices below 2..31,
// one trial in three all pairs to reach the chain rule, and one in three with a given width in
// 0..39, which is often below the indices used.
TEST(EstimateDistanceRandom, MatchesReference) {
    std::mt19937_64 rng(20240611);
    for (int trial = 0; trial < 3000; ++trial) {
        const int m = static_cast<int>(rng() % 9);
        const Index range = static_cast<Index>(2 + rng() % 30);
        const bool pairs_only = rng() % 3 == 0;
        Checks checks(m);
        for (auto& c : checks) {
            const int len = pairs_only ? 2 : static_cast<int>(rng() % 5);
            for (int k = 0; k < len; ++k) c.push_back(static_cast<Index>(rng() % range));
        }
        std::optional<std::uint64_t> n;
        if (rng() % 3 == 0) n = rng() % 40;
        SCOPED_TRACE("trial " + std::to_string(trial));
        EXPECT_EQ(estimate_distance(CheckList::from_nested(checks), n), reference_distance(checks, n));
    }
}

TEST(EstimateDistanceLimits, HugeGivenWidthNeedsNoLargeTables) {
    // The chain rule and the gap rule must not size anything by n.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    // With n = 2^62 the chain rule fails because n is not 3. Since 2m < n, the gap rule sees one
    // gap-1 vote from qubit 1 and returns 1.
    EXPECT_EQ(estimate_distance(CheckList{{0, 1}, {1, 2}}, huge), 1u);
    // Here n = 2^32 comes from the largest index. Again not a chain of width m + 1, and qubit 2^32
    // - 1 gives the only vote, so the result is 1.
    EXPECT_EQ(estimate_distance(CheckList{{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 1}}, std::nullopt), 1u);
    // 1 + (2^32 - 1) = 2^32 needs 64 bits: sqrt gives 65536, not sqrt(0).
    EXPECT_EQ(estimate_distance(CheckList{{0xFFFFFFFFu}}, std::nullopt), 65536u);
    // A single check skips both rules, and the square root of 2^62 is exactly 2^31.
    EXPECT_EQ(estimate_distance(CheckList{{0}}, huge), std::uint64_t{1} << 31);
}

// ---------------------------------------------------------------------------
// Detector differences

struct DifferenceCase {
    std::string name;
    Rows rounds;
    // One row per input round, each as wide as the first round.
    Rows expected;
};

class DetectorDifferences : public ::testing::TestWithParam<DifferenceCase> {};

TEST_P(DetectorDifferences, Computes) {
    const auto& tc = GetParam();
    EXPECT_EQ(compute_detector_differences(tc.rounds), tc.expected);
}

// In example_short_last, round 1 gives [1,1,1] XOR [1,0,1] = [0,1,0]. Round 2 gives [0 XOR 1, 1
// XOR 1] = [1, 0], and position 2, missing from round 2, stays 0 even though round 1 had 1 there.
// In empty_first_round the width is 0, so every row is empty whatever the later rounds hold.
INSTANTIATE_TEST_SUITE_P(
    Utils, DetectorDifferences,
    ::testing::Values(DifferenceCase{"no_rounds", {}, {}},
                      DifferenceCase{"single_round_bit0", {{0, 3, 2}}, {{0, 1, 0}}},
                      DifferenceCase{
                          "example_short_last", {{1, 0, 1}, {1, 1, 1}, {0, 1}}, {{1, 0, 1}, {0, 1, 0}, {1, 0, 0}}},
                      // A short round counts as 0 past its end in the next comparison.
                      DifferenceCase{"short_then_full", {{1, 1, 1}, {1}, {1, 1, 1}}, {{1, 1, 1}, {0, 0, 0}, {0, 1, 1}}},
                      DifferenceCase{"empty_middle_round", {{1, 0}, {}, {1, 1}}, {{1, 0}, {0, 0}, {1, 1}}},
                      // A long round is cut to the first round's width, its extra entries dropped.
                      DifferenceCase{"long_round_cut", {{1, 0}, {1, 1, 1, 1}, {0, 1, 1}}, {{1, 0}, {0, 1}, {1, 0}}},
                      // Only bit 0 of each byte counts, also in the remembered previous round.
                      DifferenceCase{"high_bits_ignored", {{3, 2}, {2, 3}, {255, 254}}, {{1, 0}, {1, 1}, {1, 1}}},
                      DifferenceCase{"high_bits_equal_parity", {{2, 5}, {4, 7}}, {{0, 1}, {0, 0}}},
                      DifferenceCase{"empty_first_round", {{}, {1, 1}, {0}}, {{}, {}, {}}}),
    [](const auto& info) { return info.param.name; });

// Oracle: out[t][j] = bit(x_t, j) XOR bit(x_{t-1}, j) for j below both the width and the
// round's length, where bit(x, j) is bit 0 of x[j] and 0 past x's end.
TEST(DetectorDifferencesRandom, MatchesBitwiseDefinition) {
    std::mt19937_64 rng(777);
    for (int trial = 0; trial < 500; ++trial) {
        const std::size_t n_rounds = rng() % 6;
        const std::size_t width = rng() % 8;
        Rows rounds(n_rounds);
        for (std::size_t t = 0; t < n_rounds; ++t) {
            // The first round fixes the width. Later rounds get random lengths up to 10, so some
            // are shorter and some longer than the width.
            const std::size_t len = t == 0 ? width : rng() % 11;
            // Full byte values are used, so the test sees whether only bit 0 is used.
            for (std::size_t j = 0; j < len; ++j) rounds[t].push_back(static_cast<Byte>(rng() % 256));
        }
        // Past a round's end the bit is 0, which is how a short previous round is compared.
        auto bit = [&](std::size_t t, std::size_t j) { return j < rounds[t].size() ? rounds[t][j] & 1 : 0; };
        Rows expected(n_rounds, std::vector<Byte>(width, 0));
        for (std::size_t t = 0; t < n_rounds; ++t) {
            // The bound min(width, length) leaves positions past a short round at their initial 0
            // and never reads past the width of a long one.
            for (std::size_t j = 0; j < std::min(width, rounds[t].size()); ++j) {
                expected[t][j] = static_cast<Byte>(bit(t, j) ^ (t == 0 ? 0 : bit(t - 1, j)));
            }
        }
        EXPECT_EQ(compute_detector_differences(rounds), expected) << "trial " << trial;
    }
}

}  // namespace
}  // namespace tarvex
