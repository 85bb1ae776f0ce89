"""ZuvoReconstruction: point-or-bearing scores, points at infinity (classify, materialise, discover), point
inspection and triangulation diagnostics."""

import math
import os

import numpy as np
import pytest

from lock_probe import during_release, releases_the_lock
from orvane import _orvane
from test_reconstruction_noise import F, digest, project, scene, write_sifts

io = _orvane.io
ZR = _orvane.reconstruction.ZuvoReconstruction

SCORE_KEYS = ["scored", "bearing", "bearing_cost", "depth_score", "midpoint_bound",
              "bearing_in_front_of_all_cameras", "num_views", "is_finite"]
CLASSIFY_KEYS = ["sigma_px", "noise", "promoted", "demoted", "kept", "refitted", "bearing_behind_camera",
                 "no_usable_point", "left_unusable", "unscored"]
FIND_KEYS = ["sigma_px", "noise", "candidates", "bearings", "finite", "short_baseline", "bearing_behind_camera",
             "unscored"]
INSPECT_KEYS = ["w", "position", "error", "color", "verdict", "sigma_px", "bearing_cost", "depth_score",
                "midpoint_bound", "depth_likelihood_ratio", "triangulated_point", "eigenvalues", "condition_number",
                "in_front", "depth", "sigma", "inverse_depth_z", "resolvable_distance", "finite_horizon",
                "baseline_span", "max_ray_angle_deg", "observations"]
NO_NOISE = ("no sigma_px was given, and the reconstruction has no observation of a finite point to measure the "
            "reprojection noise from")


def moved(d, moves, seed=3):
    """The scene with some points moved (point -> new x, y, z, w), its keypoints re-projected with fresh noise."""
    d = dict(d)
    pos = d["positions_xyzw"].copy()
    for p, xyzw in moves.items():
        pos[p] = xyzw
    d["positions_xyzw"] = pos
    pidx, iidx = d["point_indexes"], d["image_indexes"]
    noise = np.random.default_rng(seed).normal(0.0, 0.7, (len(pidx), 2))
    d["keypoints_xy"] = (project(pos[pidx], d["translations_xyz"][iidx]) + noise).astype(np.float32)
    return d


@pytest.fixture(scope="module")
def far():
    """Twelve points seen by four cameras 0.3 apart; point 2 lies 10^7 away, point 4 is stored as the direction
    of a point really at depth 5."""
    d = scene()
    d = moved(d, {2: [2e6, 1e6, -1e7, 1.0], 4: [0.3, 0.2, -5.0, 1.0]})
    p4 = d["positions_xyzw"][4, :3]
    d["positions_xyzw"][4] = [*(p4 / np.linalg.norm(p4)), 0.0]
    return ZR.from_data("/nowhere", d), d


# ---- point_or_bearing_scores ---------------------------------------------------------------------------------

def test_scores_cover_every_point_in_order(far):
    r, _ = far
    s = r.point_or_bearing_scores()
    assert list(s) == SCORE_KEYS + ["sigma_px", "point_indexes"]
    assert s["point_indexes"].dtype == np.int64 and s["point_indexes"].tolist() == list(range(r.point_count))
    assert s["bearing"].shape == (12, 3) and s["scored"].all()
    assert s["is_finite"].tolist() == [p not in (2,) for p in range(12)]
    assert s["sigma_px"] == pytest.approx(r.reprojection_noise_px())
    fitted = r.point_or_bearing_scores(fit=True, soft_l1_scale=3.0)
    assert list(fitted)[-1] == "fit" and fitted["fit"]["fitted"].all()
    # A finite point starts from its stored position and lands near it.
    assert np.allclose(fitted["fit"]["point"][0], r.positions[0], atol=0.3)


def test_changing_the_threshold_changes_only_is_finite(far):
    r, _ = far
    a = r.point_or_bearing_scores(sigma_px=0.7)
    b = r.point_or_bearing_scores(sigma_px=0.7, threshold=1e9)
    for k in SCORE_KEYS[:-1] + ["point_indexes"]:
        np.testing.assert_array_equal(a[k], b[k])
    assert a["is_finite"].any() and not b["is_finite"].any()


