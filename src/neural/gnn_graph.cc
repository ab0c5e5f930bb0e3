#include "neural/gnn_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/work_area.h"

namespace tarvex {

namespace {

constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();

/// Per node, the number of nodes within two adjacency steps (itself included) whose syndrome
/// byte is exactly 1, into s.counts. Each search marks what it visits and unmarks only that
/// afterwards, so the cost is the size of the two-hop neighbourhoods, not n².
void local_defect_counts(const DetectorGraph& g, std::span<const Byte> syndrome, GraphSearchScratch& s) {
    const std::uint64_t n = g.n_nodes;
    s.counts.assign(n, 0);
    s.visited.assign(n, 0);
    s.touched.clear();
    for (std::uint64_t v = 0; v < n; ++v) {
        std::uint64_t count = 0;
        auto visit = [&](std::uint64_t u) {
            s.visited[u] = 1;
            s.touched.push_back(u);
            count += syndrome[u] == 1;
        };
        visit(v);
        s.frontier.clear();
        for (const AdjacencyEntry& e : g.neighbours(v)) {
            if (!s.visited[e.node]) {
                visit(e.node);
                s.frontier.push_back(e.node);
            }
        }
        for (std::uint64_t u : s.frontier) {  // depth 1: expanded; depth 2: counted only
            for (const AdjacencyEntry& e : g.neighbours(u)) {
                if (!s.visited[e.node]) visit(e.node);
            }
        }
        for (std::uint64_t u : s.touched) s.visited[u] = 0;
        s.touched.clear();
        s.counts[v] = count;
    }
}

double largest_count(const std::vector<std::uint64_t>& counts) {
    std::uint64_t m = 0;
    for (std::uint64_t c : counts) m = std::max(m, c);
    return std::fmax(static_cast<double>(m), 1.0);
}

}  // namespace

DetectorGraph detector_graph_from_checks(const CheckList& check_to_qubits, std::span<const Byte> syndrome,
                                         const std::optional<std::vector<CheckPosition>>& check_positions,
                                         const std::optional<std::vector<bool>>& check_types,
                                         const std::optional<std::vector<double>>& base_weights,
                                         std::optional<Count> n_qubits) {
    const std::uint64_t n_checks = check_to_qubits.size();
    if (n_checks > 0) {
        check_index(n_checks - 1, syndrome.size(), "detector graph syndrome");
        if (check_positions) check_index(n_checks - 1, check_positions->size(), "check_positions");
        if (check_types) check_index(n_checks - 1, check_types->size(), "check_types");
    }

    // 1. The qubit count: given, or 1 + the largest index in 32-bit arithmetic (which wraps to
    //    0 for the index 2^32 - 1), or 1 without any index.
    std::uint64_t n = 1;
    if (n_qubits) {
        n = *n_qubits;
    } else if (!check_to_qubits.ids.empty()) {
        const Index largest = *std::max_element(check_to_qubits.ids.begin(), check_to_qubits.ids.end());
        n = static_cast<Index>(largest + 1u);
    }

    // 2. Each qubit's checks in walk order: (qubit, check) pairs, stably sorted by qubit. Only
    //    qubits that some check names take memory, whatever the qubit count.
    std::vector<std::pair<Index, std::uint64_t>> occurrences;
    occurrences.reserve(check_to_qubits.ids.size());
    for (std::uint64_t c = 0; c < n_checks; ++c) {
        for (Index q : check_to_qubits[c]) {
            if (q < n) occurrences.emplace_back(q, c);
        }
    }
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // 3. Edges, qubit by qubit in ascending order, each pair of list positions i < j once.
    std::uint64_t n_edges = 0;
    for (std::size_t lo = 0, hi = 0; lo < occurrences.size(); lo = hi) {
        hi = lo;
        while (hi < occurrences.size() && occurrences[hi].first == occurrences[lo].first) ++hi;
        const std::uint64_t m = hi - lo;
        if (__builtin_add_overflow(n_edges, m * (m - 1) / 2, &n_edges)) {
            throw InternalError("detector graph edge count does not fit in 64 bits");
        }
    }
    DetectorGraph g;
    g.n_nodes = n_checks;
    g.n_edges = n_edges;
    g.edge_src.reserve(n_edges);
    g.edge_dst.reserve(n_edges);
    g.edge_qubit_id.reserve(n_edges);
    g.edge_features.reserve(n_edges * kEdgeFeatures);
    std::vector<std::uint64_t> degree(n_checks, 0);
    std::vector<char> boundary(n_checks, 0);
    auto x_of = [&](std::uint64_t c) { return (*check_positions)[c].first; };
    auto y_of = [&](std::uint64_t c) { return (*check_positions)[c].second; };
    for (std::size_t lo = 0, hi = 0; lo < occurrences.size(); lo = hi) {
        hi = lo;
        const Index q = occurrences[lo].first;
        while (hi < occurrences.size() && occurrences[hi].first == q) ++hi;
        // 4. A check that is the only check of some qubit is a boundary node.
        if (hi - lo == 1) boundary[occurrences[lo].second] = 1;
        const double base = base_weights && q < base_weights->size() ? (*base_weights)[q] : 1.0;
        for (std::size_t i = lo; i < hi; ++i) {
            for (std::size_t j = i + 1; j < hi; ++j) {
                const std::uint64_t a = occurrences[i].second, b = occurrences[j].second;
                g.edge_src.push_back(a);
                g.edge_dst.push_back(b);
                g.edge_qubit_id.push_back(q);
                double raw, same_second, same_first;
                if (check_positions) {
                    raw = std::fabs(y_of(a) - y_of(b)) + std::fabs(x_of(a) - x_of(b));
                    same_second = y_of(a) == y_of(b) ? 1.0 : 0.0;
                    same_first = x_of(a) == x_of(b) ? 1.0 : 0.0;
                } else {
                    raw = static_cast<double>(a > b ? a - b : b - a);
                    same_second = 1.0;
                    same_first = a == b ? 1.0 : 0.0;
                }
                // Feature 1 holds the raw distance until D is known (step 9).
                const double features[kEdgeFeatures] = {base, raw, same_second, same_first, 1.0, 0.0, 0.0, 0.0};
                g.edge_features.insert(g.edge_features.end(), features, features + kEdgeFeatures);
                ++degree[a];
                ++degree[b];
            }
        }
    }

    // Adjacency in edge order: (b, k) to a's list, then (a, k) to b's.
    g.adjacency_offsets.assign(n_checks + 1, 0);
    for (std::uint64_t v = 0; v < n_checks; ++v) g.adjacency_offsets[v + 1] = g.adjacency_offsets[v] + degree[v];
    g.adjacency.resize(g.adjacency_offsets[n_checks]);
    {
        std::vector<std::uint64_t> fill(g.adjacency_offsets.begin(), g.adjacency_offsets.end() - 1);
        for (std::uint64_t k = 0; k < n_edges; ++k) {
            const std::uint64_t a = g.edge_src[k], b = g.edge_dst[k];
            g.adjacency[fill[a]++] = {b, k};
            g.adjacency[fill[b]++] = {a, k};
        }
    }

    // 5. Hop distance to the nearest boundary node: one breadth-first search from all of them;
    //    a node no search reaches gets the number of checks.
    std::vector<std::uint64_t> distance(n_checks, kUnreached);
    {
        std::vector<std::uint64_t> queue;
        queue.reserve(n_checks);
        for (std::uint64_t c = 0; c < n_checks; ++c) {
            if (boundary[c]) {
                distance[c] = 0;
                queue.push_back(c);
            }
        }
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint64_t u = queue[head];
            for (const AdjacencyEntry& e : g.neighbours(u)) {
                if (distance[u] + 1 < distance[e.node]) {
                    distance[e.node] = distance[u] + 1;
                    queue.push_back(e.node);
                }
            }
        }
        for (std::uint64_t& d : distance) {
            if (d == kUnreached) d = n_checks;
        }
    }

