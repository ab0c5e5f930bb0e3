import subprocess
import sys
import threading
import time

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


def refusals_while_running(batch, calls, allowed=(), wanted=3):
    """Runs `batch` again and again in a thread; meanwhile makes each of `calls` (name ->
    thunk) until it has been refused `wanted` times with a RuntimeError, and each of `allowed`
    (thunks that must succeed) as often. Gives up after 30 s (a loaded machine). Returns
    name -> list of the refusal texts."""
    started, stop = threading.Event(), threading.Event()
    failures = []

    def loop():
        try:
            while True:
                started.set()
                batch()
                if stop.is_set():
                    return
        except BaseException as e:  # reported by the calling thread
            failures.append(e)

    t = threading.Thread(target=loop)
    t.start()
    started.wait()
    refused = {name: [] for name in calls}
    deadline = time.monotonic() + 30.0
    try:
        while t.is_alive() and time.monotonic() < deadline and min(map(len, refused.values())) < wanted:
            for name, call in calls.items():
                try:
                    call()
                except RuntimeError as e:
                    refused[name].append(str(e))
            for call in allowed:
                call()
    finally:
        stop.set()
        t.join()
    assert not failures, failures
    return refused
