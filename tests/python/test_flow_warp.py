"""orvane.flow: WarpMap and ImagePyramid, and the 8-bit image arrays they take and return."""

import math

import numpy as np
import pytest

from orvane import _orvane
from argument_notes import noted

fl = _orvane.flow
geo = _orvane.geometry
pt = _orvane.patches
WM = fl.WarpMap


def pinhole(width=64, height=48, focal=60.0):
    return geo.CameraIntrinsics("PINHOLE", width, height, {"focal_length_x": focal, "focal_length_y": focal,
                                                           "principal_point_x": width / 2, "principal_point_y": height / 2})


def ramp(h=48, w=64, c=3):
    """A smooth image whose bilinear samples are easy to predict."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([(x * 3 + y * 2 + 40 * k) % 256 for k in range(c)], axis=-1).astype(np.uint8)
    return img


def bilinear(img, x, y):
    """The sampling rule, independently: pixel centres at i + 0.5, corners clamped to the image."""
    h, w = img.shape[:2]
    u, v = x - 0.5, y - 0.5
    x0, y0 = math.floor(u), math.floor(v)
    tx, ty = u - x0, v - y0
    at = lambda yy, xx: img[min(max(yy, 0), h - 1), min(max(xx, 0), w - 1)].astype(float)
    top = at(y0, x0) * (1 - tx) + at(y0, x0 + 1) * tx
    bottom = at(y0 + 1, x0) * (1 - tx) + at(y0 + 1, x0 + 1) * tx
    return top * (1 - ty) + bottom * ty


def test_members_follow_the_flow_functions():
    assert fl.__all__[-2:] == ["WarpMap", "ImagePyramid"]
    with pytest.raises(TypeError):
        WM()


def test_numpy_round_trip_is_bit_exact():
    rng = np.random.default_rng(3)
    x = rng.uniform(-5, 70, (7, 9)).astype(np.float32)
    y = rng.uniform(-5, 50, (7, 9)).astype(np.float32)
    x[2, 3] = np.nan
    y[4, 1] = np.float32(np.nan)
    y.view(np.uint32)[0, 0] = 0x7FC12345  # a NaN with a payload
    m = WM.from_numpy(x, y.T.copy().T)  # any layout
    assert (m.width, m.height) == (9, 7)
    bx, by = m.to_numpy()
    assert bx.dtype == np.float32 and bx.shape == (7, 9)
    assert bx.tobytes() == x.tobytes() and by.tobytes() == y.tobytes()
    with pytest.raises(ValueError) as info:
        WM.from_numpy(x, y[:, :8])
    assert str(info.value) == "map_x and map_y must have the same shape"
    with pytest.raises(TypeError) as info:
        WM.from_numpy(x.astype(np.float64), y)
    assert noted("map_x") in info.value.__notes__


def test_bilinear_matches_an_independent_rule():
    img = ramp()
    rng = np.random.default_rng(4)
    x = rng.uniform(-3, 67, (6, 5)).astype(np.float32)
    y = rng.uniform(-3, 51, (6, 5)).astype(np.float32)
    out = WM.from_numpy(x, y).remap_bilinear(img)
    assert out.shape == (6, 5, 3) and out.dtype == np.uint8
    for r in range(6):
        for c in range(5):
            want = bilinear(img, float(x[r, c]), float(y[r, c]))
            assert np.abs(out[r, c].astype(float) - want).max() <= 0.5 + 1e-3
    # Outside the image the edge pixels are read.
    edge = WM.from_numpy(np.array([[-20.0, 500.0]], np.float32), np.array([[-20.0, 500.0]], np.float32))
    np.testing.assert_array_equal(edge.remap_bilinear(img)[0], [img[0, 0], img[-1, -1]])


def test_channels_and_refusals():
    x, y = np.meshgrid(np.arange(4, dtype=np.float32) + 0.5, np.arange(3, dtype=np.float32) + 0.5)
    m = WM.from_numpy(x, y)
    one = ramp(3, 4, 1)
    assert m.remap_bilinear(one).shape == (3, 4)
    np.testing.assert_array_equal(m.remap_bilinear(one), one[:, :, 0])
    np.testing.assert_array_equal(m.remap_bilinear(one[:, :, 0]), one[:, :, 0])
    np.testing.assert_array_equal(m.remap_bilinear(ramp(3, 4, 3)), ramp(3, 4, 3))
    assert m.remap_aniso(ramp(3, 4, 4)).shape == (3, 4, 4)
    with pytest.raises(ValueError) as info:
        m.remap_bilinear(np.zeros((3, 4, 2), np.uint8))
    assert str(info.value) == "image must have 1, 3, or 4 channels (got 2)"
    for bad in (np.zeros((3, 4), np.float32), np.zeros(4, np.uint8), [[0]]):
        with pytest.raises(TypeError) as info:
            m.remap_bilinear(bad)
        assert str(info.value) == "image must be a 2D (HxW) or 3D (HxWxC) numpy uint8 array"


def test_bilinear_reads_any_layout_and_leaves_the_image_alone():
    rng = np.random.default_rng(5)
    x = rng.uniform(-3, 67, (40, 70)).astype(np.float32)  # enough pixels for rows in parallel
    y = rng.uniform(-3, 51, (40, 70)).astype(np.float32)
    x[::7, ::5] = np.nan
    m = WM.from_numpy(x, y)
    for c in (1, 3, 4):
        img = ramp(48, 64, c)
        before = img.copy()
        want = m.remap_bilinear(img)
        assert want.flags.c_contiguous and want.flags.writeable and not np.shares_memory(want, img)
        assert not want[::7, ::5].any()
        np.testing.assert_array_equal(img, before)
        wide = np.zeros((48, 128, c), np.uint8)
        wide[:, ::2] = img
        np.testing.assert_array_equal(m.remap_bilinear(wide[:, ::2]), want)  # strided: read through a copy
        np.testing.assert_array_equal(m.remap_bilinear(np.asfortranarray(img)), want)
        framed = np.full((52, 71, c), 77, np.uint8)
        framed[3:51, 5:69] = img
        # Rows further apart than a row are read in place; rows in reverse order through a copy.
        np.testing.assert_array_equal(m.remap_bilinear(framed[3:51, 5:69]), want)
        np.testing.assert_array_equal(m.remap_bilinear(framed[3:51, 5:69, 0]), want[..., 0] if c != 1 else want)
        np.testing.assert_array_equal(m.remap_bilinear(np.ascontiguousarray(img[::-1])[::-1]), want)


def test_maps_without_a_source_give_zeros():
    nan = np.full((4, 5), np.nan, np.float32)
    m = WM.from_numpy(nan, nan)
    assert not m.remap_bilinear(ramp()).any() and not m.remap_aniso(ramp()).any()
    finite = WM.from_numpy(np.ones((4, 5), np.float32), np.ones((4, 5), np.float32))
    for empty in (np.zeros((0, 0), np.uint8), np.zeros((0, 7, 3), np.uint8)):
        assert not finite.remap_bilinear(empty).any()
        assert not finite.remap_aniso(empty).any()
        assert not fl.ImagePyramid(empty).remap_aniso(finite).any()
    assert WM.from_numpy(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32)).remap_bilinear(ramp()).shape == (0, 3, 3)


@pytest.mark.parametrize("side, levels", [(1, 1), (2, 2), (1024, 11)])
def test_pyramid_levels(side, levels):
    assert fl.ImagePyramid(np.zeros((side, side), np.uint8)).num_levels == levels


def test_pyramid_resampling_equals_the_maps_own():
    img = ramp(96, 128, 3)
    rng = np.random.default_rng(8)
    # A squeezed, rotated map: anisotropic footprints.
    r, c = np.mgrid[0:20, 0:30].astype(np.float32)
    x = 10 + 3.5 * c + 0.8 * r + rng.uniform(0, 0.1, r.shape).astype(np.float32)
    y = 5 + 0.6 * c + 1.1 * r
    m = WM.from_numpy(x.astype(np.float32), y.astype(np.float32))
    pyramid = fl.ImagePyramid(img)
    assert pyramid.num_levels == 7
    first = m.remap_aniso(img)
    np.testing.assert_array_equal(pyramid.remap_aniso(m), first)
    np.testing.assert_array_equal(m.remap_aniso(img), first)
    np.testing.assert_array_equal(pyramid.remap_aniso(m, max_anisotropy=4), m.remap_aniso(img, 4))
    with pytest.raises(TypeError) as info:
        pyramid.remap_aniso("map")
    assert "while processing 'warp_map'" in info.value.__notes__
    with pytest.raises(OverflowError):
        m.remap_aniso(img, -1)


def test_camera_factories():
    cam = pinhole()
    same = WM.from_cameras(cam, cam)
    x, y = same.to_numpy()
    np.testing.assert_allclose(x, np.tile(np.arange(64) + 0.5, (48, 1)), atol=1e-3)
    np.testing.assert_allclose(y, np.tile((np.arange(48) + 0.5)[:, None], (1, 64)), atol=1e-3)
    rotated = WM.from_cameras_with_rotation(cam, pinhole(32, 24), geo.RotQuaternion(1, 0, 0, 0))
    assert (rotated.width, rotated.height) == (32, 24)
    np.testing.assert_array_equal(rotated.to_numpy()[0], WM.from_cameras(cam, pinhole(32, 24)).to_numpy()[0])
    with pytest.raises(TypeError) as info:
        WM.from_cameras(cam, "dst")
    assert "while processing 'dst'" in info.value.__notes__


def test_posed_factory_at_infinity_ignores_translations():
    cam = pinhole()
    q = geo.RotQuaternion.from_axis_angle([0, 1, 0], 0.05)
    a = geo.RigidTransform(q, [0, 0, 0])
    for depth in (math.inf, math.nan):
        m1 = WM.from_cameras_with_pose(cam, cam, a, geo.RigidTransform(), depth).to_numpy()
        m2 = WM.from_cameras_with_pose(cam, cam, geo.RigidTransform(q, [3, -2, 1]),
                                       geo.RigidTransform(None, [9, 9, 9]), depth).to_numpy()
        assert m1[0].tobytes() == m2[0].tobytes() and m1[1].tobytes() == m2[1].tobytes()
    near = WM.from_cameras_with_pose(cam, cam, geo.RigidTransform(None, [0.5, 0, 0]), geo.RigidTransform(), 2.0)
    far = WM.from_cameras_with_pose(cam, cam, geo.RigidTransform(None, [0.5, 0, 0]), geo.RigidTransform(), 200.0)
    assert not np.allclose(near.to_numpy()[0], far.to_numpy()[0], equal_nan=True)


def test_patch_factory():
    cam = pinhole()
    patch = pt.OrientedPatch([0, 0, -5], [1, 0, 0], [0, 1, 0], [0.5, 0.5])
    m = WM.from_patch(patch, cam, geo.RigidTransform(), 8)
    assert (m.width, m.height) == (8, 8)
    x, y = m.to_numpy()
    # Columns step along +u (image x grows); rows along -v (image y grows downwards).
    assert (np.diff(x, axis=1) > 0).all() and (np.diff(y, axis=0) > 0).all()
    one = WM.from_patch(patch, cam, geo.RigidTransform(), 0)
    assert (one.width, one.height) == (1, 1)
    np.testing.assert_allclose(one.to_numpy()[0], [[32.0]], atol=1e-3)
    with pytest.raises(TypeError) as info:
        WM.from_patch([0, 0, -5], cam, geo.RigidTransform(), 8)
    assert "while processing 'patch'" in info.value.__notes__


def test_a_map_in_use_is_refused():
    x = np.ones((2, 2), np.float32)
    m = WM.from_numpy(x, x)
    pyramid = fl.ImagePyramid(ramp())
    seen = []

    class Anisotropy:
        def __index__(self):
            for action in (m.to_numpy, lambda: m.remap_bilinear(ramp()), lambda: pyramid.remap_aniso(m)):
                try:
                    action()
                    seen.append("no error")
                except RuntimeError as e:
                    seen.append(str(e))
            return 4

    m.remap_aniso(ramp(), Anisotropy())
    assert seen == ["Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]
