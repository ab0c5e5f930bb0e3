"""The module in a process whose C allocator is another's: jemalloc, tcmalloc or mimalloc loaded
with LD_PRELOAD (as services often run Python), and jemalloc with guard pages around its blocks.
The module's operator delete tells the large blocks it maps on its own apart by their address, so
it never reads memory outside its blocks: the words before a block belong to the allocator that
serves the process, or to anybody's data, or to a page that cannot be read. Each run must answer
as under glibc's allocator, exit cleanly and give its memory back."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
from functools import lru_cache

import pytest

from server_lines import SERVER_CODE, batch_call, chain_rows_text, proc_status_kib, request

# name -> (soname of the allocator preloaded, None for glibc's; settings it reads)
ALLOCATORS = {
    "glibc": (None, {}),
    "jemalloc": ("libjemalloc.so.2", {}),
    "jemalloc-guard-pages": ("libjemalloc.so.2", {"MALLOC_CONF": "san_guard_small:1,san_guard_large:1"}),
    "tcmalloc": ("libtcmalloc_minimal.so.4", {}),
    "mimalloc": ("libmimalloc.so.2", {}),
}
# The Debian packages that hold them (scripts/setup.sh installs them).
PACKAGES = "libjemalloc2 libtcmalloc-minimal4 libmimalloc2.0"


@lru_cache(maxsize=None)
def library_path(soname):
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ", 1)[0] == soname and "x86-64" in name:
            return path
    pytest.fail(f"{soname} is not installed (Debian packages {PACKAGES}; scripts/setup.sh installs them)")


def host_env(allocator):
    soname, settings = ALLOCATORS[allocator]
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MALLOC_CONF")}
    if soname is not None:
        env["LD_PRELOAD"] = library_path(soname)
    env.update(settings)
    return env


@lru_cache(maxsize=None)
def can_trace():
    """Whether strace can follow a child here (a sandbox may forbid tracing)."""
    if shutil.which("strace") is None:
        pytest.fail("strace is not installed (scripts/setup.sh installs it)")
    return subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode == 0


def run(code, allocator, stdin=b"", tmp_path=None):
    """Runs `code` in a fresh interpreter under `allocator`, expects it to exit 0 and returns its
    output. With `tmp_path`, under strace where it can trace: no call to munmap may fail, or take a
    length that a word of anybody's data spelled."""
    trace = tmp_path / "munmap.txt" if tmp_path is not None and can_trace() else None
    prefix = ["strace", "-f", "-qq", "-e", "trace=munmap", "-o", str(trace)] if trace else []
    out = subprocess.run([*prefix, sys.executable, "-c", code], input=stdin, capture_output=True,
                         env=host_env(allocator), timeout=600)
    assert out.returncode == 0, (allocator, out.returncode, out.stderr.decode(errors="replace")[-3000:])
    if trace:
        calls = trace.read_text().splitlines()
        failed = [c for c in calls if re.search(r"= -1 E", c) or str(MARK) in c]
        assert not failed, failed[:5]
    return out.stdout


# A word that would pass for the mark of a block's header, were a program to look before its blocks.
MARK = 0xB10CB10CB10CB10C

# The library alone: rings of 2^10 .. 2^20 qubits built, decoded and dropped one after another (their
# blocks of every size freed beside the allocator's own); rings built right after NumPy arrays whose
# last words would pass for a block's header (or hold the mark throughout) were freed, so that the
# allocator gives the rings' blocks the places right after the arrays' data; batches on the shared
# pool, matchings.
LIBRARY_CODE = r"""
import hashlib
import numpy as np
import tarvex_decoder_v3 as tv

def ring(n, defects):
    s = np.zeros(n, np.uint8)
    s[defects] = 1
    d = tv.FastUnionFindDecoder([[i, (i + 1) % n] for i in range(n)], n)
    return d.decode(s).tobytes()

h = hashlib.sha256()
for k in range(10, 21):
    n = 1 << k
    h.update(ring(n, [1, n // 2]))
tail = np.array([4096, 4096, 0xB10CB10CB10CB10C], dtype=np.uint64)
for round_ in range(4):
    for k in range(6, 19):
        n = 1 << k
        arrays = []
        for words in (n // 2, n, 2 * n, 4 * n, 8 * n):
            arrays.append(np.full(words, 0xB10CB10CB10CB10C, dtype=np.uint64))
            if round_ % 2:
                arrays[-1][-3:] = tail
        del arrays
        h.update(ring(n, [1, n // 3]))
checks, n = tv.py_generate_repetition_code_checks(401)
rng = np.random.default_rng(5)
rows = (rng.random((4000, len(checks))) < 0.02).astype(np.uint8)
h.update(tv.FastUnionFindDecoder(checks, n).batch_decode(rows).tobytes())
h.update(tv.BatchDecoder(checks, n).parallel_batch_decode(rows).tobytes())
h.update(tv.SparseBlossomDecoder(checks, n).batch_decode(rows[:500]).tobytes())
h.update(tv.BlossomDecoder(checks, n, None).batch_decode(rows[:200]).tobytes())
print(h.hexdigest())
"""


