#include "matching/mwpm.h"

#include <algorithm>
#include <stdexcept>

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

template <class T>
void grow(std::vector<T>& list, std::size_t size) {
    if (list.size() < size) list.resize(size);
}

template <class T>
std::size_t bytes_of(const std::vector<T>& list) {
    return list.capacity() * sizeof(T);
}

void check_vertex_count(std::size_t n) {
    if (n > kMaxMatchingVertices) throw std::length_error("matching: vertex count too large");
}

/// One run of the matcher over a workspace: the steps of the primal-dual algorithm as member
/// functions over the workspace's tables, with n, n_x and the table strides of this call.
class Matcher {
  public:
    Matcher(MatchingWorkspace& ws, MatchId n)
        : ws_(ws), n_(n), n_x_(n), stride_(2 * std::size_t{n} + 1), entry_stride_(std::size_t{n} + 1) {}

    /// Grows and resets the tables, reads the accepted edges and sets the vertex duals.
    void set_up(std::span<const MatchingEdge> edges);

    /// Runs phases until no unmatched top-level id is left or a dual step ends the search.
    void run() {
        while (start_phase()) {
            for (;;) {
                if (scan()) break;
                const Step step = dual_step();
                if (step == Step::kFinish) return;
                if (step == Step::kAugmented) break;
            }
        }
    }

    void result_into(std::vector<std::size_t>& mates) const {
        mates.assign(n_, kUnmatched);
        for (MatchId i = 1; i <= n_; ++i) {
            if (ws_.mate[i] != 0) mates[i - 1] = std::size_t{ws_.mate[i]} - 1;
        }
    }

  private:
    enum class Step { kContinue, kAugmented, kFinish };

    MatchingRecord& rec(MatchId a, MatchId b) { return ws_.edge[std::size_t{a} * stride_ + b]; }
    MatchId& entry(MatchId b, MatchId x) { return ws_.entry[std::size_t{b} * entry_stride_ + x]; }

    MatchWeight slack(const MatchingRecord& e) const {
        return wrap_sub(wrap_add(ws_.dual[e.u], ws_.dual[e.v]), wrap_add(e.w, e.w));
    }

    void push_vertex(MatchId v) { ws_.queue.push_back(v); }

    /// Pushes a vertex, or every vertex inside a blossom, depth first in member order.
    void push(MatchId x) {
        if (x <= n_) {
            push_vertex(x);
            return;
        }
        for (const MatchId m : ws_.members[x]) push(m);
    }

    void clear_queue() {
        ws_.queue.clear();
        ws_.queue_head = 0;
    }

    /// Sets top = t for x and every id nested inside it.
    void set_top(MatchId x, MatchId t) {
        ws_.top[x] = t;
        if (x <= n_) return;
        for (const MatchId m : ws_.members[x]) set_top(m, t);
    }

    /// Offers t as best-slack source of x; ties keep the earlier source.
    void offer(MatchId t, MatchId x) {
        MatchId& best = ws_.best_source[x];
        if (best == 0 || slack(rec(t, x)) < slack(rec(best, x))) best = t;
    }

    /// Recomputes the best-slack source of a top-level id from its neighbours that sit in
    /// even top-level ids other than itself.
    void recompute_best(MatchId x) {
        ws_.best_source[x] = 0;
        for (const MatchId t : ws_.neighbours[x]) {
            if (rec(t, x).w > 0 && ws_.top[t] != x && ws_.label[ws_.top[t]] == kEven) offer(t, x);
        }
    }

