#include "union_find/uf_scratch.h"

namespace tarvex {

namespace {

constexpr Index kNoNode = UnionFindScratch::kNoNode;

template <class T>
void grow_to(std::vector<T>& v, std::size_t n, T fill) {
    if (v.size() < n) v.resize(n, fill);
}

/// Grows a list whose reset value is the entry's own index.
void grow_identity(std::vector<Index>& v, std::size_t n) {
    const std::size_t old = v.size();
    if (old >= n) return;
    v.resize(n);
    for (std::size_t i = old; i < n; ++i) v[i] = static_cast<Index>(i);
}

}  // namespace

namespace detail {

/// n nodes and m edges. The size lists are grown last so that an allocation failure part-way
/// leaves the check in ensure_capacity failing again next time.
void grow_scratch(UnionFindScratch& s, std::size_t n, std::size_t m) {
    s.defects.reserve(n);
    s.active_roots.reserve(n);
    s.touched_nodes.reserve(n);
    s.frontier.reserve(m);
    s.marks.reserve(m);
    s.newly_saturated.reserve(m);
    s.touched_edges.reserve(m);
    s.peel_edges.reserve(m);

    grow_to<Byte>(s.rnk, n, 0);
    grow_to<Byte>(s.parity, n, 0);
    grow_to<Byte>(s.has_bnd, n, 0);
    grow_identity(s.member_head, n);
    grow_to<Index>(s.member_next, n, kNoNode);
    grow_identity(s.member_tail, n);
    grow_to<Stamp>(s.root_stamp, n, UnionFindScratch::kUnsetStamp);
    grow_to<Stamp>(s.active_member_stamp, n, UnionFindScratch::kUnsetStamp);
    grow_to<Stamp>(s.touch_stamp, n, UnionFindScratch::kUnsetStamp);
    grow_to<Stamp>(s.frontier_root_stamp, n, UnionFindScratch::kUnsetRootStamp);
    grow_to<Index>(s.full_edges, n, 0);
    grow_to<Index>(s.local_index, n, 0);
    grow_to<Index>(s.forest_parent, n, 0);
    grow_to<Byte>(s.node_par, n, 0);
    grow_to<Byte>(s.visited, n, 0);
    grow_to<Index>(s.tparent, n, 0);
    grow_to<Index>(s.tqubit, n, 0);
    grow_to<Index>(s.order, n, 0);
    grow_to<Index>(s.queue, n + 1, 0);  // the unweighted search writes one slot past its tail
    grow_to<Index>(s.cursor, n, 0);
    grow_to<Index>(s.off, n + 1, 0);

    grow_to<Length>(s.supportf, m, 0.0f);
    grow_to<Stamp>(s.edge_stamp, m, UnionFindScratch::kUnsetStamp);
    grow_to<Stamp>(s.frontier_edge_stamp, m, UnionFindScratch::kUnsetStamp);
    grow_to<std::uint64_t>(s.edge_bits, (m + 63) / 64, 0);
    grow_to<Index>(s.adj_to, 2 * m, 0);
    grow_to<Index>(s.adj_q, 2 * m, 0);

    grow_to<Byte>(s.support, m, 0);
    grow_identity(s.parent, n);
}

}  // namespace detail

}  // namespace tarvex
