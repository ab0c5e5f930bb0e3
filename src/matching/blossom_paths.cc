#include "matching/blossom_paths.h"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/errors.h"
#include "matching/blossom_problem.h"

namespace tarvex {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

/// Toggles the qubits of the path from `source` to `target` that search_hop_path finds, in the
/// same order (from the target back), read from the hop table instead, on a graph whose edges
/// are listed in the rows of both their ends. That breadth-first search takes the nodes in the
/// order of their places in the table, so a node is first reached from its neighbour of least
/// place one hop nearer.
template <class Toggle>
void toggle_hop_path(const MatchingGraph& g, std::uint32_t source, std::uint32_t target, Toggle&& toggle) {
    const GraphRows rows = g.rows();
    toggle_hop_path(
        *g.hops, source, target, [&](std::uint32_t node) { return rows.row(node); },
        [](const GraphEntry& e) { return e.neighbour; }, [](std::uint32_t, std::uint32_t at) { return at; },
        [&](const GraphEntry& e) { toggle(e.qubit); });
}

}  // namespace

void flip_blossom_paths(const BlossomDecoder& d, const MatchingGraph& g, bool boundary_term, BlossomScratch& s,
                        std::span<Byte> correction) {
    const std::vector<std::uint32_t>& defects = s.defects;
    const std::vector<double>& b = s.b;
    const std::size_t P = defects.size();
    const auto boundary = static_cast<std::uint32_t>(d.n_checks);
    const BoundaryTree& tree = g.boundary_tree;
    // Each flip also flips the parity of the qubit's checks, so that the check of the correction
    // against every check only has to look at the checks the flips reached.
    std::vector<Byte>& parity = s.parity;
    std::vector<std::uint32_t>& reached = s.reached;
    if (parity.size() < d.n_checks) parity.resize(d.n_checks, 0);
    const GraphRows rows = blossom_search_rows(g, s);
    // A decode stopped at a check point below leaves the parities at 0, as the next one expects.
    struct ClearOnUnwind {
        std::vector<Byte>& parity;
        const std::vector<std::uint32_t>& reached;
        const int unwinding = std::uncaught_exceptions();
        ~ClearOnUnwind() {
            if (std::uncaught_exceptions() == unwinding) return;
            for (const std::uint32_t c : reached) parity[c] = 0;
        }
    } const clear_on_unwind{parity, reached};
    auto toggle = [&](Index q) {
        if (q >= d.n_qubits) return;
        correction[q] ^= 1;
        for (const Index c : d.qubit_checks[q]) {
            parity[c] ^= 1;
            reached.push_back(c);
        }
    };
    auto toggle_boundary_path = [&](std::size_t m) {
        std::uint32_t node = defects[m];
        while (node != boundary && node != kNoNode) {
            toggle(tree.qubit[node]);
            node = tree.predecessor[node];
        }
    };
    // Whether the search from l met x, at what distance, and the qubits of its path.
    auto met = [&](std::size_t l, std::size_t x, double& distance) {
        if (s.reach[l] == kSearched) {
            const FoundDefect* f = s.finds[l].find(x);
            if (f != nullptr) distance = f->distance;
            return f != nullptr;
        }
        const std::uint32_t e = g.hops->at(defects[l], defects[x]);
        if (e == HopTable::kFar || e > s.reach[l]) return false;
        distance = HopTable::hops(e);
        return true;
    };
    // The search that met x from l, run again up to x (over hop counts for a hop table's entry:
    // the table is read only on uniform graphs); or the path a search from l finds to x.
    auto search_again = [&](std::size_t l, std::size_t x) {
        cancellation_point();  // the search may cross the whole graph
        s.path.clear();
        s.search.grow(g.n_checks() + 1);
        s.search.reset();
        search_path(rows, defects[l], defects[x], g.uniform, s.search, s.path);
        s.search.reset();
        for (Index q : s.path) toggle(q);
    };
    auto toggle_path = [&](std::size_t l, std::size_t x) {
        if (s.reach[l] == kSearched && s.with_paths) {
            const DefectFinds& finds = s.finds[l];
            for (Index q : finds.path(*finds.find(x))) toggle(q);
            return;
        }
        if (s.reach[l] != kSearched && g.mirrored) {
            toggle_hop_path(g, defects[l], defects[x], toggle);
            return;
        }
        search_again(l, x);
    };
    for (const auto& [m, x] : s.joined) {
        if (x < P) {
            // The pair's path is the one the search from m recorded, else the one from x.
            double r = kInf;
            std::size_t from = m, to = x;
            bool found = met(m, x, r);
            if (!found) {
                std::swap(from, to);
                found = met(x, m, r);
            }
            const AddedPair* extra = found ? nullptr : last_added(s.matching, m, x);
            if (extra != nullptr && !extra->through_boundary) {
                search_again(m, x);
            } else if (boundary_term && std::isfinite(b[m]) && std::isfinite(b[x]) && r > b[m] + b[x]) {
                toggle_boundary_path(m);
                toggle_boundary_path(x);
            } else if (found) {
                toggle_path(from, to);
            }
        } else {
            toggle_boundary_path(m);
        }
    }
}

}  // namespace tarvex
