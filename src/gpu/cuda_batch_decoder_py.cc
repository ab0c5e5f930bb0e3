// Python class CUDABatchDecoder and the function cuda_is_available.
#include "gpu/cuda_batch.h"
#include "gpu/cuda_python.h"
#include "python/registry.h"

namespace tarvex::py {
namespace {

// The type name that GpuObject takes as a template argument; Value holds the engine that every
// method below reaches through v.engine.
constexpr char kTypeName[] = "PyCUDABatchDecoder";
using Value = GpuObject<CudaUnionFindBatch, kTypeName>;

// The check list is taken out of its argument and the weights are moved, so cuda_batch_decoder_new
// gets them by value; that call finds the device ordinal, driver, context and engine, and any
// failure comes back as its message with nothing left allocated.
std::unique_ptr<Value> construct(Arg<"check_to_qubits", CheckList> check_to_qubits,
                                 Arg<"n_qubits", std::optional<Count>> n_qubits,
                                 Arg<"edge_weights", std::optional<std::vector<double>>> edge_weights) {
    return gpu_object<Value>(cuda_batch_decoder_new(check_to_qubits.take(), *n_qubits, std::move(*edge_weights)));
}

// cuda_batch_decoder_decode decides per call between the device and the processor; a device
// failure is only counted in the engine's health, so a decode does not fail because of the device.
Ref batch_decode(const Value& v, Arg<"syndromes", ArrayIn<Byte, ArrayHold::kAnyDims>> syndromes) {
    return gpu_batch_decode(*v.engine, *syndromes, &cuda_batch_decoder_decode);
}

// Needs no engine, so it is registered as a static method.
Ref is_available() { return to_py(cuda_available_probe()); }
/// The same probe as a module function (one implementation binds one signature).
Ref cuda_is_available() { return is_available(); }

void reset(const Value& v) { reset_health(v.engine->health); }

Ref n_qubits(const Value& v) { return to_py_int(v.engine->n_qubits); }
Ref n_checks(const Value& v) { return to_py_int(v.engine->n_checks); }
// The length is passed explicitly, so the string is read by its size rather than up to a
// terminating NUL.
Ref device_name(const Value& v) {
    return Ref(check(PyUnicode_FromStringAndSize(v.engine->device_name.data(),
                                                 static_cast<Py_ssize_t>(v.engine->device_name.size()))));
}
Ref compute_capability(const Value& v) {
    return to_py_tuple(Ref(check(PyLong_FromLong(v.engine->cc_major))),
                       Ref(check(PyLong_FromLong(v.engine->cc_minor))));
}
// Each health counter is an atomic read with load(), so a value may already be stale while decodes
// run.
Ref consecutive_failures(const Value& v) { return to_py_int(v.engine->health.consecutive_failures.load()); }
Ref total_failures(const Value& v) { return to_py_int(v.engine->health.total_failures.load()); }
Ref is_degraded(const Value& v) { return to_py(v.engine->health.is_degraded.load()); }
Ref gpu_recoveries(const Value& v) { return to_py_int(v.engine->health.gpu_recoveries.load()); }

}  // namespace

// A function-local static: the spec is built on the first call and that same object is returned on
// every later call.
ClassSpec& cuda_batch_decoder_class() {
    static ClassSpec spec = class_spec<&construct>(
        "CUDABatchDecoder", "CUDABatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)", "",
        {
            method<&batch_decode>("batch_decode($self, syndromes)"),
            static_method<&is_available>("is_available()"),
            method<&reset>("reset($self)"),
        },
        {
            getter<&n_qubits>("n_qubits"),
            getter<&n_checks>("n_checks"),
            getter<&device_name>("device_name"),
            getter<&compute_capability>("compute_capability"),
            getter<&consecutive_failures>("consecutive_failures"),
            getter<&total_failures>("total_failures"),
            getter<&is_degraded>("is_degraded"),
            getter<&gpu_recoveries>("gpu_recoveries"),
        });
    return spec;
}

PyMethodDef& cuda_is_available_function() {
    static PyMethodDef def = function<&cuda_is_available>("cuda_is_available()");
    return def;
}

}  // namespace tarvex::py
