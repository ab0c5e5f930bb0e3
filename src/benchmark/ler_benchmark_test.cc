/*
 * Tests of the logical-error-rate benchmark helpers. They pin the code builders' check lists and
 * logical masks, the mapping from a rate to a 64-bit draw threshold, and the sampler's use of the
 * seeded stream. They also cover the logical-failure test over the positions that error,
 * correction and mask share, the reproducibility of a scenario, and the scenario table with its
 * JSON forms.
 */
#include "benchmark/ler_benchmark.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvex {
namespace {

TEST(LerBenchmark, CodeBuilders) {
    // The rotated d=3 code has eight checks over nine qubits, and its logical mask covers qubits
    // 0, 1 and 2.
    const LerCode rotated = ler_build_code(LerCodeKind::kRotatedSurface, 3);
    EXPECT_EQ(rotated.check_to_qubits.to_nested(),
              (std::vector<std::vector<Index>>{
                  {0, 1, 3, 4}, {4, 5, 7, 8}, {1, 2}, {7, 8}, {1, 2, 4, 5}, {3, 4, 6, 7}, {0, 1}, {6, 7}}));
    EXPECT_EQ(rotated.logical_mask, (std::vector<Byte>{1, 1, 1, 0, 0, 0, 0, 0, 0}));
    const LerCode unrotated = ler_build_code(LerCodeKind::kUnrotatedSurface, 3);
    EXPECT_EQ(unrotated.n_qubits, 13u);
    EXPECT_EQ(
        unrotated.check_to_qubits.to_nested(),
        (std::vector<std::vector<Index>>{
            {0, 1, 3, 5}, {1, 2, 4, 6}, {3, 4, 5, 8}, {4, 6, 9}, {5, 6, 8, 10}, {6, 7, 9, 11}, {8, 9, 10}, {9, 11}}));
    EXPECT_EQ(std::count(unrotated.logical_mask.begin(), unrotated.logical_mask.end(), 1), 3);
    // Each row gives a kind, a distance, and the expected qubit and check counts. The Steane row
    // passes distance 99 yet still expects 7 qubits and 3 checks, so that kind ignores the
    // distance.
    struct Size {
        LerCodeKind kind;
        std::uint32_t d;
        Count qubits;
        std::size_t checks;
    };
    const Size sizes[] = {{LerCodeKind::kToric, 5, 50, 50},
                          {LerCodeKind::kUnrotatedSurface, 5, 41, 32},
                          {LerCodeKind::kRotatedSurface, 5, 25, 24},
                          {LerCodeKind::kRotatedSurface, 13, 169, 168},
                          {LerCodeKind::kSteane, 99, 7, 3}};
    for (const Size& s : sizes) {
        const LerCode code = ler_build_code(s.kind, s.d);
        EXPECT_EQ(code.n_qubits, s.qubits);
        EXPECT_EQ(code.check_to_qubits.size(), s.checks);
        EXPECT_EQ(code.logical_mask.size(), s.qubits);
        // Every id must be below n_qubits, because the decoders read each id as a qubit index.
        for (const Index q : code.check_to_qubits.ids) EXPECT_LT(q, s.qubits);
    }
    const LerCode toric = ler_build_code(LerCodeKind::kToric, 3);
    EXPECT_EQ(toric.check_to_qubits[0].size(), 4u);
    // The ids of a check are compared in the builder's own order, which is not sorted, so
    // reordering them in the builder breaks this test.
    EXPECT_EQ(toric.check_to_qubits.to_nested()[0], (std::vector<Index>{2, 0, 15, 9}));
    EXPECT_EQ(toric.check_to_qubits.to_nested()[9], (std::vector<Index>{0, 3, 9, 10}));
    EXPECT_EQ(toric.logical_mask[0] + toric.logical_mask[3] + toric.logical_mask[6], 3);
}

TEST(LerBenchmark, ThresholdsAndDraws) {
    // The threshold is the rate scaled to 2^64: 0.5 gives 2^63 and 0.25 gives 2^62. A rate of 1.0
    // gives the largest 64-bit value instead of overflowing.
    EXPECT_EQ(ler_threshold(0.0), 0u);
    EXPECT_EQ(ler_threshold(0.5), 1ull << 63);
    EXPECT_EQ(ler_threshold(1.0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(ler_threshold(0.25), 1ull << 62);

    // Each qubit takes one 64-bit draw of the seeded stream, the first word as the low half.
    ChaCha12 stream(kLerSeed);
    // A sampler given only a rate draws the same words as a ChaCha12 stream seeded with kLerSeed.
    // A qubit is set when its draw is below the threshold.
    LerErrorSampler sampler(0.5);
    std::vector<Byte> error(7);
    for (int shot = 0; shot < 20; ++shot) {
        sampler.next(error);
        for (const Byte e : error) EXPECT_EQ(e, stream.next_u64() < (1ull << 63) ? 1 : 0);
    }
    // Rates 0 and 1 draw nothing.
    LerErrorSampler none(0.0), all(1.0);
    none.next(error);
    EXPECT_EQ(std::count(error.begin(), error.end(), 1), 0);
    all.next(error);
    EXPECT_EQ(std::count(error.begin(), error.end(), 1), 7);
}

TEST(LerBenchmark, LogicalFailuresCountCommonPositions) {
    // A failure is an odd count of set residual bits under the mask. For example, {1,0,0,1}
    // against zeros leaves one masked bit, which fails, while {1,1,0,1} leaves two, which does
    // not.
    const std::vector<Byte> mask{1, 1, 1, 0};
    EXPECT_TRUE(ler_logical_failure(std::vector<Byte>{1, 0, 0, 1}, std::vector<Byte>{0, 0, 0, 0}, mask));
    EXPECT_FALSE(ler_logical_failure(std::vector<Byte>{1, 1, 0, 1}, std::vector<Byte>{0, 0, 0, 0}, mask));
    EXPECT_FALSE(ler_logical_failure(std::vector<Byte>{1, 0, 0}, std::vector<Byte>{1, 0, 0, 0}, mask));
    // Only positions below every length count: a longer or shorter correction compares what both hold.
    EXPECT_TRUE(ler_logical_failure(std::vector<Byte>{0, 1}, std::vector<Byte>{0, 0, 1, 1}, mask));
    EXPECT_FALSE(ler_logical_failure(std::vector<Byte>{0, 0, 1, 1, 1, 1}, std::vector<Byte>{0, 0}, mask));
    // A byte of 2 in a masked position does not make a failure.
    EXPECT_FALSE(ler_logical_failure(std::vector<Byte>{2, 0, 0}, std::vector<Byte>{0, 0, 0}, mask));
}

TEST(LerBenchmark, AScenarioIsReproducible) {
    const LerScenario steane{"Steane", 0.05, 3, LerCodeKind::kSteane, 400};
    // Two runs of one scenario give identical counts, and each rate equals errors divided by
    // shots: 400 here.
    const LerResult a = ler_run_scenario(steane);
    const LerResult b = ler_run_scenario(steane);
    EXPECT_EQ(a.tarvex_errors, b.tarvex_errors);
    EXPECT_EQ(a.blossom_errors, b.blossom_errors);
    EXPECT_GT(a.blossom_errors, 0u);
    EXPECT_EQ(a.blossom_ler, static_cast<double>(a.blossom_errors) / 400.0);
    EXPECT_EQ(a.noise_model, "code_capacity");
    // Scenario 3 yields no failure for either decoder over its 1000 shots.
    const LerScenario empty = ler_scenarios()[3];
    EXPECT_EQ(empty.name, "Empty syndrome (d=5)");
    const LerResult zero = ler_run_scenario(empty);
    EXPECT_EQ(zero.tarvex_errors + zero.blossom_errors, 0u);
    EXPECT_EQ(zero.shots, 1000u);
}

TEST(LerBenchmark, ScenarioTableAndJson) {
    const auto& s = ler_scenarios();
    ASSERT_EQ(s.size(), 9u);
    std::uint64_t shots = 0;
    for (const LerScenario& x : s) shots += x.shots;
    // The nine scenarios hold 61000 shots in all.
    EXPECT_EQ(shots, 61000u);
    EXPECT_EQ(s[8].name, "Color code d=3 (Steane [[7,1,3]]), p=0.01");
    EXPECT_EQ(s[5].distance, 13u);

    LerResult r;
    r.name = "x";
    r.distance = 3;
    r.phys_error = 0.01;
    r.shots = 10;
    r.tarvex_ler = 0.1;
    r.tarvex_errors = 1;
    // The text form indents by two spaces, keeps the field order of the record and prints a zero
    // rate as 0.0.
    EXPECT_EQ(ler_results_text({r}),
              "[\n"
              "  {\n"
              "    \"name\": \"x\",\n"
              "    \"distance\": 3,\n"
              "    \"phys_error\": 0.01,\n"
              "    \"shots\": 10,\n"
              "    \"tarvex_ler\": 0.1,\n"
              "    \"blossom_ler\": 0.0,\n"
              "    \"tarvex_errors\": 1,\n"
              "    \"blossom_errors\": 0,\n"
              "    \"noise_model\": \"code_capacity\"\n"
              "  }\n"
              "]");
    const Json value = serialize_ler_results({r, r});
    ASSERT_EQ(value.size(), 2u);
    // The Json value orders its nine keys alphabetically, unlike the text form, so blossom_errors
    // comes first.
    EXPECT_EQ(value[0].begin().key(), "blossom_errors");
    EXPECT_EQ(value[0].size(), 9u);
}

}  // namespace
}  // namespace tarvex
