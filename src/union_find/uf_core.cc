#include "union_find/uf_core.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "core/errors.h"

namespace tarvex {

namespace {

using Links = UnionFindScratch::ClusterLinks;

constexpr Index kNoNode = UnionFindScratch::kNoNode;
constexpr Byte kParity = UnionFindScratch::kParity;
constexpr Byte kBoundary = UnionFindScratch::kBoundary;
constexpr Byte kTouched = UnionFindScratch::kTouched;
constexpr Byte kDefect = UnionFindScratch::kDefect;
constexpr Byte kRankUnit = UnionFindScratch::kRankUnit;
/// The rank bits of node_state; a rank stops growing at 15, which only loosens the tree-depth
/// bound of clusters of 2^15 nodes or more (which root wins a union never changes a result).
constexpr Byte kRankMask = 0xF0;
constexpr std::uint32_t kMarkSaturated = 3;
/// An edge counts as saturated once within this distance of its length (32-bit arithmetic).
constexpr float kSaturationTolerance = 2e-6f;

/// The cluster record of a node that is a cluster of its own.
constexpr Links lone_cluster(Index v) { return Links{v, v, kNoNode, v, v, 1}; }

static_assert(std::endian::native == std::endian::little, "scan_defects reads syndrome bytes as little-endian words");

/// Sets n bytes to 0. Corrections of small codes are a few words long, for which a call of
/// memset costs more than the stores: those are written as words, the last one overlapping.
inline void zero_bytes(Byte* p, Count n) {
    constexpr std::uint64_t kZero = 0;
    if (n >= 8 && n <= 16) {
        std::memcpy(p, &kZero, 8);
        std::memcpy(p + n - 8, &kZero, 8);
    } else if (n > 16 && n <= 64) {
        for (Count i = 0; i + 8 < n; i += 8) std::memcpy(p + i, &kZero, 8);
        std::memcpy(p + n - 8, &kZero, 8);
    } else if (n > 0) {
        std::memset(p, 0, static_cast<std::size_t>(n));
    }
}

/// For each 8-bit mask, the positions of its set bits in ascending order, one per byte.
constexpr std::array<std::uint64_t, 256> kSetBitPositions = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned k = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (mask & (1u << bit)) table[mask] |= static_cast<std::uint64_t>(bit) << (8 * k++);
        }
    }
    return table;
}();

/// The number of set bits of each 8-bit mask. std::popcount compiles to a library call on the
/// baseline x86-64 target (no POPCNT instruction), which costs more than the scan of a word.
constexpr std::array<Byte, 256> kSetBitCount = [] {
    std::array<Byte, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) table[mask] = static_cast<Byte>(std::popcount(mask));
    return table;
}();

/// Writes the ascending indices j < min(len, limit) whose byte has bit 0 set to `out` (room for
/// min(len, limit) + 8 entries) and returns their count; throws when a byte at or beyond `limit`
/// has it set. Eight bytes at a time: a word without a set bit 0 costs one test; in one with
/// some, the eight bits are gathered into one byte, whose set-bit positions come from a table
/// and are all written, the count advancing by their number: no branch depends on how many
/// there are, and no store waits for the one before.
Index scan_defects(const Byte* syndrome, Count len, Count limit, Index* out) {
    constexpr std::uint64_t kBit0 = 0x0101010101010101ull;
    /// Multiplying a word whose only bits are the bytes' bit 0 by this moves byte k's bit to
    /// bit 56 + k, with no carry into the top byte.
    constexpr std::uint64_t kGather = 0x0102040810204080ull;
    const Count scan = std::min(len, limit);
    Index n = 0;
    auto emit = [&](std::uint64_t word, Count base) {
        const unsigned mask = static_cast<unsigned>((word * kGather) >> 56);
        const std::uint64_t positions = kSetBitPositions[mask];
        for (unsigned k = 0; k < 8; ++k) out[n + k] = static_cast<Index>(base + ((positions >> (8 * k)) & 0xFF));
        n += kSetBitCount[mask];
    };
    Count j = 0;
    for (; j + 8 <= scan; j += 8) {
        std::uint64_t word;
        std::memcpy(&word, syndrome + j, 8);
        word &= kBit0;
        if (word != 0) emit(word, j);
    }
    if (j < scan) {
        // The last 1 to 7 bytes: the word that ends at the last byte, shifted down past the bytes
        // already scanned, or byte by byte when the whole scan is shorter than a word.
        const unsigned rest = static_cast<unsigned>(scan - j);
        std::uint64_t word = 0;
        if (scan >= 8) {
            std::memcpy(&word, syndrome + scan - 8, 8);
            word >>= 8 * (8 - rest);
        } else {
            for (unsigned k = 0; k < rest; ++k) word |= static_cast<std::uint64_t>(syndrome[j + k]) << (8 * k);
        }
        word &= kBit0;
        if (word != 0) emit(word, j);
    }
    for (j = scan; j < len; ++j) {
        if (syndrome[j] & 1) check_index(static_cast<std::size_t>(j), static_cast<std::size_t>(limit), "syndrome node");
    }
    return n;
}

