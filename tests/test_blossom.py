"""BlossomDecoder: its own texts (French for syndromes and shapes, English for weights), weights,
batches, the weighted batch, settings from the environment and matching results."""
import os

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import parity, run_python
from decoder_registry import toric_checks

CHAIN = [[0, 1], [1, 2]]
CONTIG = "The given array is not contiguous or is misaligned."
U8 = np.uint8


def arr(*v):
    return np.array(v, dtype=U8)


def repetition(n):
    return [[i, i + 1] for i in range(n - 1)], n


def test_basic_decodes_and_attributes():
    d = tv.BlossomDecoder(CHAIN, None, None)
    assert (d.n_checks, d.n_qubits) == (2, 3)
    assert d.edges == [(0, 1)]
    assert d.edge_weights == [1.0, 1.0, 1.0]
    assert d.decode(arr(1, 1)).tolist() == [0, 1, 0]
    assert d.decode(arr(1, 0)).tolist() == [1, 0, 0]
    assert d.decode(arr(2, 0)).tolist() == [0, 0, 0]  # only a byte equal to 1 is a defect
    assert tv.BlossomDecoder(CHAIN, 3, [2.0, 1.0]).edge_weights == [2.0, 1.0, 1.0]
    assert tv.BlossomDecoder(check_to_qubits=CHAIN, n_qubits=None, edge_weights=[1, 1, 1, 5]).edge_weights == \
        [1.0, 1.0, 1.0, 5.0]
    three = tv.BlossomDecoder([[0], [0], [0]], None, None)
    assert three.edges == [(0, 1), (0, 2), (1, 2)]


def test_constructor_arguments():
    with pytest.raises(TypeError):
        tv.BlossomDecoder(CHAIN)  # all three are required
    with pytest.raises(SystemError):
        tv.BlossomDecoder([], None, None)  # no checks
    for kwargs, error, name in [
        ({"check_to_qubits": "01", "n_qubits": None, "edge_weights": None}, TypeError, "check_to_qubits"),
        ({"check_to_qubits": CHAIN, "n_qubits": -1, "edge_weights": None}, OverflowError, "n_qubits"),
        ({"check_to_qubits": CHAIN, "n_qubits": None, "edge_weights": "ab"}, TypeError, "edge_weights"),
    ]:
        with pytest.raises(error, match=name):
            tv.BlossomDecoder(**kwargs)
    # Weights are not validated at construction; negative ones still give an answer.
    d = tv.BlossomDecoder(CHAIN, None, [-1.0, float("nan"), float("inf")])
    for s in ((1, 0), (0, 1), (1, 1)):
        assert (parity(CHAIN, d.decode(arr(*s))) == s).all()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.decode(arr(1, 0, 0)), "Longueur du syndrome (3) ne correspond pas à n_checks (2)"),
        (lambda d: d.decode(np.zeros(4, dtype=U8)[::2]), f"Tableau syndrome invalide: {CONTIG}"),
        (lambda d: d.batch_decode(np.zeros((4, 3), dtype=U8)), "Forme attendue (batch, 2), obtenue [4, 3]"),
        (lambda d: d.batch_decode(np.zeros((3, 2), dtype=U8, order="F")), f"Tableau syndromes invalide: {CONTIG}"),
        (lambda d: d.set_edge_weights([1.0, 2.0]),
         "set_edge_weights expects exactly 3 weights (one per qubit), got 2"),
        (lambda d: d.set_edge_weights([1.0, -1.0, 1.0]), "edge weight for qubit 1 must be finite and >= 0, got -1"),
        (lambda d: d.set_edge_weights([1.0, 1.0, float("nan")]),
         "edge weight for qubit 2 must be finite and >= 0, got NaN"),
        (lambda d: d.set_edge_weights([float("inf"), 1.0, 1.0]),
         "edge weight for qubit 0 must be finite and >= 0, got inf"),
        (lambda d: d.batch_decode_weighted(np.zeros((2, 2), dtype=U8, order="F"), np.ones((2, 3))),
         f"Tableau syndromes invalide: {CONTIG}"),
        (lambda d: d.batch_decode_weighted(np.zeros((2, 2), dtype=U8), np.ones((3, 2)).T),
         f"Tableau weights invalide: {CONTIG}"),
        (lambda d: d.batch_decode_weighted(np.zeros((2, 3), dtype=U8), np.ones((5, 5))),
         "syndromes: forme attendue (batch, 2), obtenue [2, 3]"),
        (lambda d: d.batch_decode_weighted(np.zeros((2, 2), dtype=U8), np.ones((2, 4))),
         "weights: forme attendue (2, 3), obtenue [2, 4]"),
        (lambda d: d.batch_decode_weighted(np.zeros((2, 2), dtype=U8),
                                           np.array([[1, 1, 1], [1, 1, np.nan]])),
         "edge weight at flat index 5 must be finite and >= 0, got NaN"),
    ],
)
def test_messages(call, message):
    d = tv.BlossomDecoder(CHAIN, None, None)
    with pytest.raises(ValueError) as e:
        call(d)
    assert str(e.value) == message


