"""COLMAP interchange through orvane.io: the binary model dictionary, its rigs and frames, and the database."""

import os
import shutil
import sqlite3
import struct
import subprocess
import sys

import numpy as np
import pytest

import orvane.geometry as g
import orvane.io as io
from test_io_killed_writers import die_writing

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import kill_trials  # noqa: E402

NONE = 4294967295


def pinhole(f=500.0):
    return g.CameraIntrinsics("PINHOLE", 640, 480, {"focal_length_x": f, "focal_length_y": f + 1,
                                                    "principal_point_x": 320.0, "principal_point_y": 240.0})


def fisheye():
    return g.CameraIntrinsics("EQUIDISTANT_FISHEYE", 800, 600, {"focal_length": 300.0, "principal_point_x": 400.0,
                                                                "principal_point_y": 300.0})


def model(names=("c.jpg", "b.jpg", "a.jpg")):
    n = len(names)
    rng = np.random.default_rng(3)
    q = rng.normal(size=(n, 4))
    return {
        "cameras": [pinhole(), fisheye()],
        "image_names": list(names),
        "camera_indexes": np.array([0, 1, 1][:n], dtype=np.uint32),
        "quaternions_wxyz": q / np.linalg.norm(q, axis=1, keepdims=True),
        "translations_xyz": rng.normal(size=(n, 3)),
        "keypoints_per_image": [np.array([[10.5, 20.25], [30.0, 40.0]]), np.array([[1.0, 2.0]]),
                                np.zeros((0, 2))][:n],
        "positions_xyz": np.array([[1.0, 1, 1], [2, 2, 2]]),
        "colors_rgb": np.array([[255, 0, 7], [1, 2, 3]], dtype=np.uint8),
        "reprojection_errors": np.array([0.5, 1.5], dtype=np.float32),
        "track_image_indexes": np.array([0, 1, 0], dtype=np.uint32),
        "track_feature_indexes": np.array([1, 0, 0], dtype=np.uint32),
        "track_point3d_indexes": np.array([0, 0, 1], dtype=np.uint32),
    }


def rig_frame_data(n):
    """One rig of two cameras (the second 0.5 along x) and one single-camera rig; two frames."""
    return {
        "rigs_metadata": {"rig_count": 2, "sensor_count": 3, "rigs": [
            {"name": "front", "sensor_count": 2, "sensor_offset": 0, "ref_sensor_name": "l", "sensor_names": ["l", "r"]},
            {"name": "solo", "sensor_count": 1, "sensor_offset": 2, "ref_sensor_name": "s", "sensor_names": ["s"]}]},
        "sensor_camera_indexes": np.array([0, 1, 1], dtype=np.uint32),
        "sensor_quaternions_wxyz": np.array([[1.0, 0, 0, 0], [1, 0, 0, 0], [1, 0, 0, 0]]),
        "sensor_translations_xyz": np.array([[0.0, 0, 0], [0.5, 0, 0], [0, 0, 0]]),
        "frames_metadata": {"frame_count": 2},
        "rig_indexes": np.array([0, 1], dtype=np.uint32),
        "image_sensor_indexes": np.array([0, 1, NONE][:n], dtype=np.uint32),
        "image_frame_indexes": np.array([0, 0, NONE][:n], dtype=np.uint32),
    }


def test_binary_round_trip_sorts_by_name_and_passes_poses(tmp_path):
    data = model()
    io.write_colmap_binary(tmp_path / "m", data)
    assert sorted(os.listdir(tmp_path / "m")) == ["cameras.bin", "frames.bin", "images.bin", "points3D.bin", "rigs.bin"]
    back = io.read_colmap_binary(str(tmp_path / "m"))
    assert list(back) == ["cameras", "image_names", "camera_indexes", "quaternions_wxyz", "translations_xyz",
                          "keypoints_per_image", "positions_xyz", "colors_rgb", "reprojection_errors",
                          "track_image_indexes", "track_feature_indexes", "track_point3d_indexes",
                          "observation_counts", "rig_frame_data"]
    assert back["rig_frame_data"] is None  # every written rig is trivial
    assert back["image_names"] == ["a.jpg", "b.jpg", "c.jpg"]
    assert [c.model for c in back["cameras"]] == ["PINHOLE", "EQUIDISTANT_FISHEYE"]
    assert back["cameras"][1].parameters == fisheye().parameters
    order = [2, 1, 0]
    assert back["camera_indexes"].dtype == np.uint32 and list(back["camera_indexes"]) == [1, 1, 0]
    # Bit for bit: no convention change on either path.
    assert back["quaternions_wxyz"].tobytes() == data["quaternions_wxyz"][order].tobytes()
    assert back["translations_xyz"].tobytes() == data["translations_xyz"][order].tobytes()
    np.testing.assert_array_equal(back["keypoints_per_image"][2], [[10.5, 20.25, 1.0], [30.0, 40.0, 0.0]])
    assert back["keypoints_per_image"][0].shape == (0, 3)
    assert list(back["track_image_indexes"]) == [2, 1, 2]
    assert list(back["track_feature_indexes"]) == [1, 0, 0]
    assert list(back["track_point3d_indexes"]) == [0, 0, 1]
    assert list(back["observation_counts"]) == [2, 1]
    assert back["reprojection_errors"].dtype == np.float32
    # A read dictionary can be written back unchanged.
    io.write_colmap_binary(tmp_path / "again", back)
    again = io.read_colmap_binary(tmp_path / "again")
    assert again["image_names"] == back["image_names"]
    np.testing.assert_array_equal(again["track_point3d_indexes"], back["track_point3d_indexes"])


