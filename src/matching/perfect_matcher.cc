#include "matching/perfect_matcher.h"

#include <algorithm>
#include <string>

#include "core/cancellation.h"
#include "core/errors.h"

namespace tarvex {

// The duals are those of the linear program with one constraint per vertex (meets one matched
// edge) and one per odd set B of three or more vertices (at most (|B| - 1) / 2 matched edges
// inside): an edge (u, v) between different top-level nodes has slack 2c - y_u - y_v, and the
// edges inside a blossom are tight. In a tree, the vertices of a node labelled plus gain δ, those
// of a node labelled minus lose δ, and a top-level blossom's z gains or loses 2δ with its label;
// nothing outside the tree changes. These changes are kept lazily: dual_[x] is exact at clock
// since_[x], and the clock (now_) is the sum of the tree's dual steps so far.

namespace {

/// Element i of a cycle held in a list, i counted from either end (negative: from the back).
template <class T>
T& at(std::vector<T>& list, std::int64_t i) {
    const auto n = static_cast<std::int64_t>(list.size());
    return list[static_cast<std::size_t>(((i % n) + n) % n)];
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Set-up

void PerfectMatcher::reset(std::size_t n, std::span<const MatchingEdge> edges) {
    if (n >= kBlossomEvent / 2 || edges.size() >= kBlossomEvent / 2) throw std::length_error("matching too large");
    n_ = n;
    const std::size_t m = edges.size();
    const std::int64_t cap = kCostBudget / static_cast<std::int64_t>(n + 2);
    end_.resize(2 * m);
    cost_.resize(m);
    adj_begin_.assign(n + 1, 0);
    for (std::size_t k = 0; k < m; ++k) {
        const MatchingEdge& e = edges[k];
        if (e.u >= n || e.v >= n) throw InternalError("matching edge with an end that is not a vertex");
        if (e.w < 0) throw InternalError("matching edge of negative cost");
        end_[2 * k] = static_cast<std::uint32_t>(e.u);
        end_[2 * k + 1] = static_cast<std::uint32_t>(e.v);
        cost_[k] = 2 * std::min(e.w, cap);
        if (e.u == e.v) continue;
        ++adj_begin_[e.u + 1];
        ++adj_begin_[e.v + 1];
    }
    for (std::size_t v = 0; v < n; ++v) adj_begin_[v + 1] += adj_begin_[v];
    adj_.resize(adj_begin_[n]);
    stack_.assign(adj_begin_.begin(), adj_begin_.end() - 1);  // fill cursors
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint32_t u = end_[2 * k], v = end_[2 * k + 1];
        if (u == v) continue;
        adj_[stack_[u]++] = static_cast<std::uint32_t>(2 * k + 1);
        adj_[stack_[v]++] = static_cast<std::uint32_t>(2 * k);
    }
    stack_.clear();

    const std::size_t nodes = 2 * n;
    top_.resize(n);
    mate_.assign(n, kNone);
    parent_.assign(nodes, kNone);
    base_.resize(nodes);
    label_.assign(nodes, 0);
    labelend_.assign(nodes, kNone);
    dual_.assign(nodes, 0);
    since_.assign(nodes, 0);
    mark_.assign(nodes, 0);
    if (children_.size() < nodes) {
        children_.resize(nodes);
        joins_.resize(nodes);
    }
    // What blossoms of an earlier call left behind (their lists keep their room).
    for (std::size_t b = n; b < nodes; ++b) {
        children_[b].clear();
        joins_[b].clear();
    }
    for (std::uint32_t v = 0; v < n; ++v) {
        top_[v] = v;
        base_[v] = v;
    }
    free_blossoms_.clear();
    for (std::size_t b = nodes; b > n; --b) free_blossoms_.push_back(static_cast<std::uint32_t>(b - 1));
    tree_.clear();
    heap_.clear();
    now_ = 0;
}

/// Every vertex starts at half its cheapest edge (every edge then has a slack of 0 or more); then,
/// vertex by vertex, a free vertex takes the rest of its least slack and is matched over the first
/// edge that turned tight to a free neighbour.
void PerfectMatcher::greedy_start() {
    for (std::uint32_t v = 0; v < n_; ++v) {
        std::int64_t least = std::numeric_limits<std::int64_t>::max();
        for (std::uint32_t i = adj_begin_[v]; i < adj_begin_[v + 1]; ++i) least = std::min(least, cost_[adj_[i] >> 1]);
        dual_[v] = adj_begin_[v] == adj_begin_[v + 1] ? 0 : least / 2;
    }
    for (std::uint32_t v = 0; v < n_; ++v) {
        if (mate_[v] != kNone || adj_begin_[v] == adj_begin_[v + 1]) continue;
        std::int64_t least = std::numeric_limits<std::int64_t>::max();
        for (std::uint32_t i = adj_begin_[v]; i < adj_begin_[v + 1]; ++i) {
            const std::uint32_t p = adj_[i];
            least = std::min(least, cost_[p >> 1] - dual_[v] - dual_[end_[p]]);
        }
        dual_[v] += least;
        for (std::uint32_t i = adj_begin_[v]; i < adj_begin_[v + 1]; ++i) {
            const std::uint32_t p = adj_[i], x = end_[p];
            if (mate_[x] == kNone && cost_[p >> 1] - dual_[v] - dual_[x] == 0) {
                mate_[v] = p;
                mate_[x] = p ^ 1;
                break;
            }
        }
    }
}

bool PerfectMatcher::solve(std::size_t n, std::span<const MatchingEdge> edges, bool leave_free) {
    reset(n, edges);
    if (n % 2 == 1 && !leave_free) return false;
    greedy_start();
    bool perfect = n % 2 == 0;
    for (std::uint32_t r = 0; r < n; ++r) {
        if (mate_[r] != kNone) continue;
        cancellation_point();  // a solve whose owner gave up stops between trees (reset() starts afresh)
        const bool augmented = grow_tree(r);
        end_tree();
        if (augmented) continue;
        if (!leave_free) return false;
        perfect = false;
    }
    index_blossoms();
    return perfect && std::none_of(mate_.begin(), mate_.begin() + static_cast<std::ptrdiff_t>(n),
                                   [](std::uint32_t m) { return m == kNone; });
}

// ---------------------------------------------------------------------------------------
// Duals and the event heap

template <class Visit>
void PerfectMatcher::for_each_vertex(std::uint32_t node, Visit&& visit) {
    if (node < n_) {
        visit(node);
        return;
    }
    const std::size_t bottom = stack_.size();
    stack_.push_back(node);
    while (stack_.size() > bottom) {
        const std::uint32_t b = stack_.back();
        stack_.pop_back();
        if (b < n_) {
            visit(b);
        } else {
            for (const std::uint32_t c : children_[b]) stack_.push_back(c);
        }
    }
}

/// Brings the duals of a top-level node and of its vertices up to the clock; to be called before
/// its label or its place changes.
void PerfectMatcher::settle(std::uint32_t node) {
    for_each_vertex(node, [&](std::uint32_t v) {
        dual_[v] += rate(v) * (now_ - since_[v]);
        since_[v] = now_;
    });
    if (node >= n_) {
        const std::int64_t r = label_[node] == kPlus ? 2 : label_[node] == kMinus ? -2 : 0;
        dual_[node] += r * (now_ - since_[node]);
        since_[node] = now_;
    }
}

void PerfectMatcher::push(std::int64_t time, std::uint32_t id) {
    heap_.push_back({time, pushes_++, id});
    std::push_heap(heap_.begin(), heap_.end(), [](const Event& a, const Event& b) {
        return a.time != b.time ? a.time > b.time : a.order > b.order;
    });
}

PerfectMatcher::Event PerfectMatcher::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), [](const Event& a, const Event& b) {
        return a.time != b.time ? a.time > b.time : a.order > b.order;
    });
    const Event e = heap_.back();
    heap_.pop_back();
    return e;
}

