#include "matching/blossom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/cancellation_test_support.h"
#include "core/check_list_test_support.h"
#include "matching/intra_pool.h"
#include "matching/matching_counters.h"
#include "matching/matching_test_support.h"
#include "matching/mwpm.h"
#include "matching/perfect_matcher.h"

namespace tarvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using Bytes = std::vector<Byte>;

/// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

std::vector<std::vector<GraphEntry>> check_rows(const MatchingGraph& g) {
    std::vector<std::vector<GraphEntry>> rows;
    for (std::size_t c = 0; c < g.n_checks(); ++c) {
        auto r = g.rows().row(c);
        rows.emplace_back(r.begin(), r.end());
    }
    return rows;
}

bool same_entry(const GraphEntry& a, const GraphEntry& b) {
    return a.neighbour == b.neighbour && a.qubit == b.qubit &&
           (a.weight == b.weight || (std::isnan(a.weight) && std::isnan(b.weight)));
}

void expect_rows(const std::vector<GraphEntry>& got, const std::vector<GraphEntry>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(same_entry(got[i], want[i]))
            << "entry " << i << ": {" << got[i].neighbour << ", " << got[i].weight << ", " << got[i].qubit << "}";
    }
}

using test_support::correction_weight;
using test_support::least_correction_weight;
using test_support::parity;
using test_support::random_weight;
using test_support::shuffle_qubit_ids;
using test_support::shuffled_grid;

// ---------------------------------------------------------------------------------------
// Construction

TEST(BlossomGraph, ChainOfTwoChecks) {
    const BlossomDecoder d = blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::nullopt);
    EXPECT_EQ(d.n_qubits, 3u);
    EXPECT_EQ(d.edge_weights, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(d.edges, (std::vector<std::pair<Index, Index>>{{0, 1}}));
    const auto rows = check_rows(d.graph);
    expect_rows(rows[0], {{1, 1, 1.0}, {2, 0, 1.0}});
    expect_rows(rows[1], {{0, 1, 1.0}, {2, 2, 1.0}});
    expect_rows(d.graph.boundary_row, {{0, 0, 1.0}, {1, 2, 1.0}});
    EXPECT_TRUE(d.has_boundary);
    EXPECT_TRUE(d.graph.uniform);
    EXPECT_TRUE(d.fallback.has_value());
    EXPECT_EQ(d.k_base, 12u);
}

TEST(BlossomGraph, ShortWeightListsAreExtendedAndLongOnesKept) {
    BlossomDecoder d = blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{2.0, 1.0});
    EXPECT_EQ(d.edge_weights, (std::vector<double>{2.0, 1.0, 1.0}));
    EXPECT_FALSE(d.graph.uniform);
    d = blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{1, 1, 1, 7, 9});
    EXPECT_EQ(d.edge_weights.size(), 5u);
    EXPECT_TRUE(d.graph.uniform);  // only qubits that lie in a check count
}

TEST(BlossomGraph, BoundaryCandidatesPairsAndLeftOutQubits) {
    // Two single-check qubits of one check with equal weights: the lower index wins.
    BlossomDecoder d = blossom_decoder_new({{3, 1, 2}, {2, 0}}, std::nullopt, std::nullopt);
    expect_rows(d.graph.boundary_row, {{0, 1, 1.0}, {1, 0, 1.0}});
    EXPECT_EQ(d.graph.boundary_qubits[0], (std::vector<Index>{1, 3}));
    // A qubit in three checks gives the pairs (a, b), (a, c), (b, c).
    d = blossom_decoder_new({{0}, {0}, {0}}, std::nullopt, std::nullopt);
    EXPECT_EQ(d.edges, (std::vector<std::pair<Index, Index>>{{0, 1}, {0, 2}, {1, 2}}));
    EXPECT_FALSE(d.fallback.has_value());  // a union-find graph refuses the hyperedge
    EXPECT_FALSE(d.has_boundary);
    // Every qubit in two checks: no boundary.
    d = blossom_decoder_new({{0, 1}, {1, 2}, {2, 0}}, std::nullopt, std::nullopt);
    EXPECT_FALSE(d.has_boundary);
    EXPECT_TRUE(d.graph.boundary_row.empty());
    // n_qubits 2 for [[0, 5]]: qubit 5 is left out and qubit 0 becomes the boundary qubit.
    d = blossom_decoder_new({{0, 5}}, Count{2}, std::nullopt);
    EXPECT_EQ(d.n_qubits, 2u);
    expect_rows(d.graph.boundary_row, {{0, 0, 1.0}});
    EXPECT_EQ(d.check_to_qubits, (CheckList{{0, 5}}));
    // A qubit listed twice in one check links that check to itself.
    d = blossom_decoder_new({{4, 4}}, std::nullopt, std::nullopt);
    expect_rows(check_rows(d.graph)[0], {{0, 4, 1.0}, {0, 4, 1.0}});
    EXPECT_FALSE(d.has_boundary);
}

TEST(BlossomGraph, NoChecksIsAnInternalError) {
    EXPECT_THROW(blossom_decoder_new({}, std::nullopt, std::nullopt), InternalError);
}

TEST(BlossomGraph, NaNAndInfiniteBoundaryWeightsAreNeverTaken) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const BlossomDecoder d =
        blossom_decoder_new({{0, 1, 2}, {2, 3}}, std::nullopt, std::vector<double>{nan, kInf, 1, kInf});
    expect_rows(d.graph.boundary_row, {});
    EXPECT_FALSE(d.has_boundary);
}

TEST(BlossomGraph, ReweightingEqualsRebuilding) {
    std::mt19937_64 rng(17);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n_checks = 1 + rng() % 8, n_qubits = 1 + rng() % 12;
        CheckList checks;
        for (std::size_t c = 0; c < n_checks; ++c) {
            std::vector<Index> ids;
            const std::size_t len = 1 + rng() % 3;
            for (std::size_t j = 0; j < len; ++j) ids.push_back(static_cast<Index>(rng() % n_qubits));
            checks.add(ids);
        }
        auto random_weights = [&] {
            // Ties and zeros on purpose; a third of the lists so heavy that the graph's unit grows.
            const double scale = rng() % 3 == 0 ? 1e15 : 1.0;
            std::vector<double> w(n_qubits);
            for (double& x : w) x = scale * static_cast<double>(rng() % 4);
            return w;
        };
        const std::vector<double> w0 = random_weights(), w1 = random_weights();
        BlossomDecoder reweighted = blossom_decoder_new(checks, Count{n_qubits}, w0);
        blossom_graph_set_weights(reweighted.graph, w1);
        const BlossomDecoder rebuilt = blossom_decoder_new(checks, Count{n_qubits}, w1);
        const auto a = check_rows(reweighted.graph), b = check_rows(rebuilt.graph);
        for (std::size_t c = 0; c < n_checks; ++c) expect_rows(a[c], b[c]);
        expect_rows(reweighted.graph.boundary_row, rebuilt.graph.boundary_row);
        EXPECT_EQ(reweighted.graph.uniform, rebuilt.graph.uniform);
        EXPECT_EQ(reweighted.graph.unit_shift, rebuilt.graph.unit_shift);
        EXPECT_EQ(reweighted.graph.boundary_tree.distance, rebuilt.graph.boundary_tree.distance);
        if (HasFailure()) return;
    }
}

TEST(BlossomDecode, NegativeWeightsCountAsZeroAndDecodesEnd) {
    // A negative weight on a boundary edge would let the boundary search relax around the cycle
    // boundary - 0 - boundary forever; it counts as 0 instead.
    const CheckList checks{{0, 1}, {1, 2}, {2, 3}};
    const BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, std::vector<double>{-1, -2, -kInf, 3});
    EXPECT_EQ(d.edge_weights[0], -1.0);  // stored as given
    for (const Bytes& s : {Bytes{1, 0, 0}, Bytes{1, 1, 0}, Bytes{1, 1, 1}, Bytes{0, 1, 1}}) {
        EXPECT_EQ(parity(checks, blossom_decode(d, d.graph, s)), s);
    }
}

TEST(BlossomGraph, ReweightingNeedsAWeightForEveryQubit) {
    BlossomDecoder d = blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::nullopt);
    EXPECT_THROW(blossom_graph_set_weights(d.graph, std::vector<double>{1, 1}), InternalError);
}

