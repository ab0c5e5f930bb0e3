"""DetectorGraph: argument conversion, its length checks and texts, features through Python,
refresh and enrichment, object access."""
import math

import numpy as np
import pytest

import tarvex_decoder_v3 as tv

CHAIN = [[0, 1], [1, 2]]
TRIANGLE = [[0, 1], [1, 2], [2, 0]]


def test_dimensions_are_static():
    for owner in (tv.DetectorGraph, tv.DetectorGraph(CHAIN, [0, 1])):
        assert (owner.node_feature_dim(), owner.node_feature_dim_v2(), owner.edge_feature_dim()) == (10, 13, 8)


def test_chain_graph():
    g = tv.DetectorGraph(CHAIN, [0, 1])
    assert (g.n_nodes, g.n_edges) == (2, 1)
    assert (g.edge_src, g.edge_dst, g.edge_qubit_id) == ([0], [1], [1])
    assert g.node_features == [[0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0],
                               [0.5, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 0.0]]
    assert g.edge_features == [[1.0, 1.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0]]
    # Getters hand out new lists, never views.
    feats = g.node_features
    feats[0][0] = 99.0
    assert g.node_features[0][0] == 0.0


@pytest.mark.parametrize("syndrome", [b"\x00\x01", bytearray(b"\x00\x01"), [0, 1], (0, 1), np.array([0, 1], np.uint8),
                                      memoryview(b"\x00\x01")])
def test_syndrome_forms_build_the_same_graph(syndrome):
    assert tv.DetectorGraph(CHAIN, syndrome).node_features == tv.DetectorGraph(CHAIN, [0, 1]).node_features


@pytest.mark.parametrize("kwargs, error, name", [
    ({"syndrome": "01"}, TypeError, "syndrome"),
    ({"syndrome": [0, 256]}, OverflowError, "syndrome"),
    ({"syndrome": [0, -1]}, OverflowError, "syndrome"),
    ({"syndrome": [0, 1.0]}, TypeError, "syndrome"),
    ({"check_types": [1, 0]}, TypeError, "check_types"),
    ({"check_types": [True, np.int64(0)]}, TypeError, "check_types"),
    ({"check_types": "ab"}, TypeError, "check_types"),
    ({"check_positions": [[0.0, 1.0], [1.0, 1.0]]}, TypeError, "check_positions"),
    ({"check_positions": [(0.0, 1.0, 2.0), (1.0, 1.0)]}, TypeError, "check_positions"),
    ({"check_positions": [(0.0, "a"), (1.0, 1.0)]}, TypeError, "check_positions"),
    ({"base_weights": ["a"]}, TypeError, "base_weights"),
    ({"n_qubits": -1}, OverflowError, "n_qubits"),
    ({"check_to_qubits": "01"}, TypeError, "check_to_qubits"),
])
def test_conversion_errors_name_the_argument(kwargs, error, name):
    args = {"check_to_qubits": CHAIN, "syndrome": [0, 1]}
    args.update(kwargs)
    with pytest.raises(error, match=name):
        tv.DetectorGraph(**args)


def test_booleans_of_numpy_are_types():
    a = tv.DetectorGraph(CHAIN, [0, 1], check_types=[True, False])
    b = tv.DetectorGraph(CHAIN, [0, 1], check_types=np.array([True, False]))
    c = tv.DetectorGraph(CHAIN, [0, 1], check_types=[np.bool_(True), np.bool_(False)])
    assert a.node_features == b.node_features == c.node_features
    assert [f[4:6] for f in a.node_features] == [[1.0, 0.0], [0.0, 1.0]]


@pytest.mark.parametrize("kwargs, message", [
    ({"syndrome": [0, 1, 0]}, "syndrome length 3 != n_checks 2"),
    ({"syndrome": []}, "syndrome length 0 != n_checks 2"),
    ({"check_positions": [(0.0, 0.0)]}, "check_positions length 1 != n_checks 2"),
    ({"check_positions": [(0.0, 0.0)] * 3}, "check_positions length 3 != n_checks 2"),
    ({"check_types": [True]}, "check_types length 1 != n_checks 2"),
])
def test_length_checks(kwargs, message):
    args = {"check_to_qubits": CHAIN, "syndrome": [0, 1]}
    args.update(kwargs)
    with pytest.raises(ValueError) as e:
        tv.DetectorGraph(**args)
    assert str(e.value) == message


