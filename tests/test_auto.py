"""AutoDecoder: the backend rules, dispatch and the strided batch."""

import numpy as np
import pytest

import tarvex_decoder_v3 as tv

U8 = np.uint8


def chain(n):
    return [[i, i + 1] for i in range(n - 1)]


@pytest.mark.parametrize("n, kwargs, backend", [
    (16, {"distance": 3}, "LookupTable"),
    (17, {"distance": 3}, "Blossom"),
    (30, {"distance": 5, "noise_rate": 0.05}, "FastUnionFind"),
    (30, {"distance": 5, "noise_rate": 0.0499}, "Blossom"),
    (30, {"distance": 5, "noise_rate": float("nan")}, "FastUnionFind"),
    (30, {"distance": 12, "noise_rate": 0.2}, "FastUnionFind"),
    (30, {"distance": 13, "noise_rate": 0.2}, "SparseBlossom"),
    (30, {"batch_size": 1024}, "Blossom"),
    (30, {"batch_size": 1025, "distance": 40}, "CPUBatch"),
    (30, {"is_qldpc": True, "batch_size": 5000, "distance": 1}, "BP-OSD"),
    (30, {"noise_rate": 1}, "FastUnionFind"),
])
def test_backend_rules(n, kwargs, backend):
    assert tv.AutoDecoder(chain(n), **kwargs).backend_name == backend


def test_hyperedge_codes():
    hyper = [[0, 1], [0, 2], [0, 3]]
    with pytest.raises(ValueError, match="^UnionFindDecoder / FastUnionFindDecoder only support"):
        tv.AutoDecoder(hyper, batch_size=2000, distance=5)
    assert tv.AutoDecoder(hyper, batch_size=2000, distance=20).backend_name == "SparseBlossom"
    with pytest.raises(ValueError, match="^UnionFindDecoder / FastUnionFindDecoder only support"):
        tv.AutoDecoder(hyper, distance=3)
    for kwargs in ({}, {"distance": 20}, {"is_qldpc": True}):
        with pytest.raises(ValueError, match="^check_to_qubits must be non-empty$"):
            tv.AutoDecoder([], **kwargs)


def test_decodes_go_to_the_backend(rng):
    checks, n = tv.py_generate_ring_code_checks(5)
    syndromes = rng.integers(0, 2, size=(50, len(checks)), dtype=U8)
    for kwargs, ref in (({"distance": 5}, tv.BlossomDecoder(checks, n, None)),
                        ({"distance": 9}, tv.FastUnionFindDecoder(checks, n)),
                        ({"is_qldpc": True, "noise_rate": 0.03}, tv.BPOSDDecoder(checks, n, 0.03, "exact", 0))):
        d = tv.AutoDecoder(checks, n, **kwargs)
        assert np.array_equal(d.batch_decode(syndromes), ref.batch_decode(syndromes))
        assert np.array_equal(d.decode(syndromes[3]), ref.decode(syndromes[3]))


def test_decode_checks_the_length_before_dispatch():
    for distance in (3, 5, 9, 20):
        d = tv.AutoDecoder(chain(10), distance=distance)
        with pytest.raises(ValueError, match=r"^Syndrome length 8 != n_checks 9$"):
            d.decode(np.zeros(8, U8))
    d = tv.AutoDecoder(chain(10))
    with pytest.raises(ValueError, match=r"^syndromes must have shape \(batch, 9\), got \[2, 10\]$"):
        d.batch_decode(np.zeros((2, 10), U8))
    with pytest.raises(ValueError, match="^Invalid syndromes array: "):
        d.batch_decode(np.zeros((3, 9), U8, order="F"))
    assert d.batch_decode(np.zeros((0, 9), U8)).shape == (0, 10)


def test_strided_batches(rng):
    checks = chain(11)  # 10 checks
    d = tv.AutoDecoder(checks)
    rows = rng.integers(0, 2, size=(3, 10), dtype=U8)
    padded = rng.integers(0, 256, size=(3, 64), dtype=U8)
    padded[:, :10] = rows
    expected = d.batch_decode(rows)
    assert np.array_equal(d.batch_decode_strided(padded), expected)
    assert np.array_equal(d.batch_decode_strided(padded, 64), expected)
    assert np.array_equal(d.batch_decode_strided(rows), expected)
    with pytest.raises(ValueError, match="^stride 32 must equal the array's row width 64$"):
        d.batch_decode_strided(padded, 32)
    with pytest.raises(ValueError, match="^stride 8 is smaller than n_checks 10$"):
        d.batch_decode_strided(np.zeros((3, 8), U8))
    with pytest.raises(ValueError, match="^syndromes must be C-contiguous: "):
        d.batch_decode_strided(np.zeros((3, 64), U8, order="F"))
    aligned = tv.aligned_syndrome_buffer(3, 10)
    aligned[:, :10] = rows
    assert np.array_equal(d.batch_decode_strided(aligned, require_alignment=True), expected)
    base = np.zeros(3 * 40 + 64, U8)
    offset = (-base.ctypes.data) % 64
    narrow = base[offset:offset + 120].reshape(3, 40)
    with pytest.raises(ValueError) as e:
        d.batch_decode_strided(narrow, require_alignment=True)
    assert str(e.value) == ("require_alignment: stride 40 is not a multiple of 64, so only every 64th row would "
                            "start aligned. Use aligned_syndrome_buffer(3, 10) for a padded stride.")
    big = np.zeros(4 * 64 + 64, U8)
    offset = (-big.ctypes.data) % 64 + 32
    shifted = big[offset:offset + 192].reshape(3, 64)
    with pytest.raises(ValueError) as e:
        d.batch_decode_strided(shifted, require_alignment=True)
    assert str(e.value).startswith("require_alignment: buffer starts at a 32-byte boundary, not 64.")
    assert d.batch_decode_strided(np.zeros((0, 64), U8), require_alignment=True).shape == (0, 11)


def test_argument_types():
    with pytest.raises(TypeError):
        tv.AutoDecoder(chain(5), is_qldpc=1)
    with pytest.raises(OverflowError):
        tv.AutoDecoder(chain(5), distance=-1)
    assert tv.AutoDecoder(chain(5), noise_rate=0).backend_name == "Blossom"


def test_docstrings():
    assert tv.AutoDecoder.batch_decode.__doc__.splitlines() == [
        "C2-01: batched decode `(batch, n_checks) -> (batch, n_qubits)` through",
        "the selected backend's own batched path. GIL released for the batch."]
    assert "require_alignment=True" in tv.AutoDecoder.batch_decode_strided.__doc__
