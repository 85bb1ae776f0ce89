"""orvane.patches kernels on a textured plane: PatchCloud.select_views, validate_member_coherence and
refine_normals, and the self-similarity functions."""

import threading

import numpy as np
import pytest

from orvane import _orvane

pt = _orvane.patches
geo = _orvane.geometry
PC = pt.PatchCloud

W, H, F = 96, 72, 90.0
N_VIEWS = 5
PLANE_Z = -5.0


def message_of(info):
    return str(info.value)


def plane_texture(x, y):
    """Three channels of smooth, non-periodic texture in world units."""
    out = []
    for c in range(3):
        v = (128 + 40 * np.sin(3.1 * x + 1.7 * y + c) + 30 * np.cos(2.3 * x - 4.1 * y + 0.5 * c)
             + 20 * np.sin(7.3 * x + 5.9 * y + 2 * c))
        out.append(np.clip(v, 0, 255))
    return np.stack(out, axis=-1)


def centres():
    return np.array([[-0.8 + 0.4 * i, 0.1 * (i % 2), 0.0] for i in range(N_VIEWS)])


def render(centre):
    xs, ys = np.meshgrid(np.arange(W) + 0.5, np.arange(H) + 0.5)
    # Canonical camera: X right, Y up, looking along -Z; the identity rotation.
    rx, ry = (xs - W / 2) / F, -(ys - H / 2) / F
    lam = centre[2] - PLANE_Z
    wx, wy = centre[0] + lam * rx, centre[1] + lam * ry
    return plane_texture(wx, wy).round().astype(np.uint8)


def scene():
    cam = geo.CameraIntrinsics("PINHOLE", W, H, {"focal_length_x": F, "focal_length_y": F,
                                                 "principal_point_x": W / 2, "principal_point_y": H / 2})
    q = np.tile([1.0, 0.0, 0.0, 0.0], (N_VIEWS, 1))
    t = -centres()
    views = pt.CameraViews([cam], q, t, None)
    images = [render(c) for c in centres()]
    return views, images


SCENE = scene()


def cloud(points=(0, 1, 2), tilt=0.0):
    """Patches on the plane facing the cameras, with the given point indexes."""
    n = len(points)
    u = np.tile([0.15, 0.0, 0.0], (n, 1)).astype(np.float32)
    v = np.tile([0.0, 0.15 * np.cos(tilt), 0.15 * np.sin(tilt)], (n, 1)).astype(np.float32)
    centers = np.array([[-0.3 + 0.3 * i, 0.05 * i, PLANE_Z] for i in range(n)])
    rows = max(points) + 1
    uu = np.zeros((rows, 3), np.float32)
    vv = np.zeros((rows, 3), np.float32)
    cc = np.zeros((rows, 3))
    for k, p in enumerate(points):
        uu[p], vv[p], cc[p] = u[k], v[k], centers[k]
    return PC.from_halfvec_arrays(uu, vv, cc)


ALL = list(range(N_VIEWS))


# ---- select_views ----

def test_select_views_dictionaries_in_cloud_order():
    views, images = SCENE
    c = cloud((0, 1, 2))
    counter = _orvane.ProgressCounter() if hasattr(_orvane, "ProgressCounter") else None
    out = c.select_views(views, images, candidate_views={0: [0, 1], 1: [2, 3], 2: [0, 4], 99: [1]},
                         point_indexes=[2, 0], progress=counter)
    assert [d["point_index"] for d in out] == [0, 2]
    for d in out:
        assert list(d) == ["point_index", "admitted", "scores", "self_agreement", "track_view_count"]
        assert d["admitted"].dtype == np.uint32 and d["scores"].dtype == np.float64
        assert d["scores"].shape == d["admitted"].shape
        assert d["track_view_count"] == 2
        assert isinstance(d["self_agreement"], float)
    assert list(out[0]["admitted"][:2]) == [0, 1]
    if counter is not None:
        assert counter.value == 3
    assert c.select_views(views, images, candidate_views={}, point_indexes=[]) == []


def test_select_views_refusals():
    views, images = SCENE
    c = cloud()
    with pytest.raises(ValueError) as info:
        c.select_views(views, images)
    assert message_of(info) == ("candidate_views is required when the first argument is a CameraViews (there are no "
                                "tracks to derive per-patch candidate views from)")
    with pytest.raises(ValueError) as info:
        c.select_views(views, images, candidate_views={5: [0, 5]})
    assert message_of(info) == "candidate_views contains image index 5 out of range for this scene's 5 views"
    with pytest.raises(TypeError) as info:
        c.select_views(views, images, candidate_views={}, point_indexes="012")
    assert message_of(info) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError):
        c.select_views(views, images, {})


