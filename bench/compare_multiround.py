"""Multi-round decoding against PyMatching's 3-D matching on the same seeded shots.

Run it from the benchmark's own environment (bench/run.sh sets up bench/.venv with pymatching);
PyMatching is used here only, as the reference, and is nothing the library needs.

Phenomenological noise, made with NumPy: T = d rounds; before every round each data qubit flips
with probability p (the errors accumulate), and every measured bit flips with probability q = p.
Two variants: every round noisy, and the last round perfect. Every decoder is given the weights
ln((1 - p)/p) for data and measurement errors.

Codes: the repetition code, the toric code's vertex checks, and the planar and rotated surface
codes with both check types in one decoder (Z checks on the X errors, qubits 0..n-1, X checks on
the Z errors, qubits n..2n-1, told apart by `check_types`; PyMatching gets each type's check
matrix).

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

The least-weight rows (`--sections least`): toric, planar and rotated surface codes, T = 1, 3, d
and 100 rounds, every round noisy, q = p / 2, p and 2p: per shot, the lightest explanation of the
SpaceTimeDecoder's correction against PyMatching's optimum on the same 3-D graph (see the comment
above LEAST_ROWS), both failure counts and the time of one decode of each. `--sections
least-time --old-module DIR` (not run by default) times decode_history of this module against
another build of it, loaded from DIR beside this one, on the same histories, interleaved;
`--sections least-check` (not run by default) checks the least-weight judge against an integer
program over every edge of small graphs.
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
import scipy.optimize  # noqa: E402
import scipy.sparse  # noqa: E402
import scipy.sparse.csgraph  # noqa: E402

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
        elif family == "planar":
            # Both check types, each on its own copy of the qubits; the cuts are the first column's
            # left boundary qubits and the first row's top boundary qubits.
            z, n = bc.planar_checks(d)
            x, _ = bc.planar_dual_checks(d)
            blocks = [(z, n, [r * (2 * d - 1) for r in range(d)]), (x, n, list(range(d)))]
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
            # The products of these checks leave the code alone: the other type's checks, or the
            # torus's faces (right and down edges of v, down edge of v's right neighbour, right
            # edge of the vertex below).
            if len(blocks) == 2:
                stabilizers = blocks[1 - kind][0]
            elif family == "toric":
                stabilizers = [[2 * (r * d + c), 2 * (r * d + c) + 1, 2 * (r * d + (c + 1) % d) + 1,
                                2 * (((r + 1) % d) * d + c)] for r in range(d) for c in range(d)]
            else:
                stabilizers = []
            self.blocks.append(dict(h=h, first_check=len(self.checks), first_qubit=offset, cuts=cuts,
                                    stabilizers=stabilizers))
            self.checks += [[q + offset for q in c] for c in checks]
            self.types += [kind == 1] * len(checks)
            offset += n
        self.n_qubits = offset
        self.n_checks = len(self.checks)
        self.h = scipy.sparse.block_diag([scipy.sparse.csr_matrix(b["h"]) for b in self.blocks], format="csr",
                                         dtype=np.int32)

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
    # Measurement error (c, t) on detector t m + c and on the one a round later.
    blocks.append(scipy.sparse.eye(rounds * m, format="csc", dtype=np.uint8) +
                  scipy.sparse.eye(rounds * m, k=-m, format="csc", dtype=np.uint8))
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


def held_text(ours, theirs, shots, factor=1.5):
    """The accuracy target: within `factor` times PyMatching's rate, or within 3 standard errors
    of the difference (both rates small)."""
    a, b = ours / shots, theirs / shots
    se = math.sqrt(max(a * (1 - a) + b * (1 - b), 1 / shots) / shots)
    return "held" if a <= factor * b or a - b <= 3 * se else "missed"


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


# ---------------------------------------------------------------------------------------------
# Least weight: each correction's lightest explanation against PyMatching's optimum.
#
# The 3-D graph of a check type over T rounds (that of `space_time_matrix`): data edges (q, t),
# measurement edges (c, t) joining rounds t and t + 1, the newest round's measurement edges to the
# time boundary. An edge set E explains a shot when its detectors are the shot's detection events;
# its correction is its data edges summed over the rounds, per qubit. A correction c fixes E's
# newest-round measurement errors: the detection events of a check summed over every round are its
# newest raw bit s_T, and E's edges give H c there plus those measurement errors, so they are
# m = s_T + H c (mod 2). Corrections that differ by a product of the other type's checks act alike
# on the code; c's lightest explanation is therefore
#
#     W(c) = min { w(E) : E explains the shot, c + (E's correction) a product of the other type's checks }
#          = w_meas |m| + the lightest edge set of the graph without its time boundary whose
#            detectors are the events with m removed from the newest round, whose correction has
#            c's homology class.
#
# (Its correction then meets H c automatically; what is left free is a product of checks and the
# logical class, which the second condition fixes.) On a code with a space boundary the class is
# the parity of the data edges on one side of it (the logical cut `Case` judges failures by, which
# is one boundary's qubits): the boundary splits into two nodes, that side and the rest, both
# ordinary detectors, the side's lit when c's parity on the cut is odd and the rest's when the
# count of lit detectors needs it. Every edge set with those detectors has c's class, so the
# least one is a PyMatching decode of that graph and W(c) is exact. On the torus (no space
# boundary) the class is two bits, which no such split can fix: the decode there returns the
# lightest edge set of any class with c's measurement errors, which is W(c) when its class is c's;
# otherwise (a tie between classes, or c heavier) `ClassMatching` finds the lightest of c's class.
#
# PyMatching's optimum W* is its decode of the whole graph. Ours is at most W* + 2^-16 per edge of
# the heavier explanation when our matching is least in weights rounded to whole steps of 2^-16;
# a shot counts as heavier when W(c) exceeds W* by more than that (its edges bounded by its weight
# over the lightest edge weight) and 10^-6 of W* for PyMatching's own integer weights.

LEAST_FAMILIES = ("toric", "planar", "surface")
LEAST_ROWS = (
    # (family, d, rounds T, p, q / p, shots). T = 1 and 3: many defects near the time boundary;
    # T = d: full windows; T = 100: long histories along a space boundary. Shots: enough for tens
    # of PyMatching's failures where its rate is 0.1 % or more, fewer where a decode takes
    # milliseconds (d >= 11 with d rounds, d >= 9 with 100); one round at p = q = 2 %, where
    # equal weights tie many explanations, gets ten times more.
    *[(f, d, t, p, r, 200000 if (t, p, r) == (1, 0.02, 1) else 20000) for t in (1, 3) for f in LEAST_FAMILIES
      for d in (5, 9, 15) for p, r in ((0.01, 1), (0.02, 0.5), (0.02, 1), (0.02, 2))],
    *[(f, d, d, p, r, 20000) for f in LEAST_FAMILIES for d in (5, 7, 9)
      for p, r in ((0.002, 1), (0.005, 1), (0.01, 0.5), (0.01, 1), (0.01, 2), (0.02, 1))],
    *[(f, d, d, p, r, 2000) for f in LEAST_FAMILIES for d in (11, 13, 15)
      for p, r in ((0.01, 1), (0.02, 1), (0.02, 2))],
    *[(f, 5, 100, p, r, 20000 if p < 0.01 else 10000) for f in LEAST_FAMILIES for p in (0.002, 0.004, 0.01)
      for r in (0.5, 1, 2)],
    *[(f, 9, 100, p, 1, 1000) for f in LEAST_FAMILIES for p in (0.004, 0.01)],
    *[(f, 15, 100, 0.002, 1, 300) for f in LEAST_FAMILIES],
)
LEAST_STEP = 2.0 ** -16
LEAST_FACTOR = 1.25


def open_matrix(h, rounds, cuts, w_data, w_meas):
    """(check matrix, weights, faults) of the 3-D graph of `space_time_matrix` without its time
    boundary; on a code with a space boundary, two more detectors: the side of the cut (every
    qubit in one check and on the cut joins its check to detector T m) and the rest of the
    boundary (detector T m + 1). Fault i is the parity on cuts[i]."""
    m, n = h.shape
    full, weights, _ = space_time_matrix(h, rounds, w_data, w_meas)
    inner = rounds * n + (rounds - 1) * m
    graph, weights = full[:, :inner], weights[:inner]
    on_cut = np.zeros((len(cuts), n), dtype=np.uint8)
    for i, cut in enumerate(cuts):
        on_cut[i, cut] = 1
    boundary = np.asarray(h.sum(axis=0)).ravel() == 1
    if boundary.any():
        if len(cuts) != 1 or not boundary[cuts[0]].all():
            raise ValueError("the cut must be one side of the space boundary")
        sides = np.zeros((2, rounds * n), dtype=np.uint8)
        sides[0] = np.tile(boundary & (on_cut[0] == 1), rounds)
        sides[1] = np.tile(boundary & (on_cut[0] == 0), rounds)
        sides = scipy.sparse.hstack([scipy.sparse.csc_matrix(sides),
                                     scipy.sparse.csc_matrix((2, inner - rounds * n))])
        graph = scipy.sparse.vstack([graph, sides], format="csc").astype(np.uint8)
    faults = scipy.sparse.hstack([scipy.sparse.csc_matrix(np.tile(on_cut, rounds)),
                                  scipy.sparse.csc_matrix((len(cuts), inner - rounds * n))], format="csc")
    faults = faults.astype(np.uint8)
    return graph, weights, faults, bool(boundary.any())


class ClassMatching:
    """The lightest edge set of a graph without boundary whose detectors are given and whose
    parities on the cuts are given: on the torus, where the split boundary of `open_matrix` is
    not there to fix them. Exact, by an integer program over pairs of detectors:

    - the graph's 2^b-fold cover (b cuts): node (v, g), an edge crossing the cuts of bit set x
      joins (u, g) to (v, g ^ x); the lightest edge set joining detectors a and b with parities h
      weighs the distance from (a, 0) to (b, h), and the lightest cycle of parities h (no
      detectors) the distance from (0, 0) to (0, h): the torus looks the same from every node of a
      layer, and a cycle dropped onto one layer keeps its parities and weighs no more;
    - every edge set with those detectors is edge-disjoint paths that pair them and cycles, so the
      least is the least choice of a pair and its parities for every detector, and at most one
      cycle per parity, whose parities sum to the given ones;
    - a linear relaxation with only the pairing constraints gives duals; a choice weighing at most
      its bound + G uses only pairs whose reduced weight is at most G, so the integer program runs
      on those, G starting at the caller's lower bound's distance from the relaxation and doubling
      until the least choice found weighs at most the relaxation + G (then no choice left out is
      lighter)."""

    def __init__(self, graph, weights, faults):
        graph = scipy.sparse.csc_matrix(graph)
        if np.any(np.diff(graph.indptr) != 2):
            raise ValueError("every column must join two detectors")
        ends = graph.indices.reshape(-1, 2)
        faults = scipy.sparse.csc_matrix(faults).toarray().astype(np.int64)
        self.bits, self.copies = len(faults), 1 << len(faults)
        crossing = (faults << np.arange(self.bits)[:, None]).sum(axis=0)
        g = np.arange(self.copies)[:, None]
        u = (ends[:, 0] * self.copies + g).ravel()
        v = (ends[:, 1] * self.copies + (g ^ crossing)).ravel()
        size = graph.shape[0] * self.copies
        cover = scipy.sparse.coo_matrix((np.tile(weights, self.copies), (u, v)), shape=(size, size)).tocsr()
        self.cover = (cover + cover.T).tocsr()
        self.cycles = scipy.sparse.csgraph.dijkstra(self.cover, indices=[0])[0, :self.copies]

    def weight(self, detectors, parities, bound):
        """The least weight of an edge set with these detectors and these cut parities; `bound` is
        a lower bound of it (the least weight of any parities)."""
        n, copies = len(detectors), self.copies
        dist = scipy.sparse.csgraph.dijkstra(self.cover, indices=np.asarray(detectors) * copies)
        first, second = np.triu_indices(n, 1)
        w = np.concatenate([dist[first, np.asarray(detectors)[second] * copies + h] for h in range(copies)])
        a, b = np.tile(first, copies), np.tile(second, copies)
        h = np.repeat(np.arange(copies), len(first))
        columns = np.arange(len(w))
        pairing = scipy.sparse.csr_matrix((np.ones(2 * len(w)), (np.concatenate([a, b]), np.tile(columns, 2))),
                                          shape=(n, len(w)))
        relaxed = scipy.optimize.linprog(w, A_eq=pairing, b_eq=np.ones(n), bounds=(0, None), method="highs")
        reduced = w - relaxed.eqlin.marginals[a] - relaxed.eqlin.marginals[b]
        gap = max(bound - relaxed.fun, 0.0) + 1e-7
        while True:
            pairs = np.flatnonzero(reduced <= gap)
            cycles = [g for g in range(1, copies) if self.cycles[g] <= gap]
            least = self._least(w[pairs], a[pairs], b[pairs], h[pairs], cycles, n, parities)
            if least <= relaxed.fun + gap:
                return least
            gap = 2 * gap if math.isinf(least) else max(2 * gap, least - relaxed.fun)

    def _least(self, w, a, b, h, cycles, n, parities):
        """The integer program on the pairs and cycles given (inf when none meets the parities)."""
        m, k = len(w), len(cycles)
        cost = np.concatenate([w, self.cycles[cycles], np.zeros(self.bits)])
        rows, cols = [a, b], [np.arange(m), np.arange(m)]
        vals = [np.ones(m), np.ones(m)]
        for i in range(self.bits):
            pick = np.flatnonzero((h >> i) & 1)
            loops = [j for j, g in enumerate(cycles) if (g >> i) & 1]
            rows += [np.full(len(pick) + len(loops) + 1, n + i)]
            cols += [np.concatenate([pick, m + np.array(loops, dtype=np.int64), [m + k + i]])]
            vals += [np.concatenate([np.ones(len(pick) + len(loops)), [-2.0]])]
        target = np.concatenate([np.ones(n), np.asarray(parities, dtype=float)])
        a_matrix = scipy.sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                                           shape=(n + self.bits, len(cost)))
        upper = np.concatenate([np.ones(m + k), np.full(self.bits, np.inf)])
        res = scipy.optimize.milp(cost, constraints=[scipy.optimize.LinearConstraint(a_matrix, target, target)],
                                  integrality=np.ones(len(cost)),
                                  bounds=scipy.optimize.Bounds(np.zeros(len(cost)), upper))
        return float(cost @ res.x) if res.x is not None else math.inf


class ExplanationJudge:
    """PyMatching's optimum and the lightest explanation of a correction, per shot, on the 3-D
    graphs of every check type (see the comment above LEAST_ROWS)."""

    def __init__(self, case, rounds, p, q):
        import pymatching
        self.case, self.rounds = case, rounds
        self.w_meas = weight(q)
        self.w_least = min(weight(p), weight(q))
        self.peer = Peer(case, p, q, rounds, final_boundary=True)
        self.open = []
        for b in case.blocks:
            graph, weights, faults, sides = open_matrix(b["h"], rounds, b["cuts"], weight(p), weight(q))
            self.open.append((pymatching.Matching.from_check_matrix(graph, weights=weights, faults_matrix=faults),
                              sides, None if sides else ClassMatching(graph, weights, faults)))

    def optimum(self, events):
        """PyMatching's corrections and weights (summed over the check types) of (shots, T, m) events."""
        out = [mt.decode_batch(ev, return_weights=True)
               for mt, ev in zip(self.peer.matchings, self.peer.split(events))]
        return np.concatenate([c.astype(np.uint8) for c, _ in out], axis=1), sum(w for _, w in out)

    def explanation(self, raw, events, corrections):
        """Per shot, W(c) of each correction (summed over the check types), and how many of the
        per-type weights the integer program found."""
        total = np.zeros(len(raw))
        resolved = 0
        for b, (mt, sides, by_class), ev in zip(self.case.blocks, self.open, self.peer.split(events)):
            m_b = b["h"].shape[0]
            checks = slice(b["first_check"], b["first_check"] + m_b)
            c = corrections[:, b["first_qubit"]:b["first_qubit"] + b["h"].shape[1]]
            newest = raw[:, -1, checks] ^ (c @ b["h"].T.astype(np.int64) & 1).astype(np.uint8)
            lit = ev.copy()
            lit[:, -m_b:] ^= newest
            cls = np.stack([np.bitwise_xor.reduce(c[:, cut], axis=1) for cut in b["cuts"]], axis=1)
            if sides:
                rest = (lit.sum(axis=1) + cls[:, 0]) & 1
                lit = np.concatenate([lit, cls[:, :1], rest[:, None].astype(np.uint8)], axis=1)
            elif (lit.sum(axis=1) & 1).any():
                raise AssertionError("an odd number of detectors on a graph without boundary")
            found, w = mt.decode_batch(lit, return_weights=True)
            other = np.flatnonzero((found.astype(np.uint8) != cls).any(axis=1))
            if sides and len(other):
                raise AssertionError("the split boundary did not fix the class")
            # The least edge set of any class is not c's: the integer program of c's class.
            for s in other:
                w[s] = by_class.weight(np.flatnonzero(lit[s]), cls[s], w[s])
            resolved += len(other)
            total += w + self.w_meas * newest.sum(axis=1)
        return total, resolved

    def tolerance(self, ours, optimum):
        return LEAST_STEP * np.maximum(ours, optimum) / self.w_least + 1e-6 * optimum


