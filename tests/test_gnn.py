"""GNNPredecoder and GNNTrainer: forward pass, training, weights files, rates, object access,
and the trainer's samples and restarts."""
import math
import struct

import pytest

import tarvex_decoder_v3 as tv

CHAIN = [[0, 1], [1, 2]]


def repetition(d):
    return [[i, i + 1] for i in range(d - 1)]


def graphs_of(checks, syndromes):
    return [tv.DetectorGraph(checks, s) for s in syndromes]


def weights_of(model, graphs):
    return [model.forward(g) for g in graphs]


REP5 = repetition(5)
GRAPHS = graphs_of(REP5, [[1, 0, 0, 1], [0, 1, 1, 0], [0, 0, 0, 0]])
TARGETS = [[1.0, 0.25, 0.0], [0.25, 1.0, 0.25], [0.0, 0.0, 0.0]]  # one per edge (qubits 1 to 3)


def test_fresh_model():
    m = tv.GNNPredecoder(10, 8, 16, 2)
    assert (m.learning_rate, m.l2_lambda) == (0.01, 1e-5)
    w = m.forward(GRAPHS[0])
    assert len(w) == 3 and all(1e-6 <= x <= 100 for x in w)
    assert weights_of(tv.GNNPredecoder(10, 8, 16, 2), GRAPHS) == weights_of(m, GRAPHS)
    weights, probs = m.predict_with_node_probs(GRAPHS[0])
    assert weights == w and len(probs) == 4
    assert all(0 < p < 1 for p in probs)


def test_rates_are_read_write_floats():
    m = tv.GNNPredecoder(10, 8, 4, 1)
    m.learning_rate = -1.0
    assert m.learning_rate == -1.0
    m.learning_rate = math.nan
    assert math.isnan(m.learning_rate)
    m.l2_lambda = 3
    assert m.l2_lambda == 3.0
    with pytest.raises(TypeError, match="'lr'"):
        m.learning_rate = "fast"
    with pytest.raises(TypeError, match="'val'"):
        m.l2_lambda = None
    with pytest.raises(AttributeError):
        del m.learning_rate


def test_models_without_layers_read_node_features():
    m = tv.GNNPredecoder(10, 8, 10, 0)
    assert len(m.forward(tv.DetectorGraph(CHAIN, [0, 1]))) == 1


def test_graphs_without_edges():
    m = tv.GNNPredecoder(10, 8, 8, 2)
    g = tv.DetectorGraph([[0], [1], [2]], [1, 0, 1])
    assert m.forward(g) == []
    weights, probs = m.predict_with_node_probs(g)
    assert weights == [] and probs == [1 / (math.e + 1)] * 3
    assert probs[0] == 0.2689414213699951


def test_feature_widths_that_do_not_fit_are_internal_errors():
    enriched = tv.DetectorGraph.from_check_to_qubits_enriched(CHAIN, [0, 1])
    with pytest.raises(SystemError):
        tv.GNNPredecoder(10, 8, 8, 1).forward(enriched)
    assert len(tv.GNNPredecoder(13, 8, 8, 1).forward(enriched)) == 1


def test_argument_errors_name_the_argument():
    m = tv.GNNPredecoder(10, 8, 4, 1)
    for call, name, error in [
        (lambda: m.forward(3), "graph", TypeError),
        (lambda: m.forward(m), "graph", TypeError),
        (lambda: m.predict_with_node_probs("g"), "graph", TypeError),
        (lambda: m.train("ab", [], 1), "graphs", TypeError),
        (lambda: m.train([GRAPHS[0], 3], [[], []], 1), "graphs", TypeError),
        (lambda: m.train(GRAPHS[:1], "x", 1), "targets", TypeError),
        (lambda: m.train(GRAPHS[:1], [["a"]], 1), "targets", TypeError),
        (lambda: m.train(GRAPHS[:1], [[1.0] * 3], -1), "n_epochs", OverflowError),
        (lambda: m.save_weights(3), "path", TypeError),
        (lambda: m.load_weights(b"/tmp/x"), "path", TypeError),
        (lambda: m.load_weights("a\0b"), "path", TypeError),
        (lambda: tv.GNNPredecoder(-1, 8, 4, 1), "node_feat_dim", OverflowError),
        (lambda: tv.GNNPredecoder(10, 8, 4, "1"), "n_layers", TypeError),
    ]:
        with pytest.raises(error, match=f"'{name}'"):
            call()


