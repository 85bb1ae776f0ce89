"""orvane.bench: the Bench class, the track view, the observation dicts and the creation steps."""

import inspect
import math

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane
from test_reconstruction import recon_dict

bn = _orvane.bench
rec = _orvane.reconstruction

NAMES = ["Bench", "EditableTrack", "create_track", "create_cluster", "add_observation", "set_verdict",
         "unpin_verdict", "pin_verdict", "translate_patch_to_pixel", "translate_patch", "tilt_patch",
         "sight_observation", "resize_patch", "resize_patch_to_pixel", "spin_patch", "shape_observation",
         "apply_thresholds", "evaluate", "fit", "set_stage", "split", "duplicate", "search_descriptors",
         "search_geometry", "commit"]
CONTROL_SENTENCE = "a label cannot hold a control character, and this one holds "


def cluster(bench=None, pixel=(10.5, -3.5), **kw):
    kw.setdefault("radius_px", 12.0)
    return bn.create_cluster(bench or bn.Bench(), 0, "stem", pixel, **kw)


def edited():
    return rec.EditedReconstruction(rec.ZuvoReconstruction.from_data("/nowhere", recon_dict()))


def embedded():
    """The test reconstruction with its keypoints embedded and a patch frame per point."""
    d = recon_dict()
    n = len(d["positions_xyzw"])
    d["metadata"]["feature_source"] = "embedded_patches"
    del d["feature_indexes"]
    d["image_file_hashes"] = [bytes([7 + i] * 16) for i in range(len(d["image_names"]))]
    d["patch_u_halfvec_xyz"] = np.tile(np.array([0.1, 0, 0], np.float32), (n, 1))
    d["patch_v_halfvec_xyz"] = np.tile(np.array([0, 0.1, 0], np.float32), (n, 1))
    return rec.EditedReconstruction(rec.ZuvoReconstruction.from_data("/nowhere", d))


def test_registration_order_classes_and_signatures():
    assert bn.__all__[:len(NAMES)] == NAMES
    for name in ("Bench", "EditableTrack"):
        cls = getattr(bn, name)
        assert cls.__module__ == "orvane.bench" and cls.__qualname__ == name
    with pytest.raises(TypeError):
        bn.EditableTrack()
    assert [k for k in vars(bn.Bench) if not k.startswith("_")] == ["labels", "id", "track", "replace", "discard",
                                                                    "rename"]
    props = ["stage", "observation_count", "verdict_counts", "repainted", "in_observations", "origin",
             "at_infinity", "position", "direction", "placement", "reference", "radius", "thresholds",
             "observations", "observation", "with_origin"]
    assert [k for k in vars(bn.EditableTrack) if not k.startswith("_")] == props
    sigs = [
        (bn.create_track, "(bench, edited, point, *, version=0, label=None)"),
        (bn.create_cluster, "(bench, image, image_stem, pixel, *, radius_px=None, shape=None, feature=None)"),
        (bn.add_observation, "(track, image, pixel, *, shape=None, provenance='pixel', feature=None, "
                             "inliers=None, point=None)"),
        (bn.Bench.id, "(label)"), (bn.Bench.rename, "(label, to)"),
        (bn.EditableTrack.with_origin, "(version, point)"),
    ]
    for fn, text in sigs:
        assert str(inspect.signature(fn)) == text
    assert str(inspect.signature(bn.Bench)) == "()"


def test_exact_docstrings_open_as_written():
    assert bn.Bench.__doc__.startswith("The things being worked on beside one reconstruction, in the order they "
                                       "were\nput there.\n\nThe bench is only its list:")
    assert bn.Bench.__doc__.endswith("Items the operation did not touch are shared, not copied.")
    assert bn.EditableTrack.__doc__.endswith("so a caller that keeps both can go back to the one it\nhad.")
    assert bn.Bench.rename.__doc__.startswith("Rename the item called `label` to `to`.\n\n")
    assert bn.Bench.labels.__doc__.startswith("Every label, in the order the items were put on.")
    assert bn.EditableTrack.verdict_counts.__doc__.startswith("``(in, out)``.")
    assert '``"cluster"``' in bn.EditableTrack.stage.__doc__ and '``"track"``' in bn.EditableTrack.stage.__doc__


