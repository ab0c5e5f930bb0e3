// Work counters of the matching decoders, one set per thread, for profiles and benchmarks: how
// many searches a decode ran, how many nodes they took from their frontiers and how many
// adjacency entries they looked at, and how often each matcher and each fallback ran. Counting
// costs one add per node and one per search; nothing reads them on a decode's path.
#pragma once

#include <cstdint>

namespace tarvex {

struct MatchingCounters {
    std::uint64_t shots = 0;             ///< decodes that reached the searches (at least one defect)
    std::uint64_t searches = 0;          ///< nearest-defect or shortest-path searches
    std::uint64_t nodes = 0;             ///< nodes taken from a search frontier
    std::uint64_t entries = 0;           ///< adjacency entries looked at while expanding them
    std::uint64_t own_matcher = 0;       ///< calls of min_weight_perfect_matching
    std::uint64_t external_matcher = 0;  ///< calls of the large-problem solver
    /// Problems matched by the exact matcher whose first answer left vertices without a partner
    /// and that took the matching of the most pairs instead.
    std::uint64_t most_pairs_matchings = 0;
    /// Rounds of pairs that the duals of a matching asked for (sparse decodes above 40 defects,
    /// and every proof of least weight, least_matching.h); rounds after the free defects of a
    /// matching searched the whole graph; problems left without a perfect matching (the problem of
    /// every pair has none).
    std::uint64_t priced_rounds = 0;
    std::uint64_t widenings = 0;
    std::uint64_t unmatched_problems = 0;
    /// Searches of a proof from the defects of a blossom at once.
    std::uint64_t searches_together = 0;
    /// Proofs whose first perfect answer was not least: the answer given is lighter.
    std::uint64_t lighter_matchings = 0;
    std::uint64_t fallbacks = 0;  ///< corrections that failed their check (blossom) or were
                                  ///< handed to the inner decoder (sparse)
};

/// The calling thread's counters (never reset by the library).
inline MatchingCounters& matching_counters() {
    static thread_local MatchingCounters counters;
    return counters;
}

}  // namespace tarvex
