"""orvane.bench track at pixel: the sources object and its refusals, the options and members of a query, the
report of a real track on a textured plane, the exception's stage, reason and diagnostics, and the lock."""

import inspect

import numpy as np
import pytest

import orvane.spatial as sp
from lock_probe import releases_the_lock
from nearby_scene import PlaneScene
from orvane import _orvane

bn = _orvane.bench
io = _orvane.io

IMAGE = 2   # the middle camera, looking straight at the plane
ERROR_DOC = ("No track could be built at the pixel. ``stage`` names the step that said so, ``reason`` is the "
             "sentence a person is shown, and ``diagnostics`` is what was measured on the way.")
REFUSAL_KEYS = ["member", "stage", "reason", "diagnostics"]


def write_forest(scene, path):
    """A .kdf over every image's keypoints, each point's descriptor shared by all its sightings."""
    n, m = scene.n_images, len(scene.points)
    corpus = np.vstack([scene.descriptors] * n)
    sources = {
        "image_indexes": np.repeat(np.arange(n), m).tolist(),
        "image_feature_indexes": list(range(m)) * n,
        "positions": np.vstack([scene.keypoints(i) for i in range(n)]),
        "affine_shapes": np.tile(scene.shapes(), (n, 1, 1)),
        "workspace": {"absolute_path": "/data/ws", "relative_path": "ws",
                      "contents": {"feature_tool": "sift", "feature_type": "sift", "feature_prefix_dir": "features",
                                   "feature_options": "{}"}},
        "image_names": [f"view_{i}.png" for i in range(n)],
        "feature_tool_hashes": [bytes([i]) * 16 for i in range(n)],
        "sift_content_hashes": [bytes([50 + i]) * 16 for i in range(n)],
    }
    sp.write_kdf(sp.KdForest(corpus, preset="accurate", seed=3), path, sources=sources)
    return sp.LazyKdForest(path)


class Capture:
    def __init__(self, tmp, **scene):
        self.scene = PlaneScene(**scene)
        self.edited = self.scene.edited()
        self.images = self.scene.photographs()
        self.forest = write_forest(self.scene, tmp / "index.kdf")
        self.keypoints = [(self.scene.keypoints(i), self.scene.shapes()) for i in range(self.scene.n_images)]
        self.matches = self.scene.write_clusters(tmp / "clusters.matches")
        self.sources = bn.TrackAtPixelSources(self.edited, self.forest, self.keypoints, self.matches)
        # Point 4 sits on the middle camera's axis, at the plane's depth.
        self.pixel = self.scene.project(IMAGE, self.scene.points[4])

    def query(self, **kw):
        return bn.build_track_at_pixel(self.edited, self.images, self.sources, IMAGE, self.pixel, **kw)


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    return Capture(tmp_path_factory.mktemp("tap"))


def test_registration_order_signatures_and_the_exception_class():
    names = list(bn.__all__)
    assert names[names.index("classify_range") + 1:] == [
        "TrackAtPixelSources", "build_track_at_pixel", "TrackAtPixelError"]
    assert str(inspect.signature(bn.TrackAtPixelSources)) == "(edited, forest, keypoints, matches)"
    assert str(inspect.signature(bn.build_track_at_pixel)) == (
        "(edited, images, sources, image, pixel, *, members=None, options=None)")
    e = bn.TrackAtPixelError
    assert issubclass(e, ValueError)
    assert (e.__module__, e.__qualname__, e.__doc__) == ("orvane.bench", "TrackAtPixelError", ERROR_DOC)
    assert bn.TrackAtPixelSources.__module__ == "orvane.bench"


# ---- the sources object ----

def test_sources_hold_the_clusters_and_never_change(capture):
    s = capture.sources
    assert repr(s) == "TrackAtPixelSources(5 images, 9 clusters)"
    assert s.cluster_count == 9 and type(s.cluster_count) is int
    with pytest.raises(AttributeError):
        s.cluster_count = 3
    # Keywords alike, and any list subclass.
    class Keypoints(list):
        pass
    again = bn.TrackAtPixelSources(matches=capture.matches, keypoints=Keypoints(capture.keypoints),
                                   forest=capture.forest, edited=capture.edited)
    assert repr(again) == repr(s)


def pairs_file(tmp_path):
    from test_io_matches import pairs_dict
    io.write_matches(tmp_path / "pairs.matches", pairs_dict())
    return io.MatchesFile(tmp_path / "pairs.matches")


