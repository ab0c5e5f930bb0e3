#include "bp/ambig_cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "bp/bp_iterations.h"
#include "core/gf2.h"
#include "core/text_format.h"

namespace tarvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
/// The exhaustive search varies at most this many members (2^30 patterns).
constexpr Count kMaxPatternBits = 30;

/// Whether `correction` reproduces the syndrome: for every check, the parity over its ids
/// equals the check's byte itself.
bool reproduces(const AmbiguityClusterDecoder& d, std::span<const Byte> syndrome, std::span<const Byte> correction) {
    const CheckList& checks = d.check_to_qubits;
    for (std::size_t c = 0; c < checks.size(); ++c) {
        Byte parity = 0;
        for (const Index q : checks[c]) parity ^= correction[q];
        if (parity != syndrome[c]) return false;
    }
    return true;
}

/// Min-sum BP of this decoder into scratch.posterior (at most max_bp_iterations iterations).
void min_sum(const AmbiguityClusterDecoder& d, std::span<const Byte> syndrome, AmbigScratch& s) {
    const double prior = std::log((1.0 - d.error_rate) / d.error_rate);
    const std::size_t n = static_cast<std::size_t>(d.n_qubits);
    s.msg_c2q.assign(d.check_to_qubits.ids.size(), 0.0);
    s.msg_q2c.assign(d.qubit_slots.size(), 0.0);
    s.posterior.assign(n, prior);
    const Count* q_off = d.qubit_offsets.data();
    const AmbigQubitSlot* slots = d.qubit_slots.data();
    const Count* c_off = d.check_to_qubits.offsets.data();
    const Count* to_qubit_slot = d.check_slot_to_qubit_slot.data();
    double* c2q = s.msg_c2q.data();
    double* q2c = s.msg_q2c.data();
    double* posterior = s.posterior.data();
    for (Count it = 0; it < d.max_bp_iterations; ++it) {
        double largest = 0.0;
        // Qubit to check: the total of the incoming messages plus the prior, less the slot's own.
        for (std::size_t q = 0; q < n; ++q) {
            double total = -0.0;
            for (Count j = q_off[q]; j < q_off[q + 1]; ++j) total += c2q[slots[j].check_slot];
            for (Count j = q_off[q]; j < q_off[q + 1]; ++j) {
                const double v = (total + prior) - c2q[slots[j].check_slot];
                take_change(largest, std::fabs(v - q2c[j]));
                q2c[j] = v;
            }
        }
        // Check to qubit: magnitude the smallest other |w| (the first slot wins a tie, NaN passed
        // over), sign from the other signs and the syndrome's bit 0.
        for (std::size_t c = 0; c < d.n_checks; ++c) {
            const Count start = c_off[c], end = c_off[c + 1];
            if (start == end) continue;
            double m1 = kInf, m2 = kInf;
            Count argmin = start;
            bool parity = false;
            for (Count i = start; i < end; ++i) {
                const double w = q2c[to_qubit_slot[i]];
                const double a = std::fabs(w);
                if (a < m1) {
                    m2 = m1;
                    m1 = a;
                    argmin = i;
                } else if (a < m2) {
                    m2 = a;
                }
                parity ^= w < 0;
            }
            const bool syndrome_bit = (syndrome[c] & 1u) != 0;
            const double smallest = stored_magnitude(m1), second = stored_magnitude(m2);
            for (Count i = start; i < end; ++i) {
                const double magnitude = i == argmin ? second : smallest;
                const bool negative = (q2c[to_qubit_slot[i]] < 0) ^ syndrome_bit ^ parity;
                const double v = negative ? -magnitude : magnitude;
                take_change(largest, std::fabs(v - c2q[i]));
                c2q[i] = v;
            }
        }
        // Posteriors.
        for (std::size_t q = 0; q < n; ++q) {
            double sum = -0.0;
            for (Count j = q_off[q]; j < q_off[q + 1]; ++j) sum += c2q[slots[j].check_slot];
            const double v = sum + prior;
            take_change(largest, std::fabs(v - posterior[q]));
            posterior[q] = v;
        }
        if (largest < kBpConvergence) break;
    }
}

