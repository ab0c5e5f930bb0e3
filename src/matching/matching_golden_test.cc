// Recorded corrections of the two matching decoders: for each case of the table (a code family,
// a size, a flip rate, with or without constructor weights, clean or noisy syndrome bytes) a
// fixed-seed run of shots is decoded through every entry point, and 64-bit digests of the
// corrections are compared with the ones recorded in the table:
//
//   - blossom: blossom_decode, the row batches, the stage operations, the per-thread decode and a
//     runtime decoder's batch, each with the searches of one decode run one after the other, on
//     the shared pool and on the decoder's own pool;
//   - weighted: blossom_batch_decode_weighted with a weight row per shot (the same three ways),
//     and a graph copy reweighted per shot by hand;
//   - sparse: sparse_blossom_decode, its row batch, stage operations, per-thread decode and a
//     runtime decoder's batch; the digest also holds the number of shots the fallback answered;
//   - sparse weighted: sparse_blossom_decode_with_weights with (qubit, weight) pairs per shot,
//     with its fallback count.
//
// The digests of shots with at most 40 defects were recorded from the decoders as they stood at
// commit 0131acc, before their speed work, and any change of one is a change of behaviour (four
// shots have changed since, each answered before by the union-find fallback because the matcher
// had left two of its defects unpaired, now by the matching of the most pairs). Above
// 40 defects a matching problem may have several answers of least weight, and which one a solver
// gives is its own affair: for those shots the weight of every matching each decoder solves is
// recorded (the large-problem table, from the decoders as they stood before their large-problem
// work), and must never change, while the digests there pin only today's choice among equal
// answers. (The blossom decoder's weights were recorded once more when its edge weights became
// whole matcher steps, which moved the sums of its matchings by at most 12 steps of 1/65536
// without changing a matching or a correction.) When the blossom decode came to prove its
// matching least over every pair of defects, two shots up to 40 defects changed, each to a
// lighter correction (planar d=9 p=0.10: one shot of the weighted case, 21.415 to 21.110, which
// the sparse decoder's fallback answers too; one of the unweighted case's weighted batch, 16.632
// to 16.203), and above 40 the noisy toric shot that no matching can answer (an odd number
// of defects on a torus) now keeps the paths of its matching of the most pairs, which the
// fallbacks return when they cannot answer either, where it kept none before: its recorded weight
// is that of those pairs. The sparse decoder's weighted digests were recorded again when its
// inner decoder came to answer with the call's own weights (as their step costs) instead of the
// constructor's (boundary qubits' weights among them): every case whose weighted shots the inner
// decoder answers changed there, and nothing else did. Everything that feeds a digest is computed here without
// implementation-defined library parts (SplitMix64 draws, FNV-1a).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/check_list.h"
#include "core/decoder.h"
#include "core/golden_test_support.h"
#include "core/stage_decoder.h"
#include "core/types.h"
#include "matching/blossom.h"
#include "matching/intra_pool.h"
#include "matching/sparse_blossom.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
using test_support::Digest;
using test_support::Draws;
using test_support::family_checks;
using test_support::hex;
using test_support::NestedChecks;
using test_support::qubit_count;

enum class Weights { None, Ctor };
/// Clean: s = H e (mod 2), bytes 0 or 1. Noisy: then some bit 0s flip (odd defect counts on
/// codes without a boundary) and some bytes get high bits (never defects, always a failed check).
enum class Bytes01 { Clean, Noisy };

/// What a case decodes: the code, the flip rate, the weights, the bytes and the number of shots.
struct Setting {
    const char* family;
    unsigned d;
    double p;
    Weights weights;
    Bytes01 bytes;
    unsigned shots;
};

struct Case {
    Setting setting;
    std::uint64_t blossom;
    std::uint64_t weighted;
    std::uint64_t sparse;
    std::uint64_t sparse_weighted;
};

std::string name(const Setting& c) {
    char text[96];
    std::snprintf(text, sizeof text, "%s d=%u p=%.2f %s %s", c.family, c.d, c.p,
                  c.weights == Weights::None ? "unweighted" : "weighted",
                  c.bytes == Bytes01::Clean ? "clean" : "noisy");
    return text;
}

struct Built {
    NestedChecks nested;
    Count n_checks = 0, n_qubits = 0;
    std::optional<std::vector<double>> ctor_weights;
    Bytes syndromes;                                           ///< shots × n_checks
    std::vector<double> row_weights;                           ///< shots × n_qubits, for the weighted blossom batch
    std::vector<std::vector<std::pair<Index, double>>> pairs;  ///< per shot, for the sparse weighted decode
};

Built build_case(const Setting& c) {
    Built b;
    b.nested = family_checks(c.family, c.d);
    b.n_checks = b.nested.size();
    b.n_qubits = qubit_count(b.nested);
    Draws draws{0x3A7C0000u + c.d * 1000u + static_cast<std::uint64_t>(c.p * 1000.0) +
                (c.weights == Weights::Ctor ? 7u : 0u) + (c.bytes == Bytes01::Noisy ? 13u : 0u)};
    if (c.weights == Weights::Ctor) {
        b.ctor_weights.emplace(b.n_qubits);
        for (double& w : *b.ctor_weights) w = 0.05 + 2.95 * draws.uniform();
    }
    b.syndromes.assign(c.shots * b.n_checks, 0);
    Bytes error(b.n_qubits);
    for (unsigned shot = 0; shot < c.shots; ++shot) {
        for (Byte& e : error) e = draws.flip(c.p) ? 1 : 0;
        Byte* s = b.syndromes.data() + shot * b.n_checks;
        for (Count i = 0; i < b.n_checks; ++i) {
            Byte bit = 0;
            for (const Index q : b.nested[i]) bit ^= error[q];
            s[i] = bit;
            if (c.bytes == Bytes01::Noisy) {
                if (draws.flip(c.p / 4)) s[i] ^= 1;
                if (draws.flip(0.05)) s[i] |= static_cast<Byte>(2 + 2 * draws.below(127));
            }
        }
    }
    b.row_weights.resize(c.shots * b.n_qubits);
    for (double& w : b.row_weights) w = draws.flip(0.05) ? 0.0 : 0.05 + 2.95 * draws.uniform();
    b.pairs.resize(c.shots);
    for (auto& shot : b.pairs) {
        for (Index q = 0; q < b.n_qubits; ++q) {
            if (draws.flip(0.8)) shot.emplace_back(q, 10.0 + 490.0 * draws.uniform());
        }
    }
    return b;
}