def least_sample(case, p, q, rounds, shots, seed, chunk):
    """Seeded chunks of (errors after the last round, raw rounds) for shots that need not fit in memory."""
    for start in range(0, shots, chunk):
        size = min(chunk, shots - start)
        errors, raw = sample(case, p, q, rounds, size, False, [seed, start])
        yield errors, raw


def least_case(case, rounds, p, q, shots, seed, warm, chunk=500):
    """One row: per shot our SpaceTimeDecoder (n_rounds = T) and PyMatching on the same events;
    W(c) of ours against W*; failures of both; decode times (ours: decode_history, its rounds pushed
    untimed, after `warm` histories of its own; PyMatching's: decode of one shot's events per check
    type), alternating chunk by chunk."""
    judge = ExplanationJudge(case, rounds, p, q)
    decoder = tv.SpaceTimeDecoder(case.checks, case.types, rounds, [p] * case.n_qubits, [q] * case.n_checks)
    completion = completion_of(case)
    r = dict(shots=shots, heavier=0, excess=0.0, resolved=0, fails=0, peer_fails=0, fallbacks=0, events=0,
             t_ours=0.0, t_peer=0.0, self_excess=0.0)
    for _, raw in least_sample(case, p, q, rounds, warm, seed + 1, chunk):
        for history in raw:
            decoder.reset()
            for row in history:
                decoder.update(row)
            decoder.decode_history()
    for errors, raw in least_sample(case, p, q, rounds, shots, seed, chunk):
        ours = np.empty((len(raw), case.n_qubits), dtype=np.uint8)
        for s, history in enumerate(raw):
            decoder.reset()
            for row in history:
                decoder.update(row)
            t0 = time.perf_counter()
            ours[s] = decoder.decode_history()
            r["t_ours"] += time.perf_counter() - t0
            r["fallbacks"] += decoder.last_decode_used_fallback
        events = events_of(raw)
        t0 = time.perf_counter()
        for mt, ev in zip(judge.peer.matchings, judge.peer.split(events)):
            for row in ev:
                mt.decode(row)
        r["t_peer"] += time.perf_counter() - t0
        r["events"] += int(events.sum())
        theirs, w_star = judge.optimum(events)
        w_ours, resolved = judge.explanation(raw, events, ours)
        # PyMatching's own corrections judged the same way must come back at its weights.
        w_self, _ = judge.explanation(raw, events, theirs)
        r["self_excess"] = max(r["self_excess"], float(np.abs(w_self - w_star).max()))
        r["resolved"] += resolved
        excess = w_ours - w_star
        over = excess > judge.tolerance(w_ours, w_star)
        r["heavier"] += int(over.sum())
        if over.any():
            r["excess"] = max(r["excess"], float(excess[over].max()))
        r["fails"] += int(case.failures(errors ^ ours, completion).sum())
        r["peer_fails"] += int(case.failures(errors ^ theirs, completion).sum())
    r["t_ours"] /= shots
    r["t_peer"] /= shots
    return r