/// Clusters: ambiguous qubits joined when they share a check, found by a depth-first traversal
/// that marks a qubit when it is pushed.
void build_clusters(const AmbiguityClusterDecoder& d, AmbigScratch& s) {
    const std::size_t n = static_cast<std::size_t>(d.n_qubits);
    const CheckList& checks = d.check_to_qubits;
    s.cluster_adj_offsets.assign(n + 1, 0);
    for (std::size_t c = 0; c < checks.size(); ++c) {
        Count ambiguous = 0;
        for (const Index q : checks[c]) ambiguous += s.ambiguous_flag[q];
        if (ambiguous <= 1) continue;
        for (const Index q : checks[c]) {
            if (s.ambiguous_flag[q]) s.cluster_adj_offsets[q + 1] += ambiguous - 1;
        }
    }
    for (std::size_t q = 0; q < n; ++q) s.cluster_adj_offsets[q + 1] += s.cluster_adj_offsets[q];
    s.cluster_adj.assign(static_cast<std::size_t>(s.cluster_adj_offsets[n]), 0);
    s.adj_cursor.assign(n, 0);
    for (std::size_t c = 0; c < checks.size(); ++c) {
        const std::span<const Index> ids = checks[c];
        for (std::size_t j = 0; j < ids.size(); ++j) {
            const Index a = ids[j];
            if (!s.ambiguous_flag[a]) continue;
            for (std::size_t k = j + 1; k < ids.size(); ++k) {
                const Index b = ids[k];
                if (!s.ambiguous_flag[b]) continue;
                s.cluster_adj[s.cluster_adj_offsets[a] + s.adj_cursor[a]++] = b;
                s.cluster_adj[s.cluster_adj_offsets[b] + s.adj_cursor[b]++] = a;
            }
        }
    }
    s.cluster_visited.assign(n, 0);
    s.cluster_members.clear();
    s.clusters.clear();
    for (const Index start : s.ambiguous) {
        if (s.cluster_visited[start]) continue;
        const Count first = s.cluster_members.size();
        s.cluster_visited[start] = 1;
        s.dfs_stack.assign(1, start);
        while (!s.dfs_stack.empty()) {
            const Index q = s.dfs_stack.back();
            s.dfs_stack.pop_back();
            s.cluster_members.push_back(q);
            for (Count i = s.cluster_adj_offsets[q]; i < s.cluster_adj_offsets[q + 1]; ++i) {
                const Index r = s.cluster_adj[i];
                if (s.cluster_visited[r]) continue;
                s.cluster_visited[r] = 1;
                s.dfs_stack.push_back(r);
            }
        }
        s.clusters.emplace_back(first, s.cluster_members.size() - first);
    }
}

/// Clusters above max_cluster_size: one GF(2) solve over all checks with the members' columns
/// first and the current correction on the free columns; the members take the solution.
void repair_by_gf2(const AmbiguityClusterDecoder& d, std::span<const Byte> syndrome, std::span<const Index> members,
                   AmbigScratch& s, std::span<Byte> correction) {
    const std::size_t n = static_cast<std::size_t>(d.n_qubits);
    s.gf2_column_order.clear();
    for (const Index q : members) s.gf2_column_order.push_back(q);
    for (std::size_t q = 0; q < n; ++q) {
        if (s.member_position[q] == kNotMember) s.gf2_column_order.push_back(q);
    }
    s.gf2_solution.assign(n, 0);
    if (!gf2_solve_in_column_order(d.check_to_qubits, d.n_qubits, syndrome, s.gf2_column_order, correction,
                                   s.gf2_workspace, s.gf2_solution)) {
        return;
    }
    for (const Index q : members) correction[q] = s.gf2_solution[q];
}

