#include "server/decode_admission.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "benchmark/benchmark_suite.h"
#include "core/json.h"
#include "core/least_member_sets.h"
#include "core/pool.h"
#include "core/text_format.h"
#include "server/tools.h"

namespace tarvex::server {
namespace {

/// What a batch or a benchmark holds besides what its family's estimate and its large blocks
/// count: the handle of its decoder, the pool's tasks, its answer's members, its thread's first
/// blocks (at most 10 KB measured), with a margin.
constexpr double kRunBytes = 256 * 1024;

/// What a large block of `bytes` takes from the allocator: rounded up to whole pages.
double large_block(double bytes) { return bytes + 4096; }

/// The controls of held runs that a test keeps.
struct HeldRuns {
    std::atomic<bool> keeping{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<RunControl>> runs;
};

HeldRuns& held_runs() {
    static HeldRuns* r = new HeldRuns();  // never destroyed, as the reservations
    return *r;
}

/// A work cap set by a test; kNoTestCap when none is.
constexpr std::uint64_t kNoTestCap = ~std::uint64_t{0};
std::atomic<std::uint64_t> test_work_cap{kNoTestCap};

}  // namespace

std::shared_ptr<RunControl> run_held_to(std::string_view tool, const MemoryTicket& ticket) {
    const std::uint64_t cap = std::max<std::uint64_t>(ticket.bytes(), kMiB);
    auto control = std::make_shared<RunControl>(std::string(tool), cap, decode_memory_limit());
    if (HeldRuns& kept = held_runs(); kept.keeping.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(kept.mutex);
        kept.runs.push_back(control);
    }
    return control;
}

void keep_held_runs_for_test(bool keep) { held_runs().keeping.store(keep, std::memory_order_relaxed); }

std::vector<std::shared_ptr<RunControl>> take_held_runs_for_test() {
    HeldRuns& kept = held_runs();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return std::exchange(kept.runs, {});
}

AfterDecode after_decode(double decode_bytes) {
    return decode_bytes > static_cast<double>(decode_memory_limit()) / 64 ? AfterDecode::kEndThread
                                                                          : AfterDecode::kKeepThread;
}

CodeShape::CodeShape(const CheckList& checks, std::optional<Count> n_qubits) {
    size_.n_checks = checks.size();
    size_.n_qubits = n_qubits ? *n_qubits : implied_n_qubits(checks);
    size_.entries = checks.ids.size();
    // Per qubit below n_qubits (by its index where a table by qubit is not much larger than the
    // indices, else by its place among the distinct indices): the checks that list it, the first
    // and the last of them.
    std::vector<Index> distinct;
    const bool by_index = size_.n_qubits <= 4 * size_.entries + 64;
    if (!by_index) {
        for (const Index q : checks.ids)
            if (q < size_.n_qubits) distinct.push_back(q);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    }
    const std::size_t slots = by_index ? static_cast<std::size_t>(size_.n_qubits) : distinct.size();
    const auto slot = [&](Index q) {
        return by_index
                   ? std::size_t{q}
                   : static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), q) - distinct.begin());
    };
    // The parts: checks joined through their shared qubits, each named by its least check.
    least_member_sets_reset(part_, checks.size());
    constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::vector<std::uint32_t> degree(slots, 0), first(slots, kNone), last(slots, kNone);
    for (std::size_t c = 0; c < checks.size(); ++c) {
        for (const Index q : checks[c]) {
            if (q >= size_.n_qubits) continue;
            const std::size_t i = slot(q);
            ++degree[i];
            if (last[i] == c) hyperedges_ = true;  // twice in one check
            if (first[i] == kNone) {
                first[i] = static_cast<std::uint32_t>(c);
            } else {
                least_member_join(part_, first[i], static_cast<std::uint32_t>(c));
            }
            last[i] = static_cast<std::uint32_t>(c);
        }
    }
    for (const std::uint32_t d : degree) {
        size_.check_pairs += Count{d} * (d - (d != 0 ? 1 : 0)) / 2;
        size_.largest_qubit_degree = std::max<Count>(size_.largest_qubit_degree, d);
    }
    hyperedges_ = hyperedges_ || size_.largest_qubit_degree >= 3;
    for (std::size_t c = 0; c < checks.size(); ++c) {
        Count row = 0;
        for (const Index q : checks[c])
            if (q < size_.n_qubits) row += degree[slot(q)] - 1;
        size_.largest_row = std::max(size_.largest_row, row);
    }
    open_.assign(checks.size(), 0);
    for (std::size_t i = 0; i < slots; ++i)
        if (degree[i] == 1) open_[least_member_root(part_, first[i])] = 1;
    parts_ = least_member_settle(part_);
    parity_.assign(checks.size(), 0);
}