TEST(BlossomSettings, EnvironmentIsReadAtEveryConstruction) {
    const CheckList checks{{0, 1}, {1, 2}};
    struct Case {
        const char* value;
        double k_mult;
    };
    for (const Case& c : {Case{nullptr, 2.0}, Case{"0", 2.0}, Case{"-1", 2.0}, Case{"nan", 2.0}, Case{"abc", 2.0},
                          Case{"inf", kInf}, Case{"3", 3.0}}) {
        ScopedEnv env("TARVEX_BLOSSOM_K_MULT", c.value);
        EXPECT_EQ(blossom_decoder_new(checks, std::nullopt, std::nullopt).k_mult, c.k_mult) << (c.value ? c.value : "");
    }
    CheckList wide;
    for (Index c = 0; c < 63; ++c) wide.add(std::vector<Index>{c, c + 1});
    CheckList narrow;
    for (Index c = 0; c < 62; ++c) narrow.add(std::vector<Index>{c, c + 1});
    for (const char* v : {static_cast<const char*>(nullptr), "true", " 1"}) {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_PAR", v);
        EXPECT_FALSE(blossom_decoder_new(narrow, std::nullopt, std::nullopt).intra_par);
        EXPECT_TRUE(blossom_decoder_new(wide, std::nullopt, std::nullopt).intra_par);
    }
    {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_PAR", "0");
        EXPECT_FALSE(blossom_decoder_new(wide, std::nullopt, std::nullopt).intra_par);
    }
    {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_PAR", "1");
        EXPECT_TRUE(blossom_decoder_new(narrow, std::nullopt, std::nullopt).intra_par);
    }
    {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_THREADS", "+4");
        const BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, std::nullopt);
        ASSERT_TRUE(d.intra_pool);
        EXPECT_EQ(d.intra_pool->size(), 4u);
        EXPECT_EQ(d.intra_pool->thread_names()[3], "tarvex-blossom-intra-3");
    }
    for (const char* v : {"0", "-1", "4 ", ""}) {
        ScopedEnv env("TARVEX_BLOSSOM_INTRA_THREADS", v);
        EXPECT_FALSE(blossom_decoder_new(checks, std::nullopt, std::nullopt).intra_pool) << v;
    }
}

// ---------------------------------------------------------------------------------------
// Decode

TEST(BlossomDecode, SmallCases) {
    const BlossomDecoder chain = blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::nullopt);
    struct Case {
        Bytes syndrome, correction;
    };
    const Case cases[] = {
        {{1, 1}, {0, 1, 0}}, {{1, 0}, {1, 0, 0}},    {{0, 1}, {0, 0, 1}},
        {{0, 0}, {0, 0, 0}}, {{1, 0, 0}, {0, 0, 0}},  // wrong length: zeros, no error
        {{2, 0}, {0, 0, 0}},                          // a byte other than 1 is no defect
    };
    for (const Case& c : cases) EXPECT_EQ(blossom_decode(chain, chain.graph, c.syndrome), c.correction);
}

TEST(BlossomDecode, OddDefectCountWithoutBoundaryFallsThroughToTheMatchingAnswer) {
    // A triangle: every qubit in two checks, one defect cannot be reproduced by anything.
    const BlossomDecoder ring = blossom_decoder_new({{0, 1}, {1, 2}, {2, 0}}, std::nullopt, std::nullopt);
    EXPECT_EQ(blossom_decode(ring, ring.graph, Bytes{1, 0, 0}), (Bytes{0, 0, 0}));
}

TEST(BlossomDecode, PairsFartherApartThanTheBoundaryGoToTheBoundary) {
    // Repetition code of 7 qubits: defects at checks 0 and 5 are 5 apart but each 1 from its
    // end, so both go to the boundary.
    CheckList checks;
    for (Index i = 0; i + 1 < 7; ++i) checks.add(std::vector<Index>{i, i + 1});
    const BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, std::nullopt);
    const Bytes s{1, 0, 0, 0, 0, 1};
    EXPECT_EQ(blossom_decode(d, d.graph, s), (Bytes{1, 0, 0, 0, 0, 0, 1}));
}

TEST(BlossomDecode, BreadthAndWeightConversion) {
    struct K {
        std::size_t defects;
        double k_mult;
        std::size_t k;
    };
    for (const K& c : {K{1, 2, 1}, K{2, 2, 1}, K{5, 2, 4}, K{13, 2, 12}, K{40, 2, 12}, K{41, 2, 13}, K{100, 2, 20},
                       K{100, kInf, 99}, K{1000, 0.5, 16}}) {
        EXPECT_EQ(detail::search_breadth(c.defects, 12, c.k_mult), c.k) << c.defects << " " << c.k_mult;
    }
    struct W {
        double x;
        std::int64_t w;
    };
    for (const W& c :
         {W{1.0, 65536}, W{0.5 / 65536, 1}, W{-0.5 / 65536, -1}, W{1.4 / 65536, 1},
          W{std::numeric_limits<double>::quiet_NaN(), 0}, W{kInf, std::numeric_limits<std::int64_t>::max()},
          W{1e300, std::numeric_limits<std::int64_t>::max()}, W{-kInf, std::numeric_limits<std::int64_t>::min()}}) {
        EXPECT_EQ(detail::matching_weight(c.x), c.w) << c.x;
    }
}

/// The lighter of the two corrections of a chain or cycle code (checks [i, i+1], i.e. qubit
/// i+1 = qubit i xor s_i), the only corrections that reproduce its syndrome.
Bytes lightest_chain_correction(const Bytes& s, std::size_t n_qubits, const std::vector<double>& w) {
    Bytes best;
    double best_weight = kInf;
    for (Byte first : {Byte{0}, Byte{1}}) {
        Bytes c(n_qubits);
        c[0] = first;
        for (std::size_t i = 1; i < n_qubits; ++i) c[i] = c[i - 1] ^ s[i - 1];
        double weight = 0;
        for (std::size_t q = 0; q < n_qubits; ++q) weight += c[q] * w[q];
        if (weight < best_weight) best_weight = weight, best = c;
    }
    return best;
}

TEST(BlossomDecode, MinimumWeightOnChainsAtEveryDefectCount) {
    // A repetition code has exactly two corrections per syndrome, so the lightest is known; the
    // counts span the own matcher (up to 40 defects) and the external solver above.
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n = 20 + rng() % 300;
        CheckList checks;
        for (Index i = 0; i + 1 < n; ++i) checks.add(std::vector<Index>{i, i + 1});
        std::vector<double> w(n);
        for (double& x : w) x = 0.5 + static_cast<double>(rng() % 1000) / 100.0;
        const bool uniform = trial % 4 == 0;
        if (uniform) std::fill(w.begin(), w.end(), 1.0);
        const BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, w);
        Bytes e(n);
        const double p = 0.02 + 0.3 * static_cast<double>(rng() % 100) / 100.0;
        for (Byte& x : e) x = (rng() % 10000) < p * 10000;
        const Bytes s = parity(checks, e);
        const Bytes got = blossom_decode(d, d.graph, s);
        ASSERT_EQ(parity(checks, got), s);
        const Bytes best = lightest_chain_correction(s, n, w);
        double got_w = 0, best_w = 0;
        for (std::size_t q = 0; q < n; ++q) got_w += got[q] * w[q], best_w += best[q] * w[q];
        EXPECT_NEAR(got_w, best_w, 1e-3) << "trial " << trial << ", defects " << std::count(s.begin(), s.end(), 1);
    }
}

/// The least cost of a perfect matching over `edges` on n_v vertices, by the exact matcher with
/// every weight lifted far enough that each more matched pair outweighs any cost; nothing when
/// the edges hold no perfect matching.
std::optional<std::int64_t> least_perfect_matching(std::size_t n_v, const std::vector<MatchingEdge>& edges) {
    std::int64_t most = 0;
    for (const MatchingEdge& e : edges) most = std::max(most, e.w);
    const std::int64_t lift = static_cast<std::int64_t>(n_v) * (most + 1);
    std::vector<MatchingEdge> lifted;
    for (const MatchingEdge& e : edges) lifted.push_back({e.u + 1, e.v + 1, lift - e.w});
    const std::vector<std::size_t> mate = max_weight_matching(n_v, lifted);
    std::int64_t total = 0;
    for (const MatchingEdge& e : edges) {
        if (mate[e.u] == e.v) total += e.w;
    }
    for (std::size_t v = 0; v < n_v; ++v)
        if (mate[v] == kUnmatched) return std::nullopt;
    return total;
}

