/*
 * Checks that every union-find batch driver equals decoding each row alone with decode_to_vec. Row
 * counts sit around the 32-row pool threshold and go up to 5000, in plain, pooled, round-robin and
 * strided layouts. It also checks that the rows driver leaves a trailing partial row alone and
 * that short or overflowing buffers are InternalErrors. Further tests cover the fast minimum
 * piece, per-thread scratch of fast_uf_decode and scratch pool sizes.
 */
#include "union_find/batch.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "union_find/cpu_batch.h"
#include "union_find/fast_uf.h"
#include "union_find/uf_verified.h"

namespace tarvex {
namespace {

/// A ring of n checks with one boundary qubit on check 0: every qubit in at most two checks.
UnionFindDecoder ring_with_tail(Index n) {
    // Check i covers qubits i and (i + 1) mod n, and check 0 also covers qubit n, giving n + 1
    // inferred qubits. For n = 5 the checks are {0,1}, {1,2}, {2,3}, {3,4} and {4,0,5}.
    CheckList checks;
    for (Index i = 0; i < n; ++i) {
        std::vector<Index> c{i, (i + 1) % n};
        if (i == 0) c.push_back(n);
        checks.add(c);
    }
    return union_find_decoder_new(std::move(checks), std::nullopt).take();
}

std::vector<Byte> random_syndromes(Count rows, Count n_checks, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<Byte> s(rows * n_checks);
    // About one entry in five is set, to 1 or 3. The batch drivers must treat a 3 exactly as the
    // single-row decode does.
    for (auto& b : s) b = (gen() % 5 == 0) ? static_cast<Byte>(1 + 2 * (gen() % 2)) : 0;  // 1 or 3 set bit 0
    return s;
}

std::vector<Byte> row_by_row(const UnionFindDecoder& g, const std::vector<Byte>& s, Count rows) {
    std::vector<Byte> out;
    for (Count i = 0; i < rows; ++i) {
        // The reference: each row decoded on its own with decode_to_vec.
        auto c = decode_to_vec(g, s.data() + i * g.n_checks, g.n_checks);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// For 16 qubits, 4 × 16 = 64 equals the floor. max/2 is above max/4, so the result saturates.
TEST(BatchDrivers, MinimumPieceLengths) {
    EXPECT_EQ(fast_min_piece(1), 64u);
    EXPECT_EQ(fast_min_piece(10), 64u);
    EXPECT_EQ(fast_min_piece(16), 64u);
    EXPECT_EQ(fast_min_piece(100), 400u);
    EXPECT_EQ(fast_min_piece(std::numeric_limits<Count>::max() / 2), std::numeric_limits<Count>::max());
}

TEST(BatchDrivers, EveryDriverEqualsRowByRowDecoding) {
    UnionFindDecoder g = ring_with_tail(40);
    // The counts 0, 31, 32 and 33 sit at the pool threshold, and 500 and 5000 split into many
    // pieces.
    for (Count rows : {Count{0}, Count{1}, Count{31}, Count{32}, Count{33}, Count{500}, Count{5000}}) {
        SCOPED_TRACE(rows);
        auto s = random_syndromes(rows, g.n_checks, static_cast<std::uint32_t>(rows) + 7);
        auto expected = row_by_row(g, s, rows);
        EXPECT_EQ(uf_batch_decode(g, s, rows), expected);
        EXPECT_EQ(fast_uf_batch_decode(g, s, rows), expected);
        EXPECT_EQ(batch_decode_to_vec(g, s, rows), expected);
        // Buffers are pre-filled with 1, so a driver that relies on zeroed output would differ
        // wherever the expected byte is 0.
        std::vector<Byte> into(rows * g.n_qubits, 1);
        parallel_batch_decode_rows(g, s, into, rows);
        EXPECT_EQ(into, expected);
        std::vector<Byte> pooled(rows * g.n_qubits, 1);
        ScratchPool pool = scratch_pool_new();
        decode_rows_round_robin(g, s, rows, pooled, pool);
        EXPECT_EQ(pooled, expected);
        // Flat strided layout with padding that holds set bits.
        const Count stride = g.n_checks + 9;
        std::vector<Byte> flat(rows * stride, 1);
        for (Count i = 0; i < rows; ++i) std::copy_n(s.data() + i * g.n_checks, g.n_checks, flat.data() + i * stride);
        std::vector<Byte> strided(rows * g.n_qubits, 1);
        decode_rows(g, flat, stride, rows, strided, kPlainMinPiece);
        EXPECT_EQ(strided, expected);
    }
}

// 31 rows take the calling-thread path and 32 take the pool, and the first 31 rows must match.
TEST(BatchDrivers, SmallAndLargePathsOfTheRowsDriverAgree) {
    UnionFindDecoder g = ring_with_tail(12);
    auto s = random_syndromes(32, g.n_checks, 99);
    std::vector<Byte> small(31 * g.n_qubits), large(32 * g.n_qubits);
    parallel_batch_decode_rows(g, s, small, 31);
    parallel_batch_decode_rows(g, s, large, 32);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
}

// n_qubits is 6, so 14 bytes give 2 whole rows and the two trailing 9s must survive.
TEST(BatchDrivers, RowsDriverLeavesTrailingPartialRowAlone) {
    UnionFindDecoder g = ring_with_tail(5);
    auto s = random_syndromes(2, g.n_checks, 3);
    std::vector<Byte> out(2 * g.n_qubits + 2, 9);
    parallel_batch_decode_rows(g, s, out, 2);
    EXPECT_EQ(out[2 * g.n_qubits], 9);
    EXPECT_EQ(out[2 * g.n_qubits + 1], 9);
}

// In order: syndromes one byte short, a stride narrower than n_checks, and corrections one byte
// short. Then 2^62 × 4 = 2^64 overflows a signed 64-bit count.
TEST(BatchDrivers, SyndromeRowsPastTheBufferAreInternalErrors) {
    UnionFindDecoder g = ring_with_tail(6);
    std::vector<Byte> s(3 * g.n_checks - 1, 0);
    std::vector<Byte> out(3 * g.n_qubits);
    EXPECT_THROW(decode_rows(g, s, g.n_checks, 3, out, 1), InternalError);
    std::vector<Byte> narrow(3 * (g.n_checks - 1), 0);  // num_shots × stride bytes, stride < n_checks
    EXPECT_THROW(decode_rows(g, narrow, g.n_checks - 1, 3, out, 1), InternalError);
    std::vector<Byte> full(3 * g.n_checks, 0), short_out(3 * g.n_qubits - 1);
    EXPECT_THROW(decode_rows(g, full, g.n_checks, 3, short_out, 1), InternalError);
    EXPECT_THROW(checked_output_size(Count{1} << 62, 4), InternalError);
}

// Alternating a 300-check graph with an 8-check one makes each call reuse per-thread scratch last
// sized for the other graph.
TEST(FastUfDecode, PerThreadScratchGivesTheSameAnswers) {
    UnionFindDecoder small = ring_with_tail(8), large = ring_with_tail(300);
    for (int round = 0; round < 3; ++round) {
        for (const UnionFindDecoder* g : {&large, &small}) {
            auto s = random_syndromes(1, g->n_checks, 11 + round);
            EXPECT_EQ(fast_uf_decode(*g, s), decode_to_vec(*g, s.data(), s.size()));
        }
    }
}

// A new pool has 64 areas, refilling a full pool keeps 64, and refilling an empty pool brings it
// up to 64.
TEST(CpuBatch, ScratchPoolSizes) {
    ScratchPool p = scratch_pool_new();
    EXPECT_EQ(p.areas.size(), 64u);
    scratch_pool_refill(p);
    EXPECT_EQ(p.areas.size(), 64u);
    ScratchPool empty;
    scratch_pool_refill(empty);
    EXPECT_EQ(empty.areas.size(), 64u);
}

}  // namespace
}  // namespace tarvex
