"""EditedReconstruction.add_image_to_tracks: a textured plane seen by four cameras, image 0's observations
left out and added back; the option table, the argument order of refusals, the report's columns and the
receiver left as it was."""

import functools
import inspect
import math
import threading

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane

geo = _orvane.geometry
rec = _orvane.reconstruction
pt = _orvane.patches
ER = rec.EditedReconstruction

WIDTH, HEIGHT, FOCAL = 160, 120, 140.0
DEPTH = 5.0  # the plane z = -DEPTH, facing the cameras at z = 0
CENTRES = np.array([[-0.5, 0.0, 0.0], [0.5, 0.0, 0.0], [0.0, 0.4, 0.0], [0.0, -0.4, 0.0]])
HALF = 0.2

KEYS = ["image", "accepted", "observations_before", "observations_after", "pooled_bar", "position_bound_px",
        "refusal_counts", "candidates", "map"]
COLUMNS = ["point", "accepted", "refusal", "projection", "search_keypoint", "keypoint", "offset_px",
           "zncc_self_similarity_radius", "peak_zncc", "zncc", "judged", "bar", "references",
           "reference_loo_zncc", "reference_pair_zncc", "pair_zncc"]


def camera():
    return geo.CameraIntrinsics("PINHOLE", WIDTH, HEIGHT, {
        "focal_length_x": FOCAL, "focal_length_y": FOCAL, "principal_point_x": WIDTH / 2,
        "principal_point_y": HEIGHT / 2})


def texture(x, y):
    rng = np.random.default_rng(5)
    out = np.full(x.shape + (3,), 128.0)
    for c in range(3):
        for _ in range(6):
            angle, cycles, phase = rng.uniform(0, 2 * np.pi), rng.uniform(1.5, 4.0), rng.uniform(0, 2 * np.pi)
            k = 2 * np.pi * cycles
            out[..., c] += rng.uniform(10, 22) * np.sin(k * np.cos(angle) * x + k * np.sin(angle) * y + phase)
    return out


@functools.lru_cache(maxsize=None)
def photographs():
    """One photograph per camera, 2 x 2 rays per pixel (pixel (i, j) spans [i, i + 1) x [j, j + 1))."""
    out = []
    for c in CENTRES:
        acc = np.zeros((HEIGHT, WIDTH, 3))
        for sy in (0.25, 0.75):
            for sx in (0.25, 0.75):
                v, u = np.mgrid[0:HEIGHT, 0:WIDTH]
                x = c[0] + DEPTH * (u + sx - WIDTH / 2) / FOCAL
                y = c[1] - DEPTH * (v + sy - HEIGHT / 2) / FOCAL
                acc += texture(x, y)
        out.append(np.clip(np.rint(acc / 4), 0, 255).astype(np.uint8))
    return tuple(out)


def plane_points():
    xs, ys = np.meshgrid(np.linspace(-1.0, 1.0, 5), np.linspace(-0.8, 0.8, 4))
    return np.column_stack([xs.ravel(), ys.ravel(), np.full(xs.size, -DEPTH), np.ones(xs.size)])


