#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the formatting check; the
# GoogleTest binaries (plain and under AddressSanitizer + UndefinedBehaviorSanitizer, each in
# shards side by side), the C interface checks (in the build tree, and the C example, the C++
# programs with operator new and delete of their own or one that fails, the library in a shared
# object and a program beside the installed module, built and run from an installed prefix),
# bounded libFuzzer runs of the weights-file reader and of the tool server's framing and JSON
# reader (TARVEX_FUZZ_SECONDS each, default 60), and the Python tests against the installed module
# (with the binding layer's probe module from the test build), the README's Python blocks among
# them. JOBS sets the parallelism (default: every core). Long steps print their progress: the
# Release build its compiler lines, the other two builds and `pip install .` a line every 15 to
# 30 s.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
JOBS="${JOBS:-$(nproc)}"

# The Release tree and pip's build of the module compile the same units with the same flags:
# with ccache (installed by the set-up) the second build is served from the cache.
# Both name the compiler the same way (CMake's generators would pick c++ and g++), since the
# cache keys on the command line.
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
GCC=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)

FORMAT="$(command -v clang-format-14 || command -v clang-format)"
mapfile -t SOURCES < <(find src include bench tests examples -path '*/.venv' -prune -o \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print | sort)
stage "formatting check (.clang-format)" "$FORMAT" --dry-run --Werror "${SOURCES[@]}"

# gtest_shards NAME BINARY: the binary's tests cut into JOBS shards that run side by side; prints
# the failing shards' output and the number of tests that passed.
gtest_shards() {
  local name="$1" binary="$2" i n passed=0 status=0 pids=()
  for ((i = 0; i < JOBS; i++)); do
    GTEST_TOTAL_SHARDS="$JOBS" GTEST_SHARD_INDEX="$i" "$binary" --gtest_brief=1 >"build/$name-shard$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < JOBS; i++)); do
    if ! wait "${pids[$i]}"; then
      cat "build/$name-shard$i.log"
      status=1
    fi
    n="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "build/$name-shard$i.log" | head -n 1)"
    passed=$((passed + ${n:-0}))
  done
  echo "$name: $passed tests passed in $JOBS shards"
  return "$status"
}

release_build() {
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY" "${GCC[@]}" "${LAUNCHER[@]}" >/dev/null
  cmake --build build/release -j "$JOBS"
}
# -O1 with line tables: the sanitizers' reports keep file and line, and the tree builds in about
# half the time of -O2 with full debug information.
sanitize_build() {
  cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DTARVEX_BUILD_PYTHON=OFF -DTARVEX_BUILD_BENCH=OFF "${LAUNCHER[@]}" >/dev/null
  cmake --build build/sanitize -j "$JOBS" --target tarvex_tests tarvex_gpu_tests
}
fuzz_build() {
  cmake -S tests/fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${LAUNCHER[@]}" >/dev/null
  cmake --build build/fuzz -j "$JOBS"
}
# The three trees build side by side (the last units and links of one build leave cores idle
# that the others fill); the sanitizer and fuzz builds write logs, shown when they fail, and a
# line of progress each every 30 s beside the Release build's compiler lines.
cxx_builds() {
  local status=0 name pid sanitize fuzz beat
  mkdir -p build
  sanitize_build >build/sanitize-build.log 2>&1 &
  sanitize=$!
  fuzz_build >build/fuzz-build.log 2>&1 &
  fuzz=$!
  heartbeat 30 "sanitizer build:$sanitize:build/sanitize-build.log" "fuzz build:$fuzz:build/fuzz-build.log" &
  beat=$!
  release_build || status=$?
  wait "$beat" || true
  for name in sanitize:$sanitize fuzz:$fuzz; do
    pid="${name#*:}" name="${name%%:*}"
    if ! wait "$pid"; then
      cat "build/$name-build.log"
      status=1
    fi
  done
  return "$status"
}
stage "C++ builds (Release: library, module, tests, benchmarks; tests under AddressSanitizer and UndefinedBehaviorSanitizer; libFuzzer targets)" cxx_builds

# The GoogleTest binary's tests in shards; ctest runs the other test programs.
cxx_tests() {
  gtest_shards tarvex_tests build/release/tarvex_tests
  (cd build/release && ctest --output-on-failure -j "$JOBS" -E '^tarvex_tests$')
}
stage "C++ unit tests" cxx_tests

stage "building and installing the Python module (pip install ., a minute or two without a warm ccache)" \
  logged "pip install ." build/pip-install.log "$PY" -m pip install -v --no-build-isolation \
  -C cmake.define.CMAKE_C_COMPILER=gcc -C cmake.define.CMAKE_CXX_COMPILER=g++ \
  ${LAUNCHER:+-C cmake.define.CMAKE_C_COMPILER_LAUNCHER=ccache -C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache} .

