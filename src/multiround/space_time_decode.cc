#include "multiround/space_time_decode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/cancellation.h"
#include "core/decoder.h"
#include "core/matching_weight.h"
#include "core/work_area.h"
#include "matching/least_matching.h"
#include "union_find/uf_decoder.h"

namespace tarvex {

namespace {

struct SpaceTimeScratchTag;

constexpr double kInf = std::numeric_limits<double>::infinity();
/// Breadth growth above kNarrowSearchMaxDefects: ceil(√n + √n) nearest defects.
constexpr double kBreadthMultiplier = 2.0;

/// kept_from of a search whose steps are in the lattice's store.
constexpr Count kStored = std::numeric_limits<Count>::max();

/// Per-node marks for a lattice of n nodes, at their initial values.
void grow_marks(SpaceTimeScratch& s, std::size_t n) {
    if (s.bound.size() >= n) return;
    s.bound.resize(n, kInf);
    s.via.resize(n, 0);
    s.step_at.resize(n, 0);
    s.defect_of.resize(n, kNoLatticeNode);
    // Steps below n, and one past any known order.
    s.step_bits.resize(n / 64 + 1, 0);
    s.defect_at_step.resize(n + 1, 0);
}

/// Entries need no reset: a search reads them only for nodes it settled, each of which it
/// reached itself.
void reset_search(SpaceTimeScratch& s) {
    for (const Index v : s.touched) s.bound[v] = kInf;
    s.touched.clear();
    s.heap.clear();
}

/// Puts the source of a search at distance 0 in the frontier.
void start_search(SpaceTimeScratch& s, Index source) {
    s.bound[source] = 0.0 - 1e-12;
    s.touched.push_back(source);
    s.heap.push({std::bit_cast<std::uint64_t>(0.0), source});
}

/// Relaxes the entries of node u, settled at `distance`: each neighbour it brings nearer gets its
/// bound, the entry it was reached by, and a place in the frontier. A settled node's bound is
/// −inf: nothing gets below it. kWhole as for LatticeLayers::for_each_entry.
template <bool kWhole>
inline void relax(const LatticeLayers& g, SpaceTimeScratch& s, Index u, double distance) {
    double* const bound = s.bound.data();
    const auto reached = [&](Count e, Index v, double reach) {
        if (reach < bound[v]) {
            if (bound[v] == kInf) s.touched.push_back(v);
            bound[v] = reach - 1e-12;
            s.via[v] = e;
            s.heap.push({std::bit_cast<std::uint64_t>(reach), v});
        }
    };
    if (kWhole || g.data_weights == nullptr) {
        const double* const weights = g.lattice.weights.data();
        g.for_each_entry<kWhole>(u, [&](Count e, Index v) { reached(e, v, distance + weights[e]); });
    } else {
        g.for_each_entry<kWhole>(u, [&](Count e, Index v) { reached(e, v, distance + g.label_weight(e)); });
    }
}

/// Where a decode's labels land: data labels flip the correction, measurement labels of the
/// last buffered round flip that check's measurement record.
struct Outputs {
    const CheckLattice& lattice;
    std::span<Byte> correction;
    std::span<Byte> meas_flips;
    Count last_round;
    void apply(const EdgeLabel& label) const {
        if (label.tag == EdgeLabelTag::kData) {
            correction[label.index] ^= 1;
        } else if (label.tag == EdgeLabelTag::kMeasurement && label.round == last_round) {
            meas_flips[lattice.global_check[label.index]] ^= 1;
        }
    }
};

/// Joins defect i to its nearer boundary: the time tree when the defect is time-nearer or the
/// graph has no space tree, else the space tree; the labels from the defect's node to the
/// tree's root. A node the tree never reached applies nothing.
void trace_to_boundary(const LatticeLayers& g, const SpaceTimeScratch& s, std::size_t i, const Outputs& out) {
    const ShortestPathTree& tree = (s.time_nearer[i] || g.space_tree == nullptr) ? *g.time_tree : *g.space_tree;
    Index node = s.defects[i];
    for (std::size_t steps = 0; tree.pred[node] != kNoLatticeNode; ++steps) {
        if (steps >= tree.pred.size()) throw InternalError("space-time path does not end");
        out.apply(tree.pred_label[node]);
        node = tree.pred[node];
    }
}

/// Applies the path of the node at a step of defect i's search: the labels of the entries from
/// that step back to the search's source. Each step leads to the step of the node its entry
/// comes from, settled before it, so the walk ends.
void apply_path(const LatticeLayers& g, const SpaceTimeScratch& s, std::size_t i, Index step, const Outputs& out) {
    const CheckLattice& l = g.lattice;
    const auto throw_unless_earlier = [](Count next, Count at) {
        if (next >= at) throw InternalError("space-time path does not end");
    };
    if (s.kept_from[i] == kStored) {
        const SettleOrders::Known& order = s.search_order[i];
        const Index source = s.defects[i];
        for (Count at = step;;) {
            const std::uint32_t e = order.entries[at];
            out.apply(l.labels[e]);
            const Index from = g.source(e);
            if (from == source) return;
            const Count next = order.step_of(from);
            throw_unless_earlier(next, at);
            at = next;
        }
    }
    const SpaceTimeScratch::KeptStep* kept = s.kept_steps.data() + s.kept_from[i];
    for (Count at = step;;) {
        out.apply(l.labels[kept[at].entry]);
        const std::uint32_t next = kept[at].parent;
        if (next == SpaceTimeScratch::kFromSource) return;
        throw_unless_earlier(next, at);
        at = next;
    }
}

/// A search that reads the order known from its source: the search would meet the other defects
/// in the order of their steps, so its records are the `breadth` other defects of the lowest
/// steps (all it reaches when fewer). The steps of the defects are marked in a bit list and read
/// back lowest first. False (and no record) when the known order holds fewer and is not
/// complete: whether a defect past it comes before those it holds is not known.
bool read_search(SpaceTimeScratch& s, std::size_t i, const SettleOrders::Known& known, std::size_t breadth) {
    const Count held = known.steps;
    if (held == 0 && !known.complete) return false;
    // Every defect's step, those past the known order (the source's own among them: it has no
    // step) clamped to `held`, one bit past the order that the reading below never takes.
    std::uint64_t* const bits = s.step_bits.data();
    Index* const defect_at = s.defect_at_step.data();
    Count last = 0;
    for (std::size_t j = 0; j < s.defects.size(); ++j) {
        const Count step = std::min(known.step_of(s.defects[j]), held);
        bits[step / 64] |= std::uint64_t{1} << (step % 64);
        defect_at[step] = static_cast<Index>(j);
        last = std::max(last, step);
    }
    std::size_t taken = 0;
    for (Count word = 0; word <= last / 64 && taken < breadth; ++word) {
        for (std::uint64_t w = bits[word]; w != 0 && taken < breadth; w &= w - 1) {
            const Count step = word * 64 + static_cast<Count>(std::countr_zero(w));
            if (step >= held) break;
            s.records.push_back({defect_at[step], static_cast<Index>(step), known.distances[step]});
            ++taken;
        }
    }
    std::fill(bits, bits + last / 64 + 1, std::uint64_t{0});
    if (taken < breadth && !known.complete) {
        s.records.resize(s.records.size() - taken);
        return false;
    }
    s.search_order[i] = known;
    return true;
}

/// Settles the nodes of the graph from defect i's node in heap order while their distance is
/// below `limit`, calling settled(node, distance) for each other node settled until it returns
/// true; the entry each node was reached by is left in s.via until the marks are reset. kWhole:
/// the graph is the whole lattice (its lists read as they are, no node renumbered).
template <bool kWhole, class Settled>
void settle_from(const LatticeLayers& g, SpaceTimeScratch& s, std::size_t i, double limit, Settled&& settled) {
    const Index source = s.defects[i];
    double* const bound = s.bound.data();
    start_search(s, source);
    while (!s.heap.empty()) {
        const BitsDistanceHeap::Item item = s.heap.pop();
        const Index u = item.node;
        if (bound[u] == -kInf) continue;
        const double distance = std::bit_cast<double>(item.distance);
        if (!(distance < limit)) break;
        bound[u] = -kInf;
        if (u != source && settled(u, distance)) break;
        relax<kWhole>(g, s, u, distance);
    }
}

/// The search run over the lattice: settles nodes in heap order, records each other defect it
/// settles until it holds `breadth` records, and keeps the steps by which it settled them. Once
/// it holds its records it goes on settling until its order is half again as long (and at
/// least twice as long as the one known before, `known_steps`), so that a later search from the
/// same node that must go further finds it; what it settles after its records changes none of
/// them, nor their paths. The order goes to the graph's store; when there is none or it has no
/// room for it, the search stops at its last record and its steps are kept with the decode.
/// kWhole: the graph is the whole lattice (its lists read as they are, no node renumbered).
template <bool kWhole>
void run_search(const LatticeLayers& g, SpaceTimeScratch& s, std::size_t i, std::size_t breadth, Count known_steps) {
    const Index source = s.defects[i];
    const Count first_record = s.records.size();
    s.step_distances.clear();
    s.step_entries.clear();
    s.step_nodes.clear();
    bool holds_records = false;
    Count enough_steps = 0;
    Count needed_steps = 0;  // up to the last record
    const bool storable = g.orders != nullptr && g.orders->has_room(source);
    settle_from<kWhole>(g, s, i, kInf, [&](Index u, double distance) {
        const auto step = static_cast<std::uint32_t>(s.step_nodes.size());
        s.step_at[u] = step;
        s.step_distances.push_back(distance);
        s.step_entries.push_back(static_cast<std::uint32_t>(s.via[u]));
        s.step_nodes.push_back(u);
        if (!holds_records && s.defect_of[u] != kNoLatticeNode) {
            s.records.push_back({s.defect_of[u], step, distance});
            needed_steps = s.step_nodes.size();
            if (s.records.size() - first_record >= breadth) {
                holds_records = true;
                enough_steps = storable ? std::max(s.step_nodes.size() + s.step_nodes.size() / 2, 2 * known_steps)
                                        : s.step_nodes.size();
            }
        }
        return holds_records && s.step_nodes.size() >= enough_steps;
    });
    if (storable) g.orders->put(source, s.step_distances, s.step_entries, s.step_nodes, s.heap.empty());
    reset_search(s);
    const SettleOrders::Known stored = storable ? g.orders->get(source) : SettleOrders::Known{};
    if (stored.steps >= needed_steps && stored.entries != nullptr) {
        s.search_order[i] = stored;
        return;
    }
    // The parent steps are read from step_at, which holds this search's steps until the next
    // search: each entry comes from a node settled before the one it reached.
    s.kept_from[i] = s.kept_steps.size();
    for (Count step = 0; step < needed_steps; ++step) {
        const std::uint32_t e = s.step_entries[step];
        const Index from = g.source(e);
        s.kept_steps.push_back({e, from == source ? SpaceTimeScratch::kFromSource : s.step_at[from]});
    }
}

/// The search from defect i over every node of the graph: settles nodes in heap order,
/// records each other defect it settles, and stops once it holds `breadth` records; the order
/// known from an earlier search from the same node stands in for it when it goes far enough.
void search_from(const LatticeLayers& g, SpaceTimeScratch& s, std::size_t i, std::size_t breadth) {
    const SettleOrders::Known known = g.orders != nullptr ? g.orders->get(s.defects[i]) : SettleOrders::Known{};
    if (read_search(s, i, known, breadth)) return;
    if (g.rounds == g.lattice.n_rounds) {
        run_search<true>(g, s, i, breadth, known.steps);
    } else {
        run_search<false>(g, s, i, breadth, known.steps);
    }
}

/// Defect i's record of defect j, or nullptr.
const SpaceTimeScratch::Record* record_of(const SpaceTimeScratch& s, std::size_t i, std::size_t j) {
    for (Count r = s.record_begin[i]; r < s.record_begin[i + 1]; ++r) {
        if (s.records[r].other == j) return &s.records[r];
    }
    return nullptr;
}

/// Keeps of each pair (u, v) of s.edges only the lightest edge (the first of equal weight), in
/// the order in which the pairs first occur. The matcher's answer depends on the edges as a set,
/// never on their order, so this gives it what sorting by u, v and weight and keeping the first
/// of each run would. One pass through a table of pairs sized for the edges.
void keep_lightest_per_pair(SpaceTimeScratch& s) {
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(2 * s.edges.size(), 64));
    if (s.pair_slots.size() < slots) {
        s.pair_slots.assign(slots, {});
        s.pair_stamp = 0;
    }
    if (++s.pair_stamp == 0) {
        for (SpaceTimeScratch::PairSlot& slot : s.pair_slots) slot.stamp = 0;
        s.pair_stamp = 1;
    }
    const Stamp stamp = s.pair_stamp;
    const std::size_t mask = slots - 1;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s.edges.size(); ++i) {
        const MatchingEdge e = s.edges[i];
        const std::uint64_t pair = static_cast<std::uint64_t>(e.u) << 32 | static_cast<std::uint64_t>(e.v);
        std::size_t at = static_cast<std::size_t>((pair * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        for (;;) {
            SpaceTimeScratch::PairSlot& slot = s.pair_slots[at];
            if (slot.stamp != stamp) {
                slot = {pair, stamp, static_cast<Index>(kept)};
                s.edges[kept++] = e;
                break;
            }
            if (slot.pair == pair) {
                s.edges[slot.edge].w = std::min(s.edges[slot.edge].w, e.w);
                break;
            }
            at = (at + 1) & mask;
        }
    }
    s.edges.resize(kept);
}

/// Pairs of defects that may both leave through their boundaries. A search from a defect near a
/// boundary passes through the boundary node and meets other such defects at the sum of their
/// boundary distances, but only while they are among its nearest; near a long boundary they
/// are crowded out, and a matching that must send several defects to the boundary then finds no
/// edge to pair them by. So the `count` defects nearest to their boundaries (ties by index)
/// are joined pairwise at the cost of sending both to their boundaries.
void add_boundary_pairs(SpaceTimeScratch& s, std::size_t n, std::size_t count) {
    const std::size_t m = std::min(n, count);
    s.nearest_boundary.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.nearest_boundary[i] = static_cast<Index>(i);
    // The first m by distance then index, in no particular order: the pairs are a set.
    std::nth_element(s.nearest_boundary.begin(), s.nearest_boundary.begin() + static_cast<std::ptrdiff_t>(m),
                     s.nearest_boundary.end(), [&](Index a, Index b) {
                         return s.boundary[a] < s.boundary[b] || (s.boundary[a] == s.boundary[b] && a < b);
                     });
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t b = a + 1; b < m; ++b) {
            const Index u = std::min(s.nearest_boundary[a], s.nearest_boundary[b]);
            const Index v = std::max(s.nearest_boundary[a], s.nearest_boundary[b]);
            s.edges.push_back({u, v, matching_weight(s.boundary[u] + s.boundary[v])});
        }
    }
}

