"""orvane.spherical: sphere points, spherical tile rigs and per-tile source stacks."""

import math

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane

sp = _orvane.spherical
geo = _orvane.geometry


def rig(n=12, arc=0.05, **kw):
    kw.setdefault("seed", 3)
    return sp.SphericalTileRig(n, arc, **kw)


def tile_source(r, t, image):
    """A source that is exactly tile t of the rig."""
    q = geo.RotQuaternion.from_rotation_matrix(r.tile_rotation(t))
    return (r.tile_camera(), q.inverse(), image)


def test_sphere_points():
    assert sp.evenly_distributed_sphere_points(0).shape == (0, 3)
    p = sp.evenly_distributed_sphere_points(50, seed=4)
    assert p.dtype == np.float32 and p.shape == (50, 3)
    np.testing.assert_allclose(np.linalg.norm(p, axis=1), 1.0, atol=1e-5)
    np.testing.assert_array_equal(p, sp.evenly_distributed_sphere_points(50, seed=4))


@pytest.mark.parametrize("kw, message", [
    (dict(n=1), "n must be >= 2"),
    (dict(n=1, arc_per_pixel=0.0), "n must be >= 2"),
    (dict(arc_per_pixel=0.0), "arc_per_pixel must be finite and > 0"),
    (dict(arc_per_pixel=math.nan), "arc_per_pixel must be finite and > 0"),
    (dict(overlap_factor=0.99), "overlap_factor must be finite and >= 1.0"),
    (dict(centre=(0.0, math.nan, 0.0)), "centre must contain only finite components"),
    (dict(n=2), "half_fov_rad must be below pi/2; raise n or lower overlap_factor"),
])
def test_rig_refusals(kw, message):
    args = dict(n=12, arc_per_pixel=0.05, seed=1)
    args.update(kw)
    with pytest.raises(ValueError, match=f"^{message}$"):
        sp.SphericalTileRig(**args)


def test_rig_geometry_and_layout():
    r = rig(10, 1.0)
    assert r.patch_size == 5 and len(r) == 10 and r.n == 10
    assert (r.atlas_cols, r.atlas_rows, r.atlas_size) == (4, 3, (20, 15))
    assert rig(10, 1.0, atlas_cols=0).atlas_cols == 1
    assert rig(10, 1.0, atlas_cols=20).atlas_rows == 1
    same = rig(10, 1.0)
    np.testing.assert_array_equal(r.directions(), same.directions())
    for i in range(10):
        right, up = map(np.array, r.basis(i))
        np.testing.assert_allclose(np.cross(right, up), -np.array(r.direction(i)), atol=1e-12)
        np.testing.assert_allclose(r.tile_rotation(i)[:, 2], -np.array(r.direction(i)), atol=0)
    assert r.direction(9) and r.tile_atlas_origin(9) == (5, 10)
    for method in (r.direction, r.tile_atlas_origin, r.basis, r.tile_rotation):
        with pytest.raises(IndexError, match=r"^tile index 10 out of range \(n = 10\)$"):
            method(10)
    half = r.half_fov_rad
    r.set_patch_size(64)
    cam = r.tile_camera()
    assert (cam.width, cam.height) == (64, 64) and r.atlas_size == (256, 192) and r.half_fov_rad == half
    with pytest.raises(ValueError, match="^patch_size must be > 0$"):
        r.set_patch_size(0)
    r.apply_transform(geo.Se3Transform(geo.RotQuaternion.identity(), [1.0, 2.0, 3.0], 2.0))
    assert r.centre == [1.0, 2.0, 3.0]


def test_camrig_round_trip(tmp_path):
    r = rig(12)
    path = tmp_path / "tiles.camrig"
    r.write_camrig(path)
    assert _orvane.io.read_camrig(str(path))["metadata"]["name"] == "tiles"
    back = sp.SphericalTileRig.read_camrig(path)
    np.testing.assert_allclose(back.directions(), r.directions(), atol=1e-12)
    assert (back.patch_size, back.atlas_cols) == (r.patch_size, r.atlas_cols)
    with pytest.raises(OSError):
        sp.SphericalTileRig.read_camrig(tmp_path / "missing.camrig")