/// Above this many defects the blossom decode hands its matching to the large-problem solver.
constexpr std::size_t kLargeProblem = 40;

std::size_t defect_count(std::span<const Byte> syndrome) {
    return static_cast<std::size_t>(std::count(syndrome.begin(), syndrome.end(), Byte{1}));
}

/// The shots of a case with at most 40 defects (bytes equal to 1), or those with more, in their
/// order, with their weight rows and pairs.
Built shots_by_size(const Built& all, bool large) {
    Built out;
    out.nested = all.nested;
    out.n_checks = all.n_checks;
    out.n_qubits = all.n_qubits;
    out.ctor_weights = all.ctor_weights;
    const std::size_t shots = all.pairs.size();
    for (std::size_t i = 0; i < shots; ++i) {
        const std::span<const Byte> syndrome(all.syndromes.data() + i * all.n_checks, all.n_checks);
        if ((defect_count(syndrome) > kLargeProblem) != large) continue;
        out.syndromes.insert(out.syndromes.end(), syndrome.begin(), syndrome.end());
        const auto row = all.row_weights.begin() + static_cast<std::ptrdiff_t>(i * all.n_qubits);
        out.row_weights.insert(out.row_weights.end(), row, row + static_cast<std::ptrdiff_t>(all.n_qubits));
        out.pairs.push_back(all.pairs[i]);
    }
    return out;
}

std::uint64_t digest(const Bytes& corrections) {
    Digest d;
    d.add(corrections.data(), corrections.size());
    return d.h;
}

/// The digest of corrections followed by a count (the sparse decoder's fallbacks).
std::uint64_t digest(const Bytes& corrections, std::uint64_t count) {
    Digest d;
    d.add(corrections.data(), corrections.size());
    for (int i = 0; i < 8; ++i) {
        const Byte byte = static_cast<Byte>(count >> (8 * i));
        d.add(&byte, 1);
    }
    return d.h;
}

