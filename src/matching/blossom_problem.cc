#include "matching/blossom_problem.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/cancellation.h"
#include "core/errors.h"
#include "core/matching_weight.h"
#include "core/pool.h"
#include "matching/intra_pool.h"

namespace tarvex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

/// Below this many defects the searches of one decode run one after the other on the calling
/// thread even where they may run in parallel: each is a few microseconds, less than handing
/// them to a pool and waiting for them.
constexpr std::size_t kParallelMinDefects = 24;

/// Whether the searches of a decode with P defects run on a pool: where the decoder allows it,
/// with enough of them to pay for the hand-off, and a pool of more than one thread.
bool parallel_searches(const BlossomDecoder& d, std::size_t P) {
    if (!(P > kOwnMatcherMaxDefects || (P >= 4 && d.intra_par)) || P < kParallelMinDefects) return false;
    return d.intra_pool ? d.intra_pool->size() > 1 && !d.intra_pool->on_worker_thread() : pool_concurrency() > 1;
}

/// The number of set bits, without the library call that std::popcount becomes on the baseline
/// x86-64 target (no POPCNT instruction).
std::size_t bit_count(std::uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

/// Sorts matching edges by (u, v, w) and keeps the first, lightest, edge of each pair. Edges made
/// in that order already, one per pair, are left as they are. Long lists over n_vertices vertices
/// are sorted by counting (`spread` and `starts` are the room for it).
void sort_edges(std::vector<MatchingEdge>& edges, std::size_t n_vertices, std::vector<MatchingEdge>& spread,
                std::vector<std::uint32_t>& starts) {
    auto before = [](const MatchingEdge& a, const MatchingEdge& c) { return a.u < c.u || (a.u == c.u && a.v < c.v); };
    if (std::adjacent_find(edges.begin(), edges.end(), [&](const MatchingEdge& a, const MatchingEdge& c) {
            return !before(a, c);
        }) == edges.end()) {
        return;
    }
    auto same_pair = [](const MatchingEdge& a, const MatchingEdge& c) { return a.u == c.u && a.v == c.v; };
    if (edges.size() <= 4 * n_vertices) {
        std::sort(edges.begin(), edges.end(), [](const MatchingEdge& a, const MatchingEdge& c) {
            if (a.u != c.u) return a.u < c.u;
            if (a.v != c.v) return a.v < c.v;
            return a.w < c.w;
        });
        edges.erase(std::unique(edges.begin(), edges.end(), same_pair), edges.end());
        return;
    }
    // Two stable counting passes: by v into `spread`, then by u back into `edges`.
    auto pass = [&](const std::vector<MatchingEdge>& from, std::vector<MatchingEdge>& to, auto key) {
        starts.assign(n_vertices + 1, 0);
        for (const MatchingEdge& e : from) ++starts[key(e) + 1];
        for (std::size_t x = 0; x < n_vertices; ++x) starts[x + 1] += starts[x];
        to.resize(from.size());
        for (const MatchingEdge& e : from) to[starts[key(e)]++] = e;
    };
    pass(edges, spread, [](const MatchingEdge& e) { return e.v; });
    pass(spread, edges, [](const MatchingEdge& e) { return e.u; });
    // Equal pairs are now side by side; the first of a run keeps the least weight.
    std::size_t out = 0;
    for (const MatchingEdge& e : edges) {
        if (out > 0 && same_pair(edges[out - 1], e)) {
            edges[out - 1].w = std::min(edges[out - 1].w, e.w);
            continue;
        }
        edges[out++] = e;
    }
    edges.resize(out);
}

/// The distances of the defects to the boundary (+inf without one); whether the boundary term is
/// in use (some defect reaches the boundary).
bool boundary_distances(const BlossomDecoder& d, const MatchingGraph& g, BlossomScratch& s) {
    const BoundaryTree& tree = g.boundary_tree;
    if (tree.distance.size() != d.n_checks + 1) throw InternalError("matching graph without its boundary distances");
    const std::size_t P = s.defects.size();
    s.b.assign(P, kInf);
    s.boundary_weight.assign(P, kNoPath);
    bool boundary_term = false;
    if (d.has_boundary) {
        for (std::size_t l = 0; l < P; ++l) {
            s.b[l] = tree.distance[s.defects[l]];
            if (std::isfinite(s.b[l])) {
                boundary_term = true;
                s.boundary_weight[l] = detail::matching_weight(s.b[l]);
            }
        }
    }
    return boundary_term;
}

/// Appends the matching edges of a problem: a pair of defects at `distance` (at most the sum of
/// their boundary distances when the boundary term is in use), and a defect's boundary edge when
/// the problem has a boundary vertex and the defect reaches it.
struct EdgeMaker {
    std::vector<MatchingEdge>& edges;
    const std::vector<double>& b;
    const bool boundary_term;

    void pair(std::size_t l, std::size_t x, double distance) {
        double w = distance;
        if (boundary_term && std::isfinite(b[l]) && std::isfinite(b[x])) {
            const double sum = b[l] + b[x];
            const double m = distance < sum ? distance : sum;
            w = std::isnan(m) ? distance : m;
        }
        edges.push_back({std::min(l, x), std::max(l, x), detail::matching_weight(w)});
    }
    void boundary(std::size_t l) {
        const std::size_t P = b.size();
        if (boundary_term && P % 2 == 1 && std::isfinite(b[l])) edges.push_back({l, P, detail::matching_weight(b[l])});
    }
};

/// The edges read from the hop table instead of searched: what each search would meet, every
/// defect it can reach when k is at least P - 1, else the k it takes first (s.reach).
void edges_from_hop_table(const MatchingGraph& g, std::size_t k, bool boundary_term, BlossomScratch& s) {
    const std::vector<std::uint32_t>& defects = s.defects;
    EdgeMaker make{s.edges, s.b, boundary_term};
    const std::size_t P = defects.size();
    const HopTable& table = *g.hops;
    bool all = true;
    // The table's entries between the defects, read once: P × P, row l for defect l.
    std::vector<std::uint32_t>& pair = s.pair_entries;
    pair.resize(P * P);
    // The hop count of the defect at each place of the current search's order (set for the
    // places of the defects it can reach, read only there).
    std::vector<std::uint16_t>& at_place = s.hops_at_place;
    if (at_place.size() < table.n) at_place.resize(table.n);
    for (std::size_t l = 0; l < P; ++l) {
        for (std::size_t x = 0; x < P; ++x) pair[l * P + x] = table.at(defects[l], defects[x]);
    }
    for (std::size_t l = 0; l < P; ++l) {
        s.reach[l] = kMeetsAll;
        if (k + 1 >= P) continue;
        // The k-th lowest place among the defects it can reach (places are distinct and below
        // the node count): mark the places in a bit set, then count the marks in order.
        std::vector<std::uint64_t>& marks = s.near;
        marks.assign((table.n + 63) / 64, 0);
        std::size_t reachable = 0;
        for (std::size_t x = 0; x < P; ++x) {
            const std::uint32_t e = pair[l * P + x];
            if (x == l || e == HopTable::kFar) continue;
            const std::uint32_t place = e >> 16;
            marks[place / 64] |= std::uint64_t{1} << (place % 64);
            at_place[place] = static_cast<std::uint16_t>(HopTable::hops(e));
            ++reachable;
        }
        if (reachable <= k) continue;
        std::size_t left = k, word = 0;
        while (bit_count(marks[word]) < left) left -= bit_count(marks[word++]);
        std::uint64_t bits = marks[word];
        for (std::size_t i = 1; i < left; ++i) bits &= bits - 1;  // drop the lower marks
        const auto kth = static_cast<std::uint32_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
        s.reach[l] = (kth << 16) | 0xFFFF;
        // A defect it does not meet has a later place, so it lies at least as far as the last
        // one it meets (places follow hop counts).
        s.reach_weight[l] = detail::matching_weight(static_cast<double>(at_place[kth]));
        all = false;
    }
    for (std::size_t l = 0; l < P; ++l) {
        if (g.mirrored) {
            // Hop counts are the same both ways: one edge per pair that either search meets,
            // made in sorted order.
            for (std::size_t x = l + 1; x < P; ++x) {
                const std::uint32_t e = pair[l * P + x];
                if (e == HopTable::kFar) continue;
                if (all || e <= s.reach[l] || pair[x * P + l] <= s.reach[x]) {
                    make.pair(l, x, HopTable::hops(e));
                }
            }
        } else {
            for (std::size_t x = 0; x < P; ++x) {
                const std::uint32_t e = pair[l * P + x];
                if (e != HopTable::kFar && x != l && e <= s.reach[l]) make.pair(l, x, HopTable::hops(e));
            }
        }
        make.boundary(l);
    }
}

/// One search from every defect (in s.finds), one after the other or on a pool. Over hop counts
/// with `later_only`, a search that may meet every other defect looks for the later ones only.
void search_defects(const BlossomDecoder& d, const MatchingGraph& g, std::size_t k, bool later_only, bool boundary_term,
                    BlossomScratch& s) {
    const std::vector<std::uint32_t>& defects = s.defects;
    const std::size_t P = defects.size();
    if (s.finds.size() < P) s.finds.resize(P);
    const GraphRows rows = blossom_search_rows(g, s);
    const DefectMarks<std::uint32_t> marks(s.defect_of, defects, rows.n_nodes());
    const std::span<const std::int32_t> map(s.defect_of);
    auto search = [&](std::size_t e, SearchWorkspace& workspace) {
        if (later_only) {
            search_later_defects(rows, defects, e, map, s.b, boundary_term, workspace, s.finds[e], s.with_paths);
        } else if (g.uniform && !s.with_paths && !s.within_part) {
            search_nearest_hops(g.neighbours, defects[e], map, k, workspace, s.finds[e]);
        } else {
            search_nearest(rows, defects[e], map, k, g.uniform, workspace, s.finds[e], s.with_paths);
        }
    };
    if (parallel_searches(d, P)) {
        auto pooled = [&](std::size_t e) {
            cancellation_point();  // the pool's threads run under the decode's flag
            PooledSearchWorkspace workspace(rows.n_nodes());
            search(e, *workspace);
        };
        if (d.intra_pool) {
            d.intra_pool->run_indexed(P, pooled);
        } else {
            run_pieces(P, 1, [&](Piece piece) {
                for (Count e = piece.begin; e < piece.end; ++e) pooled(static_cast<std::size_t>(e));
            });
        }
        return;
    }
    s.search.grow(rows.n_nodes());
    for (std::size_t e = 0; e < P; ++e) {
        cancellation_point();  // a decode whose owner gave up stops between searches
        s.search.reset();
        search(e, s.search);
    }
    s.search.reset();
}

/// The edges of what the searches found, and the boundary edges; how far each search met every
/// defect (a search of the later defects meets all of them, or joins them through the boundary).
void edges_from_finds(std::size_t k, bool later_only, bool boundary_term, BlossomScratch& s) {
    const std::size_t P = s.defects.size();
    const std::vector<double>& b = s.b;
    EdgeMaker make{s.edges, s.b, boundary_term};
    if (later_only) s.met.assign(P, 0);
    for (std::size_t l = 0; l < P; ++l) {
        const std::vector<FoundDefect>& found = s.finds[l].found;
        if (!later_only && found.size() >= k) s.reach_weight[l] = detail::matching_weight(found.back().distance);
        make.boundary(l);
        for (const FoundDefect& c : s.finds[l].found) {
            make.pair(l, c.other, c.distance);
            if (later_only) s.met[c.other] = 1;
        }
        if (later_only && boundary_term && std::isfinite(b[l])) {
            // Later defects the search passed by: joined through the boundary (both reach it, so
            // a search that ran on would have met them farther away than that).
            for (std::size_t x = l + 1; x < P; ++x) {
                if (!s.met[x] && std::isfinite(b[x])) {
                    s.edges.push_back({l, x, detail::matching_weight(b[l] + b[x])});
                }
                s.met[x] = 0;
            }
        } else if (later_only) {
            std::fill(s.met.begin(), s.met.end(), 0);
        }
    }
}

}  // namespace

