#include "core/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/cancellation.h"
#include "core/errors.h"

namespace tarvex {
namespace {

// Pieces must tile [0, rows) in order with no piece shorter than the minimum.
void expect_valid_plan(const std::vector<Piece>& pieces, Count rows, Count min_piece) {
    Count next = 0;
    for (const Piece& p : pieces) {
        EXPECT_EQ(p.begin, next);
        EXPECT_GT(p.end, p.begin);
        if (pieces.size() > 1) {
            EXPECT_GE(p.end - p.begin, min_piece);
        }
        next = p.end;
    }
    EXPECT_EQ(next, rows);
}

TEST(PlanPieces, NeverShorterThanMinimum) {
    struct Case {
        Count rows, min_piece;
        std::size_t threads;
        std::size_t expected_pieces;  // 0: only check validity
    };
    const Case cases[] = {
        {0, 1, 8, 0},        {1, 1, 8, 1},     {31, 8, 8, 3},    {32, 8, 8, 4},         {127, 64, 8, 1},
        {128, 64, 8, 2},     {399, 400, 8, 1}, {799, 400, 8, 1}, {800, 400, 8, 2},      {1000, 1, 1, 16},
        {100000, 1, 8, 128}, {5, 1, 64, 5},    {17, 8, 2, 2},    {1u << 20, 64, 3, 48}, {100, 1, 8, 8},
    };
    for (const Case& c : cases) {
        auto pieces = plan_pieces(c.rows, c.min_piece, c.threads);
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " min " << c.min_piece);
        expect_valid_plan(pieces, c.rows, c.min_piece);
        if (c.expected_pieces) {
            EXPECT_EQ(pieces.size(), c.expected_pieces);
        }
        if (c.rows == 0) {
            EXPECT_TRUE(pieces.empty());
        }
    }
}

TEST(RunPieces, UnsplitRunStaysOnCallingThread) {
    std::thread::id seen;
    int calls = 0;
    run_pieces(127, 64, [&](Piece p) {
        seen = std::this_thread::get_id();
        ++calls;
        EXPECT_EQ(p, (Piece{0, 127}));
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(RunPieces, CoversEveryRowOnceAndHonoursMinimum) {
    const Count rows = 10007, min_piece = 8;
    std::vector<std::atomic<int>> hits(rows);
    std::mutex m;
    std::vector<Piece> seen;
    run_pieces(rows, min_piece, [&](Piece p) {
        for (Count i = p.begin; i < p.end; ++i) hits[i].fetch_add(1);
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(p);
    });
    for (Count i = 0; i < rows; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    std::sort(seen.begin(), seen.end(), [](Piece a, Piece b) { return a.begin < b.begin; });
    expect_valid_plan(seen, rows, min_piece);
}

TEST(RunPieces, ExceptionOfAPieceReachesCaller) {
    EXPECT_THROW(run_pieces(1000, 1,
                            [](Piece p) {
                                if (p.begin == 0) throw InternalError("boom");
                            }),
                 InternalError);
    EXPECT_THROW(run_pieces(3, 8, [](Piece) { throw std::runtime_error("single"); }), std::runtime_error);
}

// The pieces of a run stop at the check points of the decode that handed them over: every piece
// runs under the caller's flag, on whichever thread it runs (and under none afterwards, or when
// the caller has none), and a run cancelled while its pieces go on starts no further piece and
// throws to its caller. Which threads take pieces is the load's choice: nothing here needs more
// than the calling thread. So that the flag is seen across threads wherever the pool can have
// them, the first piece on the calling thread waits (for a bounded while, never a failure) until
// a piece has started on another thread.
TEST(RunPieces, PiecesRunUnderTheCallersCancellationFlag) {
    const std::size_t threads = pool_concurrency();
    const Count rows = 64 * static_cast<Count>(threads);
    const std::size_t pieces = plan_pieces(rows, 1, threads).size();
    ASSERT_GT(pieces, 1u);  // a split run, on the pool
    const std::thread::id caller = std::this_thread::get_id();
    CancelFlag flag;
    std::mutex m;
    std::condition_variable started_elsewhere;
    std::size_t ran = 0, elsewhere = 0, foreign = 0;
    bool waited = false;
    {
        const CancelScope scope(flag);
        run_pieces(rows, 1, [&](Piece) {
            std::unique_lock<std::mutex> lock(m);
            ++ran;
            if (current_cancel_flag() != &flag) ++foreign;
            if (std::this_thread::get_id() != caller) {
                ++elsewhere;
                started_elsewhere.notify_all();
            } else if (threads > 1 && !waited) {
                waited = true;
                started_elsewhere.wait_for(lock, std::chrono::seconds(10), [&] { return elsewhere > 0; });
            }
        });
    }
    EXPECT_EQ(ran, pieces);
    EXPECT_EQ(foreign, 0u) << elsewhere << " of " << pieces << " pieces ran on other threads";

    // Cancelled by its first piece: a piece starts only after a check point, so each thread of
    // the pool (the caller among them) starts at most one.
    std::atomic<std::size_t> started{0};
    {
        const CancelScope scope(flag);
        EXPECT_THROW(run_pieces(rows, 1,
                                [&](Piece) {
                                    started.fetch_add(1);
                                    flag.raise();
                                    cancellation_point();
                                }),
                     DecodeCancelled);
    }
    EXPECT_GE(started.load(), 1u);
    EXPECT_LE(started.load(), threads);
    EXPECT_LT(started.load(), pieces);

    // Without a flag of the caller's, no piece runs under one (nor under the flag of before).
    std::atomic<std::size_t> flagged{0};
    run_pieces(rows, 1, [&](Piece) {
        if (current_cancel_flag() != nullptr) flagged.fetch_add(1);
    });
    EXPECT_EQ(flagged.load(), 0u);
}

}  // namespace
}  // namespace tarvex
