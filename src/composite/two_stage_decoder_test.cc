/*
 * Tests the stage-name and parameter parsing, the float syntax, and the two-stage decoder itself.
 * The decoder tests cover independence from how checks are interleaved, equality with a
 * stage-by-stage decode done by hand, zero output for wrong lengths, the order of construction
 * errors, and batches against single decodes. interleaved_chain supplies the codes with both check
 * types.
 */
#include "composite/two_stage_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

#include "core/check_list_test_support.h"
#include "union_find/uf_verified.h"

namespace tarvex {
namespace {

// Edge cases: "blossom:7" ignores its parameter because blossom reads no BP options, and "relay"
// selects the BP-OSD family. "bposd:1e-3" falls back because '-' becomes '_'. An order of 2^64
// overflows to 0, 2^64 - 1 still fits, a fourth part is ignored, and empty parts take the
// defaults.
TEST(ParseStageSpec, NamesAndParameters) {
    struct Case {
        const char* text;
        FamilyId family;
        double error_rate;
        Count osd_order;
    };
    const Case cases[] = {
        {"blossom", FamilyId::kBlossom, 0.05, 0},
        {"blossom:7", FamilyId::kBlossom, 0.05, 0},
        {"Sparse-Blossom", FamilyId::kSparseBlossom, 0.05, 0},
        {"sparseblossom", FamilyId::kSparseBlossom, 0.05, 0},
        {"UF", FamilyId::kUnionFind, 0.05, 0},
        {"unionfind", FamilyId::kUnionFind, 0.05, 0},
        {"bposd", FamilyId::kBposd, 0.05, 0},
        {"bposd:0.01:2", FamilyId::kBposd, 0.01, 2},
        {"BP-OSD:1e3:+3", FamilyId::kBposd, 1000, 3},
        {"bposd:1e-3", FamilyId::kBposd, 0.05, 0},  // "-" is read as "_" before the split
        {"relay:.5", FamilyId::kBposd, 0.5, 0},
        {"bposd:abc", FamilyId::kBposd, 0.05, 0},
        {"bposd:0.01:-1", FamilyId::kBposd, 0.01, 0},
        {"bposd:0.01:18446744073709551616", FamilyId::kBposd, 0.01, 0},
        {"bposd:0.01:18446744073709551615:x", FamilyId::kBposd, 0.01, 18446744073709551615ull},
        {"bposd::", FamilyId::kBposd, 0.05, 0},
    };
    for (const Case& c : cases) {
        Result<StageSpec> r = parse_stage_spec(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r.value().family, c.family) << c.text;
        // Exact comparison holds because each expected value is what strtod returns for the same
        // decimal text, such as 1e3 giving 1000.
        EXPECT_EQ(r.value().error_rate, c.error_rate) << c.text;
        EXPECT_EQ(r.value().osd_order, c.osd_order) << c.text;
    }
}

// Every stage name of the family table selects its family and builds a stage, and the message
// that lists the choices offers each stage family; every name it offers is one.
TEST(ParseStageSpec, StageNamesComeFromTheFamilyTable) {
    // Three qubits in two chain checks, small enough for every family to build.
    const CheckList checks{{0, 1}, {1, 2}};
    for (const DecoderFamily& family : decoder_families()) {
        std::vector<std::string_view> names;
        // A family's stage names are its own name plus any spellings whose readers include
        // kStageNames.
        if (family.name_readers & kStageNames) names.push_back(family.name);
        for (const FamilySpelling& s : family.spellings)
            if (s.readers & kStageNames) names.push_back(s.text);
        bool offered = false;
        for (const std::string_view name : names) {
            Result<StageSpec> spec = parse_stage_spec(name);
            ASSERT_TRUE(spec.ok()) << name;
            EXPECT_EQ(spec.value().family, family.id) << name;
            EXPECT_TRUE(build_stage_decoder(spec.value(), checks, 3).ok()) << name;
            offered |= stage_name_choices().find(name) != std::string::npos;
        }
        // A family with any stage name must have one in the choices text. A family with none must
        // not appear in it.
        EXPECT_EQ(offered, !names.empty()) << family.name;
    }
    std::string choices = stage_name_choices();
    // Commas become spaces so the stream yields single names. Each name except the joining "or"
    // must parse.
    std::replace(choices.begin(), choices.end(), ',', ' ');
    std::istringstream words(choices);
    for (std::string word; words >> word;) {
        if (word != "or") {
            EXPECT_TRUE(parse_stage_spec(word).ok()) << word;
        }
    }
}

TEST(ParseStageSpec, UnknownNamesShowTheLowerCasedName) {
    // The message shows the name after lower-casing and '-' replacement: "union-find" appears as
    // "union_find", the text after ':' is dropped, empty text shows an empty name, and "ÉCOLE" is
    // lower-cased through Unicode to "école".
    const std::pair<const char*, const char*> cases[] = {
        {"union-find", "union_find"}, {"Union_Find:1", "union_find"}, {"", ""}, {"ÉCOLE", "école"}};
    for (const auto& [text, shown] : cases) {
        Result<StageSpec> r = parse_stage_spec(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), std::string("unknown stage decoder: ") + shown +
                                 ". Use blossom, sparse_blossom, unionfind, or bposd");
    }
}

TEST(ParseStageFloat, AcceptsPlainDecimalOnly) {
    // Leading zeros are plain digits, so "007" reads as 7.
    const std::pair<const char*, double> good[] = {{"1", 1},      {"1.", 1},     {".5", 0.5}, {"-2.5e-1", -0.25},
                                                   {"+3e2", 300}, {"1e+2", 100}, {"007", 7}};
    for (const auto& [text, value] : good) {
        ASSERT_TRUE(parse_stage_float(text).has_value()) << text;
        EXPECT_EQ(*parse_stage_float(text), value) << text;
    }
    EXPECT_TRUE(std::isinf(*parse_stage_float("-infinity")));
    EXPECT_TRUE(std::isnan(*parse_stage_float("nan")));
    // Whitespace, hexadecimal, doubled signs, a comma as the decimal mark, and a bare "." or "e"
    // are all refused.
    for (const char* bad : {"", ".", "e5", "1e", "1e+", "0x10", " 1", "1 ", "1..2", "inff", "--1", "1,5"}) {
        EXPECT_FALSE(parse_stage_float(bad).has_value()) << bad;
    }
}

/// A toric-like code of two check types: vertex checks (type True) and plaquette-like checks.
struct MixedCode {
    CheckList checks;
    CheckTypes types;
    Count n_qubits;
};

// n qubits and n - 1 checks, with check i on qubits {i, i+1} and typed true for even i. For n = 4
// that gives {0,1} true, {1,2} false, {2,3} true.
MixedCode interleaved_chain(Count n) {
    // Checks alternate types along a chain: X checks [2i, 2i+1], Z checks [2i+1, 2i+2].
    MixedCode code;
    for (Count i = 0; i + 1 < n; ++i) {
        code.checks.add(std::vector<Index>{static_cast<Index>(i), static_cast<Index>(i + 1)});
        code.types.push_back(i % 2 == 0);
    }
    code.n_qubits = n;
    return code;
}

// Reorders the checks so all true checks come first. Each group keeps its relative order, so both
// decoders must give equal corrections for the same syndrome bytes.
TEST(TwoStageDecoder, ReadsTheSyndromeStageByStageWithoutPermuting) {
    const MixedCode mixed = interleaved_chain(12);
    CheckList sorted;
    CheckTypes sorted_types;
    for (bool t : {true, false}) {
        for (std::size_t c = 0; c < mixed.checks.size(); ++c) {
            if (mixed.types[c] == t) {
                sorted.add(mixed.checks[c]);
                sorted_types.push_back(t);
            }
        }
    }
    for (const char* spec : {"blossom", "unionfind", "bposd"}) {
        Result<TwoStageDecoder> a = two_stage_decoder_new(mixed.checks, mixed.types, std::nullopt, spec, spec);
        Result<TwoStageDecoder> b = two_stage_decoder_new(sorted, sorted_types, std::nullopt, spec, spec);
        ASSERT_TRUE(a.ok() && b.ok());
        std::mt19937_64 rng(5);
        TwoStageScratch sa, sb;
        for (int shot = 0; shot < 200; ++shot) {
            std::vector<Byte> s(mixed.checks.size());
            for (Byte& x : s) x = rng() % 3 == 0;
            std::vector<Byte> ca(mixed.n_qubits), cb(mixed.n_qubits);
            two_stage_decode(a.value(), s, sa, ca);
            two_stage_decode(b.value(), s, sb, cb);
            ASSERT_EQ(ca, cb) << spec;
        }
    }
}

// Rebuilds the pipeline from two separate union-find decoders and compares against it. got starts
// as 7s, so any byte left unwritten fails the check.
TEST(TwoStageDecoder, AppliesStageOneFlipsToTheStageTwoSyndrome) {
    const MixedCode code = interleaved_chain(14);
    Result<TwoStageDecoder> built = two_stage_decoder_new(code.checks, code.types, std::nullopt, "uf", "uf");
    ASSERT_TRUE(built.ok());
    const TwoStageDecoder& d = built.value();
    CheckList x, z;
    for (std::size_t c = 0; c < code.checks.size(); ++c) (code.types[c] ? x : z).add(code.checks[c]);
    const UnionFindDecoder gx = union_find_decoder_new(x, code.n_qubits).take();
    const UnionFindDecoder gz = union_find_decoder_new(z, code.n_qubits).take();
    std::mt19937_64 rng(9);
    TwoStageScratch scratch;
    for (int shot = 0; shot < 300; ++shot) {
        std::vector<Byte> error(code.n_qubits);
        for (Byte& e : error) e = rng() % 5 == 0;
        const std::vector<Byte> sx = test_support::parity(x, error), sz = test_support::parity(z, error);
        std::vector<Byte> s = sx;
        s.insert(s.end(), sz.begin(), sz.end());
        // Independently: stage 1 on its checks, its flips on the stage-2 syndrome, stage 2.
        const std::vector<Byte> c1 = decode_to_vec(gx, sx.data(), sx.size());
        // The parity of c1 over the Z checks XORed with sz is the stage-2 syndrome that the
        // decoder builds by toggling bits through its per-qubit lists.
        std::vector<Byte> s2 = test_support::parity(z, c1);
        for (std::size_t j = 0; j < s2.size(); ++j) s2[j] ^= sz[j];
        const std::vector<Byte> c2 = decode_to_vec(gz, s2.data(), s2.size());
        std::vector<Byte> expected(code.n_qubits), got(code.n_qubits, 7);
        for (std::size_t q = 0; q < expected.size(); ++q) expected[q] = c1[q] ^ c2[q];
        two_stage_decode(d, s, scratch, got);
        ASSERT_EQ(got, expected);
    }
}

TEST(TwoStageDecoder, WrongLengthsGiveZeros) {
    const MixedCode code = interleaved_chain(8);
    const TwoStageDecoder d = two_stage_decoder_new(code.checks, code.types, std::nullopt, "blossom", "blossom").take();
    TwoStageScratch scratch;
    std::vector<Byte> out(code.n_qubits, 9);
    // The syndrome is one byte too long. The 9s must all become zero, and a one-byte-short output
    // is likewise zeroed.
    two_stage_decode(d, std::vector<Byte>(code.checks.size() + 1, 1), scratch, out);
    EXPECT_EQ(out, std::vector<Byte>(code.n_qubits, 0));
    std::vector<Byte> short_out(code.n_qubits - 1, 9);
    two_stage_decode(d, std::vector<Byte>(code.checks.size(), 1), scratch, short_out);
    EXPECT_EQ(short_out, std::vector<Byte>(code.n_qubits - 1, 0));
}

TEST(TwoStageDecoder, ConstructionMessagesInOrder) {
    const CheckList checks{{0, 1}, {1, 2}, {2, 3}};
    struct Case {
        CheckTypes types;
        const char *x, *z, *message;
    };
    // Each case fails at the earliest failing step: the x name, then the z name, then the length
    // check, then the need for both types.
    const Case cases[] = {
        {{true}, "nope", "blossom", "unknown stage decoder: nope. Use blossom, sparse_blossom, unionfind, or bposd"},
        {{true}, "blossom", "nope", "unknown stage decoder: nope. Use blossom, sparse_blossom, unionfind, or bposd"},
        {{true}, "blossom", "blossom", "check_types length 1 != check_to_qubits length 3"},
        {{true, true, true}, "blossom", "blossom", "TwoStageDecoder needs both X and Z checks"},
        {{false, false, false}, "blossom", "blossom", "TwoStageDecoder needs both X and Z checks"},
    };
    for (const Case& c : cases) {
        Result<TwoStageDecoder> r = two_stage_decoder_new(checks, c.types, std::nullopt, c.x, c.z);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
    // A qubit in three stage-1 checks: the union-find stage refuses it.
    const CheckList hyper{{0, 1}, {0, 2}, {0, 3}, {1, 2}};
    Result<TwoStageDecoder> r = two_stage_decoder_new(hyper, {true, true, true, false}, std::nullopt, "uf", "blossom");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("UnionFind stage: UnionFindDecoder / FastUnionFindDecoder only support", 0), 0u)
        << r.error();
}

TEST(TwoStageDecoder, BatchEqualsSingleDecodes) {
    const MixedCode code = interleaved_chain(16);
    // Mixes two families in one decoder, one stage with BP options given (error rate 0.02, order
    // 1).
    const TwoStageDecoder d =
        two_stage_decoder_new(code.checks, code.types, std::nullopt, "sparse_blossom", "bposd:0.02:1").take();
    const Count n = code.checks.size(), batch = 40;
    std::mt19937_64 rng(3);
    std::vector<Byte> syndromes(batch * n);
    for (Byte& s : syndromes) s = rng() % 4 == 0;
    std::vector<Byte> corrections(batch * d.n_qubits, 5);
    two_stage_batch_decode_into(d, syndromes, batch, corrections);
    TwoStageScratch scratch;
    for (Count i = 0; i < batch; ++i) {
        std::vector<Byte> one(d.n_qubits);
        two_stage_decode(d, std::span<const Byte>(syndromes).subspan(i * n, n), scratch, one);
        EXPECT_TRUE(std::equal(one.begin(), one.end(), corrections.begin() + i * d.n_qubits)) << i;
    }
    // The syndrome holds one row while batch asks for two, so the call throws before decoding
    // anything.
    EXPECT_THROW(two_stage_batch_decode_into(d, std::span<const Byte>(syndromes).first(n), 2,
                                             std::span<Byte>(corrections).first(2 * d.n_qubits)),
                 InternalError);
}

}  // namespace
}  // namespace tarvex
