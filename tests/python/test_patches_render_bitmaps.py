"""PatchCloud.render_bitmaps: the fused RGBA bitmap of every reconstruction point at its stored keypoints."""

import numpy as np
import pytest

from orvane import _orvane
from test_reconstruction import camera, recon_dict

pt = _orvane.patches
ZR = _orvane.reconstruction.ZuvoReconstruction
PC = pt.PatchCloud


def photographs(n=3, seed=5):
    # Smooth random texture, so that neighbouring views of a point look alike.
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (n, 60, 80, 3)).astype(np.float64)
    big = np.repeat(np.repeat(coarse, 8, axis=1), 8, axis=2)
    return [np.ascontiguousarray(big[i].astype(np.uint8)) for i in range(n)]


def scene():
    r = ZR.from_data("/nowhere", recon_dict(offset=(0.0, 0.0)))
    return r, PC.from_reconstruction(r, extent="fixed", extent_value=0.2)


def test_one_bitmap_per_point_and_the_counter_ends_at_the_patch_count():
    r, cloud = scene()
    counter = _orvane.ProgressCounter()
    out = cloud.render_bitmaps(r, photographs(), progress=counter)
    assert out.dtype == np.uint8 and out.shape == (r.point_count, 24, 24, 4)
    assert out.flags["OWNDATA"] or out.base is not None
    assert counter.value == len(cloud)
    assert out.any()
    small = cloud.render_bitmaps(r, pt.ImagePyramidSet(r, photographs()), resolution=8, sampler="bilinear")
    assert small.shape == (r.point_count, 8, 8, 4)
    again = cloud.render_bitmaps(r, photographs(), resolution=8, sampler="bilinear")
    np.testing.assert_array_equal(small, again)


@pytest.mark.parametrize("call, kind, message", [
    (lambda c, r, im: c.render_bitmaps("recon", im, resolution=1), ValueError, "resolution must be >= 2, got 1"),
    (lambda c, r, im: c.render_bitmaps(r, im, resolution=0), ValueError, "resolution must be >= 2, got 0"),
    (lambda c, r, im: c.render_bitmaps(
        pt.CameraViews([camera()] * 3, np.tile([1.0, 0, 0, 0], (3, 1)), np.zeros((3, 3))), im),
     ValueError, "render_bitmaps needs a reconstruction, not a CameraViews"),
    (lambda c, r, im: c.render_bitmaps(r, im, sampler="nearest"), ValueError, None),
    (lambda c, r, im: c.render_bitmaps(r, im, progress=3), TypeError, None),
])
def test_refusals(call, kind, message):
    r, cloud = scene()
    with pytest.raises(kind) as info:
        call(cloud, r, photographs())
    if message is not None:
        assert str(info.value) == message


def test_a_reconstruction_without_per_observation_keypoints_is_refused():
    r, cloud = scene()
    bare = r.clone_with_changes(keypoints_xy=None)
    assert bare.keypoints_xy is None
    with pytest.raises(ValueError) as info:
        cloud.render_bitmaps(bare, photographs())
    assert str(info.value) == ("render_bitmaps needs the per-observation keypoints an embedded_patches "
                               "reconstruction stores (run `vyo xform --to-embedded-patches` first)")
    # The resolution is checked first, even here.
    with pytest.raises(ValueError) as info:
        cloud.render_bitmaps(bare, photographs(), resolution=1)
    assert str(info.value) == "resolution must be >= 2, got 1"