def test_bench_operations_and_refusals():
    empty = bn.Bench()
    assert (len(empty), empty.labels, bool(empty), repr(empty)) == (0, [], False, "Bench(0 items)")
    assert empty.id("x") is None and empty.track("x") is None
    with pytest.raises(ValueError) as e:
        empty.discard("x")
    assert str(e.value) == "nothing on the bench is called `x`" and e.value.__cause__ is None
    assert e.value.__context__ is None and e.value.args == ("nothing on the bench is called `x`",)

    one, t = cluster()
    assert (repr(one), bool(one), one.labels) == ("Bench(1 items)", True, ["stem@11,-4"])
    two, _ = cluster(one)
    assert two.labels == ["stem@11,-4", "stem@11,-4 (2)"] and one.labels == ["stem@11,-4"]
    first_id = two.id("stem@11,-4")
    assert isinstance(first_id, int) and first_id != two.id("stem@11,-4 (2)")

    renamed = two.rename("stem@11,-4", "a")
    assert renamed.labels == ["a", "stem@11,-4 (2)"] and two.labels[0] == "stem@11,-4"
    assert renamed.id("a") == first_id
    assert two.rename("stem@11,-4", "stem@11,-4").labels == two.labels
    for to, message in [("stem@11,-4 (2)", "something on the bench is already called `stem@11,-4 (2)`"),
                        ("   ", "an item needs a label with something in it"),
                        ("a\nb", CONTROL_SENTENCE + "'\\n'"),
                        ("a\x7fb", CONTROL_SENTENCE + "'\\u{7f}'")]:
        with pytest.raises(ValueError) as e:
            two.rename("stem@11,-4", to)
        assert str(e.value) == message
    with pytest.raises(ValueError, match="nothing on the bench is called `zz`"):
        two.rename("zz", "y")

    gone = two.discard("stem@11,-4")
    assert gone.labels == ["stem@11,-4 (2)"]
    again, _ = cluster(gone)
    assert again.labels == ["stem@11,-4 (2)", "stem@11,-4"] and again.id("stem@11,-4") not in (first_id, None)

    _, other = cluster(pixel=(1, 2))
    swapped = two.replace("stem@11,-4", other)
    assert swapped.labels == two.labels and swapped.id("stem@11,-4") == first_id
    assert swapped.track("stem@11,-4").observation(0)["cluster"]["seed_position"].tolist() == [1.0, 2.0]
    a, b = two.track("stem@11,-4"), two.track("stem@11,-4")
    assert a is not b and a.observations[0]["image"] == b.observations[0]["image"]
    with pytest.raises(ValueError, match="nothing on the bench is called `nope`"):
        two.replace("nope", other)
    with pytest.raises(TypeError):
        two.replace("stem@11,-4", "not a track")
    with pytest.raises(TypeError):
        two.id(3)


def test_conversion_rule():
    # NumPy ints pass the index protocol; floats and negatives do not.
    b, _ = bn.create_cluster(bn.Bench(), np.uint32(3), "s", np.array([1.0, 2.0]), radius_px=np.float32(6))
    assert b.track(b.labels[0]).observation(np.int64(0))["image"] == 3
    for image, error in [(1.0, TypeError), (-1, OverflowError), (2**32, OverflowError)]:
        with pytest.raises(error):
            bn.create_cluster(bn.Bench(), image, "s", (1, 2), radius_px=6)
    with pytest.raises(ValueError) as e:
        bn.create_cluster(bn.Bench(), 0, "s", (1, 2, 3), radius_px=6)
    assert str(e.value).startswith("expected a sequence of length 2 (got 3)")
    with pytest.raises(ValueError, match=r"expected a sequence of length 2 \(got 1\)"):
        bn.create_cluster(bn.Bench(), 0, "s", (1, 2), shape=[[1, 0]])
    with pytest.raises(TypeError):
        bn.create_cluster(bn.Bench(), 0, "s", 5, radius_px=6)
    with pytest.raises(TypeError):
        bn.create_cluster("bench", 0, "s", (1, 2), radius_px=6)
    with pytest.raises(TypeError):
        bn.create_cluster(bn.Bench(), 0, "s", (1, 2), 6.0)  # radius_px is keyword-only
    _, t = cluster()
    with pytest.raises(OverflowError):
        t.observation(-1)
    with pytest.raises(TypeError):
        t.observation(0.0)


