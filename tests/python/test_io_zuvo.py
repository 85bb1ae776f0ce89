"""orvane.io reconstruction files: the reconstruction dictionary both ways and its refusals."""

import numpy as np
import pytest

from orvane import _orvane

io = _orvane.io
CI = _orvane.geometry.CameraIntrinsics

N_IMAGES, N_POINTS = 3, 5


def camera():
    return CI("PINHOLE", 640, 480, {"focal_length_x": 500.0, "focal_length_y": 500.0, "principal_point_x": 320.0,
                                    "principal_point_y": 240.0})


def recon_dict():
    point_idx, image_idx = [], []
    for p in range(N_POINTS):
        for i in range(N_IMAGES):
            if (p + i) % 4 != 3:
                point_idx.append(p)
                image_idx.append(i)
    m = len(point_idx)
    counts = np.bincount(point_idx, minlength=N_POINTS).astype(np.uint32)
    rng = np.random.default_rng(1)
    positions = np.column_stack([rng.uniform(-1, 1, N_POINTS), rng.uniform(-1, 1, N_POINTS),
                                 rng.uniform(-6, -4, N_POINTS), np.ones(N_POINTS)])
    q = np.zeros((N_IMAGES, 4))
    q[:, 0] = 1.0
    return {
        "metadata": {
            "version": 11, "operation": "test", "tool": "pytest", "tool_version": "0", "tool_options": {"b": 1, "a": 2},
            "workspace": {"absolute_path": "", "relative_path": "",
                          "contents": {"feature_tool": "t", "feature_type": "sift", "feature_options": {},
                                       "feature_prefix_dir": ""}},
            "image_count": N_IMAGES, "point_count": N_POINTS, "observation_count": m, "camera_count": 1,
            "feature_source": "sift_files",
        },
        "cameras": [camera()],
        "image_names": [f"img_{i}.jpg" for i in range(N_IMAGES)],
        "feature_tool_hashes": [bytes([i] * 16) for i in range(N_IMAGES)],
        "sift_content_hashes": [bytes(range(16 * i, 16 * i + 16)) for i in range(N_IMAGES)],
        "camera_indexes": np.zeros(N_IMAGES, np.uint32),
        "quaternions_wxyz": q,
        "translations_xyz": np.column_stack([-np.arange(N_IMAGES) * 0.2, np.zeros(N_IMAGES), np.zeros(N_IMAGES)]),
        "positions_xyzw": positions,
        "colors_rgb": rng.integers(0, 256, (N_POINTS, 3), dtype=np.uint8),
        "reprojection_errors": rng.uniform(0, 1, N_POINTS).astype(np.float32),
        "image_indexes": np.array(image_idx, np.uint32),
        "feature_indexes": np.arange(m, dtype=np.uint32),
        "point_indexes": np.array(point_idx, np.uint32),
        "observation_counts": counts,
    }


@pytest.fixture
def written(tmp_path):
    path = tmp_path / "r.zuvo"
    io.write_zuvo(path, recon_dict())
    return path


KEYS = ["workspace_dir", "metadata", "content_hash", "cameras", "depth_statistics", "image_names",
        "feature_tool_hashes", "sift_content_hashes", "image_file_hashes", "camera_indexes", "quaternions_wxyz",
        "translations_xyz", "positions_xyzw", "colors_rgb", "reprojection_errors", "normals_xyz",
        "normal_confidence", "point_constraints", "constraint_distances", "constraint_reference_images",
        "patch_u_halfvec_xyz", "patch_v_halfvec_xyz", "patch_bitmaps_y_x_rgba", "image_indexes", "feature_indexes",
        "keypoints_xy", "observation_confidence", "point_indexes", "observation_counts",
        "observed_depth_histogram_counts", "thumbnails_y_x_rgb", "rig_frame_data"]