    /// Position of child xr among the members of b. An odd position would walk the cycle the
    /// wrong way round, so the members after the base are reversed and the mirrored (even)
    /// position returned instead.
    std::size_t member_position(MatchId b, MatchId xr) {
        std::vector<MatchId>& members = ws_.members[b];
        const auto found = std::find(members.begin(), members.end(), xr);
        if (found == members.end()) throw InternalError("matching: child not found among its blossom's members");
        std::size_t pr = static_cast<std::size_t>(found - members.begin());
        if (pr % 2 == 1) {
            std::reverse(members.begin() + 1, members.end());
            pr = members.size() - pr;
        }
        return pr;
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
    const std::size_t stride_;
    const std::size_t entry_stride_;
};

void Matcher::set_up(std::span<const MatchingEdge> edges) {
    const std::size_t ids = stride_;
    grow(ws_.edge, ids * ids);
    grow(ws_.entry, ids * entry_stride_);
    grow(ws_.dual, ids);
    grow(ws_.mate, ids);
    grow(ws_.best_source, ids);
    grow(ws_.top, ids);
    grow(ws_.parent, ids);
    grow(ws_.label, ids);
    grow(ws_.visit, ids);
    grow(ws_.members, ids);
    grow(ws_.neighbours, ids);

    for (std::size_t id = 0; id < ids; ++id) {
        ws_.mate[id] = 0;
        ws_.best_source[id] = 0;
        ws_.top[id] = static_cast<MatchId>(id);
        ws_.parent[id] = 0;
        ws_.label[id] = 0;
        ws_.visit[id] = 0;
        ws_.dual[id] = 0;
        ws_.members[id].clear();
        ws_.neighbours[id].clear();
    }
    ws_.visit_counter = 0;
    clear_queue();

    // Rows and columns of blossom ids are rewritten by each contraction before they are read;
    // they are cleared here as well so that nothing left by an earlier call can be reached.
    for (std::size_t a = 0; a < ids; ++a) {
        MatchingRecord* row = &ws_.edge[a * stride_];
        std::fill(row, row + ids, MatchingRecord{0, 0, 0});
        if (a < 1 || a > n_) continue;
        for (MatchId b = 1; b <= n_; ++b) row[b] = MatchingRecord{static_cast<MatchId>(a), b, 0};
    }
    std::fill(ws_.entry.begin(), ws_.entry.begin() + static_cast<std::ptrdiff_t>(ids * entry_stride_), MatchId{0});
    for (MatchId a = 1; a <= n_; ++a) entry(a, a) = a;

    MatchWeight largest = 0;
    for (const MatchingEdge& e : edges) {
        if (e.w < 1 || e.u == e.v) continue;
        if (e.u < 1 || e.u > n_ || e.v < 1 || e.v > n_) continue;  // not a vertex: outside the contract
        const auto u = static_cast<MatchId>(e.u);
        const auto v = static_cast<MatchId>(e.v);
        rec(u, v).w = e.w;
        rec(v, u).w = e.w;
        ws_.neighbours[u].push_back(v);
        ws_.neighbours[v].push_back(u);
        largest = std::max(largest, e.w);
    }
    for (MatchId a = 1; a <= n_; ++a) {
        std::vector<MatchId>& list = ws_.neighbours[a];
        if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        ws_.dual[a] = largest;
    }
}

bool Matcher::start_phase() {
    for (MatchId x = 1; x <= n_x_; ++x) {
        ws_.label[x] = kUnlabelled;
        ws_.best_source[x] = 0;
    }
    clear_queue();
    for (MatchId x = 1; x <= n_x_; ++x) {
        if (ws_.top[x] == x && ws_.mate[x] == 0) {
            ws_.parent[x] = 0;
            ws_.label[x] = kEven;
            push(x);
        }
    }
    return !ws_.queue.empty();
}

bool Matcher::scan() {
    while (ws_.queue_head < ws_.queue.size()) {
        const MatchId u = ws_.queue[ws_.queue_head++];
        if (ws_.queue_head == ws_.queue.size()) clear_queue();  // keeps the list from creeping
        if (ws_.label[ws_.top[u]] == kOdd) continue;
        // A vertex's neighbour list is fixed after set-up; contractions only write blossom lists.
        for (const MatchId v : ws_.neighbours[u]) {
            const MatchingRecord e = rec(u, v);
            if (e.w <= 0 || ws_.top[u] == ws_.top[v]) continue;
            if (slack(e) == 0) {
                if (examine(e)) return true;
            } else {
                offer(u, ws_.top[v]);
            }
        }
    }
    return false;
}

Matcher::Step Matcher::dual_step() {
    MatchWeight delta = kDeltaStart;
    for (MatchId b = n_ + 1; b <= n_x_; ++b) {
        if (ws_.top[b] == b && ws_.label[b] == kOdd) delta = std::min(delta, ws_.dual[b] / 2);
    }
    for (MatchId x = 1; x <= n_x_; ++x) {
        const MatchId s = ws_.best_source[x];
        if (ws_.top[x] != x || s == 0) continue;
        if (ws_.label[x] == kUnlabelled) {
            delta = std::min(delta, slack(rec(s, x)));
        } else if (ws_.label[x] == kEven) {
            delta = std::min(delta, slack(rec(s, x)) / 2);
        }
    }
    for (MatchId u = 1; u <= n_; ++u) {
        const std::int8_t label = ws_.label[ws_.top[u]];
        if (label == kEven) {
            // An even vertex whose dual would reach 0 can stay unmatched: the matching is optimal.
            if (ws_.dual[u] <= delta) return Step::kFinish;
            ws_.dual[u] = wrap_sub(ws_.dual[u], delta);
        } else if (label == kOdd) {
            ws_.dual[u] = wrap_add(ws_.dual[u], delta);
        }
    }
    const MatchWeight twice = wrap_add(delta, delta);
    for (MatchId b = n_ + 1; b <= n_x_; ++b) {
        if (ws_.top[b] != b) continue;
        if (ws_.label[b] == kEven) {
            ws_.dual[b] = wrap_add(ws_.dual[b], twice);
        } else if (ws_.label[b] == kOdd) {
            ws_.dual[b] = wrap_sub(ws_.dual[b], twice);
        }
    }
    clear_queue();
    // n_x_ is read afresh on every round: a contraction made here may raise it.
    for (MatchId x = 1; x <= n_x_; ++x) {
        const MatchId s = ws_.best_source[x];
        if (ws_.top[x] != x || s == 0 || ws_.top[s] == x) continue;
        const MatchingRecord e = rec(s, x);
        if (slack(e) == 0 && examine(e)) return Step::kAugmented;
    }
    for (MatchId b = n_ + 1; b <= n_x_; ++b) {
        if (ws_.top[b] == b && ws_.label[b] == kOdd && ws_.dual[b] == 0) expand(b);
    }
    return Step::kContinue;
}

bool Matcher::examine(MatchingRecord e) {
    const MatchId a = e.u;
    const MatchId y = ws_.top[e.v];
    if (ws_.label[y] == kUnlabelled) {
        // y joins the tree as odd; its mate's blossom becomes even and is scanned.
        ws_.parent[y] = a;
        ws_.label[y] = kOdd;
        const MatchId z = ws_.top[ws_.mate[y]];
        ws_.best_source[y] = 0;
        ws_.best_source[z] = 0;
        ws_.label[z] = kEven;
        push(z);
        return false;
    }
    if (ws_.label[y] != kEven) return false;
    const MatchId x = ws_.top[a];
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
            if (ws_.visit[p] == stamp) return p;
            ws_.visit[p] = stamp;
            next = ws_.top[ws_.mate[p]];
            if (next != 0) next = ws_.top[ws_.parent[next]];
        }
        if (q == 0 && next == 0) return 0;
        p = q;
        q = next;
    }
}

