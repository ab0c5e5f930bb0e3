// The order in which a nearest-defect search from each node of a space-time lattice settles the
// lattice. The search's heap operations depend on the lattice and its source alone (the defects
// only decide when it stops), so what one search from a node settled is what every later search
// from that node settles, in the same order: it is kept, as far as searches have needed it, and a
// later search reads it instead of running.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/types.h"

namespace tarvex {

/// Per source node, the adjacency entries by which its search settled the other nodes, in the
/// order it settled them (entry e leads to the node targets[e]). Shared by the decodes that read
/// one lattice at the same time: an order, once stored, never changes; a longer one replaces it.
/// Every order lives in one block of at most `max_bytes`, taken when the lattice is built and
/// filled as searches store their orders (a page of it costs memory only once written), so storing
/// allocates nothing; once the block is full, searches whose order is not there run as before.
class SettleOrders {
  public:
    /// The block holds the whole order of every source of `n_nodes` when that fits `max_bytes`
    /// (and none when an entry index does not fit 32 bits).
    SettleOrders(Count n_nodes, Count n_entries, Count max_bytes);
    SettleOrders() : SettleOrders(0, 0, 0) {}
    /// A copy starts empty, with a block of the same size.
    SettleOrders(const SettleOrders& other);
    SettleOrders& operator=(const SettleOrders& other);
    SettleOrders(SettleOrders&&) noexcept = default;
    SettleOrders& operator=(SettleOrders&&) noexcept = default;

    /// What is known of the search from one source.
    struct Known {
        std::span<const std::uint32_t> entries;  ///< of the nodes settled after the source, in order
        bool complete = false;                   ///< the search settled every node it could reach
    };
    Known get(Index source) const;
    /// Keeps `entries` as the order from `source` when it is longer than the known one (or now
    /// complete) and the block has room; otherwise nothing changes.
    void put(Index source, std::span<const std::uint32_t> entries, bool complete) const;

    /// Words of the block in use, for tests.
    Count used_words() const;

  private:
    void init(Count n_nodes, Count capacity);
    struct State {
        Count n_nodes = 0;
        Count capacity = 0;  ///< words of the block
        /// Per source, its order's first word in the block: the step count, then the complete
        /// mark, then the entries; nullptr while nothing is known.
        std::unique_ptr<std::atomic<const std::uint32_t*>[]> slots;
        std::unique_ptr<std::uint32_t[]> block;
        std::mutex mutex;  ///< held by put
        Count used = 0;    ///< words of the block written (under mutex)
    };
    std::unique_ptr<State> state_;
};

}  // namespace tarvex
