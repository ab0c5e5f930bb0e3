"""The binding layer's converters, arrays and binding checks, through the probe module that
the test build makes (TARVEX_PROBE_DIR names its folder; the test command sets it)."""
import gc
import importlib
import math
import os
import sys

import numpy as np
import pytest

from conftest import refusals_while_running
from decoder_registry import toric_checks

PROBE_DIR = os.environ.get("TARVEX_PROBE_DIR")
if not PROBE_DIR:
    pytest.skip("TARVEX_PROBE_DIR is not set (run through scripts/run_tests.sh)", allow_module_level=True)
sys.path.insert(0, PROBE_DIR)
probe = importlib.import_module("tarvex_binding_probe")


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.5


class Unprintable(Exception):
    """An exception that cannot be made from a message alone."""

    def __init__(self, a, b):
        super().__init__(a, b)


@pytest.mark.parametrize(
    "fn, value, expected",
    [
        (probe.u64, 2**64 - 1, 2**64 - 1),
        (probe.u64, Index(7), 7),
        (probe.u32, 2**32 - 1, 2**32 - 1),
        (probe.u8, 255, 255),
        (probe.i64, -(2**63), -(2**63)),
        (probe.i64, 2**63 - 1, 2**63 - 1),
        (probe.boolean, True, True),
        (probe.boolean, False, False),
        (probe.f64, 1, 1.0),
        (probe.f64, Floaty(), 2.5),
        (probe.f32, 0.1, float(np.float32(0.1))),
        (probe.text, "héllo", "héllo"),
        (probe.path, "/tmp/x y", "/tmp/x y"),
        (probe.bytes_like, b"\x00\x01", b"\x00\x01"),
        (probe.bytes_like, bytearray(b"ab"), b"ab"),
        (probe.bytes_like, memoryview(b"xyz")[1:], b"yz"),
        (probe.bytes_like, np.arange(3, dtype=np.uint8), b"\x00\x01\x02"),
        (probe.pair, (-3, 0.5), (-3, 0.5)),
        (probe.str_dict, {"b": 1, "a": 2.5}, {"b": 1.0, "a": 2.5}),
        (probe.floats, (1, 2.5, Floaty()), [1.0, 2.5, 2.5]),
        (probe.floats, np.array([0.25, -1.0]), [0.25, -1.0]),
        (probe.rows, [b"\x01\x00", [0, 255], bytearray(b"\x02")], [b"\x01\x00", b"\x00\xff", b"\x02"]),
        (probe.checks, [[0, 1], (2,), []], [[0, 1], [2], []]),
        (probe.checks, [], []),
        (probe.optional_count, None, None),
        (probe.optional_count, 5, 5),
    ],
)
def test_converters_accept(fn, value, expected):
    assert fn(value) == expected


@pytest.mark.parametrize(
    "fn, value, error",
    [
        (probe.u64, -1, OverflowError),
        (probe.u64, 2**64, OverflowError),
        (probe.u64, 1.0, TypeError),
        (probe.u64, "3", TypeError),
        (probe.u32, 2**32, OverflowError),
        (probe.u8, 256, OverflowError),
        (probe.i64, 2**63, OverflowError),
        (probe.i64, -(2**63) - 1, OverflowError),
        (probe.boolean, 1, TypeError),
        (probe.boolean, np.bool_(True), TypeError),
        (probe.f64, "1.0", TypeError),
        (probe.text, b"abc", TypeError),
        (probe.text, "\ud800", TypeError),
        (probe.path, "a\x00b", TypeError),
        (probe.path, b"/tmp", TypeError),
        (probe.bytes_like, "abc", TypeError),
        (probe.bytes_like, [1, 2], TypeError),
        (probe.pair, [1, 2.0], TypeError),
        (probe.pair, (1,), TypeError),
        (probe.pair, (1, "x"), TypeError),
        (probe.str_dict, {1: 2.0}, TypeError),
        (probe.str_dict, [("a", 1.0)], TypeError),
        (probe.floats, "12", TypeError),
        (probe.floats, {1.0, 2.0}, TypeError),
        (probe.rows, ["01"], TypeError),
        (probe.rows, [[256]], OverflowError),
        (probe.checks, "01", TypeError),
        (probe.checks, [[0, -1]], OverflowError),
        (probe.checks, [[2**32]], OverflowError),
        (probe.checks, [["0"]], TypeError),
    ],
)
def test_converter_errors_name_the_argument(fn, value, error):
    with pytest.raises(error) as e:
        fn(value)
    assert "argument 'x'" in str(e.value)


