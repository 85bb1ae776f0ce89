"""orvane.io feature files: the feature dictionary both ways, its refusals, and SiftWriteQueue."""

import pathlib
import threading
import zipfile

import numpy as np
import pytest

from orvane import _orvane

io = _orvane.io


def feature_dict(n=6, seed=0, image_name="img_0001.jpg"):
    rng = np.random.default_rng(seed)
    return {
        "feature_tool_metadata": {
            "feature_tool": "orvane-sift",
            "feature_type": "sift",
            "feature_options": {"peak_threshold": 0.0066, "edge_threshold": 10, "upright": False},
        },
        "metadata": {
            "version": 1,
            "image_name": image_name,
            "image_file_xxh128": "0123456789abcdef0123456789abcdef",
            "image_file_size": 123456,
            "image_width": 640,
            "image_height": 480,
            "feature_count": n,
        },
        "positions_xy": rng.uniform(0, 640, size=(n, 2)).astype(np.float32),
        "affine_shapes": rng.normal(size=(n, 2, 2)).astype(np.float32),
        "descriptors": rng.integers(0, 256, size=(n, 128), dtype=np.uint8),
        "thumbnail_y_x_rgb": rng.integers(0, 256, size=(128, 128, 3), dtype=np.uint8),
    }


ARRAYS = ["positions_xy", "affine_shapes", "descriptors", "thumbnail_y_x_rgb"]


def assert_same_features(got, want):
    assert got["feature_tool_metadata"] == want["feature_tool_metadata"]
    assert got["metadata"] == want["metadata"]
    for key in ARRAYS:
        assert got[key].dtype == want[key].dtype
        np.testing.assert_array_equal(got[key], want[key])


def test_round_trip_keeps_records_arrays_and_key_order(tmp_path):
    data = feature_dict()
    path = tmp_path / "a.sift"
    assert io.write_sift(str(path), data) is None
    got = io.read_sift(path)
    assert list(got) == ["feature_tool_metadata", "metadata", "content_hash"] + ARRAYS
    assert_same_features(got, data)
    assert list(got["content_hash"]) == ["metadata_xxh128", "feature_tool_xxh128", "content_xxh128"]
    for key in ARRAYS:
        assert got[key].flags.c_contiguous and got[key].flags.writeable
    # Options objects come back with their keys sorted.
    assert list(got["feature_tool_metadata"]["feature_options"]) == ["edge_threshold", "peak_threshold", "upright"]
    assert io.verify_sift(path) == (True, [])


def test_rewrite_of_read_dictionary_recomputes_a_stale_content_hash(tmp_path):
    first = tmp_path / "first.sift"
    io.write_sift(first, feature_dict())
    got = io.read_sift(first)
    stale = dict(got, content_hash={"metadata_xxh128": "", "feature_tool_xxh128": "x", "content_xxh128": "y"})
    second = tmp_path / "second.sift"
    io.write_sift(second, stale)
    assert io.read_sift(second)["content_hash"] == got["content_hash"]


def test_layout_of_the_arrays_does_not_matter(tmp_path):
    data = feature_dict()
    strided = dict(data, positions_xy=np.asfortranarray(data["positions_xy"]),
                   descriptors=np.repeat(data["descriptors"], 2, axis=1)[:, ::2])
    assert not strided["positions_xy"].flags.c_contiguous
    assert not strided["descriptors"].flags.c_contiguous
    io.write_sift(tmp_path / "c.sift", data)
    io.write_sift(tmp_path / "f.sift", strided)
    assert (tmp_path / "c.sift").read_bytes() == (tmp_path / "f.sift").read_bytes()


def test_copies_are_made_so_the_caller_keeps_its_arrays(tmp_path):
    data = feature_dict()
    before = data["positions_xy"].copy()
    io.write_sift(tmp_path / "a.sift", data)
    np.testing.assert_array_equal(data["positions_xy"], before)


