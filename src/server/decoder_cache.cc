/*
 * Keeps built decoders under two locks. get_or_build holds the build lock for the whole lookup,
 * eviction and construction, and takes the entries lock only to read or change the maps. It looks
 * entries up by digest and then by full key, and evicts in insertion order by count and by
 * estimated bytes. It then builds while measuring allocations, inserts the new entry and evicts
 * again to fit the measured size. Evicted entries are gathered in a Leaving list and released by
 * let_go after the entries lock is dropped, so decoder destructors never run under it.
 */
#include "server/decoder_cache.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/memory_meter.h"
#include "server/decode_admission.h"

namespace tarvex::server {

std::string cache_poisoned_message() { return "decoder cache lock poisoned: " + std::string(kPoisonedLockText); }

// The decoder is destroyed in its own scope first, so its memory is already free when
// give_back_free_memory runs.
DecoderCacheEntry::~DecoderCacheEntry() {
    if (!give_back_when_freed.load(std::memory_order_acquire)) return;
    { const StageDecoder freed(std::move(decoder)); }
    give_back_free_memory();
}

Result<CacheLookup> DecoderCache::get_or_build(std::uint64_t digest, std::vector<std::uint8_t> key,
                                               const std::function<Result<StageDecoder>()>& build,
                                               std::uint64_t estimate) {
    // The build lock stays held through the construction below and is poisoned if a construction
    // throws.
    auto guard = build_mutex_.lock();
    if (guard.poisoned()) return Error{cache_poisoned_message()};
    Leaving leaving;
    {
        std::lock_guard<std::mutex> entries(entries_mutex_);
        if (auto it = by_digest_.find(digest); it != by_digest_.end()) {
            for (const auto& entry : it->second)
                if (entry->key == key) return CacheLookup{entry, true};
        }
        // The loop evicts while the count is at capacity or the free room is below the estimate.
        // std::min keeps the subtraction from wrapping when bytes_ is above capacity, and the
        // emptiness test stops it once nothing is left. For example, with capacity 100, bytes 90
        // and estimate 20, the room of 10 is too small, so the oldest entry leaves.
        while (order_.size() >= kCapacity ||
               (!order_.empty() && estimate > byte_capacity_ - std::min(bytes_, byte_capacity_))) {
            evict_oldest(leaving);
        }
    }
    // What left makes room before the construction allocates.
    let_go(leaving);
    std::optional<Result<StageDecoder>> built;
    const std::int64_t held = measure_allocations([&] { built.emplace(build()); });
    if (!built->ok()) return Error{built->error()};
    // A negative measurement, where the build freed more than it allocated, counts as 0.
    const std::uint64_t bytes = held > 0 ? static_cast<std::uint64_t>(held) : 0;
    auto entry = std::make_shared<DecoderCacheEntry>(digest, std::move(key), built->take(), bytes);
    {
        std::lock_guard<std::mutex> entries(entries_mutex_);
        auto& chain = by_digest_[digest];
        chain.push_back(entry);
        // If the deque push throws, the chain push is undone, so by_digest_ and order_ keep the
        // same entries.
        try {
            order_.push_back(entry.get());
        } catch (...) {
            chain.pop_back();
            if (chain.empty()) by_digest_.erase(digest);
            throw;
        }
        entry->in_cache = true;
        bytes_ += bytes;
        // What it measured may be more than its estimate made room for: older entries leave.
        evict_to_fit(leaving);
    }
    let_go(leaving);
    return CacheLookup{std::move(entry), false};
}

void DecoderCache::add_held(DecoderCacheEntry& entry, std::uint64_t bytes) {
    // An entry no longer in the cache is not counted, so bytes_ covers only current entries.
    if (bytes == 0) return;
    Leaving leaving;
    {
        std::lock_guard<std::mutex> entries(entries_mutex_);
        if (!entry.in_cache) return;
        entry.bytes += bytes;
        bytes_ += bytes;
        evict_to_fit(leaving);
    }
    let_go(leaving);
}

// Requires a non-empty order_ whose front is in its digest chain. The shared_ptr moves into
// leaving, so nothing is freed under the lock.
void DecoderCache::evict_oldest(Leaving& leaving) {
    DecoderCacheEntry* oldest = order_.front();
    auto it = by_digest_.find(oldest->digest);
    auto& chain = it->second;
    const auto found = std::find_if(chain.begin(), chain.end(), [&](const auto& e) { return e.get() == oldest; });
    leaving.push_back(std::move(*found));
    order_.pop_front();
    oldest->in_cache = false;
    bytes_ -= oldest->bytes;
    chain.erase(found);
    if (chain.empty()) by_digest_.erase(it);
}

void DecoderCache::evict_to_fit(Leaving& leaving) {
    while (order_.size() > 1 && bytes_ > byte_capacity_) evict_oldest(leaving);
}

// Entries under kGiveBackBytes are simply dropped. For larger ones the flag is set before
// use_count is read, so a decode still holding the entry gives the memory back when it releases
// it. When this is the last owner, the flag is cleared and the bytes are summed, and then a single
// give-back covers them all.
void DecoderCache::let_go(Leaving& leaving) {
    std::uint64_t freed = 0;
    for (auto& entry : leaving) {
        if (entry->bytes < kGiveBackBytes) {
            entry.reset();
            continue;
        }
        // An entry a decode still holds is freed by its last decode, which gives the memory back.
        entry->give_back_when_freed.store(true, std::memory_order_release);
        if (entry.use_count() == 1) {
            entry->give_back_when_freed.store(false, std::memory_order_relaxed);
            freed += entry->bytes;
        }
        entry.reset();
    }
    leaving.clear();
    if (freed >= kGiveBackBytes) give_back_free_memory();
}

Result<Count> DecoderCache::clear() {
    // clear only checks for poisoning and does not take the build lock, so it never waits for a
    // construction; that entry is inserted after the clear.
    if (build_mutex_.poisoned()) return Error{cache_poisoned_message()};
    Leaving leaving;
    Count n = 0;
    {
        std::lock_guard<std::mutex> entries(entries_mutex_);
        n = order_.size();
        leaving.reserve(n);
        for (auto& [digest, chain] : by_digest_) {
            for (auto& entry : chain) {
                entry->in_cache = false;
                leaving.push_back(std::move(entry));
            }
        }
        by_digest_.clear();
        order_.clear();
        bytes_ = 0;
    }
    let_go(leaving);
    return n;
}

Count DecoderCache::size() {
    std::lock_guard<std::mutex> entries(entries_mutex_);
    return order_.size();
}

std::uint64_t DecoderCache::bytes() {
    std::lock_guard<std::mutex> entries(entries_mutex_);
    return bytes_;
}

void DecoderCache::poison_for_test() { build_mutex_.poison_for_test(); }

DecoderCache& decoder_cache() {
    // The cache is created with new and never deleted, so it outlives static destruction. Its byte
    // capacity is half of decode_memory_limit.
    static DecoderCache* cache = new DecoderCache(decode_memory_limit() / 2);
    return *cache;
}

}  // namespace tarvex::server
