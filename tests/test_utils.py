
import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import run_python


@pytest.mark.parametrize(
    "fn, args, expected",
    [
        (tv.py_generate_ring_code_checks, (0,), ([], 0)),
        (tv.py_generate_ring_code_checks, (1,), ([[0, 0]], 1)),
        (tv.py_generate_ring_code_checks, (2,), ([[0, 1], [1, 2], [2, 3], [3, 0]], 4)),
        (tv.py_generate_toy_code_checks, (0,), ([], 0)),
        (tv.py_generate_toy_code_checks, (1,), ([[0, 0, 0, 0], [0, 0, 0, 0]], 1)),
        (tv.py_generate_repetition_code_checks, (0,), ([], 0)),
        (tv.py_generate_repetition_code_checks, (1,), ([], 1)),
        (tv.py_generate_repetition_code_checks, (4,), ([[0, 1], [1, 2], [2, 3]], 4)),
        (tv.py_generate_surface_code_checks, (2,),
         ([[0, 1, 2, 3], [1, 0, 3, 2], [2, 3, 0, 1], [3, 2, 1, 0]] * 2, 4)),
        (tv.py_generate_triangular_color_code_4_8_8_checks, (3,), ([[0, 1, 2, 4]], 6)),
        (tv.py_generate_triangular_color_code_4_8_8_checks, (5,),
         ([[0, 1, 2, 4], [1, 3, 4, 7], [2, 4, 5, 8], [3, 6, 7, 11], [4, 7, 8, 12], [5, 8, 9, 13]], 15)),
        (tv.py_generate_biconnected_qldpc_checks, (4, 2), ([[0, 3], [0, 1], [1, 2], [2, 3]], 4)),
        (tv.py_generate_biconnected_qldpc_checks, (6, 3), ([[0, 3], [1, 4], [2, 5], [0, 3], [1, 4], [2, 5]], 6)),
    ],
)
def test_generator_outputs(fn, args, expected):
    result = fn(*args)
    assert type(result) is tuple and type(result[0]) is list and type(result[1]) is int
    assert result == expected


def test_surface_code_halves():
    checks, n = tv.py_generate_surface_code_checks(3)
    assert n == 9 and len(checks) == 18
    assert checks[:4] == [[0, 1, 3, 4], [1, 2, 4, 5], [2, 0, 5, 3], [3, 4, 6, 7]]
    assert checks[9:13] == [[0, 2, 6, 8], [1, 0, 7, 6], [2, 1, 8, 7], [3, 5, 0, 2]]


def test_space_time_copies():
    checks, n = tv.py_generate_space_time_surface_code_checks(2, 2)
    assert n == 8 and len(checks) == 16
    assert checks[8:] == [[q + 4 for q in c] for c in checks[:8]]


@pytest.mark.parametrize(
    "fn, args, message",
    [
        (tv.py_generate_surface_code_checks, (1,), "distance must be >= 2"),
        (tv.py_generate_space_time_surface_code_checks, (2, 0), "distance must be >= 2 and rounds must be > 0"),
        (tv.py_generate_triangular_color_code_4_8_8_checks, (4,),
         "distance must be odd and >= 3 for triangular color code"),
        (tv.py_generate_triangular_color_code_4_8_8_checks, (1,),
         "distance must be odd and >= 3 for triangular color code"),
        (tv.py_generate_biconnected_qldpc_checks, (3, 2), "n_qubits must be >= 4 and degree must be >= 2"),
        (tv.py_generate_biconnected_qldpc_checks, (4, 1), "n_qubits must be >= 4 and degree must be >= 2"),
    ],
)
def test_generator_validation(fn, args, message):
    with pytest.raises(ValueError) as e:
        fn(*args)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "fn, args, names",
    [
        (tv.py_generate_ring_code_checks, (65536,), ["distance", "4294967296"]),
        (tv.py_generate_surface_code_checks, (65536,), ["distance", "4294967296"]),
        (tv.py_generate_space_time_surface_code_checks, (2, 1 << 30), ["distance", "rounds", "4294967296"]),
    ],
)
def test_generators_refuse_index_overflow(fn, args, names):
    with pytest.raises(ValueError) as e:
        fn(*args)
    for n in names:
        assert n in str(e.value)


