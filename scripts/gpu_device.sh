#!/usr/bin/env bash
# The checklist of a run on a machine with an NVIDIA GPU and driver, step by step:
#  1. What the machine has: each device's name, compute capability and free memory, the driver's
#     version and the CUDA version it supports (nvidia-smi), and the NVRTC libraries the loader
#     finds. The decoders need a driver at least as new as the NVRTC they compile with (a driver
#     for CUDA 13.0 or newer for libnvrtc.so.13) and a GPU whose architecture that NVRTC compiles
#     for (7.5 and newer for NVRTC 13; an older GPU needs libnvrtc.so.12 or libnvrtc.so.11.2
#     installed as well, which the library tries next).
#  2. The module built and installed, and one decoder of each GPU class built on the device
#     (its construction message says what is missing when one is refused).
#  3. The device checks under compute-sanitizer: memcheck (no out-of-bounds or misaligned device
#     access, no leak), then initcheck (no read of device memory nothing wrote).
#  4. The device checks themselves (tests/test_cuda_device.py, compared with the processor
#     decoders; it fails here instead of skipping when no device is found).
#  5. The timeline of one two-stream batch under Nsight Systems, if nsys is installed: the copies
#     and kernels of the two halves, which should overlap (their copies are staged through
#     page-locked memory).
#  6. The device benchmark (bench/gpu_device_bench.py). Options after -- go to it, e.g.
#     bash scripts/gpu_device.sh -- --sizes 11,25 --batches 1000,100000
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
[ "${1:-}" = "--" ] && shift
export PATH="$PATH:/usr/local/cuda/bin"

machine() {
  if ! command -v nvidia-smi >/dev/null 2>&1; then
    echo "   nvidia-smi is not installed: this machine has no NVIDIA driver"
    return 1
  fi
  nvidia-smi --query-gpu=index,name,compute_cap,memory.free,memory.total,driver_version --format=csv
  nvidia-smi | grep -o 'CUDA Version: [0-9.]*' || true
  echo "NVRTC libraries the loader finds:"
  ldconfig -p | grep -E 'libnvrtc\.so\.(13|12|11\.2) ' || echo "   none"
}
stage "1. driver, CUDA version, compute capability, NVRTC" machine

stage "2. building and installing the Python module (pip install .)" \
  logged "pip install ." build/pip-install.log "$PY" -m pip install -v --no-build-isolation .
constructors() {
  "$PY" - <<'EOF'
import tarvex_decoder_v3 as tv
print("cuda_is_available():", tv.cuda_is_available())
d = tv.CUDABatchDecoder([[0, 1], [1, 2]])
print("CUDABatchDecoder on", d.device_name, "compute capability", d.compute_capability)
tv.CUDABpOsdDecoder([[0, 1], [1, 2]], None, 0.05)
print("CUDABpOsdDecoder built")
EOF
}
stage "2. one decoder of each GPU class" constructors

SANITIZE=(compute-sanitizer --error-exitcode 1 --target-processes all)
stage "3. device checks under compute-sanitizer (memcheck)" \
  env TARVEX_REQUIRE_DEVICE=1 "${SANITIZE[@]}" --tool memcheck --leak-check full "$PY" -m pytest -q -x tests/test_cuda_device.py
stage "3. device checks under compute-sanitizer (initcheck)" \
  env TARVEX_REQUIRE_DEVICE=1 "${SANITIZE[@]}" --tool initcheck "$PY" -m pytest -q -x tests/test_cuda_device.py

stage "4. device checks" env TARVEX_REQUIRE_DEVICE=1 "$PY" -m pytest -q tests/test_cuda_device.py

timeline() {
  if ! command -v nsys >/dev/null 2>&1; then
    echo "   nsys (Nsight Systems) is not installed: no timeline"
    return 0
  fi
  nsys profile --trace=cuda --force-overwrite true --output build/gpu-two-stream "$PY" - <<'EOF'
import sys
import numpy as np
import tarvex_decoder_v3 as tv
sys.path.insert(0, "tests")
from decoder_registry import toric_checks
checks, n = toric_checks(25)
d = tv.CUDABatchDecoder(checks, n)
rng = np.random.default_rng(1)
errors = (rng.random((100_000, n)) < 0.03).astype(np.uint8)
s = np.stack([np.bitwise_xor.reduce(errors[:, c], axis=1) for c in checks], axis=1)
for _ in range(3):  # the first grows the workspace and the staging memory
    d.batch_decode(s)
assert d.total_failures == 0, "the device failed: the timeline shows the processor fallback"
EOF
  # Start, duration, stream and name of every copy and kernel: the two streams' entries of one
  # batch should run side by side.
  nsys stats --report cuda_gpu_trace --format table build/gpu-two-stream.nsys-rep | tail -n 14
}
stage "5. timeline of a two-stream batch (Nsight Systems)" timeline

stage "6. device benchmark" "$PY" bench/gpu_device_bench.py "$@"
