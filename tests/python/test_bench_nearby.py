"""orvane.bench nearby-track sources: the sources object and its refusals, the points, clusters and guided
sources with their options, patch reads along a ray, distance ranges and their classification, and depth
layers, over a textured plane seen by a row of cameras."""

import inspect
import math

import numpy as np
import pytest

import nearby_scene
from lock_probe import releases_the_lock
from nearby_scene import PLANE_DEPTH, PlaneScene
from orvane import _orvane

bn = _orvane.bench
io = _orvane.io
pt = _orvane.patches

CANDIDATE_KEYS = ["source", "id", "position", "views", "query_pixel", "distance_px", "n_views", "max_reproj_px",
                  "max_ray_angle_deg", "depth"]
EVIDENCE_KEYS = ["n_anchors", "n_independent", "n_images", "max_views", "max_ray_angle", "nearest_px", "at_pixel",
                 "sources", "support", "photo", "votes", "votes_all", "photo_mid", "photo_both"]
LAYER_KEYS = ["range", "anchors", "nearest_px", "views"]
RANKED_KEYS = LAYER_KEYS + ["evidence", "score", "key", "rank", "confidence"]
IMAGE = 2   # the middle camera, looking straight at the plane


class Capture:
    def __init__(self, tmp):
        self.scene = PlaneScene()
        self.edited = self.scene.edited()
        self.images = self.scene.photographs()
        self.sift = self.scene.write_sift(tmp)
        self.matches = self.scene.write_clusters(tmp / "clusters.matches")
        self.sources = bn.NearbyTrackSources(self.edited, sift=self.sift, matches=self.matches)
        # Point 4 sits on the middle camera's axis, at the plane's depth.
        self.pixel = self.scene.project(IMAGE, self.scene.points[4])

    def sightings(self, point=4, skip=()):
        return [(i, self.scene.project(i, self.scene.points[point])) for i in range(5) if i not in skip]


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    return Capture(tmp_path_factory.mktemp("nearby"))


def test_registration_order_and_signatures():
    names = list(bn.__all__)
    ours = ["far_field_sweep", "depth_layers", "NearbyTrackSources", "nearby_points", "nearby_cluster_tracks",
            "guided_matches", "constellation_seeds", "find_nearby_tracks", "read_patch_along_ray", "distance_range",
            "camera_spread", "classify_range", "TrackAtPixelSources", "build_track_at_pixel", "TrackAtPixelError"]
    after = names.index("commit") + 1
    assert names[after:] == ours and len(names) == 40
    assert str(inspect.signature(bn.NearbyTrackSources)) == (
        "(edited, *, forest=None, keypoints=None, matches=None, sift=None)")
    assert str(inspect.signature(bn.nearby_points)) == "(edited, images, image, pixel, *, options=None)"
    for f in (bn.nearby_cluster_tracks, bn.guided_matches, bn.constellation_seeds):
        assert str(inspect.signature(f)) == "(edited, images, sources, image, pixel, *, options=None)"
    assert str(inspect.signature(bn.far_field_sweep)) == "(edited, images, image, pixel, *, options=None)"
    assert str(inspect.signature(bn.find_nearby_tracks)) == (
        "(edited, images, sources, image, pixel, *, options=None, label=None, commit=False)")
    assert str(inspect.signature(bn.read_patch_along_ray)) == (
        "(edited, images, image, pixel, radius_px, distances, read_images=None, *, samples=False)")
    assert str(inspect.signature(bn.distance_range)) == (
        "(edited, images, image, pixel, sightings, distance, tolerance_px=1.0)")
    assert str(inspect.signature(bn.classify_range)) == "(range, camera_spread, *, max_span=3.0, far_spread=5.0)"
    assert str(inspect.signature(bn.depth_layers)) == "(edited, images, image, pixel, anchors, *, options=None)"


# ---- the sources object ----

def test_sources_from_the_reconstruction_alone_find_nothing(capture):
    s = bn.NearbyTrackSources(capture.edited)
    assert repr(s) == "NearbyTrackSources(5 images, clusters: none, guided: false, constellation: false)"
    assert (s.has_guided, s.has_clusters, s.has_constellation) == (False, False, False)
    # A missing input is no error, even for an image or photographs that match nothing.
    for f in (bn.nearby_cluster_tracks, bn.guided_matches):
        assert f(capture.edited, None, s, 99, (1e9, 0)) == []
        with pytest.raises(ValueError, match='^unknown option "nope"$'):
            f(capture.edited, None, s, 99, (1e9, 0), options={"nope": 1})
    with pytest.raises(AttributeError):
        s.has_guided = True
    empty = PlaneScene(n_images=0, n_points=0).edited()
    assert repr(bn.NearbyTrackSources(empty, keypoints=[], sift=[])) == (
        "NearbyTrackSources(0 images, clusters: none, guided: true, constellation: false)")