// clang-format off
/// family, d, p, constructor weights, bytes, shots; digests: blossom, weighted batch, sparse, sparse weighted.
const Case kCases[] = {
    {"rep", 5, 0.05, Weights::None, Bytes01::Clean, 150, 0x814e2d26f2efec8f, 0x75b678520ca673a4, 0x1ee4109c3b9db2d2, 0x155e9104291b417f},
    {"rep", 5, 0.20, Weights::None, Bytes01::Clean, 150, 0x449b939160db538d, 0x6a6f51baa804e10e, 0x6234ac1641afedd0, 0xbcc0346c20dee900},
    {"rep", 13, 0.01, Weights::None, Bytes01::Clean, 100, 0x3a5ef75590f9b72d, 0x3a5ef75590f9b72d, 0xd65bb1e0ba05330f, 0xd65bb1e0ba05330f},
    {"rep", 13, 0.05, Weights::None, Bytes01::Clean, 100, 0x366ab03a9cef5ccf, 0x366ab03a9cef5ccf, 0xd6f794c8c005da7d, 0xa75ea7d542e3eb65},
    {"rep", 13, 0.10, Weights::None, Bytes01::Clean, 100, 0x20f3f6b879a09e12, 0x20f3f6b879a09e12, 0x8c3ad3c1aa3e4430, 0x26755fe1535e517c},
    {"rep", 41, 0.05, Weights::None, Bytes01::Clean, 40, 0x5d7270d06a6d7d32, 0x5d7270d06a6d7d32, 0x87ede9c78b75e87a, 0x49f85bb575975438},
    {"rep", 41, 0.20, Weights::None, Bytes01::Clean, 40, 0x34bb6b171f616b13, 0x34bb6b171f616b13, 0x4c822137246c1521, 0xbc17b72dc7eefd54},
    {"planar", 5, 0.01, Weights::None, Bytes01::Clean, 100, 0x0c1f58bd60663f7e, 0x07902f9f97056cf0, 0x35a493f95e681acb, 0x280dbc8f5347c062},
    {"planar", 5, 0.05, Weights::None, Bytes01::Clean, 100, 0xa873ee12829f76ac, 0x795ab2e576604c6d, 0xde4d768d152a94b6, 0x1d835d995c2e3a80},
    {"planar", 5, 0.10, Weights::None, Bytes01::Clean, 100, 0x9f712e7bbb107e0f, 0x8ad2f5a3b3b781b8, 0xb4f472a446f0634b, 0x02590e20a46c73d6},
    {"planar", 5, 0.20, Weights::None, Bytes01::Clean, 100, 0x90028ff4ae9e390e, 0x143e24a813130332, 0xfa653edaf6851792, 0x77ab9a3db0530df0},
    {"planar", 9, 0.01, Weights::None, Bytes01::Clean, 50, 0x5d39ba1888d177d8, 0x736c5fd89ead4ee4, 0xc80c3a5e4ba07033, 0x4f2668ded9cb8cf9},
    {"planar", 9, 0.05, Weights::None, Bytes01::Clean, 50, 0xb721c65b06e57735, 0x20977d2736413cf9, 0xcf190289699dafd0, 0x701e2309b6072203},
    {"planar", 9, 0.10, Weights::None, Bytes01::Clean, 50, 0x40905a4229f9e13f, 0xe63b3c88713ef8bc, 0xb5881bc152b410a0, 0xec0f2ab187e1f8e4},
    {"planar", 13, 0.01, Weights::None, Bytes01::Clean, 20, 0xac26a2326bc5ae0e, 0xbbe52b94bcaa2119, 0x5726b65ae820534a, 0x597d892cee16f2da},
    {"planar", 13, 0.05, Weights::None, Bytes01::Clean, 20, 0x3b23e208bbdbf0d1, 0x9f75b725fadfde13, 0xb277ed86246c9fb7, 0x4e50b703f4e21dc4},
    {"toric", 5, 0.01, Weights::None, Bytes01::Clean, 100, 0x035365b8b5516144, 0x6c2d3a1a7132d62b, 0xb06685f1073c8888, 0x0c133791f381fe92},
    {"toric", 5, 0.05, Weights::None, Bytes01::Clean, 100, 0xd10625e4f61a1213, 0x730e8ede6678fc8a, 0xa472e070dbf32d3f, 0xc3a446a7f745a1d8},
    {"toric", 5, 0.10, Weights::None, Bytes01::Clean, 100, 0xfe9c52c475b189af, 0xd2bb51d0a4a772ed, 0xddcee69adbbb05e7, 0x69339d74b4186a3b},
    {"toric", 9, 0.01, Weights::None, Bytes01::Clean, 35, 0xb804dfd625517445, 0xa52ea06c665dd52d, 0x11c61fb63b0891ed, 0xc85c3e03b66ce6e9},
    {"toric", 9, 0.05, Weights::None, Bytes01::Clean, 35, 0x421b95a9b9d28c62, 0xa8bfc5ddc8e10715, 0xd9e038e5c825dd1e, 0x1c17d3efd4dc0145},
    {"toric", 9, 0.10, Weights::None, Bytes01::Clean, 35, 0xdc9c3e7da04995ec, 0xbf076cfe1d35929b, 0x9df5f5794f11419c, 0x34f0eb70285b4f1e},
    {"toric", 13, 0.01, Weights::None, Bytes01::Clean, 20, 0x64267e320b8a6a52, 0x5fbb4c019d03a6a6, 0x4953826deb88def2, 0xe99a29f816e93a9a},
    {"toric", 13, 0.03, Weights::None, Bytes01::Clean, 20, 0x21506feebfc70888, 0xb5117a2b4e2d5f34, 0x903485a58a71e48c, 0xd52e22bbba23bfa0},
    {"ring", 5, 0.02, Weights::None, Bytes01::Clean, 70, 0xe2499d42591f0052, 0xe2499d42591f0052, 0x02c99e26f3a4be92, 0x02c99e26f3a4be92},
    {"ring", 5, 0.10, Weights::None, Bytes01::Clean, 70, 0xb38e6606229173e4, 0xb38e6606229173e4, 0xf8c8301e9a1bd864, 0x4934aebb6ca828bd},
    {"ring", 9, 0.02, Weights::None, Bytes01::Clean, 20, 0xb1e2488c860ae005, 0xb1e2488c860ae005, 0x14f94cf0c2d352a5, 0x14f94cf0c2d352a5},
    {"ring", 9, 0.05, Weights::None, Bytes01::Clean, 20, 0x0d4b52806ad774f5, 0x0d4b52806ad774f5, 0xb15e7ac4d04fe595, 0xb15e7ac4d04fe595},
    {"hyper", 5, 0.02, Weights::None, Bytes01::Clean, 70, 0x84f31f302620b383, 0x32e98aeb50246b06, 0xf4e4e6ded43704cc, 0x87c5db12b41d16b4},
    {"hyper", 5, 0.10, Weights::None, Bytes01::Clean, 70, 0xb5b72df25edc64e6, 0xc08282704cf52deb, 0xaec3c5b648c42431, 0x66df5786b60e7322},
    {"hyper", 9, 0.05, Weights::None, Bytes01::Clean, 20, 0xabb0b3752a7ff971, 0xf419bad01955152f, 0x00d37600059b5458, 0x4974b75ca545d5c5},
    {"rep", 13, 0.10, Weights::None, Bytes01::Noisy, 100, 0x926be8d1d9e0372f, 0x3fd089682b186d2b, 0x9503fa00bd697f4c, 0xd2f98812d348138e},
    {"planar", 9, 0.05, Weights::None, Bytes01::Noisy, 50, 0xe92c7cfeb28ab8b0, 0xc86802ccc1672ca5, 0x16e161ba72955cc2, 0x4c30a6ff459a7a92},
    {"toric", 9, 0.05, Weights::None, Bytes01::Noisy, 35, 0xe4c1d3bbf7bbe1cc, 0x28e6141e0f5432fa, 0xeffbfa7982a835cf, 0xeef46d5746bfffa4},
    {"ring", 5, 0.10, Weights::None, Bytes01::Noisy, 70, 0x62940976793381d0, 0x3be9520e28bbe6b2, 0x096434d61c648bae, 0x843b2627bdb65e50},
    {"hyper", 5, 0.10, Weights::None, Bytes01::Noisy, 70, 0xea936da11f60d9f7, 0x7d19a86d43c824df, 0x933c6c9ddf93bff5, 0x54ec6783b630158d},
    {"rep", 5, 0.05, Weights::Ctor, Bytes01::Clean, 150, 0xce391240b8ae10dd, 0xc20476ae43259947, 0xb0aa8acadd8c529d, 0x34dda6ee823ff8bf},
    {"rep", 5, 0.20, Weights::Ctor, Bytes01::Clean, 150, 0x9341af110537a1a1, 0x3f5d5aaeb5df868b, 0xfb2c8fc1bd64253a, 0x26a67508a8459a0c},
    {"rep", 13, 0.01, Weights::Ctor, Bytes01::Clean, 100, 0xf3811f93de463713, 0xf3811f93de463713, 0x03667193fae7b910, 0x03667193fae7b910},
    {"rep", 13, 0.05, Weights::Ctor, Bytes01::Clean, 100, 0x1b1c9972cc7af65b, 0x1b1c9972cc7af65b, 0xf329f610e5de4c0e, 0xec374d862cad4dcf},
    {"rep", 13, 0.10, Weights::Ctor, Bytes01::Clean, 100, 0x7cf0960798bf16cc, 0x7cf0960798bf16cc, 0x546231d4ac640acf, 0xe6ec1f32c9f263e1},
    {"rep", 41, 0.05, Weights::Ctor, Bytes01::Clean, 40, 0x2121eb482302524a, 0x2121eb482302524a, 0xdc5eed78fc0a93cc, 0xdc5eed78fc0a93cc},
    {"rep", 41, 0.20, Weights::Ctor, Bytes01::Clean, 40, 0x0d9a401f40505444, 0x0d9a401f40505444, 0x3488f6d37a37dcb3, 0x3488f6d37a37dcb3},
    {"planar", 5, 0.01, Weights::Ctor, Bytes01::Clean, 100, 0x35d8d56ca3ab6c06, 0x894599fdf1c1cd49, 0x36ec2739cd1e680c, 0xb45861158ddff962},
    {"planar", 5, 0.05, Weights::Ctor, Bytes01::Clean, 100, 0x69c817b27e15c10b, 0x8c8ba47551cdfcf0, 0x2d2886ab6dba6261, 0x835f78215a4e2c42},
    {"planar", 5, 0.10, Weights::Ctor, Bytes01::Clean, 100, 0x0bfdd6690b56d548, 0x827dad296ce1ba5b, 0x99411a80d9f96a72, 0x540900191289dec5},
    {"planar", 5, 0.20, Weights::Ctor, Bytes01::Clean, 100, 0x0e7d4f6d45f9354e, 0xbb0cba98688e024f, 0x394872e51f3b36d5, 0x595df3da257b9836},
    {"planar", 9, 0.01, Weights::Ctor, Bytes01::Clean, 50, 0x9d0b550295165363, 0x575f55e0a0b05647, 0xdc22e3d7e150edae, 0x1b1280bc1bd8da77},
    {"planar", 9, 0.05, Weights::Ctor, Bytes01::Clean, 50, 0xa534e9416b3c1c82, 0xa3f978c2dc6e5630, 0xe4d3e3da68e0663b, 0x528ef163dd79225c},
    {"planar", 9, 0.10, Weights::Ctor, Bytes01::Clean, 50, 0xd10d0b519ebbf952, 0xffa6661ea57ff4ac, 0xf48ffb035cf0e560, 0x964161b8bd1051fa},
    {"planar", 13, 0.01, Weights::Ctor, Bytes01::Clean, 20, 0x5ca1424439a3fef3, 0xec6e7b7a1b6d3008, 0xa60a3a3d8f5f8df8, 0x70f3a2f4246456da},
    {"planar", 13, 0.05, Weights::Ctor, Bytes01::Clean, 20, 0xe64fc0339fa4ec90, 0x01a73d6936f7245e, 0x131dfd696b466e5b, 0x23f30dee637d5592},
    {"toric", 5, 0.01, Weights::Ctor, Bytes01::Clean, 100, 0x62ec326b9d167fad, 0xd95225ba908900db, 0xec5328c63a64a5cc, 0xff6443e0dd28e7c3},
    {"toric", 5, 0.05, Weights::Ctor, Bytes01::Clean, 100, 0xf37d8d68b880dfb4, 0x33939266410b8dd6, 0x90554e95720aff63, 0x72709acf4c12ab7e},
    {"toric", 5, 0.10, Weights::Ctor, Bytes01::Clean, 100, 0x0db7116d1cacf713, 0x64c009e13073724c, 0x1a643ad75a39f246, 0x0a27f04bced32f67},
    {"toric", 9, 0.01, Weights::Ctor, Bytes01::Clean, 35, 0xcc9060e0b26825ee, 0xdb45d3e5f7de9ca6, 0x1b49f32efe1d4d92, 0xfc7c2286b681d7ce},
    {"toric", 9, 0.05, Weights::Ctor, Bytes01::Clean, 35, 0xcbf3ed485aae558a, 0xd8ce1fbeb57d0bd8, 0xb63ac37305f48a6c, 0x55a81f88212f0996},
    {"toric", 9, 0.10, Weights::Ctor, Bytes01::Clean, 35, 0xac9d7e14684c85f4, 0xc5eebfdeebe10a9a, 0x1a534b3eb03885fd, 0xabcca07e648ad384},
    {"toric", 13, 0.01, Weights::Ctor, Bytes01::Clean, 20, 0xf765b149595485b2, 0x7dc289978f0876aa, 0x76ed3f1e706d4932, 0x1a6c5a0ee2bf78c2},
    {"toric", 13, 0.03, Weights::Ctor, Bytes01::Clean, 20, 0x106622db8506d7e0, 0x265d14cf4fb04995, 0xee3fbde9cc866878, 0xf019aaa84bbae7c8},
    {"ring", 5, 0.02, Weights::Ctor, Bytes01::Clean, 70, 0x8d67f99fdb55624d, 0x8d67f99fdb55624d, 0xadfacd44bc4eeded, 0xadfacd44bc4eeded},
    {"ring", 5, 0.10, Weights::Ctor, Bytes01::Clean, 70, 0x616e547b823d0329, 0x616e547b823d0329, 0x0bad8c17fa0e4249, 0x0bad8c17fa0e4249},
    {"ring", 9, 0.02, Weights::Ctor, Bytes01::Clean, 20, 0x3e36e416e3cd924d, 0x3e36e416e3cd924d, 0x6d6cb92461ad1ded, 0x6d6cb92461ad1ded},
    {"ring", 9, 0.05, Weights::Ctor, Bytes01::Clean, 20, 0xb012635ceb310b68, 0xb012635ceb310b68, 0x202e66da34b68868, 0x202e66da34b68868},
    {"hyper", 5, 0.02, Weights::Ctor, Bytes01::Clean, 70, 0x17491fd9269d87d6, 0x0b94cece4e42b71e, 0x5495a3c872b428f3, 0xec95baedf1b04106},
    {"hyper", 5, 0.10, Weights::Ctor, Bytes01::Clean, 70, 0xd74ecca496af2db9, 0x3fdbe3d7bd8228d1, 0x4f379e862c30688d, 0x9727c85ee5375556},
    {"hyper", 9, 0.05, Weights::Ctor, Bytes01::Clean, 20, 0x426ee9847284e124, 0x5bf3a4e52869fa2b, 0xb6ee9cb25ac88040, 0xcdbaf3885a8e7f8e},
    {"rep", 13, 0.10, Weights::Ctor, Bytes01::Noisy, 100, 0xb21832c2a5e1f1b7, 0x9dcd7ed7b0441479, 0xa73d031e3daa96d7, 0xf721739b7561ba0c},
    {"planar", 9, 0.05, Weights::Ctor, Bytes01::Noisy, 50, 0xc52808692136846d, 0xc52808692136846d, 0xe4a01c8f54fb863f, 0xe4a01c8f54fb863f},
    {"toric", 9, 0.05, Weights::Ctor, Bytes01::Noisy, 35, 0xad6fddc9493660c2, 0x5fc47c5f26c0c05f, 0x6f418e9264128701, 0xd1004d5e6fe9ad1d},
    {"ring", 5, 0.10, Weights::Ctor, Bytes01::Noisy, 70, 0x397efdc24b6a4524, 0xa6d9170c98efd93b, 0x7010da63a0781b52, 0xa1a25bc61c3c84c6},
    {"hyper", 5, 0.10, Weights::Ctor, Bytes01::Noisy, 70, 0xfdee65c317ff9ebd, 0xf4a929a48f5e715c, 0x201ee1116951d059, 0x085964c1651b73ae},
    {"toric", 13, 0.10, Weights::Ctor, Bytes01::Clean, 4, 0x1dea20f486891fa6, 0x60fcff665bf5582c, 0xe83d39d48a12f142, 0x4a1db792c37e7776},
};
// clang-format on

