"""TwoStageDecoder: stage names, construction messages, the syndrome layout and its methods."""

import numpy as np
import pytest

import tarvex_decoder_v3 as tv

U8 = np.uint8
UNKNOWN = "unknown stage decoder: {}. Use blossom, sparse_blossom, unionfind, or bposd"
# Checks X0, Z0, X1, Z1 of a chain, types True, False, True, False.
CHECKS = [[0, 1], [1, 2], [2, 3], [3, 4]]
TYPES = [True, False, True, False]


@pytest.mark.parametrize("name", ["Sparse-Blossom", "SPARSEBLOSSOM", "uf", "UnionFind", "bp-osd", "relay:0.1:1",
                                  "blossom:7:whatever:more", "bposd:abc", "bposd:0.01:-1"])
def test_stage_names_are_read_in_any_case_with_hyphens(name):
    d = tv.TwoStageDecoder(CHECKS, TYPES, None, name, name)
    assert d.n_checks == 4 and d.n_qubits == 5


@pytest.mark.parametrize("name, shown", [("union-find", "union_find"), ("Union_Find", "union_find"),
                                         ("ÉCOLE:1", "école"), ("ΟΔΟΣ", "οδος"), ("İ", "i̇"), ("", "")])
def test_unknown_stage_names_show_the_lower_cased_name(name, shown):
    assert shown == name.split(":")[0].lower().replace("-", "_")  # the same mapping as Python's
    with pytest.raises(ValueError) as e:
        tv.TwoStageDecoder(CHECKS, TYPES, x_decoder=name)
    assert str(e.value) == UNKNOWN.format(shown)


def test_construction_messages_come_in_order():
    with pytest.raises(ValueError, match="^unknown stage decoder: nope"):
        tv.TwoStageDecoder(CHECKS, [True], None, "nope")  # before the length mismatch
    with pytest.raises(ValueError, match=r"^check_types length 1 != check_to_qubits length 4$"):
        tv.TwoStageDecoder(CHECKS, [True])
    for types in ([True] * 4, [False] * 4):
        with pytest.raises(ValueError, match="^TwoStageDecoder needs both X and Z checks$"):
            tv.TwoStageDecoder(CHECKS, types)
    with pytest.raises(ValueError, match="^UnionFind stage: UnionFindDecoder / FastUnionFindDecoder only support"):
        tv.TwoStageDecoder([[0, 1], [0, 2], [0, 3], [1, 2]], [True, True, True, False], None, "uf")


@pytest.mark.parametrize("kwargs", [{"x_decoder": None}, {"z_decoder": 3}, {"check_types": [1, 0, 1, 0]},
                                    {"check_types": "TFTF"}, {"n_qubits": -1}])
def test_argument_types_are_refused_naming_the_argument(kwargs):
    args = {"check_to_qubits": CHECKS, "check_types": TYPES, **kwargs}
    with pytest.raises((TypeError, OverflowError)) as e:
        tv.TwoStageDecoder(**args)
    assert list(kwargs)[0] in str(e.value)


def test_numpy_bools_are_check_types():
    d = tv.TwoStageDecoder(CHECKS, [np.bool_(t) for t in TYPES])
    assert d.n_checks == 4


def test_syndrome_is_read_stage_by_stage_without_permutation(rng):
    # [X0, Z0, X1, Z1] reads its syndrome as [X0, X1, Z0, Z1]: the same decoder as the one
    # built on the checks in that order.
    sorted_checks = [CHECKS[0], CHECKS[2], CHECKS[1], CHECKS[3]]
    for x, z in (("blossom", "blossom"), ("unionfind", "bposd:0.01:2"), ("sparse_blossom", "uf")):
        a = tv.TwoStageDecoder(CHECKS, TYPES, None, x, z)
        b = tv.TwoStageDecoder(sorted_checks, [True, True, False, False], None, x, z)
        syndromes = rng.integers(0, 2, size=(50, 4), dtype=U8)
        assert np.array_equal(a.batch_decode(syndromes), b.batch_decode(syndromes))
        for s in syndromes[:10]:
            assert np.array_equal(a.decode(s), b.decode(s))


def test_bposd_parameters_reach_the_stage(rng):
    # bposd:0.01:2 decodes as a BP-OSD decoder of error rate 0.01 and order 2 on the stage-2
    # checks; bposd:abc as the default 0.05 and order 0.
    checks = [[i, i + 1] for i in range(12)]
    types = [i % 2 == 0 for i in range(12)]
    z_checks = [c for c, t in zip(checks, types) if not t]
    syndromes = np.zeros((40, 12), U8)
    syndromes[:, 6:] = rng.integers(0, 2, size=(40, 6), dtype=U8)  # stage 1 sees no defect
    for spec, rate, order in (("bposd:0.01:2", 0.01, 2), ("bposd:abc", 0.05, 0), ("bposd:0.2:-1", 0.2, 0)):
        d = tv.TwoStageDecoder(checks, types, 13, "blossom", spec)
        ref = tv.BPOSDDecoder(z_checks, 13, rate, "exact", order)
        got = d.batch_decode(syndromes)
        assert np.array_equal(got, ref.batch_decode(np.ascontiguousarray(syndromes[:, 6:]))), spec


def test_decode_and_batch_messages():
    d = tv.TwoStageDecoder(CHECKS, TYPES)
    with pytest.raises(ValueError, match=r"^Syndrome length mismatch: 5 != 4$"):
        d.decode(np.zeros(5, U8))
    with pytest.raises(ValueError, match=r"^Expected shape \(batch, 4\), got \[4, 9\]$"):
        d.batch_decode(np.zeros((4, 9), U8))
    with pytest.raises(ValueError, match="^Invalid syndrome: The given array is not contiguous or is misaligned.$"):
        d.decode(np.zeros(8, U8)[::2])
    out = d.batch_decode(np.zeros((0, 4), U8))
    assert out.shape == (0, 5) and out.dtype == U8
    assert isinstance(d.decode(np.zeros(4, U8)), np.ndarray)


def test_docstrings():
    assert tv.TwoStageDecoder.__doc__ in ("", None)
    assert tv.TwoStageDecoder.__text_signature__ == \
        '(check_to_qubits, check_types, n_qubits=None, x_decoder="blossom", z_decoder="blossom")'
    assert "uint8" in tv.TwoStageDecoder.decode.__doc__ and "bytes" in tv.TwoStageDecoder.decode.__doc__
    assert "TwoStageScratch" in tv.TwoStageDecoder.batch_decode.__doc__