@lru_cache(maxsize=None)
def library_answer_under_glibc():
    return run(LIBRARY_CODE, "glibc")


@pytest.mark.parametrize("allocator", [a for a in ALLOCATORS if a != "glibc"])
def test_the_library_answers_under_another_allocator_as_under_glibc(allocator, tmp_path):
    assert run(LIBRARY_CODE, allocator, tmp_path=tmp_path) == library_answer_under_glibc()


def batch_line(id_, rows, refused=False):
    """A batch_decode request of `rows` rows of a chain of 4 checks, one defect a row (some 8 bytes a
    row of JSON; its answer some 40); `refused`: one value short, so that its arrays are read whole
    and then refused."""
    flat = chain_rows_text(rows)
    return batch_call(id_, rows, flat[:-3] + "]" if refused else flat)


def decode_line(id_, syndrome):
    return request(id_, "tools/call", {"name": "decode_syndrome",
                                       "arguments": {"check_to_qubits": [[0, 1], [1, 2], [2, 3], [3, 4]],
                                                     "syndrome": syndrome}})


# Half of the mark, as a request's array packs it (four bytes a value past 255), and the header of a
# page before it.
MARK_HALF = MARK & 0xFFFFFFFF
MARKED_TAIL = [4096, 0, 4096, 0, MARK_HALF, MARK_HALF]


def marked_lines(first_id):
    """Requests refused after their arrays were read, the arrays' last words such a header (or the
    mark throughout), each followed by a batch whose blocks are of the same sizes."""
    lines = []
    for i, values in enumerate([16, 64, 256, 1024, 4096, 16384, 65536, 262144]):
        syndrome = [MARK_HALF] * values
        if i % 2:
            syndrome[-6:] = MARKED_TAIL
        lines += [decode_line(first_id + 2 * i, syndrome), batch_line(first_id + 2 * i + 1, values)]
    return lines


# Large batches (their lines, packed arrays and answers mapped on their own), batches refused after
# their arrays were read, requests refused with arrays whose words would pass for a header, small
# decodes; served twice in one process.
SERVER_INPUT = b"".join([
    b'{"jsonrpc":"2.0","id":0,"method":"ping"}\n',
    batch_line(1, 300_000), batch_line(2, 200_000, refused=True), decode_line(3, [0, 1, 1, 0]),
    batch_line(4, 150_000), batch_line(5, 150_000, refused=True), decode_line(6, [1, 0, 0, 1]),
    *marked_lines(10),
])
SERVED_TWICE_CODE = r"""
import os, sys, tempfile
import tarvex_decoder_v3 as t
with tempfile.TemporaryFile() as f:
    f.write(sys.stdin.buffer.read())
    for _ in range(2):
        f.seek(0)
        os.dup2(f.fileno(), 0)
        t.run_mcp_server()
"""


def answers(stdout):
    """The answers by id, their timings left out."""
    out = {}
    for line in stdout.decode().splitlines():
        reply = json.loads(line)
        if "result" in reply and "content" in reply["result"]:
            value = json.loads(reply["result"]["content"][0]["text"])
            for key in [k for k in value if "time" in k or k.endswith("_ms") or k.endswith("_us")]:
                del value[key]
            reply["result"]["content"][0]["text"] = value
        out.setdefault(reply["id"], []).append(reply)
    return out


@lru_cache(maxsize=None)
def server_answers(allocator):
    return answers(run(SERVED_TWICE_CODE, allocator, stdin=SERVER_INPUT))


@pytest.mark.parametrize("allocator", [a for a in ALLOCATORS if a != "glibc"])
def test_the_tool_server_answers_under_another_allocator_as_under_glibc(allocator, tmp_path):
    expected = server_answers("glibc")
    assert sorted(expected) == list(range(7)) + list(range(10, 26)), sorted(expected)
    assert all(len(v) == 2 for v in expected.values())
    assert "result" in expected[1][0] and "error" in expected[2][0], (expected[1][0].keys(), expected[2][0])
    assert answers(run(SERVED_TWICE_CODE, allocator, stdin=SERVER_INPUT, tmp_path=tmp_path)) == expected