CodeSize CodeShape::for_defects(Count defects) const {
    CodeSize size = size_;
    size.defects = defects;
    size.exact_fallback = defects > 0 && hyperedges_;
    size.defects_apart = defects > 1 && parts_;
    return size;
}

CodeSize CodeShape::for_syndrome(std::span<const Byte> syndrome) {
    CodeSize size = for_defects(lit_bytes(syndrome));
    if (size.defects == 0) return size;
    const std::size_t n = std::min(syndrome.size(), part_.size());
    std::uint32_t seen = 0xFFFFFFFF;
    size.defects_apart = false;
    for (std::size_t c = 0; c < n; ++c) {
        if ((syndrome[c] & 1) == 0) continue;
        parity_[part_[c]] ^= 1;
        size.defects_apart = size.defects_apart || (seen != 0xFFFFFFFF && part_[c] != seen);
        seen = part_[c];
    }
    for (std::size_t c = 0; c < n; ++c) {
        if ((syndrome[c] & 1) == 0) continue;
        size.exact_fallback = size.exact_fallback || (parity_[part_[c]] != 0 && open_[part_[c]] == 0);
        parity_[part_[c]] = 0;
    }
    return size;
}

CodeSize code_size(const CheckList& checks, std::optional<Count> n_qubits, Count defects) {
    return CodeShape(checks, n_qubits).for_defects(defects);
}

CodeSize code_size(const CheckList& checks, std::optional<Count> n_qubits, std::span<const Byte> syndrome) {
    return CodeShape(checks, n_qubits).for_syndrome(syndrome);
}

Count lit_bytes(std::span<const Byte> bytes) {
    Count n = 0;
    for (const Byte b : bytes) n += b & 1;
    return n;
}

Status check_decode_memory(std::string_view tool, double bytes) {
    const std::uint64_t limit = decode_memory_limit();
    if (bytes <= static_cast<double>(limit)) return Status::success();
    return Error{format_message(
        "{}: request too large (its decode needs about {} MB by estimate, more than the {} MB that decodes may hold)",
        tool, whole_mib(bytes), limit / kMiB)};
}

Status check_decode_work(std::string_view tool, double seconds, const DecoderFamily& family) {
    const double cap = kWorkBudgetFactor * static_cast<double>(family.budget_secs);
    if (seconds <= cap) return Status::success();
    return Error{format_message(
        "{}: request too large (about {} s of decoding by estimate, more than {} s: ten times the {} s budget of {})",
        tool, static_cast<std::uint64_t>(std::ceil(seconds)), cap, family.budget_secs, family.display_name)};
}

std::uint64_t work_cap_secs(const DecoderFamily& family) {
    const std::uint64_t set = test_work_cap.load(std::memory_order_relaxed);
    return set != kNoTestCap ? set : static_cast<std::uint64_t>(kWorkBudgetFactor) * family.budget_secs;
}

void set_work_cap_for_test(std::optional<std::uint64_t> seconds) {
    test_work_cap.store(seconds.value_or(kNoTestCap), std::memory_order_relaxed);
}

std::string work_cap_message(std::string_view tool, const DecoderFamily& family) {
    return format_message("{}: stopped after {} s of decoding: ten times the {} s budget of {}", tool,
                          work_cap_secs(family), family.budget_secs, family.display_name);
}

Status check_osd_order(std::string_view tool, const CodeSize& size, Count osd_order, const DecoderFamily& family) {
    const double cap = kWorkBudgetFactor * static_cast<double>(family.budget_secs);
    if (osd_sweep_seconds(size, osd_order) <= cap) return Status::success();
    // The sweep grows with the order: the largest order within the cap, found upwards.
    Count largest = 0;
    while (largest < osd_order && osd_sweep_seconds(size, largest + 1) <= cap) ++largest;
    return Error{format_message("{}: osd_order too large for this code ({} > {})", tool, osd_order, largest)};
}

Result<DecodeCost> single_decode_cost(std::string_view tool, const DecoderFamily& family, const CheckList& checks,
                                      std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                      std::span<const Byte> syndrome) {
    const CodeSize size = code_size(checks, n_qubits, syndrome);
    if (family.reads_bp_options) {
        if (Status cap = check_osd_order(tool, size, parameters.osd_order, family); !cap) return Error{cap.error()};
    }
    const DecodeCost cost = family.cost(size, parameters);
    if (Status cap = check_decode_memory(tool, cost.build_bytes + cost.decode_bytes); !cap) return Error{cap.error()};
    return cost;
}