def least_rows(args, given, default):
    """Rows given as family:d:T:p:q/p:shots,... or the default rows, shots times --least-scale."""
    rows = default
    if given:
        rows = []
        for item in given.split(","):
            f, d, t, p, r, shots = item.split(":")
            rows.append((f, int(d), int(t), float(p), float(r), int(shots)))
    return [(f, d, t, p, r, max(1, round(shots * args.least_scale))) for f, d, t, p, r, shots in rows]


def least_main(args):
    """The least-weight section: one table per history length and the targets."""
    print("## Least weight: each correction's lightest explanation against PyMatching's optimum\n", flush=True)
    header = ["code", "T", "p %", "q %", "shots", "events / shot", "heavier than PyMatching", "largest excess",
              "failures ours", "failures PyMatching", "accuracy", "ours µs", "PyMatching µs"]
    tables, missed = {}, {"weight": [], "accuracy": [], "fallback": []}
    self_excess, resolved = 0.0, 0
    for f, d, rounds, p, ratio, shots in least_rows(args, args.least_rows, LEAST_ROWS):
        case = Case(f, d)
        q = ratio * p
        t0 = time.perf_counter()
        r = least_case(case, rounds, p, q, shots, bc.case_seed(args.seed, f"{f}:least:{rounds}:{ratio:g}", d, p),
                       min(shots, args.least_warm))
        self_excess = max(self_excess, r["self_excess"])
        resolved += r["resolved"]
        label = f"{case.label} T={rounds} p={100 * p:g} % q={100 * q:g} %"
        if r["heavier"]:
            missed["weight"].append(f"{label} ({r['heavier']}, up to {r['excess']:.3f})")
        if r["fallbacks"]:
            missed["fallback"].append(f"{label} ({r['fallbacks']})")
        accuracy = held_text(r["fails"], r["peer_fails"], shots, LEAST_FACTOR)
        if accuracy == "missed":
            missed["accuracy"].append(f"{label} ({r['fails']} against {r['peer_fails']})")
        row = [case.label, rounds, f"{100 * p:g}", f"{100 * q:g}", shots, f"{r['events'] / shots:.1f}", r["heavier"],
               f"{r['excess']:.3f}" if r["heavier"] else "-", f"{r['fails']} ({rate_text(r['fails'], shots)})",
               f"{r['peer_fails']} ({rate_text(r['peer_fails'], shots)})", accuracy, f"{1e6 * r['t_ours']:.1f}",
               f"{1e6 * r['t_peer']:.1f}"]
        tables.setdefault("d" if rounds == d else rounds, []).append(row)
        print(" | ".join(str(c) for c in row) + f" | {time.perf_counter() - t0:.1f} s", file=sys.stderr, flush=True)
    for key, rows in tables.items():
        title = "T = d rounds (full windows)" if key == "d" else f"T = {key} round" + ("s" if key != 1 else "")
        print(f"### {title}\n")
        print(bc.markdown_table(header, rows) + "\n")
    goals = {"weight": "no shot heavier than PyMatching's optimum beyond 2^-16 per edge",
             "accuracy": f"failures within {LEAST_FACTOR}x PyMatching's or 3 standard errors",
             "fallback": "no decode fell back to union-find"}
    for key, cases in missed.items():
        print(f"- {goals[key]}: " + ("held on every row" if not cases else "missed: " + "; ".join(cases)))
    print(f"- toric explanations whose class the integer program settled: {resolved}; PyMatching's own "
          f"corrections judged the same way: at most {self_excess:.2g} from its weights\n", flush=True)