void Matcher::contract(MatchId x, MatchId base, MatchId y) {
    MatchId b = n_ + 1;
    while (b <= n_x_ && ws_.top[b] != 0) ++b;
    if (b > n_x_) {
        // At most (n−1)/2 blossoms exist at once and free ids are reused, so n_x stays below 2n.
        if (n_x_ >= 2 * n_) throw InternalError("matching: no free blossom id");
        ++n_x_;
        b = n_x_;
    }
    ws_.dual[b] = 0;
    ws_.label[b] = kEven;
    ws_.mate[b] = ws_.mate[base];

    std::vector<MatchId>& members = ws_.members[b];
    members.clear();
    members.push_back(base);
    for (MatchId p = x; p != base;) {
        members.push_back(p);
        const MatchId q = ws_.top[ws_.mate[p]];
        members.push_back(q);
        push(q);  // the odd ids of the cycle become even with it
        p = ws_.top[ws_.parent[q]];
    }
    std::reverse(members.begin() + 1, members.end());
    for (MatchId p = y; p != base;) {
        members.push_back(p);
        const MatchId q = ws_.top[ws_.mate[p]];
        members.push_back(q);
        push(q);
        p = ws_.top[ws_.parent[q]];
    }
    set_top(b, b);

    // The blossom's row and column: for every id, the least-slack record from any member.
    for (MatchId t = 1; t <= n_x_; ++t) {
        rec(b, t).w = 0;
        rec(t, b).w = 0;
    }
    for (const MatchId m : members) {
        for (MatchId t = 1; t <= n_x_; ++t) {
            if (rec(b, t).w == 0 || slack(rec(m, t)) < slack(rec(b, t))) {
                rec(b, t) = rec(m, t);
                rec(t, b) = rec(t, m);
            }
        }
    }

    for (MatchId v = 1; v <= n_; ++v) entry(b, v) = 0;
    for (const MatchId m : members) {
        for (MatchId v = 1; v <= n_; ++v) {
            if (entry(m, v) != 0) entry(b, v) = m;
        }
    }

    std::vector<MatchId>& near = ws_.neighbours[b];
    near.clear();
    for (MatchId v = 1; v <= n_; ++v) {
        if (rec(b, v).w > 0) near.push_back(v);
    }
    recompute_best(b);
}

