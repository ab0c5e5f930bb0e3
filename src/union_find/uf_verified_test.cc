/*
 * Tests the verified decode, its one-call wrappers and the union-find stage. On split-hyperedge
 * graphs the result must reproduce the syndrome's bit 0, or be all zeros when nothing can. On
 * plain graphs it must equal the plain decode. Length errors must give their messages or zeros
 * without touching memory out of bounds, and broken preconditions must throw InternalError.
 */
#include "union_find/uf_verified.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "union_find/uf_test_support.h"

namespace tarvex {
namespace {

using namespace uf_test;  // NOLINT(google-build-using-namespace): shared test helpers

// Reusing a caller's scratch across calls checks that each decode leaves it ready for the next
// graph and syndrome.
Bytes verified(const UnionFindDecoder& g, const Bytes& syndrome, UnionFindScratch* scratch = nullptr) {
    UnionFindScratch local;
    Bytes correction(static_cast<std::size_t>(g.n_qubits), 0xAA);
    decode_verified(g, syndrome.data(), syndrome.size(), scratch ? *scratch : local, correction.data(),
                    correction.size());
    return correction;
}

// The per-check target that the brute force compares against, since syndrome_of yields one parity
// bit per check.
Bytes bit0(const Bytes& syndrome) {
    Bytes out;
    out.reserve(syndrome.size());
    for (const Byte b : syndrome) out.push_back(b & 1);
    return out;
}

// ============================================================================================
// Verified decode
// ============================================================================================

TEST(VerifiedDecode, SplitHyperedgeExamples) {
    // kTriple puts qubit 0 in all three checks ({0,1}, {0,2}, {0,3}), so it is split and the graph
    // keeps verify_checks; qubits 1 to 3 each touch one check.
    const UnionFindDecoder g = build(kTriple, std::nullopt, kSplit);
    struct Case {
        Bytes syndrome;
        Bytes union_find;
        Bytes verified;
    };
    // Tracing the first case: flipping qubit 0 gives parities [1, 1, 1], which misses [1, 1, 0].
    // Flipping qubits 1 and 2 sets only checks 0 and 1, so the GF(2) answer [0, 1, 1, 0] fits.
    const std::vector<Case> cases = {
        // Union-find answer violates the third check: the GF(2) solution replaces it.
        {{1, 1, 0}, {1, 0, 0, 0}, {0, 1, 1, 0}},
        // Union-find answer satisfies every check and stands, though [1, 0, 0, 0] is lighter.
        {{1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1}},
        // No defect for the union-find decode, but 2 never equals a parity; bit 0 gives zeros.
        {{2, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Bit 0 of 3 is 1; the byte itself matches no parity, so the GF(2) solution of
        // [1, 0, 0] is taken (here it agrees with the union-find answer).
        {{3, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}},
        {{1, 0, 3}, {1, 0, 0, 0}, {1, 0, 1, 0}},
        // Bit for bit the union-find answer holds, but the byte 3 matches no parity.
        {{3, 1, 1}, {0, 1, 1, 1}, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(g, c.syndrome), c.union_find);
        EXPECT_EQ(verified(g, c.syndrome), c.verified);
        EXPECT_EQ(decode_to_vec(g, c.syndrome.data(), c.syndrome.size()), c.verified);
    }

    // The checks ask for qubit 0 both flipped and not flipped: no solution, all zeros.
    const UnionFindDecoder contradictory = build(CheckList{{0}, {0}, {0}}, std::nullopt, kSplit);
    // Qubit 0 alone sets all three checks, so only all-equal syndromes are solvable: [1, 0, 0]
    // gives zeros and [1, 1, 1] flips it.
    EXPECT_EQ(verified(contradictory, {1, 0, 0}), (Bytes{0}));
    EXPECT_EQ(verified(contradictory, {1, 1, 1}), (Bytes{1}));
}

TEST(VerifiedDecode, WithoutSplitItIsThePlainDecode) {
    std::mt19937 rng(5);
    UnionFindScratch s;
    for (int trial = 0; trial < 100; ++trial) {
        // Random graph codes put each qubit in at most two checks, so nothing is split and
        // decode_verified must take the plain path.
        const UnionFindDecoder g =
            build(random_graph_code(rng, 1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 20)),
                  std::nullopt, kSplit);
        ASSERT_FALSE(g.verify_checks.has_value());
        Bytes syndrome(g.n_checks);
        // About one byte in four is arbitrary in 0 to 255, so bytes other than 0 and 1 must pass
        // through both paths alike.
        for (Byte& b : syndrome) b = static_cast<Byte>(rng() % 4 == 0 ? rng() % 256 : 0);
        const Bytes plain = decode(g, syndrome);
        EXPECT_EQ(verified(g, syndrome, &s), plain);
        EXPECT_EQ(decode_to_vec(g, syndrome.data(), syndrome.size()), plain);
    }
}

TEST(VerifiedDecode, RandomSplitCodesAgainstBruteForce) {
    std::mt19937 rng(77);
    UnionFindScratch s;
    int split_codes = 0;
    for (int trial = 0; trial < 150; ++trial) {
        const int n_checks = 2 + static_cast<int>(rng() % 5);
        const int n_qubits = 2 + static_cast<int>(rng() % 8);
        std::vector<std::vector<Index>> nested(n_checks);
        // Each qubit goes into one to four random checks, repeats allowed, so many codes have
        // hyperedges that the split policy breaks up.
        for (int q = 0; q < n_qubits; ++q) {
            const int k = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < k; ++i) nested[rng() % n_checks].push_back(static_cast<Index>(q));
        }
        for (auto& c : nested) {
            if (c.empty()) c.push_back(0);
        }
        const CheckList checks = CheckList::from_nested(nested);
        const UnionFindDecoder g = build(checks, static_cast<Count>(n_qubits), kSplit);
        if (!g.verify_checks) continue;  // plain decodes promise nothing without a boundary
        ++split_codes;
        for (int k = 0; k < 6; ++k) {
            Bytes syndrome = random_syndrome(rng, n_checks, 0.4);
            if (k == 5) syndrome[0] |= 2;  // whole-byte comparison sends it to GF(2)
            const Bytes got = verified(g, syndrome, &s);
            bool solvable = false;
            // Brute force over all 2^n_qubits corrections (at most 512 for nine qubits) decides
            // whether bit 0 of the syndrome can be reached at all.
            for (std::uint32_t x = 0; x < (1u << n_qubits) && !solvable; ++x) {
                Bytes c(n_qubits);
                for (int q = 0; q < n_qubits; ++q) c[q] = (x >> q) & 1;
                solvable = syndrome_of(checks, c) == bit0(syndrome);
            }
            // The verified answer need not match the brute-force one: any correction that
            // reproduces the syndrome passes, and an unsolvable syndrome must give all zeros.
            if (solvable) {
                EXPECT_EQ(syndrome_of(checks, got), bit0(syndrome)) << "trial " << trial;
            } else {
                EXPECT_EQ(got, Bytes(n_qubits, 0)) << "trial " << trial;
            }
        }
    }
    EXPECT_GT(split_codes, 100);
}

TEST(VerifiedDecode, CheckedDecodeMessages) {
    // kChain has two checks over three qubits. Qubit 1 joins the two checks, while qubits 0 and 2
    // each lead to the boundary.
    const UnionFindDecoder g = build(kChain);
    struct Case {
        std::size_t syndrome_len;
        std::size_t correction_len;
        std::string message;
    };
    const std::vector<Case> cases = {
        {3, 3, "Syndrome length 3 must match n_checks 2"},
        {1, 3, "Syndrome length 1 must match n_checks 2"},
        {2, 2, "Correction buffer length 2 must match n_qubits 3"},
        {2, 4, "Correction buffer length 4 must match n_qubits 3"},
        {3, 2, "Syndrome length 3 must match n_checks 2"},  // both wrong: the syndrome first
        {0, 0, "Syndrome length 0 must match n_checks 2"},
    };
    for (const Case& c : cases) {
        Bytes syndrome(c.syndrome_len, 1);
        Bytes correction(c.correction_len, 0xAA);
        // Every wrong length returns its message before any decode, so the 0xAA buffer must come
        // back untouched.
        const Status st =
            decode_into_checked(g, syndrome.data(), syndrome.size(), correction.data(), correction.size());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.message);
        EXPECT_EQ(correction, Bytes(c.correction_len, 0xAA));  // nothing written
    }
    Bytes syndrome{0, 1};
    Bytes correction(3, 0xAA);
    // A defect on check 1 alone is cleared by flipping qubit 2, since check 1 is its only check.
    ASSERT_TRUE(decode_into_checked(g, syndrome.data(), 2, correction.data(), 3).ok());
    EXPECT_EQ(correction, (Bytes{0, 0, 1}));

