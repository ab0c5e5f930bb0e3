/*
 * Drives StageDecoder with four decoder families and checks that decode, decode_into and both
 * batch forms match each family's own decode. It also checks that copies decode alike and that
 * each family's length rule holds for wrong sizes. EchoDecoder, whose traits name no length rule
 * and so fall under kZeroFill, shows which bytes the handle zeroes, how batch sizes are checked
 * and that a moved-from handle throws. A last test decodes from four threads through one const
 * handle.
 */
#include "core/stage_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "bp/bp_osd.h"
#include "core/check_list_test_support.h"
#include "matching/blossom.h"
#include "matching/intra_pool.h"
#include "matching/sparse_blossom.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_decoder.h"
#include "union_find/uf_verified.h"

namespace tarvex {

// A decoder that copies the syndrome into the first n_checks bytes of the correction and
// leaves the rest alone: it shows which bytes the runtime decoder zeroes before a decode.
struct EchoDecoder {
    Count n_checks = 3;
    Count n_qubits = 5;
};
template <>
struct DecoderTraits<EchoDecoder> {
    // Echo needs no scratch, but the batch path still builds one work area per piece.
    struct WorkArea {};
    static Count n_checks(const EchoDecoder& d) { return d.n_checks; }
    static Count n_qubits(const EchoDecoder& d) { return d.n_qubits; }
    // Writes only the first min(n_checks, n_qubits) bytes; under kZeroFill the handle calls it
    // only with n_checks syndrome bytes, and the other bytes keep what the handle wrote.
    static void decode(const EchoDecoder& d, std::span<const Byte> syndrome, WorkArea&, std::span<Byte> correction) {
        for (Count i = 0; i < d.n_checks && i < d.n_qubits; ++i) correction[i] = syndrome[i];
    }
};

namespace {

using Bytes = std::vector<Byte>;
using test_support::parity;

CheckList toric(Index L) { return CheckList::from_nested(test_support::toric_checks(L)); }

// The four families that serve as stages, each with its own direct decode.
struct UnionFindFamily {
    using D = UnionFindDecoder;
    static D make(const CheckList& checks) { return union_find_decoder_new(checks, std::nullopt).take(); }
    static Bytes direct(const D& d, std::span<const Byte> s) { return decode_to_vec(d, s.data(), s.size()); }
};
struct BlossomFamily {
    using D = BlossomDecoder;
    static D make(const CheckList& checks) { return blossom_decoder_new(checks, std::nullopt, std::nullopt); }
    static Bytes direct(const D& d, std::span<const Byte> s) { return blossom_decode(d, d.graph, s); }
};
struct SparseBlossomFamily {
    using D = SparseBlossomDecoder;
    static D make(const CheckList& checks) { return sparse_blossom_decoder_new(checks, std::nullopt, std::nullopt); }
    static Bytes direct(const D& d, std::span<const Byte> s) { return sparse_blossom_decode(d, s); }
};
struct BposdFamily {
    using D = BPOSDDecoder;
    static D make(const CheckList& checks) {
        return bposd_decoder_new(checks, std::nullopt, 0.05, BpMethod::kExact, 2).take();
    }
    static Bytes direct(const D& d, std::span<const Byte> s) { return bposd_decode(d, s); }
};

template <class F>
class StageFamily : public ::testing::Test {};
using Families = ::testing::Types<UnionFindFamily, BlossomFamily, SparseBlossomFamily, BposdFamily>;
TYPED_TEST_SUITE(StageFamily, Families);

TYPED_TEST(StageFamily, DecodesThroughTheHandleAsDirectlyAndCopiesDecodeAlike) {
    using F = TypeParam;
    const CheckList checks = toric(5);
    const StageDecoder stage(F::make(checks));
    // get_if with the held type gives the decoder inside the handle, so the direct decodes run on
    // that same value; any other type gives null.
    const typename F::D& held = *stage.get_if<typename F::D>();
    EXPECT_EQ(stage.get_if<EchoDecoder>(), nullptr);
    ASSERT_EQ(stage.n_checks(), checks.size());
    const Count nc = stage.n_checks(), nq = stage.n_qubits();
    ASSERT_EQ(nq, 50u);

    // Reachable syndromes of errors from none to many, then arbitrary bytes.
    std::mt19937_64 rng(17);
    const Count shots = 48;
    Bytes syndromes;
    for (Count i = 0; i < shots; ++i) {
        Bytes s(nc);
        // The first half come from random errors at 2i percent per qubit (0 to 46 percent), so
        // they are reachable; the second half set each byte with probability 1/4 and need not be.
        if (i < shots / 2) {
            Bytes e(nq);
            for (Byte& x : e) x = rng() % 100 < 2 * i;
            s = parity(checks, e);
        } else {
            for (Byte& x : s) x = rng() % 4 == 0;
        }
        syndromes.insert(syndromes.end(), s.begin(), s.end());
    }

    // moved takes over copy's clone of stage's decoder, leaving copy empty.
    StageDecoder copy = stage;
    StageDecoder moved = std::move(copy);
    Bytes expected;
    for (Count i = 0; i < shots; ++i) {
        const std::span<const Byte> s = std::span<const Byte>(syndromes).subspan(i * nc, nc);
        const Bytes want = F::direct(held, s);
        EXPECT_EQ(stage.decode(s), want) << "shot " << i;
        // Prefilled with 7 so any byte decode_into leaves unwritten shows up.
        Bytes into(nq, 7);
        stage.decode_into(s, into);
        EXPECT_EQ(into, want) << "shot " << i;
        EXPECT_EQ(moved.decode(s), want) << "copy, shot " << i;
        expected.insert(expected.end(), want.begin(), want.end());
    }
    EXPECT_EQ(stage.decode_batch(syndromes, shots), expected);
    Bytes rows(shots * nq, 0xEE);
    moved.decode_batch_into(syndromes, shots, rows);
    EXPECT_EQ(rows, expected);
}

TYPED_TEST(StageFamily, LengthRulesOfTheFamily) {
    using F = TypeParam;
    const CheckList chain{{0, 1}, {1, 2}, {2, 3}};  // 3 checks, 4 qubits
    const StageDecoder stage(F::make(chain));
    // True only for kZeroFill families; every other family is checked against copy-what-fits.
    constexpr bool zero_fill = detail::stage_lengths_of<typename F::D>() == StageLengths::kZeroFill;
    const Bytes syndrome{0, 1, 1};
    const Bytes want = stage.decode(syndrome);
    ASSERT_EQ(want, (Bytes{0, 0, 1, 0}));

    // A buffer of another length than n_qubits.
    for (const Count size : {Count{2}, Count{6}}) {
        // Buffers of 2 and 6 bytes around the 4 qubits: copy-what-fits writes the first min(size,
        // 4) correction bytes and keeps the 7s after them.
        Bytes out(size, 7);
        stage.decode_into(syndrome, out);
        Bytes expected(size, zero_fill ? 0 : 7);
        if (!zero_fill) std::copy_n(want.begin(), std::min<Count>(size, 4), expected.begin());
        EXPECT_EQ(out, expected) << "buffer of " << size;
    }
    // A syndrome of another length than n_checks.
    for (const Bytes& wrong : {Bytes{1, 0}, Bytes{1, 0, 0, 1}}) {
        if constexpr (std::is_same_v<typename F::D, SparseBlossomDecoder>) {
            // Outside the sparse decode's contract: refused before anything is decoded.
            EXPECT_THROW(stage.decode(wrong), InternalError);
            Bytes out(4, 7);
            EXPECT_THROW(stage.decode_into(wrong, out), InternalError);
        } else {
            EXPECT_EQ(stage.decode(wrong), Bytes(4, 0));
            Bytes out(6, 7);
            stage.decode_into(wrong, out);
            // stage_decode gives 4 zero bytes for a wrong syndrome, so copy-what-fits writes those
            // and leaves bytes 4 and 5 at 7.
            EXPECT_EQ(out, zero_fill ? Bytes(6, 0) : (Bytes{0, 0, 0, 0, 7, 7}));
        }
    }
}

TEST(StageDecoder, BlossomCopiesShareTheDecodersOwnPool) {
    const CheckList checks = toric(6);
    BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, std::nullopt);
    d.intra_pool = IntraPool::start(2);
    d.intra_par = true;
    ASSERT_TRUE(d.intra_pool);
    // The handle takes a copy of d, so d, stage and copy are separate values whose shared_ptr
    // points at one pool.
    const StageDecoder stage(d);
    const StageDecoder copy = stage;
    const std::shared_ptr<IntraPool>& pool = stage.get_if<BlossomDecoder>()->intra_pool;
    EXPECT_EQ(copy.get_if<BlossomDecoder>()->intra_pool, pool);
    EXPECT_NE(copy.get_if<BlossomDecoder>(), stage.get_if<BlossomDecoder>());
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        Bytes e(72);
        for (Byte& x : e) x = rng() % 100 < static_cast<unsigned>(2 + trial);  // 4 to 40 defects: searches on the pool
        const Bytes s = parity(checks, e);
        EXPECT_EQ(copy.decode(s), blossom_decode(d, d.graph, s)) << trial;
    }
}

