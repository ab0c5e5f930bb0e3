"""Decoder classes under the shared contract (tests/test_decoder_contract.py).

Each entry says how to build a decoder for a code (checks, n_qubits), which of the standard
decode methods it offers, which codes of CODES it decodes, and which of its methods need
exclusive access to the object; where a class needs more, the entry says so rather than
being exempted: standard methods that take the object exclusively, a constructor that warns,
check types for its factory, how its corrections answer their syndromes (stage by stage for
a two-stage decoder), a device it needs, a thread it is bound to. To put a new class under
the contract, append an entry to ENTRIES (one per construction variant worth covering, e.g.
weighted or not); add a code to CODES when none of the existing ones suits it.
test_every_decoder_class_is_registered fails while a class that offers a standard method has
no entry.
"""

import importlib
import os
import sys
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

import tarvex_decoder_v3 as tv

# The toric code's generator is the example's, shared by the tests and the benchmarks.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from matching_codes import toric_checks  # noqa: E402

# Standard method name -> calling convention:
#   single      f(syndrome)                                   -> (n_qubits,)
#   single_into f(syndrome, correction)                       -> None, correction overwritten
#   rows        f(syndromes)                                  -> (batch, n_qubits)
#   rows_into   f(syndromes, corrections)                     -> None, corrections overwritten
#   flat        f(syndromes, num_shots, stride)               -> (num_shots * n_qubits,)
#   flat_into   f(syndromes, num_shots, stride, corrections)  -> None, corrections overwritten
METHOD_KINDS = {
    "decode": "single",
    "decode_into": "single_into",
    "batch_decode": "rows",
    "parallel_batch_decode": "rows",
    "batch_decode_par": "rows",
    "batch_decode_pooled": "rows",
    "batch_decode_simd": "rows",
    "parallel_batch_decode_into": "rows_into",
    "decode_batch_flat": "flat",
    "decode_batch_into_flat": "flat_into",
    "decode_hybrid": "single",
    "decode_standard": "single",
    "decode_heuristic": "single",
    "batch_decode_hybrid": "rows",
    "batch_decode_standard": "rows",
}


# ---------------------------------------------------------------------------------------
# Codes: name -> () -> (check_to_qubits, n_qubits)

def random_graph_code(seed, n_checks, n_used, n_idle):
    """Every one of n_used qubits in one or two random checks (an empty check gets a qubit of
    its own), plus n_idle qubits that no check lists."""
    rng = np.random.default_rng(seed)
    checks = [[] for _ in range(n_checks)]
    for q in range(n_used):
        for c in rng.choice(n_checks, size=rng.integers(1, 3), replace=False):
            checks[int(c)].append(q)
    for c in checks:
        if not c:
            c.append(n_used)
            n_used += 1
    return checks, n_used + n_idle


CODES = {
    "repetition9": lambda: tv.py_generate_repetition_code_checks(9),
    "ring3": lambda: tv.py_generate_ring_code_checks(3),  # a cycle: no boundary
    "toric4": lambda: toric_checks(4),
    "graph20": lambda: random_graph_code(7, 20, 30, 3),
    "surface3": lambda: tv.py_generate_surface_code_checks(3),  # weight-4 checks, qubits in four checks
    "color5": lambda: tv.py_generate_triangular_color_code_4_8_8_checks(5),
}

GRAPH_CODES = ("repetition9", "ring3", "toric4", "graph20")


def parity_rows(checks, corrections):
    """H·c mod 2 for every row of `corrections`, one byte per check (independent of the module)."""
    corrections = np.asarray(corrections)
    out = np.zeros((corrections.shape[0], len(checks)), np.uint8)
    for i, c in enumerate(checks):
        out[:, i] = np.bitwise_xor.reduce(corrections[:, c] & 1, axis=1)
    return out


def varied_weights(n_qubits):
    """Positive, unequal per-qubit weights, so weighted growth differs from plain growth."""
    return [1.0 + (7 * q % 5) * 0.75 for q in range(n_qubits)]


# ---------------------------------------------------------------------------------------
# Entries

