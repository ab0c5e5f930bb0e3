#include "multiround/settle_orders.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex {
namespace {

using Entries = std::vector<std::uint32_t>;

Entries known(const SettleOrders& orders, Index source) {
    const SettleOrders::Known k = orders.get(source);
    return Entries(k.entries.begin(), k.entries.end());
}

TEST(SettleOrders, AnOrderIsReplacedOnlyByALongerOrACompleteOne) {
    const SettleOrders orders(4, 20, 1 << 20);
    EXPECT_TRUE(known(orders, 2).empty());
    EXPECT_FALSE(orders.get(2).complete);
    orders.put(2, Entries{5, 7}, false);
    EXPECT_EQ(known(orders, 2), (Entries{5, 7}));
    orders.put(2, Entries{9}, false);  // shorter: kept as it was
    EXPECT_EQ(known(orders, 2), (Entries{5, 7}));
    orders.put(2, Entries{5, 7, 1}, false);
    EXPECT_EQ(known(orders, 2), (Entries{5, 7, 1}));
    orders.put(2, Entries{5, 7, 1}, true);  // as long, now complete
    EXPECT_TRUE(orders.get(2).complete);
    orders.put(2, Entries{5, 7, 1, 3}, false);  // nothing goes past a complete order
    EXPECT_EQ(known(orders, 2), (Entries{5, 7, 1}));
    EXPECT_TRUE(known(orders, 0).empty());
}

TEST(SettleOrders, AFullBlockKeepsWhatItHoldsAndACopyStartsEmpty) {
    // 4 nodes: at most 2·4·5 = 40 words, and here 12 bytes (3 words) allow one order of one entry.
    const SettleOrders small(4, 20, 12);
    small.put(0, Entries{1}, false);
    small.put(1, Entries{2}, false);
    EXPECT_EQ(known(small, 0), (Entries{1}));
    EXPECT_TRUE(known(small, 1).empty());
    EXPECT_EQ(small.used_words(), 3u);

    const SettleOrders whole(4, 20, 1 << 20);
    for (Index v = 0; v < 4; ++v) whole.put(v, Entries{1, 2, 3}, true);
    EXPECT_EQ(whole.used_words(), 20u);
    const SettleOrders copy(whole);
    EXPECT_TRUE(known(copy, 0).empty());
    copy.put(0, Entries{4}, false);
    EXPECT_EQ(known(copy, 0), (Entries{4}));
    EXPECT_EQ(known(whole, 0), (Entries{1, 2, 3}));

    // Entry indices beyond 32 bits: no block at all.
    const SettleOrders wide(4, Count{1} << 33, 1 << 20);
    wide.put(0, Entries{1}, true);
    EXPECT_TRUE(known(wide, 0).empty());
}

}  // namespace
}  // namespace tarvex
