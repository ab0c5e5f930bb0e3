#include "server/decode_admission.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "benchmark/benchmark_suite.h"
#include "core/pool.h"
#include "core/text_format.h"
#include "server/tools.h"

namespace tarvex::server {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

/// The reservations under way, under one lock.
struct Reservations {
    std::mutex mutex;
    std::uint64_t bytes = 0;
};

Reservations& reservations() {
    static Reservations* r = new Reservations();  // never destroyed: tickets may end at exit
    return *r;
}

std::uint64_t whole_mib(double bytes) { return static_cast<std::uint64_t>(std::ceil(bytes / kMiB)); }

std::uint64_t machine_memory_limit() {
    static const std::uint64_t limit = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
        const std::uint64_t gib = std::uint64_t{1} << 30;
        if (pages <= 0 || page <= 0) return gib;
        return std::min(gib, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4);
    }();
    return limit;
}

std::atomic<std::uint64_t> test_limit{0};

}  // namespace

std::uint64_t decode_memory_limit() {
    const std::uint64_t set = test_limit.load(std::memory_order_relaxed);
    return set != 0 ? set : machine_memory_limit();
}

void set_decode_memory_limit_for_test(std::uint64_t bytes) { test_limit.store(bytes, std::memory_order_relaxed); }

void MemoryTicket::release() noexcept {
    if (bytes_ == 0) return;
    Reservations& r = reservations();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.bytes -= bytes_;
    bytes_ = 0;
}

MemoryTicket reserve_decode_memory(double bytes) {
    const std::uint64_t limit = decode_memory_limit();
    const std::uint64_t want = std::max<std::uint64_t>(
        1, bytes >= static_cast<double>(limit) ? limit : static_cast<std::uint64_t>(std::ceil(bytes)));
    Reservations& r = reservations();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.bytes + want > limit) {
        throw ServerBusy(format_message("Server is busy; the decodes under way hold {} MB of the {} MB they may",
                                        whole_mib(static_cast<double>(r.bytes)), limit / kMiB));
    }
    r.bytes += want;
    return MemoryTicket(want);
}

std::uint64_t reserved_decode_memory() {
    Reservations& r = reservations();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.bytes;
}

AfterDecode after_decode(double decode_bytes) {
    return decode_bytes > static_cast<double>(decode_memory_limit()) / 64 ? AfterDecode::kEndThread
                                                                          : AfterDecode::kKeepThread;
}

CodeSize code_size(const CheckList& checks, std::optional<Count> n_qubits, Count defects) {
    CodeSize size;
    size.n_checks = checks.size();
    size.n_qubits = n_qubits ? *n_qubits : implied_n_qubits(checks);
    size.entries = checks.ids.size();
    size.defects = defects;
    // Pairs of checks per qubit: deg · (deg − 1) / 2 over the qubits the builders keep, counted
    // in a table by qubit when that is not much larger than the indices, else on them sorted.
    const auto pairs = [](Count degree) { return degree * (degree - (degree != 0 ? 1 : 0)) / 2; };
    if (size.n_qubits <= 4 * size.entries + 64) {
        std::vector<std::uint32_t> degree(static_cast<std::size_t>(size.n_qubits), 0);
        for (const Index q : checks.ids)
            if (q < size.n_qubits) ++degree[q];
        for (const std::uint32_t d : degree) size.check_pairs += pairs(d);
    } else {
        std::vector<Index> ids;
        ids.reserve(checks.ids.size());
        for (const Index q : checks.ids)
            if (q < size.n_qubits) ids.push_back(q);
        std::sort(ids.begin(), ids.end());
        for (std::size_t i = 0; i < ids.size();) {
            std::size_t j = i;
            while (j < ids.size() && ids[j] == ids[i]) ++j;
            size.check_pairs += pairs(j - i);
            i = j;
        }
    }
    return size;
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
    const CodeSize size = code_size(checks, n_qubits, lit_bytes(syndrome));
    if (family.reads_bp_options) {
        if (Status cap = check_osd_order(tool, size, parameters.osd_order, family); !cap) return Error{cap.error()};
    }
    const DecodeCost cost = family.cost(size, parameters);
    if (Status cap = check_decode_memory(tool, cost.build_bytes + cost.decode_bytes); !cap) return Error{cap.error()};
    return cost;
}

Result<double> batch_decode_bytes(std::string_view tool, const DecoderFamily& family, const CheckList& checks,
                                  std::optional<Count> n_qubits, const FamilyParameters& parameters,
                                  std::span<const Byte> flat, Count batch) {
    CodeSize size = code_size(checks, n_qubits, 0);
    if (family.reads_bp_options) {
        if (Status cap = check_osd_order(tool, size, parameters.osd_order, family); !cap) return Error{cap.error()};
    }
    // The rows' defect counts, each count estimated once.
    std::vector<Count> defects(static_cast<std::size_t>(batch));
    const Count n_checks = checks.size();
    for (Count r = 0; r < batch; ++r) defects[r] = lit_bytes(flat.subspan(r * n_checks, n_checks));
    std::sort(defects.begin(), defects.end());
    DecodeCost row, first;
    double seconds = 0;
    for (std::size_t i = 0; i < defects.size();) {
        std::size_t j = i;
        while (j < defects.size() && defects[j] == defects[i]) ++j;
        size.defects = defects[i];
        row = family.cost(size, parameters);
        if (i == 0) first = row;
        seconds += static_cast<double>(j - i) * row.seconds;
        i = j;
    }
    // The last row estimated has the most defects: the largest decode.
    const double at_once =
        family.batch_in_order ? 1.0 : static_cast<double>(std::min<Count>(batch, pool_concurrency()));
    const double bytes = std::max(first.build_bytes, row.build_bytes) + at_once * row.decode_bytes +
                         static_cast<double>(batch) * static_cast<double>(size.n_qubits);
    if (Status cap = check_decode_memory(tool, bytes); !cap) return Error{cap.error()};
    if (Status cap = check_decode_work(tool, seconds, family); !cap) return Error{cap.error()};
    return bytes;
}

Result<double> benchmark_bytes(std::string_view tool, const DecoderFamily& family, const CheckList& checks,
                               std::optional<Count> n_qubits, Count n_samples, double phys_error) {
    CodeSize size = code_size(checks, n_qubits, 0);
    // The suite's error rate; a check of w qubits is lit with probability (1 − (1 − 2p)^w) / 2.
    const double p = std::isfinite(phys_error) ? std::clamp(phys_error, 0.0, 1.0) : 0.01;
    double expected = 0;
    for (std::size_t c = 0; c < checks.size(); ++c) {
        double w = 0;
        for (const Index q : checks[c]) w += q < size.n_qubits ? 1 : 0;
        expected += (1 - std::pow(1 - 2 * p, w)) / 2;
    }
    size.defects = static_cast<Count>(std::ceil(expected));
    FamilyParameters parameters;
    parameters.error_rate = p > 0 ? p : 0.01;
    const DecodeCost cost = family.cost(size, parameters);
    const double samples = static_cast<double>(n_samples);
    const double bytes = cost.build_bytes + cost.decode_bytes + samples * (static_cast<double>(size.n_checks) + 8);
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
