"""SparseBlossomDecoder: texts, counters, weights for one call, the scale, the radix query,
batches of any dimension and its mends (huge indices, far-away weight pairs)."""
import os

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import parity, run_python

CONTIG = "The given array is not contiguous or is misaligned."
U8 = np.uint8
CHAIN4 = [[0, 1], [1, 2], [2, 3], [3, 4]]


def arr(*v):
    return np.array(v, dtype=U8)


def test_decode_counters_and_attributes():
    d = tv.SparseBlossomDecoder(CHAIN4)
    assert (d.n_checks, d.n_qubits, d.decode_count, d.fallback_count, d.weight_scale) == (4, 5, 0, 0, 1000.0)
    assert d.decode(arr(0, 1, 1, 0)).tolist() == [0, 0, 1, 0, 0]
    assert (d.decode_count, d.fallback_count) == (1, 0)
    # A single defect on a boundary check is matched with the boundary: the fallback answers.
    assert d.decode(arr(1, 0, 0, 0)).tolist() == [1, 0, 0, 0, 0]
    assert (d.decode_count, d.fallback_count) == (2, 1)
    with pytest.raises(ValueError) as e:
        d.decode(arr(1, 0))
    assert str(e.value) == "Syndrome length mismatch: 2 != 4"
    with pytest.raises(ValueError) as e:
        d.decode(np.zeros(0, dtype=U8))  # empty: no contiguity test, the length fails
    assert str(e.value) == "Syndrome length mismatch: 0 != 4"
    with pytest.raises(ValueError) as e:
        d.decode(np.zeros(8, dtype=U8)[::2])
    assert str(e.value) == f"Invalid syndrome: {CONTIG}"
    assert d.decode_count == 2  # refused calls do not count
    assert tv.SparseBlossomDecoder(CHAIN4, n_qubits=7).n_qubits == 7


def test_constructor_errors():
    with pytest.raises(SystemError):
        tv.SparseBlossomDecoder([])
    for kwargs, error, name in [
        ({"check_to_qubits": "0"}, TypeError, "check_to_qubits"),
        ({"check_to_qubits": CHAIN4, "n_qubits": -3}, OverflowError, "n_qubits"),
        ({"check_to_qubits": CHAIN4, "edge_weights": "1.0"}, TypeError, "edge_weights"),
    ]:
        with pytest.raises(error, match=name):
            tv.SparseBlossomDecoder(**kwargs)


