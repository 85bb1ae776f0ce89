"""orvane.io camera-rig files from columns and back, their error mapping, and the pattern helpers."""

import json
import struct
import zipfile

import numpy as np
import pytest

from orvane import _orvane

io = _orvane.io

CAMERAS = [
    {"model": "PINHOLE", "width": 640, "height": 480,
     "parameters": {"fx": 500.0, "fy": 501.5, "cx": 320.0, "cy": 240.0}},
    {"model": "SIMPLE_RADIAL", "width": 1024, "height": 768,
     "parameters": {"focal_length": 800.0, "cx": 512.0, "cy": 384.0, "k": -0.01}},
]


def columns(sensors=3):
    q = np.zeros((sensors, 4))
    q[:, 0] = 1.0
    q[1] = [np.cos(0.3), 0.0, np.sin(0.3), 0.0]
    t = np.arange(sensors * 3, dtype=np.float64).reshape(sensors, 3) / 10.0
    return dict(
        name="front-rig",
        rig_type="multi_camera",
        cameras=CAMERAS,
        sensor_image_patterns=[f"cam{i}/frame_%04d.jpg" for i in range(sensors)],
        camera_indexes=[0, 1, 0][:sensors],
        quaternions_wxyz=q,
        translations_xyz=t,
    )


def write(path, **overrides):
    args = dict(columns(), **overrides)
    return io.write_camrig(path, **args)


def test_round_trip_from_columns(tmp_path):
    path = tmp_path / "rig.camrig"
    cols = columns()
    assert io.write_camrig(str(path), rig_attributes={"b": 1, "a": [1.5, None]}, **cols) is None
    rig = io.read_camrig(path)
    assert list(rig) == ["metadata", "content_hash", "cameras", "sensor_image_patterns", "camera_indexes",
                         "quaternions_wxyz", "translations_xyz"]
    assert rig["metadata"] == {"version": 2, "name": "front-rig", "sensor_count": 3, "camera_count": 2,
                               "rig_type": "multi_camera", "rig_attributes": {"a": [1.5, None], "b": 1}}
    assert list(rig["metadata"]["rig_attributes"]) == ["a", "b"]
    assert rig["cameras"] == [dict(c, parameters=dict(sorted(c["parameters"].items()))) for c in CAMERAS]
    assert rig["sensor_image_patterns"] == cols["sensor_image_patterns"]
    assert rig["camera_indexes"] == [0, 1, 0]
    for key in ("quaternions_wxyz", "translations_xyz"):
        assert rig[key].dtype == np.float64 and rig[key].flags.c_contiguous
        np.testing.assert_array_equal(rig[key], cols[key])
    assert list(rig["content_hash"]) == ["metadata_xxh128", "content_xxh128"]
    assert io.read_camrig_metadata(path) == {"metadata": rig["metadata"], "content_hash": rig["content_hash"]}
    assert io.verify_camrig(path) == (True, [])


def test_rewrite_from_a_read_dictionary_reads_back_equal(tmp_path):
    first, second = tmp_path / "a.camrig", tmp_path / "b.camrig"
    write(first, quaternions_wxyz=np.asfortranarray(columns()["quaternions_wxyz"]))
    rig = io.read_camrig(first)
    m = rig["metadata"]
    io.write_camrig(second, m["name"], m["rig_type"], rig["cameras"], rig["sensor_image_patterns"],
                    rig["camera_indexes"], rig["quaternions_wxyz"], rig["translations_xyz"],
                    m["rig_attributes"], 3)
    again = io.read_camrig(second)
    assert again["metadata"] == m and again["content_hash"] == rig["content_hash"]
    assert first.read_bytes() == second.read_bytes()


def test_absent_attributes_store_an_empty_object_and_patterns_may_be_empty(tmp_path):
    path = tmp_path / "geo.camrig"
    write(path, sensor_image_patterns=[], rig_attributes=None)
    rig = io.read_camrig(path)
    assert rig["metadata"]["rig_attributes"] == {}
    assert rig["sensor_image_patterns"] == []


