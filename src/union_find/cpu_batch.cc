/*
 * Decodes a row-layout batch on the calling thread, each row through decode_verified with a work
 * area from a pool. decode_rows_round_robin does the bounds checks and the row loop; the other two
 * functions only choose how many empty areas it gets, made for each call. Rows run one after
 * another, so one area serves many rows.
 */
#include "union_find/cpu_batch.h"

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "union_find/uf_verified.h"

namespace tarvex {

ScratchPool scratch_pool_new() {
    ScratchPool pool;
    pool.areas.resize(kScratchPoolSize);
    return pool;
}

void scratch_pool_refill(ScratchPool& pool) {
    if (pool.areas.empty()) pool.areas.resize(kScratchPoolSize);
}

void decode_rows_round_robin(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                             std::span<Byte> corrections, ScratchPool& pool) {
    // An empty batch returns before any check, so it passes even with an empty pool or short
    // buffers.
    if (batch == 0) return;
    if (pool.areas.empty()) throw InternalError("scratch pool is empty");
    const Count n_checks = graph.n_checks, n_qubits = graph.n_qubits;
    // Dividing avoids the overflow that batch * n_checks could hit: with 10 bytes, n_checks 3 and
    // batch 4, 10 / 3 = 3 < 4 throws; n_checks 0 skips the check.
    if (syndromes.size() / (n_checks ? n_checks : 1) < batch && n_checks != 0) {
        throw InternalError("index out of range: " + std::to_string(batch) + " syndrome rows exceed the buffer");
    }
    if (n_qubits == 0 || corrections.size() / n_qubits < batch) {
        throw InternalError("index out of range: " + std::to_string(batch) + " correction rows exceed the buffer");
    }
    for (Count k = 0; k < batch; ++k) {
        // Row 70 of a 64-area pool uses area 70 mod 64 = 6.
        UnionFindScratch& scratch = pool.areas[k % pool.areas.size()];
        decode_verified(graph, syndromes.data() + k * n_checks, n_checks, scratch, corrections.data() + k * n_qubits,
                        n_qubits);
    }
}

void decode_rows_pooled(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                        std::span<Byte> corrections) {
    ScratchPool pool;
    pool.areas.resize(batch == 0 ? 1 : static_cast<std::size_t>(std::min<Count>(batch, kScratchPoolSize)));
    decode_rows_round_robin(graph, syndromes, batch, corrections, pool);
}

void decode_rows_simd(const UnionFindDecoder& graph, std::span<const Byte> syndromes, Count batch,
                      std::span<Byte> corrections) {
    ScratchPool pool = scratch_pool_new();
    scratch_pool_refill(pool);
    decode_rows_round_robin(graph, syndromes, batch, corrections, pool);
}

}  // namespace tarvex