@pytest.mark.parametrize("allocator", [a for a in ALLOCATORS if a != "glibc"])
def test_sigint_while_large_batches_are_under_way(allocator):
    # The server stops what is under way (large blocks of every kind freed on its threads) and
    # run_mcp_server raises KeyboardInterrupt: exit 130, never a signal.
    code = ("import sys, tarvex_decoder_v3 as t\n"
            "try:\n    t.run_mcp_server()\nexcept KeyboardInterrupt:\n    sys.exit(130)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=host_env(allocator),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        proc.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"ping"}\n')
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == 0
        proc.stdin.write(b"".join(batch_line(i, 250_000, refused=i % 2 == 0) for i in range(1, 9)))
        proc.stdin.flush()
        proc.stdout.readline()  # work is under way
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, (proc.returncode, err.decode(errors="replace")[-2000:])


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="needs valgrind")
def test_memcheck_finds_no_invalid_read_in_the_module(tmp_path):
    # A short library run and a short server run under valgrind's memcheck (Python's small-object
    # allocator off, so that every block is the C allocator's and checked): no error has a frame
    # in the module.
    import tarvex_decoder_v3
    module = os.path.basename(tarvex_decoder_v3.__file__)
    code = (
        "import numpy as np, tarvex_decoder_v3 as tv, os, sys\n"
        "n = 1 << 17\n"
        "s = np.zeros(n, np.uint8); s[[1, n // 2]] = 1\n"
        "print(tv.FastUnionFindDecoder([[i, (i + 1) % n] for i in range(n)], n).decode(s).sum())\n"
        "checks, q = tv.py_generate_repetition_code_checks(31)\n"
        "print(tv.BlossomDecoder(checks, q, None).decode(np.eye(1, 30, 7, dtype=np.uint8)[0]).sum())\n"
        "tv.run_mcp_server()\n"
    )
    log = tmp_path / "memcheck.txt"
    env = host_env("glibc")
    env["PYTHONMALLOC"] = "malloc"
    out = subprocess.run(["valgrind", "--tool=memcheck", "--error-limit=no", "--num-callers=30",
                          f"--log-file={log}", sys.executable, "-c", code],
                         input=b'{"jsonrpc":"2.0","id":0,"method":"ping"}\n' + batch_line(1, 150_000)
                         + batch_line(2, 150_000, refused=True) + decode_line(3, [0, 1, 1, 0]),
                         capture_output=True, env=env, timeout=900)
    assert out.returncode == 0, out.stderr.decode(errors="replace")[-2000:]
    assert out.stdout.decode().splitlines()[:2] == ["65535", "8"]
    assert len(out.stdout.decode().splitlines()) == 2 + 4
    # The report's records, each a run of lines between lines that hold nothing but valgrind's prefix.
    records = re.split(r"\n==\d+== *\n", log.read_text())
    in_module = [r for r in records if re.search(r"== (Invalid (read|write|free)|Conditional jump|Use of uninit|"
                                                 r"Mismatched free|Syscall param)", r) and module in r]
    assert not in_module, "\n\n".join(in_module[:3])


@pytest.mark.parametrize("allocator", ["jemalloc", "tcmalloc"])
def test_decoders_cleared_from_the_cache_give_their_memory_back(allocator):
    # Sixteen large matching decoders cached, then cleared: the server hands their pages back through
    # the allocator that serves it (glibc's trim finds nothing of another allocator's), as it does
    # under glibc's (tests/test_mcp_server.py).
    import random
    rng = random.Random(3)
    fill = []
    for family, n in [("blossom", 64000), ("sparseblossom", 48000)]:
        chain = [[q, q + 1] for q in range(n)]
        for k in range(8):
            syndrome = [0] * n
            for c in rng.sample(range(n), 10):
                syndrome[c] = 1
            fill.append({"name": "decode_syndrome", "arguments": {"check_to_qubits": chain, "syndrome": syndrome,
                                                                  "decoder_type": family, "n_qubits": n + 1 + k}})
    proc = subprocess.Popen([sys.executable, "-c", SERVER_CODE],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=host_env(allocator))

    def call(id_, params):
        proc.stdin.write(request(id_, "tools/call", params))
        proc.stdin.flush()
        reply = json.loads(proc.stdout.readline())
        assert "result" in reply, reply
        return reply

    try:
        call(0, {"name": "get_server_env", "arguments": {}})
        idle = proc_status_kib(proc.pid, "VmRSS:") * 1024
        for i, params in enumerate(fill):
            call(i + 1, params)
        filled = proc_status_kib(proc.pid, "VmRSS:") * 1024 - idle
        call(100, {"name": "clear_decoder_cache", "arguments": {}})
        import time
        time.sleep(0.5)
        cleared = proc_status_kib(proc.pid, "VmRSS:") * 1024 - idle
    finally:
        proc.stdin.close()
        proc.stdout.read()
        proc.wait(timeout=120)
    assert filled > 100 << 20, filled >> 20
    assert cleared <= filled // 4, (filled >> 20, cleared >> 20)