TEST(BlossomDecode, PathWeightsAreTheSumsOfTheirEdgesInMatcherSteps) {
    // Edge weights are whole matcher steps before the searches add them, so a pair three edges of
    // 0.1 apart weighs 3 x W(0.1) = 19662 steps, not W(0.30000000000000004) = 19661: a pair whose
    // path runs through a third defect then weighs exactly its two halves together.
    CheckList checks;
    for (Index i = 0; i + 1 < 8; ++i) checks.add(std::vector<Index>{i, i + 1});
    std::vector<double> w(8, 0.1);
    w[0] = 1.7;  // not uniform: searched by weight, not by hop count; steps of 1/65536
    const BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, w);
    std::vector<MatchingEdge> edges;
    ASSERT_EQ(detail::blossom_matching_problem(d, d.graph, Bytes{0, 1, 0, 0, 1, 0, 0}, edges), 2u);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].w, 3 * detail::matching_weight(0.1));
    ASSERT_EQ(detail::blossom_matching_problem(d, d.graph, Bytes{0, 1, 0, 1, 1, 0, 0}, edges), 4u);
    std::int64_t through = 0, halves = 0;
    for (const MatchingEdge& e : edges) {
        if (e.u == 0 && e.v == 2) through = e.w;  // defects 0 and 2 (checks 1 and 4), through defect 1
        if ((e.u == 0 && e.v == 1) || (e.u == 1 && e.v == 2)) halves += e.w;
    }
    EXPECT_EQ(through, halves);
}

TEST(BlossomDecode, LeastWeightAbove40DefectsOnAWeightedGrid) {
    // A 7 × 7 grid with one-decimal weights and 41 defects, whose least correction weighs 71.5. Its
    // large-problem answer has a defect that meets three chosen edges (a star through it, as cheap
    // as the best pairing once the paths' weights are rounded); read as one mate per defect it
    // lost a pair, failed its check and gave the union-find fallback's 102.3.
    const CheckList checks = CheckList::from_nested(
        {{17, 24, 66},     {17, 19, 88},     {8, 67, 88},      {8, 11, 35},      {2, 11, 34},      {23, 34, 84},
         {10, 23, 57},     {30, 66, 79, 87}, {9, 19, 79, 90},  {9, 33, 67, 70},  {1, 35, 63, 70},  {2, 53, 63, 72},
         {12, 72, 77, 84}, {16, 26, 57, 77}, {7, 30, 40, 49},  {49, 52, 62, 90}, {33, 52, 56, 82}, {1, 37, 56, 61},
         {20, 53, 61, 71}, {12, 20, 50, 81}, {26, 68, 74, 81}, {15, 32, 40, 45}, {32, 38, 43, 62}, {38, 65, 82, 95},
         {6, 18, 37, 65},  {3, 6, 71, 80},   {21, 50, 80, 85}, {21, 39, 59, 74}, {45, 54, 64, 78}, {4, 43, 48, 78},
         {4, 14, 55, 95},  {18, 31, 55, 60}, {3, 25, 31, 36},  {13, 36, 85, 86}, {39, 42, 86, 89}, {47, 64, 76, 96},
         {27, 28, 48, 76}, {14, 28, 51, 75}, {22, 58, 60, 75}, {0, 22, 25, 93},  {13, 41, 93, 94}, {29, 41, 42, 44},
         {69, 73, 96},     {27, 69, 83},     {51, 83, 91},     {46, 58, 91},     {0, 5, 46},       {5, 94, 97},
         {29, 92, 97}});
    const std::vector<double> w = {2.3, 9.5, 6.1, 8.5, 2.2, 3.9, 8.7, 8.3, 5.9, 7.4, 5.7, 4.5, 3.1, 5.0, 5.2, 4.9, 0.2,
                                   9.8, 9.9, 7.1, 1.9, 8.8, 2.6, 0.5, 1.9, 7.9, 8.7, 9.6, 8.1, 3.1, 5.6, 7.0, 0.6, 0.9,
                                   7.2, 3.5, 1.0, 5.1, 1.0, 6.8, 0.9, 9.8, 8.2, 2.1, 1.6, 7.1, 2.4, 8.7, 7.6, 8.1, 3.9,
                                   8.1, 9.2, 8.8, 2.9, 2.0, 1.1, 2.3, 6.1, 3.2, 4.8, 9.0, 5.9, 4.3, 1.0, 6.5, 4.3, 1.5,
                                   6.1, 6.1, 9.4, 0.3, 1.4, 3.3, 1.7, 0.9, 0.9, 5.8, 5.1, 1.2, 2.1, 2.0, 5.0, 5.1, 6.8,
                                   6.8, 9.0, 4.0, 1.5, 6.7, 9.9, 2.7, 6.3, 3.0, 3.5, 4.1, 1.7, 2.9};
    Bytes s(checks.size(), 0);
    for (const std::size_t c : {0,  2,  3,  4,  5,  6,  8,  9,  10, 13, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 25,
                                26, 27, 28, 29, 31, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 48}) {
        s[c] = 1;
    }
    ASSERT_NEAR(least_correction_weight(checks, w.size(), w, s), 71.5, 1e-9);
    for (const double breadth : {2.0, kInf}) {
        BlossomDecoder d = blossom_decoder_new(checks, Count{w.size()}, w);
        d.k_mult = breadth;
        const std::uint64_t fallbacks = matching_counters().fallbacks;
        const Bytes c = blossom_decode(d, d.graph, s);
        EXPECT_EQ(parity(checks, c), s);
        EXPECT_EQ(matching_counters().fallbacks, fallbacks) << "breadth " << breadth;
        EXPECT_NEAR(correction_weight(c, w), 71.5, 1e-9) << "breadth " << breadth;
    }
}

TEST(BlossomDecode, ScaledWeightsKeepTheLeastCorrection) {
    // Whole weights 1-10 times a constant, as users with integer or scaled costs give them: the
    // least correction is the constant times the least at the whole weights, which the oracle
    // finds exactly. The graph's unit (1/65536 up to 2^unit_shift of it) rounds each flipped
    // qubit's weight by at most half a unit. Up to and above 40 defects, with and without a
    // boundary; once, sums of the weights left 64 bits and the matcher's exact range, and the
    // answers were heavier or an internal error.
    struct Case {
        const char* what;
        std::size_t size;  // qubits of the chain or ring, side of the grid
        std::size_t flips;
    };
    const std::vector<Case> cases = {{"chain", 400, 40}, {"ring", 400, 40}, {"grid", 7, 6}, {"grid", 26, 22}};
    std::mt19937_64 rng(46);
    for (const Case& k : cases) {
        std::size_t n_qubits = k.size;
        CheckList checks;
        const std::string kind = k.what;
        if (kind == "grid") {
            checks = shuffled_grid(k.size, rng, n_qubits);
        } else {
            for (Index i = 0; i + 1 < k.size; ++i) checks.add(std::vector<Index>{i, i + 1});
            if (kind == "ring") checks.add(std::vector<Index>{static_cast<Index>(k.size - 1), 0});
        }
        std::vector<double> w(n_qubits);
        for (double& x : w) x = random_weight(1, rng);
        for (int shot = 0; shot < 3; ++shot) {
            Bytes e(n_qubits, 0);
            for (std::size_t f = 0; f < k.flips; ++f) e[rng() % n_qubits] = 1;
            const Bytes s = parity(checks, e);
            const double least = least_correction_weight(checks, n_qubits, w, s);
            for (const double scale : {1e3, 1e9, 1e10, 1e11, 1e12, 1e13, 1e20, 1e300}) {
                std::vector<double> scaled(w);
                for (double& x : scaled) x *= scale;
                const BlossomDecoder d = blossom_decoder_new(checks, Count{n_qubits}, scaled);
                const std::string what = kind + " " + std::to_string(k.size) + ", defects " +
                                         std::to_string(std::count(s.begin(), s.end(), Byte{1})) + ", scale " +
                                         std::to_string(scale);
                Bytes c;
                ASSERT_NO_THROW(c = blossom_decode(d, d.graph, s)) << what;
                ASSERT_EQ(parity(checks, c), s) << what;
                const double unit = std::ldexp(1.0, d.graph.unit_shift) / 65536.0;
                const double got = correction_weight(c, scaled);
                EXPECT_GE(got, least * scale * (1 - 1e-12)) << what;
                EXPECT_LE(got, least * scale * (1 + 1e-12) + static_cast<double>(n_qubits) * unit) << what;
            }
        }
    }
}

