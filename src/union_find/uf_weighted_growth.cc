#include "union_find/uf_weighted_growth.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/cancellation.h"

namespace tarvex::uf {

namespace {

/// The mark of a frontier edge that is saturated already.
constexpr std::uint32_t kMarkSaturated = 3;

/// Weighted growth's union of the ends of a saturated edge.
void unite_weighted(Decode& d, Index u, Index v) {
    Forest f = d.forest();
    f.unite_listing_ends(u, v, d.frontier_root_stamp);
    d.n_touched = f.n_touched;
}

/// Weighted growth: collects the roots of the active clusters (odd, without the boundary)
/// in defect order, then stamps every member of those clusters, so that within the round
/// (clusters change only at its fusion step) "the root of v is active" is one load.
bool collect_odd_cluster_roots(Decode& d) {
    const Stamp active = d.new_stamp();
    d.active = active;
    Index* roots = d.s.active_roots.data();
    Stamp* root_stamp = d.root_stamp;
    Stamp* member_stamp = d.active_member_stamp;
    const Links* links = d.links;
    Index n = 0;
    for (Index i = 0; i < d.n_defects; ++i) {
        const Index r = d.find(d.defects[i]);
        if ((d.state[r] & (kParity | kBoundary)) == kParity && root_stamp[r] != active) {
            root_stamp[r] = active;
            roots[n++] = r;
        }
    }
    for (Index i = 0; i < n; ++i) {
        for (Index m = links[roots[i]].head; m != kNoNode; m = links[m].next) member_stamp[m] = active;
    }
    d.n_active = n;
    return n != 0;
}

/// The number of ends of an edge (u, v) whose cluster is active: 0, 1 or 2, read from the
/// members' stamps of the round (`active_member_stamp`, `active`).
std::uint32_t active_end_count(const Stamp* member_stamp, Stamp active, Index u, Index v) {
    return static_cast<std::uint32_t>(member_stamp[u] == active) +
           static_cast<std::uint32_t>(member_stamp[v] == active);
}

}  // namespace

void grow_weighted(Decode& d) {
    const Count max_rounds = d.n_nodes + d.n_edges + 2;
    const Stamp generation = d.s.frontier_generation;
    std::vector<Index>& frontier = d.s.frontier;
    std::vector<std::uint32_t>& marks = d.s.marks;
    Index* saturated = d.saturated;
    const CancelCheck cancelled;
    for (Count round = 0; round < max_rounds; ++round) {
        cancelled();  // a decode whose owner gave up stops between rounds (the scratch is restored)
        if (!collect_odd_cluster_roots(d)) return;

        // Frontier update: scan each active cluster once per change of membership.
        for (Index i = 0; i < d.n_active; ++i) {
            const Index r = d.s.active_roots[i];
            if (d.frontier_root_stamp[r] == generation) continue;
            for (Index m = d.links[r].head; m != kNoNode; m = d.links[m].next) {
                for (Index j = d.node_offsets[m], end = d.node_offsets[m + 1]; j < end; ++j) {
                    const Index e = d.node_edges[j];
                    if (d.frontier_edge_stamp[e] == generation) continue;
                    d.frontier_edge_stamp[e] = generation;
                    frontier.push_back(e);
                }
            }
            d.frontier_root_stamp[r] = generation;
        }
        marks.resize(frontier.size());
        Index n_saturated = 0;
        if (frontier.empty()) return;

        // Pass A: the largest step that saturates at least one edge. The round's stamp and the
        // pointers are read into locals: a store of a mark may alias the decode's 32-bit fields.
        const DecodingEdge* edges = d.edges;
        const Length* growth = d.growth;
        const Length* supportf = d.supportf;
        const Stamp* member_stamp = d.active_member_stamp;
        const Stamp active = d.active;
        float dt = std::numeric_limits<float>::infinity();
        const std::size_t n_frontier = frontier.size();
        const Index* fr = frontier.data();
        std::uint32_t* mk = marks.data();
        for (std::size_t i = 0; i < n_frontier; ++i) {
            const Index e = fr[i];
            const float length = growth[e];
            const float grown = supportf[e];
            if (grown >= length - kSaturationTolerance) {
                mk[i] = kMarkSaturated;
                continue;
            }
            const std::uint32_t k = active_end_count(member_stamp, active, edges[e].a, edges[e].b);
            mk[i] = k;
            // Computed for every edge and taken only for k > 0, without a branch.
            float t = (length - grown) / static_cast<float>(k == 0 ? 1 : k);
            t = t < 0.0f ? 0.0f : t;
            dt = (k > 0 && t < dt) ? t : dt;
        }
        if (dt == std::numeric_limits<float>::infinity()) return;

        // Pass B: advance every edge with an active end; snap the saturated ones. A
        // saturated edge never changes again, so it leaves the frontier (the frontier's
        // order only decides the order of fusions within a round, never the clusters).
        Index* kept = frontier.data();
        std::size_t n_kept = 0;
        for (std::size_t i = 0; i < n_frontier; ++i) {
            const std::uint32_t k = mk[i];
            const Index e = fr[i];
            if (k == 1 || k == 2) {
                if (d.supportf[e] == 0.0f) d.touched_edges[d.n_touched_edges++] = e;
                d.supportf[e] = d.supportf[e] + static_cast<float>(k) * dt;
                if (d.supportf[e] >= d.growth[e] - kSaturationTolerance) {
                    d.supportf[e] = d.growth[e];
                    saturated[n_saturated++] = e;
                    continue;
                }
            } else if (k == kMarkSaturated) {
                continue;
            }
            kept[n_kept++] = e;
        }
        frontier.resize(n_kept);

        // Pass C: fusion.
        for (Index k = 0; k < n_saturated; ++k) {
            const DecodingEdge& ed = d.edges[saturated[k]];
            unite_weighted(d, ed.a, ed.b);
        }
    }
}

}  // namespace tarvex::uf
