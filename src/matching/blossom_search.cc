/*
 * Runs the graph searches of the blossom decode over a shared SearchWorkspace, finds the defects
 * of a syndrome, and keeps a per-thread pool of workspaces for searches run on other threads. A
 * workspace holds per-node distance, predecessor, qubit and visited marks, plus `touched`, the
 * list of every node a search changed. The searches never clear the workspace themselves: each
 * expects every node at the reset values (infinite distance, no predecessor, unvisited), and the
 * caller calls reset() between searches. Hop-count searches use `touched` as their first-in
 * first-out queue; weighted searches use the heap and skip stale entries through `visited`.
 */
#include "matching/blossom_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/errors.h"
#include "core/work_area.h"
#include "matching/matching_counters.h"

namespace tarvex {

// ---------------------------------------------------------------------------------------
// Workspace

void SearchWorkspace::grow(std::size_t n) {
    // Only ever enlarges; new nodes get the reset values and existing nodes keep theirs, so a
    // workspace in the middle of a search can still be reset afterwards.
    if (distance.size() >= n) return;
    distance.resize(n, std::numeric_limits<double>::infinity());
    predecessor.resize(n, kNoNode);
    qubit.resize(n, kNoQubit);
    visited.resize(n, 0);
}

// Restores only the nodes listed in `touched`, so its cost follows what the last search reached.
// This holds only because every search pushes a node onto `touched` the first time its distance
// leaves infinity.
void SearchWorkspace::reset() {
    for (std::uint32_t node : touched) {
        distance[node] = std::numeric_limits<double>::infinity();
        predecessor[node] = kNoNode;
        qubit[node] = kNoQubit;
        visited[node] = 0;
    }
    touched.clear();
    heap.clear();
}

// Starts with room for 128 touched nodes and heap items, so small searches do not allocate on
// their first use.
SearchWorkspace defect_search_workspace_new(std::size_t n) {
    SearchWorkspace w;
    w.grow(n);
    w.touched.reserve(128);
    w.heap.reserve(128);
    return w;
}

void defect_search_workspace_grow(SearchWorkspace& workspace, std::size_t n) { workspace.grow(n); }

// ---------------------------------------------------------------------------------------
// Search

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Path searches pass `with_map` false together with an empty defect map, so only the distance
// arrays are checked against the node count.
void check_search(const GraphRows& rows, std::uint32_t source, std::span<const std::int32_t> defect_of,
                  SearchWorkspace& w, bool with_map = true) {
    const std::size_t n = rows.n_nodes();
    check_index(source, n, "search source");
    if (w.distance.size() < n || (with_map && defect_of.size() < n)) {
        throw InternalError("search workspace smaller than the graph");
    }
    // Every node is touched at most once, so the list never grows during the search.
    if (w.touched.capacity() < n) w.touched.reserve(n);
}

/// Checks a search's arguments, counts it, and puts its source at distance 0 in the frontier.
MatchingCounters& start_search(const GraphRows& rows, std::uint32_t source, std::span<const std::int32_t> defect_of,
                               SearchWorkspace& w, bool with_map = true) {
    check_search(rows, source, defect_of, w, with_map);
    MatchingCounters& count = matching_counters();
    ++count.searches;
    w.distance[source] = 0.0;
    w.touched.push_back(source);
    return count;
}

/// Appends the qubits of the path from `node` back to the source, as the search recorded it.
void append_path(const SearchWorkspace& w, std::uint32_t node, std::uint32_t source, std::vector<Index>& path) {
    // The path runs from `node` back toward the source, each step giving the qubit of the edge
    // that reached that node. For source s reaching a and then b, the path of b is [qubit[b],
    // qubit[a]]. It stops early at a node without a predecessor.
    for (; node != source && node != kNoNode; node = w.predecessor[node]) path.push_back(w.qubit[node]);
}

/// Appends the defect at node `found` with its path back to the source.
void record(const SearchWorkspace& w, std::uint32_t found, std::uint32_t source, std::size_t other, double distance,
            DefectFinds& out) {
    // The finds of one search share the single `out.paths` buffer: each find keeps the [begin,
    // end) range of its own qubits.
    const auto begin = static_cast<std::uint32_t>(out.paths.size());
    append_path(w, found, source, out.paths);
    out.found.push_back(
        {static_cast<std::uint32_t>(other), begin, static_cast<std::uint32_t>(out.paths.size()), distance});
}

/// Sets the hop count of every unreached neighbour of o and queues it (in touched), with its
/// predecessor and qubit when the search keeps paths.
template <bool kPaths = true>
inline void expand_hops(const GraphRows& rows, std::uint32_t o, SearchWorkspace& w, MatchingCounters& count) {
    // Every neighbour reached from o gets o's hop count plus one the first time it is reached and
    // never again. Because the queue is `touched` itself, nodes leave it in nondecreasing hop
    // order. With kPaths false no predecessors are set, so append_path cannot be used after such a
    // search.
    const double next = w.distance[o] + 1.0;
    const std::span<const GraphEntry> row = rows.row(o);
    ++count.nodes;
    count.entries += row.size();
    for (const GraphEntry& e : row) {
        const std::uint32_t nb = e.neighbour;
        if (w.distance[nb] == kInf) {
            w.distance[nb] = next;
            if constexpr (kPaths) {
                w.predecessor[nb] = o;
                w.qubit[nb] = e.qubit;
            }
            w.touched.push_back(nb);
        }
    }
}

/// Sets the distance of every neighbour of a node taken from the weighted frontier that it
/// brings nearer (by more than the tolerance), with its predecessor and qubit, and queues it.
inline void relax_weighted(const GraphRows& rows, const DistanceHeap::Item& item, SearchWorkspace& w,
                           MatchingCounters& count) {
    const std::uint32_t m = item.node;
    const std::span<const GraphEntry> row = rows.row(m);
    ++count.nodes;
    count.entries += row.size();
    for (const GraphEntry& e : row) {
        const std::uint32_t nb = e.neighbour;
        const double reach = e.weight + item.distance;
        // A neighbour's distance is replaced only when the new route is shorter by more than
        // 1e-12, so a route of equal length keeps the first predecessor. Older heap entries for
        // the node stay queued and are skipped later through `visited`.
        if (w.distance[nb] - 1e-12 > reach) {
            if (w.distance[nb] == kInf) w.touched.push_back(nb);
            w.distance[nb] = reach;
            w.predecessor[nb] = m;
            w.qubit[nb] = e.qubit;
            w.heap.push({reach, nb});
        }
    }
}

/// A find without its path.
void record_distance(std::size_t other, double distance, DefectFinds& out) {
    // Both ends of the range are the current buffer size, so the find has an empty path.
    const auto at = static_cast<std::uint32_t>(out.paths.size());
    out.found.push_back({static_cast<std::uint32_t>(other), at, at, distance});
}

}  // namespace

