"""The cascade (HybridCascadeDecoder: union-find prefilter, blossom for what it declines) against
its second stage alone (BlossomDecoder) and PyMatching, on the same syndromes.

Run it from the benchmark's own environment (bench/run.sh sets up bench/.venv with pymatching);
PyMatching is used here only, as the reference to beat.

For toric (vertex checks of an L x L torus) and planar surface-code matching graphs at d = 7 to
25 and p = 1 %, 3 %, 5 %: shots per second of HybridCascadeDecoder.batch_decode and
BlossomDecoder.batch_decode on one thread (TARVEX_NUM_THREADS=1) and of PyMatching's
decode_batch (one thread), the cascade again on all cores (a fresh interpreter with the default
pool), the share of shots escalated, and the logical error rates of the three and of
UnionFindDecoder alone on the same errors. A correction is a logical error when the error times
the correction crosses the code's cut an odd number of times (torus: either of its two cuts;
planar: the column of left-boundary qubits).

Goal, one thread, at p = 1 % and 3 % up to d = 17: the cascade at least 5x the blossom decoder
and at least PyMatching's throughput, with a logical error rate no worse than union-find's.

Our module is imported as installed, or from a build directory on PYTHONPATH.
"""

import os
import sys

ALL_CORES_WORKER = "--all-cores-worker"
if ALL_CORES_WORKER not in sys.argv:
    os.environ["TARVEX_NUM_THREADS"] = "1"  # read once, at the first batch

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402

import bench_codes as bc  # noqa: E402
import tarvex_decoder_v3 as tv  # noqa: E402

GOAL_VS_BLOSSOM = 5.0
GOAL_VS_PYMATCHING = 1.0


def cut_qubits(code):
    """Qubit sets whose parity over error ^ correction tells a logical error."""
    if code.family == "toric":
        L = code.d
        right_edges_of_last_column = [2 * (r * L + L - 1) for r in range(L)]
        down_edges_of_last_row = [2 * ((L - 1) * L + c) + 1 for c in range(L)]
        return [np.array(right_edges_of_last_column), np.array(down_edges_of_last_row)]
    d = code.d
    return [np.array([r * (2 * d - 1) for r in range(d)])]


def logical_rate(code, errors, corrections):
    residual = errors ^ corrections
    failed = np.zeros(len(errors), dtype=bool)
    for cut in cut_qubits(code):
        failed |= (np.bitwise_xor.reduce(residual[:, cut], axis=1) & 1).astype(bool)
    return float(failed.mean())


def shots_per_s(fn, shots, repeat):
    best, result = bc.timed(fn, repeat=repeat)
    return shots / best, result


def all_cores_worker(path):
    data = np.load(path)
    code = bc.make_code(str(data["family"]), int(data["d"]))
    cascade = tv.HybridCascadeDecoder(code.checks, code.n_qubits)
    syndromes = data["syndromes"]
    rate, _ = shots_per_s(lambda: cascade.batch_decode(syndromes), len(syndromes), 3)
    print(json.dumps({"cascade_all_cores": rate}))


