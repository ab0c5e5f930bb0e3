// Timing record of decode calls: named metrics reported through a small recorder facade, and a
// process-wide ring of per-shot latencies read back as (p50, p90, p99) through a sorted-copy cache.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// ---------------------------------------------------------------------------------------------
// Named-metrics facade
// ---------------------------------------------------------------------------------------------

/// Target (and module path) under which every decode metric is reported.
inline constexpr std::string_view kMetricsTarget = "tarvex_decoder_v3::metrics";
/// Level of every decode metric; the recorder interface has no level argument because all metrics share it.
inline constexpr std::string_view kMetricsLevel = "info";

/// Counter, increased by max(n_shots, 1) per timed call.
inline constexpr std::string_view kDecodeRequestsTotal = "decode_requests_total";
/// Histogram of the whole call's elapsed microseconds, batches of more than one shot only.
inline constexpr std::string_view kDecodeBatchLatencyMicroseconds = "decode_batch_latency_microseconds";
/// Gauge of shots per second, batches of more than one shot with a positive elapsed time only.
inline constexpr std::string_view kDecodeBatchShotsPerSecond = "decode_batch_shots_per_second";
/// Histogram of the mean per-shot latency in microseconds.
inline constexpr std::string_view kDecodeLatencyMicroseconds = "decode_latency_microseconds";

/// Receiver of the named metrics. The library installs none; a user or a test may install one.
/// Calls may arrive from any thread at the same time.
struct MetricsRecorder {
    virtual ~MetricsRecorder() = default;
    virtual void counter_increase(std::string_view target, std::string_view name, std::uint64_t by) = 0;
    virtual void gauge_set(std::string_view target, std::string_view name, double v) = 0;
    virtual void histogram_record(std::string_view target, std::string_view name, double v) = 0;
};

/// Installs `recorder` for all threads (nullptr uninstalls). The recorder is not owned and must outlive every
/// metrics call that may still be running when it is replaced or uninstalled.
void set_metrics_recorder(MetricsRecorder* recorder);

// ---------------------------------------------------------------------------------------------
// Latency ring and quantile cache
// ---------------------------------------------------------------------------------------------

/// The last kCapacity latency samples in microseconds, oldest first, with a counter of samples ever pushed.
/// Storage grows with the first kCapacity samples and is then reused in place, so a push into a full ring
/// neither allocates nor frees.
class LatencyRing {
  public:
    static constexpr std::size_t kCapacity = 8192;

    /// Appends one sample, dropping the oldest when the ring is full, and increases the generation by one.
    /// A non-finite sample is ignored (the ring then holds only values that sort in a total order).
    void push(double us);
    /// Number of samples ever pushed; read without the lock.
    std::uint64_t generation() const;
    /// Copy of the samples, oldest first.
    std::vector<double> snapshot() const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<double> samples_;  // circular once it holds kCapacity entries
    std::size_t oldest_ = 0;       // index of the oldest sample once the ring is full, else 0
    std::atomic<std::uint64_t> generation_{0};
};

class QuantileCache;

/// (p50, p90, p99) of the samples in `ring`, or nullopt when it is empty. A result is served from `cache`
/// when the cache holds a non-empty sorted copy of the ring's current generation; otherwise the samples are
/// copied, sorted with no lock held and stored in the cache under the generation read before the copy.
/// Quantile q is the sorted value at index q * (n - 1), rounded to nearest with halves away from zero.
std::optional<std::array<double, 3>> latency_quantiles(const LatencyRing& ring, QuantileCache& cache);

/// The sorted copy of a ring's samples together with the generation it belongs to. Filled by
/// latency_quantiles, afterwards only replaced.
class QuantileCache {
  public:
    /// Generation of the held copy, or nullopt while nothing is held.
    std::optional<std::uint64_t> cached_generation() const;
    /// Number of sorts latency_quantiles has performed for this cache.
    std::uint64_t sort_count() const;

  private:
    friend std::optional<std::array<double, 3>> latency_quantiles(const LatencyRing& ring, QuantileCache& cache);

    struct Entry {
        std::uint64_t generation = 0;
        std::vector<double> sorted;
    };

    mutable std::mutex mutex_;
    std::optional<Entry> entry_;
    std::atomic<std::uint64_t> sorts_{0};
};

// ---------------------------------------------------------------------------------------------
// Process-wide record
// ---------------------------------------------------------------------------------------------

/// The process-wide ring and cache; never destroyed, so threads still decoding at exit stay safe.
LatencyRing& global_latency_ring();
QuantileCache& global_quantile_cache();

/// Reports one timed decode call of `n_shots` shots that took `elapsed_us` microseconds, and pushes its mean
/// per-shot latency into the global ring. A non-finite time only increases the request counter.
void record_decode_metrics(std::uint64_t n_shots, double elapsed_us);
/// Pushes one per-shot latency into the global ring.
void record_latency_us(double us);
/// Quantiles of the global ring through the global cache.
std::optional<std::array<double, 3>> get_latency_quantiles();

/// Address used by start_metrics_server when none is given.
inline constexpr std::string_view kMetricsServerDefaultAddr = "127.0.0.1:9090";
/// The fixed failure text of start_metrics_server: this build has no HTTP metrics endpoint.
std::string metrics_server_unavailable_message();

}  // namespace tarvex
