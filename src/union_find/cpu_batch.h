// Batches decoded on the calling thread over a small pool of work areas.
#pragma once

#include <span>
#include <vector>

#include "core/types.h"
#include "union_find/decoding_graph.h"
#include "union_find/uf_scratch.h"

namespace tarvex {

/// Work areas used round-robin by one call, each grown on its first row.
struct ScratchPool {
    std::vector<UnionFindScratch> areas;
};

inline constexpr std::size_t kScratchPoolSize = 64;

/// A pool of exactly 64 empty work areas.
ScratchPool scratch_pool_new();
/// Adds 64 empty work areas to an empty pool; a pool holding any area is left as it is.
void scratch_pool_refill(ScratchPool& pool);

/// Decodes the row-layout batch on the calling thread, row k with area k mod pool size.
void decode_rows_round_robin(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                             std::span<Byte> corrections, ScratchPool& pool);

/// decode_rows_round_robin over a pool of min(batch, 64) empty areas (1 for an empty batch),
/// made for this call.
void decode_rows_pooled(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                        std::span<Byte> corrections);
/// decode_rows_round_robin over the 64 areas of scratch_pool_new (then scratch_pool_refill,
/// which finds the pool full), made for this call.
void decode_rows_simd(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                      std::span<Byte> corrections);

}  // namespace tarvex
