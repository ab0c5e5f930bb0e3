/*
 * Shortest-path searches over the check graph: each seeds the source at distance 0, then
 * repeatedly pops the least-distance entry from a binary heap kept in the thread's SearchTables
 * and relaxes its neighbours through expand. Stale heap entries are skipped rather than removed.
 * Set lists each check the first time it is reached in touched, so reset restores only those and
 * the tables stay in their reset state between searches.
 */
#include "matching/check_search.h"

namespace tarvex {

namespace {

/// Lower priority: a larger distance, or the same distance and a smaller check.
struct Later {
    bool operator()(const SearchTables::Item& a, const SearchTables::Item& b) const {
        // For a={5,3} and b={5,7} this returns true, so a ranks lower and check 7 leaves the heap
        // first.
        return a.distance != b.distance ? a.distance > b.distance : a.check < b.check;
    }
};

}  // namespace

void SearchTables::grow(std::size_t n_checks) {
    // Only grows; new entries start in the reset state, so the invariant holds for them too.
    if (distance.size() >= n_checks) return;
    distance.resize(n_checks, kUnreached);
    predecessor.resize(n_checks, kNoCheck);
    step_qubit.resize(n_checks, kNoQubit);
}

void CheckSearch::run(std::uint64_t source, std::span<const std::uint64_t> targets, bool record_paths) {
    reset();
    MatchingCounters& count = matching_counters();
    ++count.searches;
    std::size_t remaining = targets.size();
    set(source, 0, kNoCheck, kNoQubit, record_paths);
    push({0, source});
    while (!t_.heap.empty() && remaining > 0) {
        const SearchTables::Item item = pop();
        // A later push gave this check a smaller distance; expanding this older entry would relax
        // its row twice.
        if (item.distance > t_.distance[item.check]) continue;
        // Needs targets sorted; stale entries were skipped above, so each target is counted once.
        if (std::binary_search(targets.begin(), targets.end(), item.check)) --remaining;
        if (remaining == 0) break;
        expand(item, record_paths, count);
    }
}

std::uint32_t CheckSearch::run_nearest(std::uint64_t source, std::span<const std::int32_t> defect_at, std::size_t k,
                                       std::vector<std::pair<std::uint32_t, std::uint32_t>>& found) {
    std::uint32_t kth = kUnreached;
    run_until(source, [&](std::uint64_t check, std::uint32_t distance) {
        if (check == source || defect_at[check] == kNoDefect) return false;
        found.push_back({static_cast<std::uint32_t>(defect_at[check]), distance});
        // Counts down per defect found; the k-th records its distance and stops the search.
        if (--k > 0) return false;
        kth = distance;
        return true;
    });
    return kth;
}

void CheckSearch::expand(const SearchTables::Item& item, bool record_paths, MatchingCounters& count) {
    const std::span<const NeighbourEntry> row = d_.neighbours(item.check);
    ++count.nodes;
    count.entries += row.size();
    for (const NeighbourEntry& e : row) {
        // A capped sum equals kUnreached, which is never less than any entry, so such a step is
        // never pushed.
        const std::uint32_t nd = add_capped(item.distance, edge_cost(e, d_.weights, d_.weight_scale));
        if (nd < t_.distance[e.check]) {
            set(e.check, nd, item.check, e.qubit, record_paths);
            push({nd, e.check});
        }
    }
}

// The queue operations of std::priority_queue, on a list that keeps its room.
void CheckSearch::push(SearchTables::Item item) {
    t_.heap.push_back(item);
    std::push_heap(t_.heap.begin(), t_.heap.end(), Later{});
}

SearchTables::Item CheckSearch::pop() {
    std::pop_heap(t_.heap.begin(), t_.heap.end(), Later{});
    const SearchTables::Item top = t_.heap.back();
    t_.heap.pop_back();
    return top;
}

void CheckSearch::set(std::uint64_t check, std::uint32_t distance, std::uint64_t from, Index qubit, bool record_paths) {
    if (t_.distance[check] == kUnreached) t_.touched.push_back(check);
    t_.distance[check] = distance;
    if (record_paths) {
        t_.predecessor[check] = from;
        t_.step_qubit[check] = qubit;
    }
}

void CheckSearch::reset() noexcept {
    for (std::uint64_t c : t_.touched) {
        t_.distance[c] = kUnreached;
        t_.predecessor[c] = kNoCheck;
        t_.step_qubit[c] = kNoQubit;
    }
    t_.touched.clear();
    t_.heap.clear();
}

}  // namespace tarvex
