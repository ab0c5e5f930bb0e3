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
    // Each pointer has exactly the type of its declaration in fake_cuda_control.h, so the
    // reinterpret_cast in fake() is only correct while the fake's exported symbol keeps that
    // signature. A signature that drifts still compiles and misbehaves at call time.
    decltype(&fake_cuda_reset) reset;
    decltype(&fake_cuda_configure) configure;
    decltype(&fake_cuda_set_reported_free) set_reported_free;
    decltype(&fake_cuda_fail) fail;
    decltype(&fake_cuda_calls) calls;
    decltype(&fake_cuda_live) live;
    decltype(&fake_cuda_freed_by_context_destroy) freed_by_context_destroy;
    // The two raw getters take a buffer and its capacity and return the full length. They are only
    // called through text(), which sizes the buffer with a first call.
    decltype(&fake_cuda_violations) violations_raw;
    decltype(&fake_cuda_launch_log) launch_log_raw;
    decltype(&fake_cuda_last_fault) last_fault;
    decltype(&fake_cuda_set_driver_version) set_driver_version;
    // This is the depth of the calling thread's own stack. CallerContext expects 1 after every
    // library call, which means the library pushed and popped in pairs.
    decltype(&fake_cuda_context_depth) context_depth;
    // Driver entry points, for a test that plays a caller with a context of its own.
    cuda::InitFn cuInit;
    // This is bound to the exported cuCtxCreate_v2, as cuCtxDestroy below is bound to
    // cuCtxDestroy_v2.
    cuda::CtxCreateFn cuCtxCreate;
    cuda::CtxDestroyFn cuCtxDestroy;
    // The type is written out by hand. The fake exports this entry point for tests only, and the
    // library itself does not look it up.
    cuda::Result (*cuCtxGetCurrent)(cuda::Context*);

    // The empty string means no violation was recorded since the last reset. TearDown and the
    // per-iteration checks compare against exactly that.
    std::string violations() const { return text(violations_raw); }
    std::string launch_log() const { return text(launch_log_raw); }
    /// Nothing of the driver's is live any more.
    void expect_all_released() const {
        EXPECT_EQ(live(0), 0) << "contexts";
        EXPECT_EQ(live(1), 0) << "allocations";
        EXPECT_EQ(live(2), 0) << "modules";
        EXPECT_EQ(live(3), 0) << "streams";
        EXPECT_EQ(live(4), 0) << "page-locked host memory";
    }

  private:
    // Reads a length-returning getter in two calls. The first call, with no buffer, gets the full
    // length; the second fills length + 1 bytes so the NUL fits. For example, a 12-byte log gets a
    // 13-byte string, which is filled and then cut back to 12.
    static std::string text(size_t (*get)(char*, size_t)) {
        // std::string::data() is writable from C++17 on, so the getter writes straight into the
        // string's storage.
        std::string out(get(nullptr, 0) + 1, '\0');
        get(out.data(), out.size());
        // This drops the NUL the getter wrote, so the result compares equal to plain expected
        // text.
        out.pop_back();
        return out;
    }
};

// The function-local static is built once per process, on first use, and the handle is never
// closed. The fake therefore stays loaded, and its one set of counters and logs is what every test
// resets and reads.
const Fake& fake() {
    static const Fake f = [] {
        // RTLD_NOW makes unresolved symbols fail here rather than at first call. Loading by path
        // is what lets the library's later dlopen("libcuda.so.1") land on this object by soname.
        void* h = dlopen(TARVEX_FAKE_CUDA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // If construction throws, the static stays uninitialised and the next call of fake() tries
        // again. The error text then reaches the failing test.
        if (h == nullptr) throw std::runtime_error(dlerror());
        // Every symbol must exist. A missing one throws with its name, so a fake built without an
        // entry point fails loudly instead of leaving a null pointer.
        auto sym = [&](const char* name) {
            void* p = dlsym(h, name);
            if (p == nullptr) throw std::runtime_error(name);
            return p;
        };
        // Filled field by field and returned by value into the static, which is const from then
        // on.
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
        out.set_driver_version =
            reinterpret_cast<decltype(out.set_driver_version)>(sym("fake_cuda_set_driver_version"));
        out.context_depth = reinterpret_cast<decltype(out.context_depth)>(sym("fake_cuda_context_depth"));
        // The driver entry points come from the same handle as the controls, so the caller's
        // context lives in the very model the library uses.
        out.cuInit = reinterpret_cast<decltype(out.cuInit)>(sym("cuInit"));
        out.cuCtxCreate = reinterpret_cast<decltype(out.cuCtxCreate)>(sym("cuCtxCreate_v2"));
        out.cuCtxDestroy = reinterpret_cast<decltype(out.cuCtxDestroy)>(sym("cuCtxDestroy_v2"));
        out.cuCtxGetCurrent = reinterpret_cast<decltype(out.cuCtxGetCurrent)>(sym("cuCtxGetCurrent"));
        return out;
    }();
    return f;
}

// The fixture resets the fake before each test and, at the end, requires that no misuse was
// recorded.
class FakeDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing the device variable makes each test start with the library choosing its default
        // device. ConstructionMessages sets it, and TearDown clears it again even when an
        // assertion ended the test early.
        unsetenv("TARVEX_CUDA_DEVICE_ID");
        fake().reset();
    }
    void TearDown() override {
        // This catches violations from any step of the test. Loops that reset the fake between
        // iterations check violations themselves, because a reset would drop them.
        EXPECT_EQ(fake().violations(), "");
        unsetenv("TARVEX_CUDA_DEVICE_ID");
    }
};

/// A context of the test's own, current on the thread as a caller's (PyTorch's, say) would be
/// when it calls the library: the library must leave it current, and the thread's context stack
/// as deep as it found it.
class CallerContext {
  public:
    // Built after the fixture's reset, so the thread's stack is empty before this. cuCtxCreate
    // pushes the new context, which gives it depth 1 and makes it current.
    CallerContext() {
        EXPECT_EQ(fake().cuInit(0), 0);
        EXPECT_EQ(fake().cuCtxCreate(&context_, 0, 0), 0);
    }
    // Passes only if the library left exactly this context current and added nothing to the stack.
    // The argument names the step being checked in the failure message.
    void expect_current(const char* after) const {
        cuda::Context now = nullptr;
        EXPECT_EQ(fake().cuCtxGetCurrent(&now), 0);
        EXPECT_EQ(now, context_) << "after " << after;
        EXPECT_EQ(fake().context_depth(), 1) << "after " << after;
    }
    /// Destroys it (before a check that nothing of the driver's is left).
    void release() {
        // After destruction the fake holds no context of the test's, so expect_all_released can
        // require zero contexts.
        EXPECT_EQ(fake().cuCtxDestroy(context_), 0);
        context_ = nullptr;
    }

  private:
    // The context is null before creation and after release(); its destructor does not destroy it.
    cuda::Context context_ = nullptr;
};

/// Syndromes of random errors on `checks`.
Bytes sample_rows(const CheckList& checks, Count n_qubits, Count shots, std::uint32_t seed, double rate = 0.1) {
    // The seed fixes the errors, so each call with the same arguments gives the same rows. The
    // result is shots syndromes, concatenated one after another, with no separators.
    std::mt19937 rng(seed);
    std::bernoulli_distribution flip(rate);
    Bytes rows;
    for (Count i = 0; i < shots; ++i) {
        Bytes error(n_qubits);
        // Each qubit flips independently with probability rate, so the default of 0.1 flips about
        // one qubit in ten.
        for (Byte& b : error) b = flip(rng) ? 1 : 0;
        const Bytes s = uf_test::syndrome_of(checks, error);
        rows.insert(rows.end(), s.begin(), s.end());
    }
    return rows;
}