/// The decoding graph as a decode reads it. Hot loops copy it into a local: a byte stored
/// through a Byte pointer may alias any object, so pointers read from an object that is not a
/// local would be read again after every such store.
struct GraphView {
    const DecodingEdge* edges;
    const Index* offsets;   ///< node_offsets.
    const Index* incident;  ///< node_edges.
    Index boundary;         ///< The boundary node, n_checks.
};

/// The clusters of a decode: union-find parents, node states and cluster records in the
/// scratch, and the list of nodes that joined another cluster. Copied into a local by the loops
/// that join or look up clusters, for the reason given at GraphView, and copied back after.
struct Forest {
    Index* parent;
    Byte* state;
    Links* links;
    Index* touched;
    Index n_touched;

    /// The root of x, with path halving. Most lookups start at a root or one step below it, so
    /// those two cases take one test instead of a loop whose exit is hard to predict.
    Index find(Index x) {
        Index* p = parent;
        const Index up = p[x];
        if (p[up] == up) return up;
        while (p[x] != x) {
            p[x] = p[p[x]];
            x = p[x];
        }
        return x;
    }

    /// Unweighted growth: joins the clusters of u and v, listing only the nodes that join
    /// another cluster. A root of rank 0 is a cluster of one node (every union leaves its
    /// winner at rank 1 or more), so it is listed here without a test of whether it was seen
    /// before; a self-loop, or an edge inside one cluster, lists nothing.
    void unite_listing_lone(Index u, Index v) {
        const Index ru = find(u);
        const Index rv = find(v);
        if (ru == rv) return;
        const Byte su = state[ru];
        const Byte sv = state[rv];
        touched[n_touched] = ru;
        n_touched += static_cast<Index>((su & kRankMask) == 0);
        touched[n_touched] = rv;
        n_touched += static_cast<Index>((sv & kRankMask) == 0);
        join(ru, rv, su, sv);
    }

    /// Weighted growth: lists both ends of the edge on their first union of the decode, whether
    /// or not they are joined, and marks the joined clusters for a new frontier scan.
    void unite_listing_ends(Index u, Index v, Stamp* frontier_root_stamp) {
        list(u);
        list(v);
        const Index ru = find(u);
        const Index rv = find(v);
        if (ru == rv) return;
        const Index r = join(ru, rv, state[ru], state[rv]);
        frontier_root_stamp[r] = UnionFindScratch::kUnsetRootStamp;
        frontier_root_stamp[r == ru ? rv : ru] = UnionFindScratch::kUnsetRootStamp;
    }

  private:
    void list(Index v) {
        if ((state[v] & kTouched) == 0) {
            state[v] |= kTouched;
            touched[n_touched++] = v;
        }
    }