def scene_dict(skip=None, observed_by=None):
    """Every camera observes every point at its exact projection, except the images in `skip`."""
    points = plane_points()
    n = len(points)
    cam = camera()
    point_idx, image_idx, keypoints = [], [], []
    for p in range(n):
        for i in range(len(CENTRES)):
            if skip is not None and i in skip and (observed_by is None or p not in observed_by):
                continue
            point_idx.append(p)
            image_idx.append(i)
            keypoints.append(cam.ray_to_pixel(list(points[p, :3] - CENTRES[i])))
    m = len(point_idx)
    q = np.tile([1.0, 0.0, 0.0, 0.0], (len(CENTRES), 1))
    return {
        "metadata": {
            "version": 11, "operation": "test", "tool": "pytest", "tool_version": "0.9", "tool_options": {},
            "workspace": {"absolute_path": "", "relative_path": "",
                          "contents": {"feature_tool": "t", "feature_type": "sift", "feature_options": {},
                                       "feature_prefix_dir": ""}},
            "image_count": len(CENTRES), "point_count": n, "observation_count": m, "camera_count": 1,
            "feature_source": "embedded_patches", "lineage": [],
        },
        "cameras": [cam],
        "image_names": [f"img_{i}.png" for i in range(len(CENTRES))],
        "image_file_hashes": [bytes([7 + i] * 16) for i in range(len(CENTRES))],
        "camera_indexes": np.zeros(len(CENTRES), np.uint32),
        "quaternions_wxyz": q,
        "translations_xyz": -CENTRES,
        "positions_xyzw": points,
        "colors_rgb": np.zeros((n, 3), np.uint8),
        "reprojection_errors": np.zeros(n, np.float32),
        "image_indexes": np.array(image_idx, np.uint32),
        "keypoints_xy": np.array(keypoints, np.float32).reshape(m, 2),
        "point_indexes": np.array(point_idx, np.uint32),
        "observation_counts": np.bincount(point_idx, minlength=n).astype(np.uint32),
        "observation_confidence": np.full(m, 200, np.uint8),
        "patch_u_halfvec_xyz": np.tile(np.array([HALF, 0, 0], np.float32), (n, 1)),
        "patch_v_halfvec_xyz": np.tile(np.array([0, HALF, 0], np.float32), (n, 1)),
    }


def edited(**kw):
    return ER(rec.ZuvoReconstruction.from_data("/nowhere", scene_dict(**kw)))


def truth(point, image=0):
    p = plane_points()[point]
    return np.array(camera().ray_to_pixel(list(p[:3] - CENTRES[image])))


def test_signature_and_registration():
    assert str(inspect.signature(ER.add_image_to_tracks)) == (
        "(image, images, *, rule='pooled_or_track', basis='median_minus_mad', basis_k=3.0, "
        "basis_fraction=0.9, track_basis='fraction_of_median', track_basis_k=3.0, track_basis_fraction=0.9, "
        "pair_statistic='mean', pair_factor=0.9, min_zncc=0.5, position_gate='image_mad', position_max_px=3.0, "
        "position_k=3.0, position_floor_px=1.0, template='rendered', require_facing=True, subpixel=True, "
        "ascend_on_edge=False, min_keypoint_separation_px=1.0, search=6.0, max_zncc_self_similarity_radius=2.5, "
        "min_grazing_cos=0.1, resolution=24)")


def test_a_left_out_image_comes_back_near_its_true_keypoints():
    e = edited(skip={0})
    before = e.materialize()[0]
    added, report = e.add_image_to_tracks(0, list(photographs()))
    assert list(report) == KEYS
    c = report["candidates"]
    assert list(c) == COLUMNS
    n = len(plane_points())
    assert report["image"] == 0
    assert c["point"].dtype == np.uint32 and list(c["point"]) == list(range(n))
    assert c["accepted"].dtype == np.bool_
    assert [r is None for r in c["refusal"]] == list(c["accepted"])
    assert sum(report["refusal_counts"].values()) == n - int(c["accepted"].sum())
    assert report["accepted"] == int(c["accepted"].sum()) >= n * 3 // 4
    assert report["observations_after"] == report["observations_before"] + report["accepted"]
    assert isinstance(report["pooled_bar"], float)
    for key in ("projection", "search_keypoint", "keypoint"):
        assert c[key].dtype == np.float64 and c[key].shape == (n, 2)
    errors = [np.hypot(*(c["keypoint"][i] - truth(i))) for i in range(n) if c["accepted"][i]]
    assert sum(err < 0.5 for err in errors) >= 0.9 * len(errors)
    for i in range(n):
        if c["accepted"][i]:
            k = len(c["references"][i])
            assert len(c["reference_pair_zncc"][i]) == k * k and len(c["pair_zncc"][i]) == k
    assert report["map"].kind == "chain" and report["map"].forward(3) == 3
    # The new version carries the observations; the receiver does not.
    assert isinstance(added, ER) and added.point_count == e.point_count
    out = added.materialize()[0]
    assert len(out.track_image_indexes) == report["observations_after"]
    assert (out.observation_confidence >= 1).all()
    for p in range(n):
        rows = np.flatnonzero(out.track_point_indexes == p)
        assert list(out.track_image_indexes[rows]) == sorted(out.track_image_indexes[rows])
    after = e.materialize()[0]
    assert after.point_count == before.point_count and e.deleted_count == 0
    np.testing.assert_array_equal(after.track_image_indexes, before.track_image_indexes)
    np.testing.assert_array_equal(after.keypoints_xy, before.keypoints_xy)
    assert after.content_xxh128 == before.content_xxh128