    // 6. Defects within two hops.
    GraphSearchScratch search;
    local_defect_counts(g, syndrome, search);
    const std::vector<std::uint64_t>& local = search.counts;

    // 7. Normalisations.
    std::uint64_t largest_degree = 1;
    for (std::uint64_t d : degree) largest_degree = std::max(largest_degree, d);
    const double largest_local = largest_count(local);
    const double largest_distance = largest_count(distance);
    double big_x = 0.0, big_y = 0.0;
    if (check_positions) {
        for (const CheckPosition& p : *check_positions) {  // every entry, also beyond n_checks
            big_x = std::fmax(big_x, p.first);             // fmax skips NaN
            big_y = std::fmax(big_y, p.second);
        }
        big_x = std::fmax(big_x, 1.0);
        big_y = std::fmax(big_y, 1.0);
    } else {
        big_x = static_cast<double>(std::max<std::uint64_t>(n_checks, 1));
        big_y = 1.0;
    }

    // 8. Node features.
    g.node_width = kNodeFeatures;
    g.node_features.resize(n_checks * kNodeFeatures);
    for (std::uint64_t v = 0; v < n_checks; ++v) {
        double* f = g.node_features.data() + v * kNodeFeatures;
        if (check_positions) {
            f[0] = x_of(v) / big_x;
            f[1] = y_of(v) / big_y;
        } else {
            f[0] = static_cast<double>(v) / big_x;
            f[1] = 0.0;
        }
        f[2] = 0.0;
        f[3] = static_cast<double>(syndrome[v]);
        const bool type = !check_types || (*check_types)[v];
        f[4] = type ? 1.0 : 0.0;
        f[5] = check_types && !(*check_types)[v] ? 1.0 : 0.0;
        f[6] = boundary[v] ? 1.0 : 0.0;
        f[7] = static_cast<double>(degree[v]) / static_cast<double>(largest_degree);
        f[8] = static_cast<double>(local[v]) / largest_local;
        f[9] = static_cast<double>(distance[v]) / largest_distance;
    }

