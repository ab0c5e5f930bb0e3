// Single-shot union-find decode with one reusable work area per thread.
#pragma once

#include <span>
#include <vector>

#include "core/types.h"
#include "union_find/decoding_graph.h"

namespace tarvex {

/// Decodes `syndrome` (meant to hold n_checks bytes; not checked) through the verified decode
/// with the calling thread's own work area, and returns n_qubits bytes. A nested call on one
/// thread, or a call during the thread's teardown, is an InternalError.
std::vector<Byte> fast_uf_decode(const UnionFindDecoder& graph, std::span<const Byte> syndrome);

/// fast_uf_decode into the caller's `correction` of n_qubits bytes.
void fast_uf_decode_into(const UnionFindDecoder& graph, std::span<const Byte> syndrome, std::span<Byte> correction);

}  // namespace tarvex
