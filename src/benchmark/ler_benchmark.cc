/*
 * Runs the logical-error-rate benchmark. Each scenario builds its code as checks plus a logical
 * mask and samples independent qubit errors from a new ChaCha12 stream of kLerSeed. Each check's
 * parity becomes the syndrome, which is decoded by the blossom decoder and by a hybrid decoder
 * that is trained first when the rate is positive. A shot fails for a decoder when its correction
 * and the error differ on an odd number of masked qubits. Failures divided by shots give the
 * rates, which one builder writes as JSON in both output forms.
 */
#include "benchmark/ler_benchmark.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "composite/hybrid_decoder.h"
#include "core/cancellation.h"
#include "core/json_writer.h"
#include "matching/blossom.h"

namespace tarvex {

// Any fixed value serves; it is the same for every scenario and every run.
const std::array<std::uint8_t, 32> kLerSeed{'t', 'a', 'r', 'v', 'e', 'x', '-', 'd', 'e', 'c', 'o',
                                            'd', 'e', 'r', '-', 'v', '3', '/', 'l', 'e', 'r', '-',
                                            'b', 'e', 'n', 'c', 'h', 'm', 'a', 'r', 'k', '!'};

// Built once on first use. The rate-0 scenario takes the sampler's no-draw path and skips
// training.
const std::vector<LerScenario>& ler_scenarios() {
    using K = LerCodeKind;
    static const std::vector<LerScenario> scenarios{
        {"Rotated Surface d=5, p=0.01", 0.01, 5, K::kRotatedSurface, 10000},
        {"Rotated Surface d=7, p=0.005", 0.005, 7, K::kRotatedSurface, 10000},
        {"Rotated Surface d=9, p=0.003", 0.003, 9, K::kRotatedSurface, 10000},
        {"Empty syndrome (d=5)", 0.0, 5, K::kRotatedSurface, 1000},
        {"High noise p=0.04 (d=5)", 0.04, 5, K::kRotatedSurface, 10000},
        {"Large code d=13, p=0.006", 0.006, 13, K::kRotatedSurface, 5000},
        {"Toric d=5, p=0.01", 0.01, 5, K::kToric, 5000},
        {"Unrotated Surface d=5, p=0.01", 0.01, 5, K::kUnrotatedSurface, 5000},
        {"Color code d=3 (Steane [[7,1,3]]), p=0.01", 0.01, 3, K::kSteane, 5000},
    };
    return scenarios;
}

namespace {

// Qubits form a d × d grid, with q = row × d + column. Four-qubit inner faces and two-qubit top
// and bottom pairs are split into a and b by position parity, with a first, for d² − 1 checks in
// all. For d = 3, a = {0,1,3,4}, {4,5,7,8}, {1,2}, {7,8} and b = {1,2,4,5}, {3,4,6,7}, {0,1},
// {6,7}.
LerCode rotated_surface(Index d) {
    LerCode code;
    code.n_qubits = Count{d} * d;
    CheckList a, b;
    for (Index w = 0; w + 1 < d; ++w) {
        for (Index k = 0; k + 1 < d; ++k) {
            const Index q = w * d + k;
            const std::array<Index, 4> face{q, q + 1, q + d, q + d + 1};
            ((w + k) % 2 == 0 ? a : b).add(face);
        }
    }
    for (Index u = 0; u + 1 < d; ++u) {
        const std::array<Index, 2> top{u, u + 1};
        (u % 2 == 1 ? a : b).add(top);
        const std::array<Index, 2> bottom{d * (d - 1) + u, d * (d - 1) + u + 1};
        ((u + d) % 2 == 0 ? a : b).add(bottom);
    }
    code.check_to_qubits = std::move(a);
    for (std::size_t i = 0; i < b.size(); ++i) code.check_to_qubits.add(b[i]);
    code.logical_mask.assign(code.n_qubits, 0);
    // The logical operator is row 0, that is, qubits 0 .. d − 1.
    std::fill_n(code.logical_mask.begin(), d, Byte{1});
    return code;
}

// There are 2d − 1 rows of alternately d and d − 1 qubits, so d = 3 gives 13 qubits; first[r] is
// the index of row r's first qubit.
LerCode unrotated_surface(Index d) {
    // Row r holds d positions when even, d − 1 when odd; qubits are numbered row by row.
    const Index rows = 2 * d - 1;
    std::vector<Index> first(rows + 1, 0);
    for (Index r = 0; r < rows; ++r) first[r + 1] = first[r] + (r % 2 == 0 ? d : d - 1);
    // Adds a qubit only where the position exists, so checks at the last u, or running past the
    // end of a short row, have fewer than four qubits.
    const auto at = [&](Index r, Index c, std::vector<Index>& out) {
        if (r < rows && c < first[r + 1] - first[r]) out.push_back(first[r] + c);
    };
    LerCode code;
    code.n_qubits = first[rows];
    std::vector<Index> check;
    // u runs to 2d − 3, and at that last u, row u + 2 lies past the end and drops out. For d = 3,
    // u = l = 0 gives {0, 1, 3, 5}, and u = 3, l = 1 gives {9, 11}.
    for (Index u = 0; u + 3 <= 2 * d; ++u) {
        for (Index l = 0; l + 1 < d; ++l) {
            check.clear();
            at(u, l, check);
            at(u, l + 1, check);
            at(u + 1, l, check);
            at(u + 2, l, check);
            if (!check.empty()) code.check_to_qubits.add(check);
        }
    }
    code.logical_mask.assign(code.n_qubits, 0);
    std::fill_n(code.logical_mask.begin(), d, Byte{1});
    return code;
}

LerCode toric(Index d) {
    const auto h = [d](Index i, Index j) { return i * d + j; };
    const auto v = [d](Index i, Index j) { return d * d + i * d + j; };
    LerCode code;
    code.n_qubits = 2 * Count{d} * d;
    for (Index r = 0; r < d; ++r) {
        for (Index k = 0; k < d; ++k) {
            // Adding d before subtracting 1 wraps index 0 to d − 1. For d = 5 and r = k = 0, the
            // star is {4, 0, 45, 25}.
            const std::array<Index, 4> star{h(r, (k + d - 1) % d), h(r, k), v((r + d - 1) % d, k), v(r, k)};
            code.check_to_qubits.add(star);
        }
    }
    for (Index w = 0; w < d; ++w) {
        for (Index g = 0; g < d; ++g) {
            // Plaquettes wrap forward, and stars and plaquettes together make 2d² checks on 2d²
            // qubits.
            const std::array<Index, 4> plaquette{h(w, g), h((w + 1) % d, g), v(w, g), v(w, (g + 1) % d)};
            code.check_to_qubits.add(plaquette);
        }
    }
    code.logical_mask.assign(code.n_qubits, 0);
    // The logical operator is column 0 of the horizontal qubits: 0, d, 2d and so on.
    for (Index i = 0; i < d; ++i) code.logical_mask[h(i, 0)] = 1;
    return code;
}

LerCode steane() {
    LerCode code;
    code.check_to_qubits = CheckList{{3, 4, 5, 6}, {1, 2, 5, 6}, {0, 2, 4, 6}};
    code.n_qubits = 7;
    code.logical_mask = {1, 1, 1, 0, 0, 0, 0};
    return code;
}

}  // namespace

LerCode ler_build_code(LerCodeKind kind, std::uint32_t distance) {
    switch (kind) {
        case LerCodeKind::kRotatedSurface:
            return rotated_surface(distance);
        case LerCodeKind::kUnrotatedSurface:
            return unrotated_surface(distance);
        case LerCodeKind::kToric:
            return toric(distance);
        case LerCodeKind::kSteane:
            // The Steane code has a fixed size and does not read distance.
            return steane();
    }
    throw InternalError("unknown code kind");
}

std::uint64_t ler_threshold(double phys_error) {
    // Rates of 1 or more give the largest value. Zero, negative rates and NaN give 0, so no draw
    // can fall below it.
    if (phys_error >= 1.0) return std::numeric_limits<std::uint64_t>::max();
    if (!(phys_error > 0.0)) return 0;
    // Just below a rate of 1, the product can round to exactly 2^64, which is too large for the
    // cast, hence the second saturation; a rate of 0.5 gives 2^63.
    const double scaled = std::floor(phys_error * 18446744073709551616.0);  // × 2^64
    if (scaled >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(scaled);
}

void LerErrorSampler::next(std::span<Byte> error) {
    // Rate 0 takes no draws, so the stream is not advanced.
    if (rate_ == 0.0) {
        std::fill(error.begin(), error.end(), Byte{0});
        return;
    }
    // A draw equal to the maximum is not below it, so certain failure is written directly rather
    // than drawn.
    if (threshold_ == std::numeric_limits<std::uint64_t>::max()) {
        std::fill(error.begin(), error.end(), Byte{1});
        return;
    }
    for (Byte& e : error) e = rng_.next_u64() < threshold_ ? 1 : 0;
}

bool ler_logical_failure(std::span<const Byte> correction, std::span<const Byte> error,
                         std::span<const Byte> logical_mask) {
    const std::size_t n = std::min({correction.size(), error.size(), logical_mask.size()});
    std::size_t flips = 0;
    // Only the common prefix counts. A mask {1,1,1,0,…}, an error on qubit 0 and an all-zero
    // correction give one flip, which is a failure.
    for (std::size_t i = 0; i < n; ++i) flips += logical_mask[i] == 1 && (correction[i] ^ error[i]) == 1;
    return flips % 2 == 1;
}

LerResult ler_run_scenario(const LerScenario& scenario) {
    const LerCode code = ler_build_code(scenario.kind, scenario.distance);
    // Both decoders get the same checks and qubit count, and the hybrid decoder's network size is
    // fixed.
    const BlossomDecoder blossom = blossom_decoder_new(code.check_to_qubits, code.n_qubits, std::nullopt);
    HybridOptions options;
    options.n_qubits = code.n_qubits;
    options.gnn_hidden_size = 16;
    options.gnn_n_layers = 2;
    Result<HybridDecoder> built = hybrid_decoder_new(code.check_to_qubits, std::move(options));
    if (!built.ok()) throw InternalError("LER benchmark: " + built.error());
    HybridDecoder& hybrid = built.value();
    if (scenario.phys_error > 0.0) {
        Result<double> trained = hybrid_train_bp(hybrid, 500, 3, scenario.phys_error, 20);
        if (!trained.ok()) throw InternalError("LER benchmark: " + trained.error());
    }

    // A new sampler restarts from kLerSeed, so each scenario draws the same errors on every run.
    LerErrorSampler sampler(scenario.phys_error);
    const Count n_checks = code.check_to_qubits.size();
    std::vector<Byte> error(code.n_qubits), syndrome(n_checks), hybrid_correction(code.n_qubits);
    std::uint64_t hybrid_failures = 0, blossom_failures = 0;
    for (std::uint32_t shot = 0; shot < scenario.shots; ++shot) {
        cancellation_point();  // a run whose owner stops it ends between shots
        sampler.next(error);
        for (Count c = 0; c < n_checks; ++c) {
            Byte parity = 0;
            for (const Index q : code.check_to_qubits[c]) parity ^= error[q];
            syndrome[c] = parity;
        }
        const std::vector<Byte> blossom_correction = blossom_decode(blossom, blossom.graph, syndrome);
        hybrid_decode_into(hybrid, syndrome, hybrid_correction);
        // Both corrections are scored against the same error, so the two counts compare the
        // decoders on identical shots.
        hybrid_failures += ler_logical_failure(hybrid_correction, error, code.logical_mask);
        blossom_failures += ler_logical_failure(blossom_correction, error, code.logical_mask);
    }

    LerResult result;
    result.name = std::string(scenario.name);
    result.distance = scenario.distance;
    result.phys_error = scenario.phys_error;
    result.shots = scenario.shots;
    result.tarvex_errors = hybrid_failures;
    result.blossom_errors = blossom_failures;
    // A scenario of 0 shots would give NaN rates, which ler_json writes as null.
    result.tarvex_ler = static_cast<double>(hybrid_failures) / static_cast<double>(scenario.shots);
    result.blossom_ler = static_cast<double>(blossom_failures) / static_cast<double>(scenario.shots);
    return result;
}

std::vector<LerResult> ler_benchmark_run_all() {
    std::vector<LerResult> results;
    // Scenarios run in table order, each with its own code, decoders and sampler.
    for (const LerScenario& scenario : ler_scenarios()) results.push_back(ler_run_scenario(scenario));
    return results;
}

namespace {

// Json keeps keys sorted and OrderedJson keeps insertion order, which follows LerResult's fields;
// non-finite doubles become null.
template <class J>
J ler_json(const std::vector<LerResult>& results) {
    J out = J::array();
    for (const LerResult& r : results) {
        const auto number = [](double v) { return std::isfinite(v) ? J(v) : J(nullptr); };
        J item = J::object();
        item["name"] = r.name;
        item["distance"] = r.distance;
        item["phys_error"] = number(r.phys_error);
        item["shots"] = r.shots;
        item["tarvex_ler"] = number(r.tarvex_ler);
        item["blossom_ler"] = number(r.blossom_ler);
        item["tarvex_errors"] = r.tarvex_errors;
        item["blossom_errors"] = r.blossom_errors;
        item["noise_model"] = r.noise_model;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

Json serialize_ler_results(const std::vector<LerResult>& results) { return ler_json<Json>(results); }

std::string ler_results_text(const std::vector<LerResult>& results) {
    std::string text;
    text.reserve(128);
    write_json_pretty(text, ler_json<OrderedJson>(results));
    return text;
}

}  // namespace tarvex