def test_metadata_read_has_exactly_three_keys(tmp_path):
    path = tmp_path / "a.sift"
    io.write_sift(path, feature_dict())
    meta = io.read_sift_metadata(path)
    assert list(meta) == ["feature_tool_metadata", "metadata", "content_hash"]
    assert meta["content_hash"] == io.read_sift(path)["content_hash"]


@pytest.mark.parametrize("count, rows", [(0, 0), (2, 2), (6, 6), (100, 6)])
def test_partial_read_keeps_the_first_features(tmp_path, count, rows):
    data = feature_dict(n=6)
    path = tmp_path / "a.sift"
    io.write_sift(path, data)
    got = io.read_sift_partial(path, count)
    assert got["metadata"]["feature_count"] == 6
    assert got["positions_xy"].shape == (rows, 2)
    assert got["affine_shapes"].shape == (rows, 2, 2)
    assert got["descriptors"].shape == (rows, 128)
    np.testing.assert_array_equal(got["positions_xy"], data["positions_xy"][:rows])
    np.testing.assert_array_equal(got["descriptors"], data["descriptors"][:rows])
    np.testing.assert_array_equal(got["thumbnail_y_x_rgb"], data["thumbnail_y_x_rgb"])


def test_partial_read_refuses_a_negative_count(tmp_path):
    path = tmp_path / "a.sift"
    io.write_sift(path, feature_dict())
    with pytest.raises(OverflowError):
        io.read_sift_partial(path, -1)


def with_key(key, value):
    data = feature_dict(n=10)
    data[key] = value
    return data


def without_key(key):
    data = feature_dict(n=10)
    del data[key]
    return data


@pytest.mark.parametrize(
    "data, exc, text",
    [
        (without_key("thumbnail_y_x_rgb"), KeyError, "thumbnail_y_x_rgb"),
        (without_key("feature_tool_metadata"), KeyError, "feature_tool_metadata"),
        (with_key("positions_xy", None), TypeError, "'positions_xy' must be a 2D float32 array"),
        (with_key("positions_xy", np.zeros((10, 2), np.float64)), TypeError,
         "'positions_xy' must be a 2D float32 array, got ndarray with dtype float64"),
        (with_key("affine_shapes", np.zeros((10, 4), np.float32)), TypeError, "'affine_shapes' must be a 3D"),
        (with_key("descriptors", [[0] * 128] * 10), TypeError, "got list with dtype unknown"),
        (with_key("metadata", {"version": 1}), ValueError, "missing field `image_name` at line 1 column"),
        (with_key("metadata", dict(feature_dict()["metadata"], feature_count=-1)), ValueError, "invalid value"),
        (with_key("metadata", dict(feature_dict()["metadata"], version=2)), OSError,
         "Invalid format: unsupported .sift format version 2 (this build reads versions 1 to 1)"),
        (with_key("positions_xy", np.zeros((10, 3), np.float32)), OSError,
         "Shape mismatch: positions_xy shape [10, 3] != [10, 2]"),
        (with_key("descriptors", np.zeros((10, 64), np.uint8)), OSError,
         "Shape mismatch: descriptors shape [10, 64] != [10, 128]"),
    ],
)
def test_write_refusals_leave_no_file(tmp_path, data, exc, text):
    path = tmp_path / "bad.sift"
    with pytest.raises(exc) as info:
        io.write_sift(path, data)
    assert type(info.value) is exc
    if exc is KeyError:
        assert info.value.args == (text,)
    elif exc is OSError:
        assert info.value.args == (text,)
    else:
        assert text in str(info.value)
    assert not path.exists()


def test_json_errors_of_the_metadata_propagate(tmp_path):
    with pytest.raises(TypeError):
        io.write_sift(tmp_path / "a.sift", with_key("metadata", {"version": np.zeros(2)}))
    bad_nan = feature_dict()
    bad_nan["feature_tool_metadata"]["feature_options"] = {"x": float("nan")}
    with pytest.raises(ValueError):
        io.write_sift(tmp_path / "a.sift", bad_nan)


