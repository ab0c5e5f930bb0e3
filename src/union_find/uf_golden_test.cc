// Recorded corrections of the union-find decode: for each case of the table (a code family, a
// size, a flip rate, plain or weighted growth, clean or noisy syndrome bytes) a fixed-seed run of
// shots is decoded through every entry point, and a 64-bit digest of all corrections is compared
// with the one recorded in the table.
//
// The digests were recorded from the decode as it stood at commit a27880a (whose corrections the
// reference decode of uf_core_test.cc checks on random codes) before its speed work: any change of
// a digest is a change of behaviour. Everything that feeds a digest is computed here without
// implementation-defined library parts (SplitMix64 draws, FNV-1a), so the digests do not depend
// on the standard library.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/check_list.h"
#include "core/types.h"
#include "union_find/batch.h"
#include "union_find/cpu_batch.h"
#include "union_find/decoding_graph.h"
#include "union_find/fast_uf.h"
#include "union_find/uf_core.h"
#include "union_find/uf_scratch.h"
#include "union_find/uf_verified.h"

namespace tarvex {
namespace {

using Nested = std::vector<std::vector<Index>>;
using Bytes = std::vector<Byte>;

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

std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, v);
    return text;
}

// ---- Code families ---------------------------------------------------------------------------

/// Repetition code: d qubits, checks [i, i + 1], a boundary edge at both ends.
Nested repetition(unsigned d) {
    Nested c;
    for (Index i = 0; i + 1 < d; ++i) c.push_back({i, i + 1});
    return c;
}

/// One cycle of d·d checks, check i = [i, i + 1 mod d·d]; no boundary.
Nested ring(unsigned d) {
    const Index n = d * d;
    Nested c;
    for (Index i = 0; i < n; ++i) c.push_back({i, i + 1 == n ? 0 : i + 1});
    return c;
}

/// Vertex checks of a d x d torus: qubit 2v to the right neighbour, 2v + 1 to the one below.
Nested toric(unsigned d) {
    Nested c(static_cast<std::size_t>(d) * d);
    for (Index r = 0; r < d; ++r) {
        for (Index k = 0; k < d; ++k) {
            const Index v = r * d + k;
            c[v].push_back(2 * v);
            c[v].push_back(2 * v + 1);
            c[r * d + (k + 1) % d].push_back(2 * v);
            c[((r + 1) % d) * d + k].push_back(2 * v + 1);
        }
    }
    return c;
}

/// Planar surface code, one check type: d rows of d - 1 checks; row r holds the horizontal
/// qubits r(2d - 1) + k (k < d, the first and last to the boundary) and, below it, the vertical
/// qubits r(2d - 1) + d + k (k < d - 1).
Nested planar(unsigned d) {
    const Index cols = d - 1, stride = 2 * d - 1;
    Nested c(static_cast<std::size_t>(d) * cols);
    for (Index r = 0; r < d; ++r) {
        for (Index k = 0; k < cols; ++k) {
            std::vector<Index>& check = c[r * cols + k];
            if (r > 0) check.push_back((r - 1) * stride + d + k);
            check.push_back(r * stride + k);
            check.push_back(r * stride + k + 1);
            if (r + 1 < d) check.push_back(r * stride + d + k);
        }
    }
    return c;
}

/// The planar code with d extra qubits, each in three checks drawn from a fixed sequence: the
/// builder splits them (BestEffortVerified), so every decode is verified.
Nested hyper(unsigned d) {
    Nested c = planar(d);
    const Index first = d * d + (d - 1) * (d - 1);
    Draws draws{0x5EEDu + d};
    for (Index k = 0; k < d; ++k) {
        for (int j = 0; j < 3; ++j) c[draws.below(static_cast<std::uint32_t>(c.size()))].push_back(first + k);
    }
    return c;
}

Nested family(const std::string& name, unsigned d) {
    if (name == "rep") return repetition(d);
    if (name == "ring") return ring(d);
    if (name == "toric") return toric(d);
    if (name == "planar") return planar(d);
    return hyper(d);
}

Count qubit_count(const Nested& checks) {
    Count n = 0;
    for (const auto& c : checks) {
        for (const Index q : c) n = std::max<Count>(n, Count{q} + 1);
    }
    return n;
}

// ---- Cases -----------------------------------------------------------------------------------

enum class Growth { Plain, Weighted };
/// Clean: s = H e (mod 2), bytes 0 or 1. Noisy: the same, then some bytes get high bits (only
/// bit 0 counts, except in the verification of split graphs) and some bit 0s flip, which
/// leaves odd clusters on codes without a boundary.
enum class Bytes01 { Clean, Noisy };