# ---- validate_member_coherence ----

COHERENCE_KEYS = ["point_index", "members", "verdict", "kept", "block", "scored", "support", "n_support", "margin",
                  "min_intra", "max_cross", "effective_bar", "effective_margin_gate", "core_center", "core_scatter",
                  "relative_flagged", "exonerated", "retained_deficit", "sharpness_deficit"]


def test_member_coherence_keys_and_matrices():
    views, images = SCENE
    c = cloud((0, 3))
    out = c.validate_member_coherence(views, images, member_views={0: ALL, 3: [1, 1, 2]})
    assert [d["point_index"] for d in out] == [0, 3]
    assert list(out[0]) == COHERENCE_KEYS
    assert out[0]["verdict"] == "keep_all"
    assert out[0]["kept"].all() and out[0]["members"].dtype == np.uint32
    assert list(out[1]["members"]) == [1, 2]  # repeats dropped, first seen wins
    full = c.validate_member_coherence(views, images, member_views={0: ALL}, return_matrix=True)
    assert list(full[0]) == COHERENCE_KEYS + ["zncc", "zncc_coarse", "coarse_factors"]
    z = full[0]["zncc"]
    assert z.shape == (5, 5) and np.all(np.diag(z) == 1.0)
    assert np.nanmin(z) > 0.8
    assert all(m.shape == (5, 5) for m in full[0]["zncc_coarse"])
    assert all(isinstance(f, int) for f in full[0]["coarse_factors"])
    # A point without members still gets its dictionary.
    assert full[1]["members"].shape == (0,) and full[1]["support"] == 0
    with pytest.raises(ValueError) as info:
        c.validate_member_coherence(views, images, member_views={0: [9]})
    assert message_of(info) == "member_views contains image index 9 out of range for this scene's 5 views"
    with pytest.raises(ValueError) as info:
        c.validate_member_coherence(views, images)
    assert "member_views is required when the first argument is a CameraViews" in message_of(info)


# ---- refine_normals ----

def test_refine_normals_writes_the_refined_normals_back():
    views, images = SCENE
    c = cloud((0, 5), tilt=0.25)
    before = [c[i].normal for i in range(len(c))]
    out = c.refine_normals(views, images, view_indices=[ALL, ALL + [0, 2]], render_bitmaps=True, min_views=2,
                           angular_range_deg=30.0)
    assert list(out) == ["normal", "photoconsistency", "init_photoconsistency", "confidence", "valid_view_count",
                         "bitmaps"]
    assert out["normal"].shape == (2, 3) and out["valid_view_count"].dtype == np.uint32
    for i in range(2):
        np.testing.assert_allclose(c[i].normal, out["normal"][i], atol=1e-12)
        assert out["normal"][i][2] > np.cos(0.2)  # closer to the true normal (0, 0, 1) than the 0.25 rad seed
        assert not np.allclose(c[i].normal, before[i])
    assert out["valid_view_count"].tolist() == [5, 5]
    assert out["bitmaps"].shape == (6, 24, 24, 4) and out["bitmaps"].dtype == np.uint8
    assert not out["bitmaps"][1:5].any() and out["bitmaps"][0].any() and out["bitmaps"][5].any()
    assert np.isnan(out["confidence"]).all()


def test_refine_normals_point_filter_and_words():
    views, images = SCENE
    c = cloud((0, 1))
    out = c.refine_normals(views, images, view_indices=[ALL, ALL], point_indexes=[], objective="mean_pairwise",
                           cache="off", cache_supersample=1.0)
    assert np.isnan(out["photoconsistency"]).all() and out["valid_view_count"].tolist() == [0, 0]
    assert out["confidence"].tolist() == [0.0, 0.0]
    out = c.refine_normals(views, images, view_indices=[ALL, ALL], resolution=1, render_bitmaps=True, min_views=2,
                           objective="robust_weighted")
    assert out["bitmaps"].shape == (2, 2, 2, 4)