TEST(StageDecoder, DefaultRuleZeroesAndEveryBatchByteIsWritten) {
    const StageDecoder stage(EchoDecoder{});
    // Echo copies the 3 syndrome bytes; the last two come from stage_decode's zero-filled vector.
    EXPECT_EQ(stage.decode(Bytes{1, 0, 1}), (Bytes{1, 0, 1, 0, 0}));
    EXPECT_EQ(stage.decode(Bytes{1, 0}), Bytes(5, 0));
    Bytes out(5, 7);
    stage.decode_into(Bytes{1, 1, 1}, out);
    EXPECT_EQ(out, (Bytes{1, 1, 1, 0, 0}));
    out.assign(4, 7);
    stage.decode_into(Bytes{1, 1, 1}, out);
    // 4 bytes is not n_qubits, so under kZeroFill the buffer is zeroed and no decode runs.
    EXPECT_EQ(out, Bytes(4, 0));

    // Rows the decode leaves partly unwritten still come out whole, in every piece.
    const Count shots = 300;
    Bytes syndromes(shots * 3);
    // Since 7 is 1 modulo 3, byte i is 1 exactly when i is a multiple of 3, so every row's
    // syndrome is 1, 0, 0 and its correction 1, 0, 0, 0, 0.
    for (Count i = 0; i < syndromes.size(); ++i) syndromes[i] = (i * 7) % 3 == 0;
    // Bytes 3 and 4 of each row come out zero only because each piece fills its rows before
    // decoding; otherwise 0xEE would show.
    Bytes rows(shots * 5, 0xEE);
    stage.decode_batch_into(syndromes, shots, rows);
    for (Count i = 0; i < shots; ++i) {
        const Bytes row(rows.begin() + i * 5, rows.begin() + i * 5 + 5);
        const Bytes want{syndromes[i * 3], syndromes[i * 3 + 1], syndromes[i * 3 + 2], 0, 0};
        ASSERT_EQ(row, want) << "row " << i;
    }
    EXPECT_TRUE(stage.decode_batch({}, 0).empty());
}

