#include "matching/sparse_blossom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/cancellation.h"
#include "core/check_list_test_support.h"
#include "core/golden_test_support.h"
#include "matching/matching_counters.h"
#include "matching/matching_test_support.h"
#include "matching/mwpm.h"

namespace tarvex {
namespace {

using Bytes = std::vector<Byte>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test_support::parity;

CheckList chain(Index checks) {
    CheckList out;
    for (Index i = 0; i < checks; ++i) out.add(std::vector<Index>{i, i + 1});
    return out;
}

// ---------------------------------------------------------------------------------------
// Graph and costs

TEST(SparseGraph, NeighboursBoundaryFlagsAndSizes) {
    SparseBlossomDecoder d = sparse_blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::nullopt);
    EXPECT_EQ(d.n_qubits, 3u);
    EXPECT_EQ(d.boundary_checks, (Bytes{1, 1}));
    ASSERT_EQ(d.neighbours(0).size(), 1u);
    EXPECT_EQ(d.neighbours(0)[0].check, 1u);
    EXPECT_EQ(d.neighbours(0)[0].qubit, 1u);
    EXPECT_EQ(d.neighbours(0)[0].observable_mask, 2u);
    EXPECT_EQ(d.neighbours(1)[0].check, 0u);
    EXPECT_EQ(d.weights, (std::vector<double>{-1, -1, -1}));
    EXPECT_EQ(d.weight_scale, 1000.0);
    // A qubit in three checks links every ordered pair: six entries; qubit 70's mask bit is 6.
    d = sparse_blossom_decoder_new({{70}, {70}, {70}}, std::nullopt, std::nullopt);
    EXPECT_EQ(d.entries.size(), 6u);
    EXPECT_EQ(d.n_qubits, 71u);
    EXPECT_EQ(d.neighbours(0)[0].observable_mask, std::uint64_t{1} << 6);
    EXPECT_EQ(d.boundary_checks, (Bytes{0, 0, 0}));
    // A qubit listed twice in one check links that check to itself and is no boundary qubit.
    d = sparse_blossom_decoder_new({{4, 4}}, std::nullopt, std::nullopt);
    ASSERT_EQ(d.neighbours(0).size(), 2u);
    EXPECT_EQ(d.neighbours(0)[0].check, 0u);
    EXPECT_EQ(d.boundary_checks, (Bytes{0}));
    EXPECT_THROW(sparse_blossom_decoder_new({}, std::nullopt, std::nullopt), InternalError);
}

TEST(SparseGraph, CostRule) {
    // Constructor weights are stored as 1000 / w and cost about w at the default scale.
    SparseBlossomDecoder d = sparse_blossom_decoder_new({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}}, Count{5},
                                                        std::vector<double>{2.5, 0.3, 0.0, -1.0, kNaN, 9.0});
    struct Case {
        Index qubit;
        std::uint32_t cost;
    };
    for (const Case& c : {Case{0, 2}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{4, 1}}) {
        EXPECT_EQ(edge_cost({0, 0, 1, c.qubit}, d.weights, d.weight_scale), c.cost) << c.qubit;
    }
    d = sparse_blossom_decoder_new({{0, 1}}, std::nullopt, std::vector<double>{15.0, 1e9});
    EXPECT_EQ(edge_cost({0, 0, 1, 0}, d.weights, d.weight_scale), 14u);  // 1000 / (1000 / 15) is just below 15
    EXPECT_EQ(edge_cost({0, 0, 1, 1}, d.weights, d.weight_scale), 100000u);
    // Raw stored weights: 0 (either sign) costs 100000, +inf 1, a negative or NaN 1, beyond the
    // list the base cost.
    struct Raw {
        double w;
        std::uint32_t cost;
    };
    for (const Raw& r : {Raw{0.0, 100000}, Raw{-0.0, 100000}, Raw{kInf, 1}, Raw{-3.0, 1}, Raw{kNaN, 1}, Raw{10.0, 100},
                         Raw{0.004, 100000}, Raw{1e-300, 100000}}) {
        const std::vector<double> w{r.w};
        EXPECT_EQ(edge_cost({0, 0, 1, 0}, w, 1000.0), r.cost) << r.w;
    }
    EXPECT_EQ(edge_cost({0, 0, 1, 7}, std::vector<double>{1.0}, 1000.0), 1u);
}

