// Belief-propagation iterations of the BP-OSD decoder and the phi function of its sum-product
// schedules.
//
// LLR convention: a positive value favours an unflipped qubit. Three schedules, chosen by the
// decoder's bp_method:
//   min-sum (flooding): qubit-to-check messages from every check-to-qubit message, then
//     check-to-qubit messages sign × smallest other magnitude, then the posteriors;
//   exact (flooding): the same with magnitude phi(sum of phi of the other magnitudes);
//   relay (serial): the checks one after another, each updating the posteriors of its qubits at
//     once, so later checks of the same iteration see them (rule in bp_iterations.cc).
// Only a syndrome byte equal to 1 counts as an unsatisfied check. A check-to-qubit message whose
// magnitude came out infinite is stored as 1e6 with its sign, and a finite magnitude above 1e100
// as 1e100; nothing else is clamped or scaled. Every qubit-to-check message and posterior is then
// the prior plus at most max_degree such messages, finite for any number of iterations: the
// min-sum messages of a run that stops converging grow geometrically (about twice per iteration
// on a code whose qubits lie in three checks), to infinity and NaN within a few thousand
// iterations if nothing held them. The bound lies far beyond any decision (the priors of the
// stored error rates lie within ±23.1) and beyond what 50 iterations reach on codes of small
// degree.
#pragma once

#include <array>
#include <cmath>
#include <span>

#include "bp/bp_osd.h"
#include "core/types.h"

namespace tarvex {

/// The largest posterior change below which a run stops.
inline constexpr double kBpConvergence = 1e-6;
/// What an infinite check-to-qubit magnitude is stored as.
inline constexpr double kBpMessageClamp = 1e6;
/// The largest finite check-to-qubit magnitude stored: larger ones saturate to it.
inline constexpr double kBpMessageSaturation = 1e100;

/// A check-to-qubit magnitude (>= 0, infinite or NaN) as stored: infinity as kBpMessageClamp,
/// finite values saturated at kBpMessageSaturation, NaN kept.
inline double stored_magnitude(double magnitude) {
    if (magnitude > kBpMessageSaturation) return std::isinf(magnitude) ? kBpMessageClamp : kBpMessageSaturation;
    return magnitude;
}

/// Keeps the largest change of an iteration; a NaN change is passed over.
inline void take_change(double& largest, double change) {
    if (change > largest) largest = change;
}

/// phi(x) = -ln(tanh(x / 2)) tabulated at x_i = i·h + 0.25, i = 0 .. 65535, h = 19.75 / 65535
/// (so x_65535 = 20), each entry computed in doubles with i·h taken first.
struct PhiTable {
    static constexpr std::size_t kSize = 65536;
    static constexpr double kStart = 0.25;
    static constexpr double kEnd = 20.0;
    static constexpr double kStep = 19.75 / 65535.0;
    std::array<double, kSize> values;
};

/// The process-wide table, built on the first call (other threads wait for the build) and never
/// changed or freed; later calls read it without locking.
const PhiTable& build_phi_table();
/// Whether the table has been built in this process (tests: min-sum never builds it).
bool phi_table_built();

/// phi(x) for x >= 0: +inf at 0; the exact formula below 0.25; 0 from 20 on (+inf included); in
/// [0.25, 20) the table, linearly interpolated: t = (x - 0.25) / h, k = trunc(t),
/// T[k] + (T[k+1] - T[k])·(t - k). NaN gives NaN.
double phi(double x);

/// One iteration of the decoder's schedule; returns the largest absolute posterior change (NaN
/// changes passed over; 0 without qubits). The syndrome holds n_checks bytes and the workspace
/// was prepared and initialised for this decoder; `prior` is prior_llr(decoder).
double bp_iteration(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, BpWorkspace& workspace, double prior);

/// A whole BP run into workspace.posterior: prepares and initialises the workspace with the
/// prior, then iterates up to max_iterations times, stopping after the first iteration whose
/// change is below 1e-6. A syndrome whose length is not n_checks is an InternalError
/// ("Syndrome length must match n_checks").
/// With `max_latency_ms`, the time since the iterations began is also taken before each one, and
/// they stop once *max_latency_ms <= the elapsed milliseconds (NaN never stops them).
void run_bp(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, Count max_iterations, BpWorkspace& workspace,
            const double* max_latency_ms = nullptr);

}  // namespace tarvex
