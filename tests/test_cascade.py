"""HybridCascadeDecoder: construction, counters, escalation and messages."""

import threading

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import refusals_while_running

U8 = np.uint8


def chain(n):
    return [[i, i + 1] for i in range(n - 1)]


def test_escalation_names_are_compared_exactly():
    for bad in ("BPOSD", " bposd", "Blossom", ""):
        with pytest.raises(ValueError) as e:
            tv.HybridCascadeDecoder(chain(5), escalation=bad)
        assert str(e.value) == f"Unknown escalation decoder '{bad}': expected 'blossom' or 'bposd'"
    with pytest.raises(TypeError):
        tv.HybridCascadeDecoder(chain(5), escalation=3)


def test_blossom_escalation_ignores_the_error_rate(rng):
    checks, n = tv.py_generate_ring_code_checks(5)
    syndromes = rng.integers(0, 2, size=(100, len(checks)), dtype=U8)
    a = tv.HybridCascadeDecoder(checks, n)
    b = tv.HybridCascadeDecoder(checks, n, escalation="blossom", error_rate=0.3)
    assert np.array_equal(a.batch_decode(syndromes), b.batch_decode(syndromes))
    assert (a.prefilter_hits, a.escalations) == (b.prefilter_hits, b.escalations)


def test_fresh_counters_and_the_hit_rate():
    d = tv.HybridCascadeDecoder(chain(10))
    assert (d.prefilter_hits, d.escalations, d.prefilter_hit_rate) == (0, 0, 0.0)
    assert d.prefilter_wall_us == 0.0 and d.escalation_wall_us == 0.0
    for _ in range(3):
        d.decode(np.zeros(9, U8))
    s = np.zeros(9, U8)
    s[0] = 1  # one flip next to the boundary: accepted
    d.decode(s)
    assert (d.prefilter_hits, d.escalations, d.prefilter_hit_rate) == (1, 0, 1.0)
    assert d.prefilter_wall_us > 0.0 and d.escalation_wall_us == 0.0
    s[:] = 0
    s[4] = 1  # weight 5 to either boundary: escalated
    d.decode_timed(s, 0.0)
    assert (d.prefilter_hits, d.escalations, d.prefilter_hit_rate) == (1, 1, 0.5)


def test_decodes_equal_the_second_stage_when_nothing_is_accepted(rng):
    checks, n = tv.py_generate_ring_code_checks(4)
    syndromes = rng.integers(0, 2, size=(80, len(checks)), dtype=U8)
    blossom = tv.BlossomDecoder(checks, n, None)
    d = tv.HybridCascadeDecoder(checks, n, max_accept_weight=0)
    assert np.array_equal(d.batch_decode(syndromes), blossom.batch_decode(syndromes))
    bp = tv.BPOSDDecoder(checks, n, 0.02, "exact", 0)
    e = tv.HybridCascadeDecoder(checks, n, None, 0, "bposd", 0.02)
    assert np.array_equal(e.batch_decode(syndromes), bp.batch_decode(syndromes))
    assert np.array_equal(e.batch_decode_timed(syndromes, float("nan")), bp.batch_decode(syndromes))
    nonzero = int((syndromes != 0).any(axis=1).sum())
    assert e.escalations == 2 * nonzero and e.prefilter_hits == 0


def test_messages_leave_the_counters_alone():
    d = tv.HybridCascadeDecoder(chain(8))
    with pytest.raises(ValueError, match=r"^Syndrome length 8 != n_checks 7$"):
        d.decode(np.ones(8, U8))
    with pytest.raises(ValueError, match=r"^Syndrome length 6 != n_checks 7$"):
        d.decode_timed(np.ones(6, U8), 1.0)
    with pytest.raises(ValueError, match=r"^Expected shape \(batch, 7\), got \[3, 8\]$"):
        d.batch_decode(np.ones((3, 8), U8))
    with pytest.raises(ValueError, match=r"^Expected shape \(batch, 7\), got \[3, 8\]$"):
        d.batch_decode_timed(np.ones((3, 8), U8), 1.0)
    assert d.batch_decode(np.zeros((0, 7), U8)).shape == (0, 8)
    assert (d.prefilter_hits, d.escalations) == (0, 0)


def test_refusals_at_construction():
    for escalation in (None, "bposd"):
        with pytest.raises(ValueError, match="^check_to_qubits must be non-empty$"):
            tv.HybridCascadeDecoder([], escalation=escalation)
    with pytest.raises(ValueError, match=r"^qubit index 4 >= n_qubits 3 \(largest allowed index is 2\)$"):
        tv.HybridCascadeDecoder(chain(5), 3, escalation="bposd")
    with pytest.raises(TypeError):
        tv.HybridCascadeDecoder(chain(5), edge_weights="1.0")
    # A hyperedge code has no prefilter: every non-zero shot is escalated.
    d = tv.HybridCascadeDecoder([[0, 1], [0, 2], [0, 3]])
    d.batch_decode(np.array([[1, 0, 1], [0, 0, 0], [1, 1, 0]], U8))
    assert (d.prefilter_hits, d.escalations) == (0, 2)


def test_zero_qubits_batch():
    d = tv.HybridCascadeDecoder(chain(5), 0)
    out = d.batch_decode(np.array([[1, 0, 0, 0], [0, 0, 0, 0], [0, 1, 1, 0]], U8))
    assert out.shape == (3, 0)
    assert (d.prefilter_hits, d.escalations) == (0, 2)


def test_batches_share_the_object_and_single_decodes_are_refused_meanwhile(rng):
    checks, n = tv.py_generate_ring_code_checks(9)
    d = tv.HybridCascadeDecoder(checks, n)
    syndromes = rng.integers(0, 2, size=(20000, len(checks)), dtype=U8)
    s = syndromes[1].copy()
    refused = refusals_while_running(lambda: d.batch_decode(syndromes),
                                     {"decode": lambda: d.decode(s), "decode_timed": lambda: d.decode_timed(s, 1.0)},
                                     allowed=(lambda: d.prefilter_hits, lambda: d.batch_decode(syndromes[:50])))
    assert set(refused["decode"]) == {"Already borrowed"} and set(refused["decode_timed"]) == {"Already borrowed"}


def test_docstrings():
    doc = tv.HybridCascadeDecoder.batch_decode.__doc__
    assert doc.splitlines()[0] == "`batch_decode(syndromes: np.ndarray) -> np.ndarray`"
    assert "See [`HybridCascadeDecoder::batch_decode`]." in doc
    assert tv.HybridCascadeDecoder.batch_decode_timed.__doc__.startswith(
        "`batch_decode_timed(syndromes, max_latency_ms) -> np.ndarray`\n\n")
    assert tv.HybridCascadeDecoder.prefilter_wall_us.__doc__.startswith(
        "Cumulative wall-clock microseconds spent in the pre-filter phase")
    assert tv.HybridCascadeDecoder.decode.__doc__ in ("", None)
