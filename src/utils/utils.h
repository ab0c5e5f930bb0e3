// Module-level code utilities: check lists of common code families, a dense parity-check
// matrix, the chain edges of each check, a structural distance estimate and detector
// differences of a syndrome history. All functions are pure and hold no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/check_list.h"
#include "core/errors.h"
#include "core/types.h"

namespace tarvex {

/// Every generated qubit index and qubit count must stay below this bound, so that it fits
/// in an `Index`.
inline constexpr std::uint64_t kGeneratedIndexLimit = std::uint64_t{1} << 32;

/// Checks of a generated code and the number of qubits they act on.
struct GeneratedCode {
    /// One list of qubit indices per check, in generation order.
    std::vector<std::vector<Index>> checks;
    std::uint64_t n_qubits = 0;
};

/// Ring of N = d·d qubits with the N checks [i, (i+1) mod N]; d = 1 gives [[0, 0]].
/// Refuses d·d >= 2^32.
Result<GeneratedCode> generate_ring_code_checks(std::uint32_t distance);

/// Periodic d x d grid, 2·d·d four-qubit plaquettes in two halves (the same plaquettes, listed
/// from opposite corners). Refuses d < 2 and d·d >= 2^32.
Result<GeneratedCode> generate_surface_code_checks(std::uint32_t distance);

/// The first half of the surface layout listed twice; no lower bound on d. Refuses d·d >= 2^32.
Result<GeneratedCode> generate_toy_code_checks(std::uint32_t distance);

/// Chain [i, i+1] for i < d-1 over d qubits.
Result<GeneratedCode> generate_repetition_code_checks(std::uint32_t distance);

/// `rounds` disjoint copies of the surface layout, copy t shifted by t·d·d. Refuses d < 2 or
/// rounds = 0, and d·d·rounds >= 2^32.
Result<GeneratedCode> generate_space_time_surface_code_checks(std::uint32_t distance, std::uint32_t rounds);

/// Triangle of d(d+1)/2 qubits with T(d-2) four-qubit checks, T(k) = k(k+1)/2. Refuses an even
/// d or d < 3, and d(d+1)/2 >= 2^32.
Result<GeneratedCode> generate_triangular_color_code_4_8_8_checks(std::uint32_t distance);

/// Check c = sorted distinct {(c + 3j) mod n : j < degree} for c < n; repeated checks are kept.
/// Refuses n < 4 or degree < 2.
Result<GeneratedCode> generate_biconnected_qldpc_checks(std::uint32_t n_qubits, std::uint32_t degree);

/// Dense row-major 0/1 matrix: data[r * cols + c].
struct DenseMatrix {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<Byte> data;
};

/// (n_checks x n_qubits) parity-check matrix; an entry is set, not toggled, so a repeated index
/// still gives 1, and indices at or above n_qubits are skipped. Without n_qubits the width is
/// 1 + the largest index (an input without indices gives width 1). Throws std::bad_alloc when
/// rows * cols does not fit in memory's address range.
DenseMatrix parity_check_matrix(const CheckList& checks, std::optional<std::uint64_t> n_qubits);
/// The width parity_check_matrix gives: n_qubits, else 1 + the largest index (1 without any).
std::uint64_t parity_check_width(const CheckList& checks, std::optional<std::uint64_t> n_qubits);
/// Sets the entries of a zero-filled row-major (checks.size() x cols) matrix held by the caller,
/// so a large matrix is written once where it will live. An `out` of another size is an
/// InternalError.
void fill_parity_check_matrix(const CheckList& checks, std::uint64_t cols, std::span<Byte> out);

/// (q[j], q[j+1]) for consecutive indices of each check, checks in order.
std::vector<std::pair<Index, Index>> check_to_edges(const CheckList& checks);

/// Cheap structural guess of the code distance (not a minimum-weight search): a chain rule for
/// repetition-like codes, a most-common-gap rule for sparse codes, else ceil(sqrt(n)).
/// 0 for no checks or a given n_qubits of 0. Never fails.
std::uint64_t estimate_distance(const CheckList& checks, std::optional<std::uint64_t> n_qubits);

/// Detector events of a syndrome history: round 0 unchanged, then each round XOR the round
/// before, bit 0 only. Every row has the first round's width; a short round leaves its missing
/// positions 0 and counts as 0 there for the next round, a long round is cut to the width.
std::vector<std::vector<Byte>> compute_detector_differences(const std::vector<std::vector<Byte>>& rounds);

}  // namespace tarvex