/// The events of the edges of the vertices of `node`, which have just become plus as part of the
/// top-level node `top`: when each edge to a node outside the tree or to another plus node turns
/// tight.
void PerfectMatcher::push_edges(std::uint32_t node, std::uint32_t top) {
    for_each_vertex(node, [&](std::uint32_t v) {
        const std::int64_t dv = dual_now(v);
        for (std::uint32_t i = adj_begin_[v]; i < adj_begin_[v + 1]; ++i) {
            const std::uint32_t p = adj_[i], x = end_[p], bx = top_[x];
            if (bx == top || label_[bx] == kMinus) continue;
            const std::int64_t slack = cost_[p >> 1] - dv - dual_now(x);
            if (slack < 0) throw InternalError("perfect matcher: an edge with negative slack");
            if (label_[bx] == kPlus) {
                if (slack % 2 != 0) throw InternalError("perfect matcher: an odd slack between plus nodes");
                push(now_ + slack / 2, p >> 1);
            } else {
                push(now_ + slack, p >> 1);
            }
        }
    });
}

/// The events of the edges from plus nodes into a node that has just left the tree (a child of an
/// expanded blossom off the tree's path).
void PerfectMatcher::push_edges_into(std::uint32_t node) {
    for_each_vertex(node, [&](std::uint32_t v) {
        const std::int64_t dv = dual_now(v);
        for (std::uint32_t i = adj_begin_[v]; i < adj_begin_[v + 1]; ++i) {
            const std::uint32_t p = adj_[i], x = end_[p];
            if (label_[top_[x]] != kPlus) continue;
            const std::int64_t slack = cost_[p >> 1] - dv - dual_now(x);
            if (slack < 0) throw InternalError("perfect matcher: an edge with negative slack");
            push(now_ + slack, p >> 1);
        }
    });
}