def test_binary_round_trip_with_rigs_and_an_unframed_image(tmp_path):
    data = model(("a.jpg", "b.jpg", "c.jpg"))
    data["rig_frame_data"] = rig_frame_data(3)
    io.write_colmap_binary(tmp_path, data)
    back = io.read_colmap_binary(tmp_path)
    rfd = back["rig_frame_data"]
    assert list(rfd) == ["rigs_metadata", "sensor_camera_indexes", "sensor_quaternions_wxyz",
                         "sensor_translations_xyz", "frames_metadata", "rig_indexes", "image_sensor_indexes",
                         "image_frame_indexes"]
    assert rfd["rigs_metadata"] == {"rig_count": 2, "sensor_count": 3, "rigs": [
        {"name": "rig0", "sensor_count": 2, "sensor_offset": 0, "ref_sensor_name": "sensor0",
         "sensor_names": ["sensor0", "sensor1"]},
        {"name": "rig1", "sensor_count": 1, "sensor_offset": 2, "ref_sensor_name": "sensor0",
         "sensor_names": ["sensor0"]}]}
    assert list(rfd["sensor_camera_indexes"]) == [0, 1, 1]
    np.testing.assert_array_equal(rfd["sensor_translations_xyz"], [[0, 0, 0], [0.5, 0, 0], [0, 0, 0]])
    assert list(rfd["rig_indexes"]) == [0, 1]
    assert list(rfd["image_sensor_indexes"]) == [0, 1, NONE]
    assert list(rfd["image_frame_indexes"]) == [0, 0, NONE]
    # The unframed image keeps its own pose, camera and keypoints.
    assert back["quaternions_wxyz"][2].tobytes() == data["quaternions_wxyz"][2].tobytes()
    # Frames file: frame 0 has both images and the reference image's pose; frame 1 has none and the identity.
    raw = (tmp_path / "frames.bin").read_bytes()
    count, = struct.unpack_from("<Q", raw)
    assert count == 2
    frame_id, rig_id, *pose = struct.unpack_from("<II7d", raw, 8)
    assert (frame_id, rig_id) == (0, 0)
    assert pose == [*data["quaternions_wxyz"][0], *data["translations_xyz"][0]]
    n_data, = struct.unpack_from("<I", raw, 8 + 64)
    assert n_data == 2
    assert struct.unpack_from("<iIQiIQ", raw, 8 + 68) == (0, 1, 1, 0, 2, 2)
    assert struct.unpack_from("<II7dI", raw, 8 + 68 + 32) == (1, 1, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0)


BINARY_REFUSALS = [
    ("cameras", "a", TypeError, "cameras must be a list"),
    ("cameras", [1], TypeError, "cameras list must contain CameraIntrinsics objects"),
    ("image_names", "abc", TypeError, "Can't extract `str` to `Vec`"),
    ("reprojection_errors", np.zeros(2), TypeError, None),
    ("camera_indexes", np.zeros(3, dtype=np.int64), TypeError, None),
    ("keypoints_per_image", (), TypeError, "keypoints_per_image must be a list"),
    ("track_image_indexes", np.zeros(6, dtype=np.uint32)[::2], TypeError,
     "The given array is not contiguous or is misaligned."),
    ("quaternions_wxyz", np.zeros((3, 3)), ValueError, "quaternions_wxyz must have at least 4 columns, got shape (3, 3)"),
    ("keypoints_per_image", [np.zeros((1, 1)), np.zeros((1, 2)), np.zeros((0, 2))], ValueError,
     "keypoints_per_image[0] must have at least 2 columns, got shape (1, 1)"),
    ("track_feature_indexes", np.array([1, 0], dtype=np.uint32), OSError,
     "Invalid data: track_feature_indexes length 2 != track_image_indexes length 3"),
    ("colors_rgb", np.zeros((1, 3), dtype=np.uint8), OSError, "Invalid data: colors_rgb length 1 != positions_xyz length 2"),
    ("track_feature_indexes", np.array([1, 5, 0], dtype=np.uint32), OSError,
     "Invalid data: track_feature_indexes[1] = 5 is out of range for the 1 keypoints of image 1"),
    ("camera_indexes", np.array([0, 1, 2], dtype=np.uint32), OSError,
     "Invalid data: camera_indexes[2] = 2 is out of range for 2 cameras"),
    ("rig_frame_data", [], TypeError, "rig_frame_data must be a dict"),
]


@pytest.mark.parametrize("key,value,exc,message", BINARY_REFUSALS)
def test_binary_writer_refusals_create_nothing(tmp_path, key, value, exc, message):
    data = model()
    data[key] = value
    with pytest.raises(exc) as info:
        io.write_colmap_binary(tmp_path / "out", data)
    if message is not None:
        assert str(info.value) == message
    assert not (tmp_path / "out").exists()