def test_duplicate_indexes_give_identical_rows(far):
    r, _ = far
    s = r.point_or_bearing_scores([3, 3], sigma_px=1.0, fit=True)
    assert s["point_indexes"].tolist() == [3, 3]
    np.testing.assert_array_equal(s["bearing"][0], s["bearing"][1])
    assert s["fit"]["point_cost"][0] == s["fit"]["point_cost"][1]
    empty = r.point_or_bearing_scores(np.array([], np.uint8), sigma_px=1.0, fit=True)
    assert empty["bearing"].shape == (0, 3) and empty["fit"]["point"].shape == (0, 3)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"point_indexes": [1, 12]}, IndexError, "point index 12 is past the reconstruction's 12 points"),
    ({"point_indexes": [0, -1]}, IndexError, "point index -1 is negative"),
    ({"point_indexes": np.array([0, -1])}, IndexError, "point indexes must not be negative"),
    ({"point_indexes": [-1, 0.5]}, TypeError, "point_indexes must be a 1-D integer array or a sequence of integers"),
    ({"point_indexes": np.array([0.0])}, TypeError, "point_indexes must be a 1-D integer array or a sequence of integers"),
    ({"point_indexes": "12"}, TypeError, "point_indexes must be a 1-D integer array or a sequence of integers"),
    # The threshold is checked before the indexes are read; soft_l1_scale whether or not a fit is asked for.
    ({"point_indexes": "12", "threshold": -1.0}, ValueError, "threshold must be finite and not negative, got -1"),
    ({"soft_l1_scale": 0.0}, ValueError, "soft_l1_scale must be finite and positive, or None, got 0"),
    ({"point_indexes": [12], "sigma_px": 0.0}, IndexError, "point index 12 is past the reconstruction's 12 points"),
    ({"sigma_px": 0.0}, ValueError, "sigma_px must be finite and positive, got 0"),
    ({"sigma_px": -1.0}, ValueError, "sigma_px must be finite and positive, got -1"),
    ({"sigma_px": -1e-7}, ValueError, "sigma_px must be finite and positive, got -1e-7"),
    ({"sigma_px": math.inf}, ValueError, "sigma_px must be finite and positive, got inf"),
    ({"sigma_px": math.nan}, ValueError, "sigma_px must be finite and positive, got NaN"),
    ({"max_iterations": -1}, OverflowError, None),
    ({"fit": None}, TypeError, None),
])
def test_score_refusals(far, kwargs, exc, message):
    r, _ = far
    with pytest.raises(exc) as e:
        r.point_or_bearing_scores(**kwargs)
    if message is not None:
        assert str(e.value) == message


def test_tiny_sigmas_are_accepted(far):
    r, _ = far
    for sigma in (1e-7, 5e-324):
        assert r.point_or_bearing_scores([0], sigma_px=sigma)["sigma_px"] == sigma


def test_without_a_finite_point_only_the_scores_refuse():
    d = scene(infinity=range(12))
    r = ZR.from_data("/nowhere", d)
    with pytest.raises(ValueError, match=f"^{NO_NOISE}$"):
        r.point_or_bearing_scores([])
    for out, summary in (r.classify_points_at_infinity(), r.find_points_at_infinity(1.0)):
        assert summary["sigma_px"] is None and summary["noise"] is None
        assert sum(v for k, v in summary.items() if k not in ("sigma_px", "noise")) == 0
        np.testing.assert_array_equal(out.positions_xyzw, r.positions_xyzw)


def test_missing_sift_files_are_os_errors(tmp_path):
    d = scene(n_points=6, n_images=3, camera_of_image=(0, 1, 0), n_cameras=2)
    write_sifts(tmp_path, d)
    del d["keypoints_xy"]
    r = ZR.from_data(str(tmp_path), d)
    os.remove(tmp_path / "img_2.jpg.sift")
    for call in (r.point_or_bearing_scores, r.classify_points_at_infinity, lambda: r.find_points_at_infinity(1.0),
                 lambda: r.inspect_point(0)):
        with pytest.raises(OSError, match="img_2.jpg.sift"):
            call()
    # Only the images the answer needs are read.
    assert r.point_or_bearing_scores([], sigma_px=1.0)["bearing"].shape == (0, 3)


