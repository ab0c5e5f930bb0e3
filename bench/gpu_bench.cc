// Host-side costs of the GPU decoders, measurable without a GPU:
//   1. the kernel compile through NVRTC: the first call of a process and a cached call;
//   2. the union-find engine's own work per batch (sizing, uploads, launches, downloads, stream
//      handling) against the test tree's fake driver with its kernels switched off, so that only
//      the host's part is timed (the fake's copies are memcpy; two-stream batches also copy
//      into and out of the engine's page-locked staging memory);
//   3. the processor fallback of CUDABatchDecoder against uf_batch_decode on the same rows.
// None of this ran on a device; bench/gpu_device_bench.py measures the kernels on one.
//
//   gpu_bench --fake-driver build/release/fake_cuda/libcuda.so.1 [--markdown]
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/cuda_batch.h"
#include "gpu/cuda_runtime.h"
#include "harness/harness.h"
#include "union_find/batch.h"

using namespace tarvex;
using namespace tarvex::bench;

namespace {

double time_of(const std::function<void()>& f, int repeats) {
    const auto t0 = Clock::now();
    for (int i = 0; i < repeats; ++i) f();
    return seconds_since(t0) / repeats;
}

}  // namespace

int main(int argc, char** argv) {
    std::string fake_path;
    bool markdown = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fake-driver") == 0 && i + 1 < argc) {
            fake_path = argv[++i];
        } else if (std::strcmp(argv[i], "--markdown") == 0) {
            markdown = true;
        } else {
            std::fprintf(stderr, "usage: %s --fake-driver PATH [--markdown]\n", argv[0]);
            return 2;
        }
    }
    const char* bar = markdown ? "|" : " ";

    // 1. Compile.
    {
        auto t0 = Clock::now();
        Result<std::unique_ptr<Nvrtc>> nv = load_nvrtc();
        const double load = seconds_since(t0);
        if (!nv.ok()) {
            std::fprintf(stderr, "%s\n", nv.error().c_str());
            return 1;
        }
        t0 = Clock::now();
        Result<std::vector<char>> ptx = compile_kernels_to_ptx(*nv.value(), 8, 6);
        const double first = seconds_since(t0);
        if (!ptx.ok()) {
            std::fprintf(stderr, "%s\n", ptx.error().c_str());
            return 1;
        }
        const double cached = time_of([&] { (void)compile_kernels_to_ptx(*nv.value(), 8, 6); }, 200);
        const double reload = time_of([] { (void)load_nvrtc(); }, 20);
        std::printf("\n## Kernel compile (NVRTC, compute_86, %zu bytes of PTX)\n\n", ptx.value().size());
        std::printf("%s step %s time %s\n", bar, bar, bar);
        if (markdown) std::printf("|---|---|\n");
        std::printf("%s first load of the NVRTC library %s %.1f ms %s\n", bar, bar, load * 1e3, bar);
        std::printf("%s first compile of the process %s %.1f ms %s\n", bar, bar, first * 1e3, bar);
        std::printf("%s compile served from the cache %s %.1f us %s\n", bar, bar, cached * 1e6, bar);
        std::printf("%s load and unload of NVRTC once it was loaded %s %.1f us %s\n", bar, bar, reload * 1e6, bar);
    }

    // 2 and 3 need the fake driver.
    if (fake_path.empty()) return 0;
    void* fake = dlopen(fake_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (fake == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto run_kernels = reinterpret_cast<void (*)(int)>(dlsym(fake, "fake_cuda_run_kernels"));
    auto fail = reinterpret_cast<void (*)(const char*, int, int, int)>(dlsym(fake, "fake_cuda_fail"));

    std::printf("\n## Union-find engine, host side per batch (fake driver, kernels not run)\n\n");
    std::printf("%s code %s batch %s host time per batch %s per shot %s\n", bar, bar, bar, bar, bar);
    if (markdown) std::printf("|---|---|---|---|\n");
    run_kernels(0);
    for (unsigned d : {11u, 25u}) {
        const Code code = toric_code(d);
        Result<std::unique_ptr<CudaUnionFindBatch>> engine = cuda_batch_decoder_new(code.checks, std::nullopt, {});
        if (!engine.ok()) {
            std::fprintf(stderr, "%s\n", engine.error().c_str());
            return 1;
        }
        for (Count batch : {Count{1000}, Count{10000}, Count{100000}}) {
            std::vector<Byte> rows(batch * code.checks.size());
            Sampler(code, 0.05, 7).fill(rows.data(), batch);
            std::vector<Byte> out(batch * code.n_qubits);
            (void)cuda_union_find_batch_decode(*engine.value(), rows, batch, out);  // grows the workspace
            const int repeats = batch >= 100000 ? 5 : 50;
            const double t =
                time_of([&] { (void)cuda_union_find_batch_decode(*engine.value(), rows, batch, out); }, repeats);
            std::printf("%s toric d=%u %s %llu %s %.3f ms %s %.1f ns %s\n", bar, d, bar,
                        static_cast<unsigned long long>(batch), bar, t * 1e3, bar, t / batch * 1e9, bar);
        }
    }
    run_kernels(1);

    std::printf("\n## Processor fallback against uf_batch_decode (shots per second, all cores)\n\n");
    std::printf("%s code %s p %s fallback %s uf_batch_decode %s ratio %s\n", bar, bar, bar, bar, bar, bar);
    if (markdown) std::printf("|---|---|---|---|---|\n");
    for (unsigned d : {11u, 25u, 41u}) {
        for (double p : {0.01, 0.05}) {
            const Code code = toric_code(d);
            Result<std::unique_ptr<CudaUnionFindBatch>> engine = cuda_batch_decoder_new(code.checks, std::nullopt, {});
            if (!engine.ok()) return 1;
            CudaUnionFindBatch& e = *engine.value();
            fail("cuLaunchKernel", 0, -1, 999);  // the device fails every time: the processor answers
            const Count batch = 20000;
            std::vector<Byte> rows(batch * code.checks.size());
            Sampler(code, p, case_seed(1, "toric", d, p)).fill(rows.data(), batch);
            std::vector<Byte> out(batch * code.n_qubits), ref(batch * code.n_qubits);
            const double fallback =
                best_batch_rate(batch, 5, 1, [&] { cuda_batch_decoder_decode(e, rows, batch, out); });
            const double direct =
                best_batch_rate(batch, 5, 1, [&] { uf_batch_decode_into(e.fallback, rows, batch, ref); });
            if (out != ref) {
                std::fprintf(stderr, "fallback differs from uf_batch_decode\n");
                return 1;
            }
            std::printf("%s toric d=%u %s %.2f %s %s %s %s %s %.2f %s\n", bar, d, bar, p, bar, rate(fallback).c_str(),
                        bar, rate(direct).c_str(), bar, fallback / direct, bar);
            fail("*", 0, 0, 0);
        }
    }
    return 0;
}
