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
#include "matching/least_matching.h"
#include "matching/mwpm.h"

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
    /// Per defect, in matcher weights: its boundary distance, and how far its own search met
    /// every other defect (kNoPath: every one it can reach); what the proof of least weight reads.
    std::vector<std::int64_t> boundary_weight;
    std::vector<std::int64_t> reach_weight;
    /// The matching over every pair, its proof and the pairs the proof added to `edges`.
    LeastMatching matching;
    /// What a search of the proof met.
    std::vector<std::pair<std::size_t, double>> within;
    /// A search of the proof from several defects at once: their nodes and starts, what it met,
    /// and per node the source its distance came from.
    std::vector<std::uint32_t> source_nodes;
    std::vector<double> source_start;
    std::vector<SourceFind> from_sources;
    std::vector<std::uint32_t> origin;
    /// The pairs of matching vertices (u < v) whose paths make the correction: the matched pairs.
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    /// Defects lying in several parts of the graph (joined only through the boundary) are matched
    /// part by part: every defect of the syndrome while the parts are matched, the order that
    /// groups them by part, and whether the searches keep to the part of their source (they never
    /// leave the boundary node then).
    std::vector<std::uint32_t> all_defects;
    std::vector<std::uint32_t> by_part;
    bool within_part = false;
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
    /// Per place of one search's order: the hop count of the defect there.
    std::vector<std::uint16_t> hops_at_place;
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
