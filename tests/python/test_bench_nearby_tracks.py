"""orvane.bench far-field sweep, constellation seeds and the nearby-track search over a textured plane seen
by a row of cameras: options and their refusals, the result's layout, labels, commits, and the interpreter
lock."""

import math

import numpy as np
import pytest

from lock_probe import releases_the_lock
from nearby_scene import PLANE_DEPTH, PlaneScene
from orvane import _orvane

bn = _orvane.bench
sp = _orvane.spatial

CANDIDATE_KEYS = ["source", "id", "position", "views", "query_pixel", "distance_px", "n_views", "max_reproj_px",
                  "max_ray_angle_deg", "depth"]
ANCHOR_KEYS = ["distance", "range", "bounded", "far", "support", "label", "duplicate_of"]
TRACK_KEYS = ["label", "source", "found", "layer", "rank", "confidence", "pixel", "distance_px", "range", "n_views",
              "point", "track"]
FARFIELD_KEYS = ["whole", "middle", "prominence", "peak_rank", "peaks", "middle_flat", "middle_std", "images",
                 "parallax_px", "widest_px", "profile_whole", "profile_middle"]
IMAGE = 2


def plane_forest(scene, path):
    """A SIFT index over the scene's keypoints, every image holding each point's one descriptor."""
    n, m = scene.n_images, len(scene.points)
    sources = {
        "image_indexes": list(np.repeat(np.arange(n), m)),
        "image_feature_indexes": list(np.tile(np.arange(m), n)),
        "positions": np.vstack([scene.keypoints(i) for i in range(n)]).astype(np.float32),
        "affine_shapes": np.tile(scene.shapes()[:1], (n * m, 1, 1)),
        "workspace": {"absolute_path": "/data/ws", "relative_path": "ws",
                      "contents": {"feature_tool": "sift", "feature_type": "sift", "feature_prefix_dir": "f",
                                   "feature_options": "{}"}},
        "image_names": [f"view_{i}.png" for i in range(n)],
        "feature_tool_hashes": [bytes([i]) * 16 for i in range(n)],
        "sift_content_hashes": [bytes([100 + i]) * 16 for i in range(n)],
    }
    sp.write_kdf(sp.KdForest(np.vstack([scene.descriptors] * n), preset="accurate", seed=3), path, sources=sources)
    return sp.LazyKdForest(path)


class Capture:
    def __init__(self, tmp):
        self.scene = PlaneScene()
        self.edited = self.scene.edited()
        self.images = self.scene.photographs()
        self.sift = self.scene.write_sift(tmp)
        self.forest = plane_forest(self.scene, tmp / "plane.kdf")
        self.keypoints = [(self.scene.keypoints(i), self.scene.shapes()) for i in range(5)]
        self.sources = bn.NearbyTrackSources(self.edited, sift=self.sift, matches=self.scene.write_clusters(
            tmp / "clusters.matches"), forest=self.forest, keypoints=self.keypoints)
        self.pixel = self.scene.project(IMAGE, self.scene.points[4])

    def find(self, **kw):
        return bn.find_nearby_tracks(self.edited, self.images, self.sources, IMAGE, self.pixel, **kw)


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    return Capture(tmp_path_factory.mktemp("nearby_tracks"))


# ---- the far-field sweep ----

def test_far_field_sweep_reads_the_plane(capture):
    e, images, pixel = capture.edited, capture.images, capture.pixel
    default = bn.far_field_sweep(e, images, IMAGE, pixel)
    assert bn.far_field_sweep(e, images, IMAGE, pixel, options={}) == default
    assert bn.far_field_sweep(e, images, IMAGE, pixel, options=None) == default
    # The outer cameras see the plane 22.5 px off infinity, past the default series: read up to 30.
    readings = bn.far_field_sweep(e, images, IMAGE, pixel, options={"disparities": list(range(31))})
    assert readings
    for r in readings:
        keys = list(r)
        assert keys[:3] == CANDIDATE_KEYS[:3] and keys[3] == "w" and keys[4:11] == CANDIDATE_KEYS[3:]
        assert r["source"] == "farfield" and r["id"] is None and r["n_views"] == len(r["views"])
        assert r["views"][0][0] == IMAGE
        assert list(r["farfield"])[:12] == FARFIELD_KEYS
        assert ("disparity" in r) != ("sweep_disparity" in r)
        assert ("sweep_disparity" in r) == (r.get("refit") == "moved")
        assert ("groups" in r) == ("query_middle" in r) == ("left_out" in r["farfield"])
        assert len(r["farfield"]["profile_whole"]) == 31
    best = readings[0]
    assert best["w"] == 1.0 and best["farfield"]["peak_rank"] == 1
    assert best["depth"] == pytest.approx(PLANE_DEPTH, rel=0.05)


