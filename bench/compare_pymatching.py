"""Union-find and matching throughput against PyMatching on the same matching graphs and the same
syndromes.

Run it from the benchmark's own environment (bench/run.sh sets up bench/.venv with pymatching);
PyMatching is used here only, as the reference to beat, and is nothing the library needs.

1. One thread each: our UnionFindDecoder.decode per shot and UnionFindDecoder.batch_decode
   (TARVEX_NUM_THREADS=1) against pymatching.Matching(H).decode per shot and decode_batch, on
   repetition, ring, toric and planar surface-code matching graphs at d = 11, 25, 41 and
   p = 1 %, 5 %, 10 %. The
   table gives our throughput over theirs per case; the target is >= 3x on every case. Both
   sides' corrections are checked against the syndromes, and their mean weights are compared
   (union-find is not minimum-weight: a ratio above 1 is the price of its speed).
2. All cores: our batch paths on the same syndromes in a fresh interpreter with the default
   pool size, against PyMatching's single-threaded decode_batch.
3. The matching decoders, one thread each: BlossomDecoder.batch_decode and
   SparseBlossomDecoder.batch_decode against pymatching.Matching(H).decode_batch on repetition,
   planar and toric codes (d = 5, 9, 13, 17; p = 1 %, 3 %), each rate the best of interleaved
   repeats of the three. Target: both at least 0.5x PyMatching wherever d <= 13 and p <= 1 %.
   Beside the times: the logical error rate of each decoder on the same errors (a correction
   fails when it and the error differ by a logical operator), and the share of shots that the
   sparse decoder handed to its inner blossom decoder.
4. Matching at scale (--sections matching-large), one thread each: the same three on the sizes
   where defects run into the hundreds (toric d = 25 and 41 at p = 5 % and 10 %, a chain of 2,000
   qubits with half its checks fired), ms per shot side by side (each the best of interleaved
   repeats), against the targets BlossomDecoder within 10x PyMatching's time and
   SparseBlossomDecoder within 20x. Every correction is checked against its syndrome, its weight
   (all weights equal: its qubit count) against PyMatching's, shot by shot, and the logical error
   rates are given side by side.
5. Weights against PyMatching's (--sections matching-weights): BlossomDecoder against
   pymatching.Matching.from_check_matrix(H, weights=w) on the same graphs and syndromes: toric,
   planar and rotated surface codes (one check type) with uniform weights and with per-qubit
   weights of three kinds (one decimal in 0.1-10, whole 1-10, log((1 - p) / p) of rates
   0.1-5 %), and stim's circuit-level rotated surface code memory experiments (their detector
   error models' graphs, weights log((1 - p) / p), see circuit_codes.py). Per case: the share of
   shots whose correction weighs more than PyMatching's beyond the rounding of the weights (each
   matched path is rounded to 1/65536; PyMatching rounds its edge weights too), split at 40
   defects, and for the shots above 40 defects the same with every other defect a candidate
   partner of each (TARVEX_BLOSSOM_K_MULT=inf): what is left at the default breadth is the
   price of the nearest-defect searches. Every correction is checked against its syndrome.

Our module is imported as installed, or from a build directory on PYTHONPATH (the all-cores
worker inherits it), e.g. PYTHONPATH=/tmp/build .venv/bin/python compare_pymatching.py.
"""

import os
import sys

ALL_CORES_WORKER = "--all-cores-worker"
if ALL_CORES_WORKER not in sys.argv:
    os.environ["TARVEX_NUM_THREADS"] = "1"  # read once, at the first batch; set before anything runs

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import bench_codes as bc  # noqa: E402
import tarvex_decoder_v3 as tv  # noqa: E402

TARGET = 3.0


def cases(args):
    for family in args.families:
        for d in args.sizes:
            for p in args.rates:
                yield family, d, p


def case_syndromes(args, code, p):
    return bc.sample_syndromes(code, p, args.batch_shots, bc.case_seed(args.seed, code.family, code.d, p))


