"""Environment settings read by the shared worker pool."""
import os

import pytest

from conftest import run_python

CODE = (
    "import numpy as np, tarvex_decoder_v3 as tv\n"
    "checks, n = tv.py_generate_repetition_code_checks(9)\n"
    "d = tv.UnionFindDecoder(checks, n)\n"
    "s = np.zeros((5000, 8), dtype=np.uint8)\n"
    "for _ in range(3):\n"
    "    d.batch_decode(s)\n"
    "print('ok')\n"
)


@pytest.mark.parametrize(
    "value, warns",
    [("0", True), ("abc", True), ("-3", True), ("5000", True), ("4", False), ("", False), (None, False)],
)
def test_unusable_thread_count_warns_once_and_uses_the_default(value, warns):
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_NUM_THREADS"}
    if value is not None:
        env["TARVEX_NUM_THREADS"] = value
    out = run_python(CODE, env)
    assert out.stdout.strip() == "ok"
    lines = [line for line in out.stderr.splitlines() if "TARVEX_NUM_THREADS" in line]
    if warns:
        assert len(lines) == 1, out.stderr
        assert f"'{value}'" in lines[0] and "1 to 4096" in lines[0]
    else:
        assert lines == [], out.stderr


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs processor affinity")
@pytest.mark.parametrize("value", [None, "1", "4"])
def test_the_pool_on_one_processor_warns_of_nothing(value):
    # The pool takes the processors the process may run on (as `taskset -c 0` leaves it), or as
    # many threads as the setting asks for: oneTBB is never asked for more than it allows, which it
    # would answer with a warning on standard error.
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_NUM_THREADS"}
    if value is not None:
        env["TARVEX_NUM_THREADS"] = value
    code = "import os\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n" + CODE
    out = run_python(code, env)
    assert out.stdout.strip() == "ok"
    assert out.stderr == ""
