#!/usr/bin/env bash
# Installs what the build needs when it is missing: Debian packages and a project
# virtual environment (.venv) with NumPy, pytest, scikit-build-core and the official MCP Python
# SDK (the independent client of the tool server's end-to-end test).
# Source it (". scripts/setup.sh") to get PY pointing at the venv's interpreter.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# stage "what" command...: says what starts, runs it, and says how long it took.
stage() {
  local what="$1" t0=$SECONDS
  shift
  echo "== $what"
  "$@"
  echo "   $what: done in $((SECONDS - t0)) s"
}

# progress_line LOG: the last progress line of a build log (CMake's "[ 42%] ..." or Ninja's
# "[12/230] ..."), else its last line, cut to 110 characters.
progress_line() {
  local line
  line="$(grep -E '^ *\[ *[0-9]+(%|/[0-9]+)\]' "$1" 2>/dev/null | tail -n 1 || true)"
  [ -n "$line" ] || line="$(tail -n 1 "$1" 2>/dev/null || true)"
  line="${line#"${line%%[![:space:]]*}"}"
  echo "${line:0:110}"
}

# heartbeat EVERY NAME:PID:LOG...: while any of the processes runs, prints every EVERY seconds
# one line per running process with its elapsed time and its log's last progress line.
heartbeat() {
  local every="$1" t0=$SECONDS next item name pid log running
  shift
  next=$((SECONDS + every))
  while :; do
    running=0
    for item in "$@"; do
      pid="${item#*:}" pid="${pid%%:*}"
      kill -0 "$pid" 2>/dev/null && running=1
    done
    [ "$running" = 1 ] || return 0
    if [ "$SECONDS" -ge "$next" ]; then
      for item in "$@"; do
        name="${item%%:*}" pid="${item#*:}" log="${pid#*:}" pid="${pid%%:*}"
        kill -0 "$pid" 2>/dev/null && echo "   ... $name, $((SECONDS - t0)) s: $(progress_line "$log")"
      done
      next=$((SECONDS + every))
    fi
    sleep 1
  done
}

# logged NAME LOG command...: runs the command with its output in LOG, printing a heartbeat line
# every 15 s; shows the log's last 60 lines when the command fails.
logged() {
  local name="$1" log="$2" pid status=0
  shift 2
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 &
  pid=$!
  heartbeat 15 "$name:$pid:$log"
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "   $name failed (exit $status); its whole output is in $log"
  fi
  return "$status"
}

need_pkgs=()
# valgrind, strace and the allocators: the tests of the module under a host's allocator
# (tests/test_host_allocators.py).
for p in build-essential cmake ccache pkg-config python3-pip clang-format-14 clang-14 libclang-rt-14-dev libtbb-dev nlohmann-json3-dev libgtest-dev libicu-dev \
  valgrind strace libjemalloc2 libtcmalloc-minimal4 libmimalloc2.0; do
  dpkg -s "$p" >/dev/null 2>&1 || need_pkgs+=("$p")
done
if [ ${#need_pkgs[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  install_pkgs() {
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
  }
  stage "setup: installing Debian packages ${need_pkgs[*]}" install_pkgs
fi

# The GPU tests compile the kernels with NVRTC, found by the dynamic loader under its soname as
# the library finds it. Machines with the CUDA toolkit have it; elsewhere the runtime comes from
# NVIDIA's package on PyPI (the CUDA 13 series, whose libnvrtc.so.13 the tests expect), registered
# with the loader.
LDCONFIG="$(command -v ldconfig || echo /sbin/ldconfig)"
if ! "$LDCONFIG" -p | grep -E 'libnvrtc\.so\.13 ' >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  install_nvrtc() {
    local dir
    $SUDO python3 -m pip install -q --target /opt/tarvex-nvrtc 'nvidia-cuda-nvrtc==13.*'
    dir="$(dirname "$(find /opt/tarvex-nvrtc -name 'libnvrtc.so.13' | head -n 1)")"
    echo "$dir" | $SUDO tee /etc/ld.so.conf.d/tarvex-nvrtc.conf >/dev/null
    $SUDO "$LDCONFIG"
  }
  stage "setup: installing the NVRTC runtime (nvidia-cuda-nvrtc) for the GPU compile tests" install_nvrtc
fi

find_python313() {
  for c in "${TARVEX_PYTHON:-}" python3.13 /root/.pyenv/versions/3.13.0/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -n "$c" ] || continue
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
      command -v "$c"; return 0
    fi
  done
  for c in /root/.pyenv/versions/3.13*/bin/python3.13; do
    [ -x "$c" ] && { echo "$c"; return 0; }
  done
  return 1
}

VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
  if ! BASE_PY="$(find_python313)"; then
    echo "setup: no Python 3.13 interpreter found (tried python3.13 on PATH and pyenv); install Python 3.13 or set TARVEX_PYTHON" >&2
    exit 1
  fi
  rm -rf "$VENV"
  stage "setup: creating $VENV with $BASE_PY" "$BASE_PY" -m venv "$VENV"
fi
PY="$VENV/bin/python"
MCP_SDK_VERSION="1.27.0"
if ! "$PY" -c 'import numpy, pytest, scikit_build_core' 2>/dev/null; then
  install_py() {
    "$PY" -m pip install -q --upgrade pip
    "$PY" -m pip install -q numpy pytest scikit-build-core
  }
  stage "setup: installing numpy, pytest and scikit-build-core into the venv" install_py
fi
if ! "$PY" -c "import importlib.metadata as m, sys; sys.exit(m.version('mcp') != '$MCP_SDK_VERSION')" 2>/dev/null; then
  stage "setup: installing the MCP Python SDK $MCP_SDK_VERSION into the venv" "$PY" -m pip install -q "mcp==$MCP_SDK_VERSION"
fi
export PY ROOT