def edge_program_weight(case, block, rounds, w_data, w_meas, raw, correction):
    """W(c) of one check type by an integer program over every edge of its 3-D graph, the class
    written directly: the edges' correction plus c is a sum of `stabilizers` (a check on ours)."""
    h, stabilizers = block["h"], block["stabilizers"]
    m, n = h.shape
    graph, weights, _ = space_time_matrix(h, rounds, w_data, w_meas)
    edges, nodes, k = graph.shape[1], rounds * m, len(stabilizers)
    checks = slice(block["first_check"], block["first_check"] + m)
    lit = events_of(raw[None])[0][:, checks].reshape(-1)
    # Variables: the edges, per node a count of pairs, per stabilizer whether it is in the sum,
    # per qubit a count of pairs.
    size = edges + nodes + k + n
    a = scipy.sparse.lil_matrix((nodes + n, size))
    a[:nodes, :edges] = graph
    a[:nodes, edges:edges + nodes] = -2 * scipy.sparse.identity(nodes)
    for q in range(n):
        a[nodes + q, [t * n + q for t in range(rounds)]] = 1
        a[nodes + q, [edges + nodes + i for i, stabilizer in enumerate(stabilizers) if q in stabilizer]] = 1
        a[nodes + q, edges + nodes + k + q] = -2
    # sum over rounds + stabilizers + c = 2 x: the pair count may go down to -1 for c = 1.
    target = np.concatenate([lit, -correction.astype(float)])
    lower = np.concatenate([np.zeros(edges + nodes + k), np.full(n, -1.0)])
    upper = np.concatenate([np.ones(edges), np.full(nodes, np.inf), np.ones(k), np.full(n, np.inf)])
    res = scipy.optimize.milp(np.concatenate([weights, np.zeros(size - edges)]),
                              constraints=[scipy.optimize.LinearConstraint(a.tocsr(), target, target)],
                              integrality=np.ones(size), bounds=scipy.optimize.Bounds(lower, upper))
    return res.fun