def all_cores_worker(args):
    """Our batch paths on the default pool, one JSON line per case."""
    for family, d, p in cases(args):
        code = bc.make_code(family, d)
        syn = case_syndromes(args, code, p)
        uf = tv.UnionFindDecoder(code.checks, code.n_qubits)
        fast = tv.FastUnionFindDecoder(code.checks, code.n_qubits)
        uf.batch_decode(syn[:1000])
        t_uf, out = bc.timed(lambda: uf.batch_decode(syn), min_time=args.min_batch_time, repeat=2)
        ok = bc.reproduces(code, syn, out)
        t_fast, out = bc.timed(lambda: fast.batch_decode(syn), min_time=args.min_batch_time, repeat=2)
        ok = ok and bc.reproduces(code, syn, out)
        print(json.dumps({"case": [family, d, p], "uf": len(syn) / t_uf, "fast": len(syn) / t_fast, "ok": ok}),
              flush=True)


MATCHING_TARGET = 0.5


def logical_parities(code, residual):
    """(shots, k) parities of the residual (error XOR correction, an element of ker H) over cuts
    that every logical operator crosses an odd number of times and every check combination an
    even number: rep and ring, any one qubit (the residual is all zeros or all ones); planar,
    the leftmost horizontal qubit of every row; toric, the right edges of the last column and the
    down edges of the last row (the two windings)."""
    d = code.d
    if code.family in ("rep", "ring"):
        cuts = [[0]]
    elif code.family == "planar":
        cuts = [[r * (2 * d - 1) for r in range(d)]]
    elif code.family == "toric":
        cuts = [[2 * (r * d + d - 1) for r in range(d)], [2 * ((d - 1) * d + c) + 1 for c in range(d)]]
    else:
        raise ValueError(code.family)
    return np.stack([np.bitwise_xor.reduce(residual[:, cut], axis=1) for cut in cuts], axis=1)


def logical_failures(code, errors, corrections):
    residual = errors ^ np.asarray(corrections, dtype=np.uint8)
    return int(logical_parities(code, residual).any(axis=1).sum())


def three_matchers(args, family, d, p, shots):
    """A case's code, sampled errors and syndromes, the sparse decoder, and the batch runs of
    PyMatching ("theirs"), BlossomDecoder and SparseBlossomDecoder on those syndromes."""
    import pymatching
    import scipy.sparse

    code = bc.make_code(family, d)
    rng = np.random.default_rng(bc.case_seed(args.seed, family, d, p))
    errors = (rng.random((shots, code.n_qubits), dtype=np.float32) < p).view(np.uint8)
    syn = bc.syndromes_of(code, errors)
    h = scipy.sparse.csc_matrix(tv.py_generate_parity_check_matrix(code.checks, code.n_qubits))
    matching = pymatching.Matching(h)
    blossom = tv.BlossomDecoder(code.checks, code.n_qubits, None)
    sparse = tv.SparseBlossomDecoder(code.checks, code.n_qubits, None)
    runs = {"theirs": lambda: matching.decode_batch(syn), "blossom": lambda: blossom.batch_decode(syn),
            "sparse": lambda: sparse.batch_decode(syn)}
    return code, errors, syn, sparse, runs


