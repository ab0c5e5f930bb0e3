#include "union_find/uf_core.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "core/errors.h"

namespace tarvex {

namespace {

constexpr Index kNoNode = UnionFindScratch::kNoNode;
constexpr std::uint32_t kMarkSaturated = 3;
/// An edge counts as saturated once within this distance of its length (32-bit arithmetic).
constexpr float kSaturationTolerance = 2e-6f;

/// Appends the ascending indices j < min(len, limit) whose byte has bit 0 set to `out`
/// (capacity reserved by the caller) and throws when a byte at or beyond `limit` has it set.
void collect_defects(const Byte* syndrome, Count len, Count limit, std::vector<Index>& out) {
    out.clear();
    const Count scan = std::min(len, limit);
    Count j = 0;
    constexpr std::uint64_t kBit0 = 0x0101010101010101ull;
    for (; j + 8 <= scan; j += 8) {
        std::uint64_t word;
        std::memcpy(&word, syndrome + j, 8);
        word &= kBit0;
        while (word != 0) {
            const int byte = __builtin_ctzll(word) >> 3;  // little-endian load: byte k is bits 8k..8k+7
            out.push_back(static_cast<Index>(j + static_cast<Count>(byte)));
            word &= word - 1;
        }
    }
    for (; j < scan; ++j) {
        if (syndrome[j] & 1) out.push_back(static_cast<Index>(j));
    }
    for (j = scan; j < len; ++j) {
        if (syndrome[j] & 1) check_index(static_cast<std::size_t>(j), static_cast<std::size_t>(limit), "syndrome node");
    }
}

static_assert(std::endian::native == std::endian::little,
              "collect_defects reads syndrome bytes as little-endian words");

/// One decode over one graph and one scratch. Holds raw pointers into the scratch lists so
/// that byte stores (which may alias anything) do not force the list addresses to be reloaded.
class Decode {
  public:
    Decode(const UnionFindDecoder& g, UnionFindScratch& s)
        : s_(s),
          edges_(g.edges.data()),
          node_offsets_(g.node_offsets.data()),
          node_edges_(g.node_edges.data()),
          growth_(g.growth ? g.growth->data() : nullptr),
          n_checks_(static_cast<Index>(g.n_checks)),
          n_nodes_(g.n_nodes),
          n_edges_(g.edges.size()),
          n_qubits_(g.n_qubits),
          parent_(s.parent.data()),
          rnk_(s.rnk.data()),
          parity_(s.parity.data()),
          has_bnd_(s.has_bnd.data()),
          member_head_(s.member_head.data()),
          member_next_(s.member_next.data()),
          member_tail_(s.member_tail.data()),
          root_stamp_(s.root_stamp.data()),
          active_member_stamp_(s.active_member_stamp.data()),
          touch_stamp_(s.touch_stamp.data()),
          frontier_root_stamp_(s.frontier_root_stamp.data()),
          full_edges_(s.full_edges.data()),
          support_(s.support.data()),
          supportf_(s.supportf.data()),
          edge_stamp_(s.edge_stamp.data()),
          frontier_edge_stamp_(s.frontier_edge_stamp.data()) {}

    /// Prepares the per-decode state; the node entries are already in their reset state.
    void reset_scratch() {
        // A decode takes at most one stamp for the reset, two per growth round and two for the
        // peeling; refill rather than let a counter wrap inside the decode. Both growth round
        // limits are at most n_nodes + 2 × n_edges + 2.
        const Count bound = 2 * (n_nodes_ + 2 * n_edges_ + 2) + 4;
        if (static_cast<Count>(s_.round_stamp) + bound > UnionFindScratch::kLastStamp) {
            std::fill(s_.edge_stamp.begin(), s_.edge_stamp.end(), UnionFindScratch::kUnsetStamp);
            std::fill(s_.root_stamp.begin(), s_.root_stamp.end(), UnionFindScratch::kUnsetStamp);
            std::fill(s_.active_member_stamp.begin(), s_.active_member_stamp.end(), UnionFindScratch::kUnsetStamp);
            std::fill(s_.touch_stamp.begin(), s_.touch_stamp.end(), UnionFindScratch::kUnsetStamp);
            s_.round_stamp = 0;
        }
        if (s_.frontier_generation >= UnionFindScratch::kLastStamp) {
            std::fill(s_.frontier_edge_stamp.begin(), s_.frontier_edge_stamp.end(), UnionFindScratch::kUnsetStamp);
            std::fill(s_.frontier_root_stamp.begin(), s_.frontier_root_stamp.end(), UnionFindScratch::kUnsetRootStamp);
            s_.frontier_generation = 0;
        }
        ++s_.frontier_generation;
        s_.decode_stamp = new_stamp();

        has_bnd_[n_checks_] = 1;
        for (const Index j : s_.defects) parity_[j] = 1;
        s_.touched_nodes.clear();
        s_.touched_edges.clear();
        s_.frontier.clear();
        s_.marks.clear();
        s_.active_roots.clear();
        s_.peel_edges.clear();
        s_.newly_saturated.clear();
    }