@pytest.mark.parametrize("kwargs, message", [
    (dict(cache_supersample=0.999), "cache_supersample must be >= 1.0, got 0.999"),
    (dict(cache_supersample=0.5), "cache_supersample must be >= 1.0, got 0.5"),
    (dict(cache_supersample=0.0), "cache_supersample must be >= 1.0, got 0"),
    (dict(objective="median"), 'unknown objective: "median" (expected mean|robust)'),
    (dict(cache="on"), 'unknown cache: "on" (expected off|fronto)'),
])
def test_refine_normals_word_refusals(kwargs, message):
    views, images = SCENE
    c = cloud((0, 1))
    with pytest.raises(ValueError) as info:
        c.refine_normals(views, images, view_indices=[ALL, ALL], **kwargs)
    assert message_of(info) == message


def test_refine_normals_view_indices_sentences():
    views, images = SCENE
    c = cloud((0, 1))
    with pytest.raises(ValueError) as info:
        c.refine_normals(views, images, view_indices=[ALL])
    assert message_of(info) == "view_indices must be parallel to the cloud's 2 patches, got 1"
    with pytest.raises(ValueError) as info:
        c.refine_normals(views, images, view_indices=[ALL, [0, 5]])
    assert message_of(info) == "view_indices contains an image index out of range for this scene"
    with pytest.raises(ValueError) as info:
        c.refine_normals(views, images)
    assert message_of(info) == ("view_indices is required when the first argument is a CameraViews (there are no "
                                "tracks to derive per-patch views from)")


def test_refine_normals_huge_resolution_fails_cleanly():
    views, images = SCENE
    c = cloud((0, 1))
    with pytest.raises((ValueError, MemoryError)):
        c.refine_normals(views, images, view_indices=[ALL, ALL], resolution=2**32 - 1)
    with pytest.raises(OverflowError):
        c.refine_normals(views, images, view_indices=[ALL, ALL], resolution=2**32)
    # The cloud is unchanged and usable afterwards.
    assert len(c) == 2 and c[0].normal == [0.0, 0.0, 1.0]


class ReentrantImages:
    """A sequence of photographs that runs `action` while the kernel reads it."""

    def __init__(self, images, action):
        self.images, self.action, self.seen = images, action, []

    def __len__(self):
        return len(self.images)

    def __getitem__(self, i):
        if i == 0:
            try:
                self.action()
                self.seen.append("no error")
            except RuntimeError as e:
                self.seen.append(str(e))
        return self.images[i]


def test_a_cloud_being_refined_is_refused_and_readers_exclude_the_writer():
    views, images = SCENE
    c = cloud((0, 1))
    reading = ReentrantImages(images, lambda: c.select_views(views, images, candidate_views={}))
    c.refine_normals(views, reading, view_indices=[ALL, ALL])
    assert reading.seen == ["Already mutably borrowed"]
    writing = ReentrantImages(images, lambda: c.refine_normals(views, images, view_indices=[ALL, ALL]))
    c.select_views(views, writing, candidate_views={})
    assert writing.seen == ["Already borrowed"]
    # Two readers at once are fine.
    both = ReentrantImages(images, lambda: c.validate_member_coherence(views, images, member_views={}))
    c.select_views(views, both, candidate_views={})
    assert both.seen == ["no error"]


def test_the_lock_is_released_around_the_core():
    views, images = SCENE
    c = cloud((0, 1, 2))
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.0005)

    t = threading.Thread(target=tick)
    t.start()
    try:
        for _ in range(3):
            c.refine_normals(views, images, view_indices=[ALL] * 3, cache_supersample=3.0)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 3


# ---- self-similarity ----

def textured(r=12, c=3, seed=1):
    rng = np.random.default_rng(seed)
    return (rng.uniform(0, 255, (r, r, c))).astype(np.uint8)