def least_check_main(args):
    """--sections least-check: the judge's W(c) against `edge_program_weight` on small codes, for
    PyMatching's corrections, those with random flips added, and random corrections."""
    rng = np.random.default_rng(args.seed)
    worst, count = 0.0, 0
    for family in LEAST_FAMILIES:
        case = Case(family, 3)
        for rounds in (1, 2, 3):
            p, q = 0.08, 0.05
            judge = ExplanationJudge(case, rounds, p, q)
            _, raw = sample(case, p, q, rounds, 40, False, [args.seed, rounds])
            events = events_of(raw)
            theirs, _ = judge.optimum(events)
            for c in (theirs, theirs ^ (rng.random(theirs.shape) < 0.15), rng.random(theirs.shape) < 0.3):
                c = c.astype(np.uint8)
                judged, _ = judge.explanation(raw, events, c)
                for s in range(len(raw)):
                    exact = sum(edge_program_weight(case, b, rounds, weight(p), weight(q), raw[s],
                                                    c[s, b["first_qubit"]:b["first_qubit"] + b["h"].shape[1]])
                                for b in case.blocks)
                    worst = max(worst, abs(exact - judged[s]))
                    count += 1
        print(f"{family} d=3, 1-3 rounds: {count} corrections so far, largest difference {worst:.2g}", file=sys.stderr,
              flush=True)
    print(f"- the lightest explanations of {count} corrections (toric, planar and rotated d = 3, 1-3 rounds) "
          f"against an integer program over every edge: largest difference {worst:.2g}\n", flush=True)


