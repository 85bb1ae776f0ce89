"""ZuvoReconstruction: reprojection noise, per-observation errors and the recomputed point errors."""


import numpy as np
import pytest

from lock_probe import during_release, releases_the_lock
from orvane import _orvane
from test_reconstruction import camera, recon_dict
from argument_notes import noted

io = _orvane.io

rec = _orvane.reconstruction
geo = _orvane.geometry
ZR = rec.ZuvoReconstruction

F, CX, CY = 500.0, 320.0, 240.0
GATE, MAD = 30.0, 1.482602218505602


def project(xyzw, t):
    """Rows of (x, y, z, w) through translations t (one, or one per row): the pinhole projection of the fixture's cameras (identity rotation, looking down -z, y up); a
    point at infinity (w = 0) projects as its direction."""
    c = xyzw[:, :3] + xyzw[:, 3:] * t
    depth = -c[:, 2]
    return np.column_stack([CX + F * c[:, 0] / depth, CY - F * c[:, 1] / depth])


def scene(n_points=12, n_images=4, camera_of_image=(0, 1, 0, 1), n_cameras=3, sigma=0.7, outliers=(),
          infinity=(), unseen=(), seed=5):
    """Every point seen by every image, observed at its projection plus Gaussian noise; rows in
    `outliers` get a 100 px offset. Returns the data dict and the (M, 2) offsets (observed − projected)."""
    rng = np.random.default_rng(seed)
    positions = np.column_stack([rng.uniform(-1, 1, n_points), rng.uniform(-1, 1, n_points),
                                 rng.uniform(-7, -4, n_points), np.ones(n_points)])
    for p in infinity:
        positions[p] = [*(positions[p, :3] / np.linalg.norm(positions[p, :3])), 0.0]
    t = np.column_stack([-np.arange(n_images) * 0.3, np.zeros(n_images), np.zeros(n_images)])
    point_idx = [p for p in range(n_points) if p not in unseen for _ in range(n_images)]
    image_idx = [i for p in range(n_points) if p not in unseen for i in range(n_images)]
    m = len(point_idx)
    offsets = rng.normal(0.0, sigma, (m, 2))
    for row in outliers:
        offsets[row] = (80.0, -60.0)
    keypoints = (project(positions[point_idx], t[image_idx]) + offsets).astype(np.float32)
    d = recon_dict()
    d["metadata"].update(image_count=n_images, point_count=n_points, observation_count=m, camera_count=n_cameras)
    d.update({
        "cameras": [camera() for _ in range(n_cameras)],
        "image_names": [f"img_{i}.jpg" for i in range(n_images)],
        "feature_tool_hashes": [bytes([i] * 16) for i in range(n_images)],
        "sift_content_hashes": [bytes([i + 1] * 16) for i in range(n_images)],
        "camera_indexes": np.array(camera_of_image, np.uint32),
        "quaternions_wxyz": np.tile([1.0, 0.0, 0.0, 0.0], (n_images, 1)),
        "translations_xyz": t,
        "positions_xyzw": positions,
        "colors_rgb": np.zeros((n_points, 3), np.uint8),
        "reprojection_errors": np.zeros(n_points, np.float32),
        "image_indexes": np.array(image_idx, np.uint32),
        "feature_indexes": np.arange(m, dtype=np.uint32),
        "keypoints_xy": keypoints,
        "point_indexes": np.array(point_idx, np.uint32),
        "observation_counts": np.bincount(point_idx, minlength=n_points).astype(np.uint32),
    })
    return d


def digest(i):
    return f"{i:02x}" * 16


def write_sifts(ws, d):
    """One .sift file per image holding every track row's keypoint (feature f is track row f)."""
    m = len(d["point_indexes"])
    rng = np.random.default_rng(9)
    for i, name in enumerate(d["image_names"]):
        io.write_sift(str(ws / f"{name}.sift"), {
            "feature_tool_metadata": {"feature_tool": "t", "feature_type": "sift", "feature_options": {}},
            "metadata": {"version": 1, "image_name": name, "image_file_xxh128": digest(i + 10),
                         "image_file_size": 1000, "image_width": 640, "image_height": 480, "feature_count": m},
            "positions_xy": d["keypoints_xy"],
            "affine_shapes": np.tile(np.eye(2, dtype=np.float32) * 3.0, (m, 1, 1)),
            "descriptors": rng.integers(0, 256, (m, 128), dtype=np.uint8),
            "thumbnail_y_x_rgb": np.zeros((128, 128, 3), np.uint8),
        })


