"""orvane.reconstruction: ZuvoReconstruction (building, saving, loading, columns) and RangeExpr."""

import os
import subprocess
import sys

import numpy as np
import pytest

from orvane import _orvane

rec = _orvane.reconstruction
geo = _orvane.geometry
ZR = rec.ZuvoReconstruction
RangeExpr = rec.RangeExpr

N_IMAGES, N_POINTS = 3, 5


def camera():
    return geo.CameraIntrinsics("PINHOLE", 640, 480, {"focal_length_x": 500.0, "focal_length_y": 500.0,
                                                      "principal_point_x": 320.0, "principal_point_y": 240.0})


def recon_dict(offset=(3.0, 4.0), thumbnails=False):
    """Three identity-rotation cameras in front of five points, keypoints inline at projection + offset."""
    point_idx, image_idx = [], []
    for p in range(N_POINTS):
        for i in range(N_IMAGES):
            if (p + i) % 4 != 3:
                point_idx.append(p)
                image_idx.append(i)
    m = len(point_idx)
    rng = np.random.default_rng(1)
    positions = np.column_stack([rng.uniform(-1, 1, N_POINTS), rng.uniform(-1, 1, N_POINTS),
                                 rng.uniform(-6, -4, N_POINTS), np.ones(N_POINTS)])
    q = np.zeros((N_IMAGES, 4))
    q[:, 0] = 1.0
    t = np.column_stack([-np.arange(N_IMAGES) * 0.2, np.zeros(N_IMAGES), np.zeros(N_IMAGES)])
    cam = camera()
    keypoints = np.zeros((m, 2), np.float32)
    for row, (p, i) in enumerate(zip(point_idx, image_idx)):
        u, v = cam.ray_to_pixel(list(positions[p, :3] + t[i]))
        keypoints[row] = (u + offset[0], v + offset[1])
    d = {
        "metadata": {
            "version": 11, "operation": "test", "tool": "pytest", "tool_version": "0.9", "tool_options": {"b": 1},
            "workspace": {"absolute_path": "", "relative_path": "",
                          "contents": {"feature_tool": "t", "feature_type": "sift", "feature_options": {},
                                       "feature_prefix_dir": ""}},
            "image_count": N_IMAGES, "point_count": N_POINTS, "observation_count": m, "camera_count": 1,
            "feature_source": "sift_files",
            "lineage": [],
        },
        "cameras": [cam],
        "image_names": [f"img_{i}.jpg" for i in range(N_IMAGES)],
        "feature_tool_hashes": [bytes([i] * 16) for i in range(N_IMAGES)],
        "sift_content_hashes": [bytes(range(16 * i, 16 * i + 16)) for i in range(N_IMAGES)],
        "camera_indexes": np.zeros(N_IMAGES, np.uint32),
        "quaternions_wxyz": q,
        "translations_xyz": t,
        "positions_xyzw": positions,
        "colors_rgb": rng.integers(0, 256, (N_POINTS, 3), dtype=np.uint8),
        "reprojection_errors": np.zeros(N_POINTS, np.float32),
        "image_indexes": np.array(image_idx, np.uint32),
        "feature_indexes": np.arange(m, dtype=np.uint32),
        "keypoints_xy": keypoints,
        "point_indexes": np.array(point_idx, np.uint32),
        "observation_counts": np.bincount(point_idx, minlength=N_POINTS).astype(np.uint32),
    }
    if thumbnails:
        d["thumbnails_y_x_rgb"] = rng.integers(0, 256, (N_IMAGES, 128, 128, 3), dtype=np.uint8)
    return d


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / ".vyo-workspace.json").write_text("{}")
    return ws


def test_class_has_no_constructor():
    with pytest.raises(TypeError):
        ZR()


def test_errors_are_recomputed_from_the_keypoints():
    r = ZR.from_data("/nowhere", recon_dict(offset=(3.0, 4.0)))
    np.testing.assert_allclose(r.errors, np.full(N_POINTS, 5.0), atol=1e-3)
    assert r.content_xxh128 == ""
    assert r.workspace_dir == "/nowhere"
    assert r.feature_source == "sift_files"
    assert r.image_file_hashes is None
    assert r.track_feature_indexes.dtype == np.uint32