def test_read_gives_every_key_in_order(written):
    got = io.read_zuvo(written)
    assert list(got) == KEYS
    src = recon_dict()
    assert got["workspace_dir"] is None
    assert got["metadata"]["version"] == 11
    assert list(got["metadata"]["tool_options"]) == ["a", "b"]
    assert got["image_names"] == src["image_names"]
    assert got["feature_tool_hashes"] == src["feature_tool_hashes"]
    assert got["sift_content_hashes"] == src["sift_content_hashes"]
    assert got["image_file_hashes"] is None and got["thumbnails_y_x_rgb"] is None and got["rig_frame_data"] is None
    assert len(got["cameras"]) == 1 and got["cameras"][0] == camera()
    for key in ("camera_indexes", "quaternions_wxyz", "translations_xyz", "positions_xyzw", "colors_rgb",
                "reprojection_errors", "image_indexes", "feature_indexes", "point_indexes", "observation_counts"):
        assert got[key].dtype == src[key].dtype, key
        np.testing.assert_array_equal(got[key], src[key])
    # Default mode: normals, depth statistics and histograms computed by the writer.
    assert got["normals_xyz"].shape == (N_POINTS, 3) and got["normals_xyz"].dtype == np.float32
    assert np.all(np.linalg.norm(got["normals_xyz"], axis=1) > 0.5)
    assert got["depth_statistics"]["num_histogram_buckets"] == got["observed_depth_histogram_counts"].shape[1]
    assert len(got["depth_statistics"]["images"]) == N_IMAGES
    assert io.read_zuvo_metadata(written) == got["metadata"]
    assert io.read_zuvo_content_hash(written) == got["content_hash"]["content_xxh128"]
    assert io.verify_zuvo(written) == (True, [])


def test_skip_mode_writes_back_everything_read(written, tmp_path):
    got = io.read_zuvo(written)
    got["content_hash"] = {"content_xxh128": "bogus"}
    got["workspace_dir"] = 12345
    again = tmp_path / "again.zuvo"
    io.write_zuvo(again, got, skip_recompute_depth_stats=True)
    back = io.read_zuvo(again)
    for key in KEYS:
        if key in ("workspace_dir", "metadata", "content_hash", "cameras"):
            continue
        if isinstance(back[key], np.ndarray):
            np.testing.assert_array_equal(back[key], got[key])
        else:
            assert back[key] == got[key], key
    assert io.read_zuvo_content_hash(again) == io.read_zuvo_content_hash(written)


def test_normals_none_and_default_placeholders(tmp_path):
    d = recon_dict()
    d["normals_xyz"] = None
    io.write_zuvo(tmp_path / "a.zuvo", d)
    assert io.read_zuvo(tmp_path / "a.zuvo")["normals_xyz"] is None
    d["normals_xyz"] = [1, 2, 3]  # only its presence counts in the default mode
    io.write_zuvo(tmp_path / "b.zuvo", d)
    assert io.read_zuvo(tmp_path / "b.zuvo")["normals_xyz"].shape == (N_POINTS, 3)
    full = io.read_zuvo(tmp_path / "b.zuvo")
    d["depth_statistics"] = full["depth_statistics"]
    d["observed_depth_histogram_counts"] = full["observed_depth_histogram_counts"]
    with pytest.raises(TypeError, match="'normals_xyz' must be a 2D float32 array, got list"):
        io.write_zuvo(tmp_path / "c.zuvo", d, skip_recompute_depth_stats=True)
    # With the switch on, given normals are kept.
    d["normals_xyz"] = np.tile(np.array([0, 0, 1], np.float32), (N_POINTS, 1))
    io.write_zuvo(tmp_path / "c.zuvo", d, skip_recompute_depth_stats=True)
    np.testing.assert_array_equal(io.read_zuvo(tmp_path / "c.zuvo")["normals_xyz"], d["normals_xyz"])
    with pytest.raises(KeyError) as info:
        io.write_zuvo(tmp_path / "c.zuvo", recon_dict(), 3, True)
    assert info.value.args == ("depth_statistics",)


