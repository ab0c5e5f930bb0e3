#include "bp/osd.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "core/cancellation.h"
#include "core/errors.h"
#include "core/gf2.h"

namespace tarvex {
namespace {

constexpr std::size_t kNoPivot = std::numeric_limits<std::size_t>::max();
/// Largest subset size of the combination sweep.
constexpr Count kMaxSweepSize = 8;

std::uint32_t weight_of(std::span<const Byte> bytes) {
    std::uint32_t w = 0;
    for (const Byte b : bytes) w += b;
    return w;
}

std::uint32_t weight_of_bits(const std::uint64_t* bits, std::size_t words) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < words; ++i) w += static_cast<std::uint32_t>(std::popcount(bits[i]));
    return w;
}

/// 4·|s| + 8 in unsigned 32 bits with saturation, |s| the bytes whose bit 0 is set.
std::uint32_t early_accept_threshold(std::span<const Byte> syndrome) {
    Count defects = 0;
    for (const Byte b : syndrome) defects += b & 1u;
    constexpr Count kMax = std::numeric_limits<std::uint32_t>::max();
    if (defects >= kMax / 4) return static_cast<std::uint32_t>(kMax);
    return static_cast<std::uint32_t>(std::min(kMax, 4 * defects + 8));
}

/// The reduced sweep. After OSD-0 the GF(2) workspace holds the system in reduced row echelon
/// form by position, with right-hand side R·s for the row operations R that reduced it. A subset
/// S changes the right-hand side to R·(s + H·e_S) = R·s + H'·e_S (H' = R·H the reduced
/// matrix), which leaves the rows without a pivot unchanged (so every subset is consistent, as
/// OSD-0 was) and the free columns at their preferred values; the pivot column of row r flips
/// for every chosen qubit whose reduced column has a 1 in row r. A subset's candidate (solution
/// with the chosen qubits flipped back) is therefore the OSD-0 solution XOR, per chosen qubit q,
/// delta_q = e_q + sum over rows r with H'[r][pos q] = 1 of e_(pivot column of r). (For a pivot
/// column q that sum is e_q itself, so delta_q = 0: only free columns are worth flipping.)
class ReducedSweep {
  public:
    ReducedSweep(const BPOSDDecoder& d, std::span<const Byte> syndrome, BpWorkspace& w, std::span<Byte> out,
                 std::uint32_t& best, std::span<const std::size_t> candidates)
        : d_(d), syndrome_(syndrome), w_(w), out_(out), best_(best), words_((d.n_qubits + 63) / 64) {
        const std::size_t n = static_cast<std::size_t>(d.n_qubits);
        const std::size_t m = static_cast<std::size_t>(d.n_checks);
        const std::size_t row_words = n / 64 + 1;
        const Gf2Workspace& g = w.gf2_workspace;
        if (g.matrix.size() < m * row_words || g.pivot_row.size() < n || g.column_position.size() < n) {
            throw InternalError("osd: the reduced system is missing from the GF(2) workspace");
        }
        w.pivot_position.assign(m, kNoPivot);
        for (std::size_t k = 0; k < n; ++k) {
            if (g.pivot_row[k] != kNoPivot) w.pivot_position[g.pivot_row[k]] = k;
        }
        w.sweep_columns.assign(candidates.size() * words_, 0);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            std::uint64_t* delta = w.sweep_columns.data() + i * words_;
            flip(delta, candidates[i]);
            const std::size_t pos = g.column_position[candidates[i]];
            const std::size_t word = pos >> 6;
            const std::uint64_t bit = std::uint64_t{1} << (pos & 63);
            for (std::size_t r = 0; r < m; ++r) {
                if ((g.matrix[r * row_words + word] & bit) == 0) continue;
                const std::size_t pivot = w.pivot_position[r];
                if (pivot == kNoPivot) throw InternalError("osd: a row without pivot has a coefficient");
                flip(delta, w.column_order[pivot]);
            }
        }
        // Depth 0 of sweep_partial already holds the OSD-0 solution (osd_decode).
    }

    /// All subsets of size k of candidate positions [0, L) in lexicographic order.
    bool sweep(Count k, std::size_t L) {
        improved_ = false;
        visit(k, 0, 0, L);
        return improved_;
    }

  private:
    static void flip(std::uint64_t* bits, std::size_t q) { bits[q >> 6] ^= std::uint64_t{1} << (q & 63); }

    void visit(Count k, Count depth, std::size_t next, std::size_t L) {
        const std::uint64_t* partial = w_.sweep_partial.data() + depth * words_;
        std::uint64_t* deeper = w_.sweep_partial.data() + (depth + 1) * words_;
        for (std::size_t pos = next; pos < L; ++pos) {
            const std::uint64_t* delta = w_.sweep_columns.data() + pos * words_;
            for (std::size_t i = 0; i < words_; ++i) deeper[i] = partial[i] ^ delta[i];
            if (depth + 1 == k) {
                evaluate(deeper);
            } else {
                visit(k, depth + 1, pos + 1, L);
            }
        }
    }

    void evaluate(const std::uint64_t* candidate) {
        if ((++evaluated_ & 1023) == 0) cancellation_point();  // every 1024 subsets
        const std::uint32_t weight = weight_of_bits(candidate, words_);
        if (weight >= best_) return;
        const std::size_t n = static_cast<std::size_t>(d_.n_qubits);
        Byte* bytes = w_.sweep_candidate.data();
        for (std::size_t q = 0; q < n; ++q) bytes[q] = static_cast<Byte>((candidate[q >> 6] >> (q & 63)) & 1u);
        const std::span<const Byte> view(bytes, n);
        if (!osd_reproduces(d_, view, syndrome_)) return;
        best_ = weight;
        std::copy(view.begin(), view.end(), out_.begin());
        improved_ = true;
    }

    const BPOSDDecoder& d_;
    std::span<const Byte> syndrome_;
    BpWorkspace& w_;
    std::span<Byte> out_;
    std::uint32_t& best_;
    std::size_t words_;
    bool improved_ = false;
    std::uint32_t evaluated_ = 0;
};

}  // namespace