def test_resample_atlas_checks_and_shapes():
    r = rig(12)
    r.set_patch_size(16)
    w, h = r.atlas_size
    cam = r.tile_camera()
    q = geo.RotQuaternion.from_rotation_matrix(r.tile_rotation(0))
    with pytest.raises(ValueError, match="^k must be >= 1, got 0$"):
        r.resample_atlas("not an atlas", cam, q, 0)
    with pytest.raises(TypeError, match="^atlas must be a 2D"):
        r.resample_atlas(np.zeros((h, w), np.float64), cam, q, 1)
    with pytest.raises(ValueError, match=rf"^atlas shape \(H, W\) = \(3, 4\) does not match rig atlas_size \(H, W\) = \({h}, {w}\)$"):
        r.resample_atlas(np.zeros((3, 4), np.float32), cam, q, 1)
    with pytest.raises(ValueError, match="^atlas must have at least one channel$"):
        r.resample_atlas(np.zeros((h, w, 0), np.float32), cam, q, 1)
    atlas = np.full((h, w, 1), 7.0, np.float32)
    out = r.resample_atlas(atlas, cam, q, 1)
    assert out.shape == (16, 16) and out.dtype == np.float32
    assert np.nanmax(out) == pytest.approx(7.0) and np.isfinite(out).sum() > 100
    assert r.resample_atlas(np.full((h, w, 3), 1.0, np.float32), cam, q, 3).shape == (16, 16, 3)


def test_stack_build_and_getters():
    r = rig(12, 0.05)
    r.set_patch_size(24)
    with pytest.raises(ValueError, match="^rig.patch_size = 24 is not a power of two; call set_patch_size on the rig first$"):
        sp.PerSphericalTileSourceStack.build_rotation_only(r, [])
    r.set_patch_size(32)
    empty = sp.PerSphericalTileSourceStack.build_rotation_only(r, [])
    assert (empty.base_patch_size, empty.pyramid_levels, empty.total_contrib_rows) == (32, 6, 0)
    np.testing.assert_array_equal(empty.tile_offsets(), np.zeros(13, np.uint32))
    r.set_patch_size(8)
    grey = np.arange(64, dtype=np.uint8).reshape(8, 8)
    rgb = np.zeros((8, 8, 3), np.uint8)
    with pytest.raises(ValueError, match="^sources disagree on channel count: first source has 1 channels, another has 3$"):
        sp.PerSphericalTileSourceStack.build_rotation_only(r, [tile_source(r, 0, grey), tile_source(r, 1, rgb)])
    with pytest.raises(ValueError, match='^dtype must be \'uint8\', \'float16\', or \'float32\', got "float64"$'):
        sp.PerSphericalTileSourceStack.build_rotation_only(r, [tile_source(r, 0, grey)], dtype="float64")
    # The sources are read before the dtype is looked at.
    with pytest.raises(TypeError, match="^each source tuple must have exactly 3 elements"):
        sp.PerSphericalTileSourceStack.build_rotation_only(r, [(1, 2)], dtype="float64")
    with pytest.raises(TypeError):
        sp.PerSphericalTileSourceStack()
    stack = sp.PerSphericalTileSourceStack.build_rotation_only(r, [tile_source(r, 4, grey)], dtype="half")
    assert stack.dtype == "float16" and len(stack) == 12 and stack.channels == 1
    assert sp.PerSphericalTileSourceStack.build_rotation_only(r, [], dtype="u8").dtype == "uint8"
    patches = stack.patches_for_tile(4, 0)
    assert patches.shape == (1, 8, 8) and patches.dtype == np.float16
    np.testing.assert_array_equal(patches[0], grey.astype(np.float16))
    assert stack.valid_for_tile(4, 0).dtype == np.bool_ and stack.valid_for_tile(4, 0).all()
    assert stack.n_contributors(4) == len(stack.src_indices_for_tile(4)) == stack.patches_for_tile(4, 3).shape[0]
    assert stack.level_size(3) == 1 and stack.level_patches(1).shape == (stack.total_contrib_rows, 4, 4)
    with pytest.raises(IndexError, match=r"^tile_idx 12 out of range \(n_tiles = 12\)$"):
        stack.valid_for_tile(12, 9)
    with pytest.raises(IndexError, match=r"^level 4 out of range \(pyramid_levels = 4\)$"):
        stack.patches_for_tile(0, 4)