@pytest.mark.parametrize(
    "fn, bad, exc, name",
    [
        (tv.py_generate_ring_code_checks, -1, OverflowError, "distance"),
        (tv.py_generate_ring_code_checks, 1 << 32, OverflowError, "distance"),
        (tv.py_generate_ring_code_checks, 2.0, TypeError, "distance"),
        (tv.py_generate_ring_code_checks, "3", TypeError, "distance"),
    ],
)
def test_generator_argument_conversion(fn, bad, exc, name):
    with pytest.raises(exc) as e:
        fn(bad)
    assert name in str(e.value)


def test_parity_check_matrix():
    h = tv.py_generate_parity_check_matrix([[0, 2], [1]])
    assert h.dtype == np.uint8 and h.flags.c_contiguous
    assert h.tolist() == [[1, 0, 1], [0, 1, 0]]
    assert tv.py_generate_parity_check_matrix([[0, 2], [1]], 2).tolist() == [[1, 0], [0, 1]]
    assert tv.py_generate_parity_check_matrix([[1, 1]]).tolist() == [[0, 1]]  # set, not toggled
    assert tv.py_generate_parity_check_matrix([]).shape == (0, 1)
    assert tv.py_generate_parity_check_matrix([[], []]).shape == (2, 1)
    assert tv.py_generate_parity_check_matrix([[0], [1]], n_qubits=0).shape == (2, 0)


def test_check_to_edges():
    assert tv.py_check_to_edges([[0, 1, 2], [3]]) == [(0, 1), (1, 2)]
    assert tv.py_check_to_edges([]) == []


@pytest.mark.parametrize(
    "checks, n, expected",
    [
        ([], None, 0),
        ([[0, 1]], 0, 0),
        ([[0, 1], [1, 2], [2, 3], [3, 4]], None, 5),
        ([[i, (i + 1) % 9] for i in range(9)], None, 3),
        ([[0, 1]], None, 2),
        ([list(range(9))], None, 3),
        ([[0, 1], [0, 1]], None, 2),
        ([[0, 2, 6], [1, 7], [0, 2, 8], [1, 9]], None, 2),
        ([[0, 1, 2], [2, 3, 4]], 10, 1),
    ],
)
def test_estimate_distance(checks, n, expected):
    assert tv.py_estimate_distance(checks, n) == expected


def test_estimate_distance_of_surface_layout():
    assert tv.py_estimate_distance(tv.py_generate_surface_code_checks(3)[0]) == 3


def test_detector_differences():
    assert tv.py_compute_detector_differences([]) == []
    assert tv.py_compute_detector_differences([[0, 3, 2]]) == [b"\x00\x01\x00"]
    out = tv.py_compute_detector_differences([[1, 0, 1], [1, 1, 1], [0, 1]])
    assert out == [b"\x01\x00\x01", b"\x00\x01\x00", b"\x01\x00\x00"]
    assert all(type(r) is bytes for r in out)
    assert tv.py_compute_detector_differences([b"\x01\x00", [1, 1, 1]]) == [b"\x01\x00", b"\x00\x01"]
    for bad in ("abc", ["ab"], 5):
        with pytest.raises(TypeError, match="history"):
            tv.py_compute_detector_differences(bad)


@pytest.mark.parametrize("bad", ["abc", ["ab"], [[0.5]], 7])
def test_check_to_qubits_conversion_refuses_strings_and_non_integers(bad):
    with pytest.raises(TypeError, match="check_to_qubits"):
        tv.py_check_to_edges(bad)


def test_check_to_qubits_conversion_overflow():
    with pytest.raises(OverflowError, match="check_to_qubits"):
        tv.py_check_to_edges([[0, -1]])
    with pytest.raises(OverflowError, match="check_to_qubits"):
        tv.py_check_to_edges([[0, 1 << 32]])


def test_wide_parity_check_matrix_is_written_where_it_lives():
    # A (1, 2**32) matrix is 4 GiB of address space but one set entry: building it must not
    # touch (or copy) the whole matrix. Measured in a child so the peak is this call's alone.
    code = (
        "import resource, tarvex_decoder_v3 as tv\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "h = tv.py_generate_parity_check_matrix([[0, 5]], 2**32)\n"
        "grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before\n"
        "assert h.shape == (1, 2**32) and h[0, 0] == 1 and h[0, 5] == 1 and h[0, 1] == 0\n"
        "assert h[0, 2**32 - 1] == 0\n"
        "print(grown)\n"
    )
    out = run_python(code)
    assert int(out.stdout) < 256 * 1024  # KiB: far below the 4 GiB a copy would touch
