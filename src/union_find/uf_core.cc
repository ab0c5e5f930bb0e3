#include "union_find/uf_core.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "core/gf2.h"
#include "core/text_format.h"

namespace tarvex {

namespace {

// ============================================================================================
// Graph construction
// ============================================================================================

/// Largest edge count whose 2·E incident entries still fit 32-bit offsets.
constexpr Count kMaxEdges = 0x7FFFFFFFu;
/// Largest check count whose boundary node id still fits in 32 bits (and differs from kNoNode).
constexpr Count kMaxChecks = 0xFFFFFFFEu;

Error hyperedge_error(Count qubit, Count listings) {
    return Error{format_message(
        "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight \u2264 2.\n"
        "Qubit {} participates in {} checks (hyperedge).\n"
        "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
        "HyperedgePolicy::BestEffortVerified.\n"
        "(Codes from generate_surface_code_checks() contain weight-4 checks)",
        qubit, listings)};
}

/// Builds the edges and incident lists once the checks are validated. `Off` is the offset
/// type of the qubit-to-check lists: 32 bits unless the checks hold more listings than that.
template <class Off>
Result<UnionFindDecoder> build_validated(const CheckList& checks, CheckList* owned, Count n_qubits, Index max_id,
                                         HyperedgePolicy policy) {
    const Count n_checks = checks.size();
    const Index boundary = static_cast<Index>(n_checks);

    // Qubit-to-check lists in compressed form over the ids actually used (0 .. max_id), so a
    // large given n_qubits costs nothing. A check listing a qubit twice appears twice.
    const std::size_t n_used = static_cast<std::size_t>(max_id) + 1;
    std::vector<Off> q_off(n_used + 1, 0);
    for (const Index id : checks.ids) ++q_off[static_cast<std::size_t>(id) + 1];
    for (std::size_t q = 0; q < n_used; ++q) q_off[q + 1] += q_off[q];
    std::vector<Index> q_checks(checks.ids.size());
    for (std::size_t c = 0; c < n_checks; ++c) {
        for (const Index id : checks[c]) q_checks[q_off[id]++] = static_cast<Index>(c);
    }
    // Filling advanced each start to the next qubit's start: shift back by one.
    for (std::size_t q = n_used; q > 0; --q) q_off[q] = q_off[q - 1];
    q_off[0] = 0;

    // Edge count first, in 64 bits, so that an oversized split is refused before allocating.
    Count n_edges = 0;
    bool too_many = false;
    bool split = false;
    for (std::size_t q = 0; q < n_used; ++q) {
        const Count k = static_cast<Count>(q_off[q + 1] - q_off[q]);
        if (k == 0) continue;
        if (k <= 2) {
            ++n_edges;
        } else if (policy == HyperedgePolicy::Reject) {
            return hyperedge_error(q, k);
        } else {
            split = true;
            if (k > 0xFFFFFFFFu) throw std::bad_alloc();
            n_edges += k * (k - 1) / 2;
        }
        if (n_edges > kMaxEdges) {
            // Under Reject a later hyperedge message still takes precedence.
            if (policy != HyperedgePolicy::Reject) throw std::bad_alloc();
            too_many = true;
        }
    }
    if (too_many) throw std::bad_alloc();

    UnionFindDecoder g;
    g.n_checks = n_checks;
    g.n_qubits = n_qubits;
    g.n_nodes = n_checks + 1;
    g.edges.reserve(static_cast<std::size_t>(n_edges));
    for (std::size_t q = 0; q < n_used; ++q) {
        const Index* list = q_checks.data() + q_off[q];
        const std::size_t k = static_cast<std::size_t>(q_off[q + 1] - q_off[q]);
        const Index qubit = static_cast<Index>(q);
        if (k == 1) {
            g.edges.push_back({list[0], boundary, qubit});
        } else if (k == 2) {
            g.edges.push_back({list[0], list[1], qubit});
        } else if (k > 2) {
            for (std::size_t i = 0; i < k; ++i) {
                for (std::size_t j = i + 1; j < k; ++j) g.edges.push_back({list[i], list[j], qubit});
            }
        }
    }
    q_checks = {};
    q_off = {};

    if (split) {
        if (owned != nullptr) {
            g.verify_checks = std::move(*owned);
        } else {
            g.verify_checks = checks;
        }
    }

    // Incident lists: counts, running sums, then edge ids in id order (a, then b), which
    // leaves every node's list ascending and lists a self-loop twice.
    const std::size_t n_nodes = static_cast<std::size_t>(g.n_nodes);
    g.node_offsets.assign(n_nodes + 1, 0);
    for (const DecodingEdge& e : g.edges) {
        ++g.node_offsets[e.a + 1];
        ++g.node_offsets[e.b + 1];
    }
    for (std::size_t v = 0; v < n_nodes; ++v) g.node_offsets[v + 1] += g.node_offsets[v];
    g.node_edges.resize(2 * g.edges.size());
    std::vector<Index> fill(g.node_offsets.begin(), g.node_offsets.end() - 1);
    for (std::size_t id = 0; id < g.edges.size(); ++id) {
        const DecodingEdge& e = g.edges[id];
        g.node_edges[fill[e.a]++] = static_cast<Index>(id);
        g.node_edges[fill[e.b]++] = static_cast<Index>(id);
    }
    return g;
}

Result<UnionFindDecoder> build_graph(const CheckList& checks, CheckList* owned, std::optional<Count> n_qubits,
                                     HyperedgePolicy policy) {
    if (checks.empty()) return Error{"check_to_qubits must be non-empty"};
    for (std::size_t c = 0; c < checks.size(); ++c) {
        if (checks.offsets[c + 1] == checks.offsets[c]) return Error{"All checks must be non-empty"};
    }
    Index max_id = 0;
    for (const Index id : checks.ids) {
        if (id == kInvalidIndex) return Error{"Invalid qubit index (u32::MAX)"};
        max_id = std::max(max_id, id);
    }
    if (n_qubits && static_cast<Count>(max_id) >= *n_qubits) {
        return Error{format_message("Qubit index {} >= n_qubits {}", max_id, *n_qubits)};
    }
    const Count nq = n_qubits ? *n_qubits : static_cast<Count>(max_id) + 1;
    if (checks.size() > kMaxChecks) throw std::bad_alloc();
    if (checks.ids.size() <= 0xFFFFFFFFu) return build_validated<Index>(checks, owned, nq, max_id, policy);
    return build_validated<Count>(checks, owned, nq, max_id, policy);
}

// ============================================================================================
// Decode
// ============================================================================================

constexpr Index kNoNode = UnionFindScratch::kNoNode;
constexpr std::uint32_t kMarkSaturated = 3;
/// An edge counts as saturated once within this distance of its length (32-bit arithmetic).
constexpr float kSaturationTolerance = 2e-6f;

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

/// Grows every list of the scratch to a graph of n_nodes nodes and n_edges edges. The size
/// lists are grown last so that an allocation failure part-way leaves the check in
/// ensure_capacity failing again next time.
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

inline void ensure_capacity(UnionFindScratch& s, std::size_t n, std::size_t m) {
    if (s.parent.size() < n || s.support.size() < m) grow_scratch(s, n, m);
}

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
    ensure_capacity(s, n_nodes, n_edges);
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

// ============================================================================================
// Public entry points
// ============================================================================================

Result<UnionFindDecoder> build_decoding_graph(const CheckList& checks, std::optional<Count> n_qubits,
                                              HyperedgePolicy policy) {
    return build_graph(checks, nullptr, n_qubits, policy);
}

Result<UnionFindDecoder> union_find_decoder_new(CheckList checks, std::optional<Count> n_qubits) {
    return build_graph(checks, &checks, n_qubits, HyperedgePolicy::Reject);
}

Result<UnionFindDecoder> union_find_decoder_with_policy(CheckList checks, std::optional<Count> n_qubits,
                                                        HyperedgePolicy policy) {
    return build_graph(checks, &checks, n_qubits, policy);
}

Result<UnionFindDecoder> union_find_decoder_weighted(CheckList checks, std::optional<Count> n_qubits,
                                                     std::span<const double> qubit_weights, HyperedgePolicy policy) {
    Result<UnionFindDecoder> built = build_graph(checks, &checks, n_qubits, policy);
    if (!built.ok()) return built;
    UnionFindDecoder g = built.take();
    Status st = set_qubit_weights(g, qubit_weights);
    if (!st.ok()) return Error{st.error()};
    return g;
}

Status set_qubit_weights(UnionFindDecoder& graph, std::span<const double> qubit_weights) {
    if (static_cast<Count>(qubit_weights.size()) != graph.n_qubits) {
        return Error{format_message("qubit_weights length {} != n_qubits {}", qubit_weights.size(), graph.n_qubits)};
    }
    for (std::size_t i = 0; i < qubit_weights.size(); ++i) {
        if (!std::isfinite(qubit_weights[i])) {
            return Error{format_message("qubit_weights[{}] is {} \u2014 weights must be finite", i, qubit_weights[i])};
        }
    }
    double wmin = std::numeric_limits<double>::infinity();
    bool any_positive = false;
    for (const DecodingEdge& e : graph.edges) {
        const double w = qubit_weights[e.qubit];
        if (w > 0.0 && w < wmin) {
            wmin = w;
            any_positive = true;
        }
    }
    if (!any_positive) return Error{"no edge carries a positive weight \u2014 cannot build a weighted growth metric"};

    std::vector<Length> lengths(graph.edges.size());
    for (std::size_t id = 0; id < graph.edges.size(); ++id) {
        const double w = qubit_weights[graph.edges[id].qubit];
        const double ratio = 2.0 * std::max(w, wmin) / wmin;
        // Anything above 4096 in double rounds to at least 4096 in float and is clamped there;
        // deciding it in double keeps the conversion in float range.
        Length length = 4096.0f;
        if (ratio <= 4096.0) length = std::max(static_cast<Length>(ratio), 2.0f);
        lengths[id] = length;
    }
    graph.growth = std::move(lengths);
    return Status::success();
}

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

void decode_verified(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                     Byte* correction, Count correction_len) {
    if (!g.verify_checks) {
        decode_into(g, syndrome, syndrome_len, s, correction, correction_len);
        return;
    }
    const CheckList& checks = *g.verify_checks;
    if (syndrome_len < checks.size()) {
        throw InternalError(format_message("verified decode: syndrome length {} is below the check count {}",
                                           syndrome_len, checks.size()));
    }
    decode_into(g, syndrome, syndrome_len, s, correction, correction_len);

    bool holds = true;
    for (std::size_t i = 0; i < checks.size() && holds; ++i) {
        Byte parity = 0;
        for (const Index q : checks[i]) {
            if (q < correction_len) parity ^= correction[q];
        }
        holds = parity == syndrome[i];  // whole byte: 2 or 3 never matches a parity
    }
    if (holds) return;

    if (correction_len != g.n_qubits) {
        throw InternalError(format_message("verified decode: correction length {} != n_qubits {} on the GF(2) path",
                                           correction_len, g.n_qubits));
    }
    std::optional<std::vector<Byte>> solution =
        gf2_solve(checks, g.n_qubits, std::span<const Byte>(syndrome, static_cast<std::size_t>(syndrome_len)));
    if (!solution) {
        if (correction_len > 0) std::memset(correction, 0, static_cast<std::size_t>(correction_len));
        return;
    }
    if (static_cast<Count>(solution->size()) != correction_len) {
        throw InternalError(
            format_message("verified decode: GF(2) solution length {} != n_qubits {}", solution->size(), g.n_qubits));
    }
    std::copy(solution->begin(), solution->end(), correction);
}

std::vector<Byte> decode_to_vec(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len) {
    std::vector<Byte> correction(static_cast<std::size_t>(g.n_qubits), 0);
    UnionFindScratch scratch;
    decode_verified(g, syndrome, syndrome_len, scratch, correction.data(), correction.size());
    return correction;
}

Status decode_into_checked(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, Byte* correction,
                           Count correction_len) {
    if (syndrome_len != g.n_checks) {
        return Error{format_message("Syndrome length {} must match n_checks {}", syndrome_len, g.n_checks)};
    }
    if (correction_len != g.n_qubits) {
        return Error{format_message("Correction buffer length {} must match n_qubits {}", correction_len, g.n_qubits)};
    }
    UnionFindScratch scratch;
    if (g.verify_checks) {
        decode_verified(g, syndrome, syndrome_len, scratch, correction, correction_len);
    } else {
        decode_into(g, syndrome, syndrome_len, scratch, correction, correction_len);
    }
    return Status::success();
}

std::vector<Byte> uf_stage_decode(const UnionFindDecoder& g, std::span<const Byte> syndrome) {
    if (static_cast<Count>(syndrome.size()) != g.n_checks) {
        return std::vector<Byte>(static_cast<std::size_t>(g.n_qubits), 0);
    }
    return decode_to_vec(g, syndrome.data(), syndrome.size());
}

void uf_stage_decode_into(const UnionFindDecoder& g, std::span<const Byte> syndrome, std::span<Byte> correction) {
    const Status st = decode_into_checked(g, syndrome.data(), syndrome.size(), correction.data(), correction.size());
    if (!st.ok()) std::fill(correction.begin(), correction.end(), Byte{0});
}

}  // namespace tarvex
