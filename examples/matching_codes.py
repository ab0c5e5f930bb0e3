"""The toric code's matching graph, shared by the example, the tests and the benchmarks.

Import it from the examples folder (the example's own folder; tests/conftest.py and
bench/bench_codes.py put it on the module path).
"""


def toric_checks(L):
    """Vertex checks of an L x L torus: qubit 2v is the edge from vertex v to its right
    neighbour, qubit 2v + 1 the edge to the vertex below; every qubit lies in exactly two checks,
    so there is no boundary. Returns (check_to_qubits, n_qubits = 2 L^2)."""
    checks = [[] for _ in range(L * L)]
    for r in range(L):
        for c in range(L):
            v = r * L + c
            right, down = 2 * v, 2 * v + 1
            checks[v] += [right, down]
            checks[r * L + (c + 1) % L].append(right)
            checks[((r + 1) % L) * L + c].append(down)
    return checks, 2 * L * L