def test_binary_writer_missing_key_and_unknown_model(tmp_path):
    data = model()
    del data["track_point3d_indexes"]
    with pytest.raises(KeyError, match="track_point3d_indexes"):
        io.write_colmap_binary(tmp_path / "out", data)
    data = model()
    data["cameras"][1] = g.CameraIntrinsics("EQUIRECTANGULAR", 100, 50, {"focal_length_x": 1.0, "focal_length_y": 1.0,
                                                                        "principal_point_x": 50.0, "principal_point_y": 25.0})
    with pytest.raises(OSError, match="^Unknown camera model name: EQUIRECTANGULAR$"):
        io.write_colmap_binary(tmp_path / "out", data)
    assert not (tmp_path / "out").exists()


def rig_edit(path, value):
    def edit(rfd):
        target = rfd
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return edit


RIG_REFUSALS = [
    (rig_edit(["rigs_metadata", "rigs", 1, "sensor_offset"], 3), ValueError,
     "Rig 1 sensor_offset 3 out of bounds (sensor_camera_indexes length 3)"),
    (rig_edit(["rigs_metadata", "rigs", 1, "sensor_count"], 2), ValueError,
     "Rig 1 sensor index 3 out of bounds (sensor_camera_indexes length 3)"),
    (rig_edit(["image_frame_indexes"], np.array([0, 3, 0], dtype=np.uint32)), ValueError,
     "Image 1 has frame index 3 but only 2 frames exist"),
    (rig_edit(["rig_indexes"], np.array([0, 2], dtype=np.uint32)), ValueError,
     "Frame 1 references rig index 2 but only 2 rigs exist"),
    (rig_edit(["image_sensor_indexes"], np.array([0, 5, 0], dtype=np.uint32)), ValueError,
     "Frame 0 references sensor index 5 but only 3 sensors exist"),
    (rig_edit(["sensor_translations_xyz"], np.zeros((2, 3))), ValueError,
     "rig_frame_data.sensor_translations_xyz must have at least 3 rows, got shape (2, 3)"),
    (rig_edit(["image_frame_indexes"], np.array([0], dtype=np.uint32)), ValueError,
     "rig_frame_data.image_frame_indexes has 1 entries, fewer than the 3 of image_sensor_indexes"),
    (rig_edit(["rigs_metadata", "rigs"], ()), TypeError, "rigs must be a list"),
    (rig_edit(["rigs_metadata", "rigs", 0], 5), TypeError, "rig def must be a dict"),
    (rig_edit(["rigs_metadata"], []), TypeError, "rigs_metadata must be a dict"),
]


@pytest.mark.parametrize("edit,exc,message", RIG_REFUSALS)
def test_rig_frame_refusals(tmp_path, edit, exc, message):
    data = model(("a.jpg", "b.jpg", "c.jpg"))
    data["rig_frame_data"] = rig_frame_data(3)
    edit(data["rig_frame_data"])
    with pytest.raises(exc) as info:
        io.write_colmap_binary(tmp_path / "out", data)
    assert str(info.value) == message
    assert not (tmp_path / "out").exists()


def rigs_bin(*rigs):
    """rigs.bin from (rig_id, [camera ids]) pairs: the first camera is the reference sensor, the others
    get a pose 0.5 along x."""
    raw = struct.pack("<Q", len(rigs))
    for rig_id, cameras in rigs:
        raw += struct.pack("<II", rig_id, len(cameras))
        if cameras:
            raw += struct.pack("<iI", 0, cameras[0])
            for c in cameras[1:]:
                raw += struct.pack("<iIB7d", 0, c, 1, 1, 0, 0, 0, 0.5, 0, 0)
    return raw


@pytest.mark.parametrize("rigs", [((0, [1, 2]), (1, []), (2, [2])), ((0, [1, 2]), (1, [2]), (7, []))],
                         ids=["between", "last"])
def test_a_rig_without_sensors_reads_and_writes_back(tmp_path, rigs):
    data = model(("a.jpg", "b.jpg", "c.jpg"))
    data["rig_frame_data"] = rig_frame_data(3)
    io.write_colmap_binary(tmp_path / "m", data)
    (tmp_path / "m" / "rigs.bin").write_bytes(rigs_bin(*rigs))
    back = io.read_colmap_binary(tmp_path / "m")
    assert [r["sensor_count"] for r in back["rig_frame_data"]["rigs_metadata"]["rigs"]] == [len(c) for _, c in rigs]
    io.write_colmap_binary(tmp_path / "again", back)
    again = io.read_colmap_binary(tmp_path / "again")
    assert again["rig_frame_data"]["rigs_metadata"] == back["rig_frame_data"]["rigs_metadata"]
    for key in ("sensor_camera_indexes", "sensor_quaternions_wxyz", "sensor_translations_xyz", "rig_indexes",
                "image_sensor_indexes", "image_frame_indexes"):
        np.testing.assert_array_equal(again["rig_frame_data"][key], back["rig_frame_data"][key])
    # The rig without sensors is stored as one: a sensor count of 0 and nothing after it.
    raw = (tmp_path / "again" / "rigs.bin").read_bytes()
    sensorless = [r for r, (_, c) in enumerate(rigs) if not c][0]
    assert struct.pack("<II", sensorless, 0) in raw