    // With a split hyperedge the checked form is verified.
    const UnionFindDecoder split = build(kTriple, std::nullopt, kSplit);
    syndrome = {1, 1, 0};
    correction.assign(4, 0xAA);
    // Same syndrome as the first split example, so the GF(2) fallback gives [0, 1, 1, 0] here too.
    ASSERT_TRUE(decode_into_checked(split, syndrome.data(), 3, correction.data(), 4).ok());
    EXPECT_EQ(correction, (Bytes{0, 1, 1, 0}));
}

TEST(VerifiedDecode, DecodeToVec) {
    // Six qubits on a two-check code. Qubits 3 to 5 sit in no check and must stay 0, and a defect
    // on check 0 is cleared by qubit 0, its boundary qubit.
    const UnionFindDecoder g = build(kChain, 6);
    const Bytes zero{0, 0};
    EXPECT_EQ(decode_to_vec(g, zero.data(), 2), Bytes(6, 0));
    const Bytes one{1, 0};
    EXPECT_EQ(decode_to_vec(g, one.data(), 2), (Bytes{1, 0, 0, 0, 0, 0}));
}

// ============================================================================================
// Union-find stage
// ============================================================================================

TEST(UnionFindStage, WrongLengthsGiveZeros) {
    for (const HyperedgePolicy p : {kReject, kSplit}) {
        const CheckList& checks = p == kReject ? kChain : kTriple;
        const UnionFindDecoder g = build(checks, std::nullopt, p);
        const std::size_t n = g.n_checks, nq = g.n_qubits;

        const Bytes longer(n + 1, 1);
        EXPECT_EQ(uf_stage_decode(g, longer), Bytes(nq, 0));
        Bytes out(nq, 0xAA);
        uf_stage_decode_into(g, longer, out);
        EXPECT_EQ(out, Bytes(nq, 0));

        // A short syndrome is never read past its end.
        auto shorter = std::make_unique<Byte[]>(n - 1);
        std::fill(shorter.get(), shorter.get() + n - 1, Byte{1});
        EXPECT_EQ(uf_stage_decode(g, std::span<const Byte>(shorter.get(), n - 1)), Bytes(nq, 0));

        // A buffer of the wrong size comes back all zero, whatever its length.
        const Bytes syndrome(n, 1);
        // Buffers of the wrong size are zeroed over their own length, whether longer or shorter
        // than n_qubits.
        Bytes wide(nq + 3, 0xAA);
        uf_stage_decode_into(g, syndrome, wide);
        EXPECT_EQ(wide, Bytes(nq + 3, 0));
        Bytes narrow(nq - 1, 0xAA);
        uf_stage_decode_into(g, syndrome, narrow);
        EXPECT_EQ(narrow, Bytes(nq - 1, 0));
    }
}

TEST(UnionFindStage, ValidLengthsGiveTheDecode) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
        // Odd trials use the split graph and even ones a random plain code, so the stage is
        // matched to decode_to_vec on both paths.
        const bool split = trial % 2;
        const UnionFindDecoder g = split ? build(kTriple, std::nullopt, kSplit)
                                         : build(random_graph_code(rng, 2 + static_cast<int>(rng() % 8), 10));
        const Bytes syndrome = random_syndrome(rng, g.n_checks, 0.4);
        const Bytes want = decode_to_vec(g, syndrome.data(), syndrome.size());
        EXPECT_EQ(uf_stage_decode(g, syndrome), want);
        Bytes out(g.n_qubits, 0xAA);
        uf_stage_decode_into(g, syndrome, out);
        EXPECT_EQ(out, want);
    }
}

