// Recorded corrections of the union-find decode: for each case of the table (a code family, a
// size, a flip rate, plain or weighted growth, clean or noisy syndrome bytes) a fixed-seed run of
// shots is decoded through every entry point (the exported C functions too, where the checks fit
// their fixed-width form and the growth is plain), and a 64-bit digest of all corrections is
// compared with the one recorded in the table.
//
// The digests were first recorded from the decode as it stood at commit a27880a, before its speed
// work, and re-recorded (87 of the 149 cases changed) when the peeling was mended to span only
// fully grown edges; the reference decode of uf_core_test.cc checks the same
// corrections on random codes. Any change of a digest is a change of behaviour. Everything that
// feeds a digest is computed here without implementation-defined library parts (SplitMix64
// draws, FNV-1a), so the digests do not depend on the standard library.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/check_list.h"
#include "core/golden_test_support.h"
#include "core/types.h"
#include "tarvex_decoder_v3.h"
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

using test_support::Digest;
using test_support::Draws;
using test_support::hex;

using test_support::family_checks;
using test_support::qubit_count;

// ---- Cases -----------------------------------------------------------------------------------

enum class Growth { Plain, Weighted };
/// Clean: s = H e (mod 2), bytes 0 or 1. Noisy: the same, then some bytes get high bits (only
/// bit 0 counts, except in the verification of split graphs) and some bit 0s flip, which
/// leaves odd clusters on codes without a boundary.
enum class Bytes01 { Clean, Noisy };

// One row of the golden table: how to build the code and its syndromes, and the two recorded
// digests. In the table the two digests are equal for every family but "hyper", the only family
// built with HyperedgePolicy::BestEffortVerified; the test at the end requires them equal whenever
// the built graph has no checks to verify.
struct Case {
    const char* family;
    unsigned d;
    double p;
    Growth growth;
    Bytes01 bytes;
    // The number of syndrome rows drawn and decoded for this case; larger codes and weighted
    // growth use fewer, down to 2.
    unsigned shots;
    // Compared with the automatic form of decode_into; the frontier form, the dense form and a
    // fresh-scratch decode must all match it too.
    std::uint64_t raw;    ///< Digest of decode_into (all growth forms).
    std::uint64_t final;  ///< Digest of the verified entry points and batch drivers.
};

// A readable label for SCOPED_TRACE, so a failed expectation names its case. snprintf truncates at
// 95 characters plus the terminator, far more than any label of the table needs.
std::string name(const Case& c) {
    char text[96];
    std::snprintf(text, sizeof text, "%s d=%u p=%.2f %s %s", c.family, c.d, c.p,
                  c.growth == Growth::Plain ? "plain" : "weighted", c.bytes == Bytes01::Clean ? "clean" : "noisy");
    return text;
}

// Everything a case decodes: the check list the graph was built from, the graph, and every shot's
// syndrome, stored row after row.
struct Built {
    CheckList checks;
    UnionFindDecoder graph;
    Bytes syndromes;  ///< shots × n_checks.
};

