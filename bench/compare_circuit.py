"""Circuit-level noise: logical error rates and throughput of the library's matching-graph decoders
beside PyMatching's, on the same shots.

Run it from the benchmark's own environment (bench/run.sh installs stim and PyMatching into
bench/.venv; the library depends on neither and no test imports them). circuit_codes.py builds
the models: stim's rotated surface code memory experiment (Z basis) at d = 3, 5, 7 with d rounds
and depolarizing noise p = 0.1 % to 0.5 %; its detector error model decomposed to graph-like
parts gives the check lists (one check per detector, one column per part) and the weights
log((1 - p) / p).

1. Faults below half the distance: every error of at most (d - 1) / 2 columns (d = 3 and 5) is
   decoded; a decoder fails such an error when its correction is not in the error's class. Union-find
   must fail none.
2. Logical error rates: stim samples the detectors and the observable; every decoder decodes the
   same shots: PyMatching (`Matching.from_detector_error_model`), UnionFindDecoder plain and
   weighted, BlossomDecoder and SparseBlossomDecoder (both weighted). A shot fails when the
   predicted observable flip (the correction's overlap with the logical columns) differs from the
   sampled one. Shots are drawn in chunks until PyMatching has failed --min-failures times or
   the case's cap is reached. Our decoders run on all cores here.
3. Throughput, one thread each (TARVEX_NUM_THREADS=1, in a fresh interpreter): batch decodes of
   the first --speed-shots shots of each case.

Targets: UnionFindDecoder weighted within 1.2x PyMatching's logical error rate, plain within
2.5x, wherever PyMatching sees at least 100 failures.
"""

import argparse
import itertools
import json
import os
import subprocess
import sys
import time

import numpy as np

import circuit_codes as cc

SPEED_WORKER = "--speed-worker"
if SPEED_WORKER in sys.argv:
    os.environ["TARVEX_NUM_THREADS"] = "1"  # read once, at the first batch

import tarvex_decoder_v3 as tv  # noqa: E402

DECODERS = ("UF plain", "UF weighted", "Blossom", "SparseBlossom")
TARGETS = {"UF plain": 2.5, "UF weighted": 1.2}
CAPS = {3: 1_000_000, 5: 400_000, 7: 200_000}  # shots per case at most


def ours(code):
    n = code.n_qubits
    return {
        "UF plain": tv.UnionFindDecoder(code.checks, n),
        "UF weighted": tv.UnionFindDecoder(code.checks, n, edge_weights=code.weights),
        "Blossom": tv.BlossomDecoder(code.checks, n, code.weights),
        "SparseBlossom": tv.SparseBlossomDecoder(code.checks, n, edge_weights=code.weights),
    }


def predicted_flips(decoder, code, det):
    corrections = np.asarray(decoder.batch_decode(det), dtype=np.uint8)
    return ((corrections.astype(np.int64) @ code.logical.astype(np.int64)) & 1).astype(np.uint8), corrections


def seed_of(args, d, p):
    return args.seed + 1000 * d + int(round(p * 1e4))