/// The defects of one lattice, ascending (round-major): node (c, t) when the detector event of
/// its check g in round t, bit 0 of round t XOR round t − 1 (round 0 as it is), is 1.
void list_defects(const CheckLattice& l, const RoundRing<Byte>& history, std::vector<Index>& defects) {
    const Count L = l.n_lattice_checks;
    defects.clear();
    if (L == 0) return;
    // A lattice's checks are in check order; when they are consecutive checks (those of a code
    // with one type, or of types in two runs), eight are compared at a time, and the bytes of a
    // word whose bit 0 differs give their positions lowest first.
    const Index first = l.global_check.front();
    const bool consecutive = std::endian::native == std::endian::little && l.global_check.back() - first + 1 == L;
    constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
    for (Count t = 0; t < history.size(); ++t) {
        const Byte* now = history.row(t).data();
        const Byte* before = t == 0 ? nullptr : history.row(t - 1).data();
        const auto node0 = static_cast<Index>(t * L);
        Count c = 0;
        if (consecutive) {
            for (; c + 8 <= L; c += 8) {
                std::uint64_t a = 0;
                std::uint64_t b = 0;
                std::memcpy(&a, now + first + c, 8);
                if (before != nullptr) std::memcpy(&b, before + first + c, 8);
                for (std::uint64_t diff = (a ^ b) & kLowBits; diff != 0; diff &= diff - 1) {
                    defects.push_back(node0 + static_cast<Index>(c) + static_cast<Index>(std::countr_zero(diff) / 8));
                }
            }
        }
        for (; c < L; ++c) {
            const Index g = l.global_check[c];
            const Byte event = before == nullptr ? now[g] : static_cast<Byte>(now[g] ^ before[g]);
            if (event & 1) defects.push_back(node0 + static_cast<Index>(c));
        }
    }
}