/// The union-find kernel run directly on the host, for comparison with the engine's device path.
Bytes host_kernel(const UnionFindDecoder& g, const Bytes& rows, Count batch) {
    // Runs the same kernel code the fake launches, directly and with no driver, as the reference
    // the device path must match byte for byte.
    const EdgeArrays e = split_edges(g);
    const Count n = g.n_nodes, m = e.a.size();
    Bytes out(batch * g.n_qubits);
    // Scratch sizes follow the kernel's per-shot layout. With n = 10 nodes, m = 12 edges and a
    // batch of 3, s32 holds 3 × (60 + 48 + 1) = 327 words and s8 holds 3 × (50 + 12) = 186 bytes.
    std::vector<std::uint32_t> s32(batch * (6 * n + 4 * m + 1));
    Bytes s8(batch * (5 * n + m));
    // Float scratch exists only for a weighted graph. Unweighted, it is empty and a null pointer
    // goes to the kernel, as the null growth array does.
    std::vector<float> sf(g.growth ? batch * m : 0);
    // The launch shape comes from the batch size, as it would for a launch, so the host run covers
    // the same blocks the device run does.
    host_kernels::uf_decode_batch(
        host_kernels::shape_for(static_cast<std::uint32_t>(batch)), rows.data(), e.a.data(), e.b.data(), e.q.data(),
        out.data(), s32.data(), s8.data(), static_cast<std::uint32_t>(g.n_qubits),
        static_cast<std::uint32_t>(g.n_checks), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m),
        static_cast<std::uint32_t>(batch), g.growth ? g.growth->data() : nullptr, g.growth ? sf.data() : nullptr);
    return out;
}

// The construction error is reported through EXPECT rather than ASSERT, which cannot return a
// value here. A null result is returned, and callers follow with ASSERT_TRUE.
std::unique_ptr<CudaUnionFindBatch> make_engine(const CheckList& checks,
                                                std::optional<std::vector<double>> weights = std::nullopt) {
    Result<std::unique_ptr<CudaUnionFindBatch>> r = cuda_batch_decoder_new(checks, std::nullopt, std::move(weights));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.take() : nullptr;
}

// The output starts filled with 0xEE, so any correction byte the decode leaves unwritten shows as
// a mismatch against the reference's 0/1 bytes.
Bytes device_decode(CudaUnionFindBatch& e, const Bytes& rows, Count batch) {
    Bytes out(batch * e.n_qubits, 0xEE);
    Status st = cuda_union_find_batch_decode(e, rows, batch, out);
    EXPECT_TRUE(st.ok()) << st.error();
    return out;
}

// ---------------------------------------------------------------------------------------
// Union-find engine

TEST_F(FakeDriver, UnionFindEngineDecodesLikeTheKernelAndReleasesEverything) {
    // Covers both a repetition code and a random graph code, each unweighted and weighted.
    const CheckList code = uf_test::repetition_code(30);
    std::mt19937 rng(4);
    // The fixed seed makes the random graph the same on every run.
    const CheckList graph_code = uf_test::random_graph_code(rng, 40, 60);
    for (const CheckList* checks : {&code, &graph_code}) {
        for (bool weighted : {false, true}) {
            std::optional<std::vector<double>> weights;
            if (weighted) {
                // The weights are sized one past the largest entry of checks->ids. Two of them are
                // changed so that the weighted path actually differs from unit weights.
                weights = std::vector<double>(*std::max_element(checks->ids.begin(), checks->ids.end()) + 1, 1.0);
                (*weights)[3] = 4.0;
                (*weights)[9] = 2.5;
            }
            auto e = make_engine(*checks, weights);
            ASSERT_TRUE(e);
            // The name, and capability 8.6, are the defaults fake_cuda_reset restores.
            EXPECT_EQ(e->device_name, "Fake CUDA Device 0");
            EXPECT_EQ(e->cc_major, 8);
            EXPECT_EQ(e->cc_minor, 6);
            const Bytes rows = sample_rows(*checks, e->n_qubits, 300, 8);
            // The batch sizes straddle 128, where the batch starts to be split over two streams
            // (see LargeBatchesSplitOverTwoStreams), and include odd sizes on either side.
            for (Count batch : {1, 7, 127, 128, 129, 201, 300}) {
                SCOPED_TRACE(batch);
                // The reference runs on e->fallback, the engine's own processor graph, so both
                // sides decode the same graph.
                EXPECT_EQ(device_decode(*e, rows, batch), host_kernel(e->fallback, rows, batch));
            }
            // Destroying the engine must by itself leave nothing of the driver's live.
            e.reset();
            fake().expect_all_released();
            EXPECT_EQ(fake().freed_by_context_destroy(), 0);  // every buffer freed by the engine itself
        }
    }
}

// Pins down the split rule through the launch log.
TEST_F(FakeDriver, LargeBatchesSplitOverTwoStreams) {
    // Thirteen qubits and 201 shots cover every case below, the largest of which is 129.
    const Bytes rows = sample_rows(uf_test::repetition_code(12), 13, 201, 3);
    struct Case {
        Count batch;
        const char* launches;
    };
    // A batch of 127 is one launch on the default stream. From 128 on, the batch is halved, and
    // the second half takes the odd shot: 129 gives 64, then 129 − 64 = 65.
    for (const Case& c : {Case{127, "uf stream=0 grid=1 shots=127\n"},
                          Case{128, "uf stream=S grid=1 shots=64\nuf stream=T grid=1 shots=64\n"},
                          Case{129, "uf stream=S grid=1 shots=64\nuf stream=T grid=1 shots=65\n"}}) {
        // Resetting per case empties the launch log and restarts the fake's stream ids, so each
        // log holds only this case's launches.
        fake().reset();
        auto e = make_engine(uf_test::repetition_code(12));
        ASSERT_TRUE(e);
        device_decode(*e, rows, c.batch);
        // The single-launch case has one "stream=", so second is npos and the log is compared as
        // it stands.
        std::string log = fake().launch_log();
        // Stream ids are the fake's; the two launches must be on two different, non-default streams.
        const auto first = log.find("stream="), second = log.find("stream=", first + 1);
        if (second != std::string::npos) {
            // The id runs from just past the seven characters of "stream=" to the next space. For
            // example, "uf stream=42 grid=1" gives "42".
            const std::string s1 = log.substr(first + 7, log.find(' ', first) - first - 7);
            const std::string s2 = log.substr(second + 7, log.find(' ', second) - second - 7);
            EXPECT_NE(s1, "0");
            EXPECT_NE(s2, "0");
            EXPECT_NE(s1, s2);
            std::string named;  // the log with the two stream ids written S and T
            named.append(log, 0, first + 7).append("S");
            // The text copied runs from just after the first id up to the end of the second
            // "stream=". Its length is second + 7 − (first + 7 + s1.size()), which is second −
            // first − s1.size().
            named.append(log, first + 7 + s1.size(), second - first - s1.size()).append("T");
            named.append(log, second + 7 + s2.size());
            log = std::move(named);
        }
        EXPECT_EQ(log, c.launches) << c.batch;
        // Every stream the decode created is destroyed again before the decode returns.
        EXPECT_EQ(fake().live(3), 0);
    }
}

