// Minimum-weight parity subgraphs through LEMON's weighted perfect matching: the solver the
// blossom decoder hands its large matching problems to.
//
// The implementation unit (external_matching_cxx17.cc) is built as C++17 because LEMON's
// headers do not compile as C++20; it sees the pointer form below, C++20 callers the span form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

namespace tarvex {

/// One undirected edge of a parity problem. Parallel edges and self-loops are allowed (a
/// self-loop never changes a parity and is never chosen).
struct ParityEdge {
    std::size_t u;
    std::size_t v;
    /// Non-negative. The blossom decoder passes even values (its doubled weights); odd values
    /// are solved just as well. Values up to the int64 maximum are safe, see below.
    std::int64_t w;
};

/// Path weights at or above this are saturated to it.
inline constexpr std::int64_t kParityPathWeightCap = std::int64_t{1} << 50;

namespace detail {
std::vector<std::size_t> min_weight_parity_subgraph(std::size_t n_vertices, const ParityEdge* edges,
                                                    std::size_t n_edges, std::optional<std::size_t> virtual_vertex,
                                                    std::size_t n_defects);
}  // namespace detail

#if __cplusplus >= 202002L
/// Indices into `edges` (ascending, each once) of a set of edges of minimum total weight in which
/// every defect vertex (0 .. n_defects-1) meets an odd number of edges, the virtual vertex (when
/// given) any number, and every other vertex an even number. Empty when no such set exists, and
/// when there are no defects (the empty set is then the answer).
///
/// Exact whenever the sum of the edge weights is below the smaller of kParityPathWeightCap and
/// 2^56 / (2 * n_defects + 2) (every path the solver weighs is a simple path, and the matching
/// keeps its integer duals inside int64 with that bound). Heavier inputs are safe, any weight up
/// to the int64 maximum: path weights saturate and the matching weights are scaled down, so the
/// result is a valid parity subgraph of unspecified, usually near-minimum, weight.
///
/// Deterministic: equal inputs (including edge order) give equal results. Among several minima
/// the result is whichever the fixed search and matching order reaches first.
///
/// Time: one shortest-path search from the virtual vertex; from every defect, a search over the
/// vertices its shortest paths reach with at most one other defect inside (bounded, with a
/// virtual vertex, by the distances to it); then a weighted perfect matching on at most
/// 2 * n_defects nodes over the pairs found. Sparse candidate graphs over the defects give small
/// searches; dense ones cost up to the sum over defects of their neighbours' degrees.
///
/// Throws InternalError on a broken precondition: an endpoint >= n_vertices, a negative weight,
/// n_defects > n_vertices, or a virtual vertex that is a defect or >= n_vertices.
inline std::vector<std::size_t> min_weight_parity_subgraph(std::size_t n_vertices, std::span<const ParityEdge> edges,
                                                           std::optional<std::size_t> virtual_vertex,
                                                           std::size_t n_defects) {
    return detail::min_weight_parity_subgraph(n_vertices, edges.data(), edges.size(), virtual_vertex, n_defects);
}
#endif

}  // namespace tarvex
