#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the formatting check,
# the GoogleTest binary (plain and under AddressSanitizer + UndefinedBehaviorSanitizer), a
# bounded libFuzzer run of the weights-file reader and of the tool server's framing and JSON
# reader (TARVEX_FUZZ_SECONDS each, default 60),
# the C interface checks, and the Python tests against the installed module (with the
# binding layer's probe module from the test build).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
JOBS="${JOBS:-$(nproc)}"

FORMAT="$(command -v clang-format-14 || command -v clang-format)"
mapfile -t SOURCES < <(find src include bench tests -path '*/.venv' -prune -o \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print | sort)
stage "formatting check (.clang-format)" "$FORMAT" --dry-run --Werror "${SOURCES[@]}"

release_build() {
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" >/dev/null
  cmake --build build/release -j "$JOBS"
}
stage "C++ build (Release: core library, module, tests, benchmarks)" release_build
# The GoogleTest binary prints how many tests passed; ctest runs the other test programs.
cxx_tests() {
  build/release/tarvex_tests --gtest_brief=1
  (cd build/release && ctest --output-on-failure -j "$JOBS" -E '^tarvex_tests$')
}
stage "C++ unit tests" cxx_tests

sanitize_build() {
  cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON \
    -DTARVEX_BUILD_PYTHON=OFF -DTARVEX_BUILD_BENCH=OFF >/dev/null
  cmake --build build/sanitize -j "$JOBS" --target tarvex_tests tarvex_gpu_tests
}
stage "C++ build under AddressSanitizer and UndefinedBehaviorSanitizer (a few minutes)" sanitize_build
sanitized_tests() (
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
  build/sanitize/tarvex_tests --gtest_brief=1
  LSAN_OPTIONS="suppressions=$PWD/tests/gpu/lsan.supp" build/sanitize/tests/gpu/tarvex_gpu_tests --gtest_brief=1
)
stage "C++ unit tests under the sanitizers" sanitized_tests

# run_fuzz TARGET CORPUS: a bounded libFuzzer run of one target from its seed corpus.
run_fuzz() {
  local target="$1" seeds="$2"
  mkdir -p "build/fuzz/$target.corpus"
  if ! "build/fuzz/$target" -max_total_time="${TARVEX_FUZZ_SECONDS:-60}" -max_len=4096 -rss_limit_mb=2048 \
      -timeout=10 -artifact_prefix="build/fuzz/$target-" "build/fuzz/$target.corpus" "$seeds" >"build/fuzz/$target.log" 2>&1; then
    tail -n 40 "build/fuzz/$target.log"
    return 1
  fi
  tail -n 1 "build/fuzz/$target.log"
}
fuzz_targets() {
  cmake -S tests/fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/fuzz -j "$JOBS"
  run_fuzz safetensors_fuzz tests/fuzz/safetensors_corpus
  run_fuzz jsonrpc_fuzz tests/fuzz/jsonrpc_corpus
}
stage "fuzzing the weights-file reader and the tool server's framing and JSON reader (libFuzzer, ${TARVEX_FUZZ_SECONDS:-60} s each)" fuzz_targets

stage "building and installing the Python module (pip install .)" "$PY" -m pip install -q --no-build-isolation .
stage "Python tests" env TARVEX_PROBE_DIR="$PWD/build/release/probe" TARVEX_BUILD_DIR="$PWD/build/release" \
  "$PY" -m pytest -q tests