void Matcher::expand(MatchId b) {
    std::vector<MatchId>& members = ws_.members[b];
    for (const MatchId m : members) set_top(m, m);
    const MatchId xr = entry(b, rec(b, ws_.parent[b]).u);
    const std::size_t pr = member_position(b, xr);
    // The even-length path from the entry child back to the base keeps its alternating labels;
    // the rest of the cycle leaves the tree.
    for (std::size_t i = 0; i < pr; i += 2) {
        const MatchId xs = members[i];
        const MatchId xns = members[i + 1];
        ws_.parent[xs] = rec(xns, xs).u;
        ws_.label[xs] = kOdd;
        ws_.label[xns] = kEven;
        ws_.best_source[xs] = 0;
        recompute_best(xns);
        push(xns);
    }
    ws_.label[xr] = kOdd;
    ws_.parent[xr] = ws_.parent[b];
    for (std::size_t i = pr + 1; i < members.size(); ++i) {
        const MatchId xs = members[i];
        ws_.label[xs] = kUnlabelled;
        recompute_best(xs);
    }
    ws_.top[b] = 0;
}

void Matcher::augment_to_root(MatchId u, MatchId v) {
    for (;;) {
        const MatchId t = ws_.top[ws_.mate[u]];
        set_match(u, v);
        if (t == 0) return;
        set_match(t, ws_.top[ws_.parent[t]]);
        u = ws_.top[ws_.parent[t]];
        v = t;
    }
}

void Matcher::set_match(MatchId u, MatchId v) {
    const MatchingRecord e = rec(u, v);
    ws_.mate[u] = e.v;
    if (u <= n_) return;
    // Inside a blossom: rematch along the even side of the cycle so that the child holding the
    // edge's end becomes the new base.
    const MatchId xr = entry(u, e.u);
    const std::size_t pr = member_position(u, xr);
    std::vector<MatchId>& members = ws_.members[u];
    for (std::size_t i = 0; i < pr; ++i) set_match(members[i], members[i ^ 1]);
    set_match(xr, v);
    std::rotate(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(pr), members.end());
}

}  // namespace

std::size_t MatchingWorkspace::footprint_bytes() const {
    std::size_t total = bytes_of(edge) + bytes_of(entry) + bytes_of(dual) + bytes_of(mate) + bytes_of(best_source) +
                        bytes_of(top) + bytes_of(parent) + bytes_of(label) + bytes_of(visit) + bytes_of(members) +
                        bytes_of(neighbours) + bytes_of(queue) + bytes_of(front_costs) + bytes_of(front_edges);
    for (const auto& list : members) total += bytes_of(list);
    for (const auto& list : neighbours) total += bytes_of(list);
    return total;
}

