// The logical-error-rate benchmark: the hybrid decoder (matching on weights that a graph
// network predicts) against the exact matching decoder on nine fixed code-capacity scenarios.
// Every qubit fails independently at the scenario's rate, drawn from one fixed ChaCha12
// stream per scenario, so every run samples the same errors.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chacha12.h"
#include "core/check_list.h"
#include "core/json.h"
#include "core/types.h"

namespace tarvex {

enum class LerCodeKind : std::uint8_t {
    kRotatedSurface = 0,
    kUnrotatedSurface = 1,
    kToric = 2,
    kSteane = 3,
};

struct LerScenario {
    std::string_view name;
    double phys_error = 0.0;
    std::uint32_t distance = 0;
    LerCodeKind kind = LerCodeKind::kRotatedSurface;
    std::uint32_t shots = 0;
};

/// The value of a Python LERBenchmark object: the benchmark is fixed, so it holds nothing.
struct LERBenchmark {};

/// The nine scenarios, in the order they run.
const std::vector<LerScenario>& ler_scenarios();

/// A code with the logical operator whose flips count as failures: one byte per qubit, 1 where
/// the operator acts.
struct LerCode {
    CheckList check_to_qubits;
    Count n_qubits = 0;
    std::vector<Byte> logical_mask;
};
LerCode ler_build_code(LerCodeKind kind, std::uint32_t distance);

/// Fields in the order of the JSON text of LERBenchmark.run_all().
struct LerResult {
    std::string name;
    std::uint32_t distance = 0;
    double phys_error = 0.0;
    std::uint64_t shots = 0;
    double tarvex_ler = 0.0;
    double blossom_ler = 0.0;
    std::uint64_t tarvex_errors = 0;
    std::uint64_t blossom_errors = 0;
    std::string noise_model = "code_capacity";
};

/// The 32-byte seed of every scenario's ChaCha12 stream.
extern const std::array<std::uint8_t, 32> kLerSeed;

/// The draw threshold of an error rate in [0, 1]: floor(rate × 2^64) saturated to 64 bits, the
/// largest value for a rate of 1 (a qubit fails when its draw is below it).
std::uint64_t ler_threshold(double phys_error);

/// The errors of a scenario's shots, one after the other, from a new stream of kLerSeed.
class LerErrorSampler {
  public:
    explicit LerErrorSampler(double phys_error)
        : rng_(kLerSeed), rate_(phys_error), threshold_(ler_threshold(phys_error)) {}
    /// The next shot's error into `error` (one byte per qubit): all 0 for a rate of 0 and all 1
    /// for a rate of 1, without a draw; otherwise one 64-bit draw per qubit in index order.
    void next(std::span<Byte> error);

  private:
    ChaCha12 rng_;
    double rate_;
    std::uint64_t threshold_;
};

/// Whether `correction` XOR `error` flips the logical operator: an odd count of positions
/// (below every one of the three lengths) where the mask is 1 and the two differ.
bool ler_logical_failure(std::span<const Byte> correction, std::span<const Byte> error,
                         std::span<const Byte> logical_mask);

/// One scenario: both decoders built, the hybrid one trained (unless the rate is 0), every
/// shot decoded by both.
LerResult ler_run_scenario(const LerScenario& scenario);
/// The nine scenarios in order; never fails.
std::vector<LerResult> ler_benchmark_run_all();

/// The records as a JSON array of objects (members in ascending key order).
Json serialize_ler_results(const std::vector<LerResult>& results);
/// The records as indented JSON text, members in field order.
std::string ler_results_text(const std::vector<LerResult>& results);

}  // namespace tarvex
