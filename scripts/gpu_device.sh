#!/usr/bin/env bash
# On a machine with an NVIDIA GPU and driver: installs the module, runs the checks that need a
# device (tests/test_cuda_device.py, which fails here instead of skipping when no device is
# found) and the device benchmark (bench/gpu_device_bench.py). Options after -- go to the
# benchmark, e.g. bash scripts/gpu_device.sh -- --sizes 11,25 --batches 1000,100000
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
[ "${1:-}" = "--" ] && shift
stage "building and installing the Python module (pip install .)" "$PY" -m pip install -q --no-build-isolation .
stage "device checks" env TARVEX_REQUIRE_DEVICE=1 "$PY" -m pytest -q tests/test_cuda_device.py
stage "device benchmark" "$PY" bench/gpu_device_bench.py "$@"