def test_sources_from_files(capture, tmp_path):
    s = capture.sources
    assert repr(s) == "NearbyTrackSources(5 images, clusters: 9, guided: true, constellation: false)"
    assert (s.has_guided, s.has_clusters, s.has_constellation) == (True, True, False)
    # Path-like objects and str paths alike.
    again = bn.NearbyTrackSources(capture.edited, sift=[str(p) for p in capture.sift])
    assert (again.has_guided, again.has_clusters) == (True, False)


def test_forest_and_keypoints_give_the_constellation(tmp_path):
    import orvane.spatial as sp
    from test_spatial_constellation import Scene, kdf_sources
    corpus = Scene()
    path = tmp_path / "six.kdf"
    sp.write_kdf(corpus.forest, path, sources=kdf_sources(corpus))
    forest = sp.LazyKdForest(path)
    six = PlaneScene(n_images=6)
    keypoints = [(six.keypoints(i), six.shapes()) for i in range(6)]
    s = bn.NearbyTrackSources(six.edited(), forest=forest, keypoints=keypoints)
    assert (s.has_guided, s.has_constellation) == (False, True)
    assert repr(s).endswith("guided: false, constellation: true)")
    # An index over another image list is refused, naming both counts.
    with pytest.raises(ValueError, match="^the SIFT index covers 6 images, but the reconstruction has 5 images$"):
        bn.NearbyTrackSources(PlaneScene().edited(), forest=forest)
    # Without an image table there is nothing to compare.
    plain = tmp_path / "plain.kdf"
    sp.write_kdf(corpus.forest, plain)
    assert not bn.NearbyTrackSources(PlaneScene().edited(), forest=sp.LazyKdForest(plain)).has_constellation


def pairs_file(tmp_path):
    from test_io_matches import pairs_dict
    io.write_matches(tmp_path / "pairs.matches", pairs_dict())
    return io.MatchesFile(tmp_path / "pairs.matches")


def test_sources_refusals(capture, tmp_path):
    e, scene = capture.edited, capture.scene
    good = [(scene.keypoints(i), scene.shapes()) for i in range(5)]
    missing = [tmp_path / f"none_{i}.sift" for i in range(6)]
    cases = [
        (dict(forest=bn.Bench()), TypeError, "LazyKdForest"),
        (dict(keypoints=tuple(good)), TypeError, "list"),
        (dict(keypoints=()), TypeError, "list"),
        (dict(keypoints=good[:4]), ValueError, "^keypoints has 4 entries, but the reconstruction has 5 images$"),
        (dict(keypoints=good[:4] + [[scene.keypoints(4), scene.shapes()]]), TypeError, "tuple"),
        (dict(keypoints=good[:4] + [(scene.keypoints(4),)]), IndexError, "tuple index out of range"),
        (dict(keypoints=good[:4] + [(scene.keypoints(4).astype(np.float64), scene.shapes())]), TypeError, ""),
        (dict(keypoints=good[:4] + [(scene.keypoints(4), scene.shapes()[:3])]), ValueError,
         r"^positions must be \(N, 2\) and affine_shapes \(N, 2, 2\) for N=9$"),
        (dict(matches=object()), TypeError, "MatchesFile"),
        (dict(matches=pairs_file(tmp_path)), ValueError, "cluster"),
        (dict(sift="x.sift"), TypeError, ""),
        (dict(sift=3), TypeError, ""),
        # One path too many is refused before any file is read.
        (dict(sift=missing), ValueError, "^sift has 6 entries, but the reconstruction has 5 images$"),
        (dict(sift=missing[:5]), ValueError, "^" + str(missing[0]).replace(".", r"\.") + ": "),
        # The checks run in step order: keypoints, then matches, then sift.
        (dict(keypoints=good[:1], matches=pairs_file(tmp_path), sift=missing), ValueError, "^keypoints has 1"),
        (dict(matches=pairs_file(tmp_path), sift=missing), ValueError, "cluster"),
    ]
    for kw, error, message in cases:
        with pytest.raises(error, match=message):
            bn.NearbyTrackSources(e, **kw)
    with pytest.raises(TypeError):
        bn.NearbyTrackSources(object())
    with pytest.raises(TypeError):
        bn.NearbyTrackSources(e, None)