OsdSweepPlan osd_sweep_plan(Count free_columns, Count osd_order) {
    const Count twice =
        osd_order > std::numeric_limits<Count>::max() / 2 ? std::numeric_limits<Count>::max() : 2 * osd_order;
    return {std::min(free_columns, std::max<Count>(twice, 6)), std::min(osd_order, kMaxSweepSize)};
}

std::int64_t reliability_key(double posterior) {
    const double scaled = std::fabs(posterior) * 1000000.0;
    if (std::isnan(scaled)) return 0;
    const double rounded = std::round(scaled);  // halves away from zero
    if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(rounded);
}

bool osd_reproduces(const BPOSDDecoder& decoder, std::span<const Byte> correction, std::span<const Byte> syndrome) {
    const CheckList& checks = decoder.check_to_qubits;
    for (std::size_t c = 0; c < checks.size(); ++c) {
        Byte parity = 0;
        for (const Index q : checks[c]) parity ^= correction[q];
        if ((parity & 1u) != (syndrome[c] & 1u)) return false;
    }
    return true;
}

bool osd_combination_sweep(const BPOSDDecoder& decoder, std::span<const Byte> syndrome,
                           std::span<const std::size_t> column_order, std::span<const Byte> preferred,
                           std::span<const std::size_t> candidates, Count k, Count next, BpWorkspace& workspace,
                           std::span<Byte> out, std::uint32_t& best) {
    BpWorkspace& w = workspace;
    const std::size_t n = static_cast<std::size_t>(decoder.n_qubits);
    bool improved = false;
    for (std::size_t pos = static_cast<std::size_t>(next); pos < candidates.size(); ++pos) {
        w.sweep_subset.push_back(pos);
        if (w.sweep_subset.size() < k) {
            improved |= osd_combination_sweep(decoder, syndrome, column_order, preferred, candidates, k, pos + 1,
                                              workspace, out, best);
            w.sweep_subset.pop_back();
            continue;
        }
        // The subset's syndrome: the chosen qubits' checks flipped.
        std::copy(syndrome.begin(), syndrome.end(), w.sweep_syndrome.begin());
        for (const std::size_t p : w.sweep_subset) {
            for (const Index c : decoder.qubit_to_checks[candidates[p]]) w.sweep_syndrome[c] ^= 1u;
        }
        const std::span<Byte> candidate(w.sweep_candidate.data(), n);
        std::fill(candidate.begin(), candidate.end(), Byte{0});
        const bool consistent = gf2_solve_in_column_order(
            decoder.check_to_qubits, decoder.n_qubits, std::span<const Byte>(w.sweep_syndrome.data(), syndrome.size()),
            column_order, preferred, w.gf2_workspace, candidate);
        if (consistent) {
            for (const std::size_t p : w.sweep_subset) candidate[candidates[p]] ^= 1u;
            const std::uint32_t weight = weight_of(candidate);
            if (weight < best && osd_reproduces(decoder, candidate, syndrome)) {
                best = weight;
                std::copy(candidate.begin(), candidate.end(), out.begin());
                improved = true;
            }
        }
        w.sweep_subset.pop_back();
    }
    return improved;
}

