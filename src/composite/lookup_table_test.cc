#include "composite/lookup_table.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/check_list_test_support.h"
#include "core/stage_decoder.h"
#include "union_find/uf_verified.h"

namespace tarvex {
namespace {

using test_support::chain_checks;

/// The syndrome as a mask (the tests' codes have at most 64 checks).
std::uint64_t mask_of(const std::vector<Byte>& s) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < s.size(); ++i) m |= std::uint64_t{s[i]} << i;
    return m;
}

LookupTableDecoder make(const CheckList& checks, std::optional<Count> n_qubits = std::nullopt) {
    Result<LookupTableDecoder> r = lookup_table_decoder_new(checks, n_qubits);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.take();
}

/// The distinct syndromes of the first `count` patterns of the counting order.
Count distinct_counting_syndromes(const CheckList& checks, Count n_qubits, Count count) {
    std::set<std::uint64_t> seen;
    for (Count k = 0; k < count; ++k) {
        std::vector<Byte> e(n_qubits);
        for (Count j = 0; j < n_qubits; ++j) e[j] = (k >> j) & 1;
        seen.insert(mask_of(test_support::parity(checks, e)));
    }
    return seen.size();
}

TEST(LookupTable, CountingEnumerationUpToTwentyQubits) {
    const CheckList checks{{0, 1}, {1, 2}};  // 3 qubits
    struct Case {
        Count max_entries, patterns;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}, Case{8, 8}, Case{1000, 8}}) {
        LookupTableDecoder d = make(checks);
        build_table(d, c.max_entries);
        EXPECT_EQ(lookup_table_size(d), distinct_counting_syndromes(checks, 3, c.patterns)) << c.max_entries;
    }
}

TEST(LookupTable, WeightOrderedEnumerationAboveTwentyQubits) {
    const CheckList checks = chain_checks(30);
    struct Case {
        Count max_entries, table_size;
    };
    // A chain's single flips all have distinct syndromes; pairs (0, j) add the syndromes of
    // weight-2 errors, of which those with an adjacent pair repeat none of the earlier ones.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{31, 31}, Case{32, 32}}) {
        LookupTableDecoder d = make(checks);
        build_table(d, c.max_entries);
        EXPECT_EQ(lookup_table_size(d), c.table_size) << c.max_entries;
    }
    // Everything up to weight 4 on 21 qubits: one entry per distinct syndrome of those patterns.
    LookupTableDecoder d = make(chain_checks(21));
    build_table(d, ~Count{0});
    const CheckList c21 = chain_checks(21);
    std::set<std::uint64_t> seen;
    std::vector<Byte> err(21, 0);
    // Every pattern of weight 0 to 4: choose qubits above the last one chosen.
    auto visit = [&](auto&& self, Index from, int left) -> void {
        seen.insert(mask_of(test_support::parity(c21, err)));
        if (left == 0) return;
        for (Index q = from; q < 21; ++q) {
            err[q] = 1;
            self(self, q + 1, left - 1);
            err[q] = 0;
        }
    };
    visit(visit, 0, 4);
    EXPECT_EQ(lookup_table_size(d), seen.size());
}

TEST(LookupTable, HitsAndMissesAnswerAsUnionFind) {
    std::mt19937_64 rng(2);
    for (const Count n : {Count{12}, Count{70}}) {  // 11 checks: mask keys; 69 checks: byte keys
        const CheckList checks = chain_checks(n);
        LookupTableDecoder d = make(checks);
        EXPECT_EQ(d.uses_mask_key, checks.size() <= 64);
        build_table(d, 500);
        EXPECT_GT(lookup_table_size(d), 0u);
        for (int shot = 0; shot < 300; ++shot) {
            std::vector<Byte> s(checks.size());
            for (Byte& b : s) b = rng() % 6 == 0;
            EXPECT_EQ(lookup_decode(d, s), decode_to_vec(d.fallback, s.data(), s.size()));
        }
    }
}