/// decode_one(i) for every row i, each n_qubits bytes, back to back.
template <class DecodeOne>
Bytes rows_decoded(Count rows, Count n_qubits, DecodeOne&& decode_one) {
    Bytes out;
    out.reserve(rows * n_qubits);
    for (Count i = 0; i < rows; ++i) {
        const Bytes one = decode_one(i);
        EXPECT_EQ(one.size(), n_qubits);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

/// The three ways a blossom decode can run its searches: one after the other, on the shared pool
/// and on the decoder's own pool.
std::vector<std::pair<const char*, BlossomDecoder>> search_variants(const Built& b) {
    std::vector<std::pair<const char*, BlossomDecoder>> out;
    BlossomDecoder base = blossom_decoder_new(CheckList::from_nested(b.nested), b.n_qubits, b.ctor_weights);
    base.intra_pool.reset();
    BlossomDecoder sequential = base, shared = base, own = base;
    sequential.intra_par = false;
    shared.intra_par = true;
    own.intra_par = true;
    own.intra_pool = IntraPool::start(3);
    EXPECT_TRUE(own.intra_pool);
    out.emplace_back("sequential searches", std::move(sequential));
    out.emplace_back("searches on the shared pool", std::move(shared));
    out.emplace_back("searches on the own pool", std::move(own));
    return out;
}

TEST(RecordedMatchingCorrections, EveryEntryPointGivesTheRecordedDigest) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(name(c.setting));
        const Built b = shots_by_size(build_case(c.setting), false);
        const Count nc = b.n_checks, nq = b.n_qubits, rows = b.pairs.size();
        const std::span<const Byte> all(b.syndromes);
        auto syndrome = [&](Count i) { return all.subspan(i * nc, nc); };
        auto rows_of = [&](auto&& decode_one) { return rows_decoded(rows, nq, decode_one); };

        // ---- Blossom decoder, plain and weighted batches.
        std::uint64_t blossom_digest = 0, weighted_digest = 0;
        bool first = true;
        for (const auto& [how, d] : search_variants(b)) {
            SCOPED_TRACE(how);
            const std::uint64_t ref = digest(rows_of([&](Count i) { return blossom_decode(d, d.graph, syndrome(i)); }));
            if (first) blossom_digest = ref;
            EXPECT_EQ(hex(ref), hex(blossom_digest)) << "blossom_decode";
            EXPECT_EQ(hex(digest(blossom_batch_decode(d, all, rows))), hex(ref)) << "blossom_batch_decode";
            Bytes into(rows * nq, 0xAA);
            blossom_batch_decode_into(d, all, rows, into);
            EXPECT_EQ(hex(digest(into)), hex(ref)) << "blossom_batch_decode_into";
            EXPECT_EQ(hex(digest(rows_of([&](Count i) { return blossom_stage_decode(d, syndrome(i)); }))), hex(ref))
                << "blossom_stage_decode";
            EXPECT_EQ(hex(digest(rows_of([&](Count i) {
                          Bytes out(nq + 3, 0xAA);
                          blossom_stage_decode_into(d, syndrome(i), out);
                          EXPECT_EQ(out[nq], 0xAA);
                          out.resize(nq);
                          return out;
                      }))),
                      hex(ref))
                << "blossom_stage_decode_into";
            EXPECT_EQ(hex(digest(rows_of([&](Count i) {
                          Bytes out(nq, 0xAA);
                          decode_single(d, syndrome(i), std::span<Byte>(out));
                          return out;
                      }))),
                      hex(ref))
                << "decode_single";
            const StageDecoder stage(d);
            EXPECT_EQ(hex(digest(stage.decode_batch(all, rows))), hex(ref)) << "StageDecoder::decode_batch";

            Result<Bytes> weighted = blossom_batch_decode_weighted(d, all, b.row_weights, rows);
            ASSERT_TRUE(weighted.ok()) << weighted.error();
            const std::uint64_t w = digest(weighted.value());
            if (first) weighted_digest = w;
            EXPECT_EQ(hex(w), hex(weighted_digest)) << "blossom_batch_decode_weighted";
            MatchingGraph copy = d.graph;
            EXPECT_EQ(hex(digest(rows_of([&](Count i) {
                          blossom_graph_set_weights(copy, std::span<const double>(b.row_weights).subspan(i * nq, nq));
                          return blossom_decode(d, copy, syndrome(i));
                      }))),
                      hex(w))
                << "blossom_decode on a reweighted copy";
            first = false;
        }
        EXPECT_EQ(hex(blossom_digest), hex(c.blossom)) << "blossom digest";
        EXPECT_EQ(hex(weighted_digest), hex(c.weighted)) << "weighted digest";

        // ---- Sparse blossom decoder.
        SparseBlossomDecoder sparse = sparse_blossom_decoder_new(CheckList::from_nested(b.nested), nq, b.ctor_weights);
        auto fallbacks_of = [&](auto&& run) {
            const std::uint64_t before = sparse.fallback_count.load();
            Bytes out = run();
            return std::make_pair(std::move(out), sparse.fallback_count.load() - before);
        };
        const auto [plain, plain_fallbacks] =
            fallbacks_of([&] { return rows_of([&](Count i) { return sparse_blossom_decode(sparse, syndrome(i)); }); });
        const std::uint64_t sparse_digest = digest(plain, plain_fallbacks);
        EXPECT_EQ(hex(sparse_digest), hex(c.sparse)) << "sparse digest";
        auto expect_sparse = [&](const std::pair<Bytes, std::uint64_t>& got, const char* what) {
            EXPECT_EQ(hex(digest(got.first, got.second)), hex(sparse_digest)) << what;
        };
        expect_sparse(fallbacks_of([&] { return sparse_blossom_batch_decode(sparse, all, rows); }),
                      "sparse_blossom_batch_decode");
        expect_sparse(fallbacks_of([&] {
                          Bytes out(rows * nq, 0xAA);
                          sparse_blossom_batch_decode_into(sparse, all, rows, out);
                          return out;
                      }),
                      "sparse_blossom_batch_decode_into");
        expect_sparse(fallbacks_of([&] {
                          return rows_of([&](Count i) { return sparse_blossom_stage_decode(sparse, syndrome(i)); });
                      }),
                      "sparse_blossom_stage_decode");
        expect_sparse(fallbacks_of([&] {
                          return rows_of([&](Count i) {
                              Bytes out(nq + 3, 0xAA);
                              sparse_blossom_stage_decode_into(sparse, syndrome(i), out);
                              EXPECT_EQ(out[nq], 0xAA);
                              out.resize(nq);
                              return out;
                          });
                      }),
                      "sparse_blossom_stage_decode_into");
        expect_sparse(fallbacks_of([&] {
                          return rows_of([&](Count i) {
                              Bytes out(nq, 0xAA);
                              decode_single(sparse, syndrome(i), std::span<Byte>(out));
                              return out;
                          });
                      }),
                      "decode_single");
        const StageDecoder sparse_stage(sparse);
        const SparseBlossomDecoder& held = *sparse_stage.get_if<SparseBlossomDecoder>();
        const std::uint64_t held_before = held.fallback_count.load();
        const Bytes staged = sparse_stage.decode_batch(all, rows);
        EXPECT_EQ(hex(digest(staged, held.fallback_count.load() - held_before)), hex(sparse_digest))
            << "StageDecoder::decode_batch";

        const auto [weighted, weighted_fallbacks] = fallbacks_of([&] {
            return rows_of([&](Count i) {
                Bytes out(nq, 0xAA);
                sparse_blossom_decode_with_weights(sparse, syndrome(i), b.pairs[i], out);
                return out;
            });
        });
        EXPECT_EQ(hex(digest(weighted, weighted_fallbacks)), hex(c.sparse_weighted)) << "sparse weighted digest";
    }
}

