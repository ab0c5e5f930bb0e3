"""Hostile arguments for every public function, constructor, method and property, each call
in a child process so that a crash or a hang fails the test instead of ending the run.

Any Exception is an acceptable outcome. A failure is a crash (signal or abort), a hang past
the per-case timeout, or a BaseException that is neither an Exception nor KeyboardInterrupt.
The children run with PYTHONMALLOC=debug, so reading a freed Python object fails at once
instead of silently reading stale memory, and with a 4 GiB address-space limit, so a huge
allocation fails fast.

Settings (environment):
  TARVEX_HOSTILE_SECONDS  time budget of the randomized run (default 60; 0 skips it)
  TARVEX_HOSTILE_SEED     seed of the randomized run (default hostile_cases.DEFAULT_SEED)
  TARVEX_HOSTILE_CASES    number of randomized cases (default 3000)
"""

import atexit
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import hostile_cases

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "hostile_cases.py")
BUDGET_S = float(os.environ.get("TARVEX_HOSTILE_SECONDS", "60"))
SEED = int(os.environ.get("TARVEX_HOSTILE_SEED", str(hostile_cases.DEFAULT_SEED)))
N_CASES = int(os.environ.get("TARVEX_HOSTILE_CASES", "3000"))
CASE_TIMEOUT_S = 20.0
WORKERS = max(1, min(2, os.cpu_count() or 1))
MAX_SOLO_REPLAYS = 25
# Children run in a scratch folder of their own, so files that hostile paths name (weights
# files, say) land there and are removed with it, never beside the tests.
WORKDIR = tempfile.mkdtemp(prefix="tarvex-hostile-")
atexit.register(shutil.rmtree, WORKDIR, True)


def child_env():
    env = dict(os.environ)
    env["PYTHONMALLOC"] = "debug"
    env["TARVEX_NUM_THREADS"] = "2"
    return env


def run_child(args, timeout):
    """(returncode, stdout, stderr) of one child; returncode None when it had to be killed."""
    try:
        out = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, errors="replace",
                             timeout=timeout, env=child_env(), cwd=WORKDIR, stdin=subprocess.DEVNULL)
        return out.returncode, out.stdout, out.stderr
    except subprocess.TimeoutExpired as e:
        def text(b):
            return b.decode("utf-8", "replace") if isinstance(b, bytes) else (b or "")
        return None, text(e.stdout), text(e.stderr)


def how_it_died(returncode, stderr):
    fatal = [line for line in stderr.splitlines() if line.startswith("Fatal Python error")]
    detail = f" ({fatal[0]})" if fatal else ""
    if returncode is None:
        return "hang: the child did not finish and was killed"
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"{name}{detail}"
    if "Timeout (" in stderr:
        return f"hang: no result within {CASE_TIMEOUT_S:g} s"
    last = stderr.strip().splitlines()[-1] if stderr.strip() else ""
    return f"exit status {returncode}{detail}: {last[:300]}"


def parse(stdout):
    """Case ids started and finished, descriptions, targets, BaseException lines, outcome tally,
    and whether the child reached its end or its deadline."""
    started, done, desc, base, targets = [], set(), {}, [], set()
    tally = collections.Counter()
    stopped = finished = False
    for line in stdout.splitlines():
        head, _, rest = line.partition(" ")
        if head == "START":
            i, target, d = rest.split(" ", 2)
            started.append(int(i))
            desc[int(i)] = d
            targets.add(target)
        elif head == "DONE":
            i, _, outcome = rest.partition(" ")
            done.add(int(i))
            tally[outcome] += 1
        elif head == "BASE":
            i, _, what = rest.partition(" ")
            base.append((int(i), what))
        elif head == "STOPPED":
            stopped = True
        elif head == "FINISHED":
            finished = True
    return started, done, desc, targets, base, tally, stopped or finished


