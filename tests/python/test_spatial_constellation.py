"""orvane.spatial constellation queries: ranking against known affine copies, NumPy refit oracles, the
in-memory and file-backed forests agreeing, queries at a pixel of a .sift file, and the refusals in order."""

import math
import os

import numpy as np
import pytest

import orvane.io
import orvane.spatial as sp
from lock_probe import releases_the_lock
from argument_notes import noted

DIM = 128
ROWS = 20
CENTRE = (300.0, 250.0)


def similarity(scale, degrees, tx, ty):
    a = math.radians(degrees)
    return np.array([[scale * math.cos(a), -scale * math.sin(a), tx], [scale * math.sin(a), scale * math.cos(a), ty]])


# Image 0 holds 20 features near CENTRE (its .sift has two more rows the index skipped); images 1..5
# hold copies: rotated at scale 1.5 with half-pixel noise, mirrored, at scale 4.1, the first 12 at scale
# 3.9, and at random places.
MAPS = {1: similarity(1.5, 30.0, 50.0, -20.0), 2: np.array([[-1.0, 0, 700], [0, 1.0, 10]]),
        3: similarity(4.1, 0.0, -900.0, -700.0), 4: similarity(3.9, -20.0, -800.0, -600.0)}


def apply(m, p):
    return (p.astype(np.float64) @ m[:, :2].T + m[:, 2]).astype(np.float32)


class Scene:
    def __init__(self):
        rng = np.random.default_rng(7)
        self.desc = rng.integers(0, 256, (ROWS, DIM), dtype=np.uint8)
        angle = rng.uniform(0, 2 * np.pi, ROWS)
        dist = 5 + 35 * rng.random(ROWS)
        self.positions = (np.array(CENTRE) + dist[:, None] * np.c_[np.cos(angle), np.sin(angle)]).astype(np.float32)
        self.sift_positions = np.vstack([self.positions, [[CENTRE[0] + 3, CENTRE[1]], [0, 0]]]).astype(np.float32)
        self.sift_desc = np.vstack([self.desc, rng.integers(0, 256, (2, DIM), dtype=np.uint8)])
        corpus, images, rows, pos = [], [], [], []
        self.base = []
        for image in range(6):
            self.base.append(len(images))
            count = 12 if image == 4 else ROWS
            p = self.positions[:count]
            if image in MAPS:
                p = apply(MAPS[image], p)
            if image == 1:
                p = p + rng.uniform(-0.5, 0.5, p.shape).astype(np.float32)
            if image == 5:
                p = rng.uniform(0, 400, p.shape).astype(np.float32)
            corpus.append(self.desc[:count])
            images += [image] * count
            rows += list(range(count))
            pos.append(p)
        self.corpus = np.vstack(corpus)
        self.sources = {
            "image_indexes": images,
            "image_feature_indexes": rows,
            "positions": np.vstack(pos).astype(np.float32),
            "affine_shapes": np.tile(np.array([[2, 0], [0, 2]], np.float32), (len(images), 1, 1)),
        }
        self.forest = sp.KdForest(self.corpus, preset="accurate", seed=3)


@pytest.fixture(scope="module")
def scene():
    return Scene()


def assert_same_matches(got, want):
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert list(a) == list(b)
        assert (a["image_index"], a["inliers"], a["correspondences"]) == (
            b["image_index"], b["inliers"], b["correspondences"])
        np.testing.assert_array_equal(a["affine"], b["affine"])
        for key in a["inlier_correspondences"]:
            np.testing.assert_array_equal(a["inlier_correspondences"][key], b["inlier_correspondences"][key])


