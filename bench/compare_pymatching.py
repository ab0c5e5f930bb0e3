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
6. Grouped defects (--sections matching-grouped): BlossomDecoder (and SparseBlossomDecoder on unit
   weights) against PyMatching with the same weights, on syndromes of 2-8 groups of an odd number
   of defects each, 20-600 defects, each group packed around a centre far from the others: tori,
   planar grids and hub graphs (a chain or a planar grid with one more check joined to every 3rd or
   2nd of its checks by a qubit of its own, so every qubit stays in at most two checks), unit and
   log-likelihood weights; and stim's circuit-level rotated memory experiments at d = 11-15,
   p = 0.3-1 % (ordinary shots). Per row: the shots whose correction is heavier than PyMatching's
   beyond the rounding and the largest excess, the heavier shots whose correction is the union-find
   fallback's, ms per decode of both sides. Target: no heavier shot and no union-find answer.
7. Codes of many separate parts (--sections matching-parts): 10 to 5,000 chains of 2-10 checks
   with a boundary qubit at both ends, and 10 to 5,000 copies of a small planar code, 100 to 5,000
   defects drawn at random: ms per decode of BlossomDecoder.decode and pymatching's decode, and the
   peak memory of the first decode, each side in a process of its own (the peak reset just before
   the decode, with the code and decoder built). Targets: within 20x PyMatching's time, memory
   linear in the defects, under 200 MB at 5,000 defects.
8. SparseBlossomDecoder.decode_with_weights (--sections matching-call-weights) on planar and
   rotated grids (boundaries on two sides) with weights drawn per shot and qubit: the answers
   heavier than the least correction in the call's own step costs (PyMatching with those costs as
   weights), split by who answered (the inner blossom decoder or the sparse decode's own matching).
9. Scaled weights (--sections matching-scaled): BlossomDecoder with log-likelihood weights of rates
   0.1-5 % multiplied by a constant (x1e-310 ... x1e300, as users with integer, scaled or
   normalised costs pass them; x1e-310 makes every weight subnormal) on planar grids, rings and
   tori, up to and above 40 defects, through the constructor and through batch_decode_weighted,
   against PyMatching's correction at the unscaled weights (its weights are normalised, so its
   answer does not depend on the constant), times the constant.
   Per row: shots heavier beyond the rounding (ours: half a step per flipped qubit, the step the
   README's rule gives for the graph and the constant; PyMatching's as in section 5), internal
   errors, refusals. Targets: none heavier, no internal error (every finite weight is taken, so
   no refusal either).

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


def case_list(*fields):
    """A parser of case lists "a:b:...,a:b:...", each field converted by its function."""
    def parse(text):
        return [tuple(f(x) for f, x in zip(fields, item.split(":"), strict=True)) for item in text.split(",")]
    return parse


large_cases = case_list(str, int, float, int)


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
          f"{load_average()})\n")
    print_targets(missed)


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


def check_matrix(checks, n):
    """H as a sparse (checks x qubits) matrix of int32 entries, without a dense copy."""
    import scipy.sparse

    rows = np.repeat(np.arange(len(checks)), [len(c) for c in checks])
    cols = np.fromiter((q for c in checks for q in c), dtype=np.int64, count=len(rows))
    return scipy.sparse.csc_matrix((np.ones(len(rows), dtype=np.int32), (rows, cols)), shape=(len(checks), n))


def reproduce_all(h, syndromes, corrections):
    """True when H c = s (mod 2) for every row."""
    return bool(np.array_equal(((h @ corrections.T.astype(np.int32)).T & 1).astype(np.uint8), syndromes & 1))


def rounding(flipped_ours, flipped_theirs, weights, step=1 / 65536.0):
    """How far two least corrections may differ in weight by rounding alone: ours rounds every
    qubit's weight to the nearest step, 1/65536 but on very heavy or light weights or very large
    graphs (up to half of it per qubit flipped by either correction, taken whole here), PyMatching
    its edge weights to a part in 2^20 of the heaviest (generously)."""
    return (flipped_ours + flipped_theirs) * step + flipped_theirs * float(np.max(weights)) / 2.0**20


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def print_targets(missed, met="Targets met on every case.", missed_what="Targets missed"):
    print(f"{missed_what}: " + "; ".join(missed) + "\n" if missed else met + "\n")


