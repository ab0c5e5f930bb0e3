/*
 * Checks the latency benchmark end to end. It covers how a decoder type maps to its reported name,
 * the repetition counts and rounding, construction clamps and builder messages, and sampling
 * replayed by hand from the seeded stream. It also covers the record run gives on zero samples, on
 * a noiseless code and with a mismatched decoder, and the exact JSON text and value. The suite
 * helper reorders benchmark_suite_new's arguments so that tests give checks, samples and rate
 * first, with blossom, an unset qubit count and seed 42 by default.
 */
#include "benchmark/benchmark_suite.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>

#include "composite/cascade_decoder.h"
#include "core/wyrand.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"

namespace tarvex {
namespace {

/// "YYYY-MM-DDThh:mm:ss", an optional fraction of 3, 6 or 9 digits, then "+00:00".
bool is_utc_timestamp(const std::string& t) {
    // These are the 19 characters before any fraction, with 'd' marking a digit; a string shorter
    // than 25 characters cannot hold them and the '+00:00' suffix.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    if (t.size() < shape.size() + 6 || t.compare(t.size() - 6, 6, "+00:00") != 0) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    }
    // The count includes the dot, so 4, 7 and 10 mean 3, 6 and 9 digits.
    const std::size_t fraction = t.size() - 6 - shape.size();
    if (fraction == 0) return true;
    if (t[shape.size()] != '.' || (fraction != 4 && fraction != 7 && fraction != 10)) return false;
    for (std::size_t i = shape.size() + 1; i < t.size() - 6; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

Result<BenchmarkSuite> suite(CheckList checks, std::uint64_t n_samples, double phys_error,
                             std::string_view type = "blossom", std::optional<Count> n_qubits = {},
                             std::uint64_t seed = 42) {
    return benchmark_suite_new(std::move(checks), n_qubits, n_samples, seed, phys_error, type);
}

TEST(BenchmarkSuite, DecoderNamesRepetitionsAndRounding) {
    const std::pair<const char*, const char*> names[] = {
        {"uf", "FastUnionFind"},
        {" Fast-UF ", "FastUnionFind"},
        {"UNIONFIND", "FastUnionFind"},
        {"bp-osd", "BPOSD"},
        {"beliefmatching", "BPOSD"},
        {"Hybrid-Cascade", "HybridCascade"},
        {"Sparse-Blossom", "SparseBlossom"},
        {"SPARSEBLOSSOM", "SparseBlossom"},
        {"lookup_table", "LookupTable"},
        {"", "Blossom"},
        {"sparse blossom", "Blossom"},
        {"hybrid", "Blossom"},
    };
    // Trimming, lower-casing and reading '-' as '_' make ' Fast-UF ' match, but an inner space
    // does not, so 'sparse blossom' falls back to Blossom, as 'hybrid' and the empty string do.
    for (const auto& [type, name] : names) EXPECT_EQ(benchmark_decoder_name(type), name) << type;
    // The count is 512 / n with integer division, clamped to [8, 128]: 5 checks give 102, 100
    // checks give 5 raised to 8, and 600, being above 512, give 8.
    const std::pair<Count, std::uint64_t> reps[] = {{0, 128}, {3, 128}, {4, 128}, {5, 102}, {63, 8},
                                                    {64, 8},  {100, 8}, {512, 8}, {600, 8}};
    for (const auto& [n, r] : reps) EXPECT_EQ(benchmark_repetitions(n), r) << n;
    EXPECT_EQ(round_to(0.0005, 3), 0.001);
    EXPECT_EQ(round_to(-0.0025, 3), -0.003);
    // 2.5e-7 × 10^6 is 0.25, which rounds to 0 rather than up.
    EXPECT_EQ(round_to(2.5e-7, 6), 0.0);
    EXPECT_EQ(round_to(1.2345675, 6), 1.234568);
}

TEST(BenchmarkSuite, ConstructionClampsTheRateAndPassesBuilderMessages) {
    const CheckList c{{0, 1}, {1, 2}};
    EXPECT_EQ(suite(c, 1, -3.0).value().phys_error, 0.0);
    EXPECT_EQ(suite(c, 1, 7.0).value().phys_error, 1.0);
    // NaN and infinities are not finite, so they take the 0.01 default rather than being clamped.
    EXPECT_EQ(suite(c, 1, std::nan("")).value().phys_error, 0.01);
    EXPECT_EQ(suite(c, 1, -INFINITY).value().phys_error, 0.01);
    EXPECT_EQ(suite(c, 1, 0.1, "blossom", 7).value().n_qubits, 7u);
    // Index 2 does not fit the given count of 2, and the union-find builder's message passes
    // through unchanged.
    EXPECT_EQ(suite(c, 1, 0.1, "uf", 2).error(), "Qubit index 2 >= n_qubits 2");
    EXPECT_EQ(suite(CheckList{}, 1, 0.1, "bposd").error(), "check_to_qubits must be non-empty");
    for (const char* type : {"blossom", "sparseblossom", "cascade", "lookuptable", "uf"}) {
        EXPECT_EQ(suite(CheckList{}, 1, 0.1, type).error(), "check_to_qubits must be non-empty") << type;
    }
}

TEST(BenchmarkSuite, SamplingFollowsTheSeededStream) {
    // The stream by hand: one uniform draw per qubit and shot, an error when below the rate.
    const CheckList c{{0, 1}, {1, 2}, {2, 0, 0}};
    auto s = suite(c, 50, 0.3, "blossom", std::nullopt, 9).take();
    auto [syndromes, defects] = benchmark_sample_syndromes(s);
    WyRand rng(9);
    std::uint64_t want_defects = 0;
    for (int shot = 0; shot < 50; ++shot) {
        Byte e[3];
        // There is one uniform_f64 per qubit in index order, shot after shot; the sampler must
        // consume the stream in exactly this order for every byte to match.
        for (Byte& b : e) b = 0.3 > rng.uniform_f64() ? 1 : 0;
        const Byte want[3] = {static_cast<Byte>(e[0] ^ e[1]), static_cast<Byte>(e[1] ^ e[2]), e[2]};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(syndromes[shot * 3 + k], want[k]) << shot;
            want_defects += want[k];
        }
    }
    EXPECT_EQ(defects, want_defects);
    EXPECT_GT(defects, 0u);
    // The same seed draws the same syndromes; another seed others.
    EXPECT_EQ(benchmark_sample_syndromes(suite(c, 50, 0.3, "sparseblossom", std::nullopt, 9).take()).first, syndromes);
    EXPECT_NE(benchmark_sample_syndromes(suite(c, 50, 0.3, "blossom", std::nullopt, 10).take()).first, syndromes);
}

TEST(BenchmarkSuite, QubitsAtOrAboveTheDecodersCountTakeNoPart) {
    // The blossom builder takes n_qubits 2 for indices up to 9: errors exist on qubits 0 and 1
    // only, and the syndromes read nothing beyond them.
    auto s = suite(CheckList{{0, 9}, {1, 5}, {7}}, 200, 1.0, "blossom", 2).take();
    EXPECT_EQ(s.n_qubits, 2u);
    auto [syndromes, defects] = benchmark_sample_syndromes(s);
    for (std::size_t shot = 0; shot < 200; ++shot) {
        EXPECT_EQ(syndromes[3 * shot], 1);
        EXPECT_EQ(syndromes[3 * shot + 1], 1);
        EXPECT_EQ(syndromes[3 * shot + 2], 0);
    }
    EXPECT_EQ(defects, 400u);
    BenchmarkResult r = benchmark_suite_run(s);
    EXPECT_EQ(r.n_defects_mean, 2.0);
}

TEST(BenchmarkSuite, ZeroSamplesGiveTheZeroRecord) {
    auto s = suite(CheckList{{0, 1}}, 0, 0.2, "cascade").take();
    BenchmarkResult r = benchmark_suite_run(s);
    EXPECT_EQ(r.decoder_type, "HybridCascade");
    EXPECT_EQ(r.n_samples, 0u);
    EXPECT_EQ(r.phys_error, 0.2);
    EXPECT_EQ(r.latency_max_us, 0.0);
    EXPECT_EQ(r.throughput, 0u);
    EXPECT_EQ(r.unfaithful_rate_wilson95, (std::pair<double, double>{0.0, 1.0}));
    // Nothing was decoded.
    const HybridCascadeDecoder* cascade = s.decoder.get_if<HybridCascadeDecoder>();
    ASSERT_NE(cascade, nullptr);
    EXPECT_EQ(cascade->prefilter_hits.load() + cascade->escalations.load(), 0u);
}

TEST(BenchmarkSuite, RunStatisticsAndTheWilsonInterval) {
    // Rate 0 leaves every syndrome empty, so every correction is faithful and the defect mean is
    // 0.
    auto s = suite(CheckList{{0, 1}, {1, 2}, {2, 3}}, 300, 0.0, "uf").take();
    BenchmarkResult r = benchmark_suite_run(s);
    EXPECT_EQ(r.decoder_type, "FastUnionFind");
    EXPECT_EQ(r.n_defects_mean, 0.0);
    EXPECT_EQ(r.n_unfaithful, 0u);
    EXPECT_EQ(r.unfaithful_rate, 0.0);
    EXPECT_LE(r.latency_min_us, r.latency_p50_us);
    EXPECT_LE(r.latency_p50_us, r.latency_p99_us);
    EXPECT_LE(r.latency_p99_us, r.latency_max_us);
    EXPECT_GT(r.throughput, 0u);
    EXPECT_LE(r.throughput, 1000000000u);
    EXPECT_TRUE(is_utc_timestamp(r.timestamp)) << r.timestamp;

    // With no failures, the upper bound is z2 / (n + z2), about 0.000384 for n = 10000, and the
    // lower bound is 0.
    const double z2 = 3.8414588206941254;
    const auto [lo, hi] = wilson95(0, 10000);
    EXPECT_NEAR(hi, z2 / (10000 + z2), 1e-15);
    EXPECT_NEAR(hi, 0.000384, 1e-6);
    EXPECT_GE(lo, 0.0);
    EXPECT_LT(lo, 1e-15);
    // All shots failing mirrors that case: the lower bound is n / (n + z2) and the upper bound is
    // clamped to 1; 50 failures out of 100 give an interval symmetric about 0.5.
    const auto [lo_all, hi_all] = wilson95(10, 10);
    EXPECT_LE(hi_all, 1.0);
    EXPECT_NEAR(lo_all, 10.0 / (10.0 + z2), 1e-12);
    const auto [lo_half, hi_half] = wilson95(50, 100);
    EXPECT_NEAR(lo_half + hi_half, 1.0, 1e-12);
}

TEST(BenchmarkSuite, UnfaithfulShotsAreCounted) {
    // A decoder of another code than the one the syndromes come from: its corrections often fail
    // the suite's checks, and each failing shot counts once.
    const CheckList chain{{0, 1}, {1, 2}};
    const CheckList other{{0}, {2}};
    // The decoder is built for the chain, but the syndromes come from other and are checked
    // against it, so corrections often fail. The fields in order are decoder, name, checks, 3
    // qubits, 400 samples, seed 5 and rate 0.3.
    BenchmarkSuite s{StageDecoder(union_find_decoder_new(chain, 3).take()), "FastUnionFind", other, 3, 400, 5, 0.3};
    const auto [syndromes, defects] = benchmark_sample_syndromes(s);
    std::uint64_t want = 0;
    for (std::size_t shot = 0; shot < 400; ++shot) {
        const std::span<const Byte> row(syndromes.data() + 2 * shot, 2);
        // One decode per shot agrees with run, which checks the last of r decodes, as long as
        // repeated decodes of a row give the same correction.
        want += !correction_is_faithful(other, row, s.decoder.decode(row));
    }
    ASSERT_GT(want, 0u);
    const BenchmarkResult r = benchmark_suite_run(s);
    EXPECT_EQ(r.n_unfaithful, want);
    // The rate is rounded to 6 decimals and the defect mean to 3, but the interval is not rounded.
    EXPECT_EQ(r.unfaithful_rate, round_to(static_cast<double>(want) / 400.0, 6));
    EXPECT_EQ(r.unfaithful_rate_wilson95, wilson95(want, 400));
    EXPECT_EQ(r.n_defects_mean, round_to(static_cast<double>(defects) / 400.0, 3));
}

TEST(BenchmarkSuite, JsonTextAndValue) {
    BenchmarkResult r;
    r.decoder_type = "Blossom";
    r.n_samples = 3;
    r.phys_error = 0.01;
    r.latency_mean_us = std::nan("");
    r.throughput = 12;
    r.unfaithful_rate_wilson95 = {0.0, 1e-20};
    r.timestamp = "2026-01-01T00:00:00+00:00";
    // The text uses field order, a two-space indent and no trailing newline; unset doubles print
    // as 0.0, NaN prints as null, and 1e-20 stays in exponent form.
    const std::string text = benchmark_result_text(r);
    EXPECT_EQ(text,
              "{\n"
              "  \"version\": \"1.0.0\",\n"
              "  \"decoder_type\": \"Blossom\",\n"
              "  \"n_samples\": 3,\n"
              "  \"phys_error\": 0.01,\n"
              "  \"n_defects_mean\": 0.0,\n"
              "  \"latency_mean_us\": null,\n"
              "  \"latency_p50_us\": 0.0,\n"
              "  \"latency_p99_us\": 0.0,\n"
              "  \"latency_min_us\": 0.0,\n"
              "  \"latency_max_us\": 0.0,\n"
              "  \"throughput\": 12,\n"
              "  \"n_unfaithful\": 0,\n"
              "  \"unfaithful_rate\": 0.0,\n"
              "  \"unfaithful_rate_wilson95\": [\n"
              "    0.0,\n"
              "    1e-20\n"
              "  ],\n"
              "  \"timestamp\": \"2026-01-01T00:00:00+00:00\"\n"
              "}");
    const Json value = serialize_benchmark_result(r);
    // The value sorts its keys, so decoder_type comes before version, and it holds all 15 fields.
    EXPECT_EQ(value.begin().key(), "decoder_type");  // ascending key order
    EXPECT_TRUE(value["latency_mean_us"].is_null());
    EXPECT_TRUE(value["n_samples"].is_number_unsigned());
    EXPECT_EQ(value.size(), 15u);
}

}  // namespace
}  // namespace tarvex
