// The GPU engines' host control flow against the test tree's fake driver (fake_cuda.cc): what
// they allocate, launch and release, on success and on every failure path, and their processor
// fallbacks. The fake runs the kernels as host C++; nothing here ran on a device.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "bp/bp_osd.h"
#include "core/stage_decoder.h"
#include "fake_cuda_control.h"
#include "gpu/cuda_batch.h"
#include "gpu/cuda_bp_osd.h"
#include "gpu/nvrtc_test_support.h"
#include "host_kernels.h"
#include "union_find/batch.h"
#include "union_find/uf_test_support.h"

namespace tarvex {
namespace {

using uf_test::Bytes;

/// The fake's controls, from the library loaded by path once per process; the library's own
/// dlopen("libcuda.so.1") then finds it by its soname.
struct Fake {
    decltype(&fake_cuda_reset) reset;
    decltype(&fake_cuda_configure) configure;
    decltype(&fake_cuda_set_reported_free) set_reported_free;
    decltype(&fake_cuda_fail) fail;
    decltype(&fake_cuda_calls) calls;
    decltype(&fake_cuda_live) live;
    decltype(&fake_cuda_freed_by_context_destroy) freed_by_context_destroy;
    decltype(&fake_cuda_violations) violations_raw;
    decltype(&fake_cuda_launch_log) launch_log_raw;
    decltype(&fake_cuda_last_fault) last_fault;

    std::string violations() const { return text(violations_raw); }
    std::string launch_log() const { return text(launch_log_raw); }
    /// Nothing of the driver's is live any more.
    void expect_all_released() const {
        EXPECT_EQ(live(0), 0) << "contexts";
        EXPECT_EQ(live(1), 0) << "allocations";
        EXPECT_EQ(live(2), 0) << "modules";
        EXPECT_EQ(live(3), 0) << "streams";
    }

  private:
    static std::string text(size_t (*get)(char*, size_t)) {
        std::string out(get(nullptr, 0) + 1, '\0');
        get(out.data(), out.size());
        out.pop_back();
        return out;
    }
};

const Fake& fake() {
    static const Fake f = [] {
        void* h = dlopen(TARVEX_FAKE_CUDA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) throw std::runtime_error(dlerror());
        auto sym = [&](const char* name) {
            void* p = dlsym(h, name);
            if (p == nullptr) throw std::runtime_error(name);
            return p;
        };
        Fake out;
        out.reset = reinterpret_cast<decltype(out.reset)>(sym("fake_cuda_reset"));
        out.configure = reinterpret_cast<decltype(out.configure)>(sym("fake_cuda_configure"));
        out.set_reported_free = reinterpret_cast<decltype(out.set_reported_free)>(sym("fake_cuda_set_reported_free"));
        out.fail = reinterpret_cast<decltype(out.fail)>(sym("fake_cuda_fail"));
        out.calls = reinterpret_cast<decltype(out.calls)>(sym("fake_cuda_calls"));
        out.live = reinterpret_cast<decltype(out.live)>(sym("fake_cuda_live"));
        out.freed_by_context_destroy =
            reinterpret_cast<decltype(out.freed_by_context_destroy)>(sym("fake_cuda_freed_by_context_destroy"));
        out.violations_raw = reinterpret_cast<decltype(out.violations_raw)>(sym("fake_cuda_violations"));
        out.launch_log_raw = reinterpret_cast<decltype(out.launch_log_raw)>(sym("fake_cuda_launch_log"));
        out.last_fault = reinterpret_cast<decltype(out.last_fault)>(sym("fake_cuda_last_fault"));
        return out;
    }();
    return f;
}

class FakeDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TARVEX_CUDA_DEVICE_ID");
        fake().reset();
    }
    void TearDown() override {
        EXPECT_EQ(fake().violations(), "");
        unsetenv("TARVEX_CUDA_DEVICE_ID");
    }
};