def timed_runs(runs, repeats):
    """Each run's result and its best wall time over 1 + `repeats` interleaved rounds of all of them."""
    best = dict.fromkeys(runs, float("inf"))
    out = {}
    for _ in range(1 + repeats):
        for name, run in runs.items():
            t0 = time.perf_counter()
            out[name] = run()
            best[name] = min(best[name], time.perf_counter() - t0)
    return out, best


# Section 6: grouped defects. Family hubchain is a chain of `size` checks [q, q + 1] (a boundary at
# both ends), hubgrid the planar code's grid of d x (d - 1) checks; each gets a hub check joined to
# every HUB_STRIDE-th of its checks by a qubit of its own, so every qubit stays in at most two checks.
GROUPED_CASES = ("toric:30:2:20-40,toric:50:2-4:60-120,toric:50:4-8:200-300,toric:80:2-8:400-600,"
                 "planar:30:2-8:20-40,planar:30:2-8:100-200,planar:50:2-8:400-600,"
                 "hubchain:1500:2-8:20-40,hubchain:1500:2-8:200-600,hubgrid:30:2-8:20-40,hubgrid:30:2-8:100-300")
GROUPED_CIRCUIT_CASES = "11:0.003,11:0.01,13:0.005,15:0.003,15:0.01"
HUB_STRIDE = {"hubchain": 3, "hubgrid": 2}


def span(text):
    lo, _, hi = text.partition("-")
    return int(lo), int(hi or lo)


grouped_cases = case_list(str, int, span, span)


def grouped_graph(family, size):
    """(checks, n_qubits, the hub's check or None) of one graph of the section."""
    if family in ("toric", "planar"):
        code = bc.make_code(family, size)
        return code.checks, code.n_qubits, None
    if family == "hubchain":
        checks, n = [[q, q + 1] for q in range(size)], size + 1
    elif family == "hubgrid":
        checks, n = bc.planar_checks(size)
    else:
        raise ValueError(f"unknown grouped family {family!r} (toric, planar, hubchain, hubgrid)")
    hub = []
    for c in range(0, len(checks), HUB_STRIDE[family]):
        checks[c] = checks[c] + [n + len(hub)]
        hub.append(n + len(hub))
    return checks + [hub], n + len(hub), len(checks)


