#!/usr/bin/env bash
# Installs what is missing, builds and installs the module, and runs the main example:
# random errors on a code, decoded in a batch, checked against the syndromes.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
stage "building and installing the module (pip install ., about a minute on a fresh checkout)" \
  "$PY" -m pip install -q --no-build-isolation .
stage "running examples/decode_demo.py" "$PY" examples/decode_demo.py "$@"