def matching_section(args):
    """Section 3: both matching decoders against PyMatching, one thread each."""
    print(f"## Matching decoders against PyMatching (one thread each; {args.matching_shots} shots per case; "
          f"target: both >= {MATCHING_TARGET:g}x PyMatching decode_batch where d <= 13 and p <= 1 %)\n")
    rows, missed = [], []
    for family in args.matching_families:
        for d in args.matching_sizes:
            for p in args.matching_rates:
                code, errors, syn, sparse, runs = three_matchers(args, family, d, p, args.matching_shots)
                out = {name: run() for name, run in runs.items()}  # warm-up, and the corrections
                fallbacks = sparse.fallback_count
                best = {name: float("inf") for name in runs}
                spent, rounds = 0.0, 0
                while rounds < args.matching_repeats or (spent < args.min_batch_time and rounds < 50):
                    for name, run in runs.items():
                        t0 = time.perf_counter()
                        run()
                        dt = time.perf_counter() - t0
                        best[name] = min(best[name], dt)
                        spent += dt
                    rounds += 1
                shots = len(syn)
                rate = {name: shots / t for name, t in best.items()}
                ok = all(bc.reproduces(code, syn, np.asarray(out[name], dtype=np.uint8)) for name in out)
                fails = {name: logical_failures(code, errors, out[name]) for name in out}
                goal = d <= 13 and p <= 0.01
                ratios = {name: rate[name] / rate["theirs"] for name in ("blossom", "sparse")}
                for name, r in ratios.items():
                    if goal and r < MATCHING_TARGET:
                        missed.append(f"{name} {family} d={d} p={p} {r:.2f}x")
                flag = lambda r: f"{r:.2f}x" + (" **below**" if goal and r < MATCHING_TARGET else "")  # noqa: E731
                ler = " / ".join(f"{fails[name] / shots:.4f}" for name in ("theirs", "blossom", "sparse"))
                rows.append([family, d, f"{p:.2f}", f"{syn.sum(axis=1).mean():.1f}", bc.rate(rate["theirs"]),
                             bc.rate(rate["blossom"]), flag(ratios["blossom"]), bc.rate(rate["sparse"]),
                             flag(ratios["sparse"]), f"{fallbacks / shots:.1%}", ler,
                             " / ".join(str(fails[name]) for name in ("theirs", "blossom", "sparse")),
                             "yes" if ok else "**NO**", "goal" if goal else "-"])
                print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(
        ["code", "d", "p", "mean defects", "PyMatching decode_batch", "BlossomDecoder batch_decode", "ratio",
         "SparseBlossomDecoder batch_decode", "ratio", "sparse to inner", "LER PyMatching / blossom / sparse",
         "failures", "H·c = s all", "target case"], rows))
    print("\n(throughputs in shots/s, each the best of interleaved repeats)\n")
    if missed:
        print(f"{MATCHING_TARGET:g}x target missed on {len(missed)} measurements: " + "; ".join(missed) + "\n")
    else:
        print(f"{MATCHING_TARGET:g}x target met on every target case.\n")


LARGE_BLOSSOM_TARGET = 10.0
LARGE_SPARSE_TARGET = 20.0
LARGE_CASES = "toric:25:0.05:1000,toric:25:0.10:1000,toric:41:0.05:400,toric:41:0.10:400,rep:2000:0.5:200"


def large_cases(text):
    out = []
    for item in text.split(","):
        family, d, p, shots = item.split(":")
        out.append((family, int(d), float(p), int(shots)))
    return out


