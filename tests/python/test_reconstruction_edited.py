"""orvane.reconstruction: EditedReconstruction, its point record dicts, and PointMap."""

import struct

import numpy as np
import pytest
import xxhash

from orvane import _orvane
from test_reconstruction import N_IMAGES, N_POINTS, recon_dict

rec = _orvane.reconstruction
ER = rec.EditedReconstruction


def base():
    return rec.ZuvoReconstruction.from_data("/nowhere", recon_dict())


@pytest.fixture
def edited():
    return ER(base())


def record(image_indexes=(0, 1), **extra):
    n = len(image_indexes)
    d = {"position": [0.1, 0.2, -5.0], "image_indexes": list(image_indexes),
         "feature_indexes": list(range(n)), "keypoints_xy": [[10.0 + i, 20.0] for i in range(n)]}
    d.update(extra)
    return d


def test_registration_and_fresh_object(edited):
    assert rec.__all__.index("EditedReconstruction") + 1 == rec.__all__.index("PointMap")
    with pytest.raises(TypeError):
        rec.PointMap()
    with pytest.raises(TypeError):
        ER("not a reconstruction")
    P = N_POINTS
    assert (edited.point_count, edited.base_point_count, edited.index_bound, edited.deleted_count) == (P, P, P, 0)
    assert edited.image_count == N_IMAGES
    assert edited.feature_source == "sift_files"
    assert edited.columns == {"feature_indexes": True, "keypoints_xy": True, "observation_confidence": False,
                              "patch_frames": False, "patch_bitmaps": False, "normal_confidence": False,
                              "point_constraints": False}
    assert list(edited.columns) == ["feature_indexes", "keypoints_xy", "observation_confidence", "patch_frames",
                                    "patch_bitmaps", "normal_confidence", "point_constraints"]
    live = edited.live_indexes()
    assert live.dtype == np.uint32
    np.testing.assert_array_equal(live, np.arange(P))
    plain, fwd, inv = edited.materialize()
    assert fwd.dtype == inv.dtype == np.int64
    np.testing.assert_array_equal(fwd, np.arange(P))
    np.testing.assert_array_equal(inv, np.arange(P))
    assert plain.point_count == P
    assert edited.point(P) is None and not edited.is_deleted(P)
    assert repr(edited) == f"EditedReconstruction(points={P}, base_points={P}, deleted=0, added=0)"
    with pytest.raises(OverflowError):
        edited.point(-1)
    with pytest.raises(TypeError):
        edited.point("1")


def test_point_reads_the_base_row(edited):
    r = base()
    p = edited.point(2)
    np.testing.assert_array_equal(p["position"], r.positions_xyzw[2, :3])
    assert p["w"] == r.positions_xyzw[2, 3]
    np.testing.assert_array_equal(p["color"], r.colors[2])
    rows = r.track_point_indexes == 2
    np.testing.assert_array_equal(p["image_indexes"], r.track_image_indexes[rows])
    np.testing.assert_array_equal(p["feature_indexes"], r.track_feature_indexes[rows])
    np.testing.assert_array_equal(p["keypoints_xy"], r.keypoints_xy[rows])
    assert p["keypoints_xy"].dtype == np.float32 and p["image_indexes"].dtype == np.uint32
    assert list(p)[:6] == ["position", "w", "color", "error", "normal", "image_indexes"]
    # The dict is the caller's own copy.
    p["position"][0] = 99.0
    assert edited.point(2)["position"][0] != 99.0