# ---- classify and materialise ------------------------------------------------------------------------------------

def test_classify_demotes_the_far_point_and_promotes_the_near_direction(far):
    r, _ = far
    before = r.positions_xyzw.copy()
    out, s = r.classify_points_at_infinity()
    assert list(s) == CLASSIFY_KEYS
    assert (s["demoted"], s["promoted"], s["kept"]) == (1, 1, 10)
    assert sum(s[k] for k in CLASSIFY_KEYS[2:]) == r.point_count == out.point_count
    assert s["sigma_px"] == pytest.approx(r.reprojection_noise_px())
    assert s["noise"]["observation_count"] == r.reprojection_noise()["observation_count"]
    pos = out.positions_xyzw
    assert pos[2, 3] == 0.0 and np.linalg.norm(pos[2, :3]) == pytest.approx(1.0)
    assert np.allclose(pos[2, :3], before[2, :3] / np.linalg.norm(before[2, :3]), atol=3e-3)
    assert not out.normals[2].any() and out.infinity_point_count == 1
    assert pos[4, 3] == 1.0 and np.allclose(pos[4, :3], [0.3, 0.2, -5.0], atol=0.2)
    assert out.errors[4] < 2.0
    np.testing.assert_array_equal(np.delete(pos, [2, 4], axis=0), np.delete(before, [2, 4], axis=0))
    np.testing.assert_array_equal(r.positions_xyzw, before)
    _, given = r.classify_points_at_infinity(0.7)
    assert given["sigma_px"] == 0.7 and given["noise"] is None


def test_classify_refits_a_point_stored_behind_the_cameras(far):
    _, d = far
    d = dict(d)
    d["positions_xyzw"] = d["positions_xyzw"].copy()
    d["positions_xyzw"][0, 2] *= -1.0   # mirrored behind; its pixels still see it in front
    r = ZR.from_data("/nowhere", d)
    out, s = r.classify_points_at_infinity()
    assert s["refitted"] == 1
    assert out.positions_xyzw[0, 2] < 0 and out.positions_xyzw[0, 3] == 1.0


def frames(r, path):
    r.save(path)
    data = io.read_zuvo(path)
    return data["patch_u_halfvec_xyz"].astype(np.float64), data["patch_v_halfvec_xyz"].astype(np.float64)


def test_patch_frames_follow_a_numpy_oracle(far, tmp_path):
    _, d = far
    d = dict(d)
    d["keypoints_xy"] = d["keypoints_xy"]
    write_sifts(tmp_path, d)
    r = ZR.from_data(str(tmp_path), d).to_embedded_patches(extent="fixed", extent_value=0.25)
    u0, v0 = frames(r, tmp_path / "before.zuvo")
    out, s = r.classify_points_at_infinity()
    assert (s["demoted"], s["promoted"]) == (1, 1)
    u1, v1 = frames(out, tmp_path / "after.zuvo")
    centres = -r.translations       # identity rotations
    c = centres.mean(axis=0)
    # Demoted point 2: projected perpendicular to its direction, scaled by 1 / distance, swapped when u x v
    # points along the direction.
    dvec = out.positions_xyzw[2, :3]
    k = 1.0 / np.linalg.norm(r.positions_xyzw[2, :3] - c)
    up = (u0[2] - (u0[2] @ dvec) * dvec) * k
    vp = (v0[2] - (v0[2] @ dvec) * dvec) * k
    if dvec @ np.cross(up, vp) > 0:
        up, vp = vp, up
    np.testing.assert_allclose(u1[2], up, rtol=1e-5, atol=1e-12)
    np.testing.assert_allclose(v1[2], vp, rtol=1e-5, atol=1e-12)
    assert dvec @ np.cross(u1[2], v1[2]) <= 0
    # Promoted point 4: scaled by its distance from the camera centroid.
    dist = np.linalg.norm(out.positions_xyzw[4, :3] - c)
    np.testing.assert_allclose(u1[4], u0[4] * dist, rtol=1e-5)
    np.testing.assert_allclose(v1[4], v0[4] * dist, rtol=1e-5)
    keep = [p for p in range(12) if p not in (2, 4)]
    np.testing.assert_array_equal(u1[keep], u0[keep])