// A batch of 201 splits into halves of 100 and 101, so the check covers an uneven split on
// weighted data.
TEST_F(FakeDriver, AnOddWeightedBatchGivesTheSameCorrectionsOnTwoStreamsAsOnOne) {
    const CheckList checks = uf_test::repetition_code(20);
    // The 21 weights, one per qubit of repetition_code(20), cycle through 1, 2, 3, 4.
    std::vector<double> weights(21);
    for (std::size_t q = 0; q < weights.size(); ++q) weights[q] = 1.0 + static_cast<double>(q % 4);
    auto e = make_engine(checks, weights);
    ASSERT_TRUE(e);
    const Bytes rows = sample_rows(checks, e->n_qubits, 201, 5, 0.2);
    const Bytes two = device_decode(*e, rows, 201);
    // With every stream creation failing, from now on and with code 2, the engine falls back to a
    // single launch on the default stream. That result must equal the two-stream one.
    fake().fail("cuStreamCreate", 0, -1, 2);  // no streams: one launch
    const Bytes one = device_decode(*e, rows, 201);
    EXPECT_EQ(two, one);
    // The expected logs in this file match one grid block per 128 shots: 127 gives 1, 201 gives 2,
    // 300 gives 3.
    EXPECT_NE(fake().launch_log().find("uf stream=0 grid=2 shots=201"), std::string::npos);
}

// Counts allocations to show that the workspace is kept between decodes, and that an unweighted
// engine allocates no float buffer.
TEST_F(FakeDriver, WorkspaceGrowsOnlyForLargerBatchesAndHasNoFloatScratchWithoutWeights) {
    const CheckList checks = uf_test::repetition_code(10);
    auto weighted = make_engine(checks, std::vector<double>(11, 1.0));
    ASSERT_TRUE(weighted);
    const Bytes rows = sample_rows(checks, 11, 10, 1);
    device_decode(*weighted, rows, 10);
    // These are the live allocations after a first decode of 10 weighted shots.
    EXPECT_EQ(fake().live(1), 4 + 5);  // edge_a, edge_b, edge_q, edge_len and five workspace buffers
    // Decoding a smaller batch afterwards must make no new allocation, because the workspace only
    // grows.
    const auto allocations = fake().calls("cuMemAlloc_v2");
    device_decode(*weighted, rows, 5);
    EXPECT_EQ(fake().calls("cuMemAlloc_v2"), allocations);
    weighted.reset();

    auto plain = make_engine(checks);
    ASSERT_TRUE(plain);
    device_decode(*plain, rows, 10);
    // An unweighted engine has one graph array and one workspace buffer fewer than the weighted
    // one.
    EXPECT_EQ(fake().live(1), 3 + 4);
    EXPECT_FALSE(plain->workspace.scratch_f32.has_value());
    // A batch of 3 after a batch of 10 reuses the workspace; the live count is unchanged.
    device_decode(*plain, rows, 3);
    EXPECT_EQ(fake().live(1), 3 + 4);
    plain.reset();
    fake().expect_all_released();
}

// The free-memory check must come before any allocation.
TEST_F(FakeDriver, TooLittleFreeMemoryIsRefusedBeforeAnyAllocation) {
    const CheckList checks = uf_test::repetition_code(10);
    auto e = make_engine(checks);
    ASSERT_TRUE(e);
    // The sizes are computed with the arguments the engine's decode of 16 shots uses. The exact
    // message match below depends on that.
    Result<UnionFindWorkspaceSizes> sizes = union_find_workspace_sizes(16, 10, 11, 11, 11, false);
    ASSERT_TRUE(sizes.ok());
    // The reported free memory is one byte below the need, which is the smallest shortfall.
    fake().set_reported_free(static_cast<long long>(sizes.value().total) - 1);
    const auto allocations = fake().calls("cuMemAlloc_v2");
    Bytes out(16 * 11);
    Status st = cuda_union_find_batch_decode(*e, sample_rows(checks, 11, 16, 2), 16, out);
    EXPECT_EQ(st.error(), "Insufficient VRAM for CUDA workspace: needed " + std::to_string(sizes.value().total) +
                              " bytes, available " + std::to_string(sizes.value().total - 1) + " bytes");
    // No allocation may be attempted once the check refuses the decode.
    EXPECT_EQ(fake().calls("cuMemAlloc_v2"), allocations);
    // Free memory exactly equal to the need is enough, so the test is needed ≤ available.
    fake().set_reported_free(static_cast<long long>(sizes.value().total));
    EXPECT_TRUE(cuda_union_find_batch_decode(*e, sample_rows(checks, 11, 16, 2), 16, out).ok());
}

// Device allocation fails after the engine exists, so only the workspace allocations are affected.
TEST_F(FakeDriver, AFailedDeviceAllocationIsRetriedAsManagedMemory) {
    auto e = make_engine(uf_test::repetition_code(10));
    ASSERT_TRUE(e);
    // From here on, every cuMemAlloc_v2 call fails with code 2, which the construction messages
    // below show to be out of memory.
    fake().fail("cuMemAlloc_v2", 0, -1, 2);
    const Bytes rows = sample_rows(uf_test::repetition_code(10), 11, 9, 2);
    EXPECT_EQ(device_decode(*e, rows, 9), host_kernel(e->fallback, rows, 9));
    // Each of the four unweighted workspace buffers is retried once as managed memory, and the
    // result still matches the kernel.
    EXPECT_EQ(fake().calls("cuMemAllocManaged"), 4u);
}

/// The size rule sends a batch to the device: 500 edges, or 200,000 correction bytes.
CheckList big_code() { return uf_test::repetition_code(600); }

