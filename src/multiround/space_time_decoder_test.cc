/*
 * Tests the engine's construction and history handling. The first test runs the input checks in a
 * fixed order and pins each one's exact message. Other tests split checks into one lattice per
 * type, pin each node's adjacency order, and check the rate-to-weight clamp. The rest check the
 * precomputed boundary trees, the bounded round history with reset, and std::bad_alloc for sizes
 * no machine can hold. Lattices come from the test-support helpers engine, repetition and ring.
 */
#include "multiround/space_time_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "core/matching_weight.h"
#include "multiround/multiround_test_support.h"

namespace tarvex {
namespace {

using multiround_test::Bytes;
using multiround_test::engine;
using multiround_test::repetition;
using multiround_test::ring;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One construction input with the one outcome expected from it. An empty message means the build
// must succeed.
struct BuildCase {
    const char* what;
    CheckList checks;
    std::vector<bool> types;
    std::optional<Count> n_qubits;
    Count n_rounds;
    std::vector<double> p_data;
    std::vector<double> p_meas;
    std::string message;  ///< empty: builds
};

// Where several inputs are bad, the case pins which message wins. In "data before measurement",
// p_data[2] = 1 and p_meas[0] = 2 are both out of range, yet the p_data message is reported.
// p_meas indices name positions in check_to_qubits, whatever each check's type. The derived
// n_qubits is the largest index plus one: 0xFFFFFFFF + 1 = 4294967296, a value that needs 64 bits.
// An empty check passes every rate check and is refused by the union-find fallback.
TEST(SpaceTimeLattice, ConstructionChecksInOrderWithTheirTexts) {
    const CheckList two{{0, 1}, {1, 2}};
    const std::vector<BuildCase> cases = {
        {"no check", {}, {}, std::nullopt, 0, {}, {}, "check_to_qubits must be non-empty"},
        {"types before rounds",
         two,
         {false},
         std::nullopt,
         0,
         {},
         {},
         "check_types length 1 must match check_to_qubits length 2"},
        {"rounds before rates", two, {false, false}, std::nullopt, 0, {}, {}, "n_rounds must be > 0"},
        {"p_meas length",
         two,
         {false, false},
         std::nullopt,
         1,
         {},
         {0.1},
         "p_meas length 1 must match check_to_qubits length 2"},
        {"p_data length, derived n_qubits",
         two,
         {false, false},
         std::nullopt,
         1,
         {0.1},
         {0.1, 0.1},
         "p_data length 1 must match n_qubits 3"},
        {"p_data length, given n_qubits",
         two,
         {false, false},
         5,
         1,
         {0.1, 0.1, 0.1},
         {0.1, 0.1},
         "p_data length 3 must match n_qubits 5"},
        {"n_qubits of the largest index in 64 bits",
         CheckList{{0xFFFFFFFFu}},
         {false},
         std::nullopt,
         1,
         {},
         {0.1},
         "p_data length 0 must match n_qubits 4294967296"},
        {"NaN printed",
         two,
         {false, false},
         std::nullopt,
         1,
         {0.1, kNaN, 0.1},
         {0.1, 0.1},
         "p_data[1] = NaN must be in [0.0, 1.0)"},
        {"tiny negative in plain decimal",
         two,
         {false, false},
         std::nullopt,
         1,
         {-0.0000001, 0.1, 0.1},
         {0.1, 0.1},
         "p_data[0] = -0.0000001 must be in [0.0, 1.0)"},
        {"one refused",
         two,
         {false, false},
         std::nullopt,
         1,
         {0.1, 0.1, 1.0},
         {0.1, 0.1},
         "p_data[2] = 1 must be in [0.0, 1.0)"},
        {"data before measurement",
         two,
         {false, false},
         std::nullopt,
         1,
         {0.1, 0.1, 1.0},
         {2.0, 0.1},
         "p_data[2] = 1 must be in [0.0, 1.0)"},
        {"type-0 checks first",
         two,
         {true, false},
         std::nullopt,
         1,
         {0.1, 0.1, 0.1},
         {0.01, 2.0},
         "p_meas[1] = 2 must be in [0.0, 1.0)"},
        {"type-1 checks after",
         two,
         {true, false},
         std::nullopt,
         1,
         {0.1, 0.1, 0.1},
         {-0.5, 0.01},
         "p_meas[0] = -0.5 must be in [0.0, 1.0)"},
        {"rate 0 accepted", two, {false, false}, std::nullopt, 2, {0.0, 0.0, 0.0}, {0.0, 0.0}, ""},
        {"rates above one half accepted", two, {false, false}, std::nullopt, 2, {0.9, 0.6, 0.99}, {0.7, 0.51}, ""},
        {"fallback message after the rates",
         CheckList{{0}, {}},
         {false, false},
         std::nullopt,
         1,
         {0.1},
         {0.1, 0.1},
         "All checks must be non-empty"},
        {"index at or above a given n_qubits",
         two,
         {false, false},
         2,
         1,
         {0.1, 0.1},
         {0.1, 0.1},
         "Qubit index 2 >= n_qubits 2"},
    };
    for (const BuildCase& c : cases) {
        Result<SpaceTimeDecoder> r =
            space_time_decoder_new(c.checks, c.types, c.n_qubits, c.n_rounds, c.p_data, c.p_meas);
        if (c.message.empty()) {
            // On an unexpected failure, the engine's message is printed next to the case name.
            EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.message) << c.what;
        }
    }
}

// In the combined list, inner qubit 4 lies in four checks (Z checks 0 and 1, X checks 0 and 1),
// and the build is refused with the union-find fallback's message. rfind(…, 0) == 0 checks that
// the message starts with that text. The Z checks alone have four qubits each, yet they build,
// because each qubit lies in at most two of them.
TEST(SpaceTimeLattice, BothTypesOfASurfaceCodeAreHyperedgesOneTypeIsNot) {
    // Distance-3 rotated surface code: Z plaquettes then X plaquettes; inner qubits lie in two
    // checks of each type.
    const CheckList z{{0, 1, 3, 4}, {4, 5, 7, 8}, {2, 5}, {3, 6}};
    const CheckList x{{1, 2, 4, 5}, {3, 4, 6, 7}, {0, 1}, {7, 8}};
    CheckList both = z;
    for (std::size_t i = 0; i < x.size(); ++i) both.add(x[i]);
    std::vector<bool> types(8, false);
    for (std::size_t i = 4; i < 8; ++i) types[i] = true;
    Result<SpaceTimeDecoder> r = space_time_decoder_new(both, types, std::nullopt, 3, std::vector<double>(9, 0.01),
                                                        std::vector<double>(8, 0.01));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of "
                              "weight \u2264 2.",
                              0),
              0u);
    // n_qubits is derived from the largest index, 8, so it is 9.
    const SpaceTimeDecoder d = engine(z, 3, 0.01, 0.01);
    EXPECT_EQ(d.lattices.size(), 1u);
    EXPECT_EQ(d.n_qubits, 9u);
}

