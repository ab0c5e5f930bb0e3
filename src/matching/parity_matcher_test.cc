/*
 * Checks min_weight_parity_subgraph and ParityMatcher against references built without the solver:
 * a brute force over every edge subset, a pairing oracle over shortest-path distances, a
 * connectivity test of feasibility, and plain upper bounds on large grids. A Problem holds one
 * call's arguments; random_problem and grid_problem build them, valid_parity checks a result's
 * indices and degree parities, and expect_minimum also compares its weight with a reference
 * minimum. Every random test uses a fixed seed, so a failing case repeats, and stops at its first
 * failure.
 */
#include "matching/parity_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace tarvex {
namespace {

using Chosen = std::vector<std::size_t>;
// Marks an unreachable pair in the distance tables; every sum is guarded by a test against it, so
// it is never added to.
constexpr std::int64_t kInf = std::numeric_limits<std::int64_t>::max();
// Same value as kInf, but used as an edge weight in the tests that check behaviour beyond the
// exact range.
constexpr std::int64_t kMaxWeight = std::numeric_limits<std::int64_t>::max();

// One call's arguments: vertices 0 .. n-1, defects are vertices 0 .. defects-1, and virt (when
// set) is the vertex whose parity is free.
struct Problem {
    std::size_t n = 0;
    std::vector<ParityEdge> edges;
    std::optional<std::size_t> virt;
    std::size_t defects = 0;
};

// Goes through the free function, so each call gets a new solver and no state carries over from an
// earlier case.
Chosen solve(const Problem& p) { return min_weight_parity_subgraph(p.n, p.edges, p.virt, p.defects); }

// Text appended to failure messages, for example "n=2 defects=1 virtual=1 edges: 0-1:6".
std::string describe(const Problem& p) {
    std::string s = "n=" + std::to_string(p.n) + " defects=" + std::to_string(p.defects) +
                    " virtual=" + (p.virt ? std::to_string(*p.virt) : std::string("none")) + " edges:";
    for (const ParityEdge& e : p.edges) {
        s += " " + std::to_string(e.u) + "-" + std::to_string(e.v) + ":" + std::to_string(e.w);
    }
    return s;
}

/// Whether `chosen` lists distinct edge indices in ascending order and every defect meets an odd
/// number of them, every other vertex but the virtual one an even number.
::testing::AssertionResult valid_parity(const Problem& p, const Chosen& chosen) {
    // Strictly ascending indices also rule out an edge listed twice.
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        if (chosen[k] >= p.edges.size()) return ::testing::AssertionFailure() << "edge index " << chosen[k];
        if (k > 0 && chosen[k - 1] >= chosen[k]) return ::testing::AssertionFailure() << "not strictly ascending";
    }
    // Each entry is kept only as a parity bit: a chosen edge flips both endpoints, so a self-loop
    // flips its one vertex twice and leaves it unchanged.
    std::vector<unsigned> degree(p.n, 0);
    for (const std::size_t i : chosen) {
        degree[p.edges[i].u] ^= 1;
        degree[p.edges[i].v] ^= 1;
    }
    for (std::size_t v = 0; v < p.n; ++v) {
        if (p.virt && v == *p.virt) continue;
        const unsigned want = v < p.defects ? 1 : 0;
        if (degree[v] != want) return ::testing::AssertionFailure() << "vertex " << v << " has the wrong parity";
    }
    return ::testing::AssertionSuccess();
}

// Plain int64 sum with no overflow guard; it is only called where weights stay far below the int64
// range.
std::int64_t total_weight(const Problem& p, const Chosen& chosen) {
    std::int64_t w = 0;
    for (const std::size_t i : chosen) w += p.edges[i].w;
    return w;
}

