// The bodies of the tools, called once every argument step of a tool has passed. The argument
// records hold what the handlers read (tools.cc); the bodies obtain decoders, decode, run
// benchmarks and build the result objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/check_list.h"
#include "core/json_text.h"
#include "core/types.h"
#include "server/tools.h"

namespace tarvex::server {

/// decode_syndrome and decode_hyperedge: a decoder of `family` from the factory.
struct FamilyDecodeArgs {
    CheckList checks;
    std::optional<Count> n_qubits;
    std::vector<Byte> syndrome;
    /// Canonical family name.
    std::string family;
    /// The whole arguments value, for the build parameters the factory reads.
    const Json* arguments = nullptr;
};

/// decode_syndrome_blossom and decode_syndrome_cascade.
struct FixedDecodeArgs {
    CheckList checks;
    std::optional<Count> n_qubits;
    std::vector<Byte> syndrome;
    /// decode_syndrome_cascade only.
    std::optional<std::uint64_t> max_accept_weight;
};

/// batch_decode and batch_decode_blossom; the length of `syndromes_flat` is batch_size ×
/// n_checks, and for batch_decode every byte is 0 or 1.
struct BatchDecodeArgs {
    CheckList checks;
    std::optional<Count> n_qubits;
    std::vector<Byte> syndromes_flat;
    Count batch_size = 0;
    /// batch_decode only: canonical family name.
    std::string family;
    /// batch_decode only: for the BP options of the BP-OSD families.
    const Json* arguments = nullptr;
};

struct BenchmarkArgs {
    CheckList checks;
    std::optional<Count> n_qubits;
    Count n_samples = 1000;
    std::uint64_t seed = 42;
    double phys_error = 0.01;
    /// Canonical family name.
    std::string family;
};

ToolOutcome decode_family_tool(std::string_view tool, FamilyDecodeArgs args);
ToolOutcome decode_syndrome_blossom_tool(FixedDecodeArgs args);
ToolOutcome decode_syndrome_cascade_tool(FixedDecodeArgs args);
ToolOutcome batch_decode_tool(BatchDecodeArgs args);
ToolOutcome batch_decode_blossom_tool(BatchDecodeArgs args);
ToolOutcome benchmark_decoder_tool(BenchmarkArgs args);
ToolOutcome run_ler_benchmark_tool();
ToolOutcome get_backend_health_tool();
ToolOutcome clear_decoder_cache_tool();

}  // namespace tarvex::server