def test_sources_refusals_in_step_order(capture, tmp_path):
    c, scene = capture, capture.scene
    good, pairs = c.keypoints, pairs_file(tmp_path)
    six = write_forest(PlaneScene(n_images=6), tmp_path / "six.kdf")
    cases = [
        ((object(), c.forest, good, c.matches), TypeError, "EditedReconstruction"),
        ((c.edited, bn.Bench(), good, c.matches), TypeError, "LazyKdForest"),
        ((c.edited, c.forest, tuple(good), c.matches), TypeError, "list"),
        ((c.edited, c.forest, good, object()), TypeError, "MatchesFile"),
        # The count is checked before any element or the .matches data is looked at.
        ((c.edited, c.forest, good[:4] + [None, None], pairs), ValueError,
         "^keypoints has 6 entries, but the reconstruction has 5 images$"),
        ((c.edited, six, good, c.matches), ValueError,
         "^the SIFT index covers 6 images, but the reconstruction has 5 images$"),
        ((c.edited, c.forest, good[:4] + [[scene.keypoints(4), scene.shapes()]], c.matches), TypeError, "tuple"),
        ((c.edited, c.forest, good[:4] + [(scene.keypoints(4).astype(np.float64), scene.shapes())], c.matches),
         TypeError, ""),
        ((c.edited, c.forest, good[:4] + [(scene.keypoints(4), scene.shapes()[:3])], c.matches), ValueError,
         r"^positions must be \(N, 2\) and affine_shapes \(N, 2, 2\) for N=9$"),
        ((c.edited, c.forest, good, pairs), ValueError,
         r"^the \.matches file stores image pairs, not clusters; run `vyo match --cluster` and "
         r"`vyo cluster-patches` to make one that does$"),
    ]
    for args, error, message in cases:
        with pytest.raises(error, match=message):
            bn.TrackAtPixelSources(*args)
    with pytest.raises(TypeError):
        bn.TrackAtPixelSources(c.edited, c.forest, good)


# ---- refused queries ----

def test_no_member_asked(capture):
    with pytest.raises(bn.TrackAtPixelError) as info:
        capture.query(members=[])
    e = info.value
    assert isinstance(e, ValueError)
    assert str(e) == "cascade: no member was asked"
    assert (e.stage, e.reason, e.diagnostics) == ("cascade", "no member was asked", {"refusals": []})


@pytest.mark.parametrize("image, pixel, reason", [
    (IMAGE, (500.0, 20.25), "the pixel (500.0, 20.2) is not on the 160x120 photograph"),
    (IMAGE, (-0.5, 60.0), "the pixel (-0.5, 60.0) is not on the 160x120 photograph"),
    (5, (80.0, 60.0), "image 5 is not one of the reconstruction's 5 images"),
])
def test_query_refusals_name_the_query_stage(capture, image, pixel, reason):
    with pytest.raises(ValueError) as info:
        bn.build_track_at_pixel(capture.edited, capture.images, capture.sources, image, pixel)
    e = info.value
    assert type(e) is bn.TrackAtPixelError
    assert (str(e), e.stage, e.reason, e.diagnostics) == ("query: " + reason, "query", reason, {})


def test_argument_and_option_refusals(capture):
    cases = [
        (dict(options={"finish.min_in_views": -1}), OverflowError, ""),
        (dict(options={"finish.min_in_views": 2.0}), TypeError, ""),
        (dict(options={"finish.clean": 1}), TypeError, "bool"),
        (dict(options={"finish.min_zncc_median": "high"}), TypeError, ""),
        (dict(options={"finish.nope": 1}), ValueError, '^unknown option "finish.nope"$'),
        (dict(options={"transfer.min_radius_px": 1.0}), ValueError, '^unknown option "transfer.min_radius_px"$'),
        (dict(options={3: 1}), TypeError, "str"),
        (dict(options=[("finish.clean", True)]), TypeError, "dict"),
        # Options are read before members, and the first refused entry ends the walk.
        (dict(options={"bad\n": 1, "finish.clean": 0}, members=["Sweep"]), ValueError, r'^unknown option "bad\\n"$'),
        (dict(members=["sweep", "Sweep"]), ValueError,
         r'^unknown cascade member "Sweep" \(expected clusters\|transfer\|sweep\|constellation\)$'),
        (dict(members="sweep"), TypeError, ""),
        (dict(members=[1]), TypeError, "str"),
        (dict(sources=bn.NearbyTrackSources), TypeError, "TrackAtPixelSources"),
        (dict(image=-1), OverflowError, ""),
        (dict(image=2 ** 32), OverflowError, ""),
        (dict(image=2.0), TypeError, ""),
        (dict(pixel=(1.0, 2.0, 3.0)), ValueError, r"^expected a sequence of length 2 \(got 3\)$"),
        (dict(images=[capture.images[0]]), ValueError, ""),
    ]
    c = capture
    for kw, error, message in cases:
        args = dict(edited=c.edited, images=c.images, sources=c.sources, image=IMAGE, pixel=c.pixel)
        args.update({k: v for k, v in kw.items() if k in args})
        extra = {k: v for k, v in kw.items() if k not in args}
        with pytest.raises(error, match=message) as info:
            bn.build_track_at_pixel(*args.values(), **extra)
        assert type(info.value) is not bn.TrackAtPixelError, kw
    with pytest.raises(TypeError):
        c.query(member=["sweep"])