struct Case {
    const char* family;
    unsigned d;
    double p;
    Growth growth;
    Bytes01 bytes;
    unsigned shots;
    std::uint64_t raw;    ///< Digest of decode_into (all growth forms).
    std::uint64_t final;  ///< Digest of the verified entry points and batch drivers.
};

std::string name(const Case& c) {
    char text[96];
    std::snprintf(text, sizeof text, "%s d=%u p=%.2f %s %s", c.family, c.d, c.p,
                  c.growth == Growth::Plain ? "plain" : "weighted", c.bytes == Bytes01::Clean ? "clean" : "noisy");
    return text;
}

struct Built {
    CheckList checks;
    UnionFindDecoder graph;
    Bytes syndromes;  ///< shots × n_checks.
};

Built build_case(const Case& c) {
    const Nested nested = family(c.family, c.d);
    const Count n_qubits = qubit_count(nested);
    Built b{CheckList::from_nested(nested), {}, {}};
    const HyperedgePolicy policy =
        std::string(c.family) == "hyper" ? HyperedgePolicy::BestEffortVerified : HyperedgePolicy::Reject;
    Result<UnionFindDecoder> r = build_decoding_graph(b.checks, n_qubits, policy);
    if (!r.ok()) {
        ADD_FAILURE() << r.error();
        return b;
    }
    b.graph = r.take();
    Draws draws{0x60DE0000u + c.d * 1000u + static_cast<std::uint64_t>(c.p * 1000.0) +
                (c.growth == Growth::Weighted ? 7u : 0u) + (c.bytes == Bytes01::Noisy ? 13u : 0u)};
    if (c.growth == Growth::Weighted) {
        std::vector<double> w(n_qubits);
        for (double& x : w) x = 0.05 + 2.95 * draws.uniform();
        const Status st = set_qubit_weights(b.graph, w);
        EXPECT_TRUE(st.ok()) << st.error();
    }
    const Count n_checks = b.graph.n_checks;
    b.syndromes.assign(c.shots * n_checks, 0);
    Bytes error(n_qubits);
    for (unsigned shot = 0; shot < c.shots; ++shot) {
        for (Byte& e : error) e = draws.flip(c.p) ? 1 : 0;
        Byte* s = b.syndromes.data() + shot * n_checks;
        for (Count i = 0; i < n_checks; ++i) {
            Byte bit = 0;
            for (const Index q : b.checks[i]) bit ^= error[q];
            s[i] = bit;
            if (c.bytes == Bytes01::Noisy) {
                if (draws.flip(c.p / 4)) s[i] ^= 1;
                if (draws.flip(0.1)) s[i] |= static_cast<Byte>(2 + 2 * draws.below(127));
            }
        }
    }
    return b;
}

std::uint64_t digest(const Bytes& corrections) {
    Digest d;
    d.add(corrections.data(), corrections.size());
    return d.h;
}

