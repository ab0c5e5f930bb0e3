// Python class BenchmarkSuite: the latency benchmark of the exact matching decoder.
#include "benchmark/benchmark_suite.h"
#include "benchmark/benchmark_text_py.h"
#include "core/check_list_py.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// The decoder type is always the blossom family's name, and no argument selects another. Missing
// n_samples, seed and phys_error become 10000, 42 and 0.01, and n_qubits is passed on as given.
std::unique_ptr<BenchmarkSuite> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                          Arg<"n_qubits", std::optional<Count>> n_qubits,
                                          Arg<"n_samples", std::optional<std::uint64_t>> n_samples,
                                          Arg<"seed", std::optional<std::uint64_t>> seed,
                                          Arg<"phys_error", std::optional<double>> phys_error) {
    Result<BenchmarkSuite> built =
        benchmark_suite_new(check_to_qubits.take(), *n_qubits, n_samples->value_or(10000), seed->value_or(42),
                            phys_error->value_or(0.01), decoder_family(FamilyId::kBlossom).name);
    // Any builder failure, such as an empty check list or an out-of-range qubit, raises ValueError
    // with the builder's message.
    if (!built.ok()) raise_value_error(built.error());
    return std::make_unique<BenchmarkSuite>(built.take());
}

Ref run(BenchmarkSuite& suite) {
    const BenchmarkResult result = benchmark_suite_run(suite);
    // Writing the text inside benchmark_json_text turns a JSON writer exception into RuntimeError,
    // while an allocation failure stays MemoryError.
    return benchmark_json_text([&] { return benchmark_result_text(result); });
}

}  // namespace

ClassSpec& benchmark_suite_class() {
    // Built on first call and shared after that; run is the only method.
    static ClassSpec spec = class_spec<&construct>(
        "BenchmarkSuite", "BenchmarkSuite(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)",
        "Latency, throughput and faithfulness of the exact matching decoder on one code, over syndromes of\n"
        "independent qubit errors drawn from a seeded stream.",
        {
            method<&run>("run($self)", "Run the benchmark and return its record as JSON text."),
        },
        {});
    return spec;
}

}  // namespace tarvex::py