def test_new_cluster_view():
    bench, t = cluster(feature=None)
    assert (t.stage, t.reference, t.radius, t.position, t.direction, t.placement, t.at_infinity) == \
        ("cluster", 0, 6.0, None, None, None, False)
    assert (t.observation_count, t.verdict_counts, t.repainted, t.origin) == (1, (1, 0), False, None)
    assert t.in_observations.dtype == np.uint64 and t.in_observations.tolist() == [0]
    assert repr(t) == "EditableTrack(stage=cluster, 1 in, 0 out)"
    assert t.thresholds == {"min_zncc": 0.7, "min_zncc_middle": 0.7, "max_shift_px": 6.0,
                            "max_zncc_self_similarity_radius": 2.5, "max_projection_error_px": 3.0,
                            "geometry_search_min_relative_zncc": 0.7}
    o = t.observation(0)
    assert list(o) == ["image", "provenance", "verdict", "pinned", "cluster"]
    assert (o["provenance"], o["verdict"], o["pinned"]) == ({"kind": "pixel"}, "in", True)
    assert list(o["cluster"]) == ["seed_position", "seed_shape"]
    assert o["cluster"]["seed_shape"].tolist() == [[2.0, 0.0], [0.0, 2.0]]
    assert o["cluster"]["seed_shape"].dtype == np.float64 and o["cluster"]["seed_shape"].flags.c_contiguous
    assert t.observation(1) is None
    first = t.observations
    first[0]["verdict"] = "out"
    assert t.observations[0]["verdict"] == "in" and first is not t.observations

    moved = t.with_origin(7, 12)
    assert list(moved.origin.items()) == [("version", 7), ("point", 12)] and t.origin is None
    with pytest.raises(OverflowError):
        t.with_origin(2**64, 0)
    with pytest.raises(OverflowError):
        t.with_origin(0, 2**32)


def test_create_cluster_seeds_and_refusals():
    shape = [[3.0, 0.5], [0.0, 1.0]]
    b, t = cluster(radius_px=12.0, shape=shape, feature=42)
    assert b.labels == ["stem#42"]
    o = t.observation(0)
    assert o["provenance"] == {"kind": "descriptor", "feature": 42}
    assert o["cluster"]["seed_shape"].tolist() == shape
    cases = [
        (dict(radius_px=None), "a cluster seed needs a 'radius_px' or a 2x2 'shape': nothing in a pixel says "
                               "how large the patch around it is"),
        (dict(shape=[[1, 2], [1, 2]]), "the seed's affine shape spans no area, so it frames no patch"),
        (dict(pixel=(math.nan, 1.0)), "(NaN, 1) is not a pixel"),
    ]
    for kw, message in cases:
        with pytest.raises(ValueError) as e:
            cluster(**kw)
        assert str(e.value) == message