def residuals(d):
    """(projected − observed per observation, its camera), computed from the dictionary alone."""
    proj = project(d["positions_xyzw"][d["point_indexes"]], d["translations_xyz"][d["image_indexes"]])
    return proj - d["keypoints_xy"].astype(np.float64), d["camera_indexes"][d["image_indexes"]]


def oracle_noise(d):
    """The gated noise over the observations of finite points, in NumPy."""
    res, cams = residuals(d)
    finite = d["positions_xyzw"][d["point_indexes"], 3] != 0
    res, cams = res[finite], cams[finite]
    n_cameras = len(d["cameras"])
    q = (res ** 2).sum(axis=1)
    kept = np.ones(len(res), bool)
    for c in range(n_cameras):
        mine = cams == c
        if mine.any():
            spread = MAD * np.median(np.abs(res[mine]).ravel())
            if spread > 0:
                kept[mine] = q[mine] <= (GATE * spread) ** 2
    sig = np.full(n_cameras, np.nan)
    counts = np.zeros(n_cameras, np.int64)
    for c in range(n_cameras):
        sel = kept & (cams == c)
        counts[c] = sel.sum()
        if counts[c]:
            sig[c] = np.sqrt(q[sel].sum() / (2 * counts[c]))
    total = np.sqrt(q[kept].sum() / (2 * kept.sum())) if kept.any() else None
    return total, int(kept.sum()), int((~kept).sum()), sig, counts


def test_noise_matches_an_independent_computation():
    d = scene(outliers=(3, 17), infinity=(5,))
    r = ZR.from_data("/nowhere", d)
    noise = r.reprojection_noise()
    assert list(noise) == ["sigma_px", "observation_count", "outlier_count", "per_camera_sigma_px",
                           "per_camera_observation_count"]
    sigma, count, outliers, per_sigma, per_count = oracle_noise(d)
    assert (noise["observation_count"], noise["outlier_count"]) == (count, outliers)
    assert (count, outliers) == (12 * 4 - 4 - 2, 2)
    assert noise["sigma_px"] == pytest.approx(sigma, rel=1e-5)
    assert r.reprojection_noise_px() == noise["sigma_px"]
    # Three cameras, whatever the image count; the unused third has nothing counted.
    for key, dtype in [("per_camera_sigma_px", np.float64), ("per_camera_observation_count", np.int64)]:
        a = noise[key]
        assert a.dtype == dtype and a.shape == (3,) and a.flags.c_contiguous and a.flags.writeable
    np.testing.assert_allclose(noise["per_camera_sigma_px"], per_sigma, rtol=1e-5)
    assert np.isnan(noise["per_camera_sigma_px"][2])
    np.testing.assert_array_equal(noise["per_camera_observation_count"], per_count)


def test_no_counted_observation_gives_none():
    r = ZR.from_data("/nowhere", scene(infinity=range(12)))
    assert r.reprojection_noise_px() is None
    noise = r.reprojection_noise()
    assert noise["sigma_px"] is None and noise["observation_count"] == 0 and noise["outlier_count"] == 0
    assert np.isnan(noise["per_camera_sigma_px"]).all()
    np.testing.assert_array_equal(noise["per_camera_observation_count"], [0, 0, 0])


def test_observation_errors_of_one_image():
    d = scene(infinity=(2,), unseen=(7,))
    r = ZR.from_data("/nowhere", d)
    res, _ = residuals(d)
    for image in range(4):
        got = r.compute_observation_reprojection_errors(image)
        rows = np.flatnonzero(d["image_indexes"] == image)
        assert got.dtype == np.float32 and got.shape == (len(rows), 2) and got.flags.c_contiguous
        # Feature indexes in ascending order; here feature f is track row f.
        np.testing.assert_array_equal(got[:, 0], d["feature_indexes"][rows].astype(np.float32))
        np.testing.assert_allclose(got[:, 1], np.hypot(*res[rows].T), rtol=1e-4, atol=1e-4)
    assert r.compute_observation_reprojection_errors(image_index=np.uint8(1)).shape == (11, 2)


