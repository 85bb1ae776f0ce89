"""orvane.bench searches: the descriptor search over a small written forest with known affine copies, the
geometry search's refusals and report, and the keyword rules of both."""

import contextlib
import inspect
import math

import numpy as np
import pytest

import orvane.spatial as sp
from lock_probe import releases_the_lock
from orvane import _orvane
from test_bench import cluster, embedded
from test_reconstruction import camera, recon_dict
from test_spatial_constellation import CENTRE, MAPS, ROWS, Scene, apply, kdf_sources
from argument_notes import noted

bn = _orvane.bench
pt = _orvane.patches

DESCRIPTOR_KEYS = ["observation", "observation_count", "image", "center", "constellation", "added",
                   "already_in_track", "sentence", "matches"]
MATCH_KEYS = ["image", "inliers", "correspondences", "affine", "pixel", "found", "observation"]
GEOMETRY_KEYS = ["observation", "observation_count", "image", "reference_views", "self_agreement", "added",
                 "already_in_track", "sentence", "matches"]


class Corpus:
    def __init__(self, tmp):
        self.scene = Scene()
        path = tmp / "corpus.kdf"
        sp.write_kdf(self.scene.forest, path, sources=kdf_sources(self.scene))
        self.forest = sp.LazyKdForest(path)
        # Image 0's keypoints in its .sift row order, every shape 2·I as in the index.
        self.positions = self.scene.positions.copy()
        self.shapes = np.tile(np.array([[2, 0], [0, 2]], np.float32), (ROWS, 1, 1))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return Corpus(tmp_path_factory.mktemp("searches"))


@contextlib.contextmanager
def naming(argument):
    """A TypeError noted with the argument it was raised for."""
    with pytest.raises(TypeError) as info:
        yield
    assert noted(argument) in getattr(info.value, "__notes__", [])


def seeded():
    _, track = cluster(pixel=CENTRE)
    return track


def search(corpus, track, observation=0, **kw):
    return bn.search_descriptors(track, observation, corpus.positions, corpus.shapes, corpus.forest, **kw)


def test_registration_order_and_signatures():
    names = list(bn.__all__)
    assert names[names.index("duplicate"):names.index("commit") + 1] == [
        "duplicate", "search_descriptors", "search_geometry", "commit"]
    assert str(inspect.signature(bn.search_descriptors)) == (
        "(track, observation, positions, affine_shapes, forest, *, radius_px=Ellipsis, min_inliers=Ellipsis, "
        "k=Ellipsis, max_leaf_checks=Ellipsis, threshold_px=Ellipsis, iterations=Ellipsis, "
        "min_correspondences=Ellipsis, one_hit_per_image=Ellipsis, same_image_ratio=Ellipsis, "
        "max_scale=Ellipsis, seed=Ellipsis)")
    assert str(inspect.signature(bn.search_geometry)) == (
        "(track, observation, edited, images, *, resolution=None, min_valid_fraction=None, "
        "min_track_views=None, robust_iters=None, min_self_agreement=None)")


def test_descriptor_search_adds_the_affine_copies(corpus):
    track = seeded()
    found, report = search(corpus, track)
    assert list(report) == DESCRIPTOR_KEYS
    assert (report["observation"], report["observation_count"], report["image"]) == (0, 1, 0)
    assert report["center"] == [CENTRE[0], CENTRE[1]]
    assert report["constellation"] == ROWS
    by_image = {m["image"]: m for m in report["matches"]}
    # The searched image is left out of its own query; the mirror (2), the 4.1 scale (3) and the scattered
    # copy (5) agree on no allowed warp.
    assert set(by_image) == {1, 4}
    for image in (1, 4):
        m = by_image[image]
        assert list(m) == MATCH_KEYS and m["found"] == "added"
        assert m["affine"].dtype == np.float64 and m["affine"].shape == (2, 3)
        np.testing.assert_allclose(m["affine"][:, :2], MAPS[image][:, :2], atol=0.05)
        # The seed is the warp applied to the searched pixel, and lands where the copy of the centre is.
        a = m["affine"]
        np.testing.assert_allclose(m["pixel"], a[:, :2] @ np.array(CENTRE) + a[:, 2], atol=1e-9)
        np.testing.assert_allclose(m["pixel"], apply(MAPS[image], np.array([CENTRE])).ravel(), atol=2.0)
        assert m["inliers"] <= m["correspondences"]
        assert found.observation(m["observation"])["image"] == image
    assert (report["added"], report["already_in_track"]) == (2, 0)
    assert isinstance(report["sentence"], str) and report["sentence"]
    assert found.observation_count == 3 and track.observation_count == 1
    # A fresh array per entry: writing into it leaves the next search's answer alone.
    by_image[1]["affine"][:] = 0
    again, twice = search(corpus, found)
    assert again.observation_count == 3
    assert (twice["added"], twice["already_in_track"]) == (0, 2)
    held = {m["image"]: m for m in twice["matches"]}
    assert held[1]["found"] == "already_in_track" and held[1]["observation"] == by_image[1]["observation"]
    assert not np.all(held[1]["affine"] == 0)


