#include "union_find/uf_scratch.h"

namespace tarvex {

namespace {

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

/// Grows the cluster records, each new one that of a node in a cluster of its own.
void grow_lone_clusters(std::vector<UnionFindScratch::ClusterLinks>& v, std::size_t n) {
    const std::size_t old = v.size();
    if (old >= n) return;
    v.resize(n);
    for (std::size_t i = old; i < n; ++i) {
        const Index id = static_cast<Index>(i);
        v[i] = UnionFindScratch::ClusterLinks{id, id, UnionFindScratch::kNoNode, id, id, 1};
    }
}

}  // namespace

namespace detail {

/// n nodes and m edges. The size lists are grown last so that an allocation failure part-way
/// leaves the check in ensure_capacity failing again next time.
void grow_scratch(UnionFindScratch& s, std::size_t n, std::size_t m) {
    s.frontier.reserve(m);
    s.marks.reserve(m);
    s.peel_edges.reserve(m);
    grow_to<Index>(s.defects, n + kListSlack, 0);
    grow_to<Index>(s.touched_nodes, n + kListSlack, 0);
    grow_to<Index>(s.active_roots, n + kListSlack, 0);
    grow_to<Index>(s.newly_saturated, m + kListSlack, 0);
    grow_to<Index>(s.touched_edges, m + kListSlack, 0);

    grow_to<Byte>(s.node_state, n, 0);
    grow_lone_clusters(s.links, n);
    grow_to<Stamp>(s.root_stamp, n, UnionFindScratch::kUnsetStamp);
    grow_to<Stamp>(s.active_member_stamp, n, UnionFindScratch::kUnsetStamp);
    grow_to<Stamp>(s.frontier_root_stamp, n, UnionFindScratch::kUnsetRootStamp);
    grow_to<Index>(s.local_index, n, 0);
    grow_to<Index>(s.forest_parent, n, 0);
    grow_to<Byte>(s.node_par, n + 1, 0);
    grow_to<Byte>(s.visited, n, 0);
    grow_to<Index>(s.tparent, n + 1, 0);
    grow_to<Index>(s.tqubit, n + 1, 0);
    grow_to<Index>(s.order, n, 0);
    grow_to<Index>(s.queue, n + 1, 0);  // the branch-free searches write one slot past their tail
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