TEST(BlossomDecode, WeightsFarBelowOneKeepTheLeastCorrectionToTheSameShareOfTheHeaviest) {
    // Log-likelihood weights times 1e-3 down to subnormal, through every way the decoder takes
    // weights: below a heaviest weight of one the step shrinks with the weights, so the answers
    // are as light as the least to the same share of the weights as at ordinary scales. Once the
    // step stayed at 1/65536: weights rounded to a few steps or none (answers up to 4 times the
    // least), and at 1e-300 they counted as equal and the searches counted hops.
    const test_support::LightWeightGrid g = test_support::light_weight_grid();
    const std::size_t shots = g.syndromes.size(), n = g.n_qubits;
    Bytes rows;
    for (const Bytes& s : g.syndromes) rows.insert(rows.end(), s.begin(), s.end());
    using Entry = std::function<Bytes(const std::vector<double>&)>;  // all shots' answers, row by row
    const std::vector<std::pair<const char*, Entry>> entries = {
        {"constructor",
         [&](const std::vector<double>& w) {
             const BlossomDecoder d = blossom_decoder_new(g.checks, Count{n}, w);
             return blossom_batch_decode(d, rows, shots);
         }},
        {"set_edge_weights",
         [&](const std::vector<double>& w) {
             BlossomDecoder d = blossom_decoder_new(g.checks, Count{n}, g.weights);
             blossom_graph_set_weights(d.graph, w);
             Bytes out;
             for (const Bytes& s : g.syndromes) {
                 const Bytes c = blossom_decode(d, d.graph, s);
                 out.insert(out.end(), c.begin(), c.end());
             }
             return out;
         }},
        {"batch_decode_weighted", [&](const std::vector<double>& w) {
             std::vector<double> weights;
             for (std::size_t shot = 0; shot < shots; ++shot) weights.insert(weights.end(), w.begin(), w.end());
             const BlossomDecoder d = blossom_decoder_new(g.checks, Count{n}, std::nullopt);
             return blossom_batch_decode_weighted(d, rows, weights, shots).take();
         }}};
    for (const auto& [name, decode] : entries) {
        for (const double scale : test_support::kLightScales) {
            const Bytes all = decode(g.scaled(scale));
            for (std::size_t shot = 0; shot < shots; ++shot) {
                const Bytes c(all.begin() + static_cast<std::ptrdiff_t>(shot * n),
                              all.begin() + static_cast<std::ptrdiff_t>((shot + 1) * n));
                g.expect_least(
                    shot, c,
                    std::string(name) + ", " + test_support::scale_text(scale) + ", shot " + std::to_string(shot));
            }
        }
    }
}