/// Syndromes of random errors on `checks`.
Bytes sample_rows(const CheckList& checks, Count n_qubits, Count shots, std::uint32_t seed, double rate = 0.1) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution flip(rate);
    Bytes rows;
    for (Count i = 0; i < shots; ++i) {
        Bytes error(n_qubits);
        for (Byte& b : error) b = flip(rng) ? 1 : 0;
        const Bytes s = uf_test::syndrome_of(checks, error);
        rows.insert(rows.end(), s.begin(), s.end());
    }
    return rows;
}

/// The union-find kernel run directly on the host, for comparison with the engine's device path.
Bytes host_kernel(const UnionFindDecoder& g, const Bytes& rows, Count batch) {
    const EdgeArrays e = split_edges(g);
    const Count n = g.n_nodes, m = e.a.size();
    Bytes out(batch * g.n_qubits);
    std::vector<std::uint32_t> s32(batch * (6 * n + 4 * m + 1));
    Bytes s8(batch * (5 * n + m));
    std::vector<float> sf(g.growth ? batch * m : 0);
    host_kernels::uf_decode_batch(
        host_kernels::shape_for(static_cast<std::uint32_t>(batch)), rows.data(), e.a.data(), e.b.data(), e.q.data(),
        out.data(), s32.data(), s8.data(), static_cast<std::uint32_t>(g.n_qubits),
        static_cast<std::uint32_t>(g.n_checks), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m),
        static_cast<std::uint32_t>(batch), g.growth ? g.growth->data() : nullptr, g.growth ? sf.data() : nullptr);
    return out;
}

std::unique_ptr<CudaUnionFindBatch> make_engine(const CheckList& checks,
                                                std::optional<std::vector<double>> weights = std::nullopt) {
    Result<std::unique_ptr<CudaUnionFindBatch>> r = cuda_batch_decoder_new(checks, std::nullopt, std::move(weights));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.take() : nullptr;
}

Bytes device_decode(CudaUnionFindBatch& e, const Bytes& rows, Count batch) {
    Bytes out(batch * e.n_qubits, 0xEE);
    Status st = cuda_union_find_batch_decode(e, rows, batch, out);
    EXPECT_TRUE(st.ok()) << st.error();
    return out;
}

// ---------------------------------------------------------------------------------------
// Union-find engine

TEST_F(FakeDriver, UnionFindEngineDecodesLikeTheKernelAndReleasesEverything) {
    const CheckList code = uf_test::repetition_code(30);
    std::mt19937 rng(4);
    const CheckList graph_code = uf_test::random_graph_code(rng, 40, 60);
    for (const CheckList* checks : {&code, &graph_code}) {
        for (bool weighted : {false, true}) {
            std::optional<std::vector<double>> weights;
            if (weighted) {
                weights = std::vector<double>(*std::max_element(checks->ids.begin(), checks->ids.end()) + 1, 1.0);
                (*weights)[3] = 4.0;
                (*weights)[9] = 2.5;
            }
            auto e = make_engine(*checks, weights);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->device_name, "Fake CUDA Device 0");
            EXPECT_EQ(e->cc_major, 8);
            EXPECT_EQ(e->cc_minor, 6);
            const Bytes rows = sample_rows(*checks, e->n_qubits, 300, 8);
            for (Count batch : {1, 7, 127, 128, 129, 201, 300}) {
                SCOPED_TRACE(batch);
                EXPECT_EQ(device_decode(*e, rows, batch), host_kernel(e->fallback, rows, batch));
            }
            e.reset();
            fake().expect_all_released();
            EXPECT_EQ(fake().freed_by_context_destroy(), 0);  // every buffer freed by the engine itself
        }
    }
}