    /// Puts back every node and edge entry this decode changed: the touched nodes (every node
    /// whose parent, rank, members, cluster flags or full-edge count changed is one: an edge
    /// that fills up is joined in the same round, touching both ends), the defects and the
    /// boundary, and the support of every edge that grew.
    void restore() noexcept {
        for (const Index v : s_.touched_nodes) {
            parent_[v] = v;
            rnk_[v] = 0;
            parity_[v] = 0;
            has_bnd_[v] = 0;
            member_head_[v] = v;
            member_next_[v] = kNoNode;
            member_tail_[v] = v;
            full_edges_[v] = 0;
        }
        for (const Index j : s_.defects) parity_[j] = 0;
        has_bnd_[n_checks_] = 0;
        for (const Index e : s_.touched_edges) {
            support_[e] = 0;
            supportf_[e] = 0.0f;
        }
        s_.touched_edges.clear();
    }

    void grow_unweighted(bool frontier_form) {
        // Every round that grows fills at least one of the 2 × n_edges half-edges, so 2 × n_edges + 2
        // rounds always let growth run until nothing can grow; n_nodes + 2 alone could stop a
        // cluster short of a reachable boundary (a defect k edges away needs about 2k rounds).
        const Count max_rounds = std::max(n_nodes_ + 2, 2 * n_edges_ + 2);
        prune_members_ = true;
        for (Count round = 0; round < max_rounds; ++round) {
            if (!collect_odd_cluster_roots()) return;
            const bool grew = frontier_form ? grow_round_frontier() : grow_round_dense();
            if (!grew) return;
            // Edges that were already full were joined in the round they filled up.
            for (const Index e : s_.newly_saturated) union_clusters(edges_[e].a, edges_[e].b);
        }
    }

    void grow_weighted() {
        const Count max_rounds = n_nodes_ + n_edges_ + 2;
        const Stamp generation = s_.frontier_generation;
        std::vector<Index>& frontier = s_.frontier;
        std::vector<std::uint32_t>& marks = s_.marks;
        std::vector<Index>& saturated = s_.newly_saturated;
        for (Count round = 0; round < max_rounds; ++round) {
            if (!collect_odd_cluster_roots()) return;

            // Frontier update: scan each active cluster once per change of membership.
            for (const Index r : s_.active_roots) {
                if (frontier_root_stamp_[r] == generation) continue;
                for (Index m = member_head_[r]; m != kNoNode; m = member_next_[m]) {
                    for (Index j = node_offsets_[m], end = node_offsets_[m + 1]; j < end; ++j) {
                        const Index e = node_edges_[j];
                        if (frontier_edge_stamp_[e] == generation) continue;
                        frontier_edge_stamp_[e] = generation;
                        frontier.push_back(e);
                    }
                }
                frontier_root_stamp_[r] = generation;
            }
            marks.resize(frontier.size());
            saturated.clear();
            if (frontier.empty()) return;

            // Pass A: the largest step that saturates at least one edge.
            float dt = std::numeric_limits<float>::infinity();
            const std::size_t n_frontier = frontier.size();
            const Index* fr = frontier.data();
            std::uint32_t* mk = marks.data();
            for (std::size_t i = 0; i < n_frontier; ++i) {
                const Index e = fr[i];
                const float length = growth_[e];
                const float grown = supportf_[e];
                if (grown >= length - kSaturationTolerance) {
                    mk[i] = kMarkSaturated;
                    continue;
                }
                const std::uint32_t k = active_end_count(edges_[e].a, edges_[e].b);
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
                    if (supportf_[e] == 0.0f) s_.touched_edges.push_back(e);
                    supportf_[e] = supportf_[e] + static_cast<float>(k) * dt;
                    if (supportf_[e] >= growth_[e] - kSaturationTolerance) {
                        supportf_[e] = growth_[e];
                        saturated.push_back(e);
                        continue;
                    }
                } else if (k == kMarkSaturated) {
                    continue;
                }
                kept[n_kept++] = e;
            }
            frontier.resize(n_kept);

            // Pass C: fusion.
            for (const Index e : saturated) union_clusters(edges_[e].a, edges_[e].b);
        }
    }