def test_from_data_save_load_round_trip(workspace):
    r = ZR.from_data(str(workspace), recon_dict(thumbnails=True))
    m = r.observation_count
    assert repr(r) == f"ZuvoReconstruction(images=3, points=5, observations={m})"
    path = workspace / "sub" / "r.zuvo"
    r.save(path, operation="export")
    loaded = ZR.load(path)
    assert repr(loaded) == repr(r)
    assert len(loaded.content_xxh128) == 32
    assert loaded.metadata()["workspace"]["relative_path"] == ".."
    assert loaded.metadata()["timestamp"] == r.metadata()["timestamp"] != ""
    for name in ["positions_xyzw", "colors", "errors", "quaternions_wxyz", "translations", "keypoints_xy",
                 "track_image_indexes", "track_point_indexes", "observation_counts", "thumbnails_y_x_rgb",
                 "depth_histogram_counts"]:
        np.testing.assert_array_equal(getattr(loaded, name), getattr(r, name), err_msg=name)
    assert loaded.image_names == r.image_names
    assert loaded.sift_content_hashes == r.sift_content_hashes
    assert loaded.depth_statistics == r.depth_statistics


def test_from_data_refusals():
    d = recon_dict()
    del d["positions_xyzw"]
    with pytest.raises(KeyError):
        ZR.from_data("/w", d)
    with pytest.raises(TypeError):
        ZR.from_data("/w", [1, 2])
    d = recon_dict()
    d["observation_counts"] = d["observation_counts"] + 1
    with pytest.raises(ValueError, match="^Invalid format: observation counts sum to"):
        ZR.from_data("/w", d)
    d = recon_dict()
    d["point_constraints"] = np.zeros(N_POINTS, np.uint8)
    with pytest.raises(ValueError, match="'constraint_distances' is missing"):
        ZR.from_data("/w", d)


def test_normals_given_kept_or_absent():
    d = recon_dict()
    d["normals_xyz"] = None
    assert not ZR.from_data("/w", d).has_normals
    d = recon_dict()
    given = np.tile(np.array([[0.0, 0.0, 1.0]], np.float32), (N_POINTS, 1))
    given[1] = 0.0
    d["normals_xyz"] = given
    r = ZR.from_data("/w", d)
    assert r.has_normals
    np.testing.assert_array_equal(r.normals[[0, 2, 3, 4]], given[[0, 2, 3, 4]])
    assert np.linalg.norm(r.normals[1]) == pytest.approx(1.0, abs=1e-5)


STAMPS = [
    ({}, {"operation": "test", "tool": "pytest", "tool_version": "0.9"}),
    ({"operation": "op"}, {"operation": "op", "tool": "orvane", "tool_version": "0.3.0", "point_count": 5}),
    ({"operation": "op", "tool_name": "other"}, {"tool": "other", "tool_version": "0.9"}),
    ({"operation": "op", "workspace_path": "a\\b\\c"}, {"workspace.relative_path": "a/b/c"}),
    ({"operation": "op"}, {"workspace.relative_path": ""}),
    ({"minimal": True, "tool_options": {"k": 1}}, {"tool_options": {"k": 1}, "workspace.absolute_path": ""}),
    ({"tool_options": {"c": [1, 2]}}, {"tool_options": {"b": 1, "c": [1, 2]}}),
]


@pytest.mark.parametrize("kwargs,want", STAMPS)
def test_save_stamps(workspace, kwargs, want):
    r = ZR.from_data(str(workspace), recon_dict())
    before = r.metadata()
    r.save(workspace / "r.zuvo", **kwargs)
    after = r.metadata()
    assert after["timestamp"] != before.get("timestamp")
    for key, value in want.items():
        node = after
        for part in key.split("."):
            node = node[part]
        assert node == value, key
    if "operation" in kwargs:
        assert after["workspace"]["absolute_path"] == str(workspace)
    assert "lineage" not in after


def test_failed_saves_change_nothing(workspace):
    r = ZR.from_data(str(workspace), recon_dict())
    before = r.metadata()
    with pytest.raises(ValueError, match="pass operation alongside workspace_path"):
        r.save(workspace / "x.zuvo", workspace_path="w")
    blocker = workspace / "file"
    blocker.write_text("not a directory")
    with pytest.raises(OSError):
        r.save(blocker / "r.zuvo", operation="op", tool_name="t", minimal=True)
    assert r.metadata() == before
    assert not (workspace / "x.zuvo").exists()
    with pytest.raises(TypeError):
        r.save(workspace / "x.zuvo", tool_options=[1])


def test_copies_and_the_thumbnail_view():
    r = ZR.from_data("/w", recon_dict(thumbnails=True))
    pos = r.positions
    pos[:] = 7.0
    assert not np.any(r.positions == 7.0)
    a, b = r.metadata(), r.metadata()
    assert a == b and a is not b
    a["tool"] = "changed"
    assert r.metadata()["tool"] == "pytest"
    view = r.thumbnails_y_x_rgb
    assert view.shape == (3, 128, 128, 3) and not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0, 0, 0] = 1
    assert np.shares_memory(view, r.thumbnails_y_x_rgb)
    del r
    assert view.sum() >= 0  # the view keeps its memory alive


