"""Hostile calls against every public function, constructor, method and property of
tarvex_decoder_v3, generated from a seed; tests/test_hostile_inputs.py runs them in child
processes so that a crash or a hang fails the test instead of ending the run.

Case `i` of seed `s` is drawn from random.Random(f"{s}:{i}") alone, so any case can be
replayed by itself:

    python tests/hostile_cases.py run --seed S --start I --stop I+1 --verbose

The child prints `START <id> <target> <description>` before each case and `DONE <id> <outcome>`
after it; any Exception (and KeyboardInterrupt) is an acceptable outcome, another BaseException is
reported as `BASE <id> <type>: <message>`. A crash shows as a START without its DONE.
"""

import argparse
import faulthandler
import gc
import inspect
import math
import os
import random
import sys
import tempfile
import time

import numpy as np

import tarvex_decoder_v3 as tv

try:
    import decoder_registry
except ImportError:  # run from another directory
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import decoder_registry

U8 = np.uint8
DEFAULT_SEED = 20261214
MEMORY_LIMIT = 4 << 30  # address space of a child: huge allocations fail fast instead of paging
MB = 1 << 20

# ---------------------------------------------------------------------------------------
# Hostile objects

HUGE_INTS = [2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**100, -1, -2**31,
             -2**63, -2**64]
SMALL_INTS = [0, 1, 2, 3, 5, 7, 64, 255, 256]
FLOATS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 0.5, 1.5, -1.0, 1e308, 5e-324, 2.0, 1e-300]
STRINGS = ["", "\ud800", "\udfff\ud800", "\x00", "reject", "best_effort_verified", "Reject", "é" * 3, "0",
           "127.0.0.1:9090", "x" * 5000, "\U0001f600", "[[0, 1]]"]
BYTES = [b"", b"\x00\x01", b"\x01" * 64, bytearray(b"\x01\x00\x01"), memoryview(b"\x00\x01\x01")]


class Evil:
    """Runs `action` when the module converts it; `target` is a container it may mutate."""

    kind = "Evil"

    def __init__(self, action, target=None, value=0, reenter=None, label=""):
        self.action, self.target, self.value, self.reenter = action, target, value, reenter
        self.label = label  # names the target in descriptions

    def __repr__(self):
        a = self.action
        mutates = a in ("clear", "grow", "replace", "pop")
        where = f" {self.label}" if (mutates and self.target is not None) or a == "reenter" else ""
        then = {"raise": "", "interrupt": "", "huge": ", returns a huge value", "negative": ", returns a negative value",
                "wrong_type": ", returns a str"}.get(a, f", returns {self.value!r}")
        return f"{self.kind}({a}{where}{then})"

    def act(self, huge, negative, wrong):
        a, t = self.action, self.target
        if a == "clear" and t is not None:
            t.clear()
            _junk.append([object() for _ in range(64)])  # reuse the freed memory at once
        elif a == "grow" and t is not None:
            t.extend([10**6 + i for i in range(1000)])
        elif a == "replace" and t is not None:
            t[:] = [[1001 + i, 1002 + i] for i in range(300)]
        elif a == "pop" and t is not None and len(t):
            del t[0]
        elif a == "raise":
            raise ValueError("raised by a hostile argument")
        elif a == "interrupt":
            raise KeyboardInterrupt
        elif a == "reenter" and self.reenter is not None:
            try:
                self.reenter()
            except Exception:
                pass
        elif a == "collect":
            gc.collect()
        elif a == "huge":
            return huge
        elif a == "negative":
            return negative
        elif a == "wrong_type":
            return wrong
        return self.value


_junk = []


class EvilIndex(Evil):
    kind = "EvilIndex"

    def __index__(self):
        return self.act(2**70, -3, "0")


class EvilFloat(Evil):
    kind = "EvilFloat"

    def __float__(self):
        return self.act(1e308 * 10, -1.0, "1.0")


class LyingSequence:
    """A sequence whose __len__ claims `claimed` items (or raises) while __getitem__ has `items`."""

    def __init__(self, items, claimed):
        self.items, self.claimed = items, claimed

    def __len__(self):
        if self.claimed == "raise":
            raise RuntimeError("__len__ refuses")
        return self.claimed

    def __getitem__(self, i):
        if not isinstance(i, int):
            raise TypeError("indices only")
        if i < 0 or i >= len(self.items):
            raise IndexError(i)
        return self.items[i]

    def __repr__(self):
        return f"LyingSequence(len={self.claimed!r}, items={describe(self.items, 60)})"


class Opaque:
    def __repr__(self):
        return "Opaque()"


def _plain(x):
    if type(x) in (int, float, bool, bytes) or x is None:
        return True
    return type(x) in (list, tuple) and len(x) <= 8 and all(type(q) in (int, float) for q in x)


