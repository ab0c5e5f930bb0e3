// The tool server's argument readers: each reads one member of a tool's arguments object, with
// its limits, defaults and messages, and returns its value or the error text that ends the
// tool. Also the decoder family names and two small facts about a check list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composite/decoder_family.h"
#include "core/check_list.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/types.h"

namespace tarvex::server {

/// Inclusive limits of the arguments.
inline constexpr Count kMaxChecks = 1000000;
inline constexpr Count kMaxCheckEntries = 10000000;
inline constexpr Count kMaxQubits = 1000000;
inline constexpr Count kMaxBatchSize = 1000000;
inline constexpr Count kMaxSamples = 1000000;
/// Largest batch_size × n_qubits of the batch tools: the corrections they return.
inline constexpr Count kMaxBatchCorrectionBytes = 10000000;
/// Largest n_samples × n_checks of the benchmark tool: the syndromes it draws.
inline constexpr Count kMaxSampleSyndromeBytes = 100000000;

/// The member `key` of an arguments object; nullptr when it is absent or the arguments are not
/// an object.
const Json* arg_member(const Json& arguments, std::string_view key);

/// An integer argument: a number the reader holds as a non-negative integer (written without
/// fraction or exponent). Nothing for any other member or an absent one.
std::optional<std::uint64_t> integer_argument(const Json& arguments, std::string_view key);

/// `check_to_qubits`: an array of arrays of integer arguments up to 4294967295 (empty lists
/// accepted), at most kMaxChecks checks and kMaxCheckEntries indices in all. "missing
/// check_to_qubits" when it is absent or not an array; a check or an index out of form is named
/// ("check 2 entry 0 is -1, not a qubit index from 0 to 4294967295").
Result<CheckList> parse_arg_check_to_qubits(std::string_view tool, const Json& arguments);
/// Bytes that the readers above make of the packed arrays among `arguments` (JsonPacked): a byte per
/// number of an array of numbers, a check list of an array of rows. The readers take the tree's
/// arrays too, and faults in them are found before anything as large is made.
std::uint64_t argument_copy_bytes(const Json& arguments);
/// `n_qubits` when it is an integer argument (at most kMaxQubits); nothing for any other value.
Result<std::optional<Count>> parse_arg_n_qubits(std::string_view tool, const Json& arguments);
/// `syndrome`: bytes, exactly n_checks of them, each 0 or 1.
Result<std::vector<Byte>> parse_arg_syndrome(std::string_view tool, const Json& arguments, Count n_checks);
/// `syndromes_flat`: bytes, checked no further here.
Result<std::vector<Byte>> parse_arg_syndromes_flat(const Json& arguments);
/// `batch_size`: an integer argument from 1 to kMaxBatchSize.
Result<Count> parse_arg_batch_size(std::string_view tool, const Json& arguments);
/// `n_samples`: an integer argument up to kMaxSamples; 1000 for any other value.
Result<Count> parse_arg_n_samples(std::string_view tool, const Json& arguments);

/// Belief-propagation options of the BP-OSD families.
struct BpOptions {
    std::uint64_t osd_order = 0;
    /// The "exact" method; min-sum otherwise.
    bool use_exact = true;
};
/// `osd_order` (an integer argument, else `default_order`) and `bp_method` ("exact" when absent
/// or not a string; "exact" or "min_sum" compared exactly; any other string is an error).
Result<BpOptions> parse_arg_bp_options(const Json& arguments, std::uint64_t default_order);

/// Trims Unicode white space, lower-cases, and returns the family whose canonical name it equals
/// (the family table's names, which the unknown-name message lists in table order).
Result<const DecoderFamily*> normalize_decoder_type(std::string_view text);
/// `decoder_type` normalised when it is a string; the family `default_family` otherwise.
Result<const DecoderFamily*> read_decoder_type(const Json& arguments, FamilyId default_family);
/// Family names joined by ", ", as messages and the tool descriptions list them.
std::string comma_separated(const std::vector<std::string_view>& names);

/// True when some qubit index occurs three or more times over all checks.
bool has_hyperedge(const CheckList& checks);
/// The largest qubit index plus one (in 64 bits), or 1 when no check holds an index.
std::uint64_t infer_n_qubits(const CheckList& checks);

/// Request-size caps, applied after a tool's own argument steps so that they never change
/// which of those errors a request receives:
/// - without `n_qubits`, the qubit count the builders infer from the indices must not exceed
///   kMaxQubits;
Status check_inferred_qubits(std::string_view tool, const CheckList& checks, std::optional<Count> n_qubits);
/// - the corrections of a batch, batch_size × n_qubits (given or inferred), at most
///   kMaxBatchCorrectionBytes;
Status check_batch_correction_size(std::string_view tool, const CheckList& checks, std::optional<Count> n_qubits,
                                   Count batch_size);
/// - the syndromes a benchmark draws, n_samples × n_checks, at most kMaxSampleSyndromeBytes.
Status check_sample_size(std::string_view tool, const CheckList& checks, Count n_samples);

}  // namespace tarvex::server
