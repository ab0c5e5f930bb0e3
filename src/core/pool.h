// The process-wide worker pool: one facade over oneTBB that splits a run of rows into
// contiguous pieces with a guaranteed minimum length and runs unsplit work on the
// calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/types.h"

namespace tarvex {

/// One contiguous run of rows [begin, end) decoded by one thread in ascending order.
struct Piece {
    Count begin = 0;
    Count end = 0;
    bool operator==(const Piece&) const = default;
};

/// How `rows` rows are cut for a pool of `concurrency` threads: no piece is shorter than
/// `min_piece` (a run of fewer than 2 × min_piece rows stays one piece); at least one piece
/// per thread when the minimum allows, up to 16 per thread for large runs, so idle threads
/// can take over the work of slow ones. Pure, for tests and the runner.
std::vector<Piece> plan_pieces(Count rows, Count min_piece, std::size_t concurrency);

/// Number of threads of the shared pool: the TARVEX_NUM_THREADS setting when it holds a
/// positive integer (the pool then has that many threads however few processors the process may
/// run on), otherwise the processors of the process's affinity when the pool is first asked, the
/// machine's logical processors when the system does not say. Read once.
std::size_t pool_concurrency();

/// Runs body(piece) over [0, rows). A run that is not split (one piece or fewer) runs on the
/// calling thread and never creates the pool; otherwise the pieces run on the shared pool
/// (created on first use) while the caller waits, each under the caller's cancellation flag
/// (core/cancellation.h), with a check point before each. An exception thrown by any piece
/// reaches the caller after the other pieces have stopped; so does oneTBB's std::runtime_error
/// when the pool cannot start one of its threads ("pthread_create has failed: " and the system's
/// reason), and later runs go on the threads that did start. When the pool could not start (memory
/// ran out in its start, which is never tried again), the pieces run on the calling thread one
/// after another, and a line on standard error says so once.
void run_pieces(Count rows, Count min_piece, const std::function<void(Piece)>& body);

}  // namespace tarvex
