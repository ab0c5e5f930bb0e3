/*
 * Builds a BP-OSD decoder from a list of checks and exposes its decode entry points. Construction
 * validates the checks, then derives the qubit-to-check lists and two cross-index arrays that link
 * each edge's check-side and qubit-side positions. Every decode runs BP for kBpOsdIterations
 * iterations, optionally under a time budget, then runs OSD on the resulting posteriors in the
 * same workspace. Single-shot calls borrow the calling thread's workspace. Batch calls hand rows
 * to decode_piece or decode_rows. Single decodes with mismatched lengths return an all-zero
 * correction, while the posterior and batch calls throw InternalError.
 */
#include "bp/bp_osd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bp/bp_iterations.h"
#include "bp/osd.h"
#include "core/stage_decoder.h"
#include "core/text_format.h"
#include "core/work_area.h"

namespace tarvex {
namespace {

// Keeping p inside the bounds keeps log((1 - p) / p) finite.
double clamp_error_rate(double p) { return std::clamp(p, kMinErrorRate, kMaxErrorRate); }

/// Grows `v` with zeros to `n` entries when it is shorter; never shrinks it.
template <class T>
void grow_to(std::vector<T>& v, Count n) {
    // Never shrinking lets one workspace serve decoders of different sizes; entries past the
    // current decoder's size may hold stale values.
    if (v.size() < n) v.resize(static_cast<std::size_t>(n), T{});
}

/// Runs f(workspace) with the calling thread's BP-OSD workspace (a fresh one when it is in use).
struct BpThreadWorkspace;
template <class F>
decltype(auto) with_thread_workspace(F&& f) {
    return with_thread_area<BpWorkspace, BpThreadWorkspace>(std::forward<F>(f));
}

/// The standard decode with an optional time budget on the iterations.
void decode_with_workspace(const BPOSDDecoder& d, std::span<const Byte> syndrome, BpWorkspace& w,
                           std::span<Byte> correction, const double* max_latency_ms) {
    // OSD reads exactly the first n_qubits posteriors that BP left, and uses the same workspace.
    run_bp(d, syndrome, kBpOsdIterations, w, max_latency_ms);
    osd_decode(d, std::span<const double>(w.posterior.data(), d.n_qubits), syndrome, w, correction);
}

void require_rows(std::span<const Byte> syndromes, Count num_shots, Count n_checks) {
    // Integer division: 10 bytes of 3-byte rows hold 3 shots, so 3 passes and 4 throws; n_checks
    // of 0 skips the check instead of dividing by zero.
    if (n_checks != 0 && syndromes.size() / n_checks < num_shots) {
        throw InternalError("index out of range: " + std::to_string(num_shots) + " syndromes of " +
                            std::to_string(n_checks) + " bytes need more than the " + std::to_string(syndromes.size()) +
                            " bytes given");
    }
}

}  // namespace

std::string quoted_escaped(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

Result<BpMethod> parse_bp_method(std::optional<std::string_view> text) {
    // No method given means exact sum-product.
    if (!text.has_value()) return BpMethod::kExact;
    if (*text == "min_sum") return BpMethod::kMinSum;
    if (*text == "exact") return BpMethod::kExact;
    if (*text == "relay") return BpMethod::kRelay;
    return Error{"bp_method must be \"exact\" or \"min_sum\", got " + quoted_escaped(*text)};
}

// Rejects an empty check list or an empty check. A non-finite error rate becomes 0.1 and any other
// rate is clamped. The qubit count defaults to the largest index plus one, and an explicit count
// must exceed every index.
Result<BPOSDDecoder> bposd_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits, double error_rate,
                                       BpMethod bp_method, Count osd_order) {
    const std::size_t n_checks = check_to_qubits.size();
    if (n_checks == 0) return Error{"check_to_qubits must be non-empty"};
    for (std::size_t c = 0; c < n_checks; ++c) {
        if (check_to_qubits[c].empty()) return Error{"All checks must be non-empty"};
    }
    BPOSDDecoder d;
    d.error_rate = std::isfinite(error_rate) ? clamp_error_rate(error_rate) : 0.1;

    Index largest = 0;
    for (const Index q : check_to_qubits.ids) {
        if (q == kInvalidIndex) return Error{"qubit index u32::MAX is reserved"};
        largest = std::max(largest, q);
    }
    // Largest index 7 gives 8 qubits by default.
    d.n_qubits = n_qubits.value_or(Count{largest} + 1);
    if (largest >= d.n_qubits) {
        // The largest allowed index is n_qubits - 1, reported as 0 when n_qubits is 0 so it cannot
        // wrap.
        return Error{format_message("qubit index {} >= n_qubits {} (largest allowed index is {})", largest, d.n_qubits,
                                    d.n_qubits == 0 ? Count{0} : d.n_qubits - 1)};
    }

    // Qubit side: counts, running starts, then each occurrence in check order takes the next
    // free entry of its qubit, which makes every qubit's list ascending.
    if (d.n_qubits >= d.qubit_to_checks.offsets.max_size()) throw std::length_error("n_qubits too large to allocate");
    const std::size_t nq = static_cast<std::size_t>(d.n_qubits);
    const std::size_t edges = check_to_qubits.ids.size();
    std::vector<Count>& q_off = d.qubit_to_checks.offsets;
    q_off.assign(nq + 1, 0);
    // Counting sort: first each qubit's occurrence count goes into slot q + 1, then prefix sums
    // turn counts into starts. Checks [[0,1],[1,2]] give counts [0,1,2,1] and offsets [0,1,3,4].
    for (const Index q : check_to_qubits.ids) ++q_off[q + 1];
    for (std::size_t q = 0; q < nq; ++q) q_off[q + 1] += q_off[q];
    d.qubit_to_checks.ids.resize(edges);
    d.c2q_pos.resize(edges);
    d.q2c_pos.resize(edges);
    std::vector<Count> counter(nq, 0);
    for (std::size_t c = 0; c < n_checks; ++c) {
        const Count start = check_to_qubits.offsets[c];
        const std::span<const Index> qubits = check_to_qubits[c];
        for (std::size_t l = 0; l < qubits.size(); ++l) {
            const Index q = qubits[l];
            // k is this occurrence's rank among the qubit's entries. c2q_pos maps the check-side
            // edge to that rank, and q2c_pos maps the qubit-side entry back to position l in the
            // check. In the example, check 1 position 0 is qubit 1's second entry: c2q_pos[2] = 1,
            // q2c_pos[2] = 0, ids[2] = 1.
            const Count k = counter[q]++;
            d.c2q_pos[start + l] = static_cast<Index>(k);
            d.q2c_pos[q_off[q] + k] = static_cast<Index>(l);
            d.qubit_to_checks.ids[q_off[q] + k] = static_cast<Index>(c);
        }
    }

    Count max_degree = 0;
    // The degree is the largest over both checks and qubits; it sizes the per-node scratch
    // buffers.
    for (std::size_t c = 0; c < n_checks; ++c) max_degree = std::max<Count>(max_degree, check_to_qubits[c].size());
    for (std::size_t q = 0; q < nq; ++q) max_degree = std::max(max_degree, q_off[q + 1] - q_off[q]);
    d.max_degree = max_degree;

    // Computed while check_to_qubits is still owned here, before it is moved into the decoder.
    d.zero_column = zero_columns(check_to_qubits, d.n_qubits);

    d.check_to_qubits = std::move(check_to_qubits);
    d.n_checks = n_checks;
    d.bp_method = bp_method;
    d.osd_order = osd_order;
    return d;
}

double prior_llr(const BPOSDDecoder& decoder) {
    // Clamped again because error_rate is a plain field; p = 0.1 gives log 9, about 2.2, and p =
    // 0.5 gives 0.
    const double p = clamp_error_rate(decoder.error_rate);
    return std::log((1.0 - p) / p);
}

// Only grows buffers and reserves column_order, so it sets no values; bp_init_messages must follow
// before iterating.
void bp_workspace_reset(BpWorkspace& w, const BPOSDDecoder& d) {
    const Count edges = d.n_edges();
    grow_to(w.msg_c2q, edges);
    grow_to(w.msg_q2c, edges);
    grow_to(w.posterior, d.n_qubits);
    grow_to(w.scratch, d.max_degree);
    grow_to(w.node_values, d.max_degree);
    grow_to(w.hard_decision, d.n_qubits);
    grow_to(w.sweep_candidate, d.n_qubits);
    grow_to(w.sweep_syndrome, d.n_checks);
    w.column_order.reserve(static_cast<std::size_t>(d.n_qubits));
}

void bp_init_messages(const BPOSDDecoder& d, BpWorkspace& w, double prior) {
    const std::size_t edges = static_cast<std::size_t>(d.n_edges());
    // assign sets exact sizes, trimming any length left by grow_to: all messages 0, each posterior
    // the prior, scratch 0.
    w.msg_c2q.assign(edges, 0.0);
    w.msg_q2c.assign(edges, 0.0);
    w.posterior.assign(static_cast<std::size_t>(d.n_qubits), prior);
    w.scratch.assign(static_cast<std::size_t>(d.max_degree), 0.0);
}

void bposd_standard_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, BpWorkspace& workspace,
                           std::span<Byte> correction) {
    decode_with_workspace(decoder, syndrome, workspace, correction, nullptr);
}

