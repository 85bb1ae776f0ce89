"""orvane.patches: photometric RANSAC over per-tile source stacks and the batched consensus atlas."""

import numpy as np
import pytest

from orvane import _orvane

sp = _orvane.spherical
pa = _orvane.patches
geo = _orvane.geometry


def tile_source(rig, t, image):
    q = geo.RotQuaternion.from_rotation_matrix(rig.tile_rotation(t))
    return (rig.tile_camera(), q.inverse(), image)


@pytest.fixture(scope="module")
def four_tiles():
    rig = sp.SphericalTileRig(4, 0.2, seed=2)
    rig.set_patch_size(8)
    rng = np.random.default_rng(5)
    base = rng.integers(40, 200, (8, 8, 3), dtype=np.uint8)
    sources = []
    for i, t in enumerate([0, 0, 0, 1, 1, 1, 2, 2, 3, 3]):
        shift = 90 if i in (2, 5) else i % 2
        sources.append(tile_source(rig, t, (base.astype(np.int32) + shift).clip(0, 255).astype(np.uint8)))
    return rig, sources


def test_refine_photometric_ransac(four_tiles):
    rig, sources = four_tiles
    stack = sp.PerSphericalTileSourceStack.build_rotation_only(rig, sources, dtype="float16")
    assert stack.total_contrib_rows == 10
    out = pa.refine_photometric_ransac(stack, seed=3)
    assert repr(out) == "RansacPhotometricOutput(primary_mask[10], secondary_mask[10], tile_primary_count[4])"
    first = out.primary_mask
    assert first.dtype == np.bool_ and first.shape == (10,)
    first[:] = False
    np.testing.assert_array_equal(out.primary_mask, pa.refine_photometric_ransac(stack, seed=3).primary_mask)
    assert out.primary_mask is not out.primary_mask
    assert not (out.primary_mask & out.secondary_mask).any()
    assert out.tile_primary_count.dtype == np.int32 and out.tile_primary_lum_mad.dtype == np.float32
    assert out.tile_primary_count.sum() == out.primary_mask.sum()
    np.testing.assert_array_equal(out.tile_primary_count, [2, 2, 2, 2])
    assert out.secondary_mask.sum() == 0
    f32 = sp.PerSphericalTileSourceStack.build_rotation_only(rig, sources, dtype="float32")
    np.testing.assert_array_equal(pa.refine_photometric_ransac(f32, seed=3).primary_mask, out.primary_mask)
    with pytest.raises(TypeError):
        pa.RansacPhotometricOutput()


@pytest.mark.parametrize("kw, message", [
    (dict(subset_size=1, gamma=float("nan")), "subset_size 1 must be at least 2"),
    (dict(target_patch_size=6), "invalid parameter: target_patch_size 6 must be a power of two >= 2"),
    (dict(scoring_patch_size=3), "scoring_patch_size 3 invalid for target_patch_size 4: must be even, 2 <= scoring <= target, and (target - scoring) even"),
    (dict(min_inliers=0), "invalid parameter: min_inliers must be >= 1"),
    (dict(gamma=0.0), "invalid parameter: gamma must be a positive finite number; got 0"),
    (dict(gamma=float("inf")), "invalid parameter: gamma must be a positive finite number; got inf"),
    (dict(inlier_threshold=-0.5), "invalid parameter: inlier_threshold must be >= 0; got -0.5"),
    (dict(inlier_threshold=float("nan")), "invalid parameter: inlier_threshold must be >= 0; got NaN"),
    (dict(max_subsets_per_tile=16777217), "invalid parameter: max_subsets_per_tile 16777217 must be at most 16777216"),
    (dict(target_patch_size=16), "no pyramid level has patch side equal to 16; available level sides: [8, 4, 2, 1]"),
])
def test_refine_refusals(four_tiles, kw, message):
    rig, sources = four_tiles
    stack = sp.PerSphericalTileSourceStack.build_rotation_only(rig, sources, dtype="f32")
    with pytest.raises(ValueError) as e:
        pa.refine_photometric_ransac(stack, **kw)
    assert str(e.value) == message


def test_refine_refuses_byte_stacks_and_bad_arguments(four_tiles):
    rig, sources = four_tiles
    u8 = sp.PerSphericalTileSourceStack.build_rotation_only(rig, sources)
    with pytest.raises(ValueError, match="^refine_photometric_ransac requires a float16- or float32-backed stack"):
        pa.refine_photometric_ransac(u8)
    with pytest.raises(TypeError):
        pa.refine_photometric_ransac(rig)
    f32 = sp.PerSphericalTileSourceStack.build_rotation_only(rig, sources, dtype="f32")
    with pytest.raises(OverflowError):
        pa.refine_photometric_ransac(f32, saturation_threshold=256)
    assert pa.refine_photometric_ransac(f32, scoring_patch_size=4, gamma=1e-40).tile_primary_count.shape == (4,)


def test_render_consensus_atlas_matches_the_single_pass(four_tiles):
    rig, sources = four_tiles
    stack = sp.PerSphericalTileSourceStack.build_rotation_only(rig, sources, dtype="float16")
    single = stack.primary_consensus_atlas(rig, pa.refine_photometric_ransac(stack, seed=9).primary_mask)
    outs = [pa.render_consensus_atlas(rig, sources, batch_size=b, seed=9) for b in (1, 32, 5)]
    for out in outs:
        assert len(out) == 5
        assert out[0].tobytes() == single.tobytes()
        assert out[0].shape == (16, 16, 3)
        np.testing.assert_array_equal(out[1], outs[0][1])
    assert pa.render_consensus_atlas(rig, sources, dtype="half", seed=9)[0].tobytes() == single.tobytes()
    assert pa.render_consensus_atlas(rig, sources, dtype="f32", seed=9)[0].tobytes() == single.tobytes()
    grey = [(c, q, img[:, :, 0]) for c, q, img in sources]
    assert pa.render_consensus_atlas(rig, grey)[0].shape == (16, 16)


def test_render_consensus_atlas_refusals(four_tiles):
    rig, sources = four_tiles
    with pytest.raises(ValueError, match="^render_consensus_atlas requires dtype \"float16\" or \"float32\""):
        pa.render_consensus_atlas(rig, sources, dtype="u8")
    for word in ("F16", "float64"):
        with pytest.raises(ValueError, match=f"^dtype must be 'float16' or 'float32', got \"{word}\"$"):
            pa.render_consensus_atlas(rig, sources, dtype=word)
    with pytest.raises(TypeError, match="^each source must be a"):
        pa.render_consensus_atlas(rig, [list(sources[0])], dtype="float64")
    with pytest.raises(ValueError, match="^batch_size must be >= 1$"):
        pa.render_consensus_atlas(rig, sources, batch_size=0)
    with pytest.raises(ValueError, match="^photometric RANSAC for batch 0 failed: subset_size 1 must be at least 2$"):
        pa.render_consensus_atlas(rig, sources, subset_size=1)
    odd = sp.SphericalTileRig(4, 0.2, seed=2)
    odd.set_patch_size(12)
    with pytest.raises(ValueError, match="^rig.patch_size = 12 is not a power of two"):
        pa.render_consensus_atlas(odd, sources)