def test_positions_weights_and_qubit_count():
    g = tv.DetectorGraph(CHAIN, [0, 0], check_positions=[(2, 4), (-1, 4)], base_weights=[5.0, 2.5], n_qubits=3)
    assert g.node_features[0][:2] == [1.0, 1.0]
    assert g.node_features[1][:2] == [-0.5, 1.0]
    assert g.edge_features[0][:4] == [2.5, 1.0, 1.0, 0.0]
    assert tv.DetectorGraph(CHAIN, [0, 0], n_qubits=1).n_edges == 0


def test_enrichment():
    e = tv.DetectorGraph.from_check_to_qubits_enriched(TRIANGLE, [0, 1, 0], base_weights=[1.0, 3.0, 1.0])
    assert [len(f) for f in e.node_features] == [13] * 3
    assert [f[10:] for f in e.node_features] == [[0.0, 0.0, 0.5], [0.0, 0.0, 0.5], [0.0, 0.0, 0.0]]
    g = tv.DetectorGraph(TRIANGLE, [0, 1, 0], base_weights=[1.0, 3.0, 1.0])
    assert g.enrich_features(None) is None
    assert g.node_features == e.node_features
    g.enrich_features([2.0])
    assert [len(f) for f in g.node_features] == [16] * 3
    with pytest.raises(TypeError):
        g.enrich_features()  # llr_priors must be passed, even as None


def test_enriched_checks_only_the_syndrome():
    with pytest.raises(ValueError, match=r"^syndrome length 3 != n_checks 2$"):
        tv.DetectorGraph.from_check_to_qubits_enriched(CHAIN, [0, 0, 0])
    longer = tv.DetectorGraph.from_check_to_qubits_enriched(CHAIN, [0, 1], check_types=[True, False, True],
                                                           check_positions=[(0.0, 0.0), (1.0, 0.0), (4.0, 0.0)])
    assert longer.node_features[1][0] == 0.25  # the extra position still counts for the maximum
    assert longer.node_features[1][5] == 1.0
    # Shorter lists break the builder's preconditions: an internal error, not a ValueError.
    with pytest.raises(SystemError):
        tv.DetectorGraph.from_check_to_qubits_enriched(CHAIN, [0, 1], check_types=[True])
    with pytest.raises(SystemError):
        tv.DetectorGraph.from_check_to_qubits_enriched(CHAIN, [0, 1], check_positions=[(0.0, 0.0)])


def test_update_syndrome():
    g = tv.DetectorGraph([[0, 1], [1, 2], [2, 3]], [0, 0, 0])
    before = g.node_features
    with pytest.raises(ValueError) as e:
        g.update_syndrome([1, 0])
    assert str(e.value) == "syndrome length 2 != n_nodes 3"
    assert g.node_features == before
    assert g.update_syndrome(b"\x00\x02\x01") is None
    assert [f[3] for f in g.node_features] == [0.0, 2.0, 1.0]
    assert g.node_features == tv.DetectorGraph([[0, 1], [1, 2], [2, 3]], [0, 2, 1]).node_features


def test_empty_code_and_empty_checks():
    g = tv.DetectorGraph([], [])
    assert (g.n_nodes, g.n_edges, g.node_features, g.edge_features) == (0, 0, [], [])
    g.enrich_features(None)
    assert g.node_features == []
    h = tv.DetectorGraph([[0, 1], [], [1, 2]], [0, 0, 0])
    assert h.node_features[1][7] == 0.0 and h.node_features[1][9] == 1.0


def test_exclusive_methods_refuse_a_held_graph():
    g = tv.DetectorGraph(CHAIN, [0, 1])

    class Reenter:
        def __init__(self, call):
            self.call, self.error = call, None

        def __index__(self):
            try:
                self.call()
            except RuntimeError as e:
                self.error = str(e)
            return 1

    # While update_syndrome holds the graph (its argument converts after the object is taken),
    # a getter is refused, and so is a second exclusive call.
    reader = Reenter(lambda: g.n_nodes)
    g.update_syndrome([0, reader])
    assert reader.error == "Already mutably borrowed"
    writer = Reenter(lambda: g.enrich_features(None))
    g.update_syndrome([0, writer])
    assert writer.error == "Already borrowed"
    assert len(g.node_features[0]) == 10
    # A GNNPredecoder reading the graph while it is held exclusively is refused too.
    m = tv.GNNPredecoder(10, 8, 4, 1)
    forward = Reenter(lambda: m.forward(g))
    g.update_syndrome([forward, 0])
    assert forward.error == "Already mutably borrowed"


def test_float_features_keep_nan():
    g = tv.DetectorGraph(CHAIN, [0, 0], check_positions=[(math.nan, 1.0), (2.0, 1.0)])
    assert math.isnan(g.node_features[0][0])
    assert math.isnan(g.edge_features[0][1])
