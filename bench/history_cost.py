"""What a whole history's decode costs as the history grows, and the decode of it in segments.

Run it from the benchmark's own environment (bench/run.sh history sets up bench/.venv with
pymatching); PyMatching is used here only, as the reference, and is nothing the library needs.

Phenomenological noise as in compare_multiround.py (its codes and sampler): before every round
each data qubit flips with probability p_data (the errors accumulate) and every measured bit
flips with probability p_meas; p_data = 0.02 and p_meas = 0.005 unless given. Codes: the
repetition code d = 5 (4 checks), the toric code's vertex checks at d = 3 (9 checks) and d = 5
(25 checks), each one check type (one lattice).

Growth rows (`--sections growth`): a SpaceTimeDecoder spanning 50,000 rounds (`--span`) fed R
raw rounds and decoded once with `decode_history`. Each point runs in a process of its own:
the decoder is built and the rounds pushed, then the decode alone is timed; its peak is the
kernel's high-water mark of the process's resident memory (VmHWM, reset through
/proc/self/clear_refs just before the decode), shown as the process's peak and as the rise above
the process just before the decode; "held after" is the rise that stays once the decode has
returned. Each process runs under an address-space cap (`--cap-gb`, default 6): a decode that
needs more raises MemoryError, whose text the row shows, and one past `--timeout` seconds is
stopped. PyMatching on the same detection events, in a process of its own: its 3-D graph with a
time boundary after the last round (compare_multiround.space_time_matrix), the graph's build
with the Matching's and the decode timed apart, the peak over both above the process before
them.

Held rows (`--sections held`): the memory that stays once a decode has returned (the decoder's
and the work area of the thread that ran it), for a decode that finished and one that ran out,
each run on the calling thread and in a thread of its own that ends with it.

Segment rows (`--sections segments`): the history decoded in consecutive segments of S rounds,
as the README advises beyond the whole-history decode's reach: a SpaceTimeDecoder spanning S,
reset before each segment, takes the segment's raw rounds each XORed with the syndrome of the
correction so far, and adds its decode_history to the correction. First the largest histories
of the growth rows, time and peak in a process of their own; then, on many shorter histories
that the whole-history decode handles (at rates at which they fail a few times in a hundred, so
that a difference shows), the logical error rates of the segments, the whole
history and PyMatching, and the share of shots whose segmented correction differs from the
whole history's by a logical operator (each judged as compare_multiround.py judges: an ideal
next round reads the residual's syndrome and exact matching cleans it up).
"""

import os