def test_training():
    start = tv.GNNPredecoder(10, 8, 16, 2)
    m = tv.GNNPredecoder(10, 8, 16, 2)
    assert m.train([], [], 5) is None
    m.train(GRAPHS, TARGETS, 0)
    assert weights_of(m, GRAPHS) == weights_of(start, GRAPHS)
    m.train(GRAPHS, [t[:-1] for t in TARGETS], 3)  # every target list one short: nothing to train
    assert weights_of(m, GRAPHS) == weights_of(start, GRAPHS)
    with pytest.raises(SystemError):
        m.train(GRAPHS, TARGETS[:1], 1)  # lists of different lengths: refused before any change
    assert weights_of(m, GRAPHS) == weights_of(start, GRAPHS)

    def error(model):
        return sum((w - t) ** 2 for ws, ts in zip(weights_of(model, GRAPHS), TARGETS) for w, t in zip(ws, ts))

    m.learning_rate = 0.05
    m.train(GRAPHS, TARGETS, 20)
    assert error(m) < error(start)
    twin = tv.GNNPredecoder(10, 8, 16, 2)
    twin.learning_rate = 0.05
    twin.train(GRAPHS, TARGETS, 20)
    assert weights_of(twin, GRAPHS) == weights_of(m, GRAPHS)


def test_training_copies_the_graphs_first():
    g = tv.DetectorGraph(REP5, [1, 0, 0, 1])

    class Changes:
        def __init__(self):
            self.done = False

        def __float__(self):
            # Runs while the targets convert, after the graphs were copied.
            if not self.done:
                g.update_syndrome([0, 0, 0, 0])
                self.done = True
            return 1.0

    a = tv.GNNPredecoder(10, 8, 8, 1)
    a.train([g], [[Changes(), 0.0, 0.0]], 2)
    b = tv.GNNPredecoder(10, 8, 8, 1)
    b.train([tv.DetectorGraph(REP5, [1, 0, 0, 1])], [[1.0, 0.0, 0.0]], 2)
    assert a.forward(g) == b.forward(g)


def test_training_holds_the_model_exclusively():
    m = tv.GNNPredecoder(10, 8, 4, 1)
    seen = []

    class Probe:
        def __float__(self):
            for call in (lambda: m.forward(GRAPHS[0]), lambda: m.learning_rate, lambda: m.train([], [], 1)):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return 0.5

    m.train(GRAPHS[:1], [[Probe(), 0.0, 0.0]], 1)
    assert seen == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]
    m.forward(GRAPHS[0])  # released afterwards


def test_weights_file_round_trip_and_layout(tmp_path):
    m = tv.GNNPredecoder(10, 8, 16, 2)
    m.train(GRAPHS, TARGETS, 3)
    path = str(tmp_path / "w.safetensors")
    assert m.save_weights(path) is None
    other = tv.GNNPredecoder(10, 8, 16, 2)
    other.learning_rate = 0.125
    other.load_weights(path)
    assert weights_of(other, GRAPHS) == weights_of(m, GRAPHS)
    assert other.learning_rate == 0.125  # rates are not in the file

    data = open(path, "rb").read()
    (n,) = struct.unpack("<Q", data[:8])
    header = data[8:8 + n].decode()
    assert n % 8 == 0 and header == header.rstrip() + " " * (len(header) - len(header.rstrip()))
    assert header.startswith('{"__metadata__":{},"edge_readout.b1":{"dtype":"F64","shape":[16],"data_offsets":[0,128]}')
    names = [k for k in __import__("json").loads(header) if k != "__metadata__"]
    assert names == sorted(names, key=lambda s: s.encode())
    assert len(data) == 8 + n + 8 * (16 * 18 + 16 + 16 * 26 + 16 + 16 * 24 + 16 + 16 * 32 + 16 + 16 * 40 + 16 + 16 + 1)


def test_weights_file_errors(tmp_path):
    small = tv.GNNPredecoder(10, 8, 32, 1)
    small.train(GRAPHS, TARGETS, 2)  # weights of its own, unlike any fresh network
    path = str(tmp_path / "h32")
    small.save_weights(path)
    wide = tv.GNNPredecoder(10, 8, 64, 1)
    with pytest.raises(RuntimeError) as e:
        wide.load_weights(path)
    assert str(e.value) == "Shape mismatch for 'layers.0.w_message': expected [64, 18], got [32, 18]"
    with pytest.raises(RuntimeError) as e:
        tv.GNNPredecoder(10, 8, 64, 0).load_weights(path)
    assert str(e.value) == "Shape mismatch for 'edge_readout.w1': expected [64, 136], got [32, 72]"
    deeper = tv.GNNPredecoder(10, 8, 32, 2)
    before = deeper.forward(GRAPHS[0])
    with pytest.raises(RuntimeError) as e:
        deeper.load_weights(path)
    assert str(e.value) == "Tensor not found: layers.1.w_message"
    assert deeper.forward(GRAPHS[0]) != before  # layer 0 was replaced before the failure
    with pytest.raises(RuntimeError) as e:
        small.load_weights(str(tmp_path / "missing"))
    assert str(e.value) == "IO error: No such file or directory"
    (tmp_path / "short").write_bytes(b"\x01\x02\x03")
    with pytest.raises(RuntimeError, match=r"^SafeTensors deserialization error: "):
        small.load_weights(str(tmp_path / "short"))
    (tmp_path / "big").write_bytes(struct.pack("<Q", 100_000_001) + b"{}")
    with pytest.raises(RuntimeError, match=r"^SafeTensors deserialization error: "):
        small.load_weights(str(tmp_path / "big"))
    with pytest.raises(RuntimeError) as e:
        small.save_weights(str(tmp_path / "no" / "folder" / "w"))
    assert str(e.value) == "No such file or directory"
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize(
    "header",
    [
        b'{"\xff\xfe": {}}',  # invalid bytes inside a key
        b'{"__metadata__": {"a": "\xc3"}}',  # a truncated two-byte sequence
        b"\xed\xa0\x80garbage",  # an encoded surrogate before anything parses
        b'{"x": "\xf4\x90\x80\x80"}',  # beyond U+10FFFF
    ],
)
def test_weights_file_error_texts_are_valid_unicode(tmp_path, header):
    path = tmp_path / "bad_utf8"
    path.write_bytes(struct.pack("<Q", len(header)) + header)
    with pytest.raises(RuntimeError, match=r"^SafeTensors deserialization error: ") as e:
        tv.GNNPredecoder(10, 8, 32, 1).load_weights(str(path))
    str(e.value).encode("utf-8")  # every quoted byte that was not UTF-8 became U+FFFD


