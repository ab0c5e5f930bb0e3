"""Every Python block of the README runs on its own, as written, in a fresh interpreter, and
prints what the README shows for it (the plain block after the word "prints"), with nothing on
standard error: on every processor, and again on one processor (as `taskset -c 0` runs it), where
the shared pool must fit the processors it may use."""

import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
# Figures that differ from run to run (times, rates) are compared by their form alone.
DECIMAL = re.compile(r"\d+\.\d+(?:e[-+]?\d+)?")


def readme_blocks():
    """(first line, code, shown output or None) of every Python block, in README order."""
    text = README.read_text(encoding="utf-8")
    fences = list(FENCE.finditer(text))
    blocks = []
    for i, fence in enumerate(fences):
        if fence.group(1) != "python":
            continue
        shown = None
        if i + 1 < len(fences) and fences[i + 1].group(1) == "":
            if text[fence.end():fences[i + 1].start()].strip() == "prints":
                shown = fences[i + 1].group(2)
        blocks.append((text.count("\n", 0, fence.start()) + 1, fence.group(2), shown))
    return blocks


BLOCKS = readme_blocks()


PINNED = hasattr(os, "sched_setaffinity")
PLACES = ["every processor"] + (["one processor"] if PINNED else [])


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every block run at once in each place, each in a process of its own and a directory of its
    own; the pinned runs spread over the processors, one each."""
    cpus = sorted(os.sched_getaffinity(0)) if PINNED else []
    runs = [(block, place, i, tmp_path_factory.mktemp(f"readme_line_{block[0]}"))
            for place in PLACES for i, block in enumerate(BLOCKS)]

    def run(item):
        (line, code, _), place, i, cwd = item
        pin = None
        if place == "one processor":
            cpu = cpus[i % len(cpus)]
            pin = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731
        return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=900,
                              preexec_fn=pin)

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(runs)) as pool:
        return dict(zip(((b[0], place) for b, place, _, _ in runs), pool.map(run, runs)))


def test_the_readme_blocks_are_found():
    assert BLOCKS and any(shown is not None for _, _, shown in BLOCKS)


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("block", BLOCKS, ids=[f"line {b[0]}" for b in BLOCKS])
def test_a_readme_block_runs_on_its_own_and_prints_what_is_shown(block, place, outcomes):
    line, _, shown = block
    out = outcomes[(line, place)]
    assert out.returncode == 0, f"README line {line}, {place}:\n{out.stderr}"
    assert out.stderr == "", f"README line {line}, {place}:\n{out.stderr}"
    if shown is not None:
        assert DECIMAL.sub("#", out.stdout) == DECIMAL.sub("#", shown), f"README line {line}, {place}"


def test_the_readme_runs_pip_through_the_projects_interpreter():
    # A bare `pip` is whichever comes first on the PATH, perhaps another Python's, which refuses
    # the package (it requires Python 3.13): every pip command of the README's shell blocks runs
    # through the interpreter of the project's environment.
    text = README.read_text(encoding="utf-8")
    commands = [line.split("#")[0].strip() for fence in FENCE.finditer(text) if fence.group(1) == "sh"
                for line in fence.group(2).splitlines()]
    pip = [c for c in commands if re.search(r"(^|\s)pip3?(\s|$)", c)]
    assert pip, "the README installs the module with pip"
    for command in pip:
        assert command.startswith(".venv/bin/python -m pip install "), command
