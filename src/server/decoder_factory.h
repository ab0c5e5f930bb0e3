// The decoder factory of decode_syndrome and decode_hyperedge: a family name and the tool's
// arguments become a decoder, built through the families' own builders as a runtime decoder,
// kept in the decoder cache under the request's key, and run on a budget thread. The
// "streaming" and "slidingwindow" families are built afresh for each request and decode on
// the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/check_list.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/stage_decoder.h"
#include "core/types.h"

namespace tarvex::server {

/// What a request's arguments say about the decoder to build.
struct BuildParameters {
    /// The `distance` argument (5 when absent or not an integer argument), raised to the
    /// code's distance estimate.
    std::uint64_t distance = 5;
    /// The `noise_rate` argument when it is a number, else 0.01; not part of the key.
    double noise_rate = 0.01;
    /// The `is_qldpc` argument when it is a boolean, else whether the code has a hyperedge.
    bool is_qldpc = false;
    /// The BP options of the "bposd" and "beliefmatching" families; 0 and exact for the others.
    std::uint64_t osd_order = 0;
    bool use_exact = true;
};

/// Reads the build parameters of `family` from `arguments` (every member absent when they are
/// not an object). The BP options' message for the BP-OSD families.
Result<BuildParameters> read_build_parameters(std::string_view family, const CheckList& checks,
                                              std::optional<Count> n_qubits, const Json& arguments);

/// The request's key: the byte stream the digest is taken of (the checks, n_qubits, the family,
/// the parameters but the noise rate, and the matching decoder's three environment settings as
/// they are now).
std::vector<std::uint8_t> decoder_request_key(std::string_view family, const CheckList& checks,
                                              std::optional<Count> n_qubits, const BuildParameters& parameters);
/// SipHash-1-3 of the key with both key halves zero.
std::uint64_t decoder_request_digest(std::span<const std::uint8_t> key);

/// The display name of a family's decoder ("UnionFind" for the families without one of their
/// own), as decode results report it and as the time budgets know it.
std::string_view family_display_name(std::string_view family);

/// Builds the decoder of `family` (a canonical name; the families without a builder of their
/// own build the union-find decoder). The builders' messages, the union-find families'
/// refusal of hyperedge and qLDPC codes, and "check_to_qubits must be non-empty" for the
/// matching families, whose builders need a check.
Result<StageDecoder> build_family_decoder(std::string_view family, CheckList checks, std::optional<Count> n_qubits,
                                          const BuildParameters& parameters);

struct DecoderCacheEntry;
/// The decode of a cached entry, run on a budget thread: under the entry's lock (waiting while
/// another decode of the entry runs), "decoder cache entry lock poisoned: …" when a fault
/// poisoned it, "Syndrome length {} must match n_checks {}" when the syndrome does not fit the
/// entry's decoder, else the decoder's correction. A fault inside the decode poisons the lock.
Result<std::vector<Byte>> mcp_cached_decode_job(DecoderCacheEntry& entry, std::span<const Byte> syndrome);

struct FamilyDecode {
    std::vector<Byte> correction;
    std::string_view display_name;
    bool cache_hit = false;
};

/// One decode of `syndrome` (already checked: n_checks bytes of 0 and 1) by a decoder of
/// `family`: the fresh families on this thread; every other family from the cache (built on a
/// miss) on a budget thread, waiting at most the display name's budget.
Result<FamilyDecode> mcp_decode_with_family(std::string_view family, const CheckList& checks,
                                            std::optional<Count> n_qubits, std::span<const Byte> syndrome,
                                            const Json& arguments);

/// Empties the process-wide cache: the number of entries removed, or the poisoned-lock message.
Result<Count> decoder_cache_clear();

}  // namespace tarvex::server