def matching_large_section(args):
    """Section 4: both matching decoders against PyMatching where defects run into the hundreds."""
    print(f"## Matching at scale (one thread each; targets: BlossomDecoder within {LARGE_BLOSSOM_TARGET:g}x "
          f"PyMatching's time, SparseBlossomDecoder within {LARGE_SPARSE_TARGET:g}x)\n")
    rows, missed = [], []
    for family, d, p, shots in args.large_cases:
        code, errors, syn, sparse, runs = three_matchers(args, family, d, p, shots)
        out = {name: np.asarray(run(), dtype=np.uint8) for name, run in runs.items()}  # warm-up, corrections
        fallbacks = sparse.fallback_count
        best = {name: float("inf") for name in runs}
        for _ in range(args.large_repeats):
            for name, run in runs.items():
                t0 = time.perf_counter()
                run()
                best[name] = min(best[name], time.perf_counter() - t0)
        ms = {name: 1e3 * t / shots for name, t in best.items()}
        ratio = {name: ms[name] / ms["theirs"] for name in ("blossom", "sparse")}
        targets = {"blossom": LARGE_BLOSSOM_TARGET, "sparse": LARGE_SPARSE_TARGET}
        for name, r in ratio.items():
            if r > targets[name]:
                missed.append(f"{name} {family} d={d} p={p} {r:.1f}x")
        weight = {name: out[name].sum(axis=1, dtype=np.int64) for name in out}
        equal = {name: int((weight[name] == weight["theirs"]).sum()) for name in ("blossom", "sparse")}
        ok = all(bc.reproduces(code, syn, out[name]) for name in out)
        fails = {name: logical_failures(code, errors, out[name]) for name in out}
        flag = lambda name: f"{ratio[name]:.1f}x" + (" **over**" if ratio[name] > targets[name] else "")  # noqa: E731
        rows.append([family, d, f"{p:.2f}", shots, f"{syn.sum(axis=1).mean():.0f}", f"{ms['theirs']:.3f}",
                     f"{ms['blossom']:.3f}", flag("blossom"), f"{ms['sparse']:.3f}", flag("sparse"),
                     f"{fallbacks / shots:.1%}", f"{equal['blossom']} / {equal['sparse']}",
                     " / ".join(f"{fails[name] / shots:.4f}" for name in ("theirs", "blossom", "sparse")),
                     "yes" if ok else "**NO**"])
        print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(
        ["code", "d", "p", "shots", "mean defects", "PyMatching ms/shot", "BlossomDecoder ms/shot", "ratio",
         "SparseBlossomDecoder ms/shot", "ratio", "sparse to inner", "weight equal to PyMatching's (blossom / sparse)",
         "LER PyMatching / blossom / sparse", "H·c = s all"], rows))
    print(f"\n(each time the best of {args.large_repeats} interleaved batch runs; load average at the end "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())})\n")
    if missed:
        print("Targets missed: " + "; ".join(missed) + "\n")
    else:
        print("Targets met on every case.\n")


WEIGHT_KINDS = ("uniform", "decimal", "whole", "loglik")
WEIGHT_CASES = ("toric:13:0.05,toric:25:0.05,toric:25:0.10,toric:41:0.10,planar:13:0.05,planar:25:0.10,"
                "planar:41:0.10,rotated:13:0.05,rotated:25:0.10,rotated:41:0.10")
CIRCUIT_CASES = "5:0.005,7:0.005,9:0.005,9:0.01,13:0.01"


def case_weights(kind, n, rng):
    """Per-qubit weights of one kind."""
    if kind == "uniform":
        return np.ones(n)
    if kind == "decimal":
        return np.round(rng.uniform(0.1, 10.0, n), 1).clip(0.1, 10.0)
    if kind == "whole":
        return rng.integers(1, 11, n).astype(float)
    q = rng.uniform(0.001, 0.05, n)
    return np.log((1 - q) / q)


def weight_excess(checks, n, weights, syn, shots_label, widest_shots):
    """Per shot: how much heavier our correction is than PyMatching's (0 within the rounding), at
    the default breadth and, for the first `widest_shots` shots above 40 defects, at the widest;
    and the defects."""
    import pymatching
    import scipy.sparse

    h = scipy.sparse.csc_matrix(tv.py_generate_parity_check_matrix(checks, n))
    theirs = np.asarray(pymatching.Matching.from_check_matrix(h, weights=weights).decode_batch(syn), dtype=np.uint8)
    defects = syn.sum(axis=1, dtype=np.int64)
    # Our rounding: half of 1/65536 per matched path (at most one per defect); PyMatching's:
    # a part in 2^20 of its heaviest weight per flipped qubit, generously.
    tolerance = (defects + 1) / 65536.0 + theirs.sum(axis=1) * weights.max() / 2.0**20
    w_theirs = theirs @ weights
    excess = {}
    for breadth in ("default", "widest"):
        rows = np.arange(len(syn)) if breadth == "default" else np.flatnonzero(defects > 40)[:widest_shots]
        saved = os.environ.get("TARVEX_BLOSSOM_K_MULT")
        if breadth == "widest":
            os.environ["TARVEX_BLOSSOM_K_MULT"] = "inf"  # read at construction
        try:
            blossom = tv.BlossomDecoder(checks, n, list(weights))
        finally:
            if saved is None:
                os.environ.pop("TARVEX_BLOSSOM_K_MULT", None)
            else:
                os.environ["TARVEX_BLOSSOM_K_MULT"] = saved
        ours = np.asarray(blossom.batch_decode(syn[rows]), dtype=np.uint8) if len(rows) else np.zeros((0, n), np.uint8)
        if not np.array_equal(syndromes_of_checks(h, ours), syn[rows] & 1):
            raise AssertionError(f"{shots_label}: a correction does not reproduce its syndrome")
        diff = ours @ weights - w_theirs[rows]
        excess[breadth] = (rows, np.where(np.abs(diff) <= tolerance[rows], 0.0, diff))
        if breadth == "default":
            # The decode's fallback is union-find without weights: an answer equal to its answer
            # is (all but surely) one whose matching did not explain the syndrome.
            plain = np.asarray(tv.UnionFindDecoder(checks, n).batch_decode(syn), dtype=np.uint8)
            fell_back = (ours == plain).all(axis=1)
    return defects, w_theirs, excess, fell_back


