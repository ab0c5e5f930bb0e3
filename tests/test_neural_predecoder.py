"""NeuralPredecoder: construction and sizes, decode and predict with their texts, training rules,
object access."""
import numpy as np
import pytest

import tarvex_decoder_v3 as tv

U8 = np.uint8
CONTIG = "The given array is not contiguous or is misaligned."


def test_construction():
    a = tv.NeuralPredecoder(16, 8, None, None)
    assert (a.n_input, a.n_output, a.n_hidden1, a.n_hidden2) == (16, 8, 12, 12)
    b = tv.NeuralPredecoder(n_input=16, n_output=8, n_hidden1=12, n_hidden2=None)
    s = np.random.default_rng(3).integers(0, 2, 16).astype(U8)
    assert a.predict(s).tolist() == b.predict(s).tolist()  # same shape, same seeded weights
    with pytest.raises(TypeError):
        tv.NeuralPredecoder(16, 8)  # the hidden sizes are required, None included
    with pytest.raises(OverflowError, match="'n_output'"):
        tv.NeuralPredecoder(16, -8, None, None)
    z = tv.NeuralPredecoder(0, 0, 0, 0)
    assert z.decode(np.zeros(0, U8)).tolist() == []


def test_fresh_network_outputs_one_half():
    m = tv.NeuralPredecoder(16, 8, None, None)
    p = m.predict(np.zeros(16, U8))
    assert p.dtype == np.float64 and p.tolist() == [0.5] * 8
    d = m.decode(np.zeros(16, U8))
    assert d.dtype == U8 and d.tolist() == [1] * 8
    two = np.zeros(16, U8)
    two[0] = 2
    one = two.copy()
    one[0] = 1
    assert m.predict(two).tolist() != m.predict(one).tolist()  # bytes are numbers


@pytest.mark.parametrize("method", ["decode", "predict"])
def test_decode_and_predict_checks(method):
    m = tv.NeuralPredecoder(4, 3, 2, 2)
    f = getattr(m, method)
    with pytest.raises(ValueError) as e:
        f(np.zeros(8, U8)[::2])
    assert str(e.value) == f"Invalid syndrome: {CONTIG}"
    with pytest.raises(ValueError) as e:
        f(np.zeros(5, U8))
    assert str(e.value) == "Syndrome length 5 != n_input 4"
    with pytest.raises(ValueError) as e:
        f(np.zeros(0, U8)[::2])  # an empty array counts as contiguous: the length is refused
    assert str(e.value) == "Syndrome length 0 != n_input 4"
    for bad in (np.zeros(4, np.int64), np.zeros((1, 4), U8), [0, 0, 0, 0]):
        with pytest.raises(TypeError, match="'syndrome'"):
            f(bad)
    assert len(f(np.zeros(4, U8))) == 3
    assert len(getattr(tv.NeuralPredecoder(0, 5, 1, 1), method)(np.zeros(0, U8))) == 5


def test_training_checks_and_no_ops():
    m = tv.NeuralPredecoder(4, 2, 3, 3)
    x = np.array([1, 0, 1, 0, 0, 1, 1, 0], U8)
    y = np.array([1, 0, 0, 1], U8)
    with pytest.raises(ValueError) as e:
        m.train(np.zeros(16, U8)[::2], y, 1, 0.1)
    assert str(e.value) == f"Invalid syndromes: {CONTIG}"
    with pytest.raises(ValueError) as e:
        m.train(np.zeros(16, U8)[::2], np.zeros(8, U8)[::2], 1, 0.1)
    assert str(e.value) == f"Invalid syndromes: {CONTIG}"  # syndromes are tested first
    with pytest.raises(ValueError) as e:
        m.train(x, np.zeros(8, U8)[::2], 1, 0.1)
    assert str(e.value) == f"Invalid corrections: {CONTIG}"
    with pytest.raises(TypeError, match="'corrections'"):
        m.train(x, y.astype(np.int32), 1, 0.1)
    with pytest.raises(OverflowError, match="'n_epochs'"):
        m.train(x, y, -1, 0.1)
    probe = np.array([1, 1, 0, 0], U8)
    before = m.predict(probe).tolist()
    for args in [(x, y, 0, 0.1), (x[:7], y, 3, 0.1), (x, y[:3], 3, 0.1), (x[:3], y, 3, 0.1)]:
        assert m.train(*args) is None
        assert m.predict(probe).tolist() == before
    m.train(x, y, 3, 0.1)
    assert m.predict(probe).tolist() != before


def test_learning_rate_clamp():
    x = np.array([1, 0, 1, 0, 0, 1, 1, 0], U8)
    y = np.array([1, 0, 0, 1], U8)
    probe = np.array([1, 1, 0, 1], U8)

    def trained(lr):
        m = tv.NeuralPredecoder(4, 2, 5, 3)
        m.train(x, y, 3, lr)
        return m.predict(probe).tolist()

    assert trained(5.0) == trained(1.0)
    assert trained(0.0) == trained(-2.0) == trained(1e-8)
    assert trained(0.3) != trained(1.0)


def test_learns_a_simple_mapping():
    patterns = np.array([[(s >> b) & 1 for b in range(4)] for s in range(16)], U8)
    m = tv.NeuralPredecoder(4, 4, 16, 16)
    m.train(patterns.reshape(-1), patterns.reshape(-1), 400, 0.1)
    for p in patterns:
        assert m.decode(p).tolist() == p.tolist()


def test_training_holds_the_network():
    m = tv.NeuralPredecoder(4, 2, 3, 3)
    seen = []

    class Epochs:
        def __index__(self):
            for call in (lambda: m.predict(np.zeros(4, U8)), lambda: m.n_input,
                         lambda: m.train(np.zeros(4, U8), np.zeros(2, U8), 1, 0.1)):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return 1

    m.train(np.zeros(4, U8), np.zeros(2, U8), Epochs(), 0.1)
    assert seen == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]