def test_sift_file_failure_names_the_file(capture, tmp_path):
    paths = list(capture.sift)
    broken = tmp_path / "broken.sift"
    broken.write_bytes(b"not a zip archive")
    paths[3] = broken
    with pytest.raises(ValueError) as info:
        bn.NearbyTrackSources(capture.edited, sift=paths)
    assert str(info.value).startswith(f"{broken}: ")


# ---- the sources ----

def check_candidates(found, source, image=IMAGE):
    for c in found:
        assert list(c) == CANDIDATE_KEYS
        assert c["source"] == source
        assert c["n_views"] == len(c["views"]) and c["views"][0][0] == image
        assert c["query_pixel"] == c["views"][0][1:]


def test_each_source_finds_the_plane_point(capture):
    e, images, s, pixel = capture.edited, capture.images, capture.sources, capture.pixel
    runs = [("tracks", bn.nearby_points(e, images, IMAGE, pixel)),
            ("clusters", bn.nearby_cluster_tracks(e, images, s, IMAGE, pixel)),
            ("guided", bn.guided_matches(e, images, s, IMAGE, pixel))]
    for source, found in runs:
        check_candidates(found, source)
        first = found[0]
        assert first["id"] == 4 and first["distance_px"] == 0.0
        np.testing.assert_allclose(first["position"], capture.scene.points[4], atol=1e-9)
        assert first["depth"] == pytest.approx(PLANE_DEPTH)
        assert sorted(v[0] for v in first["views"]) == [0, 1, 2, 3, 4]
        for image, x, y in first["views"]:
            assert (x, y) == pytest.approx(capture.scene.project(image, capture.scene.points[4]), abs=1e-4)
        # Nearest first; the angle between the outer cameras' rays, from the plane point.
        assert [c["distance_px"] for c in found] == sorted(c["distance_px"] for c in found)
        assert first["max_ray_angle_deg"] == pytest.approx(2 * math.degrees(math.atan(0.6 / PLANE_DEPTH)))
    # The same sources serve an ImagePyramidSet.
    pyramids = pt.ImagePyramidSet(e.materialize()[0], images)
    assert bn.guided_matches(e, pyramids, s, IMAGE, pixel) == runs[2][1]


def test_options(capture):
    e, images, s, pixel = capture.edited, capture.images, capture.sources, capture.pixel
    points = bn.nearby_points(e, images, IMAGE, pixel)
    assert bn.nearby_points(e, images, IMAGE, pixel, options={}) == points
    assert bn.nearby_points(e, images, IMAGE, pixel, options=None) == points
    assert len(points) == 8   # the default max_points keeps 8 of the 9 points
    assert bn.nearby_points(e, images, IMAGE, pixel, options={"max_points": 2, "radius_px": 30}) == points[:2]
    assert len(bn.nearby_points(e, images, IMAGE, pixel, options={"max_points": 20})) == 9
    assert len(bn.nearby_points(e, images, IMAGE, pixel, options={"min_views": 6})) == 0
    # A later entry overrides an earlier one.
    assert len(bn.nearby_points(e, images, IMAGE, pixel, options={"max_points": 1, "max_points": 3})) == 3
    assert len(bn.nearby_cluster_tracks(e, images, s, IMAGE, pixel, options={"max_clusters": 3})) == 3
    kept = bn.nearby_cluster_tracks(e, images, s, IMAGE, pixel, options={"members": "kept"})
    assert len(kept) == 9
    assert len(bn.guided_matches(e, images, s, IMAGE, pixel, options={"max_keypoints": 1, "ratio": 0.5})) == 1
    assert bn.guided_matches(e, images, s, IMAGE, pixel, options={"max_distance": -1.0, "loose_distance": -1e300}) == []
    refusals = [
        (bn.nearby_points, {"points.radius_px": 1.0}, ValueError, '^unknown option "points.radius_px"$'),
        (bn.nearby_points, {"max_points": 2.5}, TypeError, ""),
        (bn.nearby_points, {"max_points": -1}, OverflowError, ""),
        (bn.nearby_points, {"radius_px": "far"}, TypeError, ""),
        (bn.nearby_points, {"Radius_px": 1.0}, ValueError, '^unknown option "Radius_px"$'),
        (bn.nearby_points, {' radius_px': 1.0}, ValueError, '^unknown option " radius_px"$'),
        (bn.nearby_points, {'a"b\\': 1.0}, ValueError, r'^unknown option "a\\"b\\\\"$'),
        (bn.nearby_points, {1: 1.0}, TypeError, ""),
        (bn.nearby_points, [("radius_px", 1.0)], TypeError, ""),
        (bn.nearby_cluster_tracks, {"members": "Kept"}, ValueError,
         r'^unknown cluster members "Kept" \(expected kept\|any\)$'),
        (bn.nearby_cluster_tracks, {"max_points": 3}, ValueError, '^unknown option "max_points"$'),
        (bn.guided_matches, {"ratio": None}, TypeError, ""),
        # The first bad key in the dict's order is the one reported.
        (bn.guided_matches, {"skip_px": 1.0, "x": 1, "ratio": "y"}, ValueError, '^unknown option "x"$'),
    ]
    for f, options, error, message in refusals:
        args = (e, images, IMAGE, pixel) if f is bn.nearby_points else (e, images, s, IMAGE, pixel)
        with pytest.raises(error, match=message):
            f(*args, options=options)