def test_replace_delete_add_indexes(edited):
    P = N_POINTS
    j = edited.replace_point(1, edited.point(3))
    assert j == P
    assert edited.is_deleted(1) and edited.point(1) is None
    assert (edited.point_count, edited.index_bound, edited.deleted_count) == (P, P + 1, 1)
    # Replacing the replacement keeps base row 1's place.
    k = edited.replace_point(j, record())
    assert k == P + 1 and edited.is_deleted(j)
    plain, fwd, inv = edited.materialize()
    assert fwd[1] == -1 and fwd[j] == -1 and fwd[k] == 1 and inv[1] == k
    np.testing.assert_allclose(plain.positions_xyzw[1, :3], [0.1, 0.2, -5.0])

    # Deleting twice: the second refuses and changes nothing.
    edited.delete_point(0)
    with pytest.raises(ValueError, match="^no live point at edited index 0$"):
        edited.delete_point(0)
    with pytest.raises(ValueError, match=f"^no live point at edited index {P + 9}$"):
        edited.delete_point(P + 9)
    with pytest.raises(ValueError, match=f"^no live point at edited index {j}$"):
        edited.replace_point(j, record())
    assert (edited.point_count, edited.deleted_count) == (P - 1, 3)

    # Adding point(j) gives an identical point.
    a = edited.add_point(edited.point(4))
    got, want = edited.point(a), edited.point(4)
    assert list(got) == list(want)
    for key in want:
        np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    # A replaced added point stays among the additions; a deleted one is dropped.
    b = edited.replace_point(a, record((2,)))
    c = edited.add_point(record((0, 2)))
    edited.delete_point(c)
    assert repr(edited) == f"EditedReconstruction(points={P}, base_points={P}, deleted=5, added=5)"
    plain, fwd, inv = edited.materialize()
    assert plain.point_count == P == len(inv)
    np.testing.assert_array_equal(inv, [k, 2, 3, 4, b])
    assert fwd[c] == -1 and fwd[b] == P - 1
    np.testing.assert_array_equal(edited.live_indexes(), [2, 3, 4, k, b])