def syndromes_of_checks(h, corrections):
    return np.asarray((h @ corrections.T).T % 2, dtype=np.uint8)


def weight_row(label, kind, defects, w_theirs, excess, fell_back):
    """A table row: shots, mean defects, then the shots heavier than PyMatching's up to and above
    40 defects (and how many of them the fallback answered), lighter ones, the largest ratio, and
    above 40 defects the same at the widest breadth."""
    def share(mask, diff, sign):
        return f"{(sign * diff[mask] > 0).sum()} / {mask.sum()}" if mask.sum() else "-"

    rows, diff = excess["default"]
    low, high = defects <= 40, defects > 40
    heavier_fallbacks = int((fell_back & (diff > 0)).sum())
    ratio = np.where(w_theirs > 0, (w_theirs + diff) / np.maximum(w_theirs, 1e-300), 1.0)
    wide_rows, wide_diff = excess["widest"]
    wide = np.ones(len(wide_rows), dtype=bool)
    return [label, kind, len(defects), f"{defects.mean():.0f}", f"{defects.max()}",
            share(low, diff, 1), share(high, diff, 1), heavier_fallbacks, share(np.ones(len(diff), bool), diff, -1),
            f"{ratio.max():.3f}", share(wide, wide_diff, 1), share(wide, wide_diff, -1)]