    /// Joins the distinct roots ru and rv (states su and sv) and returns the new root: union by
    /// rank (ru wins a tie), parity XOR, boundary OR, member lists concatenated (the winner's
    /// first), smallest and largest id, node count. Which root wins never changes a result: the
    /// clusters are the same sets either way.
    Index join(Index ru, Index rv, Byte su, Byte sv) {
        // Arithmetic rather than branches: which rank is larger is hard to predict.
        const Byte ku = su & kRankMask;
        const Byte kv = sv & kRankMask;
        const Index swap = (ru ^ rv) & (Index{0} - static_cast<Index>(ku < kv));
        const Index r = ru ^ swap;
        const Index o = rv ^ swap;
        const Byte rank =
            static_cast<Byte>(std::max(ku, kv) + kRankUnit * static_cast<Byte>((ku == kv) & (ku != kRankMask)));
        parent[o] = r;
        state[r] = static_cast<Byte>((state[r] & (kTouched | kDefect)) | ((su ^ sv) & kParity) |
                                     ((su | sv) & kBoundary) | rank);
        // Unweighted growth drops members whose edges are all full, so either list may be empty.
        Links& lr = links[r];
        const Links& lo = links[o];
        if (lo.head != kNoNode) {
            if (lr.head == kNoNode) {
                lr.head = lo.head;
            } else {
                links[lr.tail].next = lo.head;
            }
            lr.tail = lo.tail;
        }
        lr.min_node = std::min(lr.min_node, lo.min_node);
        lr.max_node = std::max(lr.max_node, lo.max_node);
        lr.size += lo.size;
        return r;
    }
};

/// The whole decode of a shot whose defects are all isolated pairs or lone defects beside the
/// boundary, on an unweighted graph: every defect has, over its incident edges, either exactly
/// one other defect as a neighbour (the pair), or none and an edge to the boundary. Growth then
/// ends after two rounds with known clusters. In the first, the edges between paired defects
/// fill up, so every pair is an even cluster of its own, and each lone defect's edges get one
/// half-edge. In the second only the lone defects grow: their edges fill up, which joins each to
/// its neighbours and to the boundary (its neighbours are no defects, so no pair joins in). The
/// peeling spans only full edges (Decode::peels_edge): a pair's are the edges between its two
/// nodes, so its search tree is the one of lowest id; in the boundary's cluster they are exactly
/// the lone defects' own edges, so the search from the boundary reaches every lone defect first
/// through its edge of lowest id to the boundary, and no other node carries parity. So the
/// correction is exactly those edges, found without any work area.
///
/// Flips as it goes; returns false, with the correction all zero again, as soon as a defect
/// fits neither case (or a qubit lies beyond the correction: the general decode then reports
/// it). Needs every defect below n_checks and the syndrome at least n_checks bytes long.
bool decode_isolated(const UnionFindDecoder& g, const Byte* syndrome, const Index* defects, Index n_defects,
                     Byte* correction, Count correction_len) {
    const DecodingEdge* edges = g.edges.data();
    const Index* offsets = g.node_offsets.data();
    const Index* incident = g.node_edges.data();
    const Index boundary = static_cast<Index>(g.n_checks);
    for (Index i = 0; i < n_defects; ++i) {
        const Index d = defects[i];
        Index partner = kNoNode;
        Index partner_qubit = kNoNode;
        Index boundary_qubit = kNoNode;
        bool fits = true;
        for (Index j = offsets[d], end = offsets[d + 1]; j < end; ++j) {
            const DecodingEdge& ed = edges[incident[j]];
            const Index y = ed.a ^ ed.b ^ d;
            if (y == boundary) {
                if (boundary_qubit == kNoNode) boundary_qubit = ed.qubit;
                continue;
            }
            if (y == d || (syndrome[y] & 1) == 0) continue;
            if (partner == kNoNode) {
                partner = y;
                partner_qubit = ed.qubit;
            } else if (y != partner) {
                fits = false;
                break;
            }
        }
        // The pair's edge is flipped once, from its smaller end.
        const Index q = partner != kNoNode ? (d < partner ? partner_qubit : kNoNode) : boundary_qubit;
        if (!fits || (partner == kNoNode && boundary_qubit == kNoNode) || (q != kNoNode && q >= correction_len)) {
            zero_bytes(correction, correction_len);
            return false;
        }
        if (q != kNoNode) correction[q] ^= 1;
    }
    return true;
}