// Drives the engine's health counters: counting, degrading, probing and recovering.
TEST_F(FakeDriver, DeviceFailuresAreCountedAndTheProcessorAnswers) {
    const CheckList checks = big_code();
    auto e = make_engine(checks);
    ASSERT_TRUE(e);
    const Bytes rows = sample_rows(checks, e->n_qubits, 20, 6, 0.02);
    // While the device fails, the engine's processor path must give exactly what uf_batch_decode
    // gives on the same graph.
    const Bytes expected = uf_batch_decode(e->fallback, rows, 20);
    // cuda_batch_decoder_decode reports no status. Whatever the driver does, it must fill out with
    // the corrections.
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
    // Code 2, out of memory, is the third failure in a row. It both releases the workspace and
    // degrades the engine.
    fake().fail("cuLaunchKernel", 0, 1, 2);
    EXPECT_EQ(decode(), expected);
    EXPECT_EQ(e->workspace.capacity, 0u);
    // Only the three graph arrays remain; all workspace buffers were freed.
    EXPECT_EQ(fake().live(1), 3);  // only the graph's arrays are left
    EXPECT_TRUE(e->health.is_degraded.load());
    EXPECT_EQ(e->health.total_failures.load(), 3u);
    // Calls 1 to 9 while degraded stay on the processor; the tenth probes and recovers.
    const auto launches = fake().calls("cuLaunchKernel");
    // The engine stays degraded for nine decodes, and not one of them reaches cuLaunchKernel.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(decode(), expected);
    EXPECT_EQ(fake().calls("cuLaunchKernel"), launches);
    // The tenth decode probes the device. Its output equals the device kernel's, which is how the
    // test tells that the probe ran on the device.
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

// Makes each driver call of one decode fail in turn. The decode must still produce the processor's
// answer and release what it made.
TEST_F(FakeDriver, EveryFailingCallOfADecodeFallsBackCleanly) {
    const CheckList checks = big_code();
    const Bytes rows = sample_rows(checks, 601, 300, 7, 0.02);
    Result<UnionFindDecoder> g = union_find_decoder_new(checks, std::nullopt);
    ASSERT_TRUE(g.ok());
    // This is the processor reference for the 300 shots, computed without the driver.
    const Bytes expected = uf_batch_decode(g.value(), rows, 300);
    // Calls of one successful device decode (a first decode grows the workspace).
    auto counting = make_engine(checks);
    // The count covers every entry point except the two error-text lookups, including the
    // workspace growth a first decode does.
    const auto before = fake().calls("*");
    device_decode(*counting, rows, 300);
    const auto per_decode = fake().calls("*") - before;
    counting.reset();
    ASSERT_GT(per_decode, 10u);
    // On iteration k, the first k driver calls of the decode succeed and call k + 1 fails, once,
    // with the unknown-error code. For example, k = 0 fails the decode's very first call.
    for (unsigned k = 0; k < per_decode; ++k) {
        SCOPED_TRACE(k);
        fake().reset();
        // The caller's context is created before the engine, as a host framework's would be. The
        // engine's own context work must leave it current at depth 1.
        CallerContext caller;
        auto e = make_engine(checks);
        ASSERT_TRUE(e);
        // The fault is armed after construction, so the counted calls all belong to the decode.
        fake().fail("*", static_cast<int>(k), 1, 999);
        Bytes out(300 * 601, 0xEE);
        cuda_batch_decoder_decode(*e, rows, 300, out);
        // Every fault, wherever it lands, must still yield the processor's corrections.
        EXPECT_EQ(out, expected);
        const std::string fault = fake().last_fault();
        // A failed pop leaves the engine's context on the thread's stack until the engine's
        // release pops and destroys it.
        if (fault != "cuCtxPopCurrent_v2") caller.expect_current("a decode");
        // A stream whose destruction itself failed is the driver's; every other is gone.
        const bool destroy_failed = fault == "cuStreamDestroy";
        EXPECT_EQ(fake().live(3), destroy_failed ? 1 : 0) << "streams";
        e.reset();
        caller.expect_current("the release");
        caller.release();
        // The stream whose destroy failed is still live in the fake. Resetting forgets it, so that
        // the release check covers everything else.
        if (destroy_failed) fake().reset();
        fake().expect_all_released();
        // Checked here because the next iteration's reset would discard violations before TearDown
        // sees them.
        EXPECT_EQ(fake().violations(), "");
    }
}

// Makes each driver call of a construction fail in turn. A failed construction must release
// everything it had made before the fault.
TEST_F(FakeDriver, EveryFailingCallOfAConstructionReleasesWhatItMade) {
    const CheckList checks = uf_test::repetition_code(8);
    // This first construction compiles the kernels. Later constructions find them cached, so the
    // count below holds only driver calls and stays the same on each iteration.
    make_engine(checks).reset();  // the kernels compiled and cached: no compile below
    fake().reset();
    auto built = make_engine(checks);
    // This counts the calls of one whole construction. The loop then fails each one of them in
    // turn.
    const auto per_build = fake().calls("*");
    built.reset();
    for (unsigned k = 0; k < per_build; ++k) {
        SCOPED_TRACE(k);
        fake().reset();
        CallerContext caller;
        // Call k + 1 of the construction fails once, and the calls on either side of it succeed.
        fake().fail("*", static_cast<int>(k), 1, 999);
        Result<std::unique_ptr<CudaUnionFindBatch>> r = cuda_batch_decoder_new(checks, std::nullopt, std::nullopt);
        if (r.ok()) {
            r.value().reset();  // a failing call whose result is not used (a free during cleanup)
        } else {
            // Code 999 appears in messages as CUDA_ERROR_UNKNOWN, which is how a construction
            // error is tied to the injected fault.
            EXPECT_NE(r.error().find("failed: CUDA_ERROR_UNKNOWN (unknown error)"), std::string::npos) << r.error();
        }
        // Whether construction succeeded or failed, the caller's context must be current again.
        caller.expect_current("a construction");
        caller.release();
        fake().expect_all_released();
        EXPECT_EQ(fake().violations(), "");
    }
}

// Pins down construction error texts and how TARVEX_CUDA_DEVICE_ID selects a device.
TEST_F(FakeDriver, ConstructionMessages) {
    const CheckList checks = uf_test::repetition_code(4);
    // With no devices, construction fails before any context is made.
    fake().configure(0, 8, 6, 1ull << 30);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(), "No CUDA device found");
    // Two devices of capability 8.9 are used for the device-id cases.
    fake().configure(2, 8, 9, 1ull << 30);
    // An id past the device count is an error that names both the id and the count.
    setenv("TARVEX_CUDA_DEVICE_ID", "5", 1);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(),
              "CUDA device_id 5 out of range (found 2 devices)");
    // An optional leading plus is accepted, so "+1" selects the same device as "1".
    for (const char* text : {"+1", "1"}) {
        setenv("TARVEX_CUDA_DEVICE_ID", text, 1);
        auto e = cuda_batch_decoder_new(checks, std::nullopt, std::nullopt);
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_EQ(e.value()->device_name, "Fake CUDA Device 1");
        EXPECT_EQ(e.value()->cc_minor, 9);
    }
    // Text that is not a plain non-negative number makes no error; the default device 0 is used
    // instead. This covers a sign, whitespace, trailing letters, an empty value and a lone plus.
    for (const char* text : {"-1", " 1", "1a", "", "+"}) {
        setenv("TARVEX_CUDA_DEVICE_ID", text, 1);
        auto e = cuda_batch_decoder_new(checks, std::nullopt, std::nullopt);
        ASSERT_TRUE(e.ok()) << e.error();
        EXPECT_EQ(e.value()->device_name, "Fake CUDA Device 0") << text;
    }
    unsetenv("TARVEX_CUDA_DEVICE_ID");
    // Each of the following faults lasts one call, so every construction meets only its own fault.
    fake().fail("cuInit", 0, 1, 999);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(),
              "cuInit failed: CUDA_ERROR_UNKNOWN (unknown error)");
    // The message gives the entry point without its _v2 suffix, and the error code's name and
    // text.
    fake().fail("cuCtxCreate_v2", 0, 1, 2);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(),
              "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    // The first device allocation succeeds and the second fails. The message names the buffer,
    // edge_b.
    fake().fail("cuMemAlloc_v2", 1, 1, 2);
    EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(),
              "cuMemAlloc(edge_b) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    // The graph's own messages come after the device is set up, and release it.
    EXPECT_EQ(cuda_batch_decoder_new(CheckList{{0, 1, 2}, {0, 1}, {0, 2}}, std::nullopt, std::nullopt)
                  .error()
                  .rfind("UnionFindDecoder / FastUnionFindDecoder only support", 0),
              0u);
    // The failed constructions above, including the graph error that came after device setup, left
    // nothing live.
    fake().expect_all_released();
}

