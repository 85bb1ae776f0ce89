"""orvane.reconstruction.triangulate_points and VERDICT_CODES."""

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane

rec = _orvane.reconstruction
geo = _orvane.geometry
tri = rec.triangulate_points

OBS_INCOMPLETE = "the observation form needs uv, obs_image, obs_point, camera, quaternions_wxyz and translations"
RAY_INCOMPLETE = "the ray form needs dirs, centres and offsets"
BOTH = "pass either the ray form (dirs, centres, offsets) or the observation form, not both"


def camera():
    return geo.CameraIntrinsics("PINHOLE", 640, 480, {"focal_length_x": 500.0, "focal_length_y": 500.0,
                                                      "principal_point_x": 320.0, "principal_point_y": 240.0})


def rotation(angle):
    """World-to-camera rotation about y, as a unit quaternion and a matrix."""
    c, s = np.cos(angle / 2), np.sin(angle / 2)
    q = np.array([c, 0.0, s, 0.0])
    w, x, y, z = q
    m = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                  [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                  [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])
    return q, m


def scene(n_points=6, n_images=3, seed=3):
    """Points in front of three cameras (looking along -Z), every point seen by every image."""
    rng = np.random.default_rng(seed)
    pts = np.column_stack([rng.uniform(-1, 1, n_points), rng.uniform(-1, 1, n_points), rng.uniform(-7, -5, n_points)])
    cam = camera()
    quats, mats, trans = [], [], []
    for i in range(n_images):
        q, m = rotation(0.05 * (i - 1))
        quats.append(q)
        mats.append(m)
        trans.append([-0.4 * i, 0.1 * i, 0.0])
    uv, obs_image, obs_point = [], [], []
    for p in range(n_points):
        for i in range(n_images):
            xc = mats[i] @ pts[p] + trans[i]
            uv.append(cam.ray_to_pixel(list(xc)))
            obs_image.append(i)
            obs_point.append(p)
    return dict(uv=np.array(uv, float), obs_image=np.array(obs_image, np.uint32),
                obs_point=np.array(obs_point, np.uint32), camera=cam, quaternions_wxyz=np.array(quats),
                translations=np.array(trans), n_points=n_points), pts, mats


def rays_of(obs, mats):
    """World rays built independently: R^T times the camera ray, from the centre -R^T t."""
    cam = obs["camera"]
    dirs, centres = [], []
    for (u, v), i in zip(obs["uv"], obs["obs_image"]):
        m, t = mats[i], obs["translations"][i]
        dirs.append(m.T @ np.array(cam.pixel_to_ray(u, v)))
        centres.append(-m.T @ t)
    counts = np.bincount(obs["obs_point"], minlength=obs["n_points"])
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    return np.array(dirs), np.array(centres), offsets


def test_verdict_codes_and_registration():
    assert rec.VERDICT_CODES == {"finite": 0, "marked": 1, "thin": 2, "behind": 3, "over_bar": 4, "few": 5,
                                 "finite_pruned": 6, "ranged": 7, "no_depth": 8}
    assert list(rec.VERDICT_CODES.values()) == list(range(9))
    assert rec.__all__ == ["ZuvoReconstruction", "EditedReconstruction", "PointMap", "RangeExpr",
                           "triangulate_points", "VERDICT_CODES"]


def test_both_forms_agree_and_recover_the_points():
    obs, pts, mats = scene()
    got = tri(**obs)
    assert list(got) == ["xyzw", "verdicts", "in_front", "pruned", "census"]
    np.testing.assert_allclose(got["xyzw"][:, :3], pts, atol=1e-6)
    np.testing.assert_array_equal(got["xyzw"][:, 3], 1.0)
    assert got["verdicts"].dtype == np.uint8 and got["in_front"].dtype == bool
    assert got["in_front"].all() and got["pruned"].shape == (len(obs["uv"]),)
    dirs, centres, offsets = rays_of(obs, mats)
    ray = tri(dirs=dirs, centres=centres, offsets=offsets, camera=obs["camera"], n_points=99,
              quaternions_wxyz=obs["quaternions_wxyz"], translations=obs["translations"])
    np.testing.assert_allclose(ray["xyzw"], got["xyzw"], atol=1e-9)
    np.testing.assert_array_equal(ray["verdicts"], got["verdicts"])
    # A Fortran-ordered uv changes nothing.
    fortran = dict(obs, uv=np.asfortranarray(obs["uv"]))
    np.testing.assert_array_equal(tri(**fortran)["xyzw"], got["xyzw"])