/// The searches of the proof of least weight: every defect within a weight of a defect.
class LatticePairSearch final : public PairSearch {
  public:
    LatticePairSearch(const LatticeLayers& g, SpaceTimeScratch& s) : g_(g), s_(s) {}

    void search(std::size_t u, std::int64_t limit, std::vector<std::pair<std::size_t, std::int64_t>>& found) override {
        // W(d) < limit is d · 65536 < limit: the weights are whole matcher steps.
        cancellation_point();  // a search may cross the whole graph
        const double bound = limit == kNoPath ? kInf : static_cast<double>(limit) / kMatchingWeightScale;
        // The order the defect's own search stored (it settled on past its records) reads as the
        // search would run, node by node at the same distances, as far as it goes.
        if (s_.kept_from[u] == kStored) {
            const SettleOrders::Known& known = s_.search_order[u];
            if (known.entries != nullptr &&
                (known.complete || (known.steps > 0 && !(known.distances[known.steps - 1] < bound)))) {
                for (Count step = 0; step < known.steps && known.distances[step] < bound; ++step) {
                    const Index v = g_.node(g_.lattice.targets[known.entries[step]]);
                    if (s_.defect_of[v] != kNoLatticeNode)
                        found.emplace_back(s_.defect_of[v], matching_weight(known.distances[step]));
                }
                return;
            }
        }
        auto settled = [&](Index v, double distance) {
            if (s_.defect_of[v] != kNoLatticeNode) found.emplace_back(s_.defect_of[v], matching_weight(distance));
            return false;
        };
        if (g_.rounds == g_.lattice.n_rounds) {
            settle_from<true>(g_, s_, u, bound, settled);
        } else {
            settle_from<false>(g_, s_, u, bound, settled);
        }
        reset_search(s_);
    }

