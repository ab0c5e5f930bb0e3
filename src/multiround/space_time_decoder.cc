#include "multiround/space_time_decoder.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "core/distance_heap.h"
#include "core/matching_weight.h"
#include "core/memory.h"
#include "core/text_format.h"
#include "multiround/lattice_layers.h"

namespace tarvex {

namespace {

/// Node ids are 32-bit and kNoLatticeNode is reserved: a lattice has at most this many nodes.
constexpr Count kMaxLatticeNodes = 0xFFFFFFFEu;
/// A search keeps the adjacency entries of its steps in 32 bits: a lattice has at most this many.
constexpr Count kMaxLatticeEntries = 0xFFFFFFFFu;
/// The most memory a lattice takes for the orders of its searches (see settle_orders.h): room for
/// the whole order from every node (14 bytes a node) of a lattice of up to about 4300 nodes (the
/// toric code's checks of d = 17 over 15 rounds). The block is taken as address space; only the
/// pages the searches write cost memory: 2 bytes per node and 12 per step stored, per source
/// searched (a distance-15 surface code's checks of one type over 15 rounds, 1682 nodes, at
/// p = 1 %: about 30 MB).
constexpr Count kSettleOrderBytes = Count{256} << 20;
/// The most memory a lattice takes for the trees and orders of decodes of fewer rounds than it
/// spans, all counts of rounds together (see lower_layers.h): the trees of every count take
/// 24 bytes a node for each boundary (Σ R over R < n_rounds layers), the orders as above. The
/// toric code's checks of d = 9 over up to 18 rounds keep all of theirs; past the budget a count
/// of rounds builds its trees in each decode and keeps no orders.
constexpr Count kLowerLayerBytes = Count{256} << 20;

/// a · b + c, or std::bad_alloc when it leaves 64 bits.
Count checked_mul_add(Count a, Count b, Count c) {
    Count out = 0;
    if (__builtin_mul_overflow(a, b, &out) || __builtin_add_overflow(out, c, &out)) throw std::bad_alloc();
    return out;
}

/// 0 ≤ p < 1 (NaN fails).
bool rate_in_range(double p) { return p >= 0.0 && p < 1.0; }

/// The first entry of p_data out of range, then the first p_meas entry of the lattice's checks
/// (in lattice order) out of range.
Status check_lattice_rates(std::span<const double> p_data, std::span<const double> p_meas,
                           std::span<const Index> global_check) {
    for (std::size_t q = 0; q < p_data.size(); ++q) {
        if (!rate_in_range(p_data[q])) {
            return Error{format_message("p_data[{}] = {} must be in [0.0, 1.0)", q, p_data[q])};
        }
    }
    for (const Index g : global_check) {
        if (!rate_in_range(p_meas[g])) {
            return Error{format_message("p_meas[{}] = {} must be in [0.0, 1.0)", g, p_meas[g])};
        }
    }
    return {};
}

/// Qubit-to-lattice-check lists in compressed form over qubits below `n_used`: check positions
/// in lattice order, a check that lists a qubit twice standing twice.
struct QubitChecks {
    std::vector<Count> offsets;
    std::vector<Index> checks;
    std::span<const Index> of(std::size_t q) const {
        return {checks.data() + offsets[q], static_cast<std::size_t>(offsets[q + 1] - offsets[q])};
    }
};

QubitChecks qubit_checks(const CheckList& checks, std::size_t n_used) {
    QubitChecks out;
    out.offsets.assign(n_used + 1, 0);
    for (const Index id : checks.ids)
        if (id < n_used) ++out.offsets[id + 1];
    for (std::size_t q = 0; q < n_used; ++q) out.offsets[q + 1] += out.offsets[q];
    out.checks.resize(static_cast<std::size_t>(out.offsets[n_used]));
    std::vector<Count> cursor(out.offsets.begin(), out.offsets.end() - 1);
    for (std::size_t c = 0; c < checks.size(); ++c) {
        for (const Index id : checks[c])
            if (id < n_used) out.checks[cursor[id]++] = static_cast<Index>(c);
    }
    return out;
}

/// Calls edge(a, b, weight, label) for every lattice edge in construction order: data edges
/// qubit by qubit, then measurement edges check by check, then time-boundary edges (from the
/// newest layer) check by check. Both the degree count and the fill walk this one sequence.
template <class F>
void for_each_edge(const CheckLattice& l, const QubitChecks& qc, std::span<const double> data_weight,
                   std::span<const double> meas_weight, Count n_rounds, F&& edge) {
    const Count L = l.n_lattice_checks;
    auto node = [&](Index c, Count t) { return static_cast<Index>(t * L + c); };
    for (std::size_t q = 0; q + 1 < qc.offsets.size(); ++q) {
        const std::span<const Index> cs = qc.of(q);
        const EdgeLabel label{EdgeLabelTag::kData, static_cast<Index>(q), 0};
        const double w = data_weight[q];
        if (cs.size() == 1) {
            for (Count t = 0; t < n_rounds; ++t) edge(node(cs[0], t), l.space_boundary, w, label);
        } else {
            for (std::size_t i = 0; i < cs.size(); ++i) {
                for (std::size_t j = i + 1; j < cs.size(); ++j) {
                    for (Count t = 0; t < n_rounds; ++t) edge(node(cs[i], t), node(cs[j], t), w, label);
                }
            }
        }
    }
    for (Index c = 0; c < L; ++c) {
        for (Count t = 0; t + 1 < n_rounds; ++t) {
            edge(node(c, t), node(c, t + 1), meas_weight[c],
                 EdgeLabel{EdgeLabelTag::kMeasurement, c, static_cast<Index>(t)});
        }
    }
    // Only the newest layer meets the time boundary (a measurement error of the last round has
    // no later round to show in). The oldest layer's events are its round against an all-zero
    // start, or, once older rounds were dropped, the raw syndrome of everything before it: no
    // error ends below it, and an edge there would let defects of that layer leave in pairs as
    // "measurement errors" that the last round never sees.
    for (Index c = 0; c < L; ++c) {
        edge(node(c, n_rounds - 1), l.time_boundary, meas_weight[c],
             EdgeLabel{EdgeLabelTag::kMeasurement, c, static_cast<Index>(n_rounds - 1)});
    }
}

/// The lattice of the checks listed in `global_check`, with weights from validated rates.
CheckLattice build_lattice(const CheckList& all, std::vector<Index> global_check, Count n_qubits, Count n_rounds,
                           std::span<const double> p_data, std::span<const double> p_meas) {
    CheckLattice l;
    for (const Index g : global_check) l.checks.add(all[g]);
    l.global_check = std::move(global_check);
    l.n_lattice_checks = l.checks.size();
    l.n_rounds = n_rounds;
    const Count L = l.n_lattice_checks;

    // Qubits that some check lists and that lie below n_qubits: the others get no edge.
    Count n_used = 0;
    for (const Index id : l.checks.ids) n_used = std::max<Count>(n_used, Count{id} + 1);
    n_used = std::min(n_used, n_qubits);
    const QubitChecks qc = qubit_checks(l.checks, static_cast<std::size_t>(n_used));

    const Count n_nodes = checked_mul_add(L, n_rounds, 2);
    if (n_nodes > kMaxLatticeNodes) throw std::bad_alloc();
    l.space_boundary = static_cast<Index>(L * n_rounds);
    l.time_boundary = l.space_boundary + 1;

    // Edge count in 64 bits before anything of lattice size is allocated.
    Count per_round = 0;
    for (std::size_t q = 0; q < n_used; ++q) {
        const Count k = qc.of(q).size();
        per_round += k == 1 ? 1 : k * (k - 1) / 2;
        if (k == 1) l.has_space_boundary = true;
    }
    const Count n_edges = checked_mul_add(per_round, n_rounds, checked_mul_add(L, n_rounds - 1, L));
    const Count n_entries = checked_mul_add(n_edges, 2, 0);
    if (n_entries > kMaxLatticeEntries) throw std::bad_alloc();
    // Adjacency with its sources, offsets, the two trees (distance, predecessor, label per node)
    // and a slot per node for its search's order.
    const Count per_node = 2 * sizeof(Count) + 2 * (sizeof(double) + sizeof(Index) + sizeof(EdgeLabel));
    require_allocatable(
        checked_mul_add(n_entries, sizeof(SpaceTimeEdge) + sizeof(Index), checked_mul_add(n_nodes, per_node, 0)));

    // Weights in whole matcher steps, so that a path weighs exactly the sum of its edges in the
    // matcher's units (and a path through a third event exactly its two halves), in the unit of
    // the lattice's size and heaviest weight (the same as the matcher's but on lattices of very
    // many nodes or with every rate near one half).
    std::vector<double> data_rate_weight(static_cast<std::size_t>(n_used));
    for (std::size_t q = 0; q < n_used; ++q) data_rate_weight[q] = space_time_edge_weight(p_data[q]);
    std::vector<double> meas_rate_weight(static_cast<std::size_t>(L));
    for (std::size_t c = 0; c < L; ++c) meas_rate_weight[c] = space_time_edge_weight(p_meas[l.global_check[c]]);
    double largest = 0;
    for (const double w : data_rate_weight) largest = std::max(largest, w);
    for (const double w : meas_rate_weight) largest = std::max(largest, w);
    const auto unit_of = [&](Count rounds) {
        return matching_unit_shift(static_cast<std::size_t>(rounds * L + 2), largest);
    };
    const auto in_unit = [](std::span<const double> weights, int shift) {
        std::vector<double> out(weights.size());
        for (std::size_t i = 0; i < weights.size(); ++i) out[i] = matching_step_weight(weights[i], shift);
        return out;
    };
    l.unit_shift = unit_of(n_rounds);
    const std::vector<double> data_weight = in_unit(data_rate_weight, l.unit_shift);
    const std::vector<double> meas_weight = in_unit(meas_rate_weight, l.unit_shift);
    // The units of fewer layers. The unit grows with the node count, so each holds a run of
    // counts of rounds; the last count of a run is found by bisection.
    for (Count first = 1; first < n_rounds;) {
        const int shift = unit_of(first);
        if (shift == l.unit_shift) break;
        Count last = first;
        for (Count above = n_rounds; above - last > 1;) {
            const Count middle = last + (above - last) / 2;
            (unit_of(middle) == shift ? last : above) = middle;
        }
        l.layer_units.push_back({last, in_unit(data_rate_weight, shift), in_unit(meas_rate_weight, shift)});
        first = last + 1;
    }

    l.offsets.assign(static_cast<std::size_t>(n_nodes) + 1, 0);
    for_each_edge(l, qc, data_weight, meas_weight, n_rounds, [&](Index a, Index b, double, const EdgeLabel&) {
        ++l.offsets[a + 1];
        ++l.offsets[b + 1];
    });
    for (std::size_t v = 0; v < n_nodes; ++v) l.offsets[v + 1] += l.offsets[v];
    if (l.offsets.back() != n_entries) throw InternalError("lattice edge count differs from its adjacency");
    l.targets.resize(static_cast<std::size_t>(n_entries));
    l.weights.resize(static_cast<std::size_t>(n_entries));
    l.labels.resize(static_cast<std::size_t>(n_entries));
    std::vector<Count> cursor(l.offsets.begin(), l.offsets.end() - 1);
    for_each_edge(l, qc, data_weight, meas_weight, n_rounds, [&](Index a, Index b, double w, const EdgeLabel& label) {
        for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            const Count e = cursor[from]++;
            l.targets[e] = to;
            l.weights[e] = w;
            l.labels[e] = label;
        }
    });