def grouped_syndrome(rng, graph, n_checks, groups, defects, even):
    """One syndrome of g groups of an odd number of defects each, g drawn from `groups` (even on
    a graph without a boundary) and their total from `defects`. A group of m is m random checks
    among the m / density (0.35-0.8) free checks nearest (breadth first over `graph`, the checks
    but the hub) to a centre drawn at least half as far from the groups before it as the
    farthest free check."""
    import scipy.sparse.csgraph as csgraph

    g = int(rng.integers(groups[0], groups[1] + 1))
    if even and g % 2:
        g = g + 1 if g < groups[1] else g - 1
    total = int(rng.integers(max(defects[0], g), defects[1] + 1))
    if (total - g) % 2:
        total = total + 1 if total < defects[1] else total - 1
    sizes = 1 + 2 * rng.multinomial((total - g) // 2, np.full(g, 1.0 / g))
    free = np.ones(graph.shape[0], dtype=bool)
    syn = np.zeros(n_checks, dtype=np.uint8)
    for m in sizes:
        if free.all():
            centre = rng.integers(graph.shape[0])
        else:
            dist = csgraph.dijkstra(graph, indices=np.flatnonzero(~free), min_only=True, unweighted=True)
            dist[~free] = -1
            centre = rng.choice(np.flatnonzero(dist >= dist.max() / 2))
        order = csgraph.breadth_first_order(graph, centre, directed=False, return_predecessors=False)
        ball = order[free[order]][: int(np.ceil(m / rng.uniform(0.35, 0.8)))]
        if len(ball) < m:
            raise ValueError(f"a group of {m} defects does not fit in the graph")
        chosen = rng.choice(ball, size=m, replace=False)
        syn[chosen] = 1
        free[ball] = False
    return syn


def against_pymatching(checks, n, h, weights, syn, repeats, with_sparse):
    """BlossomDecoder (and SparseBlossomDecoder on unit weights) against PyMatching with the same
    weights, one batch each: per decoder its ms per decode (best of interleaved runs), its shots
    heavier and lighter than PyMatching's beyond the rounding, the largest excess and whether every
    correction reproduces its syndrome; the blossom decoder's heavier shots that are the
    union-find fallback's answer; the sparse decoder's share handed to its inner decoder."""
    import pymatching

    matching = pymatching.Matching.from_check_matrix(h, weights=weights)
    unit = bool((weights == 1).all())
    blossom = tv.BlossomDecoder(checks, n, None if unit else [float(w) for w in weights])
    runs = {"theirs": lambda: matching.decode_batch(syn), "blossom": lambda: blossom.batch_decode(syn)}
    if with_sparse:
        sparse = tv.SparseBlossomDecoder(checks, n, None)
        runs["sparse"] = lambda: sparse.batch_decode(syn)
    out, best = timed_runs(runs, repeats)
    out = {name: np.asarray(o, dtype=np.uint8) for name, o in out.items()}
    fallbacks = sparse.fallback_count / (1 + repeats) if with_sparse else 0
    flipped = {name: out[name].sum(axis=1, dtype=np.int64) for name in out}
    weight = {name: out[name] @ weights for name in out}
    result = {"ms": {name: 1e3 * t / len(syn) for name, t in best.items()}, "to_inner": fallbacks / len(syn)}
    # The fallback is union-find without weights: an answer equal to its answer and heavier than
    # the least is one the decode's matching did not give.
    plain = np.asarray(tv.UnionFindDecoder(checks, n).batch_decode(syn), dtype=np.uint8)
    for name in out:
        if name == "theirs":
            continue
        excess = weight[name] - weight["theirs"]
        tol = rounding(flipped[name], flipped["theirs"], weights)
        heavier, lighter = excess > tol, excess < -tol
        worst = int(np.argmax(np.where(heavier, excess, -np.inf))) if heavier.any() else None
        result[name] = {
            "heavier": int(heavier.sum()), "lighter": int(lighter.sum()),
            "excess": None if worst is None else (float(excess[worst]), float(weight[name][worst] /
                                                                               weight["theirs"][worst])),
            "uf": int((heavier & (out[name] == plain).all(axis=1)).sum()),
            "ok": reproduce_all(h, syn, out[name])}
    result["ok_theirs"] = reproduce_all(h, syn, out["theirs"])
    return result


def excess_text(excess):
    return "-" if excess is None else f"+{excess[0]:.4g} ({excess[1]:.3f}x)"


def grouped_row(label, kind, groups, syn, r):
    defects = syn.sum(axis=1, dtype=np.int64)
    b = r["blossom"]
    sparse = r.get("sparse")
    ok = r["ok_theirs"] and b["ok"] and (sparse is None or sparse["ok"])
    return [label, kind, len(syn), groups, f"{defects.mean():.0f} ({defects.min()}-{defects.max()})",
            f"{r['ms']['theirs']:.3f}", f"{r['ms']['blossom']:.3f}", f"{r['ms']['blossom'] / r['ms']['theirs']:.1f}x",
            f"**{b['heavier']}**" if b["heavier"] else "0", excess_text(b["excess"]),
            f"**{b['uf']}**" if b["uf"] else "0", b["lighter"],
            "-" if sparse is None else f"{r['ms']['sparse']:.3f}",
            "-" if sparse is None else (f"**{sparse['heavier']}**" if sparse["heavier"] else "0"),
            "-" if sparse is None else f"{r['to_inner']:.0%}", "yes" if ok else "**NO**"]


def grouped_section(args):
    """Section 6: odd groups of defects (and circuit-level graphs) against PyMatching's weights."""
    import circuit_codes as cc
    import scipy.sparse

    print(f"## Grouped defects against PyMatching (one thread each; {args.grouped_shots} shots a case; "
          "target: no shot heavier than PyMatching's beyond the rounding, no union-find answer)\n")
    rows, missed = [], []

    def record(label, kind, groups, syn, r):
        rows.append(grouped_row(label, kind, groups, syn, r))
        if r["blossom"]["heavier"] or r["blossom"]["uf"]:
            missed.append(f"{label} {kind}: {r['blossom']['heavier']} heavier, {r['blossom']['uf']} union-find")
        print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)

    for family, size, groups, defects in args.grouped_cases:
        checks, n, hub = grouped_graph(family, size)
        h = check_matrix(checks, n)
        core = h if hub is None else h[[c for c in range(len(checks)) if c != hub]]
        graph = scipy.sparse.csr_matrix(core @ core.T)
        graph.setdiag(0)
        graph.eliminate_zeros()
        tag = f"grouped-{family}-{groups}-{defects}"
        rng = np.random.default_rng(bc.case_seed(args.seed, tag, size, 0.0))
        syn = np.array([grouped_syndrome(rng, graph, len(checks), groups, defects, family == "toric")
                        for _ in range(args.grouped_shots)])
        label = f"{family} {size}"
        for kind in args.grouped_weights:
            weights = np.ones(n) if kind == "unit" else case_weights(kind, n, np.random.default_rng(
                bc.case_seed(args.seed, f"{tag}-{kind}", size, 0.0)))
            r = against_pymatching(checks, n, h, weights, syn, args.grouped_repeats, kind == "unit")
            record(label, kind, f"{groups[0]}-{groups[1]}", syn, r)
    for item in args.grouped_circuit_cases.split(","):
        d, p = item.split(":")
        code = cc.make_code(int(d), float(p))
        syn, _ = cc.sample(code, args.grouped_shots, bc.case_seed(args.seed, "grouped-circuit", int(d), float(p)))
        weights = np.array(code.weights)
        h = check_matrix(code.checks, code.n_qubits)
        r = against_pymatching(code.checks, code.n_qubits, h, weights, syn, args.grouped_repeats, False)
        record(f"circuit d={d} r={d} p={float(p):g}", "loglik", "-", syn, r)
    print(bc.markdown_table(
        ["graph", "weights", "shots", "groups", "defects: mean (range)", "PyMatching ms/decode", "BlossomDecoder ms",
         "ratio", "heavier", "largest excess", "union-find answers", "lighter", "SparseBlossomDecoder ms",
         "sparse heavier", "sparse to inner", "H·c = s all"], rows))
    print("\n(heavier / lighter: shots whose correction weighs more / less than PyMatching's beyond the rounding, "
          "(flipped qubits of both) / 65536 plus PyMatching's own; largest excess: the heaviest shot's excess and "
          "its weight over PyMatching's; union-find answers: heavier shots whose correction is the union-find "
          "fallback's; times per decode from batch decodes, each the best of "
          f"{1 + args.grouped_repeats} interleaved runs; the sparse decoder on unit weights only, its own answers "
          f"pairing defects with each other and never with the boundary; load average at the end {load_average()})\n")
    print_targets(missed, "BlossomDecoder's targets met on every row.", "BlossomDecoder's targets missed")


