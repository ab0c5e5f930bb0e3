"""Checks that need a real NVIDIA device and driver (scripts/gpu_device.sh runs them with
TARVEX_REQUIRE_DEVICE=1, which turns the skip on a machine without one into a failure). They
compare what the kernels compute on the device with the processor decoders."""

import os
import threading

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from decoder_registry import random_graph_code, toric_checks

if not tv.cuda_is_available():
    if os.environ.get("TARVEX_REQUIRE_DEVICE") == "1":
        raise RuntimeError("TARVEX_REQUIRE_DEVICE=1 but cuda_is_available() is False")
    pytest.skip("no CUDA device on this machine", allow_module_level=True)


def parity(checks, corrections):
    out = np.zeros((corrections.shape[0], len(checks)), np.uint8)
    for i, c in enumerate(checks):
        out[:, i] = np.bitwise_xor.reduce(corrections[:, c] & 1, axis=1)
    return out


def sample(checks, n_qubits, shots, p, seed):
    rng = np.random.default_rng(seed)
    return parity(checks, (rng.random((shots, n_qubits)) < p).astype(np.uint8))


# Two defects on the 3 x 3 torus where peeling over fully grown edges differs from peeling over
# every edge inside a cluster: the device kernel peels over fully grown edges only.
TORUS3 = toric_checks(3)
TORUS3_SYNDROME = np.array([[0, 0, 1, 0, 1, 0, 0, 0, 0]], np.uint8)


def processor_peels_fully_grown_edges():
    c = tv.UnionFindDecoder(*TORUS3).batch_decode(TORUS3_SYNDROME)
    return int(c.sum()) == 2


CODES = {
    "repetition": tv.py_generate_repetition_code_checks(101),
    "toric17": toric_checks(17),
    "toric41": toric_checks(41),
    "graph": random_graph_code(3, 400, 700, 0),
}


@pytest.mark.parametrize("name", list(CODES))
def test_union_find_kernel_equals_the_processor_decode(name):
    if not processor_peels_fully_grown_edges():
        pytest.skip("the processor decode still peels over every edge inside a cluster")
    checks, n = CODES[name]
    d = tv.CUDABatchDecoder(checks, n)
    cpu = tv.UnionFindDecoder(checks, n)
    for batch, p in ((127, 0.02), (128, 0.05), (129, 0.1), (10000, 0.03)):
        s = sample(checks, n, batch, p, batch)
        assert np.array_equal(d.batch_decode(s), cpu.batch_decode(s)), (name, batch, p)
    assert (d.total_failures, d.is_degraded) == (0, False)


def test_weighted_growth_on_the_device_reproduces_syndromes():
    checks, n = CODES["toric17"]
    d = tv.CUDABatchDecoder(checks, n, [1.0 + (q % 5) for q in range(n)])
    s = sample(checks, n, 5001, 0.05, 1)
    assert np.array_equal(parity(checks, d.batch_decode(s)), s)
    assert d.total_failures == 0


def test_bp_osd_kernel_reproduces_reachable_syndromes():
    for checks, n in (tv.py_generate_surface_code_checks(5), tv.py_generate_triangular_color_code_4_8_8_checks(7)):
        d = tv.CUDABpOsdDecoder(checks, n, 0.05)
        for batch in (1, 127, 128, 3000):
            s = sample(checks, n, batch, 0.03, batch)
            assert np.array_equal(parity(checks, d.batch_decode(s)), s)


def test_device_properties_and_threads():
    d = tv.CUDABatchDecoder(*CODES["repetition"])
    assert d.device_name and isinstance(d.compute_capability, tuple) and len(d.compute_capability) == 2
    errors = []

    def other():
        try:
            d.n_qubits
        except SystemError as e:
            errors.append(e)
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(errors) == 1