// ---------------------------------------------------------------------------------------
// BP-OSD engine

TEST_F(FakeDriver, BpOsdEngineDecodesLikeTheKernelAndFallsBackToTheProcessorDecoder) {
    // The BP-OSD engine must reproduce every syndrome and fall back to the processor decoder's
    // batch.
    const CheckList checks = uf_test::repetition_code(9);
    // The third argument is the value whose handling BpOsdConstruction checks.
    Result<std::unique_ptr<CudaBpOsdBatch>> r = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
    ASSERT_TRUE(r.ok()) << r.error();
    CudaBpOsdBatch& e = *r.value();
    const Bytes rows = sample_rows(checks, 10, 200, 9);
    Bytes device(200 * 10, 0xEE);
    ASSERT_TRUE(cuda_bp_osd_batch_decode(e, rows, 200, device).ok());
    // BP-OSD launches the whole 200 shots once on the default stream; it does not split over
    // streams.
    EXPECT_EQ(fake().launch_log(), "bp stream=0 grid=2 shots=200\n");
    // Every reachable syndrome is reproduced.
    for (Count i = 0; i < 200; ++i) {
        // Shot i's correction is bytes [10i, 10i + 10) of the output, and its syndrome is bytes
        // [9i, 9i + 9) of rows.
        const Bytes c(device.begin() + i * 10, device.begin() + (i + 1) * 10);
        EXPECT_EQ(uf_test::syndrome_of(checks, c), Bytes(rows.begin() + i * 9, rows.begin() + (i + 1) * 9));
    }
    // The processor fallback is the processor decoder's batch, byte for byte.
    const std::vector<Byte> processor = bposd_batch_decode(e.twin, rows, 200);
    // From here on, every launch fails. Each of the three decodes falls back, and the engine ends
    // up degraded.
    fake().fail("cuLaunchKernel", 0, -1, 999);
    for (int call = 1; call <= 3; ++call) {
        Bytes out(200 * 10, 0xEE);
        cuda_bp_osd_decoder_decode(e, rows, 200, out);
        EXPECT_EQ(out, processor);
    }
    EXPECT_TRUE(e.health.is_degraded.load());
    // Both the syndrome, 5 bytes of the 9 needed, and the output, 3 of 10, are the wrong size. The
    // syndrome length is the one reported.
    Bytes wrong(3, 0);
    EXPECT_EQ(cuda_bp_osd_batch_decode(e, Bytes(5, 0), 1, wrong).error(), "Expected 9 syndrome bytes, got 5");
    r.value().reset();
    fake().expect_all_released();
    // The engine freed all of its buffers itself before destroying its context.
    EXPECT_EQ(fake().freed_by_context_destroy(), 0);
}

TEST_F(FakeDriver, BpOsdConstruction) {
    // n_qubits from the checks, the kernel's sizes, and the prior.
    Result<std::unique_ptr<CudaBpOsdBatch>> r = cuda_bp_osd_decoder_new(CheckList{{0, 2}, {2, 5}}, std::nullopt, 0.0);
    // Two checks whose largest index is 5 give 6 qubits. Each check has two entries, so both total
    // degrees are 4.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()->n_qubits, 6u);
    EXPECT_EQ(r.value()->total_check_degree, 4u);
    EXPECT_EQ(r.value()->total_qubit_degree, 4u);
    // A prior of 0.0 still gives a finite log-likelihood.
    EXPECT_NEAR(r.value()->llr_prior, 23.0258f, 1e-3f);
    r.value().reset();
    // A NaN or negative infinite probability is treated as 0.1.
    EXPECT_EQ(bp_osd_llr_prior(std::nan("")), bp_osd_llr_prior(0.1));
    EXPECT_EQ(bp_osd_llr_prior(-std::numeric_limits<double>::infinity()), bp_osd_llr_prior(0.1));
    // The processor decoder's messages, before the driver is touched.
    const auto calls = fake().calls("*");
    // Input errors are reported by the processor decoder's validation. The unchanged call count
    // below shows that the driver is not touched.
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0, 7}}, 5, 0.1).error(),
              "qubit index 7 >= n_qubits 5 (largest allowed index is 4)");
    // One qubit past the kernel's limit is refused by name.
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, kKernelLimit + 1, 0.1).error(),
              "CUDA qubit count exceeds u32 kernel limit");
    // An empty check list is refused too.
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{}, std::nullopt, 0.1).error(), "check_to_qubits must be non-empty");
    // None of the three refusals made a single driver call.
    EXPECT_EQ(fake().calls("*"), calls);
    fake().expect_all_released();
    // With no devices, the BP-OSD engine reports a shorter message than the union-find engine
    // does.
    fake().configure(0, 8, 6, 1ull << 30);
    // This construction is refused with zero devices configured.
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, std::nullopt, 0.1).error(), "CUDA device unavailable");
    fake().configure(1, 8, 6, 1ull << 30);
    // A failed context creation is reported here without the driver's code.
    fake().fail("cuCtxCreate_v2", 0, 1, 2);
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, std::nullopt, 0.1).error(), "CUDA context creation failed");
    // Module loading fails once with code 200. The message names only the step.
    fake().fail("cuModuleLoadDataEx", 0, 1, 200);
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, std::nullopt, 0.1).error(), "CUDA module load failed");
    // Four device allocations succeed and the fifth fails. The message names that buffer, h_col.
    fake().fail("cuMemAlloc_v2", 4, 1, 2);
    EXPECT_EQ(cuda_bp_osd_decoder_new(CheckList{{0}}, std::nullopt, 0.1).error(),
              "cuMemAlloc(h_col) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    // None of the failed constructions leaves anything live.
    fake().expect_all_released();
}

// Fails each call of a BP-OSD construction plus one decode in turn.
TEST_F(FakeDriver, EveryFailingCallOfABpOsdConstructionOrDecodeReleasesWhatItMade) {
    // The reference below is the processor decoder built on the same checks with the same prior.
    const CheckList checks = uf_test::repetition_code(6);
    const Bytes rows = sample_rows(checks, 7, 130, 2);
    Result<BPOSDDecoder> twin = bposd_decoder_new(checks, std::nullopt, 0.05, BpMethod::kExact, 0);
    ASSERT_TRUE(twin.ok());
    const std::vector<Byte> processor = bposd_batch_decode(twin.value(), rows, 130);
    // Construction compiles and caches the kernels, so the counted construction makes no compile
    // calls.
    cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05).value().reset();  // kernels compiled and cached
    fake().reset();
    // Counts one construction and one decode of 130 shots.
    auto counted = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
    ASSERT_TRUE(counted.ok());
    Bytes first(130 * 7);
    ASSERT_TRUE(cuda_bp_osd_batch_decode(*counted.value(), rows, 130, first).ok());
    // The release is not counted, so no fault lands in a destructor.
    const auto calls = fake().calls("*");  // construction and one decode, not the release
    counted.value().reset();
    // Small k fault the construction, larger k the decode.
    for (unsigned k = 0; k < calls; ++k) {
        SCOPED_TRACE(k);
        fake().reset();
        CallerContext caller;
        // Call k + 1 fails once with the unknown-error code.
        fake().fail("*", static_cast<int>(k), 1, 999);
        auto r = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
        if (r.ok()) {
            Bytes out(130 * 7, 0xEE);
            cuda_bp_osd_decoder_decode(*r.value(), rows, 130, out);
            // Only a decode that counted a failure must match the processor. Otherwise the decode
            // ran on the device, and its bytes are not compared here.
            if (r.value()->health.total_failures.load() > 0) {
                EXPECT_EQ(out, processor);
            }
            r.value().reset();
        }
        // After construction, any decode and the release, the caller's context must be current
        // again.
        caller.expect_current("a construction, a decode and the release");
        caller.release();
        fake().expect_all_released();
        EXPECT_EQ(fake().violations(), "");
    }
}