// ---------------------------------------------------------------------------------------
// Labels

/// Labels a top-level node plus, reached over `endpoint` (whose vertex is in the minus node
/// before it; kNone for a root).
void PerfectMatcher::label_plus(std::uint32_t node, std::uint32_t endpoint) {
    settle(node);
    label_[node] = kPlus;
    labelend_[node] = endpoint;
    tree_.push_back(node);
    push_edges(node, node);
}

/// Labels the top-level node of `vertex` minus, reached over `endpoint` (whose vertex is in the
/// plus node before it), and its mate's node plus.
void PerfectMatcher::label_minus(std::uint32_t vertex, std::uint32_t endpoint) {
    const std::uint32_t node = top_[vertex];
    settle(node);
    label_[node] = kMinus;
    labelend_[node] = endpoint;
    tree_.push_back(node);
    if (node >= n_) {
        if (dual_[node] % 2 != 0) throw InternalError("perfect matcher: an odd blossom dual");
        push(now_ + dual_[node] / 2, node | kBlossomEvent);
    }
    const std::uint32_t m = mate_[base_[node]];
    label_plus(top_[end_[m]], m ^ 1);
}

// ---------------------------------------------------------------------------------------
// Growing a tree

bool PerfectMatcher::grow_tree(std::uint32_t root) {
    now_ = 0;
    label_plus(root, kNone);
    std::uint32_t events = 0;
    while (!heap_.empty()) {
        if ((++events & 255) == 0) cancellation_point();  // and within a tree that spreads far
        const Event e = pop();
        now_ = e.time;
        if (e.id & kBlossomEvent) {
            const std::uint32_t b = e.id & ~kBlossomEvent;
            if (parent_[b] != kNone || label_[b] != kMinus) continue;
            settle(b);
            if (dual_[b] != 0) continue;
            expand_in_tree(b);
            continue;
        }
        const std::uint32_t k = e.id;
        std::uint32_t p = 2 * k;  // p: the endpoint on the plus side
        std::uint32_t bu = top_[end_[p]], bv = top_[end_[p ^ 1]];
        if (bu == bv) continue;
        if (label_[bu] != kPlus) {
            std::swap(bu, bv);
            p ^= 1;
        }
        if (label_[bu] != kPlus || label_[bv] == kMinus) continue;
        const std::int64_t slack = cost_[k] - dual_now(end_[p]) - dual_now(end_[p ^ 1]);
        if (slack < 0) throw InternalError("perfect matcher: an edge with negative slack");
        if (slack != 0) continue;
        if (label_[bv] == kPlus) {
            const std::uint32_t base = common_base(end_[p], end_[p ^ 1]);
            if (base == kNone) throw InternalError("perfect matcher: two plus nodes of one tree without a common base");
            shrink(base, k);
        } else if (mate_[base_[bv]] == kNone) {
            augment(k);
            return true;
        } else {
            label_minus(end_[p ^ 1], p);
        }
    }
    return false;
}