bool find_blossom_defects(std::span<const Byte> syndrome, BlossomScratch& s) {
    s.within_part = false;
    s.clean = find_defects(syndrome, s.defects);
    s.edges.clear();
    return !s.defects.empty();
}

bool build_blossom_problem(const BlossomDecoder& d, const MatchingGraph& g, BlossomScratch& s) {
    const std::size_t P = s.defects.size();
    s.edges.clear();
    if (P == 0) return false;
    const std::size_t k = detail::search_breadth(P, d.k_base, d.k_mult);
    const bool boundary_term = boundary_distances(d, g, s);
    // Large problems keep no paths: their searches meet P·k defects, of which the matching joins
    // P / 2, whose paths are searched again (by the same search, stopped at its target).
    s.with_paths = P <= kOwnMatcherMaxDefects;
    s.reach.assign(P, kSearched);
    s.reach_weight.assign(P, kNoPath);
    if (g.uniform && g.hops && g.hops->n == g.n_checks() + 1 && !s.within_part) {
        edges_from_hop_table(g, k, boundary_term, s);
    } else {
        // Over hop counts, a search that may meet every other defect only needs the later ones.
        const bool later_only = g.uniform && g.mirrored && k + 1 >= P;
        search_defects(d, g, k, later_only, boundary_term, s);
        edges_from_finds(k, later_only, boundary_term, s);
    }
    cancellation_point();  // and before the sort of a long edge list
    sort_edges(s.edges, P + 1, s.spread, s.starts);
    return boundary_term;
}

std::size_t blossom_matching_vertices(const BlossomDecoder& d, std::size_t P) {
    return d.has_boundary && P % 2 == 1 ? P + 1 : P;
}

GraphRows blossom_search_rows(const MatchingGraph& g, const BlossomScratch& s) {
    if (!s.within_part) return g.rows();
    return {g.offsets, g.entries, {}};
}

}  // namespace tarvex