def test_argument_types():
    d = tv.BlossomDecoder(CHAIN, None, None)
    with pytest.raises(TypeError, match="syndrome"):
        d.decode(np.zeros(2, dtype=np.int64))
    with pytest.raises(TypeError, match="weights"):
        d.batch_decode_weighted(np.zeros((1, 2), dtype=U8), np.ones((1, 3), dtype=np.float32))
    with pytest.raises(TypeError, match="weights"):
        d.set_edge_weights("abc")


def test_failed_weight_update_keeps_everything():
    d = tv.BlossomDecoder(CHAIN, None, [1.0, 5.0, 1.0, 9.0])
    before = d.decode(arr(1, 1)).tolist()
    with pytest.raises(ValueError):
        d.set_edge_weights([1.0, -0.5, 1.0])
    assert d.edge_weights == [1.0, 5.0, 1.0, 9.0]
    assert d.decode(arr(1, 1)).tolist() == before
    d.set_edge_weights([1.0, 1.0, -0.0])  # minus zero passes; the longer stored list is replaced
    assert d.edge_weights == [1.0, 1.0, -0.0]


def test_reweighting_equals_a_fresh_decoder(rng):
    checks, n = tv.py_generate_ring_code_checks(5)
    for _ in range(10):
        w = rng.uniform(0.1, 4.0, n).tolist()
        d = tv.BlossomDecoder(checks, n, None)
        d.set_edge_weights(w)
        fresh = tv.BlossomDecoder(checks, n, w)
        syn = (rng.random((40, len(checks))) < 0.2).astype(U8)
        assert np.array_equal(d.batch_decode(syn), fresh.batch_decode(syn))


def test_batches(rng):
    checks, n = repetition(40)
    d = tv.BlossomDecoder(checks, n, None)
    e = (rng.random((300, n)) < 0.1).astype(U8)
    syn = np.array([parity(checks, row) for row in e], dtype=U8)
    out = d.batch_decode(syn)
    assert out.shape == (300, n) and out.dtype == U8
    for i in range(0, 300, 17):
        assert np.array_equal(out[i], d.decode(syn[i]))
    assert np.array_equal(d.batch_decode_weighted(syn, np.ones((300, n))), out)
    assert d.batch_decode(np.zeros((0, n - 1), dtype=U8)).shape == (0, n)
    assert d.batch_decode_weighted(np.zeros((0, n - 1), dtype=U8), np.zeros((0, n))).shape == (0, n)
    # Row i uses weights row i: a heavy middle qubit pushes the correction of a middle pair of
    # defects out to the ends.
    s = np.zeros((2, n - 1), dtype=U8)
    s[:, 19] = s[:, 20] = 1
    w = np.ones((2, n))
    w[1, 20] = 1000.0
    got = d.batch_decode_weighted(s, w)
    assert got[0].tolist() == [1 if q == 20 else 0 for q in range(n)]
    assert got[1, 20] == 0 and (parity(checks, got[1]) == s[1]).all()


def test_weighted_batch_with_weights_written_meanwhile():
    # The batch runs without the interpreter lock while another thread keeps switching one
    # weight of a late row between NaN and 1.0: every call either decodes or refuses with the
    # weight message, never with an internal error from a weight that changed after it was
    # checked (a NaN boundary weight, once used, broke the piece's later rows).
    import threading
    import time

    checks, n = repetition(40)
    d = tv.BlossomDecoder(checks, n, None)
    e = (np.random.default_rng(5).random((4000, n)) < 0.1).astype(U8)
    syn = (e[:, :-1] ^ e[:, 1:]).astype(U8)
    w = np.ones((4000, n))
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            w[3998, 0] = np.nan
            time.sleep(0.0005)
            w[3998, 0] = 1.0
            time.sleep(0.0005)

    t = threading.Thread(target=writer)
    t.start()
    try:
        outcomes = set()
        for _ in range(40):
            try:
                assert d.batch_decode_weighted(syn, w).shape == (4000, n)
                outcomes.add("decoded")
            except ValueError as err:
                assert str(err) == f"edge weight at flat index {3998 * n} must be finite and >= 0, got NaN"
                outcomes.add("refused")
    finally:
        stop.set()
        t.join()
    assert outcomes <= {"decoded", "refused"}


def test_minimum_weight_on_repetition_codes_beyond_forty_defects(rng):
    # A repetition code has two corrections per syndrome; the lighter one is the answer, also
    # when the matching goes to the external solver (more than 40 defects).
    for n in (60, 200, 401):
        checks, _ = repetition(n)
        w = rng.uniform(0.5, 3.0, n)
        d = tv.BlossomDecoder(checks, n, w.tolist())
        for p in (0.05, 0.3):
            e = (rng.random(n) < p).astype(U8)
            s = parity(checks, e)
            got = d.decode(s)
            assert (parity(checks, got) == s).all()
            c0 = np.concatenate([[0], np.cumsum(s) % 2]).astype(U8)
            best = min(float(c0 @ w), float((1 - c0) @ w))
            assert float(got @ w) == pytest.approx(best, abs=1e-3)