def test_ranks_the_affine_copies_and_refuses_mirrors_and_wide_scales(scene):
    matches = scene.forest.constellation_query(scene.positions, scene.sources, descriptors=scene.desc,
                                               image_index=0, center=CENTRE)
    assert [m["image_index"] for m in matches] == [1, 4]
    assert [(m["inliers"], m["correspondences"]) for m in matches] == [(20, 20), (12, 20)]
    for m in matches:
        assert list(m) == ["image_index", "affine", "inliers", "correspondences", "inlier_correspondences"]
        assert type(m["image_index"]) is int and type(m["inliers"]) is int
        assert m["affine"].dtype == np.float64 and m["affine"].shape == (2, 3)
        cols = m["inlier_correspondences"]
        assert list(cols) == ["query_index", "feature_id", "position", "affine_shape"]
        n = m["inliers"]
        assert cols["query_index"].dtype == cols["feature_id"].dtype == np.uint32
        assert cols["position"].shape == (n, 2) and cols["affine_shape"].shape == (n, 2, 2)
        assert cols["position"].dtype == cols["affine_shape"].dtype == np.float32
        # Each hit is the copy of its own constellation row in the matched image.
        np.testing.assert_array_equal(cols["feature_id"], scene.base[m["image_index"]] + cols["query_index"])
        np.testing.assert_array_equal(cols["position"], scene.sources["positions"][cols["feature_id"]])
        np.testing.assert_array_equal(cols["affine_shape"], scene.sources["affine_shapes"][cols["feature_id"]])
    # The noisy copy is mapped to within its noise, the exact one exactly.
    assert np.abs(apply(matches[0]["affine"], scene.positions) - apply(MAPS[1], scene.positions)).max() < 0.5
    np.testing.assert_allclose(matches[1]["affine"], MAPS[4], atol=1e-3)
    # The scale bound is the only thing keeping image 3 out; the mirror stays out whatever the bound.
    wider = scene.forest.constellation_query(scene.positions, scene.sources, descriptors=scene.desc,
                                             image_index=0, center=CENTRE, max_scale=4.5)
    assert [m["image_index"] for m in wider] == [1, 3, 4]
    # Without the query image's index its own copy ranks first, ties going to the lower image.
    own = scene.forest.constellation_query(scene.positions, scene.sources, descriptors=scene.desc)
    assert [m["image_index"] for m in own] == [0, 1, 4]
    np.testing.assert_allclose(own[0]["affine"], [[1, 0, 0], [0, 1, 0]], atol=1e-6)


def lstsq_affine(q, t, w=None):
    a = np.c_[q.astype(np.float64), np.ones(len(q))]
    b = t.astype(np.float64)
    if w is not None:
        a, b = a * np.sqrt(w)[:, None], b * np.sqrt(w)[:, None]
    return np.linalg.lstsq(a, b, rcond=None)[0].T


def test_refits_agree_with_numpy(scene):
    common = dict(descriptors=scene.desc, image_index=0, center=CENTRE)
    q = scene.positions
    t = scene.sources["positions"][scene.base[1]:scene.base[1] + ROWS]
    ls = scene.forest.constellation_query(q, scene.sources, refit="least_squares", refit_sigma=-1.0, **common)[0]
    np.testing.assert_allclose(ls["affine"], lstsq_affine(q, t), rtol=1e-9, atol=1e-9)
    cw = scene.forest.constellation_query(q, scene.sources, refit_sigma=0.4, **common)[0]
    r = np.hypot(q[:, 0].astype(np.float64) - CENTRE[0], q[:, 1].astype(np.float64) - CENTRE[1])
    w = np.exp(-0.5 * (r / (r.max() * 0.4)) ** 2)
    np.testing.assert_allclose(cw["affine"], lstsq_affine(q, t, w), rtol=1e-9, atol=1e-9)
    # The drawn three-point model differs from both fits.
    raw = scene.forest.constellation_query(q, scene.sources, refit="none", refit_sigma=float("nan"), **common)[0]
    assert not np.allclose(raw["affine"], ls["affine"]) and not np.allclose(raw["affine"], cw["affine"])
    # Without a centre the centre-weighted refit fits as least squares.
    no_centre = scene.forest.constellation_query(q, scene.sources, descriptors=scene.desc, image_index=0)[0]
    np.testing.assert_allclose(no_centre["affine"], ls["affine"], rtol=1e-9, atol=1e-9)