def test_models_without_hidden_units_save_and_load(tmp_path):
    m = tv.GNNPredecoder(10, 8, 0, 2)
    path = str(tmp_path / "h0")
    m.save_weights(path)
    data = open(path, "rb").read()
    (n,) = struct.unpack("<Q", data[:8])
    header = __import__("json").loads(data[8:8 + n])
    assert header["layers.1.w_message"]["shape"] == [0, 0]
    assert header["layers.0.b_update"]["shape"] == [0]
    assert header["edge_readout.w2"]["shape"] == [0, 0]
    assert header["edge_readout.b2"]["shape"] == [1]
    tv.GNNPredecoder(10, 8, 0, 2).load_weights(path)


# ---------------------------------------------------------------------------------------
# GNNTrainer

def test_trainer_arguments():
    t = tv.GNNTrainer(REP5, 5, 0.1)
    assert t.generate_dataset(0) == 0
    assert t.generate_dataset(5) == 5
    for call, name, error in [
        (lambda: t.train(3, 1, 1), "gnn", TypeError),
        (lambda: t.train(tv.DetectorGraph(CHAIN, [0, 1]), 1, 1), "gnn", TypeError),
        (lambda: t.train(tv.GNNPredecoder(10, 8, 4, 1), -1, 1), "n_samples", OverflowError),
        (lambda: tv.GNNTrainer(REP5, -5, 0.1), "n_qubits", OverflowError),
        (lambda: tv.GNNTrainer(REP5, 5, "x"), "error_rate", TypeError),
    ]:
        with pytest.raises(error, match=f"'{name}'"):
            call()
    with pytest.raises(TypeError):
        t.train_bp(tv.GNNPredecoder(10, 8, 4, 1), 2, 1)  # max_bp_iter has no default
    assert not [a for a in dir(t) if not a.startswith("_") and a not in ("train", "train_bp", "generate_dataset")]


def test_trainer_failures_are_internal_errors():
    for t in (tv.GNNTrainer([], 3, 0.1), tv.GNNTrainer([[0, 7]], 3, 0.1)):
        with pytest.raises(SystemError):
            t.generate_dataset(2)
        with pytest.raises(SystemError):
            t.train(tv.GNNPredecoder(10, 8, 4, 1), 2, 1)
    with pytest.raises(SystemError, match="invalid BP-OSD input in generate_dataset_bp_marginals"):
        tv.GNNTrainer([], 3, 0.1).train_bp(tv.GNNPredecoder(10, 8, 4, 1), 0, 1, 5)


def test_trainer_restarts():
    t = tv.GNNTrainer(repetition(7), 7, 0.15)
    m = tv.GNNPredecoder(10, 8, 8, 2)
    m.learning_rate = 1e-9
    start = [m.forward(g) for g in GRAPHS]
    assert t.train(m, 0, 10) == 0.0
    assert [m.forward(g) for g in GRAPHS] == start and m.learning_rate == 1e-9
    mse0 = t.train(m, 6, 0)
    assert mse0 > 0 and [m.forward(g) for g in GRAPHS] == start
    m.learning_rate = 0.05
    mse = t.train(m, 6, 3)
    assert mse <= mse0 and m.learning_rate == 0.05
    twin = tv.GNNPredecoder(10, 8, 8, 2)
    twin.learning_rate = 0.05
    assert t.train(twin, 6, 3) == mse
    assert [twin.forward(g) for g in GRAPHS] == [m.forward(g) for g in GRAPHS]
    bp = tv.GNNPredecoder(10, 8, 8, 2)
    assert t.train_bp(bp, 4, 2, 10) >= 0.0


def test_trainer_holds_the_network_exclusively():
    t = tv.GNNTrainer(REP5, 5, 0.1)
    m = tv.GNNPredecoder(10, 8, 4, 1)
    seen = []

    class Count:
        def __index__(self):
            try:
                m.learning_rate = 0.5
            except RuntimeError as e:
                seen.append(str(e))
            return 2

    t.train(m, Count(), 1)
    assert seen == ["Already borrowed"]
    assert m.learning_rate == 0.01
