/*
 * Builds a decoder benchmark from a check list and a decoder name, then measures it:
 * benchmark_family turns the name into a decoder family, benchmark_suite_new builds that family's
 * decoder and keeps the checks, seed and error rate, and benchmark_suite_run samples seeded
 * syndromes from independent bit flips, times repeated decodes of each syndrome and counts
 * corrections that do not reproduce their syndromes. The run folds the per-shot latencies into a
 * mean, median, 99th percentile, extremes, throughput and a Wilson 95 % interval on the unfaithful
 * rate. The resulting record is written as a JSON value tree, with keys either sorted or in field
 * order.
 */
#include "benchmark/benchmark_suite.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/cancellation.h"
#include "core/json_writer.h"
#include "core/memory.h"
#include "core/rfc3339.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "core/wyrand.h"

namespace tarvex {
namespace {

// A reversed pair of time points gives 0 rather than a negative span.
double elapsed_us(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    if (end < start) return 0.0;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

const DecoderFamily& benchmark_family(std::string_view decoder_type) {
    // The name is normalized first: invalid UTF-8 replaced, surrounding white space trimmed,
    // letters lowered, and hyphens turned into underscores below, so " BP-OSD " and "bp_osd" look
    // up the same key.
    std::string key = unicode_lower(trim_unicode_white_space(replace_invalid_utf8(decoder_type)));
    std::replace(key.begin(), key.end(), '-', '_');
    const DecoderFamily* family = find_decoder_family(key, kBenchmarkNames);
    // An unknown name does not fail; it falls back to kBenchmarkFallbackFamily.
    return family != nullptr ? *family : decoder_family(kBenchmarkFallbackFamily);
}

std::string_view benchmark_decoder_name(std::string_view decoder_type) {
    return benchmark_family(decoder_type).suite_name;
}

Result<BenchmarkSuite> benchmark_suite_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                           std::uint64_t n_samples, std::uint64_t seed, double phys_error,
                                           std::string_view decoder_type) {
    const DecoderFamily& family = benchmark_family(decoder_type);
    // A NaN or infinite rate becomes 0.01; a finite one is clamped, so 1.7 becomes 1.0 and -0.2
    // becomes 0.0.
    phys_error = std::isfinite(phys_error) ? std::clamp(phys_error, 0.0, 1.0) : 0.01;
    // BP-OSD measures with the suite's error rate (0.01 for a rate of 0), the exact schedule and
    // order 0; the other families read no parameter.
    FamilyParameters parameters;
    // The suite keeps a rate of 0, so sampling flips nothing, while the decoder is still built
    // with 0.01.
    parameters.error_rate = phys_error > 0 ? phys_error : 0.01;
    Result<StageDecoder> decoder = decoding_family(family).build(check_to_qubits, n_qubits, parameters);
    if (!decoder.ok()) return Error{decoder.error()};
    BenchmarkSuite suite{decoder.take(), std::string(family.suite_name), std::move(check_to_qubits), 0, n_samples, seed,
                         phys_error};
    // The qubit count comes from the built decoder, not from the optional argument, which may be
    // empty.
    suite.n_qubits = suite.decoder.n_qubits();
    return suite;
}

std::uint64_t benchmark_repetitions(Count n_checks) {
    // About 512 check visits per timed shot, clamped to 8..128 decodes: 40 checks give 12, 4
    // checks give 128, 600 checks give 0 and then 8, and 0 checks are treated as 1, giving 128.
    const std::uint64_t r = n_checks > 512 ? 0 : 512 / std::max<Count>(n_checks, 1);
    return std::clamp<std::uint64_t>(r, 8, 128);
}

std::pair<std::vector<Byte>, std::uint64_t> benchmark_sample_syndromes(const BenchmarkSuite& suite) {
    const CheckList& checks = suite.check_to_qubits;
    const Count n = checks.size(), q = suite.n_qubits;
    require_allocatable(suite.n_samples, n);
    require_allocatable(q);
    std::vector<Byte> syndromes(static_cast<std::size_t>(suite.n_samples * n), 0);
    std::vector<Byte> error(static_cast<std::size_t>(q), 0);
    WyRand rng(suite.seed);
    std::uint64_t defects = 0;
    for (std::uint64_t s = 0; s < suite.n_samples; ++s) {
        cancellation_point();  // a run whose owner gave up stops between shots
        // Each qubit flips with probability phys_error; a rate of 0 flips none.
        for (Count i = 0; i < q; ++i) error[i] = suite.phys_error > rng.uniform_f64() ? 1 : 0;
        Byte* row = syndromes.data() + s * n;
        for (Count c = 0; c < n; ++c) {
            Byte parity = 0;
            // Indices at or above the decoder's qubit count lie outside the error buffer.
            for (const Index qubit : checks[c])
                if (qubit < q) parity ^= error[qubit];
            row[c] = parity;
            // Summed over every row and check, so the caller divides by the sample count for the
            // mean defects.
            defects += parity;
        }
    }
    return {std::move(syndromes), defects};
}

// Wilson score interval for a binomial proportion, with z the two-sided 95 % normal quantile and
// z2 its square; for 0 failures in 100 shots it gives roughly [0, 0.037].
std::pair<double, double> wilson95(std::uint64_t failures, std::uint64_t n) {
    constexpr double z = 1.959963984540054;
    constexpr double z2 = 3.8414588206941254;
    const double N = static_cast<double>(n);
    const double p = static_cast<double>(failures) / N;
    const double denominator = 1.0 + z2 / N;
    const double centre = (p + z2 / (2.0 * N)) / denominator;
    const double half = (z / denominator) * std::sqrt(z2 / (4.0 * N * N) + p * (1.0 - p) / N);
    return {std::clamp(centre - half, 0.0, 1.0), std::clamp(centre + half, 0.0, 1.0)};
}

// Rounds half away from zero at the given number of decimals, e.g. 1.23456 at 3 becomes 1.235.
double round_to(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(x * scale) / scale;
}

BenchmarkResult benchmark_suite_run(BenchmarkSuite& suite) {
    BenchmarkResult result;
    result.decoder_type = suite.decoder_type;
    result.n_samples = suite.n_samples;
    result.phys_error = suite.phys_error;
    // With no samples, only the type, count, rate and timestamp are set, which avoids dividing by
    // a zero sample count below.
    if (suite.n_samples == 0) {
        result.timestamp = format_rfc3339_utc(std::chrono::system_clock::now());
        return result;
    }

    const Count n = suite.check_to_qubits.size();
    auto [syndromes, defects] = benchmark_sample_syndromes(suite);
    const auto row = [&](std::uint64_t s) {
        return std::span<const Byte>(syndromes.data() + s * n, static_cast<std::size_t>(n));
    };
    std::vector<Byte> correction(static_cast<std::size_t>(suite.n_qubits), 0);
    // One hundred untimed decodes of the first syndrome warm the decoder and the caches before any
    // timing.
    for (int i = 0; i < 100; ++i) {
        cancellation_point();
        suite.decoder.decode_into(row(0), correction);
    }

    // Each shot is timed over r decodes; the last of them is the correction whose faithfulness
    // counts (every decoder here answers a syndrome the same way each time).
    const std::uint64_t r = benchmark_repetitions(n);
    std::vector<double> latencies(static_cast<std::size_t>(suite.n_samples));
    std::uint64_t unfaithful = 0;
    for (std::uint64_t s = 0; s < suite.n_samples; ++s) {
        const std::span<const Byte> syndrome = row(s);
        cancellation_point();
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t k = 0; k < r; ++k) suite.decoder.decode_into(syndrome, correction);
        const auto end = std::chrono::steady_clock::now();
        // Microseconds per single decode, averaged over the r repetitions.
        latencies[s] = elapsed_us(start, end) / static_cast<double>(r);
        // Checked outside the timed span, so faithfulness costs no latency.
        if (!correction_is_faithful(suite.check_to_qubits, syndrome, correction)) ++unfaithful;
    }