# One thread for every side.
for _name in ("TARVEX_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import bench_codes as bc  # noqa: E402
import compare_multiround as cm  # noqa: E402
import tarvex_decoder_v3 as tv  # noqa: E402

CODES = {"rep": ("rep", 5), "torus9": ("toric", 3), "torus25": ("toric", 5)}
GROWTH = {
    "rep": (1000, 2000, 5000, 10000, 20000, 30000, 50000),
    "torus9": (1000, 2000, 5000, 10000, 20000, 50000),
    "torus25": (200, 500, 1000, 2000, 5000),
}
# (code, rounds, shots, p_data, p_meas, segment lengths) of the accuracy rows: rates at which a
# history of these rounds fails a few times in a hundred, so that a difference shows.
ACCURACY = (("rep", 2000, 2000, 0.01, 0.005, (50, 200, 500)), ("torus25", 1000, 1000, 0.005, 0.005, (25, 100, 250)))
# Segment lengths of the largest histories' time and memory.
LARGEST = {"rep": (200, 1000, 5000), "torus9": (200, 1000, 2000), "torus25": (100, 250, 1000)}


def status_mb(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024
    raise KeyError(key)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def history(code, rounds, args):
    """The case, and the raw rounds ((rounds, m) uint8) of one history; its seed depends on the
    code and the rounds only, so every process of a point decodes the same history."""
    case = cm.Case(*CODES[code])
    seed = bc.case_seed(args.seed, code, rounds, args.p_data)
    _, raw = cm.sample_rounds(case, args.p_data, args.p_meas, rounds, 1, False, seed)
    return case, raw[0]


def engine(case, span, args):
    return tv.SpaceTimeDecoder(case.checks, case.types, span, [args.p_data] * case.n_qubits,
                               [args.p_meas] * case.n_checks, case.n_qubits)


def decode_in_segments(case, raw, length, args):
    """The correction of the whole of `raw` from decodes of `length` rounds at a time."""
    decoder = engine(case, length, args)
    h = case.h
    correction = np.zeros(case.n_qubits, dtype=np.uint8)
    for start in range(0, len(raw), length):
        decoder.reset()
        so_far = (np.asarray(h @ correction).ravel() & 1).astype(np.uint8)
        for r in raw[start:start + length]:
            decoder.update(r ^ so_far)
        correction ^= decoder.decode_history()
    return correction


def in_a_thread(work):
    """work, run in a thread of its own that ends with it; its exception raised here."""
    def run():
        failed = []

        def body():
            try:
                work()
            except BaseException as e:  # raised on the calling thread
                failed.append(e)

        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        if failed:
            raise failed[0]
    return run


def child(point, args):
    """One point in this process: prints a JSON record of it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = int(args.cap_gb * (1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))
    case, raw = history(point["code"], point["rounds"], args)
    out = {"events": int(cm.events_of(raw[None]).sum())}
    if point["side"] == "ours":
        decoder = engine(case, args.span, args)
        for r in raw:
            decoder.update(r)
        work = decoder.decode_history
    elif point["side"] == "segments":
        work = lambda: decode_in_segments(case, raw, point["segment"], args)  # noqa: E731
    else:
        events = cm.events_of(raw[None])
    before = status_mb("VmRSS:")
    reset_peak()
    try:
        if point["side"] == "peer":
            t0 = time.perf_counter()
            peer = cm.Peer(case, args.p_data, args.p_meas, point["rounds"], True)
            out["build_s"] = time.perf_counter() - t0
            work = lambda: peer.decode_batch(events)  # noqa: E731
        t0 = time.perf_counter()
        if point.get("thread"):
            work = in_a_thread(work)
        work()
        out["decode_s"] = time.perf_counter() - t0
    except MemoryError as e:
        out["error"] = f"MemoryError: {e}"
        out["decode_s"] = time.perf_counter() - t0
    out["before_mb"] = before
    out["peak_mb"] = status_mb("VmHWM:")
    out["after_mb"] = status_mb("VmRSS:")
    print(json.dumps(out), flush=True)


def run_point(point, args):
    """A point in a process of its own; a record with "error" when it did not finish."""
    command = [sys.executable, os.path.abspath(__file__), "--child", json.dumps(point)] + args.passed
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout,
                              cwd=os.path.dirname(os.path.abspath(__file__)))
    except subprocess.TimeoutExpired:
        return {"error": f"stopped after {args.timeout:g} s"}
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"error": f"exit {done.returncode}: {done.stderr.strip()[-300:]}"}
    return json.loads(lines[-1])


def seconds(r, key="decode_s"):
    return "-" if r.get(key) is None else f"{r[key]:.3g}"


def mb(value):
    return f"{value:,.0f}"


def our_cells(r):
    if "events" not in r:
        return [r["error"], "-", "-", "-", "-"]
    rise = mb(r["peak_mb"] - r["before_mb"])
    cells = [seconds(r), mb(r["peak_mb"]), rise, mb(r["after_mb"] - r["before_mb"])]
    return cells + [r.get("error", "")]


def growth_main(args):
    print(f"## A whole history's decode as the history grows (SpaceTimeDecoder spanning {args.span:,} rounds, "
          f"p_data {args.p_data:g}, p_meas {args.p_meas:g}; one thread; memory in MB, the address space capped "
          f"at {args.cap_gb:g} GiB)\n", flush=True)
    header = ["code", "rounds", "events", "decode s", "peak MB", "peak above before MB", "held after MB",
              "MemoryError / stopped", "PyMatching build s", "PyMatching decode s", "PyMatching peak MB",
              "PyMatching peak above before MB"]
    rows = []
    for code in args.codes.split(","):
        for rounds in [int(x) for x in args.rounds.split(",")] if args.rounds else GROWTH[code]:
            ours = run_point({"side": "ours", "code": code, "rounds": rounds}, args)
            peer = run_point({"side": "peer", "code": code, "rounds": rounds}, args)
            events = ours.get("events", peer.get("events"))
            peer_cells = [seconds(peer, "build_s"), seconds(peer), "-", "-"]
            if "peak_mb" in peer:
                peer_cells[2:] = [mb(peer["peak_mb"]), mb(peer["peak_mb"] - peer["before_mb"])]
            rows.append([f"{code} ({CODES[code][0]} d={CODES[code][1]})", f"{rounds:,}",
                         "-" if events is None else f"{events:,}"] +
                        our_cells(ours) + peer_cells)
            print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(header, rows) + "\n", flush=True)


def segments_main(args):
    print("## The history decoded in segments (SpaceTimeDecoder spanning the segment, each segment's rounds XORed "
          "with the syndrome of the correction so far; one thread)\n", flush=True)
    rows = []
    for code in args.codes.split(","):
        rounds = max(GROWTH[code])
        for length in LARGEST[code]:
            r = run_point({"side": "segments", "code": code, "rounds": rounds, "segment": length}, args)
            if "events" not in r:
                rows.append([code, f"{rounds:,}", "-", length, r["error"], "-", "-"])
                continue
            rows.append([code, f"{rounds:,}", f"{r['events']:,}", f"{length:,}", seconds(r), mb(r["peak_mb"]),
                         mb(r["peak_mb"] - r["before_mb"])])
            print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(f"### The largest histories (p_data {args.p_data:g}, p_meas {args.p_meas:g})\n")
    print(bc.markdown_table(["code", "rounds", "events", "segment rounds", "decode s", "peak MB",
                             "peak above before MB"], rows) + "\n", flush=True)

    rows = []
    completion = {}
    for code, rounds, shots, p_data, p_meas, lengths in ACCURACY:
        case = cm.Case(*CODES[code])
        rates = argparse.Namespace(p_data=p_data, p_meas=p_meas)
        completion.setdefault(code, cm.completion_of(case))
        seed = bc.case_seed(args.seed, f"{code}:accuracy", rounds, p_data)
        errors, raw = cm.sample(case, p_data, p_meas, rounds, shots, False, seed)
        peer = cm.Peer(case, p_data, p_meas, rounds, True).decode_batch(cm.events_of(raw))
        decoder = engine(case, rounds, rates)
        whole = np.zeros_like(errors)
        t0 = time.perf_counter()
        for i in range(shots):
            decoder.reset()
            for r in raw[i]:
                decoder.update(r)
            whole[i] = decoder.decode_history()
        t_whole = (time.perf_counter() - t0) / shots

        def failures(corrections):
            return int(case.failures(errors ^ corrections, completion[code]).sum())

        events = cm.events_of(raw).sum() / shots
        base = [f"{code} ({case.label})", f"{p_data:g}", f"{p_meas:g}", f"{rounds:,}", shots, f"{events:.0f}"]
        rows.append(base + ["whole history", cm.rate_text(failures(whole), shots), "-", f"{1e3 * t_whole:.1f}"])
        for length in lengths:
            t0 = time.perf_counter()
            seg = np.array([decode_in_segments(case, raw[i], length, rates) for i in range(shots)])
            t_seg = (time.perf_counter() - t0) / shots
            differs = int(case.failures(whole ^ seg, completion[code]).sum())
            rows.append(base + [f"segments of {length}", cm.rate_text(failures(seg), shots),
                                cm.rate_text(differs, shots), f"{1e3 * t_seg:.1f}"])
            print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
        rows.append(base + ["PyMatching (whole history)", cm.rate_text(failures(peer), shots), "-", "-"])
    print("### Accuracy on histories the whole-history decode handles\n")
    print(bc.markdown_table(["code", "p_data", "p_meas", "rounds", "shots", "events per history", "decode",
                             "logical error %",
                             "differs from the whole history %", "ms per history"], rows) + "\n", flush=True)


def held_main(args):
    print("## Memory held once a decode has returned: the decode on the calling thread, or in a thread of its own "
          "that ends with it\n", flush=True)
    rows = []
    for code, rounds in (("torus9", 5000), ("torus9", 50000)):
        for thread in (False, True):
            r = run_point({"side": "ours", "code": code, "rounds": rounds, "thread": thread}, args)
            where = "a thread of its own" if thread else "the calling thread"
            rows.append([code, f"{rounds:,}", f"{r.get('events', 0):,}", where] + our_cells(r))
            print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(["code", "rounds", "events", "decoded on", "decode s", "peak MB", "peak above before MB",
                             "held after MB", "MemoryError"], rows) + "\n", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sections", default="growth,held,segments", help="growth, held, segments")
    ap.add_argument("--codes", default=",".join(CODES), help="rep, torus9, torus25")
    ap.add_argument("--rounds", default=None, help="rounds of the growth rows for every code (default: per code)")
    ap.add_argument("--span", type=int, default=50000, help="rounds the growth rows' decoder spans")
    ap.add_argument("--p-data", type=float, default=0.02)
    ap.add_argument("--p-meas", type=float, default=0.005)
    ap.add_argument("--cap-gb", type=float, default=6.0, help="address-space cap of each point's process, GiB")
    ap.add_argument("--timeout", type=float, default=600.0, help="seconds before a point's process is stopped")
    ap.add_argument("--seed", type=int, default=2025)
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    # What a point's process is given besides the point.
    args.passed = [f"--span={args.span}", f"--p-data={args.p_data!r}", f"--p-meas={args.p_meas!r}",
                   f"--cap-gb={args.cap_gb!r}", f"--seed={args.seed}"]
    if args.child is not None:
        child(json.loads(args.child), args)
        return
    print(f"Load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; machine memory "
          f"{os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / (1 << 30):.0f} GiB\n", flush=True)
    sections = args.sections.split(",")
    if "growth" in sections:
        growth_main(args)
    if "held" in sections:
        held_main(args)
    if "segments" in sections:
        segments_main(args)
    print(f"Load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)


if __name__ == "__main__":
    main()
