// Bodies of the tools that decode through the decoder factory and cache, build decoders per
// request, run the benchmarks, probe the GPU or clear the cache. Until those pieces are in,
// each answers with an error text naming the tool, after its arguments have been checked.
#include "core/text_format.h"
#include "server/tool_bodies.h"

namespace tarvex::server {
namespace {

ToolOutcome unavailable(std::string_view tool) {
    return Error{format_message("{}: this tool is not available in this build", tool)};
}

}  // namespace

ToolOutcome decode_family_tool(std::string_view tool, FamilyDecodeArgs) { return unavailable(tool); }
ToolOutcome decode_syndrome_blossom_tool(FixedDecodeArgs) { return unavailable("decode_syndrome_blossom"); }
ToolOutcome decode_syndrome_cascade_tool(FixedDecodeArgs) { return unavailable("decode_syndrome_cascade"); }
ToolOutcome batch_decode_tool(BatchDecodeArgs) { return unavailable("batch_decode"); }
ToolOutcome batch_decode_blossom_tool(BatchDecodeArgs) { return unavailable("batch_decode_blossom"); }
ToolOutcome benchmark_decoder_tool(BenchmarkArgs) { return unavailable("benchmark_decoder"); }
ToolOutcome run_ler_benchmark_tool() { return unavailable("run_ler_benchmark"); }
ToolOutcome get_backend_health_tool() { return unavailable("get_backend_health"); }
ToolOutcome clear_decoder_cache_tool() { return unavailable("clear_decoder_cache"); }

}  // namespace tarvex::server
