"""Multi-round decoding against PyMatching's 3-D matching on the same seeded shots.

Run it from the benchmark's own environment (bench/run.sh sets up bench/.venv with pymatching);
PyMatching is used here only, as the reference, and is nothing the library needs.

Phenomenological noise, made with NumPy: T = d rounds; before every round each data qubit flips
with probability p (the errors accumulate), and every measured bit flips with probability q = p.
Two variants: every round noisy, and the last round perfect. Every decoder is given the weights
ln((1 - p)/p) for data and measurement errors.

Codes: the repetition code, the toric code's vertex checks, and the rotated surface code with both
check types in one decoder (its Z checks on the X errors, qubits 0..n-1, and its X checks on the Z
errors, qubits n..2n-1, told apart by `check_types`; PyMatching gets each type's check matrix).

Per case, on the same shots:
- `SpaceTimeDecoder.decode_history` after T updates; its fallback share;
- `SlidingWindowDecoder` in space-time mode with window T, fed round by round (its answer after
  the last round), and its mean latency per update;
- `StreamingDecoder.decode_rounds` (space-time mode, history T), the whole history in one call;
- PyMatching: every round noisy, a 3-D graph with a time boundary after the last round (the
  space-time check matrix, one column per data error and per measurement error, the last round's
  measurement errors each on one detector); last round perfect, `Matching.from_check_matrix(H,
  repetitions=T, timelike_weights=..., measurement_error_probabilities=...)`;
- the last round alone, decoded by `BlossomDecoder` (exact matching of the raw syndrome).
A correction is judged as an ideal next round would leave it: that round reads the residual's
syndrome without error, exact matching (PyMatching on the code's one-round graph) cleans it up,
and a logical error remains when the cleaned residual crosses a logical cut an odd number of times.

Timing, one thread each: `decode_history` per shot (rounds buffered beforehand) against
PyMatching's `decode` of the same detection events per shot (both called from Python).

The long-stream rows: 10 d rounds, every round noisy, through a sliding window of d and a
`StreamingDecoder` with `history_size` d; the final correction against PyMatching on the whole
history.

The window-not-yet-full rows: T = d rounds, every round noisy, into decoders that span T, T + 1
and 2T rounds (`SpaceTimeDecoder.decode_history` after T updates, the last `update()` answer of a
`SlidingWindowDecoder` with that window, `StreamingDecoder.decode_rounds` with that
`history_size`) against PyMatching on the same T rounds; and the answer of a sliding window of T
after each round t = 1 .. T of one stream against PyMatching on those t rounds.
"""

import os

