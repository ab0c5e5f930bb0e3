"""Decode random syndromes in batches and check every correction against its syndrome.

For each code: sample independent bit-flip errors, compute syndromes s = H e (mod 2) from
the checks' qubit lists, decode the whole batch (union-find, then minimum-weight matching
with the blossom decoder on fewer shots), verify H c = s for every shot, and print the
throughput, one line per code as it finishes.
"""

import argparse
import time

import numpy as np

import tarvex_decoder_v3 as tv
from matching_codes import toric_checks


def parities(checks, bits):
    """H·bits (mod 2) for a (shots, n_qubits) array: the XOR of each check's qubit columns.
    The checks are short lists, so this costs a few column operations per check."""
    out = np.zeros((bits.shape[0], len(checks)), dtype=np.uint8)
    for i, qubits in enumerate(checks):
        column = out[:, i]
        for q in qubits:
            column ^= bits[:, q]
    return out


def run(name, decoder, checks, n_qubits, shots, p, rng):
    errors = (rng.random((shots, n_qubits)) < p).astype(np.uint8)
    syndromes = parities(checks, errors)
    start = time.perf_counter()
    corrections = decoder.batch_decode(syndromes)
    elapsed = time.perf_counter() - start
    ok = bool(np.array_equal(parities(checks, corrections), syndromes))
    defects = syndromes.sum(axis=1).mean()
    print(f"{name:<34} qubits {n_qubits:>5}  checks {len(checks):>5}  p {p:<5}  shots {shots:>7}  "
          f"mean defects {defects:6.2f}  H·c = s for all shots: {ok}  {shots / elapsed:12,.0f} shots/s",
          flush=True)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--shots", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)
    print(f"tarvex_decoder_v3 {tv.__version__}: batch decoding on every core", flush=True)
    codes = [
        ("repetition d=11", *tv.py_generate_repetition_code_checks(11), 0.05),
        ("repetition d=25", *tv.py_generate_repetition_code_checks(25), 0.03),
        ("ring d=7", *tv.py_generate_ring_code_checks(7), 0.02),
        ("toric matching L=9", *toric_checks(9), 0.03),
        ("toric matching L=17", *toric_checks(17), 0.05),
    ]
    results = []
    for name, checks, n, p in codes:
        results.append(run(f"union-find, {name}", tv.UnionFindDecoder(checks, n), checks, n, args.shots, p, rng))
    for name, checks, n, p in (codes[0], codes[3]):
        decoder = tv.BlossomDecoder(checks, n, None)
        results.append(run(f"blossom, {name}", decoder, checks, n, max(args.shots // 5, 1), p, rng))
    q = tv.get_latency_quantiles()
    print("latency quantiles (p50, p90, p99) over the timed calls, in microseconds per shot "
          f"(a batch call counts once, with its mean per-shot time): {tuple(round(x, 3) for x in q)}", flush=True)
    if not all(results):
        raise SystemExit("some corrections did not reproduce their syndromes")


if __name__ == "__main__":
    main()
