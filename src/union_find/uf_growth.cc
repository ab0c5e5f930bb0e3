#include "union_find/uf_growth.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "core/cancellation.h"

namespace tarvex::uf {

namespace {

/// Takes a member out of its cluster's list: `prev` is the member before it (kNoNode: it is
/// the head), `next` the one after it (kNoNode: it is the tail).
void drop_member(Links* links, Links& root, Index prev, Index next) {
    if (prev == kNoNode) {
        root.head = next;
    } else {
        links[prev].next = next;
    }
    if (next == kNoNode) root.tail = prev;
}

/// Grows one half-edge from every member of an active cluster along each of its incident
/// edges that is not full. An edge between two active ends is met from both (a self-loop
/// stands twice in its node's list), so it gains two half-edges without any test of the
/// other end. A member whose edges are all full leaves the list, which keeps the order of
/// the others: it never matters again in this decode, so later rounds walk only the rim.
[[gnu::noinline]] bool grow_round_frontier(Decode& d, const Index* active, Index n_active) {
    /// Support after one more half-edge, by support before: a full edge stays full.
    static constexpr Byte kGrown[3] = {1, 2, 2};
    const Index* offsets = d.node_offsets;
    const Index* incident = d.node_edges;
    Links* links = d.links;
    Byte* support = d.support;
    Index* touched = d.touched_edges;
    Index* saturated = d.saturated;
    const Index touched_before = d.n_touched_edges;
    Index n_touched = touched_before;
    Index n_saturated = 0;
    for (Index i = 0; i < n_active; ++i) {
        Links& root = links[active[i]];
        Index prev = kNoNode;
        for (Index m = root.head; m != kNoNode;) {
            const Index next = links[m].next;
            const Index begin = offsets[m];
            const Index end = offsets[m + 1];
            const Index new_before = n_touched;
            for (Index j = begin; j < end; ++j) {
                // Without branches: whether an edge is new, fills up or was full is hard to
                // predict. Both lists have room for one entry past their fill.
                const Index e = incident[j];
                const Byte sup = support[e];
                touched[n_touched] = e;
                n_touched += static_cast<Index>(sup == 0);
                saturated[n_saturated] = e;
                n_saturated += static_cast<Index>(sup == 1);
                support[e] = kGrown[sup];
            }
            // Every edge of m that was not new this round is full now.
            if (n_touched == new_before && end != begin) {
                drop_member(links, root, prev, next);
            } else {
                prev = m;
            }
            m = next;
        }
    }
    d.n_touched_edges = n_touched;
    d.n_saturated = n_saturated;
    // An edge grew exactly when it was new or filled up.
    return n_touched != touched_before || n_saturated != 0;
}

/// The dense form: every edge in id order that is not full and has an active end. Those
/// are exactly the non-full edges of the active clusters' members, so the round stamps the
/// members and marks their edges in a bitmap of all edges (setting a bit needs no test),
/// then takes the marked ones in id order, clearing the bitmap as it goes. A member whose
/// edges were all full when the round began leaves its list, as in the frontier form.
[[gnu::noinline]] bool grow_round_dense(Decode& d, const Index* active, Index n_active) {
    const Stamp st = d.new_stamp();
    const Index* offsets = d.node_offsets;
    const Index* incident = d.node_edges;
    const DecodingEdge* edges = d.edges;
    Links* links = d.links;
    Stamp* member_stamp = d.active_member_stamp;
    std::uint64_t* bits = d.s.edge_bits.data();
    Byte* support = d.support;
    for (Index i = 0; i < n_active; ++i) {
        Links& root = links[active[i]];
        Index prev = kNoNode;
        for (Index m = root.head; m != kNoNode;) {
            const Index next = links[m].next;
            const Index begin = offsets[m];
            const Index end = offsets[m + 1];
            Index full = 0;
            for (Index j = begin; j < end; ++j) {
                const Index e = incident[j];
                bits[e >> 6] |= std::uint64_t{1} << (e & 63);
                full += static_cast<Index>(support[e] == 2);
            }
            if (full == end - begin && end != begin) {
                drop_member(links, root, prev, next);
            } else {
                member_stamp[m] = st;
                prev = m;
            }
            m = next;
        }
    }
    bool grew = false;
    Index* touched = d.touched_edges;
    Index* saturated = d.saturated;
    Index n_touched = d.n_touched_edges;
    Index n_saturated = 0;
    const std::size_t n_words = static_cast<std::size_t>((d.n_edges + 63) / 64);
    for (std::size_t w = 0; w < n_words; ++w) {
        std::uint64_t word = bits[w];
        if (word == 0) continue;
        bits[w] = 0;
        while (word != 0) {
            const Index e = static_cast<Index>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
            word &= word - 1;
            const Byte sup = support[e];
            if (sup == 2) continue;
            const DecodingEdge& ed = edges[e];
            // At least one end is a member of an active cluster, so k >= 1.
            const unsigned k =
                static_cast<unsigned>(member_stamp[ed.a] == st) + static_cast<unsigned>(member_stamp[ed.b] == st);
            const Byte now = static_cast<Byte>(std::min(sup + k, 2u));
            touched[n_touched] = e;
            n_touched += static_cast<Index>(sup == 0);
            saturated[n_saturated] = e;
            n_saturated += static_cast<Index>(now == 2);
            support[e] = now;
            grew = true;
        }
    }
    d.n_touched_edges = n_touched;
    d.n_saturated = n_saturated;
    return grew;
}

/// Joins the ends of every edge that filled up in the round.
[[gnu::noinline]] void fuse_saturated(Decode& d) {
    Forest f = d.forest();
    const DecodingEdge* edges = d.edges;
    const Index* saturated = d.saturated;
    for (Index k = 0; k < d.n_saturated; ++k) {
        const DecodingEdge& ed = edges[saturated[k]];
        f.unite_listing_lone(ed.a, ed.b);
    }
    d.n_touched = f.n_touched;
}

/// Replaces the active roots of the round just grown by the roots of their clusters that are
/// still odd without the boundary, each once, in place.
[[gnu::noinline]] Index next_active_roots(Decode& d, Index* active, Index n_active) {
    const Stamp st = d.new_stamp();
    Forest f = d.forest();
    Stamp* root_stamp = d.root_stamp;
    Index kept = 0;
    for (Index i = 0; i < n_active; ++i) {
        // Without branches: which clusters stay odd is hard to predict. A root met again
        // carries this round's stamp and is not kept twice.
        const Index r = f.find(active[i]);
        const bool keep = ((f.state[r] & (kParity | kBoundary)) == kParity) & (root_stamp[r] != st);
        const Stamp was = root_stamp[r];
        root_stamp[r] = was ^ ((was ^ st) & (Stamp{0} - static_cast<Stamp>(keep)));
        active[kept] = r;
        kept += static_cast<Index>(keep);
    }
    return kept;
}

}  // namespace

void grow_unweighted(Decode& d, bool frontier_form) {
    // Every round that grows fills at least one of the 2 × n_edges half-edges, so 2 × n_edges + 2
    // rounds always let growth run until nothing can grow; n_nodes + 2 alone could stop a
    // cluster short of a reachable boundary (a defect k edges away needs about 2k rounds).
    const Count max_rounds = std::max(d.n_nodes + 2, 2 * d.n_edges + 2);
    Index* active = d.s.active_roots.data();
    const Index* defects = d.defects;
    const Index n_defects = d.n_defects;
    const Index boundary = d.n_checks;
    Index n_active = 0;
    for (Index i = 0; i < n_defects; ++i) {
        const Index v = defects[i];
        active[n_active] = v;
        n_active += static_cast<Index>(v != boundary);
    }
    const CancelCheck cancelled;
    for (Count round = 0; round < max_rounds && n_active > 0; ++round) {
        cancelled();  // a decode whose owner gave up stops between rounds (the scratch is restored)
        const bool grew =
            frontier_form ? grow_round_frontier(d, active, n_active) : grow_round_dense(d, active, n_active);
        if (!grew) return;
        fuse_saturated(d);
        n_active = next_active_roots(d, active, n_active);
    }
}

}  // namespace tarvex::uf