// Stops after the k-th find. The size test comes after the push, so k = 0 still records the first
// defect reached. A defect that is not the last one needed is still expanded, so later paths may
// pass through it. The source itself is never reported. Each branch records the distance at which
// the node leaves its queue or heap.
void search_nearest(const GraphRows& rows, std::uint32_t source, std::span<const std::int32_t> defect_of, std::size_t k,
                    bool uniform, SearchWorkspace& w, DefectFinds& out, bool with_paths) {
    out.clear();
    MatchingCounters& count = start_search(rows, source, defect_of, w);
    // Hop counts without paths: expand_hops<false> skips the predecessor and qubit writes.
    if (uniform && !with_paths) {
        for (std::size_t head = 0; head < w.touched.size(); ++head) {
            const std::uint32_t o = w.touched[head];
            if (defect_of[o] >= 0 && o != source) {
                record_distance(static_cast<std::size_t>(defect_of[o]), w.distance[o], out);
                if (out.found.size() >= k) break;
            }
            expand_hops<false>(rows, o, w, count);
        }
        return;
    }
    if (uniform) {
        for (std::size_t head = 0; head < w.touched.size(); ++head) {
            const std::uint32_t o = w.touched[head];
            if (defect_of[o] >= 0 && o != source) {
                record(w, o, source, static_cast<std::size_t>(defect_of[o]), w.distance[o], out);
                if (out.found.size() >= k) break;
            }
            expand_hops(rows, o, w, count);
        }
        return;
    }
    w.heap.push({0.0, source});
    while (!w.heap.empty()) {
        const DistanceHeap::Item item = w.heap.pop();
        const std::uint32_t m = item.node;
        if (w.visited[m]) continue;
        w.visited[m] = 1;
        if (defect_of[m] >= 0 && m != source) {
            if (with_paths) {
                record(w, m, source, static_cast<std::size_t>(defect_of[m]), item.distance, out);
            } else {
                record_distance(static_cast<std::size_t>(defect_of[m]), item.distance, out);
            }
            if (out.found.size() >= k) break;
        }
        relax_weighted(rows, item, w, count);
    }
}