@pytest.mark.parametrize("options, error, message", [
    ({"disparities": "0 1 2"}, TypeError, ""),
    ({"wide_among": "some"}, ValueError, r'^unknown wide_among "some" \(expected matching\|all\)$'),
    ({"refit": 1}, TypeError, ""),
    ({"max_peaks": -1}, OverflowError, ""),
    ({"radius": 8.0}, ValueError, '^unknown option "radius"$'),
    ({"far_field.radius_px": 8.0}, ValueError, r'^unknown option "far_field.radius_px"$'),
    ({1: 8.0}, TypeError, ""),
])
def test_far_field_option_refusals(capture, options, error, message):
    # Options are refused before the photographs are looked at.
    with pytest.raises(error, match=message):
        bn.far_field_sweep(capture.edited, None, IMAGE, capture.pixel, options=options)


def test_far_field_sweep_refusals(capture):
    e, images = capture.edited, capture.images
    with pytest.raises(ValueError, match="^image 5 is not one of the reconstruction's 5 images$"):
        bn.far_field_sweep(e, images, 5, (10.0, 10.0))
    with pytest.raises(ValueError, match=r"^the pixel \(-1\.0, 2\.5\) is not on the 160x120 photograph$"):
        bn.far_field_sweep(e, images, IMAGE, (-1.0, 2.5))
    with pytest.raises(ValueError, match=r"^expected a sequence of length 2 \(got 1\)$"):
        bn.far_field_sweep(e, images, IMAGE, (1.0,))
    with pytest.raises(TypeError):
        bn.far_field_sweep(capture.sources, images, IMAGE, capture.pixel)
    with pytest.raises(TypeError, match="^images must be a list"):
        bn.far_field_sweep(e, "photos", IMAGE, capture.pixel)
    # Three disparities near infinity only: the plane is not among them, and nothing stands out.
    assert bn.far_field_sweep(e, images, IMAGE, capture.pixel, options={"disparities": [0, 0.5, 1]}) == []


# ---- constellation seeds ----

def test_constellation_seeds(capture):
    e, images, pixel = capture.edited, capture.images, capture.pixel
    found = bn.constellation_seeds(e, images, capture.sources, IMAGE, pixel)
    assert found
    for c in found:
        assert list(c) == CANDIDATE_KEYS and c["source"] == "constellation"
        assert c["n_views"] == len(c["views"]) and c["views"][0][0] == IMAGE
    assert found[0]["id"] is None
    assert found[0]["depth"] == pytest.approx(PLANE_DEPTH, rel=1e-3)
    lateral = bn.constellation_seeds(e, images, capture.sources, IMAGE, pixel, options={"at": "keypoints"})
    assert len(lateral) >= len(found)
    with pytest.raises(ValueError, match=r'^unknown constellation_at "Pixel" \(expected pixel\|keypoints\)$'):
        bn.constellation_seeds(e, images, capture.sources, IMAGE, pixel, options={"at": "Pixel"})


def test_constellation_seeds_without_its_inputs_find_nothing(capture):
    # The forest without keypoints, or nothing at all: no error even for an image and photographs that
    # match nothing, but an unknown option is still refused first.
    for s in (bn.NearbyTrackSources(capture.edited, forest=capture.forest),
              bn.NearbyTrackSources(capture.edited, keypoints=capture.keypoints)):
        assert not s.has_constellation
        assert bn.constellation_seeds(capture.edited, None, s, 99, (1e9, 0)) == []
        with pytest.raises(ValueError, match='^unknown option "constellation.target"$'):
            bn.constellation_seeds(capture.edited, None, s, 99, (1e9, 0), options={"constellation.target": 1})
    with pytest.raises(TypeError):
        bn.constellation_seeds(capture.edited, None, bn.Bench(), IMAGE, (0, 0))


# ---- the nearby-track search ----

