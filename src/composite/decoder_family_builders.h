// What the records of the family table point to: each family's builder of its runtime decoder,
// the one-shot decodes, the cascade's report and the cost models, in a unit of their own so that
// the table itself (composite/decoder_family.h) needs none of the decoders.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "composite/decoder_family.h"
#include "core/check_list.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/stage_decoder.h"
#include "core/types.h"

namespace tarvex::family_builders {

// The builders (FamilyBuilder): the matching builders refuse a list without a check with
// kNoChecksMessage; the others return their builders' messages unchanged.
Result<StageDecoder> build_union_find(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p);
Result<StageDecoder> build_blossom(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p);
Result<StageDecoder> build_sparse_blossom(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p);
Result<StageDecoder> build_bposd(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p);
Result<StageDecoder> build_cascade(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p);
Result<StageDecoder> build_hybrid(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p);
Result<StageDecoder> build_lookup_table(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p);
Result<StageDecoder> build_auto(CheckList checks, std::optional<Count> n_qubits, const FamilyParameters& p);

// The one-shot decodes (FamilyOneShot).
Result<std::vector<Byte>> streaming_once(const CheckList& checks, std::optional<Count> n_qubits,
                                         std::span<const Byte> syndrome);
Result<std::vector<Byte>> sliding_window_once(const CheckList& checks, std::optional<Count> n_qubits,
                                              std::span<const Byte> syndrome);

/// The cascade's counters after a decode (FamilyReport).
Json cascade_counters(const StageDecoder& decoder);

// The cost models (FamilyCost).
DecodeCost union_find_cost(const CodeSize& z, const FamilyParameters& p);
DecodeCost blossom_cost(const CodeSize& z, const FamilyParameters& p);
DecodeCost sparse_blossom_cost(const CodeSize& z, const FamilyParameters& p);
DecodeCost hybrid_cost(const CodeSize& z, const FamilyParameters& p);
DecodeCost bposd_cost(const CodeSize& z, const FamilyParameters& p);
DecodeCost cascade_cost(const CodeSize& z, const FamilyParameters& p);
DecodeCost auto_cost(const CodeSize& z, const FamilyParameters& p);

}  // namespace tarvex::family_builders