def test_parts_keys_and_shapes():
    out = pt.zncc_self_similarity_parts(textured(), max_radius=2)
    assert list(out) == ["radius", "radius_middle", "radius_grid", "radius_is_at_least", "ellipse_axes",
                         "ellipse_axes_is_at_least", "ellipse_major_angle", "ellipse_axes_middle",
                         "ellipse_axes_is_at_least_middle", "ellipse_major_angle_middle", "ellipse_matrix",
                         "ellipse_axes_grid", "ellipse_axes_is_at_least_grid", "ellipse_major_angle_grid",
                         "tolerance", "surface"]
    assert out["surface"].shape == (5, 5) and out["surface"][2, 2] == 1.0
    assert out["radius_grid"].shape == (3, 3) and out["ellipse_axes_grid"].shape == (3, 3, 2)
    assert out["ellipse_axes_is_at_least_grid"].dtype == np.bool_
    assert out["ellipse_matrix"].shape == (2, 2)
    assert 0.0 <= out["radius"] <= 2.0
    flat = pt.zncc_self_similarity_parts(np.full((8, 8), 100, np.uint8))
    assert flat["tolerance"] == float("inf")
    grey2 = pt.zncc_self_similarity_parts(textured(9, 2).astype(np.float32))
    assert np.isfinite(grey2["tolerance"])
    hidden = textured(9, 4)
    hidden[..., 3] = 0
    none = pt.zncc_self_similarity_parts(hidden)
    assert np.isnan(none["radius"]) and not none["radius_is_at_least"]


def test_stack_matches_the_single_readings():
    stack = np.stack([textured(10, 3, s) for s in range(4)])
    stack[3, ..., :] = 50
    out = pt.zncc_self_similarity_parts_stack(np.concatenate([stack, np.full((1, 10, 10, 3), 9, np.uint8)]))
    assert list(out) == ["radius", "radius_middle", "radius_grid", "radius_is_at_least", "ellipse_axes",
                         "ellipse_axes_is_at_least", "ellipse_major_angle", "tolerance", "covered"]
    for i in range(3):
        one = pt.zncc_self_similarity_parts(stack[i])
        assert out["radius"][i] == one["radius"]
        np.testing.assert_array_equal(out["radius_grid"][i], one["radius_grid"])
    assert out["covered"].tolist() == [True] * 5
    four = np.zeros((2, 6, 6, 4), np.uint8)
    four[0, ..., :3] = textured(6, 3)
    four[0, ..., 3] = 255
    assert pt.zncc_self_similarity_parts_stack(four)["covered"].tolist() == [True, False]
    empty = pt.zncc_self_similarity_parts_stack(np.zeros((0, 5, 5, 1), np.float32))
    assert empty["radius"].shape == (0,) and empty["radius_grid"].shape == (0, 3, 3)


@pytest.mark.parametrize("bitmap, message", [
    (np.zeros((5, 5), np.float64), "bitmap must be a uint8 or float32 numpy array"),
    ([[1, 2], [3, 4]], "bitmap must be a uint8 or float32 numpy array"),
    (np.zeros((5,), np.uint8), "bitmap must be (R, R) or (R, R, C), got shape [5]"),
    (np.zeros((5, 5, 5), np.uint8), "bitmap must have 1 to 4 channels, got 5"),
    (np.zeros((4, 5, 6), np.uint8), "bitmap must have 1 to 4 channels, got 6"),
    (np.zeros((5, 6), np.uint8), "bitmap must be square and at least 3 x 3, got 5 x 6"),
    (np.zeros((2, 2, 3), np.uint8), "bitmap must be square and at least 3 x 3, got 2 x 2"),
])
def test_parts_refusals(bitmap, message):
    with pytest.raises(ValueError) as info:
        pt.zncc_self_similarity_parts(bitmap)
    assert message_of(info) == message


@pytest.mark.parametrize("bitmaps, message", [
    (np.zeros((1, 5, 5, 1), np.int16), "bitmaps must be a uint8 or float32 numpy array"),
    (np.zeros((5, 5, 1), np.uint8), "bitmaps must be (N, R, R, C), got shape [5, 5, 1]"),
    (np.zeros((2, 5, 6, 7), np.uint8), "bitmaps must be square and at least 3 x 3, got 5 x 6"),
    (np.zeros((2, 5, 5, 7), np.uint8), "bitmaps must have 1 to 4 channels, got 7"),
    (np.zeros((2, 5, 5, 0), np.uint8), "bitmaps must have 1 to 4 channels, got 0"),
])
def test_stack_refusals(bitmaps, message):
    with pytest.raises(ValueError) as info:
        pt.zncc_self_similarity_parts_stack(bitmaps)
    assert message_of(info) == message


def test_option_conversions_name_their_argument():
    with pytest.raises(OverflowError):
        pt.zncc_self_similarity_parts(textured(), max_radius=-1)
    with pytest.raises(TypeError):
        pt.zncc_self_similarity_parts(textured(), 3)


