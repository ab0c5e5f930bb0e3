"""Where BPOSDDecoder's logical error rate on the hypergraph-product codes comes from, on the codes,
samples (the seeds of compare_ldpc.py) and failure count of compare_ldpc.py.

    python bp_gap.py check    [--codes hgp225,hgp400] [--rates 0.03] [--methods exact,min_sum] [--shots 2000]
    python bp_gap.py variants [--codes hgp400] [--rates 0.03] [--methods exact,min_sum] [--shots 2000]
                              [--osd-order 4] [--jobs 4]
                              [--variants "as built,sweep: least reliable columns (pivots too)"]

`check`: the library against the literal rendering of bp_literal.py shot by shot: posteriors of
`bp_decode(s, 50)` bit for bit, hard decisions, corrections, the literal post-processing of the
library's own posteriors (the OSD stage alone), failures of both, and how each literal decode
ended (accept: valid hard decision taken; osd0; hard: the valid hard decision beat OSD-0;
sweepK: the last sweep size that improved).

`variants`: the literal decode with rules replaced (VARIANTS; switches in bp_literal.py), for
experiments only (the library keeps its rules), with failures after the sweep and at OSD-0 (the
correction before the sweep), next to the library and, when it is importable (bench/.venv),
ldpc's BpOsdDecoder with OSD_CS of the same order and with OSD_0. The BP run is shared by the
variants with the same stop rule.

Both need the library on PYTHONPATH (its build directory). Shots are spread over --jobs processes.
"""

import argparse
import multiprocessing as mp
import os
import zlib

