/*
 * Tests the automatic decoder: which backend each set of hints picks near the rule boundaries, the
 * settings the chosen backends are built with, the messages for hyperedge and empty check lists,
 * and agreement between single and batch decodes. Check lists come from chain_checks with the
 * qubit count each case names. The tests expect that count back from both the decoder and its
 * backend.
 */
#include "composite/auto_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "bp/bp_osd.h"
#include "composite/lookup_table.h"
#include "core/check_list_test_support.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "union_find/uf_decoder.h"
#include "union_find/uf_verified.h"

namespace tarvex {
namespace {

using test_support::chain_checks;

// A NaN noise rate: the hints carry it as given, while the builders receive 1e-6.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AutoDecoder, RulesInOrderWithExactComparisons) {
    struct Case {
        Count n_qubits, distance;
        double noise;
        Count batch;
        bool qldpc;
        const char* backend;
    };
    // Several neighbouring rows differ in one hint across a boundary. 16 against 17 qubits turns
    // LookupTable into Blossom, and at distance 5 a noise rate of 0.05 against 0.0499 turns
    // FastUnionFind into Blossom.
    const Case cases[] = {
        {16, 3, 0.01, 1, false, "LookupTable"},   {17, 3, 0.01, 1, false, "Blossom"},
        {16, 3, 0.9, 1, false, "LookupTable"},    {30, 5, 0.05, 1, false, "FastUnionFind"},
        {30, 5, 0.0499, 1, false, "Blossom"},     {30, 5, kNaN, 1, false, "FastUnionFind"},
        {30, 12, 0.2, 1, false, "FastUnionFind"}, {30, 13, 0.2, 1, false, "SparseBlossom"},
        {30, 3, 0.01, 1024, false, "Blossom"},    {16, 3, 0.01, 1024, false, "LookupTable"},
        {30, 20, 0.01, 1025, false, "CPUBatch"},  {10, 2, 0.01, 1025, false, "CPUBatch"},
        {10, 2, 0.01, 5000, true, "BP-OSD"},      {30, 40, kNaN, 1, true, "BP-OSD"},
    };
    for (const Case& c : cases) {
        Result<AutoDecoder> r =
            auto_decoder_new(chain_checks(c.n_qubits), std::nullopt, c.distance, c.noise, c.batch, c.qldpc);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(auto_backend_name(r.value()), c.backend)
            << c.n_qubits << " qubits, d " << c.distance << ", p " << c.noise << ", batch " << c.batch;
        EXPECT_EQ(r.value().n_qubits, c.n_qubits);
        EXPECT_EQ(r.value().backend.n_qubits(), c.n_qubits);
    }
}

TEST(AutoDecoder, BackendsAreTheChosenFamiliesWithTheirSettings) {
    // A noise rate of 0.0 reaches BP-OSD as 1e-6, with the exact schedule.
    const AutoDecoder bp = auto_decoder_new(chain_checks(8), std::nullopt, 5, 0.0, 1, true).take();
    ASSERT_NE(bp.backend.get_if<BPOSDDecoder>(), nullptr);
    EXPECT_EQ(bp.backend.get_if<BPOSDDecoder>()->error_rate, 1e-6);
    EXPECT_EQ(bp.backend.get_if<BPOSDDecoder>()->bp_method, BpMethod::kExact);
    const AutoDecoder table = auto_decoder_new(chain_checks(8), std::nullopt, 3, 0.01, 1, false).take();
    ASSERT_NE(table.backend.get_if<LookupTableDecoder>(), nullptr);
    // The lookup table is expected to hold no entries right after construction.
    EXPECT_EQ(lookup_table_size(*table.backend.get_if<LookupTableDecoder>()), 0u);
    // A given n_qubits of 12, above the 8 the chain's checks use, is kept by both the decoder and
    // its backend.
    const AutoDecoder sparse = auto_decoder_new(chain_checks(8), Count{12}, 30, 0.01, 1, false).take();
    ASSERT_NE(sparse.backend.get_if<SparseBlossomDecoder>(), nullptr);
    EXPECT_EQ(sparse.n_qubits, 12u);
    EXPECT_EQ(sparse.backend.n_qubits(), 12u);
}

TEST(AutoDecoder, HyperedgeCodesAndFailures) {
    const CheckList hyper{{0, 1}, {0, 2}, {0, 3}};  // qubit 0 in three checks, 4 qubits
    // At distance 5 with batch 2000, the build fails with a union-find message and nothing
    // succeeds in its place. At distance 20 the same list gives SparseBlossom, and at distance 3
    // the failure message is the same as at distance 5.
    Result<AutoDecoder> small_d = auto_decoder_new(hyper, std::nullopt, 5, 0.01, 2000, false);
    ASSERT_FALSE(small_d.ok());
    EXPECT_EQ(small_d.error().rfind("UnionFindDecoder / FastUnionFindDecoder only support", 0), 0u);
    Result<AutoDecoder> large_d = auto_decoder_new(hyper, std::nullopt, 20, 0.01, 2000, false);
    ASSERT_TRUE(large_d.ok());
    EXPECT_EQ(auto_backend_name(large_d.value()), "SparseBlossom");
    Result<AutoDecoder> table = auto_decoder_new(hyper, std::nullopt, 3, 0.01, 1, false);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error(), small_d.error());
    // An empty list fails with one message for every distance and qLDPC flag, since it is refused
    // before any family is chosen.
    for (const bool qldpc : {false, true}) {
        for (const Count d : {Count{3}, Count{5}, Count{20}}) {
            Result<AutoDecoder> empty = auto_decoder_new(CheckList{}, std::nullopt, d, 0.01, 1, qldpc);
            ASSERT_FALSE(empty.ok());
            EXPECT_EQ(empty.error(), "check_to_qubits must be non-empty");
        }
    }
}

TEST(AutoDecoder, DecodesAsItsBackend) {
    std::mt19937_64 rng(8);
    const CheckList checks = chain_checks(15);
    for (const Count distance : {Count{3}, Count{5}, Count{9}, Count{20}}) {
        const AutoDecoder d = auto_decoder_new(checks, std::nullopt, distance, 0.01, 1, false).take();
        const UnionFindDecoder uf = union_find_decoder_new(checks, std::nullopt).take();
        const BlossomDecoder blossom = blossom_decoder_new(checks, std::nullopt, std::nullopt);
        std::vector<Byte> flat;
        for (int shot = 0; shot < 20; ++shot) {
            std::vector<Byte> s(checks.size());
            // Each syndrome byte is set with probability about one in five.
            for (Byte& b : s) b = rng() % 5 == 0;
            flat.insert(flat.end(), s.begin(), s.end());
            // Single-shot results are compared with a plain union-find decoder, except when a
            // matching family was chosen. In that case the expected vector is left empty and the
            // comparison is skipped.
            const std::vector<Byte> expected = d.chosen == FamilyId::kBlossom || d.chosen == FamilyId::kSparseBlossom
                                                   ? std::vector<Byte>()
                                                   : decode_to_vec(uf, s.data(), s.size());
            if (!expected.empty()) {
                EXPECT_EQ(auto_decode(d, s), expected);
            }
        }
        const std::vector<Byte> batch = auto_batch_decode(d, flat, 20);
        // Each row of the batch decode must equal the single decode of the same syndrome.
        for (Count i = 0; i < 20; ++i) {
            const std::vector<Byte> one = auto_decode(d, std::span(flat).subspan(i * checks.size(), checks.size()));
            EXPECT_TRUE(std::equal(one.begin(), one.end(), batch.begin() + i * 15));
        }
    }
}

}  // namespace
}  // namespace tarvex