// ---------------------------------------------------------------------------------------
// The calling thread's context

TEST_F(FakeDriver, TheCallersContextIsCurrentAgainAfterEveryCall) {
    // The caller's context is current for every construction, decode and release below. Each step
    // must give it back.
    CallerContext caller;
    const CheckList checks = big_code();
    const Bytes rows = sample_rows(checks, 601, 300, 21, 0.02);
    // big_code passes the size rule, so decodes really go to the device.
    auto e = make_engine(checks);
    ASSERT_TRUE(e);
    caller.expect_current("the union-find construction");
    // A batch of 1 is a single launch; a batch of 300 splits over two streams.
    for (Count batch : {1, 300}) {  // one launch, then two streams
        device_decode(*e, rows, batch);
        caller.expect_current("a union-find decode");
    }
    // An out-of-memory launch releases the workspace. That release must restore the caller's
    // context as well.
    fake().fail("cuLaunchKernel", 0, 1, 2);  // out of memory: the workspace is released
    Bytes out(300 * 601);
    cuda_batch_decoder_decode(*e, rows, 300, out);
    // Capacity 0 shows that the release took place.
    EXPECT_EQ(e->workspace.capacity, 0u);
    caller.expect_current("an out-of-memory release");
    e.reset();
    caller.expect_current("the union-find release");

    // The BP-OSD engine is built on the same 600-check code, so the caller is checked across both
    // engines.
    Result<std::unique_ptr<CudaBpOsdBatch>> bp = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
    ASSERT_TRUE(bp.ok()) << bp.error();
    caller.expect_current("the BP-OSD construction");
    // These are the first 20 syndromes, 600 bytes each. The corrections go to the first 20 × 601
    // bytes of out.
    ASSERT_TRUE(cuda_bp_osd_batch_decode(*bp.value(), Bytes(rows.begin(), rows.begin() + 600 * 20), 20,
                                         std::span<Byte>(out.data(), 20 * 601))
                    .ok());
    caller.expect_current("a BP-OSD decode");
    bp.value().reset();
    caller.expect_current("the BP-OSD release");

    // Each fault lasts one call, so it is armed again for the second construction. Both
    // constructions fail at the function lookup, after their module loaded.
    fake().fail("cuModuleGetFunction", 0, 1, 500);
    EXPECT_FALSE(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).ok());
    fake().fail("cuModuleGetFunction", 0, 1, 500);
    EXPECT_FALSE(cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05).ok());
    // Failed constructions must also give back the caller's context.
    caller.expect_current("failed constructions");
    caller.release();
    fake().expect_all_released();
}

// When the engine's context cannot be pushed at release, its buffers cannot be freed one by one.
// Destroying the context frees them instead.
TEST_F(FakeDriver, AReleaseThatCannotMakeItsContextCurrentLeavesTheFreesToTheContextsDestruction) {
    CallerContext caller;
    auto e = make_engine(uf_test::repetition_code(10));
    ASSERT_TRUE(e);
    // A 200-shot decode splits over two streams, so the engine also allocates page-locked staging.
    device_decode(*e, sample_rows(uf_test::repetition_code(10), 11, 200, 3), 200);
    // Only the push in the release fails.
    fake().fail("cuCtxPushCurrent_v2", 0, 1, 999);
    e.reset();
    // Three graph arrays, four workspace buffers and the staging memory were all still live when
    // the context was destroyed.
    EXPECT_EQ(fake().freed_by_context_destroy(), 3 + 4 + 1);  // the graph, the workspace, the staging memory
    caller.expect_current("the release");
    caller.release();
    fake().expect_all_released();
}

// ---------------------------------------------------------------------------------------
// Which compiler serves a device

/// The installed NVRTC (of CUDA 13) as the messages name it.
struct InstalledNvrtc {
    // The version is written major.minor, from the loaded library.
    std::string version;  ///< "13.0"
    std::string archs;    ///< "7.5 to 12.1"
};
// Builds the NVRTC wording that the expected messages quote, from the library itself rather than
// from fixed text.
InstalledNvrtc installed_nvrtc() {
    Result<std::unique_ptr<Nvrtc>> nv = load_nvrtc();
    EXPECT_TRUE(nv.ok()) << nv.error();
    if (!nv.ok()) return {};
    const Nvrtc& n = *nv.value();
    int count = 0;
    // The count comes first, then the list is filled into a vector of that size.
    n.nvrtcGetNumSupportedArchs(&count);
    std::vector<int> archs(static_cast<std::size_t>(count));
    n.nvrtcGetSupportedArchs(archs.data());
    // Arch numbers are 10 × major + minor, so 75 prints as "7.5" and 121 as "12.1".
    auto text = [](int arch) { return std::to_string(arch / 10) + "." + std::to_string(arch % 10); };
    // The range is the first and last entries of the list as NVRTC reports them.
    return {std::to_string(n.major) + "." + std::to_string(n.minor), text(archs.front()) + " to " + text(archs.back())};
}