// ============================================================================================
// Internal errors
// ============================================================================================

TEST(InternalErrors, VerifiedPreconditions) {
    const UnionFindDecoder g = build(kTriple, std::nullopt, kSplit);
    UnionFindScratch s;
    {
        // Fewer syndrome bytes than checks.
        Buffers b(Bytes{0, 0}, 4);
        // Two bytes for three checks: refused before any decode reads the third.
        EXPECT_THROW(decode_verified(g, b.syndrome.get(), 2, s, b.correction.get(), 4), InternalError);
    }
    {
        // The GF(2) path needs correction_len = n_qubits.
        Buffers b(Bytes{1, 1, 0}, 5);
        // As in the first split example, [1, 1, 0] fails the union-find answer, so the GF(2) path
        // is reached and the five-byte buffer is refused.
        EXPECT_THROW(decode_verified(g, b.syndrome.get(), 3, s, b.correction.get(), 5), InternalError);
    }
    {
        // A longer buffer is fine when the union-find answer stands.
        Buffers b(Bytes{1, 1, 1}, 5);
        EXPECT_NO_THROW(decode_verified(g, b.syndrome.get(), 3, s, b.correction.get(), 5));
        // The fifth byte reads 0, which is also the value make_unique's value-initialisation gave
        // it.
        EXPECT_EQ(Bytes(b.correction.get(), b.correction.get() + 5), (Bytes{0, 1, 1, 1, 0}));
    }
    {
        // A short syndrome through the one-call form: an internal error, never a read past it.
        Buffers b(Bytes{1, 1}, 0);
        // decode_to_vec sizes its own output, so only the syndrome length can fail here, with two
        // bytes for three checks.
        EXPECT_THROW((void)decode_to_vec(g, b.syndrome.get(), 2), InternalError);
    }
    // The scratch that went through the throws above must still give the correct answer, as the
    // restore-on-error invariant requires.
    EXPECT_EQ(verified(g, {1, 1, 0}, &s), (Bytes{0, 1, 1, 0}));
}

TEST(InternalErrors, DecodeToVecNeverReadsPastTheSyndrome) {
    const UnionFindDecoder g = build(repetition_code(8));
    // Every short syndrome with one defect is tried. The plain graph has no length check before
    // decode_into, so a full-length answer or an InternalError are both accepted; only a read past
    // the buffer, caught by ASan, fails.
    for (std::size_t len = 0; len < 8; ++len) {
        for (std::size_t hot = 0; hot < len; ++hot) {
            Bytes syndrome(len, 0);
            syndrome[hot] = 1;
            Buffers b(syndrome, 0);
            try {
                const Bytes c = decode_to_vec(g, b.syndrome.get(), len);
                EXPECT_EQ(c.size(), g.n_qubits);
            } catch (const InternalError&) {
            }
        }
    }
}

}  // namespace
}  // namespace tarvex
