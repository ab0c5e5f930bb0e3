"""Circuit-level matching graphs from stim, shared by compare_circuit.py and the one-time export of
the union-find guarantee test's data (`python circuit_codes.py export`).

stim (installed only in bench/.venv, like PyMatching; the library does not depend on it and no
test imports it) generates the rotated surface code memory experiment: `surface_code:rotated_memory_z`,
d rounds, depolarizing noise p after every Clifford gate, on the data qubits before every round,
on resets and before measurements. Its detector error model, decomposed to graph-like parts
(`decompose_errors=True`), gives the matching graph in the library's terms:

- one check per detector;
- one column ("qubit") per graph-like part: each error mechanism contributes every part of its
  decomposition (one or two detectors each, with the observables it flips) with the mechanism's
  probability; parts with the same detectors and the same observables are merged into one column
  whose probability is that of an odd number of them firing (p1 (1 - p2) + p2 (1 - p1));
- the logical: the columns whose part flips observable 0;
- the weight of a column: log((1 - p) / p).

This is the graph PyMatching builds from the same model (`Matching.from_detector_error_model`),
up to the order of columns.
"""

import dataclasses
import math
import sys

import numpy as np


@dataclasses.dataclass
class CircuitCode:
    d: int
    rounds: int
    p: float
    checks: list  # check_to_qubits: per detector, the columns that touch it
    columns: list  # per column, the tuple of its one or two detectors
    probs: np.ndarray  # per column, its probability
    logical: np.ndarray  # per column, 1 when it flips observable 0
    dem: object  # the stim.DetectorErrorModel (decomposed)
    circuit: object  # the stim.Circuit

    @property
    def n_checks(self):
        return len(self.checks)

    @property
    def n_qubits(self):
        return len(self.columns)

    @property
    def weights(self):
        return [math.log((1 - q) / q) for q in self.probs]

    @property
    def label(self):
        return f"surface d={self.d} r={self.rounds} p={self.p:g}"


def make_circuit(d, p, rounds=None):
    import stim

    return stim.Circuit.generated("surface_code:rotated_memory_z", distance=d, rounds=rounds or d,
                                  after_clifford_depolarization=p, before_round_data_depolarization=p,
                                  before_measure_flip_probability=p, after_reset_flip_probability=p)


def graph_from_dem(dem):
    """(checks, columns, probs, logical) of a decomposed detector error model, as described above."""
    import stim

    merged = {}  # (detectors, observable mask) -> probability
    order = []
    for inst in dem.flattened():
        if inst.type != "error":
            continue
        p = inst.args_copy()[0]
        dets, obs = [], 0
        parts = []
        for t in inst.targets_copy() + [stim.DemTarget.separator()]:
            if t.is_separator():
                parts.append((tuple(sorted(dets)), obs))
                dets, obs = [], 0
            elif t.is_relative_detector_id():
                dets.append(t.val)
            elif t.is_logical_observable_id():
                obs ^= 1 << t.val
        for key in parts:
            if not key[0]:
                continue  # a part that no detector sees: no decoder can act on it
            if len(key[0]) > 2:
                raise ValueError(f"part with {len(key[0])} detectors: the model is not graph-like")
            if key in merged:
                q = merged[key]
                merged[key] = q * (1 - p) + p * (1 - q)
            else:
                merged[key] = p
                order.append(key)
    n_det = dem.num_detectors
    checks = [[] for _ in range(n_det)]
    columns, probs, logical = [], [], []
    for col, key in enumerate(order):
        dets, obs = key
        for det in dets:
            checks[det].append(col)
        columns.append(dets)
        probs.append(merged[key])
        logical.append(obs & 1)
    if any(not c for c in checks):
        raise ValueError("a detector that no error part touches")
    return checks, columns, np.array(probs), np.array(logical, dtype=np.uint8)


def make_code(d, p, rounds=None):
    circuit = make_circuit(d, p, rounds)
    dem = circuit.detector_error_model(decompose_errors=True)
    checks, columns, probs, logical = graph_from_dem(dem)
    return CircuitCode(d, rounds or d, p, checks, columns, probs, logical, dem, circuit)


def sample(code, shots, seed):
    """(syndromes uint8 (shots, n_detectors), observable 0 flips uint8 (shots,)) from stim's own
    sampler of the circuit."""
    sampler = code.circuit.compile_detector_sampler(seed=seed)
    det, obs = sampler.sample(shots, separate_observables=True)
    return det.astype(np.uint8), obs[:, 0].astype(np.uint8)


def export(d=5, p=0.003, out=sys.stdout):
    """Prints the C++ test data of the guarantee test (src/union_find/uf_circuit_graph_test_data.h)."""
    import stim

    code = make_code(d, p)
    w = code.weights
    print("// The matching graph of a circuit-level noise model, for the union-find guarantee test. Made once", file=out)
    print(f"// with stim {stim.__version__} by `bench/.venv/bin/python bench/circuit_codes.py export` (stim lives in the", file=out)
    print("// benchmark environment only, never in the tests): the rotated surface code memory experiment", file=out)
    print(f"// (`surface_code:rotated_memory_z`), distance {d}, {d} rounds, depolarizing noise p = {p} after Clifford", file=out)
    print("// gates, on data qubits before each round, on resets and before measurements; its detector error", file=out)
    print("// model decomposed to graph-like parts, parts with equal detectors and observables merged.", file=out)
    print("#pragma once", file=out)
    print("", file=out)
    print("#include <cstdint>", file=out)
    print("", file=out)
    print("namespace tarvex::uf_test {", file=out)
    print("", file=out)
    print("/// One column: its one or two detectors (b = kCircuitBoundary for one), whether it flips the", file=out)
    print("/// logical observable, and its weight log((1 - p) / p).", file=out)
    print("struct CircuitColumn {", file=out)
    print("    std::uint32_t a;", file=out)
    print("    std::uint32_t b;", file=out)
    print("    std::uint8_t logical;", file=out)
    print("    double weight;", file=out)
    print("};", file=out)
    print("", file=out)
    print(f"inline constexpr std::uint32_t kCircuitDistance = {d};", file=out)
    print(f"inline constexpr std::uint32_t kCircuitDetectors = {code.n_checks};", file=out)
    print("inline constexpr std::uint32_t kCircuitBoundary = 0xFFFFFFFFu;", file=out)
    print("", file=out)
    print("// clang-format off", file=out)
    print("inline constexpr CircuitColumn kCircuitColumns[] = {", file=out)
    for cols, lg, wt in zip(code.columns, code.logical, w):
        a = cols[0]
        b = cols[1] if len(cols) > 1 else "kCircuitBoundary"
        print(f"    {{{a}, {b}, {int(lg)}, {wt!r}}},", file=out)
    print("};", file=out)
    print("// clang-format on", file=out)
    print("", file=out)
    print("}  // namespace tarvex::uf_test", file=out)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "export":
        export()
    else:
        for d in (3, 5, 7):
            c = make_code(d, 0.003)
            print(c.label, "detectors", c.n_checks, "columns", c.n_qubits, "logical columns", int(c.logical.sum()))