/// One decode over one graph and one scratch. Each step is a function of its own (not inlined
/// into one body), so that the register allocation of its loops is not spoilt by the state of
/// the other steps, and the hot loops work on local copies of the pointers they need.
class Decode {
  public:
    Decode(const UnionFindDecoder& g, UnionFindScratch& s, Index n_defects)
        : s_(s),
          graph_{g.edges.data(), g.node_offsets.data(), g.node_edges.data(), static_cast<Index>(g.n_checks)},
          edges_(g.edges.data()),
          node_offsets_(g.node_offsets.data()),
          node_edges_(g.node_edges.data()),
          growth_(g.growth ? g.growth->data() : nullptr),
          n_checks_(static_cast<Index>(g.n_checks)),
          n_nodes_(g.n_nodes),
          n_edges_(g.edges.size()),
          parent_(s.parent.data()),
          state_(s.node_state.data()),
          links_(s.links.data()),
          root_stamp_(s.root_stamp.data()),
          active_member_stamp_(s.active_member_stamp.data()),
          frontier_root_stamp_(s.frontier_root_stamp.data()),
          support_(s.support.data()),
          supportf_(s.supportf.data()),
          edge_stamp_(s.edge_stamp.data()),
          frontier_edge_stamp_(s.frontier_edge_stamp.data()),
          defects_(s.defects.data()),
          touched_(s.touched_nodes.data()),
          saturated_(s.newly_saturated.data()),
          touched_edges_(s.touched_edges.data()),
          n_defects_(n_defects) {}

    /// Prepares the per-decode state; every node's state is 0 and its parent itself.
    [[gnu::noinline]] void begin() {
        // A decode takes at most one stamp for the reset and two per growth round (the peeling
        // takes none); refill rather than let a counter wrap inside the decode. Both growth round
        // limits are at most n_nodes + 2 × n_edges + 2.
        const Count bound = 2 * (n_nodes_ + 2 * n_edges_ + 2) + 4;
        if (static_cast<Count>(s_.round_stamp) + bound > UnionFindScratch::kLastStamp) {
            std::fill(s_.edge_stamp.begin(), s_.edge_stamp.end(), UnionFindScratch::kUnsetStamp);
            std::fill(s_.root_stamp.begin(), s_.root_stamp.end(), UnionFindScratch::kUnsetStamp);
            std::fill(s_.active_member_stamp.begin(), s_.active_member_stamp.end(), UnionFindScratch::kUnsetStamp);
            s_.round_stamp = 0;
        }
        if (s_.frontier_generation >= UnionFindScratch::kLastStamp) {
            std::fill(s_.frontier_edge_stamp.begin(), s_.frontier_edge_stamp.end(), UnionFindScratch::kUnsetStamp);
            std::fill(s_.frontier_root_stamp.begin(), s_.frontier_root_stamp.end(), UnionFindScratch::kUnsetRootStamp);
            s_.frontier_generation = 0;
        }
        ++s_.frontier_generation;
        new_stamp();  // the decode's own stamp, counted like those of its rounds

        // A syndrome byte at the boundary's index joins the boundary's cluster but gives it no
        // parity to peel.
        Byte* state = state_;
        const Index* defects = defects_;
        const Index boundary = n_checks_;
        state[boundary] = kBoundary;
        for (Index i = 0; i < n_defects_; ++i) {
            const Index d = defects[i];
            state[d] |= static_cast<Byte>(kParity | (d != boundary ? kDefect : 0));
        }
        s_.frontier.clear();
        s_.marks.clear();
        s_.peel_edges.clear();
    }

    /// Puts back every node and edge entry this decode changed: the listed nodes (every node
    /// whose parent, state or cluster record changed is one, or a defect: a node joins another
    /// cluster only through a union that lists it, and a defect that joined none may still
    /// have lost its own member list), the defects and the boundary, and the support of every
    /// edge that grew.
    [[gnu::noinline]] void restore() noexcept {
        Index* parent = parent_;
        Byte* state = state_;
        Links* links = links_;
        const Index* touched = touched_;
        for (Index i = 0; i < n_touched_; ++i) {
            const Index v = touched[i];
            parent[v] = v;
            state[v] = 0;
            links[v] = lone_cluster(v);
        }
        const Index* defects = defects_;
        for (Index i = 0; i < n_defects_; ++i) {
            const Index d = defects[i];
            state[d] = 0;
            links[d] = lone_cluster(d);
        }
        state[n_checks_] = 0;
        const Index* edges = touched_edges_;
        if (growth_ == nullptr) {
            Byte* support = support_;
            for (Index i = 0; i < n_touched_edges_; ++i) support[edges[i]] = 0;
        } else {
            Length* supportf = supportf_;
            for (Index i = 0; i < n_touched_edges_; ++i) supportf[edges[i]] = 0.0f;
        }
        n_touched_edges_ = 0;
    }