    const std::uint64_t N = suite.n_samples;
    double sum = 0.0;
    for (const double v : latencies) sum += v;
    std::sort(latencies.begin(), latencies.end());
    const double mean = sum / static_cast<double>(N);
    // floor(0.99 N) capped at N - 1: N = 100 gives index 99 and N = 50 gives 49; the median below
    // uses N / 2, the upper middle when N is even.
    const auto p99_index = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(0.99 * N)), N - 1);
    result.n_defects_mean = round_to(static_cast<double>(defects) / static_cast<double>(N), 3);
    result.latency_mean_us = round_to(mean, 3);
    result.latency_p50_us = round_to(latencies[N / 2], 3);
    result.latency_p99_us = round_to(latencies[p99_index], 3);
    result.latency_min_us = round_to(latencies.front(), 3);
    result.latency_max_us = round_to(latencies.back(), 3);
    // Decodes per second from the mean in microseconds; the 0.001 µs floor caps it at 10^9 and
    // avoids dividing by zero.
    result.throughput = static_cast<std::uint64_t>(std::floor(1000000.0 / std::max(mean, 0.001)));
    result.n_unfaithful = unfaithful;
    result.unfaithful_rate = round_to(static_cast<double>(unfaithful) / static_cast<double>(N), 6);
    result.unfaithful_rate_wilson95 = wilson95(unfaithful, N);
    result.timestamp = format_rfc3339_utc(std::chrono::system_clock::now());
    return result;
}

namespace {

/// The record as a value tree: with Json its members stand in ascending key order, with
/// OrderedJson in field order.
template <class J>
J benchmark_json(const BenchmarkResult& r) {
    // JSON has no NaN or infinity, so such values are written as null.
    const auto number = [](double v) { return std::isfinite(v) ? J(v) : J(nullptr); };
    J out = J::object();
    out["version"] = r.version;
    out["decoder_type"] = r.decoder_type;
    out["n_samples"] = r.n_samples;
    out["phys_error"] = number(r.phys_error);
    out["n_defects_mean"] = number(r.n_defects_mean);
    out["latency_mean_us"] = number(r.latency_mean_us);
    out["latency_p50_us"] = number(r.latency_p50_us);
    out["latency_p99_us"] = number(r.latency_p99_us);
    out["latency_min_us"] = number(r.latency_min_us);
    out["latency_max_us"] = number(r.latency_max_us);
    out["throughput"] = r.throughput;
    out["n_unfaithful"] = r.n_unfaithful;
    out["unfaithful_rate"] = number(r.unfaithful_rate);
    out["unfaithful_rate_wilson95"] =
        J::array({number(r.unfaithful_rate_wilson95.first), number(r.unfaithful_rate_wilson95.second)});
    out["timestamp"] = r.timestamp;
    return out;
}

}  // namespace

Json serialize_benchmark_result(const BenchmarkResult& result) { return benchmark_json<Json>(result); }

std::string benchmark_result_text(const BenchmarkResult& result) {
    std::string text;
    text.reserve(128);
    // The text form uses the ordered tree, so its fields appear in the record's field order rather
    // than sorted.
    write_json_pretty(text, benchmark_json<OrderedJson>(result));
    return text;
}

}  // namespace tarvex