def test_an_image_pyramid_set_answers_as_the_photographs_do():
    e = edited(skip={0})
    views = pt.CameraViews([camera()] * len(CENTRES), np.tile([1.0, 0, 0, 0], (len(CENTRES), 1)), -CENTRES)
    pyramids = pt.ImagePyramidSet(views, list(photographs()))
    a = e.add_image_to_tracks(0, pyramids)[1]["candidates"]
    b = e.add_image_to_tracks(0, list(photographs()))[1]["candidates"]
    np.testing.assert_array_equal(a["keypoint"], b["keypoint"])
    assert a["refusal"] == b["refusal"]


def test_an_image_that_sees_every_point_gives_empty_columns():
    _, report = edited().add_image_to_tracks(1, list(photographs()))
    c = report["candidates"]
    assert (report["accepted"], report["refusal_counts"]) == (0, {})
    assert report["observations_after"] == report["observations_before"]
    assert c["point"].dtype == np.uint32 and c["point"].shape == (0,)
    assert c["accepted"].shape == (0,)
    for key in ("projection", "search_keypoint", "keypoint"):
        assert c[key].dtype == np.float64 and c[key].shape == (0, 2)
    for key in ("offset_px", "zncc", "bar"):
        assert c[key].shape == (0,)
    assert c["refusal"] == [] and c["references"] == []


def test_fixed_rule_reports_its_bar_and_no_pooled_bar():
    _, report = edited(skip={0}).add_image_to_tracks(0, list(photographs()), rule="fixed", min_zncc=0.0,
                                                     position_gate="off")
    c = report["candidates"]
    assert report["pooled_bar"] is None and report["position_bound_px"] is None
    for i in np.flatnonzero(c["accepted"]):
        assert c["bar"][i] == 0.0 and c["judged"][i] == c["zncc"][i] >= 0.0


BASIS = 'basis must be "min", "median_minus_mad" or "fraction_of_median", not '
RULE = 'rule must be "pooled_basis", "pooled_or_track", "track_basis" or "fixed", not '
PAIR = 'pair_statistic must be "min", "mean" or "max", not '
GATE = 'position_gate must be "off", "max_px" or "image_mad", not '
TEMPLATE = 'template must be "rendered" or "stored_bitmap", not '


@pytest.mark.parametrize("kw, message", [
    # pair_statistic is read only under the two track rules, track_basis only under "pooled_or_track".
    ({"rule": "fixed", "pair_statistic": "median"}, None),
    ({"rule": "pooled_basis", "pair_statistic": "median"}, None),
    ({"rule": "track_basis", "pair_statistic": "median"}, PAIR + '"median"'),
    ({"rule": "pooled_or_track", "pair_statistic": "median"}, PAIR + '"median"'),
    ({"rule": "track_basis", "track_basis": "mode"}, None),
    ({"rule": "pooled_or_track", "track_basis": "mode"}, BASIS + '"mode"'),
    # basis is parsed under every rule, before the rule itself.
    ({"rule": "fixed", "basis": "mode"}, BASIS + '"mode"'),
    ({"rule": "pooled_basis", "basis": "mode"}, BASIS + '"mode"'),
    ({"rule": "track_basis", "basis": "mode"}, BASIS + '"mode"'),
    ({"rule": "pooled_or_track", "basis": "mode"}, BASIS + '"mode"'),
    ({"rule": "nope", "basis": "mode"}, BASIS + '"mode"'),
    # Exact words: case and blanks count; X is written in debug form.
    ({"rule": "Fixed"}, RULE + '"Fixed"'),
    ({"rule": 'a"b\\c\n'}, RULE + '"a\\"b\\\\c\\n"'),
    ({"position_gate": "MAX_PX"}, GATE + '"MAX_PX"'),
    ({"template": " rendered"}, TEMPLATE + '" rendered"'),
    ({"position_gate": "nope", "template": "nope"}, GATE + '"nope"'),
    ({"rule": "track_basis", "basis": "min", "pair_statistic": "max", "position_gate": "max_px",
      "template": "stored_bitmap"}, None),
])
def test_option_table(kw, message):
    e = edited(skip={0})
    if message is None:
        _, report = e.add_image_to_tracks(0, list(photographs()), **kw)
        assert list(report) == KEYS
    else:
        with pytest.raises(ValueError) as info:
            e.add_image_to_tracks(0, list(photographs()), **kw)
        assert str(info.value) == message


