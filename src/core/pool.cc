#include "core/pool.h"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/affinity.h"
#include "core/cancellation.h"

namespace tarvex {

namespace {

/// Parses the pool size setting: a decimal integer in [1, 4096], else 0 (unset).
std::size_t parse_thread_setting(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || v == 0 || v > 4096) return 0;
    return static_cast<std::size_t>(v);
}

/// The shared pool's arena, started on first use; null when it could not start. oneTBB does not
/// recover from a start that fails for want of memory (its one-time set-up keeps a lock that the
/// failure leaves taken, and an arena whose start failed is waited for for ever): once a start
/// has failed, nothing of oneTBB is entered again, and the runs that would go to the pool go on
/// the calling thread. The objects live in place, so that only oneTBB's own start can fail.
tbb::task_arena* shared_arena() {
    static constexpr const char* kAlone = "runs go on the calling thread";
    static std::once_flag once;
    static std::optional<tbb::global_control> allowed;
    static std::optional<tbb::task_arena> arena;
    static tbb::task_arena* started = nullptr;
    std::call_once(once, [] {
        const std::size_t n = pool_concurrency();
        try {
            // oneTBB allows as many threads as the affinity has processors unless told otherwise,
            // and warns on standard error when an arena asks for more: a pool sized by the setting
            // beyond them is allowed first.
            if (n > std::max<std::size_t>(affinity_processors(), 1)) {
                allowed.emplace(tbb::global_control::max_allowed_parallelism, n);
            }
            arena.emplace(static_cast<int>(n));
            arena->initialize();
            started = &*arena;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tarvex_decoder_v3: the worker pool could not start (%s); %s\n", e.what(), kAlone);
        } catch (...) {
            std::fprintf(stderr, "tarvex_decoder_v3: the worker pool could not start; %s\n", kAlone);
        }
    });
    return started;
}

}  // namespace

std::size_t pool_concurrency() {
    static const std::size_t n = [] {
        const char* text = std::getenv("TARVEX_NUM_THREADS");
        std::size_t setting = parse_thread_setting(text);
        if (setting) return setting;
        std::size_t processors = affinity_processors();
        if (processors == 0) processors = std::thread::hardware_concurrency();
        processors = processors ? processors : std::size_t{1};
        if (text != nullptr && *text != '\0') {
            // Set but unusable: say so once instead of silently using the default.
            std::fprintf(stderr,
                         "tarvex_decoder_v3: ignoring TARVEX_NUM_THREADS='%s': expected a whole number of threads from "
                         "1 to 4096; using %zu (the logical processors this process may run on)\n",
                         text, processors);
        }
        return processors;
    }();
    return n;
}

namespace {

/// How many pieces plan_pieces cuts `rows` into (rows > 0).
Count piece_count(Count rows, Count min_piece, std::size_t concurrency) {
    Count min_len = std::max<Count>(min_piece, 1);
    const Count threads = static_cast<Count>(std::max<std::size_t>(concurrency, 1));
    Count by_length = rows / min_len;  // largest count whose pieces all reach min_len
    // Up to 16 pieces per thread so a thread slowed by other load holds up little of the batch,
    // but no fewer than about 32 rows a piece beyond one piece per thread (each piece grows a
    // work area of its own).
    Count wanted = std::max(threads, std::min(threads * 16, rows / 32));
    return std::max<Count>(1, std::min(by_length, wanted));
}

/// Piece i of k: [i*rows/k, (i+1)*rows/k), lengths that differ by at most one and are >= rows/k.
Piece piece_at(Count rows, Count k, Count i) {
    const Count base = rows / k, extra = rows % k;
    const Count begin = i * base + std::min(i, extra);
    return {begin, begin + base + (i < extra ? 1 : 0)};
}

}  // namespace

std::vector<Piece> plan_pieces(Count rows, Count min_piece, std::size_t concurrency) {
    std::vector<Piece> out;
    if (rows == 0) return out;
    const Count k = piece_count(rows, min_piece, concurrency);
    out.reserve(static_cast<std::size_t>(k));
    for (Count i = 0; i < k; ++i) out.push_back(piece_at(rows, k, i));
    return out;
}

void run_pieces(Count rows, Count min_piece, const std::function<void(Piece)>& body) {
    if (rows == 0) return;
    // The pieces of plan_pieces, made where they run (no list: a decode that hands its own
    // searches to the pool allocates nothing for it).
    const Count k = piece_count(rows, min_piece, pool_concurrency());
    if (k == 1) {
        body(piece_at(rows, k, 0));
        return;
    }
    // Pieces [begin, end) one after another, none started once the run's owner gave up.
    const auto run_range = [&](Count begin, Count end) {
        const CancelCheck cancelled;
        for (Count i = begin; i != end; ++i) {
            cancelled();
            body(piece_at(rows, k, i));
        }
    };
    tbb::task_arena* arena = shared_arena();
    if (arena == nullptr) {  // the pool could not start
        run_range(0, k);
        return;
    }
    // The pieces run under the caller's cancellation flag: a run whose owner gave up starts no
    // further piece, and its pieces stop at their check points.
    const CancelFlag* cancel = current_cancel_flag();
    arena->execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<Count>(0, k, 1),
            [&](const tbb::blocked_range<Count>& r) {
                const CancelScope scope(cancel);
                run_range(r.begin(), r.end());
            },
            tbb::simple_partitioner());
    });
}

}  // namespace tarvex
