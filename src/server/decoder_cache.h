// The tool server's cache of built decoders: at most 64 entries under one lock, each entry a
// runtime decoder behind a lock of its own, found by the 64-bit digest of the request that
// built it and then by that request's whole key, so that two requests whose digests collide
// never share a decoder. The oldest inserted entry leaves first, however recently it was used.
// The entries' decoders also hold at most a number of bytes: what each built decoder holds is
// measured as its construction allocates (core/memory_meter.h), and again as its decodes allocate
// (what a decode leaves behind, in the decoder's own work buffers, stays with the entry), and
// older entries leave early, so that 64 of them never hold more memory than that. The family's
// estimate of a decoder makes room before it is built. What entries free when they leave goes
// back to the system, not only to the allocator's free lists.
//
// Lookups, evictions and constructions take one lock, so they happen one at a time; the entries
// themselves sit behind a second lock taken only briefly, so that emptying the cache never waits
// for a construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "core/poison_mutex.h"
#include "core/stage_decoder.h"
#include "core/types.h"

namespace tarvex::server {

/// One cached decoder, owned jointly by the cache and every decode using it. Decodes of one
/// entry take `lock` for the whole decode, so they run one after another; a fault inside a
/// decode poisons it.
struct DecoderCacheEntry {
    std::uint64_t digest = 0;
    /// The whole request key that the digest was taken of.
    std::vector<std::uint8_t> key;
    PoisonMutex lock;
    StageDecoder decoder;
    /// The bytes the decoder holds: measured when it was built, and grown by what its decodes
    /// left in it (under the cache's entries lock).
    std::uint64_t bytes = 0;
    /// Whether it is in the cache (under the cache's entries lock).
    bool in_cache = false;
    /// Set once it has left the cache while a decode still used it: the last decode to let go of
    /// it gives what it freed back to the system.
    std::atomic<bool> give_back_when_freed{false};

    DecoderCacheEntry(std::uint64_t d, std::vector<std::uint8_t> k, StageDecoder dec, std::uint64_t b = 0)
        : digest(d), key(std::move(k)), decoder(std::move(dec)), bytes(b) {}
    DecoderCacheEntry(const DecoderCacheEntry&) = delete;
    DecoderCacheEntry& operator=(const DecoderCacheEntry&) = delete;
    ~DecoderCacheEntry();
};

struct CacheLookup {
    std::shared_ptr<DecoderCacheEntry> entry;
    bool hit = false;
};

class DecoderCache {
  public:
    static constexpr std::size_t kCapacity = 64;

    /// A cache whose entries hold at most `byte_capacity` bytes (besides the newest, which is kept
    /// whatever its size).
    explicit DecoderCache(std::uint64_t byte_capacity = std::numeric_limits<std::uint64_t>::max())
        : byte_capacity_(byte_capacity) {}

    /// The entry of (`digest`, `key`), or, on a miss, a new one built by `build` (a decoder of
    /// `estimate` bytes by its family's estimate) after evicting the oldest entries down to
    /// kCapacity − 1 and until the rest leave room for `estimate`; once built, the bytes it holds
    /// are measured and older entries leave until the entries fit. All of it under the cache lock,
    /// so lookups, evictions and constructions happen one at a time. A construction that fails
    /// inserts nothing (the evictions stand) and its message is the result; a construction that
    /// throws poisons the cache lock. A poisoned lock gives "decoder cache lock poisoned: …".
    Result<CacheLookup> get_or_build(std::uint64_t digest, std::vector<std::uint8_t> key,
                                     const std::function<Result<StageDecoder>()>& build, std::uint64_t estimate = 0);

    /// Counts `bytes` more into what `entry` holds (what a decode left in its decoder), when it is
    /// still in the cache; older entries then leave until the entries fit (the newest is kept
    /// whatever its size).
    void add_held(DecoderCacheEntry& entry, std::uint64_t bytes);

    /// Removes every entry (decoders still in use live until their decodes end, and what they
    /// free goes back to the system then) and returns how many there were, without waiting for a
    /// construction under way (its entry comes in after); "decoder cache lock poisoned: …" when
    /// the lock is poisoned.
    Result<Count> clear();

    /// The bytes the entries hold, as measured.
    std::uint64_t bytes();

    Count size();
    /// Marks the lock poisoned, as a failing construction would (for tests).
    void poison_for_test();

  private:
    using Leaving = std::vector<std::shared_ptr<DecoderCacheEntry>>;
    /// Moves the oldest entry to `leaving` (under the entries lock).
    void evict_oldest(Leaving& leaving);
    /// Moves older entries to `leaving` while the entries hold more than the byte capacity,
    /// keeping the newest (under the entries lock).
    void evict_to_fit(Leaving& leaving);
    /// Lets go of entries that left (outside the locks): those no decode uses are freed now and
    /// what they held goes back to the system; the others give it back when their last decode
    /// lets go of them. Entries below a MiB are only freed.
    static void let_go(Leaving& leaving);

    /// Held across lookups, evictions and constructions.
    PoisonMutex build_mutex_;
    /// Held while the entries below change, and by clear().
    std::mutex entries_mutex_;
    /// Entries by digest; a digest holds more than one entry only when requests collide.
    std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<DecoderCacheEntry>>> by_digest_;
    /// Entries in insertion order, oldest first.
    std::deque<DecoderCacheEntry*> order_;
    std::uint64_t byte_capacity_;
    /// The entries' bytes.
    std::uint64_t bytes_ = 0;
};

/// The process-wide cache, created on first use and never destroyed; its entries hold at most
/// half the memory that decodes under way may hold.
DecoderCache& decoder_cache();

/// "decoder cache lock poisoned: poisoned lock: another task failed inside".
std::string cache_poisoned_message();

}  // namespace tarvex::server