    l.sources.resize(static_cast<std::size_t>(n_entries));
    for (std::size_t v = 0; v < n_nodes; ++v) {
        for (Count e = l.offsets[v]; e < l.offsets[v + 1]; ++e) l.sources[e] = static_cast<Index>(v);
    }
    // Each node's data entries, then down, then up: the entry down from layer t sits right after
    // the data entries in every layer (the graphs of fewer layers read it; see lattice_layers.h).
    l.data_entries.assign(static_cast<std::size_t>(L), 0);
    for (Index c = 0; c < L; ++c) {
        for (Count e = l.offsets[c]; e < l.offsets[c + 1]; ++e)
            l.data_entries[c] += l.labels[e].tag == EdgeLabelTag::kData;
        for (Count t = 1; t < n_rounds; ++t) {
            const Count down = l.offsets[t * L + c] + l.data_entries[c];
            if (l.targets[down] != (t - 1) * L + c || l.labels[down].tag != EdgeLabelTag::kMeasurement) {
                throw InternalError("lattice entry down is not after the data entries");
            }
        }
    }
    l.orders = SettleOrders(n_nodes, n_entries, kSettleOrderBytes);
    l.lower = LowerLayers(n_rounds, kLowerLayerBytes);

    if (l.has_space_boundary) l.space_tree = space_time_dijkstra(l, l.space_boundary);
    l.time_tree = space_time_dijkstra(l, l.time_boundary);
    return l;
}

}  // namespace

