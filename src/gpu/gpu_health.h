// The health of a GPU decoder's device, kept call by call: which path a batch takes (device,
// processor, or a probe of the device while it is set aside), and what a device success or
// failure does to the failure counters. Pure: no driver call, only atomics, so both GPU classes
// share it and tests drive it through tables of cases.
//
// States: healthy, and degraded (the device is used only by a probe on every tenth call).
// Healthy → degraded when consecutive failures reach 3, or at once on a device-unavailable
// failure; degraded → healthy on a successful probe or by reset.
#pragma once

#include <atomic>
#include <string_view>

#include "core/types.h"

namespace tarvex {

/// Consecutive device failures that set the device aside.
inline constexpr Count kFailuresToDegrade = 3;
/// While degraded, every this-many-th call probes the device.
inline constexpr Count kProbeInterval = 10;
/// The union-find class uses the device for batches of at least this many shots...
inline constexpr Count kMinDeviceBatch = 8;
/// ...when the code has at least this many edges, or the batch this many correction bytes.
inline constexpr Count kDeviceEdges = 500;
inline constexpr Count kDeviceCorrectionBytes = 200000;

struct DeviceHealth {
    /// Device failures since the last device success.
    std::atomic<Count> consecutive_failures{0};
    /// Device failures since construction or the last reset.
    std::atomic<Count> total_failures{0};
    /// Successful probes that ended a degraded period; reset keeps it.
    std::atomic<Count> gpu_recoveries{0};
    /// Calls made while degraded, counted from the start of each degraded period.
    std::atomic<Count> degraded_calls{0};
    std::atomic<bool> is_degraded{false};
};

enum class DevicePath : std::uint8_t {
    kProcessor,  ///< decode on the processor, the device untouched
    kDevice,     ///< decode on the device (healthy)
    kProbe,      ///< degraded: try the device once
};

/// How a failed device decode of the union-find class is counted, from its message.
enum class FailureKind : std::uint8_t {
    kOutOfMemory,        ///< "CUDA_ERROR_OUT_OF_MEMORY" or "out of memory": release the workspace, count
    kDeviceUnavailable,  ///< "CUDA_ERROR_DEVICE_UNAVAILABLE" or "device unavailable": degrade at once
    kOther,              ///< any other text: count
};
FailureKind classify_failure(std::string_view message);

/// The union-find class's path for a non-empty batch: degraded calls count, and every tenth
/// probes whatever its size; otherwise a batch below 8 shots, or one with fewer than 500 edges
/// and fewer than 200,000 correction bytes (batch × max(n_qubits, 1)), stays on the processor.
DevicePath choose_union_find_path(DeviceHealth& h, Count batch, Count n_edges, Count n_qubits);
/// The BP-OSD class's path: the device whenever healthy; degraded as above.
DevicePath choose_bp_osd_path(DeviceHealth& h);

/// A device decode on `path` succeeded: a probe ends the degraded period (one more recovery,
/// consecutive failures and degraded calls back to 0); a healthy decode clears the consecutive
/// failures.
void record_device_success(DeviceHealth& h, DevicePath path);
/// A device decode on `path` failed: a probe counts one more failure in total and nothing else;
/// a healthy decode is counted by kind (a device-unavailable failure sets consecutive failures
/// to 3 and degrades; the others add one to both counters and degrade at 3 in a row).
void record_device_failure(DeviceHealth& h, DevicePath path, FailureKind kind);

/// Clears both failure counters, the degraded calls and the degraded flag; keeps the recoveries.
void reset_health(DeviceHealth& h);

}  // namespace tarvex