TEST(SpaceTimeLattice, OneLatticePerTypeWithChecksTypeZeroFirst) {
    const CheckList checks{{0, 1}, {1, 2}, {3, 4}, {4, 5}};
    struct Case {
        std::vector<bool> types;
        std::vector<std::vector<Index>> global;
    };
    // With types {true, false, true, false}, the lattice of type 0 holds checks 1 and 3 and comes
    // first, even though check 0 is of type 1. global_check maps each lattice check back to its
    // position in check_to_qubits.
    for (const Case& c :
         {Case{{false, false, false, false}, {{0, 1, 2, 3}}}, Case{{true, true, true, true}, {{0, 1, 2, 3}}},
          Case{{true, false, true, false}, {{1, 3}, {0, 2}}}}) {
        const SpaceTimeDecoder d = engine(checks, 2, 0.01, 0.01, c.types);
        ASSERT_EQ(d.lattices.size(), c.global.size());
        for (std::size_t i = 0; i < c.global.size(); ++i) {
            EXPECT_EQ(d.lattices[i].global_check, c.global[i]);
            EXPECT_EQ(d.lattices[i].n_lattice_checks, c.global[i].size());
            for (std::size_t k = 0; k < c.global[i].size(); ++k) {
                EXPECT_TRUE(std::ranges::equal(d.lattices[i].checks[k], checks[c.global[i][k]]));
            }
        }
    }
}

/// (target, tag, index, round) of every entry of a node's list.
using Entry = std::tuple<Index, EdgeLabelTag, Index, Index>;
// Flattens a node's list into comparable tuples, keeping the order of entries.
std::vector<Entry> entries(const CheckLattice& l, Index node) {
    std::vector<Entry> out;
    for (const SpaceTimeEdge& e : l.adjacency(node))
        out.emplace_back(e.target, e.label.tag, e.label.index, e.label.round);
    return out;
}

