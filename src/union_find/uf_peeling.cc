#include "union_find/uf_peeling.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/errors.h"

namespace tarvex::uf {

namespace {

/// The peeling rule, the same for every form of the decode: the peeling spans only the edges
/// that growth filled, support 2 in unweighted growth, saturated (grown over its whole
/// length) in weighted growth. Clusters are joined only along such edges, so they span every
/// cluster; an edge whose ends lie in one cluster but that did not grow over its whole length
/// (above all the boundary edges of every node of a cluster that reached the boundary) is no
/// part of the erasure and must never carry the parity: with it, errors of fewer than half
/// the distance fail. Read before the clean-up resets the supports. The loops of the
/// unweighted peeling test support 2 inline; decode_isolated gives the same result.
bool peels_edge(const Decode& d, Index e) {
    return d.growth != nullptr ? d.supportf[e] >= d.growth[e] - kSaturationTolerance : d.support[e] == 2;
}

/// Bit 0 of a touched check's syndrome byte (0 for the boundary); the check must lie
/// inside the syndrome.
Byte syndrome_bit(const Decode& d, Index v, const Byte* syndrome, Count syndrome_len) {
    if (v >= d.n_checks) return 0;
    check_index(v, static_cast<std::size_t>(syndrome_len), "syndrome byte of touched check");
    return syndrome[v] & 1;
}

/// Sorts the touched nodes ascending: by a scan of the node states when they are a large
/// part of all nodes, else by comparison.
void sort_touched(Decode& d) {
    const Count n = d.n_nodes;
    if (static_cast<Count>(d.n_touched) * 16 < n) {
        std::sort(d.touched, d.touched + d.n_touched);
        return;
    }
    // Every id is written and only the touched ones are kept, so the loop has no branch;
    // the list has room for one entry past its fill.
    Index k = 0;
    for (Index i = 0; i < n; ++i) {
        d.touched[k] = i;
        k += static_cast<Index>((d.state[i] & kTouched) != 0);
    }
}

/// A cluster of two nodes lo < hi: its search tree is the first full edge between them in
/// the root's incident list, which is the one of lowest id, so the first in lo's list; the
/// root is hi when hi is the boundary (the largest node id), else lo. The edge flips when
/// the other node is a defect. (Parallel edges grow alike, so all of them are full here.)
void peel_pair(const Decode& d, Index lo, Index hi, Byte* correction, Count correction_len) {
    const Index child = hi == d.n_checks ? lo : hi;
    if ((d.state[child] & kDefect) == 0) return;
    const GraphView g = d.graph;
    const Byte* support = d.support;
    for (Index j = g.offsets[lo], end = g.offsets[lo + 1]; j < end; ++j) {
        const Index e = g.incident[j];
        const DecodingEdge& ed = g.edges[e];
        if ((ed.a ^ ed.b ^ lo) != hi || support[e] != 2) continue;
        check_index(ed.qubit, static_cast<std::size_t>(correction_len), "correction byte of flipped qubit");
        correction[ed.qubit] ^= 1;
        return;
    }
}

/// Breadth-first search over the full edges of the cluster whose root is `cluster` from the
/// node `root`, then the flips from the leaves inwards. A reached node's parent becomes
/// kNoNode, which no root equals, so "in this cluster and not reached yet" is one comparison
/// (a full edge never leaves its cluster, but an edge that is not full may). The search
/// keeps what the flips need by search position rather than by node: the node, the
/// position of its tree parent and the qubit of its tree edge, and a parity, set to 0 when
/// the node is taken from the queue, that the flips add the children's to. So a node met but
/// not taken costs stores at the next free position, which the next taken node overwrites,
/// and the flips walk the positions in order without a lookup by node but the node's own
/// defect bit.
[[gnu::noinline]] void peel_cluster(Decode& d, Index root, Index cluster, Byte* correction, Count correction_len) {
    const GraphView g = d.graph;
    Index* parent = d.parent;
    const Byte* support = d.support;
    Index* queue = d.s.queue.data();
    Index* up = d.s.tparent.data();
    Index* qubit = d.s.tqubit.data();
    Byte* par = d.s.node_par.data();
    queue[0] = root;
    parent[root] = kNoNode;
    Index tail = 1;
    for (Index head = 0; head < tail; ++head) {
        const Index x = queue[head];
        par[head] = 0;  // before any child's parity is added to it
        // Without branches: whether a neighbour is taken is hard to predict. The lists have
        // room for one entry past the last taken one.
        for (Index j = g.offsets[x], end = g.offsets[x + 1]; j < end; ++j) {
            const Index e = g.incident[j];
            const DecodingEdge& ed = g.edges[e];
            const Index y = ed.a ^ ed.b ^ x;  // the other end; x itself for a self-loop
            // Arithmetic, so that neither test becomes a branch: support[e] >> 1 is 1 exactly
            // when the edge is full (support 2), and kNoNode is all ones.
            const Index py = parent[y];
            const Index take = static_cast<Index>(py == cluster) & static_cast<Index>(support[e] >> 1);
            parent[y] = py | (Index{0} - take);
            queue[tail] = y;
            up[tail] = head;
            qubit[tail] = ed.qubit;
            tail += take;
        }
    }
    // Flips from the leaves inwards: every node but the root whose own defect bit and its
    // children's parities add up to 1 moves that parity onto its parent through its tree edge.
    const Byte* state = d.state;
    for (Index i = tail; i-- > 1;) {
        const Byte flip = static_cast<Byte>(par[i] ^ ((state[queue[i]] & kDefect) != 0));
        const Index q = qubit[i];
        if (q >= correction_len) {
            if (flip) check_index(q, static_cast<std::size_t>(correction_len), "correction byte of flipped qubit");
            continue;
        }
        correction[q] ^= flip;
        par[up[i]] ^= flip;
    }
}

}  // namespace

[[gnu::noinline]] void peel_unweighted(Decode& d, Count syndrome_len, Byte* correction, Count correction_len) {
    Forest f = d.forest();
    const Index* tn = f.touched;
    const Index c = f.n_touched;
    const Index boundary = d.n_checks;
    if (syndrome_len < boundary) {
        for (Index i = 0; i < c; ++i) {
            if (tn[i] < boundary) check_index(tn[i], syndrome_len, "syndrome byte of touched check");
        }
    }
    // Every listed node is pointed straight at its root, so "the other end of an edge lies
    // in this cluster" is one load: an unlisted node is a cluster of its own (its parent is
    // itself, never the root of another node's cluster). The growth is over and the listed
    // nodes' parents are restored at the end, so the links may be rewritten. The same pass
    // lists the roots, those of two-node clusters from the front of `active_roots` (free now)
    // and the others from its back: every cluster has at least two nodes, so the two ends
    // never meet, and no branch depends on which kind a node is.
    Index* roots = d.s.active_roots.data();
    const Index last = static_cast<Index>(d.s.active_roots.size() - 1);
    Index n_pairs = 0;
    Index n_larger = 0;
    for (Index i = 0; i < c; ++i) {
        const Index v = tn[i];
        const Index r = f.find(v);
        f.parent[v] = r;
        const bool is_root = r == v;
        const bool pair = f.links[v].size == 2;
        roots[n_pairs] = v;
        n_pairs += static_cast<Index>(is_root & pair);
        roots[last - n_larger] = v;
        n_larger += static_cast<Index>(is_root & !pair);
    }
    for (Index i = 0; i < n_pairs; ++i) {
        const Links& cluster = f.links[roots[i]];
        peel_pair(d, cluster.min_node, cluster.max_node, correction, correction_len);
    }
    for (Index i = 0; i < n_larger; ++i) {
        const Index r = roots[last - i];
        const Index root = (f.state[r] & kBoundary) ? boundary : f.links[r].min_node;
        peel_cluster(d, root, r, correction, correction_len);
    }
}

void peel_weighted(Decode& d, const Byte* syndrome, Count syndrome_len, Byte* correction, Count correction_len) {
    const Index c = d.n_touched;
    if (c == 0) return;
    sort_touched(d);
    const Index* tn = d.touched;
    Index* local_index = d.s.local_index.data();
    for (Index i = 0; i < c; ++i) local_index[tn[i]] = i;

    // The peeling edges: every fully grown edge (see peels_edge). Growth saturated each of
    // them and joined the clusters of its ends at once, so each lies inside one cluster with
    // both ends touched; every edge that grew at all is listed once in touched_edges.
    std::vector<Index>& peel = d.s.peel_edges;
    peel.clear();
    const Index* grew = d.touched_edges;
    for (Index i = 0; i < d.n_touched_edges; ++i) {
        if (peels_edge(d, grew[i])) peel.push_back(grew[i]);
    }

    const Length* growth = d.growth;
    std::sort(peel.begin(), peel.end(),
              [growth](Index x, Index y) { return growth[x] < growth[y] || (growth[x] == growth[y] && x < y); });
    // Kruskal: keep a spanning forest in (length, id) order.
    Index* fp = d.s.forest_parent.data();
    for (Index i = 0; i < c; ++i) fp[tn[i]] = tn[i];
    auto forest_find = [fp](Index x) {
        while (fp[x] != x) {
            fp[x] = fp[fp[x]];
            x = fp[x];
        }
        return x;
    };
    std::size_t n_kept = 0;
    for (const Index e : peel) {
        const Index ra = forest_find(d.edges[e].a);
        const Index rb = forest_find(d.edges[e].b);
        if (ra == rb) continue;
        fp[ra] = rb;
        peel[n_kept++] = e;
    }
    peel.resize(n_kept);

    // Local state of the touched nodes.
    Index* off = d.s.off.data();
    Byte* visited = d.s.visited.data();
    Index* tparent = d.s.tparent.data();
    Index* tqubit = d.s.tqubit.data();
    Byte* node_par = d.s.node_par.data();
    for (Index i = 0; i < c; ++i) {
        off[i] = 0;
        visited[i] = 0;
        tparent[i] = i;
        tqubit[i] = kNoNode;
        node_par[i] = syndrome_bit(d, tn[i], syndrome, syndrome_len);
    }
    off[c] = 0;

    // Adjacency of the kept edges in local ids.
    for (const Index e : peel) {
        ++off[local_index[d.edges[e].a]];
        ++off[local_index[d.edges[e].b]];
    }
    Index running = 0;
    for (Index i = 0; i <= c; ++i) {
        const Index count = off[i];
        off[i] = running;
        running += count;
    }
    Index* cursor = d.s.cursor.data();
    std::copy(off, off + c, cursor);
    Index* adj_to = d.s.adj_to.data();
    Index* adj_q = d.s.adj_q.data();
    for (const Index e : peel) {
        const DecodingEdge& ed = d.edges[e];
        const Index la = local_index[ed.a];
        const Index lb = local_index[ed.b];
        adj_to[cursor[la]] = lb;
        adj_q[cursor[la]++] = ed.qubit;
        adj_to[cursor[lb]] = la;
        adj_q[cursor[lb]++] = ed.qubit;
    }

    // Breadth-first search: the boundary first when touched (it sorts last), then every
    // unvisited local id in ascending order.
    Index* order = d.s.order.data();
    Index* queue = d.s.queue.data();
    Index n_order = 0;
    auto search = [&](Index root) {
        visited[root] = 1;
        tparent[root] = root;
        Index head = 0;
        Index tail = 0;
        queue[tail++] = root;
        while (head < tail) {
            const Index x = queue[head++];
            order[n_order++] = x;
            for (Index j = off[x], end = off[x + 1]; j < end; ++j) {
                const Index y = adj_to[j];
                if (visited[y]) continue;
                visited[y] = 1;
                tparent[y] = x;
                tqubit[y] = adj_q[j];
                queue[tail++] = y;
            }
        }
    };
    if (tn[c - 1] == d.n_checks) search(c - 1);
    for (Index i = 0; i < c; ++i) {
        if (!visited[i]) search(i);
    }

    // Flips from the leaves inwards: walks the search order backwards and moves the parity
    // of every non-root node that carries one onto its parent through its tree edge.
    for (Index idx = n_order; idx-- > 0;) {
        const Index x = order[idx];
        if (tparent[x] == x || !node_par[x]) continue;
        const Index q = tqubit[x];
        check_index(q, static_cast<std::size_t>(correction_len), "correction byte of flipped qubit");
        correction[q] ^= 1;
        node_par[tparent[x]] ^= 1;
        node_par[x] = 0;
    }
}

}  // namespace tarvex::uf