    // ---- Unweighted growth -------------------------------------------------------------------

    /// Takes a member out of its cluster's list: `prev` is the member before it (kNoNode: it is
    /// the head), `next` the one after it (kNoNode: it is the tail).
    static void drop_member(Links* links, Links& root, Index prev, Index next) {
        if (prev == kNoNode) {
            root.head = next;
        } else {
            links[prev].next = next;
        }
        if (next == kNoNode) root.tail = prev;
    }

    /// Rounds of half-edge growth until no cluster is odd without the boundary, or nothing can
    /// grow. The active roots of a round are found from those of the round before: a cluster
    /// changes only by a fusion through an edge that grew, so every active cluster holds a root
    /// that was active in the round before (the first round's are the defects themselves).
    void grow_unweighted(bool frontier_form) {
        // Every round that grows fills at least one of the 2 × n_edges half-edges, so 2 × n_edges + 2
        // rounds always let growth run until nothing can grow; n_nodes + 2 alone could stop a
        // cluster short of a reachable boundary (a defect k edges away needs about 2k rounds).
        const Count max_rounds = std::max(n_nodes_ + 2, 2 * n_edges_ + 2);
        Index* active = s_.active_roots.data();
        Index n_active = 0;
        for (Index i = 0; i < n_defects_; ++i) {
            const Index d = defects_[i];
            active[n_active] = d;
            n_active += static_cast<Index>(d != n_checks_);
        }
        for (Count round = 0; round < max_rounds && n_active > 0; ++round) {
            const bool grew =
                frontier_form ? grow_round_frontier(active, n_active) : grow_round_dense(active, n_active);
            if (!grew) return;
            fuse_saturated();
            n_active = next_active_roots(active, n_active);
        }
    }

    /// Grows one half-edge from every member of an active cluster along each of its incident
    /// edges that is not full. An edge between two active ends is met from both (a self-loop
    /// stands twice in its node's list), so it gains two half-edges without any test of the
    /// other end. A member whose edges are all full leaves the list, which keeps the order of
    /// the others: it never matters again in this decode, so later rounds walk only the rim.
    [[gnu::noinline]] bool grow_round_frontier(const Index* active, Index n_active) {
        /// Support after one more half-edge, by support before: a full edge stays full.
        static constexpr Byte kGrown[3] = {1, 2, 2};
        const Index* offsets = node_offsets_;
        const Index* incident = node_edges_;
        Links* links = links_;
        Byte* support = support_;
        Index* touched = touched_edges_;
        Index* saturated = saturated_;
        const Index touched_before = n_touched_edges_;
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
        n_touched_edges_ = n_touched;
        n_saturated_ = n_saturated;
        // An edge grew exactly when it was new or filled up.
        return n_touched != touched_before || n_saturated != 0;
    }

    /// The dense form: every edge in id order that is not full and has an active end. Those
    /// are exactly the non-full edges of the active clusters' members, so the round stamps the
    /// members and marks their edges in a bitmap of all edges (setting a bit needs no test),
    /// then takes the marked ones in id order, clearing the bitmap as it goes. A member whose
    /// edges were all full when the round began leaves its list, as in the frontier form.
    [[gnu::noinline]] bool grow_round_dense(const Index* active, Index n_active) {
        const Stamp st = new_stamp();
        const Index* offsets = node_offsets_;
        const Index* incident = node_edges_;
        const DecodingEdge* edges = edges_;
        Links* links = links_;
        Stamp* member_stamp = active_member_stamp_;
        std::uint64_t* bits = s_.edge_bits.data();
        Byte* support = support_;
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
        Index* touched = touched_edges_;
        Index* saturated = saturated_;
        Index n_touched = n_touched_edges_;
        Index n_saturated = 0;
        const std::size_t n_words = static_cast<std::size_t>((n_edges_ + 63) / 64);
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
        n_touched_edges_ = n_touched;
        n_saturated_ = n_saturated;
        return grew;
    }

    /// Joins the ends of every edge that filled up in the round.
    [[gnu::noinline]] void fuse_saturated() {
        Forest f = forest();
        const DecodingEdge* edges = edges_;
        const Index* saturated = saturated_;
        for (Index k = 0; k < n_saturated_; ++k) {
            const DecodingEdge& ed = edges[saturated[k]];
            f.unite_listing_lone(ed.a, ed.b);
        }
        n_touched_ = f.n_touched;
    }

    /// Replaces the active roots of the round just grown by the roots of their clusters that are
    /// still odd without the boundary, each once, in place.
    [[gnu::noinline]] Index next_active_roots(Index* active, Index n_active) {
        const Stamp st = new_stamp();
        Forest f = forest();
        Stamp* root_stamp = root_stamp_;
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

    // ---- Weighted growth ---------------------------------------------------------------------

    void grow_weighted() {
        const Count max_rounds = n_nodes_ + n_edges_ + 2;
        const Stamp generation = s_.frontier_generation;
        std::vector<Index>& frontier = s_.frontier;
        std::vector<std::uint32_t>& marks = s_.marks;
        Index* saturated = saturated_;
        for (Count round = 0; round < max_rounds; ++round) {
            if (!collect_odd_cluster_roots()) return;

            // Frontier update: scan each active cluster once per change of membership.
            for (Index i = 0; i < n_active_; ++i) {
                const Index r = s_.active_roots[i];
                if (frontier_root_stamp_[r] == generation) continue;
                for (Index m = links_[r].head; m != kNoNode; m = links_[m].next) {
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
            Index n_saturated = 0;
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
                    if (supportf_[e] == 0.0f) touched_edges_[n_touched_edges_++] = e;
                    supportf_[e] = supportf_[e] + static_cast<float>(k) * dt;
                    if (supportf_[e] >= growth_[e] - kSaturationTolerance) {
                        supportf_[e] = growth_[e];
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
                const DecodingEdge& ed = edges_[saturated[k]];
                unite_weighted(ed.a, ed.b);
            }
        }
    }

    // ---- Peeling -----------------------------------------------------------------------------

    /// The peeling rule, the same for every form of the decode: the peeling spans only the edges
    /// that growth filled, support 2 in unweighted growth, saturated (grown over its whole
    /// length) in weighted growth. Clusters are joined only along such edges, so they span every
    /// cluster; an edge whose ends lie in one cluster but that did not grow over its whole length
    /// (above all the boundary edges of every node of a cluster that reached the boundary) is no
    /// part of the erasure and must never carry the parity: with it, errors of fewer than half
    /// the distance fail. Read before the clean-up resets the supports. The loops of the
    /// unweighted peeling test support 2 inline; decode_isolated gives the same result.
    bool peels_edge(Index e) const {
        return growth_ != nullptr ? supportf_[e] >= growth_[e] - kSaturationTolerance : support_[e] == 2;
    }

    /// The peeling of an unweighted graph. The peeling edges of a cluster are its full edges
    /// (peels_edge), so a cluster's search tree is the breadth-first tree of the cluster's own
    /// nodes and full edges, in the order of the graph's incident lists, from the boundary when
    /// the cluster holds it and otherwise from its smallest node id. The trees of different
    /// clusters share no node or edge, so the clusters are peeled one by one in any order; no
    /// list of nodes needs sorting.
    [[gnu::noinline]] void peel_unweighted(Count syndrome_len, Byte* correction, Count correction_len) {
        Forest f = forest();
        const Index* tn = f.touched;
        const Index c = f.n_touched;
        const Index boundary = n_checks_;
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
        Index* roots = s_.active_roots.data();
        const Index last = static_cast<Index>(s_.active_roots.size() - 1);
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
            peel_pair(cluster.min_node, cluster.max_node, correction, correction_len);
        }
        for (Index i = 0; i < n_larger; ++i) {
            const Index r = roots[last - i];
            const Index root = (f.state[r] & kBoundary) ? boundary : f.links[r].min_node;
            peel_cluster(root, r, correction, correction_len);
        }
    }

    /// A cluster of two nodes lo < hi: its search tree is the first full edge between them in
    /// the root's incident list, which is the one of lowest id, so the first in lo's list; the
    /// root is hi when hi is the boundary (the largest node id), else lo. The edge flips when
    /// the other node is a defect. (Parallel edges grow alike, so all of them are full here.)
    void peel_pair(Index lo, Index hi, Byte* correction, Count correction_len) const {
        const Index child = hi == n_checks_ ? lo : hi;
        if ((state_[child] & kDefect) == 0) return;
        const GraphView g = graph_;
        const Byte* support = support_;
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
    [[gnu::noinline]] void peel_cluster(Index root, Index cluster, Byte* correction, Count correction_len) {
        const GraphView g = graph_;
        Index* parent = parent_;
        const Byte* support = support_;
        Index* queue = s_.queue.data();
        Index* up = s_.tparent.data();
        Index* qubit = s_.tqubit.data();
        Byte* par = s_.node_par.data();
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
        const Byte* state = state_;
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

    /// The peeling of a weighted graph: a spanning forest of the fully grown edges in (length, id)
    /// order, then the breadth-first search over it on the sorted touched nodes' local ids.
    void peel_weighted(const Byte* syndrome, Count syndrome_len, Byte* correction, Count correction_len) {
        const Index c = n_touched_;
        if (c == 0) return;
        sort_touched();
        const Index* tn = touched_;
        Index* local_index = s_.local_index.data();
        for (Index i = 0; i < c; ++i) local_index[tn[i]] = i;

        // The peeling edges: every fully grown edge (see peels_edge). Growth saturated each of
        // them and joined the clusters of its ends at once, so each lies inside one cluster with
        // both ends touched; every edge that grew at all is listed once in touched_edges.
        std::vector<Index>& peel = s_.peel_edges;
        peel.clear();
        const Index* grew = touched_edges_;
        for (Index i = 0; i < n_touched_edges_; ++i) {
            if (peels_edge(grew[i])) peel.push_back(grew[i]);
        }

        const Length* growth = growth_;
        std::sort(peel.begin(), peel.end(),
                  [growth](Index x, Index y) { return growth[x] < growth[y] || (growth[x] == growth[y] && x < y); });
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
        std::size_t n_kept = 0;
        for (const Index e : peel) {
            const Index ra = forest_find(edges_[e].a);
            const Index rb = forest_find(edges_[e].b);
            if (ra == rb) continue;
            fp[ra] = rb;
            peel[n_kept++] = e;
        }
        peel.resize(n_kept);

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

  private:
    Forest forest() const { return Forest{parent_, state_, links_, touched_, n_touched_}; }

    Index find(Index x) const {
        Forest f = forest();
        return f.find(x);
    }

    /// Weighted growth's union of the ends of a saturated edge.
    void unite_weighted(Index u, Index v) {
        Forest f = forest();
        f.unite_listing_ends(u, v, frontier_root_stamp_);
        n_touched_ = f.n_touched;
    }

    /// Bit 0 of a touched check's syndrome byte (0 for the boundary); the check must lie
    /// inside the syndrome.
    Byte syndrome_bit(Index v, const Byte* syndrome, Count syndrome_len) const {
        if (v >= n_checks_) return 0;
        check_index(v, static_cast<std::size_t>(syndrome_len), "syndrome byte of touched check");
        return syndrome[v] & 1;
    }

    /// Sorts the touched nodes ascending: by a scan of the node states when they are a large
    /// part of all nodes, else by comparison.
    void sort_touched() {
        const Count n = n_nodes_;
        if (static_cast<Count>(n_touched_) * 16 < n) {
            std::sort(touched_, touched_ + n_touched_);
            return;
        }
        // Every id is written and only the touched ones are kept, so the loop has no branch;
        // the list has room for one entry past its fill.
        Index k = 0;
        for (Index i = 0; i < n; ++i) {
            touched_[k] = i;
            k += static_cast<Index>((state_[i] & kTouched) != 0);
        }
    }

    Stamp new_stamp() {
        // begin() leaves room for every stamp of one decode; only a graph whose bound does not
        // fit 32 bits at all could get here.
        if (s_.round_stamp >= UnionFindScratch::kLastStamp) throw_internal("union-find round stamp exhausted");
        return ++s_.round_stamp;
    }

    /// Weighted growth: collects the roots of the active clusters (odd, without the boundary)
    /// in defect order, then stamps every member of those clusters, so that within the round
    /// (clusters change only at its fusion step) "the root of v is active" is one load.
    bool collect_odd_cluster_roots() {
        active_ = new_stamp();
        Index* roots = s_.active_roots.data();
        Index n = 0;
        for (Index i = 0; i < n_defects_; ++i) {
            const Index r = find(defects_[i]);
            if ((state_[r] & (kParity | kBoundary)) == kParity && root_stamp_[r] != active_) {
                root_stamp_[r] = active_;
                roots[n++] = r;
            }
        }
        for (Index i = 0; i < n; ++i) {
            for (Index m = links_[roots[i]].head; m != kNoNode; m = links_[m].next) active_member_stamp_[m] = active_;
        }
        n_active_ = n;
        return n != 0;
    }

    /// The number of ends of an edge (u, v) whose cluster is active: 0, 1 or 2.
    std::uint32_t active_end_count(Index u, Index v) const {
        return static_cast<std::uint32_t>(active_member_stamp_[u] == active_) +
               static_cast<std::uint32_t>(active_member_stamp_[v] == active_);
    }

    UnionFindScratch& s_;
    const GraphView graph_;
    const DecodingEdge* edges_;
    const Index* node_offsets_;
    const Index* node_edges_;
    const Length* growth_;
    Index n_checks_;
    Count n_nodes_;
    Count n_edges_;
    Index* parent_;
    Byte* state_;
    Links* links_;
    Stamp* root_stamp_;
    Stamp* active_member_stamp_;
    Stamp* frontier_root_stamp_;
    Byte* support_;
    Length* supportf_;
    Stamp* edge_stamp_;
    Stamp* frontier_edge_stamp_;
    const Index* defects_;
    Index* touched_;
    Index* saturated_;
    Index* touched_edges_;
    Index n_defects_;
    Index n_touched_ = 0;        ///< Fill of touched_nodes.
    Index n_touched_edges_ = 0;  ///< Fill of touched_edges.
    Index n_saturated_ = 0;      ///< Fill of newly_saturated in the current round.
    Index n_active_ = 0;         ///< Weighted growth: fill of active_roots.
    Stamp active_ = UnionFindScratch::kUnsetStamp;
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

/// Everything of a decode after the defect scan: growth and peeling in the work area.
void decode_general(const UnionFindDecoder& g, Count syndrome_len, const Byte* syndrome, UnionFindScratch& s,
                    Byte* correction, Count correction_len, Index n_defects, detail::GrowthForm form) {
    detail::ensure_capacity(s, static_cast<std::size_t>(g.n_nodes), g.edges.size());
    Decode d(g, s, n_defects);
    d.begin();
    RestoreOnExit restore(d);
    if (g.growth) {
        d.grow_weighted();
        d.peel_weighted(syndrome, syndrome_len, correction, correction_len);
        return;
    }
    d.grow_unweighted(form != detail::GrowthForm::Dense);
    d.peel_unweighted(syndrome_len, correction, correction_len);
}

/// A shot with defects: decode_isolated when it applies (the automatic form only, so that the
/// two growth forms of the tests run the general decode on every shot), else decode_general.
[[gnu::noinline]] void decode_defects(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len,
                                      UnionFindScratch& s, Byte* correction, Count correction_len, Index n_defects,
                                      detail::GrowthForm form) {
    // Like every decode with a defect, the shortcut takes the decode's stamp (so the counter
    // still counts such decodes); at the counter's end it leaves the refill to decode_general.
    if (form == detail::GrowthForm::Automatic && !g.growth && syndrome_len >= g.n_checks &&
        s.defects[n_defects - 1] < g.n_checks && s.round_stamp < UnionFindScratch::kLastStamp &&
        decode_isolated(g, syndrome, s.defects.data(), n_defects, correction, correction_len)) {
        ++s.round_stamp;
        return;
    }
    decode_general(g, syndrome_len, syndrome, s, correction, correction_len, n_defects, form);
}

/// Zeroes the correction and scans the defects; a shot without any ends here, on a short path
/// that needs only the scratch's defect list. Inlined into both entry points.
[[gnu::always_inline]] inline void decode_impl(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len,
                                               UnionFindScratch& s, Byte* correction, Count correction_len,
                                               detail::GrowthForm form) {
    const std::size_t room = static_cast<std::size_t>(g.n_nodes) + detail::kListSlack;
    if (s.defects.size() < room) s.defects.resize(room);
    zero_bytes(correction, correction_len);
    const Index n_defects = scan_defects(syndrome, syndrome_len, g.n_nodes, s.defects.data());
    if (n_defects != 0) decode_defects(g, syndrome, syndrome_len, s, correction, correction_len, n_defects, form);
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