std::vector<Byte> bposd_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndrome) {
    std::vector<Byte> out(static_cast<std::size_t>(decoder.n_qubits), 0);
    bposd_decode_into(decoder, syndrome, out);
    return out;
}

void bposd_decode_into(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> correction) {
    // A length mismatch is not reported; the correction comes back zero-filled, and an empty
    // correction stays empty.
    if (syndrome.size() != decoder.n_checks || correction.size() != decoder.n_qubits) {
        std::fill(correction.begin(), correction.end(), Byte{0});
        return;
    }
    with_thread_workspace([&](BpWorkspace& w) { bposd_standard_decode(decoder, syndrome, w, correction); });
}

std::vector<Byte> bposd_stage_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndrome) {
    return stage_decode(decoder, syndrome);
}

void bposd_stage_decode_into(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, std::span<Byte> output) {
    stage_decode_into(decoder, syndrome, output);
}

void bposd_decode_with_budget(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, double max_latency_ms,
                              std::span<Byte> output, BpWorkspace& workspace) {
    // The budget path uses the caller's workspace and the same zero-fill rule as the untimed call.
    if (syndrome.size() != decoder.n_checks || output.size() != decoder.n_qubits) {
        std::fill(output.begin(), output.end(), Byte{0});
        return;
    }
    decode_with_workspace(decoder, syndrome, workspace, output, &max_latency_ms);
}

