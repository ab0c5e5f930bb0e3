"""What every decoder promises, run for each registered class (tests/decoder_registry.py) and
each of its standard methods. Exact messages and other per-class behaviour live in the
per-family test files."""

import copy
import functools
import inspect
import re
import threading
import time
import warnings

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import refusals_while_running
from decoder_registry import CODES, ENTRIES, METHOD_KINDS, parity_rows

U8 = np.uint8
FILL = 0xEE  # what output buffers hold before a call; never a valid correction byte
SINGLE_KINDS = ("single", "single_into")
BATCH_KINDS = ("rows", "rows_into", "flat", "flat_into")
INTO_KINDS = ("single_into", "rows_into", "flat_into")
FLAT_KINDS = ("flat", "flat_into")
# Positional parameters of each kind: (ndim of the array, is it an output) or None for a count.
PARAMS = {
    "single": [(1, False)],
    "single_into": [(1, False), (1, True)],
    "rows": [(2, False)],
    "rows_into": [(2, False), (2, True)],
    "flat": [(1, False), None, None],
    "flat_into": [(1, False), None, None, (1, True)],
}


def kind(method):
    return METHOD_KINDS[method]


def marks(entry):
    """Skips an entry that cannot run here (no device), saying why."""
    reason = entry.unavailable() if entry.unavailable is not None else None
    return [pytest.mark.skip(reason=reason)] if reason else []


def entries(where=lambda e: True):
    return [pytest.param(e, id=e.id, marks=marks(e)) for e in ENTRIES if where(e)]


def cases(kinds=None, with_codes=False, where=lambda e, m: True):
    out = []
    for e in ENTRIES:
        for m in e.methods:
            if kinds is not None and kind(m) not in kinds:
                continue
            if not where(e, m):
                continue
            if with_codes:
                out += [pytest.param(e, m, c, id=f"{e.id}-{m}-{c}", marks=marks(e)) for c in e.codes]
            else:
                out.append(pytest.param(e, m, id=f"{e.id}-{m}", marks=marks(e)))
    return out


