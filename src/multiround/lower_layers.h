// What a lattice of n layers keeps for decodes of fewer buffered rounds. A history of R < n rounds
// is decoded on the lowest R layers with the time boundary after layer R − 1, as on a lattice of
// R layers: the layers above hold no event and take no part. That graph's adjacency is the
// lattice's own (see lattice_layers.h), but its boundary trees and the orders of its searches
// are its own. They are built on the first decode of R rounds and kept for later ones, within a
// byte budget per lattice; a count of rounds whose parts no longer fit has none kept (its decodes
// build the trees in their work area and keep no orders).
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/errors.h"
#include "core/types.h"
#include "multiround/settle_orders.h"
#include "multiround/shortest_path_tree.h"

namespace tarvex {

class LowerLayers {
  public:
    /// The kept parts of the lowest `rounds` layers, numbered as that graph's nodes (its layers'
    /// nodes as in the lattice, then its space boundary, then its time boundary).
    struct Parts {
        std::optional<ShortestPathTree> space_tree;  ///< present when the lattice has a space boundary
        ShortestPathTree time_tree;
        SettleOrders orders;
    };

    /// Parts for each count of rounds from 1 to n_rounds − 1, at most `max_bytes` of them in all.
    LowerLayers(Count n_rounds, Count max_bytes);
    LowerLayers() : LowerLayers(1, 0) {}
    /// A copy starts empty, with the same budget.
    LowerLayers(const LowerLayers& other) : LowerLayers(other.state_->n_rounds, other.state_->capacity) {}
    LowerLayers& operator=(const LowerLayers& other) {
        if (this != &other) *this = LowerLayers(other);
        return *this;
    }
    LowerLayers(LowerLayers&&) noexcept = default;
    LowerLayers& operator=(LowerLayers&&) noexcept = default;

    /// The parts of `rounds` layers (1 ≤ rounds < n_rounds), or nullptr when they are not kept.
    /// The first call for a count builds them, when `fixed_bytes` (their trees and the order
    /// store's records) fit the budget, by build(parts, block_bytes): the order store may take
    /// `block_bytes`, the smaller of `wanted_block_bytes` and what the budget has left. Calls for
    /// other counts wait while it builds; later calls read what it built without a lock.
    template <class Build>
    const Parts* get(Count rounds, Count fixed_bytes, Count wanted_block_bytes, Build&& build) const {
        Slot& slot = slot_of(rounds);
        if (const Parts* parts = slot.parts.load(std::memory_order_acquire)) return parts;
        if (slot.no_room.load(std::memory_order_acquire)) return nullptr;
        State& s = *state_;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (const Parts* parts = slot.parts.load(std::memory_order_relaxed)) return parts;
        if (fixed_bytes > s.capacity - s.used) {
            slot.no_room.store(true, std::memory_order_release);
            return nullptr;
        }
        const Count block_bytes = std::min(wanted_block_bytes, s.capacity - s.used - fixed_bytes);
        auto parts = std::make_unique<Parts>();
        build(*parts, block_bytes);
        s.used += fixed_bytes + block_bytes;
        slot.owned = std::move(parts);
        slot.parts.store(slot.owned.get(), std::memory_order_release);
        return slot.owned.get();
    }

    /// Bytes of the budget given to parts so far, for tests.
    Count used_bytes() const;

  private:
    struct Slot {
        std::atomic<const Parts*> parts{nullptr};
        std::atomic<bool> no_room{false};  ///< the budget had no room when they were wanted
        std::unique_ptr<Parts> owned;      ///< written under the mutex, before `parts`
    };
    struct State {
        Count n_rounds = 1;
        Count capacity = 0;
        std::unique_ptr<Slot[]> slots;  ///< slot r − 1 for r rounds
        std::mutex mutex;               ///< held while parts are built
        Count used = 0;                 ///< bytes given to parts (under mutex)
    };
    Slot& slot_of(Count rounds) const {
        check_index(rounds - 1, state_->n_rounds - 1, "rounds below the lattice's");
        return state_->slots[rounds - 1];
    }
    std::unique_ptr<State> state_;
};

}  // namespace tarvex
