"""The GPU classes without a GPU: what this machine really has (no driver, the toolkit's NVRTC and
its link-time stub of the driver), and the classes' Python faces against the test tree's fake
driver (tests/gpu/fake_cuda.cc), each in a child interpreter. Nothing here runs on a device; the
fake runs the kernels as host C++."""

import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvex_decoder_v3 as tv

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("TARVEX_BUILD_DIR", os.path.join(ROOT, "build", "release"))
FAKE = os.path.join(BUILD, "fake_cuda", "libcuda.so.1")
FAKE_PARTIAL = os.path.join(BUILD, "fake_cuda_partial", "libcuda.so.1")
STUB = "/usr/local/cuda/lib64/stubs/libcuda.so"
NO_DRIVER = "CUDA driver library not found: dlopen failed: libcuda.so.1: cannot open shared object file: " \
            "No such file or directory"


def driver_installed():
    import ctypes
    try:
        ctypes.CDLL("libcuda.so.1")
        return True
    except OSError:
        return False


needs_no_driver = pytest.mark.skipif(driver_installed(), reason="this machine has a CUDA driver")
needs_fake = pytest.mark.skipif(not os.path.exists(FAKE), reason=f"the fake driver is not built ({FAKE})")


def run_child(code, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                         cwd=HERE)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def library_dir(tmp_path, target):
    """A folder holding `target` under the driver's soname, for the loader's own search path."""
    folder = tmp_path / "lib"
    folder.mkdir()
    (folder / "libcuda.so.1").symlink_to(target)
    return str(folder)


# ---------------------------------------------------------------------------------------
# This machine as it is

def test_names_and_signatures():
    assert tv.__all__[-3:] == ["CUDABatchDecoder", "CUDABpOsdDecoder", "cuda_is_available"]
    assert str(inspect.signature(tv.CUDABatchDecoder)) == "(check_to_qubits, n_qubits=None, edge_weights=None)"
    assert str(inspect.signature(tv.CUDABpOsdDecoder)) == "(check_to_qubits, n_qubits, error_rate)"
    assert str(inspect.signature(tv.cuda_is_available)) == "()"
    assert str(inspect.signature(tv.CUDABatchDecoder.is_available)) == "()"
    assert str(inspect.signature(tv.CUDABatchDecoder.batch_decode)) == "(self, /, syndromes)"
    assert tv.CUDABatchDecoder.__doc__ in (None, "")
    for name in ("n_qubits", "n_checks", "device_name", "compute_capability", "consecutive_failures",
                 "total_failures", "is_degraded", "gpu_recoveries"):
        assert isinstance(inspect.getattr_static(tv.CUDABatchDecoder, name), type(tv.CUDABatchDecoder.n_qubits))
    assert not hasattr(tv.CUDABpOsdDecoder, "reset") and not hasattr(tv.CUDABpOsdDecoder, "is_available")


@needs_no_driver
def test_without_a_driver_nothing_is_available_and_constructors_say_why():
    assert tv.cuda_is_available() is False
    assert tv.CUDABatchDecoder.is_available() is False
    with pytest.raises(RuntimeError) as e:
        tv.CUDABatchDecoder([[0, 1], [1, 2]])
    assert str(e.value) == NO_DRIVER
    with pytest.raises(RuntimeError) as e:
        tv.CUDABpOsdDecoder([[0, 1], [1, 2]], None, 0.1)
    assert str(e.value) == NO_DRIVER


@pytest.mark.parametrize("make, message", [
    (lambda: tv.CUDABatchDecoder([]), "check_to_qubits must be non-empty"),
    (lambda: tv.CUDABatchDecoder([[0], []]), "CUDA stabilizer checks must be non-empty"),
    (lambda: tv.CUDABatchDecoder([[0, 1]], 0), "n_qubits must be positive"),
    (lambda: tv.CUDABatchDecoder([[0, 5]], 5), "qubit index 5 is outside n_qubits=5"),
    (lambda: tv.CUDABatchDecoder([[0, 1]], 2**32), "CUDA qubit count exceeds u32 kernel limit"),
    (lambda: tv.CUDABpOsdDecoder([], None, 0.1), "check_to_qubits must be non-empty"),
    (lambda: tv.CUDABpOsdDecoder([[0], []], None, 0.1), "All checks must be non-empty"),
    (lambda: tv.CUDABpOsdDecoder([[0, 7]], 5, 0.1), "qubit index 7 >= n_qubits 5 (largest allowed index is 4)"),
])
def test_both_classes_check_the_code_before_loading_anything(make, message):
    with pytest.raises(RuntimeError) as e:  # no driver is needed to say what is wrong with a code
        make()
    assert str(e.value) == message


