/*
 * Builds the benchmark codes by family name, samples syndromes by drawing independent qubit flips
 * and XORing them into each check, and tests whether corrections reproduce their syndromes.
 * make_code sends each family to its own check builder, and every path ends in a Code or exits
 * through die(). A Sampler keeps one error buffer that it clears and refills for each row it
 * writes. reproduces_rows runs reproduces over strided rows of a row-major batch.
 */
#include "harness/codes.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/check_list_test_support.h"
#include "harness/options.h"
#include "utils/utils.h"

namespace tarvex::bench {
namespace {

// Takes the generator's checks or exits with its error message, prefixed by the family.
Code from_generated(const std::string& family, unsigned d, Result<GeneratedCode> generated) {
    if (!generated.ok()) die(family + ": " + generated.error());
    GeneratedCode g = generated.take();
    return code_from_checks(family, d, g.checks, g.n_qubits);
}

}  // namespace

Code code_from_checks(const std::string& family, unsigned d, const std::vector<std::vector<Index>>& checks,
                      Count n_qubits) {
    if (checks.empty()) die(family + ": no checks at d = " + std::to_string(d));
    // Width comes from the first check alone. front() is reached only after the empty case has
    // exited.
    return Code{family, d, CheckList::from_nested(checks), n_qubits, checks.front().size()};
}

Code toric_code(unsigned L) {
    // An L x L torus has 2·L·L edge qubits, so L = 3 gives 18, and every vertex check has width 4.
    return Code{"toric", L, CheckList::from_nested(test_support::toric_checks(L)), Count{2} * L * L, 4};
}

Code make_code(const std::string& family, unsigned d) {
    if (family == "rep") return from_generated(family, d, generate_repetition_code_checks(d));
    if (family == "ring") return from_generated(family, d, generate_ring_code_checks(d));
    if (family == "toric") return toric_code(d);
    if (family == "planar") {
        const std::vector<std::vector<Index>> checks = test_support::planar_checks(d);
        // Qubit count d² + (d - 1)²: d = 3 gives 9 + 4 = 13.
        return Code{family, d, CheckList::from_nested(checks), Count{d} * d + Count{d - 1} * (d - 1), 4};
    }
    die("unknown family " + family + " (rep, ring, toric, planar)");
}

std::uint64_t case_seed(std::uint64_t base, const std::string& family, unsigned d, double p) {
    // Each case's seed depends only on the base seed and its own family, d and p, so the cases run
    // beside it do not change it. p enters in millionths, so p = 0.05 adds 50000. std::hash of the
    // family is implementation-defined, so seeds can differ between standard libraries.
    return base ^ (std::hash<std::string>{}(family) + 0x9E3779B97F4A7C15ull * d + static_cast<std::uint64_t>(p * 1e6));
}

Sampler::Sampler(const Code& code, double p, std::uint64_t seed)
    : code_(code), p_(p), log_q_(std::log1p(-p)), rng_(seed), error_(code.n_qubits) {}

Count Sampler::fill(Byte* out, Count rows) {
    const std::size_t n_checks = code_.checks.size();
    Count defects = 0;
    for (Count r = 0; r < rows; ++r) {
        // error_ is shared across rows, so each shot starts from no flips.
        std::fill(error_.begin(), error_.end(), Byte{0});
        // A gap counts the unflipped qubits before the next flip. The first flip lands at that
        // gap, each later one at the previous flip + 1 + gap, and the loop ends once the position
        // reaches n_qubits.
        for (Count q = next_gap(); q < code_.n_qubits; q += 1 + next_gap()) error_[q] = 1;
        Byte* s = out + r * n_checks;
        for (std::size_t i = 0; i < n_checks; ++i) {
            Byte bit = 0;
            for (const Index q : code_.checks[i]) bit ^= error_[q];
            s[i] = bit;
            // Defects are summed over all rows, not per row.
            defects += bit;
        }
    }
    return defects;
}

Count Sampler::next_gap() {
    // Returning n_qubits ends the flip loop at once, so p = 0 gives all-zero syndromes.
    if (p_ <= 0.0) return code_.n_qubits;
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    // Inverse-transform geometric draw: p = 0.1 and u = 0.5 give ln 0.5 / ln 0.9 ≈ 6.58, so 6
    // unflipped qubits come before the next flip.
    const double g = std::floor(std::log1p(-u) / log_q_);
    // Large gaps are clamped before the cast, so an oversized double never converts to Count.
    return g >= static_cast<double>(code_.n_qubits) ? code_.n_qubits : static_cast<Count>(g);
}

bool reproduces(const Code& code, const Byte* syndrome, const Byte* correction) {
    for (std::size_t i = 0; i < code.checks.size(); ++i) {
        Byte bit = 0;
        for (const Index q : code.checks[i]) bit ^= correction[q];
        // Only the syndrome's low bit counts, while the correction bytes are XORed as they are.
        if (bit != (syndrome[i] & 1)) return false;
    }
    return true;
}

bool reproduces_rows(const Code& code, const Byte* syndromes, const Byte* corrections, Count rows, Count stride) {
    const Count n_checks = code.checks.size();
    // A stride of 0 is treated as 1, so the loop still advances.
    stride = std::max<Count>(stride, 1);
    bool all = true;
    // Every sampled row is checked even after a failure. The result is false if any one fails.
    for (Count i = 0; i < rows; i += stride) {
        if (!reproduces(code, syndromes + i * n_checks, corrections + i * code.n_qubits)) all = false;
    }
    return all;
}

}  // namespace tarvex::bench