TEST_F(FakeDriver, LargeBatchesSplitOverTwoStreams) {
    const Bytes rows = sample_rows(uf_test::repetition_code(12), 13, 201, 3);
    struct Case {
        Count batch;
        const char* launches;
    };
    for (const Case& c : {Case{127, "uf stream=0 grid=1 shots=127\n"},
                          Case{128, "uf stream=S grid=1 shots=64\nuf stream=T grid=1 shots=64\n"},
                          Case{129, "uf stream=S grid=1 shots=64\nuf stream=T grid=1 shots=65\n"}}) {
        fake().reset();
        auto e = make_engine(uf_test::repetition_code(12));
        ASSERT_TRUE(e);
        device_decode(*e, rows, c.batch);
        std::string log = fake().launch_log();
        // Stream ids are the fake's; the two launches must be on two different, non-default streams.
        const auto first = log.find("stream="), second = log.find("stream=", first + 1);
        if (second != std::string::npos) {
            const std::string s1 = log.substr(first + 7, log.find(' ', first) - first - 7);
            const std::string s2 = log.substr(second + 7, log.find(' ', second) - second - 7);
            EXPECT_NE(s1, "0");
            EXPECT_NE(s2, "0");
            EXPECT_NE(s1, s2);
            std::string named;  // the log with the two stream ids written S and T
            named.append(log, 0, first + 7).append("S");
            named.append(log, first + 7 + s1.size(), second - first - s1.size()).append("T");
            named.append(log, second + 7 + s2.size());
            log = std::move(named);
        }
        EXPECT_EQ(log, c.launches) << c.batch;
        EXPECT_EQ(fake().live(3), 0);
    }
}

TEST_F(FakeDriver, AnOddWeightedBatchGivesTheSameCorrectionsOnTwoStreamsAsOnOne) {
    const CheckList checks = uf_test::repetition_code(20);
    std::vector<double> weights(21);
    for (std::size_t q = 0; q < weights.size(); ++q) weights[q] = 1.0 + static_cast<double>(q % 4);
    auto e = make_engine(checks, weights);
    ASSERT_TRUE(e);
    const Bytes rows = sample_rows(checks, e->n_qubits, 201, 5, 0.2);
    const Bytes two = device_decode(*e, rows, 201);
    fake().fail("cuStreamCreate", 0, -1, 2);  // no streams: one launch
    const Bytes one = device_decode(*e, rows, 201);
    EXPECT_EQ(two, one);
    EXPECT_NE(fake().launch_log().find("uf stream=0 grid=2 shots=201"), std::string::npos);
}

TEST_F(FakeDriver, WorkspaceGrowsOnlyForLargerBatchesAndHasNoFloatScratchWithoutWeights) {
    const CheckList checks = uf_test::repetition_code(10);
    auto weighted = make_engine(checks, std::vector<double>(11, 1.0));
    ASSERT_TRUE(weighted);
    const Bytes rows = sample_rows(checks, 11, 10, 1);
    device_decode(*weighted, rows, 10);
    EXPECT_EQ(fake().live(1), 4 + 5);  // edge_a, edge_b, edge_q, edge_len and five workspace buffers
    const auto allocations = fake().calls("cuMemAlloc_v2");
    device_decode(*weighted, rows, 5);
    EXPECT_EQ(fake().calls("cuMemAlloc_v2"), allocations);
    weighted.reset();

    auto plain = make_engine(checks);
    ASSERT_TRUE(plain);
    device_decode(*plain, rows, 10);
    EXPECT_EQ(fake().live(1), 3 + 4);
    EXPECT_FALSE(plain->workspace.scratch_f32.has_value());
    device_decode(*plain, rows, 3);
    EXPECT_EQ(fake().live(1), 3 + 4);
    plain.reset();
    fake().expect_all_released();
}