def test_result_layout_and_layers(capture):
    r = capture.find(options={"stop": "never"}, label="L")
    assert list(r) == ["group_label", "tracks", "found", "layers", "stages", "report"]
    assert r["group_label"] == "L"
    assert r["tracks"] and r["layers"]
    for t in r["tracks"]:
        assert list(t) == TRACK_KEYS
        assert t["label"].startswith("L ")
        anchor = r["found"][t["found"]]
        assert anchor["label"] == t["label"] and anchor["duplicate_of"] is None
        assert anchor["source"] == {"points": "tracks"}.get(t["source"], t["source"])
        assert t["rank"] == r["layers"][t["layer"]]["rank"]
        assert t["pixel"] == anchor["query_pixel"] and t["n_views"] == anchor["n_views"]
        assert t["range"] == anchor["range"]
        assert (t["point"] is None) == (t["source"] != "points")
        # An existing point is already in the reconstruction: only new finds are built.
        assert isinstance(t["track"], bn.EditableTrack) == (t["point"] is None)
    for f in r["found"]:
        assert list(f)[-7:] == ANCHOR_KEYS
        assert list(f)[:2] == ["source", "id"]
    assert {f["source"] for f in r["found"]} >= {"tracks", "clusters", "guided", "constellation"}
    # The anchors as found give the same layers when layered again.
    again = bn.depth_layers(capture.edited, capture.images, IMAGE, capture.pixel, r["found"])
    assert again["layers"] == r["layers"]
    # Stages: the sources in order, then the evidence record.
    assert [s["source"] for s in r["stages"] if s["source"] != "farfield"] == [
        "tracks", "clusters", "guided", "constellation", "evidence"]
    assert list(r["stages"][-1]) == ["source", "found", "seconds"]
    assert [s["source"] for s in r["report"]["sources"]] == ["points", "clusters", "guided", "constellation"]
    assert list(r["report"]) == ["sources", "stopped_after", "far_field", "layers_seconds", "tracks_seconds",
                                 "duplicates"]
    assert r["report"]["stopped_after"] is None


def test_default_search_stops_after_the_points(capture):
    r = capture.find()
    assert r["group_label"].startswith("view_2@")
    assert all(t["label"].startswith(r["group_label"] + " ") for t in r["tracks"])
    assert r["report"]["stopped_after"] == "points"
    assert [s["source"] for s in r["report"]["sources"]] == ["points"]
    assert [t["point"] for t in r["tracks"]][0] == 4


@pytest.mark.parametrize("sources, ran", [
    ("points++guided+", ["points", "guided"]),
    ("tracks", ["points"]),
    (["guided", "tracks", "guided"], ["guided", "points", "guided"]),
    ("", []),
    ([], []),
    ("constellation+clusters", ["constellation", "clusters"]),
])
def test_sources_option(capture, sources, ran):
    r = capture.find(options={"sources": sources, "stop": "never", "far_field_when": "never"})
    assert [s["source"] for s in r["report"]["sources"]] == ran
    assert r["report"]["far_field"] is None
    assert "farfield" not in [s["source"] for s in r["stages"]]


@pytest.mark.parametrize("options, error, message", [
    ({"sources": "farfield"}, ValueError, "^the far-field sweep is not a matching source; far_field_when runs it$"),
    ({"sources": ["points", "far_field"]}, ValueError, "^the far-field sweep is not a matching source"),
    ({"sources": "pts"}, ValueError,
     r'^unknown anchor source "pts" \(expected tracks\|clusters\|guided\|constellation\|farfield\)$'),
    ({"sources": "points "}, ValueError, r'^unknown anchor source "points "'),
    ({"sources": 3}, TypeError, ""),
    ({"stop": "always"}, ValueError, r'^unknown stop rule "always" \(expected enough\|never\)$'),
    ({"far_field_when": "often"}, ValueError, r'^unknown far-field rule "often" \(expected needed\|always\|never\)$'),
    ({"layers.rank_by": "votes"}, ValueError, r'^unknown layer rank "votes" \(expected evidence\|score\)$'),
    ({"enough_count": -1}, OverflowError, ""),
    ({"far_field.radius_px": "wide"}, ValueError, r'^unknown option "far_field.radius_px"$'),
    ({"far_field.refit": 1}, ValueError, r'^unknown option "far_field.refit"$'),
    ({"points.radius_px": "wide"}, TypeError, ""),
    ({"points.nope": 1}, ValueError, r'^unknown option "points.nope"$'),
    ({"nope.x": 1}, ValueError, r'^unknown option "nope.x"$'),
    ({"nope": 1}, ValueError, r'^unknown option "nope"$'),
    ({"tracks.nope": 1}, ValueError, r'^unknown option "tracks.nope"$'),
    ({"range.nope": 1}, ValueError, r'^unknown option "range.nope"$'),
    ({"label": "x"}, ValueError, r'^unknown option "label"$'),
    ({"tracks.build": 0}, TypeError, ""),
    ({1: 1}, TypeError, ""),
])
def test_option_refusals(capture, options, error, message):
    # Refused before the photographs are looked at.
    with pytest.raises(error, match=message):
        bn.find_nearby_tracks(capture.edited, None, capture.sources, IMAGE, capture.pixel, options=options)


