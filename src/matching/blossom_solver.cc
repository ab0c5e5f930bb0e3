#include "matching/blossom_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/matching_weight.h"
#include "matching/blossom_problem.h"
#include "matching/matching_counters.h"

namespace tarvex {

namespace {

/// The proof's searches: every defect within a weight of a defect, over the rows the problem's
/// own searches used, in the calling thread's search workspace.
class BlossomPairSearch final : public PairSearch {
  public:
    BlossomPairSearch(const MatchingGraph& g, BlossomScratch& s)
        : g_(g),
          s_(s),
          rows_(blossom_search_rows(g, s)),
          all_searched_(std::all_of(s.reach.begin(), s.reach.begin() + static_cast<std::ptrdiff_t>(s.defects.size()),
                                    [](std::uint32_t r) { return r == kSearched; })) {}

    void search(std::size_t u, std::int64_t limit, std::vector<std::pair<std::size_t, std::int64_t>>& found) override {
        cancellation_point();  // a search may cross the whole graph
        const std::vector<std::uint32_t>& defects = s_.defects;
        const std::size_t P = defects.size();
        if (s_.reach[u] != kSearched) {
            // The problem read the hop table: its entries between the defects are at hand.
            for (std::size_t x = 0; x < P; ++x) {
                const std::uint32_t e = s_.pair_entries[u * P + x];
                if (x == u || e == HopTable::kFar) continue;
                const std::int64_t w = detail::matching_weight(static_cast<double>(HopTable::hops(e)));
                if (w < limit) found.emplace_back(x, w);
            }
            return;
        }
        const DefectMarks<std::uint32_t> marks(s_.defect_of, defects, rows_.n_nodes());
        // W(d) < limit is d · 65536 < limit, exact for the whole steps that paths add up to.
        const double bound = limit == kNoPath ? std::numeric_limits<double>::infinity()
                                              : static_cast<double>(limit) / kMatchingWeightScale;
        s_.within.clear();
        s_.search.grow(rows_.n_nodes());
        s_.search.reset();
        search_within(rows_, defects[u], s_.defect_of, bound, g_.uniform, s_.search, s_.within);
        s_.search.reset();
        for (const auto& [v, distance] : s_.within) found.emplace_back(v, detail::matching_weight(distance));
    }

    /// Where the problem read the hop table for some defects, the proof searches from each
    /// defect alone (reading the table's entries); otherwise from a blossom's defects at once.
    bool searches_from_all() const override { return all_searched_; }

    void search_from_all(std::span<const std::size_t> sources, std::span<const std::int64_t> start, std::int64_t limit,
                         std::vector<Find>& found) override {
        cancellation_point();
        const std::vector<std::uint32_t>& defects = s_.defects;
        const DefectMarks<std::uint32_t> marks(s_.defect_of, defects, rows_.n_nodes());
        // Keys in doubled matcher weights, 2 W + start, are d + start / 2^17 in path lengths:
        // exact, as whole steps of 1 / 65536 and their halves are.
        constexpr double kHalfStep = 2.0 * kMatchingWeightScale;
        s_.source_nodes.clear();
        s_.source_start.clear();
        for (std::size_t i = 0; i < sources.size(); ++i) {
            s_.source_nodes.push_back(defects[sources[i]]);
            s_.source_start.push_back(static_cast<double>(start[i]) / kHalfStep);
        }
        const double bound =
            limit == kNoPath ? std::numeric_limits<double>::infinity() : static_cast<double>(limit) / kHalfStep;
        s_.from_sources.clear();
        s_.search.grow(rows_.n_nodes());
        s_.search.reset();
        search_within_from(rows_, s_.source_nodes, s_.source_start, s_.defect_of, bound, g_.uniform, s_.search,
                           s_.origin, s_.from_sources);
        s_.search.reset();
        for (const SourceFind& f : s_.from_sources)
            found.push_back({f.defect, sources[f.source], detail::matching_weight(f.distance)});
    }

  private:
    const MatchingGraph& g_;
    BlossomScratch& s_;
    const GraphRows rows_;
    const bool all_searched_;
};

}  // namespace

bool solve_blossom_problem(const MatchingGraph& g, std::size_t n_v, BlossomScratch& s, std::int64_t* weight) {
    const std::size_t P = s.defects.size();
    MatchingCounters& count = matching_counters();
    const bool small = P <= kOwnMatcherMaxDefects;
    ++(small ? count.own_matcher : count.external_matcher);
    const PairProblem problem{P, n_v > P, s.boundary_weight, s.reach_weight};
    BlossomPairSearch search(g, s);
    // A search alone over hop counts runs on a queue and is cheap, so only blossoms of many
    // defects gain by searching together; over weights (a heap) four already do.
    s.matching.search_together_from = g.uniform ? 32 : 4;
    const bool perfect =
        solve_least_matching(problem, s.edges, search, small ? PairMatcher::kExact : PairMatcher::kSparse, s.matching);
    const std::vector<std::size_t>& mate = s.matching.mates;
    s.joined.clear();
    for (std::size_t m = 0; m < mate.size(); ++m) {
        if (mate[m] != kUnmatched && mate[m] > m && mate[m] < n_v) s.joined.emplace_back(m, mate[m]);
    }
    if (weight != nullptr) *weight += least_matching_weight(s.edges, s.matching);
    return perfect;
}

}  // namespace tarvex