# Section 7: codes of many separate parts. chain:P:m: P chains of m checks, check k of chain j being
# [(m + 1) j + k, (m + 1) j + k + 1] (a boundary qubit at both ends); patch:P:d: P copies of the
# planar code d side by side, each with qubit ids of its own.
PARTS_CASES = ("chain:10:10:100,chain:100:10:500,chain:1000:10:100,chain:1000:10:500,chain:1000:10:1000,"
               "chain:1000:10:2000,chain:1000:10:5000,chain:5000:2:100,chain:5000:2:1000,chain:5000:2:5000,"
               "patch:10:5:100,patch:250:5:1000,patch:1000:5:2000,patch:1000:5:5000,patch:5000:3:5000")
PARTS_WORKER = "--parts-worker"
PARTS_TIME_TARGET = 20.0
PARTS_MEMORY_TARGET_MB = 200.0


def parts_code(kind, parts, size):
    if kind == "chain":
        return [[(size + 1) * j + k, (size + 1) * j + k + 1] for j in range(parts) for k in range(size)], \
            (size + 1) * parts
    if kind == "patch":
        one, nq = bc.planar_checks(size)
        return [[nq * j + q for q in c] for j in range(parts) for c in one], nq * parts
    raise ValueError(f"unknown parts kind {kind!r} (chain, patch)")