def test_feature_ids_huge_k_and_empty_answers(scene):
    by_desc = scene.forest.constellation_query(scene.positions, scene.sources, descriptors=scene.desc,
                                               image_index=0, center=CENTRE)
    by_ids = scene.forest.constellation_query(scene.positions, scene.sources, feature_ids=list(range(ROWS)),
                                              image_index=0, center=CENTRE)
    assert_same_matches(by_ids, by_desc)
    # A k beyond the corpus asks for nothing more than the whole corpus.
    everything = scene.forest.constellation_query(scene.positions, scene.sources, descriptors=scene.desc,
                                                  image_index=0, center=CENTRE, k=2**64 - 1)
    assert_same_matches(everything, scene.forest.constellation_query(
        scene.positions, scene.sources, descriptors=scene.desc, image_index=0, center=CENTRE, k=len(scene.corpus)))
    assert scene.forest.constellation_query(scene.positions, scene.sources, descriptors=scene.desc,
                                            min_inliers=21) == []
    assert scene.forest.constellation_query(np.zeros((0, 2), np.float32), scene.sources,
                                            descriptors=np.zeros((0, DIM), np.uint8)) == []
    assert scene.forest.constellation_query(scene.positions, scene.sources, descriptors=scene.desc, k=0) == []
    # Any memory layout of the arrays gives the same answer.
    strided = scene.forest.constellation_query(np.asfortranarray(scene.positions), scene.sources,
                                               descriptors=np.repeat(scene.desc, 2, axis=0)[::2],
                                               image_index=0, center=CENTRE)
    assert_same_matches(strided, by_desc)


def sift_dict(positions, descriptors):
    n = len(positions)
    return {
        "feature_tool_metadata": {"feature_tool": "orvane-sift", "feature_type": "sift", "feature_options": {}},
        "metadata": {"version": 1, "image_name": "img_0.jpg", "image_file_xxh128": "0" * 32,
                     "image_file_size": 1, "image_width": 640, "image_height": 480, "feature_count": n},
        "positions_xy": positions,
        "affine_shapes": np.tile(np.array([[2, 0], [0, 2]], np.float32), (n, 1, 1)),
        "descriptors": descriptors,
        "thumbnail_y_x_rgb": np.zeros((128, 128, 3), np.uint8),
    }


@pytest.fixture(scope="module")
def sift_file(scene, tmp_path_factory):
    path = tmp_path_factory.mktemp("sift") / "img_0.sift"
    orvane.io.write_sift(str(path), sift_dict(scene.sift_positions, scene.sift_desc))
    return path


def test_at_pixel_of_an_indexed_and_an_unindexed_image(scene, sift_file):
    got = scene.forest.constellation_at_pixel(sift_file, CENTRE, 45.0, scene.sources, image_index=0)
    assert list(got) == ["feature_rows", "feature_ids", "matches"]
    assert got["feature_rows"].dtype == got["feature_ids"].dtype == np.uint32
    # Row 20 lies inside the radius but the index never took it in.
    assert list(got["feature_rows"]) == list(range(ROWS)) and list(got["feature_ids"]) == list(range(ROWS))
    assert_same_matches(got["matches"], scene.forest.constellation_query(
        scene.positions, scene.sources, feature_ids=list(range(ROWS)), image_index=0, center=CENTRE))
    # Unindexed: the .sift descriptors of every row within the radius, and the image's own copy matches.
    got = scene.forest.constellation_at_pixel(str(sift_file), CENTRE, 45.0, scene.sources)
    rows = list(range(ROWS + 1))
    assert list(got["feature_rows"]) == rows and got["feature_ids"].shape == (0,)
    assert_same_matches(got["matches"], scene.forest.constellation_query(
        scene.sift_positions[rows], scene.sources, descriptors=scene.sift_desc[rows], center=CENTRE))
    assert [m["image_index"] for m in got["matches"]] == [0, 1, 4]
    small = scene.forest.constellation_at_pixel(sift_file, (0.0, 0.0), 1.0, scene.sources)
    assert list(small["feature_rows"]) == [ROWS + 1] and small["matches"] == []