/// Minimum weight of a valid edge subset, by walking every subset in Gray-code order.
std::optional<std::int64_t> brute_force_minimum(const Problem& p) {
    // Vertex sets are uint32 bitmasks, so this needs n <= 32, and it visits 2^m subsets, which the
    // callers keep to 14 edges or fewer.
    const std::size_t m = p.edges.size();
    std::uint32_t target = 0;
    for (std::size_t v = 0; v < p.defects; ++v) target |= 1u << v;
    // The virtual vertex's bit is masked out of the parity before it is compared with the target.
    const std::uint32_t free = p.virt ? 1u << *p.virt : 0u;
    std::vector<std::uint32_t> flip(m);
    // An edge's effect on the parity mask; for a self-loop the two equal bits cancel to 0, so it
    // never changes a parity.
    for (std::size_t i = 0; i < m; ++i) flip[i] = (1u << p.edges[i].u) ^ (1u << p.edges[i].v);
    std::vector<bool> in(m, false);
    std::uint32_t parity = 0;
    std::int64_t weight = 0;
    std::optional<std::int64_t> best;
    // The empty set counts only when the target is 0, that is when there are no defects.
    if ((parity & ~free) == target) best = 0;
    // Step k toggles edge countr_zero(k), so successive subsets differ by one edge and parity and
    // weight update in constant time: k=1 gives {0}, k=2 gives {0,1}, k=3 gives {1}, k=4 gives
    // {1,2}.
    for (std::uint64_t k = 1; k < (std::uint64_t{1} << m); ++k) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(k));
        in[i] = !in[i];
        parity ^= flip[i];
        weight += in[i] ? p.edges[i].w : -p.edges[i].w;
        if ((parity & ~free) == target && (!best || weight < *best)) best = weight;
    }
    return best;
}

/// Minimum weight by pairing defects over shortest-path distances (each may instead go to the
/// virtual vertex), with a subset recursion over the defects: the classical T-join identity,
/// independent of the solver's reduction.
std::optional<std::int64_t> pairing_minimum(const Problem& p) {
    const std::size_t n = p.n;
    // All-pairs distances by Floyd-Warshall; the min over parallel edges keeps the lightest, and a
    // self-loop cannot lower the zero diagonal because weights are 0 or more.
    std::vector<std::vector<std::int64_t>> d(n, std::vector<std::int64_t>(n, kInf));
    for (std::size_t v = 0; v < n; ++v) d[v][v] = 0;
    for (const ParityEdge& e : p.edges) {
        d[e.u][e.v] = std::min(d[e.u][e.v], e.w);
        d[e.v][e.u] = std::min(d[e.v][e.u], e.w);
    }
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                if (d[i][k] != kInf && d[k][j] != kInf) d[i][j] = std::min(d[i][j], d[i][k] + d[k][j]);
    const std::size_t P = p.defects;
    // f[mask] is the least cost of settling the defects in mask: its lowest defect i either goes
    // to the virtual vertex alone or pairs with a later defect j still in mask. For mask 0b101,
    // i=0 and rest=0b100, so f is the smaller of d[0][virt]+f[0b100] and d[0][2]+f[0]. With 12
    // defects the table has 4096 entries.
    std::vector<std::int64_t> f(std::size_t{1} << P, kInf);
    f[0] = 0;
    for (std::size_t mask = 1; mask < f.size(); ++mask) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(mask));
        const std::size_t rest = mask & ~(std::size_t{1} << i);
        std::int64_t best = kInf;
        if (p.virt && d[i][*p.virt] != kInf && f[rest] != kInf) best = d[i][*p.virt] + f[rest];
        for (std::size_t j = i + 1; j < P; ++j) {
            if (!(rest >> j & 1) || d[i][j] == kInf) continue;
            const std::size_t other = rest & ~(std::size_t{1} << j);
            if (f[other] != kInf) best = std::min(best, d[i][j] + f[other]);
        }
        f[mask] = best;
    }
    // With no defects the table is just f[0], so the minimum returned is 0.
    if (f.back() == kInf) return std::nullopt;
    return f.back();
}