def memory_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def parts_worker(spec):
    """One case in a process of its own: build the code and the decoder (ours or PyMatching's),
    then decode its shots one by one; prints the peak memory of the first decode above what the
    process held before it, the times, and each correction's weight."""
    import ctypes
    import gc

    kind, parts, size, defects, decoder, shots, seed = spec.split(":")
    parts, size, defects, shots, seed = int(parts), int(size), int(defects), int(shots), int(seed)
    checks, n = parts_code(kind, parts, size)
    rng = np.random.default_rng(seed)
    syn = np.zeros((shots, len(checks)), dtype=np.uint8)
    for row in syn:
        row[rng.choice(len(checks), size=defects, replace=False)] = 1
    if decoder == "theirs":
        import pymatching

        decode = pymatching.Matching.from_check_matrix(check_matrix(checks, n)).decode
    else:
        decode = tv.BlossomDecoder(checks, n, None).decode
    gc.collect()
    try:  # memory freed while building goes back to the system, so that the decode cannot reuse it unseen
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:  # start the peak anew at the present resident size (Linux 4.0 and later)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = memory_kb("VmRSS")
    except OSError:
        base = memory_kb("VmHWM")
    t0 = time.perf_counter()
    out = [np.asarray(decode(syn[0]), dtype=np.uint8)]
    first = time.perf_counter() - t0
    peak = max(0, memory_kb("VmHWM") - base)
    t0 = time.perf_counter()
    out += [np.asarray(decode(row), dtype=np.uint8) for row in syn[1:]]
    rest = time.perf_counter() - t0
    out = np.array(out)
    print(json.dumps({"first": first, "ms": 1e3 * (rest / (shots - 1) if shots > 1 else first),
                      "peak_kb": peak, "weights": out.sum(axis=1).tolist(),
                      "ok": reproduce_all(check_matrix(checks, n), syn, out)}), flush=True)


def parts_section(args):
    """Section 7: time and peak memory of one decode on codes of many separate parts."""
    print(f"## Codes of many separate parts (one thread each; {args.parts_shots} shots a case, each side in a "
          f"process of its own; targets: BlossomDecoder within {PARTS_TIME_TARGET:g}x PyMatching's time, its "
          f"memory linear in the defects, under {PARTS_MEMORY_TARGET_MB:g} MB at 5,000 defects)\n")
    env = dict(os.environ, TARVEX_NUM_THREADS="1")
    rows, missed = [], []
    for item in args.parts_cases.split(","):
        kind, parts, size, defects = item.split(":")
        seed = bc.case_seed(args.seed, f"parts-{kind}-{parts}", int(size), float(defects))
        point = {}
        for decoder in ("theirs", "blossom"):
            spec = f"{kind}:{parts}:{size}:{defects}:{decoder}:{args.parts_shots}:{seed}"
            try:
                res = subprocess.run([sys.executable, os.path.abspath(__file__), PARTS_WORKER, spec], env=env,
                                     capture_output=True, text=True, timeout=args.parts_timeout)
            except subprocess.TimeoutExpired:
                point[decoder] = None
                continue
            if res.returncode != 0:
                raise RuntimeError(f"{spec}: worker failed ({res.returncode}):\n{res.stderr}")
            point[decoder] = json.loads(res.stdout.splitlines()[-1])
        theirs, ours = point["theirs"], point["blossom"]
        if ours is None:
            missed.append(f"{item}: over {args.parts_timeout:g} s")
            rows.append([kind, parts, size, defects, f"{theirs['ms']:.3f}", f"> {args.parts_timeout:g} s", "-", "-",
                         "-", f"{theirs['peak_kb'] / 1024:.1f}", "-", "-", "-"])
            continue
        ratio = ours["ms"] / theirs["ms"]
        mb = ours["peak_kb"] / 1024
        if ratio > PARTS_TIME_TARGET:
            missed.append(f"{item}: {ratio:.1f}x PyMatching's time")
        if int(defects) >= 5000 and mb > PARTS_MEMORY_TARGET_MB:
            missed.append(f"{item}: {mb:.0f} MB")
        w_ours, w_theirs = np.array(ours["weights"]), np.array(theirs["weights"])
        rows.append([kind, parts, size, defects, f"{theirs['ms']:.3f}", f"{ours['ms']:.3f}",
                     f"{ratio:.2f}x" + (" **over**" if ratio > PARTS_TIME_TARGET else ""),
                     f"{1e3 * theirs['first']:.2f} / {1e3 * ours['first']:.2f}", f"{mb:.1f}",
                     f"{theirs['peak_kb'] / 1024:.1f}", f"{ours['peak_kb'] / int(defects):.2f}",
                     f"{int((w_ours > w_theirs).sum())} / {len(w_ours)}",
                     "yes" if ours["ok"] and theirs["ok"] else "**NO**"])
        print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(
        ["parts", "count", "checks (chain) or d (patch)", "defects", "PyMatching ms/decode", "BlossomDecoder ms/decode",
         "ratio", "first decode ms (PyMatching / ours)", "ours peak MB", "PyMatching peak MB", "ours kB per defect",
         "heavier than PyMatching", "H·c = s all"], rows))
    print("\n(ms/decode: the mean of the decodes after the first; peak: the most resident memory during the first "
          f"decode above what the process held with the code built and not yet decoded; load average at the end "
          f"{load_average()})\n")
    print_targets(missed)