double batch_answer_bytes(Count batch, Count n_qubits, BatchAnswerForm form) {
    const double bytes = static_cast<double>(batch) * static_cast<double>(n_qubits);
    // Each correction in the line: "\\n", four blanks, its digit and a comma.
    constexpr double kLineBytesPerValue = 8;
    const double answer =
        form == BatchAnswerForm::kTree ? static_cast<double>(sizeof(Json)) * bytes : kLineBytesPerValue * bytes;
    return kRunBytes + large_block(bytes) + large_block(answer);
}

Result<double> batch_decode_bytes(std::string_view tool, const DecoderFamily& family, const CheckList& checks,
                                  std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                  std::span<const Byte> flat, Count batch, BatchAnswerForm form) {
    CodeShape shape(checks, n_qubits);
    const CodeSize size = shape.for_defects(0);
    if (family.reads_bp_options) {
        if (Status cap = check_osd_order(tool, size, parameters.osd_order, family); !cap) return Error{cap.error()};
    }
    // The kinds of rows (defects, whether the decode may end in the elimination, whether they lie
    // in several parts) and how many rows of each, each kind estimated once. The kinds are few
    // (at most four per defect count), whatever the rows.
    std::map<std::tuple<Count, bool, bool>, Count> kinds;
    const Count n_checks = checks.size();
    for (Count r = 0; r < batch; ++r) {
        const CodeSize row = shape.for_syndrome(flat.subspan(r * n_checks, n_checks));
        ++kinds[{row.defects, row.exact_fallback, row.defects_apart}];
    }
    double build_bytes = 0, decode_bytes = 0, seconds = 0;
    for (const auto& [kind, rows] : kinds) {
        CodeSize row = size;
        std::tie(row.defects, row.exact_fallback, row.defects_apart) = kind;
        const DecodeCost cost = family.cost(row, parameters);
        build_bytes = std::max(build_bytes, cost.build_bytes);
        decode_bytes = std::max(decode_bytes, cost.decode_bytes);
        seconds += static_cast<double>(rows) * cost.seconds;
    }
    const double at_once =
        family.batch_in_order ? 1.0 : static_cast<double>(std::min<Count>(batch, pool_concurrency()));
    const double bytes = build_bytes + at_once * decode_bytes + batch_answer_bytes(batch, size.n_qubits, form);
    if (Status cap = check_decode_memory(tool, bytes); !cap) return Error{cap.error()};
    if (Status cap = check_decode_work(tool, seconds, family); !cap) return Error{cap.error()};
    return bytes;
}

Result<double> benchmark_bytes(std::string_view tool, const DecoderFamily& family, const CheckList& checks,
                               std::optional<Count> n_qubits, Count n_samples, double phys_error) {
    const CodeShape shape(checks, n_qubits);
    CodeSize size = shape.for_defects(0);
    // The suite's error rate; a check of w qubits is lit with probability (1 − (1 − 2p)^w) / 2.
    const double p = std::isfinite(phys_error) ? std::clamp(phys_error, 0.0, 1.0) : 0.01;
    double expected = 0;
    for (std::size_t c = 0; c < checks.size(); ++c) {
        double w = 0;
        for (const Index q : checks[c]) w += q < size.n_qubits ? 1 : 0;
        expected += (1 - std::pow(1 - 2 * p, w)) / 2;
    }
    // Its syndromes come from errors on the qubits: every part is lit evenly.
    size = shape.for_defects(static_cast<Count>(std::ceil(expected)));
    FamilyParameters parameters;
    parameters.error_rate = p > 0 ? p : 0.01;
    const DecodeCost cost = family.cost(size, parameters);
    const double samples = static_cast<double>(n_samples);
    // The sampled syndromes and the latencies, each a block of its own, and the error and the
    // correction of a shot.
    const double bytes = cost.build_bytes + cost.decode_bytes + kRunBytes +
                         large_block(samples * static_cast<double>(size.n_checks)) + large_block(8 * samples) +
                         2 * static_cast<double>(size.n_qubits);
    // Each shot: its errors drawn and its syndrome computed, r timed decodes and one more for
    // its faithfulness; and 100 untimed decodes before.
    const double decodes = samples * static_cast<double>(benchmark_repetitions(size.n_checks) + 1) + 100;
    const double seconds = decodes * cost.seconds + samples * (5e-9 * static_cast<double>(size.n_qubits) +
                                                               2e-9 * static_cast<double>(size.entries));
    if (Status cap = check_decode_memory(tool, bytes); !cap) return Error{cap.error()};
    if (Status cap = check_decode_work(tool, seconds, family); !cap) return Error{cap.error()};
    return bytes;
}

}  // namespace tarvex::server
