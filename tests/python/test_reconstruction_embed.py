"""ZuvoReconstruction.to_embedded_patches: policy names, the conversion and its refusals."""

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane
from test_reconstruction_noise import digest, scene, write_sifts

io = _orvane.io
ZR = _orvane.reconstruction.ZuvoReconstruction

ALREADY = "to_embedded_patches: reconstruction is already embedded_patches; there is no .sift to copy keypoints from"


@pytest.fixture
def setup(tmp_path):
    d = scene(n_points=6, n_images=3, camera_of_image=(0, 1, 0), n_cameras=2)
    write_sifts(tmp_path, d)
    return ZR.from_data(str(tmp_path), d), d, tmp_path


def frames(r, ws):
    """The u and v half-vectors of the patch frames, as the written file holds them."""
    r.save(ws / "frames.zuvo")
    data = io.read_zuvo(ws / "frames.zuvo")
    return data["patch_u_halfvec_xyz"], data["patch_v_halfvec_xyz"]


def test_conversion_carries_keypoints_digests_and_frames(setup):
    r, d, ws = setup
    out = r.to_embedded_patches(normal="mean_viewing", extent="fixed", extent_value=0.25, feature_reduce="nonsense")
    assert out.feature_source == "embedded_patches" and r.feature_source == "sift_files"
    assert out.image_file_hashes == [bytes.fromhex(digest(i + 10)) for i in range(3)]
    assert r.image_file_hashes is None
    np.testing.assert_array_equal(out.keypoints_xy, d["keypoints_xy"])
    np.testing.assert_array_equal(out.positions_xyzw, r.positions_xyzw)
    assert out.content_xxh128 == ""
    # Each frame spans the plane facing the mean viewing direction, with half-vectors of the fixed extent.
    u, v = (np.asarray(a, np.float64) for a in frames(out, ws))
    centres = -d["translations_xyz"]
    for p in range(6):
        x = d["positions_xyzw"][p, :3]
        to_c = centres - x
        n = (to_c / np.linalg.norm(to_c, axis=1, keepdims=True)).sum(axis=0)
        n /= np.linalg.norm(n)
        np.testing.assert_allclose([u[p] @ n, v[p] @ n, u[p] @ v[p]], 0.0, atol=1e-6)
        np.testing.assert_allclose([np.linalg.norm(u[p]), np.linalg.norm(v[p])], 0.25, rtol=1e-6)
    with pytest.raises(ValueError) as info:
        out.to_embedded_patches()
    assert str(info.value) == ALREADY


def test_keypoints_come_from_the_sift_files_when_not_inline(tmp_path):
    d = scene(n_points=6, n_images=3, camera_of_image=(0, 1, 0), n_cameras=2)
    write_sifts(tmp_path, d)
    keypoints = d.pop("keypoints_xy")
    r = ZR.from_data(str(tmp_path), d)
    assert r.keypoints_xy is None
    out = r.to_embedded_patches(extent="fixed")
    np.testing.assert_array_equal(out.keypoints_xy, keypoints)


def test_mean_is_mean_viewing_and_defaults_apply(setup):
    r, _, ws = setup
    a = r.to_embedded_patches(normal="mean", extent="pixel_radius", extent_value=4.0, feature_reduce="?")
    b = r.to_embedded_patches(normal="mean_viewing", extent="pixel_radius", extent_value=4.0, pixel_reduce="min")
    for x, y in zip(frames(a, ws), frames(b, ws)):
        np.testing.assert_array_equal(x, y)
    assert r.to_embedded_patches(normal="geometric", k_neighbors=3).feature_source == "embedded_patches"
    c = r.to_embedded_patches()
    e = r.to_embedded_patches(normal="mean_viewing", k_neighbors=12, extent="feature_size", extent_value=2.5,
                              pixel_reduce="min", feature_reduce="median")
    for x, y in zip(frames(c, ws), frames(e, ws)):
        np.testing.assert_array_equal(x, y)


BAD = [
    (dict(normal="Stored"), ValueError, 'unknown normal policy: "Stored" (expected stored|mean_viewing|geometric)'),
    (dict(normal='a"b\\c\n'), ValueError,
     'unknown normal policy: "a\\"b\\\\c\\n" (expected stored|mean_viewing|geometric)'),
    (dict(normal="x", extent="y"), ValueError,
     'unknown normal policy: "x" (expected stored|mean_viewing|geometric)'),
    (dict(extent="Fixed"), ValueError,
     'unknown extent policy: "Fixed" (expected fixed|relative_spacing|pixel_radius|feature_size)'),
    (dict(feature_reduce="Median"), ValueError, 'unknown reduce: "Median" (expected min|max|median|mean)'),
    (dict(extent="pixel_radius", pixel_reduce="avg\t", feature_reduce="bad"), ValueError,
     'unknown reduce: "avg\\t" (expected min|max|median|mean)'),
    (dict(normal="x", k_neighbors=-1), OverflowError, None),
    (dict(normal=None), TypeError, None),
    (dict(extent_value="2"), TypeError, None),
    (dict(pixel_reduce=3), TypeError, None),
    (dict(k_neighbors=2.0), TypeError, None),
    (dict(colour="red"), TypeError, None),
]


@pytest.mark.parametrize("kwargs, exc, message", BAD)
def test_refusals_in_check_order(setup, kwargs, exc, message):
    r, _, _ = setup
    with pytest.raises(exc) as info:
        r.to_embedded_patches(**kwargs)
    if message is not None:
        assert str(info.value) == message


def test_arguments_are_keyword_only(setup):
    with pytest.raises(TypeError):
        setup[0].to_embedded_patches("stored")


def test_missing_sift_file(setup):
    r, _, ws = setup
    (ws / "img_1.jpg.sift").unlink()
    with pytest.raises(ValueError) as info:
        r.to_embedded_patches(extent="fixed")
    assert str(info.value).startswith(f"failed to read SIFT file '{ws / 'img_1.jpg.sift'}': ")


def test_the_conversion_releases_the_lock(tmp_path):
    # The patch frames are built before the first (missing) .sift file is read.
    r = ZR.from_data(str(tmp_path), scene(n_points=20000, n_images=3, camera_of_image=(0, 1, 0), n_cameras=2))

    def convert():
        with pytest.raises(ValueError, match="^failed to read SIFT file"):
            r.to_embedded_patches(extent="fixed")

    assert any(releases_the_lock(convert) for _ in range(3))