TEST(BlossomDecode, LeastWeightAbove40DefectsOnShuffledWeightedGrids) {
    // Grids of 9 × 9 to 12 × 12 checks with their qubit ids shuffled, one-decimal weights 0.1–10,
    // whole weights 1–10 and log-likelihood weights of rates 0.1–5 %, dense syndromes of 41 or
    // more defects. At the default breadth as with every other defect a candidate of each, the
    // correction weighs the least any correction can (up to the 1/65536 rounding of each edge's
    // weight), and no more than the least perfect matching over the default breadth's own
    // candidate edges.
    std::mt19937_64 rng(20260611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int shots = 0;
    for (int trial = 0; shots < 240; ++trial) {
        ASSERT_LT(trial, 2000);
        const int kind = shots % 3;
        std::size_t n_qubits = 0;
        const CheckList checks = shuffled_grid(9 + rng() % 4, rng, n_qubits);
        std::vector<double> w(n_qubits);
        for (double& x : w) x = random_weight(kind, rng);
        const double p = 0.15 + 0.3 * unit(rng);
        Bytes e(n_qubits);
        for (Byte& x : e) x = unit(rng) < p;
        const Bytes s = parity(checks, e);
        const auto P = static_cast<std::size_t>(std::count(s.begin(), s.end(), Byte{1}));
        if (P <= 40) continue;
        ++shots;
        const double least = least_correction_weight(checks, n_qubits, w, s);
        const double rounding = static_cast<double>(P) / 65536.0;
        for (const double breadth : {2.0, kInf}) {
            BlossomDecoder d = blossom_decoder_new(checks, Count{n_qubits}, w);
            d.k_mult = breadth;
            const std::uint64_t fallbacks = matching_counters().fallbacks;
            const Bytes c = blossom_decode(d, d.graph, s);
            const std::string what = "trial " + std::to_string(trial) + ", kind " + std::to_string(kind) +
                                     ", breadth " + std::to_string(breadth) + ", defects " + std::to_string(P);
            ASSERT_EQ(parity(checks, c), s) << what;
            EXPECT_EQ(matching_counters().fallbacks, fallbacks) << what;
            const double got = correction_weight(c, w);
            EXPECT_GE(got, least - 1e-9) << what;
            EXPECT_LE(got, least + rounding) << what;
            if (std::isinf(breadth)) continue;
            std::vector<MatchingEdge> edges;
            const std::size_t n_v = detail::blossom_matching_problem(d, d.graph, s, edges);
            const std::optional<std::int64_t> matched = least_perfect_matching(n_v, edges);
            if (!matched) continue;  // the candidates join no perfect matching; the solver still answers
            EXPECT_LE(*detail::blossom_matching_weight(d, d.graph, s), 2 * *matched) << what;
            EXPECT_LE(got, static_cast<double>(*matched) / 65536.0 + rounding) << what;
        }
    }
}

TEST(BlossomDecode, DefectsTheMatcherLeavesUnpairedArePairedBeforeTheFallback) {
    // Checks a, b, c, d (0-3) in a line: a to b by one qubit of weight 10 or by two of 1 through
    // check 4, b to c by 0.5, c to d like a to b through check 5; twelve leaf checks hang off a
    // and twelve off d, by qubits of 0.1. Every check but 4 and 5 is lit: 28 defects. The twelve
    // nearest of a are its leaves (0.1), those of b are c (0.5), a (2) and ten of a's leaves (2.1),
    // so no search meets a from d, b from d or a from c. The least correction pairs a with b, c
    // with d and the leaves among themselves: 24 × 0.1 + 2 + 2 = 6.4. The matcher weighs every pair
    // at (largest cost 2.1 + one step) less its cost, so pairing b with c, a and d with a leaf each
    // and leaving one leaf on each side unmatched (13 pairs, 2.7) outweighs it; the unmatched leaves
    // got no path and the union-find fallback, without the weights, answered with both qubits of
    // weight 10 (22.4).
    std::vector<std::vector<Index>> rows(30);
    std::vector<double> w;
    auto qubit = [&](Index a, Index b, double weight) {
        const auto q = static_cast<Index>(w.size());
        rows[a].push_back(q);
        rows[b].push_back(q);
        w.push_back(weight);
    };
    const Index a = 0, b = 1, c = 2, d = 3, m = 4, m2 = 5;
    qubit(a, b, 10.0);
    qubit(a, m, 1.0);
    qubit(m, b, 1.0);
    qubit(b, c, 0.5);
    qubit(c, d, 10.0);
    qubit(c, m2, 1.0);
    qubit(m2, d, 1.0);
    for (Index leaf = 6; leaf < 30; ++leaf) qubit(leaf < 18 ? a : d, leaf, 0.1);
    const CheckList checks = CheckList::from_nested(rows);
    Bytes s(rows.size(), 1);
    s[m] = s[m2] = 0;
    ASSERT_NEAR(least_correction_weight(checks, w.size(), w, s), 6.4, 1e-9);

    const BlossomDecoder decoder = blossom_decoder_new(checks, Count{w.size()}, w);
    std::vector<MatchingEdge> edges;
    const std::size_t n_v = detail::blossom_matching_problem(decoder, decoder.graph, s, edges);
    ASSERT_EQ(n_v, 28u);
    const std::vector<std::size_t> first = min_weight_perfect_matching(n_v, edges);
    ASSERT_EQ(unmatched_count(first), 2u) << "the fixture no longer shows the matcher pairing fewer";

    const MatchingCounters before = matching_counters();
    const Bytes got = blossom_decode(decoder, decoder.graph, s);
    EXPECT_EQ(parity(checks, got), s);
    EXPECT_EQ(matching_counters().fallbacks, before.fallbacks);
    EXPECT_EQ(matching_counters().most_pairs_matchings, before.most_pairs_matchings + 1);
    EXPECT_NEAR(correction_weight(got, w), 6.4, 1e-9);
    EXPECT_EQ(detail::blossom_matching_weight(decoder, decoder.graph, s),
              24 * detail::matching_weight(0.1) + 4 * detail::matching_weight(1.0));
}

TEST(BlossomDecode, NoDecodeUpTo40DefectsFallsBackWhereItsCandidatesHoldAPerfectMatching) {
    // Tori (no boundary), planar grids and random graph codes with a boundary, qubit ids shuffled,
    // weights of one decimal, whole, log-likelihoods of rates 0.1-5 % and spread over e^-4..e^4;
    // syndromes of 14 to 40 defects, where the twelve nearest of each defect are not all the
    // others. Where the candidate edges of the decode's matching problem hold a perfect matching
    // (the reference: the sparse perfect matcher, exact, on the same edges), the decode never falls
    // back, its matching weighs no more than the least perfect one over those edges, and its
    // correction weighs the least any correction does (the least matching of every pair).
    std::mt19937_64 rng(20260612);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::uint64_t rematched_before = matching_counters().most_pairs_matchings;
    int shots = 0, feasible = 0;
    for (int trial = 0; shots < 480; ++trial) {
        ASSERT_LT(trial, 5000);
        const int family = shots % 3, kind = (shots / 3) % 4;
        std::vector<std::vector<Index>> rows;
        if (family == 0) {
            rows = test_support::toric_checks(static_cast<Index>(6 + rng() % 4));
        } else if (family == 1) {
            rows = test_support::planar_checks(static_cast<Index>(6 + rng() % 4));
        } else {
            const std::size_t n_checks = 30 + rng() % 30;
            rows.assign(n_checks, {});
            Index q = 0;
            for (; q < 2 * n_checks; ++q) {
                const std::size_t x = rng() % n_checks, y = rng() % n_checks;
                rows[x].push_back(q);
                if (rng() % 6 != 0 && y != x) rows[y].push_back(q);
            }
            for (auto& row : rows)
                if (row.empty()) row.push_back(q++);
        }
        const std::size_t n_qubits = shuffle_qubit_ids(rows, rng);
        const CheckList checks = CheckList::from_nested(rows);
        std::vector<double> w(n_qubits);
        for (double& x : w) x = random_weight(kind, rng);
        Bytes e(n_qubits);
        const double p = 0.05 + 0.3 * unit(rng);
        for (Byte& x : e) x = unit(rng) < p;
        const Bytes s = parity(checks, e);
        const auto P = static_cast<std::size_t>(std::count(s.begin(), s.end(), Byte{1}));
        if (P < 14 || P > 40) continue;
        ++shots;
        const BlossomDecoder d = blossom_decoder_new(checks, Count{n_qubits}, w);
        std::vector<MatchingEdge> edges;
        const std::size_t n_v = detail::blossom_matching_problem(d, d.graph, s, edges);
        PerfectMatcher reference;
        if (!reference.solve(n_v, edges)) continue;
        ++feasible;
        std::int64_t least = 0;
        for (std::size_t v = 0; v < n_v; ++v) {
            const MatchingEdge& edge = edges[reference.matched_edge(v)];
            if (std::min(edge.u, edge.v) == v) least += edge.w;
        }
        const std::string what = "trial " + std::to_string(trial) + ", family " + std::to_string(family) + ", kind " +
                                 std::to_string(kind) + ", defects " + std::to_string(P);
        const std::uint64_t fallbacks = matching_counters().fallbacks;
        const Bytes c = blossom_decode(d, d.graph, s);
        ASSERT_EQ(parity(checks, c), s) << what;
        EXPECT_EQ(matching_counters().fallbacks, fallbacks) << what;
        const std::int64_t weight = *detail::blossom_matching_weight(d, d.graph, s);
        EXPECT_LE(weight, least) << what;
        // And the least of every pair, not only of the candidates.
        EXPECT_NEAR(correction_weight(c, w), least_correction_weight(checks, n_qubits, w, s), 40.0 / 65536) << what;
    }
    EXPECT_GT(feasible, 400);
    // The shots above include some whose matcher left defects without a path.
    EXPECT_GT(matching_counters().most_pairs_matchings - rematched_before, 20u);
}

/// Checks of a torus of L × L vertices as the reproducer lists its qubits: qubit q is the
/// q-th edge of "every vertex's edge to the right (vertex order), then every vertex's edge down".
CheckList torus_of_edges(Index L) {
    std::vector<std::vector<Index>> rows(static_cast<std::size_t>(L) * L);
    for (Index v = 0; v < L * L; ++v) {
        const Index r = v / L, c = v % L;
        rows[v].push_back(v);
        rows[r * L + (c + 1) % L].push_back(v);
        rows[v].push_back(L * L + v);
        rows[((r + 1) % L) * L + c].push_back(L * L + v);
    }
    return CheckList::from_nested(rows);
}

TEST(BlossomDecode, OddGroupsWhoseNearestCandidatesHoldNoPerfectMatching) {
    // A 30 × 30 torus with two groups of 13 defects: each defect's twelve nearest lie in its own
    // group, so the candidates hold no perfect matching; the least correction weighs 42 (it was
    // the union-find answer of 100). With the breadth set to every defect (inf) alike.
    const CheckList checks = torus_of_edges(30);
    Bytes s(900, 0);
    for (const Index c : {21,  23,  50,  51,  83,  174, 235, 365, 367, 394, 402, 404, 425,
                          487, 514, 520, 550, 577, 606, 640, 831, 833, 837, 862, 864, 867})
        s[c] = 1;
    const std::vector<double> w(1800, 1.0);
    ASSERT_NEAR(least_correction_weight(checks, 1800, w, s), 42.0, 1e-9);
    for (const double breadth : {2.0, kInf}) {
        BlossomDecoder d = blossom_decoder_new(checks, Count{1800}, std::nullopt);
        d.k_mult = breadth;
        const std::uint64_t fallbacks = matching_counters().fallbacks;
        const Bytes c = blossom_decode(d, d.graph, s);
        EXPECT_EQ(parity(checks, c), s);
        EXPECT_EQ(matching_counters().fallbacks, fallbacks);
        EXPECT_NEAR(correction_weight(c, w), 42.0, 1e-9) << "breadth " << breadth;
    }
}

TEST(BlossomDecode, CodesOfManySeparatePartsDecodePartByPart) {
    // 1,000 separate chains of 10 checks, each with a boundary qubit at both ends (check k of
    // chain j is [11j + k, 11j + k + 1]), 5,000 of the 10,000 checks lit, and 5,000 chains of 2
    // checks, 5,000 lit: the least correction (each chain has two corrections, the lighter
    // counts) in work that grows with the defects as on one chain: every search keeps to its
    // chain, so the nodes the searches take are a few per check.
    struct Case {
        Index chains, length;
    };
    std::mt19937_64 rng(39);
    for (const Case c : {Case{1000, 10}, Case{5000, 2}}) {
        std::vector<std::vector<Index>> rows;
        for (Index j = 0; j < c.chains; ++j)
            for (Index k = 0; k < c.length; ++k) rows.push_back({(c.length + 1) * j + k, (c.length + 1) * j + k + 1});
        const CheckList checks = CheckList::from_nested(rows);
        const Count n_qubits = Count{c.chains} * (c.length + 1);
        std::vector<std::size_t> order(rows.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::shuffle(order.begin(), order.end(), rng);
        Bytes s(rows.size(), 0);
        for (std::size_t i = 0; i < 5000; ++i) s[order[i]] = 1;
        // Each chain's lighter correction: qubit 0 of the chain unflipped or flipped.
        std::size_t least = 0;
        for (Index j = 0; j < c.chains; ++j) {
            std::size_t flips[2] = {0, 0};
            for (Byte first = 0; first < 2; ++first) {
                Byte q = first;
                flips[first] = q;
                for (Index k = 0; k < c.length; ++k) flips[first] += q ^= s[j * c.length + k];
            }
            least += std::min(flips[0], flips[1]);
        }
        const BlossomDecoder d = blossom_decoder_new(checks, n_qubits, std::nullopt);
        const MatchingCounters before = matching_counters();
        const Bytes got = blossom_decode(d, d.graph, s);
        const MatchingCounters after = matching_counters();
        EXPECT_EQ(parity(checks, got), s) << c.chains;
        EXPECT_EQ(static_cast<std::size_t>(std::count(got.begin(), got.end(), Byte{1})), least) << c.chains;
        EXPECT_EQ(after.fallbacks, before.fallbacks) << c.chains;
        EXPECT_LE(after.nodes - before.nodes, 4 * rows.size()) << c.chains;
    }
}

/// Defects in groups: `groups` balls of odd size around random centres of a graph given by its
/// checks (breadth first over the checks that share a qubit), each lit check once.
Bytes grouped_defects(const CheckList& checks, std::size_t groups, std::size_t size, std::mt19937_64& rng) {
    const std::size_t n = checks.size();
    std::vector<std::vector<std::size_t>> of_qubit;
    for (std::size_t c = 0; c < n; ++c) {
        for (const Index q : checks[c]) {
            if (q >= of_qubit.size()) of_qubit.resize(q + 1);
            of_qubit[q].push_back(c);
        }
    }
    Bytes s(n, 0);
    for (std::size_t g = 0; g < groups; ++g) {
        std::vector<std::size_t> queue{rng() % n};
        std::vector<Byte> seen(n, 0);
        seen[queue[0]] = 1;
        std::size_t lit = 0;
        for (std::size_t head = 0; head < queue.size() && lit < size; ++head) {
            const std::size_t c = queue[head];
            if (s[c] == 0 && rng() % 4 != 0) {
                s[c] = 1;
                ++lit;
            }
            for (const Index q : checks[c])
                for (const std::size_t x : of_qubit[q])
                    if (!seen[x]) {
                        seen[x] = 1;
                        queue.push_back(x);
                    }
        }
    }
    return s;
}

TEST(BlossomDecode, GroupedDefectsGetTheLeastCorrectionOfEveryPair) {
    // Tori, rings, planar grids and hub graphs (a check joined to many others by qubits of its
    // own, beside a chain or a grid), qubit ids shuffled, unit and drawn weights; 2 to 8 odd
    // groups of defects, up to 40 defects and above: the correction weighs the least any
    // correction does (up to the 1/65536 rounding of each edge), and never falls back.
    std::mt19937_64 rng(3939);
    int large = 0, odd = 0;
    for (int trial = 0; trial < 160; ++trial) {
        const int family = trial % 4, kind = (trial / 4) % 5;
        std::vector<std::vector<Index>> rows;
        if (family == 0) {
            rows = test_support::toric_checks(static_cast<Index>(10 + rng() % 8));
        } else if (family == 1) {
            const Index n = 120 + static_cast<Index>(rng() % 200);
            for (Index i = 0; i < n; ++i) rows.push_back({i, (i + 1) % n});
        } else if (family == 2) {
            rows = test_support::planar_checks(static_cast<Index>(9 + rng() % 6));
        } else {
            // A chain (or a grid) with a hub: check 0 joined to every third of the others by a
            // qubit of its own, and a boundary qubit at the chain's end.
            rows = rng() % 2 == 0 ? test_support::planar_checks(8) : std::vector<std::vector<Index>>{};
            Index q = 0;
            for (const auto& row : rows)
                for (const Index x : row) q = std::max<Index>(q, x + 1);
            if (rows.empty()) {
                const Index n = 60;
                for (Index i = 0; i < n; ++i) rows.push_back({q + i, q + i + 1});
                q += n + 1;
            }
            std::vector<Index> hub;
            for (std::size_t c = 1; c < rows.size(); c += 3) {
                rows[c].push_back(q);
                hub.push_back(q++);
            }
            rows.push_back(hub);
        }
        const std::size_t n_qubits = shuffle_qubit_ids(rows, rng);
        const CheckList checks = CheckList::from_nested(rows);
        std::vector<double> w(n_qubits, 1.0);
        if (kind != 4)
            for (double& x : w) x = random_weight(kind, rng);
        // An even number of odd groups where there is no boundary, so that a matching exists.
        const std::size_t groups = family < 2 ? 2 + 2 * (rng() % 4) : 2 + rng() % 7;
        const std::size_t size = 2 * (1 + rng() % (trial % 2 == 0 ? 4 : 9)) + 1;
        const Bytes s = grouped_defects(checks, groups, size, rng);
        const auto P = static_cast<std::size_t>(std::count(s.begin(), s.end(), Byte{1}));
        if (P > 40) ++large;
        const double least = least_correction_weight(checks, n_qubits, w, s);
        const std::string what = "trial " + std::to_string(trial) + ", family " + std::to_string(family) + ", kind " +
                                 std::to_string(kind) + ", defects " + std::to_string(P);
        const BlossomDecoder d = blossom_decoder_new(checks, Count{n_qubits}, w);
        const std::uint64_t fallbacks = matching_counters().fallbacks;
        const Bytes c = blossom_decode(d, d.graph, s);
        if (!std::isfinite(least)) {
            // Groups that met on a small ring can leave an odd count, which nothing answers.
            ASSERT_LT(family, 2) << what;
            ++odd;
            continue;
        }
        EXPECT_EQ(parity(checks, c), s) << what;
        EXPECT_EQ(matching_counters().fallbacks, fallbacks) << what;
        EXPECT_NEAR(correction_weight(c, w), least, static_cast<double>(P) / 65536.0 + 1e-9) << what;
    }
    EXPECT_GT(large, 30);
    EXPECT_LT(odd, 10);
}

TEST(BlossomDecode, LargeOddGroupsGetTheLeastCorrection) {
    // Groups of 33 to 61 defects on tori and planar grids, unit and drawn weights: the blossoms
    // around them hold many defects, whose pairs leaving the blossom are priced by one search
    // from all of them at once. The correction weighs the least any correction does.
    std::mt19937_64 rng(4040);
    const std::uint64_t together = matching_counters().searches_together;
    for (int trial = 0; trial < 24; ++trial) {
        const bool torus = trial % 2 == 0;
        const int kind = std::array{4, 2, 0}[static_cast<std::size_t>(trial / 2) % 3];
        std::vector<std::vector<Index>> rows = torus ? test_support::toric_checks(static_cast<Index>(24 + rng() % 8))
                                                     : test_support::planar_checks(static_cast<Index>(20 + rng() % 6));
        const std::size_t n_qubits = shuffle_qubit_ids(rows, rng);
        const CheckList checks = CheckList::from_nested(rows);
        std::vector<double> w(n_qubits, 1.0);
        if (kind != 4)
            for (double& x : w) x = random_weight(kind, rng);
        const std::size_t groups = torus ? 2 + 2 * (rng() % 2) : 1 + rng() % 4;
        const std::size_t size = 33 + 2 * (rng() % 15);
        const Bytes s = grouped_defects(checks, groups, size, rng);
        const auto P = static_cast<std::size_t>(std::count(s.begin(), s.end(), Byte{1}));
        const double least = least_correction_weight(checks, n_qubits, w, s);
        const std::string what =
            "trial " + std::to_string(trial) + ", kind " + std::to_string(kind) + ", defects " + std::to_string(P);
        ASSERT_TRUE(std::isfinite(least)) << what;
        const BlossomDecoder d = blossom_decoder_new(checks, Count{n_qubits}, w);
        const std::uint64_t fallbacks = matching_counters().fallbacks;
        const Bytes c = blossom_decode(d, d.graph, s);
        EXPECT_EQ(parity(checks, c), s) << what;
        EXPECT_EQ(matching_counters().fallbacks, fallbacks) << what;
        EXPECT_NEAR(correction_weight(c, w), least, static_cast<double>(P) / 65536.0 + 1e-9) << what;
    }
    EXPECT_GT(matching_counters().searches_together - together, 24u);
}

TEST(BlossomDecode, EveryReachableSyndromeIsReproducedOnRandomGraphCodes) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n_checks = 2 + rng() % 30, n_qubits = n_checks + rng() % 30;
        std::vector<std::vector<Index>> rows(n_checks);
        for (Index q = 0; q < n_qubits; ++q) {
            const std::size_t a = rng() % n_checks, b = rng() % n_checks;
            rows[a].push_back(q);
            if (rng() % 3 && b != a) rows[b].push_back(q);
        }
        for (auto& r : rows)
            if (r.empty()) r.push_back(0);
        const CheckList checks = CheckList::from_nested(rows);
        std::vector<double> w(n_qubits);
        for (double& x : w) x = 1 + static_cast<double>(rng() % 5);
        const BlossomDecoder d = blossom_decoder_new(checks, Count{n_qubits}, w);
        Bytes e(n_qubits);
        for (Byte& x : e) x = rng() % 4 == 0;
        const Bytes s = parity(checks, e);
        EXPECT_EQ(parity(checks, blossom_decode(d, d.graph, s)), s) << "trial " << trial;
    }
}