def test_materialize_places_directions_at_their_parallax_distance(far):
    r, d = far
    out = r.materialize_points_at_infinity()
    centres = -d["translations_xyz"]
    c = centres.mean(axis=0)
    dvec = r.positions_xyzw[4, :3]
    b = (c - centres) - np.outer((c - centres) @ dvec, dvec)
    D = (np.linalg.norm(b, axis=1) * F).max()
    assert out.positions_xyzw[4, 3] == 1.0 and out.infinity_point_count == 0
    np.testing.assert_allclose(out.positions_xyzw[4, :3], c + D * dvec, rtol=1e-12)
    np.testing.assert_array_equal(np.delete(out.positions_xyzw, 4, 0), np.delete(r.positions_xyzw, 4, 0))
    again = out.materialize_points_at_infinity()
    np.testing.assert_array_equal(again.positions_xyzw, out.positions_xyzw)


def test_materialize_with_one_image_uses_the_fallback_distance():
    d = scene(n_points=3, n_images=1, camera_of_image=(0,), n_cameras=1, infinity=(1,))
    r = ZR.from_data("/nowhere", d)
    out = r.materialize_points_at_infinity()
    c = -d["translations_xyz"][0]
    np.testing.assert_allclose(out.positions_xyzw[1], [*(c + r.positions_xyzw[1, :3]), 1.0])


# ---- find_points_at_infinity -------------------------------------------------------------------------------------

def write_discovery_sifts(ws, d, extra, clutter=40, seed=11):
    """Each image's .sift file: the tracked features (feature f is track row f), then `extra[i]` as (pixel,
    descriptor) rows, then random clutter."""
    m = len(d["point_indexes"])
    rng = np.random.default_rng(seed)
    for i, name in enumerate(d["image_names"]):
        rows = extra.get(i, [])
        pos = [d["keypoints_xy"]] + [np.array([p for p, _ in rows], np.float32).reshape(-1, 2)]
        pos.append(rng.uniform([0, 0], [640, 480], (clutter, 2)).astype(np.float32))
        pos = np.concatenate(pos)
        desc = [rng.integers(0, 256, (m, 128), dtype=np.uint8), np.array([q for _, q in rows], np.uint8).reshape(-1, 128),
                rng.integers(0, 256, (clutter, 128), dtype=np.uint8)]
        desc = np.concatenate(desc)
        n = len(pos)
        io.write_sift(str(ws / f"{name}.sift"), {
            "feature_tool_metadata": {"feature_tool": "t", "feature_type": "sift", "feature_options": {}},
            "metadata": {"version": 1, "image_name": name, "image_file_xxh128": digest(i + 10),
                         "image_file_size": 1000, "image_width": 640, "image_height": 480, "feature_count": n},
            "positions_xy": pos, "affine_shapes": np.tile(np.eye(2, dtype=np.float32) * 3.0, (n, 1, 1)),
            "descriptors": desc, "thumbnail_y_x_rgb": np.zeros((128, 128, 3), np.uint8),
        })


def pixel(d, i, xyzw):
    return tuple(project(np.array([xyzw], float), d["translations_xyz"][i])[0])


@pytest.fixture
def discovery(tmp_path):
    """Images 0 and 1 see an untracked far direction with one descriptor, and an untracked near point (depth 10)
    with another; images 2 and 3 see neither."""
    d = scene(n_points=8)
    far_dir = [0.1, -0.05, -1.0, 0.0]
    near = [0.4, 0.2, -10.0, 1.0]
    a = np.full(128, 40, np.uint8)
    b = np.full(128, 90, np.uint8)
    extra = {i: [(pixel(d, i, far_dir), a), (pixel(d, i, near), b)] for i in (0, 1)}
    write_discovery_sifts(tmp_path, d, extra)
    return ZR.from_data(str(tmp_path), d), d, np.array(far_dir[:3]) / np.linalg.norm(far_dir[:3])