double space_time_edge_weight(double p) {
    const double clamped = std::min(std::max(p, 1e-9), 0.999999999);
    return std::max(0.0, std::log((1.0 - clamped) / clamped));
}

// Checks, in order: no check; check_types length; n_rounds 0; p_meas length; p_data length
// against n_qubits (given, else one more than the largest index, 0 without any index); then per
// check type that has checks (type 0 first) every p_data entry and the p_meas entries of that
// type's checks in range [0, 1); then the union-find fallback's own messages.
Result<SpaceTimeDecoder> space_time_decoder_new(CheckList check_to_qubits, CheckTypes check_types,
                                                std::optional<Count> n_qubits, Count n_rounds,
                                                std::vector<double> p_data, std::vector<double> p_meas) {
    const Count n_checks = check_to_qubits.size();
    if (n_checks == 0) return Error{"check_to_qubits must be non-empty"};
    if (check_types.size() != n_checks) {
        return Error{
            format_message("check_types length {} must match check_to_qubits length {}", check_types.size(), n_checks)};
    }
    if (n_rounds == 0) return Error{"n_rounds must be > 0"};
    if (p_meas.size() != n_checks) {
        return Error{format_message("p_meas length {} must match check_to_qubits length {}", p_meas.size(), n_checks)};
    }
    Count qubits = 0;
    if (n_qubits) {
        qubits = *n_qubits;
    } else {
        for (const Index id : check_to_qubits.ids) qubits = std::max<Count>(qubits, Count{id} + 1);
    }
    if (p_data.size() != qubits) {
        return Error{format_message("p_data length {} must match n_qubits {}", p_data.size(), qubits)};
    }

    std::vector<Index> of_type[2];
    for (std::size_t c = 0; c < n_checks; ++c) of_type[check_types[c] ? 1 : 0].push_back(static_cast<Index>(c));
    for (const auto& members : of_type) {
        if (members.empty()) continue;
        if (Status s = check_lattice_rates(p_data, p_meas, members); !s) return Error{s.error()};
    }

    // The fallback's messages come after every rate message; building it before the lattices
    // also refuses a code with hyperedges before anything of lattice size is allocated.
    Result<UnionFindDecoder> fallback = union_find_decoder_new(check_to_qubits, qubits);
    if (!fallback) return Error{fallback.error()};

    SpaceTimeDecoder d;
    d.n_qubits = qubits;
    d.n_checks = n_checks;
    d.n_rounds = n_rounds;
    for (auto& members : of_type) {
        if (members.empty()) continue;
        d.lattices.push_back(build_lattice(check_to_qubits, std::move(members), qubits, n_rounds, p_data, p_meas));
    }
    d.history = RoundRing<Byte>(n_rounds, n_checks);
    d.fallback = fallback.take();
    return d;
}

Status space_time_push_round(SpaceTimeDecoder& decoder, std::span<const Byte> round) {
    if (round.size() != decoder.n_checks) {
        return Error{format_message("round_syndrome length {} must match n_checks {}", round.size(), decoder.n_checks)};
    }
    decoder.history.push(round);
    return {};
}

void space_time_reset(SpaceTimeDecoder& decoder) { decoder.history.clear(false); }

ShortestPathTree space_time_dijkstra(const CheckLattice& lattice, Index source) {
    ShortestPathTree tree;
    DistanceHeap heap;
    lattice_layers_dijkstra(LatticeLayers(lattice), source, tree, heap);
    return tree;
}

}  // namespace tarvex
