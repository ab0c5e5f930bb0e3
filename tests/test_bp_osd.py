"""BPOSDDecoder: construction and its messages, the decode methods' checks and results, latency
recording. What every decoder promises is in test_decoder_contract.py."""

import math

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import parity, run_fresh

U8 = np.uint8
CHAIN = [[0, 1], [1, 2]]
CONTIG = "The given array is not contiguous or is misaligned."


def hypergraph_product(h):
    """X checks of the hypergraph product of a classical check matrix with itself."""
    h = np.asarray(h, dtype=U8)
    m, n = h.shape
    hx = np.hstack([np.kron(h, np.eye(n, dtype=U8)), np.kron(np.eye(m, dtype=U8), h.T)])
    return [np.flatnonzero(row).tolist() for row in hx], hx.shape[1]


@pytest.mark.parametrize(
    "args, message",
    [
        (([], None, 0.1), "check_to_qubits must be non-empty"),
        (([[0], []], None, 0.1), "All checks must be non-empty"),
        (([[0, 2**32 - 1], []], None, 0.1), "All checks must be non-empty"),
        (([[0, 2**32 - 1]], 7, 0.1), "qubit index u32::MAX is reserved"),
        (([[0, 5], [7]], 6, 0.1), "qubit index 7 >= n_qubits 6 (largest allowed index is 5)"),
        (([[0]], 0, 0.1), "qubit index 0 >= n_qubits 0 (largest allowed index is 0)"),
        ((CHAIN, None, 0.1, "Exact"), 'bp_method must be "exact" or "min_sum", got "Exact"'),
        ((CHAIN, None, 0.1, "min-sum"), 'bp_method must be "exact" or "min_sum", got "min-sum"'),
        ((CHAIN, None, 0.1, 'a"b\\c\n\t\x01'), 'bp_method must be "exact" or "min_sum", got "a\\"b\\\\c\\n\\t\\u{1}"'),
        # The method is read before the checks are built.
        (([], None, 0.1, "nope"), 'bp_method must be "exact" or "min_sum", got "nope"'),
    ],
)
def test_construction_messages(args, message):
    with pytest.raises(ValueError) as e:
        tv.BPOSDDecoder(*args)
    assert str(e.value) == message


def test_arguments_convert_in_order_before_any_value_is_checked():
    with pytest.raises(TypeError, match="bp_method"):
        tv.BPOSDDecoder([], None, 0.1, 3)
    with pytest.raises(OverflowError, match="osd_order"):
        tv.BPOSDDecoder(CHAIN, None, 0.1, "Exact", -1)
    with pytest.raises(TypeError, match="error_rate"):
        tv.BPOSDDecoder(CHAIN, None, "0.1")
    with pytest.raises(OverflowError, match="n_qubits"):
        tv.BPOSDDecoder(CHAIN, -1, 0.1)
    with pytest.raises(TypeError):
        tv.BPOSDDecoder(CHAIN, None)  # error_rate is required


def test_sizes_methods_and_rates():
    d = tv.BPOSDDecoder(CHAIN, None, 0.1)
    assert (d.n_qubits, d.n_checks) == (3, 2)
    assert tv.BPOSDDecoder(CHAIN, 9, 0.1, bp_method="relay", osd_order=3).n_qubits == 9
    # A non-finite rate is taken as 0.1, so these decoders give the same posteriors.
    s = np.array([1, 0], U8)
    expected = tv.BPOSDDecoder(CHAIN, None, 0.1).bp_decode(s, 4)
    for rate in (math.nan, math.inf, -math.inf):
        assert np.array_equal(tv.BPOSDDecoder(CHAIN, None, rate).bp_decode(s, 4), expected)
    assert np.array_equal(tv.BPOSDDecoder(CHAIN, None, 0.5).bp_decode(s, 0), np.zeros(3))