def kdf_sources(scene):
    return dict(scene.sources, **{
        "workspace": {"absolute_path": "/data/ws", "relative_path": "ws",
                      "contents": {"feature_tool": "sift", "feature_type": "sift", "feature_prefix_dir": "features",
                                   "feature_options": "{}"}},
        "image_names": [f"img_{i}.jpg" for i in range(6)],
        "feature_tool_hashes": [bytes([i]) * 16 for i in range(6)],
        "sift_content_hashes": [bytes([50 + i]) * 16 for i in range(6)],
    })


@pytest.fixture(scope="module")
def files(scene, tmp_path_factory):
    out = tmp_path_factory.mktemp("kdf")
    with_sources, plain = out / "sources.kdf", out / "plain.kdf"
    sp.write_kdf(scene.forest, with_sources, sources=kdf_sources(scene))
    sp.write_kdf(scene.forest, plain)
    return with_sources, plain


def test_the_file_answers_as_the_resident_sources(scene, sift_file, files):
    lazy = sp.LazyKdForest(files[0])
    loaded = sp.read_kdf(files[0])
    for kwargs in [dict(descriptors=scene.desc, image_index=0, center=CENTRE),
                   dict(feature_ids=list(range(ROWS)), image_index=0, refit="least_squares"),
                   dict(descriptors=scene.desc, one_hit_per_image=False, same_image_ratio=0.8, seed=5)]:
        want = scene.forest.constellation_query(scene.positions, scene.sources, **kwargs)
        assert want
        assert_same_matches(lazy.constellation_query(scene.positions, **kwargs), want)
        assert_same_matches(loaded.constellation_query(scene.positions, scene.sources, **kwargs), want)
    for image_index in (0, None):
        want = scene.forest.constellation_at_pixel(sift_file, CENTRE, 45.0, scene.sources, image_index=image_index)
        got = lazy.constellation_at_pixel(sift_file, CENTRE, 45.0, image_index=image_index)
        np.testing.assert_array_equal(got["feature_rows"], want["feature_rows"])
        np.testing.assert_array_equal(got["feature_ids"], want["feature_ids"])
        assert_same_matches(got["matches"], want["matches"])
    bare = sp.LazyKdForest(files[1])
    with pytest.raises(ValueError, match="^invalid query: the corpus carries no SIFT sources"):
        bare.constellation_query(scene.positions, descriptors=scene.desc)


def test_method_signatures():
    for cls in (sp.KdForest, sp.LazyKdForest):
        text = cls.constellation_query.__text_signature__
        assert text.startswith("($self, positions, ")
        assert text.endswith("refit_sigma=" + ("..." if cls is sp.KdForest else "0.5") + ", seed="
                             + ("..." if cls is sp.KdForest else "0") + ")")
    assert sp.KdForest.constellation_at_pixel.__text_signature__.startswith(
        "($self, sift_path, center, radius, sources, *, image_index=None, k=..., ")
    assert sp.LazyKdForest.constellation_at_pixel.__text_signature__.startswith(
        "($self, sift_path, center, radius, *, image_index=None, k=32, max_leaf_checks=512, ")


BAD_SOURCES = object()