def test_unencodable_str_names_its_argument_and_keeps_the_cause():
    # UnicodeEncodeError cannot be made from a message alone: a TypeError that names the
    # argument stands in for it, with the original as its cause.
    with pytest.raises(TypeError) as e:
        probe.text("\ud800")
    assert str(e.value).startswith("argument 'x': ")
    assert isinstance(e.value.__cause__, UnicodeEncodeError)


def test_user_exception_that_needs_two_arguments_becomes_a_type_error():
    class Bad:
        def __index__(self):
            raise Unprintable(1, 2)

    with pytest.raises(TypeError) as e:
        probe.u64(Bad())
    assert "argument 'x'" in str(e.value)
    assert isinstance(e.value.__cause__, Unprintable)


def test_left_out_arguments_and_none():
    assert probe.optional_count() is None
    assert probe.defaulted_text() == "left out"
    assert probe.defaulted_text("given") == "given"
    with pytest.raises(TypeError, match="argument 'x'"):
        probe.defaulted_text(None)  # a non-None default does not make None acceptable
    with pytest.raises(TypeError, match="missing required argument 'x'"):
        probe.u64()
    with pytest.raises(TypeError, match="unexpected keyword argument 'y'"):
        probe.u64(y=1)
    with pytest.raises(TypeError, match="multiple values for argument 'x'"):
        probe.u64(1, x=1)
    assert probe.u64(x=3) == 3


def test_binding_refuses_names_that_drift_from_the_signature():
    text = probe.mismatched_binding()
    assert "(x)" in text and "mismatch_target(y)" in text
    text = probe.defaulted_without_absent()
    assert "'x'" in text and "default" in text


# ---------------------------------------------------------------------------
# Sequences that change while they are read: the snapshot's values, never a crash.

def test_list_cleared_by_an_item_converts_from_the_snapshot():
    outer = []

    class ClearOuter:
        def __index__(self):
            outer.clear()
            gc.collect()
            return 0

    outer.extend([[0, ClearOuter()]] + [[i, i + 1] for i in range(1000, 1040)])
    got = probe.checks(outer)
    assert got[0] == [0, 0] and got[1] == [1000, 1001] and len(got) == 41

    inner = [3]

    class ClearInner:
        def __index__(self):
            inner.clear()
            gc.collect()
            return 0

    inner.extend([ClearInner()] + list(range(1000, 1060)))
    assert probe.checks([inner]) == [[3, 0] + list(range(1000, 1060))]

    weights = []

    class ClearWeights:
        def __float__(self):
            weights.clear()
            gc.collect()
            return 0.5

    weights.extend([ClearWeights()] + [float(i) for i in range(100)])
    assert probe.floats(weights) == [0.5] + [float(i) for i in range(100)]


# ---------------------------------------------------------------------------
# Arrays of any element type

def test_float_and_integer_arrays():
    a = np.arange(6, dtype=np.float64).reshape(2, 3)
    assert probe.sum_f64_2d(a) == ((2, 3), 15.0)
    assert probe.sum_f32_1d(np.array([0.5, 0.25], dtype=np.float32)) == 0.75
    assert probe.sum_i64_1d(np.array([-(2**40), 1], dtype=np.int64)) == -(2**40) + 1
    out = np.full(4, -1.0)
    assert probe.fill_f64(out) is None
    assert out.tolist() == [0.0, 1.0, 2.0, 3.0]
    z = probe.zeros_f32(2, 5)
    assert z.dtype == np.float32 and z.shape == (2, 5) and not z.any() and z.flags.c_contiguous


@pytest.mark.parametrize(
    "fn, value",
    [
        (probe.sum_f64_2d, np.zeros((2, 2), dtype=np.float32)),
        (probe.sum_f64_2d, np.zeros(4)),
        (probe.sum_f64_2d, [[1.0]]),
        (probe.sum_f32_1d, np.zeros(2)),
        (probe.sum_i64_1d, np.zeros(2, dtype=np.int32)),
    ],
)
def test_arrays_of_another_type_or_dimension_are_refused(fn, value):
    with pytest.raises(TypeError, match="argument 'a'"):
        fn(value)


