import inspect

import tarvex_decoder_v3 as tv
from conftest import run_python

# The full registration order of the module; names not built yet are absent from __all__.
REGISTRATION_ORDER = [
    "__version__", "UnionFindDecoder", "FastUnionFindDecoder", "BlossomDecoder", "SparseBlossomDecoder",
    "BPOSDDecoder", "HybridCascadeDecoder", "HybridDecoder", "SlidingWindowDecoder", "StreamingDecoder",
    "SpaceTimeDecoder", "LookupTableDecoder", "NeuralPredecoder", "AutoDecoder", "TwoStageDecoder",
    "AmbiguityClusterDecoder", "BatchDecoder", "CPUBatchDecoder", "DetectorGraph", "GNNPredecoder", "GNNTrainer",
    "BenchmarkSuite", "LERBenchmark", "py_check_to_edges", "py_generate_parity_check_matrix",
    "py_generate_ring_code_checks", "py_generate_surface_code_checks", "py_generate_toy_code_checks",
    "py_generate_repetition_code_checks", "py_compute_detector_differences",
    "py_generate_space_time_surface_code_checks", "py_generate_triangular_color_code_4_8_8_checks",
    "py_generate_biconnected_qldpc_checks", "py_estimate_distance", "syndrome_buffer_geometry",
    "aligned_syndrome_buffer", "start_metrics_server", "get_latency_quantiles", "run_mcp_server",
    "CUDABatchDecoder", "CUDABpOsdDecoder", "cuda_is_available",
]

BUILT = [
    "__version__", "UnionFindDecoder", "FastUnionFindDecoder", "BatchDecoder", "CPUBatchDecoder",
    "py_check_to_edges", "py_generate_parity_check_matrix", "py_generate_ring_code_checks",
    "py_generate_surface_code_checks", "py_generate_toy_code_checks", "py_generate_repetition_code_checks",
    "py_compute_detector_differences", "py_generate_space_time_surface_code_checks",
    "py_generate_triangular_color_code_4_8_8_checks", "py_generate_biconnected_qldpc_checks",
    "py_estimate_distance", "syndrome_buffer_geometry", "aligned_syndrome_buffer", "start_metrics_server",
    "get_latency_quantiles",
]


def test_version_and_all_in_registration_order():
    assert tv.__version__ == "1.0.0"
    assert tv.__all__[0] == "__version__"
    assert tv.__all__ == [n for n in REGISTRATION_ORDER if n in tv.__all__]
    assert set(BUILT) <= set(tv.__all__)
    assert tv.__doc__ == ""


def test_every_listed_name_is_an_attribute_and_no_other_public_name():
    for name in tv.__all__:
        assert hasattr(tv, name)
    public = {n for n in dir(tv) if not n.startswith("_")}
    assert public == {n for n in tv.__all__ if not n.startswith("_")}


def test_functions_are_builtins_of_the_module():
    for name in tv.__all__:
        obj = getattr(tv, name)
        if not isinstance(obj, type) and name != "__version__":
            assert type(obj).__name__ == "builtin_function_or_method"
            assert obj.__module__ == "tarvex_decoder_v3"
            assert obj.__self__ is tv


SIGNATURES = {
    "UnionFindDecoder": "(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
    "FastUnionFindDecoder": "(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
    "BatchDecoder": "(check_to_qubits, n_qubits=None, edge_weights=None)",
    "CPUBatchDecoder": "(check_to_qubits, n_qubits=None, edge_weights=None)",
    "UnionFindDecoder.decode_batch_into_flat": "(self, /, syndromes, num_shots, stride, corrections)",
    "FastUnionFindDecoder.set_edge_weights": "(self, /, edge_weights)",
    "BatchDecoder.parallel_batch_decode_into": "(self, /, syndromes, corrections)",
    "CPUBatchDecoder.batch_decode_simd": "(self, /, syndromes)",
    "py_generate_parity_check_matrix": "(check_to_qubits, n_qubits=None)",
    "py_generate_biconnected_qldpc_checks": "(n_qubits, degree)",
    "py_estimate_distance": "(check_to_qubits, n_qubits=None)",
    "start_metrics_server": "(addr='127.0.0.1:9090')",
    "get_latency_quantiles": "()",
    "aligned_syndrome_buffer": "(shots, n_checks)",
}


def test_text_signatures():
    for path, expected in SIGNATURES.items():
        obj = tv
        for part in path.split("."):
            obj = getattr(obj, part)
        assert str(inspect.signature(obj)) == expected, path


def test_set_edge_weights_docstring():
    assert tv.UnionFindDecoder.set_edge_weights.__doc__ == "Replace the per-mechanism weights in place (no graph rebuild)."


def test_import_and_array_free_functions_work_without_numpy(tmp_path):
    # A stand-in numpy package that fails to import: the module must still import, and
    # functions that take no array must still work.
    fake = tmp_path / "numpy"
    fake.mkdir()
    (fake / "__init__.py").write_text("raise ImportError('numpy is not available here')\n")
    code = (
        "import tarvex_decoder_v3 as tv\n"
        "assert tv.py_generate_repetition_code_checks(3) == ([[0, 1], [1, 2]], 3)\n"
        "d = tv.UnionFindDecoder([[0, 1], [1, 2]])\n"
        "assert d.n_qubits == 3\n"
        "try:\n"
        "    tv.py_generate_parity_check_matrix([[0]])\n"
        "except ImportError:\n"
        "    print('ok')\n"
    )
    env_path = str(tmp_path)
    out = run_python(code, {"PYTHONPATH": env_path, "PATH": "/usr/bin:/bin"})
    assert out.stdout.strip() == "ok"