@dataclass(frozen=True)
class DecoderEntry:
    id: str
    cls: type
    build: Callable[[list, int], object]
    methods: tuple
    codes: tuple
    # Methods that need the object to themselves: name -> (decoder, n_qubits) -> args.
    exclusive: dict = field(default_factory=dict)
    # Batch methods that keep the interpreter lock for the whole call, so no other thread
    # can run while they hold the object.
    keeps_interpreter_lock: frozenset = frozenset()
    # Methods whose array argument converts at any number of dimensions and refuses a wrong
    # one with the method's own ValueError instead of a conversion TypeError.
    any_ndim: frozenset = frozenset()
    # False for a predecoder: its decode is a network's guess, which need not reproduce the
    # syndrome; every other promise of the contract still holds.
    reproduces_syndromes: bool = True
    # Standard methods (of `methods`) that take the object exclusively: calls on one object
    # that overlap are refused ("Already borrowed"), and while such a method runs with the
    # interpreter lock released, every other call on the object is refused ("Already
    # borrowed", or "Already mutably borrowed" for a call that shares the object).
    exclusive_methods: frozenset = frozenset()
    # (checks) -> one bool per check, for a class whose constructor takes check types: build
    # then gets them as its third argument. The suite's syndromes are H·e in check order, so a
    # decoder that reads its syndrome stage by stage gets its True checks listed first.
    check_types: Callable | None = None
    # The warning category that the constructor issues (a deprecated mode), or None.
    warns: type | None = None
    # (checks, n_qubits, check_types, syndromes, corrections) -> one bool per row: whether the
    # correction answers the syndrome. None: H·c == s on every check (see stage_by_stage for a
    # decoder that reproduces each stage's syndrome instead).
    reproduction: Callable | None = None
    # () -> why the entry cannot run here (no device), or None when it can.
    unavailable: Callable | None = None
    # The object belongs to the thread that created it: calls from another thread fail.
    thread_bound: bool = False
    # Batch method -> the single-shot method whose answers it repeats row by row, where that is
    # not the first single-shot method of `methods` (a class with several decodes).
    single_of: dict = field(default_factory=dict)

    def types_for(self, checks):
        return None if self.check_types is None else self.check_types(checks)

    def construct(self, checks, n_qubits):
        """The decoder for a code, built as the entry says (with check types when it takes
        them); its warnings are left to the caller."""
        if self.check_types is None:
            return self.build(checks, n_qubits)
        return self.build(checks, n_qubits, self.check_types(checks))

    def answers(self, checks, n_qubits, syndromes, corrections):
        """One bool per row: whether each correction answers its syndrome."""
        if self.reproduction is not None:
            return np.asarray(self.reproduction(checks, n_qubits, self.types_for(checks), syndromes, corrections))
        return (parity_rows(checks, corrections) == syndromes).all(axis=1)


def stage_by_stage(stage1_decoder, stage2_decoder):
    """The reproduction of a two-stage decoder that reads a syndrome as the bytes of its
    checks typed True (stage 1) followed by those of the others (stage 2): made again by
    `stage1_decoder(stage-1 checks, n_qubits)`, stage 1's correction c1 reproduces the stage-1
    bytes; made again by `stage2_decoder(stage-2 checks, n_qubits)` from the stage-2 bytes
    updated by the flips of c1, stage 2's correction c2 reproduces that updated syndrome; and
    the decoder's correction is c1 XOR c2."""
    def judge(checks, n_qubits, check_types, syndromes, corrections):
        first = [c for c, t in zip(checks, check_types) if t]
        second = [c for c, t in zip(checks, check_types) if not t]
        s1 = syndromes[:, :len(first)]

        def decode_rows(decoder, rows):
            return np.array([decoder.decode(np.ascontiguousarray(r)) for r in rows], np.uint8).reshape(-1, n_qubits)

        c1 = decode_rows(stage1_decoder(first, n_qubits), s1)
        s2 = syndromes[:, len(first):] ^ parity_rows(second, c1)
        c2 = decode_rows(stage2_decoder(second, n_qubits), s2)
        return ((parity_rows(first, c1) == s1).all(axis=1) & (parity_rows(second, c2) == s2).all(axis=1)
                & (np.asarray(corrections) == (c1 ^ c2)).all(axis=1))
    return judge