def refusals(scene):
    """(positional arguments after `sources`, sources or None for the scene's, keywords, exception, text),
    each case holding several faults so that only the first check in order may speak."""
    s = scene.sources
    p = scene.positions
    desc = scene.desc
    no_shapes = {k: v for k, v in s.items() if k != "affine_shapes"}
    return [
        # Argument conversions come before the sources are read.
        (p, {}, dict(k=None), TypeError, None),
        # The sources, key by key, before anything of the query.
        (np.zeros((3, 3)), no_shapes, {}, KeyError, 'sources is missing "affine_shapes"'),
        (np.zeros((3, 3)), {}, {}, KeyError, 'sources is missing "image_indexes"'),
        (np.zeros((3, 3)), dict(s, image_indexes="abc"), {}, TypeError, "Can't extract `str` to `Vec`"),
        (np.zeros((3, 3)), dict(s, image_feature_indexes=[0]), {}, ValueError,
         f"image_indexes has {len(scene.corpus)} entries but image_feature_indexes has 1"),
        (np.zeros((3, 3)), dict(s, positions=s["positions"][:, :1]), {}, ValueError,
         f"positions must be (N, 2) and affine_shapes (N, 2, 2) for N={len(scene.corpus)}"),
        (np.zeros((3, 3)), dict(s, positions=s["positions"].astype(np.float64)), {}, TypeError, None),
        # Then the query: positions, refit, the descriptor choice, the descriptors.
        (p.astype(np.float64), None, dict(refit="x"), TypeError, "positions must be an (N, 2) float32 array"),
        (list(p), None, dict(refit="x"), TypeError, "positions must be an (N, 2) float32 array"),
        (np.zeros((5, 3), np.float32), None, dict(refit="x"), ValueError, "positions must be (N, 2), got width 3"),
        (p, None, dict(refit="Center_Weighted"), ValueError,
         'refit must be "center_weighted", "least_squares" or "none", got "Center_Weighted"'),
        (p, None, dict(refit='a"b\\', descriptors=desc), ValueError,
         'refit must be "center_weighted", "least_squares" or "none", got "a\\"b\\\\"'),
        (p, None, dict(refit_sigma=0.0), ValueError,
         "refit_sigma must be a finite positive fraction of the constellation radius, got 0"),
        (p, None, dict(refit_sigma=float("nan")), ValueError,
         "refit_sigma must be a finite positive fraction of the constellation radius, got NaN"),
        (p, None, dict(refit_sigma=-1.5, descriptors=desc), ValueError,
         "refit_sigma must be a finite positive fraction of the constellation radius, got -1.5"),
        (p, None, dict(refit_sigma=float("inf")), ValueError,
         "refit_sigma must be a finite positive fraction of the constellation radius, got inf"),
        (p, None, {}, ValueError, "pass exactly one of descriptors or feature_ids"),
        (p, None, dict(descriptors=desc[0], feature_ids=[1]), ValueError,
         "pass exactly one of descriptors or feature_ids"),
        (p, None, dict(descriptors=desc[0]), TypeError, "constellation descriptors must be a uint8 array, got uint8"),
        (p, None, dict(descriptors=desc.tolist()), TypeError, "constellation descriptors must be a uint8 array, got ?"),
        (p, None, dict(descriptors=desc[:, :64]), ValueError, "descriptor width 64 does not match the index dim 128"),
        # The core's own refusals.
        (p, None, dict(feature_ids=[0, 1, 2]), ValueError, "invalid query: 3 feature IDs for 20 positions"),
        (p, None, dict(feature_ids=[999] * 20), ValueError, "invalid query: feature ID*"),
    ]


@pytest.mark.parametrize("case", range(23))
def test_query_refusals_in_check_order(scene, files, case):
    positions, sources, kwargs, exc, message = refusals(scene)[case]
    calls = [lambda: scene.forest.constellation_query(positions, scene.sources if sources is None else sources,
                                                      **kwargs)]
    if sources is None or case == 0:
        lazy = sp.LazyKdForest(files[0])
        calls.append(lambda: lazy.constellation_query(positions, **kwargs))
    for call in calls:
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            text = info.value.args[0] if exc is KeyError else str(info.value)
            assert text.startswith(message[:-1]) if message.endswith("*") else text == message