/// Brings every node of the tree up to the clock, unlabels them, and dissolves the top-level
/// blossoms whose dual is 0 (they constrain nothing).
void PerfectMatcher::end_tree() {
    for (const std::uint32_t node : tree_) {
        if (parent_[node] == kNone && label_[node] != 0) settle(node);
    }
    for (const std::uint32_t node : tree_) {
        label_[node] = 0;
        labelend_[node] = kNone;
    }
    for (const std::uint32_t node : tree_) {
        if (node >= n_ && parent_[node] == kNone && dual_[node] == 0 && !children_[node].empty()) dissolve(node);
    }
    tree_.clear();
    heap_.clear();
}

/// The base of the blossom that the tight edge between plus vertices v and w closes: where their
/// paths to the root meet.
std::uint32_t PerfectMatcher::common_base(std::uint32_t v, std::uint32_t w) {
    path_.clear();
    std::uint32_t base = kNone;
    while (v != kNone || w != kNone) {
        std::uint32_t b = top_[v];
        if (mark_[b]) {
            base = base_[b];
            break;
        }
        path_.push_back(b);
        mark_[b] = 1;
        if (labelend_[b] == kNone) {
            v = kNone;
        } else {
            v = end_[labelend_[b]];
            b = top_[v];
            v = end_[labelend_[b]];
        }
        if (w != kNone) std::swap(v, w);
    }
    for (const std::uint32_t b : path_) mark_[b] = 0;
    return base;
}

/// Makes a plus blossom of the cycle that edge k closes through the tree at `base`.
void PerfectMatcher::shrink(std::uint32_t base, std::uint32_t k) {
    std::uint32_t v = end_[2 * k], w = end_[2 * k + 1];
    const std::uint32_t bb = top_[base];
    std::uint32_t bv = top_[v], bw = top_[w];
    if (free_blossoms_.empty()) throw InternalError("perfect matcher: no free blossom id");
    const std::uint32_t b = free_blossoms_.back();
    free_blossoms_.pop_back();
    std::vector<std::uint32_t>& children = children_[b];
    std::vector<std::uint32_t>& joins = joins_[b];
    children.clear();
    joins.clear();
    // From v's side up to the base, then reversed; then w's side down from the base.
    while (bv != bb) {
        children.push_back(bv);
        joins.push_back(labelend_[bv]);
        v = end_[labelend_[bv]];
        bv = top_[v];
    }
    children.push_back(bb);
    std::reverse(children.begin(), children.end());
    std::reverse(joins.begin(), joins.end());
    joins.push_back(2 * k);
    while (bw != bb) {
        children.push_back(bw);
        joins.push_back(labelend_[bw] ^ 1);
        w = end_[labelend_[bw]];
        bw = top_[w];
    }
    // The children's duals up to now under their old labels; the minus ones turn plus.
    for (const std::uint32_t c : children) settle(c);
    base_[b] = base;
    parent_[b] = kNone;
    label_[b] = kPlus;
    labelend_[b] = labelend_[bb];
    dual_[b] = 0;
    since_[b] = now_;
    tree_.push_back(b);
    for (const std::uint32_t c : children) {
        parent_[c] = b;
        for_each_vertex(c, [&](std::uint32_t x) { top_[x] = b; });
    }
    // Edges of the former minus children (their labels are kept until the tree ends) now count
    // from the plus side.
    for (const std::uint32_t c : children) {
        if (label_[c] == kMinus) push_edges(c, b);
    }
}