def grid(side):
    """A planar grid of side x side checks: a qubit between every two neighbouring checks and one
    at both ends of every row (the boundary)."""
    checks = [[] for _ in range(side * side)]
    q = 0
    for r in range(side):
        for c in range(side + 1):
            if c > 0:
                checks[r * side + c - 1].append(q)
            if c < side:
                checks[r * side + c].append(q)
            q += 1
    for r in range(side - 1):
        for c in range(side):
            checks[r * side + c].append(q)
            checks[(r + 1) * side + c].append(q)
            q += 1
    return checks, q


SCALES = (1e-310, 1e-300, 1e-7, 1e-5, 1e-3, 1e3, 1e9, 1e10, 1e11, 1e12, 1e13, 1e20, 1e300)


@pytest.mark.parametrize("entry", ["constructor", "set_edge_weights", "batch_decode_weighted"])
def test_scaled_weights_keep_the_least_correction(rng, entry):
    # Whole weights times a constant, as users with integer or scaled costs pass them, through
    # every way weights enter: the correction is as light as the least at the whole weights,
    # scaled (the decoder's unit grows with the weights and, below a heaviest weight of one,
    # shrinks with them, so the rounding stays far below a part in 10^9 here, subnormal weights
    # included). On chains and rings (two corrections per syndrome, the lighter one is least)
    # and on a 26 x 26 grid with 41-42 defects, whose least the decoder finds at the whole weights.
    cases = [(repetition(400), 0.1), (([[i, (i + 1) % 400] for i in range(400)], 400), 0.1), (grid(26), None)]
    for (checks, n), p in cases:
        w = rng.integers(1, 11, n).astype(float)
        if p is None:
            syn = []
            while len(syn) < 3:
                e = np.zeros(n, dtype=U8)
                e[rng.choice(n, 22, replace=False)] = 1
                s = parity(checks, e)
                if s.sum() in (41, 42):
                    syn.append(s)
            plain = tv.BlossomDecoder(checks, n, w.tolist())
            least = [float(plain.decode(s) @ w) for s in syn]
        else:
            syn = [parity(checks, (rng.random(n) < p).astype(U8)) for _ in range(3)]
            least = []
            for s in syn:
                c0 = np.concatenate([[0], np.cumsum(s[: n - 1]) % 2]).astype(U8)
                least.append(min(float(c0 @ w), float((1 - c0) @ w)))
        syn = np.array(syn, dtype=U8)
        for scale in SCALES:
            scaled = w * scale
            if entry == "constructor":
                got = tv.BlossomDecoder(checks, n, scaled.tolist()).batch_decode(syn)
            elif entry == "set_edge_weights":
                d = tv.BlossomDecoder(checks, n, w.tolist())
                d.set_edge_weights(scaled.tolist())
                got = d.batch_decode(syn)
            else:
                got = tv.BlossomDecoder(checks, n, None).batch_decode_weighted(syn, np.tile(scaled, (len(syn), 1)))
            for s, c, best in zip(syn, got, least):
                assert (parity(checks, c) == s).all()
                assert float(c @ scaled) == pytest.approx(best * scale, rel=1e-9, abs=0), (len(checks), scale)


def run_child(code, **env):
    return run_python(code, {**os.environ, **env}).stdout


def test_own_pool_threads_and_identical_results():
    code = (
        "import threading, numpy as np, tarvex_decoder_v3 as tv\n"
        "L = 10\n"
        f"checks = {toric_checks(10)[0]!r}\n"
        "d = tv.BlossomDecoder(checks, None, None)\n"
        "rng = np.random.default_rng(4)\n"
        "e = (rng.random((200, 2 * L * L)) < 0.08).astype(np.uint8)\n"
        "H = tv.py_generate_parity_check_matrix(checks, 2 * L * L).astype(np.int64)\n"
        "s = ((e.astype(np.int64) @ H.T) % 2).astype(np.uint8)\n"
        "print(np.packbits(d.batch_decode(s)).tobytes().hex())\n"
        "names = sorted(t.name for t in threading.enumerate())\n"
        "import os\n"
        "tasks = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
        "print(sum(1 for t in tasks if t.startswith('tvx-intra-')))\n"
    )
    plain = run_child(code, TARVEX_BLOSSOM_INTRA_THREADS="0", TARVEX_BLOSSOM_INTRA_PAR="0").split()
    pooled = run_child(code, TARVEX_BLOSSOM_INTRA_THREADS="+3", TARVEX_BLOSSOM_INTRA_PAR="1").split()
    assert plain[0] == pooled[0]
    assert (plain[1], pooled[1]) == ("0", "3")