def test_conversions_name_their_argument(scene, files):
    lazy = sp.LazyKdForest(files[0])
    cases = [("one_hit_per_image", None), ("feature_ids", "abc"), ("seed", -1), ("center", (1.0,)),
             ("same_image_ratio", "x"), ("image_index", 2**32)]
    for name, value in cases:
        for call in (lambda **kw: scene.forest.constellation_query(scene.positions, scene.sources, **kw),
                     lambda **kw: lazy.constellation_query(scene.positions, **kw)):
            with pytest.raises((TypeError, ValueError, OverflowError)) as info:
                call(descriptors=scene.desc, **{name: value})
            assert info.value.__notes__ == [noted(name)]
    with pytest.raises(TypeError, match="unexpected keyword argument 'sources'"):
        lazy.constellation_query(scene.positions, sources=scene.sources, descriptors=scene.desc)
    with pytest.raises(TypeError):
        scene.forest.constellation_query(scene.positions, scene.sources, scene.desc)


def test_at_pixel_refusals(scene, sift_file, tmp_path):
    forest = scene.forest
    lazy_path = tmp_path / "x.kdf"
    sp.write_kdf(forest, lazy_path, sources=kdf_sources(scene))
    lazy = sp.LazyKdForest(lazy_path)
    missing = tmp_path / "missing.sift"
    for call in (lambda *a, **kw: forest.constellation_at_pixel(*a, scene.sources, **kw),
                 lambda *a, **kw: lazy.constellation_at_pixel(*a, **kw)):
        with pytest.raises(FileNotFoundError) as info:
            call(missing, CENTRE, 45.0)
        assert str(info.value) == os.strerror(2)
        with pytest.raises(ValueError, match="^refit must be"):
            call(missing, CENTRE, 45.0, refit="")
        with pytest.raises(TypeError) as info:
            call(missing, CENTRE, "far", refit="")
        assert info.value.__notes__ == ["while processing 'radius'"]
    with pytest.raises(KeyError):
        forest.constellation_at_pixel(missing, CENTRE, 45.0, {}, refit="")
    with pytest.raises(TypeError) as info:
        forest.constellation_at_pixel(missing, CENTRE, 45.0, {}, k=None)
    assert info.value.__notes__ == ["while processing 'k'"]


def seen_releasing(call, tries=5):
    return any(releases_the_lock(call) for _ in range(tries))


def test_constellation_searches_release_the_lock(tmp_path):
    rng = np.random.default_rng(11)
    n = 5000
    corpus = rng.integers(0, 256, (n, 128), dtype=np.uint8)
    sources = {"image_indexes": list(rng.integers(0, 50, n)), "image_feature_indexes": list(range(n)),
               "positions": rng.uniform(0, 500, (n, 2)).astype(np.float32),
               "affine_shapes": np.ones((n, 2, 2), np.float32)}
    forest = sp.KdForest(corpus, preset="fast")
    queries = rng.integers(0, 256, (10000, 128), dtype=np.uint8)
    positions = rng.uniform(0, 500, (10000, 2)).astype(np.float32)
    args = dict(descriptors=queries, k=4, max_leaf_checks=128, iterations=1)
    assert seen_releasing(lambda: forest.constellation_query(positions, sources, **args))
    path = tmp_path / "lock.kdf"
    full = dict(sources, workspace={"absolute_path": "/w", "relative_path": "w",
                                    "contents": {"feature_tool": "sift", "feature_type": "sift",
                                                 "feature_prefix_dir": "f", "feature_options": "{}"}},
                image_names=[f"{i}.jpg" for i in range(50)], feature_tool_hashes=[bytes(16)] * 50,
                sift_content_hashes=[bytes(16)] * 50)
    sp.write_kdf(forest, path, sources=full)
    lazy = sp.LazyKdForest(path)
    assert seen_releasing(lambda: lazy.constellation_query(positions, **args))
