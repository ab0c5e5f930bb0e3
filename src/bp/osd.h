// Ordered-statistics post-processing of the BP-OSD decoder: from the posteriors of a BP run to a
// correction.
//
// The hard decision sets the qubits with a negative posterior, except those whose column of the
// check matrix is zero (they change no check). One that reproduces the syndrome and is light
// enough (weight <= 4·|s| + 8) is taken as it is. Otherwise the qubits are ordered from least to
// most reliable, the parity equations are solved over GF(2) with the columns in that order and
// the hard decision on the free columns (OSD-0), the lighter of that and a valid hard decision is
// kept, and with osd_order W > 0 a combination sweep flips subsets of up to min(W, 8) of the
// min(F, max(2W, 6)) least reliable qubits among the F columns that are neither pivots of OSD-0
// nor columns of zeros, keeping any strictly lighter correction that reproduces the syndrome.
// (Flipping a pivot column and solving again gives the OSD-0 solution back: the solve is linear
// and the free columns keep their preferred values. A column of zeros, a qubit that no check
// lists or that each check lists an even number of times, leaves the syndrome alone, so its flip
// only adds weight; it is never a pivot, so it keeps the hard decision's 0 throughout and no
// correction sets it.)
// Only bit 0 of a syndrome byte counts here.
#pragma once

#include <cstdint>
#include <span>

#include "bp/bp_osd.h"
#include "core/types.h"

namespace tarvex {

/// How the combination sweep finds each subset's candidate.
enum class OsdSweep : std::uint8_t {
    /// From the system reduced once by OSD-0: a subset's solution is the OSD-0 solution plus the
    /// reduced columns of its qubits (the elimination does not depend on the right-hand side).
    kReduced,
    /// A full GF(2) solve per subset (osd_combination_sweep): the reference kReduced equals.
    kLiteral,
};

/// The combination sweep of order W over `free_columns` columns that are neither pivots of OSD-0
/// nor columns of zeros: subsets of 1 .. max_size of the first `candidates` of them in column
/// order, with candidates = min(free_columns, max(2W, 6)) and max_size = min(W, 8). Cost
/// estimates that do not know the rank pass n_qubits, an upper bound.
struct OsdSweepPlan {
    Count candidates = 0;
    Count max_size = 0;
};
OsdSweepPlan osd_sweep_plan(Count free_columns, Count osd_order);

/// Reliability key of a posterior: |p| · 1e6 rounded half away from zero, saturated to the signed
/// 64-bit range; NaN gives 0.
std::int64_t reliability_key(double posterior);

/// Whether `correction` reproduces bit 0 of each syndrome byte: for every check in order, the
/// parity of the correction over the check's list (repeats counted each time); stops at the first
/// check that differs.
bool osd_reproduces(const BPOSDDecoder& decoder, std::span<const Byte> correction, std::span<const Byte> syndrome);

/// Writes the correction of `posterior` (n_qubits values) and `syndrome` (n_checks bytes) into
/// `out` (n_qubits bytes; its entry content does not matter). The workspace must have been
/// prepared for the decoder (bp_workspace_reset). Wrong lengths are an InternalError.
void osd_decode(const BPOSDDecoder& decoder, std::span<const double> posterior, std::span<const Byte> syndrome,
                BpWorkspace& workspace, std::span<Byte> out, OsdSweep sweep = OsdSweep::kReduced);

/// The literal sweep of all subsets of size k of the candidate positions from `next` on, in
/// lexicographic order of positions (`candidates` holds qubits, workspace.sweep_subset the
/// positions chosen so far): each subset's syndrome (the syndrome with the chosen qubits' checks
/// flipped) is solved in
/// `column_order` with `preferred` on the free columns, the chosen qubits are flipped back, and a
/// solution strictly lighter than `best` that reproduces `syndrome` replaces `out` and `best`.
/// Returns whether any subset improved `out`.
bool osd_combination_sweep(const BPOSDDecoder& decoder, std::span<const Byte> syndrome,
                           std::span<const std::size_t> column_order, std::span<const Byte> preferred,
                           std::span<const std::size_t> candidates, Count k, Count next, BpWorkspace& workspace,
                           std::span<Byte> out, std::uint32_t& best);

}  // namespace tarvex