def test_column_shapes():
    r = ZR.from_data("/w", recon_dict())
    assert r.positions.shape == (5, 3) and r.positions_xyzw.shape == (5, 4)
    assert r.quaternions_wxyz.shape == (3, 4) and r.camera_indexes.dtype == np.uint32
    assert r.depth_histogram_counts.shape == (3, 128)
    assert r.point_is_at_infinity.dtype == bool and not r.point_is_at_infinity.any()
    assert r.normals.shape == (5, 3)
    assert r.thumbnails_y_x_rgb is None and r.point_constraints is None and r.constraint_distances is None
    assert r.rig_frame_data is None and r.world_space_unit is None and r.patch_bitmap_resolution is None
    cams = r.cameras
    assert len(cams) == 1 and isinstance(cams[0], geo.CameraIntrinsics) and cams[0] is not r.cameras[0]
    d = recon_dict()
    d["metadata"].update(point_count=0, observation_count=0)
    for key in ["positions_xyzw", "colors_rgb", "keypoints_xy"]:
        d[key] = d[key][:0]
    for key in ["reprojection_errors", "image_indexes", "feature_indexes", "point_indexes", "observation_counts"]:
        d[key] = d[key][:0]
    empty = ZR.from_data("/w", d)
    assert empty.positions.shape == (0, 0) and empty.errors.shape == (0,) and empty.point_count == 0


def test_transforms():
    r = ZR.from_data("/w", recon_dict())
    t = geo.Se3Transform(scale=2.0)
    moved = r.apply_transform(t)
    np.testing.assert_allclose(moved.positions, 2.0 * r.positions)
    np.testing.assert_allclose((t @ r).positions, moved.positions)
    np.testing.assert_allclose(moved.errors, r.errors, atol=1e-4)
    same = r.apply_transform(geo.Se3Transform.identity())
    np.testing.assert_allclose(same.translations, r.translations, atol=1e-12)
    for bad in [0.0, -1.0, float("nan")]:
        with pytest.raises(ValueError, match="scale must be finite and positive"):
            r.apply_transform(geo.Se3Transform(scale=bad))
    with pytest.raises(TypeError):
        r.apply_transform("not a transform")


# ---- RangeExpr ----

TEXTS = [
    ("1-10:2", [1, 3, 5, 7, 9], "1-9:2"),
    ("10-1:-3", [1, 4, 7, 10], "1-10:3"),
    ("1-2", [1, 2], "1,2"),
    ("3,1,2", [1, 2, 3], "1-3"),
    (" 4 , 6 - 8 ", [4, 6, 7, 8], "4,6-8"),
    ("-5--3", [-5, -4, -3], "-5--3"),
    ("4611686018427387903", [4611686018427387903], "4611686018427387903"),
]


@pytest.mark.parametrize("text,values,form", TEXTS)
def test_range_texts(text, values, form):
    r = RangeExpr(text)
    assert list(r) == values
    assert str(r) == form and repr(r) == f'RangeExpr("{form}")'
    assert len(r) == len(values)
    assert all(v in r for v in values) and (values[-1] + 1) not in r
    assert RangeExpr(form) == r and hash(RangeExpr(form)) == hash(r)


REFUSALS = [
    ("", "Empty expression"),
    ("1,", "Trailing comma in range expression: '1,'"),
    ("1,,2", "Expected integer in '1,,2'"),
    ("5-1", "Descending range 5-1 requires a negative step"),
    ("1-3,2-5", "Range expression has overlapping ranges: 1-3 and 2-5"),
    ("1,1", "Range expression has overlapping ranges: 1 and 1"),
    ("+1", "Expected integer in '+1'"),
    ("1-", "Unexpected end of expression: '1-'"),
    ("1x", "Unexpected 'x' in '1x'"),
    ("1-3x", "Expected ':' or ',' in '1-3x'"),
    ("1-3:0", "Step must not be zero"),
    ("3-1:1", "Range: a descending range must have a negative step"),
    ("1-3:-1", "Range: an ascending range must have a positive step"),
    ("99999999999999999999", "Invalid integer '99999999999999999999' in '99999999999999999999'"),
    ("4611686018427387904", "Integer overflow: result is outside the 64-bit signed range"),
    (",".join(str(2 * i) for i in range(10001)),
     "Range expression has too many sub-ranges (> 10000): '" + ",".join(str(2 * i) for i in range(10001)) + "'"),
]


@pytest.mark.parametrize("text,message", REFUSALS)
def test_range_refusals(text, message):
    with pytest.raises(ValueError) as e:
        RangeExpr(text)
    assert str(e.value) == message


