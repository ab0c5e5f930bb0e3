"""A MemoryError of the module says what ran out of memory: the call (class and method, or
function) and the sizes it was given or holds.

Decodes are made to run out in a fresh interpreter whose address space leaves them a little
room (RLIMIT_AS); sizes that no machine holds are refused up front in this process."""
import numpy as np
import pytest

import tarvex_decoder_v3 as tv
from conftest import run_python
from decoder_registry import toric_checks

CHAIN = [[0, 1], [1, 2]]
ROUNDS = 1000

# Runs SETUP, then CALL with ROOM MB of address space beyond what the process holds, and prints
# the text of the MemoryError.
CHILD = """
import resource, numpy as np, tarvex_decoder_v3 as tv
checks, n = {checks!r}, {n}
raw = np.random.default_rng(5).random(({rounds}, len(checks))) < 0.2
raw = raw.astype(np.uint8)
{setup}
size = next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmSize:'))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + ({room} << 20), hard))
try:
    {call}
    print('no MemoryError')
except MemoryError as e:
    print(e)
"""


def torus_history():
    """A 9-check torus and 1000 raw rounds of random syndromes (about 2900 detection events: the
    space-time decode of them needs several hundred MB), with their event count."""
    checks, n = toric_checks(3)
    raw = (np.random.default_rng(5).random((ROUNDS, len(checks))) < 0.2).astype(np.uint8)
    events = int(raw[0].sum() + (raw[1:] ^ raw[:-1]).sum())
    return checks, n, events


SPACE_TIME = "check_types=[False] * len(checks), p_data=[0.02] * n, p_meas=[0.005] * len(checks)"


@pytest.mark.parametrize(
    "setup, call, message",
    [
        pytest.param(
            f"d = tv.SpaceTimeDecoder(checks, n_rounds={ROUNDS}, n_qubits=n, {SPACE_TIME})\n"
            "for r in raw: d.update(r)",
            "d.decode_history()",
            "SpaceTimeDecoder.decode_history: out of memory ({rounds} rounds of 9 checks held, {events} detection "
            "events)",
            id="decode_history",
        ),
        pytest.param(
            f"d = tv.StreamingDecoder(checks, n, history_size={ROUNDS}, {SPACE_TIME})",
            "d.decode_rounds(raw)",
            "StreamingDecoder.decode_rounds: out of memory (rounds: shape [{rounds}, 9]; {rounds} rounds of 9 checks "
            "held, {events} detection events)",
            id="decode_rounds",
        ),
        pytest.param(
            # A standard method of the decoder tables: the first decode grows the thread's work
            # area for a million qubits (about 100 MB).
            "checks, n = tv.py_generate_repetition_code_checks(1_000_000)\n"
            "d = tv.UnionFindDecoder(checks, n)\n"
            "del checks\n"
            "s = np.zeros(n - 1, np.uint8); s[::1000] = 1\n"
            "c = np.zeros(n, np.uint8)",
            "d.decode_into(s, c)",
            "UnionFindDecoder.decode_into: out of memory (syndrome: shape [999999], correction: shape [1000000])",
            id="decode_into",
        ),
    ],
)
def test_a_decode_that_runs_out_names_itself_and_its_size(setup, call, message):
    checks, n, events = torus_history()
    code = CHILD.format(checks=checks, n=n, rounds=ROUNDS, setup=setup, call=call, room=32)
    out = run_python(code)
    assert out.stdout.strip() == message.format(rounds=ROUNDS, events=events)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: tv.SpaceTimeDecoder(CHAIN, [False, False], 2**40, [0.01] * 3, [0.01] * 2),
         "SpaceTimeDecoder: out of memory (check_to_qubits: 2 items, check_types: 2 items, n_rounds: 1099511627776, "
         "p_data: 3 items, p_meas: 2 items)"),
        (lambda: tv.StreamingDecoder(CHAIN, history_size=2**40, check_types=(False, False), p_data=[0.01] * 3,
                                     p_meas=[0.01] * 2),
         "StreamingDecoder: out of memory (check_to_qubits: 2 items, history_size: 1099511627776, check_types: 2 "
         "items, p_data: 3 items, p_meas: 2 items)"),
        (lambda: tv.HybridDecoder([[0]], gnn_hidden_size=2**40),
         "HybridDecoder: out of memory (check_to_qubits: 1 item, gnn_hidden_size: 1099511627776)"),
    ],
)
def test_a_size_no_machine_holds_is_named(make, message):
    with pytest.raises(MemoryError) as e:
        make()
    assert str(e.value) == message
