// The module's names in registration order: one line per name. A built class or function
// names the factory that its glue file defines; a name not built yet stays in its place as
// TARVEX_NOT_BUILT so that the order is kept. Adding a class is changing its line here and
// writing its family's files.
//
// The module entry expands TARVEX_REGISTRY twice: once to declare the factories, once for
// the ordered table.
#pragma once

#include "python/binding.h"

// clang-format off
#define TARVEX_REGISTRY(CLASS, FUNCTION, NOT_BUILT)                                              \
    CLASS(UnionFindDecoder, union_find_decoder_class)                                           \
    CLASS(FastUnionFindDecoder, fast_union_find_decoder_class)                                  \
    CLASS(BlossomDecoder, blossom_decoder_class)                                                \
    CLASS(SparseBlossomDecoder, sparse_blossom_decoder_class)                                   \
    CLASS(BPOSDDecoder, bposd_decoder_class)                                                    \
    CLASS(HybridCascadeDecoder, hybrid_cascade_decoder_class)                                   \
    CLASS(HybridDecoder, hybrid_decoder_class)                                                  \
    CLASS(SlidingWindowDecoder, sliding_window_decoder_class)                                   \
    CLASS(StreamingDecoder, streaming_decoder_class)                                            \
    CLASS(SpaceTimeDecoder, space_time_decoder_class)                                           \
    CLASS(LookupTableDecoder, lookup_table_decoder_class)                                       \
    CLASS(NeuralPredecoder, neural_predecoder_class)                                            \
    CLASS(AutoDecoder, auto_decoder_class)                                                      \
    CLASS(TwoStageDecoder, two_stage_decoder_class)                                             \
    CLASS(AmbiguityClusterDecoder, ambiguity_cluster_decoder_class)                             \
    CLASS(BatchDecoder, batch_decoder_class)                                                    \
    CLASS(CPUBatchDecoder, cpu_batch_decoder_class)                                             \
    CLASS(DetectorGraph, detector_graph_class)                                                  \
    CLASS(GNNPredecoder, gnn_predecoder_class)                                                  \
    CLASS(GNNTrainer, gnn_trainer_class)                                                        \
    CLASS(BenchmarkSuite, benchmark_suite_class)                                                \
    CLASS(LERBenchmark, ler_benchmark_class)                                                    \
    FUNCTION(py_check_to_edges, check_to_edges_function)                                        \
    FUNCTION(py_generate_parity_check_matrix, parity_check_matrix_function)                     \
    FUNCTION(py_generate_ring_code_checks, ring_code_function)                                  \
    FUNCTION(py_generate_surface_code_checks, surface_code_function)                            \
    FUNCTION(py_generate_toy_code_checks, toy_code_function)                                    \
    FUNCTION(py_generate_repetition_code_checks, repetition_code_function)                      \
    FUNCTION(py_compute_detector_differences, detector_differences_function)                    \
    FUNCTION(py_generate_space_time_surface_code_checks, space_time_code_function)              \
    FUNCTION(py_generate_triangular_color_code_4_8_8_checks, color_code_function)               \
    FUNCTION(py_generate_biconnected_qldpc_checks, biconnected_function)                        \
    FUNCTION(py_estimate_distance, estimate_distance_function)                                  \
    FUNCTION(syndrome_buffer_geometry, syndrome_buffer_geometry_function)                       \
    FUNCTION(aligned_syndrome_buffer, aligned_syndrome_buffer_function)                         \
    FUNCTION(start_metrics_server, start_metrics_server_function)                               \
    FUNCTION(get_latency_quantiles, get_latency_quantiles_function)                             \
    FUNCTION(run_mcp_server, run_mcp_server_function)                                           \
    CLASS(CUDABatchDecoder, cuda_batch_decoder_class)                                           \
    CLASS(CUDABpOsdDecoder, cuda_bp_osd_decoder_class)                                          \
    FUNCTION(cuda_is_available, cuda_is_available_function)
// clang-format on

namespace tarvex::py {

// The name argument is dropped here; only the factory is declared, returning the ClassSpec that
// module_exec passes to build_type and whose name must equal the registry name. Each factory must
// be defined in tarvex::py with exactly this signature. module.cc takes its address, so a missing
// or differently typed definition fails at link time rather than at import.
#define TARVEX_DECLARE_CLASS(name, factory) ClassSpec& factory();
// A function line declares a factory returning the PyMethodDef that module_exec wraps with
// PyCFunction_NewEx. Its ml_name must equal the registry's first argument, e.g. py_check_to_edges,
// or the import raises SystemError. The definition is taken by reference and kept by the created
// function, so the factory has to return an object that lives as long as the module.
#define TARVEX_DECLARE_FUNCTION(name, factory) PyMethodDef& factory();
// Lines marked TARVEX_NOT_BUILT expand to nothing, both here and in the registration table, so
// they declare no factory and add no name; they only hold their place in the order. The registry
// as shown has no such line: it lists 24 classes and 17 functions.
#define TARVEX_DECLARE_NOTHING(name)
// One expansion yields one declaration per line, e.g. ClassSpec& union_find_decoder_class(); up to
// PyMethodDef& cuda_is_available_function();. The two CUDA classes come after the functions, so
// module_exec adds their names after every function, although their types are built in the first
// pass with the other classes. The macros are undefined right after, leaving module.cc free to
// define its own.
TARVEX_REGISTRY(TARVEX_DECLARE_CLASS, TARVEX_DECLARE_FUNCTION, TARVEX_DECLARE_NOTHING)
#undef TARVEX_DECLARE_CLASS
#undef TARVEX_DECLARE_FUNCTION
#undef TARVEX_DECLARE_NOTHING

}  // namespace tarvex::py