def test_argument_conversion_errors_name_the_argument():
    with pytest.raises(TypeError, match="check_to_qubits"):
        tv.CUDABatchDecoder("01")
    with pytest.raises(TypeError, match="edge_weights"):
        tv.CUDABatchDecoder([[0, 1]], None, "1.0")
    with pytest.raises(OverflowError, match="n_qubits"):
        tv.CUDABatchDecoder([[0, 1]], -1)
    with pytest.raises(TypeError, match="error_rate"):
        tv.CUDABpOsdDecoder([[0, 1]], None, "x")
    with pytest.raises(TypeError):
        tv.CUDABpOsdDecoder([[0, 1]], None)  # all three are required


@needs_no_driver
def test_the_probe_loads_and_unloads_the_compiler_each_time():
    out = run_child("""
        import tarvex_decoder_v3 as tv
        def mapped():
            return sum("libnvrtc" in line for line in open("/proc/self/maps"))
        assert mapped() == 0
        for _ in range(2):
            assert tv.cuda_is_available() is False
            assert mapped() == 0
        print("ok")
    """)
    assert out.strip() == "ok"


@pytest.mark.skipif(not os.path.exists(STUB), reason="the CUDA toolkit's driver stub is not installed")
def test_the_toolkits_stub_driver_has_no_device(tmp_path):
    out = run_child("""
        import tarvex_decoder_v3 as tv
        print(tv.cuda_is_available())
        for make in (lambda: tv.CUDABatchDecoder([[0, 1]]), lambda: tv.CUDABpOsdDecoder([[0, 1]], None, 0.1)):
            try:
                make()
            except RuntimeError as e:
                print(e)
    """, {"LD_LIBRARY_PATH": library_dir(tmp_path, STUB)})
    lines = out.splitlines()
    assert lines[0] == "False"
    assert lines[1].startswith("cuInit failed: ") and lines[2] == lines[1]


@pytest.mark.skipif(not os.path.exists(FAKE_PARTIAL), reason="the fake driver is not built")
def test_a_driver_without_an_entry_point_is_refused_even_when_nothing_calls_it(tmp_path):
    folder = library_dir(tmp_path, FAKE_PARTIAL)
    out = run_child("""
        import tarvex_decoder_v3 as tv
        print(tv.cuda_is_available())
        try:
            tv.CUDABatchDecoder([[0, 1]])
        except RuntimeError as e:
            print(e)
    """, {"LD_LIBRARY_PATH": folder})
    lines = out.splitlines()
    assert lines[0] == "False"
    assert lines[1] == f"GPU runtime symbol cuMemFreeHost: dlsym failed: {folder}/libcuda.so.1: undefined symbol: " \
                       "cuMemFreeHost"


# ---------------------------------------------------------------------------------------
# The classes against the fake driver (child interpreters)

PRELUDE = f"""
import ctypes, gc, sys, threading
import numpy as np
fake = ctypes.CDLL({FAKE!r})
fake.fake_cuda_violations.restype = ctypes.c_size_t
fake.fake_cuda_calls.restype = ctypes.c_ulonglong
import tarvex_decoder_v3 as tv

def violations():
    buf = ctypes.create_string_buffer(1 << 16)
    fake.fake_cuda_violations(buf, len(buf))
    return buf.value.decode()

def launches():
    return fake.fake_cuda_calls(b"cuLaunchKernel")

def rep(n):
    return [[i, i + 1] for i in range(n)], n + 1

def syndromes(checks, n_qubits, shots, seed, rate=0.05):
    rng = np.random.default_rng(seed)
    e = (rng.random((shots, n_qubits)) < rate).astype(np.uint8)
    s = np.zeros((shots, len(checks)), np.uint8)
    for i, c in enumerate(checks):
        s[:, i] = np.bitwise_xor.reduce(e[:, c], axis=1)
    return s

def raises(exc, text, f, *args):
    try:
        f(*args)
    except exc as e:
        assert text in str(e), (str(e), text)
        return
    raise AssertionError(f"no {{exc.__name__}}: {{text}}")
"""