// Candidates are tried in order. The first whose PTX the driver can load, for this device's
// capability, wins.
TEST_F(FakeDriver, TheFirstCompilerThatCanServeTheDeviceCompilesTheKernels) {
    // The installed NVRTC of CUDA 13 and the test tree's fake NVRTC 12.4 (compute capability 5.0
    // to 9.0).
    const InstalledNvrtc nvrtc13 = installed_nvrtc();
    // The installed NVRTC 13 is tried first, then the fake NVRTC 12.
    const char* names[] = {"libnvrtc.so.13", TARVEX_FAKE_NVRTC_12_LIBRARY};
    // This is how messages name a compiler loaded by path.
    const std::string fake12 = std::string("NVRTC 12.4 (") + TARVEX_FAKE_NVRTC_12_LIBRARY + ")";
    // The driver version uses the 1000 × major + 10 × minor encoding, so 12040 is CUDA 12.4 and
    // 20000 is CUDA 20.0.
    struct Case {
        int driver, major, minor;
        const char* ptx_version;  ///< of the PTX compiled, or null for a failure
        std::string message;
    };
    // Capability 8.6 on driver 20.0 uses NVRTC 13. Capability 7.0 and driver 12.4 each fall back
    // to NVRTC 12.4. Driver 12.2 and capability 3.5 each leave no candidate, and the message
    // explains both candidates.
    const Case cases[] = {
        {20000, 8, 6, ".version 9.", ""},
        {20000, 7, 0, ".version 8.4", ""},  // NVRTC 13 compiles for 7.5 and newer only
        {12040, 8, 6, ".version 8.4", ""},  // a driver for CUDA 12.4 cannot load NVRTC 13's PTX
        {12020, 8, 6, nullptr,
         "No NVRTC on this machine can compile the GPU kernels for this device: NVRTC " + nvrtc13.version +
             " (libnvrtc.so.13) writes PTX that needs a driver for CUDA " + nvrtc13.version +
             " or newer, and the installed driver supports CUDA 12.2: install an NVIDIA driver for CUDA " +
             nvrtc13.version + " or newer, or the NVRTC of CUDA 12.2 or older (" +
             std::string(TARVEX_FAKE_NVRTC_12_LIBRARY) + ", tried after it); " + fake12 +
             " writes PTX that needs a driver for CUDA 12.4 or newer, and the installed driver supports CUDA 12.2: "
             "install an NVIDIA driver for CUDA 12.4 or newer, or the NVRTC of CUDA 12.2 or older"},
        {20000, 3, 5, nullptr,
         "No NVRTC on this machine can compile the GPU kernels for this device: NVRTC " + nvrtc13.version +
             " (libnvrtc.so.13) does not compile for compute capability 3.5: it compiles for " + nvrtc13.archs +
             ", and older GPUs need the NVRTC of an older CUDA toolkit (" + std::string(TARVEX_FAKE_NVRTC_12_LIBRARY) +
             ", tried after it); " + fake12 +
             " does not compile for compute capability 3.5: it compiles for 5.0 to 9.0, and older GPUs need the NVRTC "
             "of an older CUDA toolkit"},
    };
    // The fake is already loaded, so the library's lookup of "libcuda.so.1" resolves to it.
    Result<std::shared_ptr<const CudaDriver>> driver = load_cuda_driver();
    ASSERT_TRUE(driver.ok()) << driver.error();
    const CudaDriver& d = *driver.value();
    // The driver must be initialised once before kernels_ptx_for_device asks it anything.
    ASSERT_EQ(d.cuInit(0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.driver) + " " + std::to_string(c.major) + "." + std::to_string(c.minor));
        // Only the driver version and the device change per case; the fake is not reset between
        // cases.
        fake().set_driver_version(c.driver);
        fake().configure(1, c.major, c.minor, 1ull << 30);
        Result<std::vector<char>> ptx = kernels_ptx_for_device(d, c.major, c.minor, names);
        // A case with no PTX version expects this exact failure message.
        if (c.ptx_version == nullptr) {
            EXPECT_EQ(ptx.ok() ? std::string("compiled") : ptx.error(), c.message);
            continue;
        }
        ASSERT_TRUE(ptx.ok()) << ptx.error();
        // The PTX is treated as NUL-terminated text.
        const std::string text(ptx.value().data());
        EXPECT_NE(text.find(c.ptx_version), std::string::npos) << text.substr(0, 400);
        // A capability of 8.6 must give ".target sm_86", that is, 10 × 8 + 6.
        EXPECT_NE(text.find(".target sm_" + std::to_string(10 * c.major + c.minor)), std::string::npos);
        // The chosen PTX loads on this driver.
        cuda::Context context = nullptr;
        // The fake refuses PTX newer than its driver version, so a successful load in a fresh
        // context confirms the choice.
        ASSERT_EQ(d.cuCtxCreate_v2(&context, 0, 0), 0);
        cuda::Module module = nullptr;
        EXPECT_EQ(d.cuModuleLoadDataEx(&module, ptx.value().data(), 0, nullptr, nullptr), 0);
        if (module != nullptr) d.cuModuleUnload(module);
        d.cuCtxDestroy_v2(context);
    }
    // This soname names no library that exists, so it must fail at dlopen.
    const char* missing[] = {"libtarvex-no-such-nvrtc.so.1"};
    // A single candidate that cannot load gives the not-found error, rather than a version or
    // architecture message.
    Result<std::vector<char>> none = kernels_ptx_for_device(d, 8, 6, missing);
    ASSERT_FALSE(none.ok());
    // Only the start of the message is fixed; what dlerror adds after it is not.
    EXPECT_EQ(none.error().rfind("NVRTC library not found: dlopen failed: libtarvex-no-such-nvrtc.so.1", 0), 0u)
        << none.error();
}

// Both engines must pass the compiler's refusal up unchanged, before loading any module.
TEST_F(FakeDriver, ConstructionNamesTheDriverAndCompilerVersionsAndTheArchitecture) {
    // The installed NVRTC of CUDA 13 alone (the older sonames are not installed here).
    CallerContext caller;
    const CheckList checks = uf_test::repetition_code(8);
    const InstalledNvrtc nv = installed_nvrtc();
    // Only NVRTC 13 is installed, so the message lists the default older sonames as the ones that
    // would be tried after it.
    const std::string old_driver =
        "No NVRTC on this machine can compile the GPU kernels for this device: NVRTC " + nv.version +
        " (libnvrtc.so.13) writes PTX that needs a driver for CUDA " + nv.version +
        " or newer, and the installed driver supports CUDA 12.4: install an NVIDIA driver for CUDA " + nv.version +
        " or newer, or the NVRTC of CUDA 12.4 or older (libnvrtc.so.12 or libnvrtc.so.11.2, tried after it)";
    const std::string old_gpu = "No NVRTC on this machine can compile the GPU kernels for this device: NVRTC " +
                                nv.version +
                                " (libnvrtc.so.13) does not compile for compute capability 7.0: it "
                                "compiles for " +
                                nv.archs +
                                ", and older GPUs need the NVRTC of an older CUDA toolkit (libnvrtc.so.12 or "
                                "libnvrtc.so.11.2, tried after it)";
    // The message is held by reference to one of the two strings above, which outlive the loop.
    struct Case {
        int driver, major, minor;
        const std::string& message;
    };
    // Driver 12.4 refuses NVRTC 13's PTX, and capability 7.0 is below NVRTC 13's range.
    for (const Case& c : {Case{12040, 8, 6, old_driver}, Case{20000, 7, 0, old_gpu}}) {
        fake().set_driver_version(c.driver);
        fake().configure(1, c.major, c.minor, 1ull << 30);
        // The union-find engine must refuse with the exact message.
        EXPECT_EQ(cuda_batch_decoder_new(checks, std::nullopt, std::nullopt).error(), c.message);
        EXPECT_EQ(cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05).error(), c.message);
        // Since reset, neither engine reached the module load in either case.
        EXPECT_EQ(fake().calls("cuModuleLoadDataEx"), 0u);
        caller.expect_current("a refused construction");
    }
    caller.release();
    fake().expect_all_released();
}

// ---------------------------------------------------------------------------------------
// Memory

TEST_F(FakeDriver, TwoStreamCopiesAreStagedThroughPageLockedMemoryGrownLikeTheWorkspace) {
    // The fake records any copy on a stream from or into pageable memory as a violation.
    const CheckList checks = uf_test::repetition_code(30);
    // A repetition code of 30 gives 31 qubits per shot, the width used for rows.
    auto e = make_engine(checks);
    ASSERT_TRUE(e);
    const Bytes rows = sample_rows(checks, 31, 400, 5);
    struct Step {
        Count batch;
        unsigned long long allocations;  ///< cuMemHostAlloc calls so far
    };
    // 127 shots use no staging. 300 allocates it once, and 200 reuses it. 400 needs more, so it
    // allocates again, replacing the old buffer.
    for (const Step& step : {Step{127, 0}, Step{300, 1}, Step{200, 1}, Step{400, 2}}) {
        SCOPED_TRACE(step.batch);
        EXPECT_EQ(device_decode(*e, rows, step.batch), host_kernel(e->fallback, rows, step.batch));
        // The count is cumulative since the reset in SetUp.
        EXPECT_EQ(fake().calls("cuMemHostAlloc"), step.allocations);
        // Never more than one staging buffer is live.
        EXPECT_EQ(fake().live(4), step.allocations > 0 ? 1 : 0);
    }
    // Without page-locked memory the batch is launched once, with synchronous copies.
    fake().fail("cuMemHostAlloc", 0, -1, 2);
    e.reset();
    // A fresh engine has no staging yet, so it has to try the failing allocation.
    e = make_engine(checks);
    EXPECT_EQ(device_decode(*e, rows, 300), host_kernel(e->fallback, rows, 300));
    // Without staging, the 300 shots are one launch on the default stream.
    EXPECT_NE(fake().launch_log().find("uf stream=0 grid=3 shots=300"), std::string::npos) << fake().launch_log();
    e.reset();
    fake().expect_all_released();
}

