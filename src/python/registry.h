// The classes and module functions that the module entry registers, each defined in the
// glue file beside the code it exposes.
#pragma once

#include "python/binding.h"

namespace tarvex::py {

ClassSpec& union_find_decoder_class();
ClassSpec& fast_union_find_decoder_class();
ClassSpec& batch_decoder_class();
ClassSpec& cpu_batch_decoder_class();

/// Module functions, each returning its definition (stable for the process).
PyMethodDef& check_to_edges_function();
PyMethodDef& parity_check_matrix_function();
PyMethodDef& ring_code_function();
PyMethodDef& surface_code_function();
PyMethodDef& toy_code_function();
PyMethodDef& repetition_code_function();
PyMethodDef& detector_differences_function();
PyMethodDef& space_time_code_function();
PyMethodDef& color_code_function();
PyMethodDef& biconnected_function();
PyMethodDef& estimate_distance_function();
PyMethodDef& syndrome_buffer_geometry_function();
PyMethodDef& aligned_syndrome_buffer_function();
PyMethodDef& start_metrics_server_function();
PyMethodDef& get_latency_quantiles_function();

}  // namespace tarvex::py