/// Clusters of at most max_cluster_size members: the lightest flip pattern (the smallest pattern
/// number among the lightest) that makes every check listing a member equal its byte.
///
/// Patterns are numbered k = 0 .. 2^min(v, 30) - 1, member b flipping when bit b of k is set,
/// so members from position 30 on are never flipped. Searching the weights in ascending order,
/// and the patterns of one weight in ascending order, finds the same pattern as a scan of every
/// k in ascending order that tests only patterns lighter than the best so far.
void repair_exhaustively(const AmbiguityClusterDecoder& d, std::span<const Byte> syndrome,
                         std::span<const Index> members, AmbigScratch& s, std::span<Byte> correction) {
    const CheckList& checks = d.check_to_qubits;
    s.touched_checks.clear();
    for (const Index q : members) {
        for (Count j = d.qubit_offsets[q]; j < d.qubit_offsets[q + 1]; ++j) {
            const Count c = d.qubit_slots[j].check;
            if (s.check_touched[c]) continue;
            s.check_touched[c] = 1;
            s.touched_checks.push_back(c);
        }
    }
    s.touched_mask.clear();
    s.touched_target.clear();
    bool satisfiable = true;
    for (const Count c : s.touched_checks) {
        s.check_touched[c] = 0;
        std::uint64_t mask = 0;
        Byte parity = 0;
        for (const Index q : checks[c]) {
            parity ^= correction[q];
            const Count b = s.member_position[q];
            if (b < kMaxPatternBits) mask ^= std::uint64_t{1} << b;
        }
        // A byte other than 0 and 1 is never matched: no pattern is valid.
        if (syndrome[c] > 1) satisfiable = false;
        s.touched_mask.push_back(mask);
        s.touched_target.push_back(static_cast<Byte>(parity ^ syndrome[c]));
    }
    if (!satisfiable) return;
    // The pattern bits must solve mask_i · k = target_i over GF(2) for every touched check; when
    // that system is inconsistent no pattern is valid, and the search would only find that out
    // after trying every one of them.
    {
        std::uint64_t basis[kMaxPatternBits] = {};
        Byte basis_target[kMaxPatternBits] = {};
        for (std::size_t i = 0; i < s.touched_mask.size(); ++i) {
            std::uint64_t mask = s.touched_mask[i];
            Byte target = s.touched_target[i];
            while (mask != 0) {
                const int top = 63 - std::countl_zero(mask);
                if (basis[top] == 0) {
                    basis[top] = mask;
                    basis_target[top] = target;
                    break;
                }
                mask ^= basis[top];
                target ^= basis_target[top];
            }
            if (mask == 0 && target != 0) return;
        }
    }

    const auto valid = [&](std::uint64_t k) {
        for (std::size_t i = 0; i < s.touched_mask.size(); ++i) {
            if (static_cast<Byte>(std::popcount(k & s.touched_mask[i]) & 1) != s.touched_target[i]) return false;
        }
        return true;
    };
    const Count bits = std::min<Count>(members.size(), kMaxPatternBits);
    const std::uint64_t limit = std::uint64_t{1} << bits;
    for (Count weight = 0; weight <= bits; ++weight) {
        // Patterns of this weight in ascending order (the next larger number with as many bits).
        std::uint64_t k = (std::uint64_t{1} << weight) - 1;
        while (k < limit) {
            if (valid(k)) {
                for (Count b = 0; b < bits; ++b) {
                    if ((k >> b) & 1u) correction[members[b]] ^= 1u;
                }
                return;
            }
            if (k == 0) break;
            const std::uint64_t low = k & (~k + 1);
            const std::uint64_t ripple = k + low;
            k = ripple | (((k ^ ripple) >> 2) / low);
        }
    }
}

}  // namespace