def test_reading_refuses_a_frame_naming_an_unknown_rig(tmp_path):
    data = model(("a.jpg", "b.jpg", "c.jpg"))
    data["rig_frame_data"] = rig_frame_data(3)
    io.write_colmap_binary(tmp_path, data)
    raw = bytearray((tmp_path / "frames.bin").read_bytes())
    struct.pack_into("<I", raw, 12, 9)  # frame 0's rig_id
    (tmp_path / "frames.bin").write_bytes(bytes(raw))
    with pytest.raises(ValueError, match="^Frame 0 references unknown rig_id 9$"):
        io.read_colmap_binary(tmp_path)
    (tmp_path / "cameras.bin").unlink()
    with pytest.raises(OSError, match="^Failed to open file '.*cameras.bin': No such file or directory$"):
        io.read_colmap_binary(tmp_path)


def write_trial_model(target, seed):
    io.write_colmap_binary(target, kill_trials.colmap_model(300, seed))


MODEL_FILES = ("cameras.bin", "images.bin", "points3D.bin", "rigs.bin", "frames.bin")


@pytest.mark.parametrize("user_file", [False, True], ids=["model_only", "with_user_file"])
def test_a_writer_killed_midway_leaves_the_old_model_whole(tmp_path, user_file):
    old, new = kill_trials.colmap_model(300, 1), kill_trials.colmap_model(300, 2)
    target = tmp_path / "sparse"
    io.write_colmap_binary(target, old)
    if user_file:
        (target / "project.ini").write_text("[General]\n")
    old_key = kill_trials.model_key(io.read_colmap_binary(target))
    old_bytes = {n: (target / n).read_bytes() for n in MODEL_FILES}
    # Killed once a file outgrows 1 KiB: after the small cameras.bin, while writing images.bin.
    die_writing(write_trial_model, target, 2, limit=1024)
    assert kill_trials.model_key(io.read_colmap_binary(target)) == old_key
    assert {n: (target / n).read_bytes() for n in MODEL_FILES} == old_bytes
    keep = set(MODEL_FILES) | ({"project.ini"} if user_file else set())
    left = (set(os.listdir(target)) - keep) | (set(os.listdir(tmp_path)) - {"sparse"})
    assert left
    # The next write removes what the killed one left, and nothing of the user's.
    io.write_colmap_binary(target, new)
    assert set(os.listdir(target)) == keep and os.listdir(tmp_path) == ["sparse"]
    if user_file:
        assert (target / "project.ini").read_text() == "[General]\n"
    io.write_colmap_binary(tmp_path / "reference", new)
    assert kill_trials.model_key(io.read_colmap_binary(target)) == \
        kill_trials.model_key(io.read_colmap_binary(tmp_path / "reference"))


def test_writers_killed_at_random_moments_leave_one_model_whole(tmp_path):
    failures = kill_trials.run(kill_trials.ColmapWriter(400), trials=10, seed=5, root=str(tmp_path),
                               log=lambda *_: None)
    assert failures == []


def db_data(n_keypoints=(2, 0, 1)):
    return {
        "cameras": [fisheye()],
        "image_names": ["a.jpg", "b.jpg", "c.jpg"],
        "camera_indexes": np.zeros(3, dtype=np.uint32),
        "quaternions_wxyz": np.tile([1.0, 0, 0, 0], (3, 1)),
        "translations_xyz": np.zeros((3, 3)),
        "keypoints_per_image": [np.arange(k * 3, dtype=np.float64).reshape(k, 3) + 0.25 for k in n_keypoints],
        "descriptors_per_image": [np.full((k, 128), i, dtype=np.uint8) for i, k in enumerate(n_keypoints)],
    }