void bposd_decode_timed_into(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, double max_latency_ms,
                             std::span<Byte> output) {
    with_thread_workspace(
        [&](BpWorkspace& w) { bposd_decode_with_budget(decoder, syndrome, max_latency_ms, output, w); });
}

std::vector<Byte> bposd_decode_timed(const BPOSDDecoder& decoder, std::span<const Byte> syndrome,
                                     double max_latency_ms) {
    std::vector<Byte> out(static_cast<std::size_t>(decoder.n_qubits), 0);
    bposd_decode_timed_into(decoder, syndrome, max_latency_ms, out);
    return out;
}

void bposd_bp_posteriors_into(const BPOSDDecoder& decoder, std::span<const Byte> syndrome, Count max_iterations,
                              std::span<double> posteriors) {
    // Throws on the output span's size; the syndrome length is left to run_bp.
    if (posteriors.size() != decoder.n_qubits) {
        throw InternalError("bp posteriors: " + std::to_string(posteriors.size()) + " slots for " +
                            std::to_string(decoder.n_qubits) + " qubits");
    }
    with_thread_workspace([&](BpWorkspace& w) {
        run_bp(decoder, syndrome, max_iterations, w);
        // Copies only the first n_qubits entries, since the workspace vector may be longer.
        std::copy(w.posterior.begin(), w.posterior.begin() + static_cast<std::ptrdiff_t>(decoder.n_qubits),
                  posteriors.begin());
    });
}

std::vector<double> bposd_bp_posteriors(const BPOSDDecoder& decoder, std::span<const Byte> syndrome,
                                        Count max_iterations) {
    std::vector<double> out(static_cast<std::size_t>(decoder.n_qubits));
    bposd_bp_posteriors_into(decoder, syndrome, max_iterations, out);
    return out;
}

std::vector<Byte> bposd_batch_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndromes, Count num_shots) {
    require_rows(syndromes, num_shots, decoder.n_checks);
    // checked_rows_bytes sizes the output as num_shots rows of n_qubits bytes.
    std::vector<Byte> out(static_cast<std::size_t>(checked_rows_bytes(num_shots, decoder.n_qubits)), 0);
    BpWorkspace workspace;
    // One workspace and one piece cover all shots, with syndrome rows n_checks bytes apart.
    decode_piece(decoder, syndromes, decoder.n_checks, Piece{0, num_shots}, std::span<Byte>(out), workspace);
    return out;
}

std::vector<Byte> bposd_parallel_batch_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndromes,
                                              Count num_shots) {
    std::vector<Byte> out(static_cast<std::size_t>(checked_rows_bytes(num_shots, decoder.n_qubits)), 0);
    bposd_parallel_batch_decode_into(decoder, syndromes, num_shots, out);
    return out;
}

void bposd_parallel_batch_decode_into(const BPOSDDecoder& decoder, std::span<const Byte> syndromes, Count num_shots,
                                      std::span<Byte> corrections) {
    require_rows(syndromes, num_shots, decoder.n_checks);
    decode_rows(decoder, syndromes, decoder.n_checks, num_shots, corrections, 1);
}

void bposd_flat_batch_decode(const BPOSDDecoder& decoder, std::span<const Byte> syndromes, Count num_shots,
                             Count stride, std::span<Byte> corrections) {
    with_thread_workspace([&](BpWorkspace& w) {
        // Rows are read at the caller's stride into the caller's buffer, with the thread's
        // workspace.
        decode_piece(decoder, syndromes, stride, Piece{0, num_shots}, corrections, w);
    });
}

}  // namespace tarvex