  private:
    const LatticeLayers& g_;
    SpaceTimeScratch& s_;
};

/// Applies the labels of a shortest path from defect i to defect j (a pair the proof of least
/// weight added), searched again.
void apply_searched_path(const LatticeLayers& g, SpaceTimeScratch& s, std::size_t i, std::size_t j,
                         const Outputs& out) {
    const Index target = s.defects[j];
    bool reached = false;
    settle_from<false>(g, s, i, kInf, [&](Index v, double) { return reached = v == target; });
    if (reached) {
        const Index source = s.defects[i];
        Index node = target;
        for (std::size_t steps = 0; node != source; ++steps) {
            if (steps >= static_cast<std::size_t>(g.n_nodes())) throw InternalError("space-time path does not end");
            const Count e = s.via[node];
            out.apply(g.lattice.labels[e]);
            node = g.source(e);
        }
    }
    reset_search(s);
}

/// Matches the events of one lattice and applies the chosen paths, on the graph of the buffered
/// rounds (see lattice_layers.h).
void decode_lattice(const CheckLattice& l, const RoundRing<Byte>& history, Count k, SpaceTimeScratch& s,
                    const Outputs& out, std::int64_t* weight = nullptr) {
    list_defects(l, history, s.defects);
    const std::size_t n = s.defects.size();
    if (n == 0) return;

    const LatticeLayers g = lattice_layers_for(l, history.size(), s.trees);
    grow_marks(s, static_cast<std::size_t>(g.n_nodes()));
    s.boundary.resize(n);
    s.time_nearer.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Index x = s.defects[i];
        s.defect_of[x] = static_cast<Index>(i);
        const double b_space = g.space_tree != nullptr ? g.space_tree->dist[x] : kInf;
        const double b_time = g.time_tree->dist[x];
        s.time_nearer[i] = b_time < b_space;
        s.boundary[i] = std::min(b_time, b_space);
    }

    // Nearest-defect searches. A lone defect has nobody to find, so it skips its search. A search
    // that holds its breadth of records met every defect nearer than its last record's; one that
    // holds fewer met every defect it can reach.
    const std::size_t breadth = search_breadth(n, k, kBreadthMultiplier);
    s.records.clear();
    s.record_begin.assign(1, 0);
    s.search_order.assign(n, {});
    s.kept_from.assign(n, kStored);
    s.kept_steps.clear();
    s.reach.assign(n, kNoPath);
    s.boundary_weight.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (n > 1) search_from(g, s, i, breadth);
        s.record_begin.push_back(s.records.size());
        if (s.record_begin[i + 1] - s.record_begin[i] >= breadth)
            s.reach[i] = matching_weight(s.records.back().distance);
        s.boundary_weight[i] = std::isfinite(s.boundary[i]) ? matching_weight(s.boundary[i]) : kNoPath;
    }

    // Matching graph: one edge per record, weighed by the cheaper of the path and the two
    // boundaries; with an odd count a boundary vertex n joined to every defect; and the defects
    // nearest to their boundaries joined pairwise through them.
    const bool odd = n % 2 == 1;
    s.edges.clear();
    for (std::size_t i = 0; i < n; ++i) {
        for (Count r = s.record_begin[i]; r < s.record_begin[i + 1]; ++r) {
            // Chosen without branches: which end is lower and which length is shorter are coin
            // tosses to a branch predictor. Equal lengths weigh the same, whichever is taken.
            const SpaceTimeScratch::Record& rec = s.records[r];
            const std::size_t j = rec.other;
            const double via_boundaries = s.boundary[i] + s.boundary[j];
            const double d = std::min(rec.distance, via_boundaries);
            const bool lower = j < i;
            s.edges.push_back({lower ? j : i, lower ? i : j, matching_weight(d)});
        }
        if (odd) s.edges.push_back({i, n, matching_weight(s.boundary[i])});
    }
    add_boundary_pairs(s, n, k + breadth);
    keep_lightest_per_pair(s);
    // The least matching over every pair of events, proved by the matcher's duals (pairs they ask
    // for, and partners for events the candidates leave without one, are searched and added).
    LatticePairSearch search(g, s);
    solve_least_matching(PairProblem{n, odd, s.boundary_weight, s.reach}, s.edges, search, PairMatcher::kExact,
                         s.matching);
    const std::vector<std::size_t>& mates = s.matching.mates;
    if (weight != nullptr) *weight += least_matching_weight(s.edges, s.matching);

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = mates[i];
        if (j == kUnmatched || i > j) continue;
        if (j == n) {
            trace_to_boundary(g, s, i, out);
            continue;
        }
        std::size_t searcher = i;
        const SpaceTimeScratch::Record* rec = record_of(s, i, j);
        if (rec == nullptr) {
            searcher = j;
            rec = record_of(s, j, i);
        }
        const AddedPair* added = rec == nullptr ? last_added(s.matching, i, j) : nullptr;
        if (rec != nullptr && rec->distance - 1e-9 <= s.boundary[i] + s.boundary[j]) {
            apply_path(g, s, searcher, rec->step, out);
        } else if (added != nullptr && !added->through_boundary) {
            apply_searched_path(g, s, i, j, out);
        } else {
            trace_to_boundary(g, s, i, out);
            trace_to_boundary(g, s, j, out);
        }
    }
    for (const Index x : s.defects) s.defect_of[x] = kNoLatticeNode;
}