def test_add_observation_provenances():
    _, t = cluster()
    t2, report = bn.add_observation(t, 4, (5.0, 6.0))
    assert report == {"observation": 1, "image": 4} and list(report) == ["observation", "image"]
    assert t.observation_count == 1 and t2.observation_count == 2
    o = t2.observation(1)
    assert (o["verdict"], o["pinned"], o["provenance"]) == ("out", False, {"kind": "pixel"})
    assert "track" not in o and o["cluster"]["seed_shape"].tolist() == [[2.0, 0.0], [0.0, 2.0]]
    assert repr(t2) == "EditableTrack(stage=cluster, 1 in, 1 out)"
    for word, kw, expected in [("origin", {}, {"kind": "origin"}),
                               ("descriptor", {"feature": 9}, {"kind": "descriptor", "feature": 9}),
                               ("search", {"inliers": 5}, {"kind": "search", "inliers": 5}),
                               ("sweep", {}, {"kind": "sweep"}),
                               ("pixel", {"feature": 3}, {"kind": "pixel"}),
                               ("point", {"point": 8}, {"kind": "point", "point": 8})]:
        t3, _ = bn.add_observation(t, 1, (1, 1), provenance=word, **kw)
        assert t3.observation(1)["provenance"] == expected
    for word, message in [("IN", 'unknown provenance: "IN" (expected origin|descriptor|search|sweep|pixel|point)'),
                          ("descriptor", "a descriptor provenance needs the 'feature' it returned"),
                          ("search", "a search provenance needs the 'inliers' that voted for it"),
                          ("point", "a point provenance needs the 'point' it was pulled from")]:
        with pytest.raises(ValueError) as e:
            bn.add_observation(t, 1, (1, 1), provenance=word)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        bn.add_observation(t, 1, (1, 1), provenance=None)
    with pytest.raises(ValueError, match=r"\(inf, 1\) is not a pixel"):
        bn.add_observation(t, 1, (math.inf, 1))


def test_create_track_from_a_point():
    e = edited()
    bench, t = bn.create_track(bn.Bench(), e, 0, version=3)
    assert t.stage == "track" and t.origin == {"version": 3, "point": 0}
    assert t.verdict_counts == (t.observation_count, 0) and t.observation_count >= 1
    assert all(o["pinned"] and o["verdict"] == "in" for o in t.observations)
    assert t.observation(0)["track"]["keypoint"].dtype == np.float32
    assert (t.reference, t.radius) == (None, None)
    assert t.position is not None or t.direction is not None
    label = bench.labels[0]
    again, _ = bn.create_track(bench, e, 0, label=label)
    assert again.labels == [label, label + " (2)"]
    t2, _ = bn.add_observation(t, 0, (7.0, 8.0))
    o = t2.observation(t2.observation_count - 1)
    assert o["track"]["keypoint"].tolist() == [7.0, 8.0] and o["cluster"]["seed_shape"].tolist() == [[1, 0], [0, 1]]
    with pytest.raises(ValueError, match=r"^no live point at index 100000$"):
        bn.create_track(bn.Bench(), e, 100000)
    with pytest.raises(ValueError, match="an item needs a label with something in it"):
        bn.create_track(bn.Bench(), e, 0, label=" ")
    with pytest.raises(TypeError):
        bn.create_track(bn.Bench(), e, 0, version=None)
    with pytest.raises(TypeError):
        bn.create_track(bn.Bench(), "edited", 0)


def test_track_with_a_patch_frame():
    bench, t = bn.create_track(bn.Bench(), embedded(), 0)
    assert bench.labels[0].startswith("pt3d_") and bench.labels[0].endswith("_0")
    p = t.placement
    assert list(p) == ["center", "u_halfvec", "v_halfvec", "w"] and p["w"] == 1.0
    np.testing.assert_allclose(p["u_halfvec"], [0.1, 0, 0], rtol=1e-6)
    np.testing.assert_allclose(p["v_halfvec"], [0, 0.1, 0], rtol=1e-6)
    np.testing.assert_allclose(p["center"], t.position)
    assert t.direction is None and not t.at_infinity
    o = t.observation(0)
    assert o["provenance"] == {"kind": "origin"} and list(o["track"]) == ["keypoint"]


def three_observations():
    _, t = cluster()
    t, _ = bn.add_observation(t, 1, (5.0, 5.0))
    t, _ = bn.add_observation(t, 2, (6.0, 6.0))
    return t