namespace detail {

void max_weight_matching_into(MatchingWorkspace& workspace, std::size_t n, std::span<const MatchingEdge> edges,
                              std::vector<std::size_t>& mates) {
    mates.clear();
    if (n == 0) return;
    check_vertex_count(n);
    Matcher matcher(workspace, static_cast<MatchId>(n));
    matcher.set_up(edges);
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
                                      std::vector<std::size_t>& mates) {
    mates.clear();
    if (n == 0) return;
    check_vertex_count(n);
    MatchWeight largest_cost = 0;
    for (const MatchingEdge& e : edges) largest_cost = std::max(largest_cost, e.w);
    const MatchWeight missing_cost = wrap_add(largest_cost, 1);

    // n ≤ 2^28 and a span of 24-byte edges below 2^59 entries keep both products in range.
    const std::uint64_t pairs = std::uint64_t{n} * (n - 1) / 2;
    const bool dense = pairs > 0 && 5 * std::uint64_t{edges.size()} >= 4 * pairs;

    std::vector<MatchingEdge>& weighted = workspace.front_edges;
    weighted.clear();
    if (dense) {
        std::vector<MatchWeight>& cost = workspace.front_costs;
        cost.assign(n * n, missing_cost);
        for (const MatchingEdge& e : edges) {
            if (e.u >= n || e.v >= n) continue;
            cost[e.u * n + e.v] = e.w;
            cost[e.v * n + e.u] = e.w;
        }
        for (std::size_t i = 0; i < n; ++i) cost[i * n + i] = 0;
        MatchWeight ceiling = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) ceiling = std::max(ceiling, cost[i * n + j]);
        }
        const MatchWeight top_weight = wrap_add(ceiling, 1);
        weighted.reserve(static_cast<std::size_t>(pairs));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                weighted.push_back({i + 1, j + 1, wrap_sub(top_weight, cost[i * n + j])});
            }
        }
    } else {
        // Out-of-range ends map outside 1..n (or wrap to 0) and the matcher ignores them.
        weighted.reserve(edges.size());
        for (const MatchingEdge& e : edges) weighted.push_back({e.u + 1, e.v + 1, wrap_sub(missing_cost, e.w)});
    }
    max_weight_matching_into(workspace, n, weighted, mates);
}

}  // namespace detail

namespace {
/// A thread keeps at most this much of its matching tables between calls: the edge table grows
/// with the square of the vertex count, and one dense shot must not pin hundreds of megabytes
/// to every pool thread for the rest of its life.
constexpr std::size_t kRetainedTableBytes = std::size_t{4} << 20;

void give_back_excess(MatchingWorkspace& workspace) {
    // The nested lists (members, neighbours) hold at most about two thirds of what the flat
    // tables hold for the same vertex count, so below half the limit in flat tables the whole
    // stays below the limit, and the nested lists need not be summed.
    const std::size_t flat = bytes_of(workspace.edge) + bytes_of(workspace.entry);
    if (flat < kRetainedTableBytes / 2) return;
    if (workspace.footprint_bytes() > kRetainedTableBytes) workspace = MatchingWorkspace{};
}
}  // namespace

std::vector<std::size_t> max_weight_matching(std::size_t n, std::span<const MatchingEdge> edges) {
    return with_thread_area<MatchingWorkspace, detail::MatchingWorkspaceTag>([&](MatchingWorkspace& workspace) {
        std::vector<std::size_t> mates = detail::max_weight_matching(workspace, n, edges);
        give_back_excess(workspace);
        return mates;
    });
}

std::vector<std::size_t> min_weight_perfect_matching(std::size_t n, std::span<const MatchingEdge> edges) {
    return with_thread_area<MatchingWorkspace, detail::MatchingWorkspaceTag>([&](MatchingWorkspace& workspace) {
        std::vector<std::size_t> mates = detail::min_weight_perfect_matching(workspace, n, edges);
        give_back_excess(workspace);
        return mates;
    });
}

void min_weight_perfect_matching_into(std::size_t n, std::span<const MatchingEdge> edges,
                                      std::vector<std::size_t>& mates) {
    with_thread_area<MatchingWorkspace, detail::MatchingWorkspaceTag>([&](MatchingWorkspace& workspace) {
        detail::min_weight_perfect_matching_into(workspace, n, edges, mates);
        give_back_excess(workspace);
    });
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