// Builds the graph, sets weights for weighted cases, then draws every shot's error and syndrome
// from one seeded stream. Because the weights are drawn first, a weighted case's errors differ
// from those of the plain case with the same seed parts. Each step must keep its order and its
// number of draws, or every later draw, and so the recorded digest, changes.
Built build_case(const Case& c) {
    const Nested nested = family_checks(c.family, c.d);
    const Count n_qubits = qubit_count(nested);
    Built b{CheckList::from_nested(nested), {}, {}};
    // Only the "hyper" family may have checks on more than two nodes per qubit; for the other
    // families Reject makes such a graph a build error, which the next lines report.
    const HyperedgePolicy policy =
        std::string(c.family) == "hyper" ? HyperedgePolicy::BestEffortVerified : HyperedgePolicy::Reject;
    Result<UnionFindDecoder> r = build_decoding_graph(b.checks, n_qubits, policy);
    // ADD_FAILURE does not stop the test: the case returns with an empty graph and no syndromes,
    // so the decodes below run zero rows and only the digest comparisons fail.
    if (!r.ok()) {
        ADD_FAILURE() << r.error();
        return b;
    }
    b.graph = r.take();
    // The seed is a sum of the case's fields, so cases differing in d, p, growth or byte form draw
    // different streams; the family is not part of it. For d=11, p=0.05, plain and clean the
    // offset is 11×1000 + 50 (p×1000 is truncated to an integer), with 7 added for weighted growth
    // and 13 for noisy bytes.
    Draws draws{0x60DE0000u + c.d * 1000u + static_cast<std::uint64_t>(c.p * 1000.0) +
                (c.growth == Growth::Weighted ? 7u : 0u) + (c.bytes == Bytes01::Noisy ? 13u : 0u)};
    if (c.growth == Growth::Weighted) {
        // One weight per qubit, 0.05 + 2.95 × u, which lies between 0.05 and 3.0 when u lies in
        // [0, 1).
        std::vector<double> w(n_qubits);
        for (double& x : w) x = 0.05 + 2.95 * draws.uniform();
        const Status st = set_qubit_weights(b.graph, w);
        // A rejected weight vector is reported but the case still runs, unweighted, so its digests
        // will then differ from the table.
        EXPECT_TRUE(st.ok()) << st.error();
    }
    const Count n_checks = b.graph.n_checks;
    // Zero-filled shots × n_checks bytes; row shot begins at shot × n_checks, as the syndrome
    // helper in the test also assumes.
    b.syndromes.assign(c.shots * n_checks, 0);
    Bytes error(n_qubits);
    for (unsigned shot = 0; shot < c.shots; ++shot) {
        // Each qubit is flipped independently with probability p; the buffer is reused and fully
        // rewritten for each shot.
        for (Byte& e : error) e = draws.flip(c.p) ? 1 : 0;
        Byte* s = b.syndromes.data() + shot * n_checks;
        // Syndrome bit i is the XOR of the error bits of the qubits in check i, that is s = H e
        // (mod 2).
        for (Count i = 0; i < n_checks; ++i) {
            Byte bit = 0;
            for (const Index q : b.checks[i]) bit ^= error[q];
            s[i] = bit;
            // Noisy bytes draw twice per check, after the clean bit: bit 0 flips with probability
            // p/4, and with probability 0.1 an even value of at least 2 is ORed in, which sets
            // high bits but never changes bit 0.
            if (c.bytes == Bytes01::Noisy) {
                if (draws.flip(c.p / 4)) s[i] ^= 1;
                if (draws.flip(0.1)) s[i] |= static_cast<Byte>(2 + 2 * draws.below(127));
            }
        }
    }
    return b;
}

