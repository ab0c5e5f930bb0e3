"""The decode that the tool server's round-trip benchmark (mcp_server_bench) sends, called
directly from Python: UnionFindDecoder.decode on the d = 5 rotated surface code's checks of one
type with the same syndrome, one call at a time. Prints p50 and p99 of single calls and calls per
second, as a Markdown table, for comparison with the server's figures."""

import time

import numpy as np

import tarvex_decoder_v3 as tv

D = 5
CALLS = 200_000


def rotated_surface_one_type(d):
    """The first of the two check lists of the rotated surface code (faces with w + k even, then
    the boundary pairs that belong to them), as the benchmarks build it."""
    checks = []
    for w in range(d - 1):
        for k in range(d - 1):
            q = w * d + k
            if (w + k) % 2 == 0:
                checks.append([q, q + 1, q + d, q + d + 1])
    for u in range(d - 1):
        if u % 2 == 1:
            checks.append([u, u + 1])
        if (u + d) % 2 == 0:
            checks.append([d * (d - 1) + u, d * (d - 1) + u + 1])
    return checks


def main():
    checks = rotated_surface_one_type(D)
    syndrome = np.array([sum(1 for q in c if q == 12) % 2 for c in checks], dtype=np.uint8)
    decoder = tv.UnionFindDecoder(checks, D * D)
    for _ in range(1000):
        decoder.decode(syndrome)
    samples = np.empty(CALLS)
    clock = time.perf_counter_ns
    start = clock()
    for i in range(CALLS):
        t0 = clock()
        decoder.decode(syndrome)
        samples[i] = clock() - t0
    total = (clock() - start) / 1e9
    samples.sort()
    print(f"| direct Python call, {len(checks)} checks | p50 µs | p99 µs | calls/s |")
    print("|---|---|---|---|")
    print(f"| UnionFindDecoder.decode | {samples[CALLS // 2] / 1e3:.2f} | {samples[CALLS * 99 // 100] / 1e3:.2f} | "
          f"{CALLS / total:.0f} |")


if __name__ == "__main__":
    main()
