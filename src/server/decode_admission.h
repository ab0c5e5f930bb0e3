// What the tool server admits of decodes, by the estimates of the family table: a request whose
// decode could never fit is refused as too large (an invalid-argument error), one that does not
// fit beside the decodes under way now is refused as busy, and the decodes under way (overdue
// ones included, until they have stopped) never hold more than their memory limit together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "composite/decoder_family.h"
#include "core/check_list.h"
#include "core/errors.h"
#include "core/types.h"
#include "server/memory_reservation.h"
#include "server/time_budget.h"

namespace tarvex::server {

/// Unbudgeted work (a batch, a benchmark) may take at most this many times its family's budget
/// by estimate.
inline constexpr double kWorkBudgetFactor = 10;

/// The controls of a run of `tool` whose memory is held to the bytes of `ticket`: a run whose
/// allocations pass them is stopped and answered "{tool}: stopped at {} MB: more memory than its {}
/// MB reservation, …".
std::shared_ptr<RunControl> run_held_to(std::string_view tool, const MemoryTicket& ticket);

/// Keeps the controls that run_held_to makes from now on, or stops keeping them (for tests that
/// compare what runs held with what they reserved); takes those kept.
void keep_held_runs_for_test(bool keep);
std::vector<std::shared_ptr<RunControl>> take_held_runs_for_test();

/// What becomes of the budget thread of a decode whose estimate holds `decode_bytes`: the work
/// areas a decode grows stay with its thread, so a thread whose decode may grow them beyond a
/// 64th of the memory limit ends with it; the idle budget threads (at most kMaxBudgetedDecodes)
/// then keep at most a quarter of the limit between decodes, beside the reservations.
AfterDecode after_decode(double decode_bytes);

/// A code's sizes for the estimates (n_qubits as the builders take it: given, else the largest
/// index + 1; the pairs of checks that share a qubit below it, the largest qubit degree and
/// matching-graph row) and the parts of its check graph without a boundary, for telling which
/// syndromes a matching decode may hand to the GF(2) elimination. Keeps a work area of its own:
/// one thread at a time.
class CodeShape {
  public:
    CodeShape(const CheckList& checks, std::optional<Count> n_qubits);

    /// The sizes of a decode of `syndrome` (n_checks bytes): its lit bytes; the elimination when
    /// the code has a qubit in three or more checks (or twice in one) or the syndrome lights an odd
    /// number of checks of a part without a boundary; whether it lights checks of several parts.
    CodeSize for_syndrome(std::span<const Byte> syndrome);
    /// The sizes of a decode of `defects` lit checks produced by an error on the qubits (no part
    /// is lit oddly), in several parts when the code has more than one.
    CodeSize for_defects(Count defects) const;

  private:
    CodeSize size_;
    /// Some qubit lies in three or more checks, or twice in one.
    bool hyperedges_ = false;
    /// The code has more than one part.
    bool parts_ = false;
    /// Per check, its part of the check graph (the part's least check), and per part whether it
    /// has a boundary (a qubit in one check only).
    std::vector<std::uint32_t> part_;
    std::vector<std::uint8_t> open_;
    std::vector<std::uint8_t> parity_;
};

/// CodeShape(checks, n_qubits).for_defects(defects).
CodeSize code_size(const CheckList& checks, std::optional<Count> n_qubits, Count defects);
/// CodeShape(checks, n_qubits).for_syndrome(syndrome).
CodeSize code_size(const CheckList& checks, std::optional<Count> n_qubits, std::span<const Byte> syndrome);
/// Syndrome bytes with their lowest bit set.
Count lit_bytes(std::span<const Byte> bytes);

/// "{tool}: request too large (its decode needs about {} MB by estimate, more than the {} MB
/// that decodes may hold)" when `bytes` exceeds the memory limit.
Status check_decode_memory(std::string_view tool, double bytes);
/// "{tool}: request too large (about {} s of decoding by estimate, more than {} s: ten times the
/// {} s budget of {display name})" when `seconds` exceeds kWorkBudgetFactor times the budget of
/// `family` (one with a decoder of its own).
Status check_decode_work(std::string_view tool, double seconds, const DecoderFamily& family);
/// Whole seconds a run without a time budget of its own (a batch, a benchmark) of `family` (one
/// with a decoder of its own) may take before it is stopped: kWorkBudgetFactor times the family's
/// budget, the cap its estimate is admitted under.
std::uint64_t work_cap_secs(const DecoderFamily& family);
/// Sets every family's work cap (for tests of runs stopped at it); nothing brings the families' own
/// back.
void set_work_cap_for_test(std::optional<std::uint64_t> seconds);
/// "{tool}: stopped after {} s of decoding: ten times the {} s budget of {display name}", the
/// answer of a run stopped at its work cap.
std::string work_cap_message(std::string_view tool, const DecoderFamily& family);

/// "{tool}: osd_order too large for this code ({} > {})", with the largest order whose sweep
/// stays within kWorkBudgetFactor times the budget of `family`, when `osd_order` exceeds it.
Status check_osd_order(std::string_view tool, const CodeSize& size, Count osd_order, const DecoderFamily& family);

/// A decode tool's estimate after its caps: the osd_order cap of a family that reads the BP
/// options, then the memory cap on the decoder and its decode. `family` decodes for itself.
Result<DecodeCost> single_decode_cost(std::string_view tool, const DecoderFamily& family, const CheckList& checks,
                                      std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                      std::span<const Byte> syndrome);
/// How a batch's answer is held on its thread: a tree whose corrections are an array of one JSON
/// value per byte (the value a caller reads), or its response line written straight from the
/// corrections (the tool server's answer to a request with an id, ToolAnswerLine).
enum class BatchAnswerForm : std::uint8_t { kTree, kLine };
/// The bytes of a batch's answer beside its decodes: its corrections (batch × n_qubits bytes), then
/// their array in the answer's tree (16 bytes a value) or the line's text (8 bytes a value: a line
/// break, the indent and a digit, escaped as the line holds them), and what the run holds besides.
double batch_answer_bytes(Count batch, Count n_qubits, BatchAnswerForm form = BatchAnswerForm::kTree);
/// A batch's bytes to reserve after its caps: the osd_order cap, the memory of the decoder, of
/// the decodes that run at once (one per pool thread, or one for a family that decodes its rows
/// in order) and of the answer (batch_answer_bytes), and the work of every row within
/// kWorkBudgetFactor times the family's budget.
Result<double> batch_decode_bytes(std::string_view tool, const DecoderFamily& family, const CheckList& checks,
                                  std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                  std::span<const Byte> flat, Count batch,
                                  BatchAnswerForm form = BatchAnswerForm::kTree);
/// The latency benchmark's bytes to reserve after its caps: the decoder, one decode, the sampled
/// syndromes and latencies in memory and what the run holds besides, and the sampling plus every
/// timed and untimed decode of the expected defect count within kWorkBudgetFactor times the
/// measured family's budget.
Result<double> benchmark_bytes(std::string_view tool, const DecoderFamily& family, const CheckList& checks,
                               std::optional<Count> n_qubits, Count n_samples, double phys_error);

}  // namespace tarvex::server
