"""Shots per second of the GPU kernels on a real device (CUDABatchDecoder's union-find kernel and
CUDABpOsdDecoder's BP-OSD kernel) against UnionFindDecoder.batch_decode on every core of the same
machine, on toric codes. Needs an NVIDIA device and driver: run it through scripts/gpu_device.sh.

    python bench/gpu_device_bench.py [--sizes 11,17,25,33,41] [--rates 0.01,0.03,0.05,0.1]
                                     [--batches 1000,10000,100000,1000000] [--bp-max-size 17]

Each figure is the best of three timed calls after one untimed call (which grows the device
workspace). A GPU decoder that fell back to the processor during a timed call is reported as
such, never as a device figure. BP-OSD runs on the smaller codes only: its kernel eliminates a
dense n_checks x n_qubits matrix per shot.
"""

import argparse
import os
import sys
import time

import numpy as np

import tarvex_decoder_v3 as tv

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from decoder_registry import toric_checks  # noqa: E402


def sample(checks, n_qubits, shots, p, seed):
    rng = np.random.default_rng(seed)
    syndromes = np.zeros((shots, len(checks)), np.uint8)
    chunk = 100000
    for start in range(0, shots, chunk):
        e = (rng.random((min(chunk, shots - start), n_qubits)) < p).astype(np.uint8)
        for i, c in enumerate(checks):
            syndromes[start:start + len(e), i] = np.bitwise_xor.reduce(e[:, c], axis=1)
    return syndromes


def best_rate(f, shots):
    f()
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return shots / best


def fmt(rate):
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if rate >= scale:
            return f"{rate / scale:.2f}{unit}"
    return f"{rate:.0f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="11,17,25,33,41")
    ap.add_argument("--rates", default="0.01,0.03,0.05,0.1")
    ap.add_argument("--batches", default="1000,10000,100000,1000000")
    ap.add_argument("--bp-max-size", type=int, default=17)
    args = ap.parse_args()
    if not tv.cuda_is_available():
        sys.exit("no CUDA device: cuda_is_available() is False")
    sizes = [int(x) for x in args.sizes.split(",")]
    rates = [float(x) for x in args.rates.split(",")]
    batches = [int(x) for x in args.batches.split(",")]
    print(f"threads for UnionFindDecoder.batch_decode: {os.environ.get('TARVEX_NUM_THREADS', os.cpu_count())}")
    print("| code | p | batch | CUDABatchDecoder | CUDABpOsdDecoder | UnionFindDecoder.batch_decode | GPU UF / CPU |")
    print("|---|---|---|---|---|---|---|")
    for d in sizes:
        checks, n = toric_checks(d)
        uf = tv.UnionFindDecoder(checks, n)
        gpu = tv.CUDABatchDecoder(checks, n)
        bp = tv.CUDABpOsdDecoder(checks, n, 0.05) if d <= args.bp_max_size else None
        if gpu.device_name:
            print(f"device: {gpu.device_name}, compute capability {gpu.compute_capability}", file=sys.stderr)
        for p in rates:
            for batch in batches:
                s = sample(checks, n, batch, p, d * 1000 + batch)
                failures = gpu.total_failures
                g = best_rate(lambda: gpu.batch_decode(s), batch)
                g_text = fmt(g) if gpu.total_failures == failures else "fell back to the processor"
                if bp is not None and batch <= 100000:
                    bp_rate = best_rate(lambda: bp.batch_decode(s), batch)
                    b_text = fmt(bp_rate)
                else:
                    b_text = "-"
                c = best_rate(lambda: uf.batch_decode(s), batch)
                print(f"| toric d={d} | {p:g} | {batch} | {g_text} | {b_text} | {fmt(c)} | {g / c:.2f} |", flush=True)


if __name__ == "__main__":
    main()