/// A random code: each qubit in one to three checks (now and then twice in one), so that some
/// checks reach the boundary and some qubits are hyperedges.
CheckList random_code(std::mt19937_64& rng, std::size_t n_checks, std::size_t n_qubits, bool graph_like) {
    std::vector<std::vector<Index>> rows(n_checks);
    for (Index q = 0; q < n_qubits; ++q) {
        const std::size_t a = rng() % n_checks, b = rng() % n_checks;
        rows[a].push_back(q);
        if (rng() % 4 && b != a) rows[b].push_back(q);
        if (!graph_like && rng() % 8 == 0) rows[rng() % n_checks].push_back(q);
    }
    for (auto& r : rows)
        if (r.empty()) r.push_back(0);
    return CheckList::from_nested(rows);
}

/// The matching edges of a syndrome as the search from every defect (search_from_defect, breadth
/// k) gives them, boundary terms and boundary edges included, sorted with the lightest per pair:
/// the reference for the decode's own way of finding them.
std::vector<MatchingEdge> reference_edges(const BlossomDecoder& d, const MatchingGraph& g, const Bytes& syndrome) {
    std::vector<std::uint32_t> defects;
    for (std::size_t i = 0; i < syndrome.size(); ++i)
        if (syndrome[i] == 1) defects.push_back(static_cast<std::uint32_t>(i));
    const std::size_t P = defects.size();
    std::vector<MatchingEdge> edges;
    if (P == 0) return edges;
    const std::size_t k = detail::search_breadth(P, d.k_base, d.k_mult);
    std::vector<double> b(P, kInf);
    bool term = false;
    for (std::size_t l = 0; l < P && d.has_boundary; ++l) {
        b[l] = g.boundary_tree.distance[defects[l]];
        term = term || std::isfinite(b[l]);
    }
    std::vector<std::int32_t> map(g.n_checks() + 1, -1);
    for (std::size_t l = 0; l < P; ++l) map[defects[l]] = static_cast<std::int32_t>(l);
    for (std::size_t l = 0; l < P; ++l) {
        SearchWorkspace w = defect_search_workspace_new(g.n_checks() + 1);
        for (const DefectCandidate& c : search_from_defect(g.rows(), defects[l], map, k, g.uniform, w)) {
            double weight = c.distance;
            if (term && std::isfinite(b[l]) && std::isfinite(b[c.other])) {
                weight = std::min(c.distance, b[l] + b[c.other]);
            }
            edges.push_back({std::min(l, c.other), std::max(l, c.other), detail::matching_weight(weight)});
        }
        if (term && P % 2 == 1 && std::isfinite(b[l])) edges.push_back({l, P, detail::matching_weight(b[l])});
    }
    std::sort(edges.begin(), edges.end(), [](const MatchingEdge& x, const MatchingEdge& y) {
        return std::tie(x.u, x.v, x.w) < std::tie(y.u, y.v, y.w);
    });
    edges.erase(std::unique(edges.begin(), edges.end(),
                            [](const MatchingEdge& x, const MatchingEdge& y) { return x.u == y.u && x.v == y.v; }),
                edges.end());
    return edges;
}