def run_with_fake(body):
    return run_child(PRELUDE + textwrap.dedent(body))


@needs_fake
def test_cuda_batch_decoder_on_the_fake_driver():
    out = run_with_fake("""
    checks, n = rep(600)  # 600 edges: batches of 8 shots or more go to the device
    d = tv.CUDABatchDecoder(checks)
    assert (d.n_qubits, d.n_checks) == (n, 600)
    assert d.device_name == "Fake CUDA Device 0" and d.compute_capability == (8, 6)
    assert (d.consecutive_failures, d.total_failures, d.is_degraded, d.gpu_recoveries) == (0, 0, False, 0)
    s = syndromes(checks, n, 300, 1)
    cpu = tv.UnionFindDecoder(checks).batch_decode(s)
    before = launches()
    got = d.batch_decode(s)
    assert got.dtype == np.uint8 and got.shape == (300, n) and got.flags.c_contiguous
    assert launches() == before + 2  # two streams
    assert np.array_equal(got, cpu)
    before = launches()
    assert np.array_equal(d.batch_decode(s[:7]), cpu[:7])  # below 8 shots: the processor
    assert launches() == before

    # Arrays.
    assert d.batch_decode(np.zeros((0, 600), np.uint8)).shape == (0, n)
    raises(ValueError, "Expected shape (batch, 600), got [0, 5]", d.batch_decode, np.zeros((0, 5), np.uint8))
    raises(ValueError, "Expected shape (batch, 600), got [600]", d.batch_decode, s[0])
    raises(ValueError, "Expected shape (batch, 600), got [2, 600, 1]", d.batch_decode, s[:2, :, None])
    raises(ValueError, "Invalid syndromes: The given array is not contiguous or is misaligned.",
           d.batch_decode, s[::2])
    raises(TypeError, "syndromes", d.batch_decode, s.astype(np.int64))

    # Device failures: counted, never raised; the processor answers.
    fake.fake_cuda_fail(b"cuLaunchKernel", 0, -1, 999)
    for i in range(3):
        assert np.array_equal(d.batch_decode(s[:20]), cpu[:20])
    assert (d.consecutive_failures, d.total_failures, d.is_degraded) == (3, 3, True)
    before = fake.fake_cuda_calls(b"cuLaunchKernel")
    for i in range(9):
        d.batch_decode(s[:2])  # degraded calls count whatever their size
    assert fake.fake_cuda_calls(b"cuLaunchKernel") == before
    assert np.array_equal(d.batch_decode(s[:2]), cpu[:2])  # the tenth probes, and fails
    assert fake.fake_cuda_calls(b"cuLaunchKernel") > before
    assert (d.total_failures, d.is_degraded) == (4, True)
    fake.fake_cuda_fail(b"*", 0, 0, 0)
    for i in range(10):
        d.batch_decode(s[:2])
    assert (d.is_degraded, d.consecutive_failures, d.gpu_recoveries) == (False, 0, 1)
    fake.fake_cuda_fail(b"cuLaunchKernel", 0, 3, 999)
    for i in range(3):
        d.batch_decode(s[:20])
    assert d.is_degraded
    assert d.reset() is None
    assert (d.is_degraded, d.consecutive_failures, d.total_failures, d.gpu_recoveries) == (False, 0, 0, 1)
    before = launches()
    d.batch_decode(s[:20])
    assert launches() > before

    # Weighted growth on the device.
    w = tv.CUDABatchDecoder(checks, None, [1.0 + (q % 3) for q in range(n)])
    got = w.batch_decode(s)
    parity = np.array([[sum(r[q] for q in c) % 2 for c in checks] for r in got[:20]], np.uint8)
    assert np.array_equal(parity, s[:20])
    del d, w
    gc.collect()
    assert fake.fake_cuda_live(0) == 0 and fake.fake_cuda_live(1) == 0
    assert violations() == "", violations()
    print("ok")
    """)
    assert out.strip() == "ok"