/// Faithfulness: every check's parity under the correction (qubits at or above n_qubits left
/// out) equals its byte of the last round with the last-round measurement errors undone. Every
/// check lies in the lattice of its type.
bool reproduces_last_round(const SpaceTimeDecoder& d, std::span<const Byte> correction,
                           std::span<const Byte> meas_flips) {
    const std::span<const Byte> last = d.history.newest();
    for (const CheckLattice& l : d.lattices) {
        const Index* const ids = l.checks.ids.data();
        const Count* const offsets = l.checks.offsets.data();
        for (std::size_t c = 0; c < l.n_lattice_checks; ++c) {
            Byte parity = 0;
            for (Count k = offsets[c]; k < offsets[c + 1]; ++k) {
                if (ids[k] < correction.size()) parity ^= correction[ids[k]];
            }
            const Index g = l.global_check[c];
            if (parity != static_cast<Byte>(last[g] ^ meas_flips[g])) return false;
        }
    }
    return true;
}

}  // namespace

std::int64_t detail::space_time_matching_weight(const SpaceTimeDecoder& d) {
    std::int64_t weight = 0;
    with_thread_area<SpaceTimeScratch, SpaceTimeScratchTag>([&](SpaceTimeScratch& s) {
        std::vector<Byte> correction(static_cast<std::size_t>(d.n_qubits), 0);
        s.meas_flips.assign(static_cast<std::size_t>(d.n_checks), 0);
        const Count R = d.history.size();
        if (R == 0) return;
        for (const CheckLattice& l : d.lattices)
            decode_lattice(l, d.history, d.k, s, Outputs{l, correction, s.meas_flips, R - 1}, &weight);
    });
    return weight;
}

