// Single-shot union-find decode with one reusable work area per thread.
#pragma once

#include <span>
#include <vector>

#include "core/types.h"
#include "union_find/uf_core.h"

namespace tarvex {

/// Decodes `syndrome` (meant to hold n_checks bytes; not checked) through the verified decode
/// with the calling thread's own work area, and returns n_qubits bytes. A nested call on one
/// thread, or a call during the thread's teardown, is an InternalError.
std::vector<Byte> fast_uf_decode(const UnionFindDecoder& graph, std::span<const Byte> syndrome);

/// Verified decode of one syndrome into `correction` (n_qubits bytes) with the calling
/// thread's reusable work area for single-shot methods, so that a decode allocates nothing
/// once that area has grown; a fresh area when it is already in use on this thread or the
/// thread is being torn down. The result equals decode_to_vec.
void decode_single(const UnionFindDecoder& graph, const Byte* syndrome, Count syndrome_len, Byte* correction);

}  // namespace tarvex
