"""Code families, syndrome sampling and checks shared by the Python benchmarks.

Every family is a matching graph (each qubit in at most two checks), so a syndrome is the XOR of
a few gathered error columns: s = H e (mod 2) without building H. Checks of different widths
(the planar code's) are padded to the widest with a repeat of their first qubit that a mask
leaves out of the XOR.
"""

import dataclasses
import itertools
import os
import sys
import time
import zlib

import numpy as np

import tarvex_decoder_v3 as tv

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from matching_codes import toric_checks  # noqa: E402

FAMILIES = ("rep", "ring", "toric", "planar")
SIZES = (11, 25, 41)
RATES = (0.01, 0.05, 0.10)


@dataclasses.dataclass
class Code:
    family: str
    d: int
    checks: list  # check_to_qubits as given to the decoders
    n_qubits: int
    table: np.ndarray  # (n_checks, width) qubit ids, short checks padded with their first id
    mask: np.ndarray  # (n_checks, width) uint8: 1 for a real entry of the check, 0 for padding

    @property
    def n_checks(self):
        return len(self.checks)

    @property
    def label(self):
        return f"{self.family} d={self.d}"


def planar_checks(d):
    """The planar surface code's matching graph for one check type: d rows of d - 1 checks. Row r
    holds the horizontal qubits r(2d - 1) + k, k < d, of which the first and the last lie in one
    check only (the left and right boundary), and below it the vertical qubits r(2d - 1) + d + k,
    k < d - 1, each joining check (r, k) to check (r + 1, k): d^2 + (d - 1)^2 qubits."""
    cols, stride = d - 1, 2 * d - 1
    checks = []
    for r in range(d):
        for k in range(cols):
            check = []
            if r > 0:
                check.append((r - 1) * stride + d + k)
            check += [r * stride + k, r * stride + k + 1]
            if r + 1 < d:
                check.append(r * stride + d + k)
            checks.append(check)
    return checks, d * d + (d - 1) * (d - 1)


def planar_dual_checks(d):
    """The other check type of the planar code of `planar_checks(d)`, on the same qubits: the
    faces between rows r and r + 1 (r < d - 1), d of them per row. Face (r, k) holds the
    horizontal qubits r(2d - 1) + k and (r + 1)(2d - 1) + k and the vertical qubits beside them,
    r(2d - 1) + d + k - 1 (k > 0) and r(2d - 1) + d + k (k < d - 1); the horizontal qubits of the
    first and the last row lie in one face only (the top and bottom boundary)."""
    cols, stride = d - 1, 2 * d - 1
    checks = []
    for r in range(d - 1):
        for k in range(d):
            check = [r * stride + k]
            if k > 0:
                check.append(r * stride + d + k - 1)
            if k < cols:
                check.append(r * stride + d + k)
            check.append((r + 1) * stride + k)
            checks.append(check)
    return checks, d * d + (d - 1) * (d - 1)


def rotated_surface_checks(d):
    """The rotated surface code on a d x d grid of qubits r d + c: faces with corners (r, c) ..
    (r + 1, c + 1), r and c from -1 to d - 1, of type Z when r + c is even; every inner face, the
    Z faces on the top and bottom edges, the X faces on the left and right edges (two qubits
    each). Returns (Z checks, X checks)."""
    z, x = [], []
    for r in range(-1, d):
        for c in range(-1, d):
            qubits = [rr * d + cc for rr in (r, r + 1) for cc in (c, c + 1) if 0 <= rr < d and 0 <= cc < d]
            inner = 0 <= r < d - 1 and 0 <= c < d - 1
            is_z = (r + c) % 2 == 0
            if inner or (is_z and r in (-1, d - 1) and 0 <= c < d - 1) or (
                    not is_z and c in (-1, d - 1) and 0 <= r < d - 1):
                (z if is_z else x).append(qubits)
    return z, x


def make_code(family, d):
    if family == "rep":
        checks, n = tv.py_generate_repetition_code_checks(d)
    elif family == "ring":
        checks, n = tv.py_generate_ring_code_checks(d)
    elif family == "toric":
        checks, n = toric_checks(d)
    elif family == "planar":
        checks, n = planar_checks(d)
    elif family == "rotated":
        checks, n = rotated_surface_checks(d)[0], d * d
    else:
        raise ValueError(f"unknown family {family!r} (rep, ring, toric, planar, rotated)")
    width = max(len(c) for c in checks)
    table = np.array([c + [c[0]] * (width - len(c)) for c in checks], dtype=np.intp)
    mask = np.array([[1] * len(c) + [0] * (width - len(c)) for c in checks], dtype=np.uint8)
    return Code(family, d, checks, n, table, mask)


def case_seed(base, family, d, p):
    """A seed per case that does not depend on the interpreter's string hashing."""
    return (base * 1_000_003 + zlib.crc32(f"{family}:{d}:{p:.6f}".encode())) % (1 << 63)


def syndromes_of(code, bits):
    """H x (mod 2) for every row x of `bits` ((shots, n_qubits) uint8, entries 0 or 1)."""
    out = bits[:, code.table[:, 0]].copy()
    for j in range(1, code.table.shape[1]):
        column = bits[:, code.table[:, j]]
        if not code.mask[:, j].all():
            column &= code.mask[:, j]
        out ^= column
    return out


def sample_syndromes(code, p, shots, seed, chunk=8192):
    """(shots, n_checks) uint8 syndromes of independent flips with probability p."""
    rng = np.random.default_rng(seed)
    out = np.empty((shots, code.n_checks), dtype=np.uint8)
    for start in range(0, shots, chunk):
        stop = min(shots, start + chunk)
        errors = (rng.random((stop - start, code.n_qubits), dtype=np.float32) < p).view(np.uint8)
        out[start:stop] = syndromes_of(code, errors)
    return out


def reproduces(code, syndromes, corrections):
    """True when H c = s (mod 2) for every row."""
    return bool(np.array_equal(syndromes_of(code, corrections), syndromes & 1))


def timed(fn, min_time=0.0, repeat=1):
    """Best wall time of `repeat` calls of fn (at least one call, more until min_time has passed)."""
    best = float("inf")
    result = None
    spent = 0.0
    runs = 0
    while runs < repeat or spent < min_time:
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        runs += 1
    return best, result


def per_shot_rate(decode, rows, min_time, blocks=5):
    """Shots per second of decode(row), cycling over `rows`: the best of `blocks` blocks of
    min_time / blocks seconds each (the block least disturbed by other work on the machine)."""
    for row in rows[:32]:
        decode(row)
    best = 0.0
    cycle = itertools.cycle(rows)
    for _ in range(blocks):
        shots = 0
        t0 = time.perf_counter()
        elapsed = 0.0
        while elapsed < min_time / blocks:
            for row in itertools.islice(cycle, 64):
                decode(row)
            shots += 64
            elapsed = time.perf_counter() - t0
        best = max(best, shots / elapsed)
    return best


def rate(v):
    if v >= 1e6:
        return f"{v / 1e6:.2f}M"
    if v >= 1e3:
        return f"{v / 1e3:.1f}k"
    return f"{v:.0f}"


def markdown_table(header, rows):
    align = "|".join("---" if i == 0 else "---:" for i in range(len(header)))
    lines = ["| " + " | ".join(header) + " |", "|" + align + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)