def first_half_true(checks):
    """Check types with the first half of the checks (rounded down) typed True."""
    return [i < len(checks) // 2 for i in range(len(checks))]


def _set_weights_args(decoder, n_qubits):
    return (varied_weights(n_qubits),)


def _multiround_rates(checks, n_qubits):
    return [0.02] * n_qubits, [0.03] * len(checks)


def _multiround_rate_args(checks, n_qubits):
    p_data, p_meas = _multiround_rates(checks, n_qubits)
    return {"p_data": p_data, "p_meas": p_meas}


def _round_args(decoder, n_qubits):
    return (np.ones(decoder.n_checks, np.uint8),)


def _no_args(decoder, n_qubits):
    return ()


_STREAMING_EXCLUSIVE = {"update": _round_args, "flush": _no_args,
                        "decode_rounds": lambda d, n: (np.ones((3, d.n_checks), np.uint8),)}

UF_METHODS = ("decode", "decode_into", "batch_decode", "decode_batch_flat", "decode_batch_into_flat")
FAST_METHODS = ("decode", "batch_decode", "decode_batch_flat", "decode_batch_into_flat")
BATCH_METHODS = ("batch_decode", "parallel_batch_decode", "parallel_batch_decode_into")
CPU_METHODS = ("decode", "batch_decode_par", "batch_decode_pooled", "batch_decode_simd")
WEIGHTS_EXCLUSIVE = {"set_edge_weights": _set_weights_args}
BLOSSOM_METHODS = ("decode", "batch_decode")
HYBRID_METHODS = ("decode_hybrid", "decode_standard", "decode_heuristic", "batch_decode_hybrid",
                  "batch_decode_standard")
AUTO_EXCLUSIVE = frozenset({"decode", "batch_decode"})


def _blossom(checks, n):
    return tv.BlossomDecoder(checks, n, None)


def _lookup_table(checks, n):
    """A table holding the syndromes of the first 64 error patterns (the rest decoded by union-find)."""
    decoder = tv.LookupTableDecoder(checks, n)
    decoder.build_table(64)
    return decoder

ENTRIES = [
    DecoderEntry("UnionFindDecoder", tv.UnionFindDecoder,
                 lambda checks, n: tv.UnionFindDecoder(checks, n),
                 UF_METHODS, GRAPH_CODES, WEIGHTS_EXCLUSIVE),
    DecoderEntry("UnionFindDecoder[weighted]", tv.UnionFindDecoder,
                 lambda checks, n: tv.UnionFindDecoder(checks, n, edge_weights=varied_weights(n)),
                 UF_METHODS, GRAPH_CODES, WEIGHTS_EXCLUSIVE),
    DecoderEntry("UnionFindDecoder[best_effort_verified]", tv.UnionFindDecoder,
                 lambda checks, n: tv.UnionFindDecoder(checks, n, hyperedge_policy="best_effort_verified"),
                 UF_METHODS, ("surface3", "color5", "graph20"), WEIGHTS_EXCLUSIVE),
    DecoderEntry("FastUnionFindDecoder", tv.FastUnionFindDecoder,
                 lambda checks, n: tv.FastUnionFindDecoder(checks, n),
                 FAST_METHODS, GRAPH_CODES, WEIGHTS_EXCLUSIVE),
    DecoderEntry("FastUnionFindDecoder[weighted]", tv.FastUnionFindDecoder,
                 lambda checks, n: tv.FastUnionFindDecoder(checks, n, edge_weights=varied_weights(n)),
                 FAST_METHODS, GRAPH_CODES, WEIGHTS_EXCLUSIVE),
    DecoderEntry("FastUnionFindDecoder[best_effort_verified]", tv.FastUnionFindDecoder,
                 lambda checks, n: tv.FastUnionFindDecoder(checks, n, hyperedge_policy="best_effort_verified"),
                 FAST_METHODS, ("surface3", "color5", "graph20"), WEIGHTS_EXCLUSIVE),
    DecoderEntry("BatchDecoder", tv.BatchDecoder,
                 lambda checks, n: tv.BatchDecoder(checks, n),
                 BATCH_METHODS, GRAPH_CODES,
                 keeps_interpreter_lock=frozenset({"parallel_batch_decode_into"})),
    DecoderEntry("BatchDecoder[weighted]", tv.BatchDecoder,
                 lambda checks, n: tv.BatchDecoder(checks, n, edge_weights=varied_weights(n)),
                 BATCH_METHODS, GRAPH_CODES,
                 keeps_interpreter_lock=frozenset({"parallel_batch_decode_into"})),
    DecoderEntry("CPUBatchDecoder", tv.CPUBatchDecoder,
                 lambda checks, n: tv.CPUBatchDecoder(checks, n),
                 CPU_METHODS, GRAPH_CODES),
    DecoderEntry("CPUBatchDecoder[weighted]", tv.CPUBatchDecoder,
                 lambda checks, n: tv.CPUBatchDecoder(checks, n, edge_weights=varied_weights(n)),
                 CPU_METHODS, GRAPH_CODES),
    DecoderEntry("BlossomDecoder", tv.BlossomDecoder,
                 lambda checks, n: tv.BlossomDecoder(checks, n, None),
                 BLOSSOM_METHODS, GRAPH_CODES + ("surface3", "color5"),
                 {"set_edge_weights": _set_weights_args}),
    DecoderEntry("SparseBlossomDecoder", tv.SparseBlossomDecoder,
                 lambda checks, n: tv.SparseBlossomDecoder(checks, n),
                 ("decode", "batch_decode"), GRAPH_CODES + ("surface3", "color5"),
                 any_ndim=frozenset({"batch_decode"})),
    DecoderEntry("SparseBlossomDecoder[weighted]", tv.SparseBlossomDecoder,
                 lambda checks, n: tv.SparseBlossomDecoder(checks, n, varied_weights(n)),
                 ("decode", "batch_decode"), GRAPH_CODES,
                 {"set_weight_scale": lambda decoder, n: (250.0,)}, any_ndim=frozenset({"batch_decode"})),
    DecoderEntry("BlossomDecoder[weighted]", tv.BlossomDecoder,
                 lambda checks, n: tv.BlossomDecoder(checks, n, varied_weights(n)),
                 BLOSSOM_METHODS, GRAPH_CODES, {"set_edge_weights": _set_weights_args}),
    DecoderEntry("BPOSDDecoder", tv.BPOSDDecoder,
                 lambda checks, n: tv.BPOSDDecoder(checks, n, 0.05),
                 ("decode", "batch_decode", "decode_batch_flat"), tuple(CODES),
                 keeps_interpreter_lock=frozenset({"decode_batch_flat"})),
    DecoderEntry("BPOSDDecoder[min_sum,osd2]", tv.BPOSDDecoder,
                 lambda checks, n: tv.BPOSDDecoder(checks, n, 0.05, "min_sum", 2),
                 ("decode", "batch_decode", "decode_batch_flat"), tuple(CODES),
                 keeps_interpreter_lock=frozenset({"decode_batch_flat"})),
    DecoderEntry("BPOSDDecoder[relay,osd4]", tv.BPOSDDecoder,
                 lambda checks, n: tv.BPOSDDecoder(checks, n, 0.05, bp_method="relay", osd_order=4),
                 ("decode", "batch_decode", "decode_batch_flat"), tuple(CODES),
                 keeps_interpreter_lock=frozenset({"decode_batch_flat"})),
    # Every qubit ambiguous: one cluster per connected part of the code, searched exhaustively up
    # to 12 members or solved over GF(2), so every reachable syndrome is reproduced.
    DecoderEntry("AmbiguityClusterDecoder[exhaustive]", tv.AmbiguityClusterDecoder,
                 lambda checks, n: tv.AmbiguityClusterDecoder(checks, n, ambig_threshold=float("inf")),
                 ("decode", "batch_decode"), ("repetition9", "ring3")),
    DecoderEntry("AmbiguityClusterDecoder[gf2]", tv.AmbiguityClusterDecoder,
                 lambda checks, n: tv.AmbiguityClusterDecoder(checks, n, 0.05, float("inf"), 0),
                 ("decode", "batch_decode"), tuple(CODES)),
    # Composites. The two-stage decoder reads its syndrome stage by stage (the first half of the
    # checks typed True, so the suite's syndromes are already in that order).
    DecoderEntry("TwoStageDecoder[blossom]", tv.TwoStageDecoder,
                 lambda checks, n, types: tv.TwoStageDecoder(checks, types, n),
                 ("decode", "batch_decode"), GRAPH_CODES + ("surface3", "color5"), check_types=first_half_true,
                 reproduction=stage_by_stage(_blossom, _blossom)),
    DecoderEntry("TwoStageDecoder[uf,bposd]", tv.TwoStageDecoder,
                 lambda checks, n, types: tv.TwoStageDecoder(checks, types, n, "UnionFind", "bposd:0.05:2"),
                 ("decode", "batch_decode"), GRAPH_CODES, check_types=first_half_true,
                 reproduction=stage_by_stage(tv.UnionFindDecoder,
                                             lambda c, n: tv.BPOSDDecoder(c, n, 0.05, "exact", 2))),
    DecoderEntry("LookupTableDecoder", tv.LookupTableDecoder, _lookup_table,
                 ("decode", "batch_decode"), GRAPH_CODES, {"build_table": lambda decoder, n: (40,)}),
    DecoderEntry("HybridCascadeDecoder", tv.HybridCascadeDecoder,
                 lambda checks, n: tv.HybridCascadeDecoder(checks, n),
                 ("decode", "batch_decode"), GRAPH_CODES + ("surface3", "color5"),
                 exclusive_methods=frozenset({"decode"})),
    DecoderEntry("HybridCascadeDecoder[bposd,weight_cap]", tv.HybridCascadeDecoder,
                 lambda checks, n: tv.HybridCascadeDecoder(checks, n, None, 2, "bposd", 0.05),
                 ("decode", "batch_decode"), tuple(CODES), exclusive_methods=frozenset({"decode"})),
    DecoderEntry("HybridDecoder", tv.HybridDecoder,
                 lambda checks, n: tv.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=2),
                 HYBRID_METHODS, GRAPH_CODES + ("surface3",), {"train": lambda decoder, n: (2, 1, 0.05)},
                 exclusive_methods=frozenset(HYBRID_METHODS),
                 single_of={"batch_decode_standard": "decode_standard"}),
    DecoderEntry("AutoDecoder[distance=3]", tv.AutoDecoder,
                 lambda checks, n: tv.AutoDecoder(checks, n, 3),  # LookupTable up to 16 qubits, else Blossom
                 ("decode", "batch_decode"), GRAPH_CODES, exclusive_methods=AUTO_EXCLUSIVE),
    DecoderEntry("AutoDecoder[distance=9]", tv.AutoDecoder,
                 lambda checks, n: tv.AutoDecoder(checks, n, distance=9),  # FastUnionFind
                 ("decode", "batch_decode"), GRAPH_CODES, exclusive_methods=AUTO_EXCLUSIVE),
    DecoderEntry("AutoDecoder[distance=20]", tv.AutoDecoder,
                 lambda checks, n: tv.AutoDecoder(checks, n, distance=20),  # SparseBlossom
                 ("decode", "batch_decode"), GRAPH_CODES + ("surface3", "color5"), exclusive_methods=AUTO_EXCLUSIVE),
    DecoderEntry("AutoDecoder[is_qldpc]", tv.AutoDecoder,
                 lambda checks, n: tv.AutoDecoder(checks, n, noise_rate=0.05, is_qldpc=True),  # BP-OSD
                 ("decode", "batch_decode"), tuple(CODES), exclusive_methods=AUTO_EXCLUSIVE),
    DecoderEntry("NeuralPredecoder", tv.NeuralPredecoder,
                 lambda checks, n: tv.NeuralPredecoder(len(checks), n, None, None),
                 ("decode",), tuple(CODES), reproduces_syndromes=False),
    # Multi-round decoders: the space-time mode with both check types (two lattices), and the
    # deprecated accumulation modes, whose constructors warn. Their only standard method is an
    # explicit decode (union-find); the rounds go in through methods that take the object
    # exclusively.
    DecoderEntry("SpaceTimeDecoder", tv.SpaceTimeDecoder,
                 lambda checks, n, types: tv.SpaceTimeDecoder(checks, types, 3, *_multiround_rates(checks, n), n),
                 (), GRAPH_CODES, {"update": _round_args, "reset": _no_args}, check_types=first_half_true),
    DecoderEntry("SlidingWindowDecoder[space_time]", tv.SlidingWindowDecoder,
                 lambda checks, n, types: tv.SlidingWindowDecoder(checks, n, 4, check_types=types,
                                                                  **_multiround_rate_args(checks, n)),
                 ("decode",), GRAPH_CODES, {"update": _round_args, "flush": _no_args}, check_types=first_half_true),
    DecoderEntry("SlidingWindowDecoder[decay]", tv.SlidingWindowDecoder,
                 lambda checks, n: tv.SlidingWindowDecoder(checks, n, 4, 0.5),
                 ("decode",), GRAPH_CODES, {"update": _round_args, "flush": _no_args}, warns=DeprecationWarning),
    DecoderEntry("StreamingDecoder[space_time]", tv.StreamingDecoder,
                 lambda checks, n, types: tv.StreamingDecoder(checks, n, 4, check_types=types,
                                                              **_multiround_rate_args(checks, n)),
                 ("decode",), GRAPH_CODES, _STREAMING_EXCLUSIVE, check_types=first_half_true),
    DecoderEntry("StreamingDecoder[or]", tv.StreamingDecoder,
                 lambda checks, n: tv.StreamingDecoder(checks, n, 4),
                 ("decode",), GRAPH_CODES, _STREAMING_EXCLUSIVE, warns=DeprecationWarning),
]