def test_one_bearing_is_appended_and_the_near_track_dropped(discovery):
    r, d, direction = discovery
    out, s = r.find_points_at_infinity(eps_deg=5.0)
    assert list(s) == FIND_KEYS
    assert (s["candidates"], s["bearings"], s["finite"], s["bearing_behind_camera"], s["unscored"]) == (2, 1, 1, 0, 0)
    assert s["short_baseline"] == 0   # the 0.9 baseline resolves depth far beyond the camera extent
    assert s["sigma_px"] == pytest.approx(r.reprojection_noise_px()) and s["noise"]["sigma_px"] == s["sigma_px"]
    assert out.point_count == r.point_count + 1 and out.infinity_point_count == r.infinity_point_count + 1
    new = out.point_count - 1
    np.testing.assert_allclose(out.positions_xyzw[new], [*direction, 0.0], atol=1e-6)
    assert out.colors[new].tolist() == [200, 200, 200] and not out.normals[new].any()
    rows = out.track_point_indexes == new
    assert out.track_image_indexes[rows].tolist() == [0, 1]
    m = len(d["point_indexes"])
    assert out.track_feature_indexes[rows].tolist() == [m, m]
    assert 0.0 <= out.errors[new] < 1e-3
    assert out.content_xxh128 == "" and r.point_count == 8
    # The appended point is tracked now: a second search finds only the near track.
    _, again = out.find_points_at_infinity(eps_deg=5.0)
    assert (again["candidates"], again["bearings"]) == (1, 0)


def test_discovery_options(discovery):
    r, _, _ = discovery
    cases = [
        ({"eps_deg": 5.0, "min_views": 3}, (0, 0)),          # both tracks span two images only
        ({"eps_deg": 5.0, "desc_thresh": 0.0}, (0, 0)),      # nothing is strictly below 0
        ({"eps_deg": 5.0, "max_features": 32}, (0, 0)),      # the untracked rows lie past the cap
        ({"eps_deg": 0.5}, (1, 1)),                          # the near point's rays are 1.7 degrees apart
        ({"eps_deg": 5.0, "sigma_px": 1e4}, (2, 2)),         # at this noise the near point is a bearing too
    ]
    for kwargs, (candidates, bearings) in cases:
        _, s = r.find_points_at_infinity(**kwargs)
        assert (s["candidates"], s["bearings"]) == (candidates, bearings), kwargs
    _, given = r.find_points_at_infinity(5.0, sigma_px=2.0)
    assert given["sigma_px"] == 2.0 and given["noise"] is None


def test_every_keypoint_tracked_finds_nothing(tmp_path):
    d = scene(n_points=5)
    write_sifts(tmp_path, d)
    r = ZR.from_data(str(tmp_path), d)
    out, s = r.find_points_at_infinity(10.0)
    assert sum(s[k] for k in FIND_KEYS[2:]) == 0 and out.point_count == 5 and out.content_xxh128 == ""


def embedded_of(d, ws):
    write_sifts(ws, d)
    return ZR.from_data(str(ws), d).to_embedded_patches(extent="fixed", extent_value=0.25)


def test_find_refusals(far, tmp_path):
    r, d = far
    embedded = embedded_of(d, tmp_path)
    with pytest.raises(OSError, match="^find_points_at_infinity is not supported for embedded_patches reconstructions$"):
        embedded.find_points_at_infinity(1.0)
    with pytest.raises(ValueError, match="^sigma_px must be finite and positive, got 0$"):
        embedded.find_points_at_infinity(1.0, sigma_px=0.0)
    with pytest.raises(ValueError, match="^sigma_px must be finite and positive, got -3$"):
        r.classify_points_at_infinity(-3.0)
    for kwargs in ({"min_views": -1}, {"max_features": -2}):
        with pytest.raises(OverflowError):
            r.find_points_at_infinity(1.0, **kwargs)
    with pytest.raises(TypeError):
        r.find_points_at_infinity()


# ---- inspect_point and triangulation_diagnostics -----------------------------------------------------------------