    void peel(const Byte* syndrome, Count syndrome_len, Byte* correction, Count correction_len) {
        std::vector<Index>& touched = s_.touched_nodes;
        if (touched.empty()) return;
        sort_ids(touched, touch_stamp_, s_.decode_stamp, n_nodes_);
        const Index c = static_cast<Index>(touched.size());
        const Index* tn = touched.data();
        Index* local_index = s_.local_index.data();
        for (Index i = 0; i < c; ++i) local_index[tn[i]] = i;
        if (growth_ == nullptr) {
            peel_unweighted(syndrome, syndrome_len, correction, correction_len);
            return;
        }

        // Every edge inside a grown cluster that meets a touched node. An edge is stamped
        // `seen` when rejected and `kept` when taken, so the kept ones can be listed in order.
        std::vector<Index>& peel = s_.peel_edges;
        peel.clear();
        const Stamp seen = new_stamp();
        const Stamp kept_stamp = new_stamp();
        // The root of every touched node, by local id (`queue` is free until the search). An
        // untouched node is a cluster of its own, so it shares a root only with itself.
        Index* root_of = s_.queue.data();
        for (Index i = 0; i < c; ++i) root_of[i] = find(tn[i]);
        const Stamp decode_stamp = s_.decode_stamp;
        for (Index i = 0; i < c; ++i) {
            const Index v = tn[i];
            const Index rv = root_of[i];
            for (Index j = node_offsets_[v], end = node_offsets_[v + 1]; j < end; ++j) {
                const Index e = node_edges_[j];
                if (edge_stamp_[e] == seen || edge_stamp_[e] == kept_stamp) continue;
                const DecodingEdge& ed = edges_[e];
                const Index other = ed.a == v ? ed.b : ed.a;
                const bool inside =
                    other == v || (touch_stamp_[other] == decode_stamp && root_of[local_index[other]] == rv);
                if (inside) {
                    edge_stamp_[e] = kept_stamp;
                    peel.push_back(e);
                } else {
                    edge_stamp_[e] = seen;
                }
            }
        }

        if (growth_ == nullptr) {
            sort_ids(peel, edge_stamp_, kept_stamp, n_edges_);
        } else {
            const Length* growth = growth_;
            std::sort(peel.begin(), peel.end(), [growth](Index x, Index y) {
                return growth[x] < growth[y] || (growth[x] == growth[y] && x < y);
            });
            // Kruskal: keep a spanning forest in (length, id) order.
            Index* fp = s_.forest_parent.data();
            for (Index i = 0; i < c; ++i) fp[tn[i]] = tn[i];
            auto forest_find = [fp](Index x) {
                while (fp[x] != x) {
                    fp[x] = fp[fp[x]];
                    x = fp[x];
                }
                return x;
            };
            std::size_t kept = 0;
            for (const Index e : peel) {
                const Index ra = forest_find(edges_[e].a);
                const Index rb = forest_find(edges_[e].b);
                if (ra == rb) continue;
                fp[ra] = rb;
                peel[kept++] = e;
            }
            peel.resize(kept);
        }

        // Local state of the touched nodes.
        Index* off = s_.off.data();
        Byte* visited = s_.visited.data();
        Index* tparent = s_.tparent.data();
        Index* tqubit = s_.tqubit.data();
        Byte* node_par = s_.node_par.data();
        for (Index i = 0; i < c; ++i) {
            off[i] = 0;
            visited[i] = 0;
            tparent[i] = i;
            tqubit[i] = kNoNode;
            node_par[i] = syndrome_bit(tn[i], syndrome, syndrome_len);
        }
        off[c] = 0;

        // Adjacency of the kept edges in local ids.
        for (const Index e : peel) {
            ++off[local_index[edges_[e].a]];
            ++off[local_index[edges_[e].b]];
        }
        Index running = 0;
        for (Index i = 0; i <= c; ++i) {
            const Index count = off[i];
            off[i] = running;
            running += count;
        }
        Index* cursor = s_.cursor.data();
        std::copy(off, off + c, cursor);
        Index* adj_to = s_.adj_to.data();
        Index* adj_q = s_.adj_q.data();
        for (const Index e : peel) {
            const DecodingEdge& ed = edges_[e];
            const Index la = local_index[ed.a];
            const Index lb = local_index[ed.b];
            adj_to[cursor[la]] = lb;
            adj_q[cursor[la]++] = ed.qubit;
            adj_to[cursor[lb]] = la;
            adj_q[cursor[lb]++] = ed.qubit;
        }

        // Breadth-first search: the boundary first when touched (it sorts last), then every
        // unvisited local id in ascending order.
        Index* order = s_.order.data();
        Index* queue = s_.queue.data();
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
        if (tn[c - 1] == n_checks_) search(c - 1);
        for (Index i = 0; i < c; ++i) {
            if (!visited[i]) search(i);
        }

        flip_along_order(order, n_order, tparent, tqubit, node_par, correction, correction_len);
    }

