"""A slow, literal Python rendering of the BPOSDDecoder decode (flooding min-sum and exact
schedules, ordered-statistics post-processing with the combination sweep), written from the
decoder's description rather than from src/bp, to check the library shot by shot
(bench/bp_gap.py). Plain Python floats (IEEE doubles, math.log / math.tanh as the C library
computes them) so that posteriors can be compared bit for bit; GF(2) rows are Python integers.

`LiteralBpOsd(..., variant=...)` also runs a few departures from the decoder's rules, for the
logical-error-rate experiments of bench/bp_gap.py only (the library follows the default rules):

    stop      "settle" (default): stop after the first iteration whose largest posterior change
              is below 1e-6; "syndrome": stop after the first iteration whose hard decision
              reproduces the syndrome.
    accept    "threshold" (default): a valid hard decision of weight <= 4|s| + 8 is returned
              without post-processing; "valid": any valid hard decision is.
    preferred "hard" (default): free columns of every GF(2) solve take the hard decision;
              "zero": they take 0.
    sweep     "free" (default): subsets of 1 .. min(W, 8) of the L = min(F, max(2W, 6)) least
              reliable of the F columns that are neither pivots of OSD-0 nor columns of zeros
              (a qubit that no check lists an odd number of times), size by size until a size
              brings no improvement; "least": the same over the L = min(n, max(2W, 6)) least
              reliable columns, pivots or not (the earlier rule: a pivot's flip gives the OSD-0
              solution back); "cs": every single free column, then every pair of the first W free
              columns (no early stop).
    order     "reliability" (default): columns by ascending |posterior| key, ties larger qubit
              first; "signed": by ascending posterior (most likely flipped first), same ties.
"""

import itertools
import math

INF = math.inf
CLAMP = 1e6  # an infinite check-to-qubit magnitude
SATURATION = 1e100  # the largest finite one
SETTLE = 1e-6
ITERATIONS = 50

PHI_START = 0.25
PHI_STEP = 19.75 / 65535
PHI_TABLE = [-math.log(math.tanh((i * PHI_STEP + PHI_START) * 0.5)) for i in range(65536)]
assert PHI_STEP == 0.00030136568245975434


def phi(x):
    if x == 0.0:
        return INF
    if x < 0.25:
        return -math.log(math.tanh(x * 0.5))
    if x >= 20.0:
        return 0.0
    t = (x - 0.25) / PHI_STEP
    k = int(t)
    return PHI_TABLE[k] + (PHI_TABLE[k + 1] - PHI_TABLE[k]) * (t - k)


def clamp_rate(p):
    return min(max(p, 1e-10), 0.9999999999)


DEFAULT = {"stop": "settle", "accept": "threshold", "preferred": "hard", "sweep": "free", "order": "reliability"}


