/*
 * Table-driven tests of the health rules: the size thresholds of the union-find chooser, message
 * classification, one history of failures, probes and recoveries replayed through both choosers,
 * and reset. Each test or replay starts from a fresh DeviceHealth, so no counter carries over
 * between them.
 */
#include "gpu/gpu_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

TEST(GpuHealth, UnionFindPathBySize) {
    struct Case {
        Count batch, n_edges, n_qubits;
        DevicePath path;
    };
    // Cases sit on each side of the thresholds; the last uses the largest Count for both batch and
    // qubits, which the rounded-up division handles without forming the product.
    for (const Case& c : std::vector<Case>{
             {7, 100000, 100000, DevicePath::kProcessor},  // below 8 shots: never the device
             {8, 499, 24999, DevicePath::kProcessor},      // 8 × 24,999 = 199,992
             {8, 499, 25000, DevicePath::kDevice},         // 8 × 25,000 = 200,000
             {8, 500, 1, DevicePath::kDevice},             // 500 edges
             {200000, 10, 0, DevicePath::kDevice},         // n_qubits 0 counts as 1
             {199999, 10, 0, DevicePath::kProcessor},
             {~Count{0}, 1, ~Count{0}, DevicePath::kDevice},  // no overflow in the product
         }) {
        DeviceHealth h;
        EXPECT_EQ(choose_union_find_path(h, c.batch, c.n_edges, c.n_qubits), c.path)
            << c.batch << " " << c.n_edges << " " << c.n_qubits;
        // A healthy chooser never counts a degraded call.
        EXPECT_EQ(h.degraded_calls.load(), 0u);
    }
}

TEST(GpuHealth, Classification) {
    EXPECT_EQ(classify_failure("cuMemAlloc(syndromes) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"),
              FailureKind::kOutOfMemory);
    // Matched by the lowercase text alone, with no CUDA_ERROR name present.
    EXPECT_EQ(classify_failure("x failed: CUresult(2) (out of memory)"), FailureKind::kOutOfMemory);
    EXPECT_EQ(classify_failure("x failed: CUDA_ERROR_DEVICE_UNAVAILABLE (busy)"), FailureKind::kDeviceUnavailable);
    EXPECT_EQ(classify_failure("CUDA device unavailable"), FailureKind::kDeviceUnavailable);
    EXPECT_EQ(classify_failure("cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"),
              FailureKind::kOther);
}

/// One step of a health history: a call, and what the device did when it was used.
struct Step {
    enum Outcome { kSucceeds, kFails, kUnavailable } outcome;
    DevicePath expected_path;
    Count consecutive, total, recoveries;
    bool degraded;
};

// Replays steps in order: choose a path, check it, report the outcome only when the device was
// used, then check all four counters. Batch 1000 with 1000 edges passes the size rule, so both
// choosers give the same paths for one table.
void run(const std::vector<Step>& steps, bool bp_osd) {
    DeviceHealth h;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("call " + std::to_string(i + 1));
        const DevicePath path = bp_osd ? choose_bp_osd_path(h) : choose_union_find_path(h, 1000, 1000, 10);
        EXPECT_EQ(path, s.expected_path);
        // On processor steps the outcome is ignored, so the counters must stay as the step before
        // left them.
        if (path != DevicePath::kProcessor) {
            if (s.outcome == Step::kSucceeds) {
                record_device_success(h, path);
            } else {
                record_device_failure(
                    h, path, s.outcome == Step::kUnavailable ? FailureKind::kDeviceUnavailable : FailureKind::kOther);
            }
        }
        EXPECT_EQ(h.consecutive_failures.load(), s.consecutive);
        EXPECT_EQ(h.total_failures.load(), s.total);
        EXPECT_EQ(h.gpu_recoveries.load(), s.recoveries);
        EXPECT_EQ(h.is_degraded.load(), s.degraded);
    }
}

TEST(GpuHealth, ThreeFailuresDegradeAndEveryTenthCallProbes) {
    using S = Step;
    const auto D = DevicePath::kDevice, P = DevicePath::kProcessor, R = DevicePath::kProbe;
    std::vector<Step> steps = {
        {S::kFails, D, 1, 1, 0, false}, {S::kSucceeds, D, 0, 1, 0, false},  // a success clears the run
        {S::kFails, D, 1, 2, 0, false}, {S::kFails, D, 2, 3, 0, false},
        {S::kFails, D, 3, 4, 0, true},  // the third in a row degrades
    };
    // While degraded, consecutive failures stay at 3, since nothing clears them until a probe
    // succeeds.
    for (int i = 0; i < 9; ++i) steps.push_back({S::kSucceeds, P, 3, 4, 0, true});  // calls 1 to 9
    steps.push_back({S::kFails, R, 3, 5, 0, true});  // call 10 probes: counted in total only
    for (int i = 0; i < 9; ++i) steps.push_back({S::kSucceeds, P, 3, 5, 0, true});
    steps.push_back({S::kSucceeds, R, 0, 5, 1, false});                             // call 20 probes and recovers
    // The successful probe zeroed degraded_calls, so this new degraded period again probes on its
    // tenth call.
    steps.push_back({S::kUnavailable, D, 3, 6, 1, true});                           // unavailable: degraded at once
    for (int i = 0; i < 9; ++i) steps.push_back({S::kSucceeds, P, 3, 6, 1, true});  // counted from 0 again
    steps.push_back({S::kSucceeds, R, 0, 6, 2, false});
    run(steps, false);
    run(steps, true);
}

TEST(GpuHealth, ResetKeepsTheRecoveries) {
    DeviceHealth h;
    h.gpu_recoveries = 4;
    for (int i = 0; i < 3; ++i) record_device_failure(h, DevicePath::kDevice, FailureKind::kOther);
    // This call counts one degraded call, so degraded_calls is 1 before the reset and the sum
    // check below has something to clear.
    choose_union_find_path(h, 10, 10, 10);
    ASSERT_TRUE(h.is_degraded.load());
    reset_health(h);
    EXPECT_FALSE(h.is_degraded.load());
    EXPECT_EQ(h.consecutive_failures.load() + h.total_failures.load() + h.degraded_calls.load(), 0u);
    EXPECT_EQ(h.gpu_recoveries.load(), 4u);
    EXPECT_EQ(choose_union_find_path(h, 1000, 1000, 10), DevicePath::kDevice);
}

TEST(GpuHealth, BpOsdUsesTheDeviceForAnyBatch) {
    DeviceHealth h;
    // A fresh health record takes the device with no batch size given.
    EXPECT_EQ(choose_bp_osd_path(h), DevicePath::kDevice);
}

}  // namespace
}  // namespace tarvex