def test_single_shot_checks():
    d = tv.BPOSDDecoder(CHAIN, None, 0.1)
    for call in (lambda s: d.decode(s), lambda s: d.decode_timed(s, 5.0), lambda s: d.bp_decode(s, 3)):
        with pytest.raises(ValueError) as e:
            call(np.array([1], U8))
        assert str(e.value) == "Syndrome length 1 != n_checks 2"
        with pytest.raises(ValueError) as e:
            call(np.zeros(4, U8)[::2])
        assert str(e.value) == f"Invalid syndrome: {CONTIG}"
    with pytest.raises(TypeError, match="max_latency_ms"):
        d.decode_timed(np.zeros(2, U8), "fast")
    with pytest.raises(OverflowError, match="max_iterations"):
        d.bp_decode(np.zeros(2, U8), -1)


def test_bp_decode_and_decode_timed():
    d = tv.BPOSDDecoder(CHAIN, None, 0.1)
    s = np.array([1, 1], U8)
    prior = d.bp_decode(s, 0)
    assert prior.dtype == np.float64 and prior.shape == (3,)
    assert np.all(prior == math.log(0.9 / 0.1))
    post = d.bp_decode(s, 50)
    assert post[1] < 0 < post[0] and post[2] > 0
    assert d.decode(s).tolist() == [0, 1, 0]
    for budget in (math.nan, math.inf, 1e9):
        assert d.decode_timed(s, budget).tolist() == [0, 1, 0]
    # No iteration at all: the post-processing of the prior still reproduces the syndrome.
    for budget in (0.0, -1.0):
        out = d.decode_timed(s, budget)
        assert out.dtype == U8 and parity(CHAIN, out).tolist() == [1, 1]


def test_batch_shapes_and_messages():
    d = tv.BPOSDDecoder(CHAIN, None, 0.1)
    assert d.batch_decode(np.zeros((0, 2), U8)).shape == (0, 3)
    with pytest.raises(ValueError) as e:
        d.batch_decode(np.zeros((5, 0), U8))
    assert str(e.value) == "Expected shape (batch, 2), got [5, 0]"
    with pytest.raises(ValueError) as e:
        d.batch_decode(np.zeros((4, 2), U8, order="F")[::2])
    assert str(e.value) == f"Invalid syndromes: {CONTIG}"


def test_flat_batch_checks_and_padding():
    d = tv.BPOSDDecoder(CHAIN, None, 0.1)
    with pytest.raises(ValueError) as e:
        d.decode_batch_flat(np.zeros(5, U8), 3, 2)
    assert str(e.value) == "Expected 6 bytes for 3 shots × stride 2, got 5"
    with pytest.raises(ValueError) as e:
        d.decode_batch_flat(np.zeros(12, U8)[::2], 3, 2)
    assert str(e.value) == f"Invalid syndromes array: {CONTIG}"
    assert d.decode_batch_flat(np.zeros(0, U8), 0, 5).shape == (0,)
    # Padding bytes are never read.
    rows = np.array([[1, 0], [0, 1], [1, 1]], U8)
    flat = np.full((3, 7), 0xFF, U8)
    flat[:, :2] = rows
    out = d.decode_batch_flat(flat.reshape(-1), 3, 7)
    assert np.array_equal(out.reshape(3, 3), d.batch_decode(rows))
    # A stride below n_checks reaches past the buffer: an internal error, not a ValueError.
    with pytest.raises(SystemError):
        d.decode_batch_flat(np.zeros(3, U8), 3, 1)


@pytest.mark.parametrize("method", ["min_sum", "exact", "relay"])
def test_hypergraph_product_code_is_decoded(method, rng):
    # A qLDPC code: every qubit in several weight-6 checks.
    ring = [[i, (i + 1) % 5, (i + 2) % 5] for i in range(5)]
    checks, n = hypergraph_product([[1 if q in row else 0 for q in range(5)] for row in ring])
    d = tv.BPOSDDecoder(checks, n, 0.03, method, 3)
    errors = (rng.random((60, n)) < 0.03).astype(U8)
    syndromes = np.array([parity(checks, e) for e in errors])
    corrections = d.batch_decode(syndromes)
    assert all(np.array_equal(parity(checks, c), s) for c, s in zip(corrections, syndromes))
    assert np.array_equal(corrections, np.array([d.decode(s) for s in syndromes]))


