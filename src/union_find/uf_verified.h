// The verified union-find decode for graphs with split hyperedges, and the one-call forms
// built on it: a decode into a new list, a length-checked decode into a caller's buffer, and
// the union-find stage of the two-stage decoder.
#pragma once

#include <span>
#include <vector>

#include "core/errors.h"
#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_core.h"
#include "union_find/uf_scratch.h"

namespace tarvex {

namespace detail {
/// decode_verified on a graph with verify_checks.
void decode_and_verify(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                       Byte* correction, Count correction_len);
}  // namespace detail

/// decode_into, then, on a graph with verify_checks, a check of every check against the whole
/// syndrome byte; on any mismatch the correction becomes the GF(2) solution of the checks, or
/// all zeros when there is none. Additional InternalError cases: syndrome_len below the check
/// count on such a graph, and correction_len != n_qubits when the GF(2) solution is needed.
/// Inline, so that a row of a batch on a plain graph costs one call, not two.
inline void decode_verified(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, UnionFindScratch& s,
                            Byte* correction, Count correction_len) {
    if (g.verify_checks) {
        detail::decode_and_verify(g, syndrome, syndrome_len, s, correction, correction_len);
    } else {
        decode_into(g, syndrome, syndrome_len, s, correction, correction_len);
    }
}

/// decode_verified into a new list of n_qubits bytes with a scratch of its own.
std::vector<Byte> decode_to_vec(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len);

/// Length-checked decode into a caller's buffer with a scratch of its own. On a length error
/// nothing is written and the message is returned.
Status decode_into_checked(const UnionFindDecoder& g, const Byte* syndrome, Count syndrome_len, Byte* correction,
                           Count correction_len);

/// Union-find stage of the two-stage decoder (the runtime decoder's operations of
/// core/stage_decoder.h): the verified decode when the syndrome holds exactly n_checks bytes,
/// else n_qubits zeros.
std::vector<Byte> uf_stage_decode(const UnionFindDecoder& g, std::span<const Byte> syndrome);
/// Union-find stage into a caller's buffer: the verified decode, and on a length error (syndrome
/// not n_checks or buffer not n_qubits bytes) every byte of the buffer set to 0.
void uf_stage_decode_into(const UnionFindDecoder& g, std::span<const Byte> syndrome, std::span<Byte> correction);

}  // namespace tarvex