def test_database_writer_confirmed_by_sqlite(tmp_path):
    path = tmp_path / "db" / "database.db"
    data = db_data()
    data["two_view_geometries"] = [
        {"image_idx1": 0, "image_idx2": 2, "config": 2, "matches": np.array([[0, 0], [1, 0]], dtype=np.uint32)},
        {"image_idx1": 2, "image_idx2": 1, "config": 3,
         "f_matrix": np.arange(9.0).reshape(3, 3), "qvec_wxyz": np.array([1.0, 0, 0, 0]), "tvec": np.array([1.0, 2, 3])},
    ]
    data["pose_priors"] = [{"position": np.array([1.0, 2, 3]), "position_covariance": np.eye(3), "coordinate_system": 1}]
    assert io.write_colmap_db(str(path), data) == [1, 2, 3]
    assert sorted(os.listdir(path.parent)) == ["database.db"]
    con = sqlite3.connect(path)
    try:
        assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        assert con.execute("SELECT image_id, name, camera_id FROM images ORDER BY image_id").fetchall() == [
            (1, "a.jpg", 1), (2, "b.jpg", 1), (3, "c.jpg", 1)]
        model_id, width, params = con.execute("SELECT model, width, params FROM cameras").fetchone()
        assert (model_id, width) == (8, 800)
        assert struct.unpack("<4d", params) == (300.0, 400.0, 300.0, 0.0)
        rows = con.execute("SELECT image_id, rows, cols, length(data), data FROM keypoints ORDER BY image_id").fetchall()
        assert [r[:4] for r in rows] == [(1, 2, 2, 16), (2, 0, 2, 0), (3, 1, 2, 8)]
        assert struct.unpack("<4f", rows[0][4]) == (0.25, 1.25, 3.25, 4.25)
        assert con.execute("SELECT rows, cols, length(data) FROM descriptors WHERE image_id = 1").fetchone() == (2, 128, 256)
        tvg = con.execute("SELECT pair_id, rows, data, config, F, E, H, qvec, tvec FROM two_view_geometries "
                          "ORDER BY pair_id").fetchall()
        assert [t[0] for t in tvg] == [2147483650, 2 * 2147483647 + 3]
        assert struct.unpack("<4I", tvg[0][2]) == (0, 0, 1, 0)
        assert tvg[0][4:] == (None, None, None, None, None)
        # Given as (c, b): stored from b to c, F transposed and the pose inverted.
        assert struct.unpack("<9d", tvg[1][4]) == tuple(np.arange(9.0).reshape(3, 3).T.ravel())
        assert struct.unpack("<3d", tvg[1][8]) == (-1.0, -2.0, -3.0)
        assert tvg[1][5] is None and tvg[1][6] is None
        assert con.execute("SELECT COUNT(*) FROM matches").fetchone() == (0,)
        prior = con.execute("SELECT image_id, coordinate_system, length(position), length(position_covariance) "
                            "FROM pose_priors").fetchall()
        assert prior == [(1, 1, 24, 72)]
    finally:
        con.close()
    # Written again, the same pair in the other order gets the same pair_id; the old rows are gone.
    data["two_view_geometries"] = [{"image_idx1": 2, "image_idx2": 0, "config": 2}]
    data["image_names"] = ["x", "y", "z"]
    del data["pose_priors"]
    assert io.write_colmap_db(path, data) == [1, 2, 3]
    con = sqlite3.connect(path)
    try:
        assert con.execute("SELECT pair_id, rows, length(data) FROM two_view_geometries").fetchall() == [(2147483650, 0, 0)]
        assert con.execute("SELECT name FROM images ORDER BY name").fetchall() == [("x",), ("y",), ("z",)]
        assert con.execute("SELECT COUNT(*) FROM pose_priors").fetchone() == (0,)
    finally:
        con.close()


def test_refused_database_write_leaves_old_database(tmp_path):
    path = tmp_path / "database.db"
    io.write_colmap_db(path, db_data())
    before = path.read_bytes()
    data = db_data()
    data["descriptors_per_image"][0] = np.zeros((1, 255), dtype=np.uint8)
    with pytest.raises(OSError) as info:
        io.write_colmap_db(path, data)
    assert str(info.value) == "Invalid data: Image 0 descriptor data length 255 does not match expected 256 (2\u00d7128)"
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["database.db"]


DB_REFUSALS = [
    ("descriptor_dim", None, TypeError, None),
    ("pose_priors", (), TypeError, "pose_priors must be a list"),
    ("pose_priors", [1], TypeError, "pose_prior entries must be dicts"),
    ("two_view_geometries", (), TypeError, "two_view_geometries must be a list"),
    ("two_view_geometries", [None], TypeError, "two_view_geometry entries must be dicts"),
    ("two_view_geometries", [{"image_idx1": 0, "image_idx2": 1, "config": 10}], ValueError,
     "Invalid two-view geometry config: 10"),
    ("two_view_geometries", [{"image_idx1": 0, "image_idx2": 3, "config": 1}], OSError,
     "Invalid data: Two-view geometry 0 names images (0, 3) but only 3 images exist"),
    ("two_view_geometries", [{"image_idx1": 0, "image_idx2": 1, "config": 1, "tvec": np.zeros(2)}], ValueError,
     "tvec must have at least 3 entries, got shape (2,)"),
    ("two_view_geometries", [{"image_idx1": 0, "image_idx2": 1, "config": 1,
                              "matches": np.zeros((2, 1), dtype=np.uint32)}], ValueError,
     "matches must have at least 2 columns, got shape (2, 1)"),
    ("pose_priors", [{"position": np.zeros(2), "position_covariance": np.eye(3), "coordinate_system": 0}], ValueError,
     "position must have at least 3 entries, got shape (2,)"),
    ("keypoints_per_image", [np.zeros((1, 2), dtype=np.float32)], TypeError, None),
    ("descriptors_per_image", (), TypeError, "descriptors_per_image must be a list"),
    ("quaternions_wxyz", np.zeros((2, 4)), ValueError, "quaternions_wxyz must have at least 3 rows, got shape (2, 4)"),
    ("camera_indexes", np.array([0, 0, 1], dtype=np.uint32), OSError,
     "Invalid data: camera_indexes[2] = 1 is out of range for 1 cameras"),
    ("image_names", "abc", TypeError, "Can't extract `str` to `Vec`"),
]


@pytest.mark.parametrize("key,value,exc,message", DB_REFUSALS)
def test_database_writer_refusals_touch_nothing(tmp_path, key, value, exc, message):
    data = db_data()
    data[key] = value
    with pytest.raises(exc) as info:
        io.write_colmap_db(tmp_path / "sub" / "db.db", data)
    if message is not None:
        assert str(info.value) == message
    assert not (tmp_path / "sub").exists()