def test_source_refusals(capture):
    e, images, s = capture.edited, capture.images, capture.sources
    for f, args in ((bn.nearby_points, (e, images)), (bn.nearby_cluster_tracks, (e, images, s)),
                    (bn.guided_matches, (e, images, s))):
        with pytest.raises(ValueError, match=r"^image 5 is not one of the reconstruction's 5 images$"):
            f(*args, 5, (10.0, 10.0))
        with pytest.raises(ValueError, match=r"^the pixel \(160\.0, 60\.0\) is not on the 160x120 photograph$"):
            f(*args, IMAGE, (160.0, 60.0))
        with pytest.raises(ValueError, match=r"^the pixel \(nan, 1\.0\) is not on the 160x120 photograph$"):
            f(*args, IMAGE, (math.nan, 1.0))
        assert isinstance(f(*args, IMAGE, (0.0, 0.0)), list)
        with pytest.raises(OverflowError):
            f(*args, -1, (0.0, 0.0))
        with pytest.raises(TypeError):
            f(*args, 1.0, (0.0, 0.0))
        with pytest.raises(ValueError, match=r"^expected a sequence of length 2 \(got 3\)$"):
            f(*args, IMAGE, (1.0, 2.0, 3.0))
        with pytest.raises(ValueError, match="^images must be parallel"):
            f(*args[:1], images[:2], *args[2:], IMAGE, (0.0, 0.0))
    with pytest.raises(TypeError):
        bn.guided_matches(e, images, bn.Bench(), IMAGE, (0.0, 0.0))
    with pytest.raises(TypeError):
        bn.nearby_points(s, images, IMAGE, (0.0, 0.0))


def test_points_source_passes_over_deleted_points(capture):
    e = capture.scene.edited()
    for i in range(9):
        e.delete_point(i)
    assert bn.nearby_points(e, capture.images, IMAGE, capture.pixel) == []
    assert len(bn.nearby_points(capture.edited, capture.images, IMAGE, capture.pixel)) == 8


def test_guided_keypoints_given_beside_sift_files(capture):
    scene = capture.scene
    # One keypoint fewer than the files' descriptors: the arrays are taken as given, and the mismatch
    # surfaces at the query.
    short = [(scene.keypoints(i)[:8], scene.shapes()[:8]) for i in range(5)]
    s = bn.NearbyTrackSources(capture.edited, keypoints=short, sift=capture.sift)
    assert s.has_guided
    with pytest.raises(ValueError, match="^image 0 has 8 keypoints but 9 descriptors$"):
        bn.guided_matches(capture.edited, capture.images, s, IMAGE, capture.pixel)


@pytest.mark.parametrize("focal, baseline", [(120.0, 0.3), (150.0, 0.6)])
def test_guided_rays_follow_the_cameras_of_each_query(capture, focal, baseline):
    # The keypoints stay as the sources hold them; other intrinsics or poses move the met point:
    # depth = focal x baseline / disparity.
    s = bn.NearbyTrackSources(capture.edited, sift=capture.sift)
    before = bn.guided_matches(capture.edited, capture.images, s, IMAGE, capture.pixel)[0]
    other = PlaneScene(focal=focal, baseline=baseline).edited()
    after = bn.guided_matches(other, capture.images, s, IMAGE, capture.pixel)[0]
    assert before["depth"] == pytest.approx(PLANE_DEPTH)
    assert after["depth"] == pytest.approx(PLANE_DEPTH * focal / 150.0 * baseline / 0.3)
    # And back again: nothing of the other query stays behind.
    assert bn.guided_matches(capture.edited, capture.images, s, IMAGE, capture.pixel)[0] == before