def faults_below_half(args):
    """Failures of every decoder on every error of at most (d - 1) / 2 columns."""
    import pymatching

    rows = []
    for d in (3, 5):
        code = cc.make_code(d, args.fault_p)
        n = code.n_qubits
        h = np.zeros((code.n_checks, n), dtype=np.uint8)
        for i, check in enumerate(code.checks):
            h[i, check] ^= 1
        errors = []
        for k in range(1, (d - 1) // 2 + 1):
            for faults in itertools.combinations(range(n), k):
                e = np.zeros(n, dtype=np.uint8)
                e[list(faults)] = 1
                errors.append(e)
        errors = np.array(errors)
        syn = ((errors.astype(np.int64) @ h.T) & 1).astype(np.uint8)
        flips = ((errors.astype(np.int64) @ code.logical.astype(np.int64)) & 1).astype(np.uint8)
        matching = pymatching.Matching.from_detector_error_model(code.dem)
        # PyMatching's graph merges parts with equal detectors; its prediction is the observable.
        row = [d, code.n_checks, n, len(errors), int((matching.decode_batch(syn)[:, 0] != flips).sum())]
        for name, dec in ours(code).items():
            pred, corr = predicted_flips(dec, code, syn)
            residual_syn = ((corr.astype(np.int64) @ h.T) & 1) != syn
            row.append(int(((pred != flips) | residual_syn.any(axis=1)).sum()))
        rows.append(row)
    return rows


def logical_rates(args):
    import pymatching

    rows, records = [], []
    for d in args.sizes:
        for p in args.rates:
            code = cc.make_code(d, p)
            matching = pymatching.Matching.from_detector_error_model(code.dem)
            decoders = ours(code)
            sampler = code.circuit.compile_detector_sampler(seed=seed_of(args, d, p))
            shots, fails = 0, dict.fromkeys(("PyMatching",) + DECODERS, 0)
            cap = min(CAPS.get(d, 200_000), args.max_shots)
            t0 = time.perf_counter()
            while shots < cap and fails["PyMatching"] < args.min_failures:
                chunk = min(args.chunk, cap - shots)
                det, obs = sampler.sample(chunk, separate_observables=True)
                det, obs = det.astype(np.uint8), obs[:, 0].astype(np.uint8)
                fails["PyMatching"] += int((matching.decode_batch(det)[:, 0] != obs).sum())
                for name, dec in decoders.items():
                    pred, _ = predicted_flips(dec, code, det)
                    fails[name] += int((pred != obs).sum())
                shots += chunk
            pm = fails["PyMatching"]
            cells, record = [], {"d": d, "p": p, "shots": shots, "fails": fails}
            for name in DECODERS:
                ratio = fails[name] / pm if pm else float("nan")
                mark = ""
                if name in TARGETS and pm >= 100 and ratio > TARGETS[name]:
                    mark = " **over**"
                cells.append(f"{fails[name]} ({ratio:.2f}x{mark})" if pm else f"{fails[name]}")
            rows.append([d, d, f"{100 * p:.1f} %", code.n_checks, code.n_qubits, shots, f"{pm} ({pm / shots:.2e})"]
                        + cells)
            records.append(record)
            print(" ".join(str(c) for c in rows[-1]), f"[{time.perf_counter() - t0:.0f} s]", file=sys.stderr, flush=True)
    return rows, records


def speed_worker(args):
    """One thread each: shots/s of every decoder on the first --speed-shots shots of each case."""
    import pymatching

    for d in args.sizes:
        for p in args.rates:
            code = cc.make_code(d, p)
            det, _ = code.circuit.compile_detector_sampler(seed=seed_of(args, d, p)).sample(
                args.speed_shots, separate_observables=True)
            det = det.astype(np.uint8)
            matching = pymatching.Matching.from_detector_error_model(code.dem)
            rates = {"PyMatching": timed_rate(lambda: matching.decode_batch(det), len(det), args.speed_time)}
            for name, dec in ours(code).items():
                dec.batch_decode(det[:100])
                rates[name] = timed_rate(lambda: dec.batch_decode(det), len(det), args.speed_time)
            print(json.dumps({"d": d, "p": p, "defects": float(det.sum(axis=1).mean()), "rates": rates}), flush=True)


def timed_rate(fn, n, min_time):
    """Best shots/s of repeated calls until min_time has passed (at least two calls)."""
    best, spent, calls = float("inf"), 0.0, 0
    while calls < 2 or spent < min_time:
        t = time.perf_counter()
        fn()
        t = time.perf_counter() - t
        best, spent, calls = min(best, t), spent + t, calls + 1
    return n / best


def rate(x):
    return f"{x / 1e6:.2f}M" if x >= 1e6 else f"{x / 1e3:.1f}k" if x >= 1e3 else f"{x:.0f}"


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=[3, 5, 7])
    ap.add_argument("--rates", type=lambda s: [float(x) for x in s.split(",")],
                    default=[0.001, 0.002, 0.003, 0.004, 0.005])
    ap.add_argument("--min-failures", type=int, default=200, help="sample until PyMatching has failed this often")
    ap.add_argument("--max-shots", type=int, default=1_000_000, help="shots per case at most (caps by d apply too)")
    ap.add_argument("--chunk", type=int, default=50_000)
    ap.add_argument("--fault-p", type=float, default=0.003, help="p of the model whose small faults are enumerated")
    ap.add_argument("--speed-shots", type=int, default=5000)
    ap.add_argument("--speed-time", type=float, default=0.3, help="seconds per throughput measurement")
    ap.add_argument("--seed", type=int, default=20261214)
    ap.add_argument("--skip-speed", action="store_true")
    ap.add_argument(SPEED_WORKER, action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.speed_worker:
        speed_worker(args)
        return

    import pymatching
    import stim

    t0 = time.perf_counter()
    print(f"tarvex_decoder_v3 {tv.__version__} vs pymatching {pymatching.__version__}, stim {stim.__version__} "
          f"(numpy {np.__version__}, Python {sys.version.split()[0]}, nproc {os.cpu_count()}; load average at start "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())})\n")

    print("## Faults below half the distance (every error of at most (d - 1) / 2 columns; failures)\n")
    print(markdown_table(["d", "detectors", "columns", "errors", "PyMatching"] + list(DECODERS),
                         faults_below_half(args)))
    print(f"\n(model at p = {args.fault_p}; a failure: the correction is not in the error's class)\n")

    print(f"## Logical error rates (same shots for every decoder; sampled until PyMatching failed "
          f"{args.min_failures} times or the cap; failures and ratio to PyMatching's)\n")
    rows, _ = logical_rates(args)
    print(markdown_table(["d", "rounds", "p", "detectors", "columns", "shots", "PyMatching (LER)"] + list(DECODERS),
                         rows))
    print("\nTargets where PyMatching failed at least 100 times: UF weighted <= 1.2x, UF plain <= 2.5x "
          "(**over** marks a miss).\n")

    if not args.skip_speed:
        env = {k: v for k, v in os.environ.items() if k != "TARVEX_NUM_THREADS"}
        cmd = [sys.executable, os.path.abspath(__file__), SPEED_WORKER] + sys.argv[1:]
        res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
        srows = []
        for line in res.stdout.splitlines():
            point = json.loads(line)
            r = point["rates"]
            srows.append([point["d"], f"{100 * point['p']:.1f} %", f"{point['defects']:.1f}", rate(r["PyMatching"])]
                         + [f"{rate(r[n])} ({r[n] / r['PyMatching']:.2f}x)" for n in DECODERS])
        print(f"## Throughput, one thread each (shots/s of batch decodes of {args.speed_shots} shots; best of "
              f"repeats over {args.speed_time} s)\n")
        print(markdown_table(["d", "p", "mean defects", "PyMatching decode_batch"] + list(DECODERS), srows))
    print(f"\ntotal {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