TEST(SparseGraph, ScaleSetterIgnoresInvalidValues) {
    SparseBlossomDecoder d = sparse_blossom_decoder_new({{0, 1}}, std::nullopt, std::nullopt);
    for (double bad : {0.0, -1.0, kInf, kNaN}) {
        set_sparse_weight_scale(d, bad);
        EXPECT_EQ(d.weight_scale, 1000.0);
    }
    set_sparse_weight_scale(d, 5e-324);
    EXPECT_EQ(d.weight_scale, 5e-324);
}

// ---------------------------------------------------------------------------------------
// Decode

TEST(SparseDecode, AnswersAndFallbacks) {
    struct Case {
        CheckList checks;
        Bytes syndrome;
        Bytes correction;
        bool falls_back;
    };
    const Case cases[] = {
        {{{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {0, 1, 1, 0}, {0, 0, 1, 0, 0}, false},
        {{{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {0, 0, 0, 0}, {0, 0, 0, 0, 0}, false},
        // Both defects go to the boundary and the extra vertex: the inner decoder answers.
        {{{0, 1}, {1, 2}, {2, 3}}, {1, 0, 1}, {1, 0, 0, 1}, true},
        // A single defect on a boundary check, and a single defect elsewhere.
        {{{0, 1}, {1, 2}, {2, 3}}, {1, 0, 0}, {1, 0, 0, 0}, true},
        {{{0, 1}, {1, 2}, {2, 3}}, {0, 1, 0}, {1, 1, 0, 0}, true},
        // A byte of 2 is no defect, but it fails the whole-byte check; without any defect the
        // answer is zeros at once.
        {{{0, 1}, {1, 2}}, {2, 1}, {0, 0, 0}, true},
        {{{0, 1}, {1, 2}}, {2, 0}, {0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        const SparseBlossomDecoder d = sparse_blossom_decoder_new(c.checks, std::nullopt, std::nullopt);
        const Bytes got = sparse_blossom_decode(d, c.syndrome);
        EXPECT_EQ(d.decode_count.load(), 1u);
        EXPECT_EQ(d.fallback_count.load(), c.falls_back ? 1u : 0u);
        if (c.falls_back) {
            EXPECT_EQ(got, blossom_decode(d.inner, d.inner.graph, c.syndrome));
        } else {
            EXPECT_EQ(got, c.correction);
        }
    }
}

// A decode told to stop (its thread's flag raised) stops between its own searches, over every
// pair up to 40 defects and over the nearest ones above, and its thread's next decode answers
// as before. A chain of 1,000 checks has no hop table; the defects come in neighbouring pairs
// away from its ends, which the sparse decode answers itself (20 and 500 of them).
TEST(SparseDecode, ADecodeToldToStopLeavesItsThreadDecodingAsBefore) {
    const SparseBlossomDecoder d = sparse_blossom_decoder_new(chain(1000), std::nullopt, std::nullopt);
    for (const std::size_t step : {100, 4}) {
        Bytes s(1000, 0);
        for (std::size_t i = step / 2; i + 1 < s.size(); i += step) s[i] = s[i + 1] = 1;
        const Bytes want = sparse_blossom_decode(d, s);
        CancelFlag flag;
        flag.raise();
        {
            CancelScope scope(flag);
            EXPECT_THROW((void)sparse_blossom_decode(d, s), DecodeCancelled) << step;
        }
        EXPECT_EQ(sparse_blossom_decode(d, s), want) << step;
    }
}

TEST(SparseDecode, WrongLengthIsAnInternalErrorAndCountsNothing) {
    const SparseBlossomDecoder d = sparse_blossom_decoder_new({{0, 1}, {1, 2}}, std::nullopt, std::nullopt);
    EXPECT_THROW(sparse_blossom_decode(d, Bytes{1, 0, 0}), InternalError);
    EXPECT_THROW(sparse_blossom_stage_decode(d, Bytes{1}), InternalError);
    EXPECT_EQ(d.decode_count.load(), 0u);
}

TEST(SparseDecode, ReachableSyndromesAreReproducedAndBatchesEqualRows) {
    // Ring codes have no boundary, so every even syndrome pairs up inside the check graph.
    std::mt19937_64 rng(21);
    for (int trial = 0; trial < 40; ++trial) {
        const Index n = 6 + static_cast<Index>(rng() % 40);
        CheckList ring;
        for (Index i = 0; i < n; ++i) ring.add(std::vector<Index>{i, (i + 1) % n});
        const SparseBlossomDecoder d = sparse_blossom_decoder_new(ring, std::nullopt, std::nullopt);
        Bytes e(n);
        for (Byte& x : e) x = rng() % 6 == 0;
        const Bytes s = parity(ring, e);
        const Bytes got = sparse_blossom_decode(d, s);
        EXPECT_EQ(parity(ring, got), s);
        EXPECT_EQ(d.fallback_count.load(), 0u) << "trial " << trial;
    }
    const CheckList checks = chain(30);
    const SparseBlossomDecoder d = sparse_blossom_decoder_new(checks, std::nullopt, std::nullopt);
    const Count batch = 64;
    Bytes syndromes(batch * d.n_checks);
    for (Byte& x : syndromes) x = rng() % 7 == 0;
    const Bytes out = sparse_blossom_batch_decode(d, syndromes, batch);
    for (Count i = 0; i < batch; ++i) {
        const Bytes row(syndromes.begin() + i * d.n_checks, syndromes.begin() + (i + 1) * d.n_checks);
        EXPECT_EQ(Bytes(out.begin() + i * d.n_qubits, out.begin() + (i + 1) * d.n_qubits),
                  sparse_blossom_decode(d, row));
        EXPECT_EQ(parity(checks, Bytes(out.begin() + i * d.n_qubits, out.begin() + (i + 1) * d.n_qubits)), row);
    }
    EXPECT_EQ(d.decode_count.load(), 2 * batch);
}

TEST(SparseDecode, HopTableAndSearchesGiveTheSameAnswersAndFallbacks) {
    // With every weight unset the pair costs come from the hop table; without the table, from
    // the searches. Codes with hyperedges, repeated ids and qubits beyond n_qubits are not
    // two-check codes, where odd defect counts still go through the sparse matching.
    std::mt19937_64 rng(37);
    for (int trial = 0; trial < 80; ++trial) {
        const std::size_t n_checks = 3 + rng() % 30, n_qubits = n_checks + rng() % 30;
        std::vector<std::vector<Index>> rows(n_checks);
        for (Index q = 0; q < n_qubits; ++q) {
            rows[rng() % n_checks].push_back(q);
            if (rng() % 4) rows[rng() % n_checks].push_back(q);
            if (trial % 2 && rng() % 10 == 0) rows[rng() % n_checks].push_back(q);
        }
        for (auto& r : rows)
            if (r.empty()) r.push_back(0);
        const CheckList checks = CheckList::from_nested(rows);
        const std::optional<Count> n = trial % 5 == 0 ? std::optional<Count>(n_qubits - 1) : std::nullopt;
        const SparseBlossomDecoder with_table = sparse_blossom_decoder_new(checks, n, std::nullopt);
        ASSERT_TRUE(with_table.hops);
        SparseBlossomDecoder without = with_table;
        without.hops.reset();
        for (int shot = 0; shot < 15; ++shot) {
            Bytes s(n_checks);
            for (Byte& x : s) x = rng() % 4 == 0;
            if (shot % 6 == 5) s[rng() % n_checks] = 3;
            EXPECT_EQ(sparse_blossom_decode(with_table, s), sparse_blossom_decode(without, s))
                << "trial " << trial << " shot " << shot;
        }
        EXPECT_EQ(with_table.fallback_count.load(), without.fallback_count.load()) << "trial " << trial;
        EXPECT_EQ(with_table.decode_count.load(), without.decode_count.load());
    }
}

TEST(SparseDecode, PathsReadFromTheHopTableAreTheSearchedPaths) {
    // On two-check codes most shots keep the sparse answer, so the paths of the matched pairs
    // show in the corrections: read from the hop table they must be the searched ones, also
    // where two qubits join the same two checks and where many shortest paths tie.
    std::mt19937_64 rng(41);
    std::size_t answered = 0, shots = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t n_checks = 4 + rng() % 40, n_qubits = n_checks + rng() % (2 * n_checks);
        std::vector<std::vector<Index>> rows(n_checks);
        for (Index q = 0; q < n_qubits; ++q) {
            const std::size_t a = rng() % n_checks;
            std::size_t b = rng() % n_checks;
            if (q < n_checks) b = (q + 1) % n_checks;  // a cycle through every check keeps it joined
            rows[a].push_back(q);
            if (b != a && rng() % 8 != 0) rows[b].push_back(q);
        }
        const CheckList checks = CheckList::from_nested(rows);
        const SparseBlossomDecoder with_table = sparse_blossom_decoder_new(checks, std::nullopt, std::nullopt);
        ASSERT_TRUE(with_table.hops);
        SparseBlossomDecoder without = with_table;
        without.hops.reset();
        for (int shot = 0; shot < 20; ++shot) {
            Bytes error(with_table.n_qubits, 0);
            for (Byte& e : error) e = rng() % 9 == 0;
            const Bytes s = parity(checks, error);
            const std::uint64_t before = with_table.fallback_count.load();
            ASSERT_EQ(sparse_blossom_decode(with_table, s), sparse_blossom_decode(without, s))
                << "trial " << trial << " shot " << shot;
            answered += with_table.fallback_count.load() == before;
            ++shots;
        }
        EXPECT_EQ(with_table.fallback_count.load(), without.fallback_count.load()) << "trial " << trial;
    }
    EXPECT_GT(answered, shots / 4);
}

/// The least weight of the matching problem a sparse decode of more than 40 defects solves, as the
/// decode of small problems states it, computed here on its own: every pair of defects at its
/// least path cost (Dijkstra over the cost rule), each defect on a boundary check to one boundary
/// vertex at the least cost of a step to another boundary check (1 without one), one extra vertex
/// at the largest cost + 1 to every vertex when their number is odd; solved by the exact matcher
/// of small problems over every pair; the weight of its matching without the extra vertex's edge.
std::int64_t every_pair_weight(const SparseBlossomDecoder& d, const Bytes& syndrome) {
    std::vector<std::uint64_t> defects;
    for (std::uint64_t c = 0; c < syndrome.size(); ++c)
        if (syndrome[c] == 1) defects.push_back(c);
    const std::size_t P = defects.size();
    std::vector<MatchingEdge> edges;
    std::int64_t largest = 0;
    for (std::size_t i = 0; i < P; ++i) {
        std::vector<std::int64_t> dist(d.n_checks, std::numeric_limits<std::int64_t>::max());
        std::set<std::pair<std::int64_t, std::uint64_t>> queue{{0, defects[i]}};
        dist[defects[i]] = 0;
        while (!queue.empty()) {
            const auto [at, c] = *queue.begin();
            queue.erase(queue.begin());
            for (const NeighbourEntry& e : d.neighbours(c)) {
                const std::int64_t next = at + edge_cost(e, d.weights, d.weight_scale);
                if (next < dist[e.check]) {
                    queue.erase({dist[e.check], e.check});
                    dist[e.check] = next;
                    queue.insert({next, e.check});
                }
            }
        }
        for (std::size_t j = i + 1; j < P; ++j) {
            edges.push_back({i, j, dist[defects[j]]});
            largest = std::max(largest, dist[defects[j]]);
        }
    }
    std::size_t n = P;
    for (std::size_t i = 0; i < P; ++i) {
        if (!d.boundary_checks[defects[i]]) continue;
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        for (const NeighbourEntry& e : d.neighbours(defects[i]))
            if (d.boundary_checks[e.check])
                best = std::min<std::int64_t>(best, edge_cost(e, d.weights, d.weight_scale));
        if (best == std::numeric_limits<std::int64_t>::max()) best = 1;
        edges.push_back({i, P, best});
        largest = std::max(largest, best);
        n = P + 1;
    }
    const std::size_t extra_edges = n % 2 == 1 ? n : 0;
    for (std::size_t v = 0; v < extra_edges; ++v) edges.push_back({v, n, largest + 1});
    const std::vector<std::size_t> mates = min_weight_perfect_matching(n + (n % 2), edges);
    std::int64_t total = 0;
    for (const MatchingEdge& e : edges)
        if (e.v < n && mates[e.u] == e.v) total += e.w;
    return total;
}

TEST(SparseDecode, AboveFortyDefectsTheMatchingHasTheLeastWeightOfThePairsProblem) {
    // Large problems are matched over each defect's nearest others and the pairs the duals ask
    // for: their weight must be that of the problem of every pair, with the hop table and
    // without (searches and priced pairs), with the boundary vertex and the extra vertex, on
    // codes with hyperedges and with weights that make paths of unequal steps.
    struct Code {
        const char* name;
        test_support::NestedChecks checks;
        double p;
    };
    test_support::NestedChecks hyper = test_support::planar_checks(12);
    for (Index q = 0; q < 6; ++q) {
        hyper[3 * q + 1].push_back(300 + q);
        hyper[5 * q + 2].push_back(300 + q);
        hyper[7 * q + 3].push_back(300 + q);
    }
    const Code codes[] = {
        {"toric 12", test_support::toric_checks(12), 0.20},
        {"planar 12", test_support::planar_checks(12), 0.20},
        {"planar 12 with hyperedges", hyper, 0.20},
    };
    std::mt19937_64 rng(4040);
    std::size_t compared = 0;
    for (const Code& code : codes) {
        const CheckList checks = CheckList::from_nested(code.checks);
        const SparseBlossomDecoder with_table = sparse_blossom_decoder_new(checks, std::nullopt, std::nullopt);
        SparseBlossomDecoder without = with_table;
        without.hops.reset();
        SparseBlossomDecoder weighted = without;
        weighted.weights_unset = false;
        for (double& w : weighted.weights) w = 200.0 + 800.0 * static_cast<double>(rng() % 1000) / 1000.0;
        for (int shot = 0; shot < 24; ++shot) {
            Bytes error(with_table.n_qubits, 0);
            for (Byte& e : error) e = static_cast<double>(rng() % 1000) / 1000.0 < code.p;
            const Bytes s = parity(checks, error);
            if (std::count(s.begin(), s.end(), Byte{1}) <= 40) continue;
            for (const SparseBlossomDecoder* d : {&with_table, static_cast<const SparseBlossomDecoder*>(&without),
                                                  static_cast<const SparseBlossomDecoder*>(&weighted)}) {
                const std::optional<std::int64_t> got = detail::sparse_matching_weight(*d, s);
                if (!got) continue;  // handed to the inner decoder without a matching
                EXPECT_EQ(*got, every_pair_weight(*d, s)) << code.name << ", shot " << shot;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 60u);
}

TEST(SparseDecode, AboveFortyDefectsPairsBeyondTheNearestAreAddedWhenTheMatchingNeedsThem) {
    // A ring of 400 checks with two runs of 21 defects: each run's defects find their nearest
    // others inside it, so no pair joins the runs. With nothing else, no perfect matching exists
    // over those pairs; with two more defects far away, one does, but the runs' ends joined to
    // each other beat both going to them, and only the duals ask for that pair.
    const CheckList checks = CheckList::from_nested(test_support::ring_checks(20));
    const SparseBlossomDecoder with_table = sparse_blossom_decoder_new(checks, std::nullopt, std::nullopt);
    SparseBlossomDecoder without = with_table;
    without.hops.reset();
    for (const bool far_pair : {false, true}) {
        Bytes s(400, 0);
        for (std::size_t c = 0; c <= 20; ++c) s[c] = s[100 + c] = 1;
        if (far_pair) s[260] = s[261] = 1;
        for (const SparseBlossomDecoder* d : {&with_table, static_cast<const SparseBlossomDecoder*>(&without)}) {
            SCOPED_TRACE(testing::Message() << (far_pair ? "with" : "without") << " the far pair, "
                                            << (d->hops ? "hop table" : "searches"));
            const std::optional<std::int64_t> got = detail::sparse_matching_weight(*d, s);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, every_pair_weight(*d, s));
            EXPECT_EQ(*got, 10 + 10 + 80 + (far_pair ? 1 : 0));
            const std::uint64_t before = d->fallback_count.load();
            const Bytes correction = sparse_blossom_decode(*d, s);
            EXPECT_EQ(parity(checks, correction), s);
            EXPECT_EQ(d->fallback_count.load(), before) << "answered by the sparse matching";
            EXPECT_EQ(std::count(correction.begin(), correction.end(), Byte{1}), *got);
        }
    }
}

TEST(SparseDecode, TwoCheckCodesAndTheUnsetWeightsMark) {
    EXPECT_TRUE(sparse_blossom_decoder_new(chain(6), std::nullopt, std::nullopt).pairs_only);
    EXPECT_FALSE(sparse_blossom_decoder_new({{0, 1}, {1, 2}, {1, 3}}, std::nullopt, std::nullopt).pairs_only)
        << "qubit 1 in three checks";
    EXPECT_FALSE(sparse_blossom_decoder_new({{0, 1, 1}, {1, 2}}, std::nullopt, std::nullopt).pairs_only)
        << "qubit 1 twice in check 0";
    EXPECT_FALSE(sparse_blossom_decoder_new({{0, 1}, {1, 2}}, 1, std::nullopt).pairs_only) << "qubit 1 beyond n_qubits";
    SparseBlossomDecoder d = sparse_blossom_decoder_new(chain(6), std::nullopt, std::vector<double>{2.0});
    EXPECT_FALSE(d.weights_unset) << "a constructor weight is set";
    const Bytes s{0, 1, 0, 1, 0, 0};
    Bytes out(d.n_qubits);
    const std::pair<Index, double> pairs[] = {{2, 10.0}};
    sparse_blossom_decode_with_weights(d, s, pairs, out);
    EXPECT_TRUE(d.weights_unset) << "the weighted decode unsets every weight";
    EXPECT_TRUE(sparse_blossom_decoder_new(chain(6), std::nullopt, std::vector<double>{0.0, -1.0}).weights_unset);
}

TEST(SparseDecode, SureFallbacksGoStraightToTheInnerDecoder) {
    // On the chain 0 - 1 - 2 - 3 (checks 0 and 3 on the boundary) a sparse matching that joins a
    // defect to the boundary vertex leaves it unexplained; where that is sure (an odd defect
    // count, a boundary defect without a neighbour defect) only the inner decoder matches.
    const CheckList checks = chain(4);
    const SparseBlossomDecoder d = sparse_blossom_decoder_new(checks, std::nullopt, std::nullopt);
    ASSERT_TRUE(d.pairs_only);
    struct Row {
        Bytes syndrome;
        std::uint64_t matcher_calls;  ///< the inner decoder's only, when the fallback is sure
    };
    const Row rows[] = {{{1, 0, 0, 1}, 1}, {{1, 0, 0, 0}, 1}, {{0, 1, 1, 1}, 1}, {{0, 1, 1, 0}, 1}};
    for (const Row& r : rows) {
        const std::uint64_t fallbacks = d.fallback_count.load();
        const std::uint64_t matcher = matching_counters().own_matcher;
        const Bytes got = sparse_blossom_decode(d, r.syndrome);
        EXPECT_EQ(parity(checks, got), r.syndrome);
        EXPECT_EQ(matching_counters().own_matcher - matcher, r.matcher_calls);
        const bool inner = d.fallback_count.load() > fallbacks;
        if (inner) {
            EXPECT_EQ(got, blossom_decode(d.inner, d.inner.graph, r.syndrome));
        }
        // [0, 1, 1, 0] pairs its two defects (no boundary vertex), the others go to the inner decoder.
        EXPECT_EQ(inner, r.syndrome != Bytes({0, 1, 1, 0}));
    }
}

TEST(SparseDecode, WeightedDecodePrefersHeavyQubitsAndUnsetsEveryWeight) {
    // A ring of 6: defects at checks 0 and 3 are 3 steps apart either way round (qubits 1, 2, 3
    // or 4, 5, 0); the heavier weights make the far side cheaper (cost 100 against 1000 a step).
    CheckList ring;
    for (Index i = 0; i < 6; ++i) ring.add(std::vector<Index>{i, (i + 1) % 6});
    SparseBlossomDecoder d = sparse_blossom_decoder_new(ring, std::nullopt, std::vector<double>(6, 2.0));
    const Bytes s{1, 0, 0, 1, 0, 0};
    const std::vector<std::pair<Index, double>> heavy_far{{1, 1.0},  {2, 1.0},  {3, 1.0},
                                                          {4, 10.0}, {5, 10.0}, {0, 10.0}};
    Bytes out(6, 7);
    sparse_blossom_decode_with_weights(d, s, heavy_far, out);
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 1, 1}));
    for (double w : d.weights) EXPECT_EQ(w, -1.0);  // constructor weights are gone too
    // A pair for a qubit on no edge changes nothing and does not grow the list.
    const std::vector<std::pair<Index, double>> far_away{{4000000000u, 3.0}};
    Bytes shorter(2, 9);
    sparse_blossom_decode_with_weights(d, s, far_away, shorter);
    EXPECT_EQ(d.weights.size(), 6u);
    EXPECT_EQ(shorter.size(), 2u);
    EXPECT_THROW(sparse_blossom_decode_with_weights(d, Bytes{1}, far_away, shorter), InternalError);
}

TEST(SparseDecode, TheInnerDecoderTakesWeightsFarBelowOneAsTheBlossomDecoderDoes) {
    // Constructor weights reach the inner decoder as given: the syndromes it answers (every odd
    // defect count on this grid, whose qubits lie in two checks at most) get as light a correction
    // as the least, to the same share of the weights, down to subnormal weights. The sparse
    // decode's own answers follow its step costs (trunc(scale / weight)), not the weights.
    const test_support::LightWeightGrid g = test_support::light_weight_grid();
    for (const double scale : test_support::kLightScales) {
        const SparseBlossomDecoder d = sparse_blossom_decoder_new(g.checks, Count{g.n_qubits}, g.scaled(scale));
        std::size_t inner = 0;
        for (std::size_t shot = 0; shot < g.syndromes.size(); ++shot) {
            const std::uint64_t before = d.fallback_count.load();
            const Bytes c = sparse_blossom_decode(d, g.syndromes[shot]);
            if (d.fallback_count.load() == before) continue;
            ++inner;
            g.expect_least(shot, c, test_support::scale_text(scale) + ", shot " + std::to_string(shot));
        }
        EXPECT_GE(inner, 15u) << test_support::scale_text(scale);
    }
}

TEST(SparseDecode, WeightsBeyondTheListGrowItWhenTheQubitIsOnAnEdge) {
    // Indices at or above a given n_qubits still link checks but are never flipped.
    SparseBlossomDecoder d = sparse_blossom_decoder_new({{0, 5}, {5, 1}}, Count{2}, std::nullopt);
    EXPECT_EQ(d.weights.size(), 2u);
    const std::vector<std::pair<Index, double>> pairs{{5, 3.0}};
    Bytes out(2, 0);
    sparse_blossom_decode_with_weights(d, Bytes{1, 1}, pairs, out);
    EXPECT_EQ(d.weights.size(), 6u);
    EXPECT_EQ(d.weights[5], -1.0);
    EXPECT_EQ(out.size(), 2u);
}

TEST(SparseStage, DecodeIntoCopiesWhatFits) {
    const SparseBlossomDecoder d =
        sparse_blossom_decoder_new({{0, 1}, {1, 2}, {2, 3}, {3, 4}}, std::nullopt, std::nullopt);
    EXPECT_EQ(sparse_blossom_stage_decode(d, Bytes{0, 1, 1, 0}), (Bytes{0, 0, 1, 0, 0}));
    Bytes shorter(3, 7), longer(7, 7);
    sparse_blossom_stage_decode_into(d, Bytes{0, 1, 1, 0}, shorter);
    sparse_blossom_stage_decode_into(d, Bytes{0, 1, 1, 0}, longer);
    EXPECT_EQ(shorter, (Bytes{0, 0, 1}));
    EXPECT_EQ(longer, (Bytes{0, 0, 1, 0, 0, 7, 7}));
}

// ---------------------------------------------------------------------------------------
// Radix query

TEST(SparseRadix, ListedCases) {
    const SparseBlossomDecoder d = sparse_blossom_decoder_new({{0, 1}, {1, 2}, {2, 3}}, std::nullopt, std::nullopt);
    auto q = [&](std::vector<std::uint64_t> defects, std::uint64_t k) { return k_nearest_via_radix(d, defects, k); };
    EXPECT_TRUE(q({}, 3).empty());
    EXPECT_TRUE(q({0, 2}, 0).empty());
    EXPECT_TRUE(q({1}, 3).empty());
    for (const auto& defects : {std::vector<std::uint64_t>{0, 2}, std::vector<std::uint64_t>{2, 0}}) {
        const auto r = q(defects, 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].source, 0u);
        EXPECT_EQ(r[0].target, 2u);
        EXPECT_EQ(r[0].distance, 2u);
        EXPECT_EQ(r[0].observables, 6u);
    }
    EXPECT_THROW(q({0, 9}, 2), InternalError);
}

TEST(SparseRadix, UnreachableDefectsWideMasksAndHeldDistances) {
    // Two components; qubit 65 on the path gives mask bit 1.
    SparseBlossomDecoder d = sparse_blossom_decoder_new({{65, 1}, {65, 2}, {7, 8}}, std::nullopt, std::nullopt);
    auto r = k_nearest_via_radix(d, std::vector<std::uint64_t>{0, 1, 2}, 5);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].observables, 2u);
    // Costs of 100000 per step over a long chain pass 2^32: the sum is held at 2^32 - 1, which
    // never improves on an unreached check, so the far end is not reported (a wrapped sum would
    // have reported it at a small distance).
    const CheckList long_chain = chain(50000);
    d = sparse_blossom_decoder_new(long_chain, std::nullopt, std::nullopt);
    std::fill(d.weights.begin(), d.weights.end(), 0.0);  // an owner's write: every step costs 100000
    EXPECT_TRUE(k_nearest_via_radix(d, std::vector<std::uint64_t>{0, 49999}, 1).empty());
    r = k_nearest_via_radix(d, std::vector<std::uint64_t>{0, 42000}, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].distance, 4200000000u);
}

TEST(SparseRadix, EachPairOnceAndSortedByDistance) {
    const CheckList checks = chain(12);
    const SparseBlossomDecoder d = sparse_blossom_decoder_new(checks, std::nullopt, std::nullopt);
    const std::vector<std::uint64_t> defects{0, 3, 4, 9, 11};
    const auto r = k_nearest_via_radix(d, defects, 10);
    std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_LT(r[i].source, r[i].target);
        EXPECT_TRUE(pairs.insert({r[i].source, r[i].target}).second);
        if (i > 0) {
            EXPECT_LE(r[i - 1].distance, r[i].distance);
        }
        EXPECT_GE(r[i].distance, r[i].target - r[i].source);  // never below the least path cost
    }
    EXPECT_EQ(pairs.size(), 10u);  // every pair of five defects on one chain
}

}  // namespace
}  // namespace tarvex