/// A case whose shots above 40 defects are checked: the digests of their corrections (today's
/// choice among answers of equal weight) and, per shot, the weight of the matching each decoder
/// solves (detail::blossom_matching_weight, detail::sparse_matching_weight; -1 where the sparse
/// decoder answers through its inner decoder without a matching of its own).
struct LargeCase {
    Setting setting;
    std::uint64_t blossom;
    std::uint64_t weighted;
    std::uint64_t sparse;
    std::uint64_t sparse_weighted;
    std::vector<std::int64_t> blossom_weights;
    std::vector<std::int64_t> weighted_weights;
    std::vector<std::int64_t> sparse_weights;
    std::vector<std::int64_t> sparse_weighted_weights;
};

// clang-format off
/// family, d, p, constructor weights, bytes, shots; digests: blossom, weighted batch, sparse,
/// sparse weighted; then the weights of every shot above 40 defects, for the same four.
const LargeCase kLargeCases[] = {
    {{"toric", 13, 0.10, Weights::None, Bytes01::Clean, 6}, 0x8dadbe84efb11be5, 0xa179a49f84e67945, 0x7da791f2cd9a006d, 0xe94064d6e51af70c, {4194304, 3932160, 3670016, 4194304, 4063232, 4063232}, {4942628, 4275690, 3800546, 3750284, 4802308, 4624334}, {32, 30, 28, 32, 31, 31}, {102, 88, 90, 81, 78, 100}},
    {{"planar", 13, 0.15, Weights::None, Bytes01::Clean, 6}, 0x613954e3277e9ebe, 0x36f2fd4295e3599f, 0x9b0f08940efba5b8, 0x0c9465ccdfd56290, {4849664, 4194304, 4325376, 4718592, 4980736, 4587520}, {5022592, 3916346, 4556774, 5493484, 4653968, 4792446}, {35, -1, 31, -1, -1, -1}, {80, 72, 81, -1, 72, -1}},
    {{"toric", 13, 0.10, Weights::Ctor, Bytes01::Clean, 4}, 0x829913d55ded3930, 0x9fcdc44cd8bf9d57, 0xba466307b2924f13, 0xd7197d8fd43bd345, {4415272, 5112032, 3801012}, {5325516, 4964572, 5057336}, {36, 42, 33}, {92, 110, 81}},
    {{"toric", 25, 0.05, Weights::None, Bytes01::Clean, 3}, 0x02a056e0453ab15b, 0x48324e4a1b0756f7, 0x61676b8e07eb0a1b, 0xcd1605e3008c8edf, {7602176, 7077888, 7602176}, {7480666, 8352562, 8626936}, {58, 54, 58}, {145, 201, 178}},
    {{"toric", 25, 0.10, Weights::Ctor, Bytes01::Clean, 2}, 0x3975018c81a444a7, 0xb8fbfce333b4186c, 0x9be0f7fbf3de0695, 0xec936b985e606a78, {18866316, 16773466}, {16597282, 14906924}, {141, 142}, {316, 326}},
    {{"toric", 25, 0.10, Weights::None, Bytes01::Noisy, 2}, 0x4673c3cbed818a4a, 0xae63bef79ee38448, 0xd48acfcff8e3a348, 0x8a85d7d7a50c372b, {17432576, 15466496}, {18701518, 15446910}, {133, -1}, {348, -1}},
    {{"toric", 41, 0.10, Weights::None, Bytes01::Clean, 2}, 0xe6389502a566d1e9, 0xbdfa8c8e8b64b4cf, 0x434ae83b5888d359, 0x2ccc17101ca03584, {41418752, 42991616}, {43080114, 45262548}, {316, 328}, {864, 848}},
    {{"planar", 25, 0.10, Weights::None, Bytes01::Clean, 3}, 0xce5d698f884a7f99, 0x60fb5d0fec6a6d83, 0x1f1471d93f42f6da, 0x28f906519bcfdb96, {14548992, 14680064, 14548992}, {16264778, 14581500, 14309862}, {-1, -1, -1}, {305, -1, 283}},
    {{"planar", 25, 0.10, Weights::Ctor, Bytes01::Clean, 2}, 0x4b9f262a776869d3, 0x5b05df4d0e77d32d, 0x3be2eff3872b0df1, 0xe427dfb2cac89f66, {17421984, 17470598}, {15093000, 15538614}, {136, 135}, {279, 322}},
    {{"ring", 41, 0.10, Weights::None, Bytes01::Clean, 2}, 0xe75a9163b53f5755, 0xe75a9163b53f5755, 0x7cfd64c786c3d3f5, 0x7cfd64c786c3d3f5, {20185088, 22544384}, {31120970, 33253150}, {154, 172}, {1122, 1076}},
    {{"hyper", 25, 0.10, Weights::None, Bytes01::Clean, 2}, 0xe1a33c1da0e55d60, 0xe1a33c1da0e55d60, 0x2eb8f28e0d0d5da2, 0x2eb8f28e0d0d5da2, {14155776, 15204352}, {16421532, 13773382}, {108, 114}, {313, 297}},
    {{"rep", 2000, 0.50, Weights::None, Bytes01::Clean, 2}, 0x24ab5d49f164ba64, 0x27071fdaf4f10f90, 0x9349c0c973f1ebb1, 0x9349c0c973f1ebb1, {130023424, 126484480}, {189741768, 186827912}, {1008, -1}, {6554, -1}},
};
// clang-format on