# Section 8: SparseBlossomDecoder.decode_with_weights against the least correction in the call's
# own step costs.
CALL_WEIGHT_CASES = "planar:9:0.05,planar:15:0.05,planar:25:0.05,planar:25:0.10,rotated:15:0.05,rotated:25:0.10"


def step_costs(weights, scale):
    """The step cost the sparse decode reads from each qubit's weight (weight_scale / weight,
    truncated, within 1..100000; a weight of 0 costs 100000)."""
    with np.errstate(divide="ignore"):
        x = np.minimum(np.maximum(scale / weights, 0.0), 4294967295.0)
    t = np.trunc(x)
    return np.where(weights == 0, 100000.0, np.where(t == 0, 1.0, np.minimum(t, 100000.0)))


def case_of(item, seed, tag):
    """A case family:d:p of the weighted sections: its family, d and p, the code, its qubit count,
    H as a sparse matrix and the case's own generator."""
    family, d, p = item.split(":")
    code = bc.make_code(family, int(d))
    rng = np.random.default_rng(bc.case_seed(seed, f"{tag}-{family}", int(d), float(p)))
    return family, d, p, code, code.n_qubits, check_matrix(code.checks, code.n_qubits), rng


def call_weights_section(args):
    """Section 8: decode_with_weights on weighted grids with a boundary."""
    import pymatching

    print(f"## SparseBlossomDecoder.decode_with_weights against the least correction in the call's costs "
          f"({args.call_weight_shots} shots a case, weights drawn per shot and qubit from 0.1-10; target: no "
          "answer heavier than the least)\n")
    rows, missed = [], []
    for item in args.call_weight_cases.split(","):
        family, d, p, code, n, h, rng = case_of(item, args.seed, "call-weights")
        sparse = tv.SparseBlossomDecoder(code.checks, n, None)
        scale = sparse.weight_scale
        shots = inner = 0
        heavier = {True: 0, False: 0}
        lighter, worst, ok = 0, 1.0, True
        for _ in range(args.call_weight_shots):
            weights = np.round(rng.uniform(0.1, 10.0, n), 3)
            errors = (rng.random((1, n)) < float(p)).astype(np.uint8)
            syn = bc.syndromes_of(code, errors)[0]
            if not syn.any():
                continue
            before = sparse.fallback_count
            ours = np.asarray(sparse.decode_with_weights(syn, list(zip(range(n), weights.tolist()))), dtype=np.uint8)
            handed = sparse.fallback_count > before
            costs = step_costs(weights, scale)
            theirs = np.asarray(pymatching.Matching.from_check_matrix(h, weights=costs).decode(syn), dtype=np.uint8)
            ok = ok and reproduce_all(h, syn[None], ours[None])
            excess = float(ours @ costs - theirs @ costs)
            tol = rounding(int(ours.sum()), int(theirs.sum()), costs)
            shots += 1
            inner += handed
            if excess > tol:
                heavier[handed] += 1
                worst = max(worst, float(ours @ costs) / float(theirs @ costs))
            lighter += excess < -tol
        if heavier[True] or heavier[False]:
            missed.append(f"{item}: {heavier[True]} inner and {heavier[False]} sparse answers heavier")
        rows.append([family, d, p, shots, f"{inner} ({inner / shots:.0%})", f"**{heavier[True]}**" if heavier[True]
                     else "0", f"**{heavier[False]}**" if heavier[False] else "0", lighter, f"{worst:.3f}",
                     "yes" if ok else "**NO**"])
        print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(
        ["code", "d", "p", "shots with defects", "handed to the inner decoder", "heavier: inner's answers",
         "heavier: the sparse decode's own", "lighter", "largest weight ratio", "H·c = s all"], rows))
    print("\n(weights in the call's costs, cost = trunc(weight_scale / weight) within 1..100000, weight_scale "
          "1000; the least: PyMatching's correction with those costs as its weights; heavier / lighter beyond the "
          "rounding)\n")
    print_targets(missed, "Target met on every case.")


