#include "matching/blossom_solver.h"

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
    BlossomPairSearch(const MatchingGraph& g, BlossomScratch& s) : g_(g), s_(s), rows_(blossom_search_rows(g, s)) {}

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

  private:
    const MatchingGraph& g_;
    BlossomScratch& s_;
    const GraphRows rows_;
};

}  // namespace

bool solve_blossom_problem(const MatchingGraph& g, std::size_t n_v, BlossomScratch& s, std::int64_t* weight) {
    const std::size_t P = s.defects.size();
    MatchingCounters& count = matching_counters();
    const bool small = P <= kOwnMatcherMaxDefects;
    ++(small ? count.own_matcher : count.external_matcher);
    const PairProblem problem{P, n_v > P, s.boundary_weight, s.reach_weight};
    BlossomPairSearch search(g, s);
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