def test_observation_errors_of_an_unobserved_image():
    d = scene(n_images=3, camera_of_image=(0, 1, 0))
    keep = d["image_indexes"] != 2
    m = int(keep.sum())
    d["metadata"]["observation_count"] = m
    for key in ["image_indexes", "point_indexes", "keypoints_xy"]:
        d[key] = d[key][keep]
    d["feature_indexes"] = np.arange(m, dtype=np.uint32)
    d["observation_counts"] = np.bincount(d["point_indexes"], minlength=12).astype(np.uint32)
    got = ZR.from_data("/nowhere", d).compute_observation_reprojection_errors(2)
    assert got.shape == (0, 2) and got.dtype == np.float32


@pytest.mark.parametrize("index, exc, message", [
    (4, IndexError, "image_index 4 out of range (image_count=4)"),
    (2 ** 40, IndexError, "image_index 1099511627776 out of range (image_count=4)"),
    (-1, OverflowError, None),
    (1.0, TypeError, None),
    ("0", TypeError, None),
])
def test_observation_error_refusals(index, exc, message):
    r = ZR.from_data("/nowhere", scene())
    with pytest.raises(exc) as info:
        r.compute_observation_reprojection_errors(index)
    if message is not None:
        assert str(info.value) == message
    else:
        assert noted("image_index") in getattr(info.value, "__notes__", [])


def test_errors_read_from_sift_files_and_their_absence(tmp_path):
    d = scene(n_points=6, n_images=3, camera_of_image=(0, 1, 0), n_cameras=2, infinity=(2,))
    write_sifts(tmp_path, d)
    res, _ = residuals(d)
    keypoints = d.pop("keypoints_xy")
    # The recorded content hashes do not match the files, so the keypoints are not filled in.
    r = ZR.from_data(str(tmp_path), d)
    assert r.keypoints_xy is None
    rows = np.flatnonzero(d["image_indexes"] == 1)
    got = r.compute_observation_reprojection_errors(1)
    np.testing.assert_allclose(got[:, 1], np.hypot(*res[rows].T), rtol=1e-4, atol=1e-4)
    errors = r.errors
    missing = tmp_path / "img_1.jpg.sift"
    missing.unlink()
    for call in [lambda: r.compute_observation_reprojection_errors(1), r.reprojection_noise,
                 r.reprojection_noise_px, r.recompute_point_errors, r.recompute_infinity_point_errors]:
        with pytest.raises(OSError) as info:
            call()
        assert str(info.value).startswith(f"failed to read SIFT file '{missing}': ")
    assert r.errors.tobytes() == errors.tobytes()
    assert r.compute_observation_reprojection_errors(0).shape == (6, 2)
    # With the keypoints inline nothing is read.
    for f in tmp_path.glob("*.sift"):
        f.unlink()
    d["keypoints_xy"] = keypoints
    inline = ZR.from_data(str(tmp_path), d)
    np.testing.assert_allclose(inline.compute_observation_reprojection_errors(1), got, rtol=1e-5)
    assert inline.recompute_point_errors() is None


def test_infinity_recomputation_reads_only_what_it_needs(tmp_path):
    d = scene(n_points=6, n_images=3, camera_of_image=(0, 1, 0), n_cameras=2)
    write_sifts(tmp_path, d)
    del d["keypoints_xy"]
    r = ZR.from_data(str(tmp_path), d)
    for f in tmp_path.glob("*.sift"):
        f.unlink()
    # No point at infinity: no file is needed.
    assert r.recompute_infinity_point_errors() is None