// clang-format off
/// family, d, p, growth, bytes, shots, raw digest, final digest.
const Case kCases[] = {
    {"rep", 3, 0.01, Growth::Plain, Bytes01::Clean, 1500, 0xda1df5624a39e4a2, 0xda1df5624a39e4a2},
    {"rep", 3, 0.05, Growth::Plain, Bytes01::Clean, 1500, 0x7ca876e1d66b5055, 0x7ca876e1d66b5055},
    {"rep", 3, 0.10, Growth::Plain, Bytes01::Clean, 1500, 0x722c8e20ae12b5f3, 0x722c8e20ae12b5f3},
    {"rep", 3, 0.20, Growth::Plain, Bytes01::Clean, 1500, 0xf47ce20b1715c9c8, 0xf47ce20b1715c9c8},
    {"rep", 11, 0.01, Growth::Plain, Bytes01::Clean, 1000, 0x4f60d0b5ed8c0540, 0x4f60d0b5ed8c0540},
    {"rep", 11, 0.05, Growth::Plain, Bytes01::Clean, 1000, 0xdf67258e2aff02eb, 0xdf67258e2aff02eb},
    {"rep", 11, 0.10, Growth::Plain, Bytes01::Clean, 1000, 0x9ade53d77667bf25, 0x9ade53d77667bf25},
    {"rep", 11, 0.20, Growth::Plain, Bytes01::Clean, 1000, 0x88ad7b7d491172bf, 0x88ad7b7d491172bf},
    {"rep", 11, 0.05, Growth::Plain, Bytes01::Noisy, 1000, 0x9bc9d080bfb9f441, 0x9bc9d080bfb9f441},
    {"rep", 11, 0.20, Growth::Plain, Bytes01::Noisy, 1000, 0x3a4e548882b709a6, 0x3a4e548882b709a6},
    {"rep", 25, 0.01, Growth::Plain, Bytes01::Clean, 500, 0xdd15b09534500780, 0xdd15b09534500780},
    {"rep", 25, 0.05, Growth::Plain, Bytes01::Clean, 500, 0x44b80ee28b7811cd, 0x44b80ee28b7811cd},
    {"rep", 25, 0.10, Growth::Plain, Bytes01::Clean, 500, 0xefa6b58b97463c67, 0xefa6b58b97463c67},
    {"rep", 25, 0.20, Growth::Plain, Bytes01::Clean, 500, 0xf0ce1654afd3ffa5, 0xf0ce1654afd3ffa5},
    {"rep", 41, 0.01, Growth::Plain, Bytes01::Clean, 300, 0xcb8f98c70735feeb, 0xcb8f98c70735feeb},
    {"rep", 41, 0.10, Growth::Plain, Bytes01::Clean, 300, 0xa216814c670b5f40, 0xa216814c670b5f40},
    {"rep", 3, 0.01, Growth::Weighted, Bytes01::Clean, 1000, 0x642d454496cbe978, 0x642d454496cbe978},
    {"rep", 3, 0.05, Growth::Weighted, Bytes01::Clean, 1000, 0x8329b8f0730c886c, 0x8329b8f0730c886c},
    {"rep", 3, 0.10, Growth::Weighted, Bytes01::Clean, 1000, 0x7f5f92eca7119e3c, 0x7f5f92eca7119e3c},
    {"rep", 3, 0.20, Growth::Weighted, Bytes01::Clean, 1000, 0x00d845ac359a6c4a, 0x00d845ac359a6c4a},
    {"rep", 11, 0.01, Growth::Weighted, Bytes01::Clean, 650, 0x4ded9cf9069765bf, 0x4ded9cf9069765bf},
    {"rep", 11, 0.05, Growth::Weighted, Bytes01::Clean, 650, 0x142131bf74a17fe4, 0x142131bf74a17fe4},
    {"rep", 11, 0.10, Growth::Weighted, Bytes01::Clean, 650, 0x638a95da07436509, 0x638a95da07436509},
    {"rep", 11, 0.20, Growth::Weighted, Bytes01::Clean, 650, 0xbfc653707c9093c2, 0xbfc653707c9093c2},
    {"rep", 11, 0.05, Growth::Weighted, Bytes01::Noisy, 650, 0xa1ffb7fbfe711bee, 0xa1ffb7fbfe711bee},
    {"rep", 11, 0.20, Growth::Weighted, Bytes01::Noisy, 650, 0x2ae5b6d9470dbd00, 0x2ae5b6d9470dbd00},
    {"rep", 25, 0.01, Growth::Weighted, Bytes01::Clean, 300, 0xe3ce60f925fdf869, 0xe3ce60f925fdf869},
    {"rep", 25, 0.05, Growth::Weighted, Bytes01::Clean, 300, 0x70ca6e9eb0266507, 0x70ca6e9eb0266507},
    {"rep", 25, 0.10, Growth::Weighted, Bytes01::Clean, 300, 0x1c0c5e3b62b22d2d, 0x1c0c5e3b62b22d2d},
    {"rep", 25, 0.20, Growth::Weighted, Bytes01::Clean, 300, 0x43f54a2e584aa817, 0x43f54a2e584aa817},
    {"rep", 41, 0.01, Growth::Weighted, Bytes01::Clean, 200, 0xe7d65013ec3440d5, 0xe7d65013ec3440d5},
    {"rep", 41, 0.10, Growth::Weighted, Bytes01::Clean, 200, 0x5a2cf306662a34b2, 0x5a2cf306662a34b2},
    {"ring", 3, 0.01, Growth::Plain, Bytes01::Clean, 750, 0x299d32848013a3d7, 0x299d32848013a3d7},
    {"ring", 3, 0.05, Growth::Plain, Bytes01::Clean, 750, 0xd09ed6e09037bb23, 0xd09ed6e09037bb23},
    {"ring", 3, 0.10, Growth::Plain, Bytes01::Clean, 750, 0xd23b85b84a7fa823, 0xd23b85b84a7fa823},
    {"ring", 3, 0.20, Growth::Plain, Bytes01::Clean, 750, 0x727481706f9d38dc, 0x727481706f9d38dc},
    {"ring", 11, 0.01, Growth::Plain, Bytes01::Clean, 300, 0xe9976e62ddc57ffc, 0xe9976e62ddc57ffc},
    {"ring", 11, 0.05, Growth::Plain, Bytes01::Clean, 300, 0x34f0dc3629d30e7a, 0x34f0dc3629d30e7a},
    {"ring", 11, 0.10, Growth::Plain, Bytes01::Clean, 300, 0x4671b49e2ec51c60, 0x4671b49e2ec51c60},
    {"ring", 11, 0.20, Growth::Plain, Bytes01::Clean, 300, 0xa45cbade9dc1374a, 0xa45cbade9dc1374a},
    {"ring", 11, 0.05, Growth::Plain, Bytes01::Noisy, 300, 0x1863c19fe5dfa6db, 0x1863c19fe5dfa6db},
    {"ring", 11, 0.20, Growth::Plain, Bytes01::Noisy, 300, 0x8f75f4be26d87200, 0x8f75f4be26d87200},
    {"ring", 25, 0.01, Growth::Plain, Bytes01::Clean, 60, 0x7f4570b26158b874, 0x7f4570b26158b874},
    {"ring", 25, 0.05, Growth::Plain, Bytes01::Clean, 60, 0x22da9fbecbb82306, 0x22da9fbecbb82306},
    {"ring", 25, 0.10, Growth::Plain, Bytes01::Clean, 60, 0x82da8d27c3606719, 0x82da8d27c3606719},
    {"ring", 25, 0.20, Growth::Plain, Bytes01::Clean, 60, 0x79da2feecba3717f, 0x79da2feecba3717f},
    {"ring", 41, 0.01, Growth::Plain, Bytes01::Clean, 20, 0x079c75618ed5cab1, 0x079c75618ed5cab1},
    {"ring", 41, 0.10, Growth::Plain, Bytes01::Clean, 20, 0x107d888e1b3ffdf9, 0x107d888e1b3ffdf9},
    {"ring", 3, 0.01, Growth::Weighted, Bytes01::Clean, 500, 0xe6bd596233a6f5df, 0xe6bd596233a6f5df},
    {"ring", 3, 0.05, Growth::Weighted, Bytes01::Clean, 500, 0x9ab67d41275024e1, 0x9ab67d41275024e1},
    {"ring", 3, 0.10, Growth::Weighted, Bytes01::Clean, 500, 0x8bfaab5788deee56, 0x8bfaab5788deee56},
    {"ring", 3, 0.20, Growth::Weighted, Bytes01::Clean, 500, 0xae1cd02168f92f80, 0xae1cd02168f92f80},
    {"ring", 11, 0.01, Growth::Weighted, Bytes01::Clean, 50, 0x05bf5f0fafed82e1, 0x05bf5f0fafed82e1},
    {"ring", 11, 0.05, Growth::Weighted, Bytes01::Clean, 50, 0xd99e00799e28f017, 0xd99e00799e28f017},
    {"ring", 11, 0.10, Growth::Weighted, Bytes01::Clean, 50, 0xb3bca4ab8f7b6e82, 0xb3bca4ab8f7b6e82},
    {"ring", 11, 0.20, Growth::Weighted, Bytes01::Clean, 10, 0xeb85a769c8220be3, 0xeb85a769c8220be3},
    {"ring", 11, 0.05, Growth::Weighted, Bytes01::Noisy, 50, 0xa8cb2c48b1c3831f, 0xa8cb2c48b1c3831f},
    {"ring", 11, 0.20, Growth::Weighted, Bytes01::Noisy, 10, 0x6c20b9ebd9669acf, 0x6c20b9ebd9669acf},
    {"ring", 25, 0.01, Growth::Weighted, Bytes01::Clean, 6, 0x1a29d7b02cfb88d9, 0x1a29d7b02cfb88d9},
    {"ring", 25, 0.05, Growth::Weighted, Bytes01::Clean, 6, 0x124cf2a428049744, 0x124cf2a428049744},
    {"ring", 25, 0.10, Growth::Weighted, Bytes01::Clean, 6, 0x78f5e537c4de2316, 0x78f5e537c4de2316},
    {"ring", 41, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0xb5cb253715cd3606, 0xb5cb253715cd3606},
    {"ring", 41, 0.03, Growth::Weighted, Bytes01::Clean, 2, 0xeca606e1fd51e28d, 0xeca606e1fd51e28d},
    {"toric", 3, 0.01, Growth::Plain, Bytes01::Clean, 750, 0xb81d7fda714c07e1, 0xb81d7fda714c07e1},
    {"toric", 3, 0.05, Growth::Plain, Bytes01::Clean, 750, 0x908297a646045f9d, 0x908297a646045f9d},
    {"toric", 3, 0.10, Growth::Plain, Bytes01::Clean, 750, 0xd81dde6fb2a97537, 0xd81dde6fb2a97537},
    {"toric", 3, 0.20, Growth::Plain, Bytes01::Clean, 750, 0xda9de4ab29acf587, 0xda9de4ab29acf587},
    {"toric", 11, 0.01, Growth::Plain, Bytes01::Clean, 200, 0x62494690676ed433, 0x62494690676ed433},
    {"toric", 11, 0.05, Growth::Plain, Bytes01::Clean, 200, 0x61c2151969e2bfc9, 0x61c2151969e2bfc9},
    {"toric", 11, 0.10, Growth::Plain, Bytes01::Clean, 200, 0xbfab7b638437284f, 0xbfab7b638437284f},
    {"toric", 11, 0.20, Growth::Plain, Bytes01::Clean, 200, 0xe670d06a3ea72faf, 0xe670d06a3ea72faf},
    {"toric", 11, 0.05, Growth::Plain, Bytes01::Noisy, 200, 0x56862fb6b5827b03, 0x56862fb6b5827b03},
    {"toric", 11, 0.20, Growth::Plain, Bytes01::Noisy, 200, 0xffc4c11ccfe7cf2c, 0xffc4c11ccfe7cf2c},
    {"toric", 25, 0.01, Growth::Plain, Bytes01::Clean, 40, 0x5c7c86b2c67d8979, 0x5c7c86b2c67d8979},
    {"toric", 25, 0.05, Growth::Plain, Bytes01::Clean, 40, 0x3f2a29cfafb55d17, 0x3f2a29cfafb55d17},
    {"toric", 25, 0.10, Growth::Plain, Bytes01::Clean, 40, 0xa5aca647c4cf3339, 0xa5aca647c4cf3339},
    {"toric", 25, 0.20, Growth::Plain, Bytes01::Clean, 40, 0x43a0647ee5b4665a, 0x43a0647ee5b4665a},
    {"toric", 41, 0.01, Growth::Plain, Bytes01::Clean, 15, 0x51500b7c7b1b0c10, 0x51500b7c7b1b0c10},
    {"toric", 41, 0.10, Growth::Plain, Bytes01::Clean, 15, 0xe40cf5e6fb249b29, 0xe40cf5e6fb249b29},
    {"toric", 3, 0.01, Growth::Weighted, Bytes01::Clean, 500, 0xf5354da3b6db8eb2, 0xf5354da3b6db8eb2},
    {"toric", 3, 0.05, Growth::Weighted, Bytes01::Clean, 500, 0xb599bd12bb9df586, 0xb599bd12bb9df586},
    {"toric", 3, 0.10, Growth::Weighted, Bytes01::Clean, 500, 0x57dadc02926fe007, 0x57dadc02926fe007},
    {"toric", 3, 0.20, Growth::Weighted, Bytes01::Clean, 500, 0x8de84f12eb6d12f0, 0x8de84f12eb6d12f0},
    {"toric", 11, 0.01, Growth::Weighted, Bytes01::Clean, 20, 0x08a9e6cc82c34e5d, 0x08a9e6cc82c34e5d},
    {"toric", 11, 0.05, Growth::Weighted, Bytes01::Clean, 20, 0x2d8657ea1792a3c2, 0x2d8657ea1792a3c2},
    {"toric", 11, 0.10, Growth::Weighted, Bytes01::Clean, 20, 0xc0d09372207fe475, 0xc0d09372207fe475},
    {"toric", 11, 0.20, Growth::Weighted, Bytes01::Clean, 10, 0xdb016ab04b50fa6c, 0xdb016ab04b50fa6c},
    {"toric", 11, 0.05, Growth::Weighted, Bytes01::Noisy, 20, 0xbeb1f052133feebc, 0xbeb1f052133feebc},
    {"toric", 11, 0.20, Growth::Weighted, Bytes01::Noisy, 10, 0xfabf7f6a5da8bff6, 0xfabf7f6a5da8bff6},
    {"toric", 25, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0x4c58dabc5dfe1159, 0x4c58dabc5dfe1159},
    {"toric", 25, 0.05, Growth::Weighted, Bytes01::Clean, 2, 0x55d7d67e997824f8, 0x55d7d67e997824f8},
    {"toric", 25, 0.10, Growth::Weighted, Bytes01::Clean, 2, 0x9ec176b840a44295, 0x9ec176b840a44295},
    {"toric", 41, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0xfa6feeb29d06323a, 0xfa6feeb29d06323a},
    {"toric", 41, 0.03, Growth::Weighted, Bytes01::Clean, 2, 0x9e126c0393f9aef5, 0x9e126c0393f9aef5},
    {"planar", 3, 0.01, Growth::Plain, Bytes01::Clean, 750, 0x9c82bada91d74b20, 0x9c82bada91d74b20},
    {"planar", 3, 0.05, Growth::Plain, Bytes01::Clean, 750, 0x8ae43ed30fc99048, 0x8ae43ed30fc99048},
    {"planar", 3, 0.10, Growth::Plain, Bytes01::Clean, 750, 0x4c89d86663f51e20, 0x4c89d86663f51e20},
    {"planar", 3, 0.20, Growth::Plain, Bytes01::Clean, 750, 0xa40929fdc8011ae2, 0xa40929fdc8011ae2},
    {"planar", 11, 0.01, Growth::Plain, Bytes01::Clean, 200, 0x4b1b0b7d5a27674c, 0x4b1b0b7d5a27674c},
    {"planar", 11, 0.05, Growth::Plain, Bytes01::Clean, 200, 0xeb59315397c0e94f, 0xeb59315397c0e94f},
    {"planar", 11, 0.10, Growth::Plain, Bytes01::Clean, 200, 0xb6890b97bd71b939, 0xb6890b97bd71b939},
    {"planar", 11, 0.20, Growth::Plain, Bytes01::Clean, 200, 0x732a8b7f092fce5f, 0x732a8b7f092fce5f},
    {"planar", 11, 0.05, Growth::Plain, Bytes01::Noisy, 200, 0xcc5c9113ef31f2c4, 0xcc5c9113ef31f2c4},
    {"planar", 11, 0.20, Growth::Plain, Bytes01::Noisy, 200, 0x2a0f8fd638028673, 0x2a0f8fd638028673},
    {"planar", 25, 0.01, Growth::Plain, Bytes01::Clean, 40, 0xb41003a66f3e27b0, 0xb41003a66f3e27b0},
    {"planar", 25, 0.05, Growth::Plain, Bytes01::Clean, 40, 0x83e0c25c26ac6170, 0x83e0c25c26ac6170},
    {"planar", 25, 0.10, Growth::Plain, Bytes01::Clean, 40, 0x9188d8ca37bcee0c, 0x9188d8ca37bcee0c},
    {"planar", 25, 0.20, Growth::Plain, Bytes01::Clean, 40, 0x69d468f0984a80bb, 0x69d468f0984a80bb},
    {"planar", 41, 0.01, Growth::Plain, Bytes01::Clean, 15, 0x5c75d5a02d727963, 0x5c75d5a02d727963},
    {"planar", 41, 0.10, Growth::Plain, Bytes01::Clean, 15, 0x0acbc5afd819de96, 0x0acbc5afd819de96},
    {"planar", 3, 0.01, Growth::Weighted, Bytes01::Clean, 500, 0x84e3ff3110971d1a, 0x84e3ff3110971d1a},
    {"planar", 3, 0.05, Growth::Weighted, Bytes01::Clean, 500, 0xdf842f333e6f5022, 0xdf842f333e6f5022},
    {"planar", 3, 0.10, Growth::Weighted, Bytes01::Clean, 500, 0x07d580fdef0927c5, 0x07d580fdef0927c5},
    {"planar", 3, 0.20, Growth::Weighted, Bytes01::Clean, 500, 0x2cb8a4ceb99d3d70, 0x2cb8a4ceb99d3d70},
    {"planar", 11, 0.01, Growth::Weighted, Bytes01::Clean, 20, 0x9b294871600efaa4, 0x9b294871600efaa4},
    {"planar", 11, 0.05, Growth::Weighted, Bytes01::Clean, 20, 0xc8750ae45db01745, 0xc8750ae45db01745},
    {"planar", 11, 0.10, Growth::Weighted, Bytes01::Clean, 20, 0x576f1aa35244c70c, 0x576f1aa35244c70c},
    {"planar", 11, 0.20, Growth::Weighted, Bytes01::Clean, 10, 0x8a3ba21bea838518, 0x8a3ba21bea838518},
    {"planar", 11, 0.05, Growth::Weighted, Bytes01::Noisy, 20, 0x9807632f94d2f687, 0x9807632f94d2f687},
    {"planar", 11, 0.20, Growth::Weighted, Bytes01::Noisy, 10, 0xe717cd7af1b4305b, 0xe717cd7af1b4305b},
    {"planar", 25, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0xc14cdb56445c812c, 0xc14cdb56445c812c},
    {"planar", 25, 0.05, Growth::Weighted, Bytes01::Clean, 2, 0x54a576ace122e169, 0x54a576ace122e169},
    {"planar", 25, 0.10, Growth::Weighted, Bytes01::Clean, 2, 0x54170787bca6c00c, 0x54170787bca6c00c},
    {"planar", 41, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0xdf720a51f726796c, 0xdf720a51f726796c},
    {"planar", 41, 0.03, Growth::Weighted, Bytes01::Clean, 2, 0x9a4b6be88bf99361, 0x9a4b6be88bf99361},
    {"hyper", 3, 0.02, Growth::Plain, Bytes01::Clean, 500, 0x3e0b74e6fd09b933, 0x0f04cfb56d43ca3f},
    {"hyper", 3, 0.02, Growth::Plain, Bytes01::Noisy, 500, 0x4ad8c60b0c54ef3f, 0xe188df3e3286a6df},
    {"hyper", 3, 0.10, Growth::Plain, Bytes01::Clean, 500, 0x39e8dd32b9c39357, 0xe21840ace8a5098f},
    {"hyper", 3, 0.10, Growth::Plain, Bytes01::Noisy, 500, 0x6c42ddba0a16581c, 0x57160f8a4be04106},
    {"hyper", 5, 0.02, Growth::Plain, Bytes01::Clean, 250, 0xf33b4c950aeb303f, 0xe1439aab21c9b935},
    {"hyper", 5, 0.02, Growth::Plain, Bytes01::Noisy, 250, 0x90d673e106b6ae1a, 0xacc96d2e369ae6f0},
    {"hyper", 5, 0.10, Growth::Plain, Bytes01::Clean, 250, 0x12397fad04ff037b, 0x1588f9054854743b},
    {"hyper", 5, 0.10, Growth::Plain, Bytes01::Noisy, 250, 0x52a829f97865c66b, 0xfa2d6d5f0f5f6177},
    {"hyper", 11, 0.02, Growth::Plain, Bytes01::Clean, 150, 0x098a8d9b15ffa3fb, 0x4dbad7494eaa89b0},
    {"hyper", 11, 0.02, Growth::Plain, Bytes01::Noisy, 150, 0x3aa768dc65a30519, 0xafe1b87e521b2a81},
    {"hyper", 11, 0.10, Growth::Plain, Bytes01::Clean, 150, 0xe3bed1e40dee8ea4, 0xe13ec7f3b0052438},
    {"hyper", 11, 0.10, Growth::Plain, Bytes01::Noisy, 150, 0xbbe5f7601b4394aa, 0x122b2375e1e5325b},
    {"hyper", 3, 0.02, Growth::Weighted, Bytes01::Clean, 300, 0xb8ca413278765423, 0x53926c9d79535666},
    {"hyper", 3, 0.02, Growth::Weighted, Bytes01::Noisy, 300, 0x792b70daf8c0c3cf, 0x58d2ca5d05a65a7d},
    {"hyper", 3, 0.10, Growth::Weighted, Bytes01::Clean, 300, 0x8fc34d74468d0258, 0xbb23100669638251},
    {"hyper", 3, 0.10, Growth::Weighted, Bytes01::Noisy, 300, 0x049fcab18b520197, 0x4280a003e911913e},
    {"hyper", 5, 0.02, Growth::Weighted, Bytes01::Clean, 150, 0xdc43f0b81f29c6e5, 0xa8b9286960e947c3},
    {"hyper", 5, 0.02, Growth::Weighted, Bytes01::Noisy, 150, 0x5ec0f6c85114c1c9, 0x6237135d35347459},
    {"hyper", 5, 0.10, Growth::Weighted, Bytes01::Clean, 150, 0x330935849044e7c6, 0xac7611d986ea0a6d},
    {"hyper", 5, 0.10, Growth::Weighted, Bytes01::Noisy, 150, 0x2e48bcae1c21e9fe, 0xaf92e31c70a80b02},
    {"hyper", 11, 0.02, Growth::Weighted, Bytes01::Clean, 20, 0x825c63b4ef072394, 0x11ff130072c2cec0},
    {"hyper", 11, 0.02, Growth::Weighted, Bytes01::Noisy, 20, 0x66fbb5955c086d09, 0x682437e2ee867334},
    {"hyper", 11, 0.10, Growth::Weighted, Bytes01::Clean, 20, 0x0649b808671db75c, 0x837eab05ecb9c14f},
    {"hyper", 11, 0.10, Growth::Weighted, Bytes01::Noisy, 20, 0xd2b61673ebb45d9b, 0x757b331eaeae5940},
};
// clang-format on

