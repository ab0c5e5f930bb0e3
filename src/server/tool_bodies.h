// The bodies of the tools, called once every argument step of a tool has passed. The argument
// records hold what the handlers read (tools.cc); the bodies obtain decoders, decode, run
// benchmarks and build the result objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composite/decoder_family.h"
#include "core/check_list.h"
#include "core/types.h"
#include "server/decoder_factory.h"
#include "server/tools.h"

namespace tarvex::server {

/// decode_syndrome_blossom and decode_syndrome_cascade: a decoder of the tool's own family.
struct FixedDecodeArgs {
    CheckList checks;
    std::optional<Count> n_qubits;
    std::vector<Byte> syndrome;
    /// What the family's builder takes (decode_syndrome_cascade: its max_accept_weight).
    FamilyParameters parameters;
    /// The estimate of the build and the decode.
    DecodeCost cost;
};

/// batch_decode and batch_decode_blossom; the length of `syndromes_flat` is batch_size ×
/// n_checks, and for batch_decode every byte is 0 or 1.
struct BatchDecodeArgs {
    CheckList checks;
    std::optional<Count> n_qubits;
    std::vector<Byte> syndromes_flat;
    Count batch_size = 0;
    /// A family that batch_decode decodes (its batch name is not empty).
    const DecoderFamily* family = nullptr;
    /// What its builder takes: for the families that read the BP options, the options and the
    /// error rate 0.01.
    FamilyParameters parameters;
    /// Bytes reserved while the batch decodes.
    double reserve_bytes = 0;
};

struct BenchmarkArgs {
    CheckList checks;
    std::optional<Count> n_qubits;
    Count n_samples = 1000;
    std::uint64_t seed = 42;
    double phys_error = 0.01;
    /// The family the decoder type named; the benchmark maps its name to the decoder it measures.
    const DecoderFamily* family = nullptr;
    /// Bytes reserved while the benchmark runs.
    double reserve_bytes = 0;
};

/// decode_syndrome and decode_hyperedge: a decoder of the request's family from the factory.
ToolOutcome decode_family_tool(FamilyDecodeRequest request);
/// decode_syndrome_blossom and decode_syndrome_cascade: a decoder of `family` built for the
/// request, reported under the family's suite name.
ToolOutcome decode_own_family_tool(std::string_view tool, const DecoderFamily& family, FixedDecodeArgs args);
ToolOutcome batch_decode_tool(BatchDecodeArgs args);
ToolOutcome batch_decode_blossom_tool(BatchDecodeArgs args);
ToolOutcome benchmark_decoder_tool(BenchmarkArgs args);
ToolOutcome run_ler_benchmark_tool();
ToolOutcome get_backend_health_tool();
ToolOutcome clear_decoder_cache_tool();

}  // namespace tarvex::server