# Section 9: scaled weights. Each case family:d:p (p the error rate of the shots); every case is
# decoded at every scale.
SCALED_CASES = ("planar:5:0.06,planar:13:0.04,planar:27:0.012,planar:27:0.03,ring:20:0.05,ring:20:0.3,toric:13:0.04,"
                "toric:21:0.12")
SCALES = "1e-310,1e-300,1e-7,1e-5,1e-3,1,1e3,1e6,1e9,1e10,1e11,1e12,1e13,1e20,1e300"


def matching_step(checks, weights):
    """The step of BlossomDecoder's weights by the README's rule: 2^k / 65536, k the least whole
    number from min(0, floor(log2 w)) up with 2 (N - 1) (N + 2) W <= 2^51, N the checks and the
    boundary node, w the heaviest weight an edge carries (a qubit in two checks, or the lightest
    of a check's qubits in it alone) and W that weight divided by 2^k in whole steps of 1/65536,
    halves rounded up."""
    import math

    count = np.zeros(len(weights), dtype=np.int64)
    for c in checks:
        for q in c:
            count[q] += 1
    largest = float(weights[count >= 2].max()) if (count >= 2).any() else 0.0
    for c in checks:
        alone = [weights[q] for q in c if count[q] == 1]
        if alone:
            largest = max(largest, min(alone))
    n = len(checks) + 1
    k = min(0, math.frexp(largest)[1] - 1) if largest > 0 else 0
    while 2 * (n - 1) * (n + 2) * math.floor(math.ldexp(largest, 16 - k) + 0.5) > 2**51:
        k += 1
    return math.ldexp(1.0, k - 16), k