  private:
    /// The peeling of an unweighted graph, on the sorted touched nodes and their local ids.
    /// Every edge inside a cluster is kept, so the adjacency of a node is its incident list
    /// restricted to the edges whose other end lies in the same cluster, in edge id order,
    /// exactly as the graph lists it: the search walks the incident lists directly instead
    /// of collecting, sorting and re-indexing those edges.
    void peel_unweighted(const Byte* syndrome, Count syndrome_len, Byte* correction, Count correction_len) {
        const Index* tn = s_.touched_nodes.data();
        const Index c = static_cast<Index>(s_.touched_nodes.size());
        const Index* local_index = s_.local_index.data();
        Byte* visited = s_.visited.data();
        Index* tparent = s_.tparent.data();
        Index* tqubit = s_.tqubit.data();
        Byte* node_par = s_.node_par.data();
        // Every touched node is pointed straight at its root, so "the other end of an edge lies
        // in this cluster" is one load: an untouched node is a cluster of its own (its parent
        // is itself, never the root of another node's cluster). The growth is over and the
        // touched nodes' parents are restored at the end, so the links may be rewritten.
        Index* parent = parent_;
        for (Index i = 0; i < c; ++i) {
            const Index v = tn[i];
            parent[v] = find(v);
            visited[i] = 0;
            tparent[i] = i;
            tqubit[i] = kNoNode;
            node_par[i] = syndrome_bit(v, syndrome, syndrome_len);
        }

        // Breadth-first search: the boundary first when touched (it sorts last), then every
        // unvisited local id in ascending order. A self-loop leads back to its visited node.
        Index* order = s_.order.data();
        Index* queue = s_.queue.data();
        Index n_order = 0;
        auto search = [&](Index root) {
            visited[root] = 1;
            tparent[root] = root;
            const Index cluster = parent[tn[root]];
            Index head = 0;
            Index tail = 0;
            queue[tail++] = root;
            while (head < tail) {
                const Index x = queue[head++];
                order[n_order++] = x;
                const Index v = tn[x];
                // Without branches: the outcome is hard to predict. local_index holds an id below
                // the lists' length for every node (stale for untouched ones), and an entry that
                // is not taken is written back unchanged.
                for (Index j = node_offsets_[v], end = node_offsets_[v + 1]; j < end; ++j) {
                    const DecodingEdge& ed = edges_[node_edges_[j]];
                    const Index other = ed.a == v ? ed.b : ed.a;
                    const Index y = local_index[other];
                    const Byte seen = visited[y];
                    const bool take = (parent[other] == cluster) & (seen == 0);
                    visited[y] = static_cast<Byte>(seen | static_cast<Byte>(take));
                    tparent[y] = take ? x : tparent[y];
                    tqubit[y] = take ? ed.qubit : tqubit[y];
                    queue[tail] = y;
                    tail += static_cast<Index>(take);
                }
            }
        };
        if (tn[c - 1] == n_checks_) search(c - 1);
        for (Index i = 0; i < c; ++i) {
            if (!visited[i]) search(i);
        }
        flip_along_order(order, n_order, tparent, tqubit, node_par, correction, correction_len);
    }

