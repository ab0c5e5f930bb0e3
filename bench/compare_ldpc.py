"""BPOSDDecoder against the ldpc package's BpOsdDecoder (installed only in bench/.venv): the same
check matrices, syndromes, message schedule (flooding), iteration limit (50) and error rate, every
case at osd_order 0 and at a sweep order W (default 4): ours at osd_order 0 against ldpc's "OSD_0",
ours at osd_order W against ldpc's "OSD_CS" of order W; one thread each.

All four decoders of a case see the same sampled X errors; a shot fails when its residual (error +
correction) misses the syndrome or is a logical operator. Our figures: `decode` per shot from
Python and `batch_decode` with TARVEX_NUM_THREADS=1 (one pool thread); ldpc's `decode` per shot (it
has no batch call). Then the targets of the combination sweep, per case:

  - sweep: on the hypergraph-product codes, wherever ldpc's OSD_CS(W) fails at most 0.85x as often
    as its OSD_0, our order W fails at most 0.85x as often as our order 0;
  - exact: with the exact schedule, our failures at each order are within 1.25x ldpc's at the same
    order, or above it by at most 4 standard errors of the difference of the two counts.

Then qubits that no check lists (section `unlisted`): each hypergraph-product code again with
--unlisted more qubits beyond its largest index (columns of zeros, as error mechanisms that flip no
check give), the same shots decoded with and without them at orders 0 and W. Such a qubit is never
a pivot and its flip only adds weight, so the target: at each order the failures with them equal
those without, every listed qubit corrected the same and no unlisted one flipped.

Then `batch_decode` scaling over TARVEX_NUM_THREADS = 1 .. all cores at order W, one fresh
interpreter per point.

    python compare_ldpc.py [--shots 2000] [--codes surface9,hgp400] [--rates 0.01,0.05]
                           [--methods exact,min_sum] [--osd-order 4] [--skip-scaling]
                           [--sections compare,unlisted,scaling] [--unlisted 8]
"""

import argparse
import math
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
SWEEP_RATIO = 0.85  # order W against order 0, where ldpc's own sweep gains as much
EXACT_RATIO = 1.25  # ours against ldpc at the same order
EXACT_SIGMAS = 4.0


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


def within(ours, theirs, shots):
    """Whether `ours` failures are within EXACT_RATIO x `theirs`, or above by at most EXACT_SIGMAS
    standard errors of the difference (two independent binomial counts)."""
    se = math.sqrt(ours * (1 - ours / shots) + theirs * (1 - theirs / shots))
    return ours <= EXACT_RATIO * theirs or ours - theirs <= EXACT_SIGMAS * se


def samples(args, codes):
    """(name, hz, logicals, checks, p, errors, syndromes) of each code and rate, the samples seeded
    by both."""
    for name in codes:
        hz, hx = bp_codes.CODES[name]()
        logicals = bp_codes.logical_operators(hz, hx)
        checks = bp_codes.to_checks(hz)
        for p in args.rates:
            errors, syndromes = bp_codes.sample(hz, p, args.shots, seed=zlib.crc32(f"{name}:{p}".encode()))
            yield name, hz, logicals, checks, p, errors, syndromes


def compare(args):
    rows = []
    print("| code | n | checks | p | bp_method | osd_order | ldpc osd_method | ours decode | "
          "ours batch_decode (1 thr) | ldpc decode | speed-up (batch / ldpc) | failures ours | failures ldpc |")
    print("|---|---:|---:|---:|---|---:|---|---:|---:|---:|---:|---:|---:|")
    for name, hz, logicals, checks, p, errors, syndromes in samples(args, args.codes):
        n = hz.shape[1]
        for method in args.methods:
            fails = {}
            for order, osd_method in ((0, "OSD_0"), (args.osd_order, "OSD_CS")):
                ours = tv.BPOSDDecoder(checks, n, p, method, order)
                theirs = BpOsdDecoder(hz, error_rate=p, max_iter=50, bp_method=LDPC_METHOD[method],
                                      ms_scaling_factor=1.0, schedule="parallel", osd_method=osd_method,
                                      osd_order=order, omp_thread_count=1)
                single, _ = best_rate(args.shots, 2, lambda: [ours.decode(s) for s in syndromes])
                batch, ours_c = best_rate(args.shots, 3, lambda: ours.batch_decode(syndromes))
                peer, peer_c = best_rate(args.shots, 2, lambda: np.array([theirs.decode(s) for s in syndromes]))
                ours_f = bp_codes.failures(hz, logicals, errors, ours_c)
                peer_f = bp_codes.failures(hz, logicals, errors, peer_c.astype(np.uint8))
                assert ours_f[0] == 0, f"{name} p={p} {method}: {ours_f[0]} corrections miss their syndrome"
                fails[order] = (ours_f[1], peer_f[1])
                print(f"| {name} | {n} | {hz.shape[0]} | {p} | {method} | {order} | {osd_method} | {rate(single)} | "
                      f"{rate(batch)} | {rate(peer)} | {batch / peer:.2f}x | {ours_f[1]} / {args.shots} | "
                      f"{peer_f[1]} / {args.shots} |", flush=True)
            rows.append((name, p, method, fails[0], fails[args.osd_order]))
    return rows


