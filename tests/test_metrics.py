import pytest

import tarvex_decoder_v3 as tv
from conftest import run_fresh


def test_start_metrics_server_always_raises():
    messages = set()
    for call in (lambda: tv.start_metrics_server(), lambda: tv.start_metrics_server("0.0.0.0:1"),
                 lambda: tv.start_metrics_server(addr="not an address")):
        with pytest.raises(RuntimeError) as e:
            call()
        messages.add(str(e.value))
    assert len(messages) == 1
    (msg,) = messages
    assert msg.startswith("Failed to start metrics server: metrics: built without the Prometheus exporter; ")
    assert "to enable the HTTP metrics endpoint" in msg
    assert "rebuild" not in msg  # the build has no option that adds an exporter
    with pytest.raises(TypeError, match="addr"):
        tv.start_metrics_server(9090)


SETUP = (
    "import numpy as np, tarvex_decoder_v3 as tv\n"
    "d = tv.UnionFindDecoder([[0, 1], [1, 2]])\n"
    "f = tv.FastUnionFindDecoder([[0, 1], [1, 2]])\n"
)


def test_quantiles_in_a_fresh_process():
    run_fresh(
        SETUP
        + "assert tv.get_latency_quantiles() is None\n"
        "d.decode(np.array([1, 0], dtype=np.uint8))\n"
        "q = tv.get_latency_quantiles()\n"
        "assert type(q) is tuple and len(q) == 3 and q[0] == q[1] == q[2] and q[0] >= 0\n"
        "assert tv.get_latency_quantiles() == q\n"
        "print('ok')\n"
    )


def test_untimed_classes_record_nothing():
    run_fresh(
        SETUP
        + "b = tv.BatchDecoder([[0, 1], [1, 2]])\n"
        "b.batch_decode(np.zeros((40, 2), dtype=np.uint8))\n"
        "b.parallel_batch_decode_into(np.zeros((40, 2), np.uint8), np.zeros((40, 3), np.uint8))\n"
        "c = tv.CPUBatchDecoder([[0, 1], [1, 2]])\n"
        "c.decode(np.zeros(2, np.uint8)); c.batch_decode_par(np.zeros((3, 2), np.uint8))\n"
        "c.batch_decode_pooled(np.zeros((3, 2), np.uint8)); c.batch_decode_simd(np.zeros((3, 2), np.uint8))\n"
        "d.set_edge_weights([1, 1, 1])\n"
        "assert tv.get_latency_quantiles() is None\n"
        "print('ok')\n"
    )


@pytest.mark.parametrize(
    "call",
    [
        "d.decode(np.zeros(2, np.uint8))",
        "d.decode_into(np.zeros(2, np.uint8), np.zeros(3, np.uint8))",
        "d.batch_decode(np.zeros((0, 2), np.uint8))",
        "d.decode_batch_flat(np.zeros(0, np.uint8), 0, 2)",
        "d.decode_batch_into_flat(np.zeros(4, np.uint8), 2, 2, np.zeros(6, np.uint8))",
        "f.decode(np.zeros(2, np.uint8))",
        "f.batch_decode(np.zeros((0, 2), np.uint8))",
        "f.decode_batch_flat(np.zeros(4, np.uint8), 2, 2)",
    ],
)
def test_each_timed_call_records_a_sample(call):
    run_fresh(SETUP + "assert tv.get_latency_quantiles() is None\n" + call + "\n"
              "assert tv.get_latency_quantiles() is not None\nprint('ok')\n")


def test_start_metrics_server_conversion_errors_name_the_address():
    # A str that cannot be encoded is a conversion error of 'addr', not a failure to build the
    # exception; None is no address either (the default is a str).
    for bad in ("\ud800", None):
        with pytest.raises(TypeError) as e:
            tv.start_metrics_server(bad)
        assert "argument 'addr'" in str(e.value)