/// Expands a minus blossom whose dual reached 0: the even path of its children from the one the
/// tree enters by to the base joins the tree (minus, plus, ..., minus), the others leave it.
void PerfectMatcher::expand_in_tree(std::uint32_t b) {
    std::vector<std::uint32_t>& children = children_[b];
    std::vector<std::uint32_t>& joins = joins_[b];
    for (const std::uint32_t c : children) {
        parent_[c] = kNone;
        for_each_vertex(c, [&](std::uint32_t x) { top_[x] = c; });
        label_[c] = 0;
        labelend_[c] = kNone;
        since_[c] = now_;
    }
    const std::uint32_t entry = top_[end_[labelend_[b] ^ 1]];
    auto index = std::find(children.begin(), children.end(), entry) - children.begin();
    std::int64_t j = index, step = -1, trick = 1;
    if (j & 1) {
        j -= static_cast<std::int64_t>(children.size());
        step = 1;
        trick = 0;
    }
    std::uint32_t p = labelend_[b];
    while (j != 0) {
        label_minus(end_[p ^ 1], p);
        j += step;
        p = at(joins, j - trick) ^ static_cast<std::uint32_t>(trick);
        j += step;
    }
    // The base child: minus, over p, without stepping on to its mate (already plus, outside b).
    const std::uint32_t bc = at(children, j);
    label_[bc] = kMinus;
    labelend_[bc] = p;
    tree_.push_back(bc);
    if (bc >= n_) {
        if (dual_[bc] % 2 != 0) throw InternalError("perfect matcher: an odd blossom dual");
        push(now_ + dual_[bc] / 2, bc | kBlossomEvent);
    }
    // The rest of the cycle leaves the tree.
    for (j += step; at(children, j) != entry; j += step) {
        const std::uint32_t c = at(children, j);
        if (label_[c] == 0) push_edges_into(c);
    }
    children.clear();
    joins.clear();
    label_[b] = 0;
    labelend_[b] = kNone;
    free_blossoms_.push_back(b);
}

/// Removes a top-level blossom outside any tree (dual 0), and the blossoms of dual 0 inside it.
void PerfectMatcher::dissolve(std::uint32_t b) {
    for (const std::uint32_t c : children_[b]) {
        parent_[c] = kNone;
        for_each_vertex(c, [&](std::uint32_t x) { top_[x] = c; });
        since_[c] = now_;
        if (c >= n_ && dual_[c] == 0) dissolve(c);
    }
    children_[b].clear();
    joins_[b].clear();
    free_blossoms_.push_back(b);
}

// ---------------------------------------------------------------------------------------
// Augmenting