@pytest.mark.parametrize("method", ["min_sum", "exact", "relay"])
def test_combination_sweep_finds_lighter_corrections_than_osd_zero(method, rng):
    # The same hypergraph-product code at a rate where BP often leaves the syndrome unsolved:
    # order 4 starts from the order-0 correction and keeps only strictly lighter valid ones.
    ring = [[i, (i + 1) % 5, (i + 2) % 5] for i in range(5)]
    checks, n = hypergraph_product([[1 if q in row else 0 for q in range(5)] for row in ring])
    errors = (rng.random((200, n)) < 0.08).astype(U8)
    syndromes = np.array([parity(checks, e) for e in errors])
    zero = tv.BPOSDDecoder(checks, n, 0.08, method, 0).batch_decode(syndromes)
    swept = tv.BPOSDDecoder(checks, n, 0.08, method, 4).batch_decode(syndromes)
    assert all(np.array_equal(parity(checks, c), s) for c, s in zip(swept, syndromes))
    lighter = swept.sum(axis=1) < zero.sum(axis=1)
    assert (swept.sum(axis=1) <= zero.sum(axis=1)).all()
    assert lighter.sum() >= 10, lighter.sum()


# A qubit that every check listing it lists an even number of times changes no check: no
# correction may set it. Min-sum set qubit 8 of the first code (weight 4 at order 4, 3 without
# it); every schedule set qubit 4 of the second (weight 3, 2 without it).
ZERO_COLUMN_CASES = [
    ([[0, 3, 4, 7, 8, 8], [1, 2, 6], [4], [0, 1, 3, 5, 6, 7], [5], [2]], [0, 1, 1, 0, 0, 0], [8], 3),
    ([[0, 4, 4], [1], [2, 2], [3, 3], [4, 4, 1, 2]], [1, 1, 0, 0, 1], [3, 4], 2),
]


@pytest.mark.parametrize("method", ["min_sum", "exact", "relay"])
@pytest.mark.parametrize("order", [0, 1, 2, 4, 8])
@pytest.mark.parametrize("checks, syndrome, zero, least", ZERO_COLUMN_CASES)
def test_qubits_whose_column_is_zero_are_never_set(checks, syndrome, zero, least, method, order):
    d = tv.BPOSDDecoder(checks, None, 0.1, method, order)
    s = np.array(syndrome, U8)
    rows = np.tile(s, (50, 1))
    corrections = [d.decode(s), d.decode_timed(s, math.inf), *d.batch_decode(rows),
                   *d.decode_batch_flat(rows.reshape(-1), 50, len(syndrome)).reshape(50, -1)]
    for c in corrections:
        assert np.array_equal(c, corrections[0])
    c = corrections[0]
    assert np.array_equal(parity(checks, c), s)
    assert not c[zero].any(), c
    if order > 0:
        assert c.sum() == least


SETUP = "import numpy as np, tarvex_decoder_v3 as tv\nd = tv.BPOSDDecoder([[0, 1], [1, 2]], None, 0.1)\n"


@pytest.mark.parametrize(
    "call",
    [
        "d.decode(np.zeros(2, np.uint8))",
        "d.decode_batch_flat(np.zeros(0, np.uint8), 0, 2)",
        "d.decode_batch_flat(np.zeros(4, np.uint8), 2, 2)",
        "d.batch_decode(np.zeros((3, 2), np.uint8))",
    ],
)
def test_timed_methods_record_a_sample(call):
    run_fresh(SETUP + "assert tv.get_latency_quantiles() is None\n" + call + "\n"
              "assert tv.get_latency_quantiles() is not None\nprint('ok')\n")


def test_untimed_methods_and_refused_calls_record_nothing():
    run_fresh(
        SETUP
        + "d.decode_timed(np.zeros(2, np.uint8), 1.0)\n"
        "d.bp_decode(np.zeros(2, np.uint8), 5)\n"
        "for bad in (lambda: d.decode(np.zeros(3, np.uint8)), lambda: d.decode_batch_flat(np.zeros(3, np.uint8), 2, 2),\n"
        "            lambda: d.batch_decode(np.zeros((2, 3), np.uint8))):\n"
        "    try:\n        bad()\n    except ValueError:\n        pass\n"
        "assert tv.get_latency_quantiles() is None\n"
        "print('ok')\n"
    )