LEAST_TIME_ROWS = tuple((f, d, d, p, r, 2000) for f in LEAST_FAMILIES for d in (5, 7, 9) for p in (0.002, 0.005, 0.01)
                        for r in (0.5, 1, 2))


def load_module(directory):
    """Another build of the module (a build directory holding tarvex_decoder_v3*.so, e.g. of the
    commit before a change), loaded beside the one imported; each keeps its own code and state."""
    import glob
    import importlib.machinery
    import importlib.util
    found = sorted(glob.glob(os.path.join(directory, "tarvex_decoder_v3*.so")))
    if not found:
        raise SystemExit(f"no tarvex_decoder_v3*.so in {directory}")
    loader = importlib.machinery.ExtensionFileLoader("tarvex_decoder_v3", found[0])
    module = importlib.util.module_from_spec(importlib.util.spec_from_file_location("tarvex_decoder_v3", found[0],
                                                                                    loader=loader))
    loader.exec_module(module)
    return module


def paired_times(modules, case, rounds, p, q, shots, seed, warm, repeats, block=100):
    """Seconds per decode_history (its rounds pushed untimed) of each module's SpaceTimeDecoder on
    the same histories, after `warm` others: blocks of shots alternate between the modules (the
    first to go alternating too), each module's best of `repeats` passes. Also whether the
    modules' corrections agreed on every timed shot."""
    decoders = [m.SpaceTimeDecoder(case.checks, case.types, rounds, [p] * case.n_qubits, [q] * case.n_checks)
                for m in modules]
    _, warm_raw = sample(case, p, q, rounds, warm, False, [seed, 1])
    _, raw = sample(case, p, q, rounds, shots, False, [seed, 2])
    answers = [np.empty((shots, case.n_qubits), dtype=np.uint8) for _ in modules]

    def run(k, histories, start=0):
        decoder, spent = decoders[k], 0.0
        for s, history in enumerate(histories):
            decoder.reset()
            for row in history:
                decoder.update(row)
            t0 = time.perf_counter()
            answers[k][start + s] = decoder.decode_history()
            spent += time.perf_counter() - t0
        return spent

    for k in range(len(modules)):
        for start in range(0, warm, block):
            run(k, warm_raw[start:start + block])
    best = [math.inf] * len(modules)
    for r in range(repeats):
        spent = [0.0] * len(modules)
        for i, start in enumerate(range(0, shots, block)):
            order = range(len(modules)) if (i + r) % 2 == 0 else reversed(range(len(modules)))
            for k in order:
                spent[k] += run(k, raw[start:start + block], start)
        best = [min(b, s / shots) for b, s in zip(best, spent)]
    return best, all(np.array_equal(answers[0], a) for a in answers[1:])