bool same_edges(const std::vector<MatchingEdge>& a, const std::vector<MatchingEdge>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].u != b[i].u || a[i].v != b[i].v || a[i].w != b[i].w) return false;
    return true;
}

TEST(BlossomDecode, HopTableLaterDefectSearchesAndFullSearchesAgree) {
    // The decode finds its edges from the hop table, or by searches that stop at the later
    // defects, or by full searches; every way must give the edges and corrections of the full
    // searches. Defect counts run past the search breadth (k + 1 < P), where the table picks the
    // first k defects of each search's order.
    std::mt19937_64 rng(29);
    for (int trial = 0; trial < 120; ++trial) {
        const std::size_t n_checks = 4 + rng() % 40, n_qubits = n_checks + rng() % 40;
        const CheckList checks = random_code(rng, n_checks, n_qubits, trial % 3 != 0);
        const BlossomDecoder with_table = blossom_decoder_new(checks, Count{n_qubits}, std::nullopt);
        ASSERT_TRUE(with_table.graph.hops) << trial;
        BlossomDecoder without = with_table;
        without.graph.hops.reset();
        for (int shot = 0; shot < 12; ++shot) {
            Bytes s(n_checks);
            const unsigned rate = 2 + static_cast<unsigned>(rng() % 6);
            for (Byte& x : s) x = rng() % rate == 0;
            if (shot % 5 == 4) s[rng() % n_checks] = 2;
            const std::vector<MatchingEdge> want = reference_edges(with_table, with_table.graph, s);
            std::vector<MatchingEdge> got;
            detail::blossom_matching_problem(with_table, with_table.graph, s, got);
            EXPECT_TRUE(same_edges(got, want)) << "table, trial " << trial << " shot " << shot;
            detail::blossom_matching_problem(without, without.graph, s, got);
            EXPECT_TRUE(same_edges(got, want)) << "searches, trial " << trial << " shot " << shot;
            EXPECT_EQ(blossom_decode(with_table, with_table.graph, s), blossom_decode(without, without.graph, s))
                << "trial " << trial << " shot " << shot;
        }
    }
}

TEST(BlossomGraph, AReweightingThatJoinsTheBoundaryOneWayDropsTheHopTable) {
    // Check 0's only boundary candidate is +inf when built, so its row has no boundary entry; a
    // reweighting lists it in the boundary row all the same: the rows no longer mirror each other.
    const CheckList checks{{0, 1}, {1, 2}, {2, 3}};
    BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, std::vector<double>{kInf, 1, 1, 1});
    ASSERT_FALSE(d.graph.hops) << "not uniform";
    blossom_graph_set_weights(d.graph, std::vector<double>{1, 1, 1, 1});
    EXPECT_TRUE(d.graph.uniform);
    EXPECT_FALSE(d.graph.mirrored);
    EXPECT_FALSE(d.graph.hops);
    BlossomDecoder mirrored = blossom_decoder_new(checks, std::nullopt, std::nullopt);
    ASSERT_TRUE(mirrored.graph.hops);
    blossom_graph_set_weights(mirrored.graph, std::vector<double>{1, 1, 1, 1});
    EXPECT_TRUE(mirrored.graph.mirrored);
    EXPECT_TRUE(mirrored.graph.hops) << "the same neighbours keep the table";
    // One way joined: the edges of every syndrome still come out as the full searches give them,
    // with the table built for the rows as they are now and without it.
    BlossomDecoder tabled = d;
    tabled.graph.hops = std::make_shared<const HopTable>(hop_table(tabled.graph.rows()));
    for (unsigned bits = 1; bits < 8; ++bits) {
        const Bytes s{Byte(bits & 1), Byte((bits >> 1) & 1), Byte((bits >> 2) & 1)};
        const std::vector<MatchingEdge> want = reference_edges(d, d.graph, s);
        std::vector<MatchingEdge> got;
        detail::blossom_matching_problem(d, d.graph, s, got);
        EXPECT_TRUE(same_edges(got, want)) << bits;
        detail::blossom_matching_problem(tabled, tabled.graph, s, got);
        EXPECT_TRUE(same_edges(got, want)) << bits;
        EXPECT_EQ(blossom_decode(d, d.graph, s), blossom_decode(tabled, tabled.graph, s)) << bits;
    }
}

TEST(BlossomDecode, CorrectionsThatReproduceTheSyndromeNeverReachTheFallback) {
    // The check of a correction looks only at the checks its flips reached; on matching graphs
    // every clean syndrome is answered by the matching itself, and a byte other than 0 and 1
    // always sends the decode to the fallback.
    for (const auto& nested : {test_support::toric_checks(6), test_support::planar_checks(7)}) {
        const CheckList checks = CheckList::from_nested(nested);
        const BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, std::nullopt);
        std::mt19937_64 rng(31);
        for (int shot = 0; shot < 300; ++shot) {
            Bytes e(d.n_qubits);
            for (Byte& x : e) x = rng() % 25 == 0;
            Bytes s = parity(checks, e);
            const std::uint64_t before = matching_counters().fallbacks;
            const Bytes c = blossom_decode(d, d.graph, s);
            EXPECT_EQ(parity(checks, c), s);
            EXPECT_EQ(matching_counters().fallbacks, before) << "clean shot " << shot;
            s[rng() % s.size()] |= 2;
            (void)blossom_decode(d, d.graph, s);
            const bool defects = std::find(s.begin(), s.end(), Byte{1}) != s.end();
            EXPECT_EQ(matching_counters().fallbacks, before + (defects ? 1 : 0)) << "noisy shot " << shot;
        }
    }
}

