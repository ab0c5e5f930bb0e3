"""Python-level throughput of the union-find decoders, and thread scaling of batch_decode.

1. Throughput: UnionFindDecoder.decode one shot at a time, and UnionFindDecoder.batch_decode /
   FastUnionFindDecoder.batch_decode on 10^5 shots, on repetition, ring and toric matching
   graphs at several sizes and error rates (pool size: TARVEX_NUM_THREADS, else every core).
2. Latency of one call: UnionFindDecoder.decode and decode_into of an empty syndrome on the
   distance-11 repetition code (the call's own cost: argument checks, the decode, the result
   array, the latency record), next to np.zeros(11) for scale; the goal for decode is < 0.4 µs.
3. Scaling: UnionFindDecoder.batch_decode on 10^5 shots with TARVEX_NUM_THREADS = 1 .. all
   cores, each size in a fresh interpreter (the pool size is read once per process), with
   speed-up and parallel efficiency against one thread; the target is >= 85 % at all cores.

Syndromes are s = H e (mod 2) of sampled errors with a fixed seed; every batch is checked
against its syndromes. Tables are printed as Markdown.
"""

import argparse
import json
import os
import subprocess
import sys
import time

# NumPy's BLAS threads, once started, spin on other cores and disturb single-thread timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import bench_codes as bc  # noqa: E402
import tarvex_decoder_v3 as tv  # noqa: E402

# family:d:p:shots; the fast cases get more shots so that one batch lasts long enough to time.
SCALING_CASES = "toric:25:0.05:100000,ring:41:0.05:100000,rep:41:0.10:1000000"
EFFICIENCY_TARGET = 0.85


def parse_case(text):
    family, d, p, *shots = text.split(":")
    return family, int(d), float(p), int(shots[0]) if shots else 100_000


def throughput(args):
    print(f"## Python throughput (pool threads: TARVEX_NUM_THREADS={os.environ.get('TARVEX_NUM_THREADS', 'unset')}, "
          f"nproc {os.cpu_count()})\n")
    rows = []
    for family in args.families:
        for d in args.sizes:
            code = bc.make_code(family, d)
            uf = tv.UnionFindDecoder(code.checks, code.n_qubits)
            fast = tv.FastUnionFindDecoder(code.checks, code.n_qubits)
            for p in args.rates:
                seed = bc.case_seed(args.seed, family, d, p)
                syn = bc.sample_syndromes(code, p, args.batch_shots, seed)
                pool = list(syn[: args.single_pool])
                single = bc.per_shot_rate(uf.decode, pool, args.single_time)
                uf.batch_decode(syn[:1000])  # starts the pool
                t_batch, out = bc.timed(lambda: uf.batch_decode(syn), repeat=args.repeat)
                ok = bc.reproduces(code, syn, out)
                del out
                t_fast, out = bc.timed(lambda: fast.batch_decode(syn), repeat=args.repeat)
                ok = ok and bc.reproduces(code, syn, out)
                del out
                rows.append([family, d, f"{p:.2f}", code.n_qubits, f"{syn.sum(axis=1).mean():.1f}", bc.rate(single),
                             f"{1e6 / single:.2f}", bc.rate(args.batch_shots / t_batch),
                             bc.rate(args.batch_shots / t_fast), "yes" if ok else "**NO**"])
                print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(
        ["code", "d", "p", "qubits", "mean defects", "decode shots/s", "decode µs/shot",
         f"batch_decode shots/s ({args.batch_shots} shots)", "Fast batch_decode shots/s", "H·c = s"], rows))
    print()


LATENCY_GOAL_US = 0.4