# ---- patch reads and ranges ----

def test_patch_read_peaks_at_the_plane(capture):
    distances = [2.0, 3.0, 3.5, 3.9, PLANE_DEPTH, 4.1, 4.5, 6.0, math.inf]
    r = bn.read_patch_along_ray(capture.edited, capture.images, IMAGE, capture.pixel, 4.0, distances)
    assert list(r) == ["images", "distances", "whole", "middle", "centres", "middle_std"]
    assert r["images"] == [0, 1, 3, 4] and r["distances"] == distances
    assert r["whole"].shape == r["middle"].shape == (9, 4) and r["centres"].shape == (9, 4, 2)
    assert (np.argmax(r["whole"], axis=0) == 4).all()
    assert (r["whole"][4] > 0.99).all() and (r["middle"][4] > 0.99).all()
    for column, image in enumerate(r["images"]):
        np.testing.assert_allclose(r["centres"][4, column], capture.scene.project(image, capture.scene.points[4]),
                                   atol=1e-6)
    assert r["middle_std"] > 1.0

    full = bn.read_patch_along_ray(capture.edited, capture.images, IMAGE, capture.pixel, 4.0, [0.5, PLANE_DEPTH],
                                   [4, 2, 4], samples=True)
    assert list(full) == list(r) + ["template", "values", "middle_mask"]
    assert full["images"] == [4, 2, 4]
    assert full["template"].dtype == np.float32 and full["template"].shape == (121,)
    assert full["values"].dtype == np.float32 and full["values"].shape == (2, 3, 121)
    mask = full["middle_mask"]
    assert mask.dtype == np.bool_ and mask.sum() == 25
    assert mask.reshape(11, 11)[3:8, 3:8].all()
    assert full["middle_std"] == pytest.approx(np.std(full["template"][mask]), rel=1e-5)
    # Half a unit out, the patch lands off image 4's photograph: skipped, not an error.
    assert full["whole"][0, 0] == -1.0 and full["middle"][0, 0] == -1.0
    assert np.isnan(full["centres"][0, 0]).all() and np.isnan(full["values"][0, 0]).all()
    # Its own image reads itself at every distance.
    assert full["whole"][1, 1] == pytest.approx(1.0)

    empty = bn.read_patch_along_ray(capture.edited, capture.images, IMAGE, capture.pixel, 4.0, [])
    assert empty["whole"].shape == (0, 4) and empty["centres"].shape == (0, 4, 2)
    assert empty["middle_std"] == r["middle_std"]


def test_patch_read_gives_none_and_refusals(capture):
    e, images, pixel = capture.edited, capture.images, capture.pixel
    flat = [np.full_like(im, 90) for im in images]
    assert bn.read_patch_along_ray(e, flat, IMAGE, pixel, 4.0, [4.0]) is None
    assert bn.read_patch_along_ray(e, images, IMAGE, (1.0, 1.0), 4.0, [4.0]) is None
    with pytest.raises(ValueError, match="^image 5 is not one of the reconstruction's 5 images$"):
        bn.read_patch_along_ray(e, images, IMAGE, pixel, 4.0, [4.0], [0, 5])
    with pytest.raises(ValueError, match="^image 7 is not one of the reconstruction's 5 images$"):
        bn.read_patch_along_ray(e, images, 7, pixel, 4.0, [4.0], [0, 5])
    for bad in (dict(distances="4"), dict(read_images="0"), dict(radius_px=None)):
        kw = dict(radius_px=4.0, distances=[4.0], read_images=None)
        kw.update(bad)
        with pytest.raises(TypeError):
            bn.read_patch_along_ray(e, images, IMAGE, pixel, **kw)
    with pytest.raises(OverflowError):
        bn.read_patch_along_ray(e, images, IMAGE, pixel, 4.0, [4.0], [-1])
    with pytest.raises(TypeError):
        bn.read_patch_along_ray(e, images, IMAGE, pixel, 4.0, [4.0], None, True)
    # None stands for a default only where the default is None.
    for kw in (dict(samples=None), dict(samples=1)):
        with pytest.raises(TypeError):
            bn.read_patch_along_ray(e, images, IMAGE, pixel, 4.0, [4.0], **kw)
    with pytest.raises(TypeError):
        bn.distance_range(e, images, IMAGE, pixel, capture.sightings(), PLANE_DEPTH, None)
    with pytest.raises(TypeError):
        bn.classify_range((2, 6), 1.0, max_span=None)


