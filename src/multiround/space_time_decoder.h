// The space-time engine's decoder state: for each check type a three-dimensional lattice (every
// check once per round, data-error edges inside a round, measurement-error edges between
// consecutive rounds, a space boundary and a time boundary), a bounded history of raw rounds
// and a union-find decoding graph of the whole code as fallback. The decode over it is in
// space_time_decode.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/atomic_counter.h"
#include "core/check_annotations.h"
#include "core/check_list.h"
#include "core/errors.h"
#include "core/types.h"
#include "multiround/lower_layers.h"
#include "multiround/round_ring.h"
#include "multiround/settle_orders.h"
#include "multiround/shortest_path_tree.h"
#include "union_find/decoding_graph.h"

namespace tarvex {

/// One entry of a node's adjacency list; every edge stands in the lists of both its ends with
/// the same weight and label.
struct SpaceTimeEdge {
    Index target;
    EdgeLabel label;
    double weight;
};

/// The lattice of one check type. Lattice check c in round t is node t·n_lattice_checks + c;
/// the space boundary and the time boundary follow.
struct CheckLattice {
    /// The checks of this type in their order in check_to_qubits.
    CheckList checks;
    /// Adjacency in compressed form: node v's entries are [offsets[v], offsets[v+1]) of the three
    /// parallel lists below, in the order the construction pushed them (which settles the
    /// searches' ties). A search reads targets and weights; labels only along the paths it keeps.
    std::vector<Count> offsets;
    std::vector<Index> targets;
    std::vector<double> weights;
    std::vector<EdgeLabel> labels;
    /// Per adjacency entry, the node whose list holds it (where a path through it comes from).
    std::vector<Index> sources;
    Count n_lattice_checks = 0;
    /// The layers it spans.
    Count n_rounds = 0;
    Index space_boundary = 0;
    Index time_boundary = 0;
    /// Some qubit lies in exactly one check of the lattice, so space_boundary has edges.
    bool has_space_boundary = false;
    /// For each lattice check, its index in check_to_qubits.
    std::vector<Index> global_check;
    /// The weights are whole matcher steps of the lattice's unit: the rates' weights divided by
    /// 2^unit_shift (matching_unit_shift of the node count and the heaviest weight).
    int unit_shift = 0;
    /// The unit of a graph of fewer layers follows its own node count, so a decode of R rounds
    /// weighs its edges as a lattice of R layers would. For each unit other than the lattice's,
    /// ascending: the most rounds decoded in it, and the weights in it of every qubit's data
    /// edges (by qubit) and of every check's measurement edges (by lattice check), which a
    /// search reads by the entry's label. Counts of rounds past the last use `weights`.
    struct LayerUnit {
        Count rounds = 0;
        std::vector<double> data;
        std::vector<double> meas;
    };
    std::vector<LayerUnit> layer_units;
    /// For each lattice check, the entries of its data edges at each of its nodes (the same in
    /// every layer): they come first in the node's list, then the entry down to the layer below
    /// (from layer 1 on), then the one up.
    std::vector<Count> data_entries;
    /// Shortest paths from the two boundaries: a function of the lattice alone, so built with
    /// it rather than by every decode. The space tree is present when has_space_boundary.
    std::optional<ShortestPathTree> space_tree;
    ShortestPathTree time_tree;
    /// What the nearest-defect searches from each node have settled so far (see settle_orders.h).
    SettleOrders orders;
    /// The trees and orders of decodes of fewer rounds than the lattice spans (see lower_layers.h).
    LowerLayers lower;

    Count n_nodes() const { return offsets.size() - 1; }
    Count n_entries() const { return targets.size(); }
    /// Node v's list as records, for inspection.
    std::vector<SpaceTimeEdge> adjacency(Index node) const {
        std::vector<SpaceTimeEdge> out;
        for (Count e = offsets[node]; e < offsets[node + 1]; ++e) out.push_back({targets[e], labels[e], weights[e]});
        return out;
    }
};

/// The engine's state. Lattices, fallback and sizes never change after construction; the
/// history changes through push and reset; the two fallback records only in decodes, which
/// read the value under shared access, hence mutable atomics.
struct SpaceTimeDecoder {
    /// The lattice of check type 0 first, then that of type 1; a type without checks has none.
    std::vector<CheckLattice> lattices;
    /// Raw rounds of n_checks bytes as handed in, oldest first, at most n_rounds.
    RoundRing<Byte> history;
    /// Union-find graph of all checks: decodes the last round when matching is not faithful.
    UnionFindDecoder fallback;
    Count n_qubits = 0;
    Count n_checks = 0;
    Count n_rounds = 0;
    /// Base number of nearest defects each search keeps.
    Count k = 4;
    /// Decodes since construction that fell back to union-find; never reset.
    mutable AtomicCounter fallback_count;
    /// Whether the most recent decode fell back.
    mutable AtomicFlag last_decode_used_fallback;
};

/// The edge weight of an error rate: ln((1 − p)/p) with p clamped to [1e-9, 0.999999999],
/// held at 0 or more (a rate above 0.5 weighs 0, so that every shortest-path search settles).
double space_time_edge_weight(double p);

/// Builds the engine; the first failing check ends it with its message (see the .cc for the
/// order). Sizes the machine could never hold are std::bad_alloc.
Result<SpaceTimeDecoder> space_time_decoder_new(CheckList check_to_qubits, CheckTypes check_types,
                                                std::optional<Count> n_qubits, Count n_rounds,
                                                std::vector<double> p_data, std::vector<double> p_meas);

/// Appends a copy of `round` (dropping the oldest when n_rounds are held). Another length than
/// n_checks: "round_syndrome length {} must match n_checks {}", history unchanged.
Status space_time_push_round(SpaceTimeDecoder& decoder, std::span<const Byte> round);

/// Drops every buffered round; the fallback records keep their values.
void space_time_reset(SpaceTimeDecoder& decoder);

/// Shortest paths from `source` over the whole lattice (see lattice_layers_dijkstra).
ShortestPathTree space_time_dijkstra(const CheckLattice& lattice, Index source);

}  // namespace tarvex
