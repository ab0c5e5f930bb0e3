"""SpaceTimeDecoder, SlidingWindowDecoder and StreamingDecoder: construction and mode choice,
their own texts, the window and history logic, decode_rounds, and the guards against sizes no
machine holds."""
import threading
import warnings

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import parity, refusals_while_running
from decoder_registry import toric_checks

U8 = np.uint8
CHAIN = [[0, 1], [1, 2]]
SINGLES = [[0], [1], [2]]  # each qubit alone in its check: a correction equals its syndrome
CONTIG = "The given array is not contiguous or is misaligned."
MIXED_OR = ("check_types, p_data and p_meas must be provided together (space-time mode) or all omitted "
            "(legacy OR mode)")
MIXED_DECAY = ("check_types, p_data and p_meas must be provided together (space-time mode) or all omitted "
               "(legacy decay mode)")
STREAMING_DEPRECATED = ("StreamingDecoder without check_types/p_data/p_meas uses deprecated OR accumulation; pass "
                        "them together (or use SpaceTimeDecoder) for fault-tolerant temporal decoding")
SLIDING_DEPRECATED = ("SlidingWindowDecoder without check_types/p_data/p_meas uses deprecated decay accumulation; "
                      "pass them together (or use SpaceTimeDecoder) for fault-tolerant temporal decoding")


def arr(*v):
    return np.array(v, dtype=U8)


def space_time_args(checks, n_qubits, p=0.02, types=None):
    return dict(check_types=types if types is not None else [False] * len(checks), p_data=[p] * n_qubits,
                p_meas=[p] * len(checks))


def legacy(cls, *args, **kwargs):
    with pytest.warns(DeprecationWarning):
        return cls(*args, **kwargs)