# ---- a real track ----

def test_a_track_at_the_pixel(capture):
    track, report = capture.query()
    assert list(report)[:3] == ["member", "query_observation", "refusals"]
    assert report["member"] in ("clusters", "transfer", "sweep", "constellation")
    q = report["query_observation"]
    assert type(q) is int
    obs = track.observation(q)
    assert obs["image"] == IMAGE
    assert obs["verdict"] == "in"
    assert np.hypot(*(obs["track"]["keypoint"] - np.asarray(capture.pixel))) < 0.5
    assert track.stage == "track"
    # The winning steps' records follow, the last word on each key.
    final = report["final"]
    assert list(final)[:3] == ["in", "zncc_median", "zncc_middle_median"]
    assert final["in"] >= 3 and final["zncc_median"] >= 0.8
    for refusal in report["refusals"]:
        assert list(refusal) == REFUSAL_KEYS
    # No options, empty options and None are one query, repeated exactly.
    for kw in (dict(options={}), dict(options=None), dict(members=None)):
        again, same = capture.query(**kw)
        assert same == report
        np.testing.assert_equal(again.observations, track.observations)


def test_members_run_in_the_order_given(capture):
    # Neither the sweep nor the constellation finds this point, and the clusters member does.
    _, report = capture.query(members=["sweep", "constellation", "clusters", "sweep"])
    assert report["member"] == "clusters"
    refusals = report["refusals"]
    assert [(r["member"], r["stage"]) for r in refusals] == [("sweep", "prior"),
                                                             ("constellation", "cluster evaluate")]
    for r in refusals:
        assert list(r) == REFUSAL_KEYS and type(r["reason"]) is str and type(r["diagnostics"]) is dict
    # The constellation's records ride with its refusal, its (image, inliers) pairs as tuples.
    seen = refusals[1]["diagnostics"]["constellation"]
    assert list(seen) == ["keypoints", "images"] and seen["images"]
    assert all(type(pair) is tuple and len(pair) == 2 for pair in seen["images"])
    # A kind with two entries writes them side by side.
    keys = list(refusals[1]["diagnostics"])
    assert keys.index("constellation") == keys.index("search_radius_px") + 1
    assert keys.index("radius_px") == keys.index("prior") + 1


def test_every_member_refusing_lists_each_refusal(capture):
    # No track clears a median ZNCC above 1, so every member asked refuses at a gate or before.
    asked = ["clusters", "sweep", "clusters"]
    with pytest.raises(bn.TrackAtPixelError) as info:
        capture.query(members=asked, options={"finish.min_zncc_median": 1.5})
    e = info.value
    refusals = e.diagnostics["refusals"]
    assert list(e.diagnostics) == ["refusals"]
    assert [r["member"] for r in refusals] == asked
    for r in refusals:
        assert list(r) == REFUSAL_KEYS and type(r["diagnostics"]) is dict
    last = refusals[-1]
    assert e.stage == "cascade"
    assert e.reason == f"every member refused; the last, {last['member']}, at {last['stage']}: {last['reason']}"


# ---- the interpreter lock ----

def test_the_query_lets_other_threads_run(capture):
    assert any(releases_the_lock(lambda: capture.query()) for _ in range(5))


def test_one_sources_object_serves_threads_at_once(capture):
    import concurrent.futures
    c = capture
    pixels = [c.scene.project(IMAGE, p) for p in c.scene.points[3:6]]

    def query(pixel):
        try:
            return bn.build_track_at_pixel(c.edited, c.images, c.sources, IMAGE, pixel)[1]
        except bn.TrackAtPixelError as e:
            return str(e), e.diagnostics

    alone = [query(p) for p in pixels]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        together = list(pool.map(query, pixels * 3))
    assert together == alone * 3
