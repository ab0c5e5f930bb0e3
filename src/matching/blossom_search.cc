#include "matching/blossom_search.h"

#include <utility>

#include "core/errors.h"
#include "core/work_area.h"

namespace tarvex {

// ---------------------------------------------------------------------------------------
// Workspace

void SearchWorkspace::grow(std::size_t n) {
    if (distance.size() >= n) return;
    distance.resize(n, std::numeric_limits<double>::infinity());
    predecessor.resize(n, kNoNode);
    qubit.resize(n, kNoQubit);
    visited.resize(n, 0);
}

void SearchWorkspace::reset() {
    for (std::uint32_t node : touched) {
        distance[node] = std::numeric_limits<double>::infinity();
        predecessor[node] = kNoNode;
        qubit[node] = kNoQubit;
        visited[node] = 0;
    }
    touched.clear();
    queue.clear();
    heap.clear();
}

SearchWorkspace defect_search_workspace_new(std::size_t n) {
    SearchWorkspace w;
    w.grow(n);
    w.touched.reserve(128);
    w.queue.reserve(128);
    w.heap.reserve(128);
    return w;
}

void defect_search_workspace_grow(SearchWorkspace& workspace, std::size_t n) { workspace.grow(n); }

// ---------------------------------------------------------------------------------------
// Search

namespace {

DefectCandidate record(const SearchWorkspace& w, std::uint32_t found, std::uint32_t source,
                       std::span<const std::int32_t> defect_of, double distance) {
    DefectCandidate c{static_cast<std::size_t>(defect_of[found]), distance, {}};
    std::uint32_t node = found;
    while (node != source && node != kNoNode) {
        c.path.push_back(w.qubit[node]);
        node = w.predecessor[node];
    }
    return c;
}

}  // namespace

std::vector<DefectCandidate> search_from_defect(const GraphRows& rows, std::uint32_t source,
                                                std::span<const std::int32_t> defect_of, std::size_t k, bool uniform,
                                                SearchWorkspace& w) {
    const std::size_t n = rows.n_nodes();
    check_index(source, n, "search source");
    if (w.distance.size() < n || defect_of.size() < n) throw InternalError("search workspace smaller than the graph");
    std::vector<DefectCandidate> found;
    w.distance[source] = 0.0;
    w.touched.push_back(source);
    if (uniform) {
        std::size_t head = 0;
        w.queue.push_back(source);
        while (head < w.queue.size()) {
            const std::uint32_t o = w.queue[head++];
            if (defect_of[o] >= 0 && o != source) {
                found.push_back(record(w, o, source, defect_of, w.distance[o]));
                if (found.size() >= k) break;
            }
            for (const GraphEntry& e : rows.row(o)) {
                const std::uint32_t nb = e.neighbour;
                if (w.distance[nb] == std::numeric_limits<double>::infinity()) {
                    w.distance[nb] = w.distance[o] + 1.0;
                    w.predecessor[nb] = o;
                    w.qubit[nb] = e.qubit;
                    w.touched.push_back(nb);
                    w.queue.push_back(nb);
                }
            }
        }
        return found;
    }
    w.heap.push({0.0, source});
    while (!w.heap.empty()) {
        const DistanceHeap::Item item = w.heap.pop();
        const std::uint32_t m = item.node;
        if (w.visited[m]) continue;
        w.visited[m] = 1;
        if (defect_of[m] >= 0 && m != source) {
            found.push_back(record(w, m, source, defect_of, item.distance));
            if (found.size() >= k) break;
        }
        for (const GraphEntry& e : rows.row(m)) {
            const std::uint32_t nb = e.neighbour;
            const double reach = e.weight + item.distance;
            if (w.distance[nb] - 1e-12 > reach) {
                if (w.distance[nb] == std::numeric_limits<double>::infinity()) w.touched.push_back(nb);
                w.distance[nb] = reach;
                w.predecessor[nb] = m;
                w.qubit[nb] = e.qubit;
                w.heap.push({reach, nb});
            }
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------
// Per-thread pool of workspaces

namespace {
using WorkspacePool = std::vector<SearchWorkspace>;
struct SearchPoolTag;
}  // namespace

PooledSearchWorkspace::PooledSearchWorkspace(std::size_t n_nodes) {
    if (auto pool = ThreadWorkArea<WorkspacePool, SearchPoolTag>::try_acquire()) {
        if (!(*pool)->empty()) {
            workspace_ = std::move((*pool)->back());
            (*pool)->pop_back();
        }
    }
    if (workspace_.distance.empty()) workspace_ = defect_search_workspace_new(n_nodes);
    workspace_.grow(n_nodes);
    workspace_.reset();
}

PooledSearchWorkspace::~PooledSearchWorkspace() {
    // A thread being torn down keeps no pool: the workspace is simply dropped.
    if (auto pool = ThreadWorkArea<WorkspacePool, SearchPoolTag>::try_acquire()) {
        try {
            (*pool)->push_back(std::move(workspace_));
        } catch (...) {  // out of memory while returning it: drop it
        }
    }
}

std::vector<DefectCandidate> search_from_defect_pooled(const GraphRows& rows,
                                                       std::span<const std::uint32_t> defect_nodes, std::size_t e,
                                                       std::span<const std::int32_t> defect_of, std::size_t k,
                                                       bool uniform) {
    check_index(e, defect_nodes.size(), "defect");
    PooledSearchWorkspace workspace(rows.n_nodes());
    return search_from_defect(rows, defect_nodes[e], defect_of, k, uniform, *workspace);
}

}  // namespace tarvex