Result<AmbiguityClusterDecoder> ambig_cluster_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits,
                                                          double error_rate, double ambig_threshold,
                                                          Count max_cluster_size) {
    AmbiguityClusterDecoder d;
    const std::size_t n_checks = check_to_qubits.size();
    if (n_qubits.has_value()) {
        d.n_qubits = *n_qubits;
        for (std::size_t c = 0; c < n_checks; ++c) {
            for (const Index q : check_to_qubits[c]) {
                if (q >= d.n_qubits) {
                    return Error{
                        format_message("qubit index {} in check {} is out of range for n_qubits {}", q, c, d.n_qubits)};
                }
            }
        }
    } else {
        Count largest = 0;
        bool any = false;
        for (const Index q : check_to_qubits.ids) {
            largest = std::max<Count>(largest, q);
            any = true;
        }
        d.n_qubits = any ? largest + 1 : 1;
    }
    if (d.n_qubits >= d.qubit_offsets.max_size()) throw std::length_error("n_qubits too large to allocate");

    const std::size_t n = static_cast<std::size_t>(d.n_qubits);
    const std::size_t slots = check_to_qubits.ids.size();
    d.qubit_offsets.assign(n + 1, 0);
    for (const Index q : check_to_qubits.ids) ++d.qubit_offsets[static_cast<std::size_t>(q) + 1];
    for (std::size_t q = 0; q < n; ++q) d.qubit_offsets[q + 1] += d.qubit_offsets[q];
    d.qubit_slots.resize(slots);
    d.check_slot_to_qubit_slot.resize(slots);
    std::vector<Count> next(d.qubit_offsets.begin(), d.qubit_offsets.end() - 1);
    for (std::size_t c = 0; c < n_checks; ++c) {
        const Count start = check_to_qubits.offsets[c];
        const std::span<const Index> ids = check_to_qubits[c];
        for (std::size_t l = 0; l < ids.size(); ++l) {
            const Count slot = next[ids[l]]++;
            d.qubit_slots[slot] = {c, start + l};
            d.check_slot_to_qubit_slot[start + l] = slot;
        }
    }
    d.zero_column = zero_columns(check_to_qubits, d.n_qubits);
    d.check_to_qubits = std::move(check_to_qubits);
    d.n_checks = n_checks;
    d.error_rate = std::isnan(error_rate) ? error_rate : std::clamp(error_rate, kMinErrorRate, kMaxErrorRate);
    d.ambig_threshold = ambig_threshold;
    d.max_cluster_size = max_cluster_size;
    d.max_bp_iterations = 200;
    return d;
}

void ambig_cluster_decode(const AmbiguityClusterDecoder& d, std::span<const Byte> syndrome, AmbigScratch& s,
                          std::span<Byte> correction) {
    if (syndrome.size() != d.n_checks || correction.size() != d.n_qubits) {
        std::fill(correction.begin(), correction.end(), Byte{0});
        return;
    }
    const std::size_t n = static_cast<std::size_t>(d.n_qubits);
    min_sum(d, syndrome, s);

    // Ambiguous qubits (threshold > |posterior|, never for NaN) and the hard decision, which
    // leaves the qubits of zero columns clear.
    s.ambiguous_flag.assign(n, 0);
    s.ambiguous.clear();
    for (std::size_t q = 0; q < n; ++q) {
        const double p = s.posterior[q];
        if (d.ambig_threshold > std::fabs(p)) {
            s.ambiguous_flag[q] = 1;
            s.ambiguous.push_back(static_cast<Index>(q));
        }
        correction[q] = p < 0 && d.zero_column[q] == 0 ? 1 : 0;
    }
    if (reproduces(d, syndrome, correction)) return;

    build_clusters(d, s);
    s.member_position.assign(n, kNotMember);
    s.check_touched.assign(static_cast<std::size_t>(d.n_checks), 0);
    for (const auto& [first, size] : s.clusters) {
        const std::span<const Index> members(s.cluster_members.data() + first, static_cast<std::size_t>(size));
        for (std::size_t b = 0; b < members.size(); ++b) s.member_position[members[b]] = b;
        if (size > d.max_cluster_size) {
            repair_by_gf2(d, syndrome, members, s, correction);
        } else {
            repair_exhaustively(d, syndrome, members, s, correction);
        }
        for (const Index q : members) s.member_position[q] = kNotMember;
        if (reproduces(d, syndrome, correction)) return;
    }
}

void ambig_cluster_batch_decode(const AmbiguityClusterDecoder& decoder, std::span<const Byte> syndromes, Count rows,
                                std::span<Byte> corrections) {
    AmbigScratch scratch;
    decode_piece(decoder, syndromes, decoder.n_checks, Piece{0, rows}, corrections, scratch);
}

}  // namespace tarvex
