#include "multiround/settle_orders.h"

#include <algorithm>
#include <memory>

namespace tarvex {

namespace {

/// Entry indices must fit the 32 bits of a step.
constexpr Count kMaxEntries = 0xFFFFFFFFu;
/// Each list of a room starts at a multiple of this.
constexpr Count kAlign = 16;
constexpr std::uint32_t kCompleteBit = 0x80000000u;

Count aligned(Count bytes) { return (bytes + kAlign - 1) / kAlign * kAlign; }

/// Bytes of one source's room: a step per node, and a distance and an entry per step.
Count room_bytes(Count n_nodes) {
    return aligned(n_nodes * sizeof(std::uint16_t)) + aligned(n_nodes * sizeof(double)) +
           aligned(n_nodes * sizeof(std::uint32_t));
}

}  // namespace

SettleOrders::SettleOrders(Count n_nodes, Count n_entries, Count max_bytes) {
    init(n_nodes, std::min(max_bytes, full_block_bytes(n_nodes, n_entries)));
}

Count SettleOrders::full_block_bytes(Count n_nodes, Count n_entries) {
    // n_nodes ≤ 2^16 keeps the product far inside 64 bits.
    return n_nodes <= kMaxNodes && n_entries <= kMaxEntries ? n_nodes * room_bytes(n_nodes) : 0;
}

Count SettleOrders::record_bytes(Count n_nodes) {
    return n_nodes * (sizeof(std::atomic<std::uint32_t>) + sizeof(Room));
}

SettleOrders::SettleOrders(const SettleOrders& other) { init(other.state_->n_nodes, other.state_->capacity); }

void SettleOrders::init(Count n_nodes, Count capacity) {
    state_ = std::make_unique<State>();
    State& s = *state_;
    s.n_nodes = n_nodes;
    s.capacity = capacity;
    s.known = std::make_unique<std::atomic<std::uint32_t>[]>(n_nodes);
    for (Count v = 0; v < n_nodes; ++v) s.known[v].store(0, std::memory_order_relaxed);
    s.rooms = std::make_unique_for_overwrite<Room[]>(n_nodes);
    // Not value-initialised: the pages are taken from the system as orders are written.
    if (capacity > 0) s.block = std::make_unique_for_overwrite<std::byte[]>(capacity);
}

SettleOrders& SettleOrders::operator=(const SettleOrders& other) {
    if (this != &other) *this = SettleOrders(other);
    return *this;
}

SettleOrders::Known SettleOrders::get(Index source) const {
    const State& s = *state_;
    const std::uint32_t known = s.known[source].load(std::memory_order_acquire);
    Known k;
    if (known == 0) return k;
    const Room& room = s.rooms[source];
    k.steps = known & ~kCompleteBit;
    k.complete = (known & kCompleteBit) != 0;
    k.distances = room.distances;
    k.entries = room.entries;
    k.ranks_ = room.ranks;
    return k;
}

void SettleOrders::put(Index source, std::span<const double> distances, std::span<const std::uint32_t> entries,
                       std::span<const Index> nodes, bool complete) const {
    State& s = *state_;
    const std::size_t steps = nodes.size();
    if (s.capacity == 0 || distances.size() != steps || entries.size() != steps || steps >= Known::kUnknown) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uint32_t known = s.known[source].load(std::memory_order_relaxed);
    const std::size_t known_steps = known & ~kCompleteBit;
    if ((known & kCompleteBit) != 0 || known_steps > steps || (known_steps == steps && !complete)) return;
    if (known == 0) {
        const Count bytes = room_bytes(s.n_nodes);
        if (bytes > s.capacity - s.used) return;
        std::byte* at = s.block.get() + s.used;
        s.used += bytes;
        Room& room = s.rooms[source];
        room.ranks = reinterpret_cast<std::uint16_t*>(at);
        std::uninitialized_fill_n(room.ranks, s.n_nodes, Known::kUnknown);
        at += aligned(s.n_nodes * sizeof(std::uint16_t));
        room.distances = reinterpret_cast<double*>(at);
        at += aligned(s.n_nodes * sizeof(double));
        room.entries = reinterpret_cast<std::uint32_t*>(at);
    }
    // Only the steps past the published order are written: a reader of that order reads the
    // others, and takes any step of a node past its order for "not reached".
    const Room& room = s.rooms[source];
    const std::size_t first = known_steps;
    for (std::size_t step = first; step < steps; ++step) {
        std::atomic_ref<std::uint16_t>(room.ranks[nodes[step]])
            .store(static_cast<std::uint16_t>(step), std::memory_order_relaxed);
    }
    std::uninitialized_copy(distances.begin() + first, distances.end(), room.distances + first);
    std::uninitialized_copy(entries.begin() + first, entries.end(), room.entries + first);
    s.known[source].store(static_cast<std::uint32_t>(steps) | (complete ? kCompleteBit : 0), std::memory_order_release);
}

bool SettleOrders::has_room(Index source) const {
    State& s = *state_;
    if (s.capacity == 0) return false;
    const std::uint32_t known = s.known[source].load(std::memory_order_acquire);
    if (known != 0) return (known & kCompleteBit) == 0;
    std::lock_guard<std::mutex> lock(s.mutex);
    return room_bytes(s.n_nodes) <= s.capacity - s.used;
}

Count SettleOrders::used_bytes() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->used;
}

}  // namespace tarvex