def no_warning(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            return call()
        finally:
            assert caught == []


# ---------------------------------------------------------------------------------------
# SpaceTimeDecoder

def test_space_time_decoder_builds_buffers_and_decodes():
    d = tv.SpaceTimeDecoder([[0, 1], [1, 2]], [False, False], 3, [0.01] * 3, [0.01] * 2)
    assert (d.n_checks, d.n_qubits, d.n_rounds, d.n_rounds_buffered) == (2, 3, 3, 0)
    assert d.decode_history().tolist() == [0, 0, 0]
    assert d.last_decode_used_fallback is False and d.fallback_count == 0
    for _ in range(4):
        d.update(arr(0, 1))
    assert d.n_rounds_buffered == 3
    first = d.decode_history()
    assert first.dtype == U8 and first.tolist() == [0, 0, 1]
    assert d.decode_history().tolist() == first.tolist()  # the rounds stay buffered
    # A last round with a byte other than 0 and 1 never passes the faithfulness test.
    d.update(arr(0, 3))
    assert d.decode_history().tolist() == tv.UnionFindDecoder([[0, 1], [1, 2]]).decode(arr(0, 3)).tolist()
    assert d.last_decode_used_fallback is True and d.fallback_count == 1
    d.reset()
    assert d.n_rounds_buffered == 0 and d.fallback_count == 1
    assert d.decode_history().tolist() == [0, 0, 0] and d.last_decode_used_fallback is False


def test_space_time_decoder_arguments():
    with pytest.raises(TypeError, match="check_types"):
        tv.SpaceTimeDecoder(CHAIN, [0, 0], 3, [0.01] * 3, [0.01] * 2)
    tv.SpaceTimeDecoder(CHAIN, [np.bool_(True), np.False_], 3, [0, 0, 0], [1e-3, 1e-3])  # ints are floats here
    tv.SpaceTimeDecoder(CHAIN, np.array([True, False]), 3, [0.01] * 3, [0.01] * 2)
    with pytest.raises(ValueError, match=r"^n_rounds must be > 0$"):
        tv.SpaceTimeDecoder(CHAIN, [False, False], 0, [0.01] * 3, [0.01] * 2)
    with pytest.raises(OverflowError):
        tv.SpaceTimeDecoder(CHAIN, [False, False], -1, [0.01] * 3, [0.01] * 2)
    with pytest.raises(TypeError, match="check_to_qubits"):
        tv.SpaceTimeDecoder("01", [False, False], 1, [0.01] * 3, [0.01] * 2)
    cases = [
        (([False, False], 1, [0.1, float("nan"), 0.1], [0.1, 0.1]), "p_data[1] = NaN must be in [0.0, 1.0)"),
        (([True, False], 1, [0.1] * 3, [0.01, 2.0]), "p_meas[1] = 2 must be in [0.0, 1.0)"),
        (([False, False], 1, [-0.0000001, 0.1, 0.1], [0.1, 0.1]), "p_data[0] = -0.0000001 must be in [0.0, 1.0)"),
        (([False], 1, [0.1] * 3, [0.1, 0.1]), "check_types length 1 must match check_to_qubits length 2"),
        (([False, False], 1, [0.1] * 2, [0.1, 0.1]), "p_data length 2 must match n_qubits 3"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            tv.SpaceTimeDecoder(CHAIN, *args)
        assert str(e.value) == message
    # A qubit in two checks of each type is a hyperedge for the fallback; one type alone is not.
    z = [[0, 1, 3, 4], [4, 5, 7, 8], [2, 5], [3, 6]]
    x = [[1, 2, 4, 5], [3, 4, 6, 7], [0, 1], [7, 8]]
    with pytest.raises(ValueError, match="only support stabilizer codes with checks of weight"):
        tv.SpaceTimeDecoder(z + x, [False] * 4 + [True] * 4, 2, [0.01] * 9, [0.01] * 8)
    assert tv.SpaceTimeDecoder(z, [False] * 4, 2, [0.01] * 9, [0.01] * 4).n_qubits == 9


def test_space_time_decoder_rounds_and_texts():
    d = tv.SpaceTimeDecoder(CHAIN, [False, False], 2, [0.01] * 3, [0.01] * 2)
    with pytest.raises(TypeError, match="round_syndrome"):
        d.update([0, 1])
    with pytest.raises(ValueError) as e:
        d.update(np.zeros(5, U8))
    assert str(e.value) == "round_syndrome length 5 must match n_checks 2"
    with pytest.raises(ValueError) as e:
        d.update(np.zeros(10, U8)[::2])  # strided: refused before its length is looked at
    assert str(e.value) == f"Invalid syndrome: {CONTIG}"
    assert d.n_rounds_buffered == 0
    assert tv.SpaceTimeDecoder.__text_signature__ == "(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)"
    assert "three-dimensional (space x time)" in tv.SpaceTimeDecoder.__doc__
    assert d.update.__text_signature__ == "($self, round_syndrome)"
    assert d.update.__doc__ == "Ingest one raw syndrome round. Raises `ValueError` on a length\nmismatch rather than panicking."
    assert d.reset.__doc__ == "Discard all buffered rounds, resetting to a fresh (empty) window."
    assert d.decode_history.__doc__ == (
        "Decode the currently-buffered rounds (XOR-differenced 3D matching,\nUF-fallback on the final round if "
        "the result is not\nsyndrome-faithful). Returns an all-zero correction if no rounds have\nbeen buffered "
        "yet.")


def test_space_time_decode_corrects_single_faults_on_the_torus():
    checks, n = toric_checks(3)
    d = tv.SpaceTimeDecoder(checks, [False] * 9, 3, [0.02] * n, [0.02] * 9)
    for q in range(n):
        for t in range(3):
            error = np.zeros(n, U8)
            d.reset()
            for r in range(3):
                if r == t:
                    error[q] ^= 1
                d.update(parity(checks, error))
            c = d.decode_history()
            assert not d.last_decode_used_fallback
            assert (parity(checks, c ^ error) == 0).all()
            assert (c ^ error).sum() in (0, 4)  # the error itself or it times a face of the lattice


def test_errors_present_from_the_first_round_decode_without_fallback():
    # A chain of two errors that is already there when the first round is read: every decoder of
    # the stream pairs its two events through the chain, never through the time boundary.
    checks, n = toric_checks(5)
    types, rates = [False] * 25, dict(p_data=[0.01] * n, p_meas=[0.01] * 25)
    error = np.zeros(n, U8)
    error[[0, 2]] = 1
    rounds = np.array([parity(checks, error)] * 5, dtype=U8)
    st = tv.SpaceTimeDecoder(checks, types, 5, rates["p_data"], rates["p_meas"])
    window = tv.SlidingWindowDecoder(checks, window_size=5, check_types=types, **rates)
    stream = tv.StreamingDecoder(checks, history_size=5, check_types=types, **rates)
    for r in rounds:
        st.update(r)
        last = window.update(r)
    for c in (st.decode_history(), last, stream.decode_rounds(rounds)):
        assert c.tolist() == error.tolist()
    assert st.fallback_count == 0 and not st.last_decode_used_fallback


@pytest.mark.parametrize("span", [1, 2, 3, 4, 6])
def test_a_stream_before_the_window_is_full_meets_the_time_boundary_after_its_newest_round(span):
    # Repetition code d = 7, one round in which only check 2 fires: one measurement edge to the
    # time boundary after that round against three data edges to the space boundary, whatever
    # the rounds a decoder spans: every decoder answers with a measurement error, no data flip.
    checks, n = tv.py_generate_repetition_code_checks(7)
    types, rates = [False] * 6, dict(p_data=[0.01] * n, p_meas=[0.01] * 6)
    rounds = np.array([[0, 0, 1, 0, 0, 0]], dtype=U8)
    st = tv.SpaceTimeDecoder(checks, types, span, rates["p_data"], rates["p_meas"])
    st.update(rounds[0])
    window = tv.SlidingWindowDecoder(checks, window_size=span, check_types=types, **rates)
    stream = tv.StreamingDecoder(checks, history_size=span, check_types=types, **rates)
    answers = [st.decode_history(), window.update(rounds[0]), stream.update(rounds[0]), stream.decode_rounds(rounds)]
    for c in answers:
        assert c.tolist() == [0] * n
    assert st.fallback_count == 0


def test_a_long_span_fed_fewer_rounds_answers_as_a_span_of_those_rounds():
    # Toric d = 9 with rates drawn in 4.5-5 % and spans of 10,000 rounds fed nine: each answer,
    # after every round and of decode_rounds, is the same decoder's at a span of nine (itself
    # the answer of a span of as many rounds as it holds), for the three classes alike. Once the
    # long span weighed its edges in the coarser step of its whole lattice, and about one answer
    # of ten differed.
    checks, n = toric_checks(9)
    m = len(checks)
    types = [False] * m
    rng = np.random.default_rng(10000)
    p_data, p_meas = rng.uniform(0.045, 0.05, n).tolist(), rng.uniform(0.045, 0.05, m).tolist()
    shots = []
    for _ in range(30):
        e, rounds = np.zeros(n, dtype=U8), []
        for _ in range(9):
            e ^= (rng.random(n) < p_data).astype(U8)
            rounds.append(parity(checks, e) ^ (rng.random(m) < p_meas).astype(U8))
        shots.append(np.array(rounds, dtype=U8))

    def space_time(span):
        d = tv.SpaceTimeDecoder(checks, types, span, p_data, p_meas)
        out = []
        for rounds in shots:
            d.reset()
            for r in rounds:
                d.update(r)
                out.append(d.decode_history().tolist())
        return out

    def window_updates(d, decode_rounds=False):
        out = []
        for rounds in shots:
            d.flush()
            out += [d.update(r).tolist() for r in rounds]
            if decode_rounds:
                out.append(d.decode_rounds(rounds).tolist())
        return out

    kw = dict(check_types=types, p_data=p_data, p_meas=p_meas)
    answers = {
        "SpaceTimeDecoder": space_time,
        "SlidingWindowDecoder": lambda span: window_updates(tv.SlidingWindowDecoder(checks, window_size=span, **kw)),
        "StreamingDecoder": lambda span: window_updates(tv.StreamingDecoder(checks, history_size=span, **kw), True),
    }
    for name, answers_of in answers.items():
        assert answers_of(10_000) == answers_of(9), name


def test_rates_above_one_half_decode_and_end():
    checks, n = toric_checks(3)
    d = tv.SpaceTimeDecoder(checks, [False] * 9, 4, [0.9] * n, [0.75] * 9)
    rng = np.random.default_rng(3)
    for _ in range(20):
        d.update((rng.random(9) < 0.5).astype(U8))
        c = d.decode_history()
        assert c.shape == (n,)


def test_sizes_no_machine_holds_are_memory_errors():
    with pytest.raises(MemoryError):
        tv.SpaceTimeDecoder(CHAIN, [False, False], 2**62, [0.01] * 3, [0.01] * 2)
    with pytest.raises(MemoryError):
        tv.SpaceTimeDecoder(CHAIN, [False, False], 2**40, [0.01] * 3, [0.01] * 2)
    with pytest.raises(MemoryError):
        tv.SlidingWindowDecoder(CHAIN, window_size=2**62, **space_time_args(CHAIN, 3))
    with pytest.raises(MemoryError):
        legacy(tv.SlidingWindowDecoder, CHAIN, window_size=2**62)
    with pytest.raises(MemoryError):
        tv.StreamingDecoder(CHAIN, history_size=2**40, **space_time_args(CHAIN, 3))
    with pytest.raises(MemoryError):
        legacy(tv.StreamingDecoder, CHAIN, history_size=2**62)
    # The largest index gives n_qubits 2**32, counted in 64 bits.
    with pytest.raises(ValueError) as e:
        tv.SpaceTimeDecoder([[2**32 - 1]], [False], 1, [], [0.1])
    assert str(e.value) == "p_data length 0 must match n_qubits 4294967296"


# ---------------------------------------------------------------------------------------
# Mode choice of the window decoders

@pytest.mark.parametrize("cls,mixed", [(tv.SlidingWindowDecoder, MIXED_DECAY), (tv.StreamingDecoder, MIXED_OR)])
def test_mixed_arguments_are_refused_without_a_warning(cls, mixed):
    for given in ({"check_types": [False, False]}, {"p_data": [0.1] * 3, "p_meas": [0.1] * 2},
                  {"check_types": [False, False], "p_meas": [0.1] * 2}):
        with pytest.raises(ValueError) as e:
            no_warning(lambda: cls(CHAIN, **given))
        assert str(e.value) == mixed
    with pytest.raises(TypeError, match="check_types"):
        no_warning(lambda: cls(CHAIN, check_types=[0, 1], p_data=[0.1] * 3, p_meas=[0.1] * 2))
    d = no_warning(lambda: cls(CHAIN, check_types=[False, True], p_data=[0.1] * 3, p_meas=[0.1] * 2))
    assert d.is_space_time is True


@pytest.mark.parametrize("cls,message", [(tv.SlidingWindowDecoder, SLIDING_DEPRECATED),
                                         (tv.StreamingDecoder, STREAMING_DEPRECATED)])
def test_legacy_modes_warn_and_warnings_as_errors_build_nothing(cls, message):
    with pytest.warns(DeprecationWarning) as caught:
        d = cls(CHAIN)
    assert [str(w.message) for w in caught] == [message]
    assert d.is_space_time is False
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match="uses deprecated"):
            cls(CHAIN)


# ---------------------------------------------------------------------------------------
# SlidingWindowDecoder

def test_sliding_window_decay():
    d = legacy(tv.SlidingWindowDecoder, SINGLES)
    assert (d.window_size, d.decay_factor, d.current_round, d.n_checks, d.n_qubits) == (10, 0.8, 0, 3, 3)
    assert d.decode().tolist() == [0, 0, 0]
    assert d.update(arr(1, 0, 0)).tolist() == [1, 0, 0]
    for age in range(1, 4):  # 0.8**3 = 0.512 still counts
        assert d.update(arr(0, 0, 0)).tolist() == [1, 0, 0], age
    assert d.update(arr(0, 0, 0)).tolist() == [0, 0, 0]  # 0.8**4 = 0.4096 does not
    assert d.decode().tolist() == [0, 0, 0]
    # Two old rounds together: 0.4096 + 0.32768.
    d.flush()
    for s in ([0, 1, 0], [0, 1, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0]):
        last = d.update(arr(*s))
    assert last.tolist() == [0, 1, 0]
    only_newest = legacy(tv.SlidingWindowDecoder, SINGLES, decay_factor=0)
    only_newest.update(arr(1, 1, 0))
    assert only_newest.update(arr(0, 0, 1)).tolist() == [0, 0, 1]
    every_round = legacy(tv.SlidingWindowDecoder, SINGLES, window_size=3, decay_factor=1)
    for s in ([1, 0, 0], [0, 0, 0], [0, 1, 0]):
        last = every_round.update(arr(*s))
    assert last.tolist() == [1, 1, 0]
    assert every_round.update(arr(0, 0, 0)).tolist() == [0, 1, 0]  # the first round left the window


def test_sliding_window_texts_and_window():
    for factor in (1.5, float("nan"), -0.1):
        with pytest.raises(ValueError) as e:
            legacy(tv.SlidingWindowDecoder, SINGLES, decay_factor=factor)
        assert str(e.value) == "decay_factors[0] must be in [0.0, 1.0]"
    st = tv.SlidingWindowDecoder(SINGLES, decay_factor=1.5, **space_time_args(SINGLES, 3))
    assert st.decay_factor == 1.0 and st.is_space_time
    with pytest.raises(ValueError, match="^window_size must be > 0$"):
        tv.SlidingWindowDecoder([], window_size=0, **space_time_args([], 0))
    with pytest.raises(ValueError, match="^All checks must be non-empty$"):
        legacy(tv.SlidingWindowDecoder, [[0], []], window_size=0)
    with pytest.raises(ValueError, match="^window_size must be > 0$"):
        legacy(tv.SlidingWindowDecoder, SINGLES, window_size=0)
    with pytest.raises(TypeError, match="window_size"):  # refused by the conversion, before the warning
        no_warning(lambda: tv.SlidingWindowDecoder(SINGLES, window_size=None))

    d = legacy(tv.SlidingWindowDecoder, SINGLES, window_size=4)
    with pytest.raises(ValueError) as e:
        d.decode(arr(1, 0))
    assert str(e.value) == "Expected syndrome length 3, got 2"
    with pytest.raises(ValueError) as e:
        d.update(arr(1, 0, 0, 0))
    assert str(e.value) == "Expected syndrome length 3, got 4"
    with pytest.raises(ValueError) as e:
        d.update(np.zeros(9, U8)[::3])
    assert str(e.value) == f"Invalid syndrome: {CONTIG}"
    assert d.current_round == 0
    rounds = [arr(r % 2, (r // 2) % 2, 1) for r in range(6)]
    for r in rounds:
        d.update(r)
    assert d.current_round == 6
    kept = [bytes(r) for r in rounds[2:]]
    expected = [kept[0]] + [bytes(a ^ b for a, b in zip(kept[i], kept[i - 1])) for i in range(1, 4)]
    assert d.detector_history() == expected
    assert d.decode(arr(0, 1, 0)).tolist() == [0, 1, 0]  # an explicit syndrome alone
    d.flush()
    assert d.current_round == 0 and d.detector_history() == []
    assert d.decode.__text_signature__ == "($self, syndrome=None)"
    assert d.decode.__doc__.startswith("Decode a syndrome. With an explicit `syndrome` this is a one-shot decode\n")
    assert d.update.__doc__ is None and d.flush.__doc__ is None
    assert tv.SlidingWindowDecoder.__doc__ == ""
    assert tv.SlidingWindowDecoder.__text_signature__ == (
        "(check_to_qubits, n_qubits=None, window_size=10, decay_factor=0.8, check_types=None, p_data=None, "
        "p_meas=None)")


def test_sliding_window_space_time_updates_are_engine_decodes():
    checks, n = toric_checks(3)
    kw = space_time_args(checks, n, 0.03)
    d = tv.SlidingWindowDecoder(checks, window_size=3, **kw)
    engine = tv.SpaceTimeDecoder(checks, kw["check_types"], 3, kw["p_data"], kw["p_meas"])
    rng = np.random.default_rng(5)
    for _ in range(8):
        s = (rng.random(9) < 0.2).astype(U8)
        engine.update(s)
        assert d.update(s).tolist() == engine.decode_history().tolist()
    assert d.decode().tolist() == engine.decode_history().tolist()
    assert d.detector_history() == [] and d.current_round == 8


# ---------------------------------------------------------------------------------------
# StreamingDecoder

def test_streaming_or_mode():
    d = legacy(tv.StreamingDecoder, SINGLES, history_size=3)
    a, b, c, e = arr(1, 0, 0), arr(0, 1, 0), arr(0, 0, 0), arr(0, 1, 1)
    assert d.update(a).tolist() == [1, 0, 0]
    d.update(b)
    d.update(c)
    assert d.update(e).tolist() == [0, 1, 1]  # the OR of b, c and e: a was overwritten
    assert d.detector_history() == [bytes(b), bytes(b ^ c), bytes(c ^ e)]
    with pytest.raises(ValueError) as err:
        d.update(arr(1, 1))
    assert str(err.value) == "Expected syndrome length 3, got 2"
    assert d.detector_history() == [bytes(b), bytes(b ^ c), bytes(c ^ e)]
    assert d.decode(arr(0, 0, 1)).tolist() == [0, 0, 1]
    with pytest.raises(ValueError) as err:
        d.decode(arr(0, 1))
    assert str(err.value) == "Expected syndrome length 3, got 2"
    d.flush()
    assert d.detector_history() == []
    ten = legacy(tv.StreamingDecoder, SINGLES)
    for _ in range(12):
        ten.update(a)
    assert len(ten.detector_history()) == 10


def test_streaming_construction_texts():
    with pytest.warns(DeprecationWarning):
        with pytest.raises(ValueError, match="^history_size must be > 0$"):
            tv.StreamingDecoder(SINGLES, history_size=0)
    with pytest.raises(ValueError, match="^n_rounds must be > 0$"):
        no_warning(lambda: tv.StreamingDecoder(SINGLES, history_size=0, **space_time_args(SINGLES, 3)))
    with pytest.raises(ValueError, match="participates in 3 checks"):
        no_warning(lambda: tv.StreamingDecoder([[0], [0], [0]], **space_time_args([[0], [0], [0]], 1)))


@pytest.mark.parametrize("space_time", [False, True])
def test_decode_rounds_is_a_flush_and_one_update_per_row(space_time):
    checks, n = toric_checks(3)
    kw = space_time_args(checks, n, 0.03) if space_time else {}

    def make():
        return tv.StreamingDecoder(checks, history_size=4, **kw) if space_time else \
            legacy(tv.StreamingDecoder, checks, history_size=4)
    rng = np.random.default_rng(9)
    for rows in (0, 2, 4, 7):
        rounds = (rng.random((rows, 9)) < 0.2).astype(U8)
        stepped, whole = make(), make()
        stepped.update(np.ones(9, U8))
        whole.update(np.ones(9, U8))
        stepped.flush()
        last = np.zeros(n, U8)
        for r in rounds:
            last = stepped.update(r)
        assert whole.decode_rounds(rounds).tolist() == last.tolist(), rows
        assert whole.detector_history() == stepped.detector_history()
        nxt = (rng.random(9) < 0.2).astype(U8)
        assert whole.update(nxt).tolist() == stepped.update(nxt).tolist()


def test_decode_rounds_texts_leave_the_history():
    d = legacy(tv.StreamingDecoder, SINGLES, history_size=3)
    d.update(arr(1, 0, 0))
    with pytest.raises(ValueError) as e:
        d.decode_rounds(np.zeros((2, 5), U8))
    assert str(e.value) == "rounds must have shape (n_rounds, 3), got [2, 5]"
    with pytest.raises(ValueError) as e:
        d.decode_rounds(np.zeros((4, 6), U8)[:, ::2])
    assert str(e.value) == f"Invalid rounds array (must be C-contiguous): {CONTIG}"
    with pytest.raises(TypeError, match="rounds"):
        d.decode_rounds(np.zeros(3, U8))
    assert d.detector_history() == [bytes([1, 0, 0])]
    assert d.decode_rounds(np.zeros((0, 3), U8)).tolist() == [0, 0, 0]
    assert d.detector_history() == []
    assert "bit-identical" in d.decode_rounds.__doc__


def test_streaming_space_time_mode():
    checks, n = toric_checks(3)
    d = tv.StreamingDecoder(checks, history_size=3, **space_time_args(checks, n))
    for _ in range(4):
        d.update(np.ones(9, U8))
    assert d.detector_history() == []
    s = np.zeros(9, U8)
    s[[0, 1]] = 1
    assert d.decode(s).tolist() == tv.UnionFindDecoder(checks, n).decode(s).tolist()  # the history is not read


def test_decode_rounds_holds_the_object_while_the_lock_is_released():
    checks, n = toric_checks(4)
    d = tv.StreamingDecoder(checks, history_size=30, **space_time_args(checks, n))
    rng = np.random.default_rng(1)
    errors = np.cumsum(rng.random((30, n)) < 0.01, axis=0) % 2
    rounds = np.array([parity(checks, e) for e in errors], U8)
    round_ = np.zeros(16, U8)
    refused = refusals_while_running(lambda: d.decode_rounds(rounds),
                                     {"update": lambda: d.update(round_), "decode": lambda: d.decode(round_),
                                      "n_checks": lambda: d.n_checks})
    assert set(refused["update"]) == {"Already borrowed"}
    assert set(refused["decode"]) == {"Already mutably borrowed"}
    assert set(refused["n_checks"]) == {"Already mutably borrowed"}