def test_inspection_of_finite_and_infinite_points(far, tmp_path):
    r, d = far
    i = r.inspect_point(0)
    assert list(i) == INSPECT_KEYS
    assert i["verdict"] == "finite" and i["w"] == 1.0 and i["position"] == r.positions[0].tolist()
    assert isinstance(i["color"], bytes) and len(i["color"]) == 3
    assert i["sigma_px"] == pytest.approx(r.reprojection_noise_px())
    assert np.allclose(i["triangulated_point"], r.positions[0], atol=0.3) and i["in_front"]
    assert [o["image_index"] for o in i["observations"]] == [0, 1, 2, 3]
    assert list(i["observations"][0]) == ["image_index", "image_name", "feature_index", "incidence_deg"]
    assert i["observations"][1]["image_name"] == "img_1.jpg" and i["observations"][1]["feature_index"] == 1
    assert i["finite_horizon"] == pytest.approx(0.9) and i["baseline_span"] == pytest.approx(0.9)
    at_inf = r.inspect_point(2)
    assert at_inf["verdict"] == "at_infinity" and list(at_inf) == INSPECT_KEYS
    assert r.inspect_point(4)["w"] == 0.0
    embedded = embedded_of(d, tmp_path)
    assert all(o["feature_index"] is None for o in embedded.inspect_point(1)["observations"])


def test_inspection_refusals_and_single_views():
    d = scene(n_points=4, unseen=(3,))
    d["observation_counts"] = np.append(d["observation_counts"][:3], 0).astype(np.uint32)
    r = ZR.from_data("/nowhere", d)
    with pytest.raises(IndexError, match=r"^point index 4 out of range \(0\.\.4\)$"):
        r.inspect_point(4)
    with pytest.raises(OverflowError):
        r.inspect_point(-1)
    lonely = r.inspect_point(3)
    assert lonely["verdict"] is None and lonely["observations"] == []
    for k in ("sigma_px", "bearing_cost", "depth_score", "midpoint_bound", "depth_likelihood_ratio"):
        assert math.isnan(lonely[k])
    assert lonely["max_ray_angle_deg"] == 0.0 and lonely["baseline_span"] == 0.0


def oracle_diagnostics(d):
    """Condition numbers from the eigenvalues of sum(I - d d^T), and the NaN rows, in NumPy."""
    pos, centres = d["positions_xyzw"], -d["translations_xyz"]
    P = len(pos)
    cond = np.full(P, np.nan)
    for p in range(P):
        if pos[p, 3] == 0:
            continue
        images = d["image_indexes"][d["point_indexes"] == p]
        rays = pos[p, :3] - centres[images]
        rays = rays[(rays ** 2).sum(axis=1) > 0]
        if len(rays) < 2:
            continue
        rays /= np.linalg.norm(rays, axis=1)[:, None]
        A = sum(np.eye(3) - np.outer(r, r) for r in rays)
        lam = np.clip(np.linalg.eigvalsh(A), 0.0, None)
        cond[p] = lam[-1] / lam[0] if lam[0] > 0 else np.inf
    return cond