def test_descriptor_search_without_agreement_and_deterministic(corpus):
    track = seeded()
    # No image holds 30 agreeing copies, so nothing is found and the track keeps its observations.
    same, report = search(corpus, track, min_inliers=30)
    assert report["matches"] == [] and (report["added"], report["already_in_track"]) == (0, 0)
    assert same.observation_count == 1
    kw = dict(seed=2**64 - 1, one_hit_per_image=False, same_image_ratio=0.9, threshold_px=4, k=8,
              max_leaf_checks=64, iterations=50, min_correspondences=4, max_scale=2.0, radius_px=45)
    first, second = search(corpus, track, **kw)[1], search(corpus, track, **kw)[1]
    assert [(m["image"], m["inliers"], m["pixel"]) for m in first["matches"]] == [
        (m["image"], m["inliers"], m["pixel"]) for m in second["matches"]]
    # A max_scale of 2 keeps the 3.9 copy out.
    assert 4 not in [m["image"] for m in first["matches"]]


def test_descriptor_search_refusals(corpus):
    track = seeded()
    with pytest.raises(ValueError) as info:
        search(corpus, track, observation=1)
    assert str(info.value) == "observation 1 is past the 1 observations of this track"
    assert info.value.__cause__ is None and info.value.__context__ is None
    with pytest.raises(ValueError, match="^no indexed keypoint sits within 1 px of the observation"):
        search(corpus, track, radius_px=1.0)
    # A radius past single precision is an infinite one, which takes in every keypoint.
    assert search(corpus, track, radius_px=1e300)[1]["constellation"] == ROWS
    with pytest.raises(ValueError) as info:
        bn.search_descriptors(track, 0, corpus.positions, corpus.shapes[:-1], corpus.forest)
    assert str(info.value) == f"positions must be (N, 2) and affine_shapes (N, 2, 2) for N={ROWS}"
    with pytest.raises(ValueError) as info:
        bn.search_descriptors(track, 0, np.zeros((3, 3), np.float32), np.zeros((3, 2, 2), np.float32), corpus.forest)
    assert str(info.value) == "positions must be (N, 2) and affine_shapes (N, 2, 2) for N=3"
    bad_types = [
        dict(radius_px=None), dict(min_inliers=None), dict(seed=None), dict(one_hit_per_image=None),
        dict(one_hit_per_image=1), dict(k=2.0), dict(threshold_px="8"), dict(max_scale=None),
    ]
    for kw in bad_types:
        with pytest.raises(TypeError):
            search(corpus, track, **kw)
    for kw in (dict(seed=2**64), dict(k=-1), dict(iterations=-3)):
        with pytest.raises(OverflowError):
            search(corpus, track, **kw)
    with pytest.raises(OverflowError):
        search(corpus, track, observation=-1)
    with naming("forest"):
        bn.search_descriptors(track, 0, corpus.positions, corpus.shapes, corpus.scene.forest)
    with naming("positions"):
        bn.search_descriptors(track, 0, corpus.positions.astype(np.float64), corpus.shapes, corpus.forest)
    with naming("affine_shapes"):
        bn.search_descriptors(track, 0, corpus.positions, corpus.shapes[:, 0], corpus.forest)
    with naming("track"):
        bn.search_descriptors(object(), 0, corpus.positions, corpus.shapes, corpus.forest)
    with pytest.raises(TypeError):
        search(corpus, track, radius=3.0)
    assert track.observation_count == 1


def test_descriptor_search_reads_strided_keypoints(corpus):
    track = seeded()
    wide = np.zeros((ROWS, 4), np.float32)
    wide[:, ::2] = corpus.positions
    shapes = np.asfortranarray(corpus.shapes)
    got = bn.search_descriptors(track, 0, wide[:, ::2], shapes, corpus.forest)[1]
    want = search(corpus, track)[1]
    assert [(m["image"], m["pixel"]) for m in got["matches"]] == [(m["image"], m["pixel"]) for m in want["matches"]]


def test_descriptor_search_lets_other_threads_run(corpus):
    track = seeded()
    assert any(releases_the_lock(lambda: search(corpus, track, iterations=20000)) for _ in range(5))


def textured(seed):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, (480, 640), dtype=np.uint8) for _ in range(3)]


def track_stage(point=0):
    edited = embedded()
    _, track = bn.create_track(bn.Bench(), edited, point)
    return edited, track


def ramps():
    # A linear ramp looks the same under every shift, so each view of a patch agrees with the others.
    y, x = np.mgrid[0:480, 0:640]
    return [(20 + 0.3 * x + 0.1 * y).astype(np.uint8) for _ in range(3)]


