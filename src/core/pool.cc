#include "core/pool.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

tbb::task_arena& shared_arena() {
    static std::once_flag once;
    static std::unique_ptr<tbb::task_arena> arena;
    std::call_once(once, [] { arena = std::make_unique<tbb::task_arena>(static_cast<int>(pool_concurrency())); });
    return *arena;
}

}  // namespace

std::size_t pool_concurrency() {
    static const std::size_t n = [] {
        const char* text = std::getenv("TARVEX_NUM_THREADS");
        std::size_t setting = parse_thread_setting(text);
        if (setting) return setting;
        std::size_t hw = std::thread::hardware_concurrency();
        hw = hw ? hw : std::size_t{1};
        if (text != nullptr && *text != '\0') {
            // Set but unusable: say so once instead of silently using the default.
            std::fprintf(stderr,
                         "tarvex_decoder_v3: ignoring TARVEX_NUM_THREADS='%s': expected a whole number of threads from "
                         "1 to 4096; using %zu (the number of logical processors)\n",
                         text, hw);
        }
        return hw;
    }();
    return n;
}

std::vector<Piece> plan_pieces(Count rows, Count min_piece, std::size_t concurrency) {
    std::vector<Piece> out;
    if (rows == 0) return out;
    Count min_len = std::max<Count>(min_piece, 1);
    const Count threads = static_cast<Count>(std::max<std::size_t>(concurrency, 1));
    Count by_length = rows / min_len;  // largest count whose pieces all reach min_len
    // Up to 16 pieces per thread so a thread slowed by other load holds up little of the batch,
    // but no fewer than about 32 rows a piece beyond one piece per thread (each piece grows a
    // work area of its own).
    Count wanted = std::max(threads, std::min(threads * 16, rows / 32));
    Count k = std::max<Count>(1, std::min(by_length, wanted));
    out.reserve(static_cast<std::size_t>(k));
    // Piece i is [i*rows/k, (i+1)*rows/k): lengths differ by at most one and are >= rows/k >= min_len.
    Count base = rows / k, extra = rows % k, begin = 0;
    for (Count i = 0; i < k; ++i) {
        Count len = base + (i < extra ? 1 : 0);
        out.push_back({begin, begin + len});
        begin += len;
    }
    return out;
}

void run_pieces(Count rows, Count min_piece, const std::function<void(Piece)>& body) {
    if (rows == 0) return;
    std::vector<Piece> pieces = plan_pieces(rows, min_piece, pool_concurrency());
    if (pieces.size() == 1) {
        body(pieces.front());
        return;
    }
    shared_arena().execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, pieces.size(), 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) body(pieces[i]);
            },
            tbb::simple_partitioner());
    });
}

}  // namespace tarvex