TEST(BlossomDecode, ResultsDoNotDependOnTheOwnPoolOrOnParallelSearches) {
    const Index L = 12;
    const CheckList checks = CheckList::from_nested(test_support::toric_checks(L));
    const BlossomDecoder plain = blossom_decoder_new(checks, std::nullopt, std::nullopt);
    BlossomDecoder pooled;
    {
        ScopedEnv threads("TARVEX_BLOSSOM_INTRA_THREADS", "3");
        ScopedEnv par("TARVEX_BLOSSOM_INTRA_PAR", "1");
        pooled = blossom_decoder_new(checks, std::nullopt, std::nullopt);
    }
    BlossomDecoder sequential;
    {
        ScopedEnv par("TARVEX_BLOSSOM_INTRA_PAR", "0");
        sequential = blossom_decoder_new(checks, std::nullopt, std::nullopt);
    }
    ASSERT_TRUE(pooled.intra_pool);
    ASSERT_TRUE(pooled.intra_par);
    ASSERT_FALSE(sequential.intra_par);
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 40; ++trial) {
        Bytes e(2 * L * L);
        for (Byte& x : e) x = rng() % 100 < static_cast<std::uint64_t>(3 + trial);  // a few to well over 40 defects
        const Bytes s = parity(checks, e);
        const Bytes want = blossom_decode(plain, plain.graph, s);
        EXPECT_EQ(want, blossom_decode(pooled, pooled.graph, s)) << trial;
        EXPECT_EQ(want, blossom_decode(sequential, sequential.graph, s)) << trial;
    }
}

// A qubit in M checks makes M (M - 1) / 2 pairs of checks: 4.5 million at M = 3,000, the
// build's longest stage. A build told to stop stops within it.
TEST(BlossomGraph, ABuildToldToStopStopsWithinTheManyPairsOfAQubit) {
    CheckList checks;
    for (Index i = 0; i < 3000; ++i) checks.add(std::vector<Index>{0, i + 1});
    const test_support::StopOutcome outcome = test_support::run_until_raised(
        [&] { (void)blossom_decoder_new(checks, std::nullopt, std::nullopt); }, std::chrono::milliseconds(50));
    EXPECT_TRUE(outcome.stopped);
    EXPECT_LT(outcome.seconds_after_raise, 2.0);
}

// A decode told to stop (its thread's flag raised) stops at a check point, and its thread's next
// decode answers as before: on a chain of 1,000 checks with 4 defects (searches one after the
// other), with 500 (searches on the pool, then the large-problem solver), and on a torus whose
// hop table stands in for the searches.
TEST(BlossomDecode, ADecodeToldToStopLeavesItsThreadDecodingAsBefore) {
    CheckList chain;
    for (Index i = 0; i < 1000; ++i) chain.add(std::vector<Index>{i, i + 1});
    const CheckList torus = CheckList::from_nested(test_support::toric_checks(12));
    auto every = [](std::size_t n, std::size_t step) {
        Bytes b(n, 0);
        for (std::size_t i = 0; i < n; i += step) b[i] = 1;
        return b;
    };
    const std::vector<std::pair<const CheckList*, Bytes>> cases{
        {&chain, every(1000, 250)}, {&chain, every(1000, 2)}, {&torus, parity(torus, every(2 * 12 * 12, 3))}};
    for (const auto& [checks, s] : cases) {
        const BlossomDecoder d = blossom_decoder_new(*checks, std::nullopt, std::nullopt);
        const Bytes want = blossom_decode(d, d.graph, s);
        CancelFlag flag;
        flag.raise();
        {
            CancelScope scope(flag);
            EXPECT_THROW((void)blossom_decode(d, d.graph, s), DecodeCancelled) << checks->size();
        }
        EXPECT_EQ(blossom_decode(d, d.graph, s), want) << checks->size();
    }
}

// ---------------------------------------------------------------------------------------
// Batches and stages

TEST(BlossomBatch, BatchesEqualRowByRowAndWeightedRowsUseTheirOwnWeights) {
    CheckList checks;
    for (Index i = 0; i + 1 < 30; ++i) checks.add(std::vector<Index>{i, i + 1});
    const BlossomDecoder d = blossom_decoder_new(checks, std::nullopt, std::nullopt);
    std::mt19937_64 rng(9);
    const Count batch = 50;
    Bytes syndromes(batch * d.n_checks);
    for (Byte& x : syndromes) x = rng() % 5 == 0;
    const Bytes out = blossom_batch_decode(d, syndromes, batch);
    std::vector<double> ones(batch * d.n_qubits, 1.0), varied(batch * d.n_qubits);
    for (double& x : varied) x = static_cast<double>(rng() % 7);
    const auto same = blossom_batch_decode_weighted(d, syndromes, ones, batch);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value(), out);
    const auto weighted = blossom_batch_decode_weighted(d, syndromes, varied, batch);
    ASSERT_TRUE(weighted.ok());
    for (Count i = 0; i < batch; ++i) {
        const std::span<const Byte> row(syndromes.data() + i * d.n_checks, d.n_checks);
        EXPECT_EQ(Bytes(out.begin() + i * d.n_qubits, out.begin() + (i + 1) * d.n_qubits),
                  blossom_decode(d, d.graph, row));
        BlossomDecoder fresh = blossom_decoder_new(
            checks, std::nullopt,
            std::vector<double>(varied.begin() + i * d.n_qubits, varied.begin() + (i + 1) * d.n_qubits));
        EXPECT_EQ(Bytes(weighted.value().begin() + i * d.n_qubits, weighted.value().begin() + (i + 1) * d.n_qubits),
                  blossom_decode(fresh, fresh.graph, row));
    }
    EXPECT_TRUE(d.graph.uniform);  // the decoder's own graph is untouched
}

TEST(BlossomBatch, RefusedWeightsAndPreconditions) {
    const BlossomDecoder d = blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::nullopt);
    std::vector<double> w(6, 1.0);
    w[5] = std::numeric_limits<double>::quiet_NaN();
    auto r = blossom_batch_decode_weighted(d, Bytes(4, 0), w, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "edge weight at flat index 5 must be finite and >= 0, got NaN");
    w[5] = -0.0;  // minus zero passes
    EXPECT_TRUE(blossom_batch_decode_weighted(d, Bytes(4, 0), w, 2).ok());
    w[1] = -1;
    EXPECT_EQ(blossom_batch_decode_weighted(d, Bytes(4, 0), w, 2).error(),
              "edge weight at flat index 1 must be finite and >= 0, got -1");
    EXPECT_THROW(blossom_batch_decode(d, Bytes(3, 0), 2), InternalError);  // rows past the buffer
    const BlossomDecoder none = blossom_decoder_new({{0, 1}}, Count{0}, std::nullopt);
    EXPECT_THROW(blossom_batch_decode(none, Bytes(0), 0), InternalError);
    EXPECT_TRUE(blossom_decode(none, none.graph, Bytes{1}).empty());
}

TEST(BlossomStage, DecodeIntoCopiesWhatFits) {
    const BlossomDecoder d = blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::nullopt);
    EXPECT_EQ(blossom_stage_decode(d, Bytes{1, 1}), (Bytes{0, 1, 0}));
    Bytes shorter{7, 7};
    blossom_stage_decode_into(d, Bytes{1, 1}, shorter);
    EXPECT_EQ(shorter, (Bytes{0, 1}));
    Bytes longer{7, 7, 7, 7};
    blossom_stage_decode_into(d, Bytes{1, 0}, longer);
    EXPECT_EQ(longer, (Bytes{1, 0, 0, 7}));
    blossom_stage_decode_into(d, Bytes{1, 0, 1}, longer);  // wrong length: zeros
    EXPECT_EQ(longer, (Bytes{0, 0, 0, 7}));
}

}  // namespace
}  // namespace tarvex
