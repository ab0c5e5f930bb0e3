#include "multiround/settle_orders.h"

#include <algorithm>
#include <cstring>

namespace tarvex {

namespace {

/// Orders of 2^32 entries or more do not fit their 32-bit step count; neither do entry indices.
constexpr Count kMaxWord = 0xFFFFFFFFu;

}  // namespace

SettleOrders::SettleOrders(Count n_nodes, Count n_entries, Count max_bytes) {
    // Two of each whole order (a replaced order stays in the block), each its steps after the
    // source and two words of head; no more than max_bytes.
    Count capacity = max_bytes / sizeof(std::uint32_t);
    if (n_nodes < (Count{1} << 28)) capacity = std::min(capacity, 2 * n_nodes * (n_nodes + 1));
    if (n_entries > kMaxWord || n_nodes > kMaxWord) capacity = 0;
    init(n_nodes, capacity);
}

SettleOrders::SettleOrders(const SettleOrders& other) { init(other.state_->n_nodes, other.state_->capacity); }

void SettleOrders::init(Count n_nodes, Count capacity) {
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.n_nodes = n_nodes;
    s.capacity = capacity;
    s.slots = std::make_unique<std::atomic<const std::uint32_t*>[]>(n_nodes);
    for (Count v = 0; v < n_nodes; ++v) s.slots[v].store(nullptr, std::memory_order_relaxed);
    // Not value-initialised: the pages are taken from the system as orders are written.
    if (capacity > 0) s.block = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
}

SettleOrders& SettleOrders::operator=(const SettleOrders& other) {
    if (this != &other) *this = SettleOrders(other);
    return *this;
}

SettleOrders::Known SettleOrders::get(Index source) const {
    const std::uint32_t* head = state_->slots[source].load(std::memory_order_acquire);
    if (head == nullptr) return {};
    return {{head + 2, head[0]}, head[1] != 0};
}

void SettleOrders::put(Index source, std::span<const std::uint32_t> entries, bool complete) const {
    State& s = *state_;
    if (entries.size() > kMaxWord) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uint32_t* old = s.slots[source].load(std::memory_order_relaxed);
    if (old != nullptr && (old[1] != 0 || (old[0] >= entries.size() && !complete))) return;
    const Count words = entries.size() + 2;
    if (words > s.capacity - s.used) return;
    std::uint32_t* head = s.block.get() + s.used;
    head[0] = static_cast<std::uint32_t>(entries.size());
    head[1] = complete ? 1 : 0;
    if (!entries.empty()) std::memcpy(head + 2, entries.data(), entries.size() * sizeof(std::uint32_t));
    s.used += words;
    s.slots[source].store(head, std::memory_order_release);
}

Count SettleOrders::used_words() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->used;
}

}  // namespace tarvex