    /// Bit 0 of a touched check's syndrome byte (0 for the boundary); the check must lie
    /// inside the syndrome.
    Byte syndrome_bit(Index v, const Byte* syndrome, Count syndrome_len) const {
        if (v >= n_checks_) return 0;
        check_index(v, static_cast<std::size_t>(syndrome_len), "syndrome byte of touched check");
        return syndrome[v] & 1;
    }

    /// Flips from the leaves inwards: walks the search order backwards and moves the parity
    /// of every non-root node that carries one onto its parent through its tree edge.
    void flip_along_order(const Index* order, Index n_order, const Index* tparent, const Index* tqubit, Byte* node_par,
                          Byte* correction, Count correction_len) const {
        for (Index idx = n_order; idx-- > 0;) {
            const Index x = order[idx];
            if (tparent[x] == x || !node_par[x]) continue;
            const Index q = tqubit[x];
            if (q < n_qubits_) {
                check_index(q, static_cast<std::size_t>(correction_len), "correction byte of flipped qubit");
                correction[q] ^= 1;
            }
            node_par[tparent[x]] ^= 1;
            node_par[x] = 0;
        }
    }

    /// Sorts `ids`, which holds exactly the ids i < n with stamps[i] == stamp, ascending: by a
    /// scan of the stamps when the list is a large part of [0, n), else by comparison.
    static void sort_ids(std::vector<Index>& ids, const Stamp* stamps, Stamp stamp, Count n) {
        if (static_cast<Count>(ids.size()) * 16 < n) {
            std::sort(ids.begin(), ids.end());
            return;
        }
        // Every id is written and only the stamped ones are kept, so the loop has no branch;
        // the one extra slot stays within the capacity reserved for n ids.
        const std::size_t count = ids.size();
        if (static_cast<Count>(count) < n) ids.resize(count + 1);
        Index* out = ids.data();
        std::size_t k = 0;
        for (Index i = 0; i < n; ++i) {
            out[k] = i;
            k += static_cast<std::size_t>(stamps[i] == stamp);
        }
        ids.resize(count);
    }

    Stamp new_stamp() {
        // reset_scratch leaves room for every stamp of one decode; only a graph whose bound
        // does not fit 32 bits at all could get here.
        if (s_.round_stamp >= UnionFindScratch::kLastStamp) throw_internal("union-find round stamp exhausted");
        return ++s_.round_stamp;
    }

    Index find(Index x) const {
        Index* p = parent_;
        while (p[x] != x) {
            p[x] = p[p[x]];
            x = p[x];
        }
        return x;
    }

    /// Collects the roots of the active clusters (odd, without the boundary) in defect order,
    /// then stamps every member of those clusters, so that within the round (clusters change
    /// only at its fusion step) "the root of v is active" is one load instead of a lookup.
    bool collect_odd_cluster_roots() {
        active_ = new_stamp();
        std::vector<Index>& roots = s_.active_roots;
        roots.clear();
        for (const Index d : s_.defects) {
            const Index r = find(d);
            if (parity_[r] == 1 && has_bnd_[r] == 0 && root_stamp_[r] != active_) {
                root_stamp_[r] = active_;
                roots.push_back(r);
            }
        }
        if (!prune_members_) {
            for (const Index r : roots) {
                for (Index m = member_head_[r]; m != kNoNode; m = member_next_[m]) active_member_stamp_[m] = active_;
            }
            return !roots.empty();
        }
        // Unweighted growth only looks at edges that are not full, and asks whether an end is
        // active only for such edges. A member whose incident edges are all full (it has at
        // least one) therefore never matters again in this decode: it leaves the member list,
        // which keeps the order of the others, so later rounds walk only the cluster's rim.
        for (const Index r : roots) {
            Index prev = kNoNode;
            Index m = member_head_[r];
            while (m != kNoNode) {
                const Index next = member_next_[m];
                const Index degree = node_offsets_[m + 1] - node_offsets_[m];
                if (full_edges_[m] == degree && degree != 0) {
                    if (prev == kNoNode) {
                        member_head_[r] = next;
                    } else {
                        member_next_[prev] = next;
                    }
                    if (next == kNoNode) member_tail_[r] = prev;
                } else {
                    active_member_stamp_[m] = active_;
                    prev = m;
                }
                m = next;
            }
        }
        return !roots.empty();
    }