def test_census_counts_match_the_verdicts():
    obs, _, _ = scene(n_points=8)
    marks = np.zeros(8, bool)
    marks[[1, 5]] = True
    keep = obs["obs_point"] != 6
    keep[np.flatnonzero(obs["obs_point"] == 7)[1:]] = False  # track 7 keeps one observation
    cut = dict(obs, uv=obs["uv"][keep], obs_image=obs["obs_image"][keep], obs_point=obs["obs_point"][keep])
    got = tri(**cut, marks=marks, floor_rad=1e-6, few="bearing", cheirality=True)
    codes = rec.VERDICT_CODES
    census = got["census"]
    assert list(census)[:11] == ["seen", "finite", "marked", "ranged", "thin", "no_depth", "behind", "over_bar",
                                 "few", "finite_pruned", "pruned_obs"]
    assert census["seen"] == 8
    for name, code in codes.items():
        assert census[name] == int(np.sum(got["verdicts"] == code)), name
    assert set(got["verdicts"]) <= set(codes.values())
    assert census["marked"] == 2 and census["few"] == 2
    assert got["verdicts"][7] == codes["few"] and got["xyzw"][7, 3] == 0.0
    assert isinstance(census["triangulation_angle_median_deg"], float)


def test_empty_offsets():
    got = tri(dirs=np.zeros((2, 3)), centres=np.zeros((2, 3)), offsets=np.zeros(0, np.int64))
    assert got["xyzw"].shape == (0, 4) and got["verdicts"].shape == (0,) and got["pruned"].shape == (2,)
    assert got["census"]["seen"] == 0 and got["census"]["triangulation_angle_median_deg"] is None
    with pytest.raises(ValueError, match=r"^marks must have one entry per track: 1 given for 0 tracks$"):
        tri(dirs=np.zeros((2, 3)), centres=np.zeros((2, 3)), offsets=np.zeros(0, np.int64), marks=np.ones(1, bool))


def test_offsets_need_not_cover_every_ray():
    obs, pts, mats = scene(n_points=1)
    dirs, centres, _ = rays_of(obs, mats)
    dirs = np.vstack([[1.0, 0, 0], dirs, [0, 1.0, 0]])
    centres = np.vstack([[9.0, 9, 9], centres, [9, 9, 9]])
    got = tri(dirs=dirs, centres=centres, offsets=np.array([1, 4], np.int64))
    np.testing.assert_allclose(got["xyzw"][0, :3], pts[0], atol=1e-6)


