"""HybridDecoder: construction, its three decodes, training and the weights file."""

import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from decoder_registry import parity_rows, toric_checks

U8 = np.uint8


def code():
    return toric_checks(4)


def reachable(checks, n, shots, rng, p=0.08):
    return parity_rows(checks, (rng.random((shots, n)) < p).astype(U8))


def test_equal_sizes_decode_alike_and_weights_files_carry_the_network(rng, tmp_path):
    checks, n = code()
    syndromes = reachable(checks, n, 60, rng)
    a = tv.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=2)
    b = tv.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=2)
    assert np.array_equal(a.batch_decode_hybrid(syndromes), b.batch_decode_hybrid(syndromes))
    loss = a.train(4, 2, 0.05)
    assert isinstance(loss, float) and loss >= 0.0
    path = str(tmp_path / "hybrid.safetensors")
    a.save_weights(path)
    b.load_weights(path)
    assert np.array_equal(a.batch_decode_hybrid(syndromes), b.batch_decode_hybrid(syndromes))
    for s in syndromes[:10]:
        assert np.array_equal(a.decode_hybrid(s), b.decode_hybrid(s))
    other = tv.HybridDecoder(checks, n, gnn_hidden_size=4, gnn_n_layers=2)
    with pytest.raises(RuntimeError, match="^Shape mismatch"):
        other.load_weights(path)
    with pytest.raises(RuntimeError, match="^IO error"):
        a.load_weights(str(tmp_path / "missing.safetensors"))


def test_train_bp_targets_and_required_arguments():
    checks, n = code()
    d = tv.HybridDecoder(checks, n, gnn_hidden_size=4, gnn_n_layers=1)
    assert d.train_bp(3, 1, 0.05, 5) >= 0.0
    with pytest.raises(TypeError):
        d.train_bp(3, 1, 0.05)
    with pytest.raises(TypeError):
        d.train(3, 1)
    small = tv.HybridDecoder(checks, 10, gnn_hidden_size=4, gnn_n_layers=1)
    with pytest.raises(ValueError, match=r"^Qubit index 31 >= n_qubits 10$"):
        small.train(2, 1, 0.05)


def test_without_graph_edges_the_network_changes_nothing(rng):
    checks = [[0, 1], [2, 3], [4]]
    d = tv.HybridDecoder(checks, 5)
    for s in rng.integers(0, 2, size=(16, 3), dtype=U8):
        expected = d.decode_standard(s)
        assert np.array_equal(d.decode_hybrid(s), expected)
        assert np.array_equal(d.decode_heuristic(s), expected)


def test_construction_checks_annotations_per_check():
    checks, n = code()
    positions = [(float(i), 0.0) for i in range(len(checks))]
    tv.HybridDecoder(checks, n, positions, [True] * len(checks), [1.0] * n)
    with pytest.raises(ValueError, match=rf"^check_positions length 3 != check_to_qubits length {len(checks)}$"):
        tv.HybridDecoder(checks, n, positions[:3])
    with pytest.raises(ValueError, match=rf"^check_types length 2 != check_to_qubits length {len(checks)}$"):
        tv.HybridDecoder(checks, n, None, [True, False])
    with pytest.raises(ValueError, match="^check_to_qubits must be non-empty$"):
        tv.HybridDecoder([])
    with pytest.raises(TypeError):
        tv.HybridDecoder(checks, n, None, [1] * len(checks))
    with pytest.raises(TypeError):
        tv.HybridDecoder(checks, n, [(1.0, 2.0, 3.0)] * len(checks))
    with pytest.raises(MemoryError):
        tv.HybridDecoder(checks, n, gnn_hidden_size=2**40)
    # A network without hidden units or layers is refused before anything decodes or trains with it.
    for sizes, message in (({"gnn_hidden_size": 0}, "gnn_hidden_size"), ({"gnn_n_layers": 0}, "gnn_n_layers")):
        with pytest.raises(ValueError, match=f"^{message} must be positive$"):
            tv.HybridDecoder(checks, n, **sizes)


def test_messages_leave_the_graph_as_it_was(rng):
    checks, n = code()
    d = tv.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=2)
    s = reachable(checks, n, 1, rng)[0]
    before = d.decode_hybrid(s)
    for method in (d.decode_hybrid, d.decode_standard, d.decode_heuristic):
        with pytest.raises(ValueError, match=rf"^Syndrome length {len(checks) + 1} != n_checks {len(checks)}$"):
            method(np.zeros(len(checks) + 1, U8))
    with pytest.raises(ValueError, match=rf"^Expected shape \(batch, {len(checks)}\), got \[4, 7\]$"):
        d.batch_decode_hybrid(np.zeros((4, 7), U8))
    assert np.array_equal(d.decode_hybrid(s), before)
    assert d.batch_decode_standard(np.zeros((0, len(checks)), U8)).shape == (0, n)


def test_docstrings():
    assert tv.HybridDecoder.train.__doc__.splitlines()[0] == \
        "Entraîne le GNN interne avec un générateur de dataset intégré."
    assert tv.HybridDecoder.train_bp.__doc__.splitlines()[0] == \
        "Entraîne le GNN avec des cibles marginales BP (Belief Propagation)."
    for doc in (tv.HybridDecoder.train.__doc__, tv.HybridDecoder.train_bp.__doc__):
        assert "Args:" in doc and "Returns:" in doc