def test_images_are_resolved_before_the_core_and_its_refusals_follow():
    e = edited(skip={0})
    with pytest.raises(TypeError) as info:
        e.add_image_to_tracks(0, "photos")
    assert str(info.value) == "images must be a list of HxW[xC] uint8 numpy arrays or an ImagePyramidSet"
    three = pt.ImagePyramidSet(pt.CameraViews([camera()] * 3, np.tile([1.0, 0, 0, 0], (3, 1)), -CENTRES[:3]),
                               list(photographs())[:3])
    # An out-of-range image with a wrong-sized set: the set is refused first.
    with pytest.raises(ValueError) as info:
        e.add_image_to_tracks(4, three)
    assert str(info.value) == ("ImagePyramidSet holds 3 images but the scene has 4; build the set from this "
                               "scene's image list")
    with pytest.raises(ValueError) as info:
        e.add_image_to_tracks(4, list(photographs()))
    assert str(info.value) == "image 4 is not one of this reconstruction's 4 images"
    d = scene_dict(skip={0})
    d["translations_xyz"] = d["translations_xyz"].copy()
    d["translations_xyz"][0, 0] = np.nan
    with pytest.raises(ValueError) as info:
        ER(rec.ZuvoReconstruction.from_data("/nowhere", d)).add_image_to_tracks(0, list(photographs()))
    assert str(info.value) == "image 0 has no pose to project into"
    from test_reconstruction import recon_dict
    sift = ER(rec.ZuvoReconstruction.from_data("/nowhere", recon_dict()))
    with pytest.raises(ValueError) as info:
        sift.add_image_to_tracks(0, [np.zeros((480, 640), np.uint8)] * 3)
    assert str(info.value) == ("this reconstruction's observations are .sift feature indexes, and an added "
                               "observation has no feature to name; convert it to embedded patches first")
    d = scene_dict(skip={0})
    del d["patch_u_halfvec_xyz"], d["patch_v_halfvec_xyz"]
    with pytest.raises(ValueError) as info:
        ER(rec.ZuvoReconstruction.from_data("/nowhere", d)).add_image_to_tracks(0, list(photographs()))
    assert str(info.value) == ("adding an image to tracks needs a patch frame per point, and this reconstruction "
                               "carries none")
    with pytest.raises(OverflowError):
        e.add_image_to_tracks(-1, list(photographs()))
    with pytest.raises(OverflowError):
        e.add_image_to_tracks(0, list(photographs()), resolution=-1)
    with pytest.raises(TypeError) as info:
        e.add_image_to_tracks(0, list(photographs()), subpixel=1)
    assert "while processing 'subpixel'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        e.add_image_to_tracks(0, list(photographs()), 3.0)  # the options are keyword-only


def test_an_edited_version_is_materialised_first():
    e = edited(skip={0})
    e.delete_point(0)
    added, report = e.add_image_to_tracks(0, list(photographs()))
    n = len(plane_points())
    assert len(report["candidates"]["point"]) == n - 1
    assert added.point_count == n - 1
    assert report["map"].forward(0) is None and report["map"].forward(1) == 0


def test_the_lock_is_released_and_the_receiver_stays_borrowed():
    e = edited(skip={0})
    photos = list(photographs())
    assert releases_the_lock(lambda: e.add_image_to_tracks(0, photos))
    from lock_probe import during_release

    def write():
        try:
            e.delete_point(1)
        except RuntimeError as err:
            return str(err)
        return "written"

    seen = during_release(lambda: e.add_image_to_tracks(0, photos), write)
    assert seen in (None, "Already borrowed")
    assert e.deleted_count == 0
