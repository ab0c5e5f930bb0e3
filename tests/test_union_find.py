import threading

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import parity

CHAIN = [[0, 1], [1, 2]]
CONTIG = "The given array is not contiguous or is misaligned."
U8 = np.uint8


def arr(*v):
    return np.array(v, dtype=U8)


# ---------------------------------------------------------------------------
# UnionFindDecoder

def test_basic_decodes_and_properties():
    d = tv.UnionFindDecoder(CHAIN)
    assert (d.n_checks, d.n_qubits, d.is_weighted) == (2, 3, False)
    assert d.decode(arr(1, 0)).tolist() == [1, 0, 0]
    assert d.decode(arr(1, 1)).tolist() == [0, 1, 0]
    assert d.decode(arr(3, 2)).tolist() == [1, 0, 0]  # only bit 0 is read
    out = d.decode(arr(0, 0))
    assert out.dtype == U8 and out.shape == (3,)


def test_weights_change_the_answer_and_failed_update_keeps_state():
    d = tv.UnionFindDecoder(CHAIN, edge_weights=[5, 1, 1])
    assert d.is_weighted
    assert d.decode(arr(1, 0)).tolist() == [0, 1, 1]
    d.set_edge_weights([1, 1, 1])
    assert d.decode(arr(1, 0)).tolist() == [1, 0, 0]
    with pytest.raises(ValueError) as e:
        d.set_edge_weights([1, 1])
    assert str(e.value) == "qubit_weights length 2 != n_qubits 3"
    assert d.is_weighted
    with pytest.raises(ValueError) as e:
        d.set_edge_weights([1, float("nan"), 1])
    assert str(e.value) == "qubit_weights[1] is NaN — weights must be finite"
    plain = tv.UnionFindDecoder(CHAIN)
    with pytest.raises(ValueError):
        plain.set_edge_weights([1, 1])
    assert not plain.is_weighted
    weighted = tv.UnionFindDecoder(CHAIN, edge_weights=np.array([5.0, 1.0, 1.0]))
    assert weighted.decode(arr(1, 0)).tolist() == [0, 1, 1]


HYPER_MSG = ("UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
             "Qubit 0 participates in 3 checks (hyperedge).\n"
             "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
             "HyperedgePolicy::BestEffortVerified.\n"
             "(Codes from generate_surface_code_checks() contain weight-4 checks)")


