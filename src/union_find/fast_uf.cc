#include "union_find/fast_uf.h"

#include "core/work_area.h"

namespace tarvex {

std::vector<Byte> fast_uf_decode(const UnionFindDecoder& graph, std::span<const Byte> syndrome) {
    std::vector<Byte> correction(graph.n_qubits, 0);
    auto scratch = ThreadWorkArea<UnionFindScratch>::acquire();
    decode_verified(graph, syndrome.data(), syndrome.size(), *scratch, correction.data(), correction.size());
    return correction;
}

namespace {
struct SingleShotTag;
}  // namespace

void decode_single(const UnionFindDecoder& graph, const Byte* syndrome, Count syndrome_len, Byte* correction) {
    if (auto lease = ThreadWorkArea<UnionFindScratch, SingleShotTag>::try_acquire()) {
        decode_verified(graph, syndrome, syndrome_len, **lease, correction, graph.n_qubits);
        return;
    }
    UnionFindScratch scratch;
    decode_verified(graph, syndrome, syndrome_len, scratch, correction, graph.n_qubits);
}

}  // namespace tarvex