/// Rotates blossom b (and those inside it) so that vertex v becomes its base, matching the rest
/// of the cycle in pairs along it.
void PerfectMatcher::augment_in_blossom(std::uint32_t b, std::uint32_t v) {
    std::uint32_t t = v;
    while (parent_[t] != b) t = parent_[t];
    if (t >= n_) augment_in_blossom(t, v);
    std::vector<std::uint32_t>& children = children_[b];
    std::vector<std::uint32_t>& joins = joins_[b];
    const auto i = std::find(children.begin(), children.end(), t) - children.begin();
    std::int64_t j = i, step = -1, trick = 1;
    if (j & 1) {
        j -= static_cast<std::int64_t>(children.size());
        step = 1;
        trick = 0;
    }
    while (j != 0) {
        j += step;
        t = at(children, j);
        const std::uint32_t p = at(joins, j - trick) ^ static_cast<std::uint32_t>(trick);
        if (t >= n_) augment_in_blossom(t, end_[p]);
        j += step;
        t = at(children, j);
        if (t >= n_) augment_in_blossom(t, end_[p ^ 1]);
        mate_[end_[p]] = p ^ 1;
        mate_[end_[p ^ 1]] = p;
    }
    std::rotate(children.begin(), children.begin() + i, children.end());
    std::rotate(joins.begin(), joins.begin() + i, joins.end());
    base_[b] = base_[children[0]];
}

/// Augments along the tree path to the root and edge k to the free vertex outside.
void PerfectMatcher::augment(std::uint32_t k) {
    for (std::uint32_t side = 0; side < 2; ++side) {
        std::uint32_t s = end_[2 * k + side], p = 2 * k + (side ^ 1);
        for (;;) {
            const std::uint32_t bs = top_[s];
            if (bs >= n_) augment_in_blossom(bs, s);
            mate_[s] = p;
            if (labelend_[bs] == kNone) break;
            const std::uint32_t t = end_[labelend_[bs]];
            const std::uint32_t bt = top_[t];
            s = end_[labelend_[bt]];
            const std::uint32_t j = end_[labelend_[bt] ^ 1];
            if (bt >= n_) augment_in_blossom(bt, j);
            mate_[j] = labelend_[bt];
            p = labelend_[bt] ^ 1;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Answers

std::int64_t PerfectMatcher::reduced_cost(std::size_t u, std::size_t v, std::int64_t cost) const {
    std::int64_t slack = 2 * std::min(cost, kCostBudget / static_cast<std::int64_t>(n_ + 2)) - dual_[u] - dual_[v];
    if (top_[u] != top_[v]) return slack;
    // The blossoms around both ends: the innermost one that holds both (their lowest common
    // ancestor) and those above it, whose duals depth_ and above_ hold summed from the top.
    auto a = static_cast<std::uint32_t>(u), b = static_cast<std::uint32_t>(v);
    while (depth_[a] > depth_[b]) a = parent_[a];
    while (depth_[b] > depth_[a]) b = parent_[b];
    while (a != b) {
        a = parent_[a];
        b = parent_[b];
    }
    return slack + above_[a];
}

void PerfectMatcher::index_blossoms() {
    // Parents before children: a blossom's id is larger than the ids of the blossoms it holds
    // only when it was made later, which need not hold for reused ids, so walk down from the tops.
    depth_.resize(2 * n_);
    above_.resize(2 * n_);
    stack_.clear();
    for (std::uint32_t v = 0; v < n_; ++v) {
        if (parent_[v] != kNone) continue;
        depth_[v] = 0;
        above_[v] = 0;
    }
    for (std::size_t b = n_; b < 2 * n_; ++b) {
        if (parent_[b] != kNone || children_[b].empty()) continue;
        depth_[b] = 0;
        above_[b] = dual_[b];
        stack_.push_back(static_cast<std::uint32_t>(b));
    }
    while (!stack_.empty()) {
        const std::uint32_t b = stack_.back();
        stack_.pop_back();
        for (const std::uint32_t c : children_[b]) {
            depth_[c] = depth_[b] + 1;
            above_[c] = above_[b] + (c >= n_ ? dual_[c] : 0);
            if (c >= n_) stack_.push_back(c);
        }
    }
}

std::int64_t PerfectMatcher::radius(std::size_t v) const {
    std::int64_t r = dual_[v];
    for (std::uint32_t b = parent_[v]; b != kNone; b = parent_[b]) r -= dual_[b] / 2;
    return r;
}

}  // namespace tarvex