# The C interface as a C program uses it: installed from the Release tree into a prefix, then the
# example built from that prefix alone, with the README's own block (its pkg-config line, from a
# folder beside the repository root's examples/) and through the CMake package, and run. Neither
# the installed library nor the program may need anything of Python. Then C++ programs with
# operator new and delete of their own (none, the classic pair, the C++14 set without the aligned
# forms, tests/c_api/host_allocator.cc), through pkg-config and, with the other programs of
# tests/c_api and the whole library in a shared object, through the CMake package: each links,
# decodes and keeps its own allocator and new-handler; one whose operator new fails at each of its
# allocations in turn, and one that runs out of memory for real before a thread's first call, get a
# status or NULL from every call; and one that exports its own copy of
# the C functions and embeds the interpreter of $PY calls the module installed above through
# ctypes (hence this stage after `pip install .`): the module's functions run its own code.
c_interface_installed() {
  local home="$PWD/build/c-home" prefix="$PWD/build/c-home/.local" archive operators readme_block
  rm -rf "$home" build/c-example build/c-api-installed
  mkdir -p "$home/root"
  cmake --install build/release --prefix "$prefix" >/dev/null
  archive="$(find "$prefix" -name libtarvex_decoder_v3.a)"
  if nm "$archive" 2>/dev/null | grep -E ' U _?Py' | head -n 5 | grep .; then
    echo "the installed library needs the Python symbols above"
    return 1
  fi
  # The README's block that builds and runs the example, run as written with $HOME/.local as the
  # prefix (the README's install block installs there).
  readme_block="$(awk '/^```sh$/ { block = ""; inside = 1; next } /^```$/ { if (inside && block ~ /examples\/c\/decode_demo\.c/) { printf "%s", block; exit } inside = 0; next } inside { block = block $0 "\n" }' README.md)"
  if [ -z "$readme_block" ]; then
    echo "README.md has no sh block that builds examples/c/decode_demo.c"
    return 1
  fi
  ln -s "$PWD/examples" "$home/root/examples"
  (cd "$home/root" && HOME="$home" PKG_CONFIG_PATH= sh -ec "$readme_block") | tee build/c-example.out
  if { readelf -d "$home/root/decode_demo"; ldd "$home/root/decode_demo"; } | grep -i python; then
    echo "the C example needs Python at run time"
    return 1
  fi
  cmake -S examples/c -B build/c-example -DCMAKE_PREFIX_PATH="$prefix" "${GCC[@]}" >/dev/null
  cmake --build build/c-example >/dev/null
  build/c-example/decode_demo | cmp - build/c-example.out
  for operators in 0 1 2; do
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" sh -ec 'c++ -std=c++20 -DHOST_OPERATORS="$1" tests/c_api/host_allocator.cc \
      $(pkg-config --cflags --libs tarvex_decoder_v3) -o "$2"' sh "$operators" "$home/host_allocator_$operators"
    "$home/host_allocator_$operators"
  done
  cmake -S tests/c_api -B build/c-api-installed -DCMAKE_PREFIX_PATH="$prefix" -DPython_EXECUTABLE="$PY" \
    "${GCC[@]}" >/dev/null
  cmake --build build/c-api-installed -j "$JOBS" >/dev/null
  ctest --test-dir build/c-api-installed --output-on-failure
}
stage "C interface from an installed prefix (cmake --install, pkg-config, the CMake package)" c_interface_installed

export TARVEX_PROBE_DIR="$PWD/build/release/probe" TARVEX_BUILD_DIR="$PWD/build/release"

# Four runs of fixed length go on in the background beside the tests below: the tool server's
# tests (a minute, most of it the fixed logical-error-rate benchmark, run through the server and
# through the class), the README's Python blocks (the same benchmark's minute) and the two fuzz
# runs.
"$PY" -m pytest -q -p no:cacheprovider tests/test_mcp_server.py >build/pytest-server.log 2>&1 &
SERVER_TESTS=$!
"$PY" -m pytest -q -p no:cacheprovider tests/test_readme.py >build/pytest-readme.log 2>&1 &
README_TESTS=$!
# run_fuzz TARGET CORPUS: a bounded libFuzzer run of one target from its seed corpus.
run_fuzz() {
  local target="$1" seeds="$2"
  mkdir -p "build/fuzz/$target.corpus"
  "build/fuzz/$target" -max_total_time="${TARVEX_FUZZ_SECONDS:-60}" -max_len=4096 -rss_limit_mb=2048 \
    -timeout=10 -artifact_prefix="build/fuzz/$target-" "build/fuzz/$target.corpus" "$seeds" >"build/fuzz/$target.log" 2>&1
}
run_fuzz safetensors_fuzz tests/fuzz/safetensors_corpus &
FUZZ_WEIGHTS=$!
run_fuzz jsonrpc_fuzz tests/fuzz/jsonrpc_corpus &
FUZZ_JSON=$!
trap 'kill "$SERVER_TESTS" "$README_TESTS" "$FUZZ_WEIGHTS" "$FUZZ_JSON" 2>/dev/null || true' EXIT  # a failed stage ends them too

sanitized_tests() (
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
  gtest_shards tarvex_tests-sanitized build/sanitize/tarvex_tests
  LSAN_OPTIONS="suppressions=$PWD/tests/gpu/lsan.supp" gtest_shards tarvex_gpu_tests-sanitized \
    build/sanitize/tests/gpu/tarvex_gpu_tests
)
stage "C++ unit tests under the sanitizers" sanitized_tests

python_tests() {
  local status=0 run pid log
  "$PY" -m pytest -q tests --ignore=tests/test_mcp_server.py --ignore=tests/test_readme.py || status=$?
  for run in "tool server tests:$SERVER_TESTS:build/pytest-server.log" "README blocks:$README_TESTS:build/pytest-readme.log"; do
    pid="${run#*:}" log="${pid#*:}" pid="${pid%%:*}"
    if ! wait "$pid"; then
      cat "$log"
      status=1
    fi
    echo "${run%%:*}: $(tail -n 1 "$log")"
  done
  return "$status"
}
stage "Python tests" python_tests

fuzz_results() {
  local status=0 target pid
  for target in safetensors_fuzz:$FUZZ_WEIGHTS jsonrpc_fuzz:$FUZZ_JSON; do
    pid="${target#*:}" target="${target%%:*}"
    if wait "$pid"; then
      echo "$target: $(tail -n 1 "build/fuzz/$target.log")"
    else
      tail -n 40 "build/fuzz/$target.log"
      status=1
    fi
  done
  return "$status"
}
stage "fuzzing results (libFuzzer, ${TARVEX_FUZZ_SECONDS:-60} s each)" fuzz_results
