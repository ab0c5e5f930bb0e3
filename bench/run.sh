#!/usr/bin/env bash
# Sets up the benchmark environment and runs the benchmarks:
#   uf          the C++ program uf_bench (single-shot, C hot path, batch, allocation check)
#   blossom     the C++ program blossom_bench (blossom decode, single shots and batches)
#   profile     the C++ program matching_profile (stages of the two matching decodes beside their floors, one thread)
#   python      bench_python.py (Python throughput and thread scaling)
#   multiround_py  bench_multiround.py (Python update latency of the streaming and sliding-window decoders)
#   pymatching  compare_pymatching.py (against PyMatching, which lives only in bench/.venv; its default sections
#               uf,matching; the others by hand: --sections matching-large,matching-weights,matching-grouped,
#               matching-parts,matching-call-weights,matching-scaled)
#   multiround_peer  compare_multiround.py (multi-round decoding against PyMatching's 3-D matching on the same shots,
#               each correction's lightest explanation against its optimum; about 30 min)
#   history     history_cost.py (a whole history's decode as the history grows: time and peak memory beside
#               PyMatching's; the history decoded in segments)
#   circuit     compare_circuit.py (circuit-level noise from stim against PyMatching; both live only in bench/.venv)
#   bp_osd      the C++ program bp_osd_bench (BP-OSD decode, batches, the OSD stage's two sweep forms)
#   gnn         the C++ program gnn_bench (graph-network forward pass and training)
#   multiround  the C++ program multiround_bench (space-time decodes, window updates, logical error rates)
#   ldpc        compare_ldpc.py (BPOSDDecoder against the ldpc package, which lives only in bench/.venv)
#   composite   the C++ program composite_bench (AutoDecoder overhead, LookupTableDecoder latency)
#   cascade     compare_cascade.py (HybridCascadeDecoder against BlossomDecoder and PyMatching)
#   mcp_server  the C++ program mcp_server_bench (tool server round trips, BenchmarkSuite overhead)
#   mcp_direct  bench_mcp_direct.py (the same decode called directly from Python)
#   mcp_overload  mcp_overload.py (the tool server under a load of large decodes: answers, peak memory, exit)
#   costs       the C++ program family_costs (the tool server's cost estimates against measured memory and time)
#   c_host      c_host_allocator.py (C++ programs with operator new and delete of their own linking the installed C
#               library, through pkg-config and the CMake package; the library in a shared object)
#   gpu         the C++ program gpu_bench (GPU decoders' host-side costs, with the test tree's fake driver)
# With no argument all of them run, in that order. Results are printed and kept as Markdown in
# $TARVEX_BENCH_DIR/results (default /tmp/tarvex-bench/results); builds go to $TARVEX_BENCH_DIR.
#
#   bash bench/run.sh [uf] [blossom] [profile] [bp_osd] [gnn] [multiround] [composite] [python] [multiround_py] [pymatching] [multiround_peer] [history] [circuit] [ldpc] [cascade] [gpu] [mcp_server] [mcp_direct] [mcp_overload] [costs] [c_host]
set -euo pipefail
BENCH="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$BENCH/.." && pwd)"
WORK="${TARVEX_BENCH_DIR:-/tmp/tarvex-bench}"
RESULTS="$WORK/results"
JOBS="$(nproc)"
what=("$@")
[ ${#what[@]} -gt 0 ] || what=(uf blossom profile bp_osd gnn multiround composite python multiround_py pymatching multiround_peer history circuit ldpc cascade gpu mcp_server mcp_direct mcp_overload costs c_host)

# Debian packages the build needs.
need_pkgs=()
for p in build-essential cmake libtbb-dev nlohmann-json3-dev libicu-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need_pkgs+=("$p")
done
if [ ${#need_pkgs[@]} -gt 0 ]; then
  echo "run.sh: installing ${need_pkgs[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
fi

# The benchmark's own virtual environment: the library's build needs plus scipy, pymatching, ldpc and stim.
VENV="$BENCH/.venv"
PY="$VENV/bin/python"
if [ ! -x "$PY" ] || ! "$PY" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
  BASE_PY=""
  for c in "${TARVEX_PYTHON:-}" /root/.pyenv/versions/3.13.0/bin/python3.13 python3.13; do
    [ -n "$c" ] && command -v "$c" >/dev/null 2>&1 && { BASE_PY="$(command -v "$c")"; break; }
  done
  [ -n "$BASE_PY" ] || { echo "run.sh: no Python 3.13 found (set TARVEX_PYTHON)" >&2; exit 1; }
  echo "run.sh: creating $VENV with $BASE_PY"
  rm -rf "$VENV"
  "$BASE_PY" -m venv "$VENV"
fi
if ! "$PY" -c 'import numpy, scipy, pymatching, ldpc, stim, scikit_build_core' 2>/dev/null; then
  echo "run.sh: installing numpy, scipy, pymatching, ldpc, stim and scikit-build-core into $VENV"
  "$PY" -m pip install -q --upgrade pip
  "$PY" -m pip install -q numpy scipy pymatching ldpc stim scikit-build-core
fi

mkdir -p "$RESULTS"
for w in "${what[@]}"; do
  case "$w" in
    uf | blossom | profile | bp_osd | gnn | multiround | composite | mcp_server | costs)
      program="${w}_bench"
      [ "$w" = profile ] && program=matching_profile
      [ "$w" = costs ] && program=family_costs
      echo "== building $program (Release) in $WORK/build"
      cmake -S "$ROOT" -B "$WORK/build" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_PYTHON=OFF \
        -DTARVEX_BUILD_TESTS=OFF -DTARVEX_BUILD_BENCH=ON >/dev/null
      cmake --build "$WORK/build" -j "$JOBS" --target "$program" >/dev/null
      echo "== $program"
      if [ "$w" = profile ]; then
        TARVEX_NUM_THREADS=1 "$WORK/build/bench/$program" --rates 0.01,0.03 | tee "$RESULTS/$program.md"
      else
        "$WORK/build/bench/$program" --markdown | tee "$RESULTS/$program.md"
      fi
      ;;
    gpu)
      echo "== building gpu_bench and the fake driver (Release) in $WORK/build-gpu"
      cmake -S "$ROOT" -B "$WORK/build-gpu" -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_PYTHON=OFF \
        -DTARVEX_BUILD_TESTS=ON -DTARVEX_BUILD_BENCH=ON >/dev/null
      cmake --build "$WORK/build-gpu" -j "$JOBS" --target gpu_bench tarvex_fake_cuda >/dev/null
      echo "== gpu_bench"
      "$WORK/build-gpu/bench/gpu_bench" --fake-driver "$WORK/build-gpu/fake_cuda/libcuda.so.1" --markdown |
        tee "$RESULTS/gpu_bench.md"
      ;;
    python | multiround_py | pymatching | multiround_peer | history | circuit | ldpc | cascade | mcp_direct | mcp_overload)
      if [ -z "${module_installed:-}" ]; then
        echo "== installing tarvex_decoder_v3 into $VENV"
        "$PY" -m pip install -q --no-deps --no-build-isolation -C build-dir="$WORK/skbuild" "$ROOT"
        module_installed=1
      fi
      if [ "$w" = python ]; then
        echo "== bench_python.py"
        (cd "$BENCH" && "$PY" bench_python.py | tee "$RESULTS/bench_python.md")
      elif [ "$w" = multiround_py ]; then
        echo "== bench_multiround.py"
        (cd "$BENCH" && "$PY" bench_multiround.py | tee "$RESULTS/bench_multiround.md")
      elif [ "$w" = mcp_direct ]; then
        echo "== bench_mcp_direct.py"
        (cd "$BENCH" && "$PY" bench_mcp_direct.py | tee "$RESULTS/bench_mcp_direct.md")
      elif [ "$w" = mcp_overload ]; then
        echo "== mcp_overload.py"
        (cd "$BENCH" && "$PY" mcp_overload.py | tee "$RESULTS/mcp_overload.md")
      elif [ "$w" = cascade ]; then
        echo "== compare_cascade.py"
        (cd "$BENCH" && "$PY" compare_cascade.py | tee "$RESULTS/compare_cascade.md")
      elif [ "$w" = ldpc ]; then
        echo "== compare_ldpc.py"
        (cd "$BENCH" && "$PY" compare_ldpc.py | tee "$RESULTS/compare_ldpc.md")
      elif [ "$w" = history ]; then
        echo "== history_cost.py"
        (cd "$BENCH" && "$PY" history_cost.py | tee "$RESULTS/history_cost.md")
      elif [ "$w" = multiround_peer ]; then
        echo "== compare_multiround.py"
        (cd "$BENCH" && "$PY" compare_multiround.py | tee "$RESULTS/compare_multiround.md")
      elif [ "$w" = circuit ]; then
        echo "== compare_circuit.py"
        (cd "$BENCH" && "$PY" compare_circuit.py | tee "$RESULTS/compare_circuit.md")
      else
        echo "== compare_pymatching.py"
        (cd "$BENCH" && "$PY" compare_pymatching.py | tee "$RESULTS/compare_pymatching.md")
      fi
      ;;
    c_host)
      echo "== c_host_allocator.py"
      (cd "$BENCH" && "$PY" c_host_allocator.py --work "$WORK/c-host-allocator" --jobs "$JOBS" |
        tee "$RESULTS/c_host_allocator.md")
      ;;
    *)
      echo "run.sh: unknown benchmark '$w' (uf, blossom, profile, bp_osd, gnn, multiround, composite, python, multiround_py, pymatching, multiround_peer, history, circuit, ldpc, cascade, gpu, mcp_server, mcp_direct, mcp_overload, costs, c_host)" >&2
      exit 2
      ;;
  esac
done
echo "results in $RESULTS"