// Digest of every correction byte in order, so the digest also depends on the row order and on
// bytes the decoder leaves unwritten.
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
    {"rep", 11, 0.20, Growth::Plain, Bytes01::Clean, 1000, 0x77cd11faae222575, 0x77cd11faae222575},
    {"rep", 11, 0.05, Growth::Plain, Bytes01::Noisy, 1000, 0xb2641e24b4c63705, 0xb2641e24b4c63705},
    {"rep", 11, 0.20, Growth::Plain, Bytes01::Noisy, 1000, 0xde308e132ddf6883, 0xde308e132ddf6883},
    {"rep", 25, 0.01, Growth::Plain, Bytes01::Clean, 500, 0xdd15b09534500780, 0xdd15b09534500780},
    {"rep", 25, 0.05, Growth::Plain, Bytes01::Clean, 500, 0x44b80ee28b7811cd, 0x44b80ee28b7811cd},
    {"rep", 25, 0.10, Growth::Plain, Bytes01::Clean, 500, 0xefa6b58b97463c67, 0xefa6b58b97463c67},
    {"rep", 25, 0.20, Growth::Plain, Bytes01::Clean, 500, 0xf0ce1654afd3ffa5, 0xf0ce1654afd3ffa5},
    {"rep", 41, 0.01, Growth::Plain, Bytes01::Clean, 300, 0xcb8f98c70735feeb, 0xcb8f98c70735feeb},
    {"rep", 41, 0.10, Growth::Plain, Bytes01::Clean, 300, 0xa216814c670b5f40, 0xa216814c670b5f40},
    {"rep", 3, 0.01, Growth::Weighted, Bytes01::Clean, 1000, 0x829105f4651e67d6, 0x829105f4651e67d6},
    {"rep", 3, 0.05, Growth::Weighted, Bytes01::Clean, 1000, 0x8329b8f0730c886c, 0x8329b8f0730c886c},
    {"rep", 3, 0.10, Growth::Weighted, Bytes01::Clean, 1000, 0x7f5f92eca7119e3c, 0x7f5f92eca7119e3c},
    {"rep", 3, 0.20, Growth::Weighted, Bytes01::Clean, 1000, 0x143c15b7b0323be0, 0x143c15b7b0323be0},
    {"rep", 11, 0.01, Growth::Weighted, Bytes01::Clean, 650, 0x4ded9cf9069765bf, 0x4ded9cf9069765bf},
    {"rep", 11, 0.05, Growth::Weighted, Bytes01::Clean, 650, 0x142131bf74a17fe4, 0x142131bf74a17fe4},
    {"rep", 11, 0.10, Growth::Weighted, Bytes01::Clean, 650, 0x897190ff5c35ff11, 0x897190ff5c35ff11},
    {"rep", 11, 0.20, Growth::Weighted, Bytes01::Clean, 650, 0xd6baeb1909a7b072, 0xd6baeb1909a7b072},
    {"rep", 11, 0.05, Growth::Weighted, Bytes01::Noisy, 650, 0xa1ffb7fbfe711bee, 0xa1ffb7fbfe711bee},
    {"rep", 11, 0.20, Growth::Weighted, Bytes01::Noisy, 650, 0xaf4a1bc62b661ddd, 0xaf4a1bc62b661ddd},
    {"rep", 25, 0.01, Growth::Weighted, Bytes01::Clean, 300, 0xe3ce60f925fdf869, 0xe3ce60f925fdf869},
    {"rep", 25, 0.05, Growth::Weighted, Bytes01::Clean, 300, 0x70ca6e9eb0266507, 0x70ca6e9eb0266507},
    {"rep", 25, 0.10, Growth::Weighted, Bytes01::Clean, 300, 0x1c0c5e3b62b22d2d, 0x1c0c5e3b62b22d2d},
    {"rep", 25, 0.20, Growth::Weighted, Bytes01::Clean, 300, 0x43f54a2e584aa817, 0x43f54a2e584aa817},
    {"rep", 41, 0.01, Growth::Weighted, Bytes01::Clean, 200, 0xe7d65013ec3440d5, 0xe7d65013ec3440d5},
    {"rep", 41, 0.10, Growth::Weighted, Bytes01::Clean, 200, 0x5a2cf306662a34b2, 0x5a2cf306662a34b2},
    {"ring", 3, 0.01, Growth::Plain, Bytes01::Clean, 750, 0x299d32848013a3d7, 0x299d32848013a3d7},
    {"ring", 3, 0.05, Growth::Plain, Bytes01::Clean, 750, 0xd09ed6e09037bb23, 0xd09ed6e09037bb23},
    {"ring", 3, 0.10, Growth::Plain, Bytes01::Clean, 750, 0x23b59cd9f16739bd, 0x23b59cd9f16739bd},
    {"ring", 3, 0.20, Growth::Plain, Bytes01::Clean, 750, 0x70987fc4a2084275, 0x70987fc4a2084275},
    {"ring", 11, 0.01, Growth::Plain, Bytes01::Clean, 300, 0xe9976e62ddc57ffc, 0xe9976e62ddc57ffc},
    {"ring", 11, 0.05, Growth::Plain, Bytes01::Clean, 300, 0x34f0dc3629d30e7a, 0x34f0dc3629d30e7a},
    {"ring", 11, 0.10, Growth::Plain, Bytes01::Clean, 300, 0x4671b49e2ec51c60, 0x4671b49e2ec51c60},
    {"ring", 11, 0.20, Growth::Plain, Bytes01::Clean, 300, 0xa45cbade9dc1374a, 0xa45cbade9dc1374a},
    {"ring", 11, 0.05, Growth::Plain, Bytes01::Noisy, 300, 0x3108d53ecc9f9a80, 0x3108d53ecc9f9a80},
    {"ring", 11, 0.20, Growth::Plain, Bytes01::Noisy, 300, 0x3d1e49fd4d76a9b0, 0x3d1e49fd4d76a9b0},
    {"ring", 25, 0.01, Growth::Plain, Bytes01::Clean, 60, 0x7f4570b26158b874, 0x7f4570b26158b874},
    {"ring", 25, 0.05, Growth::Plain, Bytes01::Clean, 60, 0x22da9fbecbb82306, 0x22da9fbecbb82306},
    {"ring", 25, 0.10, Growth::Plain, Bytes01::Clean, 60, 0x82da8d27c3606719, 0x82da8d27c3606719},
    {"ring", 25, 0.20, Growth::Plain, Bytes01::Clean, 60, 0x79da2feecba3717f, 0x79da2feecba3717f},
    {"ring", 41, 0.01, Growth::Plain, Bytes01::Clean, 20, 0x079c75618ed5cab1, 0x079c75618ed5cab1},
    {"ring", 41, 0.10, Growth::Plain, Bytes01::Clean, 20, 0x107d888e1b3ffdf9, 0x107d888e1b3ffdf9},
    {"ring", 3, 0.01, Growth::Weighted, Bytes01::Clean, 500, 0xe6bd596233a6f5df, 0xe6bd596233a6f5df},
    {"ring", 3, 0.05, Growth::Weighted, Bytes01::Clean, 500, 0x9ab67d41275024e1, 0x9ab67d41275024e1},
    {"ring", 3, 0.10, Growth::Weighted, Bytes01::Clean, 500, 0xd43c52fc1ff9f0ab, 0xd43c52fc1ff9f0ab},
    {"ring", 3, 0.20, Growth::Weighted, Bytes01::Clean, 500, 0x929a6dc07d3e85c6, 0x929a6dc07d3e85c6},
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
    {"toric", 3, 0.05, Growth::Plain, Bytes01::Clean, 750, 0xf8bb02bcd46bb91c, 0xf8bb02bcd46bb91c},
    {"toric", 3, 0.10, Growth::Plain, Bytes01::Clean, 750, 0xcc483fe93825f7bd, 0xcc483fe93825f7bd},
    {"toric", 3, 0.20, Growth::Plain, Bytes01::Clean, 750, 0x6b43212f9167c551, 0x6b43212f9167c551},
    {"toric", 11, 0.01, Growth::Plain, Bytes01::Clean, 200, 0x62494690676ed433, 0x62494690676ed433},
    {"toric", 11, 0.05, Growth::Plain, Bytes01::Clean, 200, 0xcc7876db1681b13b, 0xcc7876db1681b13b},
    {"toric", 11, 0.10, Growth::Plain, Bytes01::Clean, 200, 0xdd60887ced7f28c2, 0xdd60887ced7f28c2},
    {"toric", 11, 0.20, Growth::Plain, Bytes01::Clean, 200, 0x648cfdde676abb3f, 0x648cfdde676abb3f},
    {"toric", 11, 0.05, Growth::Plain, Bytes01::Noisy, 200, 0x84a769022012ae3d, 0x84a769022012ae3d},
    {"toric", 11, 0.20, Growth::Plain, Bytes01::Noisy, 200, 0x6e193bde5cd7e531, 0x6e193bde5cd7e531},
    {"toric", 25, 0.01, Growth::Plain, Bytes01::Clean, 40, 0x5c7c86b2c67d8979, 0x5c7c86b2c67d8979},
    {"toric", 25, 0.05, Growth::Plain, Bytes01::Clean, 40, 0x2306c16a3bd86ac3, 0x2306c16a3bd86ac3},
    {"toric", 25, 0.10, Growth::Plain, Bytes01::Clean, 40, 0x68ae0032b93134eb, 0x68ae0032b93134eb},
    {"toric", 25, 0.20, Growth::Plain, Bytes01::Clean, 40, 0xa8096b2a49ce840e, 0xa8096b2a49ce840e},
    {"toric", 41, 0.01, Growth::Plain, Bytes01::Clean, 15, 0x51500b7c7b1b0c10, 0x51500b7c7b1b0c10},
    {"toric", 41, 0.10, Growth::Plain, Bytes01::Clean, 15, 0x3459395c278ab19c, 0x3459395c278ab19c},
    {"toric", 3, 0.01, Growth::Weighted, Bytes01::Clean, 500, 0x924a749f3efcfe4e, 0x924a749f3efcfe4e},
    {"toric", 3, 0.05, Growth::Weighted, Bytes01::Clean, 500, 0x22180285e65eca3a, 0x22180285e65eca3a},
    {"toric", 3, 0.10, Growth::Weighted, Bytes01::Clean, 500, 0xd82fe85f82194f87, 0xd82fe85f82194f87},
    {"toric", 3, 0.20, Growth::Weighted, Bytes01::Clean, 500, 0x7518f8e23acd8968, 0x7518f8e23acd8968},
    {"toric", 11, 0.01, Growth::Weighted, Bytes01::Clean, 20, 0x65ca85041b8d94d9, 0x65ca85041b8d94d9},
    {"toric", 11, 0.05, Growth::Weighted, Bytes01::Clean, 20, 0xb027eaadced80be6, 0xb027eaadced80be6},
    {"toric", 11, 0.10, Growth::Weighted, Bytes01::Clean, 20, 0x437799286558a61c, 0x437799286558a61c},
    {"toric", 11, 0.20, Growth::Weighted, Bytes01::Clean, 10, 0x65db621f91740888, 0x65db621f91740888},
    {"toric", 11, 0.05, Growth::Weighted, Bytes01::Noisy, 20, 0xc3dbe48c20bf2d28, 0xc3dbe48c20bf2d28},
    {"toric", 11, 0.20, Growth::Weighted, Bytes01::Noisy, 10, 0x748cacc89b405002, 0x748cacc89b405002},
    {"toric", 25, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0x7fdd567f20d2e559, 0x7fdd567f20d2e559},
    {"toric", 25, 0.05, Growth::Weighted, Bytes01::Clean, 2, 0x25fb40e231b05c24, 0x25fb40e231b05c24},
    {"toric", 25, 0.10, Growth::Weighted, Bytes01::Clean, 2, 0x5d665031ec063b41, 0x5d665031ec063b41},
    {"toric", 41, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0xd7ffda8ed57f062e, 0xd7ffda8ed57f062e},
    {"toric", 41, 0.03, Growth::Weighted, Bytes01::Clean, 2, 0x48e6812797fcf90d, 0x48e6812797fcf90d},
    {"planar", 3, 0.01, Growth::Plain, Bytes01::Clean, 750, 0x9c82bada91d74b20, 0x9c82bada91d74b20},
    {"planar", 3, 0.05, Growth::Plain, Bytes01::Clean, 750, 0x8ae43ed30fc99048, 0x8ae43ed30fc99048},
    {"planar", 3, 0.10, Growth::Plain, Bytes01::Clean, 750, 0x4c89d86663f51e20, 0x4c89d86663f51e20},
    {"planar", 3, 0.20, Growth::Plain, Bytes01::Clean, 750, 0xa40929fdc8011ae2, 0xa40929fdc8011ae2},
    {"planar", 11, 0.01, Growth::Plain, Bytes01::Clean, 200, 0x648b36f745c6fbe2, 0x648b36f745c6fbe2},
    {"planar", 11, 0.05, Growth::Plain, Bytes01::Clean, 200, 0xf625a3d29bc3d82e, 0xf625a3d29bc3d82e},
    {"planar", 11, 0.10, Growth::Plain, Bytes01::Clean, 200, 0x3faeb8e67f9372ed, 0x3faeb8e67f9372ed},
    {"planar", 11, 0.20, Growth::Plain, Bytes01::Clean, 200, 0x5bdaa8237558004f, 0x5bdaa8237558004f},
    {"planar", 11, 0.05, Growth::Plain, Bytes01::Noisy, 200, 0x981b12a694044392, 0x981b12a694044392},
    {"planar", 11, 0.20, Growth::Plain, Bytes01::Noisy, 200, 0xc0efd5a349554c00, 0xc0efd5a349554c00},
    {"planar", 25, 0.01, Growth::Plain, Bytes01::Clean, 40, 0xe69e5a16a0f64557, 0xe69e5a16a0f64557},
    {"planar", 25, 0.05, Growth::Plain, Bytes01::Clean, 40, 0xa46eea817f18ed23, 0xa46eea817f18ed23},
    {"planar", 25, 0.10, Growth::Plain, Bytes01::Clean, 40, 0x3aab51afa4e4e700, 0x3aab51afa4e4e700},
    {"planar", 25, 0.20, Growth::Plain, Bytes01::Clean, 40, 0xcf7f868fc11dfc7c, 0xcf7f868fc11dfc7c},
    {"planar", 41, 0.01, Growth::Plain, Bytes01::Clean, 15, 0x1432032b8ca03cb2, 0x1432032b8ca03cb2},
    {"planar", 41, 0.10, Growth::Plain, Bytes01::Clean, 15, 0x5d3836159487d8bd, 0x5d3836159487d8bd},
    {"planar", 3, 0.01, Growth::Weighted, Bytes01::Clean, 500, 0x275b82883c34b7ea, 0x275b82883c34b7ea},
    {"planar", 3, 0.05, Growth::Weighted, Bytes01::Clean, 500, 0xcc61a81bc526f9d3, 0xcc61a81bc526f9d3},
    {"planar", 3, 0.10, Growth::Weighted, Bytes01::Clean, 500, 0x3784bdf492cd7aa6, 0x3784bdf492cd7aa6},
    {"planar", 3, 0.20, Growth::Weighted, Bytes01::Clean, 500, 0x79971b53827500a5, 0x79971b53827500a5},
    {"planar", 11, 0.01, Growth::Weighted, Bytes01::Clean, 20, 0xabbb00678cf4fbfd, 0xabbb00678cf4fbfd},
    {"planar", 11, 0.05, Growth::Weighted, Bytes01::Clean, 20, 0xbb278cc11b64b003, 0xbb278cc11b64b003},
    {"planar", 11, 0.10, Growth::Weighted, Bytes01::Clean, 20, 0x9da6c0d5dc403cbd, 0x9da6c0d5dc403cbd},
    {"planar", 11, 0.20, Growth::Weighted, Bytes01::Clean, 10, 0x4c92b193ca8e3a4a, 0x4c92b193ca8e3a4a},
    {"planar", 11, 0.05, Growth::Weighted, Bytes01::Noisy, 20, 0xbbc0bdccfdc4281e, 0xbbc0bdccfdc4281e},
    {"planar", 11, 0.20, Growth::Weighted, Bytes01::Noisy, 10, 0xefe925049166e3a7, 0xefe925049166e3a7},
    {"planar", 25, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0x2cc67cebd809a8bc, 0x2cc67cebd809a8bc},
    {"planar", 25, 0.05, Growth::Weighted, Bytes01::Clean, 2, 0xbbb28de6ed4357b9, 0xbbb28de6ed4357b9},
    {"planar", 25, 0.10, Growth::Weighted, Bytes01::Clean, 2, 0x9034f32ad9ef7443, 0x9034f32ad9ef7443},
    {"planar", 41, 0.01, Growth::Weighted, Bytes01::Clean, 2, 0x6b5697a24e9d1d63, 0x6b5697a24e9d1d63},
    {"planar", 41, 0.03, Growth::Weighted, Bytes01::Clean, 2, 0x859b8d24314f7bb7, 0x859b8d24314f7bb7},
    {"hyper", 3, 0.02, Growth::Plain, Bytes01::Clean, 500, 0x3e0b74e6fd09b933, 0x0f04cfb56d43ca3f},
    {"hyper", 3, 0.02, Growth::Plain, Bytes01::Noisy, 500, 0x4ad8c60b0c54ef3f, 0xe188df3e3286a6df},
    {"hyper", 3, 0.10, Growth::Plain, Bytes01::Clean, 500, 0x39e8dd32b9c39357, 0xe21840ace8a5098f},
    {"hyper", 3, 0.10, Growth::Plain, Bytes01::Noisy, 500, 0x6c42ddba0a16581c, 0x57160f8a4be04106},
    {"hyper", 5, 0.02, Growth::Plain, Bytes01::Clean, 250, 0xe589aba1b6bf755c, 0x44db4b45a4c9a37f},
    {"hyper", 5, 0.02, Growth::Plain, Bytes01::Noisy, 250, 0x19fed0ed501091de, 0x350c041ab8ec128e},
    {"hyper", 5, 0.10, Growth::Plain, Bytes01::Clean, 250, 0xdd9360f36b074627, 0x752210ad48716b84},
    {"hyper", 5, 0.10, Growth::Plain, Bytes01::Noisy, 250, 0x88e77d5241ec9c6e, 0x061ff76c1eb510b9},
    {"hyper", 11, 0.02, Growth::Plain, Bytes01::Clean, 150, 0x6292a0b9eda114a5, 0x835d17d0198d878e},
    {"hyper", 11, 0.02, Growth::Plain, Bytes01::Noisy, 150, 0xd1bd79d4859a2c33, 0xafe1b87e521b2a81},
    {"hyper", 11, 0.10, Growth::Plain, Bytes01::Clean, 150, 0x9ac08f13537d2eac, 0x9a502c3b0b71592a},
    {"hyper", 11, 0.10, Growth::Plain, Bytes01::Noisy, 150, 0x7b4c6e7b2f7034a2, 0x122b2375e1e5325b},
    {"hyper", 3, 0.02, Growth::Weighted, Bytes01::Clean, 300, 0xef39680b9d70212c, 0x1ccd42609a9f4c22},
    {"hyper", 3, 0.02, Growth::Weighted, Bytes01::Noisy, 300, 0x012f270bb8449860, 0xdc5766316d8041db},
    {"hyper", 3, 0.10, Growth::Weighted, Bytes01::Clean, 300, 0x8fc34d74468d0258, 0xbb23100669638251},
    {"hyper", 3, 0.10, Growth::Weighted, Bytes01::Noisy, 300, 0xeff5954cff6fcf1b, 0xc90b630b6f169459},
    {"hyper", 5, 0.02, Growth::Weighted, Bytes01::Clean, 150, 0x4515da647c220110, 0x7ae513df67a2c7b2},
    {"hyper", 5, 0.02, Growth::Weighted, Bytes01::Noisy, 150, 0xff7303d12eb22af9, 0xe85ee651592d19ec},
    {"hyper", 5, 0.10, Growth::Weighted, Bytes01::Clean, 150, 0xbb81ccb924ca6e2f, 0x06378a566b7541ae},
    {"hyper", 5, 0.10, Growth::Weighted, Bytes01::Noisy, 150, 0x3620b8218e662aa1, 0xb97bd25128a734d3},
    {"hyper", 11, 0.02, Growth::Weighted, Bytes01::Clean, 20, 0x93f366936a7863cd, 0x97bf69ebf1eb6d2f},
    {"hyper", 11, 0.02, Growth::Weighted, Bytes01::Noisy, 20, 0x08cedbc98bbdd93d, 0x682437e2ee867334},
    {"hyper", 11, 0.10, Growth::Weighted, Bytes01::Clean, 20, 0xb0817b47fbb42181, 0x837eab05ecb9c14f},
    {"hyper", 11, 0.10, Growth::Weighted, Bytes01::Noisy, 20, 0x5e617da5c5df6460, 0x757b331eaeae5940},
};
// clang-format on