def test_geometry_search_adds_the_image_the_track_lacks():
    # Point 1 is seen in images 0 and 1 only.
    edited, track = track_stage(1)
    assert [track.observation(i)["image"] for i in range(track.observation_count)] == [0, 1]
    found, report = bn.search_geometry(track, 0, edited, ramps())
    assert report["reference_views"] == 2 and report["self_agreement"] > 0.9
    assert [(m["image"], m["found"], m["observation"]) for m in report["matches"]] == [(2, "added", 2)]
    assert (report["added"], report["already_in_track"]) == (1, 0)
    assert report["sentence"] == "Geometry search from observation 0 of 2: 1 image matched, 1 candidate added"
    m = report["matches"][0]
    assert 0.9 < m["zncc"] <= 1.0
    # The seed is the point's projection into image 2.
    d = recon_dict()
    want = camera().ray_to_pixel(list(d["positions_xyzw"][1, :3] + d["translations_xyz"][2]))
    np.testing.assert_allclose(m["pixel"], want, atol=1e-6)
    assert found.observation_count == 3 and found.observation(2)["image"] == 2
    assert track.observation_count == 2


def test_geometry_search_report_and_keywords():
    edited, track = track_stage()
    images = textured(1)
    found, report = bn.search_geometry(track, 0, edited, images)
    assert list(report) == GEOMETRY_KEYS
    assert (report["observation"], report["observation_count"]) == (0, track.observation_count)
    assert report["image"] == track.observation(0)["image"]
    assert isinstance(report["self_agreement"], float) and isinstance(report["sentence"], str)
    assert report["added"] == sum(m["found"] == "added" for m in report["matches"])
    assert report["already_in_track"] == sum(m["found"] == "already_in_track" for m in report["matches"])
    assert found.observation_count == track.observation_count + report["added"]
    for m in report["matches"]:
        assert list(m) == ["image", "zncc", "pixel", "found", "observation"]
    # None is the selector's own value; the same search with the values spelt out answers the same.
    spelt = bn.search_geometry(track, 0, edited, images, resolution=24, min_valid_fraction=0.6, min_track_views=2,
                               robust_iters=3, min_self_agreement=0.3)[1]
    nones = bn.search_geometry(track, 0, edited, images, resolution=None, min_valid_fraction=None,
                               min_track_views=None, robust_iters=None, min_self_agreement=None)[1]
    for other in (spelt, nones):
        assert other["matches"] == report["matches"] and other["reference_views"] == report["reference_views"]
        assert (math.isnan(other["self_agreement"]) and math.isnan(report["self_agreement"])) or (
            other["self_agreement"] == report["self_agreement"])
    pyramids = pt.ImagePyramidSet(pt.CameraViews([camera()] * 3, np.tile([1.0, 0, 0, 0], (3, 1)), np.zeros((3, 3))),
                                  images)
    assert bn.search_geometry(track, 0, edited, pyramids)[1]["matches"] == report["matches"]


def test_geometry_search_refusals():
    edited, track = track_stage()
    images = textured(2)
    _, cluster_track = cluster()
    with pytest.raises(ValueError) as info:
        bn.search_geometry(cluster_track, 0, edited, images)
    assert str(info.value) == "geometry search needs the track stage, and this track is a cluster"
    n = track.observation_count
    with pytest.raises(ValueError) as info:
        bn.search_geometry(track, n, edited, images)
    assert str(info.value) == f"observation {n} is past the {n} observations of this track"
    with pytest.raises(ValueError) as info:
        bn.search_geometry(track, 0, edited, images[:2])
    assert str(info.value) == "images must be parallel to the scene's 3 views, got 2"
    two = pt.ImagePyramidSet(pt.CameraViews([camera()] * 2, np.tile([1.0, 0, 0, 0], (2, 1)), np.zeros((2, 3))),
                             images[:2])
    with pytest.raises(ValueError) as info:
        bn.search_geometry(track, 0, edited, two)
    assert str(info.value) == ("ImagePyramidSet holds 2 images but the scene has 3; build the set from this "
                               "scene's image list")
    for kw, exc in [(dict(resolution=-1), OverflowError), (dict(resolution=2**32), OverflowError),
                    (dict(resolution=24.0), TypeError), (dict(min_valid_fraction="0.6"), TypeError),
                    (dict(robust_iters=1.5), TypeError)]:
        with pytest.raises(exc):
            bn.search_geometry(track, 0, edited, images, **kw)
    with naming("edited"):
        bn.search_geometry(track, 0, object(), images)
    with naming("track"):
        bn.search_geometry(edited, 0, edited, images)
    with pytest.raises(TypeError):
        bn.search_geometry(track, 0, edited)


def test_geometry_search_lets_other_threads_run():
    edited, track = track_stage()
    images = pt.ImagePyramidSet(pt.CameraViews([camera()] * 3, np.tile([1.0, 0, 0, 0], (3, 1)), np.zeros((3, 3))),
                                textured(3))
    assert any(releases_the_lock(lambda: bn.search_geometry(track, 0, edited, images, resolution=256))
               for _ in range(5))