def test_any_layout_is_accepted(tmp_path):
    d = recon_dict()
    io.write_zuvo(tmp_path / "c.zuvo", d)
    d["positions_xyzw"] = np.asfortranarray(d["positions_xyzw"])
    d["translations_xyz"] = np.hstack([d["translations_xyz"], d["translations_xyz"]])[:, ::2]
    io.write_zuvo(tmp_path / "f.zuvo", d)
    assert io.read_zuvo_content_hash(tmp_path / "c.zuvo") == io.read_zuvo_content_hash(tmp_path / "f.zuvo")


def edited(**changes):
    d = recon_dict()
    for k, v in changes.items():
        if v is KeyError:
            del d[k]
        else:
            d[k] = v
    return d


@pytest.mark.parametrize(
    "data, exc, text",
    [
        (edited(camera_indexes=KeyError), KeyError, "camera_indexes"),
        (edited(camera_indexes=None), TypeError, "'camera_indexes' must be a 1D uint32 array"),
        (edited(camera_indexes=np.zeros(N_IMAGES, np.int64)), TypeError, "got ndarray with dtype int64"),
        (edited(cameras=(camera(),)), TypeError, "cameras must be a list"),
        (edited(cameras=[camera(), "x"]), TypeError, "cameras list must contain CameraIntrinsics objects"),
        (edited(image_names="img_0.jpg"), TypeError, "Can't extract `str` to `Vec`"),
        (edited(metadata={}), ValueError, "missing field `version` at line 1 column 2"),
        (edited(sift_content_hashes=[bytes(16), bytes(16), bytes(16), bytes(15)]), ValueError,
         "Element at index 3 has length 15, expected 16"),
        (edited(normal_confidence=np.zeros(N_POINTS, np.float32)), TypeError,
         "'normal_confidence' must be a 1D uint8 array, got ndarray with dtype float32"),
        (edited(constraint_distances=[0.0] * N_POINTS), TypeError,
         "'constraint_distances' must be a 1D float64 array, got list with dtype unknown"),
        (edited(patch_u_halfvec_xyz=np.zeros((10, 2), np.float32)), ValueError,
         "'patch_u_halfvec_xyz' must have shape (P, 3), got shape [10, 2]"),
        (edited(patch_bitmaps_y_x_rgba=np.zeros((N_POINTS, 8, 9, 4), np.uint8)), ValueError,
         "'patch_bitmaps_y_x_rgba' must have shape (P, R, R, 4), got shape [5, 8, 9, 4]"),
        (edited(rig_frame_data=[]), TypeError, "rig_frame_data must be a dict"),
        (edited(rig_frame_data={"rigs_metadata": {"rig_count": 0, "sensor_count": 0, "rigs": []}}), KeyError,
         "sensor_camera_indexes"),
        (edited(reprojection_errors=np.zeros(N_POINTS + 1, np.float32)), OSError, "Shape mismatch: "),
        (edited(feature_indexes=KeyError), OSError, "Invalid format: feature_source = \"sift_files\" requires"),
    ],
)
def test_write_refusals_leave_no_file(tmp_path, data, exc, text):
    path = tmp_path / "bad.zuvo"
    with pytest.raises(exc) as info:
        io.write_zuvo(path, data)
    assert type(info.value) is exc
    if exc is KeyError:
        assert info.value.args == (text,)
    else:
        assert text in str(info.value)
    assert not path.exists()


def lineage_entry(m):
    return {"hash": "0" * 32, "kind": "test", "map": m}