def test_set_verdict():
    t = three_observations()
    t2, report = bn.set_verdict(t, 1, "in")
    assert report == {"observation": 1, "was": "out", "is": "in", "changed": True}
    assert list(report) == ["observation", "was", "is", "changed"]
    assert t2.verdict_counts == (2, 1) and t.verdict_counts == (1, 2) and t2.observation(1)["pinned"]
    _, again = bn.set_verdict(t2, 1, "in")
    assert again["changed"] is False
    _, pinned_now = bn.set_verdict(t, 2, "out")
    assert pinned_now == {"observation": 2, "was": "out", "is": "out", "changed": True}
    for args, message in [((0, "IN"), 'unknown verdict: "IN" (expected in|out)'),
                          ((3, "in"), "observation 3 is past the 3 observations of this track")]:
        with pytest.raises(ValueError) as e:
            bn.set_verdict(t, *args)
        assert str(e.value) == message
    t3, _ = bn.add_observation(t, 0, (9.0, 9.0))
    with pytest.raises(ValueError, match=r"^image 0 already has observation 0 in; turn it out first$"):
        bn.set_verdict(t3, 3, "in")
    with pytest.raises(OverflowError):
        bn.set_verdict(t, -1, "in")


def test_pins_and_their_targets():
    t = three_observations()
    t2, report = bn.pin_verdict(t, [1, 1, 2])
    assert report == {"pinned": 2, "changed": True} and list(report) == ["pinned", "changed"]
    assert [o["pinned"] for o in t2.observations] == [True, True, True]
    assert [o["pinned"] for o in t.observations] == [True, False, False]
    _, none = bn.pin_verdict(t2, "all")
    assert none == {"pinned": 0, "changed": False}
    t3, report = bn.pin_verdict(t, np.array([2], np.int64))
    assert report["pinned"] == 1 and t3.observation(2)["pinned"]
    _, report = bn.pin_verdict(t, range(3))
    assert report["pinned"] == 2
    _, report = bn.pin_verdict(t, np.uint8(1))
    assert report["pinned"] == 1
    with pytest.raises(ValueError, match="^observation 7 is past the 3 observations of this track$"):
        bn.pin_verdict(t, [0, 7])
    with pytest.raises(ValueError) as e:
        bn.pin_verdict(t, "All")
    assert str(e.value) == 'unknown observations: "All" (expected an index, a list of indices, or "all")'
    for bad in [-1, 1.0, [0, -1], [0.0], {0}, {0: 1}, None, [None]]:
        with pytest.raises(ValueError) as e:
            bn.pin_verdict(t, bad)
        assert str(e.value) == 'observations must be an index, a list of indices, or "all"'

    u, report = bn.unpin_verdict(t2, [1, 2])
    assert list(report) == ["unpinned", "turned_in", "turned_out", "changed"]
    # Nothing has measured the freed rows, so they keep their verdicts.
    assert report == {"unpinned": 2, "turned_in": 0, "turned_out": 0, "changed": True}
    assert [o["pinned"] for o in u.observations] == [True, False, False]
    _, report = bn.unpin_verdict(t, [1])
    assert report == {"unpinned": 0, "turned_in": 0, "turned_out": 0, "changed": False}
    with pytest.raises(ValueError, match="past the 3 observations"):
        bn.unpin_verdict(t, 3)


@pytest.fixture(scope="module")
def framed():
    e = embedded()
    _, t = bn.create_track(bn.Bench(), e, 0)
    return e, t


def test_spin_and_shape(framed):
    e, t = framed
    t2, report = bn.spin_patch(t, math.pi / 2)
    assert report == {"degrees": 90.0, "changed": True}
    np.testing.assert_allclose(t2.placement["u_halfvec"], [0, 0.1, 0], atol=1e-7)
    np.testing.assert_allclose(t2.placement["center"], t.placement["center"])
    assert bn.spin_patch(t, 0.0)[1] == {"degrees": 0.0, "changed": False}
    _, c = cluster()
    with pytest.raises(ValueError, match="^that is a track-stage step and this track is a cluster$"):
        bn.spin_patch(c, 1.0)
    with pytest.raises(ValueError, match="^inf is not an angle$"):
        bn.spin_patch(t, math.inf)

    c2, report = bn.shape_observation(c, 0, [[3.0, 0.0], [0.0, 1.0]])
    assert list(report) == ["observation", "image", "shape", "half_px", "was_half_px", "changed"]
    assert report["shape"].tolist() == [[3.0, 0.0], [0.0, 1.0]]
    assert (report["half_px"], report["was_half_px"], report["changed"]) == (18.0, 12.0, True)
    assert c2.observation(0)["cluster"]["seed_shape"].tolist() == [[3.0, 0.0], [0.0, 1.0]]
    for args, error, message in [
            ((0, [[1, 2], [2, 4]]), ValueError, r"^the shape \[\[1, 2\], \[2, 4\]\] spans no area$"),
            ((0, [[1, 0], [0, 1], [0, 0]]), ValueError, r"expected a sequence of length 2 \(got 3\)"),
            ((5, [[1, 0], [0, 1]]), ValueError, "^observation 5 is past the 1 observations of this track$")]:
        with pytest.raises(error, match=message):
            bn.shape_observation(c, *args)
    with pytest.raises(ValueError, match="^that is a cluster-stage step and this track is a track$"):
        bn.shape_observation(t, 0, [[1, 0], [0, 1]])