    // 9. Edge feature 1 over D, the largest raw distance (NaN skipped, at least 1).
    double big_d = 0.0;
    for (std::uint64_t k = 0; k < n_edges; ++k) big_d = std::fmax(big_d, g.edge_features[k * kEdgeFeatures + 1]);
    big_d = std::fmax(big_d, 1.0);
    for (std::uint64_t k = 0; k < n_edges; ++k) g.edge_features[k * kEdgeFeatures + 1] /= big_d;
    return g;
}

void refresh_syndrome_features(DetectorGraph& graph, std::span<const Byte> syndrome) {
    with_thread_area<GraphSearchScratch>(
        [&](GraphSearchScratch& scratch) { refresh_syndrome_features(graph, syndrome, scratch); });
}

void refresh_syndrome_features(DetectorGraph& graph, std::span<const Byte> syndrome, GraphSearchScratch& scratch) {
    if (syndrome.size() != graph.n_nodes) {
        throw InternalError("assertion failed: syndrome length " + std::to_string(syndrome.size()) + " == n_nodes " +
                            std::to_string(graph.n_nodes));
    }
    local_defect_counts(graph, syndrome, scratch);
    const double largest_local = largest_count(scratch.counts);
    for (std::uint64_t v = 0; v < graph.n_nodes; ++v) {
        double* f = graph.node_features.data() + v * graph.node_width;
        f[3] = static_cast<double>(syndrome[v]);
        f[8] = static_cast<double>(scratch.counts[v]) / largest_local;
    }
}

void enrich_node_features_v2(DetectorGraph& graph, const std::optional<std::vector<double>>& llr_priors) {
    const std::uint64_t n = graph.n_nodes;
    std::vector<double> spread_degree(n, 0.0);
    std::vector<double> spread_weight(n, 0.0);

    // Feature 11: population standard deviation of the neighbours' degrees (one value per
    // adjacency entry) over K = max(2·S / max(n, 1), 1), S the sum of all degrees.
    const double total_degree = static_cast<double>(graph.adjacency.size());
    const double k_norm = std::fmax(2.0 * total_degree / static_cast<double>(std::max<std::uint64_t>(n, 1)), 1.0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t d = graph.degree(i);
        if (d == 0) continue;
        const double dd = static_cast<double>(d);
        double sum = 0.0;
        for (const AdjacencyEntry& e : graph.neighbours(i)) sum += static_cast<double>(graph.degree(e.node));
        const double mean = sum / dd;
        double squares = 0.0;
        for (const AdjacencyEntry& e : graph.neighbours(i)) {
            const double dev = static_cast<double>(graph.degree(e.node)) - mean;
            squares += dev * dev;
        }
        const double sigma = std::sqrt(squares / dd);
        spread_degree[i] = std::fmin(std::fmax(sigma / k_norm, 0.0), 1.0);
    }

    // Feature 12: coefficient of variation of |w| over a node's edge ends, w = r · base weight,
    // r = llr_priors[source node] (1.0 when absent or too short); self-loops count twice.
    std::vector<double> abs_sum(n, 0.0), sq_sum(n, 0.0);
    std::vector<std::uint64_t> ends(n, 0);
    const std::uint64_t m = std::min(graph.edge_src.size(), graph.edge_dst.size());
    for (std::uint64_t u = 0; u < m; ++u) {
        const std::uint64_t s = graph.edge_src[u], t = graph.edge_dst[u];
        const double r = llr_priors && s < llr_priors->size() ? (*llr_priors)[s] : 1.0;
        const double w = r * graph.edge_features[u * kEdgeFeatures];
        for (std::uint64_t node : {s, t}) {
            abs_sum[node] += std::fabs(w);
            sq_sum[node] += w * w;
            ++ends[node];
        }
    }
    for (std::uint64_t j = 0; j < n; ++j) {
        if (ends[j] == 0) continue;
        const double c = static_cast<double>(ends[j]);
        const double mean = abs_sum[j] / c;
        if (mean > 1e-9)
            spread_weight[j] = std::fmin(std::sqrt(std::fmax(sq_sum[j] / c - mean * mean, 0.0)) / mean, 1.0);
    }

    const std::size_t width = graph.node_width + 3;
    std::vector<double> features(n * width);
    for (std::uint64_t v = 0; v < n; ++v) {
        const std::span<const double> old = graph.node_row(v);
        double* out = features.data() + v * width;
        std::copy(old.begin(), old.end(), out);
        out[graph.node_width] = 0.0;
        out[graph.node_width + 1] = spread_degree[v];
        out[graph.node_width + 2] = spread_weight[v];
    }
    graph.node_features = std::move(features);
    graph.node_width = width;
}

}  // namespace tarvex