TEST(StageDecoder, BatchSizesAreCheckedAndNoQubitsIsNothingToWrite) {
    const StageDecoder stage(EchoDecoder{});
    Bytes rows(2 * 5);
    // Two rows of 3 checks need 6 syndrome bytes, so 5 is refused.
    EXPECT_THROW(stage.decode_batch_into(Bytes(5, 0), 2, rows), InternalError);  // 2 rows need 6 bytes
    EXPECT_THROW(stage.decode_batch_into(Bytes(6, 0), 2, std::span<Byte>(rows).first(9)), InternalError);
    const StageDecoder none(EchoDecoder{.n_checks = 3, .n_qubits = 0});
    // With no qubit the batch returns before the syndrome length is checked, giving 0 bytes.
    EXPECT_TRUE(none.decode_batch(Bytes(9, 1), 3).empty());
    EXPECT_TRUE(none.decode(Bytes{1, 1, 1}).empty());
}

TEST(StageDecoder, MovedFromHandleIsRefusedUntilAssigned) {
    StageDecoder a(EchoDecoder{});
    StageDecoder b = std::move(a);
    EXPECT_THROW(a.decode(Bytes{1, 0, 0}), InternalError);  // NOLINT(bugprone-use-after-move)
    EXPECT_THROW((void)a.n_qubits(), InternalError);
    // The copy constructor reads the source's held decoder, so copying an empty handle throws.
    EXPECT_THROW({ const StageDecoder c(a); }, InternalError);
    // Copy assignment clones b without reading a's empty pointer, which makes a usable again.
    a = b;
    EXPECT_EQ(a.decode(Bytes{1, 0, 0}), (Bytes{1, 0, 0, 0, 0}));
}

TEST(StageDecoder, ManyThreadsDecodeThroughOneHandle) {
    const CheckList checks = toric(4);
    const StageDecoder stage(UnionFindFamily::make(checks));
    std::mt19937_64 rng(3);
    std::vector<Bytes> syndromes(64, Bytes(16));
    for (Bytes& s : syndromes)
        for (Byte& x : s) x = rng() % 3 == 0;
    // Expected corrections come from one thread first; each thread then counts in its own slot, so
    // no counter is shared.
    std::vector<Bytes> expected;
    for (const Bytes& s : syndromes) expected.push_back(stage.decode(s));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < syndromes.size(); ++i)
                    mismatches[t] += stage.decode(syndromes[i]) != expected[i];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tarvex
