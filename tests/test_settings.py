"""Environment settings read by the shared worker pool and by the blossom decoder's own pools."""
import os
import subprocess
import sys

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


INTRA_CODE = (
    "import os, resource, sys, numpy as np, tarvex_decoder_v3 as tv\n"
    "checks, n = tv.py_generate_repetition_code_checks(9)\n"
    "soft, hard = resource.getrlimit(resource.RLIMIT_AS)\n"
    "if sys.argv[1] == 'capped':\n"
    "    # Room for a few more thread stacks (8 MB each) in the address space while decoders are built.\n"
    "    size = next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmSize:'))\n"
    "    resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), hard))\n"
    "try:\n"
    "    decoders = [tv.BlossomDecoder(checks, n, None) for _ in range(3)]\n"
    "finally:\n"
    "    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))\n"
    "tasks = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
    "print(sum(t.startswith('tvx-intra-') for t in tasks))\n"
    "print(decoders[0].decode(np.array([0, 0, 0, 1, 1, 0, 0, 0], np.uint8)).tolist())\n"
)


def system_task_limit():
    """The least of the kernel's limits on the tasks of the whole system."""
    limits = [int(open(f"/proc/sys/kernel/{name}").read()) for name in ("threads-max", "pid_max")]
    return min(limits)


@pytest.mark.parametrize(
    "value, place, threads, refusal",
    [
        ("3", "free", 9, None),
        ("64", "capped", 0, "the system refused to start thread "),
        pytest.param(
            "65535", "free", 0, "the system lets this process start at most ",
            marks=pytest.mark.skipif(system_task_limit() >= 65535, reason="the system allows 65535 threads"),
        ),
    ],
)
def test_intra_threads_the_system_cannot_start_warn_once_and_use_the_shared_pool(value, place, threads, refusal):
    # A count the system's limits on tasks rule out starts no thread at all (it used to start
    # threads until the first refusal, tens of thousands of them, for seconds); a refused start
    # ends the starting. Either way the decoders search on the shared pool, and say so once.
    env = {**os.environ, "TARVEX_BLOSSOM_INTRA_THREADS": value, "OPENBLAS_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", INTRA_CODE, place], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == [str(threads), "[0, 0, 0, 0, 1, 0, 0, 0, 0]"]
    lines = [line for line in out.stderr.splitlines() if "TARVEX_BLOSSOM_INTRA_THREADS" in line]
    if refusal is None:
        assert lines == [], out.stderr
    else:
        assert len(lines) == 1, out.stderr
        assert lines[0].startswith(f"tarvex_decoder_v3: ignoring TARVEX_BLOSSOM_INTRA_THREADS={value}: {refusal}")
        assert lines[0].endswith("; BlossomDecoder searches on the shared pool instead")