def stale(d, replaced):
    """The base of `d`, the materialised reconstruction in which the points `replaced` carry the error
    100 + index, and the base point of each of its rows."""
    base = ZR.from_data("/nowhere", d)
    edited = rec.EditedReconstruction(base)
    origin = {}
    for p in replaced:
        record = edited.point(p)
        record["error"] = 100.0 + p
        origin[edited.replace_point(p, record)] = p
    plain, _, inverse = edited.materialize()
    return base, plain, np.array([origin.get(i, i) for i in inverse])


def test_recomputed_point_errors_match_the_mean_distance():
    d = scene(infinity=(4,), unseen=(9,))
    res, _ = residuals(d)
    dist = np.hypot(*res.T)
    want = np.array([dist[d["point_indexes"] == p].mean() if p != 9 else np.nan for p in range(12)])
    base, plain, inverse = stale(d, replaced=(0, 4))
    np.testing.assert_allclose(base.errors, want, rtol=1e-4)
    before = plain.errors
    assert sorted(before[np.isin(inverse, [0, 4])]) == [100.0, 104.0]
    earlier = plain.filter_points_by_mask(np.ones(12, bool))
    assert plain.recompute_point_errors() is None
    np.testing.assert_allclose(plain.errors, want[inverse], rtol=1e-4)
    # A copy made before keeps the stale errors.
    np.testing.assert_array_equal(earlier.errors, before)


def test_infinity_recomputation_leaves_finite_points_alone():
    d = scene(infinity=(4, 6))
    base, plain, inverse = stale(d, replaced=(0, 4, 6))
    before = plain.errors
    assert plain.recompute_infinity_point_errors() is None
    after = plain.errors
    finite = ~np.isin(inverse, [4, 6])
    assert after[finite].tobytes() == before[finite].tobytes()
    np.testing.assert_allclose(after[~finite], base.errors[inverse[~finite]], rtol=1e-6)
    assert 100.0 in after


def test_members_join_the_class_in_order():
    names = list(vars(ZR))
    order = ["depth_histogram_counts", "subset_by_image_indices", "filter_points_by_mask",
             "compute_observation_reprojection_errors", "recompute_point_errors", "recompute_infinity_point_errors",
             "apply_transform", "to_embedded_patches", "reprojection_noise_px", "reprojection_noise",
             "source_metadata", "rig_frame_data", "world_space_unit", "__repr__"]
    assert [n for n in names if n in order] == order


@pytest.fixture(scope="module")
def big():
    return ZR.from_data("/nowhere", scene(n_points=20000, n_images=3, camera_of_image=(0, 1, 2)))


@pytest.mark.parametrize("call", [ZR.reprojection_noise, ZR.reprojection_noise_px])
def test_the_noise_releases_the_lock(big, call):
    r = big
    assert any(releases_the_lock(lambda: call(r)) for _ in range(3))


def test_errors_and_recomputations_keep_the_lock(big):
    r = big
    assert not releases_the_lock(lambda: r.compute_observation_reprojection_errors(0))
    assert not releases_the_lock(r.recompute_point_errors)


def borrow_error(action):
    try:
        action()
    except RuntimeError as e:
        return str(e)
    return "no error"


def test_a_recomputation_meets_a_reader_without_the_lock(big):
    r = big
    errors = lambda: [borrow_error(r.recompute_point_errors), borrow_error(r.recompute_infinity_point_errors)]
    for _ in range(5):
        seen = during_release(r.reprojection_noise, errors)
        if seen is not None:
            break
    assert seen == ["Already borrowed", "Already borrowed"]


def test_shared_members_meet_a_writer(tmp_path):
    r = ZR.from_data(str(tmp_path), scene())
    seen = []

    class Sneaky:
        def __fspath__(self):
            for action in (r.reprojection_noise, r.reprojection_noise_px,
                           lambda: r.compute_observation_reprojection_errors(0), r.to_embedded_patches):
                seen.append(borrow_error(action))
            return str(tmp_path / "s.zuvo")

    r.save(Sneaky())
    assert seen == ["Already mutably borrowed"] * 4


def test_recomputation_meets_the_index_conversion():
    r = ZR.from_data("/nowhere", scene())

    class Index:
        def __index__(self):
            r.recompute_point_errors()
            return 0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        r.compute_observation_reprojection_errors(Index())
