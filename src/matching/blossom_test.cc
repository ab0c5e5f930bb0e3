#include "matching/blossom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "core/cancellation.h"
#include "core/check_list_test_support.h"
#include "matching/intra_pool.h"
#include "matching/matching_counters.h"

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

using test_support::parity;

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
            std::vector<double> w(n_qubits);
            for (double& x : w) x = static_cast<double>(rng() % 4);  // ties and zeros on purpose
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