@pytest.mark.parametrize("cls", [tv.UnionFindDecoder, tv.FastUnionFindDecoder])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([],), {}, "check_to_qubits must be non-empty"),
        (([[0], []],), {}, "All checks must be non-empty"),
        (([[0], [], [4294967295]],), {}, "All checks must be non-empty"),
        (([[0, 4294967295]],), {}, "Invalid qubit index (u32::MAX)"),
        (([[0, 5]],), {"n_qubits": 4}, "Qubit index 5 >= n_qubits 4"),
        (([[2, 3], [9]],), {"n_qubits": 3}, "Qubit index 9 >= n_qubits 3"),
        (([[0, 1], [0, 2], [0, 3]],), {}, HYPER_MSG),
        ((CHAIN,), {"hyperedge_policy": "Reject"},
         "unknown hyperedge_policy 'Reject': expected 'reject' or 'best_effort_verified'"),
        ((CHAIN,), {"edge_weights": [0, 0, 0]},
         "no edge carries a positive weight — cannot build a weighted growth metric"),
        ((CHAIN,), {"edge_weights": [1, float("inf"), 1]}, "qubit_weights[1] is inf — weights must be finite"),
    ],
)
def test_constructor_messages(cls, args, kwargs, message):
    with pytest.raises(ValueError) as e:
        cls(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("cls", [tv.UnionFindDecoder, tv.FastUnionFindDecoder, tv.BatchDecoder, tv.CPUBatchDecoder])
@pytest.mark.parametrize(
    "kwargs, exc, name",
    [
        ({"check_to_qubits": "01"}, TypeError, "check_to_qubits"),
        ({"check_to_qubits": [[0, -1]]}, OverflowError, "check_to_qubits"),
        ({"check_to_qubits": CHAIN, "n_qubits": -1}, OverflowError, "n_qubits"),
        ({"check_to_qubits": CHAIN, "n_qubits": 2.5}, TypeError, "n_qubits"),
        ({"check_to_qubits": CHAIN, "edge_weights": "abc"}, TypeError, "edge_weights"),
        ({"check_to_qubits": CHAIN, "edge_weights": [1, "x", 1]}, TypeError, "edge_weights"),
    ],
)
def test_constructor_conversion_errors(cls, kwargs, exc, name):
    with pytest.raises(exc) as e:
        cls(**kwargs)
    assert name in str(e.value)


def test_argument_matching():
    d = tv.UnionFindDecoder(CHAIN)
    with pytest.raises(TypeError):
        d.decode()
    with pytest.raises(TypeError):
        d.decode(arr(0, 0), arr(0, 0))
    with pytest.raises(TypeError):
        d.decode(syndrome=arr(0, 0), other=1)
    assert d.decode(syndrome=arr(1, 0)).tolist() == [1, 0, 0]
    with pytest.raises(TypeError):
        tv.UnionFindDecoder(CHAIN, check_to_qubits=CHAIN)
    with pytest.raises(TypeError):
        tv.UnionFindDecoder()


def test_huge_n_qubits_is_memory_error_not_a_crash():
    with pytest.raises(MemoryError):
        tv.UnionFindDecoder([[0, 1]], n_qubits=1 << 62).decode(arr(1))


def test_extra_qubits_are_never_flipped():
    d = tv.UnionFindDecoder([[0, 1]], n_qubits=10)
    assert d.n_qubits == 10
    assert d.decode(arr(1)).tolist() == [1] + [0] * 9


def test_decode_messages():
    d = tv.UnionFindDecoder(CHAIN)
    with pytest.raises(ValueError) as e:
        d.decode(arr(1, 0, 0))
    assert str(e.value) == "Syndrome length (3) does not match n_checks (2)"
    with pytest.raises(ValueError) as e:
        d.decode(np.zeros(4, dtype=U8)[::2])
    assert str(e.value) == f"Invalid syndrome array: {CONTIG}"
    for bad in ([1, 0], np.zeros(2, dtype=np.int64), np.zeros((1, 2), dtype=U8)):
        with pytest.raises(TypeError, match="syndrome"):
            d.decode(bad)


def test_decode_into():
    d = tv.UnionFindDecoder(CHAIN)
    out = np.full(3, 7, dtype=U8)
    assert d.decode_into(arr(1, 0), out) is None
    assert out.tolist() == [1, 0, 0]
    cases = [
        ((np.zeros(4, U8)[::2], np.zeros(3, U8)), f"Invalid syndrome array: {CONTIG}"),
        ((arr(1, 0, 0), np.zeros(3, U8)), "Syndrome length (3) does not match n_checks (2)"),
        ((arr(1, 0), np.zeros(6, U8)[::2]), f"Invalid correction array: {CONTIG}"),
        ((arr(1, 0), np.zeros(2, U8)), "Correction buffer length (2) does not match n_qubits (3)"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            d.decode_into(*args)
        assert str(e.value) == message
    square = tv.UnionFindDecoder([[0, 1], [1, 2], [2, 0]])
    same = np.zeros(3, U8)
    with pytest.raises(SystemError, match="correction"):
        square.decode_into(same, same)
    overlapping = np.zeros(5, U8)
    with pytest.raises(SystemError, match="correction"):
        square.decode_into(overlapping[:3], overlapping[2:])
    readonly = np.zeros(3, U8)
    readonly.flags.writeable = False
    with pytest.raises(SystemError, match="correction"):
        d.decode_into(arr(1, 0), readonly)


def test_batch_decode():
    d = tv.UnionFindDecoder(CHAIN)
    out = d.batch_decode(np.array([[1, 0], [1, 1], [0, 0]], dtype=U8))
    assert out.shape == (3, 3) and out.tolist() == [[1, 0, 0], [0, 1, 0], [0, 0, 0]]
    assert d.batch_decode(np.zeros((0, 2), U8)).shape == (0, 3)
    with pytest.raises(ValueError) as e:
        d.batch_decode(np.zeros((4, 3), U8))
    assert str(e.value) == "Expected shape (batch, 2), got [4, 3]"
    with pytest.raises(ValueError) as e:
        d.batch_decode(np.asfortranarray(np.zeros((4, 2), U8)))
    assert str(e.value) == f"Invalid syndromes array: {CONTIG}"
    with pytest.raises(TypeError, match="syndromes"):
        d.batch_decode(np.zeros(2, U8))


def test_flat_batches():
    d = tv.UnionFindDecoder(CHAIN)
    with pytest.raises(ValueError) as e:
        d.decode_batch_flat(np.zeros(10, U8), 3, 4)
    assert str(e.value) == "Expected 12 bytes for 3 shots × stride 4, got 10"
    buf = np.array([1, 0, 9, 9, 1, 1, 7, 7, 0, 0, 1, 1], dtype=U8)  # padding bytes are ignored
    assert d.decode_batch_flat(buf, 3, 4).tolist() == [1, 0, 0, 0, 1, 0, 0, 0, 0]
    assert d.decode_batch_flat(np.zeros(0, U8), 0, 2).shape == (0,)
    out = np.full(9, 5, U8)
    assert d.decode_batch_into_flat(buf, 3, 4, out) is None
    assert out.tolist() == [1, 0, 0, 0, 1, 0, 0, 0, 0]
    with pytest.raises(ValueError) as e:
        d.decode_batch_into_flat(buf, 3, 4, np.zeros(10, U8))
    assert str(e.value) == "Expected 9 bytes for 3 shots × 3 qubits, got 10"
    with pytest.raises(ValueError) as e:
        d.decode_batch_into_flat(buf, 3, 4, np.zeros(18, U8)[::2])
    assert str(e.value) == f"Invalid corrections array: {CONTIG}"
    with pytest.raises(OverflowError, match="num_shots"):
        d.decode_batch_flat(buf, -1, 4)


@pytest.mark.parametrize("cls", [tv.UnionFindDecoder, tv.FastUnionFindDecoder])
def test_flat_stride_smaller_than_n_checks_is_refused_before_decoding(cls):
    d = cls(CHAIN)
    out = np.full(6, 5, U8)
    with pytest.raises(ValueError) as e:
        d.decode_batch_into_flat(np.ones(2, U8), 2, 1, out)
    assert str(e.value) == "stride 1 must be >= n_checks 2"
    assert out.tolist() == [5] * 6
    with pytest.raises(ValueError):
        d.decode_batch_flat(np.ones(2, U8), 2, 1)
    assert d.decode_batch_flat(np.zeros(0, U8), 0, 1).shape == (0,)


def test_object_access_conflicts_during_a_released_batch():
    # A batch holds shared access while the interpreter lock is released: an exclusive
    # call from another thread must be refused for the whole batch.
    checks, n = tv.py_generate_repetition_code_checks(400)
    d = tv.UnionFindDecoder(checks, n)
    syndromes = np.random.default_rng(3).integers(0, 2, size=(20000, len(checks)), dtype=U8)
    errors = []
    started = threading.Event()

    def batch():
        started.set()
        for _ in range(5):
            d.batch_decode(syndromes)

    t = threading.Thread(target=batch)
    t.start()
    started.wait()
    while t.is_alive():
        try:
            d.set_edge_weights([1.0] * n)
        except RuntimeError as e:
            errors.append(str(e))
    t.join()
    assert errors and set(errors) == {"Already borrowed"}


# ---------------------------------------------------------------------------
# FastUnionFindDecoder

def test_fast_messages():
    f = tv.FastUnionFindDecoder(CHAIN)
    cases = [
        (lambda: f.decode(arr(1, 0, 0)), "Syndrome length mismatch: 3 != 2"),
        (lambda: f.decode(np.zeros(0, U8)), "Syndrome length mismatch: 0 != 2"),
        (lambda: f.decode(np.zeros(4, U8)[::2]), f"Invalid syndrome: {CONTIG}"),
        (lambda: f.batch_decode(np.zeros((4, 7), U8)), "Expected shape (batch, 2), got [4, 7]"),
        (lambda: f.batch_decode(np.asfortranarray(np.zeros((3, 2), U8))), f"Invalid syndromes: {CONTIG}"),
        (lambda: f.decode_batch_flat(np.zeros(5, U8), 1, 4), "Expected 4 bytes for 1 shots × stride 4, got 5"),
        (lambda: f.decode_batch_into_flat(np.zeros(4, U8), 2, 2, np.zeros(7, U8)),
         "Expected 6 bytes for 2 shots, got 7"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    assert f.batch_decode(np.zeros((0, 2), U8)).shape == (0, 3)
    assert tv.FastUnionFindDecoder([[0, 1], [0, 2], [0, 3]], hyperedge_policy="best_effort_verified").n_qubits == 4


def test_fast_decode_batch_into_flat_refuses_overlap_and_readonly():
    f = tv.FastUnionFindDecoder([[0, 1], [1, 2], [2, 0]])
    buf = np.zeros(6, U8)
    with pytest.raises(SystemError):
        f.decode_batch_into_flat(buf, 2, 3, buf)
    ro = np.zeros(6, U8)
    ro.flags.writeable = False
    with pytest.raises(SystemError):
        f.decode_batch_into_flat(np.zeros(6, U8), 2, 3, ro)


# ---------------------------------------------------------------------------
# BatchDecoder and CPUBatchDecoder

def test_batch_decoder_messages():
    b = tv.BatchDecoder(CHAIN)
    c = tv.CPUBatchDecoder(CHAIN)
    for m in (b.parallel_batch_decode, b.batch_decode, c.batch_decode_par, c.batch_decode_pooled,
              c.batch_decode_simd):
        with pytest.raises(ValueError) as e:
            m(np.zeros((4, 7), U8))
        assert str(e.value) == "Expected shape (batch, 2), got [4, 7]"
        with pytest.raises(ValueError) as e:
            m(np.asfortranarray(np.zeros((3, 2), U8)))
        assert str(e.value) == f"Invalid syndromes: {CONTIG}"
        assert m(np.zeros((0, 2), U8)).shape == (0, 3)
    with pytest.raises(ValueError) as e:
        c.decode(arr(1))
    assert str(e.value) == "Syndrome length 1 != n_checks 2"
    with pytest.raises(ValueError) as e:
        c.decode(np.zeros(4, U8)[::2])
    assert str(e.value) == f"Invalid syndrome: {CONTIG}"
    assert not hasattr(b, "set_edge_weights") and not hasattr(c, "set_edge_weights")
    with pytest.raises(TypeError):
        tv.BatchDecoder(CHAIN, hyperedge_policy="reject")


def test_parallel_batch_decode_into():
    b = tv.BatchDecoder(CHAIN)
    syn = np.array([[1, 0], [0, 0], [1, 1]], dtype=U8)
    out = np.ones((3, 3), dtype=U8)
    assert b.parallel_batch_decode_into(syn, out) is None
    assert out.tolist() == [[1, 0, 0], [0, 0, 0], [0, 1, 0]]
    cases = [
        ((syn, np.zeros((3, 4), U8)), "Expected corrections shape (3, 3), got [3, 4]"),
        ((np.zeros((3, 5), U8), np.zeros((9, 9), U8)), "Expected syndromes shape (batch, 2), got [3, 5]"),
        ((np.asfortranarray(np.zeros((3, 2), U8)), np.zeros((3, 3), U8)), f"Invalid syndromes: {CONTIG}"),
        ((syn, np.asfortranarray(np.zeros((3, 3), U8))), f"Invalid corrections array (must be C-contiguous): {CONTIG}"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            b.parallel_batch_decode_into(*args)
        assert str(e.value) == message
    b.parallel_batch_decode_into(np.zeros((0, 2), U8), np.zeros((0, 3), U8))
    sq = tv.BatchDecoder([[0, 1], [1, 2], [2, 0]])
    same = np.zeros((4, 3), U8)
    with pytest.raises(SystemError):
        sq.parallel_batch_decode_into(same, same)


# ---------------------------------------------------------------------------
# Every road gives the same corrections

def random_graph_code(rng, n_checks, n_qubits):
    """Random graph-like code: every qubit in one or two checks; an empty check gets a qubit of its own."""
    checks = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        for c in rng.choice(n_checks, size=rng.integers(1, 3), replace=False):
            checks[c].append(q)
    for c in checks:
        if not c:
            c.append(n_qubits)
            n_qubits += 1
    return checks, n_qubits


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_all_batch_paths_agree_with_single_decodes(seed, weighted):
    rng = np.random.default_rng(seed)
    checks, n_qubits = random_graph_code(rng, 30, 50)
    weights = list(rng.uniform(0.1, 5.0, size=n_qubits)) if weighted else None
    kwargs = dict(n_qubits=n_qubits, edge_weights=weights)
    uf = tv.UnionFindDecoder(checks, **kwargs)
    fast = tv.FastUnionFindDecoder(checks, **kwargs)
    bd = tv.BatchDecoder(checks, **kwargs)
    cpu = tv.CPUBatchDecoder(checks, **kwargs)
    for batch in (0, 1, 31, 32, 130, 700):
        syn = (rng.random((batch, 30)) < 0.2).astype(U8)
        syn[syn == 1] = rng.choice([1, 3], size=int(syn.sum())).astype(U8)  # bit 0 decides
        expected = np.array([uf.decode(s) for s in syn], dtype=U8).reshape(batch, n_qubits)
        results = [uf.batch_decode(syn), fast.batch_decode(syn), bd.batch_decode(syn), bd.parallel_batch_decode(syn),
                   cpu.batch_decode_par(syn), cpu.batch_decode_pooled(syn), cpu.batch_decode_simd(syn)]
        results.append(np.array([fast.decode(s) for s in syn], dtype=U8).reshape(batch, n_qubits))
        results.append(np.array([cpu.decode(s) for s in syn], dtype=U8).reshape(batch, n_qubits))
        into = np.ones((batch, n_qubits), U8)
        bd.parallel_batch_decode_into(syn, into)
        results.append(into)
        for stride in (30, 37, 64):
            flat = np.full((batch, stride), 0xAA, U8)
            flat[:, :30] = syn
            results.append(uf.decode_batch_flat(flat.reshape(-1), batch, stride).reshape(batch, n_qubits))
            results.append(fast.decode_batch_flat(flat.reshape(-1), batch, stride).reshape(batch, n_qubits))
            out = np.ones(batch * n_qubits, U8)
            fast.decode_batch_into_flat(flat.reshape(-1), batch, stride, out)
            results.append(out.reshape(batch, n_qubits))
        for r in results:
            assert np.array_equal(r, expected)


def test_best_effort_verified_graphs_are_verified_in_every_path():
    checks = [[0, 1], [0, 2], [0, 3]]
    uf = tv.UnionFindDecoder(checks, hyperedge_policy="best_effort_verified")
    fast = tv.FastUnionFindDecoder(checks, hyperedge_policy="best_effort_verified")
    assert uf.decode(arr(1, 1, 0)).tolist() == [0, 1, 1, 0]
    assert uf.decode(arr(1, 1, 1)).tolist() == [0, 1, 1, 1]
    assert uf.decode(arr(2, 0, 0)).tolist() == [0, 0, 0, 0]
    syn = np.array([[1, 1, 0], [1, 1, 1], [2, 0, 0]] * 40, dtype=U8)
    expected = np.array([[0, 1, 1, 0], [0, 1, 1, 1], [0, 0, 0, 0]] * 40, dtype=U8)
    assert np.array_equal(uf.batch_decode(syn), expected)
    assert np.array_equal(fast.batch_decode(syn), expected)
    assert np.array_equal(fast.decode_batch_flat(syn.reshape(-1), 120, 3).reshape(120, 4), expected)


def test_corrections_reproduce_syndromes_on_codes_with_boundaries(rng):
    checks, n = tv.py_generate_repetition_code_checks(41)
    d = tv.UnionFindDecoder(checks, n)
    h = tv.py_generate_parity_check_matrix(checks, n).astype(np.int64)
    err = (rng.random((2000, n)) < 0.1).astype(np.int64)
    syn = ((err @ h.T) % 2).astype(U8)
    out = d.batch_decode(syn).astype(np.int64)
    assert np.array_equal((out @ h.T) % 2, syn)


def test_aligned_buffers_work_with_the_strided_entry_points(rng):
    checks, n = tv.py_generate_repetition_code_checks(70)
    uf = tv.UnionFindDecoder(checks, n)
    fast = tv.FastUnionFindDecoder(checks, n)
    syn = (rng.random((50, len(checks))) < 0.1).astype(U8)
    buf = tv.aligned_syndrome_buffer(50, len(checks))
    assert buf.shape == (50, 128)
    buf[:, : len(checks)] = syn
    expected = uf.batch_decode(syn).reshape(-1)
    assert np.array_equal(uf.decode_batch_flat(buf.reshape(-1), 50, 128), expected)
    assert np.array_equal(fast.decode_batch_flat(buf.reshape(-1), 50, 128), expected)
    out = np.zeros(50 * n, U8)
    uf.decode_batch_into_flat(buf.reshape(-1), 50, 128, out)
    assert np.array_equal(out, expected)


def test_a_lone_defect_far_from_the_only_boundary_is_matched():
    # Chain of 12 checks whose only boundary edge is qubit 0: the defect at the far end needs
    # about twice as many growth rounds as there are nodes; the correction must still
    # reproduce the syndrome (the whole chain).
    n = 12
    checks = [[i, i + 1] for i in range(n - 1)] + [[n - 1]]
    syndrome = np.zeros(n, U8)
    syndrome[-1] = 1
    for cls in (tv.UnionFindDecoder, tv.FastUnionFindDecoder):
        out = cls(checks).decode(syndrome)
        assert out.tolist() == [1] * n
        assert np.array_equal(parity(checks, out), syndrome)