@needs_fake
def test_gpu_objects_belong_to_their_creating_thread():
    out = run_with_fake("""
    checks, n = rep(20)
    for d in (tv.CUDABatchDecoder(checks), tv.CUDABpOsdDecoder(checks, None, 0.05)):
        errors = []
        def use():
            for call in (lambda: d.batch_decode(np.zeros((1, 20), np.uint8)), lambda: d.n_qubits):
                try:
                    call()
                except BaseException as e:
                    errors.append(e)
        t = threading.Thread(target=use)
        t.start()
        t.join()
        name = "PyCUDABatchDecoder" if isinstance(d, tv.CUDABatchDecoder) else "PyCUDABpOsdDecoder"
        assert len(errors) == 2 and all(isinstance(e, SystemError) for e in errors), errors
        assert all(name in str(e) and "another thread" in str(e) for e in errors), errors
        assert d.n_qubits == n  # the owner still uses it

    # Freed on another thread: reported, and its device resources left alone.
    reports = []
    sys.unraisablehook = lambda u: reports.append(u.exc_value)
    holder = [tv.CUDABatchDecoder(checks)]
    contexts = fake.fake_cuda_live(0)
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    assert len(reports) == 1 and isinstance(reports[0], RuntimeError), reports
    assert "PyCUDABatchDecoder" in str(reports[0]) and "another thread" in str(reports[0])
    assert fake.fake_cuda_live(0) == contexts
    print("ok")
    """)
    assert out.strip() == "ok"


@needs_fake
def test_device_ordinal_from_the_environment():
    out = run_with_fake("""
    import os
    fake.fake_cuda_configure(2, 8, 9, ctypes.c_ulonglong(1 << 30))
    for text, name in (("+1", "Fake CUDA Device 1"), ("-1", "Fake CUDA Device 0"), (" 1", "Fake CUDA Device 0"),
                       ("1a", "Fake CUDA Device 0")):
        os.environ["TARVEX_CUDA_DEVICE_ID"] = text
        d = tv.CUDABatchDecoder([[0, 1]])
        assert d.device_name == name and d.compute_capability == (8, 9), (text, d.device_name)
    os.environ["TARVEX_CUDA_DEVICE_ID"] = "7"
    raises(RuntimeError, "CUDA device_id 7 out of range (found 2 devices)", tv.CUDABatchDecoder, [[0, 1]])
    fake.fake_cuda_configure(0, 8, 6, ctypes.c_ulonglong(1 << 30))
    os.environ.pop("TARVEX_CUDA_DEVICE_ID")
    assert tv.cuda_is_available() is False
    raises(RuntimeError, "No CUDA device found", tv.CUDABatchDecoder, [[0, 1]])
    raises(RuntimeError, "CUDA device unavailable", tv.CUDABpOsdDecoder, [[0, 1]], None, 0.1)
    fake.fake_cuda_configure(1, 8, 6, ctypes.c_ulonglong(1 << 30))
    assert tv.cuda_is_available() is True
    print("ok")
    """)
    assert out.strip() == "ok"


