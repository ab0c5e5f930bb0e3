"""Every Python block of the README runs on its own, as written, in a fresh interpreter, and
prints what the README shows for it (the plain block after the word "prints")."""

import concurrent.futures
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


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every block run at once, each in a process of its own and a directory of its own."""
    dirs = [tmp_path_factory.mktemp(f"readme_line_{line}") for line, _, _ in BLOCKS]

    def run(block, cwd):
        return subprocess.run([sys.executable, "-c", block[1]], cwd=cwd, capture_output=True, text=True, timeout=900)

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(BLOCKS)) as pool:
        return dict(zip((b[0] for b in BLOCKS), pool.map(run, BLOCKS, dirs)))


def test_the_readme_blocks_are_found():
    assert BLOCKS and any(shown is not None for _, _, shown in BLOCKS)


@pytest.mark.parametrize("block", BLOCKS, ids=[f"line {b[0]}" for b in BLOCKS])
def test_a_readme_block_runs_on_its_own_and_prints_what_is_shown(block, outcomes):
    line, _, shown = block
    out = outcomes[line]
    assert out.returncode == 0, f"README line {line}:\n{out.stderr}"
    assert out.stderr == "", f"README line {line}:\n{out.stderr}"
    if shown is not None:
        assert DECIMAL.sub("#", out.stdout) == DECIMAL.sub("#", shown), f"README line {line}"