/// One scratch for every case and entry point that takes one, so it serves graphs of every size
/// in turn, as a thread's work area does.
UnionFindScratch& shared_scratch() {
    static UnionFindScratch s;
    return s;
}

TEST(RecordedCorrections, EveryEntryPointGivesTheRecordedDigest) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(name(c));
        const Built b = build_case(c);
        const UnionFindDecoder& g = b.graph;
        const Count n_checks = g.n_checks, n_qubits = g.n_qubits, rows = c.shots;
        auto syndrome = [&](Count i) { return b.syndromes.data() + i * n_checks; };

        // decode_into in each growth form; one shared scratch and, for the automatic form, a
        // fresh one per shot as well.
        std::vector<Bytes> raw(3, Bytes(rows * n_qubits, 0xAA));
        Bytes fresh(rows * n_qubits, 0xAA);
        const detail::GrowthForm forms[] = {detail::GrowthForm::Automatic, detail::GrowthForm::Frontier,
                                            detail::GrowthForm::Dense};
        for (Count i = 0; i < rows; ++i) {
            for (int f = 0; f < 3; ++f) {
                detail::decode_into_with_form(g, syndrome(i), n_checks, shared_scratch(), raw[f].data() + i * n_qubits,
                                              n_qubits, forms[f]);
            }
            UnionFindScratch local;
            decode_into(g, syndrome(i), n_checks, local, fresh.data() + i * n_qubits, n_qubits);
        }
        const std::uint64_t raw_digest = digest(raw[0]);
        EXPECT_EQ(hex(raw_digest), hex(c.raw)) << "raw digest";
        EXPECT_EQ(hex(digest(raw[1])), hex(raw_digest)) << "frontier form";
        EXPECT_EQ(hex(digest(raw[2])), hex(raw_digest)) << "dense form";
        EXPECT_EQ(hex(digest(fresh)), hex(raw_digest)) << "fresh scratch";

        // The verified entry points: one by one, per thread, and every batch driver.
        Bytes verified(rows * n_qubits, 0xAA), to_vec, checked(rows * n_qubits, 0xAA), per_thread(rows * n_qubits);
        for (Count i = 0; i < rows; ++i) {
            decode_verified(g, syndrome(i), n_checks, shared_scratch(), verified.data() + i * n_qubits, n_qubits);
            const Bytes one = decode_to_vec(g, syndrome(i), n_checks);
            to_vec.insert(to_vec.end(), one.begin(), one.end());
            EXPECT_TRUE(decode_into_checked(g, syndrome(i), n_checks, checked.data() + i * n_qubits, n_qubits).ok());
            fast_uf_decode_into(g, std::span<const Byte>(syndrome(i), n_checks),
                                std::span<Byte>(per_thread.data() + i * n_qubits, n_qubits));
        }
        const std::uint64_t final_digest = digest(verified);
        EXPECT_EQ(hex(final_digest), hex(c.final)) << "final digest";
        if (!g.verify_checks) {
            EXPECT_EQ(hex(final_digest), hex(raw_digest)) << "no split: verified = plain";
        }
        EXPECT_EQ(hex(digest(to_vec)), hex(final_digest)) << "decode_to_vec";
        EXPECT_EQ(hex(digest(checked)), hex(final_digest)) << "decode_into_checked";
        EXPECT_EQ(hex(digest(per_thread)), hex(final_digest)) << "fast_uf_decode_into";

        const std::span<const Byte> all(b.syndromes);
        EXPECT_EQ(hex(digest(uf_batch_decode(g, all, rows))), hex(final_digest)) << "uf_batch_decode";
        EXPECT_EQ(hex(digest(fast_uf_batch_decode(g, all, rows))), hex(final_digest)) << "fast_uf_batch_decode";
        EXPECT_EQ(hex(digest(batch_decode_to_vec(g, all, rows))), hex(final_digest)) << "batch_decode_to_vec";
        Bytes pooled(rows * n_qubits, 0xAA);
        decode_rows_pooled(g, all, rows, pooled);
        EXPECT_EQ(hex(digest(pooled)), hex(final_digest)) << "decode_rows_pooled";

        // The flat strided layout, with padding bytes that must never be read.
        const Count stride = n_checks + 5;
        Bytes flat(rows * stride, 0xFF);
        for (Count i = 0; i < rows; ++i) std::copy(syndrome(i), syndrome(i) + n_checks, flat.data() + i * stride);
        Bytes flat_out(rows * n_qubits, 0xAA);
        decode_flat(g, flat, rows, stride, flat_out);
        EXPECT_EQ(hex(digest(flat_out)), hex(final_digest)) << "decode_flat";
    }
}

}  // namespace
}  // namespace tarvex