/// Whether every connected component without the virtual vertex holds an even number of defects.
bool feasible(const Problem& p) {
    // Component labels by repeated relaxation: each pass lowers both endpoints of every edge to
    // the smaller label, and the loop ends once a pass changes nothing, leaving each vertex
    // labelled by the smallest index in its component.
    std::vector<std::size_t> comp(p.n);
    for (std::size_t v = 0; v < p.n; ++v) comp[v] = v;
    bool changed = true;
    while (changed) {
        changed = false;
        for (const ParityEdge& e : p.edges) {
            const std::size_t c = std::min(comp[e.u], comp[e.v]);
            if (comp[e.u] != c || comp[e.v] != c) {
                comp[e.u] = comp[e.v] = c;
                changed = true;
            }
        }
    }
    // odd[c] is the parity of the defect count in component c, indexed by that smallest vertex.
    std::vector<unsigned> odd(p.n, 0);
    for (std::size_t x = 0; x < p.defects; ++x) odd[comp[x]] ^= 1;
    for (std::size_t c = 0; c < p.n; ++c) {
        // An odd component can only be completed through the virtual vertex, so it must contain
        // it.
        if (odd[c] && !(p.virt && comp[*p.virt] == c)) return false;
    }
    return true;
}

/// Checks the answer against a known minimum (or none).
void expect_minimum(const Problem& p, std::optional<std::int64_t> minimum, const std::string& label) {
    const Chosen chosen = solve(p);
    // A missing minimum means no valid set exists, and the solver must then answer with an empty
    // list.
    if (!minimum) {
        EXPECT_TRUE(chosen.empty()) << label << ": answer for an infeasible problem; " << describe(p);
        return;
    }
    EXPECT_TRUE(valid_parity(p, chosen)) << label << "; " << describe(p);
    EXPECT_EQ(total_weight(p, chosen), *minimum) << label << "; " << describe(p);
}

// n is drawn from 1 .. max_n and the defects from 0 .. min(n, max_defects); about half the
// problems get a virtual vertex, always drawn from the non-defects, so the precondition holds.
Problem random_problem(std::mt19937_64& rng, std::size_t max_n, std::size_t max_defects, std::size_t max_edges,
                       const std::function<std::int64_t()>& weight) {
    Problem p;
    p.n = std::uniform_int_distribution<std::size_t>(1, max_n)(rng);
    p.defects = std::uniform_int_distribution<std::size_t>(0, std::min(p.n, max_defects))(rng);
    if (p.defects < p.n && rng() % 2 == 0) p.virt = std::uniform_int_distribution<std::size_t>(p.defects, p.n - 1)(rng);
    const std::size_t m = std::uniform_int_distribution<std::size_t>(0, max_edges)(rng);
    std::uniform_int_distribution<std::size_t> vertex(0, p.n - 1);
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t u = vertex(rng);
        std::size_t v = vertex(rng);
        // A drawn self-loop is redrawn three times in four, and the redraw may land on u again, so
        // self-loops stay possible.
        if (u == v && rng() % 4 != 0) v = vertex(rng);  // self-loops stay, but rarely
        p.edges.push_back({std::min(u, v), std::max(u, v), weight()});
    }
    return p;
}

/// Distances from `source` over the problem's edges.
std::vector<std::int64_t> distances_from(const Problem& p, std::size_t source) {
    // Dijkstra with lazy deletion: a vertex may sit in the heap several times and only the entry
    // that matches its current distance is expanded.
    std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> adj(p.n);
    for (const ParityEdge& e : p.edges) {
        adj[e.u].push_back({e.v, e.w});
        adj[e.v].push_back({e.u, e.w});
    }
    std::vector<std::int64_t> dist(p.n, kInf);
    using Entry = std::pair<std::int64_t, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    dist[source] = 0;
    heap.push({0, source});
    while (!heap.empty()) {
        const auto [d, v] = heap.top();
        heap.pop();
        // A stale entry, left from before a shorter distance was found.
        if (d != dist[v]) continue;
        for (const auto& [to, w] : adj[v]) {
            if (d + w < dist[to]) {
                dist[to] = d + w;
                heap.push({dist[to], to});
            }
        }
    }
    return dist;
}