# Test doubles from the binding probe (built with the tests): FaceProbe's table gives it
# standard methods that take the object exclusively, and built with check types it decodes in
# two stages. They keep the suite's paths for such classes in use until real ones are
# registered.
_PROBE_DIR = os.environ.get("TARVEX_PROBE_DIR")
if _PROBE_DIR:
    sys.path.insert(0, _PROBE_DIR)
    probe = importlib.import_module("tarvex_binding_probe")
    PROBE_METHODS = ("decode", "batch_decode", "parallel_batch_decode")
    PROBE_EXCLUSIVE = frozenset({"decode", "parallel_batch_decode"})
    ENTRIES += [
        DecoderEntry("FaceProbe[exclusive]", probe.FaceProbe,
                     lambda checks, n: probe.FaceProbe(checks, n),
                     PROBE_METHODS, GRAPH_CODES, exclusive_methods=PROBE_EXCLUSIVE),
        DecoderEntry("FaceProbe[two_stage,deprecated]", probe.FaceProbe,
                     lambda checks, n, types: probe.FaceProbe(checks, n, types, deprecated=True),
                     PROBE_METHODS, GRAPH_CODES, exclusive_methods=PROBE_EXCLUSIVE,
                     check_types=first_half_true, warns=DeprecationWarning,
                     reproduction=stage_by_stage(tv.UnionFindDecoder, tv.UnionFindDecoder)),
    ]