def describe(v, limit=400, _seen=None):
    """A bounded, side-effect-free description of a (possibly hostile) argument."""
    _seen = set() if _seen is None else _seen
    if isinstance(v, np.ndarray):
        flags = "" if v.flags.writeable else " ro"
        flags += "" if v.flags.c_contiguous else " noncontig"
        extra = "" if type(v) is np.ndarray else f" {type(v).__name__}"
        return f"ndarray(shape={v.shape}, dtype={v.dtype}, strides={v.strides}{flags}{extra})"
    if isinstance(v, (list, tuple)):
        if id(v) in _seen:
            return "<self>"
        _seen.add(id(v))
        open_, close = ("[", "]") if isinstance(v, list) else ("(", ")")
        # Plain items are elided once the text is long; hostile ones are always shown.
        parts, size, skipped = [], 0, 0
        for x in v:
            if size > limit and (_plain(x) or size > 8 * limit):
                skipped += 1
                continue
            if skipped:
                parts.append(f"...{skipped} more...")
                skipped = 0
            d = describe(x, limit, _seen)
            size += len(d) + 2
            parts.append(d)
        if skipped:
            parts.append(f"...{skipped} more")
        _seen.discard(id(v))
        return open_ + ", ".join(parts) + close
    if isinstance(v, (Evil, LyingSequence, Opaque)):
        return repr(v)
    if isinstance(v, str):
        r = ascii(v)
        return r if len(r) <= 60 else f"{r[:40]}...(len {len(v)})'"
    if isinstance(v, dict):
        return "{" + ", ".join(f"{k}={describe(x, limit, _seen)}" for k, x in v.items()) + "}"
    if isinstance(v, (bytes, bytearray, memoryview)):
        return f"{type(v).__name__}({bytes(v)[:20]!r}{'...' if len(v) > 20 else ''})"
    r = repr(v)
    return r if len(r) <= 80 else r[:80] + "..."


# ---------------------------------------------------------------------------------------
# Targets: every public function, constructor, method and property

# Fixed work that takes about a minute by design, with nothing a caller can make hostile: left out.
COSTLY_BY_DESIGN = {"LERBenchmark.run_all"}


def public_targets():
    out = []
    for name in tv.__all__:
        obj = getattr(tv, name)
        if isinstance(obj, type):
            out.append(("constructor", name, obj, None))
            for attr in sorted(dir(obj)):
                if attr.startswith("_"):
                    continue
                member = inspect.getattr_static(obj, attr)
                kind = "property" if inspect.isdatadescriptor(member) else "method"
                if f"{name}.{attr}" not in COSTLY_BY_DESIGN:
                    out.append((kind, f"{name}.{attr}", obj, attr))
        elif callable(obj):
            out.append(("function", name, obj, None))
    return out