/// A rows x cols grid with even weights from 2 to 2 * max_half; `defects` of its cells (chosen
/// at random) are numbered first, then the other cells, then (with `boundary`) a virtual vertex
/// joined to the left and right columns.
Problem grid_problem(std::size_t rows, std::size_t cols, std::size_t defects, bool boundary, std::uint64_t seed,
                     int max_half) {
    // Shuffling the labels places the lowest numbers, which are the defects, on random cells.
    std::mt19937_64 rng(seed);
    const std::size_t cells = rows * cols;
    std::vector<std::size_t> label(cells);
    for (std::size_t i = 0; i < cells; ++i) label[i] = i;
    std::shuffle(label.begin(), label.end(), rng);
    Problem p;
    p.defects = defects;
    p.n = cells + (boundary ? 1 : 0);
    if (boundary) p.virt = cells;
    std::uniform_int_distribution<int> half_weight(1, max_half);
    auto weight = [&] { return 2 * std::int64_t{half_weight(rng)}; };
    auto cell = [&](std::size_t r, std::size_t c) { return label[r * cols + c]; };
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            if (c + 1 < cols) p.edges.push_back({cell(r, c), cell(r, c + 1), weight()});
            if (r + 1 < rows) p.edges.push_back({cell(r, c), cell(r + 1, c), weight()});
            // Boundary edges join the left and right columns to the virtual vertex; with one
            // column a cell is both, yet gets a single edge because the two tests share one
            // condition.
            if (boundary && (c == 0 || c + 1 == cols)) p.edges.push_back({cell(r, c), cells, weight()});
        }
    }
    return p;
}

/// One hand-worked problem: its minimum (none when infeasible) and, when the minimum is reached
/// by one edge set only, that set.
void check_hand_case(const char* name, const Problem& p, std::optional<std::int64_t> minimum,
                     std::optional<Chosen> exact) {
    // With several minimal sets only the weight is checked, since which one is reached first is
    // the solver's own choice.
    expect_minimum(p, minimum, name);
    if (exact) {
        EXPECT_EQ(solve(p), *exact) << name;
    }
}

TEST(ParitySubgraph, HandCases) {
    // Pairing 0-1 and 2-3 costs 2+2=4, lighter than any set using the middle edge.
    check_hand_case("path of four defects", {4, {{0, 1, 2}, {1, 2, 2}, {2, 3, 2}}, std::nullopt, 4}, 4, Chosen{0, 2});
    // Every vertex is a defect, so the centre must meet an odd number of edges: all three,
    // 2+4+6=12.
    check_hand_case("star of four defects, pairing two leaves through the center",
                    {4, {{0, 1, 2}, {0, 2, 4}, {0, 3, 6}}, std::nullopt, 4}, 12, Chosen{0, 1, 2});
    // The seven edges form a tree in which vertices 0, 1 and 2 each meet three edges and the
    // leaves one, so the whole tree, 7*2=14, is the answer.
    check_hand_case("comb whose defects of degree three join walks through one another",
                    {8, {{0, 1, 2}, {1, 2, 2}, {0, 3, 2}, {1, 4, 2}, {2, 5, 2}, {0, 6, 2}, {2, 7, 2}}, std::nullopt, 8},
                    14, Chosen{0, 1, 2, 3, 4, 5, 6});
    check_hand_case("lone defect with the virtual vertex", {2, {{0, 1, 6}}, 1, 1}, 6, Chosen{0});
    check_hand_case("lone defect without a virtual vertex", {2, {{0, 1, 6}}, std::nullopt, 1}, std::nullopt,
                    std::nullopt);
    // The virtual vertex 2 is isolated, so the component {0,1} still holds one defect.
    check_hand_case("lone defect whose virtual vertex is elsewhere", {3, {{0, 1, 6}}, 2, 1}, std::nullopt,
                    std::nullopt);
    check_hand_case("three defects without a virtual vertex", {3, {{0, 1, 2}, {1, 2, 2}}, std::nullopt, 3},
                    std::nullopt, std::nullopt);
    // Component {0,1} holds two defects but {2,3} holds one, and there is no virtual vertex.
    check_hand_case("odd component beside an even one", {4, {{0, 1, 2}, {2, 3, 2}}, std::nullopt, 3}, std::nullopt,
                    std::nullopt);
    // No defects gives the empty set even though the virtual vertex is present.
    check_hand_case("no defects", {3, {{0, 1, 2}, {1, 2, 2}}, 2, 0}, 0, Chosen{});
    // Vertex 2 is neither defect nor virtual, so meeting two edges keeps it even: 2+2=4 beats the
    // direct 10.
    check_hand_case("pass-through vertex beats the direct edge",
                    {3, {{0, 1, 10}, {0, 2, 2}, {1, 2, 2}}, std::nullopt, 2}, 4, Chosen{1, 2});
    // The same edges with vertex 2 virtual: each defect goes to the boundary alone, 2+2=4.
    check_hand_case("both to the boundary beats the pair", {3, {{0, 1, 10}, {0, 2, 2}, {1, 2, 2}}, 2, 2}, 4,
                    Chosen{1, 2});
    check_hand_case("pair beats the boundary", {3, {{0, 1, 2}, {0, 2, 4}, {1, 2, 4}}, 2, 2}, 2, Chosen{0});
    // Defect 1 meets three edges, pairing with 0 and 2 while also reaching the virtual vertex 3:
    // 2+2+2=6.
    check_hand_case("boundary reached through another defect", {4, {{0, 1, 2}, {1, 2, 2}, {1, 3, 2}}, 3, 3}, 6,
                    Chosen{0, 1, 2});
    check_hand_case("lighter of two parallel edges", {2, {{0, 1, 6}, {0, 1, 2}, {0, 1, 4}}, std::nullopt, 2}, 2,
                    Chosen{1});
    check_hand_case("self-loops are never chosen", {2, {{0, 0, 0}, {0, 1, 4}, {1, 1, 0}}, std::nullopt, 2}, 4,
                    Chosen{1});
    // The walk 0-2-3-1 costs 0 and passes through two non-defects, each meeting two edges.
    check_hand_case("zero-weight detour", {4, {{0, 1, 4}, {0, 2, 0}, {2, 3, 0}, {3, 1, 0}}, std::nullopt, 2}, 0,
                    Chosen{1, 2, 3});
    // Two sets reach 6: pairing 0-1 and sending 2 through 3 to the boundary, or pairing 0-2 and
    // sending 1 the same way, so no exact set is given.
    check_hand_case("defect walled in by other defects still reaches the boundary",
                    {5, {{0, 1, 2}, {0, 2, 2}, {1, 3, 2}, {2, 3, 2}, {3, 4, 2}}, 4, 3}, 6, std::nullopt);
}