// Appends, without clearing `found`, every defect whose distance is strictly below `limit`. A
// limit of 0 or NaN stops at the source and finds nothing. The hop branch can stop at the first
// node at or past the limit because its queue is ordered.
void search_within(const GraphRows& rows, std::uint32_t source, std::span<const std::int32_t> defect_of, double limit,
                   bool uniform, SearchWorkspace& w, std::vector<std::pair<std::size_t, double>>& found) {
    MatchingCounters& count = start_search(rows, source, defect_of, w);
    if (uniform) {
        // Hop counts leave the queue in nondecreasing order.
        for (std::size_t head = 0; head < w.touched.size(); ++head) {
            const std::uint32_t o = w.touched[head];
            if (!(w.distance[o] < limit)) break;
            if (defect_of[o] >= 0 && o != source)
                found.emplace_back(static_cast<std::size_t>(defect_of[o]), w.distance[o]);
            expand_hops<false>(rows, o, w, count);
        }
        return;
    }
    w.heap.push({0.0, source});
    while (!w.heap.empty()) {
        const DistanceHeap::Item item = w.heap.pop();
        const std::uint32_t m = item.node;
        if (w.visited[m]) continue;
        if (!(item.distance < limit)) break;
        w.visited[m] = 1;
        if (defect_of[m] >= 0 && m != source) found.emplace_back(static_cast<std::size_t>(defect_of[m]), item.distance);
        relax_weighted(rows, item, w, count);
    }
}

