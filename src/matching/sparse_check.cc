#include "matching/sparse_check.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/check_list.h"
#include "matching/blossom_search.h"

namespace tarvex {

namespace {

/// Whether the pair (a, b), a < b, has a candidate edge: whether b is reachable from a.
bool has_pair(std::span<const Candidate> sorted, std::uint64_t a, std::uint64_t b) {
    return std::binary_search(
        sorted.begin(), sorted.end(), Candidate{a, b, 0},
        [](const Candidate& x, const Candidate& y) { return x.lo != y.lo ? x.lo < y.lo : x.hi < y.hi; });
}

}  // namespace

bool joins_every_defect(const SparseBlossomDecoder& d, const SparseScratch& s, bool hop_costs, bool large) {
    // Each qubit flips exactly the two checks it joins, so the paths flip exactly the ends of the
    // pairs they join: every defect must end a joined pair, else the check fails for certain (and
    // with bytes of 0 and 1 only, it passes for certain when they all do).
    const std::vector<std::uint64_t>& vertex_check = s.vertex_check;
    const std::vector<std::size_t>& mate = s.mates;
    const std::size_t n = s.n_vertices;
    std::size_t explained = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = mate[i];
        if (j == kUnmatched || j <= i || j >= n) continue;
        const std::uint64_t a = vertex_check[i], b = vertex_check[j];
        if (a == kBoundaryMarker || b == kBoundaryMarker) continue;
        const bool joined = large || (hop_costs ? d.hops->at(static_cast<std::uint32_t>(a),
                                                             static_cast<std::uint32_t>(b)) != HopTable::kFar
                                                : has_pair(s.candidates, std::min(a, b), std::max(a, b)));
        if (joined) explained += 2;
    }
    return explained == s.defects.size();
}

bool sparse_correction_holds(const SparseBlossomDecoder& d, std::span<const Byte> syndrome, bool clean,
                             std::span<const Byte> correction) {
    return (d.pairs_only && clean) || reproduces_syndrome(d.check_to_qubits, correction, syndrome);
}

}  // namespace tarvex