TEST_F(FakeDriver, TooLittleFreeMemoryIsRefusedBeforeAnyAllocation) {
    const CheckList checks = uf_test::repetition_code(10);
    auto e = make_engine(checks);
    ASSERT_TRUE(e);
    Result<UnionFindWorkspaceSizes> sizes = union_find_workspace_sizes(16, 10, 11, 11, 11, false);
    ASSERT_TRUE(sizes.ok());
    fake().set_reported_free(static_cast<long long>(sizes.value().total) - 1);
    const auto allocations = fake().calls("cuMemAlloc_v2");
    Bytes out(16 * 11);
    Status st = cuda_union_find_batch_decode(*e, sample_rows(checks, 11, 16, 2), 16, out);
    EXPECT_EQ(st.error(), "Insufficient VRAM for CUDA workspace: needed " + std::to_string(sizes.value().total) +
                              " bytes, available " + std::to_string(sizes.value().total - 1) + " bytes");
    EXPECT_EQ(fake().calls("cuMemAlloc_v2"), allocations);
    fake().set_reported_free(static_cast<long long>(sizes.value().total));
    EXPECT_TRUE(cuda_union_find_batch_decode(*e, sample_rows(checks, 11, 16, 2), 16, out).ok());
}

TEST_F(FakeDriver, AFailedDeviceAllocationIsRetriedAsManagedMemory) {
    auto e = make_engine(uf_test::repetition_code(10));
    ASSERT_TRUE(e);
    fake().fail("cuMemAlloc_v2", 0, -1, 2);
    const Bytes rows = sample_rows(uf_test::repetition_code(10), 11, 9, 2);
    EXPECT_EQ(device_decode(*e, rows, 9), host_kernel(e->fallback, rows, 9));
    EXPECT_EQ(fake().calls("cuMemAllocManaged"), 4u);
}

/// The size rule sends a batch to the device: 500 edges, or 200,000 correction bytes.
CheckList big_code() { return uf_test::repetition_code(600); }

TEST_F(FakeDriver, DeviceFailuresAreCountedAndTheProcessorAnswers) {
    const CheckList checks = big_code();
    auto e = make_engine(checks);
    ASSERT_TRUE(e);
    const Bytes rows = sample_rows(checks, e->n_qubits, 20, 6, 0.02);
    const Bytes expected = uf_batch_decode(e->fallback, rows, 20);
    auto decode = [&] {
        Bytes out(20 * e->n_qubits, 0xEE);
        cuda_batch_decoder_decode(*e, rows, 20, out);
        return out;
    };
    // Out of memory with two failures behind: the workspace goes, the third failure degrades.
    fake().fail("cuLaunchKernel", 0, 2, 999);
    EXPECT_EQ(decode(), expected);
    EXPECT_EQ(decode(), expected);
    EXPECT_EQ(e->health.consecutive_failures.load(), 2u);
    fake().fail("cuLaunchKernel", 0, 1, 2);
    EXPECT_EQ(decode(), expected);
    EXPECT_EQ(e->workspace.capacity, 0u);
    EXPECT_EQ(fake().live(1), 3);  // only the graph's arrays are left
    EXPECT_TRUE(e->health.is_degraded.load());
    EXPECT_EQ(e->health.total_failures.load(), 3u);
    // Calls 1 to 9 while degraded stay on the processor; the tenth probes and recovers.
    const auto launches = fake().calls("cuLaunchKernel");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(decode(), expected);
    EXPECT_EQ(fake().calls("cuLaunchKernel"), launches);
    EXPECT_EQ(decode(), host_kernel(e->fallback, rows, 20));
    EXPECT_GT(fake().calls("cuLaunchKernel"), launches);
    EXPECT_FALSE(e->health.is_degraded.load());
    EXPECT_EQ(e->health.gpu_recoveries.load(), 1u);
    // A device that reports itself unavailable is set aside at once.
    fake().fail("cuLaunchKernel", 0, 1, 46);
    EXPECT_EQ(decode(), expected);
    EXPECT_TRUE(e->health.is_degraded.load());
    EXPECT_EQ(e->health.consecutive_failures.load(), 3u);
}

