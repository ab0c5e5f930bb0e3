/*
 * Chooses per call whether a decode runs on the device, on the processor, or as a probe of a
 * set-aside device, and updates a shared DeviceHealth's atomic counters after each device outcome.
 * Callers pick a path first, then report its outcome with that same path, since a probe's success
 * is what ends a degraded period.
 */
#include "gpu/gpu_health.h"

#include <algorithm>

namespace tarvex {

namespace {
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

/// Counts one more degraded call: every tenth probes.
DevicePath degraded_path(DeviceHealth& h) {
    // fetch_add returns the old value, so calls is this call's position in the degraded period:
    // calls 10, 20, 30 probe.
    const Count calls = h.degraded_calls.fetch_add(1) + 1;
    return calls % kProbeInterval == 0 ? DevicePath::kProbe : DevicePath::kProcessor;
}
}  // namespace

FailureKind classify_failure(std::string_view message) {
    if (contains(message, "CUDA_ERROR_OUT_OF_MEMORY") || contains(message, "out of memory")) {
        return FailureKind::kOutOfMemory;
    }
    if (contains(message, "CUDA_ERROR_DEVICE_UNAVAILABLE") || contains(message, "device unavailable")) {
        return FailureKind::kDeviceUnavailable;
    }
    return FailureKind::kOther;
}

DevicePath choose_union_find_path(DeviceHealth& h, Count batch, Count n_edges, Count n_qubits) {
    if (h.is_degraded.load()) return degraded_path(h);
    if (batch < kMinDeviceBatch) return DevicePath::kProcessor;
    const Count width = std::max<Count>(n_qubits, 1);
    // Rounded-up division tests batch × width ≥ 200,000 without forming the product: width 24,999
    // needs 9 shots, width 25,000 needs 8.
    const bool large = n_edges >= kDeviceEdges || batch >= (kDeviceCorrectionBytes + width - 1) / width;
    return large ? DevicePath::kDevice : DevicePath::kProcessor;
}

DevicePath choose_bp_osd_path(DeviceHealth& h) {
    if (h.is_degraded.load()) return degraded_path(h);
    return DevicePath::kDevice;
}

void record_device_success(DeviceHealth& h, DevicePath path) {
    if (path == DevicePath::kProbe) {
        h.is_degraded.store(false);
        h.consecutive_failures.store(0);
        h.degraded_calls.store(0);
        h.gpu_recoveries.fetch_add(1);
    } else {
        h.consecutive_failures.store(0);
    }
}

void record_device_failure(DeviceHealth& h, DevicePath path, FailureKind kind) {
    h.total_failures.fetch_add(1);
    // A failed probe leaves the device degraded and the call count running, so the next probe
    // comes ten calls later.
    if (path == DevicePath::kProbe) return;
    if (kind == FailureKind::kDeviceUnavailable) {
        h.is_degraded.store(true);
        h.consecutive_failures.store(kFailuresToDegrade);
        return;
    }
    if (h.consecutive_failures.fetch_add(1) + 1 >= kFailuresToDegrade) h.is_degraded.store(true);
}

void reset_health(DeviceHealth& h) {
    h.consecutive_failures.store(0);
    h.total_failures.store(0);
    h.degraded_calls.store(0);
    h.is_degraded.store(false);
}

}  // namespace tarvex