/// One scratch for every case and entry point that takes one, so it serves graphs of every size
/// in turn, as a thread's work area does.
UnionFindScratch& shared_scratch() {
    // A function-local static, built on the first call and kept for the rest of the test, so each
    // case's decodes start from whatever state the previous case left in it.
    static UnionFindScratch s;
    return s;
}

// One test walks the whole table; SCOPED_TRACE adds the case label to every failure within that
// iteration.
TEST(RecordedCorrections, EveryEntryPointGivesTheRecordedDigest) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(name(c));
        const Built b = build_case(c);
        const UnionFindDecoder& g = b.graph;
        // rows is the case's shot count, so each output buffer holds rows × n_qubits bytes, one
        // correction row per shot.
        const Count n_checks = g.n_checks, n_qubits = g.n_qubits, rows = c.shots;
        // Row i of the stored syndromes; every single-row entry point below reads its input
        // through this.
        auto syndrome = [&](Count i) { return b.syndromes.data() + i * n_checks; };

        // decode_into in each growth form; one shared scratch and, for the automatic form, a
        // fresh one per shot as well.
        std::vector<Bytes> raw(3, Bytes(rows * n_qubits, 0xAA));
        // Outputs start as 0xAA rather than 0, so a byte that a decode fails to write changes the
        // digest instead of passing as a correct zero.
        Bytes fresh(rows * n_qubits, 0xAA);
        // Index 0 is the automatic form, whose digest is the one checked against the table; the
        // other two must match it.
        const detail::GrowthForm forms[] = {detail::GrowthForm::Automatic, detail::GrowthForm::Frontier,
                                            detail::GrowthForm::Dense};
        // For each row all three forms run on the shared scratch in turn, so every call starts on
        // a scratch last used by a different form, and often by a different graph.
        for (Count i = 0; i < rows; ++i) {
            for (int f = 0; f < 3; ++f) {
                detail::decode_into_with_form(g, syndrome(i), n_checks, shared_scratch(), raw[f].data() + i * n_qubits,
                                              n_qubits, forms[f]);
            }
            // A scratch made for one shot only, to catch a result that depends on state carried
            // over in the shared scratch.
            UnionFindScratch local;
            decode_into(g, syndrome(i), n_checks, local, fresh.data() + i * n_qubits, n_qubits);
        }
        const std::uint64_t raw_digest = digest(raw[0]);
        EXPECT_EQ(hex(raw_digest), hex(c.raw)) << "raw digest";
        EXPECT_EQ(hex(digest(raw[1])), hex(raw_digest)) << "frontier form";
        EXPECT_EQ(hex(digest(raw[2])), hex(raw_digest)) << "dense form";
        // A fresh scratch must give the same corrections as the reused one.
        EXPECT_EQ(hex(digest(fresh)), hex(raw_digest)) << "fresh scratch";

        // The verified entry points: one by one, per thread, and every batch driver.
        Bytes verified(rows * n_qubits, 0xAA), to_vec, checked(rows * n_qubits, 0xAA), per_thread(rows * n_qubits);
        for (Count i = 0; i < rows; ++i) {
            // The verified decode of one row, on the same shared scratch the unverified forms used
            // above.
            decode_verified(g, syndrome(i), n_checks, shared_scratch(), verified.data() + i * n_qubits, n_qubits);
            // Returns a new correction vector per row, which is appended to build the same rows ×
            // n_qubits layout as the other buffers.
            const Bytes one = decode_to_vec(g, syndrome(i), n_checks);
            to_vec.insert(to_vec.end(), one.begin(), one.end());
            // A non-ok status fails the expectation, but the buffer is still digested below.
            EXPECT_TRUE(decode_into_checked(g, syndrome(i), n_checks, checked.data() + i * n_qubits, n_qubits).ok());
            // Takes spans and no scratch argument, unlike the calls above.
            fast_uf_decode_into(g, std::span<const Byte>(syndrome(i), n_checks),
                                std::span<Byte>(per_thread.data() + i * n_qubits, n_qubits));
        }
        // The verified digest is the one every later entry point must reproduce.
        const std::uint64_t final_digest = digest(verified);
        EXPECT_EQ(hex(final_digest), hex(c.final)) << "final digest";
        // With no checks to verify, verification adds nothing, so the verified corrections equal
        // the automatic form's.
        if (!g.verify_checks) {
            EXPECT_EQ(hex(final_digest), hex(raw_digest)) << "no split: verified = plain";
        }
        EXPECT_EQ(hex(digest(to_vec)), hex(final_digest)) << "decode_to_vec";
        EXPECT_EQ(hex(digest(checked)), hex(final_digest)) << "decode_into_checked";
        EXPECT_EQ(hex(digest(per_thread)), hex(final_digest)) << "fast_uf_decode_into";

        // The whole syndrome buffer as one span; each batch driver gets it together with the row
        // count and must return the rows in order.
        const std::span<const Byte> all(b.syndromes);
        EXPECT_EQ(hex(digest(uf_batch_decode(g, all, rows))), hex(final_digest)) << "uf_batch_decode";
        EXPECT_EQ(hex(digest(fast_uf_batch_decode(g, all, rows))), hex(final_digest)) << "fast_uf_batch_decode";
        EXPECT_EQ(hex(digest(batch_decode_to_vec(g, all, rows))), hex(final_digest)) << "batch_decode_to_vec";
        Bytes pooled(rows * n_qubits, 0xAA);
        // Writes into a caller-provided buffer, prefilled with 0xAA like the others.
        decode_rows_pooled(g, all, rows, pooled);
        EXPECT_EQ(hex(digest(pooled)), hex(final_digest)) << "decode_rows_pooled";

        // The flat strided layout, with padding bytes that must never be read.
        const Count stride = n_checks + 5;
        // Each row gets 5 padding bytes of 0xFF after its n_checks syndrome bytes; 0xFF has bit 0
        // set, so a padding byte read as a check would be taken as a defect and change the
        // correction.
        Bytes flat(rows * stride, 0xFF);
        for (Count i = 0; i < rows; ++i) std::copy(syndrome(i), syndrome(i) + n_checks, flat.data() + i * stride);
        Bytes flat_out(rows * n_qubits, 0xAA);
        // Rows begin every stride bytes, and the output is still packed at n_qubits bytes per row.
        decode_flat(g, flat, rows, stride, flat_out);
        EXPECT_EQ(hex(digest(flat_out)), hex(final_digest)) << "decode_flat";

        // The exported C functions (no weights), on the families whose checks all have one width.
        const Nested nested = family_checks(c.family, c.d);
        // Every check is compared with the width of the first.
        const std::size_t width = nested[0].size();
        bool same_width = true;
        std::vector<std::uint32_t> checks_flat;
        for (const auto& check : nested) {
            same_width = same_width && check.size() == width;
            checks_flat.insert(checks_flat.end(), check.begin(), check.end());
        }
        // Cases with weighted growth are skipped, since the C decoder here is built without
        // weights, and so are families whose checks differ in width.
        if (same_width && c.growth == Growth::Plain) {
            // Checks are passed row after row, nested.size() rows of width qubit indices each.
            TarvexFastDecoder* cd = tarvex_fast_decoder_create(checks_flat.data(), nested.size(), width, n_qubits);
            // ASSERT returns from the whole test, so a failed create skips every remaining case of
            // the table.
            ASSERT_NE(cd, nullptr);
            TarvexScratch* cs = tarvex_create_scratch();
            Bytes one_by_one(rows * n_qubits, 0xAA), handle(rows * n_qubits, 0xAA), batch(rows * n_qubits, 0xAA);
            for (Count i = 0; i < rows; ++i) {
                // A return of 0 is expected from each decode; the handle form reuses one C scratch
                // for every row and takes no correction length.
                EXPECT_EQ(tarvex_decode_fast(cd, syndrome(i), n_checks, one_by_one.data() + i * n_qubits, n_qubits), 0);
                EXPECT_EQ(tarvex_decode_fast_handle(cd, syndrome(i), n_checks, cs, handle.data() + i * n_qubits), 0);
            }
            // One call over all rows, reading the syndromes packed at n_checks bytes per row.
            EXPECT_EQ(tarvex_decode_fast_batch(cd, b.syndromes.data(), rows, batch.data()), 0);
            EXPECT_EQ(hex(digest(one_by_one)), hex(final_digest)) << "tarvex_decode_fast";
            EXPECT_EQ(hex(digest(handle)), hex(final_digest)) << "tarvex_decode_fast_handle";
            EXPECT_EQ(hex(digest(batch)), hex(final_digest)) << "tarvex_decode_fast_batch";
            // The scratch and decoder are freed only when every expectation above has run; a
            // failed ASSERT leaves nothing to free since create returned null.
            tarvex_free_scratch(cs);
            tarvex_fast_decoder_free(cd);
        }
    }
}

}  // namespace
}  // namespace tarvex