TEST_F(FakeDriver, EveryFailingCallOfADecodeFallsBackCleanly) {
    const CheckList checks = big_code();
    const Bytes rows = sample_rows(checks, 601, 300, 7, 0.02);
    Result<UnionFindDecoder> g = union_find_decoder_new(checks, std::nullopt);
    ASSERT_TRUE(g.ok());
    const Bytes expected = uf_batch_decode(g.value(), rows, 300);
    // Calls of one successful device decode (a first decode grows the workspace).
    auto counting = make_engine(checks);
    const auto before = fake().calls("*");
    device_decode(*counting, rows, 300);
    const auto per_decode = fake().calls("*") - before;
    counting.reset();
    ASSERT_GT(per_decode, 10u);
    for (unsigned k = 0; k < per_decode; ++k) {
        SCOPED_TRACE(k);
        fake().reset();
        auto e = make_engine(checks);
        ASSERT_TRUE(e);
        fake().fail("*", static_cast<int>(k), 1, 999);
        Bytes out(300 * 601, 0xEE);
        cuda_batch_decoder_decode(*e, rows, 300, out);
        EXPECT_EQ(out, expected);
        // A stream whose destruction itself failed is the driver's; every other is gone.
        const bool destroy_failed = std::string(fake().last_fault()) == "cuStreamDestroy";
        EXPECT_EQ(fake().live(3), destroy_failed ? 1 : 0) << "streams";
        e.reset();
        if (destroy_failed) fake().reset();
        fake().expect_all_released();
        EXPECT_EQ(fake().violations(), "");
    }
}

TEST_F(FakeDriver, EveryFailingCallOfAConstructionReleasesWhatItMade) {
    const CheckList checks = uf_test::repetition_code(8);
    make_engine(checks).reset();  // the kernels compiled and cached: no compile below
    fake().reset();
    auto built = make_engine(checks);
    const auto per_build = fake().calls("*");
    built.reset();
    for (unsigned k = 0; k < per_build; ++k) {
        SCOPED_TRACE(k);
        fake().reset();
        fake().fail("*", static_cast<int>(k), 1, 999);
        Result<std::unique_ptr<CudaUnionFindBatch>> r = cuda_batch_decoder_new(checks, std::nullopt, std::nullopt);
        if (r.ok()) {
            r.value().reset();  // a failing call whose result is not used (a free during cleanup)
        } else {
            EXPECT_NE(r.error().find("failed: CUDA_ERROR_UNKNOWN (unknown error)"), std::string::npos) << r.error();
        }
        fake().expect_all_released();
        EXPECT_EQ(fake().violations(), "");
    }
}

TEST_F(FakeDriver, ConstructionMessages) {
    const CheckList checks = uf_test::repetition_code(4);
    fake().configure(0, 8, 6, 1ull << 30);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(), "No CUDA device found");
    fake().configure(2, 8, 9, 1ull << 30);
    setenv("TARVEX_CUDA_DEVICE_ID", "5", 1);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(),
              "CUDA device_id 5 out of range (found 2 devices)");
    for (const char* text : {"+1", "1"}) {
        setenv("TARVEX_CUDA_DEVICE_ID", text, 1);
        auto e = cuda_batch_decoder_new(checks, std::nullopt, std::nullopt);
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_EQ(e.value()->device_name, "Fake CUDA Device 1");
        EXPECT_EQ(e.value()->cc_minor, 9);
    }
    for (const char* text : {"-1", " 1", "1a", "", "+"}) {
        setenv("TARVEX_CUDA_DEVICE_ID", text, 1);
        auto e = cuda_batch_decoder_new(checks, std::nullopt, std::nullopt);
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_EQ(e.value()->device_name, "Fake CUDA Device 0") << text;
    }
    unsetenv("TARVEX_CUDA_DEVICE_ID");
    fake().fail("cuInit", 0, 1, 999);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(),
              "cuInit failed: CUDA_ERROR_UNKNOWN (unknown error)");
    fake().fail("cuCtxCreate_v2", 0, 1, 2);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(),
              "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    fake().fail("cuMemAlloc_v2", 1, 1, 2);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(),
              "cuMemAlloc(edge_b) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    // The graph's own messages come after the device is set up, and release it.
    EXPECT_EQ(cuda_batch_decoder_new(CheckList{{0, 1, 2}, {0, 1}, {0, 2}}, std::nullopt, std::nullopt)
                  .error()
                  .rfind("UnionFindDecoder / FastUnionFindDecoder only support", 0),
              0u);
    fake().expect_all_released();
}