// At most 14 edges, so the brute force checks at most 16384 subsets per case.
TEST(ParitySubgraph, MatchesBruteForceOnSmallGraphs) {
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int> half_weight(0, 8);
    for (int t = 0; t < 4000; ++t) {
        const Problem p = random_problem(rng, 9, 9, 14, [&] { return std::int64_t{2} * half_weight(rng); });
        const std::optional<std::int64_t> minimum = brute_force_minimum(p);
        expect_minimum(p, minimum, "case " + std::to_string(t));
        if (::testing::Test::HasFailure()) return;
    }
}

// Odd weights and zero weights, which the even-weight tests never produce.
TEST(ParitySubgraph, MatchesBruteForceWithOddAndZeroWeights) {
    std::mt19937_64 rng(77);
    std::uniform_int_distribution<std::int64_t> weight(0, 3);
    for (int t = 0; t < 1500; ++t) {
        const Problem p = random_problem(rng, 8, 8, 12, [&] { return weight(rng); });
        expect_minimum(p, brute_force_minimum(p), "case " + std::to_string(t));
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ParitySubgraph, ExactWithLargeWeightsBelowTheBound) {
    // The total stays below 2^48, inside the documented exact range for any defect count here.
    std::mt19937_64 rng(4242);
    // With at most 9 defects the bound 2^56 / 20 is above 2^50, so kParityPathWeightCap is the one
    // that binds, and 12 edges of at most 2^44 each stay below it.
    std::uniform_int_distribution<std::int64_t> half_weight(std::int64_t{1} << 38, std::int64_t{1} << 43);
    for (int t = 0; t < 800; ++t) {
        const Problem p = random_problem(rng, 9, 9, 12, [&] { return 2 * half_weight(rng); });
        expect_minimum(p, brute_force_minimum(p), "case " + std::to_string(t));
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ParitySubgraph, MatchesPairingOracleOnMediumGraphs) {
    std::mt19937_64 rng(99);
    for (int t = 0; t < 400; ++t) {
        Problem p;
        p.n = std::uniform_int_distribution<std::size_t>(6, 30)(rng);
        p.defects = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(p.n - 1, 12))(rng);
        // The virtual vertex is always the last vertex, which is never a defect because defects
        // are drawn up to n-1.
        if (rng() % 2 == 0) p.virt = p.n - 1;
        const std::size_t m = std::uniform_int_distribution<std::size_t>(p.n / 2, 3 * p.n)(rng);
        std::uniform_int_distribution<std::size_t> vertex(0, p.n - 1);
        std::uniform_int_distribution<int> half_weight(0, 20);
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t u = vertex(rng);
            const std::size_t v = vertex(rng);
            // Self-loops are skipped here, so every edge joins two distinct vertices.
            if (u == v) continue;
            p.edges.push_back({std::min(u, v), std::max(u, v), 2 * std::int64_t{half_weight(rng)}});
        }
        expect_minimum(p, pairing_minimum(p), "case " + std::to_string(t));
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ParitySubgraph, MatchesPairingOracleOnSmallGrids) {
    // Grids whose shortest paths bend around defects, with and without a boundary on two sides.
    std::mt19937_64 rng(2718);
    for (int t = 0; t < 300; ++t) {
        const std::size_t rows = std::uniform_int_distribution<std::size_t>(2, 6)(rng);
        const std::size_t cols = std::uniform_int_distribution<std::size_t>(2, 6)(rng);
        const std::size_t cells = rows * cols;
        const std::size_t defects =
            std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(cells, 12))(rng);
        // Each grid takes its seed and its weight range, 2 to at most 20, from the outer
        // generator.
        const Problem p = grid_problem(rows, cols, defects, rng() % 2 == 0, rng(), 1 + rng() % 10);
        expect_minimum(p, pairing_minimum(p), "case " + std::to_string(t));
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ParitySubgraph, DefectOnlyGraphsNeedWalksThroughDefects) {
    // Every vertex a defect, as the blossom decoder builds them: sparse candidate pairs whose
    // answer often gives a defect three edges.
    std::mt19937_64 rng(5150);
    for (int t = 0; t < 400; ++t) {
        Problem p;
        p.defects = std::uniform_int_distribution<std::size_t>(2, 12)(rng);
        const bool boundary = rng() % 2 == 0;
        p.n = p.defects + (boundary ? 1 : 0);
        if (boundary) p.virt = p.defects;
        std::uniform_int_distribution<std::size_t> vertex(0, p.n - 1);
        std::uniform_int_distribution<int> half_weight(1, 12);
        const std::size_t m = std::uniform_int_distribution<std::size_t>(p.n, 2 * p.n)(rng);
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t u = vertex(rng);
            const std::size_t v = vertex(rng);
            // Pairs may repeat, giving parallel edges, and a defect may end up with no edges,
            // which the oracle then reports as infeasible.
            if (u != v) p.edges.push_back({std::min(u, v), std::max(u, v), 2 * std::int64_t{half_weight(rng)}});
        }
        expect_minimum(p, pairing_minimum(p), "case " + std::to_string(t));
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ParitySubgraph, DecoderProblemsTakeTheDirectRouteWhenItsDualsProveIt) {
    // Every vertex odd (the virtual vertex only with an odd number of defects), as the blossom
    // decoder builds them: nearest neighbours on a line, where a perfect matching over the edges
    // is proved least by its duals, and stars, where the least answer gives the centre three
    // edges and the duals refuse. One solver for all, so no call depends on the one before.
    std::mt19937_64 rng(1618);
    ParityMatcher solver;
    std::vector<std::size_t> chosen;
    int direct = 0, by_walks = 0;
    for (int t = 0; t < 600; ++t) {
        Problem p;
        p.defects = std::uniform_int_distribution<std::size_t>(2, 13)(rng);
        // A virtual vertex only with an odd defect count keeps the number of odd vertices, defects
        // plus virtual, even.
        const bool boundary = p.defects % 2 == 1;
        p.n = p.defects + (boundary ? 1 : 0);
        if (boundary) p.virt = p.defects;
        std::vector<std::int64_t> at(p.defects);
        for (std::int64_t& x : at) x = std::uniform_int_distribution<std::int64_t>(0, 40)(rng);
        const bool star = t % 4 == 3;
        for (std::size_t a = 0; a < p.defects; ++a) {
            if (star) {
                // A star gets no boundary edges, so with an odd defect count the virtual vertex is
                // isolated and the problem has no answer; with an even count the centre meets an
                // odd number of edges.
                if (a > 0) p.edges.push_back({0, a, 2 * (1 + std::abs(at[a] - at[0]) % 5)});
                continue;
            }
            for (std::size_t b = a + 1; b < p.defects; ++b) {
                if (std::abs(at[a] - at[b]) <= 6) p.edges.push_back({a, b, 2 * std::abs(at[a] - at[b])});
            }
            // The boundary edge costs twice the distance to the nearer end of the range 0 .. 40.
            if (boundary) p.edges.push_back({a, p.defects, 2 * std::min(at[a], 40 - at[a])});
        }
        const std::optional<std::int64_t> minimum = pairing_minimum(p);
        // The same solver and the same output vector serve every case, so tables left by one call
        // are exercised by the next.
        solver.solve(p.n, p.edges, p.virt, p.defects, chosen);
        (solver.matched_directly() ? direct : by_walks) += 1;
        if (!minimum) {
            EXPECT_TRUE(chosen.empty()) << "case " << t << "; " << describe(p);
        } else {
            EXPECT_TRUE(valid_parity(p, chosen)) << "case " << t << "; " << describe(p);
            EXPECT_EQ(total_weight(p, chosen), *minimum) << "case " << t << "; " << describe(p);
        }
        // Compares the reused solver's answer with a new solver's, edge for edge.
        EXPECT_EQ(chosen, solve(p)) << "a reused solver answers as a new one; case " << t;
        if (::testing::Test::HasFailure()) return;
    }
    // Both routes must be taken at least once, or the test would not cover the direct route.
    EXPECT_GT(direct, 0);
    EXPECT_GT(by_walks, 0);
}

TEST(ParitySubgraph, HugeWeightsGiveValidParity) {
    std::mt19937_64 rng(31337);
    // Includes the cap itself, a value just below it and an odd value just below the int64
    // maximum, beside 0 and 2.
    const std::vector<std::int64_t> heavy = {
        kMaxWeight, kMaxWeight - 1, std::int64_t{1} << 62, std::int64_t{1} << 50, (std::int64_t{1} << 50) - 2, 0, 2};
    std::uniform_int_distribution<std::size_t> pick(0, heavy.size() - 1);
    for (int t = 0; t < 1500; ++t) {
        const Problem p = random_problem(rng, 12, 12, 24, [&] { return heavy[pick(rng)]; });
        const Chosen chosen = solve(p);
        // The weight is not checked here, only validity, because these inputs are outside the
        // exact range.
        if (feasible(p)) {
            EXPECT_TRUE(valid_parity(p, chosen)) << "case " << t << "; " << describe(p);
        } else {
            EXPECT_TRUE(chosen.empty()) << "case " << t << "; " << describe(p);
        }
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(ParitySubgraph, HugeWeightsOnAChainOfDefects) {
    // Every path sum overflows int64 many times over without saturation.
    Problem p;
    p.defects = 64;
    p.n = 65;
    p.virt = 64;
    for (std::size_t v = 0; v + 1 < 64; ++v) p.edges.push_back({v, v + 1, kMaxWeight});
    // With the virtual vertex both ends of the chain can reach it; without it the 64 defects are
    // even and the chain is connected, so both problems are feasible.
    p.edges.push_back({0, 64, kMaxWeight});
    p.edges.push_back({63, 64, kMaxWeight});
    EXPECT_TRUE(valid_parity(p, solve(p)));
    p.virt.reset();
    EXPECT_TRUE(valid_parity(p, solve(p)));
}

TEST(ParitySubgraph, HugeWeightsOnLargerProblems) {
    // Matching weights at the scaling bound on a few hundred nodes, where the solver's integer
    // duals grow largest.
    std::mt19937_64 rng(65537);
    const std::vector<std::int64_t> heavy = {kMaxWeight, std::int64_t{1} << 49, std::int64_t{1} << 40, 2, 0};
    std::uniform_int_distribution<std::size_t> pick(0, heavy.size() - 1);
    for (int t = 0; t < 6; ++t) {
        Problem p;
        p.defects = 150 + static_cast<std::size_t>(t);
        const bool boundary = t % 2 == 0;
        // 150 to 155 defects, 20 other vertices, plus a virtual vertex in every other case.
        p.n = p.defects + 20 + (boundary ? 1 : 0);
        if (boundary) p.virt = p.n - 1;
        std::uniform_int_distribution<std::size_t> vertex(0, p.n - 1);
        for (std::size_t i = 0; i < 6 * p.n; ++i) {
            const std::size_t u = vertex(rng);
            const std::size_t v = vertex(rng);
            if (u != v) p.edges.push_back({std::min(u, v), std::max(u, v), heavy[pick(rng)]});
        }
        const Chosen chosen = solve(p);
        if (feasible(p)) {
            EXPECT_TRUE(valid_parity(p, chosen)) << "case " << t;
        } else {
            EXPECT_TRUE(chosen.empty()) << "case " << t;
        }
    }
}

TEST(ParitySubgraph, IsDeterministic) {
    std::mt19937_64 rng(8);
    std::uniform_int_distribution<int> half_weight(0, 2);
    for (int t = 0; t < 200; ++t) {
        const Problem p = random_problem(rng, 16, 16, 40, [&] { return std::int64_t{2} * half_weight(rng); });
        // Two calls with new solvers on equal input must give equal lists.
        EXPECT_EQ(solve(p), solve(p)) << describe(p);
    }
}

TEST(ParitySubgraph, RejectsBrokenPreconditions) {
    struct Broken {
        const char* name;
        Problem problem;
    };
    const std::vector<Broken> cases = {
        {"endpoint out of range", {2, {{0, 2, 2}}, std::nullopt, 2}},
        {"negative weight", {2, {{0, 1, -2}}, std::nullopt, 2}},
        {"virtual vertex is a defect", {3, {{0, 1, 2}}, 1, 2}},
        {"virtual vertex out of range", {3, {{0, 1, 2}}, 3, 2}},
        {"more defects than vertices", {2, {{0, 1, 2}}, std::nullopt, 3}},
    };
    // Each case breaks exactly one precondition, and each must throw rather than return a result.
    for (const Broken& c : cases) EXPECT_THROW(solve(c.problem), InternalError) << c.name;
}

TEST(ParitySubgraph, ThreeHundredDefectsOnAGridWithBoundary) {
    // 1600 cells with 300 defects, past the 40-defect limit of the brute-force and pairing checks,
    // so only upper bounds are used.
    const Problem p = grid_problem(40, 40, 300, true, 1234, 20);
    const Chosen chosen = solve(p);
    ASSERT_TRUE(valid_parity(p, chosen));
    // Sending every defect to the boundary on its own is one valid answer; the minimum is no heavier.
    const std::vector<std::int64_t> to_boundary = distances_from(p, *p.virt);
    std::int64_t all_to_boundary = 0;
    // Each defect's distance to the virtual vertex, summed over all 300.
    for (std::size_t x = 0; x < p.defects; ++x) all_to_boundary += to_boundary[x];
    EXPECT_LE(total_weight(p, chosen), all_to_boundary);
}

TEST(ParitySubgraph, ThreeHundredDefectsOnAGridWithoutBoundary) {
    const Problem p = grid_problem(40, 40, 300, false, 4321, 20);
    const Chosen chosen = solve(p);
    ASSERT_TRUE(valid_parity(p, chosen));
    // Pairing defects 2k and 2k+1 along shortest paths is one valid answer's upper bound.
    std::int64_t paired = 0;
    // 300 is even, so the pairs 0-1, 2-3, ... cover every defect; one Dijkstra run per pair.
    for (std::size_t x = 0; x < p.defects; x += 2) paired += distances_from(p, x)[x + 1];
    EXPECT_LE(total_weight(p, chosen), paired);
}

}  // namespace
}  // namespace tarvex
