// What the Python faces of the two GPU classes share (included by their glue files only): the
// value their objects hold (an engine, bound to the thread that created it) and the body of
// batch_decode.
#pragma once

#include <memory>
#include <span>
#include <thread>

#include "core/check_list_py.h"
#include "core/text_format.h"
#include "gpu/cuda_batch.h"
#include "python/decoder_face.h"

namespace tarvex::py {

/// The value of a GPU class's object: its engine, used only on the thread that created it.
template <class Engine, const char* Name>
struct GpuObject {
    static constexpr const char* kBoundTypeName = Name;
    /// Shared with whatever else holds the engine (a runtime decoder made from it).
    std::shared_ptr<Engine> engine;
    std::thread::id creating_thread = std::this_thread::get_id();
};

/// The object value of a built engine; a construction message is raised as RuntimeError.
template <class Value, class Engine>
std::unique_ptr<Value> gpu_object(Result<std::unique_ptr<Engine>> engine) {
    if (!engine.ok()) raise_runtime_error(engine.error());
    auto value = std::make_unique<Value>();
    value->engine = engine.take();
    return value;
}

/// batch_decode(syndromes) of both classes, with the interpreter lock held throughout: a
/// C-contiguous uint8 array of shape (batch, n_checks) (ValueError "Invalid syndromes: {}" and
/// "Expected shape (batch, {}), got {}"), a batch of 0 answered at once, a batch beyond the
/// kernels' 32 bits refused (RuntimeError), then `decode` into a new (batch, n_qubits) array.
template <class Engine>
Ref gpu_batch_decode(Engine& engine, const ArrayIn<Byte, ArrayHold::kAnyDims>& syndromes,
                     void (*decode)(Engine&, std::span<const Byte>, Count, std::span<Byte>)) {
    face::require_contiguous(syndromes, "Invalid syndromes");
    if (syndromes.ndim() != 2 || static_cast<Count>(syndromes.dim(1)) != engine.n_checks) {
        raise_value_error(
            format_message("Expected shape (batch, {}), got {}", engine.n_checks, format_shape(syndromes.shape())));
    }
    const Count batch = static_cast<Count>(syndromes.dim(0));
    if (batch == 0) return new_array<Byte>({0, engine.n_qubits});
    if (batch > kKernelLimit) raise_runtime_error("CUDA batch size exceeds u32 kernel limit");
    Ref out = new_array_to_fill<Byte>({batch, engine.n_qubits});
    decode(engine, syndromes.span(), batch, std::span<Byte>(array_data<Byte>(out.get()), batch * engine.n_qubits));
    return out;
}

}  // namespace tarvex::py