    /// Whether v lies in a cluster collected as active this round.
    bool in_active_cluster(Index v) const { return active_member_stamp_[v] == active_; }

    /// The number of ends of an edge (u, v) whose cluster is active: 0, 1 or 2.
    std::uint32_t active_end_count(Index u, Index v) const {
        return static_cast<std::uint32_t>(in_active_cluster(u)) + static_cast<std::uint32_t>(in_active_cluster(v));
    }

    void touch(Index v) {
        if (touch_stamp_[v] != s_.decode_stamp) {
            touch_stamp_[v] = s_.decode_stamp;
            s_.touched_nodes.push_back(v);
        }
    }

    void union_clusters(Index u, Index v) {
        touch(u);
        touch(v);
        const Index ru = find(u);
        const Index rv = find(v);
        if (ru == rv) return;
        Index r = ru;
        Index o = rv;
        if (rnk_[ru] < rnk_[rv]) {
            r = rv;
            o = ru;
        } else if (rnk_[ru] == rnk_[rv]) {
            ++rnk_[ru];
        }
        parent_[o] = r;
        parity_[r] = parity_[ru] ^ parity_[rv];
        has_bnd_[r] = has_bnd_[ru] | has_bnd_[rv];
        // Unweighted growth drops members whose edges are all full, so either list may be empty.
        if (member_head_[o] != kNoNode) {
            if (member_head_[r] == kNoNode) {
                member_head_[r] = member_head_[o];
            } else {
                member_next_[member_tail_[r]] = member_head_[o];
            }
            member_tail_[r] = member_tail_[o];
        }
        frontier_root_stamp_[r] = UnionFindScratch::kUnsetRootStamp;
        frontier_root_stamp_[o] = UnionFindScratch::kUnsetRootStamp;
    }

    /// Grows one half-edge per active end of every non-full edge that meets an active cluster,
    /// reached through the member lists of the active roots. An edge seen from a member of an
    /// active cluster has that end active; only the other end needs a test.
    bool grow_round_frontier() {
        const Stamp st = new_stamp();
        bool grew = false;
        s_.newly_saturated.clear();
        for (const Index r : s_.active_roots) {
            for (Index m = member_head_[r]; m != kNoNode; m = member_next_[m]) {
                for (Index j = node_offsets_[m], end = node_offsets_[m + 1]; j < end; ++j) {
                    const Index e = node_edges_[j];
                    const Byte sup = support_[e];
                    // A full edge is skipped wherever it is met, so it needs no stamp.
                    if (sup == 2 || edge_stamp_[e] == st) continue;
                    edge_stamp_[e] = st;
                    const DecodingEdge& ed = edges_[e];
                    const Index other = ed.a == m ? ed.b : ed.a;
                    const Byte k = static_cast<Byte>(1 + (in_active_cluster(other) ? 1 : 0));
                    grew = true;
                    add_support(e, ed, sup, k);
                }
            }
        }
        return grew;
    }

