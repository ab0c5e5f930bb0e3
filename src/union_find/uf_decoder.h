// The union-find decoder in the shared decoder interface (core/decoder.h): a row decode is
// the verified decode of one syndrome with a UnionFindScratch work area.
#pragma once

#include <span>

#include "core/decoder.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_verified.h"

namespace tarvex {

template <>
struct DecoderTraits<UnionFindDecoder> {
    using WorkArea = UnionFindScratch;
    static Count n_checks(const UnionFindDecoder& g) { return g.n_checks; }
    static Count n_qubits(const UnionFindDecoder& g) { return g.n_qubits; }
    static void decode(const UnionFindDecoder& g, std::span<const Byte> syndrome, UnionFindScratch& s,
                       std::span<Byte> correction) {
        decode_verified(g, syndrome.data(), syndrome.size(), s, correction.data(), correction.size());
    }
};

}  // namespace tarvex
