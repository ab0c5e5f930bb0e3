// The BP-OSD decoder: belief propagation on the Tanner graph of check_to_qubits (checks on one
// side, qubits on the other) followed by ordered-statistics post-processing.
//
// This unit holds the decoder value with its builder, the reusable BpWorkspace, and the decode
// drivers (single shots with the calling thread's workspace, a time budget, BP posteriors alone,
// batches, the stage-decoder operations). The message schedules are in bp_iterations, the
// post-processing in osd.
//
// Slots. Every occurrence of a qubit id in a check is one edge of the Tanner graph with two
// slots: the check-side slot i = start(c) + l (position l in check c's list) and the qubit-side
// slot j = start(q) + k (the k-th entry of qubit q's list). The cross maps make both lookups a
// constant-time index: j = start(q) + c2q_pos[i] and i = start(c) + q2c_pos[j].
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/gf2.h"
#include "core/types.h"

namespace tarvex {

/// The message schedule of a BP run.
enum class BpMethod : std::uint8_t {
    kMinSum = 0,  ///< flooding min-sum
    kExact = 1,   ///< flooding sum-product through phi
    kRelay = 2,   ///< serial (layered) sum-product over the checks
};

/// Smallest and largest stored error rate; the prior is taken from the rate clamped again.
inline constexpr double kMinErrorRate = 1e-10;
inline constexpr double kMaxErrorRate = 0.9999999999;

/// The decoder value: built once, then read by any number of threads at once.
struct BPOSDDecoder {
    /// The checks exactly as passed (order and repeats kept). Its flat `ids` are the check-side
    /// slots (c2q_flat) and its `offsets` the running starts of each check's run (c2q_offsets).
    CheckList check_to_qubits;
    /// One list per qubit: a check index per occurrence of the qubit, ascending (a check that
    /// lists the qubit twice gives two consecutive entries). Its `ids` are the qubit-side slots
    /// (q2c_flat) and its `offsets` the qubits' runs (q2c_offsets).
    CheckList qubit_to_checks;
    /// Per check-side slot: the position, within its qubit's list, of the entry for this occurrence.
    std::vector<Index> c2q_pos;
    /// Per qubit-side slot: the position, within its check's list, of the occurrence it stands for.
    std::vector<Index> q2c_pos;
    Count n_qubits = 0;
    Count n_checks = 0;
    /// Always within [kMinErrorRate, kMaxErrorRate] once stored.
    double error_rate = 0.1;
    /// The longest list on either side (repeats counted): the size of a node's scratch.
    Count max_degree = 0;
    /// Per qubit: 1 when its column of the check matrix over GF(2) is all zeros (no check lists
    /// it, or each lists it an even number of times), else 0. Such a qubit changes no check, so
    /// setting it only adds weight: no correction sets it (the hard decision leaves it clear,
    /// OSD-0 never makes it a pivot and the combination sweep never takes it).
    std::vector<Byte> zero_column;
    /// Order W of the combination sweep (0: none).
    Count osd_order = 0;
    BpMethod bp_method = BpMethod::kExact;

    /// Number of edges E: the length of both slot arrays.
    Count n_edges() const { return check_to_qubits.ids.size(); }
};

/// Builds the decoder; takes the checks over. Messages, in the order they are checked:
/// "check_to_qubits must be non-empty", "All checks must be non-empty", "qubit index u32::MAX
/// is reserved" and "qubit index {} >= n_qubits {} (largest allowed index is {})" (the largest
/// id of all checks). A non-finite error rate is stored as 0.1, any other is clamped.
Result<BPOSDDecoder> bposd_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits, double error_rate,
                                       BpMethod bp_method, Count osd_order);

/// The bp_method argument of the Python constructor: "min_sum", "exact", "relay" (compared byte
/// for byte), or none for exact. Any other text gives the message
/// `bp_method must be "exact" or "min_sum", got "<text>"` with the text escaped.
Result<BpMethod> parse_bp_method(std::optional<std::string_view> text);

/// The text in double quotes with \" \\ \n \r \t \0 and \u{XX} for other control characters.
std::string quoted_escaped(std::string_view text);

/// ln((1 - p) / p) of the error rate clamped again to [kMinErrorRate, kMaxErrorRate]; the same
/// for every qubit.
double prior_llr(const BPOSDDecoder& decoder);

/// The reusable work area of one BP-OSD decode, owned by one thread at a time. It serves any
/// decoder: each decode prepares it for the decoder in hand, and its arrays only grow.
struct BpWorkspace {
    // Belief propagation (bp_iterations).
    /// Per check-side slot: the message from the slot's check to its qubit.
    std::vector<double> msg_c2q;
    /// Per qubit-side slot: the message from the slot's qubit to its check.
    std::vector<double> msg_q2c;
    /// Per qubit: the posterior LLR (negative: taken as flipped).
    std::vector<double> posterior;
    /// max_degree entries: the messages of the node in hand.
    std::vector<double> scratch;
    /// max_degree entries: a second value per position of the node in hand (phi of an incoming
    /// magnitude, or a relay input).
    std::vector<double> node_values;