// One search from several sources, each entering at its own start value. A defect's distance is
// reported relative to the start of the source that reached it (at − start[from]), and `origin`
// records, per node, the index of that source. Unlike the single-source searches, a settled source
// that is itself a defect is reported as well.
void search_within_from(const GraphRows& rows, std::span<const std::uint32_t> sources, std::span<const double> start,
                        std::span<const std::int32_t> defect_of, double limit, bool uniform, SearchWorkspace& w,
                        std::vector<std::uint32_t>& origin, std::vector<SourceFind>& found) {
    if (sources.empty()) return;
    if (start.size() != sources.size()) throw InternalError("search sources without their starts");
    for (const std::uint32_t s : sources) check_search(rows, s, defect_of, w);
    MatchingCounters& count = matching_counters();
    ++count.searches;
    if (origin.size() < rows.n_nodes()) origin.resize(rows.n_nodes());
    // Settles node m at value `at`, reached from source `from`, and offers its neighbours.
    auto settle = [&](std::uint32_t m, double at, std::uint32_t from, auto&& offer) {
        w.visited[m] = 1;
        if (defect_of[m] >= 0) found.push_back({static_cast<std::uint32_t>(defect_of[m]), from, at - start[from]});
        const std::span<const GraphEntry> row = rows.row(m);
        ++count.nodes;
        count.entries += row.size();
        for (const GraphEntry& e : row) {
            const std::uint32_t nb = e.neighbour;
            const double reach = (uniform ? 1.0 : e.weight) + at;
            if (w.distance[nb] - 1e-12 > reach) {
                if (w.distance[nb] == kInf) w.touched.push_back(nb);
                w.distance[nb] = reach;
                w.predecessor[nb] = m;
                w.qubit[nb] = e.qubit;
                origin[nb] = from;
                offer(nb, reach);
            }
        }
    };
    auto place = [&](std::size_t i) {
        const std::uint32_t s = sources[i];
        // A source node that is already reached at no more than its start is not placed, so the
        // same node given twice keeps the smaller start.
        if (!(w.distance[s] > start[i])) return false;
        if (w.distance[s] == kInf) w.touched.push_back(s);
        w.distance[s] = start[i];
        origin[s] = static_cast<std::uint32_t>(i);
        return true;
    };
    if (uniform) {
        // Every step adds 1, so a first-in first-out queue of the nodes reached holds them in
        // order of value; merged with the sources in order of start, nodes leave in order.
        std::vector<std::uint32_t>& queue = w.frontier;
        queue.clear();
        std::size_t head = 0, next = 0;
        for (;;) {
            std::uint32_t m;
            // The sources are taken in index order, so nodes settle in order of value only when
            // the starts are nondecreasing. Example: with starts [0, 2] and a queued node at value
            // 1, the node goes before the second source; on a tie the source goes first.
            if (next < sources.size() && (head == queue.size() || start[next] <= w.distance[queue[head]])) {
                if (!place(next++)) continue;
                m = sources[next - 1];
            } else if (head < queue.size()) {
                m = queue[head++];
            } else {
                break;
            }
            // A node may be queued more than once when a later source improves it; only its first
            // settling counts.
            if (w.visited[m]) continue;
            const double at = w.distance[m];
            if (!(at < limit)) break;
            settle(m, at, origin[m], [&](std::uint32_t nb, double) { queue.push_back(nb); });
        }
        queue.clear();
        return;
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (place(i)) w.heap.push({start[i], sources[i]});
    while (!w.heap.empty()) {
        const DistanceHeap::Item item = w.heap.pop();
        const std::uint32_t m = item.node;
        if (w.visited[m]) continue;
        if (!(item.distance < limit)) break;
        settle(m, item.distance, origin[m], [&](std::uint32_t nb, double reach) { w.heap.push({reach, nb}); });
    }
}

// Stops once the callback has seen k defects. It uses the neighbour lists and w.hops instead of
// the distance arrays, records no paths, and counts the nodes that w.hops reports it took.
void search_nearest_hops(const NeighbourLists& rows, std::uint32_t source, std::span<const std::int32_t> defect_of,
                         std::size_t k, SearchWorkspace& w, DefectFinds& out) {
    out.clear();
    check_index(source, rows.n_nodes(), "search source");
    if (defect_of.size() < rows.n_nodes()) throw InternalError("search workspace smaller than the graph");
    MatchingCounters& count = matching_counters();
    ++count.searches;
    w.hops.run(rows, source, defect_of, [&](std::int32_t defect, std::uint32_t hops) {
        record_distance(static_cast<std::size_t>(defect), hops, out);
        return out.found.size() >= k;
    });
    count.nodes += w.hops.taken();
}

// The size hint counts the ordinary entries together with the boundary entries.
NeighbourLists neighbour_lists(const GraphRows& rows) {
    return neighbour_lists_of(
        rows.n_nodes(),
        [&](std::size_t node, auto&& visit) {
            for (const GraphEntry& e : rows.row(node)) visit(e.neighbour);
        },
        rows.entries.size() + rows.boundary.size());
}

// Copies each find's path out of the shared buffer, so that every candidate owns its qubits.
std::vector<DefectCandidate> search_from_defect(const GraphRows& rows, std::uint32_t source,
                                                std::span<const std::int32_t> defect_of, std::size_t k, bool uniform,
                                                SearchWorkspace& w) {
    DefectFinds finds;
    search_nearest(rows, source, defect_of, k, uniform, w, finds);
    std::vector<DefectCandidate> out;
    out.reserve(finds.found.size());
    for (const FoundDefect& f : finds.found) {
        const std::span<const Index> path = finds.path(f);
        out.push_back({f.other, f.distance, std::vector<Index>(path.begin(), path.end())});
    }
    return out;
}

// Meets only the defects after l, always by hop counts. A later defect x is bounded when both l
// and x reach the boundary; such a pair can also be joined through the boundary at weight b[l] +
// b[x]. Example: b[l] = 2 with two bounded later defects at b = 1 and 3 gives farthest = 5. Once
// no unbounded defect is still unmet, the search stops at the first node past hop 5.
void search_later_defects(const GraphRows& rows, std::span<const std::uint32_t> defect_nodes, std::size_t l,
                          std::span<const std::int32_t> defect_of, std::span<const double> b, bool bounded,
                          SearchWorkspace& w, DefectFinds& out, bool with_paths) {
    out.clear();
    const std::size_t P = defect_nodes.size();
    check_index(l, P, "defect");
    if (b.size() < P) throw InternalError("boundary distances missing for some defects");
    // Later defects still needed without a bound, and the farthest bound of those with one.
    std::size_t unbounded = 0, needed = P - 1 - l;
    double farthest = -kInf;
    for (std::size_t x = l + 1; x < P; ++x) {
        if (bounded && std::isfinite(b[l]) && std::isfinite(b[x])) {
            farthest = std::max(farthest, b[l] + b[x]);
        } else {
            ++unbounded;
        }
    }
    // Returns before start_search when l is the last defect, so that case is not counted as a
    // search.
    if (needed == 0) return;
    const std::uint32_t source = defect_nodes[l];
    MatchingCounters& count = start_search(rows, source, defect_of, w);
    for (std::size_t head = 0; head < w.touched.size(); ++head) {
        const std::uint32_t o = w.touched[head];
        // Hop counts leave the queue in nondecreasing order: past the farthest bound, every later
        // defect not met yet is joined through the boundary.
        if (unbounded == 0 && w.distance[o] > farthest) break;
        const std::int32_t x = defect_of[o];
        // The signed comparison also rejects non-defect nodes (−1) and the source itself (x == l).
        if (x > static_cast<std::int64_t>(l)) {
            if (with_paths) {
                record(w, o, source, static_cast<std::size_t>(x), w.distance[o], out);
            } else {
                record_distance(static_cast<std::size_t>(x), w.distance[o], out);
            }
            if (--needed == 0) break;
            // Only a defect that had no boundary bound lowers the count of unbounded defects still
            // needed.
            if (!(bounded && std::isfinite(b[l]) && std::isfinite(b[static_cast<std::size_t>(x)]))) --unbounded;
        }
        expand_hops(rows, o, w, count);
    }
}

// Appends the qubits from target back to source. When target equals the source, or cannot be
// reached, it appends nothing.
void search_hop_path(const GraphRows& rows, std::uint32_t source, std::uint32_t target, SearchWorkspace& w,
                     std::vector<Index>& path) {
    check_index(target, rows.n_nodes(), "search target");
    MatchingCounters& count = start_search(rows, source, std::span<const std::int32_t>(), w, false);
    for (std::size_t head = 0; head < w.touched.size(); ++head) {
        const std::uint32_t o = w.touched[head];
        if (o == target && o != source) return append_path(w, o, source, path);
        expand_hops(rows, o, w, count);
    }
}

void search_path(const GraphRows& rows, std::uint32_t source, std::uint32_t target, bool uniform, SearchWorkspace& w,
                 std::vector<Index>& path) {
    // Over hop counts the same path comes from the breadth-first search.
    if (uniform) return search_hop_path(rows, source, target, w, path);
    check_index(target, rows.n_nodes(), "search target");
    MatchingCounters& count = start_search(rows, source, std::span<const std::int32_t>(), w, false);
    w.heap.push({0.0, source});
    while (!w.heap.empty()) {
        const DistanceHeap::Item item = w.heap.pop();
        const std::uint32_t m = item.node;
        if (w.visited[m]) continue;
        w.visited[m] = 1;
        // The path is taken only when the target leaves the heap, since its distance is final only
        // then.
        if (m == target && m != source) return append_path(w, m, source, path);
        relax_weighted(rows, item, w, count);
    }
}

HopTable hop_table(const GraphRows& rows) {
    const std::size_t n = rows.n_nodes();
    // Larger graphs are rejected before any table is built.
    if (n > HopTable::kMaxNodes) throw InternalError("hop table of a graph too large for it");
    return hop_table_of(n, [&](std::uint32_t node, auto&& visit) {
        for (const GraphEntry& e : rows.row(node)) visit(e.neighbour);
    });
}

// ---------------------------------------------------------------------------------------
// Defects

bool find_defects(std::span<const Byte> syndrome, std::vector<std::uint32_t>& defects) {
    // A byte equal to 1 becomes a zero byte under the XOR; the top bit of each byte of `zero` is
    // set exactly for the zero bytes (no carry crosses a byte), so a word without a defect costs
    // one test and one with defects one step per defect.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
    defects.clear();
    const std::size_t n = syndrome.size();
    std::uint64_t high = 0;
    std::size_t i = 0;
    // Reads 8 bytes at a time through memcpy. `high` collects every bit other than bit 0, so a
    // byte other than 0 or 1 makes the function return false. Such a byte is not listed as a
    // defect: 3 ^ 1 = 2 is not a zero byte.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, syndrome.data() + i, 8);
        high |= word & ~kOnes;
        const std::uint64_t x = word ^ kOnes;
        // Per byte, (x & 0x7F) + 0x7F has its top bit set when the low seven bits are not all
        // zero. OR-ing in x and 0x7F and then negating leaves the top bit set only for a zero
        // byte. Example: a syndrome byte of 1 gives x = 0x00, then 0x7F, then 0x80 after negation.
        // A byte of 0 gives x = 0x01, then 0x80, whose top bit is cleared by the negation.
        std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        while (zero != 0) {
            // The trailing-zero count divided by 8 is the byte's offset in the word: on a
            // little-endian target, memcpy fills the lowest byte of the word from the first
            // syndrome byte.
            defects.push_back(static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctzll(zero)) / 8));
            // Clears the lowest mark, so the loop runs once per defect in the word.
            zero &= zero - 1;
        }
    }
    // The last fewer than 8 bytes are checked one at a time. An empty syndrome gives no defects
    // and returns true.
    for (; i < n; ++i) {
        high |= syndrome[i] & ~Byte{1};
        if (syndrome[i] == 1) defects.push_back(static_cast<std::uint32_t>(i));
    }
    return high == 0;
}