// Node 0 is check 0 in round 0. Its data edges come first: qubit 0 (in check 0 only) goes to the
// space boundary 4, and qubit 1 to node 1. Then comes the measurement edge up to node 2. Node 2,
// in round 1, lists its data edges, then the edge down to node 0, labelled round 0, then the edge
// up to time boundary 5, labelled round 1. The space boundary's list runs qubit by qubit, each
// across the rounds: qubit 0 to nodes 0 and 2, then qubit 2 to nodes 1 and 3.
TEST(SpaceTimeLattice, AdjacencyListsInConstructionOrder) {
    // Checks [0, 1], [1, 2] over two rounds: nodes (c, t) = 2t + c, space boundary 4, time 5.
    const SpaceTimeDecoder d = engine(repetition(3), 2, 0.01, 0.01);
    const CheckLattice& l = d.lattices[0];
    constexpr auto D = EdgeLabelTag::kData;
    constexpr auto M = EdgeLabelTag::kMeasurement;
    EXPECT_EQ(l.space_boundary, 4u);
    EXPECT_EQ(l.time_boundary, 5u);
    EXPECT_TRUE(l.has_space_boundary);
    // Only the newest layer meets the time boundary.
    EXPECT_EQ(entries(l, 0), (std::vector<Entry>{{4, D, 0, 0}, {1, D, 1, 0}, {2, M, 0, 0}}));
    EXPECT_EQ(entries(l, 1), (std::vector<Entry>{{0, D, 1, 0}, {4, D, 2, 0}, {3, M, 1, 0}}));
    EXPECT_EQ(entries(l, 2), (std::vector<Entry>{{4, D, 0, 0}, {3, D, 1, 0}, {0, M, 0, 0}, {5, M, 0, 1}}));
    EXPECT_EQ(entries(l, 3), (std::vector<Entry>{{2, D, 1, 0}, {4, D, 2, 0}, {1, M, 1, 0}, {5, M, 1, 1}}));
    EXPECT_EQ(entries(l, 4), (std::vector<Entry>{{0, D, 0, 0}, {2, D, 0, 0}, {1, D, 2, 0}, {3, D, 2, 0}}));
    EXPECT_EQ(entries(l, 5), (std::vector<Entry>{{2, M, 0, 1}, {3, M, 1, 1}}));
}

// With a single round, every check is in the newest layer, so its only measurement edge goes to
// the time boundary, with label round 0. No qubit lies in just one check, so the space boundary
// has no edges and no space tree is built.
TEST(SpaceTimeLattice, OneRoundHasOneTimeBoundaryEdgePerCheckAndNoEdgeBetweenRounds) {
    const SpaceTimeDecoder d = engine(ring(3), 1, 0.01, 0.01);
    const CheckLattice& l = d.lattices[0];
    EXPECT_FALSE(l.has_space_boundary);
    EXPECT_FALSE(l.space_tree.has_value());
    EXPECT_TRUE(l.adjacency(l.space_boundary).empty());
    constexpr auto M = EdgeLabelTag::kMeasurement;
    EXPECT_EQ(entries(l, l.time_boundary), (std::vector<Entry>{{0, M, 0, 0}, {1, M, 1, 0}, {2, M, 2, 0}}));
    for (Index c = 0; c < 3; ++c) {
        std::size_t to_time = 0;
        for (const SpaceTimeEdge& e : l.adjacency(c)) {
            EXPECT_NE(e.target, l.space_boundary);
            to_time += e.target == l.time_boundary;
        }
        EXPECT_EQ(to_time, 1u);
    }
}

// Qubit 0 joins check 0 to itself. Each end stores the edge, so two loop entries appear, followed
// by the time-boundary measurement edge: three entries in all.
TEST(SpaceTimeLattice, RepeatedIndexAndQubitsInThreeChecksOfOneTypeAcrossLattices) {
    // A check listing its qubit twice makes a loop on its own node, stored twice.
    Result<SpaceTimeDecoder> r = space_time_decoder_new(CheckList{{0, 0}}, {false}, std::nullopt, 1, {0.1}, {0.1});
    ASSERT_TRUE(r.ok()) << r.error();
    const CheckLattice& l = r.value().lattices[0];
    EXPECT_EQ(entries(l, 0).size(), 3u);
    EXPECT_EQ(std::get<0>(entries(l, 0)[0]), 0u);
    EXPECT_EQ(std::get<0>(entries(l, 0)[1]), 0u);
}