def test_primary_consensus_atlas():
    r = rig(12, 0.05)
    r.set_patch_size(8)
    rng = np.random.default_rng(1)
    sources = [tile_source(r, t, rng.integers(0, 255, (8, 8, 3), dtype=np.uint8)) for t in (0, 0, 3)]
    f16 = sp.PerSphericalTileSourceStack.build_rotation_only(r, sources, dtype="float16")
    f32 = sp.PerSphericalTileSourceStack.build_rotation_only(r, sources, dtype="f32")
    u8 = sp.PerSphericalTileSourceStack.build_rotation_only(r, sources)
    mask = np.ones(f16.total_contrib_rows, bool)
    a16 = f16.primary_consensus_atlas(r, mask)
    w, h = r.atlas_size
    assert a16.shape == (h, w, 3) and a16.dtype == np.float32
    np.testing.assert_array_equal(a16, f32.primary_consensus_atlas(r, mask))
    assert np.isnan(f16.primary_consensus_atlas(r, np.zeros_like(mask))).all()
    with pytest.raises(ValueError, match="^primary_consensus_atlas requires a float16- or float32-backed stack"):
        u8.primary_consensus_atlas(r, mask)
    with pytest.raises(ValueError, match=f"^primary_mask length {mask.size - 1} does not match total_contrib_rows {mask.size}$"):
        f16.primary_consensus_atlas(r, mask[1:])
    with pytest.raises(ValueError, match=r"^stack n_tiles \(12\) does not match rig.len\(\) \(20\)$"):
        f16.primary_consensus_atlas(rig(20), mask[1:])


def test_warp_maps_between_atlas_and_cameras():
    r = rig(12)
    r.set_patch_size(16)
    w, h = r.atlas_size
    cam = r.tile_camera()
    q = geo.RotQuaternion.from_rotation_matrix(r.tile_rotation(5))
    out_map = r.warp_from_atlas_with_rotation(cam, q)
    assert (out_map.width, out_map.height) == (16, 16)
    mx, my = out_map.to_numpy()
    ox, oy = r.tile_atlas_origin(5)
    yy, xx = np.mgrid[0:16, 0:16]
    own = np.isfinite(mx) & (mx >= ox) & (mx < ox + 16) & (my >= oy) & (my < oy + 16)
    assert own[6:10, 6:10].all()
    np.testing.assert_allclose(mx[own], (ox + xx + 0.5)[own], atol=1e-3)
    np.testing.assert_allclose(my[own], (oy + yy + 0.5)[own], atol=1e-3)
    # Remapping an atlas whose tile 5 cell is one colour gives that colour where the map has a position.
    atlas = np.zeros((h, w, 3), np.uint8)
    atlas[oy:oy + 16, ox:ox + 16] = (10, 20, 30)
    seen = out_map.remap_bilinear(atlas)
    assert (seen[7:9, 7:9] == (10, 20, 30)).all()

    # A map keeps the rig it was made from: resizing the rig's cells afterwards leaves the map as it was,
    # whether it is remapped or read first.
    first, second = r.warp_from_atlas_with_rotation(cam, q), r.warp_from_atlas_with_rotation(cam, q)
    r.set_patch_size(24)
    assert np.array_equal(first.remap_bilinear(atlas), seen)
    np.testing.assert_array_equal(second.to_numpy()[0], mx)
    assert np.array_equal(second.remap_bilinear(atlas), seen)
    r.set_patch_size(16)

    in_map = r.warp_to_atlas_with_rotation(cam, q.inverse())
    assert (in_map.width, in_map.height) == (w, h)
    ix, iy = in_map.to_numpy()
    np.testing.assert_allclose(ix[oy:oy + 16, ox:ox + 16], xx + 0.5, atol=1e-3)
    assert np.isnan(ix[32:48, 48:64]).all()  # cell 15 holds no tile
    with pytest.raises(TypeError):
        r.warp_to_atlas_with_rotation(q, cam)


def test_from_atlas_map_is_computed_off_the_interpreter_lock():
    # The map's coordinates are computed when first read; that read releases the lock as the build did.
    r = rig(300, 0.004, seed=1)
    r.set_patch_size(32)
    cam = geo.CameraIntrinsics("PINHOLE", 1920, 1080, {"focal_length_x": 1000.0, "focal_length_y": 1000.0,
                                                       "principal_point_x": 960.0, "principal_point_y": 540.0})
    q = geo.RotQuaternion.identity()
    maps = [r.warp_from_atlas_with_rotation(cam, q) for _ in range(5)]  # one unread map per attempt
    assert releases_the_lock(lambda: maps.pop().to_numpy())