TEST(LookupTable, KeysAtTheModeBoundary) {
    for (const Count n_checks : {Count{64}, Count{65}}) {
        LookupTableDecoder d = make(chain_checks(n_checks + 1));
        EXPECT_EQ(d.uses_mask_key, n_checks == 64);
        std::vector<Byte> one(n_checks, 0), two(n_checks, 0);
        one[3] = 1;
        two[3] = 2;
        lookup_insert_if_absent(d, one, std::vector<Byte>(n_checks + 1, 1));
        // A byte of 2 is no defect for the mask key, but a different key for the byte key.
        const bool two_hits = lookup_decode(d, two) == std::vector<Byte>(n_checks + 1, 1);
        EXPECT_EQ(two_hits, false);
        lookup_insert_if_absent(d, std::vector<Byte>(n_checks, 0), std::vector<Byte>(n_checks + 1, 1));
        EXPECT_EQ(lookup_decode(d, two) == std::vector<Byte>(n_checks + 1, 1), n_checks == 64);
    }
}

TEST(LookupTable, RepeatedBuildsKeepTheLargerTable) {
    const CheckList checks = chain_checks(9);
    LookupTableDecoder a = make(checks), b = make(checks);
    build_table(a, 40);
    build_table(a, 100);
    build_table(b, 100);
    EXPECT_EQ(lookup_table_size(a), lookup_table_size(b));
    EXPECT_EQ(a.table_by_mask, b.table_by_mask);
    EXPECT_EQ(a.packed, b.packed);
}

TEST(LookupTable, BatchesAndWrongLengths) {
    const CheckList checks = chain_checks(6);
    LookupTableDecoder d = make(checks);
    build_table(d, 16);
    EXPECT_EQ(lookup_decode(d, std::vector<Byte>(4, 1)), std::vector<Byte>(6, 0));
    const std::vector<Byte> rows = {1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1};  // two rows and a stub
    const std::vector<Byte> out = lookup_batch_decode(d, rows, 3);
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(std::vector<Byte>(out.begin(), out.begin() + 6), lookup_decode(d, std::span(rows).first(5)));
    EXPECT_EQ(std::vector<Byte>(out.begin() + 6, out.begin() + 12), lookup_decode(d, std::span(rows).subspan(5, 5)));
    EXPECT_EQ(std::vector<Byte>(out.begin() + 12, out.end()), std::vector<Byte>(6, 0));
}

// As a runtime stage the table keeps the stage's zero rules (the whole buffer zeroed for any
// wrong length) and otherwise answers as its own decode, with the table filled or empty.
TEST(LookupTable, AsAStageKeepsTheZeroRules) {
    using Bytes = std::vector<Byte>;
    const CheckList checks = chain_checks(6);  // 5 checks, 6 qubits
    for (const Count entries : {Count{0}, Count{64}}) {
        LookupTableDecoder d = make(checks);
        build_table(d, entries);
        const StageDecoder stage(d);
        for (const Bytes& s : {Bytes{0, 1, 1, 0, 0}, Bytes{1, 0, 0, 0, 1}, Bytes{1, 1, 1, 1, 1}}) {
            const Bytes want = lookup_decode(d, s);
            EXPECT_EQ(stage.decode(s), want) << entries;
            Bytes into(6, 7);
            stage.decode_into(s, into);
            EXPECT_EQ(into, want) << entries;
        }
        struct Case {
            Count syndrome, buffer;
        };
        for (const Case c : {Case{4, 6}, Case{6, 6}, Case{5, 5}, Case{5, 7}, Case{0, 6}, Case{5, 0}}) {
            const Bytes s(c.syndrome, 1);
            Bytes into(c.buffer, 7);
            stage.decode_into(s, into);
            EXPECT_EQ(into, Bytes(c.buffer, 0)) << c.syndrome << " " << c.buffer;
            if (c.buffer == 6) {
                EXPECT_EQ(stage.decode(s), Bytes(6, 0)) << c.syndrome;
            }
        }
    }
}

TEST(LookupTable, RefusesWhatUnionFindRefuses) {
    Result<LookupTableDecoder> r = lookup_table_decoder_new(CheckList{}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "check_to_qubits must be non-empty");
}

}  // namespace
}  // namespace tarvex