def run_case(family, d, p, shots, seed, pymatching, scipy_sparse):
    code = bc.make_code(family, d)
    rng = np.random.default_rng(bc.case_seed(seed, family, d, p))
    errors = (rng.random((shots, code.n_qubits)) < p).astype(np.uint8)
    syndromes = bc.syndromes_of(code, errors)
    cascade = tv.HybridCascadeDecoder(code.checks, code.n_qubits)
    blossom = tv.BlossomDecoder(code.checks, code.n_qubits, None)
    uf = tv.UnionFindDecoder(code.checks, code.n_qubits)
    matching = pymatching.Matching(scipy_sparse.csc_matrix(tv.py_generate_parity_check_matrix(code.checks,
                                                                                             code.n_qubits)))
    first = cascade.batch_decode(syndromes)
    escalated = cascade.escalations / shots
    r_cascade, c_cascade = shots_per_s(lambda: cascade.batch_decode(syndromes), shots, 3)
    r_blossom, c_blossom = shots_per_s(lambda: blossom.batch_decode(syndromes), shots, 1)
    r_pm, c_pm = shots_per_s(lambda: matching.decode_batch(syndromes), shots, 3)
    c_uf = uf.batch_decode(syndromes)
    c_pm = np.asarray(c_pm, dtype=np.uint8)
    ok = all(bc.reproduces(code, syndromes, c) for c in (first, c_blossom, c_pm, c_uf)) and \
        np.array_equal(first, c_cascade)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "case.npz")
        np.savez(path, family=family, d=d, syndromes=syndromes)
        env = dict(os.environ)
        env.pop("TARVEX_NUM_THREADS", None)
        out = subprocess.run([sys.executable, os.path.abspath(__file__), ALL_CORES_WORKER, path], env=env,
                             capture_output=True, text=True, check=True)
        r_all = json.loads(out.stdout)["cascade_all_cores"]
    return {
        "family": family, "d": d, "p": p, "shots": shots, "escalated": escalated,
        "cascade": r_cascade, "blossom": r_blossom, "pymatching": r_pm, "cascade_all": r_all,
        "ler": {name: logical_rate(code, errors, c) for name, c in
                (("cascade", c_cascade), ("blossom", c_blossom), ("pymatching", c_pm), ("uf", c_uf))},
        "ok": ok,
    }


def main():
    if ALL_CORES_WORKER in sys.argv:
        all_cores_worker(sys.argv[sys.argv.index(ALL_CORES_WORKER) + 1])
        return
    import pymatching
    import scipy.sparse

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--families", default="toric,planar")
    ap.add_argument("--sizes", default="7,11,17,25")
    ap.add_argument("--rates", default="0.01,0.03,0.05")
    ap.add_argument("--shots", type=int, default=20000)
    ap.add_argument("--seed", type=int, default=20260611)
    args = ap.parse_args()
    rows, short, wrong = [], 0, 0
    for family in args.families.split(","):
        for d in (int(x) for x in args.sizes.split(",")):
            for p in (float(x) for x in args.rates.split(",")):
                r = run_case(family, d, p, args.shots, args.seed, pymatching, scipy.sparse)
                ler = r["ler"]
                vs_blossom, vs_pm = r["cascade"] / r["blossom"], r["cascade"] / r["pymatching"]
                goal_case = p <= 0.03 and d <= 17
                marks = []
                if goal_case and vs_blossom < GOAL_VS_BLOSSOM:
                    marks.append("blossom")
                if goal_case and vs_pm < GOAL_VS_PYMATCHING:
                    marks.append("PyMatching")
                if goal_case and ler["cascade"] > ler["uf"]:
                    marks.append("LER")
                short += bool(marks)
                wrong += not r["ok"]
                rows.append([family, d, f"{p:.2f}", f"{100 * r['escalated']:.2f} %", bc.rate(r["cascade"]),
                             bc.rate(r["blossom"]), f"{vs_blossom:.1f}x", bc.rate(r["pymatching"]), f"{vs_pm:.2f}x",
                             bc.rate(r["cascade_all"]),
                             " / ".join(f"{ler[k]:.4f}" for k in ("cascade", "uf", "blossom", "pymatching")),
                             ("**SHORT: " + ", ".join(marks) + "**") if marks else ("goal met" if goal_case else "-"),
                             "yes" if r["ok"] else "**NO**"])
                print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(f"## HybridCascadeDecoder vs BlossomDecoder vs PyMatching ({args.shots} shots per case; "
          f"all cores = {os.cpu_count()} logical CPUs)\n")
    print(bc.markdown_table(
        ["code", "d", "p", "escalated", "cascade 1 thr", "blossom 1 thr", "vs blossom", "PyMatching", "vs PyMatching",
         "cascade all cores", "LER cascade / UF / blossom / PyMatching", "goal (p <= 3 %, d <= 17)", "H·c = s"], rows))
    print(f"\n{short} goal cases short, {wrong} cases with a wrong correction")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