// ---------------------------------------------------------------------------------------
// BP-OSD engine

TEST_F(FakeDriver, BpOsdEngineDecodesLikeTheKernelAndFallsBackToTheProcessorDecoder) {
    const CheckList checks = uf_test::repetition_code(9);
    Result<std::unique_ptr<CudaBpOsdBatch>> r = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
    ASSERT_TRUE(r.ok()) << r.error();
    CudaBpOsdBatch& e = *r.value();
    const Bytes rows = sample_rows(checks, 10, 200, 9);
    Bytes device(200 * 10, 0xEE);
    ASSERT_TRUE(cuda_bp_osd_batch_decode(e, rows, 200, device).ok());
    EXPECT_EQ(fake().launch_log(), "bp stream=0 grid=2 shots=200\n");
    // Every reachable syndrome is reproduced.
    for (Count i = 0; i < 200; ++i) {
        const Bytes c(device.begin() + i * 10, device.begin() + (i + 1) * 10);
        EXPECT_EQ(uf_test::syndrome_of(checks, c), Bytes(rows.begin() + i * 9, rows.begin() + (i + 1) * 9));
    }
    // The processor fallback is the processor decoder's batch, byte for byte.
    const std::vector<Byte> processor = bposd_batch_decode(e.twin, rows, 200);
    fake().fail("cuLaunchKernel", 0, -1, 999);
    for (int call = 1; call <= 3; ++call) {
        Bytes out(200 * 10, 0xEE);
        cuda_bp_osd_decoder_decode(e, rows, 200, out);
        EXPECT_EQ(out, processor);
    }
    EXPECT_TRUE(e.health.is_degraded.load());
    Bytes wrong(3, 0);
    EXPECT_EQ(cuda_bp_osd_batch_decode(e, Bytes(5, 0), 1, wrong).error(), "Expected 9 syndrome bytes, got 5");
    r.value().reset();
    fake().expect_all_released();
    EXPECT_EQ(fake().freed_by_context_destroy(), 0);
}

TEST_F(FakeDriver, BpOsdConstruction) {
    // n_qubits from the checks, the kernel's sizes, and the prior.
    Result<std::unique_ptr<CudaBpOsdBatch>> r = cuda_bp_osd_decoder_new(CheckList{{0, 2}, {2, 5}}, std::nullopt, 0.0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()->n_qubits, 6u);
    EXPECT_EQ(r.value()->total_check_degree, 4u);
    EXPECT_EQ(r.value()->total_qubit_degree, 4u);
    EXPECT_NEAR(r.value()->llr_prior, 23.0258f, 1e-3f);
    r.value().reset();
    EXPECT_EQ(bp_osd_llr_prior(std::nan("")), bp_osd_llr_prior(0.1));
    EXPECT_EQ(bp_osd_llr_prior(-std::numeric_limits<double>::infinity()), bp_osd_llr_prior(0.1));
    // The processor decoder's messages, after the device was set up, which is then released.
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0, 7}}, 5, 0.1).error(),
              "qubit index 7 >= n_qubits 5 (largest allowed index is 4)");
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, kKernelLimit + 1, 0.1).error(),
              "CUDA qubit count exceeds u32 kernel limit");
    fake().expect_all_released();
    fake().configure(0, 8, 6, 1ull << 30);
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, std::nullopt, 0.1).error(), "CUDA device unavailable");
    fake().configure(1, 8, 6, 1ull << 30);
    fake().fail("cuCtxCreate_v2", 0, 1, 2);
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, std::nullopt, 0.1).error(), "CUDA context creation failed");
    fake().fail("cuModuleLoadDataEx", 0, 1, 200);
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, std::nullopt, 0.1).error(), "CUDA module load failed");
    fake().fail("cuMemAlloc_v2", 4, 1, 2);
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, std::nullopt, 0.1).error(),
              "cuMemAlloc(h_col) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    fake().expect_all_released();
}