def test_tilt_and_translate(framed):
    e, t = framed
    normal = t.placement  # u = x, v = y: the normal is +z or -z
    with pytest.raises(ValueError, match=r"^\(0, 0, 0\) is not a direction$"):
        bn.tilt_patch(t, e, (0, 0, 0))
    with pytest.raises(ValueError, match=r"expected a sequence of length 3 \(got 2\)"):
        bn.tilt_patch(t, e, (0, 1))
    shown = np.cross(normal["u_halfvec"], normal["v_halfvec"])
    t2, report = bn.tilt_patch(t, e, shown * 5)
    assert list(report) == ["degrees", "asked", "normal", "stopped", "placed", "changed"]
    assert report["stopped"] is None and report["changed"] is False
    np.testing.assert_allclose(report["asked"], shown / np.linalg.norm(shown))

    t3, report = bn.translate_patch(t, e, (0, 0, 0))
    assert (report["moved"], report["changed"]) == (0.0, False)
    t3, report = bn.translate_patch(t, e, (0.05, 0, 0))
    assert list(report) == ["by", "center", "moved", "placed", "changed"]
    assert report["changed"] and math.isclose(report["moved"], 0.05, rel_tol=1e-6)
    np.testing.assert_allclose(report["center"], t.placement["center"] + [0.05, 0, 0], atol=1e-9)
    np.testing.assert_allclose(t3.placement["center"], report["center"])
    with pytest.raises(ValueError, match=r"expected a sequence of length 3 \(got 2\)"):
        bn.translate_patch(t, e, (0, 0))


def test_resize_and_the_pixel_steps(framed):
    e, t = framed
    _, report = bn.resize_patch(t, e, 0.1)
    assert list(report) == ["observation", "image", "half", "was", "changed", "clamped", "clamped_from"]
    assert report == {"observation": None, "image": None, "half": pytest.approx(0.1), "was": pytest.approx(0.1),
                      "changed": False, "clamped": False, "clamped_from": None}
    t2, report = bn.resize_patch(t, e, 0.2, moved_edge="+u")
    assert report["changed"] and report["half"] == 0.2
    np.testing.assert_allclose(t2.placement["center"], t.placement["center"] + [0.1, 0, 0], atol=1e-6)
    for value in (0.0, -1.0):
        with pytest.raises(ValueError, match=f"^{value:g} is not a size$".replace("-", "-")):
            bn.resize_patch(t, e, value)
    with pytest.raises(ValueError) as err:
        bn.resize_patch(t, e, 0.2, moved_edge="+w")
    assert str(err.value) == '"+w" is not an edge; use +u, -u, +v or -v'
    with pytest.raises(TypeError):
        bn.resize_patch(t, e, 0.2, moved_edge=3)

    far = (1e6, -50.0)
    t3, report = bn.sight_observation(t, e, 0, far)
    assert list(report) == ["observation", "image", "was", "pixel", "moved_px", "changed", "clamped", "clamped_from"]
    assert report["clamped"] and report["clamped_from"] == [1e6, -50.0]
    assert report["pixel"][1] == 0.0 and 639.0 < report["pixel"][0] < 640.0 and t3.observation(0)["pinned"]
    kp = t.observation(0)["track"]["keypoint"].astype(float).tolist()
    _, report = bn.sight_observation(t, e, 0, kp)
    assert report["changed"] is False and report["clamped_from"] is None

    _, report = bn.translate_patch_to_pixel(t, e, 0, report["pixel"])
    assert list(report) == ["observation", "image", "pixel", "center", "moved", "placed", "changed", "clamped",
                            "clamped_from"]
    _, report = bn.resize_patch_to_pixel(t, e, 0, "+u", (1e6, 240.0))
    assert report["observation"] == 0 and report["clamped"] and report["clamped_from"] == [1e6, 240.0]
    with pytest.raises(ValueError, match='^"up" is not an edge'):
        bn.resize_patch_to_pixel(t, e, 0, "up", (1.0, 2.0))
    # An index past the end is refused before the core sees it.
    for call in (lambda: bn.translate_patch_to_pixel(t, e, 9, (1, 2)),
                 lambda: bn.resize_patch_to_pixel(t, e, 9, "+u", (1, 2)),
                 lambda: bn.sight_observation(t, e, 9, (1, 2))):
        with pytest.raises(ValueError, match=f"^observation 9 is past the {t.observation_count} observations"):
            call()