def test_failed_edits_change_nothing(edited):
    before = repr(edited)
    cases = [
        (lambda: edited.add_point(record(())), ValueError, "a point record carries no observations"),
        (lambda: edited.replace_point(2, record((0, N_IMAGES))), ValueError,
         f"observation 1 names image {N_IMAGES}, past the {N_IMAGES} images of the base"),
        (lambda: edited.add_point({"position": [0, 0, 0], "image_indexes": [0]}), ValueError,
         "the base carries 'feature_indexes' and the record does not"),
        (lambda: edited.add_point(record(normal_confidence=3)), ValueError,
         "the record carries 'normal_confidence' and the base does not"),
        (lambda: edited.add_point([1, 2]), TypeError, None),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            assert str(info.value) == message
    assert repr(edited) == before and edited.point(2) is not None


@pytest.mark.parametrize("change, exc, message", [
    ({"position": None}, ValueError, "point record needs a 'position'"),
    ({"image_indexes": None}, ValueError, "point record needs a 'image_indexes'"),
    ({"position": "abc"}, TypeError, None),
    ({"position": [1, 2, 3, 4]}, ValueError, "'position' must hold 3 values, and holds 4"),
    ({"position": np.array([1.0, 2.0])}, ValueError, "'position' must hold 3 values, and holds 2"),
    ({"color": [1, 2, 256]}, OverflowError, None),
    ({"color": b"\x01\x02"}, ValueError, "'color' must hold 3 values, and holds 2"),
    ({"normal": [0, 1]}, ValueError, "'normal' must hold 3 values, and holds 2"),
    ({"w": "x"}, TypeError, None),
    ({"image_indexes": [0, -1]}, OverflowError, None),
    ({"feature_indexes": [0, 1, 2]}, ValueError, "'feature_indexes' holds 3 rows and 'image_indexes' holds 2"),
    ({"keypoints_xy": [[1.0, 2.0]]}, ValueError, "'keypoints_xy' holds 1 rows and 'image_indexes' holds 2"),
    ({"keypoints_xy": [[1.0, 2.0], [3.0]]}, ValueError, "'keypoints_xy' must hold 2 values, and holds 1"),
    ({"keypoints_xy": ["ab", "cd"]}, TypeError, None),
    ({"observation_confidence": b"\x01"}, ValueError,
     "'observation_confidence' holds 1 rows and 'image_indexes' holds 2"),
    ({"patch_bitmap": np.zeros((2, 2), np.uint8)}, TypeError, None),
    ({"patch_bitmap": np.zeros((2, 2, 4), np.float32)}, TypeError, None),
    ({"constraint": [0, 1.0, 0]}, TypeError, None),
    ({"constraint": (0, 1.0)}, ValueError, None),
    ({"patch_u_halfvec": [1, 2]}, ValueError, "'patch_u_halfvec' must hold 3 values, and holds 2"),
    ({"patch_v_halfvec": [1, 2, 3, 4]}, ValueError, "'patch_v_halfvec' must hold 3 values, and holds 4"),
    ({"normal_confidence": 300}, OverflowError, None),
])
def test_record_refusals(edited, change, exc, message):
    d = record()
    d.update(change)
    with pytest.raises(exc) as info:
        edited.add_point(d)
    if message is not None:
        assert str(info.value) == message
    assert edited.index_bound == N_POINTS


def test_record_defaults_and_accepted_forms(edited):
    i = edited.add_point(record(w=None, unknown_key=object()))
    p = edited.point(i)
    assert p["w"] == 1.0 and p["error"] == 0.0
    np.testing.assert_array_equal(p["color"], [0, 0, 0])
    np.testing.assert_array_equal(p["normal"], [0, 0, 0])
    assert set(p) == {"position", "w", "color", "error", "normal", "image_indexes", "feature_indexes",
                      "keypoints_xy"}
    j = edited.add_point(record(position=np.array([1.0, 2.0, 3.0]), color=b"\x07\x08\x09", w=0.5, error=2.5,
                                normal=(0.0, 0.0, 1.0), image_indexes=np.array([2, 0], np.uint32)))
    q = edited.point(j)
    np.testing.assert_array_equal(q["position"], [1, 2, 3])
    np.testing.assert_array_equal(q["color"], [7, 8, 9])
    np.testing.assert_array_equal(q["image_indexes"], [2, 0])
    assert (q["w"], q["error"]) == (0.5, 2.5)


def feed_be(values):
    return b"".join(values)


def oracle_edit_hash(content_hash, digests, records):
    data = content_hash.encode()
    for r in records:
        data += struct.pack(">Q", len(r["image_indexes"]))
        for k, img in enumerate(r["image_indexes"]):
            data += digests[img]
            x, y = r["keypoints_xy"][k]
            data += struct.pack(">ff", x, y)
        data += struct.pack(">dddd", *r["position"], r.get("w", 1.0))
    return xxhash.xxh3_128_hexdigest(data)


def test_point_edit_hash(edited):
    r = base()
    content = edited.base_content_hash()
    assert len(content) == 32 and content == edited.base_content_hash()
    assert edited.point_edit_hash([]) == xxhash.xxh3_128_hexdigest(content.encode())
    recs = [record((0, 2)), record((1,), position=[1.5, -2.0, 3.25], w=0.5)]
    want = oracle_edit_hash(content, r.sift_content_hashes, recs)
    assert edited.point_edit_hash(recs) == want
    recolored = [dict(x, color=[9, 9, 9], error=4.0, normal=[0, 1, 0]) for x in recs]
    assert edited.point_edit_hash(recolored) == want
    assert edited.point_edit_hash(recs[::-1]) != want
    with pytest.raises(ValueError, match=f"^observation 1 names image 7, past the {N_IMAGES} images of the base$"):
        edited.point_edit_hash([record((0, 7))])
    with pytest.raises(TypeError):
        edited.point_edit_hash("abc")
    with pytest.raises(TypeError):
        edited.point_edit_hash([[1]])


class Reentrant:
    """A sequence that reaches the edited reconstruction while it is being converted."""

    def __init__(self, values, target, action):
        self.values, self.target, self.action = list(values), target, action

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        self.action(self.target)
        return self.values[i]


@pytest.mark.parametrize("action, message", [
    (lambda e: e.point(0), "Already mutably borrowed"),
    (lambda e: e.delete_point(0), "Already borrowed"),
])
def test_reentrant_access_is_refused(edited, action, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        edited.add_point(dict(record(), image_indexes=Reentrant([0, 1], edited, action)))
    assert edited.index_bound == N_POINTS and edited.point(0) is not None
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        edited.point_edit_hash([dict(record(), image_indexes=Reentrant([0, 1], edited, lambda e: e.delete_point(0)))])


def point_maps():
    """One map of every kind, as the edits that make them answer: {name: (map, n)} with n the point count
    of the bench's reconstruction."""
    from test_bench import bn, embedded
    from test_reconstruction_prune_covered import covered
    e = embedded()
    n = e.point_count
    _, t = bn.create_track(bn.Bench(), e, 1, version=4)
    moved, _ = bn.translate_patch(t, e, (0.01, 0, 0))
    e2, wrote = bn.commit(e, moved)
    _, again = bn.commit(e2, moved.with_origin(4, wrote["point"]))
    _, created = bn.commit(e, moved, version=5)
    pulled, _ = bn.add_observation(moved, 2, (300.0, 250.0), provenance="point", point=2)
    pulled, _ = bn.set_verdict(pulled, pulled.observation_count - 1, "in")
    _, absorbed = bn.commit(e, pulled)
    _, pruned = covered().prune_covered_observations()
    return {"replaced": wrote["map"], "created": created["map"], "chain": absorbed["map"],
            "empty chain": again["map"], "pruned": pruned["map"]}, n


def test_point_maps_of_every_kind_answer_as_their_table_says():
    maps, n = point_maps()
    chain = maps["chain"].payload
    rows = maps["pruned"].payload[-1]
    # (map, kind, payload, repr, forward pairs, inverse pairs)
    table = [
        (maps["replaced"], "replaced", [(1, n)], f"PointMap(replaced=[(1, {n})])",
         [(1, n), (n, n), (0, 0)], [(n, 1), (1, 1), (0, 0)]),
        (maps["created"], "created", [n], f"PointMap(created=[{n}])",
         [(n, n), (0, 0)], [(n, None), (n - 1, n - 1)]),
        (chain[1], "removed", [2], "PointMap(removed=[2])",
         [(2, None), (3, 3)], [(2, None), (3, 3)]),
        (rows, "rows", None, "PointMap(rows)",
         [(0, None), (1, 0), (2, None)], [(0, 1), (1, None)]),
        (maps["chain"], "chain", None, f"PointMap(chain=[replaced=[(1, {n})], removed=[2]])",
         [(1, n), (2, None), (0, 0)], [(n, 1), (2, None), (0, 0)]),
        (maps["empty chain"], "chain", [], "PointMap(chain=[])",
         [(0, 0), (7, 7), (2**32 - 1, 2**32 - 1)], [(7, 7)]),
        (maps["pruned"], "chain", None, "PointMap(chain=[rows])", [(0, None), (1, 0)], [(0, 1), (1, None)]),
    ]
    for m, kind, payload, text, forward, inverse in table:
        assert type(m) is rec.PointMap
        assert m.kind == kind, text
        if kind != "chain":
            assert m.payload == payload, text
        elif payload == []:
            assert m.payload == []
        assert repr(m) == text
        for i, j in forward:
            assert m.forward(i) == j, (text, i)
            assert m.forward(index=i) == j
        for j, i in inverse:
            assert m.inverse(j) == i, (text, j)
        for call in (m.forward, m.inverse):
            with pytest.raises(OverflowError):
                call(-1)
            with pytest.raises(OverflowError):
                call(2**32)
            with pytest.raises(TypeError):
                call(1.0)


def test_a_chains_payload_gives_new_maps_on_every_access():
    maps, n = point_maps()
    chain = maps["chain"]
    first, second = chain.payload, chain.payload
    assert first is not second and len(first) == 2
    for a, b in zip(first, second):
        assert a is not b and type(a) is rec.PointMap
    steps = first
    assert [s.kind for s in steps] == ["replaced", "removed"]
    assert [repr(s) for s in steps] == [f"PointMap(replaced=[(1, {n})])", "PointMap(removed=[2])"]
    # Each step answers as the step does, and the chain is their composition.
    for i in range(n + 2):
        j = steps[0].forward(i)
        assert chain.forward(i) == (None if j is None else steps[1].forward(j))
        back = steps[1].inverse(i)
        assert chain.inverse(i) == (None if back is None else steps[0].inverse(back))
    # Lists handed out are new too: changing one leaves the map as it was.
    replaced = maps["replaced"]
    got = replaced.payload
    got.append((9, 9))
    assert replaced.payload == [(1, n)] and replaced.payload is not replaced.payload
    assert maps["pruned"].payload[0].payload is None