void osd_decode(const BPOSDDecoder& decoder, std::span<const double> posterior, std::span<const Byte> syndrome,
                BpWorkspace& workspace, std::span<Byte> out, OsdSweep sweep) {
    const std::size_t n = static_cast<std::size_t>(decoder.n_qubits);
    if (posterior.size() != n || out.size() != n || syndrome.size() != decoder.n_checks) {
        throw InternalError("osd_decode: lengths do not match the decoder (posterior " +
                            std::to_string(posterior.size()) + ", syndrome " + std::to_string(syndrome.size()) +
                            ", out " + std::to_string(out.size()) + ")");
    }
    BpWorkspace& w = workspace;
    if (w.hard_decision.size() < n || w.sweep_candidate.size() < n || w.sweep_syndrome.size() < decoder.n_checks) {
        throw InternalError("osd_decode: the workspace was not prepared for this decoder");
    }

    // 1-2: the hard decision, taken as it is when valid and light enough. A qubit whose column
    // is zero changes no check, so it stays clear whatever its posterior; as the preferred value
    // of a column that is never a pivot, that keeps it clear in OSD-0 and in every sweep
    // candidate too.
    const std::span<Byte> hard(w.hard_decision.data(), n);
    const Byte* zero_column = decoder.zero_column.data();
    for (std::size_t q = 0; q < n; ++q) hard[q] = posterior[q] < 0 && zero_column[q] == 0 ? 1 : 0;
    const std::uint32_t hard_weight = weight_of(hard);
    const bool hard_valid = osd_reproduces(decoder, hard, syndrome);
    if (hard_valid && hard_weight <= early_accept_threshold(syndrome)) {
        std::copy(hard.begin(), hard.end(), out.begin());
        return;
    }

    // 3: least reliable first; equal keys put the larger qubit first (a total order).
    w.reliability_key.resize(n);
    for (std::size_t q = 0; q < n; ++q) w.reliability_key[q] = reliability_key(posterior[q]);
    w.column_order.resize(n);
    for (std::size_t q = 0; q < n; ++q) w.column_order[q] = q;
    const std::int64_t* keys = w.reliability_key.data();
    std::sort(w.column_order.begin(), w.column_order.end(),
              [keys](std::size_t a, std::size_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a > b; });

    // 4-5: OSD-0, then the lighter of it and a valid hard decision.
    const bool consistent = gf2_solve_in_column_order(decoder.check_to_qubits, decoder.n_qubits, syndrome,
                                                      w.column_order, hard, w.gf2_workspace, out);
    if (!consistent) std::copy(hard.begin(), hard.end(), out.begin());
    std::uint32_t best = weight_of(out);
    // The reduced sweep starts from the OSD-0 solution, whatever `out` becomes below: it is kept,
    // bit-packed, as depth 0 of the sweep's running XORs.
    const bool reduced = sweep == OsdSweep::kReduced && decoder.osd_order > 0;
    if (reduced && consistent) {
        const std::size_t words = (n + 63) / 64;
        w.sweep_partial.assign((kMaxSweepSize + 1) * words, 0);
        for (std::size_t q = 0; q < n; ++q) {
            if (out[q] != 0) w.sweep_partial[q >> 6] |= std::uint64_t{1} << (q & 63);
        }
    }
    if (hard_valid && hard_weight < best) {
        std::copy(hard.begin(), hard.end(), out.begin());
        best = hard_weight;
    }

    // 6: the combination sweep, stopping after the first size that brings no improvement.
    if (decoder.osd_order == 0) return;
    // An inconsistent system stays inconsistent for every subset (each only adds columns of the
    // matrix to the syndrome), so no subset can improve; the literal form still tries them all.
    if (reduced && !consistent) return;
    // The candidates: the least reliable columns that OSD-0 left free (the elimination, and so
    // its pivots, does not depend on the right-hand side) and that have a coefficient. A column
    // of zeros (a qubit that no check lists, or that each check lists an even number of times) is
    // never a pivot, and flipping it leaves the syndrome alone: it can only add weight. Which
    // columns are zeros is fixed by the code (decoder.zero_column, found when it is built).
    if (w.gf2_workspace.pivot_row.size() < n) throw InternalError("osd: the pivots of OSD-0 are missing");
    const std::span<const std::size_t> pivot_row(w.gf2_workspace.pivot_row.data(), n);
    // With F such columns the plan takes min(F, max(2W, 6)) of them: planned for n columns, the
    // scan below stops at max(2W, 6) or at the last of the F.
    const OsdSweepPlan plan = osd_sweep_plan(static_cast<Count>(n), decoder.osd_order);
    w.sweep_candidates.clear();
    for (std::size_t pos = 0; pos < n && w.sweep_candidates.size() < plan.candidates; ++pos) {
        const std::size_t q = w.column_order[pos];
        if (pivot_row[pos] == kNoPivot && decoder.zero_column[q] == 0) w.sweep_candidates.push_back(q);
    }
    const std::span<const std::size_t> candidates(w.sweep_candidates);
    w.sweep_subset.clear();
    if (reduced) {
        ReducedSweep reduced_sweep(decoder, syndrome, w, out, best, candidates);
        for (Count k = 1; k <= plan.max_size; ++k) {
            if (!reduced_sweep.sweep(k, candidates.size())) break;
        }
        return;
    }
    for (Count k = 1; k <= plan.max_size; ++k) {
        if (!osd_combination_sweep(decoder, syndrome, w.column_order, hard, candidates, k, 0, w, out, best)) break;
    }
}

}  // namespace tarvex
