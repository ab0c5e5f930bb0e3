// Exact maximum-weight matching on general graphs (Edmonds' blossom algorithm in its O(n³)
// primal-dual form: dual variables, blossom contraction and expansion, one best-slack edge per
// top-level blossom), and the front that the matching decoders call with costs to minimise.
//
// Both operations run on the calling thread in that thread's MatchingWorkspace, which is
// created empty on the thread's first call, grown to the largest vertex count seen and reset
// by every call, so no result depends on an earlier call. Weights, duals and slacks are signed
// 64-bit values; they are not range-checked: a sum or difference that leaves the 64-bit range
// wraps around (two's complement), and the result is then whatever the algorithm makes of it.
//
// Outside the contract, but safe: n = 0 gives an empty result, and an edge whose end is not a
// vertex (a 0-based index of n or more for the front, an id outside 1..n for the matcher) is
// ignored. A vertex count above kMaxMatchingVertices is refused with std::length_error, as
// its tables could never be allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/work_area.h"

namespace tarvex {

/// Vertex or blossom id inside the matcher: 0 is no id, 1..n the vertices, n+1..2n blossom
/// ids. 32 bits keep an edge record at 16 bytes; kMaxMatchingVertices keeps 2n in range.
using MatchId = std::uint32_t;
/// Weight, dual variable or slack; all arithmetic on them wraps around in 64 bits.
using MatchWeight = std::int64_t;

/// Cost edge for min_weight_perfect_matching (0-based) and weight edge for max_weight_matching
/// (1-based).
struct MatchingEdge {
    std::size_t u;
    std::size_t v;
    std::int64_t w;
};

/// Result entry of a vertex that no edge of the matching covers.
inline constexpr std::size_t kUnmatched = static_cast<std::size_t>(-1);

/// Largest vertex count the matcher takes: its edge table alone needs (2n+1)² records of 16
/// bytes, so anything larger could never be allocated (std::length_error instead).
inline constexpr std::size_t kMaxMatchingVertices = std::size_t{1} << 28;

/// Minimum-cost matching front over 0-based vertices. With E the number of input edges
/// (repeats and edges with an end of n or more included) and w_max = max(0, largest input
/// cost), it picks one of two forms and hands it to the matcher:
///  - dense, when n ≥ 2 and 5·E ≥ 4·n(n−1)/2: an n×n cost table starting at w_max + 1 for
///    every pair, overwritten by the input edges in order (edges with an end of n or more
///    skipped); with F = max(0, largest pair cost), every pair i < j becomes a weight
///    F + 1 − cost(i, j), so a pair without an input edge stands for cost w_max + 1;
///  - sparse, otherwise: each input edge becomes a weight w_max + 1 − cost.
/// The result (mates, kUnmatched for none) is a maximum-weight matching of those weights and
/// is deliberately not forced to be perfect: in the sparse form a vertex may stay unmatched
/// although a perfect matching exists, and in the dense form two vertices may be paired
/// although no input edge joins them. Callers check each pair against their own edges. A later
/// edge for the same pair replaces an earlier one; an edge (u, u) never pairs u with itself.
std::vector<std::size_t> min_weight_perfect_matching(std::size_t n, std::span<const MatchingEdge> edges);

/// The duals of an answer of the front, read in the costs' units: when the answer is a perfect
/// matching, it costs no more than any perfect matching over the input edges together with any
/// further pairs (u, v) of cost c whose reduced cost is 0 or more. The reduced cost is
/// 2c - prices[u] - prices[v] plus the duals of the blossoms that hold both ends (never
/// negative), so 2c >= prices[u] + prices[v] is enough. A pair of the answer itself has a reduced
/// cost of 0, so a decode that knows every other pair's cost can prove the answer least over all.
struct MatchingDuals {
    /// Per vertex (0-based).
    std::vector<std::int64_t> prices;
    /// Per matcher id (vertex v as v + 1, blossoms above n): the blossom directly around it, 0
    /// for none, and the blossom's dual; both empty when the answer has no blossom.
    std::vector<std::uint32_t> around;
    std::vector<std::int64_t> blossom_dual;
    /// The answer pairs two vertices that no input edge joins (the dense form's stand-in pairs).
    bool unjoined_pairs = false;