def test_lineage_maps_ignore_keys_their_form_does_not_name(tmp_path):
    d = recon_dict()
    d["metadata"]["lineage"] = [
        lineage_entry({"form": "dense", "rows": [2, None, 0], "source_rows": "x", "deleted": {}, "created": None}),
        lineage_entry({"rows": "x", "created": [0], "deleted": [1], "rows ": 1, "source_rows": 5, "form": "monotone"}),
        lineage_entry({"form": "dense", "rows": [], "created": 1.5}),
    ]
    path = tmp_path / "lineage.zuvo"
    io.write_zuvo(path, d)
    assert io.read_zuvo_metadata(path)["lineage"] == [
        lineage_entry({"form": "dense", "rows": [2, None, 0]}),
        lineage_entry({"form": "monotone", "source_rows": 5, "deleted": [1], "created": [0]}),
        lineage_entry({"form": "dense", "rows": []}),
    ]


@pytest.mark.parametrize("m, text", [
    ({"form": "dense", "rows": "x", "source_rows": 5}, 'invalid type: string "x", expected a sequence'),
    ({"source_rows": -1, "deleted": [], "created": [], "form": "monotone"}, "invalid value: integer `-1`, expected u32"),
    ({"form": "monotone", "source_rows": 5, "deleted": [], "rows": []}, "missing field `created`"),
    ({"rows": []}, "missing field `form`"),
])
def test_lineage_maps_still_check_their_own_keys(tmp_path, m, text):
    d = recon_dict()
    d["metadata"]["lineage"] = [lineage_entry(m)]
    path = tmp_path / "bad.zuvo"
    with pytest.raises(ValueError) as info:
        io.write_zuvo(path, d)
    assert text in str(info.value)
    assert not path.exists()


