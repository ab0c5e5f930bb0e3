/*
 * Checks that lattice_layers_for on a 5-layer lattice reproduces, for each R from 1 to 5, the
 * lattice that the same checks and rates build with R rounds. list_of reads a node's list from
 * either graph as targets, lattice weights and labels in order. expect_same_tree compares
 * distances, predecessors and labels exactly. Each code runs on a decoder that keeps lower-layer
 * parts and on one whose store has a zero budget, so both the kept path and the LayerTreesArea
 * path are covered.
 */
#include "multiround/lattice_layers.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "multiround/multiround_test_support.h"

namespace tarvex {
namespace {

using multiround_test::repetition;
using multiround_test::ring;

/// A node's list in a graph: target, weight, label.
using Entry = std::tuple<Index, double, EdgeLabel>;

// Records the lattice's weight at e, not label_weight. The check on source(e) makes sure each
// visited entry really lies in u's list once mapped into the view.
std::vector<Entry> list_of(const LatticeLayers& g, Index u) {
    std::vector<Entry> out;
    g.for_each_entry(u, [&](Count e, Index v) {
        EXPECT_EQ(g.source(e), u) << "entry " << e << " comes from another node";
        out.emplace_back(v, g.lattice.weights[e], g.lattice.labels[e]);
    });
    return out;
}

// The reference list, read from the exact lattice's adjacency.
std::vector<Entry> list_of(const CheckLattice& l, Index u) {
    std::vector<Entry> out;
    for (const SpaceTimeEdge& e : l.adjacency(u)) out.emplace_back(e.target, e.weight, e.label);
    return out;
}

// Uses exact equality, doubles included, since both searches should relax the same edges in the
// same order. A space tree must be present in both or in neither.
void expect_same_tree(const ShortestPathTree* got, const std::optional<ShortestPathTree>& want, const char* what) {
    ASSERT_EQ(got != nullptr, want.has_value()) << what;
    if (!want) return;
    EXPECT_EQ(got->dist, want->dist) << what;
    EXPECT_EQ(got->pred, want->pred) << what;
    EXPECT_EQ(got->pred_label, want->pred_label) << what;
}

TEST(LatticeLayers, TheLowestLayersAreEntryForEntryTheLatticeOfThoseRounds) {
    // Each code over 5 layers, read as its lowest R layers, against the lattice of R layers that
    // the same checks and rates build: the same lists (targets, weights, labels, in order) at every
    // node, and the same boundary trees, whether the lattice keeps them or the decode builds them.
    struct Code {
        const char* name;
        CheckList checks;
        std::vector<bool> types;
    };
    const CheckList planar = CheckList::from_nested(test_support::planar_checks(4));
    std::vector<bool> rows(planar.size());
    // Checks 3–5, 9–11 and so on get type true, which splits the planar checks between two
    // lattices.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = (i / 3) % 2 == 1;
    const Code codes[] = {
        {"repetition 4", repetition(4), std::vector<bool>(3, false)},
        {"ring 3, no space boundary", ring(3), std::vector<bool>(3, false)},
        {"planar 4 in two lattices", planar, rows},
        {"a check that lists its qubit twice", CheckList{{0, 0}, {1, 2}}, {false, false}},
    };
    constexpr Count kSpan = 5;
    for (const Code& code : codes) {
        Count n_qubits = 0;
        // n_qubits is one more than the largest qubit id.
        for (const Index id : code.checks.ids) n_qubits = std::max<Count>(n_qubits, Count{id} + 1);
        // Seeded per code, so every build of that code shares the same drawn rates.
        std::mt19937_64 rng(4);
        std::uniform_real_distribution<double> rate(0.005, 0.05);
        std::vector<double> p_data(n_qubits), p_meas(code.checks.size());
        for (double& p : p_data) p = rate(rng);
        for (double& p : p_meas) p = rate(rng);
        auto build = [&](Count n_rounds) {
            Result<SpaceTimeDecoder> r =
                space_time_decoder_new(code.checks, code.types, std::nullopt, n_rounds, p_data, p_meas);
            EXPECT_TRUE(r.ok()) << r.error();
            return r.take();
        };
        const SpaceTimeDecoder wide = build(kSpan);
        SpaceTimeDecoder unkept_engine = build(kSpan);
        // A zero budget leaves no room for any count below kSpan, so those decodes build their
        // trees in the area.
        for (CheckLattice& l : unkept_engine.lattices) l.lower = LowerLayers(kSpan, 0);
        const SpaceTimeDecoder& unkept = unkept_engine;
        for (Count rounds = 1; rounds <= kSpan; ++rounds) {
            const SpaceTimeDecoder exact = build(rounds);
            for (std::size_t k = 0; k < exact.lattices.size(); ++k) {
                SCOPED_TRACE(std::string(code.name) + ", lattice " + std::to_string(k) + ", " + std::to_string(rounds) +
                             " rounds");
                const CheckLattice& want = exact.lattices[k];
                for (const SpaceTimeDecoder* d : {&wide, &unkept}) {
                    LayerTreesArea area;
                    const LatticeLayers g = lattice_layers_for(d->lattices[k], rounds, area);
                    ASSERT_EQ(g.n_nodes(), want.n_nodes());
                    EXPECT_EQ(g.space_boundary, want.space_boundary);
                    EXPECT_EQ(g.time_boundary, want.time_boundary);
                    // Node-by-node comparison, which covers the two boundary nodes as well.
                    for (Index u = 0; u < g.n_nodes(); ++u) EXPECT_EQ(list_of(g, u), list_of(want, u)) << "node " << u;
                    expect_same_tree(g.space_tree, want.space_tree, "space tree");
                    expect_same_tree(g.time_tree, want.time_tree, "time tree");
                    // Expects orders only when kept: for every count on the keeping decoder, and
                    // at R = 5 on both, where the lattice's own store is used.
                    EXPECT_EQ(g.orders != nullptr, d == &wide || rounds == kSpan);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarvex
