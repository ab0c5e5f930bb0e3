#include "matching/mwpm.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "core/cancellation.h"
#include "core/errors.h"

namespace tarvex {
namespace {

/// First bound of a dual step, 2^61 − 1: far above any slack of realistic weights, and
/// small enough that 2δ still fits in 63 bits.
constexpr MatchWeight kDeltaStart = (MatchWeight{1} << 61) - 1;

constexpr std::int8_t kUnlabelled = -1;
constexpr std::int8_t kEven = 0;
constexpr std::int8_t kOdd = 1;

// Weight arithmetic is unchecked: it wraps around in 64 bits instead of being undefined.
MatchWeight wrap_add(MatchWeight a, MatchWeight b) {
    return static_cast<MatchWeight>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
MatchWeight wrap_sub(MatchWeight a, MatchWeight b) {
    return static_cast<MatchWeight>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

/// The list grown to at least `size` entries (never shrunk), as a plain pointer.
template <class T>
T* grown(std::vector<T>& list, std::size_t size) {
    if (list.size() < size) list.resize(size);
    return list.data();
}

template <class T>
std::size_t bytes_of(const std::vector<T>& list) {
    return list.capacity() * sizeof(T);
}

void check_vertex_count(std::size_t n) {
    if (n > kMaxMatchingVertices) throw std::length_error("matching: vertex count too large");
}

/// One run of the matcher over a workspace: the steps of the primal-dual algorithm as member
/// functions over the workspace's tables, with n, n_x and the table strides of this call. The
/// tables are reached through plain pointers taken once the workspace has grown for this call.
class Matcher {
  public:
    Matcher(MatchingWorkspace& ws, MatchId n)
        : ws_(ws), n_(n), n_x_(n), stride_(2 * std::size_t{n} + 1), row_(std::size_t{n} + 1) {}

    /// Grows and resets the tables; every vertex pair starts as a record without an edge
    /// (weight 0). Edges are then given with accept() or, for the dense front, written by
    /// set_up_dense(); finish_edge_set_up() or finish_set_up() derives the neighbour lists and
    /// the vertex duals.
    void set_up_tables();
    /// Takes a weight edge between vertices u ≠ v of 1..n: weights below 1 are ignored, a later
    /// weight for the pair replaces an earlier one.
    void accept(MatchId u, MatchId v, MatchWeight w) {
        if (w < 1) return;
        edge_[std::size_t{u} * stride_ + v].w = w;
        edge_[std::size_t{v} * stride_ + u].w = w;
        bits_[std::size_t{u} * bit_words_ + v / 64] |= std::uint64_t{1} << (v % 64);
        bits_[std::size_t{v} * bit_words_ + u / 64] |= std::uint64_t{1} << (u % 64);
    }
    /// The dense form of the front: every pair i < j of 0-based vertices gets the weight
    /// F + 1 − cost(i, j), with the cost table of the front's rule kept in the records' weights
    /// while it is built.
    /// Returns F + 1: a pair of cost c weighs F + 1 - c.
    MatchWeight set_up_dense(std::span<const MatchingEdge> costs, MatchWeight missing_cost);
    /// For the edge-list forms: every vertex pair as a record without an edge and no neighbour
    /// marked, before accept().
    void set_up_edge_rows();
    /// For the edge-list forms, after accept(): the neighbour lists from the marks, and the duals.
    void finish_edge_set_up();
    /// The same from the weights of the vertex rows (the dense form when some pair is no edge).
    void finish_set_up();

    /// Runs phases until no unmatched top-level id is left or a dual step ends the search.
    void run() {
        while (start_phase()) {
            cancellation_point();  // a phase of a large problem scans every vertex pair
            for (;;) {
                if (scan()) break;
                const Step step = dual_step();
                if (step == Step::kFinish) return;
                if (step == Step::kAugmented) break;
            }
        }
    }

    /// The duals when every pair of cost c weighed top - c: the matcher keeps
    /// y_u + y_v + z (the duals of the blossoms around both ends) >= 2 (top - c) for every pair it
    /// could match, that is 2c - (top - y_u) - (top - y_v) + z >= 0.
    void duals_into(MatchWeight top, MatchWeight missing_cost, MatchingDuals& out) {
        out.prices.resize(n_);
        for (MatchId i = 1; i <= n_; ++i) out.prices[i - 1] = wrap_sub(top, dual_[i]);
        // Only the dense form has stand-in pairs, weighing top - missing_cost: an input edge
        // costs less than missing_cost.
        out.unjoined_pairs = false;
        if (complete_ || bits_ == nullptr) {
            const MatchWeight stand_in = wrap_sub(top, missing_cost);
            for (MatchId i = 1; i <= n_; ++i) {
                if (mate_[i] > i && rec(i, mate_[i]).w == stand_in) out.unjoined_pairs = true;
            }
        }
        // Live blossoms (top_ set) and their children; none, mostly.
        out.around.clear();
        for (MatchId b = n_ + 1; b <= n_x_; ++b) {
            if (top_[b] == 0 || member_count_[b] == 0) continue;
            if (out.around.empty()) {
                out.around.assign(std::size_t{n_x_} + 1, 0);
                out.blossom_dual.assign(std::size_t{n_x_} + 1, 0);
            }
            out.blossom_dual[b] = dual_[b];
            const MatchId* m = members_ + std::size_t{b} * row_;
            for (MatchId i = 0; i < member_count_[b]; ++i) out.around[m[i]] = b;
        }
    }

    void result_into(std::vector<std::size_t>& mates) const {
        mates.assign(n_, kUnmatched);
        for (MatchId i = 1; i <= n_; ++i) {
            if (mate_[i] != 0) mates[i - 1] = std::size_t{mate_[i]} - 1;
        }
    }

  private:
    enum class Step { kContinue, kAugmented, kFinish };

    MatchingRecord& rec(MatchId a, MatchId b) { return edge_[std::size_t{a} * stride_ + b]; }
    MatchId& entry(MatchId b, MatchId x) { return entry_[std::size_t{b} * row_ + x]; }
    MatchId* members(MatchId b) { return members_ + std::size_t{b} * row_; }
    MatchId* neighbours(MatchId x) { return neighbours_ + std::size_t{x} * row_; }

    MatchWeight slack(const MatchingRecord& e) const {
        return wrap_sub(wrap_add(dual_[e.u], dual_[e.v]), wrap_add(e.w, e.w));
    }

    void push_vertex(MatchId v) { ws_.queue.push_back(v); }

    /// Pushes a vertex, or every vertex inside a blossom, depth first in member order.
    void push(MatchId x) {
        if (x <= n_) {
            push_vertex(x);
            return;
        }
        const MatchId* m = members(x);
        for (MatchId i = 0, count = member_count_[x]; i < count; ++i) push(m[i]);
    }

    void clear_queue() {
        ws_.queue.clear();
        ws_.queue_head = 0;
    }

    /// Sets top = t for x and every id nested inside it.
    void set_top(MatchId x, MatchId t) {
        top_[x] = t;
        if (x <= n_) return;
        const MatchId* m = members(x);
        for (MatchId i = 0, count = member_count_[x]; i < count; ++i) set_top(m[i], t);
    }

    /// Calls visit(t) for the neighbours t of id x in ascending order until it returns true;
    /// returns whether it did. With complete_ a vertex's neighbours are every vertex 1..n (its
    /// own record has weight 0 and is passed over by every visit).
    template <class Visit>
    bool for_each_neighbour(MatchId x, Visit&& visit) {
        if (complete_ && x <= n_) {
            for (MatchId t = 1; t <= n_; ++t) {
                if (visit(t)) return true;
            }
            return false;
        }
        const MatchId* near = neighbours(x);
        for (MatchId i = 0, count = neighbour_count_[x]; i < count; ++i) {
            if (visit(near[i])) return true;
        }
        return false;
    }

    /// Sets b_entry[v] = child for every vertex v nested inside x.
    void mark_entry(MatchId* b_entry, MatchId x, MatchId child) {
        if (x <= n_) {
            b_entry[x] = child;
            return;
        }
        const MatchId* m = members(x);
        for (MatchId i = 0, count = member_count_[x]; i < count; ++i) mark_entry(b_entry, m[i], child);
    }

    /// Offers t as best-slack source of x; ties keep the earlier source.
    void offer(MatchId t, MatchId x) { offer(t, x, slack(rec(t, x))); }
    /// The same, with the slack of record (t, x) known.
    void offer(MatchId t, MatchId x, MatchWeight t_slack) {
        MatchId& best = best_source_[x];
        if (best == 0 || t_slack < slack(rec(best, x))) best = t;
    }

    /// Recomputes the best-slack source of a top-level id from its neighbours that sit in
    /// even top-level ids other than itself.
    void recompute_best(MatchId x) {
        best_source_[x] = 0;
        for_each_neighbour(x, [&](MatchId t) {
            if (rec(t, x).w > 0 && top_[t] != x && label_[top_[t]] == kEven) offer(t, x);
            return false;
        });
    }

    /// Position of child xr among the members of b. An odd position would walk the cycle the
    /// wrong way round, so the members after the base are reversed and the mirrored (even)
    /// position returned instead.
    std::size_t member_position(MatchId b, MatchId xr) {
        MatchId* first = members(b);
        MatchId* last = first + member_count_[b];
        MatchId* found = std::find(first, last, xr);
        if (found == last) throw InternalError("matching: child not found among its blossom's members");
        std::size_t pr = static_cast<std::size_t>(found - first);
        if (pr % 2 == 1) {
            std::reverse(first + 1, last);
            pr = member_count_[b] - pr;
        }
        return pr;
    }

    /// Takes blossom id b for the first time in this call: its row and column of the edge
    /// table and its containment row start cleared, so nothing of an earlier call is reached.
    void clear_blossom_tables(MatchId b) {
        std::fill(edge_ + std::size_t{b} * stride_, edge_ + (std::size_t{b} + 1) * stride_, MatchingRecord{0, 0, 0});
        for (std::size_t a = 0; a < stride_; ++a) edge_[a * stride_ + b] = MatchingRecord{0, 0, 0};
        std::fill(entry_ + std::size_t{b} * row_, entry_ + (std::size_t{b} + 1) * row_, MatchId{0});
    }

    bool start_phase();
    bool scan();
    Step dual_step();
    bool examine(MatchingRecord e);
    MatchId common_base(MatchId x, MatchId y);
    void contract(MatchId x, MatchId base, MatchId y);
    void expand(MatchId b);
    void augment_to_root(MatchId u, MatchId v);
    void set_match(MatchId u, MatchId v);

    MatchingWorkspace& ws_;
    const MatchId n_;
    /// Highest blossom id in use so far in this call.
    MatchId n_x_;
    /// Row stride of the edge table (2n+1) and of the per-id rows of n+1 entries.
    const std::size_t stride_;
    const std::size_t row_;
    /// Set by the dense front when every pair of vertices is an edge (see for_each_neighbour).
    bool complete_ = false;

    MatchingRecord* edge_ = nullptr;
    MatchId* entry_ = nullptr;
    MatchWeight* dual_ = nullptr;
    MatchId* mate_ = nullptr;
    MatchId* best_source_ = nullptr;
    MatchId* top_ = nullptr;
    MatchId* parent_ = nullptr;
    std::int8_t* label_ = nullptr;
    std::uint64_t* visit_ = nullptr;
    MatchId* members_ = nullptr;
    MatchId* member_count_ = nullptr;
    MatchId* neighbours_ = nullptr;
    MatchId* neighbour_count_ = nullptr;
    std::uint64_t* bits_ = nullptr;
    /// Words of a vertex's neighbour marks.
    std::size_t bit_words_ = 0;
};

void Matcher::set_up_tables() {
    const std::size_t ids = stride_;
    edge_ = grown(ws_.edge, ids * ids);
    entry_ = grown(ws_.entry, ids * row_);
    dual_ = grown(ws_.dual, ids);
    mate_ = grown(ws_.mate, ids);
    best_source_ = grown(ws_.best_source, ids);
    top_ = grown(ws_.top, ids);
    parent_ = grown(ws_.parent, ids);
    label_ = grown(ws_.label, ids);
    visit_ = grown(ws_.visit, ids);
    members_ = grown(ws_.members, ids * row_);
    member_count_ = grown(ws_.member_count, ids);
    neighbours_ = grown(ws_.neighbours, ids * row_);
    neighbour_count_ = grown(ws_.neighbour_count, ids);

    std::fill_n(mate_, ids, MatchId{0});
    std::fill_n(best_source_, ids, MatchId{0});
    for (std::size_t id = 0; id < ids; ++id) top_[id] = static_cast<MatchId>(id);
    std::fill_n(parent_, ids, MatchId{0});
    std::fill_n(label_, ids, std::int8_t{0});
    std::fill_n(visit_, ids, std::uint64_t{0});
    std::fill_n(dual_, ids, MatchWeight{0});
    std::fill_n(member_count_, ids, MatchId{0});
    std::fill_n(neighbour_count_, ids, MatchId{0});
    ws_.visit_counter = 0;
    clear_queue();

    // Row and column 0 and the containment rows of the vertices; the vertex rows of the edge
    // table are written by the form of set-up that follows, the blossom rows and columns wait
    // until a contraction first takes their id (clear_blossom_tables).
    std::fill_n(edge_, ids, MatchingRecord{0, 0, 0});
    std::fill_n(entry_, row_ * (std::size_t{n_} + 1), MatchId{0});
    for (MatchId a = 1; a <= n_; ++a) {
        edge_[std::size_t{a} * stride_] = MatchingRecord{0, 0, 0};
        entry(a, a) = a;
    }
}

void Matcher::set_up_edge_rows() {
    for (MatchId a = 1; a <= n_; ++a) {
        MatchingRecord record{a, 1, 0};
        for (MatchingRecord *at = edge_ + std::size_t{a} * stride_ + 1, *end = at + n_; at != end; ++at, ++record.v) {
            *at = record;
        }
    }
    bit_words_ = (std::size_t{n_} + 1 + 63) / 64;
    bits_ = grown(ws_.neighbour_bits, (std::size_t{n_} + 1) * bit_words_);
    std::fill_n(bits_, (std::size_t{n_} + 1) * bit_words_, std::uint64_t{0});
}

MatchWeight Matcher::set_up_dense(std::span<const MatchingEdge> costs, MatchWeight missing_cost) {
    // The cost table lives in the weights of the records above the diagonal (a < b) until it is
    // turned into matcher weights; a later cost for a pair replaces an earlier one.
    for (MatchId a = 1; a <= n_; ++a) {
        MatchingRecord* row = edge_ + std::size_t{a} * stride_;
        for (MatchId b = a + 1; b <= n_; ++b) row[b].w = missing_cost;
    }
    for (const MatchingEdge& e : costs) {
        if (e.u >= n_ || e.v >= n_ || e.u == e.v) continue;
        rec(static_cast<MatchId>(std::min(e.u, e.v) + 1), static_cast<MatchId>(std::max(e.u, e.v) + 1)).w = e.w;
    }
    MatchWeight ceiling = 0;
    for (MatchId a = 1; a <= n_; ++a) {
        const MatchingRecord* row = edge_ + std::size_t{a} * stride_;
        for (MatchId b = a + 1; b <= n_; ++b) ceiling = std::max(ceiling, row[b].w);
    }
    // Every pair becomes the weight F + 1 − cost, kept when it is at least 1: always, but for
    // costs at the ends of the range. A row is turned before any record below the diagonal of
    // a later row is written, and those are never read as costs.
    const MatchWeight top_weight = wrap_add(ceiling, 1);
    MatchWeight largest = 0;
    bool all_kept = true;
    for (MatchId a = 1; a <= n_; ++a) {
        MatchingRecord* row = edge_ + std::size_t{a} * stride_;
        row[a] = MatchingRecord{a, a, 0};
        for (MatchId b = a + 1; b <= n_; ++b) {
            MatchWeight w = wrap_sub(top_weight, row[b].w);
            if (w >= 1) {
                largest = std::max(largest, w);
            } else {
                w = 0;
                all_kept = false;
            }
            row[b] = MatchingRecord{a, b, w};
            rec(b, a) = MatchingRecord{b, a, w};
        }
    }
    if (all_kept) {
        // Every vertex neighbours every other: the lists are not written, the walks go over 1..n.
        complete_ = true;
        for (MatchId a = 1; a <= n_; ++a) dual_[a] = largest;
    } else {
        finish_set_up();
    }
    return top_weight;
}

void Matcher::finish_edge_set_up() {
    // A vertex's neighbours are the vertices its accepted edges reach, in ascending order.
    MatchWeight largest = 0;
    for (MatchId a = 1; a <= n_; ++a) {
        const MatchingRecord* row = edge_ + std::size_t{a} * stride_;
        const std::uint64_t* marks = bits_ + std::size_t{a} * bit_words_;
        MatchId* near = neighbours(a);
        MatchId count = 0;
        for (std::size_t word = 0; word < bit_words_; ++word) {
            for (std::uint64_t w = marks[word]; w != 0; w &= w - 1) {
                const auto b = static_cast<MatchId>(word * 64 + static_cast<std::size_t>(std::countr_zero(w)));
                near[count++] = b;
                largest = std::max(largest, row[b].w);
            }
        }
        neighbour_count_[a] = count;
    }
    for (MatchId a = 1; a <= n_; ++a) dual_[a] = largest;
}

void Matcher::finish_set_up() {
    // A vertex's neighbours are the vertices its accepted edges reach: those with a positive
    // weight in its row, taken in ascending order.
    MatchWeight largest = 0;
    for (MatchId a = 1; a <= n_; ++a) {
        const MatchingRecord* row = edge_ + std::size_t{a} * stride_;
        MatchId* near = neighbours(a);
        MatchId count = 0;
        for (MatchId b = 1; b <= n_; ++b) {
            if (row[b].w > 0) {
                near[count++] = b;
                largest = std::max(largest, row[b].w);
            }
        }
        neighbour_count_[a] = count;
    }
    for (MatchId a = 1; a <= n_; ++a) dual_[a] = largest;
}

bool Matcher::start_phase() {
    // Every top-level id without a mate is the even root of a tree of its own, pushed in
    // ascending order; every other id starts the phase unlabelled. Nothing here reads a label.
    clear_queue();
    for (MatchId x = 1; x <= n_x_; ++x) {
        best_source_[x] = 0;
        if (top_[x] == x && mate_[x] == 0) {
            parent_[x] = 0;
            label_[x] = kEven;
            push(x);
        } else {
            label_[x] = kUnlabelled;
        }
    }
    return !ws_.queue.empty();
}

bool Matcher::scan() {
    while (ws_.queue_head < ws_.queue.size()) {
        const MatchId u = ws_.queue[ws_.queue_head++];
        if (ws_.queue_head == ws_.queue.size()) clear_queue();  // keeps the list from creeping
        if (label_[top_[u]] == kOdd) continue;
        // A vertex's neighbours are fixed after set-up; contractions only write blossom lists.
        const MatchingRecord* row = edge_ + std::size_t{u} * stride_;
        const bool augmented = for_each_neighbour(u, [&](MatchId v) {
            const MatchingRecord e = row[v];
            const MatchId x = top_[v];
            if (e.w <= 0 || top_[u] == x) return false;
            const MatchWeight e_slack = slack(e);
            if (e_slack == 0) return examine(e);
            if (x == v) {
                offer(u, x, e_slack);  // record (u, x) is e itself
            } else {
                offer(u, x);
            }
            return false;
        });
        if (augmented) return true;
    }
    return false;
}

Matcher::Step Matcher::dual_step() {
    // The bound is the least of: half the dual of an odd top-level blossom, the slack of the
    // best edge into an unlabelled top-level id, half that into an even one.
    MatchWeight delta = kDeltaStart;
    for (MatchId x = 1; x <= n_x_; ++x) {
        if (top_[x] != x) continue;
        const std::int8_t label = label_[x];
        if (x > n_ && label == kOdd) delta = std::min(delta, dual_[x] / 2);
        const MatchId s = best_source_[x];
        if (s == 0) continue;
        if (label == kUnlabelled) {
            delta = std::min(delta, slack(rec(s, x)));
        } else if (label == kEven) {
            delta = std::min(delta, slack(rec(s, x)) / 2);
        }
    }
    for (MatchId u = 1; u <= n_; ++u) {
        const std::int8_t label = label_[top_[u]];
        if (label == kEven) {
            // An even vertex whose dual would reach 0 can stay unmatched: the matching is optimal.
            if (dual_[u] <= delta) return Step::kFinish;
            dual_[u] = wrap_sub(dual_[u], delta);
        } else if (label == kOdd) {
            dual_[u] = wrap_add(dual_[u], delta);
        }
    }
    const MatchWeight twice = wrap_add(delta, delta);
    for (MatchId b = n_ + 1; b <= n_x_; ++b) {
        if (top_[b] != b) continue;
        if (label_[b] == kEven) {
            dual_[b] = wrap_add(dual_[b], twice);
        } else if (label_[b] == kOdd) {
            dual_[b] = wrap_sub(dual_[b], twice);
        }
    }
    clear_queue();
    // n_x_ is read afresh on every round: a contraction made here may raise it.
    for (MatchId x = 1; x <= n_x_; ++x) {
        const MatchId s = best_source_[x];
        if (top_[x] != x || s == 0 || top_[s] == x) continue;
        const MatchingRecord e = rec(s, x);
        if (slack(e) == 0 && examine(e)) return Step::kAugmented;
    }
    for (MatchId b = n_ + 1; b <= n_x_; ++b) {
        if (top_[b] == b && label_[b] == kOdd && dual_[b] == 0) expand(b);
    }
    return Step::kContinue;
}

bool Matcher::examine(MatchingRecord e) {
    const MatchId a = e.u;
    const MatchId y = top_[e.v];
    if (label_[y] == kUnlabelled) {
        // y joins the tree as odd; its mate's blossom becomes even and is scanned.
        parent_[y] = a;
        label_[y] = kOdd;
        const MatchId z = top_[mate_[y]];
        best_source_[y] = 0;
        best_source_[z] = 0;
        label_[z] = kEven;
        push(z);
        return false;
    }
    if (label_[y] != kEven) return false;
    const MatchId x = top_[a];
    const MatchId base = common_base(x, y);
    if (base == 0) {
        // Two different trees: the edge closes an augmenting path between their roots.
        augment_to_root(x, y);
        augment_to_root(y, x);
        return true;
    }
    contract(x, base, y);
    return false;
}

MatchId Matcher::common_base(MatchId x, MatchId y) {
    // Climbs the two tree paths by turns, each step from an even id to the even id two levels
    // up; the first id met twice is the base of the odd cycle.
    const std::uint64_t stamp = ++ws_.visit_counter;
    MatchId p = x;
    MatchId q = y;
    for (;;) {
        MatchId next = 0;
        if (p != 0) {
            if (visit_[p] == stamp) return p;
            visit_[p] = stamp;
            next = top_[mate_[p]];
            if (next != 0) next = top_[parent_[next]];
        }
        if (q == 0 && next == 0) return 0;
        p = q;
        q = next;
    }
}

void Matcher::contract(MatchId x, MatchId base, MatchId y) {
    MatchId b = n_ + 1;
    while (b <= n_x_ && top_[b] != 0) ++b;
    if (b > n_x_) {
        // At most (n−1)/2 blossoms exist at once and free ids are reused, so n_x stays below 2n.
        if (n_x_ >= 2 * n_) throw InternalError("matching: no free blossom id");
        ++n_x_;
        b = n_x_;
        clear_blossom_tables(b);
    }
    dual_[b] = 0;
    label_[b] = kEven;
    mate_[b] = mate_[base];

    // The children, each side of the cycle walked from its even end up to the base; the side
    // of x is reversed in place after the base so that the cycle runs base, ..., x, y, ...
    MatchId* m = members(b);
    MatchId count = 0;
    m[count++] = base;
    for (MatchId p = x; p != base;) {
        if (count + 2 > row_) throw InternalError("matching: blossom with more children than vertices");
        m[count++] = p;
        const MatchId q = top_[mate_[p]];
        m[count++] = q;
        push(q);  // the odd ids of the cycle become even with it
        p = top_[parent_[q]];
    }
    std::reverse(m + 1, m + count);
    for (MatchId p = y; p != base;) {
        if (count + 2 > row_) throw InternalError("matching: blossom with more children than vertices");
        m[count++] = p;
        const MatchId q = top_[mate_[p]];
        m[count++] = q;
        push(q);
        p = top_[parent_[q]];
    }
    member_count_[b] = count;
    set_top(b, b);

    // The blossom's row and column: for every id, the least-slack record from any member.
    MatchingRecord* b_row = edge_ + std::size_t{b} * stride_;
    for (MatchId t = 1; t <= n_x_; ++t) {
        b_row[t].w = 0;
        rec(t, b).w = 0;
    }
    for (MatchId i = 0; i < count; ++i) {
        const MatchId child = m[i];
        const MatchingRecord* m_row = edge_ + std::size_t{child} * stride_;
        for (MatchId t = 1; t <= n_x_; ++t) {
            if (b_row[t].w == 0 || slack(m_row[t]) < slack(b_row[t])) {
                b_row[t] = m_row[t];
                rec(t, b) = rec(t, child);
            }
        }
    }

    // The children hold disjoint sets of vertices: each vertex inside b enters through its child.
    MatchId* b_entry = entry_ + std::size_t{b} * row_;
    for (MatchId v = 1; v <= n_; ++v) b_entry[v] = 0;
    for (MatchId i = 0; i < count; ++i) mark_entry(b_entry, m[i], m[i]);

    MatchId* near = neighbours(b);
    MatchId near_count = 0;
    for (MatchId v = 1; v <= n_; ++v) {
        if (b_row[v].w > 0) near[near_count++] = v;
    }
    neighbour_count_[b] = near_count;
    recompute_best(b);
}

void Matcher::expand(MatchId b) {
    MatchId* m = members(b);
    for (MatchId i = 0, count = member_count_[b]; i < count; ++i) set_top(m[i], m[i]);
    const MatchId xr = entry(b, rec(b, parent_[b]).u);
    const std::size_t pr = member_position(b, xr);
    // The even-length path from the entry child back to the base keeps its alternating labels;
    // the rest of the cycle leaves the tree.
    for (std::size_t i = 0; i < pr; i += 2) {
        const MatchId xs = m[i];
        const MatchId xns = m[i + 1];
        parent_[xs] = rec(xns, xs).u;
        label_[xs] = kOdd;
        label_[xns] = kEven;
        best_source_[xs] = 0;
        recompute_best(xns);
        push(xns);
    }
    label_[xr] = kOdd;
    parent_[xr] = parent_[b];
    for (std::size_t i = pr + 1, count = member_count_[b]; i < count; ++i) {
        const MatchId xs = m[i];
        label_[xs] = kUnlabelled;
        recompute_best(xs);
    }
    top_[b] = 0;
}

void Matcher::augment_to_root(MatchId u, MatchId v) {
    for (;;) {
        const MatchId t = top_[mate_[u]];
        set_match(u, v);
        if (t == 0) return;
        set_match(t, top_[parent_[t]]);
        u = top_[parent_[t]];
        v = t;
    }
}

void Matcher::set_match(MatchId u, MatchId v) {
    const MatchingRecord e = rec(u, v);
    mate_[u] = e.v;
    if (u <= n_) return;
    // Inside a blossom: rematch along the even side of the cycle so that the child holding the
    // edge's end becomes the new base.
    const MatchId xr = entry(u, e.u);
    const std::size_t pr = member_position(u, xr);
    MatchId* m = members(u);
    for (std::size_t i = 0; i < pr; ++i) set_match(m[i], m[i ^ 1]);
    set_match(xr, v);
    std::rotate(m, m + pr, m + member_count_[u]);
}

}  // namespace

std::size_t MatchingWorkspace::footprint_bytes() const {
    return bytes_of(edge) + bytes_of(entry) + bytes_of(dual) + bytes_of(mate) + bytes_of(best_source) + bytes_of(top) +
           bytes_of(parent) + bytes_of(label) + bytes_of(visit) + bytes_of(members) + bytes_of(member_count) +
           bytes_of(neighbours) + bytes_of(neighbour_count) + bytes_of(neighbour_bits) + bytes_of(queue);
}

namespace detail {

void max_weight_matching_into(MatchingWorkspace& workspace, std::size_t n, std::span<const MatchingEdge> edges,
                              std::vector<std::size_t>& mates) {
    mates.clear();
    if (n == 0) return;
    check_vertex_count(n);
    Matcher matcher(workspace, static_cast<MatchId>(n));
    matcher.set_up_tables();
    matcher.set_up_edge_rows();
    for (const MatchingEdge& e : edges) {
        if (e.u == e.v) continue;
        if (e.u < 1 || e.u > n || e.v < 1 || e.v > n) continue;  // not a vertex: outside the contract
        matcher.accept(static_cast<MatchId>(e.u), static_cast<MatchId>(e.v), e.w);
    }
    matcher.finish_edge_set_up();
    matcher.run();
    matcher.result_into(mates);
}

std::vector<std::size_t> max_weight_matching(MatchingWorkspace& workspace, std::size_t n,
                                             std::span<const MatchingEdge> edges) {
    std::vector<std::size_t> mates;
    max_weight_matching_into(workspace, n, edges, mates);
    return mates;
}

std::vector<std::size_t> min_weight_perfect_matching(MatchingWorkspace& workspace, std::size_t n,
                                                     std::span<const MatchingEdge> edges) {
    std::vector<std::size_t> mates;
    min_weight_perfect_matching_into(workspace, n, edges, mates);
    return mates;
}

void min_weight_perfect_matching_into(MatchingWorkspace& workspace, std::size_t n, std::span<const MatchingEdge> edges,
                                      std::vector<std::size_t>& mates, MatchingDuals* duals) {
    mates.clear();
    if (duals != nullptr) {
        duals->prices.clear();
        duals->around.clear();
    }
    if (n == 0) return;
    check_vertex_count(n);
    MatchWeight largest_cost = 0;
    for (const MatchingEdge& e : edges) largest_cost = std::max(largest_cost, e.w);
    const MatchWeight missing_cost = wrap_add(largest_cost, 1);

    // n ≤ 2^28 and a span of 24-byte edges below 2^59 entries keep both products in range.
    const std::uint64_t pairs = std::uint64_t{n} * (n - 1) / 2;
    const bool dense = pairs > 0 && 5 * std::uint64_t{edges.size()} >= 4 * pairs;

    Matcher matcher(workspace, static_cast<MatchId>(n));
    matcher.set_up_tables();
    // Every pair of cost c weighs top - c.
    MatchWeight top = missing_cost;
    if (dense) {
        top = matcher.set_up_dense(edges, missing_cost);
    } else {
        matcher.set_up_edge_rows();
        // Each input edge becomes the weight w_max + 1 − cost; ends outside the vertices are
        // ignored.
        for (const MatchingEdge& e : edges) {
            if (e.u >= n || e.v >= n || e.u == e.v) continue;
            matcher.accept(static_cast<MatchId>(e.u + 1), static_cast<MatchId>(e.v + 1), wrap_sub(missing_cost, e.w));
        }
        matcher.finish_edge_set_up();
    }
    matcher.run();
    matcher.result_into(mates);
    if (duals != nullptr) matcher.duals_into(top, missing_cost, *duals);
}

}  // namespace detail

namespace {
/// A thread keeps at most this much of its matching tables between calls: the edge table grows
/// with the square of the vertex count, and one dense shot must not pin hundreds of megabytes
/// to every pool thread for the rest of its life.
constexpr std::size_t kRetainedTableBytes = std::size_t{4} << 20;

/// Gives the tables back when a call ends, also when a check point stopped it.
struct GiveBackExcess {
    MatchingWorkspace& workspace;
    ~GiveBackExcess() {
        if (workspace.footprint_bytes() > kRetainedTableBytes) workspace = MatchingWorkspace{};
    }
};
}  // namespace

std::vector<std::size_t> max_weight_matching(std::size_t n, std::span<const MatchingEdge> edges) {
    return with_thread_area<MatchingWorkspace, detail::MatchingWorkspaceTag>([&](MatchingWorkspace& workspace) {
        const GiveBackExcess give_back{workspace};
        return detail::max_weight_matching(workspace, n, edges);
    });
}

std::vector<std::size_t> min_weight_perfect_matching(std::size_t n, std::span<const MatchingEdge> edges) {
    return with_thread_area<MatchingWorkspace, detail::MatchingWorkspaceTag>([&](MatchingWorkspace& workspace) {
        const GiveBackExcess give_back{workspace};
        return detail::min_weight_perfect_matching(workspace, n, edges);
    });
}

void min_weight_perfect_matching_into(std::size_t n, std::span<const MatchingEdge> edges,
                                      std::vector<std::size_t>& mates, MatchingDuals* duals) {
    with_thread_area<MatchingWorkspace, detail::MatchingWorkspaceTag>([&](MatchingWorkspace& workspace) {
        const GiveBackExcess give_back{workspace};
        detail::min_weight_perfect_matching_into(workspace, n, edges, mates, duals);
    });
}

std::int64_t MatchingDuals::reduced_cost(std::size_t u, std::size_t v, std::int64_t c) const {
    std::int64_t slack = wrap_sub(wrap_sub(wrap_add(c, c), prices[u]), prices[v]);
    if (around.empty()) return slack;
    // The blossoms around both ends: the innermost that holds both (the first blossom around u
    // that is also around v), and those above it.
    const auto x = static_cast<std::uint32_t>(v + 1);
    for (std::uint32_t a = around[u + 1]; a != 0; a = around[a]) {
        bool holds_v = false;
        for (std::uint32_t b = around[x]; b != 0 && !holds_v; b = around[b]) holds_v = b == a;
        if (!holds_v) continue;
        for (; a != 0; a = around[a]) slack = wrap_add(slack, blossom_dual[a]);
        break;
    }
    return slack;
}

std::size_t unmatched_count(std::span<const std::size_t> mates) {
    return static_cast<std::size_t>(std::count(mates.begin(), mates.end(), kUnmatched));
}

bool min_weight_maximum_matching_into(std::size_t n, std::span<const MatchingEdge> edges,
                                      std::vector<MatchingEdge>& lowered, std::vector<std::size_t>& mates,
                                      MatchingDuals* duals) {
    MatchWeight largest = 0;
    for (const MatchingEdge& e : edges) largest = std::max(largest, e.w);
    constexpr MatchWeight kLargestLowering = MatchWeight{1} << 52;
    MatchWeight lowering = 0;
    if (largest >= kLargestLowering ||
        __builtin_mul_overflow(static_cast<MatchWeight>(n / 2 + 1), largest + 1, &lowering) ||
        lowering > kLargestLowering) {
        return false;
    }
    lowered.assign(edges.begin(), edges.end());
    for (MatchingEdge& e : lowered) e.w -= lowering;
    min_weight_perfect_matching_into(n, lowered, mates, duals);
    // 2(c - lowering) - p_u - p_v is 2c - (p_u + lowering) - (p_v + lowering).
    if (duals != nullptr)
        for (std::int64_t& p : duals->prices) p += lowering;
    return true;
}

std::size_t release_matching_workspace_excess(std::size_t keep_bytes) {
    auto lease = detail::ThreadMatchingWorkspace::try_acquire();
    if (!lease) return 0;
    MatchingWorkspace& workspace = **lease;
    const std::size_t held = workspace.footprint_bytes();
    if (held <= keep_bytes) return 0;
    workspace = MatchingWorkspace{};
    return held;
}

}  // namespace tarvex
