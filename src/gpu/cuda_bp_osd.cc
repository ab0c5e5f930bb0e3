#include "gpu/cuda_bp_osd.h"

#include <algorithm>
#include <cmath>

#include "core/env.h"
#include "core/memory.h"
#include "core/text_format.h"
#include "gpu/cuda_batch.h"

namespace tarvex {

namespace {

constexpr const char* kWorkspaceLabels[8] = {"bp_syndromes", "bp_corrections", "bp_beliefs",  "bp_msg_c2q",
                                             "bp_msg_q2c",   "bp_sorted",      "bp_residual", "bp_osd_ws"};
constexpr const char* kGraphLabels[7] = {"c2q", "c2q_offsets", "q2c", "q2c_offsets", "h_col", "c2q_pos", "q2c_pos"};

/// a × b × c, or nothing when it does not fit in 64 bits.
std::optional<Count> product(Count a, Count b, Count c = 1) {
    Count ab = 0, abc = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
    return abc;
}

std::vector<std::uint32_t> narrow(const std::vector<Count>& v) { return {v.begin(), v.end()}; }

}  // namespace

Result<BpOsdHostArrays> build_bp_osd_host_arrays(const BPOSDDecoder& code) {
    if (code.n_checks > kKernelLimit) return Error{"CUDA check count exceeds u32 kernel limit"};
    if (code.n_qubits > kKernelLimit) return Error{"CUDA qubit count exceeds u32 kernel limit"};
    if (code.n_edges() > kKernelLimit) return Error{"CUDA Tanner graph edge count exceeds u32 kernel limit"};
    require_allocatable(code.n_checks, code.n_qubits);
    BpOsdHostArrays h;
    h.c2q = code.check_to_qubits.ids;
    h.c2q_offsets = narrow(code.check_to_qubits.offsets);
    h.q2c = code.qubit_to_checks.ids;
    h.q2c_offsets = narrow(code.qubit_to_checks.offsets);
    h.c2q_pos = code.c2q_pos;
    h.q2c_pos = code.q2c_pos;
    h.h_col.assign(static_cast<std::size_t>(code.n_checks * code.n_qubits), 0);
    // Over GF(2): a check that lists a qubit twice has a 0 in its column.
    for (std::size_t c = 0; c < code.n_checks; ++c) {
        for (const Index q : code.check_to_qubits[c]) h.h_col[c * code.n_qubits + q] ^= 1;
    }
    return h;
}

float bp_osd_llr_prior(double error_rate) {
    const double p = std::isfinite(error_rate) ? std::clamp(error_rate, kMinErrorRate, kMaxErrorRate) : 0.1;
    const float pf = static_cast<float>(p);
    return std::log((1.0f - pf) / pf);
}

Result<std::array<Count, 8>> bp_osd_workspace_sizes(Count batch, Count n_checks, Count n_qubits,
                                                    Count total_check_degree, Count total_qubit_degree) {
    const Count words_per_row = (n_qubits + 32) / 32;
    struct Part {
        std::optional<Count> bytes;
        const char* overflow;
    };
    const Part parts[8] = {
        {product(batch, n_checks), "CUDA syndrome workspace size overflow"},
        {product(batch, n_qubits), "CUDA correction workspace size overflow"},
        {product(batch, n_qubits, 4), "CUDA f32 scratch size overflow"},
        {product(batch, total_check_degree, 4), "CUDA f32 scratch size overflow"},
        {product(batch, total_qubit_degree, 4), "CUDA f32 scratch size overflow"},
        {product(batch, n_qubits, 4), "CUDA u32 scratch size overflow"},
        {product(batch, n_checks), "CUDA u8 scratch size overflow"},
        {[&]() -> std::optional<Count> {
             const std::optional<Count> words = product(batch, n_checks, words_per_row);
             return words ? product(*words, 4) : std::nullopt;
         }(),
         "CUDA u32 scratch size overflow"},
    };
    std::array<Count, 8> sizes{};
    for (std::size_t i = 0; i < 8; ++i) {
        if (!parts[i].bytes) return Error{parts[i].overflow};
        sizes[i] = *parts[i].bytes;
    }
    return sizes;
}

// ---------------------------------------------------------------------------------------
// Engine

CudaBpOsdBatch::~CudaBpOsdBatch() { drop_cuda_bp_osd_decoder(*this); }

void drop_cuda_bp_osd_decoder(CudaBpOsdBatch& e) noexcept {
    if (!e.driver) return;
    const CudaDriver& d = *e.driver;
    if (e.context != nullptr) {
        // Freed in the engine's context, popped again before it is destroyed. When it cannot be
        // made current, destroying it frees everything allocated in it.
        Result<CurrentContext> current = CurrentContext::push(d, e.context);
        if (current.ok()) {
            for (CudaDeviceBuffer& b : e.graph) free_device_buffer(d, b);
            if (!e.workspace_mutex.poisoned()) {
                for (CudaDeviceBuffer& b : e.workspace.buffers) free_device_buffer(d, b);
                e.workspace.capacity = 0;
            }
            if (e.module != nullptr) d.cuModuleUnload(e.module);
        }
    }
    e.module = nullptr;
    if (e.context != nullptr) d.cuCtxDestroy_v2(e.context);
    e.context = nullptr;
    e.driver.reset();
}

Result<std::unique_ptr<CudaBpOsdBatch>> cuda_bp_osd_decoder_new(CheckList checks, std::optional<Count> n_qubits,
                                                                double error_rate) {
    const auto ordinal = static_cast<std::uint32_t>(cuda_device_id_setting());
    // The code, validated before the driver is looked for and before anything is sized by it: a
    // given n_qubits within the kernel's limit and within memory, then the processor decoder's
    // own checks and messages.
    if (n_qubits && *n_qubits > kKernelLimit) return Error{"CUDA qubit count exceeds u32 kernel limit"};
    if (n_qubits) require_allocatable(*n_qubits + 1, sizeof(Count));
    Result<BPOSDDecoder> twin = bposd_decoder_new(std::move(checks), n_qubits, error_rate, BpMethod::kExact, 0);
    if (!twin.ok()) return Error{twin.error()};

    Result<std::shared_ptr<const CudaDriver>> loaded = load_cuda_driver();
    if (!loaded.ok()) return Error{loaded.error()};
    auto engine = std::make_unique<CudaBpOsdBatch>();
    engine->driver = loaded.take();
    const CudaDriver& d = *engine->driver;
    if (Status st = check_cu_result(d, d.cuInit(0), "cuInit"); !st.ok()) return Error{st.error()};
    cuda::Device device = 0;
    if (d.cuDeviceGet(&device, static_cast<int>(ordinal)) != cuda::kSuccess) return Error{"CUDA device unavailable"};
    // From here on a failure releases, through the engine, what was made: buffers, module, context;
    // the scope first pops the new context (cuCtxCreate_v2 pushed it onto the thread's context
    // stack), so the caller's own context is current again whatever happens.
    if (d.cuCtxCreate_v2(&engine->context, 0, device) != cuda::kSuccess) {
        engine->context = nullptr;
        return Error{"CUDA context creation failed"};
    }
    CurrentContext current = CurrentContext::adopt(d);
    int major = 0, minor = 0;
    if (d.cuDeviceComputeCapability(&major, &minor, device) != cuda::kSuccess) major = minor = 0;
    Result<std::vector<char>> ptx = kernels_ptx_for_device(d, major, minor);
    if (!ptx.ok()) return Error{ptx.error()};
    if (d.cuModuleLoadDataEx(&engine->module, ptx.value().data(), 0, nullptr, nullptr) != cuda::kSuccess) {
        engine->module = nullptr;
        return Error{"CUDA module load failed"};
    }
    if (d.cuModuleGetFunction(&engine->kernel, engine->module, "bp_osd_decode_batch_cuda") != cuda::kSuccess) {
        return Error{"CUDA function lookup failed"};
    }

    Result<BpOsdHostArrays> host = build_bp_osd_host_arrays(twin.value());
    if (!host.ok()) return Error{host.error()};
    const BpOsdHostArrays& h = host.value();
    const std::vector<std::uint32_t>* u32_arrays[7] = {&h.c2q,  &h.c2q_offsets, &h.q2c,    &h.q2c_offsets,
                                                       nullptr, &h.c2q_pos,     &h.q2c_pos};
    for (std::size_t i = 0; i < 7; ++i) {
        Result<CudaDeviceBuffer> up = u32_arrays[i] != nullptr ? upload_u32_buffer(d, *u32_arrays[i], kGraphLabels[i])
                                                               : upload_u8_buffer(d, h.h_col, kGraphLabels[i]);
        if (!up.ok()) return Error{up.error()};
        engine->graph[i] = up.value();
    }
    engine->twin = twin.take();
    engine->n_qubits = engine->twin.n_qubits;
    engine->n_checks = engine->twin.n_checks;
    engine->total_check_degree = h.c2q.size();
    engine->total_qubit_degree = h.q2c.size();
    engine->llr_prior = bp_osd_llr_prior(error_rate);
    if (Status st = current.pop(); !st.ok()) return Error{st.error()};
    return engine;
}

// ---------------------------------------------------------------------------------------
// Decode

namespace {

/// The sum of a workspace's buffer sizes, or nothing when it does not fit in 64 bits.
std::optional<Count> total_of(const std::array<Count, 8>& sizes) {
    Count total = 0;
    for (const Count part : sizes) {
        if (__builtin_add_overflow(total, part, &total)) return std::nullopt;
    }
    return total;
}

/// Makes the workspace hold a piece of the batch and returns the piece's size in shots: the
/// whole batch when the workspace holds it already or the device's free memory can hold it;
/// otherwise as many shots as that memory holds (the workspace as it is, when it holds more), so
/// that a large batch is decoded in pieces on the device instead of spilling into managed memory.
/// The old buffers still count as used when the free memory is read; they are freed once the new
/// ones exist.
Result<Count> ensure_piece(CudaBpOsdBatch& e, Count batch, const std::array<Count, 8>& sizes) {
    CudaBpOsdWorkspace& w = e.workspace;
    if (w.capacity >= batch) return batch;
    const CudaDriver& d = *e.driver;
    const auto sizes_for = [&e](Count shots) {
        return bp_osd_workspace_sizes(shots, e.n_checks, e.n_qubits, e.total_check_degree, e.total_qubit_degree);
    };
    const std::optional<Count> total = total_of(sizes);
    if (!total) return Error{"Total CUDA workspace bytes overflow"};
    Count piece = batch;
    std::size_t free_bytes = 0, total_bytes = 0;
    if (d.cuMemGetInfo_v2(&free_bytes, &total_bytes) == cuda::kSuccess && free_bytes < *total) {
        // Every buffer grows linearly with the shots (and one shot's sizes fit when the batch's
        // do), so one shot's total divides the free memory.
        const Count per_shot = total_of(sizes_for(1).value()).value();
        piece = std::max<Count>(free_bytes / std::max<Count>(per_shot, 1), w.capacity);
        if (piece == 0) {
            return Error{format_message("Insufficient VRAM for CUDA workspace: needed {} bytes, available {} bytes",
                                        per_shot, free_bytes)};
        }
        if (piece <= w.capacity) return w.capacity;
    }
    Result<std::array<Count, 8>> piece_sizes = sizes_for(piece);
    BufferRequest requests[8];
    for (std::size_t i = 0; i < 8; ++i) requests[i] = {kWorkspaceLabels[i], piece_sizes.value()[i]};
    std::array<CudaDeviceBuffer, 8> made{};
    if (Status st = allocate_buffers(d, requests, made); !st.ok()) return Error{st.error()};
    for (CudaDeviceBuffer& b : w.buffers) free_device_buffer(d, b);
    w.buffers = made;
    w.capacity = piece;
    return piece;
}

/// The decode with the engine's context current: one launch per piece that the workspace holds.
Status decode_in_context(CudaBpOsdBatch& e, std::span<const Byte> syndromes, Count batch, std::span<Byte> corrections,
                         const std::array<Count, 8>& sizes) {
    const CudaDriver& d = *e.driver;
    PoisonMutex::Guard lock(e.workspace_mutex);
    if (lock.poisoned()) return Error{format_message("workspace lock poisoned: {}", kPoisonedLockText)};
    Result<Count> piece = ensure_piece(e, batch, sizes);
    if (!piece.ok()) return Error{piece.error()};
    const auto& b = e.workspace.buffers;
    for (Count first = 0; first < batch; first += piece.value()) {
        const Count count = std::min(piece.value(), batch - first);
        if (Status st = check_cu_result(
                d, d.cuMemcpyHtoD_v2(b[0].ptr, syndromes.data() + first * e.n_checks, count * e.n_checks),
                "cuMemcpyHtoD(bp_syndromes)");
            !st.ok()) {
            return st;
        }
        cuda::DevicePtr syn = b[0].ptr, c2q = e.graph[0].ptr, c2q_off = e.graph[1].ptr, q2c = e.graph[2].ptr,
                        q2c_off = e.graph[3].ptr, c2q_pos = e.graph[5].ptr, q2c_pos = e.graph[6].ptr;
        float prior = e.llr_prior;
        std::uint32_t nq = static_cast<std::uint32_t>(e.n_qubits), nc = static_cast<std::uint32_t>(e.n_checks),
                      dc = static_cast<std::uint32_t>(e.total_check_degree),
                      dq = static_cast<std::uint32_t>(e.total_qubit_degree), iterations = kGpuBpIterations,
                      shots = static_cast<std::uint32_t>(count);
        cuda::DevicePtr corr = b[1].ptr, beliefs = b[2].ptr, msg_c2q = b[3].ptr, msg_q2c = b[4].ptr, sorted = b[5].ptr,
                        h_col = e.graph[4].ptr, residual = b[6].ptr, osd = b[7].ptr;
        void* params[] = {&syn,     &c2q,    &c2q_off, &q2c,      &q2c_off,    &c2q_pos, &q2c_pos, &prior,
                          &nq,      &nc,     &dc,      &dq,       &iterations, &corr,    &beliefs, &msg_c2q,
                          &msg_q2c, &sorted, &h_col,   &residual, &osd,        &shots};
        const unsigned grid = static_cast<unsigned>((count + kBlockThreads - 1) / kBlockThreads);
        if (d.cuLaunchKernel(e.kernel, grid, 1, 1, kBlockThreads, 1, 1, 0, nullptr, params, nullptr) !=
            cuda::kSuccess) {
            return Error{"CUDA kernel launch failed"};
        }
        if (d.cuCtxSynchronize() != cuda::kSuccess) return Error{"CUDA synchronization failed"};
        if (d.cuMemcpyDtoH_v2(corrections.data() + first * e.n_qubits, b[1].ptr, count * e.n_qubits) !=
            cuda::kSuccess) {
            return Error{"CUDA memcpy D2H failed"};
        }
    }
    return Status::success();
}

}  // namespace

Status cuda_bp_osd_batch_decode(CudaBpOsdBatch& e, std::span<const Byte> syndromes, Count batch,
                                std::span<Byte> corrections) {
    std::optional<Count> expected = product(batch, e.n_checks);
    if (!expected || syndromes.size() != *expected) {
        return Error{format_message("Expected {} syndrome bytes, got {}", expected.value_or(0), syndromes.size())};
    }
    if (batch > kKernelLimit) return Error{"CUDA batch size exceeds u32 kernel limit"};
    Result<std::array<Count, 8>> sizes =
        bp_osd_workspace_sizes(batch, e.n_checks, e.n_qubits, e.total_check_degree, e.total_qubit_degree);
    if (!sizes.ok()) return Error{sizes.error()};
    if (corrections.size() < sizes.value()[1]) throw InternalError("index out of range: GPU batch output too small");
    return run_in_context(*e.driver, e.context,
                          [&] { return decode_in_context(e, syndromes, batch, corrections, sizes.value()); });
}

void cuda_bp_osd_decoder_decode(CudaBpOsdBatch& e, std::span<const Byte> syndromes, Count batch,
                                std::span<Byte> corrections) {
    const DevicePath path = choose_bp_osd_path(e.health);
    if (path != DevicePath::kProcessor) {
        if (cuda_bp_osd_batch_decode(e, syndromes, batch, corrections).ok()) {
            record_device_success(e.health, path);
            return;
        }
        record_device_failure(e.health, path, FailureKind::kOther);
    }
    // The processor decoder's batch: rows in order on the calling thread.
    bposd_flat_batch_decode(e.twin, syndromes, batch, e.n_checks, corrections);
}

}  // namespace tarvex
