/*
 * Pins the exact JSON that clients read from two information tools. One test checks the decoder
 * type list in the family table's order. The other checks the whole backend health object, with no
 * GPU and a prewarmed snapshot.
 */
#include "server/info_tools.h"

#include <gtest/gtest.h>

#include "core/json_cursor.h"

namespace tarvex::server {
namespace {

// The lists of the information tools whole, as clients read them: they are drawn from the
// family table, whose records must give exactly these.
TEST(InfoToolsText, DecoderTypesInOrder) {
    // The order of this list is part of the answer, so adding or moving a family record changes
    // it.
    EXPECT_EQ(decoder_info_json()["decoder_types"],
              read_json(R"(["UnionFind","FastUnionFind","Blossom","SparseBlossom","SlidingWindow","Streaming",)"
                        R"("LookupTable","BPOSD","NeuralPredecoder","GNNPredecoder","HybridDecoder","HybridCascade",)"
                        R"("AutoDecoder"])")
                  .take());
}

TEST(InfoToolsText, HealthTiersWhole) {
    // BPOSD's 9.0 matches no tier name, so it appears nowhere, and EXACT_BLOSSOM has no entry, so
    // its latency is null.
    const WarmupSnapshot warm{true, {{"FAST_UNION_FIND", 1.5}, {"SPARSE_BLOSSOM", 3.0}, {"BPOSD", 9.0}}};
    // With no GPU, tier 1 is unavailable and the active tier falls to the processor family's rank,
    // 6; the last-resort row comes last, with tier 7.
    EXPECT_EQ(backend_health_json(false, warm),
              read_json(R"({"active_tier":6,"prewarmed":true,"status":"healthy","tiers":[)"
                        R"({"available":false,"name":"CUDA_BPOSD","probed":true,"tier":1},)"
                        R"({"available":false,"name":"OPENCL_BATCH","probed":true,"tier":2},)"
                        R"({"available":true,"name":"CPU_PARALLEL_BATCH","probed":true,"tier":3},)"
                        R"({"available":true,"name":"SPARSE_BLOSSOM","tier":4,"warmup_latency_us":3.0},)"
                        R"({"available":true,"name":"EXACT_BLOSSOM","tier":5,"warmup_latency_us":null},)"
                        R"({"available":true,"name":"FAST_UNION_FIND","tier":6,"warmup_latency_us":1.5},)"
                        R"({"available":true,"name":"PURE_PYTHON_FALLBACK","tier":7}]})")
                  .take());
}

}  // namespace
}  // namespace tarvex::server