def test_apply_thresholds_overrides_bars_on_a_copy(framed):
    _, t = framed
    t2, report = bn.apply_thresholds(t, min_zncc=0.9, max_projection_error_px=np.float32(1.5))
    assert list(report) == ["turned_in", "turned_out", "pinned", "unmeasured", "changed"]
    assert report == {"turned_in": 0, "turned_out": 0, "pinned": t.observation_count, "unmeasured": 0,
                      "changed": False}
    assert t2.thresholds["min_zncc"] == 0.9 and t2.thresholds["max_projection_error_px"] == 1.5
    assert t.thresholds["min_zncc"] == 0.7 and t2.thresholds["max_shift_px"] == 6.0
    assert bn.apply_thresholds(t, min_zncc=math.nan)[0].thresholds["min_zncc"] != 0.7
    u = three_observations()
    _, report = bn.apply_thresholds(u)
    assert (report["pinned"], report["unmeasured"]) == (1, 2)
    with pytest.raises(TypeError):
        bn.apply_thresholds(t, max_shift_px="6")
    with pytest.raises(TypeError):
        bn.apply_thresholds(t, 0.5)


def test_split_and_duplicate(framed):
    e, t = framed
    bench, _ = bn.create_track(bn.Bench(), e, 0, label="p")
    bench, _ = bn.create_cluster(bench, 1, "s", (4, 4), radius_px=6)
    n = bench.track("p").observation_count
    assert n >= 2
    split, report = bn.split(bench, e, "p", np.array([n - 1, n - 1]))
    assert list(report) == ["label", "moved", "kept"] and (report["moved"], report["kept"]) == (1, n - 1)
    assert split.labels == ["p", "s@4,4", report["label"]] and bench.track("p").observation_count == n
    half = split.track(report["label"])
    assert (half.stage, half.origin, half.observation_count) == ("cluster", None, 1)
    assert split.track("p").observation_count == n - 1 and split.id("p") == bench.id("p")
    for observations, message in [([], "splitting off no observations would make an empty track"),
                                  (list(range(n)), f"splitting off all {n} observations would leave an empty track"),
                                  ([n], f"observation {n} is past the {n} observations of this track")]:
        with pytest.raises(ValueError) as err:
            bn.split(bench, e, "p", observations)
        assert str(err.value) == message
    with pytest.raises(ValueError, match="^no track on the bench is called `q`$"):
        bn.split(bench, e, "q", [0])
    for bad, error in [("01", TypeError), ([0.0], TypeError), ([-1], OverflowError), (0, TypeError)]:
        with pytest.raises(error):
            bn.split(bench, e, "p", bad)

    copied, report = bn.duplicate(bench, "p")
    assert report == {"label": "p copy", "from": "p", "observation_count": n}
    assert list(report) == ["label", "from", "observation_count"]
    copy = copied.track("p copy")
    assert (copy.origin, copy.observation_count, copy.stage) == (None, n, "track")
    assert bench.track("p").origin is not None
    assert copied.id("p copy") != copied.id("p")
    assert bn.duplicate(copied, "p")[1]["label"] == "p copy (2)"
    with pytest.raises(ValueError, match="^nothing on the bench is called `zz`$"):
        bn.duplicate(bench, "zz")


