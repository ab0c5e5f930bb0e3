// Python class LERBenchmark: logical error rates of the hybrid and exact matching decoders on
// nine fixed scenarios.
#include "benchmark/benchmark_text_py.h"
#include "benchmark/ler_benchmark.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

std::unique_ptr<LERBenchmark> construct() { return std::make_unique<LERBenchmark>(); }

Ref run_all(const LERBenchmark&) {
    const std::vector<LerResult> results = ler_benchmark_run_all();
    return benchmark_json_text([&] { return ler_results_text(results); });
}

}  // namespace

ClassSpec& ler_benchmark_class() {
    static ClassSpec spec = class_spec<&construct>(
        "LERBenchmark", "LERBenchmark()",
        "Logical error rates of the hybrid decoder against the exact matching decoder on nine fixed\n"
        "code-capacity scenarios.",
        {
            method<&run_all>("run_all($self)", "Run the nine scenarios and return their records as JSON text."),
        },
        {});
    return spec;
}

}  // namespace tarvex::py
