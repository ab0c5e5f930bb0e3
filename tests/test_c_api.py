"""The exported C functions, called through ctypes on the extension module itself."""
import re
import shutil
import subprocess
import threading

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from c_functions import c_functions

EXPORTED = [
    "tarvex_fast_decoder_create", "tarvex_fast_decoder_create_ex", "tarvex_fast_decoder_free",
    "tarvex_create_scratch", "tarvex_free_scratch", "tarvex_decode_fast", "tarvex_decode_fast_batch",
    "tarvex_decode_fast_handle", "tarvex_last_error_message",
]


@pytest.fixture(scope="module")
def lib():
    return c_functions(tv.__file__)


def ptr(a):
    return a.ctypes.data


def test_only_the_c_functions_and_the_module_entry_are_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", tv.__file__], capture_output=True, text=True, check=True)
    names = {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}
    assert names == set(EXPORTED) | {"PyInit_tarvex_decoder_v3"}


def test_the_c_functions_reach_one_another_directly():
    # A call through the dynamic linker would run whichever copy of the name the process found
    # first: a program's that exports its own, beside the module.
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf not available")
    out = subprocess.run([readelf, "--relocs", "--wide", tv.__file__], capture_output=True, text=True, check=True)
    assert [line for line in out.stdout.splitlines() if re.search(r"\btarvex_\w+", line)] == []


def test_create_decode_and_errors(lib):
    checks = np.array([0, 1, 1, 2], dtype=np.uint32)
    d = lib.tarvex_fast_decoder_create(ptr(checks), 2, 2, 3)
    assert d
    try:
        assert lib.tarvex_fast_decoder_create_ex(ptr(checks), 2, 2, 3, 2) is None
        assert lib.tarvex_fast_decoder_create(ptr(checks), 2, 0, 3) is None
        syn = np.array([1, 0], dtype=np.uint8)
        out = np.zeros(3, dtype=np.uint8)
        assert lib.tarvex_decode_fast(d, ptr(syn), 2, ptr(out), 3) == 0
        assert out.tolist() == [1, 0, 0]
        assert lib.tarvex_last_error_message() is None
        assert lib.tarvex_decode_fast(d, ptr(syn), 2, None, 3) == -1
        assert lib.tarvex_last_error_message() == (
            b"tarvex_decode_fast: null pointer (decoder=false, syndrome=false, correction=true)")
        scratch = lib.tarvex_create_scratch()
        assert lib.tarvex_decode_fast_handle(d, ptr(syn), 3, scratch, ptr(out)) != 0  # length checked
        assert lib.tarvex_decode_fast_handle(d, ptr(syn), 2, scratch, ptr(out)) == 0
        assert lib.tarvex_last_error_message() is not None  # the handle never touches it
        lib.tarvex_free_scratch(scratch)
        syns = np.random.default_rng(5).integers(0, 2, size=(100, 2), dtype=np.uint8)
        outs = np.zeros((100, 3), dtype=np.uint8)
        assert lib.tarvex_decode_fast_batch(d, ptr(syns), 100, ptr(outs)) == 0
        assert lib.tarvex_last_error_message() is None
        assert np.array_equal(outs, tv.UnionFindDecoder([[0, 1], [1, 2]]).batch_decode(syns))
        assert lib.tarvex_decode_fast_batch(d, ptr(syns), 1 << 63, ptr(outs)) == -3
        assert lib.tarvex_last_error_message().startswith(b"tarvex_decode_fast_batch: batch_size 9223372036854775808 * n_checks 2 overflows ")
    finally:
        lib.tarvex_fast_decoder_free(d)


def test_last_error_is_per_thread(lib):
    lib.tarvex_decode_fast(None, None, 0, None, 0)
    seen = []
    t = threading.Thread(target=lambda: seen.append(lib.tarvex_last_error_message()))
    t.start()
    t.join()
    assert seen == [None]
    assert lib.tarvex_last_error_message() is not None
