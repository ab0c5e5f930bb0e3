/*
 * Tests the warm-up run and its record. run_warmup_backends must give four backends in
 * family-table order with finite, non-negative times. WarmupState starts cold, and a later store
 * replaces the whole list. A poisoned lock reads cold and refuses new lists. mcp_warmup_thread
 * stores into the process-wide record and then signals.
 */
#include "server/warmup.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvex::server {
namespace {

TEST(Warmup, FourBackendsInOrderWithFiniteLatencies) {
    const WarmupLatencies got = run_warmup_backends();
    ASSERT_EQ(got.size(), 4u);
    const char* names[] = {"FAST_UNION_FIND", "EXACT_BLOSSOM", "SPARSE_BLOSSOM", "BPOSD"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].first, names[i]);
        EXPECT_TRUE(std::isfinite(got[i].second) && got[i].second >= 0.0) << got[i].second;
    }
}

TEST(Warmup, RecordStartsColdAndAPoisonedRecordReadsCold) {
    WarmupState state;
    EXPECT_FALSE(state.prewarmed());
    EXPECT_TRUE(state.snapshot().latencies.empty());
    state.store({{"FAST_UNION_FIND", 3.0}});
    EXPECT_TRUE(state.prewarmed());
    EXPECT_EQ(state.snapshot().latencies, (WarmupLatencies{{"FAST_UNION_FIND", 3.0}}));
    state.store({{"BPOSD", 1.0}});  // a later warm-up replaces the list
    EXPECT_EQ(state.snapshot().latencies, (WarmupLatencies{{"BPOSD", 1.0}}));

    state.poison_for_test();
    EXPECT_FALSE(state.prewarmed());
    EXPECT_FALSE(state.snapshot().prewarmed);
    EXPECT_TRUE(state.snapshot().latencies.empty());
    state.store({{"X", 1.0}});
    EXPECT_FALSE(state.prewarmed());
}

// This writes into the process-wide warmup_state(), so any later test in the same process sees it
// prewarmed with four latencies.
TEST(Warmup, ThreadStoresThenSignals) {
    auto [tx, rx] = Channel<bool>::open();
    mcp_warmup_thread(std::move(tx));
    EXPECT_EQ(rx.recv(), std::optional<bool>(true));
    EXPECT_TRUE(warmup_state().prewarmed());
    EXPECT_EQ(warmup_state().snapshot().latencies.size(), 4u);
    // A signal to a receiver that has gone is dropped quietly.
    auto [late_tx, late_rx] = Channel<bool>::open();
    { auto gone = std::move(late_rx); }
    // Must return normally although the receiving end was destroyed before the send.
    mcp_warmup_thread(std::move(late_tx));
}

}  // namespace
}  // namespace tarvex::server