def latency(args):
    """Best-of-blocks time of one call on an empty syndrome (no defect: the call's fixed cost)."""
    import timeit

    code = bc.make_code("rep", 11)
    dec = tv.UnionFindDecoder(code.checks, code.n_qubits)
    syn = np.zeros(code.n_checks, dtype=np.uint8)
    out = np.zeros(code.n_qubits, dtype=np.uint8)
    calls = {
        "decode(syndrome)": lambda: dec.decode(syn),
        "decode_into(syndrome, out)": lambda: dec.decode_into(syn, out),
        "np.zeros(11, np.uint8) (for scale)": lambda: np.zeros(11, np.uint8),
    }
    print(f"## Latency of one call, empty syndrome, rep d=11 (best of {args.latency_blocks} blocks of "
          f"{args.latency_calls} calls; goal for decode < {LATENCY_GOAL_US} µs)\n")
    rows = []
    for name, call in calls.items():
        best = min(timeit.repeat(call, number=args.latency_calls, repeat=args.latency_blocks)) / args.latency_calls
        rows.append([name, f"{best * 1e6:.3f}"])
        print(" ".join(rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(["call", "µs per call"], rows))
    print()


def worker(args):
    """One scaling point: prints a JSON line with the best batch_decode rate in this process."""
    family, d, p, shots = parse_case(args.worker)
    code = bc.make_code(family, d)
    syn = bc.sample_syndromes(code, p, shots, bc.case_seed(args.seed, family, d, p))
    dec = tv.UnionFindDecoder(code.checks, code.n_qubits)
    dec.batch_decode(syn[:2000])  # starts the pool
    t, out = bc.timed(lambda: dec.batch_decode(syn), repeat=args.scaling_repeat)
    print(json.dumps({"threads": os.environ.get("TARVEX_NUM_THREADS"), "shots_per_s": shots / t,
                      "ok": bc.reproduces(code, syn, out)}))


def scaling_point(args, case, k):
    env = dict(os.environ, TARVEX_NUM_THREADS=str(k))
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", case, "--seed", str(args.seed), "--scaling-repeat",
           str(args.scaling_repeat)]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def scaling(args):
    cores = os.cpu_count() or 1
    thread_counts = list(range(1, (args.max_threads or cores) + 1))
    print(f"## Thread scaling of UnionFindDecoder.batch_decode (nproc {cores}; each point the best of "
          f"{args.scaling_trials} processes x {args.scaling_repeat} batches; target efficiency >= "
          f"{EFFICIENCY_TARGET:.0%} at all cores)\n")
    missed = []
    for case in args.scaling_cases.split(","):
        family, d, p, shots = parse_case(case)
        best = {k: 0.0 for k in thread_counts}
        ok = {k: True for k in thread_counts}
        # The sweeps are repeated rather than each point, so that a burst of other work on the
        # machine lands on different thread counts in different sweeps.
        for _ in range(args.scaling_trials):
            for k in thread_counts:
                point = scaling_point(args, case, k)
                best[k] = max(best[k], point["shots_per_s"])
                ok[k] = ok[k] and point["ok"]
                print(f"{case} threads {k}: {point['shots_per_s']:,.0f} shots/s", file=sys.stderr, flush=True)
        rows = []
        for k in thread_counts:
            speedup = best[k] / best[1]
            rows.append([k, bc.rate(best[k]), f"{speedup:.2f}", f"{speedup / k:.0%}", "yes" if ok[k] else "**NO**"])
        eff = best[thread_counts[-1]] / best[1] / thread_counts[-1]
        if eff < EFFICIENCY_TARGET:
            missed.append(f"{family} d={d} p={p}: {eff:.0%} at {thread_counts[-1]} threads")
        print(f"### {family} d={d} p={p}, {shots} shots\n")
        print(bc.markdown_table(["threads", "shots/s", "speed-up", "efficiency", "H·c = s"], rows))
        print()
    if missed:
        print("Efficiency target missed: " + "; ".join(missed) + "\n")
    else:
        print(f"Efficiency target met at {thread_counts[-1]} threads on every case.\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--families", type=lambda s: s.split(","), default=list(bc.FAMILIES))
    ap.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=list(bc.SIZES))
    ap.add_argument("--rates", type=lambda s: [float(x) for x in s.split(",")], default=list(bc.RATES))
    ap.add_argument("--batch-shots", type=int, default=100_000)
    ap.add_argument("--single-pool", type=int, default=2000, help="distinct syndromes cycled by the single-shot loop")
    ap.add_argument("--single-time", type=float, default=0.3, help="seconds per single-shot measurement")
    ap.add_argument("--repeat", type=int, default=3, help="batch runs per measurement (best is kept)")
    ap.add_argument("--scaling-cases", default=SCALING_CASES, help="family:d:p:shots,... (shots >= 10^5)")
    ap.add_argument("--scaling-repeat", type=int, default=3, help="batches per process (best is kept)")
    ap.add_argument("--scaling-trials", type=int, default=2, help="sweeps over the thread counts (best is kept)")
    ap.add_argument("--max-threads", type=int, default=None, help="sweep 1..N threads (default: every core)")
    ap.add_argument("--seed", type=int, default=20260611)
    ap.add_argument("--skip-throughput", action="store_true")
    ap.add_argument("--skip-scaling", action="store_true")
    ap.add_argument("--skip-latency", action="store_true")
    ap.add_argument("--latency-calls", type=int, default=200_000, help="calls per latency block")
    ap.add_argument("--latency-blocks", type=int, default=7, help="latency blocks (best is kept)")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args)
        return
    t0 = time.perf_counter()
    print(f"tarvex_decoder_v3 {tv.__version__}, numpy {np.__version__}, Python {sys.version.split()[0]}; "
          f"load average at start {' '.join(f'{x:.2f}' for x in os.getloadavg())}\n")
    if not args.skip_latency:
        latency(args)
    if not args.skip_throughput:
        throughput(args)
    if not args.skip_scaling:
        scaling(args)
    print(f"total {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