// ---------------------------------------------------------------------------------------
// Per-thread pool of workspaces

namespace {
using WorkspacePool = std::vector<SearchWorkspace>;
// The tag keeps this per-thread area apart from others that hold the same type.
struct SearchPoolTag;
}  // namespace

// Takes a workspace from this thread's pool when one is there. An empty distance list means none
// was taken, and a new one is built. It is then grown and reset either way, so the caller always
// gets one with every node at the reset values.
PooledSearchWorkspace::PooledSearchWorkspace(std::size_t n_nodes) {
    if (auto pool = ThreadWorkArea<WorkspacePool, SearchPoolTag>::try_acquire()) {
        if (!(*pool)->empty()) {
            workspace_ = std::move((*pool)->back());
            (*pool)->pop_back();
        }
    }
    if (workspace_.distance.empty()) workspace_ = defect_search_workspace_new(n_nodes);
    workspace_.grow(n_nodes);
    workspace_.reset();
}

// Hands the workspace back to this thread's pool; without a pool it is dropped along with this
// object.
PooledSearchWorkspace::~PooledSearchWorkspace() {
    // A thread being torn down keeps no pool: the workspace is simply dropped.
    if (auto pool = ThreadWorkArea<WorkspacePool, SearchPoolTag>::try_acquire()) {
        // The push may throw on allocation, and the destructor swallows that; the workspace is
        // then dropped.
        try {
            (*pool)->push_back(std::move(workspace_));
        } catch (...) {  // out of memory while returning it: drop it
        }
    }
}

std::vector<DefectCandidate> search_from_defect_pooled(const GraphRows& rows,
                                                       std::span<const std::uint32_t> defect_nodes, std::size_t e,
                                                       std::span<const std::int32_t> defect_of, std::size_t k,
                                                       bool uniform) {
    // Checks e against the defect list before indexing it. The pooled workspace goes back to the
    // pool when the function returns.
    check_index(e, defect_nodes.size(), "defect");
    PooledSearchWorkspace workspace(rows.n_nodes());
    return search_from_defect(rows, defect_nodes[e], defect_of, k, uniform, *workspace);
}

}  // namespace tarvex
