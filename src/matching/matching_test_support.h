// Helpers that the matching decoders' unit tests share: the weight of a correction, the least
// weight of any correction found without the decoders, planar grids and weights as users give
// them, and the fixture of weights far below one that every way weights enter is tested on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/check_list.h"
#include "core/check_list_test_support.h"
#include "core/types.h"
#include "matching/mwpm.h"

namespace tarvex::test_support {

/// The weight of a correction: the sum of the weights of its flipped qubits.
inline double correction_weight(const std::vector<Byte>& c, const std::vector<double>& w) {
    double total = 0;
    for (std::size_t q = 0; q < c.size(); ++q) total += c[q] ? w[q] : 0.0;
    return total;
}

/// The least weight of any correction of `syndrome` on a code whose every qubit lies in one or
/// two checks, found without the decoder: shortest paths between every two defects and from each
/// to the boundary (Dijkstra over the checks and a boundary node), then the exact matcher on the
/// complete graph of the defects (and a boundary vertex for an odd count), whose least perfect
/// matching is the least correction.
inline double least_correction_weight(const CheckList& checks, std::size_t n_qubits, const std::vector<double>& w,
                                      const std::vector<Byte>& syndrome) {
    const std::size_t n = checks.size(), boundary = n;
    std::vector<std::vector<Index>> of_qubit(n_qubits);
    for (std::size_t c = 0; c < n; ++c)
        for (const Index q : checks[c]) of_qubit[q].push_back(static_cast<Index>(c));
    std::vector<std::vector<std::pair<std::size_t, double>>> adj(n + 1);
    for (std::size_t q = 0; q < n_qubits; ++q) {
        const auto& cs = of_qubit[q];
        const std::size_t a = cs[0], b = cs.size() == 2 ? cs[1] : boundary;
        adj[a].emplace_back(b, w[q]);
        adj[b].emplace_back(a, w[q]);
    }
    auto distances = [&](std::size_t source) {
        std::vector<double> dist(n + 1, std::numeric_limits<double>::infinity());
        using Item = std::pair<double, std::size_t>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
        dist[source] = 0;
        heap.emplace(0.0, source);
        while (!heap.empty()) {
            const auto [d, v] = heap.top();
            heap.pop();
            if (d > dist[v]) continue;
            for (const auto& [x, wx] : adj[v]) {
                if (d + wx < dist[x]) heap.emplace(dist[x] = d + wx, x);
            }
        }
        return dist;
    };
    std::vector<std::size_t> defects;
    for (std::size_t c = 0; c < n; ++c)
        if (syndrome[c] == 1) defects.push_back(c);
    const std::size_t P = defects.size();
    std::vector<std::vector<double>> cost(P + 1, std::vector<double>(P + 1, std::numeric_limits<double>::infinity()));
    for (std::size_t l = 0; l < P; ++l) {
        const std::vector<double> dist = distances(defects[l]);
        for (std::size_t x = 0; x < P; ++x) cost[l][x] = dist[defects[x]];
        cost[l][P] = cost[P][l] = dist[boundary];
    }
    const std::size_t n_v = P % 2 == 1 ? P + 1 : P;
    std::vector<MatchingEdge> edges;
    for (std::size_t u = 0; u < n_v; ++u)
        for (std::size_t v = u + 1; v < n_v; ++v) edges.push_back({u, v, std::llround(cost[u][v] * 1048576.0)});
    // Every pair has an edge, so the matcher's answer is a perfect matching of least cost.
    const std::vector<std::size_t> mate = min_weight_perfect_matching(n_v, edges);
    double total = 0;
    for (std::size_t u = 0; u < n_v; ++u) {
        if (mate[u] == kUnmatched) return std::numeric_limits<double>::infinity();
        if (mate[u] > u) total += cost[u][mate[u]];
    }
    return total;
}

/// Renames the qubits of `rows` by a random permutation, so that no decode leans on their order;
/// returns the number of qubits (one past the largest id).
inline std::size_t shuffle_qubit_ids(std::vector<std::vector<Index>>& rows, std::mt19937_64& rng) {
    std::size_t n_qubits = 0;
    for (const auto& row : rows)
        for (const Index q : row) n_qubits = std::max<std::size_t>(n_qubits, q + 1);
    std::vector<Index> id(n_qubits);
    std::iota(id.begin(), id.end(), Index{0});
    std::shuffle(id.begin(), id.end(), rng);
    for (auto& row : rows)
        for (Index& x : row) x = id[x];
    return n_qubits;
}

/// A planar grid of L × L checks as users write it: a qubit between every two neighbouring
/// checks, one on the left and on the right of every row (the boundary), the qubit ids shuffled.
inline CheckList shuffled_grid(std::size_t L, std::mt19937_64& rng, std::size_t& n_qubits) {
    std::vector<std::vector<Index>> rows(L * L);
    Index q = 0;
    for (std::size_t r = 0; r < L; ++r) {
        for (std::size_t c = 0; c <= L; ++c, ++q) {
            if (c > 0) rows[r * L + c - 1].push_back(q);
            if (c < L) rows[r * L + c].push_back(q);
        }
    }
    for (std::size_t r = 0; r + 1 < L; ++r) {
        for (std::size_t c = 0; c < L; ++c, ++q) {
            rows[r * L + c].push_back(q);
            rows[(r + 1) * L + c].push_back(q);
        }
    }
    n_qubits = shuffle_qubit_ids(rows, rng);
    return CheckList::from_nested(rows);
}

/// A weight of one of the kinds users give: 0 one decimal in 0.1-10, 1 whole in 1-10, 2 the
/// log-likelihood ratio of a rate in 0.1-5 %, 3 spread over e^-4 to e^4.
inline double random_weight(int kind, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (kind == 0) return static_cast<double>(1 + rng() % 100) / 10.0;
    if (kind == 1) return static_cast<double>(1 + rng() % 10);
    if (kind == 2) {
        const double p = 0.001 + 0.049 * unit(rng);
        return std::log((1 - p) / p);
    }
    return std::exp(-4.0 + 8.0 * unit(rng));
}

/// Weights far below one, as the matching decoders take them: a 13 × 13 planar grid (qubit ids
/// shuffled), log-likelihood weights of rates 0.1-5 % (2.9-6.9) to be multiplied by a scale,
/// syndromes of 2 to 30 flipped qubits (up to about 60 defects), and the least weight of a
/// correction of each at the unscaled weights.
struct LightWeightGrid {
    CheckList checks;
    std::size_t n_qubits = 0;
    std::vector<double> weights;
    std::vector<std::vector<Byte>> syndromes;
    std::vector<double> least;
    double heaviest = 0;
    double lightest = 0;