def max_error(scene, sightings, distance, image=IMAGE):
    """The largest pixel distance between a sighting and the projection of the ray's point, computed here."""
    point = scene.centres[image] + distance * np.array([0.0, 0.0, -1.0])
    return max(math.dist(xy, scene.project(i, point)) for i, xy in sightings if i != image)


def test_distance_range_brackets_the_point(capture):
    e, images, scene = capture.edited, capture.images, capture.scene
    sightings = capture.sightings()
    near, far = bn.distance_range(e, images, IMAGE, capture.pixel, sightings, PLANE_DEPTH)
    assert near < PLANE_DEPTH < far < math.inf
    # Each end lies where the worst sighting reaches the 1 px tolerance.
    assert max_error(scene, sightings, near) == pytest.approx(1.0, abs=0.01)
    assert max_error(scene, sightings, far) == pytest.approx(1.0, abs=0.01)
    wide = bn.distance_range(e, images, IMAGE, capture.pixel, sightings, PLANE_DEPTH, 3.0)
    assert wide[0] < near and wide[1] > far
    # Its own image takes no part; without another sighting nothing is too near or too far.
    assert bn.distance_range(e, images, IMAGE, capture.pixel, sightings[2:3], PLANE_DEPTH) == (0.0, math.inf)
    assert bn.distance_range(e, images, IMAGE, capture.pixel, sightings, math.inf)[1] == math.inf
    with pytest.raises(ValueError, match="^image 9 is not one of the reconstruction's 5 images$"):
        bn.distance_range(e, images, IMAGE, capture.pixel, [(9, (1.0, 1.0))], PLANE_DEPTH)
    with pytest.raises(ValueError, match="^image 9 is not one of the reconstruction's 5 images$"):
        bn.distance_range(e, images, 9, capture.pixel, sightings, PLANE_DEPTH)
    with pytest.raises(TypeError):
        bn.distance_range(e, images, IMAGE, capture.pixel, "01", PLANE_DEPTH)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 2 \(got 3\)$"):
        bn.distance_range(e, images, IMAGE, capture.pixel, [(0, 1.0, 2.0)], PLANE_DEPTH)
    with pytest.raises(OverflowError):
        bn.distance_range(e, images, IMAGE, capture.pixel, [(-1, (1.0, 2.0))], PLANE_DEPTH)
    with pytest.raises(ValueError, match="^images must be parallel"):
        bn.distance_range(e, images[:1], IMAGE, capture.pixel, sightings, PLANE_DEPTH)


def test_camera_spread(capture):
    assert bn.camera_spread(capture.edited, capture.images) == pytest.approx(1.2)
    with pytest.raises(ValueError, match="^images must be parallel"):
        bn.camera_spread(capture.edited, capture.images[:3])


@pytest.mark.parametrize("ends, spread, kw, expected", [
    ((2, 6), 1.0, {}, (True, False)),
    ((2, 6.5), 1.0, {}, (False, False)),
    ((2, 6.5), 1.0, {"max_span": 3.25}, (True, False)),
    ((0, 5), 1.0, {"max_span": 1e9}, (False, False)),
    ((5, math.inf), 1.0, {}, (False, True)),
    ((4.9, math.inf), 1.0, {}, (False, False)),
    ((4.9, math.inf), 1.0, {"far_spread": 4.9}, (False, True)),
    ((2, math.inf), 0.1, {"max_span": 1e300}, (False, True)),
    ((math.nan, 6), 1.0, {}, (False, False)),
    ((math.nan, math.inf), 0.0, {}, (False, False)),
    ((2, math.nan), 1.0, {}, (False, False)),
])
def test_classify_range(ends, spread, kw, expected):
    got = bn.classify_range(ends, spread, **kw)
    assert list(got) == ["bounded", "far", "usable"]
    assert (got["bounded"], got["far"], got["usable"]) == (*expected, expected[0] or expected[1])