def test_diagnostics_match_a_numpy_oracle():
    d = scene(infinity=(5,), unseen=(7,))
    d["observation_counts"][7] = 0
    d["positions_xyzw"][9, :3] = -d["translations_xyz"][0]   # on camera 0's centre: one ray left
    r = ZR.from_data("/nowhere", d)
    g = r.triangulation_diagnostics()
    assert list(g) == ["condition_number", "depth_sigma", "inverse_depth_z"]
    cond = oracle_diagnostics(d)
    np.testing.assert_allclose(g["condition_number"], cond, rtol=1e-9)
    for k in g:
        assert g[k].shape == (12,) and np.isnan(g[k][[5, 7]]).all()
    assert np.isfinite(g["depth_sigma"][[0, 1, 2]]).all()
    # The noise floor moves only the points whose stored error lies below it.
    errors = r.errors
    h = r.triangulation_diagnostics(noise_px=3.0)
    np.testing.assert_array_equal(h["condition_number"], g["condition_number"])
    changed = ~np.isnan(g["depth_sigma"]) & (errors < 3.0)
    np.testing.assert_allclose(h["depth_sigma"][changed], g["depth_sigma"][changed] * 3.0 / np.maximum(errors[changed], 1.0))
    # A floor of 0 leaves the stored errors alone, and so does a NaN floor: that side is ignored.
    at_error = r.triangulation_diagnostics(noise_px=0.0)
    changed = ~np.isnan(g["depth_sigma"]) & (errors < 1.0)
    np.testing.assert_allclose(at_error["depth_sigma"][changed],
                               g["depth_sigma"][changed] * errors[changed])
    nan_floor = r.triangulation_diagnostics(noise_px=math.nan)
    for k in g:
        np.testing.assert_array_equal(nan_floor[k], at_error[k])
    # An infinite floor is taken: every measured depth gets an infinite sigma and a z of 0.
    inf_floor = r.triangulation_diagnostics(noise_px=math.inf)
    measured = ~np.isnan(g["depth_sigma"])
    np.testing.assert_array_equal(inf_floor["condition_number"], g["condition_number"])
    assert np.isposinf(inf_floor["depth_sigma"][measured]).all() and np.isnan(inf_floor["depth_sigma"][~measured]).all()
    assert (inf_floor["inverse_depth_z"][measured] == 0.0).all()


def test_inspection_with_a_nan_noise_floor_takes_the_stored_error(far):
    r, _ = far
    error = float(r.errors[0])
    assert 0.0 < error < 3.0
    nan_floor, at_error, above = (r.inspect_point(0, noise_px=v) for v in (math.nan, 0.0, 3.0))
    assert math.isfinite(at_error["sigma"]) and above["sigma"] == pytest.approx(at_error["sigma"] * 3.0 / error)
    for key in ("sigma", "inverse_depth_z", "resolvable_distance", "depth"):
        assert nan_floor[key] == at_error[key]
    infinite = r.inspect_point(0, noise_px=math.inf)
    assert infinite["sigma"] == math.inf and infinite["inverse_depth_z"] == 0.0
    assert infinite["depth"] == at_error["depth"] and infinite["verdict"] == at_error["verdict"]


# ---- the interpreter lock ----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def big():
    return ZR.from_data("/nowhere", scene(n_points=20000, n_images=3, camera_of_image=(0, 1, 2)))


@pytest.fixture(scope="module")
def big_sift(tmp_path_factory):
    ws = tmp_path_factory.mktemp("big")
    d = scene(n_points=2000, n_images=3, camera_of_image=(0, 1, 2))
    write_discovery_sifts(ws, d, {}, clutter=20000)
    return ZR.from_data(str(ws), d)


@pytest.mark.parametrize("name", ["point_or_bearing_scores", "classify_points_at_infinity", "inspect_point",
                                  "find_points_at_infinity"])
def test_the_analyses_release_the_lock(big, big_sift, name):
    calls = {
        "point_or_bearing_scores": lambda: big.point_or_bearing_scores(),
        "classify_points_at_infinity": lambda: big.classify_points_at_infinity(),
        "inspect_point": lambda: big.inspect_point(0),
        "find_points_at_infinity": lambda: big_sift.find_points_at_infinity(0.2),
    }
    assert any(releases_the_lock(calls[name]) for _ in range(3))


def borrow_error(action):
    try:
        action()
    except RuntimeError as e:
        return str(e)
    return "no error"


def test_the_receiver_stays_borrowed_and_other_members_keep_the_lock(big):
    seen = None
    for _ in range(5):
        seen = during_release(big.classify_points_at_infinity, lambda: borrow_error(big.recompute_point_errors))
        if seen is not None:
            break
    assert seen == "Already borrowed"
    assert not releases_the_lock(big.triangulation_diagnostics)
    assert not releases_the_lock(big.materialize_points_at_infinity)


def test_members_join_the_class_in_order():
    names = list(vars(ZR))
    order = ["to_embedded_patches", "classify_points_at_infinity", "triangulation_diagnostics",
             "reprojection_noise_px", "reprojection_noise", "point_or_bearing_scores", "inspect_point",
             "materialize_points_at_infinity", "find_points_at_infinity", "source_metadata"]
    assert [n for n in names if n in order] == order
