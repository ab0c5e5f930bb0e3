// The order in which a nearest-defect search from each node of a space-time lattice settles the
// lattice. The search's heap operations depend on the lattice and its source alone (the defects
// only decide when it stops), so what one search from a node settled is what every later search
// from that node settles, in the same order: it is kept, as far as searches have needed it, and a
// later search reads it instead of running.
//
// What is kept per source: each settled node's step (its position in the order), and per step the
// distance at which its node was settled and the adjacency entry it was reached by. A later
// search then finds its nearest defects by looking up the steps of the defects alone (the first
// k' by step are the ones the search would meet first), takes their distances as they are, and
// walks a path (each step's entry leads back to the node it came from, and that node's step) only
// for the pairs a matching keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/types.h"

namespace tarvex {

/// Per source node, its search's order as far as searches have needed it. Shared by the decodes
/// that read one lattice at the same time: a source's order only grows, by steps appended past
/// those published, so a reader holding a shorter order reads nothing that changes. Each source
/// that stores an order gets room for its whole order in one block taken when the lattice is
/// built, of at most `max_bytes` (a page of it costs memory only once written), so storing
/// allocates nothing; once the block is full, searches from sources without room run as before.
/// Steps are numbered in 16 bits, so a lattice of more than kMaxNodes nodes (or with entry
/// indices beyond 32 bits) keeps nothing.
class SettleOrders {
  public:
    static constexpr Count kMaxNodes = 0xFFFF;

    /// Room for the whole order of every source of `n_nodes`, as far as `max_bytes` allows.
    SettleOrders(Count n_nodes, Count n_entries, Count max_bytes);
    SettleOrders() : SettleOrders(0, 0, 0) {}
    /// A copy starts empty, with a block of the same size.
    SettleOrders(const SettleOrders& other);
    SettleOrders& operator=(const SettleOrders& other);
    SettleOrders(SettleOrders&&) noexcept = default;
    SettleOrders& operator=(SettleOrders&&) noexcept = default;

    /// What is known of the search from one source: `steps` steps (none while nothing is known).
    class Known {
      public:
        Count steps = 0;
        /// The search settled every node it could reach.
        bool complete = false;
        /// Per step, the distance at which its node was settled: the weights along its path
        /// summed in order from the source, exactly as the search added them.
        const double* distances = nullptr;
        /// Per step, the adjacency entry by which its node was reached.
        const std::uint32_t* entries = nullptr;
        /// Node v's step, or `steps` or more when the known order does not reach it (the source's
        /// own node among them).
        Count step_of(Index v) const {
            return ranks_ == nullptr ? Count{kUnknown}
                                     : std::atomic_ref<std::uint16_t>(ranks_[v]).load(std::memory_order_relaxed);
        }

      private:
        friend class SettleOrders;
        static constexpr std::uint16_t kUnknown = 0xFFFF;
        /// Per node its step; written only under the store's lock, for nodes past every order
        /// published so far, so a reader sees either the step or a value past its own order.
        std::uint16_t* ranks_ = nullptr;
    };
    Known get(Index source) const;
    /// Keeps the order of `nodes` (settled in turn after the source, each at its distance and by
    /// its entry) as the order from `source` when it is longer than the known one (or now
    /// complete) and the source has room; otherwise nothing changes. A longer order's first
    /// steps are the known ones: only the steps past them are written.
    void put(Index source, std::span<const double> distances, std::span<const std::uint32_t> entries,
             std::span<const Index> nodes, bool complete) const;

    /// Whether an order from `source` could be kept now: it has room and is not complete, or the
    /// block has room for it (a hint: another thread may take the room first).
    bool has_room(Index source) const;

    /// Bytes of the block given to sources so far, for tests.
    Count used_bytes() const;

    /// Bytes of a block with room for the whole order of every source of a lattice of `n_nodes`
    /// nodes (0 for a lattice that keeps nothing), and of what a store keeps per node besides its
    /// block.
    static Count full_block_bytes(Count n_nodes, Count n_entries);
    static Count record_bytes(Count n_nodes);

  private:
    void init(Count n_nodes, Count capacity);
    /// A source's room in the block: its per-node steps, then per step the distance and entry.
    struct Room {
        std::uint16_t* ranks;
        double* distances;
        std::uint32_t* entries;
    };
    struct State {
        Count n_nodes = 0;
        Count capacity = 0;  ///< bytes of the block
        /// Per source, the steps published (bits 0..30) and the complete mark (bit 31); 0 while
        /// nothing is known. Its room is written before the first publication.
        std::unique_ptr<std::atomic<std::uint32_t>[]> known;
        std::unique_ptr<Room[]> rooms;
        std::unique_ptr<std::byte[]> block;
        std::mutex mutex;  ///< held by put
        Count used = 0;    ///< bytes of the block given to sources (under mutex)
    };
    std::unique_ptr<State> state_;
};

}  // namespace tarvex
