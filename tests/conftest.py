import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


def parity(checks, correction):
    """Check parities of a correction, one byte per check."""
    return np.array([int(sum(int(correction[q]) for q in c) % 2) for c in checks], dtype=np.uint8)
