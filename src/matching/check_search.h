// The shortest-path searches of the sparse decode over the check graph, every step at its cost
// rule (edge_cost), with per-check lists that each thread keeps from one decode to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/work_area.h"
#include "matching/matching_counters.h"
#include "matching/sparse_blossom.h"

namespace tarvex {

/// The distance of a check no search reached; sums that do not fit in 32 bits are held there.
inline constexpr std::uint32_t kUnreached = std::numeric_limits<std::uint32_t>::max();
/// No check (a predecessor list's entry where none was recorded).
inline constexpr std::uint64_t kNoCheck = std::numeric_limits<std::uint64_t>::max();
/// A check without a defect, in the per-check defect index of a large decode.
inline constexpr std::int32_t kNoDefect = -1;

/// a + b, held at kUnreached when it does not fit.
inline std::uint32_t add_capped(std::uint32_t a, std::uint32_t b) {
    std::uint32_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kUnreached : out;
}

/// The per-check lists of the searches, kept by each thread from one decode to the next. Between
/// searches every entry is in its reset state (kUnreached, kNoCheck, kNoQubit), so a decode only
/// grows them to its check count.
struct SearchTables {
    struct Item {
        std::uint32_t distance;
        std::uint64_t check;
    };
    std::vector<std::uint32_t> distance;
    std::vector<std::uint64_t> predecessor;
    std::vector<Index> step_qubit;
    std::vector<std::uint64_t> touched;
    /// A binary heap: the least distance on top, and among equal distances the larger check.
    std::vector<Item> heap;

    void grow(std::size_t n_checks);
};

/// Shortest paths over the check graph with the cost rule. Among queue entries of equal
/// distance the larger check is taken first. Each search resets only the checks the one before
/// it touched, and the last search's are reset when the object goes.
class CheckSearch {
  public:
    CheckSearch(const SparseBlossomDecoder& d, SearchTables& t) : d_(d), t_(t) { t_.grow(d.n_checks); }
    CheckSearch(const CheckSearch&) = delete;
    CheckSearch& operator=(const CheckSearch&) = delete;
    ~CheckSearch() { reset(); }

    /// Runs from `source` until every check in `targets` (sorted, unique) has been taken out of
    /// the queue, or the queue is empty. With record_paths the predecessor and step qubit of
    /// every improvement are kept.
    void run(std::uint64_t source, std::span<const std::uint64_t> targets, bool record_paths);

    /// Runs from `source` until k checks with a defect (defect_at[check] != kNoDefect, the source
    /// not counted) have been taken out of the queue, or the queue is empty, appending (defect,
    /// distance) for each in the order taken. Returns the distance of the k-th, kUnreached when
    /// the search found fewer.
    std::uint32_t run_nearest(std::uint64_t source, std::span<const std::int32_t> defect_at, std::size_t k,
                              std::vector<std::pair<std::uint32_t, std::uint32_t>>& found);

    /// Runs from `source`, handing every check with a defect that leaves the queue at a distance
    /// below `limit` to visit(defect, distance), until the queue holds none below it.
    template <class Visit>
    void run_within(std::uint64_t source, std::span<const std::int32_t> defect_at, std::uint64_t limit, Visit&& visit) {
        run_until(source, [&](std::uint64_t check, std::uint32_t distance) {
            if (distance >= limit) return true;
            if (check != source && defect_at[check] != kNoDefect) {
                visit(static_cast<std::uint32_t>(defect_at[check]), distance);
            }
            return false;
        });
    }

    std::uint32_t distance(std::uint64_t check) const { return t_.distance[check]; }
    std::uint64_t predecessor(std::uint64_t check) const { return t_.predecessor[check]; }
    Index step_qubit(std::uint64_t check) const { return t_.step_qubit[check]; }

  private:
    /// The search of run without paths, handing every check it takes out of the queue (once, at
    /// its least distance) to stop(check, distance) before expanding it; ends when stop says so
    /// or the queue runs empty.
    template <class Stop>
    void run_until(std::uint64_t source, Stop&& stop) {
        reset();
        MatchingCounters& count = matching_counters();
        ++count.searches;
        set(source, 0, kNoCheck, kNoQubit, false);
        push({0, source});
        while (!t_.heap.empty()) {
            const SearchTables::Item item = pop();
            if (item.distance > t_.distance[item.check]) continue;
            if (stop(item.check, item.distance)) break;
            expand(item, false, count);
        }
    }

    void expand(const SearchTables::Item& item, bool record_paths, MatchingCounters& count);
    void push(SearchTables::Item item);
    SearchTables::Item pop();
    void set(std::uint64_t check, std::uint32_t distance, std::uint64_t from, Index qubit, bool record_paths);
    void reset() noexcept;

    const SparseBlossomDecoder& d_;
    SearchTables& t_;
};

struct SearchTablesTag;

/// A search made at its first use, in the calling thread's tables, or in tables of its own when
/// the thread's are in use or gone.
class LazyCheckSearch {
  public:
    explicit LazyCheckSearch(const SparseBlossomDecoder& d) : d_(d) {}
    CheckSearch& operator*() {
        if (!owned_) owned_.emplace(d_);
        return owned_->search;
    }
    CheckSearch* operator->() { return &**this; }

  private:
    struct Owned {
        std::optional<ThreadWorkArea<SearchTables, SearchTablesTag>::Lease> lease;
        std::optional<SearchTables> own;
        CheckSearch search;

        explicit Owned(const SparseBlossomDecoder& d)
            : lease(ThreadWorkArea<SearchTables, SearchTablesTag>::try_acquire()),
              search(d, lease ? **lease : own.emplace()) {}
    };
    const SparseBlossomDecoder& d_;
    std::optional<Owned> owned_;
};

}  // namespace tarvex