    /// The dense form: every edge in id order that is not full and has an active end. Those
    /// are exactly the non-full edges of the active clusters' members, so the round marks the
    /// members' edges in a bitmap of all edges (setting a bit needs no test) and then takes
    /// the marked ones in id order, clearing the bitmap as it goes.
    bool grow_round_dense() {
        s_.newly_saturated.clear();
        std::uint64_t* bits = s_.edge_bits.data();
        for (const Index r : s_.active_roots) {
            for (Index m = member_head_[r]; m != kNoNode; m = member_next_[m]) {
                for (Index j = node_offsets_[m], end = node_offsets_[m + 1]; j < end; ++j) {
                    const Index e = node_edges_[j];
                    bits[e >> 6] |= std::uint64_t{1} << (e & 63);
                }
            }
        }
        bool grew = false;
        const std::size_t n_words = static_cast<std::size_t>((n_edges_ + 63) / 64);
        for (std::size_t w = 0; w < n_words; ++w) {
            std::uint64_t word = bits[w];
            if (word == 0) continue;
            bits[w] = 0;
            while (word != 0) {
                const Index e = static_cast<Index>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
                word &= word - 1;
                const Byte sup = support_[e];
                if (sup == 2) continue;
                const DecodingEdge& ed = edges_[e];
                // At least one end is a member of an active cluster, so k >= 1.
                add_support(e, ed, sup, static_cast<Byte>(active_end_count(ed.a, ed.b)));
                grew = true;
            }
        }
        return grew;
    }

    void add_support(Index e, const DecodingEdge& ed, Byte sup, Byte k) {
        if (sup == 0) s_.touched_edges.push_back(e);
        const Byte now = static_cast<Byte>(std::min(sup + k, 2));
        support_[e] = now;
        if (now == 2) {
            s_.newly_saturated.push_back(e);
            ++full_edges_[ed.a];
            ++full_edges_[ed.b];
        }
    }

    UnionFindScratch& s_;
    const DecodingEdge* edges_;
    const Index* node_offsets_;
    const Index* node_edges_;
    const Length* growth_;
    Index n_checks_;
    Count n_nodes_;
    Count n_edges_;
    Count n_qubits_;
    Index* parent_;
    Byte* rnk_;
    Byte* parity_;
    Byte* has_bnd_;
    Index* member_head_;
    Index* member_next_;
    Index* member_tail_;
    Stamp* root_stamp_;
    Stamp* active_member_stamp_;
    Stamp* touch_stamp_;
    Stamp* frontier_root_stamp_;
    Index* full_edges_;
    Byte* support_;
    Length* supportf_;
    Stamp* edge_stamp_;
    Stamp* frontier_edge_stamp_;
    Stamp active_ = UnionFindScratch::kUnsetStamp;
    bool prune_members_ = false;
};

/// Restores the scratch invariants when the decode ends, normally or by an exception.
class RestoreOnExit {
  public:
    explicit RestoreOnExit(Decode& d) : d_(d) {}
    RestoreOnExit(const RestoreOnExit&) = delete;
    RestoreOnExit& operator=(const RestoreOnExit&) = delete;
    ~RestoreOnExit() { d_.restore(); }

  private:
    Decode& d_;
};

void decode_impl(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                 Byte* correction, Count correction_len, detail::GrowthForm form) {
    const std::size_t n_nodes = static_cast<std::size_t>(g.n_nodes);
    const std::size_t n_edges = g.edges.size();
    detail::ensure_capacity(s, n_nodes, n_edges);
    if (correction_len > 0) std::memset(correction, 0, static_cast<std::size_t>(correction_len));
    collect_defects(syndrome, syndrome_len, g.n_nodes, s.defects);
    if (s.defects.empty()) return;

    Decode d(g, s);
    d.reset_scratch();
    RestoreOnExit restore(d);
    if (g.growth) {
        d.grow_weighted();
    } else {
        bool frontier_form = 4 * static_cast<Count>(s.defects.size()) < g.n_nodes;
        if (form == detail::GrowthForm::Frontier) frontier_form = true;
        if (form == detail::GrowthForm::Dense) frontier_form = false;
        d.grow_unweighted(frontier_form);
    }
    d.peel(syndrome, syndrome_len, correction, correction_len);
}

}  // namespace

void decode_into(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                 Byte* correction, Count correction_len) {
    decode_impl(g, syndrome, syndrome_len, s, correction, correction_len, detail::GrowthForm::Automatic);
}

namespace detail {
void decode_into_with_form(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                           Byte* correction, Count correction_len, GrowthForm form) {
    decode_impl(g, syndrome, syndrome_len, s, correction, correction_len, form);
}
}  // namespace detail

}  // namespace tarvex
