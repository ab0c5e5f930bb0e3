"""Python-level per-round latency of StreamingDecoder.update and SlidingWindowDecoder.update,
in the space-time mode and the deprecated accumulation modes, against the window (history) size
and the number of rounds pushed: the goal is a latency flat in the rounds pushed (after 10^4
rounds at most 1.25 x that after 10^2). The C++ figures of the same updates, with their
allocation counts, are multiround_bench's.

The stream is stationary: experiments of 2 x window rounds of the distance-5 rotated surface
code's checks of one type, data errors accumulated from the start of each experiment and
measurement errors, each at p = 0.5 %, cycled from a pool. One decoder per checkpoint is fed
its number of rounds; then all are timed in turn on the same rounds (best of five blocks).
"""

import time
import warnings

import numpy as np

import tarvex_decoder_v3 as tv

P = 0.005
CHECKPOINTS = (100, 1000, 10000)
BLOCK = 300
FLAT_FACTOR = 1.25


def rotated_surface_z(d):
    checks = []
    for i in range(d + 1):
        for j in range(1, d):
            if (i + j) % 2:
                continue
            if i in (0, d):
                r = 0 if i == 0 else d - 1
                checks.append([r * d + j - 1, r * d + j])
            else:
                checks.append([(i - 1) * d + j - 1, (i - 1) * d + j, i * d + j - 1, i * d + j])
    return checks, d * d


def stream(checks, n_qubits, window, rng, length=4096):
    h = np.zeros((len(checks), n_qubits), np.uint8)
    for i, c in enumerate(checks):
        h[i, c] = 1
    rounds = []
    while len(rounds) < length:
        error = np.zeros(n_qubits, np.uint8)
        for _ in range(2 * window):
            error ^= (rng.random(n_qubits) < P).astype(np.uint8)
            s = (h @ error % 2).astype(np.uint8) ^ (rng.random(len(checks)) < P).astype(np.uint8)
            rounds.append(np.ascontiguousarray(s))
    return rounds


def main():
    checks, n = rotated_surface_z(5)
    space_time = {"check_types": [False] * len(checks), "p_data": [P] * n, "p_meas": [P] * len(checks)}
    kinds = [
        ("StreamingDecoder space-time", lambda w: tv.StreamingDecoder(checks, n, w, **space_time)),
        ("StreamingDecoder OR (deprecated)", lambda w: tv.StreamingDecoder(checks, n, w)),
        ("SlidingWindowDecoder space-time", lambda w: tv.SlidingWindowDecoder(checks, n, w, **space_time)),
        ("SlidingWindowDecoder decay (deprecated)", lambda w: tv.SlidingWindowDecoder(checks, n, w)),
    ]
    print("| decoder | window | " + " | ".join(f"µs/update after {c}" for c in CHECKPOINTS) + " | flat: last / first |")
    print("|---|---:|" + "---:|" * (len(CHECKPOINTS) + 1))
    warnings.simplefilter("ignore", DeprecationWarning)
    for name, make in kinds:
        for window in (5, 15, 50):
            rounds = stream(checks, n, window, np.random.default_rng(window))
            decoders = [make(window) for _ in CHECKPOINTS]
            for d, count in zip(decoders, CHECKPOINTS):
                for i in range(count):
                    d.update(rounds[i % len(rounds)])
            best = [float("inf")] * len(CHECKPOINTS)
            for block in range(6):  # block 0 untimed
                for k, d in enumerate(decoders):
                    t0 = time.perf_counter()
                    for i in range(block * BLOCK, (block + 1) * BLOCK):
                        d.update(rounds[i % len(rounds)])
                    if block:
                        best[k] = min(best[k], (time.perf_counter() - t0) / BLOCK * 1e6)
            flat = best[-1] / best[0]
            cells = " | ".join(f"{b:.2f}" for b in best)
            mark = "" if flat <= FLAT_FACTOR else " **NOT FLAT**"
            print(f"| {name} | {window} | {cells} | {flat:.2f}{mark} |", flush=True)


if __name__ == "__main__":
    main()