def checks():
    obs, _, _ = scene(n_points=2)
    ray = dict(dirs=np.zeros((3, 3)), centres=np.zeros((3, 3)), offsets=np.array([0, 3], np.int64))
    bad_q = obs["quaternions_wxyz"].copy()
    bad_q[0] = [2, 0, 0, 0]
    nan_q = obs["quaternions_wxyz"].copy()
    nan_q[1, 2] = np.nan
    img = obs["obs_image"].copy()
    img[4] = 3
    pnt = obs["obs_point"].copy()
    pnt[5] = 2
    return [
        (dict(ray, distance=np.zeros((1, 3))), "distance must have shape (n_track, 4): (distance, ox, oy, oz)"),
        (dict(ray, likelihood_sigma_px=0.0), "likelihood_sigma_px must be finite and positive"),
        (dict(ray, likelihood_sigma_px=-1.0), "likelihood_sigma_px must be finite and positive"),
        (dict(ray, likelihood_sigma_px=np.inf), "likelihood_sigma_px must be finite and positive"),
        (dict(likelihood_threshold=np.nan), "likelihood_threshold must not be NaN"),
        (dict(ray, few="Bearing"), "few must be 'absent' or 'bearing', got \"Bearing\""),
        (dict(few='a"b\n'), "few must be 'absent' or 'bearing', got \"a\\\"b\\n\""),
        (dict(ray, prune_behind=True), "prune_behind reads the cheirality rule and needs cheirality=True"),
        (dict(obs, prune_behind=True), "prune_behind reads the cheirality rule and needs cheirality=True"),
        (dict(dirs=ray["dirs"], uv=obs["uv"]), BOTH),
        (dict(obs, offsets=ray["offsets"]), BOTH),
        (dict(offsets=ray["offsets"], obs_point=obs["obs_point"]), BOTH),
        (dict(dirs=ray["dirs"], centres=ray["centres"]), RAY_INCOMPLETE),
        (dict(offsets=ray["offsets"]), RAY_INCOMPLETE),
        (dict(), OBS_INCOMPLETE),
        (dict(obs, camera=None), OBS_INCOMPLETE),
        (dict(obs, n_points=None), "the observation form needs n_points, the track count"),
        (dict(ray, dirs=np.zeros((3, 2))), "dirs and centres must have shape (n_obs, 3)"),
        (dict(ray, centres=np.zeros((2, 3))), "dirs and centres must share the same length"),
        (dict(ray, bar_px=1.0), "bar_px needs the observation form: the ray form carries no pixels"),
        (dict(ray, distance=np.zeros((0, 4))), "distance needs the observation form: the rule minimizes a "
                                               "reprojection residual and the ray form carries no pixels"),
        (dict(ray, likelihood_sigma_px=1.0), "likelihood_sigma_px needs the observation form: a ray's noise "
                                             "weight comes from its pixel through the camera, and the ray form "
                                             "carries no pixels"),
        (dict(ray, offsets=np.array([0, -1], np.int64)), "offsets must be non-negative, got -1 at index 1"),
        (dict(ray, offsets=np.array([0, 3, 2], np.int64)), "offsets must be non-decreasing, got 2 after 3 at index 2"),
        (dict(ray, offsets=np.array([0, 5], np.int64)), "offsets[-1] = 5 exceeds the number of rays 3"),
        (dict(ray, marks=np.ones(2, bool)), "marks must have one entry per track: 2 given for 1 tracks"),
        (dict(obs, uv=np.zeros((6, 3))), "uv must have shape (n_obs, 2)"),
        (dict(obs, quaternions_wxyz=np.zeros((3, 3))), "quaternions_wxyz must have shape (n_img, 4)"),
        (dict(obs, translations=np.zeros((2, 3))), "translations must have shape (n_img, 3) matching quaternions_wxyz"),
        (dict(obs, obs_point=obs["obs_point"][:-1]), "uv, obs_image and obs_point must share the same length"),
        (dict(obs, marks=np.ones(3, bool)), "marks must have one entry per track: 3 given for 2 tracks"),
        (dict(obs, distance=np.zeros((1, 4))), "distance must have one row per track: 1 given for 2 tracks"),
        (dict(obs, quaternions_wxyz=bad_q), "quaternions_wxyz[0] has norm 2, which is not a rotation"),
        (dict(obs, quaternions_wxyz=nan_q), "quaternions_wxyz[1] has norm NaN, which is not a rotation"),
        (dict(obs, obs_image=img), "obs_image[4] = 3 is past the 3 images given"),
        (dict(obs, obs_point=pnt), "obs_point[5] = 2 is past the 2 points given"),
    ]


@pytest.mark.parametrize("index", range(len(checks())))
def test_refusals_in_check_order(index):
    kwargs, message = checks()[index]
    with pytest.raises(ValueError) as info:
        tri(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs", [
    dict(uv=np.zeros((1, 2), np.float32)),
    dict(obs_image=np.zeros(1, np.int64)),
    dict(marks=np.zeros(1, np.int64)),
    dict(dirs=np.zeros(3)),
    dict(likelihood_threshold=None),
    dict(cheirality=None),
    dict(few=None),
    dict(n_points=-1),
])
def test_wrong_types(kwargs):
    with pytest.raises((TypeError, OverflowError)):
        tri(**kwargs)
    with pytest.raises(TypeError):
        tri(np.zeros((1, 3)))


def test_accepted_edges():
    obs, _, _ = scene(n_points=2)
    tri(**obs, likelihood_sigma_px=5e-324)
    empty = dict(obs, n_points=0, uv=np.zeros((0, 2)), obs_image=np.zeros(0, np.uint32),
                 obs_point=np.zeros(0, np.uint32))
    assert tri(**empty, distance=np.zeros((0, 4)))["xyzw"].shape == (0, 4)


def test_a_track_count_far_past_the_observations():
    obs, _, _ = scene(n_points=2)
    with pytest.raises(ValueError) as info:
        tri(**dict(obs, n_points=2**31))
    assert str(info.value) == ("n_points = 2147483648 is more than the 6 observations can fill: "
                               "a result of 2147483648 entries would be nearly all empty")
    # Tracks without observations are answered as too few while they stay few.
    out = tri(**dict(obs, n_points=5000))
    assert out["xyzw"].shape == (5000, 4) and out["census"]["few"] == 4998


def test_the_core_call_releases_the_lock():
    obs, _, _ = scene(n_points=20000, n_images=3)
    assert any(releases_the_lock(lambda: tri(**obs, cheirality=True)) for _ in range(3))
