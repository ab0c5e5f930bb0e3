"""Decode random syndromes in batches and check every correction against its syndrome.

For each code: sample independent bit-flip errors, compute syndromes s = H e (mod 2),
decode the whole batch with UnionFindDecoder.batch_decode, verify H c = s for every
shot, and print the throughput.
"""

import argparse
import time

import numpy as np

import tarvex_decoder_v3 as tv


def toric_matching_checks(L):
    """Vertex checks of an L x L toric code: every qubit (edge) lies in exactly two checks."""
    checks = [[] for _ in range(L * L)]
    for r in range(L):
        for c in range(L):
            v = r * L + c
            right, down = 2 * v, 2 * v + 1  # horizontal and vertical edge leaving vertex v
            checks[v] += [right, down]
            checks[r * L + (c + 1) % L].append(right)
            checks[((r + 1) % L) * L + c].append(down)
    return checks, 2 * L * L


def run(name, checks, n_qubits, shots, p, rng):
    h = tv.py_generate_parity_check_matrix(checks, n_qubits)
    errors = (rng.random((shots, n_qubits)) < p).astype(np.uint8)
    syndromes = ((errors.astype(np.uint32) @ h.T.astype(np.uint32)) % 2).astype(np.uint8)
    decoder = tv.UnionFindDecoder(checks, n_qubits)
    start = time.perf_counter()
    corrections = decoder.batch_decode(syndromes)
    elapsed = time.perf_counter() - start
    reproduced = ((corrections.astype(np.uint32) @ h.T.astype(np.uint32)) % 2).astype(np.uint8)
    ok = bool(np.array_equal(reproduced, syndromes))
    defects = syndromes.sum(axis=1).mean()
    print(f"{name:<24} qubits {n_qubits:>5}  checks {len(checks):>5}  p {p:<5}  shots {shots:>7}  "
          f"mean defects {defects:6.2f}  H·c = s for all shots: {ok}  {shots / elapsed:12,.0f} shots/s")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--shots", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    print(f"tarvex_decoder_v3 {tv.__version__}: batch decoding with the union-find decoder")
    results = []
    for d, p in [(11, 0.05), (25, 0.03)]:
        checks, n = tv.py_generate_repetition_code_checks(d)
        results.append(run(f"repetition d={d}", checks, n, args.shots, p, rng))
    checks, n = tv.py_generate_ring_code_checks(7)
    results.append(run("ring d=7", checks, n, args.shots, 0.02, rng))
    for L, p in [(9, 0.03), (17, 0.05)]:
        checks, n = toric_matching_checks(L)
        results.append(run(f"toric matching L={L}", checks, n, args.shots, p, rng))
    q = tv.get_latency_quantiles()
    print(f"per-shot latency quantiles (p50, p90, p99) in microseconds: {tuple(round(x, 3) for x in q)}")
    if not all(results):
        raise SystemExit("some corrections did not reproduce their syndromes")


if __name__ == "__main__":
    main()
