#!/usr/bin/env bash
# Installs what is missing, builds and installs the module, and runs the main example:
# random errors on a code, decoded in a batch, checked against the syndromes.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
stage "building and installing the module (pip install ., a minute or two on a fresh checkout)" \
  logged "pip install ." build/pip-install.log "$PY" -m pip install -v --no-build-isolation .
stage "running examples/decode_demo.py" "$PY" examples/decode_demo.py "$@"
