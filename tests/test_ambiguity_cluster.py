"""AmbiguityClusterDecoder: construction, the refusal of qubit indices beyond n_qubits, the decode
methods' checks and results. What every decoder promises is in test_decoder_contract.py."""

import math

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import parity, run_fresh

U8 = np.uint8
CONTIG = "The given array is not contiguous or is misaligned."


def test_defaults_and_sizes():
    d = tv.AmbiguityClusterDecoder([[]])
    assert (d.n_qubits, d.n_checks) == (1, 1)
    d = tv.AmbiguityClusterDecoder([[0, 1], [1, 4]])
    assert (d.n_qubits, d.n_checks) == (5, 2)
    assert tv.AmbiguityClusterDecoder([], 3).n_qubits == 3
    assert tv.AmbiguityClusterDecoder([]).n_qubits == 1


@pytest.mark.parametrize("name", ["error_rate", "ambig_threshold", "max_cluster_size"])
def test_only_n_qubits_takes_none(name):
    with pytest.raises(TypeError, match=name):
        tv.AmbiguityClusterDecoder([[0, 1]], **{name: None})


@pytest.mark.parametrize(
    "checks, n, message",
    [
        ([[0, 5]], 3, "qubit index 5 in check 0 is out of range for n_qubits 3"),
        ([[0], [1, 2], [7]], 2, "qubit index 2 in check 1 is out of range for n_qubits 2"),
        ([[0]], 0, "qubit index 0 in check 0 is out of range for n_qubits 0"),
    ],
)
def test_indices_beyond_n_qubits_are_refused(checks, n, message):
    # Such indices used to be accepted and then read outside the decoder's arrays.
    with pytest.raises(ValueError) as e:
        tv.AmbiguityClusterDecoder(checks, n)
    assert str(e.value) == message


def test_method_checks():
    d = tv.AmbiguityClusterDecoder([[0, 1], [1, 2]])
    with pytest.raises(ValueError) as e:
        d.decode(np.zeros(1, U8))
    assert str(e.value) == "Syndrome length mismatch: 1 != 2"
    with pytest.raises(ValueError) as e:
        d.decode(np.zeros(4, U8)[::2])
    assert str(e.value) == f"Invalid syndrome: {CONTIG}"
    with pytest.raises(ValueError) as e:
        d.batch_decode(np.zeros((5, 3), U8))
    assert str(e.value) == "Expected shape (batch, 2), got [5, 3]"
    with pytest.raises(ValueError) as e:
        d.batch_decode(np.zeros((4, 2), U8)[::2])
    assert str(e.value) == f"Invalid syndromes: {CONTIG}"
    assert d.batch_decode(np.zeros((0, 2), U8)).shape == (0, 3)


def test_decodes():
    chain = [[q, q + 1] for q in range(8)]
    d = tv.AmbiguityClusterDecoder(chain)
    s = np.zeros(8, U8)
    s[3] = s[5] = 1
    out = d.decode(s)
    assert out.dtype == U8 and np.array_equal(parity(chain, out), s)
    assert out.sum() == 2
    # Nothing ambiguous: the hard decision, reproducing or not.
    assert d.decode(np.zeros(8, U8)).tolist() == [0] * 9
    pair = tv.AmbiguityClusterDecoder([[0, 1]], ambig_threshold=0.0)
    assert pair.decode(np.array([1], U8)).tolist() == [0, 0]
    assert tv.AmbiguityClusterDecoder([[0, 1]]).decode(np.array([1], U8)).tolist() == [1, 0]
    # A NaN error rate makes every posterior NaN: all zeros.
    assert tv.AmbiguityClusterDecoder([[0, 1]], error_rate=math.nan, ambig_threshold=math.inf).decode(
        np.array([1], U8)).tolist() == [0, 0]
    # A byte 2 is never reproduced.
    assert parity([[0, 1]], tv.AmbiguityClusterDecoder([[0, 1]]).decode(np.array([2], U8))).tolist() != [2]


def test_batch_decode_equals_decode(rng):
    checks = [[q, (q + 1) % 12, (q + 5) % 12] for q in range(12)]
    d = tv.AmbiguityClusterDecoder(checks, 12, 0.05, 1.0, 4)
    syndromes = (rng.random((50, 12)) < 0.2).astype(U8)
    assert np.array_equal(d.batch_decode(syndromes), np.array([d.decode(s) for s in syndromes]))


def test_nothing_is_recorded():
    run_fresh(
        "import numpy as np, tarvex_decoder_v3 as tv\n"
        "d = tv.AmbiguityClusterDecoder([[0, 1], [1, 2]])\n"
        "d.decode(np.array([1, 0], np.uint8)); d.batch_decode(np.ones((4, 2), np.uint8))\n"
        "assert tv.get_latency_quantiles() is None\n"
        "print('ok')\n"
    )
