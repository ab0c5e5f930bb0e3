"""C and C++ programs that link the installed C library keep their own allocator: the library, built
from a source tree (default: this repository) and installed into a prefix, is linked by the
programs of tests/c_api (this repository's) with operator new and delete of their own (none, the
classic pair, the C++14 set without the aligned forms), through pkg-config and through the CMake
package; the whole library in a shared object must export no allocation function, and a program
with the classic pair must run against it. Prints a Markdown table, one row per case, each with
its target held or missed; exits 1 when one is missed.

    python c_host_allocator.py [--source DIR] [--work DIR] [--jobs N]

--source names the tree whose library is installed (an older checkout, for the figures before a
change); the programs always come from this repository. --work (default
$TARVEX_BENCH_DIR/c-host-allocator, /tmp/tarvex-bench/c-host-allocator) holds the build, the
prefix and the programs; --jobs is the build's parallelism (default: every processor)."""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "tests" / "c_api" / "host_allocator.cc"
OPERATORS = {0: "none of its own", 1: "the classic pair", 2: "the C++14 set without the aligned forms"}
# The check of a shared object's symbols that the tests run (it lists what it finds, one a line).
EXPORTS_CHECK = ROOT / "tests" / "c_api" / "check_shared_object.cmake"


def sh(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def install_library(source, work, jobs):
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    build, prefix = work / "build", work / "prefix"
    shutil.rmtree(prefix, ignore_errors=True)
    for args in (["cmake", "-S", str(source), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                  "-DTARVEX_BUILD_PYTHON=OFF", "-DTARVEX_BUILD_TESTS=OFF", "-DTARVEX_BUILD_BENCH=OFF",
                  "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++", *launcher],
                 ["cmake", "--build", str(build), "-j", str(jobs)],
                 ["cmake", "--install", str(build), "--prefix", str(prefix)]):
        out = sh(args)
        if out.returncode != 0:
            sys.exit(f"{' '.join(args)} failed:\n{out.stdout}{out.stderr}")
    return prefix


def outcome(link, binary):
    """What became of one program: its link errors, or what its run did."""
    if link.returncode != 0:
        n = link.stderr.count("multiple definition")
        return False, f"does not link: {n} multiple-definition errors" if n else "does not link"
    run = sh([str(binary)])
    if run.returncode < 0:
        last = (run.stderr.strip().splitlines() or ["signal"])[-1]
        return False, f"crashes: {last} (signal {-run.returncode})"
    if run.returncode != 0:
        return False, "links, decodes; " + re.sub(r"^host_allocator \(operators \d\): ", "", run.stderr.strip())
    return True, "links, decodes; " + run.stdout.strip().split("; ")[-1] + " (one per nothrow form)"


def mark(ok):
    return "held" if ok else "**missed**"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=pathlib.Path, default=ROOT)
    parser.add_argument("--work", type=pathlib.Path,
                        default=pathlib.Path(os.environ.get("TARVEX_BENCH_DIR", "/tmp/tarvex-bench")) / "c-host-allocator")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    prefix = install_library(args.source.resolve(), work, args.jobs)
    env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    flags = sh(["pkg-config", "--cflags", "--libs", "tarvex_decoder_v3"], env=env).stdout.split()

    # The CMake package: tests/c_api on its own against the prefix, every target it can build.
    package = work / "c-api"
    shutil.rmtree(package, ignore_errors=True)
    sh(["cmake", "-S", str(ROOT / "tests" / "c_api"), "-B", str(package), f"-DCMAKE_PREFIX_PATH={prefix}",
        "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++"])
    targets = [f"host_allocator_{ops}" for ops in OPERATORS] + ["tarvex_c_shared", "host_allocator_1_shared"]
    built = {t: sh(["cmake", "--build", str(package), "--target", t]) for t in targets}

    print(f"library from {args.source.resolve()}\n")
    print("| C++ host program linking the installed library | pkg-config | CMake package | target |")
    print("|---|---|---|---|")
    all_ok = True
    for ops, name in OPERATORS.items():
        binary = work / f"host_allocator_{ops}"
        link = sh(["g++", "-std=c++20", "-O2", f"-DHOST_OPERATORS={ops}", str(PROGRAM), *flags, "-o", str(binary)])
        by_pc = outcome(link, binary)
        by_cmake = outcome(built[f"host_allocator_{ops}"], package / f"host_allocator_{ops}")
        ok = by_pc[0] and by_cmake[0]
        all_ok = all_ok and ok
        print(f"| operators: {name}; then a nothrow new of half the address space | {by_pc[1]} | {by_cmake[1]} "
              f"| {mark(ok)} |")

    shared = package / "libtarvex_c_shared.so"
    exported, checked = [], False
    if built["tarvex_c_shared"].returncode == 0:
        check = sh(["cmake", "-DNM=nm", "-DREADELF=readelf", f"-DLIBRARY={shared}", "-P", str(EXPORTS_CHECK)])
        exported = re.findall(r"^\s+\S+ [A-Za-z] (\S+)$", check.stderr, re.M)
        checked = check.returncode == 0  # its other checks (relocations of the C functions) passed too
    ok = checked and not exported
    all_ok = all_ok and ok
    print(f"| the whole library in a shared object: allocation functions it exports | - | {len(exported)} | {mark(ok)} |")
    host = outcome(built["host_allocator_1_shared"], package / "host_allocator_1_shared")
    all_ok = all_ok and host[0]
    print(f"| operators: the classic pair, linking that shared object | - | {host[1]} | {mark(host[0])} |")
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