def build(entry, checks, n):
    """The entry's decoder for a code; its constructor warns exactly when the entry says so."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = entry.construct(checks, n)
    if entry.warns is None:
        assert not caught, [str(w.message) for w in caught]
    else:
        assert any(issubclass(w.category, entry.warns) for w in caught), [str(w.message) for w in caught]
    return d


@functools.cache
def _code(name):
    checks, n = CODES[name]()
    return tuple(tuple(c) for c in checks), n


def code(name):
    checks, n = _code(name)
    return [list(c) for c in checks], n


def sample_syndromes(checks, n_qubits, shots, seed, max_rate=0.4):
    """Reachable syndromes H·e of random errors, error rates spread from 0 (first row) to max_rate."""
    rng = np.random.default_rng(seed)
    rates = np.linspace(0.0, max_rate, shots)[:, None]
    errors = (rng.random((shots, n_qubits)) < rates).astype(U8)
    return parity_rows(checks, errors)


def padded(syndromes, stride, seed=5):
    """The rows of `syndromes` laid out `stride` bytes apart, padding filled with random bytes."""
    batch, n_checks = syndromes.shape
    buf = np.random.default_rng(seed).integers(0, 256, size=(batch, stride), dtype=U8)
    buf[:, :n_checks] = syndromes
    return buf.reshape(-1)


def check_new_array(result, shape):
    assert isinstance(result, np.ndarray)
    assert result.dtype == U8
    assert result.shape == shape
    assert result.flags.c_contiguous and result.flags.writeable


def decode_all(decoder, method, syndromes, n_qubits, stride=None):
    """Decodes every row of the 2-D `syndromes` through `method` (one call per row for the
    single-shot kinds, one call for the batch kinds), checking the result's form; returns
    the corrections as a (batch, n_qubits) array."""
    f = getattr(decoder, method)
    k = kind(method)
    batch, n_checks = syndromes.shape
    if k == "single":
        rows = []
        for s in syndromes:
            r = f(s)
            check_new_array(r, (n_qubits,))
            rows.append(r)
        return np.array(rows, dtype=U8).reshape(batch, n_qubits)
    if k == "single_into":
        rows = []
        for s in syndromes:
            out = np.full(n_qubits, FILL, U8)
            assert f(s, out) is None
            rows.append(out)
        return np.array(rows, dtype=U8).reshape(batch, n_qubits)
    if k == "rows":
        r = f(syndromes)
        check_new_array(r, (batch, n_qubits))
        return r
    if k == "rows_into":
        out = np.full((batch, n_qubits), FILL, U8)
        assert f(syndromes, out) is None
        return out
    stride = n_checks if stride is None else stride
    flat = padded(syndromes, stride)
    if k == "flat":
        r = f(flat, batch, stride)
        check_new_array(r, (batch * n_qubits,))
        return r.reshape(batch, n_qubits)
    out = np.full(batch * n_qubits, FILL, U8)
    assert f(flat, batch, stride, out) is None
    return out.reshape(batch, n_qubits)


def valid_args(method, syndromes, n_qubits):
    """Positional arguments of one valid call decoding `syndromes` (its row with the most
    defects for the single-shot kinds); output arrays are filled with FILL."""
    batch, n_checks = syndromes.shape
    k = kind(method)
    busiest = syndromes[int(np.argmax(syndromes.sum(axis=1)))].copy()
    if k == "single":
        return [busiest]
    if k == "single_into":
        return [busiest, np.full(n_qubits, FILL, U8)]
    if k == "rows":
        return [syndromes.copy()]
    if k == "rows_into":
        return [syndromes.copy(), np.full((batch, n_qubits), FILL, U8)]
    if k == "flat":
        return [syndromes.reshape(-1).copy(), batch, n_checks]
    return [syndromes.reshape(-1).copy(), batch, n_checks, np.full(batch * n_qubits, FILL, U8)]


def param_names(cls, method):
    names = [p for p in inspect.signature(getattr(cls, method)).parameters if p != "self"]
    assert len(names) == len(PARAMS[kind(method)]), names
    return names


def reference(entry, decoder, method, syndromes, n_qubits):
    """Row-by-row decoding: through the class's single-shot method if it has one (the one the
    entry names for `method`, else the first), else through `method` itself on one-row batches."""
    single = [m for m in entry.methods if kind(m) in SINGLE_KINDS]
    if single:
        return decode_all(decoder, entry.single_of.get(method, single[0]), syndromes, n_qubits)
    rows = [decode_all(decoder, method, syndromes[i:i + 1], n_qubits) for i in range(len(syndromes))]
    return np.concatenate(rows).reshape(len(syndromes), n_qubits)


def setup(entry, code_name=None, shots=6, seed=11):
    checks, n = code(code_name or entry.codes[0])
    return checks, n, build(entry, checks, n), sample_syndromes(checks, n, shots, seed)


# ---------------------------------------------------------------------------------------
# The registry itself

def test_every_decoder_class_is_registered():
    registered = {e.cls for e in ENTRIES}
    for name in tv.__all__:
        obj = getattr(tv, name)
        if isinstance(obj, type) and any(hasattr(obj, m) for m in METHOD_KINDS):
            assert obj in registered, f"{name} offers standard decode methods but has no registry entry"


@pytest.mark.parametrize("entry", entries())
def test_registry_entry_matches_the_class(entry):
    offered = {m for m in METHOD_KINDS if hasattr(entry.cls, m)}
    assert set(entry.methods) == offered
    for m in entry.methods:
        param_names(entry.cls, m)  # parameter count fits the calling convention
    for m in entry.exclusive:
        assert callable(getattr(entry.cls, m))
        assert m not in METHOD_KINDS, f"{m} is a standard method: list it in exclusive_methods"
    assert set(entry.keeps_interpreter_lock) <= set(entry.methods)
    assert set(entry.exclusive_methods) <= set(entry.methods)
    for c in entry.codes:
        checks, n = code(c)
        if entry.check_types is not None:
            types = entry.check_types(checks)
            assert len(types) == len(checks) and all(type(t) is bool for t in types)
        d = build(entry, checks, n)
        assert isinstance(d, entry.cls)
        for size, expected in (("n_checks", len(checks)), ("n_qubits", n)):
            if hasattr(d, size):
                assert getattr(d, size) == expected, size


# ---------------------------------------------------------------------------------------
# Results

@pytest.mark.parametrize("entry, method", cases())
def test_result_form(entry, method):
    checks, n, d, syn = setup(entry, shots=3)
    args = valid_args(method, syn, n)
    result = getattr(d, method)(*args)
    k = kind(method)
    if k in INTO_KINDS:
        assert result is None
        result = args[-1]
    expected_shape = {"single": (n,), "single_into": (n,), "rows": (3, n), "rows_into": (3, n),
                      "flat": (3 * n,), "flat_into": (3 * n,)}[k]
    assert result.dtype == U8 and result.shape == expected_shape
    assert set(np.unique(result).tolist()) <= {0, 1}
    if k not in INTO_KINDS:
        check_new_array(result, expected_shape)
        assert not np.shares_memory(result, args[0])


@pytest.mark.parametrize("entry, method, code_name", cases(with_codes=True))
def test_corrections_reproduce_reachable_syndromes(entry, method, code_name):
    if not entry.reproduces_syndromes:
        pytest.skip("a predecoder's decode need not reproduce the syndrome")
    checks, n, d, syn = setup(entry, code_name, shots=120)
    corrections = decode_all(d, method, syn, n)
    assert set(np.unique(corrections).tolist()) <= {0, 1}
    bad = np.flatnonzero(~entry.answers(checks, n, syn, corrections))
    assert bad.size == 0, f"corrections do not answer the syndromes of rows {bad[:10].tolist()}"


@pytest.mark.parametrize("entry, method", cases(BATCH_KINDS))
def test_zero_row_batches(entry, method):
    checks, n, d, _ = setup(entry)
    f = getattr(d, method)
    nc = len(checks)
    k = kind(method)
    if k == "rows":
        check_new_array(f(np.zeros((0, nc), U8)), (0, n))
    elif k == "rows_into":
        assert f(np.zeros((0, nc), U8), np.zeros((0, n), U8)) is None
    else:
        for stride in (nc, nc + 7):
            if k == "flat":
                check_new_array(f(np.zeros(0, U8), 0, stride), (0,))
            else:
                assert f(np.zeros(0, U8), 0, stride, np.zeros(0, U8)) is None


@pytest.mark.parametrize("entry, method, code_name", cases(BATCH_KINDS, with_codes=True))
def test_batch_equals_per_row_decoding(entry, method, code_name):
    # Sizes around the pool's piece lengths and the per-thread work-area counts.
    checks, n, d, syn = setup(entry, code_name, shots=200, seed=3)
    expected = reference(entry, d, method, syn, n)
    for size in (1, 7, 31, 32, 33, 64, 65, 200):
        # A new result array may reuse the block of one just freed: leave one full of ones, so
        # that a byte the decode does not write shows.
        junk = np.full((size, n), 0xFF, U8)
        del junk
        got = decode_all(d, method, syn[:size], n)
        assert np.array_equal(got, expected[:size]), f"batch of {size}"


@pytest.mark.parametrize("entry, method, code_name", cases(FLAT_KINDS, with_codes=True))
def test_flat_strided_batch_with_padding_equals_row_batch(entry, method, code_name):
    checks, n, d, syn = setup(entry, code_name, shots=70, seed=4)
    expected = reference(entry, d, method, syn, n)
    nc = len(checks)
    for stride in (nc, nc + 1, nc + 13, 64 * (nc // 64 + 1)):
        got = decode_all(d, method, syn, n, stride=stride)
        assert np.array_equal(got, expected), f"stride {stride}"


# ---------------------------------------------------------------------------------------
# Arguments

def wrong_arrays(array, any_ndim=False):
    """Arrays of the right size but the wrong dtype, or the right dtype but the wrong ndim,
    and the same values as a list. With any_ndim the argument converts at every number of
    dimensions, so the wrong-ndim arrays are left out (the method refuses them with its own
    ValueError)."""
    yield array.astype(np.int64)
    yield array.astype(np.int8)
    yield array.astype(np.bool_)
    yield array.astype(np.float64)
    if not any_ndim:
        yield array.reshape(array.shape + (1,))
        yield array.reshape(-1) if array.ndim > 1 else array.reshape(1, -1)
        yield np.asarray(array[(0,) * array.ndim])  # 0-d
    yield array.tolist()


@pytest.mark.parametrize("entry, method", cases())
def test_wrong_dtype_or_ndim_is_a_type_error_naming_the_argument(entry, method):
    checks, n, d, syn = setup(entry, shots=2)
    names = param_names(entry.cls, method)
    for i, spec in enumerate(PARAMS[kind(method)]):
        if spec is None:
            continue
        for bad in wrong_arrays(valid_args(method, syn, n)[i], method in entry.any_ndim):
            args = valid_args(method, syn, n)
            args[i] = bad
            with pytest.raises(TypeError) as e:
                getattr(d, method)(*args)
            assert re.search(rf"\b{names[i]}\b", str(e.value)), (names[i], str(e.value))
            if spec[1] is False and kind(method) in INTO_KINDS:
                assert (args[-1] == FILL).all()


@pytest.mark.parametrize("entry, method", cases())
def test_wrong_lengths_are_value_errors_and_write_nothing(entry, method):
    checks, n, d, syn = setup(entry, shots=3)
    nc = len(checks)
    k = kind(method)
    bad_calls = []
    if k in ("single", "single_into"):
        for length in (nc - 1, nc + 1):
            args = valid_args(method, syn, n)
            args[0] = np.zeros(length, U8)
            bad_calls.append(args)
    if k in ("rows", "rows_into"):
        for width in (nc - 1, nc + 1):
            args = valid_args(method, syn, n)
            args[0] = np.zeros((3, width), U8)
            bad_calls.append(args)
    if k in FLAT_KINDS:
        for size in (3 * nc - 1, 3 * nc + 1):
            args = valid_args(method, syn, n)
            args[0] = np.zeros(size, U8)
            bad_calls.append(args)
    if k == "single_into":
        for length in (n - 1, n + 1):
            bad_calls.append(valid_args(method, syn, n)[:1] + [np.full(length, FILL, U8)])
    if k == "rows_into":
        for shape in ((3, n - 1), (3, n + 1), (2, n), (4, n)):
            bad_calls.append(valid_args(method, syn, n)[:1] + [np.full(shape, FILL, U8)])
    if k == "flat_into":
        for size in (3 * n - 1, 3 * n + 1):
            bad_calls.append(valid_args(method, syn, n)[:3] + [np.full(size, FILL, U8)])
    for args in bad_calls:
        with pytest.raises(ValueError):
            getattr(d, method)(*args)
        if k in INTO_KINDS:
            assert (args[-1] == FILL).all(), "a refused call wrote into its output"


def strided_layouts(shape):
    """Ways to lay out an array of `shape` that are not C-contiguous: (make_base(fill), view_of(base))."""
    if len(shape) == 1:
        (length,) = shape
        yield (lambda fill: np.full(2 * length + 1, fill, U8)), (lambda b: b[::2][:length])
        yield (lambda fill: np.full(length, fill, U8)), (lambda b: b[::-1])
    else:
        rows, width = shape
        yield (lambda fill: np.full((rows, width), fill, U8, order="F")), (lambda b: b)
        yield (lambda fill: np.full((rows, width + 3), fill, U8)), (lambda b: b[:, :width])
        yield (lambda fill: np.full((2 * rows, width), fill, U8)), (lambda b: b[::2])


@pytest.mark.parametrize("entry, method", cases())
def test_strided_arrays_are_refused_or_read_and_written_where_they_point(entry, method):
    checks, n, d, syn = setup(entry, shots=3, seed=8)
    k = kind(method)
    f = getattr(d, method)
    plain = valid_args(method, syn, n)
    result = f(*plain)
    expected = plain[-1] if k in INTO_KINDS else result
    syndrome_arg = plain[0]
    for make_base, view_of in strided_layouts(syndrome_arg.shape):
        args = valid_args(method, syn, n)
        base = make_base(0)
        view_of(base)[...] = syndrome_arg
        args[0] = view_of(base)
        try:
            result = f(*args)
        except ValueError:
            continue
        assert np.array_equal(args[-1] if k in INTO_KINDS else result, expected)
    if k in INTO_KINDS:
        for make_base, view_of in strided_layouts(expected.shape):
            args = valid_args(method, syn, n)
            base = make_base(FILL)
            args[-1] = view_of(base)
            try:
                f(*args)
            except ValueError:
                assert (base == FILL).all(), "a refused call wrote into its output"
                continue
            want = make_base(FILL)
            view_of(want)[...] = expected
            assert np.array_equal(base, want), "output written outside the view or not at all"


# ---------------------------------------------------------------------------------------
# Output arrays: read-only or overlapping an input are refused

def overlapping(method, syn, n, gap):
    """Arguments whose output starts `gap` bytes after the end of the syndromes, both in one
    buffer: gap -1 overlaps by one byte, gap 0 is adjacent."""
    batch, nc = syn.shape
    k = kind(method)
    n_in, n_out = (nc, n) if k == "single_into" else (batch * nc, batch * n)
    buf = np.zeros(n_in + n_out + 1, U8)
    syn_part, out_part = buf[:n_in], buf[n_in + gap: n_in + gap + n_out]
    out_part[:] = FILL
    args = valid_args(method, syn, n)
    syn_part[:] = args[0].reshape(-1)
    args[0] = syn_part.reshape(args[0].shape)
    args[-1] = out_part.reshape(args[-1].shape)
    return args


@pytest.mark.parametrize("entry, method", cases(INTO_KINDS))
def test_read_only_or_overlapping_output_is_refused(entry, method):
    checks, n, d, syn = setup(entry, shots=4)
    f = getattr(d, method)
    out_name = param_names(entry.cls, method)[-1]
    expected = valid_args(method, syn, n)
    f(*expected)

    args = valid_args(method, syn, n)
    args[-1].flags.writeable = False
    with pytest.raises(SystemError) as e:
        f(*args)
    assert re.search(rf"\b{out_name}\b", str(e.value)), str(e.value)
    assert (args[-1] == FILL).all()

    args = overlapping(method, syn, n, gap=-1)
    before = args[0].copy()
    with pytest.raises(SystemError) as e:
        f(*args)
    assert re.search(rf"\b{out_name}\b", str(e.value)), str(e.value)
    assert np.array_equal(args[0], before)

    # Adjacent is not overlapping, and the refusals above left no array held.
    args = overlapping(method, syn, n, gap=0)
    assert f(*args) is None
    assert np.array_equal(args[-1], expected[-1])
    args = valid_args(method, syn, n)
    f(*args)
    assert np.array_equal(args[-1], expected[-1])


# ---------------------------------------------------------------------------------------
# Object access and threads

def releases_the_lock(entry, method):
    return kind(method) in BATCH_KINDS and method not in entry.keeps_interpreter_lock


def exclusive_call(entry, name, d, n, syn):
    """One call of a method that takes the object exclusively: an entry of `exclusive`, or a
    standard method of `exclusive_methods` on a few rows of `syn`."""
    args = entry.exclusive[name](d, n) if name in entry.exclusive else valid_args(name, syn[:4], n)
    return functools.partial(getattr(d, name), *args)


def refusals_while_a_batch_runs(d, method, syn, n, calls, wanted=3):
    """refusals_while_running with `method` over `syn` as the batch; also returns the last
    corrections of the batch."""
    results = []

    def batch():
        results[:] = [decode_all(d, method, syn, n)]

    refused = refusals_while_running(batch, calls, wanted=wanted)
    return refused, results[-1]


def exclusive_cases():
    out = []
    for e in ENTRIES:
        if e.thread_bound:
            continue
        for x in list(e.exclusive) + sorted(e.exclusive_methods):
            for m in e.methods:
                if releases_the_lock(e, m) and m not in e.exclusive_methods:
                    out.append(pytest.param(e, m, x, id=f"{e.id}-{m}-{x}", marks=marks(e)))
    return out


@pytest.mark.parametrize("entry, method, exclusive", exclusive_cases())
def test_exclusive_method_is_refused_while_a_batch_holds_the_object(entry, method, exclusive):
    # A batch holds shared access while the interpreter lock is released: an exclusive call
    # from another thread is refused with "Already borrowed" for as long as the batch runs,
    # and succeeds again once it is over.
    checks, n = code(entry.codes[0])
    d = build(entry, checks, n)
    syn = sample_syndromes(checks, n, 30000, seed=9, max_rate=0.2)
    call = exclusive_call(entry, exclusive, d, n, syn)
    refused, last = refusals_while_a_batch_runs(d, method, syn, n, {exclusive: call})
    assert refused[exclusive], "no exclusive call overlapped a running batch"
    assert set(refused[exclusive]) == {"Already borrowed"}
    call()
    if entry.reproduces_syndromes:
        assert entry.answers(checks, n, syn, last).all()


@pytest.mark.parametrize("entry, method",
                         cases(where=lambda e, m: m in e.exclusive_methods and releases_the_lock(e, m)
                               and not e.thread_bound))
def test_every_other_call_is_refused_while_an_exclusive_batch_runs(entry, method):
    # An exclusive batch holds the object alone, also while the interpreter lock is released:
    # exclusive calls are refused with "Already borrowed", shared ones (getters included) with
    # "Already mutably borrowed"; all succeed once the batch is over.
    checks, n = code(entry.codes[0])
    d = build(entry, checks, n)
    syn = sample_syndromes(checks, n, 30000, seed=9, max_rate=0.2)
    calls, expected = {}, {}
    for m in entry.methods:
        calls[m] = functools.partial(getattr(d, m), *valid_args(m, syn[:4], n))
        expected[m] = "Already borrowed" if m in entry.exclusive_methods else "Already mutably borrowed"
    for x in entry.exclusive:
        calls[x] = exclusive_call(entry, x, d, n, syn)
        expected[x] = "Already borrowed"
    for getter in ("n_checks", "n_qubits"):
        if hasattr(entry.cls, getter):
            calls[getter] = functools.partial(getattr, d, getter)
            expected[getter] = "Already mutably borrowed"
    refused, last = refusals_while_a_batch_runs(d, method, syn, n, calls, wanted=2)
    assert {name: set(texts) for name, texts in refused.items()} == {name: {t} for name, t in expected.items()}
    for call in calls.values():
        call()
    if entry.reproduces_syndromes:
        assert entry.answers(checks, n, syn, last).all()


@pytest.mark.parametrize("entry, method", cases(where=lambda e, m: not e.thread_bound))
def test_concurrent_calls_share_the_object_and_agree(entry, method):
    # Shared methods run side by side; calls of a method that takes the object exclusively
    # may be refused with "Already borrowed" while another holds it, and succeed when tried
    # again.
    checks, n, d, syn = setup(entry, code_name=entry.codes[-1], shots=300, seed=12)
    if kind(method) in SINGLE_KINDS:
        syn = syn[:40]
    shared_input = syn.copy()
    shared_input.flags.writeable = False
    expected = decode_all(d, method, shared_input, n)
    exclusive = method in entry.exclusive_methods
    results = [None] * 4
    failures = []
    deadline = time.monotonic() + 60.0  # bounds the retries on a loaded machine

    def work(i):
        try:
            done = 0
            while done < 3:
                try:
                    results[i] = decode_all(d, method, shared_input, n)
                    done += 1
                except RuntimeError as e:
                    if not exclusive or str(e) != "Already borrowed" or time.monotonic() > deadline:
                        raise
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    for r in results:
        assert np.array_equal(r, expected)


@pytest.mark.parametrize("entry, method", cases(where=lambda e, m: e.thread_bound))
def test_thread_bound_objects_refuse_calls_from_other_threads(entry, method):
    checks, n, d, syn = setup(entry, shots=3)
    args = valid_args(method, syn, n)
    outcome = []

    def call():
        try:
            getattr(d, method)(*args)
            outcome.append(None)
        except BaseException as e:  # the binding layer's fault for a foreign thread
            outcome.append(e)

    t = threading.Thread(target=call)
    t.start()
    t.join()
    assert outcome and outcome[0] is not None, "a call from another thread was served"
    if kind(method) in INTO_KINDS:
        assert (args[-1] == FILL).all(), "a refused call wrote into its output"
    getattr(d, method)(*valid_args(method, syn, n))  # the creating thread is still served


# ---------------------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("entry", entries(lambda e: e.warns is not None))
def test_a_construction_warning_turned_into_an_error_stops_construction(entry):
    checks, n = code(entry.codes[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error", entry.warns)
        with pytest.raises(entry.warns):
            entry.construct(checks, n)


# ---------------------------------------------------------------------------------------
# Inputs stay as they were

@pytest.mark.parametrize("entry, method", cases())
def test_inputs_are_not_modified_and_may_be_read_only(entry, method):
    checks, n, d, syn = setup(entry, shots=40, seed=13)
    args = valid_args(method, syn, n)
    if kind(method) in FLAT_KINDS:
        args[0] = padded(syn, len(checks) + 5)  # the padding must survive too
        args[2] = len(checks) + 5
    before = args[0].copy()
    f = getattr(d, method)
    first = f(*args)
    first = args[-1].copy() if kind(method) in INTO_KINDS else first
    assert np.array_equal(args[0], before)
    args[0].flags.writeable = False
    if kind(method) in INTO_KINDS:
        args[-1][...] = FILL
    second = f(*args)
    second = args[-1] if kind(method) in INTO_KINDS else second
    assert np.array_equal(first, second)


@pytest.mark.parametrize("entry", entries())
def test_construction_leaves_the_checks_unchanged(entry):
    for c in entry.codes:
        checks, n = code(c)
        before = copy.deepcopy(checks)
        build(entry, checks, n)
        assert checks == before
        assert all(type(q) is int for check in checks for q in check)