// The batch must be cut into pieces that each fit the reported free memory.
TEST_F(FakeDriver, ABpOsdBatchLargerThanTheFreeMemoryIsDecodedInPiecesThatFit) {
    const CheckList checks = uf_test::repetition_code(9);
    Result<std::unique_ptr<CudaBpOsdBatch>> r = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
    ASSERT_TRUE(r.ok()) << r.error();
    CudaBpOsdBatch& e = *r.value();
    const Bytes rows = sample_rows(checks, 10, 10, 14);
    Bytes whole(10 * 10, 0xEE);
    // The whole batch, decoded with the default free memory, is the reference for every piece
    // size.
    ASSERT_TRUE(cuda_bp_osd_batch_decode(e, rows, 10, whole).ok());
    r.value().reset();

    // These are the per-shot buffer sizes for this code; their sum is the memory one shot needs.
    auto one_shot = bp_osd_workspace_sizes(1, 9, 10, 18, 18);
    ASSERT_TRUE(one_shot.ok());
    Count per_shot = 0;
    // The summed bytes serve as the unit for each case's free memory.
    for (Count b : one_shot.value()) per_shot += b;
    struct Case {
        long long free_bytes;
        const char* launches;  ///< of a batch of 10, or null when it cannot run
    };
    // Room for 3.5 shots gives pieces of 3, 3, 3 and 1 for the 10 shots. Room for 10 gives one
    // piece. One byte less than a single shot is refused.
    for (const Case& c : {Case{static_cast<long long>(per_shot * 7 / 2),
                               "bp stream=0 grid=1 shots=3\nbp stream=0 grid=1 shots=3\n"
                               "bp stream=0 grid=1 shots=3\nbp stream=0 grid=1 shots=1\n"},
                          Case{static_cast<long long>(per_shot * 10), "bp stream=0 grid=1 shots=10\n"},
                          Case{static_cast<long long>(per_shot - 1), nullptr}}) {
        SCOPED_TRACE(c.free_bytes);
        // Each case starts from a fresh engine with no workspace.
        fake().reset();
        auto fresh = cuda_bp_osd_decoder_new(checks, std::nullopt, 0.05);
        ASSERT_TRUE(fresh.ok()) << fresh.error();
        // The limit is set after construction, so only the decode is limited by it.
        fake().set_reported_free(c.free_bytes);
        const auto allocations = fake().calls("cuMemAlloc_v2");
        Bytes out(10 * 10, 0xEE);
        Status st = cuda_bp_osd_batch_decode(*fresh.value(), rows, 10, out);
        // A shot that cannot fit even alone is refused before any allocation.
        if (c.launches == nullptr) {
            EXPECT_EQ(st.error(), "Insufficient VRAM for CUDA workspace: needed " + std::to_string(per_shot) +
                                      " bytes, available " + std::to_string(per_shot - 1) + " bytes");
            EXPECT_EQ(fake().calls("cuMemAlloc_v2"), allocations);
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.error();
        // Decoding in pieces must give the same corrections as decoding the whole batch.
        EXPECT_EQ(out, whole);
        EXPECT_EQ(fake().launch_log(), c.launches);
        // Cutting the batch into pieces avoids the managed-memory retry altogether.
        EXPECT_EQ(fake().calls("cuMemAllocManaged"), 0u);
        // A workspace that holds more than the free memory would now allow is used as it is.
        fake().set_reported_free(0);
        ASSERT_TRUE(cuda_bp_osd_batch_decode(*fresh.value(), rows, 10, out).ok());
        EXPECT_EQ(out, whole);
    }
}

// ---------------------------------------------------------------------------------------
// The engines held as runtime decoders

TEST_F(FakeDriver, RuntimeDecodersShareTheEngineAndDecodeABatchInOneCall) {
    // Wraps each engine as a StageDecoder and checks that batches still reach the device as one
    // call.
    const CheckList checks = big_code();
    const Bytes rows = sample_rows(checks, 601, 200, 12, 0.02);
    auto built = make_engine(checks);
    ASSERT_TRUE(built);
    // The engine moves into shared ownership so that the handle and the test both hold it.
    std::shared_ptr<CudaUnionFindBatch> engine = std::move(built);
    const StageDecoder stage{CudaBatchDecoderHandle{engine}};
    // Copying the StageDecoder shares the engine; it does not build a second one.
    const StageDecoder copy = stage;  // the same engine
    EXPECT_EQ(stage.n_checks(), 600u);
    EXPECT_EQ(stage.n_qubits(), 601u);
    const auto launches = fake().calls("cuLaunchKernel");
    EXPECT_EQ(copy.decode_batch(rows, 200), host_kernel(engine->fallback, rows, 200));
    // One batch of 200 on two streams is two launches, not one launch per shot.
    EXPECT_EQ(fake().calls("cuLaunchKernel"), launches + 2);  // one batch on two streams, not 200 shots
    const Bytes one(rows.begin(), rows.begin() + 600);
    // A single shot is decoded on the processor.
    EXPECT_EQ(stage.decode(one), uf_batch_decode(engine->fallback, one, 1));  // one shot: the processor
    // A syndrome of the wrong length gives all-zero corrections, one byte per qubit.
    EXPECT_EQ(stage.decode(Bytes(5, 1)), Bytes(601, 0));                      // a wrong length: zeros

    // The BP-OSD engine is checked in the same way, on a smaller code.
    Result<std::unique_ptr<CudaBpOsdBatch>> bp =
        cuda_bp_osd_decoder_new(uf_test::repetition_code(9), std::nullopt, 0.05);
    ASSERT_TRUE(bp.ok());
    // take() moves the engine out of the Result into shared ownership.
    std::shared_ptr<CudaBpOsdBatch> bp_engine = bp.take();
    const StageDecoder bp_stage{CudaBpOsdDecoderHandle{bp_engine}};
    const Bytes bp_rows = sample_rows(uf_test::repetition_code(9), 10, 50, 13);
    Bytes direct(50 * 10);
    cuda_bp_osd_decoder_decode(*bp_engine, bp_rows, 50, direct);
    // The handle's batch decode must match a direct engine call byte for byte.
    EXPECT_EQ(bp_stage.decode_batch(bp_rows, 50), direct);
    Bytes out(10, 0xEE);
    // decode_into fills the caller's buffer with the corrections of one shot.
    bp_stage.decode_into(Bytes(bp_rows.begin(), bp_rows.begin() + 9), out);
    EXPECT_EQ(out, Bytes(direct.begin(), direct.begin() + 10));
}

}  // namespace
}  // namespace tarvex