    /// The reduced cost of the pair (u, v) at cost c (0-based vertices of the answer).
    std::int64_t reduced_cost(std::size_t u, std::size_t v, std::int64_t c) const;
};

/// min_weight_perfect_matching into `mates` (n entries afterwards), so that a caller that keeps
/// the list allocates nothing once the calling thread's tables have grown; with `duals` given,
/// the answer's duals there.
void min_weight_perfect_matching_into(std::size_t n, std::span<const MatchingEdge> edges,
                                      std::vector<std::size_t>& mates, MatchingDuals* duals = nullptr);

/// The number of vertices that a result of the operations here leaves unmatched.
std::size_t unmatched_count(std::span<const std::size_t> mates);

/// A matching of costs of 0 or more that pairs as many vertices as `edges` allow and, among
/// those, has the least total cost, into `mates` (n entries): the front above on the edges with
/// every cost lowered by one amount, (n/2 + 1) · (w_max + 1), so large that each further pair
/// outweighs any difference of cost (in the dense form a pair without an input edge then weighs
/// less than any input edge, so such pairs only join vertices that no edge can). The front weighs
/// pairs against costs, so its answer can leave two vertices unmatched although a perfect
/// matching exists; this is the matching to ask for then. `lowered` is room for the lowered
/// edges. False, with `mates` untouched, when the lowering would pass 2^52: weights up to about
/// 2^52 keep the matcher's sums of a few of them far inside 64 bits.
/// With `duals` given, the answer's duals as min_weight_perfect_matching_into gives them, in the
/// costs' own units (the lowering added back).
bool min_weight_maximum_matching_into(std::size_t n, std::span<const MatchingEdge> edges,
                                      std::vector<MatchingEdge>& lowered, std::vector<std::size_t>& mates,
                                      MatchingDuals* duals = nullptr);

/// Maximum-weight matching on vertices 1..n. Edges with a weight below 1 and edges (u, u) are
/// ignored; for a repeated pair the last accepted edge's weight counts. Entry i−1 of the result
/// is the 0-based mate of vertex i, or kUnmatched.
std::vector<std::size_t> max_weight_matching(std::size_t n, std::span<const MatchingEdge> edges);

/// One edge-table record. For two vertices a, b: u = a, v = b and w their input weight (0 for
/// no edge). For a row or column that is a blossom: a copy of the best record between that
/// blossom's contents and the other id, so u and v are always vertices (or 0, unused).
struct MatchingRecord {
    MatchId u;
    MatchId v;
    MatchWeight w;
};

/// The matcher's tables, one per thread. Per-id tables have at least 2n+1 entries (ids 0 to
/// 2n) for the call's n, and the per-id lists are rows of n+1 entries in flat tables. Every call
/// resets what it reads, so the contents between calls carry no meaning; the lists are grown
/// and never shrunk by the algorithm, so once a thread has seen its largest n a call allocates
/// only its result, or nothing into a kept list (see release_matching_workspace_excess).
struct MatchingWorkspace {
    // ---- Edge and containment tables, indexed with the current call's strides.

    /// (2n+1)² records, row-major by (a, b) with row stride 2n+1. The rows and columns of the
    /// vertices are set up by every call; those of a blossom id are cleared when a call first
    /// takes the id and rewritten by each contraction before they are read.
    std::vector<MatchingRecord> edge;
    /// entry[b·(n+1) + x]: the child of blossom b that contains vertex x (0 when x is not in
    /// b); entry[x·(n+1) + x] = x for a vertex. Lets an edge record's vertex be traced down
    /// one level of nesting in constant time.
    std::vector<MatchId> entry;

    // ---- Per id (2n+1 entries).

