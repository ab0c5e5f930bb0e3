// What the tests of recorded corrections share: a pseudo-random sequence and a digest that are
// the same on every platform and standard library, so a recorded digest pins the corrections
// themselves.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/check_list_test_support.h"
#include "core/types.h"

namespace tarvex::test_support {

/// SplitMix64: a fixed sequence on every platform.
struct Draws {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, 1) from the top 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool flip(double p) { return uniform() < p; }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

/// FNV-1a over bytes, continued across calls.
struct Digest {
    std::uint64_t h = 0xCBF29CE484222325ull;
    void add(const Byte* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 0x100000001B3ull;
        }
    }
};

inline std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, v);
    return text;
}

// ---- Code families of the recorded cases ---------------------------------------------------

/// Repetition code: d qubits, checks [i, i + 1], a boundary edge at both ends.
inline NestedChecks repetition_checks(unsigned d) {
    NestedChecks c;
    for (Index i = 0; i + 1 < d; ++i) c.push_back({i, i + 1});
    return c;
}

/// One cycle of d·d checks, check i = [i, i + 1 mod d·d]; no boundary.
inline NestedChecks ring_checks(unsigned d) {
    const Index n = d * d;
    NestedChecks c;
    for (Index i = 0; i < n; ++i) c.push_back({i, i + 1 == n ? 0 : i + 1});
    return c;
}

/// The planar code with d extra qubits, each in three checks drawn from a fixed sequence.
inline NestedChecks hyper_checks(unsigned d) {
    NestedChecks c = planar_checks(d);
    const Index first = d * d + (d - 1) * (d - 1);
    Draws draws{0x5EEDu + d};
    for (Index k = 0; k < d; ++k) {
        for (int j = 0; j < 3; ++j) c[draws.below(static_cast<std::uint32_t>(c.size()))].push_back(first + k);
    }
    return c;
}

/// "rep", "ring", "toric", "planar", anything else "hyper".
inline NestedChecks family_checks(const std::string& name, unsigned d) {
    if (name == "rep") return repetition_checks(d);
    if (name == "ring") return ring_checks(d);
    if (name == "toric") return toric_checks(d);
    if (name == "planar") return planar_checks(d);
    return hyper_checks(d);
}

/// 1 + the largest qubit index (0 without any).
inline Count qubit_count(const NestedChecks& checks) {
    Count n = 0;
    for (const auto& c : checks) {
        for (const Index q : c) n = std::max<Count>(n, Count{q} + 1);
    }
    return n;
}

}  // namespace tarvex::test_support