def _needs_gpu():
    return None if tv.cuda_is_available() else "needs a CUDA device (cuda_is_available() is False)"


# The GPU classes: built only where a device is present; their batches keep the interpreter lock
# and their objects belong to the thread that created them.
ENTRIES += [
    DecoderEntry("CUDABatchDecoder", tv.CUDABatchDecoder,
                 lambda checks, n: tv.CUDABatchDecoder(checks, n),
                 ("batch_decode",), GRAPH_CODES, keeps_interpreter_lock=frozenset({"batch_decode"}),
                 any_ndim=frozenset({"batch_decode"}), unavailable=_needs_gpu, thread_bound=True),
    DecoderEntry("CUDABatchDecoder[weighted]", tv.CUDABatchDecoder,
                 lambda checks, n: tv.CUDABatchDecoder(checks, n, varied_weights(n)),
                 ("batch_decode",), GRAPH_CODES, keeps_interpreter_lock=frozenset({"batch_decode"}),
                 any_ndim=frozenset({"batch_decode"}), unavailable=_needs_gpu, thread_bound=True),
    DecoderEntry("CUDABpOsdDecoder", tv.CUDABpOsdDecoder,
                 lambda checks, n: tv.CUDABpOsdDecoder(checks, n, 0.05),
                 ("batch_decode",), tuple(CODES), keeps_interpreter_lock=frozenset({"batch_decode"}),
                 any_ndim=frozenset({"batch_decode"}), unavailable=_needs_gpu, thread_bound=True),
]


def entry_by_class_name():
    out = {}
    for e in ENTRIES:
        out.setdefault(e.cls.__name__, []).append(e)
    return out
