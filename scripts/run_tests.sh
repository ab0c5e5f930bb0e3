#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the formatting check,
# the GoogleTest binary (plain and under AddressSanitizer + UndefinedBehaviorSanitizer),
# the C interface checks, and the Python tests against the installed module (with the
# binding layer's probe module from the test build).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
JOBS="$(nproc)"

echo "== Formatting (.clang-format)"
FORMAT="$(command -v clang-format-14 || command -v clang-format)"
mapfile -t SOURCES < <(find src include bench tests -path '*/.venv' -prune -o \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print | sort)
"$FORMAT" --dry-run --Werror "${SOURCES[@]}"

echo "== C++ build (Release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/release -j "$JOBS"
echo "== C++ unit tests"
(cd build/release && ctest --output-on-failure -j "$JOBS")

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON \
  -DTARVEX_BUILD_PYTHON=OFF -DTARVEX_BUILD_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$JOBS" --target tarvex_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build/sanitize/tarvex_tests --gtest_brief=1

echo "== Python module"
"$PY" -m pip install -q --no-build-isolation .
echo "== Python tests"
TARVEX_PROBE_DIR="$PWD/build/release/probe" "$PY" -m pytest -q tests