def test_commit_writes_replaces_and_absorbs():
    e = embedded()
    _, t = bn.create_track(bn.Bench(), e, 1, version=4)
    moved, _ = bn.translate_patch(t, e, (0.01, 0, 0))
    e2, report = bn.commit(e, moved)
    assert list(report) == ["point", "changed", "replaced", "absorbed", "observation_count", "label", "map"]
    n = e.point_count
    assert (report["point"], report["changed"], report["replaced"]) == (n, True, 1)
    assert report["absorbed"].dtype == np.uint32 and report["absorbed"].shape == (0,)
    assert report["label"] == f"Committed track: {moved.verdict_counts[0]} observations in the reconstruction, " \
                              "replacing point 1"
    assert report["map"].kind == "replaced" and e.point_count == n and e2.point_count == n

    # Re-seated on what it wrote, a second commit finds the record there.
    again, report = bn.commit(e2, moved.with_origin(4, report["point"]), node="v2")
    assert (report["changed"], "replaced" in report) == (False, False)
    assert report["label"] == f"Committed track: no effect, point {n} of v2 already holds it"
    assert again.point_count == e2.point_count

    # A stale version: the origin is not trusted, and the track comes in as a new point.
    e3, report = bn.commit(e, moved, version=5)
    assert "replaced" not in report and report["map"].kind == "created"
    assert e3.point_count == n + 1 and report["label"] == \
        f"Committed track: {moved.verdict_counts[0]} observations in the reconstruction"
    assert bn.commit(e, moved, version=4)[1]["replaced"] == 1

    # An in observation pulled from point 2 (in image 2, which point 1 lacks) deletes it.
    pulled, _ = bn.add_observation(moved, 2, (300.0, 250.0), provenance="point", point=2)
    pulled, _ = bn.set_verdict(pulled, pulled.observation_count - 1, "in")
    e4, report = bn.commit(e, pulled)
    assert report["absorbed"].tolist() == [2] and report["label"].endswith(", absorbing 1 points")
    assert report["map"].kind == "chain" and e4.point(2) is None and e.point(2) is not None


def test_commit_refusals():
    e = embedded()
    _, t = bn.create_track(bn.Bench(), e, 1)
    _, c = cluster()
    one, _ = bn.set_verdict(t, 0, "out")
    sift = edited()
    for target, track, message in [
            (e, c, "the track is at the cluster stage; upgrade it before committing"),
            (e, one, "1 observations are in, and a point needs two or more"),
            (sift, bn.create_track(bn.Bench(), sift, 1)[1],
             "committing a track needs an embedded_patches reconstruction; this one's observations are .sift "
             "features")]:
        with pytest.raises(ValueError) as err:
            bn.commit(target, track)
        assert str(err.value) == message
    with pytest.raises(TypeError):
        bn.commit(t, e)
    with pytest.raises(TypeError):
        bn.commit(e, t, node=3)
    with pytest.raises(OverflowError):
        bn.commit(e, t, version=-1)
    assert str(inspect.signature(bn.commit)) == "(edited, track, *, node='the reconstruction', version=None)"


def test_commit_lets_other_threads_run():
    e = embedded()
    _, t = bn.create_track(bn.Bench(), e, 0)
    for i in range(100):
        t, _ = bn.add_observation(t, i % 3, (100.0 + i % 50, 200.0), provenance="origin")
    # One commit of a small track is tens of microseconds; a run of them gives the probe a window of milliseconds.
    assert any(releases_the_lock(lambda: [bn.commit(e, t) for _ in range(300)]) for _ in range(5))
