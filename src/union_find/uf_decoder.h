// The union-find decoder in the shared decoder interface (core/decoder.h): a row decode is
// the verified decode of one syndrome with a UnionFindScratch work area.
#pragma once

#include <span>

#include "core/decoder.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_verified.h"

namespace tarvex {

/// max(64, 4 × n_qubits), saturating at the largest 64-bit count: the shortest piece of the
/// fast batches, long enough that a piece's work outweighs handing it to a thread.
Count fast_min_piece(Count n_qubits);

/// As a stage, a wrong syndrome or buffer length gives zeros; pool batches use pieces of
/// fast_min_piece rows.
template <>
struct DecoderTraits<UnionFindDecoder> {
    using WorkArea = UnionFindScratch;
    static constexpr StageLengths stage_lengths = StageLengths::kZeroFill;
    static Count batch_min_piece(const UnionFindDecoder& g) { return fast_min_piece(g.n_qubits); }
    static Count n_checks(const UnionFindDecoder& g) { return g.n_checks; }
    static Count n_qubits(const UnionFindDecoder& g) { return g.n_qubits; }
    static void decode(const UnionFindDecoder& g, std::span<const Byte> syndrome, UnionFindScratch& s,
                       std::span<Byte> correction) {
        decode_verified(g, syndrome.data(), syndrome.size(), s, correction.data(), correction.size());
    }
};

}  // namespace tarvex
