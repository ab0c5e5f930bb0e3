#include "utils/utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/text_format.h"

namespace tarvex {

namespace {

// Sizes are computed in 64 bits and compared against 2^32 before anything is built, so no
// generated index can wrap. For d < 2^32, d·d < 2^64 cannot overflow.
std::optional<Error> check_square_fits(std::uint64_t d) {
    if (d * d >= kGeneratedIndexLimit) {
        return Error{
            format_message("distance {} too large: distance * distance must be < {}", d, kGeneratedIndexLimit)};
    }
    return std::nullopt;
}

/// Index of grid qubit (r, c) on a periodic d x d grid; r and c are already reduced mod d.
Index grid_index(std::uint64_t r, std::uint64_t c, std::uint64_t d) { return static_cast<Index>(r * d + c); }

/// Appends the 2·d·d surface plaquettes with `offset` added to every index. The caller has
/// checked that offset + d·d <= 2^32.
void append_surface_checks(std::vector<std::vector<Index>>& out, std::uint64_t d, std::uint64_t offset) {
    auto at = [&](std::uint64_t r, std::uint64_t c) { return static_cast<Index>(offset + grid_index(r, c, d)); };
    for (std::uint64_t r = 0; r < d; ++r) {
        const std::uint64_t down = (r + 1) % d;
        for (std::uint64_t c = 0; c < d; ++c) {
            const std::uint64_t right = (c + 1) % d;
            out.push_back({at(r, c), at(r, right), at(down, c), at(down, right)});
        }
    }
    for (std::uint64_t r = 0; r < d; ++r) {
        const std::uint64_t up = (r + d - 1) % d;
        for (std::uint64_t c = 0; c < d; ++c) {
            const std::uint64_t left = (c + d - 1) % d;
            out.push_back({at(r, c), at(r, left), at(up, c), at(up, left)});
        }
    }
}

std::uint64_t triangular(std::uint64_t k) { return k * (k + 1) / 2; }

/// 1 + the largest index of any check; 0 when there is no index at all, so the result is 1.
std::uint64_t width_from_indices(const CheckList& checks) {
    Index largest = 0;
    for (Index q : checks.ids) largest = std::max(largest, q);
    return std::uint64_t{largest} + 1;
}

}  // namespace

Result<GeneratedCode> generate_ring_code_checks(std::uint32_t distance) {
    if (auto err = check_square_fits(distance)) return *err;
    const std::uint64_t n = std::uint64_t{distance} * distance;
    GeneratedCode code;
    code.n_qubits = n;
    code.checks.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t next = i + 1 == n ? 0 : i + 1;
        code.checks.push_back({static_cast<Index>(i), static_cast<Index>(next)});
    }
    return code;
}

Result<GeneratedCode> generate_surface_code_checks(std::uint32_t distance) {
    if (distance < 2) return Error{"distance must be >= 2"};
    if (auto err = check_square_fits(distance)) return *err;
    const std::uint64_t d = distance;
    GeneratedCode code;
    code.n_qubits = d * d;
    code.checks.reserve(2 * d * d);
    append_surface_checks(code.checks, d, 0);
    return code;
}

Result<GeneratedCode> generate_toy_code_checks(std::uint32_t distance) {
    if (auto err = check_square_fits(distance)) return *err;
    const std::uint64_t d = distance;
    GeneratedCode code;
    code.n_qubits = d * d;
    code.checks.reserve(2 * d * d);
    for (int copy = 0; copy < 2; ++copy) {
        for (std::uint64_t r = 0; r < d; ++r) {
            const std::uint64_t down = (r + 1) % d;
            for (std::uint64_t c = 0; c < d; ++c) {
                const std::uint64_t right = (c + 1) % d;
                code.checks.push_back(
                    {grid_index(r, c, d), grid_index(r, right, d), grid_index(down, c, d), grid_index(down, right, d)});
            }
        }
    }
    return code;
}

Result<GeneratedCode> generate_repetition_code_checks(std::uint32_t distance) {
    GeneratedCode code;
    code.n_qubits = distance;
    if (distance >= 2) code.checks.reserve(distance - 1);
    for (std::uint64_t i = 0; i + 1 < distance; ++i) {
        code.checks.push_back({static_cast<Index>(i), static_cast<Index>(i + 1)});
    }
    return code;
}

