// The latency benchmark: one decoder on one code, fed syndromes of independent qubit errors
// drawn from a seeded wyrand stream. It measures the decode time per shot (mean, median, 99th
// percentile, extremes), the throughput that allows, and how often a correction does not
// reproduce its syndrome, with a 95% Wilson score interval for that rate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "composite/decoder_family.h"
#include "core/check_list.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/stage_decoder.h"
#include "core/types.h"

namespace tarvex {

struct BenchmarkSuite {
    /// The decoder under test, and its name as results report it (its family's suite name).
    StageDecoder decoder;
    std::string decoder_type;
    /// The checks as given: the syndromes are computed from them.
    CheckList check_to_qubits;
    /// The decoder's own qubit count: errors are drawn for qubits 0 .. n_qubits − 1, and
    /// indices at or above it take no part in the syndromes.
    Count n_qubits = 0;
    std::uint64_t n_samples = 0;
    std::uint64_t seed = 0;
    /// In [0, 1].
    double phys_error = 0.0;
};

/// Fields in the order of the JSON text of BenchmarkSuite.run().
struct BenchmarkResult {
    std::string version = "1.0.0";
    std::string decoder_type;
    std::uint64_t n_samples = 0;
    double phys_error = 0.0;
    double n_defects_mean = 0.0;
    double latency_mean_us = 0.0;
    double latency_p50_us = 0.0;
    double latency_p99_us = 0.0;
    double latency_min_us = 0.0;
    double latency_max_us = 0.0;
    std::uint64_t throughput = 0;
    std::uint64_t n_unfaithful = 0;
    double unfaithful_rate = 0.0;
    std::pair<double, double> unfaithful_rate_wilson95{0.0, 1.0};
    std::string timestamp;
};

/// The family that `decoder_type` selects: trimmed, lower-cased, "-" read as "_", then a name
/// that the family table gives the benchmark (kBenchmarkNames); anything else selects
/// kBenchmarkFallbackFamily.
const DecoderFamily& benchmark_family(std::string_view decoder_type);
/// The name the suite reports for `decoder_type`: its family's suite name.
std::string_view benchmark_decoder_name(std::string_view decoder_type);

/// Builds the suite: the decoder of the family that `decoder_type` selects from a copy of the
/// checks (the union-find, BP-OSD and lookup-table builders' messages; "check_to_qubits must be
/// non-empty" for the matching decoders, which need a check), and `phys_error` clamped to
/// [0, 1] (0.01 when it is not finite).
Result<BenchmarkSuite> benchmark_suite_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                           std::uint64_t n_samples, std::uint64_t seed, double phys_error,
                                           std::string_view decoder_type);

/// The syndromes of the suite's error stream: n_samples rows of n_checks bytes, and the number
/// of bytes equal to 1 among them. Sized through the allocation guard.
std::pair<std::vector<Byte>, std::uint64_t> benchmark_sample_syndromes(const BenchmarkSuite& suite);

/// Runs the benchmark on the calling thread: sampling, 100 untimed decodes of the first shot,
/// then each shot decoded r times between two clock readings (r = 512 / n_checks clamped to
/// [8, 128], 8 above 512 checks) and the last of those corrections checked against the
/// syndrome; the statistics, rounded, with the current UTC time.
BenchmarkResult benchmark_suite_run(BenchmarkSuite& suite);

/// The repetitions per shot for a code of `n_checks` checks.
std::uint64_t benchmark_repetitions(Count n_checks);

/// The 95% Wilson score interval of `failures` out of `n` (n > 0), each bound clamped to [0, 1].
std::pair<double, double> wilson95(std::uint64_t failures, std::uint64_t n);

/// The record as a JSON object value (members in ascending key order, the interval as a
/// two-element array, non-finite floats as null).
Json serialize_benchmark_result(const BenchmarkResult& result);
/// The record as indented JSON text, members in field order.
std::string benchmark_result_text(const BenchmarkResult& result);

/// round(x × 10^decimals) / 10^decimals, halves away from zero.
double round_to(double x, int decimals);

}  // namespace tarvex
