// Python class CUDABpOsdDecoder.
#include "gpu/cuda_bp_osd.h"
#include "gpu/cuda_python.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// Name the GpuObject value type is bound to; the object exposes it as kBoundTypeName.
constexpr char kTypeName[] = "PyCUDABpOsdDecoder";
using Value = GpuObject<CudaBpOsdBatch, kTypeName>;

std::unique_ptr<Value> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                 Arg<"n_qubits", std::optional<Count>> n_qubits, Arg<"error_rate", double> error_rate) {
    // A construction message from cuda_bp_osd_decoder_new is raised as RuntimeError by gpu_object;
    // otherwise the new object takes the engine.
    return gpu_object<Value>(cuda_bp_osd_decoder_new(check_to_qubits.take(), *n_qubits, *error_rate));
}

Ref batch_decode(const Value& v, Arg<"syndromes", ArrayIn<Byte, ArrayHold::kAnyDims>> syndromes) {
    // gpu_batch_decode does the shape checks, answers the empty batch and creates the output
    // array; device failures fall back to the processor decoder inside cuda_bp_osd_decoder_decode.
    return gpu_batch_decode(*v.engine, *syndromes, &cuda_bp_osd_decoder_decode);
}

Ref n_qubits(const Value& v) { return to_py_int(v.engine->n_qubits); }
Ref n_checks(const Value& v) { return to_py_int(v.engine->n_checks); }

}  // namespace

ClassSpec& cuda_bp_osd_decoder_class() {
    // Built on the first call and returned as the same object afterwards.
    static ClassSpec spec =
        class_spec<&construct>("CUDABpOsdDecoder", "CUDABpOsdDecoder(check_to_qubits, n_qubits, error_rate)", "",
                               {method<&batch_decode>("batch_decode($self, syndromes)")},
                               {getter<&n_qubits>("n_qubits"), getter<&n_checks>("n_checks")});
    return spec;
}

}  // namespace tarvex::py