void space_time_decode_into(const SpaceTimeDecoder& d, SpaceTimeScratch& s, std::span<Byte> correction) {
    if (correction.size() != d.n_qubits) throw InternalError("space-time correction length differs from n_qubits");
    d.last_decode_used_fallback.store(false);
    std::fill(correction.begin(), correction.end(), Byte{0});
    const Count R = d.history.size();
    if (R == 0) return;

    const std::size_t n_checks = static_cast<std::size_t>(d.n_checks);
    s.meas_flips.assign(n_checks, 0);
    for (const CheckLattice& l : d.lattices)
        decode_lattice(l, d.history, d.k, s, Outputs{l, correction, s.meas_flips, R - 1});

    if (reproduces_last_round(d, correction, s.meas_flips)) return;

    d.last_decode_used_fallback.store(true);
    d.fallback_count.increment();
    decode_single(d.fallback, d.history.newest(), correction);
}

void space_time_decode_into(const SpaceTimeDecoder& decoder, std::span<Byte> correction) {
    with_thread_area<SpaceTimeScratch, SpaceTimeScratchTag>(
        [&](SpaceTimeScratch& s) { space_time_decode_into(decoder, s, correction); });
}

Count space_time_event_count(const SpaceTimeDecoder& decoder) {
    const RoundRing<Byte>& history = decoder.history;
    Count events = 0;
    for (Count t = 0; t < history.size(); ++t) {
        const std::span<const Byte> now = history.row(t);
        if (t == 0) {
            for (const Byte b : now) events += b & 1;
            continue;
        }
        const std::span<const Byte> before = history.row(t - 1);
        for (std::size_t c = 0; c < now.size(); ++c) events += (now[c] ^ before[c]) & 1;
    }
    return events;
}

std::vector<Byte> space_time_decode(const SpaceTimeDecoder& decoder) {
    std::vector<Byte> correction(static_cast<std::size_t>(decoder.n_qubits), 0);
    space_time_decode_into(decoder, correction);
    return correction;
}

}  // namespace tarvex