Result<GeneratedCode> generate_space_time_surface_code_checks(std::uint32_t distance, std::uint32_t rounds) {
    if (distance < 2 || rounds == 0) return Error{"distance must be >= 2 and rounds must be > 0"};
    const std::uint64_t d = distance;
    const std::uint64_t per_round = d * d;  // < 2^64 for any 32-bit d
    // per_round < 2^32 first, so per_round * rounds < 2^64 cannot overflow.
    if (per_round >= kGeneratedIndexLimit || per_round * rounds >= kGeneratedIndexLimit) {
        return Error{format_message("distance {} and rounds {} too large: distance * distance * rounds must be < {}",
                                    distance, rounds, kGeneratedIndexLimit)};
    }
    GeneratedCode code;
    code.n_qubits = per_round * rounds;
    code.checks.reserve(2 * per_round * rounds);
    for (std::uint64_t t = 0; t < rounds; ++t) append_surface_checks(code.checks, d, t * per_round);
    return code;
}

Result<GeneratedCode> generate_triangular_color_code_4_8_8_checks(std::uint32_t distance) {
    if (distance < 3 || distance % 2 == 0) return Error{"distance must be odd and >= 3 for triangular color code"};
    const std::uint64_t d = distance;
    // d(d+1) < 2^64 for any 32-bit d. The largest index, T(d-1) + d-2, lies below n.
    const std::uint64_t n = triangular(d);
    if (n >= kGeneratedIndexLimit) {
        return Error{format_message("distance {} too large: distance * (distance + 1) / 2 must be < {}", distance,
                                    kGeneratedIndexLimit)};
    }
    GeneratedCode code;
    code.n_qubits = n;
    code.checks.reserve(triangular(d - 2));
    for (std::uint64_t r = 0; r + 2 < d; ++r) {
        for (std::uint64_t i = 0; i <= r; ++i) {
            code.checks.push_back({static_cast<Index>(triangular(r) + i), static_cast<Index>(triangular(r + 1) + i),
                                   static_cast<Index>(triangular(r + 1) + i + 1),
                                   static_cast<Index>(triangular(r + 2) + i + 1)});
        }
    }
    return code;
}

Result<GeneratedCode> generate_biconnected_qldpc_checks(std::uint32_t n_qubits, std::uint32_t degree) {
    if (n_qubits < 4 || degree < 2) return Error{"n_qubits must be >= 4 and degree must be >= 2"};
    const std::uint64_t n = n_qubits;
    // (c + 3j) mod n repeats with period n / gcd(n, 3) in j, so steps beyond one period add
    // nothing to the (deduplicated) check and are skipped. 64-bit so c + 3j cannot wrap.
    const std::uint64_t period = n % 3 == 0 ? n / 3 : n;
    const std::uint64_t steps = std::min<std::uint64_t>(degree, period);
    GeneratedCode code;
    code.n_qubits = n;
    code.checks.reserve(n);
    for (std::uint64_t c = 0; c < n; ++c) {
        std::vector<Index> check;
        check.reserve(steps);
        for (std::uint64_t j = 0; j < steps; ++j) check.push_back(static_cast<Index>((c + 3 * j) % n));
        std::sort(check.begin(), check.end());
        check.erase(std::unique(check.begin(), check.end()), check.end());
        code.checks.push_back(std::move(check));
    }
    return code;
}

std::uint64_t parity_check_width(const CheckList& checks, std::optional<std::uint64_t> n_qubits) {
    return n_qubits ? *n_qubits : width_from_indices(checks);
}

void fill_parity_check_matrix(const CheckList& checks, std::uint64_t cols, std::span<Byte> out) {
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(checks.size()), cols, &total) || total != out.size()) {
        throw InternalError("parity-check matrix buffer of " + std::to_string(out.size()) + " bytes does not hold " +
                            std::to_string(checks.size()) + " rows of " + std::to_string(cols));
    }
    for (std::size_t i = 0; i < checks.size(); ++i) {
        Byte* row = out.data() + i * cols;
        for (Index q : checks[i]) {
            if (q < cols) row[q] = 1;
        }
    }
}

DenseMatrix parity_check_matrix(const CheckList& checks, std::optional<std::uint64_t> n_qubits) {
    DenseMatrix h;
    h.rows = checks.size();
    h.cols = parity_check_width(checks, n_qubits);
    // A caller-given width can make rows * cols wrap; a wrapped size would give a short buffer,
    // so such a matrix is an allocation failure instead.
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(h.rows, h.cols, &total) || total > h.data.max_size()) throw std::bad_alloc();
    h.data.assign(total, 0);
    fill_parity_check_matrix(checks, h.cols, h.data);
    return h;
}

