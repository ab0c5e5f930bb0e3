/*
 * Implements the decode timing record. record_decode_metrics sends a counter, histograms and a
 * gauge to whichever recorder is installed behind an atomic pointer, then pushes each finite
 * per-shot mean into a process-wide ring. latency_quantiles reads a ring's generation and reuses
 * the cache's sorted copy when that generation matches; otherwise it copies the ring, sorts the
 * copy with no lock held and stores it. Ring and cache each guard their own state with their own
 * mutex, and the two locks are never held together, so a push waits only for a copy and never for
 * a sort.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvex {

namespace {

// The release store in set_metrics_recorder pairs with the acquire load in record_decode_metrics,
// so a thread that sees a recorder's pointer also sees that recorder fully constructed.
std::atomic<MetricsRecorder*> g_recorder{nullptr};

// The fractions behind the (p50, p90, p99) triple; the output order follows this array.
constexpr std::array<double, 3> kQuantiles = {0.5, 0.9, 0.99};

// Value at index round(q * (n - 1)) of a non-empty ascending list; the product is taken in double and rounded
// to nearest with halves away from zero (std::round), with no interpolation.
std::array<double, 3> quantiles_of_sorted(const std::vector<double>& sorted) {
    // size() - 1 would wrap for an empty list, so both callers check for emptiness before calling.
    // Example: n = 10 gives last = 9, so p90 is round(8.1) = 8 and p99 is round(8.91) = 9.
    const double last = static_cast<double>(sorted.size() - 1);
    std::array<double, 3> out{};
    for (std::size_t i = 0; i < kQuantiles.size(); ++i) {
        // Each fraction lies in [0, 1], so the rounded index stays within [0, last].
        const auto index = static_cast<std::size_t>(std::round(kQuantiles[i] * last));
        out[i] = sorted[index];
    }
    return out;
}

}  // namespace

void set_metrics_recorder(MetricsRecorder* recorder) { g_recorder.store(recorder, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------
// LatencyRing
// ---------------------------------------------------------------------------------------------

void LatencyRing::push(double us) {
    // Rejecting NaN here keeps it out of the later std::sort, which needs a total order. A
    // rejected sample also leaves the generation unchanged.
    if (!std::isfinite(us)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // While the storage grows, oldest_ stays 0, so snapshot copies the samples in push order.
    if (samples_.size() < kCapacity) {
        samples_.push_back(us);
    } else {
        samples_[oldest_] = us;  // overwrite the oldest; the next one becomes the oldest
        // Example: after kCapacity + 1 pushes, slot 0 holds the newest sample and oldest_ is 1.
        oldest_ = oldest_ + 1 == kCapacity ? 0 : oldest_ + 1;
    }
    // The counter rises inside the lock after the store, so a reader that sees the new generation
    // and then snapshots finds this sample in its copy.
    generation_.fetch_add(1, std::memory_order_seq_cst);
}

std::uint64_t LatencyRing::generation() const { return generation_.load(std::memory_order_seq_cst); }

std::vector<double> LatencyRing::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    out.reserve(samples_.size());
    // oldest_ is 0 until the ring is full, so the two inserts reduce to one plain copy. Once the
    // ring is full, they unroll the circle from the oldest sample to the newest.
    const auto oldest = samples_.begin() + static_cast<std::ptrdiff_t>(oldest_);
    out.insert(out.end(), oldest, samples_.end());
    out.insert(out.end(), samples_.begin(), oldest);
    return out;
}

std::size_t LatencyRing::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
}

// ---------------------------------------------------------------------------------------------
// QuantileCache
// ---------------------------------------------------------------------------------------------

std::optional<std::uint64_t> QuantileCache::cached_generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!entry_) return std::nullopt;
    return entry_->generation;
}

// Relaxed order suffices because the count guards no other data.
std::uint64_t QuantileCache::sort_count() const { return sorts_.load(std::memory_order_relaxed); }

std::optional<std::array<double, 3>> latency_quantiles(const LatencyRing& ring, QuantileCache& cache) {
    // Read before the copy: the stored label is then never newer than the copied content, so a sample that
    // arrives during this call makes the next call miss and recompute.
    const std::uint64_t g = ring.generation();
    {
        std::lock_guard<std::mutex> lock(cache.mutex_);
        // An empty entry is never stored, since the call returns at the empty check below before
        // storing. This test only keeps quantiles_of_sorted from an empty list.
        if (cache.entry_ && cache.entry_->generation == g && !cache.entry_->sorted.empty()) {
            return quantiles_of_sorted(cache.entry_->sorted);
        }
    }
    // The cache lock and the ring lock are never held together.
    std::vector<double> sorted = ring.snapshot();
    if (sorted.empty()) return std::nullopt;
    std::sort(sorted.begin(), sorted.end());  // the ring holds only finite values
    cache.sorts_.fetch_add(1, std::memory_order_relaxed);
    const std::array<double, 3> result = quantiles_of_sorted(sorted);
    std::vector<double> old;
    {
        std::lock_guard<std::mutex> lock(cache.mutex_);
        // Moving the previous buffer out lets its memory be released after the lock is dropped, so
        // the critical section is only a swap.
        if (cache.entry_) old = std::move(cache.entry_->sorted);
        // Two callers may both sort and then store in either order. If an older generation is
        // stored last, it only makes the next call miss and sort again.
        cache.entry_ = QuantileCache::Entry{g, std::move(sorted)};
    }
    return result;  // `old` is freed here, outside the lock
}

// ---------------------------------------------------------------------------------------------
// Process-wide record
// ---------------------------------------------------------------------------------------------

LatencyRing& global_latency_ring() {
    // The object is allocated once and never deleted, so it survives static destruction. The
    // function-local static makes the first call's initialization thread-safe.
    static LatencyRing* const ring = new LatencyRing();
    return *ring;
}

QuantileCache& global_quantile_cache() {
    static QuantileCache* const cache = new QuantileCache();
    return *cache;
}

void record_decode_metrics(std::uint64_t n_shots, double elapsed_us) {
    MetricsRecorder* const recorder = g_recorder.load(std::memory_order_acquire);
    // Zero shots counts as one request. The same k divides the elapsed time below, so the division
    // never uses zero.
    const std::uint64_t k = std::max<std::uint64_t>(n_shots, 1);
    if (recorder) recorder->counter_increase(kMetricsTarget, kDecodeRequestsTotal, k);
    // The request counter has already been reported at this point, so a non-finite time costs only
    // the latency metrics.
    if (!std::isfinite(elapsed_us)) return;
    const auto k_f = static_cast<double>(k);
    if (n_shots > 1) {
        if (recorder) recorder->histogram_record(kMetricsTarget, kDecodeBatchLatencyMicroseconds, elapsed_us);
        // A zero or negative time gets no gauge. Example: 4 shots in 100 us give 4 / 0.0001 =
        // 40000 shots per second.
        if (elapsed_us > 0 && recorder) {
            recorder->gauge_set(kMetricsTarget, kDecodeBatchShotsPerSecond, k_f / (elapsed_us / 1e6));
        }
    }
    // Example: 4 shots in 100 us record 25 us per shot.
    const double per_shot = elapsed_us / k_f;
    if (recorder) recorder->histogram_record(kMetricsTarget, kDecodeLatencyMicroseconds, per_shot);
    if (!std::isfinite(per_shot)) return;
    record_latency_us(per_shot);
}

// push itself drops non-finite values, so this entry point needs no check.
void record_latency_us(double us) { global_latency_ring().push(us); }

std::optional<std::array<double, 3>> get_latency_quantiles() {
    return latency_quantiles(global_latency_ring(), global_quantile_cache());
}

std::string metrics_server_unavailable_message() {
    return "Failed to start metrics server: metrics: built without the Prometheus exporter; this library has no "
           "build with that exporter, which would be needed to enable the HTTP metrics endpoint "
           "(get_latency_quantiles() reads the decode latencies instead)";
}

}  // namespace tarvex
