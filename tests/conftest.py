import subprocess
import sys

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


def parity(checks, correction):
    """Check parities of a correction, one byte per check."""
    return np.array([int(sum(int(correction[q]) for q in c) % 2) for c in checks], dtype=np.uint8)


def run_python(code, env=None):
    """Runs `code` in a fresh interpreter with the environment `env` (None: this process's),
    expects it to succeed and returns the completed process."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    return out


def run_fresh(code):
    """Runs `code` in a fresh interpreter (process-wide state starts empty) and expects 'ok'."""
    assert run_python(code).stdout.strip() == "ok"