@pytest.mark.parametrize("value, shown", [(float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")])
def test_a_camera_with_a_non_finite_parameter_is_not_written(tmp_path, value, shown):
    # The file's JSON has no form for it, and a file it could not read back would lose the camera; the
    # refusal names the camera and the parameter as the operations that project through cameras do.
    good = CI("PINHOLE", 640, 480, {"focal_length_x": 500.0, "focal_length_y": 500.0, "principal_point_x": 320.0,
                                    "principal_point_y": 240.0})
    odd = CI("PINHOLE", 640, 480, dict(good.parameters, focal_length_y=value, principal_point_x=value))
    two = edited(cameras=[good, odd])
    two["metadata"]["camera_count"] = 2
    path = tmp_path / "odd.zuvo"
    with pytest.raises(OSError) as info:
        io.write_zuvo(path, two)
    assert str(info.value) == \
        f"JSON error: camera 1 (PINHOLE) has focal_length_y = {shown}; a camera parameter must be a finite number"
    assert not path.exists() and list(tmp_path.iterdir()) == []

    from test_unusable_cameras import reconstruction
    r = reconstruction(tmp_path, odd)
    with pytest.raises(OSError) as info:
        r.save(tmp_path / "r.zuvo")
    assert str(info.value) == \
        f"JSON error: camera 0 (PINHOLE) has focal_length_y = {shown}; a camera parameter must be a finite number"
    assert not (tmp_path / "r.zuvo").exists()


@pytest.mark.parametrize("focal", [0.0, -1.0])
def test_a_focal_the_file_can_hold_is_written_and_verified(tmp_path, focal):
    cam = CI("PINHOLE", 640, 480, {"focal_length_x": focal, "focal_length_y": 500.0, "principal_point_x": 320.0,
                                   "principal_point_y": 240.0})
    path = tmp_path / "f.zuvo"
    io.write_zuvo(path, edited(cameras=[cam]))
    assert io.read_zuvo(path)["cameras"][0].parameters["focal_length_x"] == focal
    assert io.verify_zuvo(path)[0] is True


def test_rig_frame_data_round_trip(tmp_path):
    d = recon_dict()
    d["metadata"].update(rig_count=1, sensor_count=1, frame_count=N_IMAGES)
    rfd = {
        "rigs_metadata": {"rig_count": 1, "sensor_count": 1,
                          "rigs": [{"name": "r", "sensor_count": 1, "sensor_offset": 0, "ref_sensor_name": "s0",
                                    "sensor_names": ["s0"], "extra": 1}]},
        "sensor_camera_indexes": np.zeros(1, np.uint32),
        "sensor_quaternions_wxyz": np.array([[1.0, 0, 0, 0]]),
        "sensor_translations_xyz": np.zeros((1, 3)),
        "frames_metadata": {"frame_count": N_IMAGES},
        "rig_indexes": np.zeros(N_IMAGES, np.uint32),
        "image_sensor_indexes": np.zeros(N_IMAGES, np.uint32),
        "image_frame_indexes": np.arange(N_IMAGES, dtype=np.uint32),
    }
    d["rig_frame_data"] = rfd
    io.write_zuvo(tmp_path / "rig.zuvo", d)
    back = io.read_zuvo(tmp_path / "rig.zuvo")["rig_frame_data"]
    assert list(back) == list(rfd)
    del rfd["rigs_metadata"]["rigs"][0]["extra"]
    for key, value in rfd.items():
        if isinstance(value, np.ndarray):
            assert back[key].dtype == value.dtype
            np.testing.assert_array_equal(back[key], value)
        else:
            assert back[key] == value
    bad = dict(rfd, frames_metadata={})
    with pytest.raises(ValueError) as info:
        io.write_zuvo(tmp_path / "bad.zuvo", dict(d, rig_frame_data=bad))
    assert info.value.args == ("missing field `frame_count` at line 1 column 2",)


def test_old_convention_dictionaries_are_refused(tmp_path):
    d = recon_dict()
    d["metadata"]["version"] = 4
    with pytest.raises(ValueError, match="COLMAP-convention"):
        io.write_zuvo(tmp_path / "old.zuvo", d)
    d["metadata"]["version"] = 5
    io.write_zuvo(tmp_path / "sub" / "dir" / "v5.zuvo", d)
    assert io.read_zuvo_metadata(tmp_path / "sub" / "dir" / "v5.zuvo")["version"] == 11


def test_missing_file(tmp_path):
    missing = tmp_path / "none.zuvo"
    for fn in (io.read_zuvo, io.read_zuvo_metadata, io.read_zuvo_content_hash, io.verify_zuvo):
        with pytest.raises(OSError) as info:
            fn(missing)
        assert type(info.value) is OSError
        assert len(info.value.args) == 1 and str(missing) in info.value.args[0]


@pytest.mark.parametrize(
    "value, exc, text",
    [
        ("00" * 16, TypeError, "Can't extract `str` to `Vec`"),
        (bytes(16), TypeError, ""),
        ([bytes(16), "0123456789abcdef", bytes(16)], TypeError, "Can't extract `str` to `Vec`"),
        ([bytes(15), [1] * 16, [0] * 15 + ["x"]], TypeError, ""),
        ([bytes(16), [256] * 16, bytes(16)], OverflowError, ""),
        ([bytes(16), bytes(17), bytes(1)], ValueError, "Element at index 1 has length 17, expected 16"),
    ],
)
def test_digest_list_refusals(tmp_path, value, exc, text):
    with pytest.raises(exc) as info:
        io.write_zuvo(tmp_path / "d.zuvo", edited(feature_tool_hashes=value))
    assert type(info.value) is exc
    assert text in str(info.value)


def test_digest_lists_accept_byte_sequences_and_arrays(tmp_path):
    rows = np.arange(N_IMAGES * 16, dtype=np.uint8).reshape(N_IMAGES, 16)
    d = edited(feature_tool_hashes=rows, sift_content_hashes=[bytearray(r.tobytes()) for r in rows][:2] + [
        list(rows[2])])
    io.write_zuvo(tmp_path / "d.zuvo", d)
    got = io.read_zuvo(tmp_path / "d.zuvo")
    assert got["feature_tool_hashes"] == [r.tobytes() for r in rows]
    assert got["sift_content_hashes"] == got["feature_tool_hashes"]
    assert all(type(b) is bytes and len(b) == 16 for b in got["feature_tool_hashes"])
