#include "gpu/cuda_batch.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/env.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "union_find/batch.h"

namespace tarvex {

namespace {

Error error_of(const Status& st) { return Error{st.error()}; }

/// The device's name (up to its first NUL, invalid UTF-8 replaced) and compute capability.
Status read_device(const CudaDriver& d, cuda::Device device, CudaUnionFindBatch& engine) {
    std::array<char, 256> name{};
    if (Status st = check_cu_result(d, d.cuDeviceGetName(name.data(), 256, device), "cuDeviceGetName"); !st.ok()) {
        return st;
    }
    engine.device_name = replace_invalid_utf8(std::string_view(name.data(), strnlen(name.data(), name.size())));
    return check_cu_result(d, d.cuDeviceComputeCapability(&engine.cc_major, &engine.cc_minor, device),
                           "cuDeviceComputeCapability");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Engine

CudaUnionFindBatch::~CudaUnionFindBatch() { drop_cuda_batch_decoder(*this); }

void drop_cuda_batch_decoder(CudaUnionFindBatch& e) noexcept {
    if (!e.driver) return;
    const CudaDriver& d = *e.driver;
    if (e.context != nullptr) {
        // Freed in the engine's context, popped again before it is destroyed. When it cannot be
        // made current, destroying it frees everything allocated in it.
        Result<CurrentContext> current = CurrentContext::push(d, e.context);
        if (current.ok()) {
            for (CudaDeviceBuffer* b : {&e.edge_a, &e.edge_b, &e.edge_q}) free_device_buffer(d, *b);
            free_device_buffer(d, e.edge_len);
            if (!e.workspace_mutex.poisoned()) release_cuda_workspace_buffers(e.workspace, d);
            if (e.module != nullptr) d.cuModuleUnload(e.module);
        }
    }
    e.module = nullptr;
    if (e.context != nullptr && e.context_owned) d.cuCtxDestroy_v2(e.context);
    e.context = nullptr;
    e.driver.reset();  // the last holder closes the driver library
}

EdgeArrays split_edges(const UnionFindDecoder& graph) {
    EdgeArrays out;
    out.a.reserve(graph.edges.size());
    out.b.reserve(graph.edges.size());
    out.q.reserve(graph.edges.size());
    for (const DecodingEdge& e : graph.edges) {
        out.a.push_back(e.a);
        out.b.push_back(e.b);
        out.q.push_back(e.qubit);
    }
    return out;
}

Result<std::unique_ptr<CudaUnionFindBatch>> cuda_union_find_batch_new(
    std::shared_ptr<const CudaDriver> driver, cuda::Context context, cuda::Device device, const CheckList& checks,
    std::optional<Count> n_qubits, const std::optional<std::vector<double>>& weights) {
    Result<UnionFindDecoder> graph =
        weights ? union_find_decoder_weighted(checks, n_qubits, *weights, HyperedgePolicy::Reject)
                : union_find_decoder_new(checks, n_qubits);
    if (!graph.ok()) return Error{graph.error()};
    const EdgeArrays edges = split_edges(graph.value());

    auto engine = std::make_unique<CudaUnionFindBatch>();
    engine->driver = std::move(driver);
    const CudaDriver& d = *engine->driver;
    // The context stays the caller's until the engine is complete: a failure below releases
    // what was made on it, but not the context itself.
    engine->context = context;

    if (Status st = read_device(d, device, *engine); !st.ok()) return error_of(st);

    Result<std::vector<char>> ptx = kernels_ptx_for_device(d, engine->cc_major, engine->cc_minor);
    if (!ptx.ok()) return Error{ptx.error()};

    if (Status st = check_cu_result(d, d.cuModuleLoadDataEx(&engine->module, ptx.value().data(), 0, nullptr, nullptr),
                                    "cuModuleLoadDataEx");
        !st.ok()) {
        engine->module = nullptr;
        return error_of(st);
    }
    if (Status st = check_cu_result(d, d.cuModuleGetFunction(&engine->function, engine->module, "uf_decode_batch_cuda"),
                                    "cuModuleGetFunction");
        !st.ok()) {
        return error_of(st);  // the engine's release unloads the module
    }
    for (auto [label, host, slot] :
         {std::tuple{"edge_a", &edges.a, &engine->edge_a}, std::tuple{"edge_b", &edges.b, &engine->edge_b},
          std::tuple{"edge_q", &edges.q, &engine->edge_q}}) {
        Result<CudaDeviceBuffer> up = upload_u32_buffer(d, *host, label);
        if (!up.ok()) return Error{up.error()};
        *slot = up.value();
    }
    if (graph.value().growth) {
        Result<CudaDeviceBuffer> up = upload_edge_len(d, *graph.value().growth);
        if (!up.ok()) return Error{up.error()};
        engine->edge_len = up.value();
    }

    engine->fallback = graph.take();
    engine->n_qubits = engine->fallback.n_qubits;
    engine->n_checks = engine->fallback.n_checks;
    engine->n_nodes = engine->fallback.n_nodes;
    engine->n_edges = engine->fallback.edges.size();
    engine->context_owned = true;
    return engine;
}

// ---------------------------------------------------------------------------------------
// Decode

namespace {

/// Grows the workspace to `batch` shots when it is smaller (or lacks the float scratch of a
/// weighted engine): sizes, the free-memory test, the new buffers, then the old ones freed.
Status ensure_capacity(CudaUnionFindBatch& e, Count batch) {
    CudaWorkspace& w = e.workspace;
    const bool weighted = e.edge_len.has_value();
    if (w.capacity >= batch && (!weighted || w.scratch_f32)) return Status::success();
    Result<UnionFindWorkspaceSizes> sizes =
        union_find_workspace_sizes(batch, e.n_checks, e.n_qubits, e.n_nodes, e.n_edges, weighted);
    if (!sizes.ok()) return Error{sizes.error()};
    const UnionFindWorkspaceSizes& s = sizes.value();
    const CudaDriver& d = *e.driver;
    std::size_t free_bytes = 0, total_bytes = 0;
    if (d.cuMemGetInfo_v2(&free_bytes, &total_bytes) == cuda::kSuccess && free_bytes < s.total) {
        return Error{format_message("Insufficient VRAM for CUDA workspace: needed {} bytes, available {} bytes",
                                    s.total, free_bytes)};
    }
    const BufferRequest requests[] = {{"syndromes", s.syndromes},
                                      {"corrections", s.corrections},
                                      {"scratch_u32", s.scratch_u32},
                                      {"scratch_u8", s.scratch_u8},
                                      {"scratch_f32", s.scratch_f32}};
    // An engine without growth lengths has no use for the float scratch and allocates none.
    const std::size_t n = weighted ? 5 : 4;
    std::array<CudaDeviceBuffer, 5> made{};
    if (Status st = allocate_buffers(d, std::span(requests, n), std::span(made.data(), n)); !st.ok()) return st;
    release_cuda_workspace_buffers(w, d);  // the staging memory too: a larger batch needs more
    w.syndromes = made[0];
    w.corrections = made[1];
    w.scratch_u32 = made[2];
    w.scratch_u8 = made[3];
    if (weighted) w.scratch_f32 = made[4];
    w.capacity = batch;
    return Status::success();
}

/// The device addresses and sizes of one launch over `shots` shots starting `first` shots into
/// every per-shot buffer.
struct Launch {
    cuda::DevicePtr syndromes, edge_a, edge_b, edge_q, corrections, s32, s8;
    std::uint32_t n_qubits, n_checks, n_nodes, n_edges, shots;
    cuda::DevicePtr edge_len, sf;

    Launch(const CudaUnionFindBatch& e, Count first, Count count) {
        const CudaWorkspace& w = e.workspace;
        const Count n = e.n_nodes, m = e.n_edges;
        syndromes = w.syndromes->ptr + first * e.n_checks;
        edge_a = e.edge_a.ptr;
        edge_b = e.edge_b.ptr;
        edge_q = e.edge_q.ptr;
        corrections = w.corrections->ptr + first * e.n_qubits;
        s32 = w.scratch_u32->ptr + first * (6 * n + 4 * m + 1) * 4;
        s8 = w.scratch_u8->ptr + first * (5 * n + m);
        n_qubits = static_cast<std::uint32_t>(e.n_qubits);
        n_checks = static_cast<std::uint32_t>(e.n_checks);
        n_nodes = static_cast<std::uint32_t>(n);
        n_edges = static_cast<std::uint32_t>(m);
        shots = static_cast<std::uint32_t>(count);
        edge_len = e.edge_len ? e.edge_len->ptr : 0;
        sf = e.edge_len ? w.scratch_f32->ptr + first * m * 4 : 0;
    }

    cuda::Result run(const CudaDriver& d, cuda::Function f, cuda::Stream stream) {
        void* params[] = {&syndromes, &edge_a,   &edge_b,  &edge_q,  &corrections, &s32,      &s8,
                          &n_qubits,  &n_checks, &n_nodes, &n_edges, &shots,       &edge_len, &sf};
        const unsigned grid = static_cast<unsigned>((Count{shots} + kBlockThreads - 1) / kBlockThreads);
        return d.cuLaunchKernel(f, grid, 1, 1, kBlockThreads, 1, 1, 0, stream, params, nullptr);
    }
};

/// The whole batch with one launch on the default stream.
Status decode_one_launch(CudaUnionFindBatch& e, std::span<const Byte> syndromes, Count batch,
                         std::span<Byte> corrections) {
    const CudaDriver& d = *e.driver;
    const CudaWorkspace& w = e.workspace;
    if (Status st = check_cu_result(d, d.cuMemcpyHtoD_v2(w.syndromes->ptr, syndromes.data(), batch * e.n_checks),
                                    "cuMemcpyHtoD(syndromes)");
        !st.ok()) {
        return st;
    }
    Launch launch(e, 0, batch);
    if (Status st = check_cu_result(d, launch.run(d, e.function, nullptr), "cuLaunchKernel"); !st.ok()) return st;
    if (Status st = check_cu_result(d, d.cuCtxSynchronize(), "cuCtxSynchronize"); !st.ok()) return st;
    return check_cu_result(d, d.cuMemcpyDtoH_v2(corrections.data(), w.corrections->ptr, batch * e.n_qubits),
                           "cuMemcpyDtoH(corrections)");
}

/// The two halves of the batch on two streams, their copies staged through the workspace's
/// page-locked memory: a copy between a stream and pageable memory makes the host wait for it, so
/// the second half could not start before the first had finished. Returns nothing when the staging
/// memory or the streams cannot be had (the caller then launches once).
std::optional<Status> decode_two_streams(CudaUnionFindBatch& e, std::span<const Byte> syndromes, Count batch,
                                         std::span<Byte> corrections) {
    const CudaDriver& d = *e.driver;
    CudaWorkspace& w = e.workspace;
    const Count syndrome_bytes = batch * e.n_checks;
    if (!grow_pinned_buffer(d, w.staging, syndrome_bytes + batch * e.n_qubits).ok()) return std::nullopt;
    Byte* const staged_syndromes = w.staging.data;
    Byte* const staged_corrections = w.staging.data + syndrome_bytes;
    cuda::Stream streams[2] = {nullptr, nullptr};
    if (d.cuStreamCreate(&streams[0], 0) != cuda::kSuccess) return std::nullopt;
    if (d.cuStreamCreate(&streams[1], 0) != cuda::kSuccess) {
        d.cuStreamDestroy(streams[0]);
        return std::nullopt;
    }
    const Count half = batch / 2;
    const Count first[2] = {0, half};
    const Count count[2] = {half, batch - half};
    bool enqueued[2] = {false, false};
    Status failure;
    for (int k = 0; k < 2 && failure.ok(); ++k) {
        const std::string tag = k == 0 ? "stream0" : "stream1";
        const Count s0 = first[k] * e.n_checks, c0 = first[k] * e.n_qubits;
        std::memcpy(staged_syndromes + s0, syndromes.data() + s0, count[k] * e.n_checks);
        enqueued[k] = true;
        failure = check_cu_result(
            d, d.cuMemcpyHtoDAsync_v2(w.syndromes->ptr + s0, staged_syndromes + s0, count[k] * e.n_checks, streams[k]),
            "cuMemcpyHtoDAsync(" + tag + ")");
        if (!failure.ok()) break;
        Launch launch(e, first[k], count[k]);
        failure = check_cu_result(d, launch.run(d, e.function, streams[k]), "cuLaunchKernel(" + tag + ")");
        if (!failure.ok()) break;
        failure = check_cu_result(
            d,
            d.cuMemcpyDtoHAsync_v2(staged_corrections + c0, w.corrections->ptr + c0, count[k] * e.n_qubits, streams[k]),
            "cuMemcpyDtoHAsync(" + tag + ")");
    }
    bool synced[2] = {false, false};
    for (int k = 0; k < 2 && failure.ok(); ++k) {
        synced[k] = true;
        failure = check_cu_result(d, d.cuStreamSynchronize(streams[k]),
                                  k == 0 ? "cuStreamSynchronize(stream0)" : "cuStreamSynchronize(stream1)");
        if (failure.ok()) {  // the first half's corrections leave while the second half still runs
            const Count c0 = first[k] * e.n_qubits;
            std::memcpy(corrections.data() + c0, staged_corrections + c0, count[k] * e.n_qubits);
        }
    }
    // No copy may still be pending into the staging memory once this returns: after a failure,
    // every stream that was given work is waited for before it is destroyed.
    for (int k = 0; k < 2; ++k) {
        if (!failure.ok() && enqueued[k] && !synced[k]) d.cuStreamSynchronize(streams[k]);
    }
    for (int k = 0; k < 2; ++k) {
        const cuda::Result destroyed = d.cuStreamDestroy(streams[k]);
        if (failure.ok()) {
            failure = check_cu_result(d, destroyed, k == 0 ? "cuStreamDestroy(stream0)" : "cuStreamDestroy(stream1)");
        }
    }
    return failure;
}

/// The decode with the engine's context current.
Status decode_in_context(CudaUnionFindBatch& e, std::span<const Byte> syndromes, Count batch,
                         std::span<Byte> corrections) {
    Count result_bytes = 0;
    if (__builtin_mul_overflow(e.n_qubits, batch, &result_bytes)) return Error{"CUDA correction buffer size overflow"};
    if (corrections.size() < result_bytes || syndromes.size() / std::max<Count>(e.n_checks, 1) < batch) {
        throw InternalError("index out of range: GPU batch buffers smaller than the batch");
    }
    PoisonMutex::Guard lock(e.workspace_mutex);
    if (lock.poisoned()) return Error{"CUDA workspace lock poisoned"};
    if (Status st = ensure_capacity(e, batch); !st.ok()) return st;
    const CudaWorkspace& w = e.workspace;
    if (!w.syndromes || !w.corrections || !w.scratch_u32 || !w.scratch_u8) {
        return Error{"workspace not allocated; call ensure_capacity first"};
    }
    if (batch >= kBlockThreads) {
        if (std::optional<Status> st = decode_two_streams(e, syndromes, batch, corrections)) return *st;
    }
    return decode_one_launch(e, syndromes, batch, corrections);
}

}  // namespace

Status cuda_union_find_batch_decode(CudaUnionFindBatch& e, std::span<const Byte> syndromes, Count batch,
                                    std::span<Byte> corrections) {
    return run_in_context(*e.driver, e.context, [&] { return decode_in_context(e, syndromes, batch, corrections); });
}

// ---------------------------------------------------------------------------------------
// CUDABatchDecoder

namespace {

/// The checks of the code as CUDABatchDecoder takes them, before any library is loaded.
Status validate_code(const CheckList& checks, std::optional<Count> n_qubits) {
    if (checks.empty()) return Error{"check_to_qubits must be non-empty"};
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].empty()) return Error{"CUDA stabilizer checks must be non-empty"};
    }
    if (checks.size() > kKernelLimit) return Error{"CUDA check count exceeds u32 kernel limit"};
    if (n_qubits) {
        if (*n_qubits == 0) return Error{"n_qubits must be positive"};
        const Index largest = *std::max_element(checks.ids.begin(), checks.ids.end());
        if (largest >= *n_qubits)
            return Error{format_message("qubit index {} is outside n_qubits={}", largest, *n_qubits)};
        if (*n_qubits > kKernelLimit) return Error{"CUDA qubit count exceeds u32 kernel limit"};
    }
    return Status::success();
}

}  // namespace