    /// heaviest, lightest and the least weight of each syndrome, from the checks, weights and
    /// syndromes.
    void find_least() {
        heaviest = *std::max_element(weights.begin(), weights.end());
        lightest = *std::min_element(weights.begin(), weights.end());
        least.clear();
        for (const std::vector<Byte>& s : syndromes)
            least.push_back(least_correction_weight(checks, n_qubits, weights, s));
    }

    /// The weights times `scale`.
    std::vector<double> scaled(double scale) const {
        std::vector<double> out(weights);
        for (double& w : out) w *= scale;
        return out;
    }

    /// An answer `c` to syndrome `shot` decoded at the weights times some scale reproduces the
    /// syndrome and weighs (at the unscaled weights, to which the scaled ones are proportional)
    /// no more than the least by half a step per qubit that either flips, the step being at most
    /// 1/65536 of the heaviest weight at any scale: the least weight holds to the same share of
    /// the weights however small they are. The least correction flips at most least / lightest
    /// qubits.
    void expect_least(std::size_t shot, const std::vector<Byte>& c, const std::string& what) const {
        ASSERT_EQ(parity(checks, c), syndromes[shot]) << what;
        const double got = correction_weight(c, weights);
        const double flips = static_cast<double>(std::count(c.begin(), c.end(), Byte{1})) + least[shot] / lightest;
        EXPECT_GE(got, least[shot] * (1 - 1e-12)) << what;
        EXPECT_LE(got, least[shot] * (1 + 1e-9) + flips * heaviest / 131072.0) << what;
    }
};

/// The scales the light-weight tests decode at: 1e-310 makes every weight subnormal.
inline const std::vector<double> kLightScales = {1e-3, 1e-5, 1e-7, 1e-300, 1e-310};

/// "scale 1e-05" and the like, for the tests' messages.
inline std::string scale_text(double scale) {
    char text[32];
    std::snprintf(text, sizeof text, "scale %g", scale);
    return text;
}

/// The fixture with its fixed seed: 40 syndromes.
inline LightWeightGrid light_weight_grid() {
    std::mt19937_64 rng(1300);
    LightWeightGrid g;
    g.checks = shuffled_grid(13, rng, g.n_qubits);
    g.weights.resize(g.n_qubits);
    for (double& w : g.weights) w = random_weight(2, rng);
    for (std::size_t shot = 0; shot < 40; ++shot) {
        std::vector<Byte> e(g.n_qubits, 0);
        for (std::size_t f = 0; f < 2 + shot % 29; ++f) e[rng() % g.n_qubits] = 1;
        g.syndromes.push_back(parity(g.checks, e));
    }
    g.find_least();
    return g;
}

}  // namespace tarvex::test_support
