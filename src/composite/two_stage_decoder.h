// The two-stage decoder: the checks typed True (stage 1, the X checks) are decoded first by one
// runtime decoder, their correction is applied to the syndrome of the checks typed False
// (stage 2, the Z checks), which a second runtime decoder then decodes; the answer is the XOR
// of the two corrections. Each stage's decoder is chosen by a short name, a family's stage
// name in the family table, with the BP options after it where the family reads them
// ("<name>:<error rate>:<osd order>").
//
// Syndrome layout: the stage-1 checks' bytes, then the stage-2 checks' bytes, each group in
// the order its checks stand in check_to_qubits (the syndrome is not permuted).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "composite/decoder_family.h"
#include "core/check_annotations.h"
#include "core/check_list.h"
#include "core/decoder.h"
#include "core/errors.h"
#include "core/stage_decoder.h"
#include "core/types.h"

namespace tarvex {

/// The parsed choice of one stage's decoder: a decoder family and, for a family that reads the
/// BP options, the error rate and the ordered-statistics order.
struct StageSpec {
    FamilyId family = FamilyId::kBlossom;
    double error_rate = 0.05;
    Count osd_order = 0;
};

/// The stage names that the unknown-stage message offers: the families' offered stage names in
/// their order, "a, b, c, or d".
std::string stage_name_choices();

/// Parses a stage name: lower-cased (Unicode), "-" read as "_", then split at ":" into the
/// name, p1 and p2 (further parts ignored). The name is a family's stage name in the family
/// table (kStageNames; a BP-OSD stage decodes with the exact schedule). A family that reads the
/// BP options takes p1 as its error rate, a decimal float (0.05 when absent or malformed), and
/// p2 as its order, an unsigned integer with an optional "+" (0 when absent, malformed or above
/// 64 bits); the others ignore both. Another name gives "unknown stage decoder: {}. Use {}" with
/// the name as read after lower-casing and stage_name_choices().
Result<StageSpec> parse_stage_spec(std::string_view text);

/// The decimal float syntax of a stage parameter: an optional sign, then digits with an
/// optional fraction and exponent ("1.", ".5", "2e-3"), or inf, infinity, nan (lower case).
/// Nothing for any other text, the empty text included.
std::optional<double> parse_stage_float(std::string_view text);
/// An unsigned decimal integer with an optional leading "+"; nothing when empty, when another
/// character appears or when it does not fit in 64 bits.
std::optional<Count> parse_stage_count(std::string_view text);

/// The runtime decoder of one stage over its own checks (copied), with n_qubits qubits, built by
/// its family's builder with the exact schedule. The message m of a family that takes graph codes
/// only comes back as "{display name} stage: m" ("UnionFind stage: …"); the others' unchanged.
Result<StageDecoder> build_stage_decoder(const StageSpec& spec, const CheckList& checks, Count n_qubits);

struct TwoStageDecoder {
    /// List q: the positions within stage 2 of the stage-2 checks that contain qubit q, in
    /// increasing order, a position twice for a check that names q twice; n_qubits lists.
    CheckList stage2_checks_of_qubit;
    StageDecoder stage1;
    StageDecoder stage2;
    Count n_qubits = 0;
    /// Both at least 1.
    Count n_stage1 = 0, n_stage2 = 0;
};

/// The reusable work area of one decode or of a whole batch; its lists keep their capacity.
struct TwoStageScratch {
    std::vector<Byte> corr1;      ///< stage-1 correction, n_qubits bytes
    std::vector<Byte> corr2;      ///< stage-2 correction, n_qubits bytes
    std::vector<Byte> syndrome2;  ///< stage-2 syndrome, n_stage2 bytes
};

/// Builds the decoder. In this order: the two stage names (x first), "check_types length {} !=
/// check_to_qubits length {}", n_qubits (given, else the largest index + 1, 1 without any),
/// "TwoStageDecoder needs both X and Z checks", then the stage decoders (stage 1, then 2).
/// n_qubits lists too large for the machine are std::bad_alloc.
Result<TwoStageDecoder> two_stage_decoder_new(const CheckList& check_to_qubits, const CheckTypes& check_types,
                                              std::optional<Count> n_qubits, std::string_view x_decoder,
                                              std::string_view z_decoder);

/// One decode into `output`. A syndrome of other than n_stage1 + n_stage2 bytes, or an output
/// of other than n_qubits bytes, gives an all-zero output. Allocates nothing once the scratch
/// has grown (the stages' own decodes aside).
void two_stage_decode(const TwoStageDecoder& decoder, std::span<const Byte> syndrome, TwoStageScratch& scratch,
                      std::span<Byte> output);

/// `batch` rows of n_stage1 + n_stage2 bytes decoded one after the other on the calling thread
/// with one scratch, row i into the n_qubits bytes of row i of `corrections` (batch × n_qubits
/// bytes). Buffers of other sizes are InternalErrors raised before anything is decoded.
void two_stage_batch_decode_into(const TwoStageDecoder& decoder, std::span<const Byte> syndromes, Count batch,
                                 std::span<Byte> corrections);

/// The two-stage decoder in the shared decoder interface; as a stage, wrong lengths give zeros.
template <>
struct DecoderTraits<TwoStageDecoder> {
    using WorkArea = TwoStageScratch;
    static constexpr StageLengths stage_lengths = StageLengths::kZeroFill;
    static Count n_checks(const TwoStageDecoder& d) { return d.n_stage1 + d.n_stage2; }
    static Count n_qubits(const TwoStageDecoder& d) { return d.n_qubits; }
    static void decode(const TwoStageDecoder& d, std::span<const Byte> syndrome, TwoStageScratch& s,
                       std::span<Byte> correction) {
        two_stage_decode(d, syndrome, s, correction);
    }
};

}  // namespace tarvex
