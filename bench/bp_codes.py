"""Codes and checks for the belief-propagation benchmarks: the rotated surface code (one check
type), hypergraph-product codes of small classical LDPC codes, their logical operators, and
independent bit-flip sampling. Shared by compare_ldpc.py; bp_osd_bench.cc builds the same codes
in C++."""

import numpy as np

U8 = np.uint8


def rotated_surface_code(d):
    """(hz, hx) of the distance-d rotated surface code on d x d data qubits (qubit r*d + c).

    Face (i, j), 0 <= i, j <= d, touches the data qubits (i-1 .. i, j-1 .. j) inside the grid.
    Faces with (i + j) odd are Z checks (the decoding checks: they see X errors), the others X
    checks; weight-2 faces are kept only on the left and right sides for Z and on the top and
    bottom for X, so each type has (d*d - 1) / 2 checks and every qubit lies in at most two Z
    checks."""
    hz, hx = [], []
    for i in range(d + 1):
        for j in range(d + 1):
            qubits = [r * d + c for r in (i - 1, i) for c in (j - 1, j) if 0 <= r < d and 0 <= c < d]
            z = (i + j) % 2 == 1
            if len(qubits) == 4 or (len(qubits) == 2 and (j in (0, d) if z else i in (0, d))):
                (hz if z else hx).append(qubits)
    return to_matrix(hz, d * d), to_matrix(hx, d * d)


def regular_ldpc(n, col_weight, row_weight, seed):
    """A random (col_weight, row_weight)-regular classical check matrix without repeated rows or
    weight-0 columns (configuration model, redrawn until it has no double edges)."""
    m = n * col_weight // row_weight
    rng = np.random.default_rng(seed)
    while True:
        sockets = np.repeat(np.arange(n), col_weight)
        rng.shuffle(sockets)
        h = np.zeros((m, n), U8)
        ok = True
        for r in range(m):
            cols = sockets[r * row_weight:(r + 1) * row_weight]
            if len(set(cols.tolist())) < row_weight:
                ok = False
                break
            h[r, cols] = 1
        if ok and len({row.tobytes() for row in h}) == m:
            return h


def hypergraph_product(h):
    """(hz, hx) of the hypergraph product of h with itself: n^2 + m^2 qubits."""
    m, n = h.shape
    hx = np.hstack([np.kron(h, np.eye(n, dtype=U8)), np.kron(np.eye(m, dtype=U8), h.T)]) % 2
    hz = np.hstack([np.kron(np.eye(n, dtype=U8), h), np.kron(h.T, np.eye(m, dtype=U8))]) % 2
    return hz.astype(U8), hx.astype(U8)


def to_matrix(checks, n):
    h = np.zeros((len(checks), n), U8)
    for i, c in enumerate(checks):
        h[i, c] ^= 1
    return h


def to_checks(h):
    return [np.flatnonzero(row).tolist() for row in h]


def gf2_row_reduce(a):
    """(reduced copy, pivot columns) of a over GF(2)."""
    a = a.copy() % 2
    pivots, r = [], 0
    for c in range(a.shape[1]):
        rows = np.flatnonzero(a[r:, c]) + r
        if rows.size == 0:
            continue
        a[[r, rows[0]]] = a[[rows[0], r]]
        hit = np.flatnonzero(a[:, c])
        hit = hit[hit != r]
        a[hit] ^= a[r]
        pivots.append(c)
        r += 1
        if r == a.shape[0]:
            break
    return a[:r], pivots


def gf2_nullspace(h):
    reduced, pivots = gf2_row_reduce(h)
    n = h.shape[1]
    free = [c for c in range(n) if c not in set(pivots)]
    basis = []
    for f in free:
        v = np.zeros(n, U8)
        v[f] = 1
        for row, p in zip(reduced, pivots):
            if row[f]:
                v[p] = 1
        basis.append(v)
    return np.array(basis, U8).reshape(len(basis), n)


def logical_operators(hz, hx):
    """Z logicals: kernel vectors of hx outside the row space of hz. A residual X error r (with
    hz r = 0) is a logical failure exactly when some of them anticommutes with it."""
    rank = len(gf2_row_reduce(hz)[1])
    found, stack = [], hz.copy()
    for v in gf2_nullspace(hx):
        trial = np.vstack([stack, v])
        new_rank = len(gf2_row_reduce(trial)[1])
        if new_rank > rank:
            found.append(v)
            stack, rank = trial, new_rank
    return np.array(found, U8)


def sample(hz, p, shots, seed):
    """(errors, syndromes) of independent flips with probability p."""
    rng = np.random.default_rng(seed)
    errors = (rng.random((shots, hz.shape[1])) < p).astype(U8)
    syndromes = (errors.astype(np.int64) @ hz.T.astype(np.int64) % 2).astype(U8)
    return errors, syndromes


def failures(hz, logicals, errors, corrections):
    """(shots whose correction misses its syndrome, shots left with a logical error)."""
    residual = (errors ^ corrections).astype(np.int64)
    wrong = ((residual @ hz.T.astype(np.int64)) % 2).any(axis=1)
    logical = ((residual @ logicals.T.astype(np.int64)) % 2).any(axis=1)
    return int(wrong.sum()), int((logical | wrong).sum())


CODES = {
    "surface9": lambda: rotated_surface_code(9),
    "surface13": lambda: rotated_surface_code(13),
    "surface17": lambda: rotated_surface_code(17),
    # [[225, 9]] and [[400, 16]] codes from random (3, 4)-regular classical codes.
    "hgp225": lambda: hypergraph_product(regular_ldpc(12, 3, 4, seed=7)),
    "hgp400": lambda: hypergraph_product(regular_ldpc(16, 3, 4, seed=11)),
}