@pytest.mark.parametrize("label, message", [
    ("", "^an item needs a label with something in it$"),
    ("   ", "^an item needs a label with something in it$"),
    ("L\n", r"^a label cannot hold a control character, and this one holds '\\n'$"),
    ("\tL", r"^a label cannot hold a control character, and this one holds '\\t'$"),
    ("a\x1bb", r"^a label cannot hold a control character, and this one holds '\\u\{1b\}'$"),
])
def test_label_refusals(capture, label, message):
    with pytest.raises(ValueError, match=message):
        capture.find(label=label)


def test_argument_types(capture):
    e, images, s, pixel = capture.edited, capture.images, capture.sources, capture.pixel
    for kw in ({"label": 3}, {"commit": 1}, {"commit": None}, {"options": [("stop", "never")]}):
        with pytest.raises(TypeError):
            bn.find_nearby_tracks(e, images, s, IMAGE, pixel, **kw)
    with pytest.raises(TypeError):
        bn.find_nearby_tracks(e, images, bn.Bench(), IMAGE, pixel)
    with pytest.raises(OverflowError):
        bn.find_nearby_tracks(e, images, s, -1, pixel)
    with pytest.raises(ValueError, match="^image 7 is not one of the reconstruction's 5 images$"):
        bn.find_nearby_tracks(e, images, s, 7, pixel)
    with pytest.raises(ValueError, match=r"^the pixel \(500\.0, 1\.0\) is not on the 160x120 photograph$"):
        bn.find_nearby_tracks(e, images, s, IMAGE, (500.0, 1.0))


def test_far_field_and_evidence_records(capture):
    r = capture.find(options={"sources": "", "far_field_when": "always", "far_field.disparities": list(range(31)),
                              "layers.evidence": False})
    assert [s["source"] for s in r["stages"]] == ["farfield"]
    ff = r["report"]["far_field"]
    assert list(ff) == ["trigger", "found", "dropped", "seconds", "range_seconds"]
    assert ff["trigger"] == "always" and ff["found"] == len(r["found"]) > 0
    assert all(f["source"] == "farfield" for f in r["found"])
    assert all(t["source"] == "far_field" and t["rank"] is None and t["confidence"] is None for t in r["tracks"])
    # Nothing found: the sweep runs because no layer formed.
    none = capture.find(options={"sources": "", "far_field.disparities": [0, 0.5, 1]})
    assert none["report"]["far_field"]["trigger"] == "no_layer"
    assert none["tracks"] == none["found"] == none["layers"] == []


def test_commit(capture):
    e = capture.edited
    # Without built tracks there is nothing to commit: an unchanged copy comes back.
    new, r = capture.find(options={"tracks.build": False, "stop": "never"}, commit=True)
    assert isinstance(new, type(e)) and new is not e
    assert r["tracks"] and all(t["track"] is None and "error" not in t for t in r["tracks"])
    assert new.point_count == e.point_count
    # A .sift-features reconstruction takes no new point: each refusal lands on its own entry, the
    # existing points keep theirs, and the reconstruction passed in is unchanged.
    new, r = capture.find(options={"sources": "points+clusters", "stop": "never"}, commit=True)
    fresh = [t for t in r["tracks"] if t["source"] != "points"]
    assert fresh and all(t["point"] is None for t in fresh)
    assert all(t["error"].startswith("commit: committing a track needs an embedded_patches reconstruction")
               for t in fresh if t["track"] is not None)
    kept = [t for t in r["tracks"] if t["source"] == "points"]
    assert kept and all(isinstance(t["point"], int) and "error" not in t for t in kept)
    assert new.point_count == e.point_count


def embedded(scene):
    """The scene's reconstruction with its keypoints embedded and a patch frame per point."""
    d = scene.data()
    n = len(d["positions_xyzw"])
    d["metadata"]["feature_source"] = "embedded_patches"
    del d["feature_indexes"]
    d["image_file_hashes"] = [bytes([7 + i] * 16) for i in range(scene.n_images)]
    d["patch_u_halfvec_xyz"] = np.tile(np.array([0.1, 0, 0], np.float32), (n, 1))
    d["patch_v_halfvec_xyz"] = np.tile(np.array([0, 0.1, 0], np.float32), (n, 1))
    return _orvane.reconstruction.EditedReconstruction(
        _orvane.reconstruction.ZuvoReconstruction.from_data("/nowhere", d))


