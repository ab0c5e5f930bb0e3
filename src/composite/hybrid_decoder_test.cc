/*
 * Tests the hybrid decoder on toric codes and on a small code without graph edges. Every decode
 * must reproduce its syndrome, and two decoders built with equal sizes must decode alike.
 * Construction and training must refuse bad options with the expected messages or with
 * std::bad_alloc. Four threads decoding one value at once must match the sequential results.
 */
#include "composite/hybrid_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/check_list_test_support.h"

namespace tarvex {
namespace {

// In these tests torus(3) has 9 checks and qubit indices up to 17, and torus(4) has 32 qubits, the
// length every test on it uses.
CheckList torus(Count L) { return CheckList::from_nested(test_support::toric_checks(static_cast<Index>(L))); }

// Sets only the network sizes; a nullopt keeps the defaults (64 hidden, 3 layers).
HybridOptions sized(std::optional<Count> hidden, std::optional<Count> layers) {
    HybridOptions o;
    o.gnn_hidden_size = hidden;
    o.gnn_n_layers = layers;
    return o;
}

// A refused construction is recorded as a test failure carrying the builder's message.
HybridDecoder make(const CheckList& checks, HybridOptions options = {}) {
    Result<HybridDecoder> r = hybrid_decoder_new(checks, std::move(options));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.take();
}

// Each qubit flips with chance 1/12 from a seeded generator, so every syndrome is the parity of a
// real error pattern and the same seed gives the same list on every run.
std::vector<std::vector<Byte>> reachable(const CheckList& checks, Count n_qubits, int shots, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<Byte>> out;
    for (int i = 0; i < shots; ++i) {
        std::vector<Byte> e(n_qubits);
        for (Byte& b : e) b = rng() % 12 == 0;
        out.push_back(test_support::parity(checks, e));
    }
    return out;
}

// Decoders built with equal sizes must give identical corrections. All three decode kinds must
// reproduce the syndrome, and every sparse weight must be negative (unset) after each decode.
TEST(HybridDecoder, EqualSizesDecodeAlikeAndEveryDecodeReproduces) {
    const CheckList checks = torus(4);
    const HybridDecoder a = make(checks, sized(8, 2));
    const HybridDecoder b = make(checks, sized(8, 2));
    for (const auto& s : reachable(checks, 32, 60, 1)) {
        std::vector<Byte> ca(32), cb(32), heuristic(32), standard(32);
        hybrid_decode_into(a, s, ca);
        hybrid_decode_into(b, s, cb);
        EXPECT_EQ(ca, cb);
        EXPECT_EQ(test_support::parity(checks, ca), s);
        hybrid_decode_heuristic_into(a, s, heuristic);
        hybrid_decode_standard_into(a, s, standard);
        EXPECT_EQ(test_support::parity(checks, heuristic), s);
        EXPECT_EQ(test_support::parity(checks, standard), s);
        // Weights are unset again after every decode.
        for (const double w : a.sparse_decoder.weights) EXPECT_LT(w, 0.0);
    }
}

// Each qubit lies in one check only, so the detector graph has no edges and the network and
// heuristic decodes must equal the unit-weight one.
TEST(HybridDecoder, WithoutGraphEdgesEveryDecodeIsTheStandardOne) {
    const CheckList checks{{0, 1}, {2, 3}, {4}};  // no qubit in two checks
    const HybridDecoder d = make(checks);
    EXPECT_EQ(d.detector_graph.n_edges, 0u);
    for (const auto& s : reachable(checks, 5, 20, 2)) {
        std::vector<Byte> h(5), e(5), st(5);
        hybrid_decode_into(d, s, h);
        hybrid_decode_heuristic_into(d, s, e);
        hybrid_decode_standard_into(d, s, st);
        EXPECT_EQ(h, st);
        EXPECT_EQ(e, st);
    }
}

// torus(3) has 9 checks, so 8 positions and 10 types are both refused. Zero sizes are refused by
// message, while sizes or qubit counts too large to allocate surface as std::bad_alloc.
TEST(HybridDecoder, ConstructionRefusals) {
    const CheckList checks = torus(3);
    struct Case {
        HybridOptions options;
        const char* message = "";
    };
    // Each case starts from default options and sets one field; the options are moved into the
    // builder.
    Case cases[4];
    cases[0].options.check_positions = std::vector<CheckPosition>(8);
    cases[0].message = "check_positions length 8 != check_to_qubits length 9";
    cases[1].options.check_types = CheckTypes(10, true);
    cases[1].message = "check_types length 10 != check_to_qubits length 9";
    cases[2].options = sized(0, std::nullopt);
    cases[2].message = "gnn_hidden_size must be positive";
    cases[3].options = sized(64, 0);
    cases[3].message = "gnn_n_layers must be positive";
    for (Case& c : cases) {
        Result<HybridDecoder> r = hybrid_decoder_new(checks, std::move(c.options));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
    Result<HybridDecoder> empty = hybrid_decoder_new(CheckList{}, {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "check_to_qubits must be non-empty");
    for (const Count hidden : {Count{1} << 32, ~Count{0}}) {
        EXPECT_THROW((void)hybrid_decoder_new(checks, sized(hidden, std::nullopt)), std::bad_alloc);
    }
    EXPECT_THROW((void)hybrid_decoder_new(checks, sized(64, Count{1} << 40)), std::bad_alloc);
    HybridOptions huge;
    huge.n_qubits = Count{1} << 62;
    EXPECT_THROW((void)hybrid_decoder_new(checks, huge), std::bad_alloc);
}

// Construction accepts n_qubits 10 below the torus's largest index, but training refuses it and
// names index 17. An empty check passes construction but is refused by the BP path. A huge sample
// count is std::bad_alloc, and a small run returns a loss of at least zero.
TEST(HybridDecoder, TrainingRefusesCodesTheTrainerCannotTake) {
    const CheckList checks = torus(3);
    HybridOptions ten = sized(4, 1);
    ten.n_qubits = 10;
    HybridDecoder small = make(checks, ten);
    Result<double> r = hybrid_train(small, 2, 1, 0.05);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Qubit index 17 >= n_qubits 10");
    HybridDecoder with_empty = make(CheckList{{0, 1}, {}, {1, 2}}, sized(4, 1));
    Result<double> bp = hybrid_train_bp(with_empty, 2, 1, 0.05, 5);
    ASSERT_FALSE(bp.ok());
    EXPECT_EQ(bp.error(), "All checks must be non-empty");
    HybridDecoder d = make(checks, sized(4, 1));
    EXPECT_THROW((void)hybrid_train(d, ~Count{0} / 2, 1, 0.05), std::bad_alloc);
    Result<double> loss = hybrid_train(d, 3, 1, 0.1);
    ASSERT_TRUE(loss.ok());
    EXPECT_GE(loss.value(), 0.0);
}

// Reference corrections come from one thread first. Four threads then redecode all 40 syndromes on
// the same const value, each counting into its own slot, so only the decoder's locked state is
// shared.
TEST(HybridDecoder, ConcurrentDecodesOnOneValueAgree) {
    const CheckList checks = torus(4);
    const HybridDecoder d = make(checks, sized(8, 2));
    const auto syndromes = reachable(checks, 32, 40, 3);
    std::vector<std::vector<Byte>> expected;
    for (const auto& s : syndromes) expected.push_back(hybrid_decode(d, s));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < syndromes.size(); ++i)
                mismatches[t] += hybrid_decode(d, syndromes[i]) != expected[i];
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tarvex