# One thread for every side, and no idle BLAS threads spinning beside the timed loops.
for _name in ("TARVEX_NUM_THREADS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

import bench_codes as bc  # noqa: E402
import tarvex_decoder_v3 as tv  # noqa: E402

FAMILIES = ("rep", "toric", "surface")
SIZES = {"rep": (5, 9, 15), "toric": (5, 7, 9, 11), "surface": (5, 7, 9)}
RATES = (0.005, 0.01, 0.02, 0.03)
VARIANTS = ("noisy", "perfect")


class Case:
    """A code as the decoders take it: checks, check types, one block per check type (its checks,
    qubit range and logical cut) for PyMatching and the judge."""

    def __init__(self, family, d):
        self.family, self.d = family, d
        if family == "rep":
            checks, n = tv.py_generate_repetition_code_checks(d)
            blocks = [(checks, n, [0])]
        elif family == "toric":
            checks, n = bc.toric_checks(d)
            # The right edges of the last column and the down edges of the last row: the two windings.
            cuts = [[2 * (r * d + d - 1) for r in range(d)], [2 * ((d - 1) * d + c) + 1 for c in range(d)]]
            blocks = [(checks, n, cuts)]
        elif family == "surface":
            z, x = bc.rotated_surface_checks(d)
            n = d * d
            blocks = [(z, n, None), (x, n, None)]
        else:
            raise ValueError(family)
        self.blocks = []
        self.checks, self.types = [], []
        offset = 0
        for kind, (checks, n, cuts) in enumerate(blocks):
            h = np.zeros((len(checks), n), dtype=np.uint8)
            for i, c in enumerate(checks):
                h[i, c] = 1
            if cuts is None:
                cuts = [self.line_cut(blocks[1 - kind][0], d)]
            elif isinstance(cuts[0], int):
                cuts = [cuts]
            self.blocks.append(dict(h=h, first_check=len(self.checks), first_qubit=offset, cuts=cuts))
            self.checks += [[q + offset for q in c] for c in checks]
            self.types += [kind == 1] * len(checks)
            offset += n
        self.n_qubits = offset
        self.n_checks = len(self.checks)
        self.h = scipy.sparse.block_diag([b["h"] for b in self.blocks], format="csr", dtype=np.int32)

    @staticmethod
    def line_cut(other_checks, d):
        """Row 0 or column 0 of the grid, whichever meets every check of the other type evenly."""
        for line in ([c for c in range(d)], [r * d for r in range(d)]):
            if all(len(set(line) & set(c)) % 2 == 0 for c in other_checks):
                return line
        raise AssertionError("no logical cut")

    @property
    def label(self):
        return f"{self.family} d={self.d}"

    def syndromes(self, bits):
        """H x (mod 2) for every row of `bits`."""
        return np.asarray((self.h @ bits.T).T & 1, dtype=np.uint8)

    def failures(self, residual, completion):
        """Per shot, whether the residual (error XOR correction), cleaned by an ideal matching of
        its syndrome, is a logical operator."""
        cleaned = residual ^ completion.decode_batch(self.syndromes(residual)).astype(np.uint8)
        fail = np.zeros(len(residual), dtype=bool)
        for b in self.blocks:
            for cut in b["cuts"]:
                fail |= np.bitwise_xor.reduce(cleaned[:, [b["first_qubit"] + q for q in cut]], axis=1).astype(bool)
        return fail


def weight(p):
    return math.log((1 - p) / p)


def sample_rounds(case, p, q, rounds, shots, perfect_last, seed):
    """Errors accumulated up to each round ((shots, T, n) uint8) and raw rounds ((shots, T, m))."""
    rng = np.random.default_rng(seed)
    flips = (rng.random((shots, rounds, case.n_qubits)) < p).astype(np.uint8)
    errors = np.bitwise_xor.accumulate(flips, axis=1)
    meas = (rng.random((shots, rounds, case.n_checks)) < q).astype(np.uint8)
    if perfect_last:
        meas[:, -1] = 0
    raw = case.syndromes(errors.reshape(-1, case.n_qubits)).reshape(shots, rounds, case.n_checks) ^ meas
    return errors, raw


def sample(case, p, q, rounds, shots, perfect_last, seed):
    """Errors accumulated to the last round ((shots, n) uint8) and raw rounds ((shots, T, m))."""
    errors, raw = sample_rounds(case, p, q, rounds, shots, perfect_last, seed)
    return errors[:, -1].copy(), raw


def events_of(raw):
    ev = raw.copy()
    ev[:, 1:] ^= raw[:, :-1]
    return ev


class Peer:
    """PyMatching on each check type: per type a 3-D graph over T rounds, detectors round-major
    (detector t m + c, as PyMatching numbers the nodes of its repetitions graph)."""

    def __init__(self, case, p, q, rounds, final_boundary):
        import pymatching
        self.case = case
        self.matchings = []
        for b in case.blocks:
            h = b["h"]
            if final_boundary:
                full, weights, faults = space_time_matrix(h, rounds, weight(p), weight(q))
                m = pymatching.Matching.from_check_matrix(full, weights=weights, faults_matrix=faults)
            else:
                m = pymatching.Matching.from_check_matrix(scipy.sparse.csc_matrix(h), weights=weight(p),
                                                          repetitions=rounds, timelike_weights=weight(q),
                                                          measurement_error_probabilities=q)
            self.matchings.append(m)
        self.slices = [slice(b["first_check"], b["first_check"] + b["h"].shape[0]) for b in case.blocks]

    def split(self, events):
        """(shots, T, m) detection events into each type's (shots, T m_b)."""
        return [events[:, :, sl].reshape(len(events), -1) for sl in self.slices]

    def decode_batch(self, events):
        return np.concatenate([mt.decode_batch(ev).astype(np.uint8)
                               for mt, ev in zip(self.matchings, self.split(events))], axis=1)


def space_time_matrix(h, rounds, w_data, w_meas):
    """(check matrix, weights, faults) of T rounds of h with measurement errors in every round:
    detector t m + c; data error (q, t) on the detectors of q's checks in round t; measurement error
    (c, t) on (c, t) and (c, t + 1), the last round's on (c, T - 1) alone (the time boundary after
    it). The faults matrix maps each data column to its qubit."""
    m, n = h.shape
    hc = scipy.sparse.csc_matrix(h)
    blocks = [scipy.sparse.kron(scipy.sparse.identity(rounds, format="csc"), hc, format="csc")]
    meas = scipy.sparse.identity(rounds * m, format="lil", dtype=np.uint8)
    for t in range(rounds - 1):
        for c in range(m):
            meas[(t + 1) * m + c, t * m + c] = 1
    blocks.append(scipy.sparse.csc_matrix(meas))
    full = scipy.sparse.hstack(blocks, format="csc").astype(np.uint8)
    weights = np.concatenate([np.full(rounds * n, w_data), np.full(rounds * m, w_meas)])
    faults = scipy.sparse.hstack([scipy.sparse.kron(np.ones((1, rounds)), scipy.sparse.identity(n)),
                                  scipy.sparse.csc_matrix((n, rounds * m))], format="csc").astype(np.uint8)
    return full, weights, faults


def completion_of(case):
    """The ideal next round's clean-up: exact matching of one perfect round."""
    import pymatching
    return pymatching.Matching.from_check_matrix(scipy.sparse.csc_matrix(case.h))


def rate_text(fails, shots):
    """Rate with its standard error, in per cent."""
    r = fails / shots
    return f"{100 * r:.3f} ± {100 * math.sqrt(max(r * (1 - r), 1 / shots) / shots):.3f}"


def held_text(ours, theirs, shots):
    """The accuracy target: within 1.5x of PyMatching, or within 3 standard errors of the
    difference (both rates small)."""
    a, b = ours / shots, theirs / shots
    se = math.sqrt(max(a * (1 - a) + b * (1 - b), 1 / shots) / shots)
    return "held" if a <= 1.5 * b or a - b <= 3 * se else "missed"


def window_decoders(case, rounds, p):
    """The three space-time decoders, each spanning `rounds` rounds."""
    rates = dict(check_types=case.types, p_data=[p] * case.n_qubits, p_meas=[p] * case.n_checks)
    return (tv.SpaceTimeDecoder(case.checks, case.types, rounds, rates["p_data"], rates["p_meas"]),
            tv.SlidingWindowDecoder(case.checks, window_size=rounds, **rates),
            tv.StreamingDecoder(case.checks, history_size=rounds, **rates))


def last_round_decode(case, raw):
    """Exact matching of each shot's last raw round alone."""
    decoder = tv.BlossomDecoder(case.checks, case.n_qubits, None)
    return np.asarray(decoder.batch_decode(np.ascontiguousarray(raw[:, -1])), dtype=np.uint8)


def interleaved_times(space_time, peer, raw, repeats, block=250):
    """Seconds per history decode, ours (decode_history, its rounds pushed untimed) and
    PyMatching's (decode of the same detection events), in blocks of shots that alternate between
    the two; each side's best of `repeats` passes."""
    events = peer.split(events_of(raw))
    ours, theirs = [0.0] * repeats, [0.0] * repeats
    for r in range(repeats):
        for start in range(0, len(raw), block):
            stop = min(len(raw), start + block)
            for s in range(start, stop):
                space_time.reset()
                for row in raw[s]:
                    space_time.update(row)
                t0 = time.perf_counter()
                space_time.decode_history()
                ours[r] += time.perf_counter() - t0
            t0 = time.perf_counter()
            for m, ev in zip(peer.matchings, events):
                for s in range(start, stop):
                    m.decode(ev[s])
            theirs[r] += time.perf_counter() - t0
    return min(ours) / len(raw), min(theirs) / len(raw)


def timing_case(case, p, variant, shots, seed, time_shots, repeats):
    """The timing columns alone: decode_history warmed up on the case's shots as run_case leaves
    it, then timed against PyMatching as there."""
    rounds = case.d
    _, raw = sample(case, p, p, rounds, shots, variant == "perfect", seed)
    space_time, _, _ = window_decoders(case, rounds, p)
    for s in range(shots):
        space_time.reset()
        for t in range(rounds):
            space_time.update(raw[s, t])
        space_time.decode_history()
    peer = Peer(case, p, p, rounds, final_boundary=variant == "noisy")
    _, timing_raw = sample(case, p, p, rounds, time_shots, variant == "perfect", seed + 1)
    t_history, t_peer = interleaved_times(space_time, peer, timing_raw, repeats)
    return dict(t_history=t_history, t_peer=t_peer)


def run_case(case, p, variant, shots, seed, time_shots, repeats):
    rounds = case.d
    errors, raw = sample(case, p, p, rounds, shots, variant == "perfect", seed)
    space_time, window, stream = window_decoders(case, rounds, p)
    out = {k: np.empty((shots, case.n_qubits), dtype=np.uint8) for k in ("space_time", "window", "stream")}
    fallbacks, t_updates = 0, 0.0
    for s in range(shots):
        space_time.reset()
        for t in range(rounds):
            space_time.update(raw[s, t])
        out["space_time"][s] = space_time.decode_history()
        fallbacks += space_time.last_decode_used_fallback
        window.flush()
        t0 = time.perf_counter()
        for t in range(rounds):
            last = window.update(raw[s, t])
        t_updates += time.perf_counter() - t0
        out["window"][s] = last
        out["stream"][s] = stream.decode_rounds(raw[s])
    out["last_round"] = last_round_decode(case, raw)
    peer = Peer(case, p, p, rounds, final_boundary=variant == "noisy")
    out["peer"] = peer.decode_batch(events_of(raw))
    # Timing on further shots the decoder has not seen (it has warmed up on the ones above).
    _, timing_raw = sample(case, p, p, rounds, time_shots, variant == "perfect", seed + 1)
    t_history, t_peer = interleaved_times(space_time, peer, timing_raw, repeats)
    completion = completion_of(case)
    fails = {k: int(case.failures(errors ^ v, completion).sum()) for k, v in out.items()}
    same = all(np.array_equal(out["space_time"], out[k]) for k in ("window", "stream"))
    return dict(fails=fails, fallbacks=fallbacks, t_history=t_history, t_peer=t_peer,
                t_update=t_updates / (shots * rounds), same=same)


def long_stream_case(case, p, rounds, shots, seed):
    """rounds >> d, every round noisy: a sliding window of d fed round by round and a streaming
    decoder with history d, against PyMatching on the whole history."""
    d = case.d
    errors, raw = sample(case, p, p, rounds, shots, False, seed)
    _, window, stream = window_decoders(case, d, p)
    out = {k: np.empty((shots, case.n_qubits), dtype=np.uint8) for k in ("window", "stream")}
    for s in range(shots):
        window.flush()
        for t in range(rounds):
            last = window.update(raw[s, t])
        out["window"][s] = last
        out["stream"][s] = stream.decode_rounds(raw[s])
    out["last_round"] = last_round_decode(case, raw)
    out["peer"] = Peer(case, p, p, rounds, final_boundary=True).decode_batch(events_of(raw))
    completion = completion_of(case)
    return {k: int(case.failures(errors ^ v, completion).sum()) for k, v in out.items()}


FILLING_SPANS = (("T", lambda t: t), ("T + 1", lambda t: t + 1), ("2T", lambda t: 2 * t))


def filling_case(case, p, shots, seed):
    """T = d rounds, every round noisy, into decoders spanning T, T + 1 and 2T rounds, against
    PyMatching on the same T rounds; and the answers of the window of T after each round t
    against PyMatching on those t rounds. Returns per span the failures of each decoder, the
    fallbacks and whether the three decoders agreed on every shot; per t the failures of the
    window and of PyMatching."""
    rounds = case.d
    errors, raw = sample_rounds(case, p, p, rounds, shots, False, seed)
    completion = completion_of(case)
    spans = {}
    per_round = np.empty((rounds, shots, case.n_qubits), dtype=np.uint8)
    for name, span_of in FILLING_SPANS:
        space_time, window, stream = window_decoders(case, span_of(rounds), p)
        out = {k: np.empty((shots, case.n_qubits), dtype=np.uint8) for k in ("space_time", "window", "stream")}
        same = True
        for s in range(shots):
            space_time.reset()
            window.flush()
            for t in range(rounds):
                # decode_history after every round: the window's own decodes, whose fallbacks only
                # the SpaceTimeDecoder reports.
                space_time.update(raw[s, t])
                history = space_time.decode_history()
                last = window.update(raw[s, t])
                same = same and np.array_equal(history, last)
                if name == "T":
                    per_round[t, s] = last
            out["space_time"][s] = history
            out["window"][s] = last
            out["stream"][s] = stream.decode_rounds(raw[s])
        same = same and np.array_equal(out["space_time"], out["stream"])
        fails = {k: int(case.failures(errors[:, -1] ^ v, completion).sum()) for k, v in out.items()}
        spans[name] = dict(fails=fails, fallbacks=space_time.fallback_count, decodes=shots * rounds, same=same)
    peer_fails = []
    window_fails = []
    events = events_of(raw)
    for t in range(1, rounds + 1):
        peer = Peer(case, p, p, t, final_boundary=True).decode_batch(events[:, :t])
        peer_fails.append(int(case.failures(errors[:, t - 1] ^ peer, completion).sum()))
        window_fails.append(int(case.failures(errors[:, t - 1] ^ per_round[t - 1], completion).sum()))
    for r in spans.values():
        r["fails"]["peer"] = peer_fails[-1]
    return dict(spans=spans, peer_by_round=peer_fails, window_by_round=window_fails)


def filling_main(args):
    """The window-not-yet-full section: its two tables and its targets."""
    families = args.filling_families.split(",")
    sizes = [int(x) for x in args.filling_sizes.split(",")]
    rates = [float(x) for x in args.filling_rates.split(",")]
    shots = args.filling_shots
    rows, by_round_rows, results = [], [], {}
    for family in families:
        for d in sizes:
            case = Case(family, d)
            for p in rates:
                r = filling_case(case, p, shots, bc.case_seed(args.seed, f"{family}:filling", d, p))
                results[(family, d, p)] = r
                for name, _ in FILLING_SPANS:
                    sr = r["spans"][name]
                    f = sr["fails"]
                    same = "" if sr["same"] else " (differs)"
                    # Each decoder's own verdict; they agree when their corrections do.
                    verdicts = {k: held_text(f[k], f["peer"], shots) for k in ("space_time", "window", "stream")}
                    sr["accuracy"] = "held" if all(v == "held" for v in verdicts.values()) else "missed"
                    rows.append([case.label, f"{100 * p:g}", name, shots, rate_text(f["space_time"], shots),
                                 rate_text(f["window"], shots) + same, rate_text(f["stream"], shots) + same,
                                 rate_text(f["peer"], shots), f"{100 * sr['fallbacks'] / sr['decodes']:.3f}",
                                 sr["accuracy"]])
                    print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
                cells = []
                held = True
                for ours, theirs in zip(r["window_by_round"], r["peer_by_round"]):
                    ok = held_text(ours, theirs, shots) == "held"
                    held = held and ok
                    cells.append(f"{100 * ours / shots:.3f} / {100 * theirs / shots:.3f}" + ("" if ok else " **"))
                r["by_round_accuracy"] = "held" if held else "missed"
                by_round_rows.append([case.label, f"{100 * p:g}", shots] + cells +
                                     ["-"] * (max(sizes) - len(cells)) + [r["by_round_accuracy"]])
                print(" | ".join(str(c) for c in by_round_rows[-1]), file=sys.stderr, flush=True)
    print(f"### Window not yet full: T = d rounds into decoders spanning T, T + 1 and 2T rounds "
          f"(every round noisy; {shots} shots per case; rates in %, ± one standard error)\n")
    print(bc.markdown_table(["code", "p %", "span", "shots", "SpaceTimeDecoder", "sliding window (last update)",
                             "StreamingDecoder.decode_rounds", "PyMatching (same T rounds)",
                             "fallback % (decodes after rounds 1 .. T)", "accuracy"], rows) + "\n")
    print("### The sliding window of T after each round t of one stream, against PyMatching on those t rounds "
          "(ours / PyMatching, in %; ** where the accuracy target is missed)\n")
    print(bc.markdown_table(["code", "p %", "shots"] + [f"t = {t}" for t in range(1, max(sizes) + 1)] +
                            ["accuracy"], by_round_rows) + "\n")
    for goal, cases in filling_targets(results, shots).items():
        print(f"- {goal}: " + ("held on every case" if not cases else "missed: " + "; ".join(cases)))
    print(flush=True)


def filling_targets(results, shots):
    """The window-not-yet-full goals, each with the cases that miss it: every decoder and span
    within 1.5x of PyMatching (or 3 standard errors), also after every round of a stream;
    falling with d at p = 1 % for every span; no fallback at p <= 1 %; the three decoders agree."""
    missed = {"accuracy": [], "accuracy after each round": [], "falling": [], "fallback": [], "same answers": []}
    for (family, d, p), r in sorted(results.items()):
        label = f"{family} d={d} p={100 * p:g} %"
        for name, sr in r["spans"].items():
            if sr["accuracy"] == "missed":
                missed["accuracy"].append(f"{label} span {name}")
            if p <= 0.01 and sr["fallbacks"] > 0:
                missed["fallback"].append(f"{label} span {name} ({sr['fallbacks']})")
            if not sr["same"]:
                missed["same answers"].append(f"{label} span {name}")
        if r["by_round_accuracy"] == "missed":
            missed["accuracy after each round"].append(label)
    # The three decoders' corrections are compared shot by shot ("same answers"): one rate each.
    for family in sorted({f for f, _, _ in results}):
        for name, _ in FILLING_SPANS:
            at_one = sorted((d, r["spans"][name]["fails"]["space_time"] / shots) for (f, d, p), r in results.items()
                            if f == family and p == 0.01)
            if any(b[1] > a[1] or (b[1] == a[1] and a[1] > 0) for a, b in zip(at_one, at_one[1:])):
                missed["falling"].append(f"{family} span {name}: " +
                                         ", ".join(f"d={d} {100 * x:.3f} %" for d, x in at_one))
    return missed


def targets(results):
    """The goals, each with the cases that miss it: accuracy within 1.5x of PyMatching (or within
    3 standard errors) at p <= 2 %; the rate falling with d at p = 1 %; fallbacks at most 0.5 % at
    p <= 1 %; decode_history no slower than PyMatching's decode at d <= 9, p <= 1 %."""
    missed = {"accuracy": [], "falling": [], "fallback": [], "time": []}
    for (family, d, p), r in sorted(results.items()):
        label = f"{family} d={d} p={100 * p:g} %"
        if p <= 0.02 and r["accuracy"] == "missed":
            missed["accuracy"].append(label)
        if p <= 0.01 and r["fallbacks"] > 0.005 * r["shots"]:
            missed["fallback"].append(label)
        if d <= 9 and p <= 0.01 and r["t_history"] > r["t_peer"]:
            missed["time"].append(f"{label} ({r['t_history'] / r['t_peer']:.2f}x)")
    for family in sorted({f for f, _, _ in results}):
        at_one = sorted((d, r["fails"]["space_time"] / r["shots"]) for (f, d, p), r in results.items()
                        if f == family and p == 0.01)
        if any(b[1] > a[1] or (b[1] == a[1] and a[1] > 0) for a, b in zip(at_one, at_one[1:])):
            missed["falling"].append(family + ": " + ", ".join(f"d={d} {100 * x:.3f} %" for d, x in at_one))
    return missed


def shots_for(args, p):
    return args.shots if p <= 0.01 else args.shots_high


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--families", default=",".join(FAMILIES))
    ap.add_argument("--sizes", default=None, help="distances for every family (default: per family)")
    ap.add_argument("--rates", default=",".join(str(r) for r in RATES))
    ap.add_argument("--variants", default=",".join(VARIANTS))
    ap.add_argument("--shots", type=int, default=20000, help="shots per case at p <= 1 %%")
    ap.add_argument("--shots-high", type=int, default=5000, help="shots per case at p > 1 %%")
    ap.add_argument("--time-shots", type=int, default=1000, help="further shots of the timed decodes")
    ap.add_argument("--time-repeats", type=int, default=3, help="interleaved passes over them (best counts)")
    ap.add_argument("--long-sizes", default="5,7,9", help="toric distances of the long-stream rows")
    ap.add_argument("--long-shots", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=2025)
    ap.add_argument("--timing-only", action="store_true",
                    help="only the time columns (the decoder warmed up on the same shots; no rates, no long streams)")
    ap.add_argument("--sections", default="peer,long,filling",
                    help="peer: T = d rounds against PyMatching; long: long streams; filling: window not yet full")
    ap.add_argument("--filling-families", default="toric,surface")
    ap.add_argument("--filling-sizes", default="5,7,9")
    ap.add_argument("--filling-rates", default="0.005,0.01")
    ap.add_argument("--filling-shots", type=int, default=20000)
    args = ap.parse_args()
    if args.timing_only:
        timing_main(args)
        return
    sections = set(args.sections.split(","))
    if "peer" in sections:
        peer_main(args)
    if "long" in sections and args.long_sizes:
        long_main(args)
    if "filling" in sections:
        filling_main(args)


def peer_main(args):
    """T = d rounds against PyMatching: one table per variant and its targets."""
    print(f"## Multi-round decoding against PyMatching (T = d rounds, p = q; {args.shots} shots per case at "
          f"p <= 1 %, {args.shots_high} above; rates in %, ± one standard error; times one thread, µs per "
          f"history, best of {args.time_repeats} interleaved passes over {args.time_shots} further shots)\n",
          flush=True)
    header = ["code", "p %", "shots", "SpaceTimeDecoder", "sliding window", "StreamingDecoder", "PyMatching",
              "last round only", "fallback %", "accuracy", "decode_history µs", "PyMatching µs", "time ratio",
              "window µs/update"]
    for variant in args.variants.split(","):
        rows, results = [], {}
        for family in args.families.split(","):
            sizes = [int(x) for x in args.sizes.split(",")] if args.sizes else SIZES[family]
            for d in sizes:
                case = Case(family, d)
                for p in (float(x) for x in args.rates.split(",")):
                    shots = shots_for(args, p)
                    r = run_case(case, p, variant, shots, bc.case_seed(args.seed, f"{family}:{variant}", d, p),
                                 args.time_shots, args.time_repeats)
                    f = r["fails"]
                    r["shots"] = shots
                    r["accuracy"] = held_text(f["space_time"], f["peer"], shots) if p <= 0.02 else "-"
                    results[(family, d, p)] = r
                    same = "" if r["same"] else " (differs)"
                    rows.append([case.label, f"{100 * p:g}", shots, rate_text(f["space_time"], shots),
                                 rate_text(f["window"], shots) + same, rate_text(f["stream"], shots) + same,
                                 rate_text(f["peer"], shots), rate_text(f["last_round"], shots),
                                 f"{100 * r['fallbacks'] / shots:.3f}", r["accuracy"],
                                 f"{1e6 * r['t_history']:.1f}", f"{1e6 * r['t_peer']:.1f}",
                                 f"{r['t_history'] / r['t_peer']:.2f}", f"{1e6 * r['t_update']:.1f}"])
                    print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
        title = "every round noisy (PyMatching with a time boundary after the last round)" if variant == "noisy" \
            else "last round perfect (PyMatching's repetitions graph)"
        print(f"### {title}\n")
        print(bc.markdown_table(header, rows) + "\n")
        for goal, cases in targets(results).items():
            print(f"- {goal}: " + ("held on every case" if not cases else "missed: " + "; ".join(cases)))
        print(flush=True)


def long_main(args):
    """Long streams through windows of d."""
    rows = []
    for d in (int(x) for x in args.long_sizes.split(",")):
        case = Case("toric", d)
        p, rounds = 0.01, 10 * d
        f = long_stream_case(case, p, rounds, args.long_shots, bc.case_seed(args.seed, "toric:long", d, p))
        n = args.long_shots
        rows.append([case.label, f"{100 * p:g}", rounds, d, n, rate_text(f["window"], n),
                     rate_text(f["stream"], n), rate_text(f["peer"], n), rate_text(f["last_round"], n)])
        print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    print("### Long streams: 10 d rounds, every round noisy, window d\n")
    print(bc.markdown_table(["code", "p %", "rounds", "window", "shots", "sliding window", "StreamingDecoder",
                             "PyMatching (whole history)", "last round only"], rows) + "\n", flush=True)


def timing_main(args):
    """--timing-only: per case the time of one history decode against PyMatching's, and the goal
    at d <= 9, p <= 1 %."""
    print(f"## decode_history against PyMatching's decode (T = d rounds, p = q; one thread, µs per history, best "
          f"of {args.time_repeats} interleaved passes over {args.time_shots} further shots, after the case's shots)\n",
          flush=True)
    for variant in args.variants.split(","):
        rows, missed = [], []
        for family in args.families.split(","):
            sizes = [int(x) for x in args.sizes.split(",")] if args.sizes else SIZES[family]
            for d in sizes:
                case = Case(family, d)
                for p in (float(x) for x in args.rates.split(",")):
                    r = timing_case(case, p, variant, shots_for(args, p),
                                    bc.case_seed(args.seed, f"{family}:{variant}", d, p), args.time_shots,
                                    args.time_repeats)
                    ratio = r["t_history"] / r["t_peer"]
                    rows.append([case.label, f"{100 * p:g}", f"{1e6 * r['t_history']:.1f}",
                                 f"{1e6 * r['t_peer']:.1f}", f"{ratio:.2f}"])
                    print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
                    if d <= 9 and p <= 0.01 and ratio > 1:
                        missed.append(f"{case.label} p={100 * p:g} % ({ratio:.2f}x)")
        print(f"### {variant}\n")
        print(bc.markdown_table(["code", "p %", "decode_history µs", "PyMatching µs", "time ratio"], rows) + "\n")
        print("- time: " + ("held on every case" if not missed else "missed: " + "; ".join(missed)) + "\n", flush=True)


if __name__ == "__main__":
    main()