def run_range(start, stop, t_end):
    """Runs cases [start, stop) until the budget ends, restarting after each crash."""
    failures, tally, ran, targets, all_started = [], collections.Counter(), 0, set(), set()
    next_id = start
    while next_id < stop and time.monotonic() < t_end:
        deadline = max(t_end - time.monotonic(), 0.1)
        rc, out, err = run_child(["run", "--seed", str(SEED), "--start", str(next_id), "--stop", str(stop),
                                  "--deadline", f"{deadline:.1f}", "--case-timeout", str(CASE_TIMEOUT_S)],
                                 timeout=deadline + CASE_TIMEOUT_S + 60)
        started, done, desc, seen, base, t, ended = parse(out)
        ran += len(done)
        tally += t
        targets |= seen
        all_started.update(started)
        failures += [(i, f"raised {what}", desc.get(i, "")) for i, what in base]
        if ended and rc == 0:
            break
        unfinished = [i for i in started if i not in done]
        if not unfinished:
            failures.append((next_id, f"child died outside any case: {how_it_died(rc, err)}\n{err[-2000:]}", ""))
            break
        culprit = unfinished[-1]
        failures.append((culprit, how_it_died(rc, err), desc[culprit]))
        next_id = culprit + 1
    return failures, tally, ran, targets, all_started


def replay_alone(case_id):
    rc, out, err = run_child(["run", "--seed", str(SEED), "--start", str(case_id), "--stop", str(case_id + 1),
                              "--case-timeout", str(CASE_TIMEOUT_S)], timeout=CASE_TIMEOUT_S + 60)
    started, done, desc, seen, base, *_ = parse(out)
    if base:
        return f"fails alone too: raised {base[0][1]}"
    if rc == 0 and case_id in done:
        return "does not fail when run alone (an earlier case of the same child may be at fault)"
    return f"fails alone too: {how_it_died(rc, err)}"


@pytest.mark.skipif(BUDGET_S <= 0, reason="TARVEX_HOSTILE_SECONDS=0")
def test_random_hostile_calls_never_crash_or_hang():
    t0 = time.monotonic()
    t_end = t0 + BUDGET_S
    bounds = [N_CASES * k // WORKERS for k in range(WORKERS + 1)]
    with ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(lambda k: run_range(bounds[k], bounds[k + 1], t_end), range(WORKERS)))
    failures = sorted(f for r in results for f in r[0])
    tally = sum((r[1] for r in results), collections.Counter())
    ran = sum(r[2] for r in results)
    reached = set().union(*(r[3] for r in results))
    started = set().union(*(r[4] for r in results))
    print(f"\nseed {SEED}: {ran} of {N_CASES} cases in {time.monotonic() - t0:.1f} s; outcomes: "
          + ", ".join(f"{k} {v}" for k, v in tally.most_common()))
    if failures:
        lines = [f"{len(failures)} hostile case(s) crashed, hung or raised a BaseException (seed {SEED}):"]
        for n, (case_id, how, desc) in enumerate(failures):
            alone = replay_alone(case_id) if n < MAX_SOLO_REPLAYS else "not replayed"
            lines.append(f"- case {case_id}: {how}\n    call: {desc}\n    {alone}\n"
                         f"    replay: {sys.executable} {SCRIPT} run --seed {SEED} --start {case_id} "
                         f"--stop {case_id + 1} --verbose")
        pytest.fail("\n".join(lines), pytrace=False)
    assert ran > 0, "no case ran"
    targets = hostile_cases.public_targets()
    names = {name for _, name, _, _ in targets}
    if set(range(hostile_cases.ROUND_ROBIN * len(targets))) <= started:  # these go round every target
        assert reached == names, f"never called: {sorted(names - reached)}"


# ---------------------------------------------------------------------------------------
# Known crashers: a list mutated by __index__ / __float__ while the module reads it. Each
# runs alone in a child; the call must end in a well-formed result or an Exception.

@pytest.mark.parametrize("name", list(hostile_cases.REGRESSIONS))
def test_mutating_a_list_while_it_is_read_does_not_crash(name):
    rc, out, err = run_child(["regression", name], timeout=60)
    assert rc == 0 and "OUTCOME " in out, f"{name}: {how_it_died(rc, err)}\n{err[-3000:]}"
