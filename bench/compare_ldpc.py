"""BPOSDDecoder against the ldpc package's BpOsdDecoder (installed only in bench/.venv): the same
check matrices, syndromes, message schedule (flooding), iteration limit (50), error rate and OSD
order (ldpc's "OSD_CS" combination sweep against our combination sweep), one thread each.

Both decoders see the same sampled X errors; a shot fails when its residual (error + correction)
misses the syndrome or is a logical operator. Our figures: `decode` per shot from Python and
`batch_decode` with TARVEX_NUM_THREADS=1 (one pool thread); ldpc's `decode` per shot (it has no
batch call). Then `batch_decode` scaling over TARVEX_NUM_THREADS = 1 .. all cores, one fresh
interpreter per point.

    python compare_ldpc.py [--shots 3000] [--codes surface9,hgp400] [--rates 0.01,0.05]
                           [--methods exact,min_sum] [--osd-order 4] [--skip-scaling]
"""

import argparse
import os
import subprocess
import sys
import time
import zlib

os.environ.setdefault("TARVEX_NUM_THREADS", "1")  # the one-thread comparison; scaling sets its own

import numpy as np  # noqa: E402

import bp_codes  # noqa: E402
import tarvex_decoder_v3 as tv  # noqa: E402
from ldpc import BpOsdDecoder  # noqa: E402

LDPC_METHOD = {"exact": "product_sum", "min_sum": "minimum_sum"}


def best_rate(shots, runs, fn):
    best = 0.0
    out = None
    for _ in range(runs):
        t0 = time.perf_counter()
        out = fn()
        best = max(best, shots / (time.perf_counter() - t0))
    return best, out


def rate(x):
    return f"{x / 1e6:.2f}M" if x >= 1e6 else f"{x / 1e3:.1f}k" if x >= 1e3 else f"{x:.0f}"


def compare(args):
    rows = []
    print(f"| code | n | checks | p | bp_method | ours decode | ours batch_decode (1 thr) | ldpc decode | "
          f"speed-up (batch / ldpc) | failures ours | failures ldpc |")
    print("|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|")
    for name in args.codes:
        hz, hx = bp_codes.CODES[name]()
        logicals = bp_codes.logical_operators(hz, hx)
        checks = bp_codes.to_checks(hz)
        n = hz.shape[1]
        for p in args.rates:
            errors, syndromes = bp_codes.sample(hz, p, args.shots, seed=zlib.crc32(f"{name}:{p}".encode()))
            for method in args.methods:
                ours = tv.BPOSDDecoder(checks, n, p, method, args.osd_order)
                theirs = BpOsdDecoder(hz, error_rate=p, max_iter=50, bp_method=LDPC_METHOD[method],
                                      ms_scaling_factor=1.0, schedule="parallel", osd_method="OSD_CS",
                                      osd_order=args.osd_order, omp_thread_count=1)
                single, _ = best_rate(args.shots, 2, lambda: [ours.decode(s) for s in syndromes])
                batch, ours_c = best_rate(args.shots, 3, lambda: ours.batch_decode(syndromes))
                peer, peer_c = best_rate(args.shots, 2, lambda: np.array([theirs.decode(s) for s in syndromes]))
                ours_f = bp_codes.failures(hz, logicals, errors, ours_c)
                peer_f = bp_codes.failures(hz, logicals, errors, peer_c.astype(np.uint8))
                assert ours_f[0] == 0, f"{name} p={p} {method}: {ours_f[0]} corrections miss their syndrome"
                print(f"| {name} | {n} | {hz.shape[0]} | {p} | {method} | {rate(single)} | {rate(batch)} | "
                      f"{rate(peer)} | {batch / peer:.2f}x | {ours_f[1]} / {args.shots} | {peer_f[1]} / {args.shots} |",
                      flush=True)
                rows.append((name, p, method, batch / peer, ours_f[1], peer_f[1]))
    return rows


SCALING_CHILD = """
import sys, time, numpy as np
sys.path.insert(0, {bench!r})
import bp_codes, tarvex_decoder_v3 as tv
hz, hx = bp_codes.CODES[{code!r}]()
errors, syndromes = bp_codes.sample(hz, {p}, {shots}, seed=5)
d = tv.BPOSDDecoder(bp_codes.to_checks(hz), hz.shape[1], {p}, {method!r}, {order})
d.batch_decode(syndromes[:256])
best = 0.0
for _ in range(3):
    t0 = time.perf_counter(); d.batch_decode(syndromes); best = max(best, {shots} / (time.perf_counter() - t0))
print(best)
"""


def scaling(args):
    cores = os.cpu_count() or 1
    threads = sorted({t for t in (1, 2, 4, 8, 16, 32) if t <= cores} | {cores})
    print("\n| code | p | bp_method | shots | " + " | ".join(f"{t} thr" for t in threads) + " | efficiency at "
          f"{threads[-1]} |")
    print("|---|---:|---|---:|" + "---:|" * len(threads) + "---:|")
    for code, p, method in args.scaling_cases:
        rates = []
        for t in threads:
            env = dict(os.environ, TARVEX_NUM_THREADS=str(t))
            src = SCALING_CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)), code=code, p=p,
                                       shots=args.scaling_shots, method=method, order=args.osd_order)
            out = subprocess.run([sys.executable, "-c", src], capture_output=True, text=True, env=env, check=True)
            rates.append(float(out.stdout.strip()))
        eff = rates[-1] / (rates[0] * threads[-1])
        print(f"| {code} | {p} | {method} | {args.scaling_shots} | " + " | ".join(rate(r) for r in rates)
              + f" | {eff * 100:.0f} % |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shots", type=int, default=3000)
    ap.add_argument("--codes", default="surface9,surface13,surface17,hgp225,hgp400")
    ap.add_argument("--rates", default="0.01,0.03,0.05")
    ap.add_argument("--methods", default="exact,min_sum")
    ap.add_argument("--osd-order", type=int, default=4)
    ap.add_argument("--skip-scaling", action="store_true")
    ap.add_argument("--scaling-shots", type=int, default=20000)
    args = ap.parse_args()
    args.codes = args.codes.split(",")
    args.rates = [float(x) for x in args.rates.split(",")]
    args.methods = args.methods.split(",")
    args.scaling_cases = [("surface13", 0.03, "exact"), ("surface13", 0.03, "min_sum"), ("hgp400", 0.03, "exact")]
    print(f"BPOSDDecoder vs ldpc BpOsdDecoder: flooding schedule, 50 iterations, osd_order {args.osd_order}, "
          f"{args.shots} shots per case, one thread each; load average {os.getloadavg()}\n")
    t0 = time.perf_counter()
    rows = compare(args)
    met = [r for r in rows if r[3] >= 2.0]
    print(f"\n2x target met on {len(met)} of {len(rows)} cases; failures no worse than ldpc on "
          f"{sum(r[4] <= r[5] for r in rows)} of {len(rows)}")
    if not args.skip_scaling:
        scaling(args)
    print(f"\ntotal {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