def targets(args, rows):
    w = args.osd_order
    print(f"\n| code | p | bp_method | ours {w} / ours 0 | ldpc OSD_CS({w}) / OSD_0 | sweep target | "
          f"ours / ldpc at 0 | ours / ldpc at {w} | exact target |")
    print("|---|---:|---|---:|---:|---|---:|---:|---|")
    tally = {"sweep": [0, 0], "exact": [0, 0]}

    def ratio(a, b):
        return f"{a / b:.2f}" if b else ("1.00" if a == 0 else "inf")

    for name, p, method, (ours0, ldpc0), (oursw, ldpcw) in rows:
        sweep = "-"
        if name.startswith("hgp") and ldpcw <= SWEEP_RATIO * ldpc0 and ldpc0 > 0:
            held = oursw <= SWEEP_RATIO * ours0
            tally["sweep"][0] += held
            tally["sweep"][1] += 1
            sweep = "held" if held else "**not held**"
        exact = "-"
        if method == "exact":
            held = within(ours0, ldpc0, args.shots) and within(oursw, ldpcw, args.shots)
            tally["exact"][0] += held
            tally["exact"][1] += 1
            exact = "held" if held else "**not held**"
        print(f"| {name} | {p} | {method} | {ratio(oursw, ours0)} | {ratio(ldpcw, ldpc0)} | {sweep} | "
              f"{ratio(ours0, ldpc0)} | {ratio(oursw, ldpcw)} | {exact} |", flush=True)
    print(f"\nsweep target held on {tally['sweep'][0]} of {tally['sweep'][1]} hypergraph-product cases where ldpc's "
          f"OSD_CS({w}) gains; exact target held on {tally['exact'][0]} of {tally['exact'][1]} exact-schedule cases")


def unlisted(args):
    w = args.osd_order
    extra = args.unlisted
    print(f"\n| code | n + unlisted | p | bp_method | osd_order | failures without | failures with | "
          f"same correction | unlisted flipped | batch_decode without | with | target |")
    print("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---|")
    tally = [0, 0]
    hgp = [c for c in args.codes if c.startswith("hgp")]
    for name, hz, logicals, checks, p, errors, syndromes in samples(args, hgp):
        n = hz.shape[1]
        for method in args.methods:
            for order in (0, w):
                plain = tv.BPOSDDecoder(checks, n, p, method, order)
                wider = tv.BPOSDDecoder(checks, n + extra, p, method, order)
                rate_plain, ours = best_rate(args.shots, 2, lambda: plain.batch_decode(syndromes))
                rate_wider, theirs = best_rate(args.shots, 2, lambda: wider.batch_decode(syndromes))
                f_plain = bp_codes.failures(hz, logicals, errors, ours)[1]
                f_wider = bp_codes.failures(hz, logicals, errors, theirs[:, :n])[1]
                same = int((theirs[:, :n] == ours).all(axis=1).sum())
                flipped = int(theirs[:, n:].any(axis=1).sum())
                held = f_wider == f_plain and same == args.shots and flipped == 0
                tally[0] += held
                tally[1] += 1
                print(f"| {name} | {n} + {extra} | {p} | {method} | {order} | {f_plain} / {args.shots} | "
                      f"{f_wider} / {args.shots} | {same} / {args.shots} | {flipped} | {rate(rate_plain)} | "
                      f"{rate(rate_wider)} | {'held' if held else '**not held**'} |", flush=True)
    print(f"\nunlisted-qubit target held on {tally[0]} of {tally[1]} cases")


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
    ap.add_argument("--shots", type=int, default=2000)
    ap.add_argument("--codes", default="surface9,surface13,surface17,hgp225,hgp400")
    ap.add_argument("--rates", default="0.01,0.03,0.05")
    ap.add_argument("--methods", default="exact,min_sum")
    ap.add_argument("--osd-order", type=int, default=4)
    ap.add_argument("--skip-scaling", action="store_true")
    ap.add_argument("--sections", default="compare,unlisted,scaling")
    ap.add_argument("--unlisted", type=int, default=8, help="qubits beyond the largest index (section unlisted)")
    ap.add_argument("--scaling-shots", type=int, default=20000)
    args = ap.parse_args()
    if args.osd_order < 1:
        ap.error("--osd-order must be at least 1 (order 0 runs in every case)")
    args.codes = args.codes.split(",")
    args.rates = [float(x) for x in args.rates.split(",")]
    args.methods = args.methods.split(",")
    args.sections = set(args.sections.split(","))
    if args.skip_scaling:
        args.sections.discard("scaling")
    args.scaling_cases = [("surface13", 0.03, "exact"), ("surface13", 0.03, "min_sum"), ("hgp400", 0.03, "exact")]
    print(f"BPOSDDecoder vs ldpc BpOsdDecoder: flooding schedule, 50 iterations, osd_order 0 (ldpc OSD_0) and "
          f"{args.osd_order} (ldpc OSD_CS), {args.shots} shots per case, one thread each; load average "
          f"{os.getloadavg()}\n")
    t0 = time.perf_counter()
    if "compare" in args.sections:
        rows = compare(args)
        targets(args, rows)
    if "unlisted" in args.sections:
        unlisted(args)
    if "scaling" in args.sections:
        scaling(args)
    print(f"\ntotal {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
