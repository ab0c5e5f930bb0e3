// Minimum-weight parity subgraphs: the solver the blossom decoder hands its matching problems of
// more than 40 defects to. Given defect vertices (which must meet an odd number of chosen edges),
// at most one virtual vertex (any number) and other vertices (an even number), it chooses edges
// of least total weight.
//
// The blossom decoder's problems have no other vertices, and the virtual vertex only with an odd
// number of defects, so every vertex must meet an odd number of edges: a perfect matching over
// the problem's own edges is then an answer, and one of least cost is a least answer whenever
// the matcher's duals prove it (every vertex's radius 0 or more, see PerfectMatcher::radius),
// which they do unless the least answer needs a defect to meet three edges. That is tried first;
// everything else goes through a reduction to a perfect matching over shortest walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "matching/mwpm.h"
#include "matching/perfect_matcher.h"

namespace tarvex {

/// One undirected edge of a parity problem, weight of 0 or more. Parallel edges and self-loops are
/// allowed (a self-loop never changes a parity and is never chosen).
using ParityEdge = MatchingEdge;

/// Path weights at or above this are saturated to it in the reduction.
inline constexpr std::int64_t kParityPathWeightCap = std::int64_t{1} << 50;

/// The solver with its tables kept from call to call, so that a caller who keeps one (the blossom
/// decode keeps one per thread) allocates nothing on the first route once the tables have grown.
class ParityMatcher {
  public:
    /// Indices into `edges` (ascending, each once) of a set of edges of minimum total weight in
    /// which every defect vertex (0 .. n_defects-1) meets an odd number of edges, the virtual
    /// vertex (when given) any number, and every other vertex an even number; into `chosen`.
    /// Empty when no such set exists, and when there are no defects (the empty set is then the
    /// answer).
    ///
    /// Exact whenever the sum of the edge weights is below the smaller of kParityPathWeightCap and
    /// 2^56 / (2 * n_defects + 2). Heavier inputs are safe, any weight up to the int64 maximum:
    /// the result is then a valid parity subgraph of unspecified, usually near-minimum, weight.
    ///
    /// Deterministic: equal inputs (including edge order) give equal results. Among several minima
    /// the result is whichever the fixed matching order reaches first.
    ///
    /// Throws InternalError on a broken precondition: an endpoint >= n_vertices, a negative
    /// weight, n_defects > n_vertices, or a virtual vertex that is a defect or >= n_vertices.
    void solve(std::size_t n_vertices, std::span<const ParityEdge> edges, std::optional<std::size_t> virtual_vertex,
               std::size_t n_defects, std::vector<std::size_t>& chosen);

    /// Whether the last solve took the first route: a perfect matching over the edges themselves,
    /// proved least by its duals.
    bool matched_directly() const { return matched_directly_; }

  private:
    PerfectMatcher matcher_;
    bool matched_directly_ = false;

    bool solve_directly(std::size_t n_vertices, std::span<const ParityEdge> edges,
                        std::optional<std::size_t> virtual_vertex, std::size_t n_defects,
                        std::vector<std::size_t>& chosen);
    void solve_by_walks(std::size_t n_vertices, std::span<const ParityEdge> edges,
                        std::optional<std::size_t> virtual_vertex, std::size_t n_defects,
                        std::vector<std::size_t>& chosen);
};

/// ParityMatcher::solve with a solver of its own.
std::vector<std::size_t> min_weight_parity_subgraph(std::size_t n_vertices, std::span<const ParityEdge> edges,
                                                    std::optional<std::size_t> virtual_vertex, std::size_t n_defects);

}  // namespace tarvex
