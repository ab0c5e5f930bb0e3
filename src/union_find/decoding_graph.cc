#include "union_find/decoding_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "core/text_format.h"

namespace tarvex {

namespace {

/// Largest edge count whose 2·E incident entries still fit 32-bit offsets.
constexpr Count kMaxEdges = 0x7FFFFFFFu;
/// Largest check count whose boundary node id still fits in 32 bits and differs from
/// 0xFFFFFFFF, the id that the decode's work area reserves for "no node".
constexpr Count kMaxChecks = 0xFFFFFFFEu;

Error hyperedge_error(Count qubit, Count listings) {
    return Error{format_message(
        "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight \u2264 2.\n"
        "Qubit {} participates in {} checks (hyperedge).\n"
        "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
        "HyperedgePolicy::BestEffortVerified.\n"
        "(Codes from generate_surface_code_checks() contain weight-4 checks)",
        qubit, listings)};
}

/// Builds the edges and incident lists once the checks are validated. `Off` is the offset
/// type of the qubit-to-check lists: 32 bits unless the checks hold more listings than that.
template <class Off>
Result<UnionFindDecoder> build_validated(const CheckList& checks, CheckList* owned, Count n_qubits, Index max_id,
                                         HyperedgePolicy policy) {
    const Count n_checks = checks.size();
    const Index boundary = static_cast<Index>(n_checks);

    // Qubit-to-check lists in compressed form over the ids actually used (0 .. max_id), so a
    // large given n_qubits costs nothing. A check listing a qubit twice appears twice.
    const std::size_t n_used = static_cast<std::size_t>(max_id) + 1;
    std::vector<Off> q_off(n_used + 1, 0);
    for (const Index id : checks.ids) ++q_off[static_cast<std::size_t>(id) + 1];
    for (std::size_t q = 0; q < n_used; ++q) q_off[q + 1] += q_off[q];
    std::vector<Index> q_checks(checks.ids.size());
    for (std::size_t c = 0; c < n_checks; ++c) {
        for (const Index id : checks[c]) q_checks[q_off[id]++] = static_cast<Index>(c);
    }
    // Filling advanced each start to the next qubit's start: shift back by one.
    for (std::size_t q = n_used; q > 0; --q) q_off[q] = q_off[q - 1];
    q_off[0] = 0;

    // Edge count first, in 64 bits, so that an oversized split is refused before allocating.
    Count n_edges = 0;
    bool too_many = false;
    bool split = false;
    for (std::size_t q = 0; q < n_used; ++q) {
        const Count k = static_cast<Count>(q_off[q + 1] - q_off[q]);
        if (k == 0) continue;
        if (k <= 2) {
            ++n_edges;
        } else if (policy == HyperedgePolicy::Reject) {
            return hyperedge_error(q, k);
        } else {
            split = true;
            if (k > 0xFFFFFFFFu) throw std::bad_alloc();
            n_edges += k * (k - 1) / 2;
        }
        if (n_edges > kMaxEdges) {
            // Under Reject a later hyperedge message still takes precedence.
            if (policy != HyperedgePolicy::Reject) throw std::bad_alloc();
            too_many = true;
        }
    }
    if (too_many) throw std::bad_alloc();

    UnionFindDecoder g;
    g.n_checks = n_checks;
    g.n_qubits = n_qubits;
    g.n_nodes = n_checks + 1;
    g.edges.reserve(static_cast<std::size_t>(n_edges));
    for (std::size_t q = 0; q < n_used; ++q) {
        const Index* list = q_checks.data() + q_off[q];
        const std::size_t k = static_cast<std::size_t>(q_off[q + 1] - q_off[q]);
        const Index qubit = static_cast<Index>(q);
        if (k == 1) {
            g.edges.push_back({list[0], boundary, qubit});
        } else if (k == 2) {
            g.edges.push_back({list[0], list[1], qubit});
        } else if (k > 2) {
            for (std::size_t i = 0; i < k; ++i) {
                for (std::size_t j = i + 1; j < k; ++j) g.edges.push_back({list[i], list[j], qubit});
            }
        }
    }
    q_checks = {};
    q_off = {};

    if (split) {
        if (owned != nullptr) {
            g.verify_checks = std::move(*owned);
        } else {
            g.verify_checks = checks;
        }
    }

    // Incident lists: counts, running sums, then edge ids in id order (a, then b), which
    // leaves every node's list ascending and lists a self-loop twice.
    const std::size_t n_nodes = static_cast<std::size_t>(g.n_nodes);
    g.node_offsets.assign(n_nodes + 1, 0);
    for (const DecodingEdge& e : g.edges) {
        ++g.node_offsets[e.a + 1];
        ++g.node_offsets[e.b + 1];
    }
    for (std::size_t v = 0; v < n_nodes; ++v) g.node_offsets[v + 1] += g.node_offsets[v];
    g.node_edges.resize(2 * g.edges.size());
    std::vector<Index> fill(g.node_offsets.begin(), g.node_offsets.end() - 1);
    for (std::size_t id = 0; id < g.edges.size(); ++id) {
        const DecodingEdge& e = g.edges[id];
        g.node_edges[fill[e.a]++] = static_cast<Index>(id);
        g.node_edges[fill[e.b]++] = static_cast<Index>(id);
    }
    return g;
}

Result<UnionFindDecoder> build_graph(const CheckList& checks, CheckList* owned, std::optional<Count> n_qubits,
                                     HyperedgePolicy policy) {
    if (checks.empty()) return Error{"check_to_qubits must be non-empty"};
    for (std::size_t c = 0; c < checks.size(); ++c) {
        if (checks.offsets[c + 1] == checks.offsets[c]) return Error{"All checks must be non-empty"};
    }
    Index max_id = 0;
    for (const Index id : checks.ids) {
        if (id == kInvalidIndex) return Error{"Invalid qubit index (u32::MAX)"};
        max_id = std::max(max_id, id);
    }
    if (n_qubits && static_cast<Count>(max_id) >= *n_qubits) {
        return Error{format_message("Qubit index {} >= n_qubits {}", max_id, *n_qubits)};
    }
    const Count nq = n_qubits ? *n_qubits : static_cast<Count>(max_id) + 1;
    if (checks.size() > kMaxChecks) throw std::bad_alloc();
    if (checks.ids.size() <= 0xFFFFFFFFu) return build_validated<Index>(checks, owned, nq, max_id, policy);
    return build_validated<Count>(checks, owned, nq, max_id, policy);
}

}  // namespace

Result<UnionFindDecoder> build_decoding_graph(const CheckList& checks, std::optional<Count> n_qubits,
                                              HyperedgePolicy policy) {
    return build_graph(checks, nullptr, n_qubits, policy);
}

Result<UnionFindDecoder> union_find_decoder_new(CheckList checks, std::optional<Count> n_qubits) {
    return build_graph(checks, &checks, n_qubits, HyperedgePolicy::Reject);
}

Result<UnionFindDecoder> union_find_decoder_with_policy(CheckList checks, std::optional<Count> n_qubits,
                                                        HyperedgePolicy policy) {
    return build_graph(checks, &checks, n_qubits, policy);
}

Result<UnionFindDecoder> union_find_decoder_weighted(CheckList checks, std::optional<Count> n_qubits,
                                                     std::span<const double> qubit_weights, HyperedgePolicy policy) {
    Result<UnionFindDecoder> built = build_graph(checks, &checks, n_qubits, policy);
    if (!built.ok()) return built;
    UnionFindDecoder g = built.take();
    Status st = set_qubit_weights(g, qubit_weights);
    if (!st.ok()) return Error{st.error()};
    return g;
}

Status set_qubit_weights(UnionFindDecoder& graph, std::span<const double> qubit_weights) {
    if (static_cast<Count>(qubit_weights.size()) != graph.n_qubits) {
        return Error{format_message("qubit_weights length {} != n_qubits {}", qubit_weights.size(), graph.n_qubits)};
    }
    for (std::size_t i = 0; i < qubit_weights.size(); ++i) {
        if (!std::isfinite(qubit_weights[i])) {
            return Error{format_message("qubit_weights[{}] is {} \u2014 weights must be finite", i, qubit_weights[i])};
        }
    }
    double wmin = std::numeric_limits<double>::infinity();
    bool any_positive = false;
    for (const DecodingEdge& e : graph.edges) {
        const double w = qubit_weights[e.qubit];
        if (w > 0.0 && w < wmin) {
            wmin = w;
            any_positive = true;
        }
    }
    if (!any_positive) return Error{"no edge carries a positive weight \u2014 cannot build a weighted growth metric"};

    std::vector<Length> lengths(graph.edges.size());
    for (std::size_t id = 0; id < graph.edges.size(); ++id) {
        const double w = qubit_weights[graph.edges[id].qubit];
        // The quotient first: doubling the heaviest finite weights would overflow to infinity
        // (and the same quotient doubled, a power of two, rounds no differently).
        const double ratio = 2.0 * (std::max(w, wmin) / wmin);
        // Anything above 4096 in double rounds to at least 4096 in float and is clamped there;
        // deciding it in double keeps the conversion in float range.
        Length length = 4096.0f;
        if (ratio <= 4096.0) length = std::max(static_cast<Length>(ratio), 2.0f);
        lengths[id] = length;
    }
    graph.growth = std::move(lengths);
    return Status::success();
}

}  // namespace tarvex
