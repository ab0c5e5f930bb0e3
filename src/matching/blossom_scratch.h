// The per-thread work area of the blossom decode, which its stages pass on to one another: the
// defects and their searches (blossom_problem), the matching problem and its answer
// (blossom_solver), the parities the flipped paths reached (blossom_paths, blossom_check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/types.h"
#include "matching/blossom_search.h"
#include "matching/mwpm.h"
#include "matching/parity_matcher.h"

namespace tarvex {

/// Above this many defects the matching goes to the large-problem solver, the searches keep no
/// paths, and the searches always run in parallel where a pool has more than one thread.
inline constexpr std::size_t kOwnMatcherMaxDefects = 40;

/// Everything one decode needs besides the decoder, kept by each thread from one decode to the
/// next so that a decode allocates nothing once the lists have grown. Each stage reads what the
/// stages before it left here.
struct BlossomScratch {
    std::vector<std::uint32_t> defects;
    /// Boundary distance per defect.
    std::vector<double> b;
    /// Node-to-defect map: -1 on every node between decodes (a decode resets the nodes it set).
    std::vector<std::int32_t> defect_of;
    /// What the search from each defect found.
    std::vector<DefectFinds> finds;
    SearchWorkspace search;
    /// Per defect: whether the current search found it (pair edges joined through the boundary).
    std::vector<std::uint8_t> met;
    std::vector<MatchingEdge> edges;
    /// Room for sorting the edges.
    std::vector<MatchingEdge> spread;
    std::vector<std::uint32_t> starts;
    std::vector<ParityEdge> parity_edges;
    /// The large-problem solver with its tables, and the edges it chose.
    ParityMatcher solver;
    std::vector<std::size_t> chosen;
    /// The own matcher's answer.
    std::vector<std::size_t> mates;
    /// When that answer left defects without a path: the edges with their costs lowered, and the
    /// matching of the most pairs.
    std::vector<MatchingEdge> lowered;
    std::vector<std::size_t> most_pairs;
    /// The pairs of matching vertices (u < v) whose paths make the correction: the pairs the own
    /// matcher joined, or every edge the large-problem solver chose, where a defect may meet three
    /// or more of them.
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    /// The path of one matched pair.
    std::vector<Index> path;
    /// Per defect: kSearched when its search ran and `finds` holds what it met; otherwise the hop
    /// table stands in for it, and it meets the reachable defects whose table entry (place in
    /// the search's order) is at most this.
    std::vector<std::uint32_t> reach;
    /// Places in one search's order of the defects it can reach, as a bit set.
    std::vector<std::uint64_t> near;
    /// The hop table's entries between the defects, P × P.
    std::vector<std::uint32_t> pair_entries;
    /// Every syndrome byte is 0 or 1.
    bool clean = true;
    /// The searches kept the paths of what they found.
    bool with_paths = true;
    /// Per check, the parity of the correction so far: 0 between decodes.
    std::vector<Byte> parity;
    /// Checks whose parity a flip changed (with repeats).
    std::vector<std::uint32_t> reached;
};
/// A defect whose search ran.
inline constexpr std::uint32_t kSearched = 0;
/// A defect whose search meets every defect it can reach.
inline constexpr std::uint32_t kMeetsAll = HopTable::kFar - 1;
// A search that meets the defects up to place p has reach (p << 16) | 0xFFFF, below kMeetsAll
// since places stay below HopTable::kMaxNodes.
static_assert(((HopTable::kMaxNodes - 1) << 16 | 0xFFFF) < kMeetsAll);

}  // namespace tarvex
