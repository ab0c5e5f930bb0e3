// The space-time decode: detector events from the differences of the buffered rounds, matched
// with minimum total weight over nearest-defect searches on each check lattice (on as many of
// its layers as rounds are buffered, the time boundary after the newest), each pair (or a
// defect and a boundary) joined by a shortest path whose data edges flip qubits and whose
// measurement edges mark measurement errors; accepted when it reproduces the last round once
// the last round's measurement errors are accounted for, else replaced by a union-find decode
// of the last round alone.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/distance_heap.h"
#include "core/types.h"
#include "matching/least_matching.h"
#include "matching/mwpm.h"
#include "multiround/lattice_layers.h"
#include "multiround/space_time_decoder.h"

namespace tarvex {

/// The work area of one decode, grown to the largest lattice it has seen and reused; between
/// decodes every per-node mark is back at its initial value.
struct SpaceTimeScratch {
    /// One defect found by a search: the other defect, the step at which the search settled its
    /// node (its path is walked back from there through the search's steps) and the distance.
    struct Record {
        Index other;
        Index step;
        double distance;
    };
    /// A step of a search kept with the decode (when the lattice's store did not take its order):
    /// the entry its node was reached by and the step of the node that entry comes from.
    struct KeptStep {
        std::uint32_t entry;
        std::uint32_t parent;  ///< kFromSource for a node reached from the source
    };
    static constexpr std::uint32_t kFromSource = 0xFFFFFFFFu;
    /// A slot of the table that keeps one edge per pair of matching vertices.
    struct PairSlot {
        std::uint64_t pair = 0;
        Stamp stamp = 0;  ///< the slot is in use in the current pass when equal to pair_stamp
        Index edge = 0;   ///< the kept edge of the pair
    };

    // ---- Per node of the lattice being decoded (at their initial values between searches).
    /// dist(v) − 1e-12, the bound a relaxation must get below: +inf while v is unreached, −inf
    /// once it is settled (so no relaxation reaches it again). Only ever compared, so holding the
    /// bound instead of the distance saves a subtraction per relaxation and the visited mark.
    std::vector<double> bound;
    std::vector<Count> via;              ///< adjacency entry it was reached by (meaningful once reached)
    std::vector<std::uint32_t> step_at;  ///< the running search's step of it (meaningful once settled)
    std::vector<Index> defect_of;        ///< kNoLatticeNode; the defect index at a defect's node
    std::vector<Index> touched;          ///< nodes whose bound the current search set
    /// Distances are never negative (edge weights are 0 or more), so they go in as their bits.
    BitsDistanceHeap heap;
    /// Bits by step, all 0 between searches, and the defect at each marked step (see read_search).
    std::vector<std::uint64_t> step_bits;
    std::vector<Index> defect_at_step;
    /// The steps of the running search: the distance, entry and node of each.
    std::vector<double> step_distances;
    std::vector<std::uint32_t> step_entries;
    std::vector<Index> step_nodes;

    // ---- Per lattice.
    std::vector<Index> defects;       ///< defect nodes, ascending (round-major)
    std::vector<double> boundary;     ///< per defect, the nearer boundary's distance
    std::vector<Byte> time_nearer;    ///< per defect, the time boundary strictly nearer
    std::vector<Count> record_begin;  ///< defect i's records: [record_begin[i], record_begin[i+1])
    std::vector<Record> records;
    /// Per defect, the order its search read or stored, or, when the store did not take it,
    /// kept_from[i]: where its steps begin in kept_steps (else kStored).
    std::vector<SettleOrders::Known> search_order;
    std::vector<Count> kept_from;
    std::vector<KeptStep> kept_steps;
    std::vector<MatchingEdge> edges;
    std::vector<PairSlot> pair_slots;
    Stamp pair_stamp = 0;
    std::vector<Index> nearest_boundary;  ///< defects by their boundary distance (the first few)
    /// Per defect, in matcher weights: its boundary distance, and how far its search met every
    /// other defect (kNoPath: every one it can reach); what the proof of least weight reads.
    std::vector<std::int64_t> boundary_weight;
    std::vector<std::int64_t> reach;
    /// The matching over every pair of events, its proof and the pairs the proof added.
    LeastMatching matching;

    // ---- Per decode.
    std::vector<Byte> meas_flips;  ///< per check, last-round measurement errors found
    /// The boundary trees of fewer rounds than a lattice spans when the lattice keeps none.
    LayerTreesArea trees;
};

/// Decodes the buffered rounds into `correction` (n_qubits bytes, every byte written) with the
/// caller's work area. Never fails; sets last_decode_used_fallback and counts fallbacks.
void space_time_decode_into(const SpaceTimeDecoder& decoder, SpaceTimeScratch& scratch, std::span<Byte> correction);
/// The same with the calling thread's work area (a fresh one when it is in use).
void space_time_decode_into(const SpaceTimeDecoder& decoder, std::span<Byte> correction);
/// The same into a new list of n_qubits bytes.
std::vector<Byte> space_time_decode(const SpaceTimeDecoder& decoder);

/// The detector events the decode of the buffered rounds matches, over every check: bit 0 of
/// each round XOR the round before it (the oldest round as it is). Allocates nothing.
Count space_time_event_count(const SpaceTimeDecoder& decoder);

namespace detail {
/// The weight of the matchings the decode of the buffered rounds solves, summed over the check
/// lattices, in matcher weights (steps of 1/65536 of a path's length): the pairs it matches at
/// the weight of their paths or of their two boundary paths, and the events it joins to the
/// boundary vertex at their boundary's. 0 without rounds.
std::int64_t space_time_matching_weight(const SpaceTimeDecoder& decoder);
}  // namespace detail

}  // namespace tarvex