    // Ordered-statistics post-processing (osd).
    /// Per qubit: 1 where the posterior is below 0 and the column is not zero.
    std::vector<Byte> hard_decision;
    /// Per qubit: its reliability key; column_order sorts by it.
    std::vector<std::int64_t> reliability_key;
    /// The qubits from least to most reliable.
    std::vector<std::size_t> column_order;
    /// The combination sweep's candidates: the least reliable qubits whose columns are neither
    /// pivots of OSD-0 nor columns of zeros, least reliable first.
    std::vector<std::size_t> sweep_candidates;
    /// The candidate positions chosen so far in the combination sweep.
    std::vector<std::size_t> sweep_subset;
    /// Per check: the syndrome of a sweep candidate (literal sweep).
    std::vector<Byte> sweep_syndrome;
    /// Per qubit: the correction of a sweep candidate.
    std::vector<Byte> sweep_candidate;
    Gf2Workspace gf2_workspace;
    /// Reduced sweep, bit-packed by qubit: per candidate the change that flipping it makes to
    /// the OSD-0 solution (the flip included), and the running XOR of the subset so far per
    /// depth (depth 0: the OSD-0 solution).
    std::vector<std::uint64_t> sweep_columns;
    std::vector<std::uint64_t> sweep_partial;
    /// Per row of the reduced system: the position of its pivot.
    std::vector<std::size_t> pivot_position;
};

/// Prepares the workspace's capacity for the decoder: each array shorter than the decoder needs
/// is lengthened with zeros to exactly that length; longer arrays keep their length and entries.
/// column_order only gets room for n_qubits entries.
void bp_workspace_reset(BpWorkspace& workspace, const BPOSDDecoder& decoder);

/// Starts a BP run: exactly E zero messages each way, exactly n_qubits posteriors equal to the
/// prior, exactly max_degree zero scratch entries.
void bp_init_messages(const BPOSDDecoder& decoder, BpWorkspace& workspace, double prior);

// ---------------------------------------------------------------------------------------
// Drivers. None fails with a message; any number may run at once on one decoder.

/// Iteration cap of the standard decode.
inline constexpr Count kBpOsdIterations = 50;

/// The standard decode of one syndrome (n_checks bytes) into `correction` (n_qubits bytes):
/// workspace preparation, at most kBpOsdIterations iterations (stopping after the first whose
/// largest posterior change is below 1e-6), then ordered-statistics post-processing.
void bposd_standard_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, BpWorkspace& workspace,
                           std::span<Byte> correction);

/// n_qubits bytes: zeros for a syndrome whose length is not n_checks, else the standard decode
/// with the calling thread's workspace.
std::vector<Byte> bposd_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndrome);

/// The standard decode with the calling thread's workspace into `correction`; zeros when either
/// length is wrong (the stage decoder's decode_into).
void bposd_decode_into(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> correction);

/// The standard decode, except that before each iteration the time since the iterations began is
/// taken and they stop once max_latency_ms <= the elapsed milliseconds (NaN never stops them);
/// the post-processing always runs. Zeros into `output` when either length is wrong.
void bposd_decode_with_budget(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, double max_latency_ms,
                              std::span<Byte> output, BpWorkspace& workspace);
/// bposd_decode_with_budget with the calling thread's workspace into a new list; a syndrome of
/// the wrong length gives zeros.
std::vector<Byte> bposd_decode_timed(const BPOSDDecoder& decoder, std::span<const Byte> syndrome,
                                     double max_latency_ms);
/// bposd_decode_timed into `output` (n_qubits bytes).
void bposd_decode_timed_into(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, double max_latency_ms,
                             std::span<Byte> output);

/// The posteriors after run_bp with `max_iterations` as its cap, on the calling thread's
/// workspace. A syndrome of another length than n_checks is an InternalError.
std::vector<double> bposd_bp_posteriors(const BPOSDDecoder& decoder, std::span<const Byte> syndrome,
                                        Count max_iterations);
/// bposd_bp_posteriors into `posteriors` (n_qubits entries; another length is an InternalError).
void bposd_bp_posteriors_into(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, Count max_iterations,
                              std::span<double> posteriors);

/// num_shots rows (row layout) decoded in order on the calling thread with one fresh workspace.
/// Syndromes shorter than num_shots × n_checks bytes are an InternalError.
std::vector<Byte> bposd_batch_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndromes, Count num_shots);

/// num_shots rows decoded on the shared pool with pieces of at least one row, each piece with a
/// fresh workspace. Same precondition as bposd_batch_decode.
std::vector<Byte> bposd_parallel_batch_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndromes,
                                              Count num_shots);
/// The same into the caller's batch × n_qubits bytes.
void bposd_parallel_batch_decode_into(const BPOSDDecoder& decoder, std::span<const Byte> syndromes, Count num_shots,
                                      std::span<Byte> corrections);

/// The flat strided batch on the calling thread with its workspace: shot i is the n_checks bytes
/// at i × stride, its correction the n_qubits bytes at i × n_qubits. A shot that reaches past
/// the syndromes (stride < n_checks) is an InternalError when it is reached.
void bposd_flat_batch_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndromes, Count num_shots,
                             Count stride, std::span<Byte> corrections);

/// The BP-OSD decoder in the shared decoder interface: a row decode is the standard decode. As
/// a stage, a wrong syndrome or buffer length gives zeros.
template <>
struct DecoderTraits<BPOSDDecoder> {
    using WorkArea = BpWorkspace;
    static constexpr StageLengths stage_lengths = StageLengths::kZeroFill;
    static Count n_checks(const BPOSDDecoder& d) { return d.n_checks; }
    static Count n_qubits(const BPOSDDecoder& d) { return d.n_qubits; }
    static void decode(const BPOSDDecoder& d, std::span<const Byte> syndrome, BpWorkspace& w,
                       std::span<Byte> correction) {
        bposd_standard_decode(d, syndrome, w, correction);
    }
};

/// The decoder as a stage of the two-stage decoder (the runtime decoder's operations of
/// core/stage_decoder.h): bposd_decode, and bposd_decode_into.
std::vector<Byte> bposd_stage_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndrome);
void bposd_stage_decode_into(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> output);

}  // namespace tarvex