@pytest.mark.parametrize("radius, error, message", [
    (2**32 - 1, ValueError, "max_radius = 4294967295 gives (2 r + 1)^2 shifts, more than a size can count"),
    (2**31, ValueError, "max_radius = 2147483648 gives (2 r + 1)^2 shifts, more than a size can count"),
    (10**6, MemoryError, "max_radius = 1000000 needs "),
])
@pytest.mark.parametrize("call", ["parts", "stack"])
def test_radius_too_large_for_a_size_or_memory(radius, error, message, call):
    bitmap = textured()
    with pytest.raises(error) as info:
        if call == "parts":
            pt.zncc_self_similarity_parts(bitmap, max_radius=radius)
        else:
            pt.zncc_self_similarity_parts_stack(bitmap[None], max_radius=radius)
    assert message_of(info).startswith(message)
    if error is MemoryError:
        assert message_of(info).endswith("bytes of self-similarity surfaces, more than this machine's memory holds")


FILTERED = ["select_views", "refine_normals", "validate_member_coherence", "localize_keypoints", "refine_keypoints"]


def reported(method, out):
    """The point indexes a kernel reported: refine_normals covers every patch and reports the refined ones."""
    if method == "refine_normals":
        return [p for p, n in zip(range(len(out["valid_view_count"])), out["valid_view_count"]) if n > 0]
    return [d["point_index"] for d in out]


@pytest.mark.parametrize("method", FILTERED)
@pytest.mark.parametrize("indexes, expected", [
    ([1, 99, 3], [1, 3]),
    ([5], []),
    ([7, 6], []),
    ([3, 1, 3, 99, 1], [1, 3]),
    ([4294967295, 0], [0]),
    (np.array([3, 70, 1], np.int64), [1, 3]),
    (np.array([2, 5], np.uint32), [2]),
])
def test_filter_indexes_that_name_no_patch_are_ignored(method, indexes, expected):
    from test_patches_render_bitmaps import photographs, scene
    r, cloud = scene()
    assert r.point_count == 5 and cloud.point_indexes == [0, 1, 2, 3, 4]
    counter = _orvane.ProgressCounter()
    out = getattr(cloud, method)(r, photographs(), point_indexes=indexes, progress=counter)
    # Every patch still passes through the kernel, so the counter counts the whole cloud.
    assert counter.value == len(cloud)
    if method == "refine_normals":
        # Of the named patches, those the scene lets the kernel refine at all.
        r0, cloud0 = scene()
        whole = reported(method, cloud0.refine_normals(r0, photographs()))
        assert whole
        expected = [p for p in expected if p in whole]
    assert reported(method, out) == expected
    # The unknown indexes change nothing: the same call with only the known ones gives the same result.
    r2, cloud2 = scene()
    same = getattr(cloud2, method)(r2, photographs(), point_indexes=expected)
    if method == "refine_normals":
        for key in out:
            np.testing.assert_array_equal(out[key], same[key])
    else:
        assert len(out) == len(same)
        for a, b in zip(out, same):
            assert list(a) == list(b)
            for key in a:
                np.testing.assert_array_equal(np.asarray(a[key]), np.asarray(b[key]))


@pytest.mark.parametrize("method, kwargs", [
    ("localize_keypoints", dict(view_sets={})),
    ("refine_keypoints", dict(view_sets={}, starting_keypoints={})),
    ("select_views", dict(candidate_views={})),
    ("validate_member_coherence", dict(member_views={})),
])
def test_with_camera_views_a_filter_index_past_the_cloud_is_ignored(method, kwargs):
    from test_patches_refine_keypoints import views3
    from test_patches_render_bitmaps import photographs, scene
    _, cloud = scene()
    counter = _orvane.ProgressCounter()
    out = getattr(cloud, method)(views3(), photographs(), point_indexes=[0, 5, 9], progress=counter, **kwargs)
    assert [d["point_index"] for d in out] == [0] and counter.value == len(cloud)


@pytest.mark.parametrize("method", FILTERED)
@pytest.mark.parametrize("indexes, kind", [([-1], OverflowError), ([0, -3], OverflowError),
                                           (np.array([0.0, 1.0]), TypeError), ("01", TypeError)])
def test_a_filter_index_that_is_no_unsigned_integer_is_still_refused(method, indexes, kind):
    from test_patches_render_bitmaps import photographs, scene
    r, cloud = scene()
    with pytest.raises(kind):
        getattr(cloud, method)(r, photographs(), point_indexes=indexes)