@pytest.mark.parametrize(
    "overrides, exc, text",
    [
        (dict(quaternions_wxyz=np.tile([1.0, 0, 0, 0], (2, 1))), ValueError,
         "Shape mismatch: quaternions_wxyz shape [2, 4] != [3, 4]"),
        (dict(translations_xyz=np.zeros((3, 2))), ValueError, "Shape mismatch: translations_xyz shape [3, 2] != [3, 3]"),
        (dict(sensor_image_patterns=["a_%d.jpg"]), ValueError,
         "Shape mismatch: sensor_image_patterns length 1 is neither 0 (geometry-only) nor sensor_count 3"),
        (dict(camera_indexes=[0, 2, 0]), ValueError, "Invalid format: sensor 1 references camera 2, out of range [0, 2)"),
        (dict(quaternions_wxyz=np.tile([2.0, 0, 0, 0], (3, 1))), ValueError,
         "Invalid format: sensor 0 quaternion is not unit length (norm 2)"),
        (dict(sensor_image_patterns=["a.jpg", "b_%d.jpg", "c_%d.jpg"]), ValueError,
         "Invalid format: sensor 0 image pattern 'a.jpg' has no frame field (%d / %0Nd); a rig with more than one "
         "sensor requires a frame field in every image pattern"),
        (dict(camera_indexes=[]), ValueError, "Invalid format: rig must have at least one sensor"),
        (dict(cameras=[{"model": "PINHOLE", "width": 1}]), ValueError, "missing field `height` at line 1 column"),
        (dict(cameras=[dict(CAMERAS[0], width=-4)]), ValueError, "at line 1 column"),
        (dict(rig_attributes={"x": float("inf")}), ValueError, "at line 1 column"),
        (dict(cameras=[{"model": "PINHOLE", "width": 1, "height": 1, "parameters": {"fx": np.zeros(1)}}], ), TypeError,
         "is not JSON serializable"),
        (dict(quaternions_wxyz=np.tile([1.0, 0, 0, 0], (3, 1)).astype(np.float32), cameras=object()), TypeError,
         "argument 'quaternions_wxyz': 'quaternions_wxyz' must be a 2D float64 array, got ndarray with dtype float32"),
        (dict(sensor_image_patterns="cam%d.jpg"), TypeError, "Can't extract `str` to `Vec`"),
        (dict(name=5), TypeError, "argument 'name'"),
        (dict(camera_indexes=[0, -1, 0]), OverflowError, ""),
        (dict(camera_indexes=[0, 2**32, 0]), OverflowError, ""),
    ],
)
def test_write_refusals(tmp_path, overrides, exc, text):
    path = tmp_path / "bad.camrig"
    with pytest.raises(exc) as info:
        write(path, **overrides)
    assert type(info.value) is exc
    assert text in str(info.value)
    if exc is ValueError and text.startswith(("Shape", "Invalid")):
        assert info.value.args == (text,)
    assert not path.exists()


def test_write_into_a_missing_directory_is_an_oserror(tmp_path):
    with pytest.raises(OSError) as info:
        write(tmp_path / "no" / "such" / "rig.camrig")
    assert type(info.value) is OSError


def test_missing_file_raises_oserror_naming_the_path(tmp_path):
    missing = tmp_path / "absent.camrig"
    for fn in (io.read_camrig, io.read_camrig_metadata, io.verify_camrig):
        with pytest.raises(OSError) as info:
            fn(missing)
        assert type(info.value) is OSError
        assert info.value.args == (info.value.args[0],)
        assert info.value.args[0].startswith(f"Failed to open file '{missing}'")


def raw_zstd_frame(payload):
    # One frame holding one raw block, with its content size and no checksum.
    assert len(payload) < 256
    header = struct.pack("<IBB", 0xFD2FB528, 0x20, len(payload))
    block = (1 | (len(payload) << 3)).to_bytes(3, "little")
    return header + block + payload


def replace_entry(src, dst, name, payload):
    with zipfile.ZipFile(src) as zs, zipfile.ZipFile(dst, "w", zipfile.ZIP_STORED) as zd:
        for info in zs.infolist():
            zd.writestr(info, payload if info.filename == name else zs.read(info))


def test_broken_metadata_entry_maps_to_oserror_or_valueerror(tmp_path):
    good = tmp_path / "good.camrig"
    write(good)
    broken = tmp_path / "broken.camrig"
    replace_entry(good, broken, "metadata.json.zst", raw_zstd_frame(b"{not json"))
    with pytest.raises(OSError) as meta_info:
        io.read_camrig_metadata(broken)
    assert type(meta_info.value) is OSError
    assert meta_info.value.args[0].startswith("JSON error: ")
    with pytest.raises(ValueError) as read_info:
        io.read_camrig(broken)
    assert read_info.value.args[0].startswith("JSON error: ")