def test_range_lists_and_protocols():
    assert str(RangeExpr.from_list([3, 1, 2, 2])) == "1-3"
    a, b = RangeExpr.from_list([1, 3]), RangeExpr("1,3")
    assert str(a) == str(b) == "1,3" and a != b and hash(a) != hash(b)
    with pytest.raises(ValueError, match="range expression cannot be empty"):
        RangeExpr.from_list([])
    with pytest.raises(ValueError, match="Integer overflow"):
        RangeExpr.from_list([4611686018427387904])
    with pytest.raises(TypeError):
        RangeExpr.from_list("123")
    with pytest.raises(OverflowError):
        RangeExpr.from_list([2 ** 64])
    with pytest.raises(TypeError):
        RangeExpr(5)
    r = RangeExpr("1-5")
    with pytest.raises(TypeError):
        "1" in r
    assert (r == 1) is False
    with pytest.raises(TypeError):
        r < 1
    it = iter(r)
    assert iter(it) is it and next(it) == 1
    assert "PyRangeExprIter" not in dir(rec)
    # Lazy iteration over a huge expression.
    big = RangeExpr("0-4611686018427387902")
    assert len(big) == 4611686018427387903
    assert next(iter(big)) == 0


def test_range_hash_is_cpython_siphash_with_zero_key():
    r = RangeExpr("1-10:3,20")
    parts = [len([1, 1])] + [1, 10, 3, 20, 20, 1]
    data = b"".join(int(v).to_bytes(8, "little", signed=True) for v in parts)
    code = f"print(hash({data!r}))"
    env = dict(os.environ, PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert hash(r) == int(out.stdout)


def test_old_convention_dictionaries_are_converted():
    d = recon_dict()
    d["metadata"]["version"] = 4
    r = ZR.from_data("/w", d)
    p = d["positions_xyzw"]
    # The COLMAP world (x, y, z) is the canonical (x, z, -y); versions up to 4 store it.
    np.testing.assert_allclose(r.positions, np.column_stack([p[:, 0], p[:, 2], -p[:, 1]]), atol=1e-12)
    assert r.metadata()["version"] == 11
    assert {"RangeExpr", "ZuvoReconstruction"} <= set(rec.__all__)


def test_save_holds_the_object_exclusively(workspace):
    r = ZR.from_data(str(workspace), recon_dict())
    seen = []

    class Sneaky:
        def __fspath__(self):
            try:
                r.point_count
            except RuntimeError as e:
                seen.append(str(e))
            return str(workspace / "s.zuvo")

    r.save(Sneaky())
    assert seen == ["Already mutably borrowed"]
    assert (workspace / "s.zuvo").exists()


def test_point_and_image_subsets():
    r = ZR.from_data("/nowhere", recon_dict())
    mask = np.array([True, False, True, True, False])
    kept = r.filter_points_by_mask(mask)
    np.testing.assert_array_equal(kept.positions_xyzw, r.positions_xyzw[mask])
    np.testing.assert_array_equal(kept.observation_counts, r.observation_counts[mask])
    assert r.point_count == N_POINTS
    for bad, exc, message in [
        (mask[:4], ValueError, "mask length (4) must match point count (5)"),
        (np.ones(10, bool)[::2], ValueError,
         "mask must be a contiguous array: The given array is not contiguous or is misaligned."),
        (mask.astype(np.uint8), TypeError, None),
        ([True] * 5, TypeError, None),
    ]:
        with pytest.raises(exc) as info:
            r.filter_points_by_mask(bad)
        if message is not None:
            assert str(info.value) == message
    sub = r.subset_by_image_indices(np.array([2, 0], np.uint32))
    assert sub.image_names == ["img_2.jpg", "img_0.jpg"] and sub.point_count == N_POINTS
    dropped = r.subset_by_image_indices(image_indices=np.array([1], np.uint32), drop_orphaned_points=True)
    assert dropped.point_count == int(np.sum(np.isin(np.arange(N_POINTS), r.track_point_indexes[r.track_image_indexes == 1])))
    for bad, exc, message in [
        (np.array([0, 3], np.uint32), ValueError, "image index 3 out of bounds (image_count=3)"),
        (np.array([1, 1], np.uint32), ValueError, "duplicate image index 1 in selection"),
        (np.array([0, 0, 1, 1], np.uint32)[::2], ValueError,
         "image_indices must be a contiguous array: The given array is not contiguous or is misaligned."),
        (np.array([0], np.int64), TypeError, None),
        ([0], TypeError, None),
    ]:
        with pytest.raises(exc) as info:
            r.subset_by_image_indices(bad)
        if message is not None:
            assert str(info.value) == message