def test_huge_qubit_index_is_a_memory_error_not_a_crash():
    # 2**32 qubits need a per-qubit weight list of tens of gigabytes: refused up front.
    code = (
        "import tarvex_decoder_v3 as tv\n"
        "try:\n"
        "    tv.SparseBlossomDecoder([[0, 2**32 - 1]])\n"
        "    print('built')\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    out = run_python(code)
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    if physical < 2**32 * 16:
        assert out.stdout.strip() == "MemoryError"


def test_decode_with_weights_uses_them_once_and_unsets_every_weight():
    ring = [[i, (i + 1) % 6] for i in range(6)]
    d = tv.SparseBlossomDecoder(ring, None, [2.0] * 6)
    s = arr(1, 0, 0, 1, 0, 0)
    near, far = [1, 2, 3], [4, 5, 0]
    got = d.decode_with_weights(s, [(q, 1.0) for q in near] + [(q, 10.0) for q in far])
    assert got.tolist() == [1, 0, 0, 0, 1, 1]  # the heavier side is cheaper
    assert d.decode_count == 1
    # Pairs for qubits on no edge are passed over (no list of 2**32 entries).
    assert d.decode_with_weights(s, [(2**32 - 1, 5.0)]).shape == (6,)
    assert d.decode_with_weights(s, []).shape == (6,)
    with pytest.raises(TypeError, match="weights"):
        d.decode_with_weights(s, [[0, 1.0]])  # a list is not a tuple
    with pytest.raises(TypeError, match="weights"):
        d.decode_with_weights(s, "ab")
    with pytest.raises(OverflowError, match="weights"):
        d.decode_with_weights(s, [(2**32, 1.0)])
    with pytest.raises(ValueError) as e:
        d.decode_with_weights(arr(1, 0), [])
    assert str(e.value) == "Syndrome length mismatch: 2 != 6"


def test_decode_with_weights_answers_with_those_weights_when_the_inner_decoder_does():
    # One defect on a chain: the sparse decode hands it to its inner blossom decoder, which
    # answers with the call's weights too (as the step costs the sparse decode reads: qubit 1 at
    # weight 0.01 costs 100000, every other qubit 1): through the five cheap qubits, not qubit 1.
    chain = [[i, i + 1] for i in range(6)]
    d = tv.SparseBlossomDecoder(chain, 7)
    s = arr(0, 1, 0, 0, 0, 0)
    weights = [(q, 0.01 if q == 1 else 1000.0) for q in range(7)]
    assert d.decode_with_weights(s, weights).tolist() == [0, 0, 1, 1, 1, 1, 1]
    assert d.fallback_count == 1
    # The weights are the call's alone: the same decoder without them goes the short way.
    assert d.decode(s).tolist() == [1, 1, 0, 0, 0, 0, 0]
    # A boundary qubit's weight (qubit 0 lies in one check) counts as much as any other's.
    two = tv.SparseBlossomDecoder([[0, 1], [1, 2]], 3)
    assert two.decode_with_weights(arr(1, 0), [(0, 0.01), (1, 1000.0), (2, 1000.0)]).tolist() == [0, 1, 1]


def test_weight_scale():
    d = tv.SparseBlossomDecoder(CHAIN4)
    for bad in (0.0, -5.0, float("inf"), float("nan")):
        assert d.set_weight_scale(bad) is None
        assert d.weight_scale == 1000.0
    d.set_weight_scale(5e-324)
    assert d.weight_scale == 5e-324
    assert tv.SparseBlossomDecoder.set_weight_scale.__doc__ == (
        "Set the fixed-point scale factor used when converting GNN float\n"
        "weights into integer edge costs (`cost = scale / weight`). Default\n"
        "is 1000.0. Must be positive and finite; invalid values are ignored.")
    with pytest.raises(TypeError, match="scale"):
        d.set_weight_scale("2")


def test_k_nearest_via_radix():
    d = tv.SparseBlossomDecoder([[0, 1], [1, 2], [2, 3]])
    assert d.k_nearest_via_radix([0, 2], 1) == [(0, 2, 2, 6)]
    assert d.k_nearest_via_radix([2, 0], 1) == [(0, 2, 2, 6)]
    assert d.k_nearest_via_radix([], 3) == []
    assert d.k_nearest_via_radix([0, 2], 0) == []
    assert d.k_nearest_via_radix([1], 3) == []
    with pytest.raises(SystemError):
        d.k_nearest_via_radix([0, 7], 2)
    with pytest.raises(TypeError, match="defects"):
        d.k_nearest_via_radix("02", 1)
    with pytest.raises(OverflowError, match="k"):
        d.k_nearest_via_radix([0], -1)
    assert "(source, target, distance, observables)" in tv.SparseBlossomDecoder.k_nearest_via_radix.__doc__


@pytest.mark.parametrize(
    "shape, message",
    [((4,), "Expected shape (batch, 4), got [4]"), ((3, 5), "Expected shape (batch, 4), got [3, 5]"),
     ((2, 2, 4), "Expected shape (batch, 4), got [2, 2, 4]")],
)
def test_batch_decode_any_dimension_is_refused_with_value_error(shape, message):
    d = tv.SparseBlossomDecoder(CHAIN4)
    with pytest.raises(ValueError) as e:
        d.batch_decode(np.zeros(shape, dtype=U8))
    assert str(e.value) == message


def test_batch_decode(rng):
    checks = [[i, i + 1] for i in range(30)]
    d = tv.SparseBlossomDecoder(checks)
    e = (rng.random((200, 31)) < 0.08).astype(U8)
    syn = np.array([parity(checks, row) for row in e], dtype=U8)
    out = d.batch_decode(syn)
    assert out.shape == (200, 31) and out.dtype == U8
    assert d.decode_count == 200
    for i in range(0, 200, 13):
        assert np.array_equal(out[i], d.decode(syn[i]))
        assert (parity(checks, out[i]) == syn[i]).all()
    assert d.batch_decode(np.zeros((0, 30), dtype=U8)).shape == (0, 31)
    with pytest.raises(ValueError) as e:
        d.batch_decode(np.zeros((3, 30), dtype=U8, order="F"))
    assert str(e.value) == f"Invalid syndromes: {CONTIG}"
    with pytest.raises(TypeError, match="syndromes"):
        d.batch_decode(np.zeros((3, 30), dtype=np.int8))
    with pytest.raises(SystemError):
        tv.SparseBlossomDecoder(CHAIN4, n_qubits=0).batch_decode(np.zeros((1, 4), dtype=U8))
