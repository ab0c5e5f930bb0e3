#include "server/decoder_cache.h"

#include <algorithm>
#include <stdexcept>

#include "server/decode_admission.h"

namespace tarvex::server {

std::string cache_poisoned_message() { return "decoder cache lock poisoned: " + std::string(kPoisonedLockText); }

Result<CacheLookup> DecoderCache::get_or_build(std::uint64_t digest, std::vector<std::uint8_t> key,
                                               const std::function<Result<StageDecoder>()>& build,
                                               std::uint64_t bytes) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return Error{cache_poisoned_message()};
    if (auto it = by_digest_.find(digest); it != by_digest_.end()) {
        for (const auto& entry : it->second)
            if (entry->key == key) return CacheLookup{entry, true};
    }
    while (order_.size() >= kCapacity ||
           (!order_.empty() && bytes > byte_capacity_ - std::min(bytes_, byte_capacity_))) {
        const DecoderCacheEntry* oldest = order_.front();
        order_.pop_front();
        bytes_ -= oldest->bytes;
        auto it = by_digest_.find(oldest->digest);
        auto& chain = it->second;
        chain.erase(std::find_if(chain.begin(), chain.end(), [&](const auto& e) { return e.get() == oldest; }));
        if (chain.empty()) by_digest_.erase(it);
    }
    Result<StageDecoder> built = build();
    if (!built.ok()) return Error{built.error()};
    auto entry = std::make_shared<DecoderCacheEntry>(digest, std::move(key), built.take(), bytes);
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
    return CacheLookup{std::move(entry), false};
}

Result<Count> DecoderCache::clear() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return Error{cache_poisoned_message()};
    const Count n = order_.size();
    by_digest_.clear();
    order_.clear();
    bytes_ = 0;
    return n;
}

Count DecoderCache::size() {
    auto guard = mutex_.lock();
    return order_.size();
}

void DecoderCache::poison_for_test() { mutex_.poison_for_test(); }

DecoderCache& decoder_cache() {
    static DecoderCache* cache = new DecoderCache(decode_memory_limit() / 2);
    return *cache;
}

}  // namespace tarvex::server