def test_json_values_cross_exactly(tmp_path):
    data = feature_dict()
    data["feature_tool_metadata"]["feature_options"] = {
        "z": 0.1, "tiny": 1e-300, "huge": 1.7976931348623157e308, "big": 2**64, "neg": -3, "s": "\u00e9\U0001F600",
        "nested": {"b": [1, 2.5, None, True], "a": (1, 2)},
    }
    path = tmp_path / "j.sift"
    io.write_sift(path, data)
    opts = io.read_sift_metadata(path)["feature_tool_metadata"]["feature_options"]
    assert list(opts) == sorted(opts)
    assert opts["z"] == 0.1 and opts["tiny"] == 1e-300 and opts["huge"] == 1.7976931348623157e308
    assert opts["big"] == 2.0**64 and isinstance(opts["big"], float)
    assert opts["neg"] == -3 and opts["s"] == "\u00e9\U0001F600"
    assert opts["nested"] == {"a": [1, 2], "b": [1, 2.5, None, True]}
    too_big = feature_dict()
    too_big["metadata"]["image_file_size"] = 2**64
    with pytest.raises(ValueError, match="at line 1 column"):
        io.write_sift(path, too_big)


def test_data_must_be_a_dict_and_a_subclass_is_accepted(tmp_path):
    with pytest.raises(TypeError, match="argument 'data'"):
        io.write_sift(tmp_path / "a.sift", list(feature_dict().items()))

    class Sub(dict):
        pass

    io.write_sift(tmp_path / "a.sift", Sub(feature_dict()), zstd_level=1)
    assert io.verify_sift(tmp_path / "a.sift")[0] is True


