#include "matching/sparse_paths.h"

#include <cstdint>
#include <vector>

#include "core/cancellation.h"
#include "matching/blossom_search.h"

namespace tarvex {

namespace {

/// Flips the qubits of the path from check a to check b that the search of the decode (run from
/// a until b leaves its queue) records, read from the hop table instead, for a decoder whose
/// steps all cost 1. That search takes the checks of one distance in descending order, so a check
/// x at distance h is first reached, over the first entry of its row that leads to x, from its
/// largest neighbour at distance h − 1; every check nearer than b leaves the queue before b.
/// Nothing is flipped when b is not reachable.
void flip_hop_path(const SparseBlossomDecoder& d, std::uint64_t a, std::uint64_t b, std::span<Byte> correction) {
    toggle_hop_path(
        *d.hops, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b),
        [&](std::uint32_t check) { return d.neighbours(check); },
        [](const NeighbourEntry& e) { return static_cast<std::uint32_t>(e.check); },
        [](std::uint32_t check, std::uint32_t) { return ~std::uint64_t{check}; },  // the largest first
        [&](const NeighbourEntry& e) {
            if (e.qubit < d.n_qubits) correction[e.qubit] ^= 1;
        });
}

}  // namespace

void flip_sparse_paths(const SparseBlossomDecoder& d, const SparseScratch& s, bool hop_costs, LazyCheckSearch& search,
                       std::span<Byte> correction) {
    const std::vector<std::uint64_t>& vertex_check = s.vertex_check;
    const std::vector<std::size_t>& mate = s.mates;
    const std::size_t n = s.n_vertices;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = mate[i];
        if (j == kUnmatched || j <= i || j >= n) continue;
        const std::uint64_t a = vertex_check[i], b = vertex_check[j];
        if (a == kBoundaryMarker || b == kBoundaryMarker) continue;
        if (hop_costs) {
            flip_hop_path(d, a, b, correction);
            continue;
        }
        cancellation_point();  // a path's search may cross the whole graph
        CheckSearch& path = *search;
        const std::uint64_t target[] = {b};
        path.run(a, target, true);
        if (path.distance(b) == kUnreached) continue;
        for (std::uint64_t c = b; c != a && c != kNoCheck; c = path.predecessor(c)) {
            const Index q = path.step_qubit(c);
            if (q < d.n_qubits) correction[q] ^= 1;
        }
    }
}

}  // namespace tarvex