def test_output_arrays_must_be_writeable_and_apart_from_the_inputs():
    ro = np.zeros(3)
    ro.flags.writeable = False
    with pytest.raises(SystemError, match="argument 'out'"):
        probe.fill_f64(ro)
    a = np.arange(8, dtype=np.uint8)
    with pytest.raises(SystemError, match="argument 'out'"):
        probe.copy_u8(a, a)
    with pytest.raises(SystemError, match="argument 'out'"):
        probe.copy_u8(a[:4], a[3:7])  # overlapping views of one buffer
    out = np.zeros(4, dtype=np.uint8)
    probe.copy_u8(a[:4], a[4:].copy())  # apart: fine
    probe.copy_u8(a[:4], out)
    assert out.tolist() == [0, 1, 2, 3]
    # A refused call leaves nothing registered: the same arrays work afterwards.
    probe.copy_u8(a[4:], out)
    assert out.tolist() == [4, 5, 6, 7]


@pytest.mark.parametrize("rows, cols", [(0, 64), (1, 64), (3, 128), (50, 128), (7, 0)])
def test_aligned_arrays_start_on_64_bytes_and_own_their_memory(rows, cols):
    for _ in range(20):
        a = probe.aligned_u8(rows, cols)
        assert a.shape == (rows, cols) and a.dtype == np.uint8 and a.flags.c_contiguous
        assert a.flags.owndata and a.base is None
        assert a.ctypes.data % 64 == 0
        assert not a.any()
        a[...] = 1  # writeable, and freeing it after use must not crash
        del a


def test_array_sizes_in_messages_print_as_given():
    with pytest.raises(SystemError) as e:
        probe.zeros_f32(2**63, 1)
    assert "[9223372036854775808, 1]" in str(e.value)
    with pytest.raises(SystemError) as e:
        probe.zeros_f32(0, 2**64 - 1)
    assert "[0, 18446744073709551615]" in str(e.value)


def test_a_memory_error_without_a_message_is_given_the_call_and_its_sizes():
    # The interpreter's own MemoryError of a failed allocation carries no text.
    with pytest.raises(MemoryError) as e:
        probe.bare_memory_error(np.zeros((3, 4), np.uint8), count=7)
    assert str(e.value) == "bare_memory_error: out of memory (rows: shape [3, 4], count: 7)"
    assert type(e.value.__context__) is MemoryError and e.value.__context__.args == ()


# ---------------------------------------------------------------------------------------
# Standard decoder methods whose table entry takes the object exclusively (FaceProbe:
# decode exclusive with a driver that changes the decoder, batch_decode shared,
# parallel_batch_decode exclusive, both batches with the interpreter lock released).

def probe_code():
    L = 6
    checks, _ = toric_checks(L)
    rng = np.random.default_rng(4)
    errors = (rng.random((50, 2 * L * L)) < 0.05).astype(np.uint8)
    syndromes = np.array([[np.bitwise_xor.reduce(e[c]) for c in checks] for e in errors], np.uint8)
    return checks, np.tile(syndromes, (400, 1))


def test_table_methods_take_the_access_their_table_gives():
    checks, syndromes = probe_code()
    d = probe.FaceProbe(checks)
    one = syndromes[3].copy()
    expected = d.batch_decode(syndromes[3:4])[0]
    assert np.array_equal(d.parallel_batch_decode(syndromes[3:4])[0], expected)
    assert d.decodes == 0
    assert np.array_equal(d.decode(one), expected)
    assert d.decodes == 1  # the exclusive driver changed the decoder

    # An exclusive batch holds the object alone, also with the interpreter lock released.
    refused = refusals_while_running(
        lambda: d.parallel_batch_decode(syndromes),
        {"decode": lambda: d.decode(one), "batch_decode": lambda: d.batch_decode(syndromes[:2]),
         "parallel_batch_decode": lambda: d.parallel_batch_decode(syndromes[:2]), "decodes": lambda: d.decodes})
    assert {name: set(texts) for name, texts in refused.items()} == {"decode": {"Already borrowed"}, "batch_decode": {"Already mutably borrowed"},
                       "parallel_batch_decode": {"Already borrowed"}, "decodes": {"Already mutably borrowed"}}
    assert d.decodes == 1, "a refused exclusive call ran its driver"

    # A shared batch lets shared calls in and keeps the exclusive decode out.
    refused = refusals_while_running(lambda: d.batch_decode(syndromes), {"decode": lambda: d.decode(one)},
                                     allowed=[lambda: d.decodes, lambda: d.batch_decode(syndromes[:2])])
    assert {name: set(texts) for name, texts in refused.items()} == {"decode": {"Already borrowed"}}
    assert d.decodes == 1