@needs_fake
def test_cuda_bp_osd_decoder_on_the_fake_driver():
    out = run_with_fake("""
    checks = tv.py_generate_surface_code_checks(3)[0]
    n = 1 + max(max(c) for c in checks)
    d = tv.CUDABpOsdDecoder(checks, None, 0.05)
    assert (d.n_qubits, d.n_checks) == (n, len(checks))
    s = syndromes(checks, n, 50, 3)
    got = d.batch_decode(s)
    assert got.shape == (50, n)
    parity = np.array([[sum(r[q] for q in c) % 2 for c in checks] for r in got], np.uint8)
    assert np.array_equal(parity, s)
    assert d.batch_decode(np.zeros((0, len(checks)), np.uint8)).shape == (0, n)
    raises(ValueError, f"Expected shape (batch, {len(checks)}), got [3]", d.batch_decode, np.zeros(3, np.uint8))
    # A failing device: the processor decoder of the same code answers, byte for byte.
    fake.fake_cuda_fail(b"cuLaunchKernel", 0, -1, 999)
    twin = tv.BPOSDDecoder(checks, None, 0.05)
    for i in range(4):
        assert np.array_equal(d.batch_decode(s), twin.batch_decode(s))
    fake.fake_cuda_fail(b"*", 0, 0, 0)
    # Codes the processor decoder refuses, before the driver is touched.
    calls = fake.fake_cuda_calls(b"*")
    raises(RuntimeError, "qubit index 7 >= n_qubits 5 (largest allowed index is 4)", tv.CUDABpOsdDecoder,
           [[0, 7]], 5, 0.1)
    raises(RuntimeError, "All checks must be non-empty", tv.CUDABpOsdDecoder, [[0], []], None, 0.1)
    assert fake.fake_cuda_calls(b"*") == calls
    tv.CUDABpOsdDecoder([[0, 1]], None, float("nan")).batch_decode(np.ones((1, 1), np.uint8))
    del d
    gc.collect()
    assert fake.fake_cuda_live(0) == 0 and fake.fake_cuda_live(1) == 0, (fake.fake_cuda_live(0), fake.fake_cuda_live(1))
    assert violations() == "", violations()
    print("ok")
    """)
    assert out.strip() == "ok"


@needs_fake
def test_the_callers_current_context_is_current_again_after_every_call():
    out = run_with_fake("""
    fake.cuCtxGetCurrent.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    def current():
        c = ctypes.c_void_p()
        assert fake.cuCtxGetCurrent(ctypes.byref(c)) == 0
        return c.value, fake.fake_cuda_context_depth()
    assert fake.cuInit(0) == 0
    mine = ctypes.c_void_p()  # the caller's own context, as PyTorch's or CuPy's would be
    assert fake.cuCtxCreate_v2(ctypes.byref(mine), 0, 0) == 0
    expected = (mine.value, 1)
    checks, n = rep(600)
    s = syndromes(checks, n, 300, 4)
    for make in (lambda: tv.CUDABatchDecoder(checks), lambda: tv.CUDABpOsdDecoder(checks, None, 0.05)):
        before = launches()
        d = make()
        assert current() == expected
        d.batch_decode(s)
        assert launches() > before and current() == expected
        del d
        gc.collect()
        assert current() == expected
    fake.fake_cuda_fail(b"cuModuleGetFunction", 0, 1, 500)
    raises(RuntimeError, "cuModuleGetFunction failed", tv.CUDABatchDecoder, checks)
    assert current() == expected
    assert fake.cuCtxDestroy_v2(mine) == 0
    assert fake.fake_cuda_live(0) == 0 and violations() == "", violations()
    print("ok")
    """)
    assert out.strip() == "ok"


@needs_fake
def test_a_driver_older_than_the_compiler_or_a_gpu_it_cannot_compile_for_is_named():
    out = run_with_fake("""
    fake.fake_cuda_set_driver_version(12040)
    for make in (lambda: tv.CUDABatchDecoder([[0, 1]]), lambda: tv.CUDABpOsdDecoder([[0, 1]], None, 0.1)):
        raises(RuntimeError, "(libnvrtc.so.13) writes PTX that needs a driver for CUDA 13.", make)
        raises(RuntimeError, "the installed driver supports CUDA 12.4: install an NVIDIA driver for CUDA 13.", make)
    fake.fake_cuda_set_driver_version(20000)
    fake.fake_cuda_configure(1, 7, 0, ctypes.c_ulonglong(1 << 30))
    for make in (lambda: tv.CUDABatchDecoder([[0, 1]]), lambda: tv.CUDABpOsdDecoder([[0, 1]], None, 0.1)):
        raises(RuntimeError, "(libnvrtc.so.13) does not compile for compute capability 7.0: it compiles for 7.5 to ",
               make)
    assert fake.fake_cuda_calls(b"cuModuleLoadDataEx") == 0
    assert fake.fake_cuda_live(0) == 0 and violations() == "", violations()
    print("ok")
    """)
    assert out.strip() == "ok"