def least_time_main(args):
    """--sections least-time: decode_history of this module against --old-module's, interleaved,
    on the full windows of the time target (or --least-time-rows)."""
    if not args.old_module:
        raise SystemExit("--sections least-time needs --old-module DIR")
    old = load_module(args.old_module)
    rows = least_rows(args, args.least_time_rows, LEAST_TIME_ROWS)
    print(f"## decode_history against the module of --old-module (one thread; µs per decode, best of "
          f"{args.time_repeats} interleaved passes)\n", flush=True)
    header = ["code", "T", "p %", "q %", "shots", "events / shot", "before µs", "after µs", "after / before",
              "same answers"]
    out, missed = [], []
    for f, d, rounds, p, ratio, shots in rows:
        case = Case(f, d)
        q = ratio * p
        seed = bc.case_seed(args.seed, f"{f}:least-time:{rounds}:{ratio:g}", d, p)
        (t_old, t_new), same = paired_times([old, tv], case, rounds, p, q, shots, seed, min(shots, args.least_warm),
                                            args.time_repeats)
        events = events_of(sample(case, p, q, rounds, shots, False, [seed, 2])[1]).sum() / shots
        out.append([case.label, rounds, f"{100 * p:g}", f"{100 * q:g}", shots, f"{events:.1f}", f"{1e6 * t_old:.1f}",
                    f"{1e6 * t_new:.1f}", f"{t_new / t_old:.2f}", "yes" if same else "no"])
        if rounds == d and d <= 9 and p <= 0.01 and t_new > 1.3 * t_old:
            missed.append(f"{case.label} T={rounds} p={100 * p:g} % q={100 * q:g} % ({t_new / t_old:.2f}x)")
        print(" | ".join(str(c) for c in out[-1]), file=sys.stderr, flush=True)
    print(bc.markdown_table(header, out) + "\n")
    print("- full windows at d <= 9, p <= 1 % within 1.3x of the module before: " +
          ("held on every row" if not missed else "missed: " + "; ".join(missed)) + "\n", flush=True)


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
    ap.add_argument("--sections", default="peer,long,filling,least",
                    help="peer: T = d rounds against PyMatching; long: long streams; filling: window not yet full; "
                         "least: each correction's lightest explanation against PyMatching's optimum; "
                         "least-time (not by default): decode_history against --old-module's; least-check (not by "
                         "default): the least-weight judge against an integer program over every edge")
    ap.add_argument("--filling-families", default="toric,surface")
    ap.add_argument("--filling-sizes", default="5,7,9")
    ap.add_argument("--filling-rates", default="0.005,0.01")
    ap.add_argument("--filling-shots", type=int, default=20000)
    ap.add_argument("--least-rows", default=None,
                    help="rows of the least-weight section, family:d:T:p:q/p:shots,... (default: LEAST_ROWS)")
    ap.add_argument("--least-scale", type=float, default=1.0, help="shots of every least-weight row times this")
    ap.add_argument("--least-warm", type=int, default=500,
                    help="histories each least-weight row's decoder decodes before the timed ones (at most its shots)")
    ap.add_argument("--old-module", default=None,
                    help="least-time: a build directory holding another tarvex_decoder_v3*.so to time against")
    ap.add_argument("--least-time-rows", default=None,
                    help="rows of least-time, family:d:T:p:q/p:shots,... (default: the full windows at d <= 9)")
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
    if "least" in sections:
        least_main(args)
    if "least-time" in sections:
        least_time_main(args)
    if "least-check" in sections:
        least_check_main(args)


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
