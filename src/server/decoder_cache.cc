#include "server/decoder_cache.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/memory_meter.h"
#include "server/decode_admission.h"

namespace tarvex::server {

std::string cache_poisoned_message() { return "decoder cache lock poisoned: " + std::string(kPoisonedLockText); }

Result<CacheLookup> DecoderCache::get_or_build(std::uint64_t digest, std::vector<std::uint8_t> key,
                                               const std::function<Result<StageDecoder>()>& build,
                                               std::uint64_t estimate) {
    auto guard = build_mutex_.lock();
    if (guard.poisoned()) return Error{cache_poisoned_message()};
    {
        std::lock_guard<std::mutex> entries(entries_mutex_);
        if (auto it = by_digest_.find(digest); it != by_digest_.end()) {
            for (const auto& entry : it->second)
                if (entry->key == key) return CacheLookup{entry, true};
        }
        while (order_.size() >= kCapacity ||
               (!order_.empty() && estimate > byte_capacity_ - std::min(bytes_, byte_capacity_))) {
            evict_oldest();
        }
    }
    std::optional<Result<StageDecoder>> built;
    const std::int64_t held = measure_allocations([&] { built.emplace(build()); });
    if (!built->ok()) return Error{built->error()};
    const std::uint64_t bytes = held > 0 ? static_cast<std::uint64_t>(held) : 0;
    auto entry = std::make_shared<DecoderCacheEntry>(digest, std::move(key), built->take(), bytes);
    std::lock_guard<std::mutex> entries(entries_mutex_);
    auto& chain = by_digest_[digest];
    chain.push_back(entry);
    try {
        order_.push_back(entry.get());
    } catch (...) {
        chain.pop_back();
        if (chain.empty()) by_digest_.erase(digest);
        throw;
    }
    bytes_ += bytes;
    // What it measured may be more than its estimate made room for: older entries leave.
    while (order_.size() > 1 && bytes_ > byte_capacity_) evict_oldest();
    return CacheLookup{std::move(entry), false};
}

void DecoderCache::evict_oldest() {
    const DecoderCacheEntry* oldest = order_.front();
    order_.pop_front();
    bytes_ -= oldest->bytes;
    auto it = by_digest_.find(oldest->digest);
    auto& chain = it->second;
    chain.erase(std::find_if(chain.begin(), chain.end(), [&](const auto& e) { return e.get() == oldest; }));
    if (chain.empty()) by_digest_.erase(it);
}

Result<Count> DecoderCache::clear() {
    if (build_mutex_.poisoned()) return Error{cache_poisoned_message()};
    std::lock_guard<std::mutex> entries(entries_mutex_);
    const Count n = order_.size();
    by_digest_.clear();
    order_.clear();
    bytes_ = 0;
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
    static DecoderCache* cache = new DecoderCache(decode_memory_limit() / 2);
    return *cache;
}

}  // namespace tarvex::server