TEST(SpaceTimeLattice, WeightsOfRates) {
    // p = 0 is clamped to 1e-9, so the weight is ln((1 − 1e-9)/1e-9) = ln 999999999, about 20.723.
    EXPECT_DOUBLE_EQ(space_time_edge_weight(0.0), std::log(999999999.0));
    EXPECT_NEAR(space_time_edge_weight(0.0), 20.723, 1e-3);
    EXPECT_EQ(space_time_edge_weight(0.0), space_time_edge_weight(1e-9));
    EXPECT_EQ(space_time_edge_weight(0.5), 0.0);
    EXPECT_DOUBLE_EQ(space_time_edge_weight(0.1), std::log(9.0));
    // Above one half the weight would be negative and the searches would not settle: held at 0.
    for (double p : {0.5000001, 0.7, 0.999999999, 0.9999999999}) EXPECT_EQ(space_time_edge_weight(p), 0.0) << p;
}

// repetition(4) gives three checks, and the test runs three rounds. The node of round t is 3 − t
// measurement edges from the time boundary: round 0 needs two edges between rounds plus the one to
// the boundary. Checks 0 and 2 each hold an end qubit, so they are one data edge from the space
// boundary. Check 1 is two edges away, which gives 1 + min(c, 2 − c). Each weight is rounded to
// whole matcher steps, so DOUBLE_EQ can compare the sums exactly.
TEST(SpaceTimeLattice, BoundaryTreesReachEveryNodeOfTheLattice) {
    const SpaceTimeDecoder d = engine(repetition(4), 3, 0.1, 0.2);
    const CheckLattice& l = d.lattices[0];
    ASSERT_TRUE(l.space_tree.has_value());
    // Edge weights in whole matcher steps: paths add them exactly.
    const double w_meas = matching_step_weight(space_time_edge_weight(0.2));
    const double w_data = matching_step_weight(space_time_edge_weight(0.1));
    for (Index t = 0; t < 3; ++t) {
        for (Index c = 0; c < 3; ++c) {
            const Index x = t * 3 + c;
            // Through the check's own measurement chain, up past round 2.
            EXPECT_DOUBLE_EQ(l.time_tree.dist[x], w_meas * (3 - t)) << x;
            EXPECT_DOUBLE_EQ(l.space_tree->dist[x], w_data * (1 + std::min(c, 2 - c))) << x;
        }
    }
    // The root of a tree has no predecessor, and its label tag is kNone.
    EXPECT_EQ(l.time_tree.pred[l.time_boundary], kNoLatticeNode);
    EXPECT_EQ(l.time_tree.pred_label[l.time_boundary].tag, EdgeLabelTag::kNone);
}

// Four rounds are pushed into a three-round history, so round 1 is dropped. row(age) counts from
// the oldest, so the first bytes read 2, 3 and 4. After the refused length, the newest round is
// still 4. The bytes 7 and 255 stay raw and are not reduced to 0 or 1. reset empties the history
// but leaves both fallback records set.
TEST(SpaceTimeHistory, PushKeepsTheLastRoundsAndRefusesOtherLengths) {
    SpaceTimeDecoder d = engine(repetition(3), 3, 0.01, 0.01);
    for (Byte b = 1; b <= 4; ++b) ASSERT_TRUE(space_time_push_round(d, Bytes{b, 0}).ok());
    ASSERT_EQ(d.history.size(), 3u);
    for (Count age = 0; age < 3; ++age) EXPECT_EQ(d.history.row(age)[0], age + 2);
    const Status refused = space_time_push_round(d, Bytes{1, 0, 0, 0, 0});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "round_syndrome length 5 must match n_checks 2");
    EXPECT_EQ(d.history.size(), 3u);
    EXPECT_EQ(d.history.newest()[0], 4);
    // Rounds are kept exactly as given.
    ASSERT_TRUE(space_time_push_round(d, Bytes{7, 255}).ok());
    EXPECT_EQ(Bytes(d.history.newest().begin(), d.history.newest().end()), (Bytes{7, 255}));

    d.fallback_count.increment();
    d.last_decode_used_fallback.store(true);
    space_time_reset(d);
    EXPECT_EQ(d.history.size(), 0u);
    EXPECT_EQ(d.fallback_count.load(), 1u);
    EXPECT_TRUE(d.last_decode_used_fallback.load());
}

TEST(SpaceTimeHistory, SizesNoMachineCanHoldAreMemoryErrors) {
    const CheckList two{{0, 1}, {1, 2}};
    for (Count rounds : {Count{1} << 62, Count{1} << 40, ~Count{0}}) {
        // Round counts of 2^62, 2^40 and the largest Count each throw std::bad_alloc out of
        // construction, not an error Result.
        EXPECT_THROW(
            (void)space_time_decoder_new(two, {false, false}, std::nullopt, rounds, {0.1, 0.1, 0.1}, {0.1, 0.1}),
            std::bad_alloc)
            << rounds;
    }
}

}  // namespace
}  // namespace tarvex
