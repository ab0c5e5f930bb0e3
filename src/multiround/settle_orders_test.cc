#include "multiround/settle_orders.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvex {
namespace {

constexpr Index kNotSettled = 0xFFFFFFFFu;

/// An order as a search gives it: the nodes it settled in turn, at distances 1, 2, 3, ... through
/// entries 10, 11, 12, ...
struct Order {
    std::vector<double> distances;
    std::vector<std::uint32_t> entries;
    std::vector<Index> nodes;
};

Order order(std::vector<Index> nodes) {
    Order o;
    for (std::uint32_t k = 0; k < nodes.size(); ++k) {
        o.distances.push_back(1.0 + k);
        o.entries.push_back(10 + k);
    }
    o.nodes = std::move(nodes);
    return o;
}

void put(const SettleOrders& orders, Index source, const Order& o, bool complete) {
    orders.put(source, o.distances, o.entries, o.nodes, complete);
}

/// The nodes of a known order, read back through step_of, and its distances and entries.
Order read(const SettleOrders::Known& k, Index n_nodes) {
    Order o;
    o.nodes.assign(k.steps, kNotSettled);
    for (Index v = 0; v < n_nodes; ++v) {
        if (k.step_of(v) < k.steps) o.nodes[k.step_of(v)] = v;
    }
    o.distances.assign(k.distances, k.distances + k.steps);
    o.entries.assign(k.entries, k.entries + k.steps);
    return o;
}

std::vector<Index> known_nodes(const SettleOrders& orders, Index source, Index n_nodes) {
    return read(orders.get(source), n_nodes).nodes;
}

TEST(SettleOrders, AnOrderGrowsOnlyByALongerOrACompleteOne) {
    const SettleOrders orders(6, 20, 1 << 20);
    EXPECT_EQ(orders.get(2).steps, 0u);
    EXPECT_FALSE(orders.get(2).complete);
    EXPECT_GE(orders.get(2).step_of(4), 0xFFFFu);
    put(orders, 2, order({5, 1}), false);
    EXPECT_EQ(known_nodes(orders, 2, 6), (std::vector<Index>{5, 1}));
    put(orders, 2, order({5}), false);  // shorter: kept as it was
    EXPECT_EQ(known_nodes(orders, 2, 6), (std::vector<Index>{5, 1}));
    put(orders, 2, order({5, 1, 3}), false);
    const Order three = read(orders.get(2), 6);
    EXPECT_EQ(three.nodes, (std::vector<Index>{5, 1, 3}));
    EXPECT_EQ(three.distances, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(three.entries, (std::vector<std::uint32_t>{10, 11, 12}));
    EXPECT_GE(orders.get(2).step_of(2), 3u);  // the source has no step
    put(orders, 2, order({5, 1, 3}), true);   // as long, now complete
    EXPECT_TRUE(orders.get(2).complete);
    put(orders, 2, order({5, 1, 3, 0}), false);  // nothing goes past a complete order
    EXPECT_EQ(known_nodes(orders, 2, 6), (std::vector<Index>{5, 1, 3}));
    EXPECT_EQ(orders.get(0).steps, 0u);
    // A complete order of no steps (a source that reaches nothing) is known too.
    put(orders, 4, order({}), true);
    EXPECT_TRUE(orders.get(4).complete);
}

TEST(SettleOrders, AReaderOfAnOrderSeesNoStepPastItWhenItGrows) {
    const SettleOrders orders(6, 20, 1 << 20);
    put(orders, 0, order({3, 4}), false);
    const SettleOrders::Known before = orders.get(0);
    put(orders, 0, order({3, 4, 1, 2}), false);
    // The earlier view keeps its own steps; the nodes added since lie past it.
    ASSERT_EQ(before.steps, 2u);
    EXPECT_EQ(before.step_of(3), 0u);
    EXPECT_EQ(before.step_of(4), 1u);
    EXPECT_GE(before.step_of(1), before.steps);
    EXPECT_GE(before.step_of(5), before.steps);
    EXPECT_EQ(read(orders.get(0), 6).nodes, (std::vector<Index>{3, 4, 1, 2}));
}

TEST(SettleOrders, AFullBlockKeepsWhatItHoldsAndACopyStartsEmpty) {
    // A room for 4 nodes: 8 bytes of steps per node, 32 of distances, 16 of entries, each list
    // on 16 bytes: 64 bytes. 100 bytes hold one room, not two.
    const SettleOrders small(4, 20, 100);
    put(small, 0, order({1}), false);
    put(small, 1, order({2}), false);
    EXPECT_EQ(known_nodes(small, 0, 4), (std::vector<Index>{1}));
    EXPECT_EQ(small.get(1).steps, 0u);
    EXPECT_EQ(small.used_bytes(), 64u);
    EXPECT_TRUE(small.has_room(0));         // its room can take a longer order
    EXPECT_FALSE(small.has_room(1));        // no room left for another source
    put(small, 0, order({1, 2, 3}), true);  // the room holds the whole order
    EXPECT_EQ(known_nodes(small, 0, 4), (std::vector<Index>{1, 2, 3}));
    EXPECT_FALSE(small.has_room(0));  // complete: nothing more to keep

    const SettleOrders whole(4, 20, 1 << 20);
    for (Index v = 0; v < 4; ++v) put(whole, v, order({(v + 1) % 4, (v + 2) % 4, (v + 3) % 4}), true);
    EXPECT_EQ(whole.used_bytes(), 4u * 64);
    const SettleOrders copy(whole);
    EXPECT_EQ(copy.get(0).steps, 0u);
    put(copy, 0, order({2}), false);
    EXPECT_EQ(known_nodes(copy, 0, 4), (std::vector<Index>{2}));
    EXPECT_EQ(known_nodes(whole, 0, 4), (std::vector<Index>{1, 2, 3}));
}

TEST(SettleOrders, LatticesBeyondTheStepRangeKeepNothing) {
    // Entry indices beyond 32 bits, or more nodes than 16-bit steps can number.
    for (const auto& [nodes, entries] : {std::pair{Count{4}, Count{1} << 33}, std::pair{Count{70000}, Count{20}}}) {
        const SettleOrders orders(nodes, entries, 1 << 20);
        EXPECT_FALSE(orders.has_room(0));
        put(orders, 0, order({1}), true);
        EXPECT_EQ(orders.get(0).steps, 0u) << nodes;
        EXPECT_EQ(orders.used_bytes(), 0u);
    }
}

}  // namespace
}  // namespace tarvex