def test_database_writer_defaults_and_short_lists(tmp_path):
    data = db_data()
    data["keypoints_per_image"] = data["keypoints_per_image"][:1]
    data["descriptors_per_image"] = [np.asfortranarray(np.arange(256, dtype=np.uint8).reshape(2, 128))]
    io.write_colmap_db(tmp_path / "db", data)
    con = sqlite3.connect(tmp_path / "db")
    try:
        assert con.execute("SELECT image_id, rows, cols FROM descriptors ORDER BY image_id").fetchall() == [
            (1, 2, 128), (2, 0, 128), (3, 0, 128)]
        assert con.execute("SELECT data FROM descriptors WHERE image_id = 1").fetchone()[0] == bytes(range(256))
    finally:
        con.close()


def hand_built_db(path, tvg_config=2):
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);
        CREATE TABLE keypoints (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);
        CREATE TABLE matches (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);
        CREATE TABLE two_view_geometries (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB,
            config INTEGER, F BLOB, E BLOB, H BLOB, qvec BLOB, tvec BLOB);
        INSERT INTO images VALUES (1, 'b.jpg', 1), (2, 'a.jpg', 1);
        INSERT INTO keypoints VALUES (1, 8, 2, NULL);
    """)
    con.execute("INSERT INTO matches VALUES (?, 1, 2, ?)", (2147483649, struct.pack("<2I", 5, 7)))
    con.execute("INSERT INTO two_view_geometries VALUES (?, 1, 2, ?, ?, NULL, NULL, NULL, ?, ?)",
                (2147483649, struct.pack("<2I", 5, 7), tvg_config, struct.pack("<4d", 1, 0, 0, 0),
                 struct.pack("<3d", 1, 2, 3)))
    con.commit()
    con.close()


def test_read_database_matches(tmp_path):
    path = tmp_path / "hand.db"
    hand_built_db(path)
    d = io.read_colmap_db_matches(path)
    assert d["image_names"] == ["a.jpg", "b.jpg"]
    assert list(d["feature_counts"]) == [0, 8]
    np.testing.assert_array_equal(d["image_index_pairs"], [[0, 1]])
    np.testing.assert_array_equal(d["match_feature_indexes"], [[7, 5]])
    assert "image_dims" not in d
    assert d["has_two_view_geometries"] is True
    assert d["config_types"] == ["calibrated"]
    np.testing.assert_array_equal(d["inlier_feature_indexes"], [[7, 5]])
    # Stored from id 1 (b) to id 2 (a): inverted for the pair (a, b), then S-conjugated.
    np.testing.assert_array_equal(d["quaternions_wxyz"], [[1, 0, 0, 0]])
    np.testing.assert_array_equal(d["translations_xyz"], [[-1, 2, 3]])
    assert d["metadata"]["matching_tool"] == "colmap" and d["metadata"]["version"] == 6
    assert d["feature_tool_hashes"] == [bytes(16)] * 2
    plain = io.read_colmap_db_matches(path, include_tvg=False)
    assert plain["has_two_view_geometries"] is False and "config_types" not in plain
    assert plain["metadata"]["has_two_view_geometries"] is False


def test_read_database_refusals(tmp_path):
    path = tmp_path / "hand.db"
    hand_built_db(path, tvg_config=10)
    before = path.read_bytes()
    with pytest.raises(OSError, match="^Invalid data: Unknown TwoViewGeometryConfig integer: 10$"):
        io.read_colmap_db_matches(path)
    assert path.read_bytes() == before
    assert io.read_colmap_db_matches(path, False)["image_names"] == ["a.jpg", "b.jpg"]
    with pytest.raises(OSError, match="^SQLite error: unable to open database file$"):
        io.read_colmap_db_matches(tmp_path / "missing.db")
    assert sorted(os.listdir(tmp_path)) == ["hand.db"]
    with pytest.raises(TypeError):
        io.read_colmap_db_matches(path, include_tvg=1)


F = 2147483647


def pair_db(path, pair_ids, names=("'a.jpg'", "'b.jpg'")):
    con = sqlite3.connect(path)
    con.executescript(f"""
        CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);
        CREATE TABLE keypoints (image_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);
        CREATE TABLE matches (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);
        CREATE TABLE two_view_geometries (pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB,
            config INTEGER, F BLOB, E BLOB, H BLOB, qvec BLOB, tvec BLOB);
        INSERT INTO images VALUES (1, {names[0]}, 1), (2, {names[1]}, 1);
    """)
    for pair_id in pair_ids:
        con.execute("INSERT INTO matches VALUES (?, 1, 2, ?)", (pair_id, struct.pack("<2I", 3, 4)))
    con.commit()
    con.close()


DB_PAIR_REFUSALS = [
    ("self", [F + 1], "Invalid data: Match blob for pair_id 2147483648: image pair (0, 0) ('a.jpg', 'a.jpg'): "
                      "idx_i must be < idx_j"),
    # The pair (a, b) encoded with its ids in both orders.
    ("twice", [F + 2, 2 * F + 1], "Invalid data: Match blobs for pair_id 2147483649 and pair_id 4294967295 hold "
                                  "the same image pair (0, 1) ('a.jpg', 'b.jpg')"),
]


@pytest.mark.parametrize("what,pair_ids,message", DB_PAIR_REFUSALS, ids=[c[0] for c in DB_PAIR_REFUSALS])
def test_read_database_refuses_pairs_a_matches_record_cannot_hold(tmp_path, what, pair_ids, message):
    path = tmp_path / "pairs.db"
    pair_db(path, pair_ids)
    for include_tvg in (True, False):
        with pytest.raises(OSError) as info:
            io.read_colmap_db_matches(path, include_tvg)
        assert str(info.value) == message
    # Each row alone is a pair the reader takes.
    single = tmp_path / "single.db"
    pair_db(single, [F + 2])
    np.testing.assert_array_equal(io.read_colmap_db_matches(single)["image_index_pairs"], [[0, 1]])


def test_read_database_refuses_a_name_that_is_not_utf8(tmp_path):
    path = tmp_path / "names.db"
    pair_db(path, [F + 2], names=("'a.jpg'", "CAST(x'62ff2e6a7067' AS TEXT)"))
    with pytest.raises(OSError) as info:
        io.read_colmap_db_matches(path)
    assert str(info.value) == ("Invalid data: Image name of image_id 2 is not valid UTF-8 "
                               "(invalid UTF-8 sequence at byte 1)")


def test_database_written_then_read(tmp_path):
    path = tmp_path / "db"
    io.write_colmap_db(path, db_data())
    d = io.read_colmap_db_matches(path)
    assert d["image_names"] == ["a.jpg", "b.jpg", "c.jpg"]
    assert list(d["feature_counts"]) == [2, 0, 1]
    assert d["image_index_pairs"].shape == (0, 2)
    assert d["has_two_view_geometries"] is False


COLMAP = shutil.which("colmap")


@pytest.mark.skipif(COLMAP is None, reason="colmap is not installed")
def test_colmap_reads_what_we_write(tmp_path):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    data = model(("a.jpg", "b.jpg"))
    data["keypoints_per_image"] = data["keypoints_per_image"][:2]
    data["camera_indexes"] = np.array([0, 0], dtype=np.uint32)
    data["cameras"] = [pinhole()]
    io.write_colmap_binary(tmp_path / "bin", data)
    # COLMAP 3.8 reads only the three classic files.
    for name in ("rigs.bin", "frames.bin"):
        (tmp_path / "bin" / name).unlink()
    (tmp_path / "txt").mkdir()
    subprocess.run([COLMAP, "model_converter", "--input_path", str(tmp_path / "bin"), "--output_path",
                    str(tmp_path / "txt"), "--output_type", "TXT"], check=True, env=env, capture_output=True)
    def data_lines(name):
        return [l for l in (tmp_path / "txt" / name).read_text().splitlines() if not l.startswith("#")]

    cameras = data_lines("cameras.txt")
    assert [c.split()[:4] for c in cameras] == [["1", "PINHOLE", "640", "480"]]
    # COLMAP lists images and points in an order of its own: take them by id. Each image has two lines,
    # the second (its 2-D points) possibly empty.
    lines = data_lines("images.txt")
    assert len(lines) == 4
    images = {}
    for head, points2d in zip(lines[0::2], lines[1::2]):
        fields = head.split()
        images[int(fields[0])] = (fields[9], [float(v) for v in fields[1:8]], int(fields[8]), points2d.split())
    assert sorted(images) == [1, 2]
    for j, name in enumerate(data["image_names"]):
        got_name, pose, camera_id, points2d = images[j + 1]
        assert (got_name, camera_id) == (name, 1)
        np.testing.assert_allclose(pose, [*data["quaternions_wxyz"][j], *data["translations_xyz"][j]], rtol=1e-12)
        kp = data["keypoints_per_image"][j]
        assert len(points2d) == 3 * len(kp)
        np.testing.assert_allclose([float(v) for v in points2d[0::3]], kp[:, 0])
        np.testing.assert_allclose([float(v) for v in points2d[1::3]], kp[:, 1])
    # a.jpg's keypoint 1 and b.jpg's keypoint 0 see point 1, a.jpg's keypoint 0 point 2.
    assert images[1][3][2::3] == ["2", "1"] and images[2][3][2::3] == ["1"]
    points = {}
    for line in data_lines("points3D.txt"):
        fields = line.split()
        track = sorted(zip(map(int, fields[8::2]), map(int, fields[9::2])))
        points[int(fields[0])] = ([float(v) for v in fields[1:4]], [int(v) for v in fields[4:7]], float(fields[7]),
                                  track)
    assert sorted(points) == [1, 2]
    for p, track in ((0, [(1, 1), (2, 0)]), (1, [(1, 0)])):
        xyz, rgb, error, got_track = points[p + 1]
        np.testing.assert_allclose(xyz, data["positions_xyz"][p])
        assert rgb == list(data["colors_rgb"][p])
        assert error == pytest.approx(data["reprojection_errors"][p])
        assert got_track == track


def colmap_database_tables(tmp_path, env):
    """The tables of a database the installed COLMAP creates itself."""
    path = tmp_path / "colmap_own.db"
    subprocess.run([COLMAP, "database_creator", "--database_path", str(path)], check=True, env=env,
                   capture_output=True)
    con = sqlite3.connect(path)
    try:
        return {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    finally:
        con.close()


@pytest.mark.skipif(COLMAP is None, reason="colmap is not installed")
def test_colmap_merges_our_databases(tmp_path):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    # COLMAP before 3.12 (Debian 12 has 3.8) keeps image pose priors in the images table and has no rigs or
    # frames: it cannot read the schema we write.
    if not {"pose_priors", "rigs", "frames"} <= colmap_database_tables(tmp_path, env):
        pytest.skip("the installed colmap uses the database schema without pose priors, rigs and frames")
    dbd = db_data()
    dbd["cameras"] = [pinhole()]
    dbd["two_view_geometries"] = [{"image_idx1": 0, "image_idx2": 2, "config": 2,
                                   "matches": np.array([[0, 0]], dtype=np.uint32)}]
    io.write_colmap_db(tmp_path / "a.db", dbd)
    dbd["image_names"] = ["d.jpg", "e.jpg", "f.jpg"]
    io.write_colmap_db(tmp_path / "b.db", dbd)
    subprocess.run([COLMAP, "database_merger", "--database_path1", str(tmp_path / "a.db"), "--database_path2",
                    str(tmp_path / "b.db"), "--merged_database_path", str(tmp_path / "m.db")],
                   check=True, env=env, capture_output=True)
    con = sqlite3.connect(tmp_path / "m.db")
    try:
        assert con.execute("SELECT COUNT(*) FROM images").fetchone() == (6,)
        assert con.execute("SELECT COUNT(*) FROM two_view_geometries").fetchone() == (2,)
    finally:
        con.close()


def test_cameras_with_non_finite_parameters_cross_the_colmap_files_as_they_are(tmp_path):
    odd = g.CameraIntrinsics("SIMPLE_RADIAL", 64, 48, {"focal_length": float("nan"), "principal_point_x": float("inf"),
                                                       "principal_point_y": 24.0, "radial_distortion_k1": float("-inf")})
    data = model()
    data["cameras"] = [odd, fisheye()]
    io.write_colmap_binary(tmp_path / "m", data)
    back = io.read_colmap_binary(tmp_path / "m")["cameras"][0]
    assert back.model == "SIMPLE_RADIAL"
    p = back.parameters
    assert np.isnan(p["focal_length"]) and p["principal_point_x"] == np.inf and p["radial_distortion_k1"] == -np.inf
    assert p["principal_point_y"] == 24.0

    dbd = db_data()
    dbd["cameras"] = [odd]
    io.write_colmap_db(tmp_path / "db.db", dbd)
    con = sqlite3.connect(tmp_path / "db.db")
    try:
        params = struct.unpack("<4d", con.execute("SELECT params FROM cameras").fetchone()[0])
    finally:
        con.close()
    assert np.isnan(params[0]) and params[1:] == (np.inf, 24.0, -np.inf)


def folder(path):
    return {p.name: p.read_bytes() for p in sorted(path.iterdir())}


# A write-ahead-log database read by a read-only connection would get "-wal" and "-shm" beside it, left
# behind on close; a reader changes nothing on disk, whole or damaged.
@pytest.mark.parametrize("damage", ["whole", "cut", "flipped"])
def test_reading_a_database_leaves_its_folder_as_it_was(tmp_path, damage):
    path = tmp_path / "db"
    io.write_colmap_db(path, db_data())
    assert path.read_bytes()[18:20] == b"\x02\x02"  # the writer leaves it in WAL mode
    data = bytearray(path.read_bytes())
    if damage == "cut":
        del data[len(data) // 2:]
    elif damage == "flipped":
        data[100:] = b"\xa5" * (len(data) - 100)
    path.write_bytes(bytes(data))
    before = folder(tmp_path)
    if damage == "whole":
        assert io.read_colmap_db_matches(path)["image_names"] == ["a.jpg", "b.jpg", "c.jpg"]
    else:
        with pytest.raises(OSError, match="^SQLite error: "):
            io.read_colmap_db_matches(path)
    assert folder(tmp_path) == before


def test_reading_a_database_a_writer_holds_open_sees_its_log_and_changes_nothing(tmp_path):
    path = tmp_path / "db"
    io.write_colmap_db(path, db_data())
    writer = sqlite3.connect(path)
    try:
        writer.execute("PRAGMA wal_autocheckpoint=0")
        writer.execute("UPDATE images SET name = 'z.jpg' WHERE name = 'a.jpg'")
        writer.commit()
        before = folder(tmp_path)
        assert {"db-wal", "db-shm"} <= before.keys()
        assert io.read_colmap_db_matches(path)["image_names"] == ["b.jpg", "c.jpg", "z.jpg"]
        after = folder(tmp_path)
        # The "-shm" index is the live writer's shared memory, where readers mark what they read; the
        # database and its log stay as they were, and nothing is added.
        assert after.keys() == before.keys()
        assert after["db"] == before["db"] and after["db-wal"] == before["db-wal"]
    finally:
        writer.close()
