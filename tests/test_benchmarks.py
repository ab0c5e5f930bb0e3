"""BenchmarkSuite and LERBenchmark from Python: signatures, argument rules and the JSON text.
The full logical-error-rate run (about a minute) is compared with the tool server's in
test_mcp_server.py."""

import json
import math
import re

import pytest

import tarvex_decoder_v3 as tv

CHAIN = [[0, 1], [1, 2], [2, 3]]
FIELDS = ["version", "decoder_type", "n_samples", "phys_error", "n_defects_mean", "latency_mean_us",
          "latency_p50_us", "latency_p99_us", "latency_min_us", "latency_max_us", "throughput", "n_unfaithful",
          "unfaithful_rate", "unfaithful_rate_wilson95", "timestamp"]


def test_signatures():
    assert tv.BenchmarkSuite.__text_signature__ == "(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)"
    assert tv.BenchmarkSuite.run.__text_signature__ == "($self)"
    assert tv.LERBenchmark.__text_signature__ == "()"
    assert tv.LERBenchmark.run_all.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        tv.BenchmarkSuite(CHAIN, None, None)
    with pytest.raises(TypeError):
        tv.LERBenchmark(1)


def test_run_returns_the_record_as_indented_json_in_field_order():
    text = tv.BenchmarkSuite(CHAIN, None, 200, 3, 0.1).run()
    assert not text.endswith("\n")
    record = json.loads(text)
    assert list(record) == FIELDS
    lines = text.splitlines()
    assert lines[0] == "{" and lines[-1] == "}"
    assert lines[1] == '  "version": "1.0.0",'
    assert lines[2] == '  "decoder_type": "Blossom",'
    assert lines[3] == '  "n_samples": 200,'
    assert lines[4] == '  "phys_error": 0.1,'
    assert '  "unfaithful_rate_wilson95": [' in lines
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", record["timestamp"])
    assert isinstance(record["throughput"], int) and isinstance(record["n_unfaithful"], int)
    assert record["n_unfaithful"] == 0
    lo, hi = record["unfaithful_rate_wilson95"]
    assert lo == pytest.approx(0.0, abs=1e-15) and hi == pytest.approx(3.8414588206941254 / (200 + 3.8414588206941254))
    assert record["latency_min_us"] <= record["latency_p50_us"] <= record["latency_p99_us"] <= record["latency_max_us"]


@pytest.mark.parametrize("n_samples, seed, phys_error, want_samples, want_error", [
    (None, None, None, 10000, 0.01),
    (5, None, math.nan, 5, 0.01),
    (5, 1, -2.0, 5, 0.0),
    (5, 1, 3, 5, 1.0),
    (0, 2**64 - 1, 0.5, 0, 0.5),
])
def test_none_and_out_of_range_arguments(n_samples, seed, phys_error, want_samples, want_error):
    record = json.loads(tv.BenchmarkSuite(CHAIN, None, n_samples, seed, phys_error=phys_error).run())
    assert record["n_samples"] == want_samples
    assert record["phys_error"] == want_error
    if want_samples == 0:
        assert record["unfaithful_rate_wilson95"] == [0.0, 1.0]
        assert record["throughput"] == 0


def test_the_seed_decides_the_syndromes():
    def defects(seed):
        return json.loads(tv.BenchmarkSuite(CHAIN, None, 2000, seed, 0.2).run())["n_defects_mean"]
    assert defects(7) == defects(7)
    assert defects(7) != defects(8)
    every = json.loads(tv.BenchmarkSuite(CHAIN, None, 50, 1, 1.0).run())
    assert every["n_defects_mean"] == 0.0  # every qubit fails: each check sees two of them


def test_bad_arguments():
    with pytest.raises(ValueError, match="^check_to_qubits must be non-empty$"):
        tv.BenchmarkSuite([], None, 1, 1)
    with pytest.raises(OverflowError):
        tv.BenchmarkSuite(CHAIN, None, -1, 1)
    with pytest.raises(TypeError):
        tv.BenchmarkSuite(CHAIN, None, 1, "42")
    with pytest.raises(TypeError):
        tv.BenchmarkSuite(None, None, 1, 1)
    with pytest.raises(TypeError):
        tv.BenchmarkSuite(CHAIN, None, 1, 1, phys_error="0.1")
    # Indices past a small n_qubits take no part in the samples (the matching builder keeps them out).
    record = json.loads(tv.BenchmarkSuite([[0, 40], [1, 70]], 2, 100, 1, 1.0).run())
    assert record["n_defects_mean"] == 2.0
    assert record["n_unfaithful"] == 0