def test_classify_range_refusals():
    with pytest.raises(ValueError, match=r"^expected a sequence of length 2 \(got 3\)$"):
        bn.classify_range((1, 2, 3), 1.0)
    with pytest.raises(TypeError):
        bn.classify_range((1, 2), "1")
    with pytest.raises(TypeError):
        bn.classify_range((1, 2), 1.0, 3.0)


# ---- depth layers ----

def plane_anchors(capture, source=bn.nearby_points):
    args = (capture.edited, capture.images) if source is bn.nearby_points else (
        capture.edited, capture.images, capture.sources)
    found = source(*args, IMAGE, capture.pixel)
    return nearby_scene.anchors(capture.scene, capture.edited, capture.images, IMAGE, found)


def test_depth_layers(capture):
    e, images, pixel = capture.edited, capture.images, capture.pixel
    anchors = plane_anchors(capture)
    before = [dict(a) for a in anchors]
    got = bn.depth_layers(e, images, IMAGE, pixel, anchors)
    assert anchors == before
    assert list(got) == ["support", "layers"] and len(got["support"]) == len(anchors)
    layers = got["layers"]
    assert layers
    covering = [layer for layer in layers if layer["range"][0] <= PLANE_DEPTH <= layer["range"][1]]
    assert covering and 0 in covering[0]["anchors"]
    for layer in layers:
        assert list(layer) == RANKED_KEYS
        assert list(layer["evidence"]) == EVIDENCE_KEYS
        assert layer["evidence"]["sources"] == ["tracks"]
    assert sorted(layer["rank"] for layer in layers) == list(range(1, len(layers) + 1))
    assert [layer["range"][0] for layer in layers] == sorted(layer["range"][0] for layer in layers)

    bare = bn.depth_layers(e, images, IMAGE, pixel, anchors, options={"evidence": False})
    assert bare["support"] == got["support"]
    assert [list(layer) for layer in bare["layers"]] == [LAYER_KEYS] * len(bare["layers"])
    assert bn.depth_layers(e, images, IMAGE, pixel, anchors, options={"rank_by": "key"}) == got
    assert bn.depth_layers(e, images, IMAGE, pixel, anchors, options={"rank_by": "evidence", "radius_px": 8,
                                                                       "samples": 5}) == got
    assert bn.depth_layers(e, images, IMAGE, pixel, []) == {"support": [], "layers": []}
    pyramids = pt.ImagePyramidSet(e.materialize()[0], images)
    assert bn.depth_layers(e, pyramids, IMAGE, pixel, anchors) == got


def test_layer_sources_are_sorted_by_name(capture):
    mixed = plane_anchors(capture, bn.nearby_cluster_tracks)[:1] + plane_anchors(capture)[:1]
    got = bn.depth_layers(capture.edited, capture.images, IMAGE, capture.pixel, mixed)
    assert got["layers"][0]["evidence"]["sources"] == ["clusters", "tracks"]


