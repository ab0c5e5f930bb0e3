// The automatic decoder: one backend chosen at construction from a few hints (distance,
// qubit count, noise rate, batch size, a qLDPC flag) and held as a runtime decoder; every
// single and batch decode goes to it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/stage_decoder.h"
#include "core/types.h"

namespace tarvex {

/// The kinds of backend, named as backend_name reports them.
enum class AutoBackendKind : std::uint8_t {
    kFastUnionFind,  ///< "FastUnionFind": union-find
    kBlossom,        ///< "Blossom": exact matching
    kSparseBlossom,  ///< "SparseBlossom": sparse matching
    kBpOsd,          ///< "BP-OSD": belief propagation with ordered statistics
    kLookupTable,    ///< "LookupTable": an empty lookup table in front of union-find
    kCPUBatch,       ///< "CPUBatch": union-find, chosen for large batches
};
std::string_view auto_backend_name(AutoBackendKind kind);

struct AutoDecoder {
    StageDecoder backend;
    AutoBackendKind kind = AutoBackendKind::kFastUnionFind;
    /// The distance hint as given.
    Count distance = 0;
    Count n_checks = 0;
    /// The given n_qubits, else the largest qubit index + 1, else 1.
    Count n_qubits = 0;
    bool is_qldpc = false;
};

/// Chooses and builds the backend; the rules in order, comparisons exactly as written:
///  1. is_qldpc: BP-OSD at error rate fmax(noise_rate, 1e-6) (a NaN rate gives 1e-6), exact
///     schedule, order 0;
///  2. batch_size > 1024: CPUBatch; when union-find refuses the code, its message for
///     distance <= 12, else SparseBlossom;
///  3. distance <= 3 and n_qubits <= 16: LookupTable (never filled); when it cannot be built,
///     FastUnionFind, and that builder's message when it cannot either;
///  4. distance <= 5 and noise_rate < 0.05: Blossom;
///  5. distance <= 12: FastUnionFind (its message on failure);
///  6. otherwise SparseBlossom.
/// Every builder gets n_qubits as given. A list without any check is refused first with
/// "check_to_qubits must be non-empty" (what every backend that can refuse it says).
Result<AutoDecoder> auto_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits, Count distance,
                                     double noise_rate, Count batch_size, bool is_qldpc);

/// The backend's decode of one syndrome: a new correction of the backend's n_qubits bytes.
std::vector<Byte> auto_decode(const AutoDecoder& decoder, std::span<const Byte> syndrome);
/// The backend's batch decode of `batch` rows of n_checks bytes into batch × (the backend's
/// n_qubits) bytes, on the shared pool (the lookup table on the calling thread).
std::vector<Byte> auto_batch_decode(const AutoDecoder& decoder, std::span<const Byte> syndromes, Count batch);

/// The automatic decoder in the shared decoder interface: its backend's stage rules.
template <>
struct DecoderTraits<AutoDecoder> {
    struct WorkArea {};
    static constexpr StageLengths stage_lengths = StageLengths::kCopyWhatFits;
    static Count n_checks(const AutoDecoder& d) { return d.n_checks; }
    static Count n_qubits(const AutoDecoder& d) { return d.n_qubits; }
    static void decode(const AutoDecoder& d, std::span<const Byte> syndrome, WorkArea&, std::span<Byte> correction) {
        d.backend.decode_into(syndrome, correction);
    }
};

}  // namespace tarvex
