#!/usr/bin/env bash
# Installs what is missing, builds and installs the module, and runs the main example:
# random errors on a code, decoded in a batch, checked against the syndromes.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
. scripts/setup.sh
"$PY" -m pip install -q --no-build-isolation .
"$PY" examples/decode_demo.py "$@"
