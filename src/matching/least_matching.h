// The least matching of a decode's defects over every pair of them, and its proof.
//
// A matching decode stands for a problem of every pair: defects 0..n-1 (plus, with an odd count
// and a boundary, one boundary vertex n joined to every defect that reaches a boundary), a pair
// weighing the lighter of its shortest path and its two paths to the boundary. Writing out every
// pair costs the square of the defects, so a decode writes out the pairs its nearest-defect
// searches met and hands them here. The matcher's answer over those is then checked against
// every pair left out by its duals: a pair (u, v) of weight c can make no cheaper perfect matching
// when 2c >= price(u) + price(v). A pair that fails the test is added and the problem matched
// again, until none is left; then no perfect matching over every pair weighs less than the
// answer. Finding the pairs that could fail needs no search for most defects: a pair left out lies
// at least as far apart as the farther of the two defects' own searches went, and the boundary
// option of a pair weighs the sum of the two defects' boundary weights, tested for all pairs at
// once by sorting.
//
// When the candidates hold no perfect matching (an odd group of defects whose nearest others all
// lie inside it), the defects the matching of the most pairs leaves free search the whole graph,
// and the free ones that reach a boundary are joined in a chain through it: any matching leaves an
// even number of free defects in every set of defects that a path or the boundary joins, so those
// edges always admit a perfect matching where the problem of every pair has one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "matching/mwpm.h"
#include "matching/perfect_matcher.h"

namespace tarvex {

/// The weight of a pair without a path, or of a defect without a boundary.
inline constexpr std::int64_t kNoPath = std::numeric_limits<std::int64_t>::max();

/// What the decode's problem of every pair is. Weights are matcher weights (whole steps of
/// 1 / 65536 of a path's length), so that a path weighs the sum of its edges.
struct PairProblem {
    /// Matching vertices 0..n_defects-1 are the defects.
    std::size_t n_defects = 0;
    /// Vertex n_defects takes part; the decode's edges join it to every defect with a boundary.
    bool boundary_vertex = false;
    /// Per defect: the weight of its path to the boundary, kNoPath when it has none.
    std::span<const std::int64_t> boundary;
    /// Per defect: every other defect whose path from it weighs less than this is joined to it by
    /// an edge of the decode's own (at the pair's weight); kNoPath when its search met every
    /// defect it can reach.
    std::span<const std::int64_t> reach;
};

/// The searches the proof asks a decode for.
class PairSearch {
  public:
    /// Appends to `found`, as (v, w), every other defect v whose path from defect u weighs w below
    /// `limit` (every defect u reaches for kNoPath).
    virtual void search(std::size_t u, std::int64_t limit,
                        std::vector<std::pair<std::size_t, std::int64_t>>& found) = 0;

    /// A defect met by search_from_all: it, the source it was met from and their path's weight.
    struct Find {
        std::size_t v;
        std::size_t u;
        std::int64_t w;
    };
    /// Whether the decode has search_from_all, for every defect of the problem.
    virtual bool searches_from_all() const { return false; }
    /// One search from every defect of `sources` at once, source i starting start[i] behind (the
    /// starts in nondecreasing order): for every defect v whose least 2 W(u, v) + start over the
    /// sources u is below `limit`, appends (v, u, W(u, v)) for a source u that attains it (the
    /// sources themselves may be listed). Only where searches_from_all().
    virtual void search_from_all(std::span<const std::size_t> sources, std::span<const std::int64_t> start,
                                 std::int64_t limit, std::vector<Find>& found);

  protected:
    ~PairSearch() = default;
};

/// Which matcher solves the problems: the exact matcher of small problems (its first answer as
/// min_weight_perfect_matching_into gives it, then the matching of the most pairs when that is
/// not perfect), or the sparse perfect matcher.
enum class PairMatcher { kExact, kSparse };

/// A pair the proof added to the decode's edges (or whose edge it made lighter): whether its
/// weight is that of its two boundary paths, else that of the shortest path a search finds.
struct AddedPair {
    std::size_t u;
    std::size_t v;
    bool through_boundary;
};

/// The work area of the proof, kept by each thread so that a proof that adds nothing allocates
/// nothing once its lists have grown.
struct LeastMatching {
    /// The answer: the mate of every matching vertex (kUnmatched when free).
    std::vector<std::size_t> mates;
    /// The pairs added to the decode's edges, in the order added.
    std::vector<AddedPair> added;
    /// With the sparse matcher and a decode that searches from several defects at once: a
    /// blossom with at least this many defects whose pairs need pricing prices the pairs leaving
    /// it by one search from all of them; below it, each defect searches alone (cheaper for a
    /// few, as each search reaches no farther than its own defect needs).
    std::uint32_t search_together_from = 32;

    // ---- Scratch.
    /// The duals of the last answer: the exact matcher's, or the vertex prices of the sparse one
    /// (whose blossoms it keeps itself).
    MatchingDuals duals;
    MatchingDuals most_pairs_duals;
    std::vector<std::size_t> first;
    std::vector<MatchingEdge> lowered;
    std::vector<std::size_t> most_pairs;
    PerfectMatcher sparse;
    std::vector<std::pair<std::size_t, std::int64_t>> found;
    /// The pricing searches by blossom: (blossom, defect) for each defect that searches together
    /// with the others of a blossom, the count of such defects per node of the blossom forest,
    /// and the sources, starts and finds of one search.
    std::vector<std::pair<std::uint32_t, std::size_t>> by_blossom;
    std::vector<std::uint32_t> node_sources;
    std::vector<std::size_t> sources;
    std::vector<std::int64_t> starts;
    std::vector<PairSearch::Find> from_all;
    /// A pair the duals ask for, at its weight.
    struct Ask {
        std::size_t u;
        std::size_t v;
        std::int64_t w;
        bool through_boundary;
    };
    std::vector<Ask> asked;
    std::vector<std::uint8_t> covered;
    std::vector<std::size_t> order;
    std::vector<std::size_t> free;
    /// Pair (u << 32 | v) to edge index, open addressing; slots of an older stamp are empty.
    struct Slot {
        std::uint64_t pair = 0;
        std::uint32_t stamp = 0;
        std::uint32_t edge = 0;
    };
    std::vector<Slot> slots;
    std::uint32_t stamp = 0;
    std::size_t indexed = 0;  ///< edges entered in the table (a prefix of the edge list)
};

/// Matches the problem over `edges` (the decode's candidate pairs, one edge per pair with u < v,
/// and the boundary vertex's edges) and proves the answer least over every pair, adding pairs to
/// `edges` (and recording them in work.added) as the proof asks. The answer goes to work.mates.
/// Where the first answer was perfect and proves as light as the last, the first is kept, so a
/// decode's answers that were least already stay as they were. Returns whether the answer is a
/// perfect matching (false only where the problem of every pair has none).
bool solve_least_matching(const PairProblem& problem, std::vector<MatchingEdge>& edges, PairSearch& search,
                          PairMatcher matcher, LeastMatching& work);

/// The pair the proof added last for (u, v), u < v: how the edge's weight came about; nullptr when
/// the proof added nothing for it.
const AddedPair* last_added(const LeastMatching& work, std::size_t u, std::size_t v);

/// The weight of work.mates over `edges` (pairs of the answer that are no edge count nothing).
std::int64_t least_matching_weight(std::span<const MatchingEdge> edges, const LeastMatching& work);

}  // namespace tarvex