def weights_section(args):
    """Section 5: BlossomDecoder's correction weights against PyMatching's."""
    import circuit_codes as cc

    print("## Correction weights against PyMatching (BlossomDecoder; shots heavier than PyMatching's beyond the "
          "rounding of the weights)\n")
    rows = []
    for item in args.weight_cases.split(","):
        family, d, p = item.split(":")
        code = bc.make_code(family, int(d))
        for kind in WEIGHT_KINDS:
            rng = np.random.default_rng(bc.case_seed(args.seed, f"{family}-{kind}", int(d), float(p)))
            weights = case_weights(kind, code.n_qubits, rng)
            errors = (rng.random((args.weight_shots, code.n_qubits)) < float(p)).astype(np.uint8)
            syn = bc.syndromes_of(code, errors)
            label = f"{family} d={d} p={float(p):.2f}"
            rows.append(weight_row(label, kind, *weight_excess(code.checks, code.n_qubits, weights, syn, label,
                                                                args.widest_shots)))
            print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    for item in args.circuit_cases.split(","):
        d, p = item.split(":")
        code = cc.make_code(int(d), float(p))
        syn, _ = cc.sample(code, args.weight_shots, bc.case_seed(args.seed, "circuit", int(d), float(p)) % (1 << 63))
        weights = np.array(code.weights)
        label = f"circuit d={d} r={d} p={float(p):g}"
        rows.append(weight_row(label, "loglik", *weight_excess(code.checks, code.n_qubits, weights, syn, label,
                                                               args.widest_shots)))
        print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(
        ["graph", "weights", "shots", "mean defects", "most defects", "heavier, <= 40 defects",
         "heavier, > 40 defects", "of these, fallback's", "lighter", "largest weight ratio", "heavier > 40, widest breadth",
         "lighter, widest breadth"], rows))
    print("\n(heavier / lighter: shots whose correction weighs more / less than PyMatching's by more than the "
          "rounding, of the shots in that group; fallback's: heavier shots answered by the decode's union-find "
          "fallback, whose candidate edges left its matching without a pair for some defect; widest breadth: every "
          "other defect a candidate partner of each, TARVEX_BLOSSOM_K_MULT=inf, on the first "
          f"{args.widest_shots} shots above 40 defects)\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--families", type=lambda s: s.split(","), default=list(bc.FAMILIES))
    ap.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], default=list(bc.SIZES))
    ap.add_argument("--rates", type=lambda s: [float(x) for x in s.split(",")], default=list(bc.RATES))
    ap.add_argument("--batch-shots", type=int, default=20_000)
    ap.add_argument("--single-pool", type=int, default=2000)
    ap.add_argument("--single-time", type=float, default=0.25, help="seconds per single-shot measurement")
    ap.add_argument("--min-batch-time", type=float, default=0.5, help="repeat a batch until this many seconds")
    ap.add_argument("--seed", type=int, default=20260611)
    ap.add_argument("--sections", type=lambda s: s.split(","), default=["uf", "matching"],
                    help="uf (sections 1 and 2), matching (section 3), matching-large (section 4), "
                    "matching-weights (section 5)")
    ap.add_argument("--matching-families", type=lambda s: s.split(","), default=["rep", "planar", "toric"])
    ap.add_argument("--matching-sizes", type=lambda s: [int(x) for x in s.split(",")], default=[5, 9, 13, 17])
    ap.add_argument("--matching-rates", type=lambda s: [float(x) for x in s.split(",")], default=[0.01, 0.03])
    ap.add_argument("--matching-shots", type=int, default=20_000)
    ap.add_argument("--matching-repeats", type=int, default=5, help="interleaved repeats of the three decoders")
    ap.add_argument("--large-cases", type=large_cases, default=large_cases(LARGE_CASES),
                    help="family:d:p:shots,... for section 4 (rep at d qubits is the chain)")
    ap.add_argument("--large-repeats", type=int, default=5, help="interleaved repeats in section 4")
    ap.add_argument("--weight-cases", default=WEIGHT_CASES, help="family:d:p,... for section 5")
    ap.add_argument("--circuit-cases", default=CIRCUIT_CASES, help="d:p,... (d rounds) for section 5")
    ap.add_argument("--weight-shots", type=int, default=500, help="shots per case in section 5")
    ap.add_argument("--widest-shots", type=int, default=100,
                    help="shots above 40 defects per case decoded again at the widest breadth in section 5")
    ap.add_argument(ALL_CORES_WORKER, action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.all_cores_worker:
        all_cores_worker(args)
        return
    if "uf" not in args.sections:
        import pymatching

        print(f"tarvex_decoder_v3 {tv.__version__} vs pymatching {pymatching.__version__} (numpy {np.__version__}, "
              f"Python {sys.version.split()[0]}, nproc {os.cpu_count()}; load average at start "
              f"{' '.join(f'{x:.2f}' for x in os.getloadavg())})\n")
        t0 = time.perf_counter()
        if "matching" in args.sections:
            matching_section(args)
        if "matching-large" in args.sections:
            matching_large_section(args)
        if "matching-weights" in args.sections:
            weights_section(args)
        print(f"total {time.perf_counter() - t0:.0f} s")
        return

    import pymatching
    import scipy
    import scipy.sparse

    t0 = time.perf_counter()
    print(f"tarvex_decoder_v3 {tv.__version__} vs pymatching {pymatching.__version__} (numpy {np.__version__}, "
          f"scipy {scipy.__version__}, Python {sys.version.split()[0]}, nproc {os.cpu_count()}; load average at start "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())})\n")
    print(f"## One thread each (TARVEX_NUM_THREADS=1; {args.batch_shots} shots per batch; target: ours >= "
          f"{TARGET:g}x theirs)\n")
    rows, missed, theirs_batch = [], [], {}
    for family, d, p in cases(args):
        code = bc.make_code(family, d)
        h = scipy.sparse.csc_matrix(tv.py_generate_parity_check_matrix(code.checks, code.n_qubits))
        matching = pymatching.Matching(h)
        uf = tv.UnionFindDecoder(code.checks, code.n_qubits)
        syn = case_syndromes(args, code, p)
        pool = list(syn[: args.single_pool])

        ours_single = bc.per_shot_rate(uf.decode, pool, args.single_time)
        theirs_single = bc.per_shot_rate(matching.decode, pool, args.single_time)
        t_ours, ours = bc.timed(lambda: uf.batch_decode(syn), min_time=args.min_batch_time, repeat=2)
        t_theirs, theirs = bc.timed(lambda: matching.decode_batch(syn), min_time=args.min_batch_time, repeat=2)
        ours_batch, theirs_rate = len(syn) / t_ours, len(syn) / t_theirs
        theirs_batch[(family, d, p)] = theirs_rate
        ok = bc.reproduces(code, syn, ours) and bc.reproduces(code, syn, np.asarray(theirs, dtype=np.uint8))
        w_theirs = float(np.asarray(theirs).sum())
        weight = float(ours.sum()) / w_theirs if w_theirs else 1.0

        r_single, r_batch = ours_single / theirs_single, ours_batch / theirs_rate
        for what, r in (("decode", r_single), ("batch", r_batch)):
            if r < TARGET:
                missed.append(f"{family} d={d} p={p} {what} {r:.2f}x")
        flag = lambda r: f"{r:.2f}x" + ("" if r >= TARGET else " **below**")  # noqa: E731
        rows.append([family, d, f"{p:.2f}", f"{syn.sum(axis=1).mean():.1f}", bc.rate(ours_single),
                     bc.rate(theirs_single), flag(r_single), bc.rate(ours_batch), bc.rate(theirs_rate),
                     flag(r_batch), f"{weight:.3f}", "yes" if ok else "**NO**"])
        print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(
        ["code", "d", "p", "mean defects", "ours decode", "PyMatching decode", "ratio", "ours batch_decode",
         "PyMatching decode_batch", "ratio", "weight ours/theirs", "H·c = s both"], rows))
    print("\n(throughputs in shots/s)\n")
    if missed:
        print(f"3x target missed on {len(missed)} of {2 * len(rows)} measurements: " + "; ".join(missed) + "\n")
    else:
        print("3x target met on every case.\n")

    # All cores, in a fresh interpreter: the pool size is fixed at the first batch of a process.
    env = {k: v for k, v in os.environ.items() if k != "TARVEX_NUM_THREADS"}
    cmd = [sys.executable, os.path.abspath(__file__), ALL_CORES_WORKER] + sys.argv[1:]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    rows = []
    for line in res.stdout.splitlines():
        point = json.loads(line)
        family, d, p = point["case"]
        ref = theirs_batch[(family, d, p)]
        rows.append([family, d, f"{p:.2f}", bc.rate(point["uf"]), bc.rate(point["fast"]), bc.rate(ref),
                     f"{point['uf'] / ref:.1f}x", "yes" if point["ok"] else "**NO**"])
    print(f"## Our batch paths on all cores ({os.cpu_count()} logical CPUs) vs PyMatching decode_batch (1 thread)\n")
    print(bc.markdown_table(["code", "d", "p", "UnionFindDecoder.batch_decode", "FastUnionFindDecoder.batch_decode",
                             "PyMatching decode_batch", "UF batch / PyMatching", "H·c = s"], rows))
    if "matching" in args.sections:
        print()
        matching_section(args)
    if "matching-large" in args.sections:
        print()
        matching_large_section(args)
    print(f"\ntotal {time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
