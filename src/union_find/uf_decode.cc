#include "union_find/uf_decode.h"

#include <algorithm>

namespace tarvex::uf {

void begin_decode(Decode& d) {
    // A decode takes at most one stamp for the reset and two per growth round (the peeling
    // takes none); refill rather than let a counter wrap inside the decode. Both growth round
    // limits are at most n_nodes + 2 × n_edges + 2.
    UnionFindScratch& s = d.s;
    const Count bound = 2 * (d.n_nodes + 2 * d.n_edges + 2) + 4;
    if (static_cast<Count>(s.round_stamp) + bound > UnionFindScratch::kLastStamp) {
        std::fill(s.edge_stamp.begin(), s.edge_stamp.end(), UnionFindScratch::kUnsetStamp);
        std::fill(s.root_stamp.begin(), s.root_stamp.end(), UnionFindScratch::kUnsetStamp);
        std::fill(s.active_member_stamp.begin(), s.active_member_stamp.end(), UnionFindScratch::kUnsetStamp);
        s.round_stamp = 0;
    }
    if (s.frontier_generation >= UnionFindScratch::kLastStamp) {
        std::fill(s.frontier_edge_stamp.begin(), s.frontier_edge_stamp.end(), UnionFindScratch::kUnsetStamp);
        std::fill(s.frontier_root_stamp.begin(), s.frontier_root_stamp.end(), UnionFindScratch::kUnsetRootStamp);
        s.frontier_generation = 0;
    }
    ++s.frontier_generation;
    d.new_stamp();  // the decode's own stamp, counted like those of its rounds

    // A syndrome byte at the boundary's index joins the boundary's cluster but gives it no
    // parity to peel.
    Byte* state = d.state;
    const Index* defects = d.defects;
    const Index boundary = d.n_checks;
    state[boundary] = kBoundary;
    for (Index i = 0; i < d.n_defects; ++i) {
        const Index v = defects[i];
        state[v] |= static_cast<Byte>(kParity | (v != boundary ? kDefect : 0));
    }
    s.frontier.clear();
    s.marks.clear();
    s.peel_edges.clear();
}

void restore_scratch(Decode& d) noexcept {
    Index* parent = d.parent;
    Byte* state = d.state;
    Links* links = d.links;
    const Index* touched = d.touched;
    for (Index i = 0; i < d.n_touched; ++i) {
        const Index v = touched[i];
        parent[v] = v;
        state[v] = 0;
        links[v] = lone_cluster(v);
    }
    const Index* defects = d.defects;
    for (Index i = 0; i < d.n_defects; ++i) {
        const Index v = defects[i];
        state[v] = 0;
        links[v] = lone_cluster(v);
    }
    state[d.n_checks] = 0;
    const Index* edges = d.touched_edges;
    if (d.growth == nullptr) {
        Byte* support = d.support;
        for (Index i = 0; i < d.n_touched_edges; ++i) support[edges[i]] = 0;
    } else {
        Length* supportf = d.supportf;
        for (Index i = 0; i < d.n_touched_edges; ++i) supportf[edges[i]] = 0.0f;
    }
    d.n_touched_edges = 0;
}

}  // namespace tarvex::uf
