#include "union_find/fast_uf.h"

#include "core/work_area.h"

namespace tarvex {

std::vector<Byte> fast_uf_decode(const UnionFindDecoder& graph, std::span<const Byte> syndrome) {
    std::vector<Byte> correction(graph.n_qubits, 0);
    auto scratch = ThreadWorkArea<UnionFindScratch>::acquire();
    decode_verified(graph, syndrome.data(), syndrome.size(), *scratch, correction.data(), correction.size());
    return correction;
}

}  // namespace tarvex