def test_commit_writes_new_tracks_in_label_order(capture, tmp_path):
    e = embedded(capture.scene)
    s = bn.NearbyTrackSources(e, matches=capture.scene.write_clusters(tmp_path / "c.matches"))
    new, r = bn.find_nearby_tracks(e, capture.images, s, IMAGE, capture.pixel, commit=True,
                                   options={"sources": "points+clusters", "stop": "never", "points.max_points": 4})
    existing = [t for t in r["tracks"] if t["source"] == "points"]
    fresh = [t for t in r["tracks"] if t["source"] != "points"]
    assert existing and fresh and all(t["track"] is None for t in existing)
    # Each commit sees the ones before it: new points follow the reconstruction's, in label order.
    assert [t["point"] for t in fresh] == list(range(9, 9 + len(fresh)))
    assert [t["label"] for t in r["tracks"]] == sorted(t["label"] for t in r["tracks"])
    assert not any("error" in t for t in r["tracks"])
    assert (e.point_count, new.point_count) == (9, 9 + len(fresh))
    # The same search without commit leaves every new track's point empty.
    plain = bn.find_nearby_tracks(e, capture.images, s, IMAGE, capture.pixel,
                                  options={"sources": "points+clusters", "stop": "never", "points.max_points": 4})
    assert [t["point"] for t in plain["tracks"]] == [t["point"] if t["source"] == "points" else None
                                                      for t in r["tracks"]]


@pytest.mark.parametrize("sources", ["clusters", "clusters+guided"])
def test_without_the_points_source_an_existing_point_is_not_added_again(capture, tmp_path, sources):
    # The plane's clusters are the points' own tracks: each one found is a point of the reconstruction.
    e = embedded(capture.scene)
    s = bn.NearbyTrackSources(e, matches=capture.scene.write_clusters(tmp_path / "c.matches"), sift=capture.sift)
    options = {"sources": sources, "stop": "never"}
    new, r = bn.find_nearby_tracks(e, capture.images, s, IMAGE, capture.pixel, commit=True, options=options)
    assert r["tracks"] and new.point_count == e.point_count
    for t in r["tracks"]:
        assert t["track"] is None and isinstance(t["point"], int) and "error" not in t
        assert t["label"].endswith(f" pt {t['point']}")
    # The same points as a search that asks the reconstruction first.
    both = bn.find_nearby_tracks(e, capture.images, s, IMAGE, capture.pixel,
                                 options={"sources": "points+" + sources, "stop": "never", "points.max_points": 9})
    assert {t["point"] for t in r["tracks"]} <= {t["point"] for t in both["tracks"]}


def test_search_is_deterministic(capture):
    def strip(r):
        for s in r["stages"] + r["report"]["sources"]:
            s.pop("seconds"), s.pop("range_seconds", None)
        for key in ("layers_seconds", "tracks_seconds", "far_field"):
            r["report"].pop(key)
        for t in r["tracks"]:
            t.pop("track")
        return r
    options = {"stop": "never"}
    assert strip(capture.find(options=options)) == strip(capture.find(options=options))


class Reentrant:
    """A sequence that runs `action` the first time it is read, while its owner converts it."""

    def __init__(self, values, action):
        self.values, self.action = list(values), action

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        action, self.action = self.action, lambda: None
        action()
        return self.values[i]


def test_a_reconstruction_being_changed_is_refused(capture):
    e = capture.scene.edited()
    calls = [lambda: bn.find_nearby_tracks(e, capture.images, capture.sources, IMAGE, capture.pixel),
             lambda: bn.far_field_sweep(e, capture.images, IMAGE, capture.pixel),
             lambda: bn.constellation_seeds(e, capture.images, capture.sources, IMAGE, capture.pixel)]
    seen = []

    def reach():
        for call in calls:
            try:
                call()
            except RuntimeError as err:
                seen.append(str(err))

    record = {"position": [0.1, 0.2, -4.0], "image_indexes": Reentrant([0, 1], reach), "feature_indexes": [0, 1],
              "keypoints_xy": [[10.0, 20.0], [11.0, 20.0]]}
    e.add_point(record)
    assert seen == ["Already mutably borrowed"] * 3
    assert e.point_count == 10


# ---- the interpreter lock ----

def test_core_calls_let_other_threads_run(capture):
    e, images, s, pixel = capture.edited, capture.images, capture.sources, capture.pixel
    calls = [
        lambda: bn.far_field_sweep(e, images, IMAGE, pixel, options={"disparities": list(np.linspace(0, 30, 400))}),
        lambda: bn.constellation_seeds(e, images, s, IMAGE, pixel, options={"at": "keypoints"}),
        lambda: bn.find_nearby_tracks(e, images, s, IMAGE, pixel, options={"stop": "never"}),
    ]
    for call in calls:
        assert any(releases_the_lock(call) for _ in range(5))