TEST_F(FakeDriver, EveryFailingCallOfABpOsdConstructionOrDecodeReleasesWhatItMade) {
    const CheckList checks = uf_test::repetition_code(6);
    const Bytes rows = sample_rows(checks, 7, 130, 2);
    Result<BPOSDDecoder> twin = bposd_decoder_new(checks, std::nullopt, 0.05, BpMethod::kExact, 0);
    ASSERT_TRUE(twin.ok());
    const std::vector<Byte> processor = bposd_batch_decode(twin.value(), rows, 130);
    cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05).value().reset();  // kernels compiled and cached
    fake().reset();
    auto counted = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
    ASSERT_TRUE(counted.ok());
    Bytes first(130 * 7);
    ASSERT_TRUE(cuda_bp_osd_batch_decode(*counted.value(), rows, 130, first).ok());
    const auto calls = fake().calls("*");  // construction and one decode, not the release
    counted.value().reset();
    for (unsigned k = 0; k < calls; ++k) {
        SCOPED_TRACE(k);
        fake().reset();
        fake().fail("*", static_cast<int>(k), 1, 999);
        auto r = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
        if (r.ok()) {
            Bytes out(130 * 7, 0xEE);
            cuda_bp_osd_decoder_decode(*r.value(), rows, 130, out);
            if (r.value()->health.total_failures.load() > 0) {
                EXPECT_EQ(out, processor);
            }
            r.value().reset();
        }
        fake().expect_all_released();
        EXPECT_EQ(fake().violations(), "");
    }
}

// ---------------------------------------------------------------------------------------
// The engines held as runtime decoders

TEST_F(FakeDriver, RuntimeDecodersShareTheEngineAndDecodeABatchInOneCall) {
    const CheckList checks = big_code();
    const Bytes rows = sample_rows(checks, 601, 200, 12, 0.02);
    auto built = make_engine(checks);
    ASSERT_TRUE(built);
    std::shared_ptr<CudaUnionFindBatch> engine = std::move(built);
    const StageDecoder stage{CudaBatchDecoderHandle{engine}};
    const StageDecoder copy = stage;  // the same engine
    EXPECT_EQ(stage.n_checks(), 600u);
    EXPECT_EQ(stage.n_qubits(), 601u);
    const auto launches = fake().calls("cuLaunchKernel");
    EXPECT_EQ(copy.decode_batch(rows, 200), host_kernel(engine->fallback, rows, 200));
    EXPECT_EQ(fake().calls("cuLaunchKernel"), launches + 2);  // one batch on two streams, not 200 shots
    const Bytes one(rows.begin(), rows.begin() + 600);
    EXPECT_EQ(stage.decode(one), uf_batch_decode(engine->fallback, one, 1));  // one shot: the processor
    EXPECT_EQ(stage.decode(Bytes(5, 1)), Bytes(601, 0));                      // a wrong length: zeros

    Result<std::unique_ptr<CudaBpOsdBatch>> bp =
        cuda_bp_osd_decoder_new(uf_test::repetition_code(9), std::nullopt, 0.05);
    ASSERT_TRUE(bp.ok());
    std::shared_ptr<CudaBpOsdBatch> bp_engine = bp.take();
    const StageDecoder bp_stage{CudaBpOsdDecoderHandle{bp_engine}};
    const Bytes bp_rows = sample_rows(uf_test::repetition_code(9), 10, 50, 13);
    Bytes direct(50 * 10);
    cuda_bp_osd_decoder_decode(*bp_engine, bp_rows, 50, direct);
    EXPECT_EQ(bp_stage.decode_batch(bp_rows, 50), direct);
    Bytes out(10, 0xEE);
    bp_stage.decode_into(Bytes(bp_rows.begin(), bp_rows.begin() + 9), out);
    EXPECT_EQ(out, Bytes(direct.begin(), direct.begin() + 10));
}

}  // namespace
}  // namespace tarvex