def parameters(obj):
    """Parameter names and whether each is required, from the text signature."""
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None
    return [(p.name, p.default is inspect.Parameter.empty) for p in sig.parameters.values()
            if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def as_int(v):
    if isinstance(v, (bool, int, np.integer)):
        return int(v)
    return None


# ---------------------------------------------------------------------------------------
# Case generation

VALID_CODES = {
    "chain": lambda: ([[0, 1], [1, 2]], 3),
    "repetition": lambda: tv.py_generate_repetition_code_checks(12),
    "ring": lambda: tv.py_generate_ring_code_checks(3),
    "toric": lambda: decoder_registry.toric_checks(3),
    "graph": lambda: decoder_registry.random_graph_code(3, 10, 14, 2),
    "surface": lambda: tv.py_generate_surface_code_checks(2),
    "color": lambda: tv.py_generate_triangular_color_code_4_8_8_checks(5),
    "single": lambda: ([[0]], 1),
    "repeat": lambda: ([[0, 0], [0, 1]], 2),
    "long_tail": lambda: ([[0, 1]] + [[i, i + 1] for i in range(1000, 1040)], 1041),
}


class Generator:
    def __init__(self, seed, case_id):
        self.rng = random.Random(f"{seed}:{case_id}")
        self.containers = []  # lists in this case's arguments, for evil objects to mutate
        self.evils = []
        self.holder = {}  # the instance under test, once built (for re-entrant calls)

    # -- small helpers
    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def track(self, lst):
        self.containers.append(lst)
        return lst

    def evil(self, cls=EvilIndex, target=None, value=0, label=""):
        actions = ["clear", "clear", "grow", "replace", "pop", "raise", "interrupt", "reenter", "collect",
                   "huge", "negative", "wrong_type", "ok"]
        action = self.pick(actions)
        reenter_name, reenter = self.reenter_call()
        e = cls(action, target, value, reenter, reenter_name if action == "reenter" else label)
        self.evils.append(e)
        return e

    def reenter_call(self):
        choice = self.rng.randrange(4)
        holder = self.holder
        if choice == 0:
            return "calling py_check_to_edges", lambda: tv.py_check_to_edges([[0, 1], [1, 2]])
        if choice == 1:
            return "calling instance.set_edge_weights", \
                lambda: holder["instance"].set_edge_weights([1.0] * holder["instance"].n_qubits)
        if choice == 2:
            return "calling instance.decode", \
                lambda: holder["instance"].decode(np.zeros(holder["instance"].n_checks, U8))
        return "calling py_compute_detector_differences", lambda: tv.py_compute_detector_differences([[1, 0]])

    # -- plausible values
    def code(self):
        name = self.pick(list(VALID_CODES))
        checks, n = VALID_CODES[name]()
        return [list(c) for c in checks], n

    def syndrome_bytes(self, shape):
        a = (np.random.default_rng(self.rng.getrandbits(64)).random(shape) < 0.3).astype(U8)
        if self.chance(0.1) and a.size:
            a.reshape(-1)[self.rng.randrange(a.size)] = self.pick([2, 3, 255])
        return a

    def plausible(self, name, ctx):
        r = self.rng
        nc, nq, batch, stride = ctx["n_checks"], ctx["n_qubits"], ctx["batch"], ctx["stride"]
        flat = "flat" in ctx["target"]
        if name == "check_to_qubits":
            checks = [self.track(list(c)) for c in ctx["checks"]]
            return self.track(checks)
        if name == "n_qubits":
            if "check_to_qubits" in ctx["params"]:
                return self.pick([None, nq, nq, nq + r.randrange(1, 6), max(nq - 1, 0), 0])
            return r.randrange(0, 40)
        if name == "hyperedge_policy":
            return self.pick([None, "reject", "best_effort_verified", "best_effort_verified"])
        if name == "edge_weights":
            w = [r.uniform(0.1, 5.0) for _ in range(nq)]
            return self.pick([self.track(w), tuple(w), np.array(w), None])
        if name == "syndrome":
            return self.syndrome_bytes((nc,))
        if name == "syndromes":
            if flat:
                return self.syndrome_bytes((batch * stride,))
            return self.syndrome_bytes((batch, nc))
        if name == "correction":
            return np.zeros(nq, U8)
        if name == "corrections":
            return np.zeros(batch * nq, U8) if flat else np.zeros((batch, nq), U8)
        if name == "num_shots":
            return batch
        if name == "stride":
            return stride
        if name == "distance":
            return r.randrange(0, 12)
        if name == "rounds":
            if ctx["target"].endswith("decode_rounds"):
                return self.syndrome_bytes((r.randrange(0, 6), nc))
            return r.randrange(0, 4)
        if name == "round_syndrome":
            return self.syndrome_bytes((nc,))
        if name == "check_types":
            types = [self.pick([True, False, np.True_, np.False_]) for _ in range(nc)]
            return self.pick([self.track(types), tuple(types), np.array(types, dtype=bool)])
        if name in ("p_data", "p_meas"):
            p = [r.uniform(0.0, 0.6) for _ in range(nq if name == "p_data" else nc)]
            return self.pick([self.track(p), tuple(p), np.array(p)])
        if name in ("n_rounds", "window_size", "history_size"):
            return self.pick([None, r.randrange(0, 6)]) if name == "history_size" else r.randrange(0, 6)
        if name == "decay_factor":
            return r.uniform(0.0, 1.0)
        if name == "degree":
            return r.randrange(0, 7)
        if name == "history":
            width = r.randrange(0, 6)
            rows = [self.track([r.randrange(0, 4) for _ in range(width)]) if self.chance(0.7)
                    else bytes(r.randrange(0, 4) for _ in range(width)) for _ in range(r.randrange(0, 6))]
            return self.track(rows)
        if name == "arr":
            a = np.zeros(r.randrange(0, 300), U8)
            return a[r.randrange(0, 8):] if a.size > 8 and self.chance(0.5) else a
        if name == "shots":
            return r.randrange(0, 100)
        if name == "n_checks":
            return r.randrange(0, 200)
        if name == "addr":
            return self.pick(["127.0.0.1:9090", "0.0.0.0:0", "", "[::1]:1", "localhost:99999"])
        if name == "check_types":
            return self.track([self.chance(0.5) for _ in range(nc)])
        if name == "check_positions":
            return self.track([(r.uniform(0, 9), r.uniform(0, 9)) for _ in range(nc)])
        if name == "base_weights":
            return self.track([r.uniform(0.1, 3.0) for _ in range(nq)])
        if name in ("x_decoder", "z_decoder"):
            return self.pick(["blossom", "Sparse-Blossom", "uf", "unionfind", "bposd:0.05:1", "relay", "union-find"])
        if name == "escalation":
            return self.pick([None, "blossom", "bposd", "BPOSD"])
        if name in ("max_entries", "max_accept_weight"):
            return r.randrange(0, 300)
        if name in ("error_rate", "noise_rate"):
            return r.uniform(0.0, 0.2)
        if name == "max_latency_ms":
            return self.pick([0.0, 0.5, 10.0, math.nan])
        if name in ("gnn_hidden_size", "gnn_n_layers", "n_epochs"):
            return r.randrange(0, 4)
        if name in ("n_samples", "max_bp_iter"):
            return r.randrange(0, 6)
        if name == "seed":
            return r.randrange(0, 2**64)
        if name == "phys_error":
            return r.uniform(0.0, 0.3)
        if name == "batch_size":
            return self.pick([1, 1024, 1025, 5000])
        if name in ("is_qldpc", "require_alignment"):
            return self.chance(0.5)
        if name == "path":
            return os.path.join(tempfile.gettempdir(), f"tarvex-hostile-{os.getpid()}.safetensors")
        return self.hostile(ctx)

    # -- hostile values
    def weird_array(self, base=None):
        r = self.rng
        if base is None or not isinstance(base, np.ndarray) or self.chance(0.3):
            base = self.syndrome_bytes((r.randrange(0, 40),)) if self.chance(0.5) else \
                self.syndrome_bytes((r.randrange(0, 6), r.randrange(0, 9)))
        choice = r.randrange(19)
        if choice == 0:
            return base.astype(self.pick([np.int8, np.uint16, np.int64, np.float64, np.bool_, np.complex128,
                                          object, "S1", "V1", "datetime64[s]", ">u2", "<i4"]))
        if choice == 1:
            return base.reshape(base.shape + (1,))
        if choice == 2:
            return np.array(int(base.sum()) & 1, dtype=U8)  # 0-d
        if choice == 3:
            a = base.copy()
            a.flags.writeable = False
            return a
        if choice == 4:
            return base.reshape(-1)[::2]
        if choice == 5:
            return base.reshape(-1)[::-1]
        if choice == 6:
            return np.asfortranarray(base if base.ndim == 2 else base.reshape(1, -1))
        if choice == 7:  # enormous shape, no memory: zero strides
            shape = self.pick([(2**40,), (2**31,), (2**62,), (2**20, 2**20), (2**31, 2), (1, 2**40)])
            return np.broadcast_to(np.zeros(1, U8).reshape((1,) * len(shape)), shape)
        if choice == 8:  # writeable zero-stride views: every element is the same byte
            shape = self.pick([(4096,), (2**33,), (64, 64)])
            return np.lib.stride_tricks.as_strided(np.zeros(1, U8), shape, (0,) * len(shape))
        if choice == 9:
            return np.zeros(self.pick([(0,), (0, 0), (0, 5), (5, 0), (2**40, 0), (0, 2**40), (0, 0, 0)]), U8)
        if choice == 10:  # rows overlapping in memory
            buf = np.zeros(64, U8)
            return np.lib.stride_tricks.as_strided(buf, (50, 8), (1, 1))
        if choice == 11:
            return np.asmatrix(base if base.ndim == 2 else base.reshape(1, -1))
        if choice == 12:
            return np.ma.masked_array(base, mask=np.zeros(base.shape, bool))
        if choice == 13:
            return np.frombuffer(bytes(base.reshape(-1)), dtype=U8)
        if choice == 14:
            return np.zeros(r.randrange(0, 2 * MB), U8)
        if choice == 15:  # a uint8 view into a larger dtype's buffer, offset by one byte
            big = np.zeros(base.size + 8, np.uint64)
            return big.view(U8)[1:1 + base.size].reshape(base.shape)
        if choice == 16:
            return np.array(base.tolist(), dtype=object)
        if choice == 17:
            return base.tolist()
        return np.zeros(self.pick([(1, 1, 1, 1), (3, 3, 3)]), U8)

    def nested(self, depth=0):
        r = self.rng
        kind = r.randrange(10)
        if kind == 0 or depth > 4:
            return self.scalar()
        if kind == 1:
            lst = self.track([])
            lst.append(lst)  # refers to itself
            return lst
        if kind == 2:
            deep = 0
            for _ in range(r.randrange(1, 40)):
                deep = [deep]
            return deep
        if kind == 3:
            return (self.nested(depth + 1), self.nested(depth + 1))
        if kind == 4:
            return self.track([[i, i + 1] for i in range(r.randrange(0, 200))])
        if kind == 5:
            return LyingSequence([self.nested(depth + 1) for _ in range(r.randrange(0, 3))],
                                 self.pick([0, 1, 10**6, 2**31, 2**62, -1, "raise"]))
        if kind == 6:
            return self.track([self.nested(depth + 1) for _ in range(r.randrange(0, 4))])
        if kind == 7:
            return range(self.pick([0, 3, 2**40]))
        if kind == 8:
            return self.track([self.track([self.scalar() for _ in range(r.randrange(0, 4))])
                               for _ in range(r.randrange(0, 4))])
        return {"a": 1} if self.chance(0.5) else {1, 2}

    def scalar(self):
        r = self.rng
        kind = r.randrange(9)
        if kind == 0:
            return self.pick(HUGE_INTS)
        if kind == 1:
            return self.pick(SMALL_INTS)
        if kind == 2:
            return self.pick(FLOATS)
        if kind == 3:
            return self.pick(STRINGS)
        if kind == 4:
            return self.pick(BYTES)
        if kind == 5:
            return self.pick([None, True, False, Opaque(), object, tv, len, 1j, Ellipsis, NotImplemented])
        if kind == 6:
            return self.pick([np.int64(-1), np.uint64(2**64 - 1), np.float64("nan"), np.uint8(3), np.bool_(True),
                              np.int32(7), np.float32(2.0)])
        if kind == 7:
            return self.evil(EvilIndex, value=self.pick([0, 1, 2]))
        return self.evil(EvilFloat, value=self.pick([1.0, 0.5]))

    def hostile(self, ctx):
        kind = self.rng.randrange(4)
        if kind == 0:
            return self.scalar()
        if kind == 1:
            return self.nested()
        if kind == 2:
            return self.weird_array()
        return self.evil_variant(self.pick(["check_to_qubits", "edge_weights", "history", "n_qubits"]), ctx)

    def evil_variant(self, name, ctx):
        """A plausible value with something hostile inside."""
        r = self.rng
        if name == "check_to_qubits":
            checks = self.plausible(name, ctx)
            if self.chance(0.5):  # the long tail of freshly allocated indices frees real memory when cleared
                checks += [self.track([i, i + 1]) for i in range(1000, 1000 + r.randrange(1, 60))]
            if not checks:
                checks.append(self.track([0]))
            row = self.pick(checks)
            target, label = self.pick([(checks, "of the check list"), (row, "of its check"), (None, "")])
            pos = r.randrange(len(row) + 1)
            row.insert(pos, self.evil(EvilIndex, target, value=self.pick([0, 1]), label=label))
            if self.chance(0.2):
                checks[r.randrange(len(checks))] = LyingSequence(list(row), self.pick([0, 2**40, -5, "raise"]))
            if self.chance(0.2):
                return LyingSequence(checks, self.pick([0, len(checks) + 5, 2**31, "raise"]))
            return checks
        if name == "edge_weights":
            w = self.track([float(r.uniform(0.1, 5.0)) + 0.125 for _ in range(max(ctx["n_qubits"], 1))])
            if self.chance(0.3):
                w[r.randrange(len(w))] = self.pick(FLOATS)
            if self.chance(0.7):
                target = self.pick([w, None])
                w.insert(r.randrange(len(w) + 1), self.evil(EvilFloat, target, value=1.0, label="of the weights"))
            return w if self.chance(0.8) else LyingSequence(w, self.pick([0, 2**40, "raise"]))
        if name in ("p_data", "p_meas", "check_types"):
            v = self.plausible(name, ctx)
            v = self.track(list(v))
            if name != "check_types" and self.chance(0.3) and v:
                v[r.randrange(len(v))] = self.pick(FLOATS)
            target = self.pick([v, None])
            cls = EvilIndex if name == "check_types" else EvilFloat
            v.insert(r.randrange(len(v) + 1), self.evil(cls, target, value=0.5, label=f"of {name}"))
            return v if self.chance(0.8) else LyingSequence(v, self.pick([0, 2**40, "raise"]))
        if name == "history":
            rows = self.plausible("history", ctx)
            rows += [self.track([1, 0, 1]) for _ in range(r.randrange(0, 40))]
            if not rows:
                rows.append(self.track([0, 1]))
            i = r.randrange(len(rows))
            if not isinstance(rows[i], list):
                rows[i] = self.track(list(rows[i]))
            target, label = self.pick([(rows, "of the history"), (rows[i], "of its round")])
            rows[i].insert(r.randrange(len(rows[i]) + 1),
                           self.evil(EvilIndex, target, value=self.pick([0, 1, 256]), label=label))
            return rows
        if name in ("correction", "corrections") and self.chance(0.3):
            earlier = [v for v in ctx.get("so_far", ()) if isinstance(v, np.ndarray)]
            if earlier:  # the output is (a view of) an input array
                a = self.pick(earlier)
                return a if self.chance(0.5) or a.ndim == 0 else a.reshape(-1)[self.rng.randrange(2):]
        if name in ARRAY_PARAMS or (name == "rounds" and ctx["target"].endswith("decode_rounds")):
            return self.weird_array(self.plausible(name, ctx))
        if name in ("hyperedge_policy", "addr"):
            return self.pick(STRINGS + [None, 3, b"reject"])
        # counts
        choice = r.randrange(4)
        if choice == 0:
            return self.pick(HUGE_INTS)
        if choice == 1:
            return self.evil(EvilIndex, value=as_int(self.plausible(name, ctx)) or 0)
        if choice == 2:
            return self.pick([np.int64(-1), np.uint64(2**64 - 1), np.uint64(2**63), np.int8(-1), True, 2.0,
                              np.float64(3.0), "3", None])
        return self.scalar()

    def value(self, name, ctx):
        p = self.rng.random()
        if p < 0.5:
            return self.plausible(name, ctx)
        if p < 0.8:
            return self.evil_variant(name, ctx)
        return self.hostile(ctx)

    def wire_evils(self):
        """Evil objects without a target get a random container of this case's arguments."""
        for e in self.evils:
            if e.target is None and self.containers and self.chance(0.5):
                i = self.rng.randrange(len(self.containers))
                e.target, e.label = self.containers[i], f"of argument list #{i}"

    def arguments(self, params, ctx):
        """(args, kwargs) for one call: mostly the declared parameters, sometimes too few,
        too many, unknown or repeated keywords."""
        r = self.rng
        args, kwargs = [], {}
        positional = True
        # Often one or two hostile arguments among plausible ones, so that every argument is
        # reached; sometimes none; otherwise each argument drawn on its own.
        focus, mode = None, r.random()
        if params and mode < 0.2:
            focus = set()  # every argument plausible
        elif params and mode < 0.65:
            focus = set(r.sample([p for p, _ in params], min(len(params), self.pick([1, 1, 2]))))
        for name, required in params:
            if not required and self.chance(0.3):
                positional = False
                continue
            if required and self.chance(0.02):
                continue
            if focus is None:
                v = self.value(name, ctx)
            elif name in focus:
                v = self.evil_variant(name, ctx) if self.chance(0.6) else self.hostile(ctx)
            else:
                v = self.plausible(name, ctx)
            ctx.setdefault("so_far", []).append(v)
            if positional and self.chance(0.75):
                args.append(v)
            else:
                positional = False
                kwargs[name] = v
        if self.chance(0.03):
            args.append(self.scalar())
        if self.chance(0.03):
            kwargs[self.pick(["bogus", "\ud800", "self", params[0][0] if params else "x"])] = self.scalar()
        return args, kwargs


ARRAY_PARAMS = ("syndrome", "syndromes", "correction", "corrections", "arr", "round_syndrome")


def planned_int(v):
    """The integer a call will read from `v`: an EvilIndex that hands back its plain value counts as
    that value (one that raises or returns a huge, negative or wrong value fails conversion)."""
    if isinstance(v, EvilIndex) and v.action not in ("raise", "interrupt", "huge", "negative", "wrong_type"):
        return v.value if isinstance(v.value, int) else None
    return as_int(v)


def too_costly(target, values, ctx):
    """Calls that would legitimately take a lot of memory or time (not what this run is for)."""
    g = {k: planned_int(v) for k, v in values.items()}
    for k, v in values.items():
        # A zero-stride array of 2**40 elements is a fine *array* argument, but as a sequence
        # (of checks, weights, rounds) it is 2**40 Python objects to convert.
        if isinstance(v, np.ndarray) and v.size > 2**20 and k not in ARRAY_PARAMS:
            return True

    def between(x, lo, hi):
        return x is not None and lo < x < hi

    if target in ("SpaceTimeDecoder", "SlidingWindowDecoder", "StreamingDecoder"):
        # Lattices (or rings of rounds) of rounds x checks nodes: a few million take seconds.
        rounds = g.get("n_rounds", g.get("window_size", g.get("history_size")))
        checks = values.get("check_to_qubits")
        n_checks = len(checks) if isinstance(checks, (list, tuple)) else 1
        return between(rounds, 2**20 // max(n_checks, 1), 2**40)

    d = g.get("distance")
    if target == "py_generate_repetition_code_checks":
        return between(d, 20000, 2**32)
    if target in ("py_generate_ring_code_checks", "py_generate_surface_code_checks", "py_generate_toy_code_checks"):
        return between(d, 100, 65536)
    if target == "py_generate_space_time_surface_code_checks":
        rounds = g.get("rounds")
        return d is not None and rounds is not None and d >= 2 and rounds > 0 and 2**15 < d * d * rounds < 2**32
    if target == "py_generate_triangular_color_code_4_8_8_checks":
        return between(d, 300, 2**17)
    if target == "py_generate_biconnected_qldpc_checks":
        n, deg = g.get("n_qubits"), g.get("degree")
        return n is not None and deg is not None and n >= 4 and deg >= 2 and n * min(deg, n) > 200000 and n < 2**32
    if target == "aligned_syndrome_buffer":
        shots, nc = g.get("shots"), g.get("n_checks")
        return shots is not None and nc is not None and 8 * MB < shots * (nc + 64) < 2**40 and nc < 2**62
    if target == "BPOSDDecoder.bp_decode":  # belief propagation may run to its iteration cap
        return between(g.get("max_iterations"), 10**5, 2**64)
    if target == "NeuralPredecoder.train":
        # One gradient step per sample and epoch: a valid call with 2**31 epochs runs for hours.
        epochs, syndromes = g.get("n_epochs"), values.get("syndromes")
        size = syndromes.size if isinstance(syndromes, np.ndarray) else None
        return epochs is not None and size is not None and epochs * max(size, 1) > 2 * 10**6
    if target == "LookupTableDecoder.build_table":
        # Up to 2**20 patterns on 20 qubits, every pattern of weight <= 4 above: C(1041, 4) on the
        # long-tail code.
        return between(g.get("max_entries"), 2**21, 2**64)
    if target in ("HybridDecoder.train", "HybridDecoder.train_bp"):
        # Six trainings over every sample and epoch, each sample a BP or matching run.
        samples, epochs = g.get("n_samples"), g.get("n_epochs")
        iters = g.get("max_bp_iter") if target.endswith("_bp") else 1
        return samples is not None and epochs is not None and iters is not None and \
            samples * max(epochs, 1) * max(min(iters, 10**4), 1) > 20000
    if target == "HybridDecoder":
        # A network of hidden size h has about 3 h² weights per layer; one that fits in memory but
        # takes seconds per layer to build is valid, not hostile.
        h = g.get("gnn_hidden_size")
        layers = g.get("gnn_n_layers")
        h = 64 if values.get("gnn_hidden_size") is None else h
        layers = 3 if values.get("gnn_n_layers") is None else layers
        return h is not None and layers is not None and 2**20 < 3 * h * h * max(layers, 1) < 2**40
    if target == "py_generate_parity_check_matrix":
        checks = values.get("check_to_qubits")
        rows = len(checks) if isinstance(checks, (list, tuple)) else 1
        cols = g.get("n_qubits") if g.get("n_qubits") is not None else width_of(checks)
        return 8 * MB < max(rows, 1) * cols < 2**40
    return False


def width_of(checks):
    """1 + the largest plain integer index in a list of lists (what a missing n_qubits becomes)."""
    largest = 0
    if isinstance(checks, (list, tuple)):
        for c in checks:
            if isinstance(c, (list, tuple)):
                for q in c:
                    v = as_int(q)
                    if v is not None:
                        largest = max(largest, v)
    return largest + 1


ROUND_ROBIN = 4


def build_case(seed, case_id, targets):
    """(target name, description, thunk, cleanup) of case `case_id`."""
    gen = Generator(seed, case_id)
    rng = gen.rng
    # Methods are where the decoding happens: call them more often.
    if case_id < ROUND_ROBIN * len(targets):  # every target a few times, whatever the budget
        kind, name, obj, attr = targets[case_id % len(targets)]
    else:
        weights = [4 if kind == "method" else 2 if kind in ("constructor", "function") else 1
                   for kind, *_ in targets]
        kind, name, obj, attr = rng.choices(targets, weights)[0]
    entries = decoder_registry.entry_by_class_name()
    checks, n = gen.code()
    batch = rng.choice([0, 1, 2, 5, 33])
    ctx = {"checks": checks, "n_checks": len(checks), "n_qubits": n, "batch": batch,
           "stride": len(checks) + rng.choice([0, 0, 1, 64]), "target": name, "params": ()}

    instance_plan = None
    if kind in ("method", "property"):
        cls_name = obj.__name__
        cls_entries = entries.get(cls_name, [])
        if cls_entries and rng.random() < 0.7:
            entry = rng.choice(cls_entries)
            code_name = rng.choice(entry.codes)
            checks, n = decoder_registry.CODES[code_name]()
            checks = [list(c) for c in checks]
            ctx.update(checks=checks, n_checks=len(checks), n_qubits=n, stride=len(checks) + rng.choice([0, 3]))
            instance_plan = (f"{entry.id} on {code_name}", lambda: entry.construct(checks, n))
        else:
            ctor_params = parameters(obj) or []
            ctx["params"] = [p for p, _ in ctor_params]
            kw = {}
            for p, required in ctor_params:
                if p == "check_to_qubits":
                    kw[p] = [list(c) for c in checks]
                elif p == "n_qubits":
                    kw[p] = rng.choice([None, n, n + 2])
                elif p == "hyperedge_policy":
                    kw[p] = "best_effort_verified"
                elif required:
                    kw[p] = gen.plausible(p, ctx)
            text = ", ".join(f"{k}={describe(v, 200)}" for k, v in kw.items())
            instance_plan = (f"{cls_name}({text})", lambda: obj(**kw))

    call_obj = obj if kind in ("function", "constructor") else getattr(obj, attr)
    params = parameters(call_obj) if kind != "property" else []
    if params is None:
        params = [(f"arg{i}", True) for i in range(rng.randrange(0, 4))]
    ctx["params"] = [p for p, _ in params]
    for _ in range(20):
        gen.containers, gen.evils = [], []
        ctx["so_far"] = []
        args, kwargs = gen.arguments(params, ctx)
        values = dict(zip([p for p, _ in params], args))
        values.update(kwargs)
        if not too_costly(name, values, ctx):
            break
    else:
        args, kwargs = [], {}
    gen.wire_evils()

    extra = ""
    wrong_self = None
    prop_action = None
    if kind == "method" and rng.random() < 0.04:
        wrong_self = rng.choice([Opaque(), None, 3, "x", tv])
        extra = f" self={describe(wrong_self)}"
    if kind == "property":
        prop_action = rng.choice(["get", "get", "get", "set", "delete"])
        if prop_action == "set":
            prop_value = gen.scalar()
            extra = f" set to {describe(prop_value)}"
        else:
            extra = f" {prop_action}"
    text_args = ", ".join([describe(a) for a in args] + [f"{k}={describe(v)}" for k, v in kwargs.items()])
    desc = f"{name}({text_args}){extra}"
    if instance_plan is not None:
        desc += f" on {instance_plan[0]}"

    def thunk():
        if kind in ("function", "constructor"):
            return obj(*args, **kwargs)
        if wrong_self is not None:
            return getattr(obj, attr)(wrong_self, *args, **kwargs)
        instance = instance_plan[1]()
        gen.holder["instance"] = instance
        if kind == "property":
            if prop_action == "get":
                return getattr(instance, attr)
            if prop_action == "set":
                return setattr(instance, attr, prop_value)
            return delattr(instance, attr)
        return getattr(instance, attr)(*args, **kwargs)

    def cleanup():
        for e in gen.evils:
            e.target = e.reenter = None
        for c in gen.containers:
            if isinstance(c, list):
                c.clear()
        gen.holder.clear()
        _junk.clear()

    return name, desc, thunk, cleanup


def touch(result):
    """Reads a returned object through, so a malformed one fails here and not later."""
    if isinstance(result, np.ndarray):
        if result.size <= 10 * MB:
            int(result.sum(dtype=np.int64))
        return repr(result)[:200]
    if isinstance(result, (list, tuple, dict)):
        return describe(result)
    if result is not None and type(result).__module__ == "tarvex_decoder_v3":
        for attr in ("n_checks", "n_qubits", "is_weighted"):
            getattr(result, attr, None)
    return repr(result)[:200]


def one_line(text):
    text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def run_cases(seed, start, stop, deadline_s, case_timeout_s, verbose=False):
    out = sys.stdout
    targets = public_targets()
    t_end = time.monotonic() + deadline_s
    for case_id in range(start, stop):
        if time.monotonic() > t_end:
            out.write(f"STOPPED {case_id}\n")
            out.flush()
            return
        target, desc, thunk, cleanup = build_case(seed, case_id, targets)
        out.write(f"START {case_id} {target} {one_line(desc)}\n")
        out.flush()
        faulthandler.dump_traceback_later(case_timeout_s, exit=True)
        outcome = "ok"
        try:
            result = thunk()
            text = touch(result)
            if verbose:
                outcome = f"ok {one_line(text)}"
            del result
        except KeyboardInterrupt:
            outcome = "exc KeyboardInterrupt"
        except Exception as e:
            outcome = f"exc {type(e).__name__}"
            if verbose:
                outcome += f": {one_line(str(e))[:300]}"
        except BaseException as e:
            out.write(f"BASE {case_id} {type(e).__name__}: {one_line(str(e))[:300]}\n")
            outcome = f"base {type(e).__name__}"
        finally:
            faulthandler.cancel_dump_traceback_later()
        cleanup()
        thunk = cleanup = None
        if case_id % 10 == 9:
            gc.collect()
        out.write(f"DONE {case_id} {outcome}\n")
        out.flush()
    out.write("FINISHED\n")
    out.flush()


def limit_memory():
    try:
        import resource

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = MEMORY_LIMIT if hard == resource.RLIM_INFINITY else min(MEMORY_LIMIT, hard)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    except (ImportError, ValueError, OSError):
        pass


# ---------------------------------------------------------------------------------------
# Known crashers: a mutation of a list while the module reads it. Each returns a short
# outcome text; an Exception from the call is an acceptable outcome too.

def _evil_checks_outer():
    checks = [[0, None]] + [[i, i + 1] for i in range(1000, 1040)]
    checks[0][1] = EvilIndex("clear", checks)
    return checks, {0, 1000 + 40} | set(range(1000, 1041))


def _evil_checks_inner():
    inner = [3, None] + list(range(1000, 1060))
    inner[1] = EvilIndex("clear", inner)
    return [inner], {0, 3} | set(range(1000, 1060))


def _well_formed_edges(result, allowed):
    assert isinstance(result, list)
    for pair in result:
        assert isinstance(pair, tuple) and len(pair) == 2 and set(pair) <= allowed, pair


def _check_consumer(call, make):
    checks, allowed = make()
    result = call(checks)
    if isinstance(result, list):
        _well_formed_edges(result, allowed)
    elif isinstance(result, np.ndarray):
        assert result.ndim == 2 and set(np.unique(result).tolist()) <= {0, 1}
    elif isinstance(result, int):
        assert 0 <= result <= 2**32
    else:
        result.decode(np.zeros(result.n_checks, U8))  # a decoder that was built must work
    return "result"


CHECK_CONSUMERS = {
    "py_check_to_edges": lambda checks: tv.py_check_to_edges(checks),
    "py_generate_parity_check_matrix": lambda checks: tv.py_generate_parity_check_matrix(checks),
    "py_estimate_distance": lambda checks: tv.py_estimate_distance(checks),
    "UnionFindDecoder": lambda checks: tv.UnionFindDecoder(checks, hyperedge_policy="best_effort_verified"),
    "FastUnionFindDecoder": lambda checks: tv.FastUnionFindDecoder(checks, hyperedge_policy="best_effort_verified"),
}

CHAIN60 = [[i, i + 1] for i in range(59)]  # 60 qubits


def _evil_weights():
    weights = [1.0, None] + [float(i) + 0.5 for i in range(2, 60)]
    weights[1] = EvilFloat("clear", weights, value=1.0)
    return weights


def _working_decoder(d):
    s = np.zeros(d.n_checks, U8)
    s[0] = 1
    c = d.decode(s) if hasattr(d, "decode") else d.batch_decode(s.reshape(1, -1))[0]
    assert c.shape == (60,) and set(np.unique(c).tolist()) <= {0, 1}
    assert (c[0] ^ c[1]) == 1  # check 0 is [0, 1]


WEIGHT_CALLS = {
    "UnionFindDecoder(checks, None, None, weights)": lambda w: tv.UnionFindDecoder(CHAIN60, None, None, w),
    "UnionFindDecoder(checks, edge_weights=weights)": lambda w: tv.UnionFindDecoder(CHAIN60, edge_weights=w),
    "UnionFindDecoder.set_edge_weights(weights)": lambda w: _set_weights(tv.UnionFindDecoder, w),
    "FastUnionFindDecoder(checks, edge_weights=weights)": lambda w: tv.FastUnionFindDecoder(CHAIN60, edge_weights=w),
    "FastUnionFindDecoder.set_edge_weights(weights)": lambda w: _set_weights(tv.FastUnionFindDecoder, w),
    "BatchDecoder(checks, None, weights)": lambda w: tv.BatchDecoder(CHAIN60, None, w),
    "CPUBatchDecoder(checks, edge_weights=weights)": lambda w: tv.CPUBatchDecoder(CHAIN60, edge_weights=w),
}


def _set_weights(cls, w):
    d = cls(CHAIN60)
    try:
        d.set_edge_weights(w)
    finally:
        _working_decoder(d)  # refused or not, the decoder must still decode
    return d


def _evil_history(where):
    history = [[0, 1, 0], [1, None, 1]] + [[i % 2, 1, 0] for i in range(60)]
    history[1][1] = EvilIndex("clear", history if where == "outer" else history[1], value=1)
    return history


def _history_result(result):
    assert isinstance(result, list) and all(type(r) is bytes and len(r) == 3 and set(r) <= {0, 1} for r in result)
    return "result"


REGRESSIONS = {}
for _name, _call in CHECK_CONSUMERS.items():
    REGRESSIONS[f"{_name}: __index__ clears the outer check list"] = \
        (lambda c=_call: _check_consumer(c, _evil_checks_outer))
    REGRESSIONS[f"{_name}: __index__ clears the check it sits in"] = \
        (lambda c=_call: _check_consumer(c, _evil_checks_inner))
for _name, _call in WEIGHT_CALLS.items():
    REGRESSIONS[f"{_name}: __float__ clears the weights"] = \
        (lambda c=_call: (_working_decoder(c(_evil_weights())), "result")[1])
REGRESSIONS["py_compute_detector_differences: __index__ clears the history"] = \
    lambda: _history_result(tv.py_compute_detector_differences(_evil_history("outer")))
REGRESSIONS["py_compute_detector_differences: __index__ clears the round it sits in"] = \
    lambda: _history_result(tv.py_compute_detector_differences(_evil_history("inner")))


def run_regression(name):
    try:
        outcome = REGRESSIONS[name]()
    except AssertionError:
        raise
    except Exception as e:
        outcome = f"exception {type(e).__name__}: {e}"
    _junk.clear()
    gc.collect()
    print(f"OUTCOME {one_line(outcome)}", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--seed", type=int, default=DEFAULT_SEED)
    run.add_argument("--start", type=int, default=0)
    run.add_argument("--stop", type=int, default=1000)
    run.add_argument("--deadline", type=float, default=1e9, help="seconds after which no case starts")
    run.add_argument("--case-timeout", type=float, default=20.0)
    run.add_argument("--verbose", action="store_true", help="print results and exception messages")
    reg = sub.add_parser("regression")
    reg.add_argument("name")
    a = p.parse_args()
    faulthandler.enable()
    limit_memory()
    if a.command == "run":
        run_cases(a.seed, a.start, a.stop, a.deadline, a.case_timeout, a.verbose)
    else:
        run_regression(a.name)


if __name__ == "__main__":
    main()