def test_read_enforces_the_structural_rules(tmp_path):
    good = tmp_path / "good.camrig"
    write(good)
    meta = io.read_camrig_metadata(good)["metadata"]
    meta["camera_count"] = 3
    text = json.dumps(meta, separators=(",", ":")).encode()
    edited = tmp_path / "edited.camrig"
    replace_entry(good, edited, "metadata.json.zst", raw_zstd_frame(text))
    assert io.read_camrig_metadata(edited)["metadata"]["camera_count"] == 3
    with pytest.raises(ValueError) as info:
        io.read_camrig(edited)
    assert info.value.args == ("Shape mismatch: metadata.camera_count 3 != cameras length 2",)
    valid, problems = io.verify_camrig(edited)
    assert valid is False and problems


# ---- pattern helpers ----


@pytest.mark.parametrize(
    "pattern, reason",
    [
        ("", "image pattern is empty"),
        ("/abs/%d.jpg", "image pattern '/abs/%d.jpg' must be relative, not absolute"),
        ("a/../b_%d.jpg", "image pattern 'a/../b_%d.jpg' must not contain a '..' component"),
        ("a/%d_%d.jpg", "image pattern 'a/%d_%d.jpg' has 2 frame fields (%d / %0Nd); a pattern may contain at most one"),
    ],
)
def test_validate_pattern_gives_the_reason(pattern, reason):
    with pytest.raises(ValueError) as info:
        io.validate_camrig_pattern(pattern)
    assert info.value.args == (reason,)


def test_pattern_helpers():
    assert io.validate_camrig_pattern("cam0/**/img_%04d.jpg") is None
    assert io.camrig_pattern_to_glob("cam0/img_%04d_%%.jpg") == "cam0/img_*_%.jpg"
    assert io.camrig_pattern_matches("cam0/img_%04d.jpg", "cam0/img_0012.jpg", False) is True
    assert io.camrig_pattern_matches("cam0/img_%04d.jpg", "CAM0/IMG_0012.JPG", False) is False
    assert io.camrig_pattern_matches("cam0/img_%04d.jpg", "CAM0/IMG_0012.JPG", case_insensitive=True) is True
    assert io.camrig_pattern_frame_index("cam0/img_%04d.jpg", "cam0/img_0012.jpg", False) == 12
    assert io.camrig_pattern_frame_index("cam0/img.jpg", "cam0/img.jpg", False) is None
    assert io.camrig_pattern_frame_index("img_%d.jpg", "other.jpg", False) is None
    assert io.camrig_pattern_frame_index("img_%d.jpg", "img_" + "9" * 25 + ".jpg", False) is None
    assert io.camrig_pattern_frame_index("img_%d.jpg", "img_18446744073709551615.jpg", False) == 2**64 - 1
    with pytest.raises(TypeError):
        io.camrig_pattern_matches("a", "a")
    with pytest.raises(TypeError):
        io.camrig_pattern_matches("a", "a", 1)


def test_io_members_are_registered_in_order():
    expected = ["POINT_CONSTRAINT_NAMES", "read_zuvo", "read_zuvo_metadata", "read_zuvo_content_hash", "write_zuvo",
                "verify_zuvo", "image_dimensions", "read_sift", "read_sift_metadata", "read_sift_partial",
                "write_sift", "verify_sift", "SiftWriteQueue", "read_matches", "read_matches_metadata",
                "write_matches", "verify_matches", "MatchesFile", "read_camrig_metadata", "read_camrig",
                "verify_camrig", "write_camrig", "validate_camrig_pattern", "camrig_pattern_to_glob",
                "camrig_pattern_matches", "camrig_pattern_frame_index", "read_colmap_binary", "write_colmap_binary",
                "write_colmap_db", "read_colmap_db_matches", "write_web_export"]
    present = [name for name in expected if hasattr(io, name)]
    assert io.__all__ == present
    assert io.POINT_CONSTRAINT_NAMES == ("free", "ranged", "held")
    for name in ("read_sift", "SiftWriteQueue", "write_camrig", "camrig_pattern_frame_index"):
        assert name in present
