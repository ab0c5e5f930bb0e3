/*
 * Verifies a blossom correction and replaces it when it fails. blossom_correction_reproduces reads
 * the parities and reached checks that the path flips left in the scratch, so it must run after
 * those flips and before the next decode, which expects s.parity back at 0. blossom_fall_back
 * counts the fallback, then tries the union-find decode, kept only if it reproduces the syndrome,
 * and then a GF(2) solution.
 */
#include "matching/blossom_check.h"

#include <algorithm>
#include <vector>

#include "core/gf2.h"
#include "matching/matching_counters.h"
#include "union_find/uf_verified.h"

namespace tarvex {

bool blossom_correction_reproduces(const BlossomDecoder& d, std::span<const Byte> syndrome, BlossomScratch& s,
                                   std::span<const Byte> correction) {
    const std::vector<std::uint32_t>& defects = s.defects;
    std::vector<Byte>& parity = s.parity;
    const std::vector<std::uint32_t>& reached = s.reached;
    // With bytes of 0 and 1 only, the correction reproduces the syndrome exactly when every check
    // it reached has the syndrome's parity and every defect was reached (odd parity).
    bool reproduces = s.clean;
    for (const std::uint32_t c : defects) reproduces = reproduces && parity[c] == 1;
    for (const std::uint32_t c : reached) reproduces = reproduces && parity[c] == syndrome[c];
    // Cleared in its own loop after the comparison: a check listed twice in reached would
    // otherwise be compared a second time against an already cleared parity.
    for (const std::uint32_t c : reached) parity[c] = 0;
    return s.clean ? reproduces : reproduces_syndrome(d.check_to_qubits, correction, syndrome);
}

void blossom_fall_back(const BlossomDecoder& d, std::span<const Byte> syndrome, std::span<Byte> correction) {
    ++matching_counters().fallbacks;
    if (d.fallback) {
        std::vector<Byte> uf = decode_to_vec(*d.fallback, syndrome.data(), syndrome.size());
        if (reproduces_syndrome(d.check_to_qubits, uf, syndrome)) {
            std::copy_n(uf.begin(), std::min(uf.size(), correction.size()), correction.begin());
            return;
        }
    }
    if (auto solved = gf2_solve(d.check_to_qubits, d.n_qubits, syndrome)) {
        std::copy_n(solved->begin(), std::min(solved->size(), correction.size()), correction.begin());
    }
}

}  // namespace tarvex