def test_depth_layers_refusals(capture):
    e, images, pixel = capture.edited, capture.images, capture.pixel
    good = plane_anchors(capture)[0]

    def anchor(**changes):
        a = dict(good, **changes)
        return {k: v for k, v in a.items() if v is not None}

    cases = [
        ([anchor(far=None)], ValueError, '^anchor 0 has no "far"$'),
        ([good, anchor(source=None)], ValueError, '^anchor 1 has no "source"$'),
        ([3], ValueError, '^anchor 0 has no "source"$'),
        ([anchor(views=[[0, 1.0]], n_views=1)], ValueError, r"^anchor 0's views must be \[image, x, y\] rows$"),
        ([anchor(views=[[1.5, 1.0, 2.0]], n_views=1)], ValueError, r"^anchor 0's views must be \[image, x, y\] rows$"),
        ([anchor(views=[[-1, 1.0, 2.0]], n_views=1)], ValueError, r"^anchor 0's views must be \[image, x, y\] rows$"),
        ([anchor(views="012")], TypeError, ""),
        ([anchor(views=[["a", 1.0, 2.0]], n_views=1)], TypeError, ""),
        ([anchor(n_views=good["n_views"] + 1)], ValueError,
         f"^anchor 0 has n_views {good['n_views'] + 1} but {good['n_views']} views$"),
        ([anchor(source="points")], ValueError,
         r'^unknown anchor source "points" \(expected tracks\|clusters\|guided\|constellation\|farfield\)$'),
        ([anchor(source=1)], TypeError, ""),
        ([anchor(range=[1.0])], ValueError, r"^expected a sequence of length 2 \(got 1\)$"),
        ([anchor(bounded=1)], TypeError, ""),
        # Views naming no image of the reconstruction are refused before anything is read.
        ([anchor(views=[[7, 1.0, 2.0]], n_views=1)], ValueError,
         "^anchor 0's views name image 7, not one of the reconstruction's 5 images$"),
    ]
    for anchors, error, message in cases:
        with pytest.raises(error, match=message):
            bn.depth_layers(e, images, IMAGE, pixel, anchors)
    # An image given as a whole float is taken as that image.
    assert bn.depth_layers(e, images, IMAGE, pixel, [anchor(views=[[2.0, *pixel]], n_views=1)])["support"] == [0]
    options = [({"rank_by": "best"}, ValueError, r'^unknown layer rank "best" \(expected evidence\|score\)$'),
               ({"evidence": 1}, TypeError, ""), ({"samples": -1}, OverflowError, ""),
               ({"depth": 1}, ValueError, '^unknown option "depth"$')]
    for opts, error, message in options:
        with pytest.raises(error, match=message):
            bn.depth_layers(e, None, IMAGE, pixel, [good], options=opts)
    with pytest.raises(TypeError):
        bn.depth_layers(e, images, IMAGE, pixel, (good,))
    with pytest.raises(TypeError):
        bn.depth_layers(e, images, IMAGE, pixel, [good], options=[])
    with pytest.raises(ValueError, match="^image 5 is not one of the reconstruction's 5 images$"):
        bn.depth_layers(e, images, 5, pixel, [good])
    # Anchor errors come before the images are looked at.
    with pytest.raises(ValueError, match='^anchor 0 has no "far"$'):
        bn.depth_layers(e, None, IMAGE, pixel, [anchor(far=None)])


# ---- the interpreter lock ----

@pytest.fixture(scope="module")
def busy(tmp_path_factory):
    """A capture heavy enough that each core call lasts milliseconds."""
    tmp = tmp_path_factory.mktemp("busy")
    scene = PlaneScene(n_points=4000)
    edited, images = scene.edited(), scene.photographs()
    sift = scene.write_sift(tmp)
    sources = bn.NearbyTrackSources(edited, sift=sift, matches=scene.write_clusters(tmp / "c.matches"))
    return scene, edited, images, sift, sources


def test_core_calls_let_other_threads_run(busy):
    scene, e, images, sift, s = busy
    pixel = scene.project(IMAGE, scene.points[0])
    wide = {"radius_px": 500.0}
    sightings = [(i % 5, scene.project(i % 5, scene.points[0])) for i in range(20000)]
    anchors = nearby_scene.anchors(scene, e, images, IMAGE, bn.nearby_points(e, images, IMAGE, pixel))
    calls = [
        lambda: bn.NearbyTrackSources(e, sift=sift),
        lambda: bn.nearby_points(e, images, IMAGE, pixel, options=dict(wide, max_points=4000)),
        lambda: bn.nearby_cluster_tracks(e, images, s, IMAGE, pixel, options=dict(wide, max_clusters=4000)),
        lambda: bn.guided_matches(e, images, s, IMAGE, pixel, options=dict(wide, max_keypoints=200)),
        lambda: bn.read_patch_along_ray(e, images, IMAGE, pixel, 4.0, list(np.linspace(1, 9, 3000))),
        lambda: bn.distance_range(e, images, IMAGE, pixel, sightings, PLANE_DEPTH),
        lambda: bn.depth_layers(e, images, IMAGE, pixel, anchors * 100, options={"samples": 50}),
    ]
    for call in calls:
        assert any(releases_the_lock(call) for _ in range(5))


def test_one_sources_object_serves_threads_at_once(busy):
    # Fresh ray slots filled by whichever query gets there first: every thread sees the same candidates.
    import concurrent.futures
    scene, e, images, sift, _ = busy
    s = bn.NearbyTrackSources(e, sift=sift)
    pixels = [scene.project(IMAGE, scene.points[i]) for i in range(8)]

    def query(pixel):
        return bn.guided_matches(e, images, s, IMAGE, pixel, options={"max_keypoints": 4})

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        together = list(pool.map(query, pixels * 3))
    alone = [query(p) for p in pixels]
    assert together == alone * 3
    assert all(found for found in alone)