    /// Dual variable. Vertices start at the largest accepted weight, so every edge starts
    /// with a non-negative slack. A blossom's dual grows by 2δ per dual step while it is even
    /// and shrinks by 2δ while it is odd; an odd blossom whose dual reaches 0 is expanded.
    std::vector<MatchWeight> dual;
    /// For a vertex, the vertex it is matched to (0: unmatched); for a blossom, the vertex
    /// outside it that is matched to its base.
    std::vector<MatchId> mate;
    /// For a top-level id x, the vertex t whose record (t, x) has the least slack among edges
    /// from even vertices seen in this phase (0: none); replaced only on strictly smaller slack.
    std::vector<MatchId> best_source;
    /// The top-level blossom containing the id (itself when top-level; 0 for a free blossom id).
    std::vector<MatchId> top;
    /// For an odd top-level id, the vertex through which the alternating tree reached it.
    std::vector<MatchId> parent;
    /// −1 unlabelled, 0 even, 1 odd.
    std::vector<std::int8_t> label;
    /// Marks of the common-base search: set in the current search only when equal to
    /// visit_counter, which every search raises by one (64 bits never wrap within a call).
    std::vector<std::uint64_t> visit;
    /// members[b·(n+1) ..] (member_count[b] entries): the children of a blossom in cycle order,
    /// its base first. A blossom has at most n children.
    std::vector<MatchId> members;
    std::vector<MatchId> member_count;
    /// neighbours[x·(n+1) ..] (neighbour_count[x] entries): for a vertex, its distinct neighbours
    /// in ascending order (not written when the dense front joins every pair: a vertex's walks
    /// then go over 1..n); for a blossom, the vertices x with a positive weight in record (b, x),
    /// ascending, fixed when the blossom is made. The scan and the best-slack recomputation only
    /// visit these, not whole table rows.
    std::vector<MatchId> neighbours;
    std::vector<MatchId> neighbour_count;
    /// neighbour_bits[x·w ..] (w = (n+1+63)/64 words): for a vertex of the edge-list forms, bit b
    /// set once an edge to b is accepted; the ascending neighbour lists are read from them. Set
    /// up by every call of those forms.
    std::vector<std::uint64_t> neighbour_bits;

    // ---- Per call.

    /// Counter of the common-base search (see visit).
    std::uint64_t visit_counter = 0;
    /// First-in first-out list of vertices whose edges are still to be scanned: the live part
    /// is [queue_head, queue.size()).
    std::vector<MatchId> queue;
    std::size_t queue_head = 0;

    /// Bytes held by all the lists (capacities).
    std::size_t footprint_bytes() const;
};

/// Gives the calling thread's matching tables back when they hold more than keep_bytes (the
/// next call grows them again) and returns the number of bytes released. The two operations
/// above do this themselves after a call that left more than 4 MiB of tables. Does nothing (0)
/// while they are in use on this thread or when the thread is being torn down.
std::size_t release_matching_workspace_excess(std::size_t keep_bytes);

namespace detail {

struct MatchingWorkspaceTag;
/// The per-thread workspace used by the two operations above.
using ThreadMatchingWorkspace = ThreadWorkArea<MatchingWorkspace, MatchingWorkspaceTag>;

/// The operations on an explicit workspace (grown as needed, reset by the call).
std::vector<std::size_t> max_weight_matching(MatchingWorkspace& workspace, std::size_t n,
                                             std::span<const MatchingEdge> edges);
std::vector<std::size_t> min_weight_perfect_matching(MatchingWorkspace& workspace, std::size_t n,
                                                     std::span<const MatchingEdge> edges);
/// The two operations into a caller's list (cleared first, n entries afterwards).
void max_weight_matching_into(MatchingWorkspace& workspace, std::size_t n, std::span<const MatchingEdge> edges,
                              std::vector<std::size_t>& mates);
void min_weight_perfect_matching_into(MatchingWorkspace& workspace, std::size_t n, std::span<const MatchingEdge> edges,
                                      std::vector<std::size_t>& mates, MatchingDuals* duals = nullptr);

}  // namespace detail
}  // namespace tarvex