def test_path_argument_must_be_path_like(tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        io.read_sift(42)


def test_missing_file_raises_oserror_naming_the_path(tmp_path):
    missing = tmp_path / "nope.sift"
    for fn in (io.read_sift, io.read_sift_metadata, io.verify_sift):
        with pytest.raises(OSError) as info:
            fn(missing)
        assert type(info.value) is OSError
        assert len(info.value.args) == 1
        assert info.value.args[0].startswith("Failed to open file '")
        assert str(missing) in info.value.args[0]


def test_verify_reports_an_edited_feature_tool_record(tmp_path):
    a, b = tmp_path / "a.sift", tmp_path / "b.sift"
    io.write_sift(a, feature_dict())
    other = feature_dict()
    other["feature_tool_metadata"]["feature_tool"] = "someone-else"
    io.write_sift(b, other)
    # Put b's feature-tool entry into a copy of a, byte for byte.
    with zipfile.ZipFile(b) as zb:
        replacement = zb.read("feature_tool_metadata.json.zst")
    edited = tmp_path / "edited.sift"
    with zipfile.ZipFile(a) as za, zipfile.ZipFile(edited, "w", zipfile.ZIP_STORED) as ze:
        for info in za.infolist():
            payload = replacement if info.filename == "feature_tool_metadata.json.zst" else za.read(info)
            ze.writestr(info, payload)
    valid, problems = io.verify_sift(edited)
    assert valid is False
    assert any(p.startswith("Feature tool hash mismatch: computed ") for p in problems)
    assert io.read_sift(edited)["feature_tool_metadata"]["feature_tool"] == "someone-else"


# ---- SiftWriteQueue ----


def test_queue_empty_state():
    q = io.SiftWriteQueue()
    assert q.pending_count == 0
    assert q.join_oldest() is None
    assert q.join() is None
    assert q.drain() is None
    with pytest.raises(AttributeError):
        q.pending_count = 3


def test_queue_writes_many_files_concurrently(tmp_path):
    q = io.SiftWriteQueue()
    datas = [feature_dict(n=50 + i, seed=i, image_name=f"img_{i}.jpg") for i in range(24)]
    for i, d in enumerate(datas):
        assert q.submit(tmp_path / f"{i}.sift", d) is None
    assert q.pending_count == 24
    q.join_oldest()
    assert q.pending_count == 23
    q.join()
    assert q.pending_count == 0
    for i, d in enumerate(datas):
        assert_same_features(io.read_sift(tmp_path / f"{i}.sift"), d)
    # Same bytes as the direct writer at the same level.
    io.write_sift(tmp_path / "direct.sift", datas[3])
    assert (tmp_path / "direct.sift").read_bytes() == (tmp_path / "3.sift").read_bytes()


def test_queue_reports_the_first_failure_in_submission_order(tmp_path):
    q = io.SiftWriteQueue()
    bad1 = feature_dict(n=4)
    bad1["metadata"]["version"] = 2
    bad3 = feature_dict(n=4)
    bad3["positions_xy"] = np.zeros((4, 3), np.float32)
    q.submit(tmp_path / "1.sift", bad1)
    q.submit(tmp_path / "2.sift", feature_dict(n=4))
    q.submit(tmp_path / "3.sift", bad3)
    with pytest.raises(OSError) as info:
        q.join()
    assert type(info.value) is OSError
    assert info.value.args == ("Invalid format: unsupported .sift format version 2 (this build reads versions 1 to 1)",)
    assert q.pending_count == 0
    assert (tmp_path / "2.sift").exists()
    assert not (tmp_path / "1.sift").exists() and not (tmp_path / "3.sift").exists()


def test_queue_background_failure_is_raised_by_join_oldest(tmp_path):
    q = io.SiftWriteQueue()
    q.submit(tmp_path / "missing-dir" / "a.sift", feature_dict())
    q.submit(tmp_path / "b.sift", feature_dict())
    q.submit(tmp_path / "c.sift", feature_dict())
    with pytest.raises(OSError) as info:
        q.join_oldest()
    with pytest.raises(OSError) as direct:
        io.write_sift(tmp_path / "missing-dir" / "a.sift", feature_dict())
    assert info.value.args == direct.value.args
    assert q.pending_count == 2
    q.join()


def test_queue_drain_swallows_failures(tmp_path):
    q = io.SiftWriteQueue()
    q.submit(tmp_path / "missing-dir" / "a.sift", feature_dict())
    q.submit(tmp_path / "b.sift", feature_dict())
    assert q.drain() is None
    assert q.pending_count == 0
    assert (tmp_path / "b.sift").exists()


def test_queue_submit_refusals_spawn_nothing(tmp_path):
    q = io.SiftWriteQueue()
    data = feature_dict()
    del data["descriptors"]
    with pytest.raises(KeyError):
        q.submit(tmp_path / "a.sift", data)
    with pytest.raises(TypeError, match="argument 'data'"):
        q.submit(tmp_path / "a.sift", [1, 2])
    with pytest.raises(TypeError):
        q.submit(tmp_path / "a.sift", dict(feature_dict(), positions_xy=np.zeros((6, 2))))
    assert q.pending_count == 0
    q.join()
    assert not (tmp_path / "a.sift").exists()


def test_queue_copies_arrays_at_submit(tmp_path):
    q = io.SiftWriteQueue()
    data = feature_dict()
    want = data["descriptors"].copy()
    q.submit(tmp_path / "a.sift", data, zstd_level=1)
    data["descriptors"][:] = 0
    q.join()
    np.testing.assert_array_equal(io.read_sift(tmp_path / "a.sift")["descriptors"], want)


def test_queue_is_bound_to_its_creating_thread(tmp_path):
    q = io.SiftWriteQueue()
    errors = []

    def other():
        try:
            q.submit(tmp_path / "a.sift", feature_dict())
        except Exception as e:  # noqa: BLE001 - the type is what is checked
            errors.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(errors) == 1 and isinstance(errors[0], RuntimeError)
    assert q.pending_count == 0
    assert not (tmp_path / "a.sift").exists()