Result<std::unique_ptr<CudaUnionFindBatch>> cuda_batch_decoder_new(CheckList checks, std::optional<Count> n_qubits,
                                                                   std::optional<std::vector<double>> weights) {
    const std::uint64_t ordinal = cuda_device_id_setting();
    if (Status st = validate_code(checks, n_qubits); !st.ok()) return error_of(st);
    Result<std::shared_ptr<const CudaDriver>> loaded = load_cuda_driver();
    if (!loaded.ok()) return Error{loaded.error()};
    std::shared_ptr<const CudaDriver> driver = loaded.take();
    const CudaDriver& d = *driver;
    if (Status st = check_cu_result(d, d.cuInit(0), "cuInit"); !st.ok()) return error_of(st);
    int count = 0;
    if (Status st = check_cu_result(d, d.cuDeviceGetCount(&count), "cuDeviceGetCount"); !st.ok()) return error_of(st);
    if (count < 1) return Error{"No CUDA device found"};
    if (ordinal >= static_cast<std::uint64_t>(count)) {
        return Error{format_message("CUDA device_id {} out of range (found {} devices)", ordinal, count)};
    }
    cuda::Device device = 0;
    if (Status st = check_cu_result(d, d.cuDeviceGet(&device, static_cast<int>(ordinal)), "cuDeviceGet"); !st.ok()) {
        return error_of(st);
    }
    cuda::Context context = nullptr;
    if (Status st = check_cu_result(d, d.cuCtxCreate_v2(&context, 0, device), "cuCtxCreate"); !st.ok()) {
        return error_of(st);
    }
    // The new context is the engine's once the engine is built; until then the guard destroys it
    // on every other way out, an exception (allocation failure) included, after the scope has
    // popped it (cuCtxCreate_v2 pushed it onto the thread's context stack): the caller's own
    // context is current again whatever happens.
    bool handed_over = false;
    struct DestroyUnlessHandedOver {
        const CudaDriver& d;
        cuda::Context context;
        const bool& handed_over;
        ~DestroyUnlessHandedOver() {
            if (!handed_over) d.cuCtxDestroy_v2(context);
        }
    } guard{d, context, handed_over};
    CurrentContext current = CurrentContext::adopt(d);
    if (Status st = check_cu_result(d, d.cuCtxSetCurrent(context), "cuCtxSetCurrent"); !st.ok()) return error_of(st);
    Result<std::unique_ptr<CudaUnionFindBatch>> engine =
        cuda_union_find_batch_new(driver, context, device, checks, n_qubits, weights);
    handed_over = engine.ok();  // the engine's release destroys it from here on
    if (!engine.ok()) return engine;
    if (Status st = current.pop(); !st.ok()) return error_of(st);
    return engine;
}

void cuda_batch_decoder_decode(CudaUnionFindBatch& e, std::span<const Byte> syndromes, Count batch,
                               std::span<Byte> corrections) {
    const DevicePath path = choose_union_find_path(e.health, batch, e.n_edges, e.n_qubits);
    if (path != DevicePath::kProcessor) {
        Status st = cuda_union_find_batch_decode(e, syndromes, batch, corrections);
        if (st.ok()) {
            record_device_success(e.health, path);
            return;
        }
        const FailureKind kind = path == DevicePath::kProbe ? FailureKind::kOther : classify_failure(st.error());
        if (kind == FailureKind::kOutOfMemory) {
            PoisonMutex::Guard lock(e.workspace_mutex);
            Result<CurrentContext> current = CurrentContext::push(*e.driver, e.context);
            if (current.ok()) release_cuda_workspace_buffers(e.workspace, *e.driver);
        }
        record_device_failure(e.health, path, kind);
    }
    uf_batch_decode_into(e.fallback, syndromes, batch, corrections);
}

}  // namespace tarvex
