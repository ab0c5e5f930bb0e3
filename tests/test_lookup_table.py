"""LookupTableDecoder: table building, answers equal to union-find, messages."""

import numpy as np
import pytest

import tarvex_decoder_v3 as tv

U8 = np.uint8


def chain(n):
    return [[i, i + 1] for i in range(n - 1)]


def test_a_table_answers_as_union_find_before_and_after_it_is_built(rng):
    checks, n = tv.py_generate_ring_code_checks(3)
    d = tv.LookupTableDecoder(checks, n)
    uf = tv.UnionFindDecoder(checks, n)
    syndromes = rng.integers(0, 2, size=(200, len(checks)), dtype=U8)
    assert d.table_size == 0
    for build in (0, 5, 2**n, 10**6):
        d.build_table(build)
        assert np.array_equal(d.batch_decode(syndromes), np.array([uf.decode(s) for s in syndromes]))
        assert all(np.array_equal(d.decode(s), uf.decode(s)) for s in syndromes[:20])


def test_table_sizes_follow_the_enumeration():
    d = tv.LookupTableDecoder([[0, 1], [1, 2]], None)  # 3 qubits: 4 distinct syndromes among 8 patterns
    d.build_table(0)
    assert d.table_size == 0
    d.build_table(8)
    assert d.table_size == 4
    big = tv.LookupTableDecoder(chain(30), None)
    for max_entries, size in ((0, 1), (1, 1), (31, 31)):
        big.build_table(max_entries)
        assert big.table_size == size


def test_messages_and_shapes():
    d = tv.LookupTableDecoder(chain(5), 5)
    assert (d.n_checks, d.n_qubits) == (4, 5)
    with pytest.raises(ValueError, match=r"^Syndrome length mismatch: 3 != 4$"):
        d.decode(np.zeros(3, U8))
    with pytest.raises(ValueError, match=r"^Expected shape \(batch, 4\), got \[2, 7\]$"):
        d.batch_decode(np.zeros((2, 7), U8))
    assert d.batch_decode(np.zeros((0, 4), U8)).shape == (0, 5)
    with pytest.raises(ValueError, match="^check_to_qubits must be non-empty$"):
        tv.LookupTableDecoder([], None)
    with pytest.raises(ValueError, match="^UnionFindDecoder / FastUnionFindDecoder only support"):
        tv.LookupTableDecoder([[0, 1], [0, 2], [0, 3]], None)
    with pytest.raises(TypeError):
        tv.LookupTableDecoder(chain(5))  # n_qubits is required (None allowed)
    with pytest.raises(OverflowError):
        d.build_table(-1)


def test_docstrings():
    assert tv.LookupTableDecoder.build_table.__doc__ == \
        "Build the lookup table by enumerating errors up to `max_entries`."
    assert tv.LookupTableDecoder.decode.__doc__ == "Decode a single syndrome (NumPy array)."
    assert tv.LookupTableDecoder.batch_decode.__doc__ == "Batch decode (NumPy 2D array, shape (batch, n_checks))."
