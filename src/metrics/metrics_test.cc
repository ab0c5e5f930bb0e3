/*
 * Checks the metrics record: the ring's sliding window and its non-finite filter, the index rule
 * and caching of latency_quantiles, consistency under concurrent pushes and reads, the exact
 * events record_decode_metrics emits for each shot count and time, the shared process-wide ring
 * and cache, and the fixed server message. A recorder collects events under a mutex. The fixture
 * installs it before each record test and uninstalls it afterwards, and it isolates each call's
 * effect on the global ring by the change in generation.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

using Triple = std::array<double, 3>;

// Together with -kInf, these are the non-finite values that the ring and the recorder path must
// reject.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// LatencyRing
// ---------------------------------------------------------------------------------------------

TEST(LatencyRing, KeepsTheLastSamplesInArrivalOrder) {
    // Push counts around the capacity, including several full wraps of the storage.
    constexpr std::size_t kCap = LatencyRing::kCapacity;
    // kCap - 1 and kCap sit on either side of the first overwrite, and kCap + 1 is the first
    // overwrite. 2 * kCap + 17 leaves oldest_ at 17, in the middle of the storage, and 3 * kCap
    // brings it back to 0 after full wraps.
    for (std::size_t pushes : {std::size_t{0}, std::size_t{1}, kCap - 1, kCap, kCap + 1, 2 * kCap + 17, 3 * kCap}) {
        SCOPED_TRACE("pushes=" + std::to_string(pushes));
        LatencyRing ring;
        // Values 1..pushes make each sample equal to its arrival number, so the expected window is
        // a simple run.
        for (std::size_t i = 1; i <= pushes; ++i) ring.push(static_cast<double>(i));
        EXPECT_EQ(ring.generation(), pushes);
        const std::size_t kept = std::min(pushes, kCap);
        EXPECT_EQ(ring.size(), kept);
        std::vector<double> expected(kept);
        // Example: 2 * kCap + 17 pushes keep kCap samples starting at kCap + 18.
        std::iota(expected.begin(), expected.end(), static_cast<double>(pushes - kept + 1));
        EXPECT_EQ(ring.snapshot(), expected);
    }
}

TEST(LatencyRing, OneMorePushThanCapacityDropsOnlyTheFirst) {
    LatencyRing ring;
    // kCapacity + 1 pushes, so exactly the first value, 1000.0, falls out.
    for (std::size_t i = 0; i <= LatencyRing::kCapacity; ++i) ring.push(1000.0 + static_cast<double>(i));
    const std::vector<double> s = ring.snapshot();
    ASSERT_EQ(s.size(), LatencyRing::kCapacity);
    EXPECT_EQ(s.front(), 1001.0);
    EXPECT_EQ(s.back(), 1000.0 + static_cast<double>(LatencyRing::kCapacity));
    // The first value must be gone from every slot, not merely moved away from the front.
    EXPECT_EQ(std::count(s.begin(), s.end(), 1000.0), 0);
}

TEST(LatencyRing, IgnoresNonFiniteSamples) {
    LatencyRing ring;
    ring.push(2.0);
    for (double bad : {kNaN, kInf, -kInf}) ring.push(bad);
    // The generation counts only accepted samples, so the three rejected pushes leave it at 1.
    EXPECT_EQ(ring.generation(), 1u);
    EXPECT_EQ(ring.snapshot(), std::vector<double>{2.0});
}

// ---------------------------------------------------------------------------------------------
// latency_quantiles
// ---------------------------------------------------------------------------------------------

TEST(LatencyQuantiles, EmptyRingHasNoQuantilesAndLeavesTheCacheEmpty) {
    LatencyRing ring;
    QuantileCache cache;
    EXPECT_EQ(latency_quantiles(ring, cache), std::nullopt);
    // A second call must also miss, because the first call on an empty ring stores nothing.
    EXPECT_EQ(latency_quantiles(ring, cache), std::nullopt);
    EXPECT_EQ(cache.cached_generation(), std::nullopt);
    // No sort happens because the empty snapshot returns before sorting.
    EXPECT_EQ(cache.sort_count(), 0u);
}

TEST(LatencyQuantiles, OneSampleGivesItThreeTimes) {
    for (double t : {0.0, 3.25, 1e-9, 7.5e6}) {
        LatencyRing ring;
        QuantileCache cache;
        ring.push(t);
        // With n = 1, last is 0, so all three indices are 0.
        EXPECT_EQ(latency_quantiles(ring, cache), (Triple{t, t, t}));
    }
}

// Samples 0..n-1 pushed in a shuffled order, so each quantile equals the index it was taken from.
TEST(LatencyQuantiles, IndexIsRoundedProductWithHalvesUpward) {
    struct Case {
        std::size_t n;
        std::array<std::size_t, 3> idx;
    };
    // Each index is round(q * (n - 1)). A half such as 2.5 for n = 6 goes up to 3, which separates
    // this rule from rounding halves to even.
    const Case cases[] = {
        {1, {0, 0, 0}},              // single sample
        {2, {1, 1, 1}},              // 0.5 -> 1, 0.9 -> 1, 0.99 -> 1
        {3, {1, 2, 2}},              // 1, 1.8, 1.98
        {6, {3, 5, 5}},              // 2.5 -> 3, 4.5 -> 5, 4.95 -> 5
        {10, {5, 8, 9}},             // 4.5 -> 5, 8.1 -> 8, 8.91 -> 9
        {11, {5, 9, 10}},            // 5, 9, 9.9
        {51, {25, 45, 50}},          // 25, 45, 0.99 * 50 = 49.5 -> 50
        {100, {50, 89, 98}},         // 49.5 -> 50, 89.1 -> 89, 98.01 -> 98
        {101, {50, 90, 99}},         // 50, 90, 99
        {8192, {4096, 7372, 8109}},  // 4095.5, 7371.9, 8109.09
    };
    // A fixed seed makes the shuffled push order reproducible.
    std::mt19937_64 rng(20240611);
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n));
        std::vector<double> values(c.n);
        std::iota(values.begin(), values.end(), 0.0);
        // A shuffled push order shows the result comes from sorting, not from the ring's order.
        std::shuffle(values.begin(), values.end(), rng);
        LatencyRing ring;
        QuantileCache cache;
        for (double v : values) ring.push(v);
        const auto q = latency_quantiles(ring, cache);
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(
            *q, (Triple{static_cast<double>(c.idx[0]), static_cast<double>(c.idx[1]), static_cast<double>(c.idx[2])}));
    }
}

TEST(LatencyQuantiles, TenUnevenSamplesPickTheSortedValuesWithoutInterpolation) {
    LatencyRing ring;
    QuantileCache cache;
    // Sorted: -3, 0, 0.5, 1, 2, 7, 7.25, 40, 41, 1e9
    for (double v : {7.0, 1e9, 0.5, -3.0, 41.0, 2.0, 7.25, 0.0, 40.0, 1.0}) ring.push(v);
    // For n = 10 the indices are 5, 8 and 9, giving 7, 41 and 1e9. Neighbours such as 7.25 are not
    // blended in.
    EXPECT_EQ(latency_quantiles(ring, cache), (Triple{7.0, 41.0, 1e9}));
}

TEST(LatencyQuantiles, QuantilesFollowTheSlidingWindow) {
    LatencyRing ring;
    QuantileCache cache;
    // 8192 samples of 1.0 then 8192 of 5.0 push every 1.0 out.
    for (std::size_t i = 0; i < LatencyRing::kCapacity; ++i) ring.push(1.0);
    EXPECT_EQ(latency_quantiles(ring, cache), (Triple{1.0, 1.0, 1.0}));
    for (std::size_t i = 0; i < LatencyRing::kCapacity - 1; ++i) ring.push(5.0);
    // Once the ring has wrapped, the single remaining 1.0 sits at sorted index 0, below every
    // quantile index.
    EXPECT_EQ(latency_quantiles(ring, cache), (Triple{5.0, 5.0, 5.0}));  // one 1.0 left, at index 0
    ring.push(0.5);
    // The 0.5 push evicts the last 1.0 and takes its place at index 0, so the quantiles are
    // unchanged.
    EXPECT_EQ(latency_quantiles(ring, cache), (Triple{5.0, 5.0, 5.0}));
    const std::vector<double> s = ring.snapshot();
    EXPECT_EQ(std::count(s.begin(), s.end(), 1.0), 0);
}

TEST(LatencyQuantiles, UnchangedRingIsServedFromTheCacheWithoutSorting) {
    LatencyRing ring;
    QuantileCache cache;
    for (double v : {4.0, 1.0, 3.0}) ring.push(v);

    const auto first = latency_quantiles(ring, cache);
    EXPECT_EQ(cache.sort_count(), 1u);
    // Three pushes give generation 3, and the entry is labelled with it.
    EXPECT_EQ(cache.cached_generation(), std::optional<std::uint64_t>(3));
    const auto second = latency_quantiles(ring, cache);
    EXPECT_EQ(second, first);
    // Sorted 1, 3, 4 with n = 3 give indices 1, 2 and 2.
    EXPECT_EQ(first, (Triple{3.0, 4.0, 4.0}));
    EXPECT_EQ(cache.sort_count(), 1u);

    // A new sample changes the generation: the next call recomputes with it, then caches again.
    ring.push(0.0);
    EXPECT_EQ(latency_quantiles(ring, cache), (Triple{3.0, 4.0, 4.0}));  // 0,1,3,4: idx 2 (1.5), 3, 3
    // The new generation forces exactly one more sort.
    EXPECT_EQ(cache.sort_count(), 2u);
    EXPECT_EQ(cache.cached_generation(), std::optional<std::uint64_t>(4));
    ring.push(-1.0);
    ring.push(-2.0);
    EXPECT_EQ(latency_quantiles(ring, cache), (Triple{1.0, 4.0, 4.0}));  // -2,-1,0,1,3,4: idx 3 (2.5), 5 (4.5), 5
    // Repeating at an unchanged generation is served from the cache, which is why the sort count
    // is 3 and not 4.
    EXPECT_EQ(latency_quantiles(ring, cache), (Triple{1.0, 4.0, 4.0}));
    EXPECT_EQ(cache.sort_count(), 3u);
}

TEST(LatencyQuantiles, CacheEntryOfAnotherGenerationIsNotUsed) {
    // A cache filled from one ring must not answer for a ring at a different generation.
    LatencyRing a;
    LatencyRing b;
    QuantileCache cache;
    a.push(1.0);
    EXPECT_EQ(latency_quantiles(a, cache), (Triple{1.0, 1.0, 1.0}));
    b.push(9.0);
    b.push(9.0);
    // Ring b's generation 2 differs from the cached 1, so the call sorts b's samples instead of
    // returning a's.
    EXPECT_EQ(latency_quantiles(b, cache), (Triple{9.0, 9.0, 9.0}));
    EXPECT_EQ(cache.sort_count(), 2u);
}

TEST(LatencyQuantiles, ConcurrentPushesAndReads) {
    constexpr int kWriters = 4;
    constexpr int kPushesPerWriter = 6000;  // total exceeds the capacity, so the ring wraps while read
    LatencyRing ring;
    QuantileCache cache;
    std::atomic<bool> done{false};
    // Readers count violations here, and the count is checked once every thread has joined.
    std::atomic<int> bad{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            // Readers keep querying until the writers finish, so reads overlap pushes and wraps of
            // the ring.
            while (!done.load()) {
                const auto q = latency_quantiles(ring, cache);
                // nullopt is expected before the first push lands.
                if (!q) continue;
                const Triple& t = *q;
                // Samples are 1..kPushesPerWriter; quantiles must be ordered samples.
                if (!(t[0] <= t[1] && t[1] <= t[2] && t[0] >= 1.0 && t[2] <= kPushesPerWriter)) bad.fetch_add(1);
                // Every pushed value is a whole number, so a fractional p50 could only come from a
                // value no writer pushed.
                if (t[0] != std::floor(t[0])) bad.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            for (int i = 1; i <= kPushesPerWriter; ++i) ring.push(static_cast<double>(i));
        });
    }
    for (auto& t : writers) t.join();
    done.store(true);
    for (auto& t : readers) t.join();

    EXPECT_EQ(bad.load(), 0);
    // The generation counts all 4 * 6000 pushes, while the size stays capped at kCapacity.
    EXPECT_EQ(ring.generation(), static_cast<std::uint64_t>(kWriters) * kPushesPerWriter);
    EXPECT_EQ(ring.size(), LatencyRing::kCapacity);

    // After the writers stop, the result matches a fresh sort of the final content.
    std::vector<double> sorted = ring.snapshot();
    std::sort(sorted.begin(), sorted.end());
    // 4096, 7372 and 8109 are the indices for n = 8192 given in the index table above.
    const Triple expected{sorted[4096], sorted[7372], sorted[8109]};
    EXPECT_EQ(latency_quantiles(ring, cache), expected);
    // The final call stores its copy under the ring's final generation.
    EXPECT_EQ(cache.cached_generation(), std::optional<std::uint64_t>(ring.generation()));
}

// ---------------------------------------------------------------------------------------------
// record_decode_metrics
// ---------------------------------------------------------------------------------------------

struct Event {
    char kind;  // 'c' counter, 'g' gauge, 'h' histogram
    std::string target;
    std::string name;
    double value;

    // Defaulted equality compares kind, target, name and value with ==. For this reason, the cases
    // with a NaN time expect only the counter event, whose value is finite.
    bool operator==(const Event&) const = default;
};

// Lets gtest print events when vectors of events differ.
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.kind << ' ' << e.target << ' ' << e.name << ' ' << e.value;
}

class RecordingRecorder : public MetricsRecorder {
  public:
    void counter_increase(std::string_view target, std::string_view name, std::uint64_t by) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({'c', std::string(target), std::string(name), static_cast<double>(by)});
        // The count is kept here as an exact uint64, which Event's double value cannot hold above
        // 2^53.
        last_counter_by_ = by;
    }
    void gauge_set(std::string_view target, std::string_view name, double v) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({'g', std::string(target), std::string(name), v});
    }
    void histogram_record(std::string_view target, std::string_view name, double v) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({'h', std::string(target), std::string(name), v});
    }
    std::vector<Event> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Hands back the gathered events and leaves an empty list, so each take returns only the
        // events since the previous take.
        return std::exchange(events_, {});
    }
    std::uint64_t last_counter_by() const { return last_counter_by_; }

  private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::uint64_t last_counter_by_ = 0;
};

// Installs a recording recorder for the test and always uninstalls it.
class RecordDecodeMetrics : public ::testing::Test {
  protected:
    void SetUp() override { set_metrics_recorder(&recorder_); }
    // TearDown runs even after a failed expectation, so the global pointer never outlives this
    // fixture's recorder.
    void TearDown() override { set_metrics_recorder(nullptr); }

    // Runs one call and returns the sample it pushed into the global ring, if any.
    std::optional<double> record(std::uint64_t n_shots, double elapsed_us) {
        LatencyRing& ring = global_latency_ring();
        const std::uint64_t before = ring.generation();
        record_decode_metrics(n_shots, elapsed_us);
        // The generation difference isolates this call's push from whatever earlier tests left in
        // the global ring.
        const std::uint64_t pushed = ring.generation() - before;
        EXPECT_LE(pushed, 1u);
        if (pushed == 0) return std::nullopt;
        // The snapshot is oldest first, so its last element is the sample just pushed.
        return ring.snapshot().back();
    }

    RecordingRecorder recorder_;
};

// Each helper builds an expected event under the shared target with one metric's name.
Event counter(double by) { return {'c', std::string(kMetricsTarget), std::string(kDecodeRequestsTotal), by}; }
Event batch_hist(double v) {
    return {'h', std::string(kMetricsTarget), std::string(kDecodeBatchLatencyMicroseconds), v};
}
Event gauge(double v) { return {'g', std::string(kMetricsTarget), std::string(kDecodeBatchShotsPerSecond), v}; }
Event latency_hist(double v) { return {'h', std::string(kMetricsTarget), std::string(kDecodeLatencyMicroseconds), v}; }

TEST_F(RecordDecodeMetrics, ReportsTheFourMetricsAndPushesThePerShotMean) {
    struct Case {
        std::uint64_t n;
        double t;
        std::vector<Event> events;
        std::optional<double> sample;
    };
    // Events appear in emission order: counter, batch histogram, gauge, then the per-shot
    // histogram.
    const Case cases[] = {
        // Zero shots counts as one request with the whole time as its sample; no batch metrics.
        {0, 12.5, {counter(1), latency_hist(12.5)}, 12.5},
        {1, 7.0, {counter(1), latency_hist(7.0)}, 7.0},
        {1, 0.0, {counter(1), latency_hist(0.0)}, 0.0},
        // A batch with zero elapsed time: batch histogram, no gauge, sample 0.
        {4, 0.0, {counter(4), batch_hist(0.0), latency_hist(0.0)}, 0.0},
        {4, 100.0, {counter(4), batch_hist(100.0), gauge(4.0 / (100.0 / 1e6)), latency_hist(25.0)}, 25.0},
        {3, 10.0, {counter(3), batch_hist(10.0), gauge(3.0 / (10.0 / 1e6)), latency_hist(10.0 / 3.0)}, 10.0 / 3.0},
        {2, -4.0, {counter(2), batch_hist(-4.0), latency_hist(-2.0)}, -2.0},
        // A non-finite time only counts the request.
        {5, kNaN, {counter(5)}, std::nullopt},
        {1, kInf, {counter(1)}, std::nullopt},
        {0, -kInf, {counter(1)}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " t=" + std::to_string(c.t));
        EXPECT_EQ(record(c.n, c.t), c.sample);
        EXPECT_EQ(recorder_.take(), c.events);
    }
}

TEST_F(RecordDecodeMetrics, CounterCarriesTheFullShotCount) {
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The counter gets the full count, while k converted to double rounds to 2^64, and the sample
    // is 1e6 divided by that double.
    const auto sample = record(huge, 1e6);
    EXPECT_EQ(recorder_.last_counter_by(), huge);
    ASSERT_TRUE(sample.has_value());
    // The expected value uses the same double expression, so exact equality holds.
    EXPECT_EQ(*sample, 1e6 / static_cast<double>(huge));
}

TEST_F(RecordDecodeMetrics, UninstalledRecorderReceivesNothingButSamplesStillArrive) {
    set_metrics_recorder(nullptr);
    // 40 us over 4 shots gives 10, and the sample is pushed even with no recorder installed.
    EXPECT_EQ(record(4, 40.0), std::optional<double>(10.0));
    EXPECT_TRUE(recorder_.take().empty());
    set_metrics_recorder(&recorder_);
    record(1, 1.0);
    // A single shot emits only the counter and the per-shot histogram, which makes two events.
    EXPECT_EQ(recorder_.take().size(), 2u);
}

TEST(GlobalLatencyRecord, EntryPointsShareTheProcessWideRingAndCache) {
    EXPECT_EQ(&global_latency_ring(), &global_latency_ring());
    EXPECT_EQ(&global_quantile_cache(), &global_quantile_cache());
    // A full ring of one value replaces whatever earlier calls left in it.
    for (std::size_t i = 0; i < LatencyRing::kCapacity; ++i) record_decode_metrics(1, 3.5);
    EXPECT_EQ(get_latency_quantiles(), (Triple{3.5, 3.5, 3.5}));
    const std::uint64_t sorts = global_quantile_cache().sort_count();
    EXPECT_EQ(get_latency_quantiles(), (Triple{3.5, 3.5, 3.5}));
    // The generation is unchanged, so this result comes from the cache without a sort.
    EXPECT_EQ(global_quantile_cache().sort_count(), sorts);

    record_latency_us(1.0);
    // 8 shots in 16 us push a per-shot mean of 2.0.
    record_decode_metrics(8, 8.0 * 2.0);
    EXPECT_EQ(global_latency_ring().snapshot().back(), 2.0);
    EXPECT_EQ(get_latency_quantiles(), (Triple{3.5, 3.5, 3.5}));  // two of 8192 samples changed
    // The two pushes changed the generation, and the single query after them sorted once.
    EXPECT_EQ(global_quantile_cache().sort_count(), sorts + 1);
    EXPECT_EQ(global_quantile_cache().cached_generation(), global_latency_ring().generation());
}

// ---------------------------------------------------------------------------------------------
// start_metrics_server message
// ---------------------------------------------------------------------------------------------

TEST(MetricsServer, UnavailableMessageIsFixed) {
    const std::string msg = metrics_server_unavailable_message();
    // Only this prefix and one later phrase are pinned; the rest of the text is free to change.
    const std::string prefix = "Failed to start metrics server: metrics: built without the Prometheus exporter; ";
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
    EXPECT_NE(msg.find("to enable the HTTP metrics endpoint"), std::string::npos);
    EXPECT_GT(msg.size(), prefix.size() + std::string("to enable the HTTP metrics endpoint").size());
    // Repeated calls return identical text.
    EXPECT_EQ(metrics_server_unavailable_message(), msg);
    EXPECT_EQ(kMetricsServerDefaultAddr, "127.0.0.1:9090");
}

}  // namespace
}  // namespace tarvex