class LiteralBpOsd:
    def __init__(self, checks, n_qubits, error_rate, bp_method="exact", osd_order=0, variant=None):
        self.checks = [list(map(int, c)) for c in checks]
        self.n = int(n_qubits)
        self.m = len(self.checks)
        self.error_rate = 0.1 if not math.isfinite(error_rate) else clamp_rate(error_rate)
        self.method = bp_method
        self.order = int(osd_order)
        self.variant = dict(DEFAULT, **(variant or {}))
        # qubit_to_checks, and the cross positions: for the occurrence (c, l) of qubit q, k is its
        # entry in q's list; for entry k of q, l is its position in c's list.
        self.q_checks = [[] for _ in range(self.n)]
        self.c2q_pos = []  # per check: list over positions of k
        self.q2c_pos = [[] for _ in range(self.n)]  # per qubit: list over entries of l
        for c, qs in enumerate(self.checks):
            ks = []
            for l, q in enumerate(qs):
                ks.append(len(self.q_checks[q]))
                self.q_checks[q].append(c)
                self.q2c_pos[q].append(l)
            self.c2q_pos.append(ks)

    def prior(self):
        p = clamp_rate(self.error_rate)
        return math.log((1.0 - p) / p)

    # ---- belief propagation -------------------------------------------------------------
    def iteration(self, syndrome, c2q, q2c, posterior, prior):
        # 1. qubit-to-check: prior plus every other incoming message, in slot order.
        for q in range(self.n):
            gathered = [c2q[c][self.q2c_pos[q][k]] for k, c in enumerate(self.q_checks[q])]
            for k in range(len(gathered)):
                s = prior
                for j, g in enumerate(gathered):
                    if j != k:
                        s += g
                q2c[q][k] = s
        # 2. check-to-qubit.
        for c, qs in enumerate(self.checks):
            s = -1.0 if syndrome[c] == 1 else 1.0
            incoming = [q2c[q][self.c2q_pos[c][k]] for k, q in enumerate(qs)]
            for j in range(len(qs)):
                sign = s
                for k, mk in enumerate(incoming):
                    if k != j and mk < 0:
                        sign = -sign
                if self.method == "min_sum":
                    mag = INF
                    for k, mk in enumerate(incoming):
                        if k != j and not math.isnan(abs(mk)) and abs(mk) < mag:
                            mag = abs(mk)
                else:
                    total = 0.0
                    for k, mk in enumerate(incoming):
                        if k != j:
                            total += phi(abs(mk))
                    mag = phi(total)
                if math.isinf(mag):
                    mag = CLAMP
                elif mag > SATURATION:
                    mag = SATURATION
                c2q[c][j] = sign * mag
        # 3. posteriors.
        largest = 0.0
        for q in range(self.n):
            v = prior
            for k, c in enumerate(self.q_checks[q]):
                v += c2q[c][self.q2c_pos[q][k]]
            change = abs(v - posterior[q])
            if change > largest:
                largest = change
            posterior[q] = v
        return largest

    def run_bp(self, syndrome, max_iterations=ITERATIONS):
        """(posteriors, iterations run)."""
        prior = self.prior()
        c2q = [[0.0] * len(qs) for qs in self.checks]
        q2c = [[0.0] * len(cs) for cs in self.q_checks]
        posterior = [prior] * self.n
        it = 0
        while it < max_iterations:
            change = self.iteration(syndrome, c2q, q2c, posterior, prior)
            it += 1
            if self.variant["stop"] == "settle":
                if change < SETTLE:
                    break
            elif self.reproduces([1 if v < 0 else 0 for v in posterior], syndrome):
                break
        return posterior, it

    # ---- ordered statistics -------------------------------------------------------------
    def reproduces(self, correction, syndrome):
        for c, qs in enumerate(self.checks):
            parity = 0
            for q in qs:
                parity ^= correction[q]
            if (parity & 1) != (syndrome[c] & 1):
                return False
        return True

    def solve(self, syndrome, order, preferred):
        """gf2_solve_in_column_order: (consistent, {column: value}, pivot positions)."""
        n, m = self.n, len(syndrome)
        position = [0] * n
        for k, col in enumerate(order):
            position[col] = k
        rows = []
        for i in range(m):
            r = 0
            for q in self.checks[i]:
                if q < n:
                    r ^= 1 << position[q]
            if syndrome[i] & 1:
                r |= 1 << n
            rows.append(r)
        pivot_row = [None] * n
        r = 0
        for k in range(n):
            if r == m:
                break
            bit = 1 << k
            found = next((i for i in range(r, m) if rows[i] & bit), None)
            if found is None:
                continue
            rows[r], rows[found] = rows[found], rows[r]
            for i in range(m):
                if i != r and rows[i] & bit:
                    rows[i] ^= rows[r]
            pivot_row[k] = r
            r += 1
        if any(rows[i] >> n & 1 for i in range(r, m)):
            return False, None, None
        solution = [0] * n
        free_ones = 0
        for k in range(n):
            if pivot_row[k] is None:
                solution[k] = preferred[order[k]] & 1
                if solution[k]:
                    free_ones |= 1 << k
        for k in range(n):
            p = pivot_row[k]
            if p is not None:
                solution[k] = (rows[p] >> n & 1) ^ (bin(rows[p] & free_ones).count("1") & 1)
        out = {order[k]: solution[k] for k in range(len(order))}
        return True, out, [k for k in range(n) if pivot_row[k] is not None]

    @staticmethod
    def key(v):
        scaled = abs(v) * 1000000.0
        if math.isnan(scaled):
            return 0
        if scaled >= 2.0**63:
            return 2**63 - 1
        # Nearest integer, halves away from zero (scaled >= 0; scaled - floor is exact).
        whole = math.floor(scaled)
        return min(whole + (1 if scaled - whole >= 0.5 else 0), 2**63 - 1)

    def osd(self, posterior, syndrome, trace=None):
        n = self.n
        # A column of zeros (a qubit that no check lists an odd number of times) changes no
        # check: the hard decision leaves it clear, and being never a pivot it stays so.
        listed = [any(self.q_checks[q].count(c) % 2 for c in self.q_checks[q]) for q in range(n)]
        hard = [1 if v < 0 and listed[q] else 0 for q, v in enumerate(posterior)]
        w_hd = sum(hard)
        valid_hd = self.reproduces(hard, syndrome)
        defects = sum(b & 1 for b in syndrome)
        threshold = 4294967295 if defects >= 1073741824 else min(4 * defects + 8, 4294967295)
        if trace is not None:
            trace.update(hard=hard, valid_hd=valid_hd)
        if valid_hd and (w_hd <= threshold or self.variant["accept"] == "valid"):
            if trace is not None:
                trace.update(path="accept")
            return list(hard)
        if self.variant["order"] == "reliability":
            keys = [self.key(v) for v in posterior]
        else:
            keys = [(-1 if v < 0 else 1) * self.key(v) for v in posterior]
        order = sorted(range(n), key=lambda q: (keys[q], -q))
        preferred = hard if self.variant["preferred"] == "hard" else [0] * n
        ok, sol, pivots = self.solve(syndrome, order, preferred)
        out = [sol[q] for q in range(n)] if ok else list(hard)
        best = sum(out)
        path = "osd0"
        if valid_hd and w_hd < best:
            out, best, path = list(hard), w_hd, "hard"
        if trace is not None:
            trace.update(order=order, path=path, osd0=list(out))
        if self.order == 0:
            return out
        sweep = self.variant["sweep"]
        if sweep != "least" and not ok:
            # Every subset is inconsistent as well (a subset only adds columns of the matrix to
            # the syndrome): nothing can improve.
            return out
        pivot_set = set(pivots) if ok else set()
        # A column of zeros is never a pivot, and its flip leaves the syndrome alone.
        free = [order[k] for k in range(n) if k not in pivot_set and listed[order[k]]]
        state = {"out": out, "best": best}

        def evaluate(columns):
            """The subset's candidate: the solve of the syndrome with the columns' checks flipped,
            the columns flipped back; kept when strictly lighter and valid."""
            syn = list(syndrome)
            for q in columns:
                for c in self.q_checks[q]:
                    syn[c] ^= 1
            ok2, sol2, _ = self.solve(syn, order, preferred)
            if not ok2:
                return False
            cand = [sol2[q] for q in range(n)]
            for q in columns:
                cand[q] ^= 1
            w = sum(cand)
            if w < state["best"] and self.reproduces(cand, syndrome):
                state["best"], state["out"] = w, cand
                return True
            return False

        if sweep == "cs":
            # Every single free column, then every pair of the first W free columns.
            for q in free:
                if evaluate([q]) and trace is not None:
                    trace["path"] = "sweep1"
            pairs = free[: self.order]
            for a in range(len(pairs)):
                for b in range(a + 1, len(pairs)):
                    if evaluate([pairs[a], pairs[b]]) and trace is not None:
                        trace["path"] = "sweep2"
            return state["out"]
        columns = order if sweep == "least" else free
        L = min(len(columns), max(2 * self.order, 6))
        candidates = columns[:L]
        for k in range(1, min(self.order, 8) + 1):
            # Subsets of size k in lexicographic order of candidate positions.
            improved = False
            for subset in itertools.combinations(candidates, k):
                improved |= evaluate(list(subset))
            if not improved:
                break
            if trace is not None:
                trace["path"] = f"sweep{k}"
        return state["out"]

    def decode(self, syndrome, trace=None):
        posterior, it = self.run_bp(syndrome)
        if trace is not None:
            trace.update(posterior=posterior, iterations=it)
        return self.osd(posterior, syndrome, trace)