std::string weights_text(const std::vector<std::int64_t>& weights) {
    std::string out = "{";
    for (std::size_t i = 0; i < weights.size(); ++i) out += (i ? ", " : "") + std::to_string(weights[i]);
    return out + "}";
}

std::int64_t or_none(const std::optional<std::int64_t>& weight) { return weight ? *weight : -1; }

TEST(RecordedMatchingCorrections, AboveFortyDefectsEveryMatchingKeepsItsRecordedWeight) {
    for (const LargeCase& c : kLargeCases) {
        SCOPED_TRACE(name(c.setting));
        Built b = shots_by_size(build_case(c.setting), true);
        const Count nc = b.n_checks, nq = b.n_qubits, rows = b.pairs.size();
        ASSERT_GT(rows, 0u) << "a case of this table needs shots above 40 defects";
        const std::span<const Byte> all(b.syndromes);
        auto syndrome = [&](Count i) { return all.subspan(i * nc, nc); };
        auto rows_of = [&](auto&& decode_one) { return rows_decoded(rows, nq, decode_one); };
        const CheckList checks = CheckList::from_nested(b.nested);
        // Clean syndromes of these codes always have an answer, and every decoder gives one.
        auto expect_answers = [&](const Bytes& corrections, const char* what) {
            if (c.setting.bytes != Bytes01::Clean) return;
            for (Count i = 0; i < rows; ++i) {
                const Bytes one(corrections.begin() + static_cast<std::ptrdiff_t>(i * nq),
                                corrections.begin() + static_cast<std::ptrdiff_t>((i + 1) * nq));
                const Bytes s(syndrome(i).begin(), syndrome(i).end());
                EXPECT_EQ(test_support::parity(checks, one), s) << what << ", shot " << i;
            }
        };

        // ---- Blossom decoder: one after the other, then the pools (searches of large problems
        // run on a pool wherever one has more than one thread).
        const std::vector<std::pair<const char*, BlossomDecoder>> variants = search_variants(b);
        const BlossomDecoder& d = variants.front().second;
        const Bytes blossom = rows_of([&](Count i) { return blossom_decode(d, d.graph, syndrome(i)); });
        expect_answers(blossom, "blossom_decode");
        EXPECT_EQ(hex(digest(blossom_batch_decode(variants[1].second, all, rows))), hex(digest(blossom)))
            << "blossom_batch_decode, searches on the shared pool";
        const BlossomDecoder& own = variants[2].second;
        EXPECT_EQ(hex(digest(rows_of([&](Count i) { return blossom_decode(own, own.graph, syndrome(i)); }))),
                  hex(digest(blossom)))
            << "blossom_decode, searches on the own pool";
        EXPECT_EQ(hex(digest(blossom)), hex(c.blossom)) << "blossom digest";
        std::vector<std::int64_t> weights;
        for (Count i = 0; i < rows; ++i)
            weights.push_back(or_none(detail::blossom_matching_weight(d, d.graph, syndrome(i))));
        EXPECT_EQ(weights_text(weights), weights_text(c.blossom_weights)) << "blossom matching weights";

        Result<Bytes> weighted = blossom_batch_decode_weighted(d, all, b.row_weights, rows);
        ASSERT_TRUE(weighted.ok()) << weighted.error();
        expect_answers(weighted.value(), "blossom_batch_decode_weighted");
        MatchingGraph copy = d.graph;
        weights.clear();
        const Bytes reweighted = rows_of([&](Count i) {
            blossom_graph_set_weights(copy, std::span<const double>(b.row_weights).subspan(i * nq, nq));
            weights.push_back(or_none(detail::blossom_matching_weight(own, copy, syndrome(i))));
            return blossom_decode(own, copy, syndrome(i));
        });
        EXPECT_EQ(hex(digest(reweighted)), hex(digest(weighted.value()))) << "blossom_decode on a reweighted copy";
        EXPECT_EQ(hex(digest(weighted.value())), hex(c.weighted)) << "weighted digest";
        EXPECT_EQ(weights_text(weights), weights_text(c.weighted_weights)) << "weighted matching weights";

        // ---- Sparse blossom decoder.
        SparseBlossomDecoder sparse = sparse_blossom_decoder_new(CheckList::from_nested(b.nested), nq, b.ctor_weights);
        std::uint64_t before = sparse.fallback_count.load();
        const Bytes plain = rows_of([&](Count i) { return sparse_blossom_decode(sparse, syndrome(i)); });
        const std::uint64_t plain_digest = digest(plain, sparse.fallback_count.load() - before);
        expect_answers(plain, "sparse_blossom_decode");
        before = sparse.fallback_count.load();
        const Bytes batch = sparse_blossom_batch_decode(sparse, all, rows);
        EXPECT_EQ(hex(digest(batch, sparse.fallback_count.load() - before)), hex(plain_digest))
            << "sparse_blossom_batch_decode";
        EXPECT_EQ(hex(plain_digest), hex(c.sparse)) << "sparse digest";
        weights.clear();
        for (Count i = 0; i < rows; ++i)
            weights.push_back(or_none(detail::sparse_matching_weight(sparse, syndrome(i))));
        EXPECT_EQ(weights_text(weights), weights_text(c.sparse_weights)) << "sparse matching weights";

        before = sparse.fallback_count.load();
        weights.clear();
        const Bytes with_weights = rows_of([&](Count i) {
            weights.push_back(or_none(detail::sparse_matching_weight_with_weights(sparse, syndrome(i), b.pairs[i])));
            Bytes out(nq, 0xAA);
            sparse_blossom_decode_with_weights(sparse, syndrome(i), b.pairs[i], out);
            return out;
        });
        expect_answers(with_weights, "sparse_blossom_decode_with_weights");
        EXPECT_EQ(hex(digest(with_weights, sparse.fallback_count.load() - before)), hex(c.sparse_weighted))
            << "sparse weighted digest";
        EXPECT_EQ(weights_text(weights), weights_text(c.sparse_weighted_weights)) << "sparse weighted matching weights";
    }
}

}  // namespace
}  // namespace tarvex
