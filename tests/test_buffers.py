import numpy as np
import pytest

import tarvex_decoder_v3 as tv


@pytest.mark.parametrize("shots, n_checks, shape", [(3, 0, (3, 0)), (0, 5, (0, 64)), (2, 64, (2, 64)),
                                                    (2, 65, (2, 128)), (1, 1, (1, 64))])
def test_aligned_syndrome_buffer_shapes(shots, n_checks, shape):
    buf = tv.aligned_syndrome_buffer(shots, n_checks)
    assert buf.shape == shape and buf.dtype == np.uint8 and buf.flags.c_contiguous
    assert not buf.any()


def test_aligned_syndrome_buffer_too_large_is_internal_error():
    with pytest.raises(SystemError):
        tv.aligned_syndrome_buffer(1 << 62, 64)
    with pytest.raises(OverflowError, match="shots"):
        tv.aligned_syndrome_buffer(-1, 3)


def test_geometry_keys_and_rules():
    arr = np.zeros(256, dtype=np.uint8)
    g = tv.syndrome_buffer_geometry(arr)
    assert list(g) == ["contiguous", "len", "alignment", "simd_aligned", "prologue_bytes", "simd_align"]
    assert g["contiguous"] is True and g["len"] == 256 and g["simd_align"] == 64
    addr = arr.ctypes.data
    for off in (0, 1, 3, 8, 63):
        view = arr[off:]
        start = addr + off
        g = tv.syndrome_buffer_geometry(view)
        tz = (start & -start).bit_length() - 1
        assert g["alignment"] == 2 ** min(tz, 6)
        assert g["simd_aligned"] == (start % 64 == 0)
        assert g["prologue_bytes"] == (0 if start % 64 == 0 else 64 - start % 64)


def test_geometry_special_arrays():
    g = tv.syndrome_buffer_geometry(np.zeros(10, dtype=np.uint8)[::2])
    assert (g["contiguous"], g["alignment"], g["prologue_bytes"], g["simd_aligned"]) == (False, 0, 0, False)
    g = tv.syndrome_buffer_geometry(np.zeros(0, dtype=np.uint8))
    assert (g["contiguous"], g["len"], g["alignment"], g["simd_aligned"], g["prologue_bytes"]) == (True, 0, 1, False, 63)
    g = tv.syndrome_buffer_geometry(np.zeros(10, dtype=np.uint8)[3::5][:1])
    assert g["contiguous"] is True and g["len"] == 1


@pytest.mark.parametrize("bad", [[1, 2, 3], np.zeros(3, dtype=np.int64), np.zeros((2, 2), dtype=np.uint8)])
def test_geometry_refuses_other_objects(bad):
    with pytest.raises(TypeError, match="arr"):
        tv.syndrome_buffer_geometry(bad)


def test_aligned_syndrome_buffer_starts_on_64_bytes():
    # Many buffers in a row, so that an allocator that happens to align some would be caught.
    for shots, n_checks in [(50, 70), (1, 1), (3, 200), (0, 5), (7, 64)] * 8:
        buf = tv.aligned_syndrome_buffer(shots, n_checks)
        assert buf.ctypes.data % 64 == 0
        assert buf.flags.owndata and buf.base is None and buf.flags.writeable
        assert not buf.any()


def test_buffer_size_messages_print_sizes_as_given():
    with pytest.raises(SystemError) as e:
        tv.aligned_syndrome_buffer(2**63, 1)
    assert "[9223372036854775808, 64]" in str(e.value) and "-" not in str(e.value)
    with pytest.raises(SystemError) as e:
        tv.py_generate_parity_check_matrix([], 2**64 - 1)
    assert "[0, 18446744073709551615]" in str(e.value)