def scaled_section(args):
    """Section 9: BlossomDecoder at scaled weights against PyMatching's least correction."""
    import pymatching

    print(f"## Scaled weights: BlossomDecoder against the least correction ({args.scaled_shots} shots a case, "
          "log-likelihood weights of rates 0.1-5 % times a constant; target: none heavier, no internal error)\n")
    rows, missed = [], []
    scales = [float(x) for x in args.scales.split(",")]
    for item in args.scaled_cases.split(","):
        family, d, p, code, n, h, rng = case_of(item, args.seed, "scaled")
        weights = case_weights("loglik", n, rng)
        errors = (rng.random((args.scaled_shots, n)) < float(p)).astype(np.uint8)
        syn = bc.syndromes_of(code, errors)
        syn = syn[syn.any(axis=1)]
        defects = syn.sum(axis=1)
        theirs = np.asarray(pymatching.Matching.from_check_matrix(h, weights=weights).decode_batch(syn), np.uint8)
        for scale in scales:
            scaled = weights * scale
            step, k = matching_step(code.checks, scaled)
            heavier = {False: 0, True: 0}
            errors_seen, refused, worst, ok = 0, 0, 1.0, True
            ours = np.zeros_like(theirs)
            try:
                decoder = tv.BlossomDecoder(code.checks, n, scaled.tolist())
            except ValueError as e:
                refused, decoder = len(syn), None
                refusal = str(e)
            for i in range(len(syn) if decoder else 0):
                try:
                    ours[i] = decoder.decode(syn[i])
                except SystemError:
                    errors_seen += 1
                    continue
                w_ours, w_theirs = float(ours[i] @ scaled), float(theirs[i] @ weights) * scale
                tol = rounding(int(ours[i].sum()), int(theirs[i].sum()), scaled, step)
                if w_ours - w_theirs > tol:
                    heavier[bool(defects[i] > 40)] += 1
                    worst = max(worst, w_ours / w_theirs)
            ok = ok and reproduce_all(h, syn, ours)
            try:
                rows_of_weights = np.tile(scaled, (len(syn), 1))
                batch = tv.BlossomDecoder(code.checks, n, None).batch_decode_weighted(syn, rows_of_weights)
                same = "yes" if np.array_equal(batch, ours) else "**no**"
            except SystemError:
                same = "**internal error**"
            except ValueError as e:
                same = f"refused: {e}"
            bad = heavier[False] + heavier[True] + errors_seen
            if bad or same != "yes":
                missed.append(f"{item} x{scale:g}: {heavier[False]} + {heavier[True]} heavier, {errors_seen} internal "
                              f"errors, weighted batch {same}")
            mark = lambda v: f"**{v}**" if v else "0"  # noqa: E731
            low, high = int((defects <= 40).sum()), int((defects > 40).sum())
            rows.append([family, d, f"{defects.min()}-{defects.max()}", f"{scale:g}", k,
                         f"{mark(heavier[False])} / {low}", f"{mark(heavier[True])} / {high}", mark(errors_seen),
                         refused if not refused else f"{refused}: {refusal}", f"{worst:.4f}", same,
                         "yes" if ok else "**NO**"])
            print(" ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(
        ["code", "d", "defects", "scale", "k (step 2^k/65536)", "heavier, <= 40 defects", "heavier, > 40 defects",
         "internal errors", "refused", "largest weight ratio", "batch_decode_weighted the same", "H·c = s all"], rows))
    print("\n(heavier: our correction weighs more than PyMatching's at the unscaled weights times the scale, by "
          "more than the rounding; k from the README's rule for the graph and the scaled weights)\n")
    print_targets(missed, "Targets met on every case and scale.")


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
                    "matching-weights (section 5), matching-grouped (section 6), matching-parts (section 7), "
                    "matching-call-weights (section 8), matching-scaled (section 9)")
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
    ap.add_argument("--grouped-cases", type=grouped_cases, default=grouped_cases(GROUPED_CASES),
                    help="family:size:groups:defects,... for section 6 (groups and defects a number or lo-hi)")
    ap.add_argument("--grouped-circuit-cases", default=GROUPED_CIRCUIT_CASES, help="d:p,... (d rounds) for section 6")
    ap.add_argument("--grouped-weights", type=lambda s: s.split(","), default=["unit", "loglik"],
                    help="weights of each graph of section 6: unit, loglik, decimal, whole")
    ap.add_argument("--grouped-shots", type=int, default=100, help="shots per case in section 6")
    ap.add_argument("--grouped-repeats", type=int, default=1,
                    help="interleaved timed batches after the first in section 6")
    ap.add_argument("--parts-cases", default=PARTS_CASES, help="chain|patch:parts:size:defects,... for section 7")
    ap.add_argument("--parts-shots", type=int, default=20, help="shots per case and side in section 7")
    ap.add_argument("--parts-timeout", type=float, default=600.0, help="seconds per case and side in section 7")
    ap.add_argument("--call-weight-cases", default=CALL_WEIGHT_CASES, help="family:d:p,... for section 8")
    ap.add_argument("--call-weight-shots", type=int, default=300, help="shots per case in section 8")
    ap.add_argument("--scaled-cases", default=SCALED_CASES, help="family:d:p,... for section 9")
    ap.add_argument("--scales", default=SCALES, help="the constants of section 9")
    ap.add_argument("--scaled-shots", type=int, default=40, help="shots per case in section 9")
    ap.add_argument(ALL_CORES_WORKER, action="store_true", help=argparse.SUPPRESS)
    ap.add_argument(PARTS_WORKER, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.all_cores_worker:
        all_cores_worker(args)
        return
    if args.parts_worker:
        parts_worker(args.parts_worker)
        return
    if "uf" not in args.sections:
        import pymatching

        print(f"tarvex_decoder_v3 {tv.__version__} vs pymatching {pymatching.__version__} (numpy {np.__version__}, "
              f"Python {sys.version.split()[0]}, nproc {os.cpu_count()}; load average at start "
              f"{load_average()})\n")
        t0 = time.perf_counter()
        sections = {"matching": matching_section, "matching-large": matching_large_section,
                    "matching-weights": weights_section, "matching-grouped": grouped_section,
                    "matching-parts": parts_section, "matching-call-weights": call_weights_section,
                    "matching-scaled": scaled_section}
        for name, section in sections.items():
            if name in args.sections:
                section(args)
        print(f"total {time.perf_counter() - t0:.0f} s")
        return

    import pymatching
    import scipy
    import scipy.sparse

    t0 = time.perf_counter()
    print(f"tarvex_decoder_v3 {tv.__version__} vs pymatching {pymatching.__version__} (numpy {np.__version__}, "
          f"scipy {scipy.__version__}, Python {sys.version.split()[0]}, nproc {os.cpu_count()}; load average at start "
          f"{load_average()})\n")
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