std::vector<std::pair<Index, Index>> check_to_edges(const CheckList& checks) {
    std::vector<std::pair<Index, Index>> edges;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const auto check = checks[i];
        for (std::size_t j = 0; j + 1 < check.size(); ++j) edges.emplace_back(check[j], check[j + 1]);
    }
    return edges;
}

std::uint64_t estimate_distance(const CheckList& checks, std::optional<std::uint64_t> n_qubits) {
    const std::uint64_t m = checks.size();
    if (m == 0) return 0;
    const std::uint64_t n = n_qubits ? *n_qubits : width_from_indices(checks);
    if (n == 0) return 0;

    // Chain rule: a path of two-index checks over m + 1 qubits (a repetition code) has
    // distance n. Degrees count only indices below n; they are counted by sorting the ids, so
    // the work does not depend on how large a given n is.
    bool all_pairs = m >= 2;
    for (std::size_t i = 0; all_pairs && i < checks.size(); ++i) all_pairs = checks[i].size() == 2;
    if (all_pairs && n == m + 1) {
        std::vector<Index> ids;
        ids.reserve(checks.ids.size());
        for (Index q : checks.ids) {
            if (q < n) ids.push_back(q);
        }
        std::sort(ids.begin(), ids.end());
        std::size_t largest_degree = 0;
        for (std::size_t i = 0; i < ids.size();) {
            std::size_t j = i;
            while (j < ids.size() && ids[j] == ids[i]) ++j;
            largest_degree = std::max(largest_degree, j - i);
            i = j;
        }
        if (largest_degree < 3) return n;
    }

    // Gap rule for sparse codes (2m < n): a qubit seen in exactly two distinct checks a and b
    // votes for the gap |a - b|; the most voted gap wins when it has more than two votes.
    // Every index takes part here, also those at or above a given n.
    if (m >= 2 && 2 * m < n) {
        // (qubit, check) for every listed index; sorting groups each qubit's checks in
        // ascending order, a check repeated when it lists the qubit twice.
        std::vector<std::pair<Index, std::uint64_t>> incidences;
        incidences.reserve(checks.ids.size());
        for (std::size_t i = 0; i < checks.size(); ++i) {
            for (Index q : checks[i]) incidences.emplace_back(q, i);
        }
        std::sort(incidences.begin(), incidences.end());
        std::vector<std::uint64_t> gaps;
        for (std::size_t i = 0; i < incidences.size();) {
            std::size_t j = i;
            while (j < incidences.size() && incidences[j].first == incidences[i].first) ++j;
            if (j - i == 2 && incidences[i].second != incidences[i + 1].second) {
                gaps.push_back(incidences[i + 1].second - incidences[i].second);
            }
            i = j;
        }
        std::sort(gaps.begin(), gaps.end());
        // Ties between equally voted gaps go to the smallest gap: gaps are scanned in
        // ascending order and a later gap replaces the best only with strictly more votes.
        std::uint64_t best_gap = 0;
        std::size_t best_count = 0;
        for (std::size_t i = 0; i < gaps.size();) {
            std::size_t j = i;
            while (j < gaps.size() && gaps[j] == gaps[i]) ++j;
            if (j - i > best_count) {
                best_count = j - i;
                best_gap = gaps[i];
            }
            i = j;
        }
        return best_count > 2 ? best_gap : 1;
    }

    // Square-root rule, in double precision.
    const double root = std::ceil(std::sqrt(static_cast<double>(n)));
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(root));
}

std::vector<std::vector<Byte>> compute_detector_differences(const std::vector<std::vector<Byte>>& rounds) {
    std::vector<std::vector<Byte>> out;
    if (rounds.empty()) return out;
    const std::size_t w = rounds.front().size();
    // Bit 0 of the previous round, 0 past the end of a short round.
    std::vector<Byte> prev(w, 0);
    out.reserve(rounds.size());
    for (const auto& x : rounds) {
        const std::size_t k = std::min(x.size(), w);
        std::vector<Byte> row(w, 0);
        for (std::size_t j = 0; j < k; ++j) row[j] = static_cast<Byte>((x[j] ^ prev[j]) & 1);
        for (std::size_t j = 0; j < k; ++j) prev[j] = static_cast<Byte>(x[j] & 1);
        std::fill(prev.begin() + static_cast<std::ptrdiff_t>(k), prev.end(), Byte{0});
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace tarvex
