// The automatic decoder: one backend chosen at construction from a few hints (distance,
// qubit count, noise rate, batch size, a qLDPC flag) and held as a runtime decoder; every
// single and batch decode goes to it. The families it may choose, the rule of each and the
// names it reports are their records' in the family table (composite/decoder_family.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "composite/decoder_family.h"
#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/stage_decoder.h"
#include "core/types.h"

namespace tarvex {

struct AutoDecoder {
    StageDecoder backend;
    /// The family chosen: its record's auto_choice names the backend.
    FamilyId chosen = FamilyId::kFastUnionFind;
    /// The distance hint as given.
    Count distance = 0;
    Count n_checks = 0;
    /// The given n_qubits, else the largest qubit index + 1, else 1.
    Count n_qubits = 0;
    bool is_qldpc = false;
};

/// Chooses and builds the backend: the family of the first auto-choice rule of the family table
/// (by rank) that holds for the hints, n_qubits being the given count, else the largest index
/// + 1. A family whose build fails gives way to the family its record names instead (when the
/// record's condition for it holds), else the build's message is the failure. Every builder gets
/// n_qubits as given, the error rate fmax(noise_rate, 1e-6) (a NaN rate gives 1e-6), the exact
/// schedule and order 0. A list without any check is refused first with
/// "check_to_qubits must be non-empty" (what every backend that can refuse it says).
Result<AutoDecoder> auto_decoder_new(CheckList check_to_qubits, std::optional<Count> n_qubits, Count distance,
                                     double noise_rate, Count batch_size, bool is_qldpc);

/// The name of the chosen backend (backend_name).
std::string_view auto_backend_name(const AutoDecoder& decoder);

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