os.environ.setdefault("TARVEX_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import bp_codes  # noqa: E402
import bp_literal  # noqa: E402
import tarvex_decoder_v3 as tv  # noqa: E402

VARIANTS = {
    "as built": {},
    "stop: hard decision valid": {"stop": "syndrome"},
    "accept: any valid hard decision": {"accept": "valid"},
    "free columns: 0": {"preferred": "zero"},
    "order: signed posterior": {"order": "signed"},
    "sweep: least reliable columns (pivots too)": {"sweep": "least"},
    "sweep: free singles + pairs": {"sweep": "cs"},
    "stop + signed order": {"stop": "syndrome", "order": "signed"},
    "stop + signed order + free 0": {"stop": "syndrome", "order": "signed", "preferred": "zero"},
    "stop + signed order + singles/pairs": {"stop": "syndrome", "order": "signed", "sweep": "cs"},
    "stop + accept + signed order + free 0 + singles/pairs": {"stop": "syndrome", "accept": "valid",
                                                              "order": "signed", "preferred": "zero", "sweep": "cs"},
}

_state = {}


def case(name, p, shots):
    hz, hx = bp_codes.CODES[name]()
    errors, syndromes = bp_codes.sample(hz, p, shots, seed=zlib.crc32(f"{name}:{p}".encode()))
    return hz, hx, errors, syndromes


def _init(name, p, method, order, shots, variants):
    hz, _, _, syndromes = case(name, p, shots)
    checks = bp_codes.to_checks(hz)
    _state.update(
        syndromes=syndromes,
        ours=tv.BPOSDDecoder(checks, hz.shape[1], p, method, order),
        literal={v: bp_literal.LiteralBpOsd(checks, hz.shape[1], p, method, order, VARIANTS[v]) for v in variants},
    )


def _check_shot(i):
    s = _state["syndromes"][i]
    ours, lit = _state["ours"], _state["literal"]["as built"]
    trace = {}
    corr = np.array(lit.decode(s.tolist(), trace), np.uint8)
    post = ours.bp_decode(s, 50)
    ours_corr = ours.decode(s)
    lit_post = np.array(trace["posterior"])
    # The literal post-processing of the library's own posteriors isolates the OSD stage.
    osd_of_ours = np.array(lit.osd(post.tolist(), s.tolist()), np.uint8)
    return (
        i,
        trace["iterations"],
        trace["path"],
        bool(np.array_equal(post, lit_post)),
        float(np.max(np.abs(post - lit_post))),
        bool(np.array_equal(post < 0, lit_post < 0)),
        bool(np.array_equal(ours_corr, corr)),
        bool(np.array_equal(ours_corr, osd_of_ours)),
        corr,
        ours_corr,
    )


def _variant_shot(i):
    s = _state["syndromes"][i].tolist()
    out = {}
    runs = {}  # the BP run depends only on the stop rule: one run per rule, shared by the variants
    for v, lit in _state["literal"].items():
        stop = lit.variant["stop"]
        if stop not in runs:
            runs[stop] = lit.run_bp(s)
        posterior, iterations = runs[stop]
        trace = {}
        corr = lit.osd(posterior, s, trace)
        out[v] = (np.array(corr, np.uint8), iterations, trace["path"], np.array(trace.get("osd0", corr), np.uint8))
    return i, out


def check(args):
    for name in args.codes:
        for p in args.rates:
            hz, hx, errors, syndromes = case(name, p, args.shots)
            logicals = bp_codes.logical_operators(hz, hx)
            for method in args.methods:
                init = (name, p, method, args.osd_order, args.shots, ["as built"])
                with mp.Pool(args.jobs, _init, init) as pool:
                    rows = sorted(pool.map(_check_shot, range(args.shots), chunksize=8))
                posts = sum(r[3] for r in rows)
                hard = sum(r[5] for r in rows)
                corrs = sum(r[6] for r in rows)
                osd = sum(r[7] for r in rows)
                worst = max(r[4] for r in rows)
                paths = {}
                for r in rows:
                    paths[r[2]] = paths.get(r[2], 0) + 1
                lit_c = np.array([r[8] for r in rows])
                ours_c = np.array([r[9] for r in rows])
                f_lit = bp_codes.failures(hz, logicals, errors, lit_c)[1]
                f_ours = bp_codes.failures(hz, logicals, errors, ours_c)[1]
                its = np.array([r[1] for r in rows])
                print(f"{name} p={p} {method}: {args.shots} shots; posteriors bit-identical {posts}, max |diff| "
                      f"{worst:.3g}; hard decisions equal {hard}; corrections equal {corrs}; literal OSD of our "
                      f"posteriors equal {osd}; failures literal {f_lit}, library {f_ours}; iterations mean "
                      f"{its.mean():.1f}, at cap {int((its == 50).sum())}; paths {paths}", flush=True)


def ldpc_run(hz, p, method, order, syndromes, osd_method="OSD_CS"):
    from ldpc import BpOsdDecoder

    dec = BpOsdDecoder(hz, error_rate=p, max_iter=50, bp_method={"exact": "product_sum", "min_sum": "minimum_sum"}[method],
                       ms_scaling_factor=1.0, schedule="parallel", osd_method=osd_method, osd_order=order,
                       omp_thread_count=1)
    out, its, conv = [], [], []
    for s in syndromes:
        out.append(dec.decode(s).astype(np.uint8))
        its.append(dec.iter)
        conv.append(dec.converge)
    return np.array(out), np.array(its), np.array(conv)


def variants(args):
    try:
        import ldpc  # noqa: F401

        have_ldpc = True
    except ImportError:
        have_ldpc = False
    for name in args.codes:
        for p in args.rates:
            hz, hx, errors, syndromes = case(name, p, args.shots)
            logicals = bp_codes.logical_operators(hz, hx)
            for method in args.methods:
                print(f"\n{name} p={p} {method}, osd_order {args.osd_order}, {args.shots} shots")
                print("| decode | failures | failures at OSD-0 | mean iterations | shots post-processed |")
                print("|---|---:|---:|---:|---:|")
                ours = tv.BPOSDDecoder(bp_codes.to_checks(hz), hz.shape[1], p, method, args.osd_order)
                ours_c = ours.batch_decode(syndromes)
                f_ours = bp_codes.failures(hz, logicals, errors, ours_c)[1]
                ours0 = tv.BPOSDDecoder(bp_codes.to_checks(hz), hz.shape[1], p, method, 0)
                f_ours0 = bp_codes.failures(hz, logicals, errors, ours0.batch_decode(syndromes))[1]
                print(f"| library | {f_ours} | {f_ours0} | | |")
                names = args.variants
                init = (name, p, method, args.osd_order, args.shots, names)
                with mp.Pool(args.jobs, _init, init) as pool:
                    rows = sorted(pool.map(_variant_shot, range(args.shots), chunksize=8), key=lambda r: r[0])
                for v in names:
                    c = np.array([r[1][v][0] for r in rows])
                    c0 = np.array([r[1][v][3] for r in rows])
                    its = np.array([r[1][v][1] for r in rows])
                    post = sum(r[1][v][2] != "accept" for r in rows)
                    f, f0 = bp_codes.failures(hz, logicals, errors, c), bp_codes.failures(hz, logicals, errors, c0)
                    assert f[0] == 0 and f0[0] == 0, (v, f, f0)
                    print(f"| literal, {v} | {f[1]} | {f0[1]} | {its.mean():.1f} | {post} |", flush=True)
                    if v == "as built" and not (c == ours_c).all():
                        print(f"  (the literal decode differs from the library on "
                              f"{int((c != ours_c).any(axis=1).sum())} shots: run `check`)")
                if have_ldpc:
                    for osd_method, order in (("OSD_CS", args.osd_order), ("OSD_0", 0)):
                        c, its, conv = ldpc_run(hz, p, method, order, syndromes, osd_method)
                        f = bp_codes.failures(hz, logicals, errors, c)[1]
                        print(f"| ldpc {osd_method} order {order} | {f} | {f if order == 0 else ''} | {its.mean():.1f} "
                              f"| {int((~conv).sum())} |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["check", "variants"])
    ap.add_argument("--codes", default="hgp225,hgp400")
    ap.add_argument("--rates", default="0.03")
    ap.add_argument("--methods", default="exact,min_sum")
    ap.add_argument("--osd-order", type=int, default=4)
    ap.add_argument("--shots", type=int, default=2000)
    ap.add_argument("--variants", default=",".join(VARIANTS), help="comma-separated names from VARIANTS")
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 2))
    args = ap.parse_args()
    args.codes = args.codes.split(",")
    args.rates = [float(x) for x in args.rates.split(",")]
    args.methods = args.methods.split(",")
    args.variants = args.variants.split(",")
    assert all(v in VARIANTS for v in args.variants), args.variants
    (check if args.mode == "check" else variants)(args)


if __name__ == "__main__":
    main()
