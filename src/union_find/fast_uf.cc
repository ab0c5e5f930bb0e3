/*
 * Single-shot decode entry points. The vector form allocates a zero-filled correction of n_qubits
 * bytes and hands it to the span form. The span form borrows the calling thread's work area and
 * runs the verified decode over the raw buffers and their lengths.
 */
#include "union_find/fast_uf.h"

#include "core/work_area.h"
#include "union_find/uf_scratch.h"
#include "union_find/uf_verified.h"

namespace tarvex {

std::vector<Byte> fast_uf_decode(const UnionFindDecoder& graph, std::span<const Byte> syndrome) {
    std::vector<Byte> correction(graph.n_qubits, 0);
    fast_uf_decode_into(graph, syndrome, correction);
    return correction;
}

void fast_uf_decode_into(const UnionFindDecoder& graph, std::span<const Byte> syndrome, std::span<Byte> correction) {
    auto scratch = ThreadWorkArea<UnionFindScratch>::acquire();
    decode_verified(graph, syndrome.data(), syndrome.size(), *scratch, correction.data(), correction.size());
}

}  // namespace tarvex
