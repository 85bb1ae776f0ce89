"""PatchCloud.refine_keypoints: sub-pixel refinement of each patch's per-view keypoints."""

import numpy as np
import pytest

from orvane import _orvane
from test_patches_render_bitmaps import photographs, scene
from test_reconstruction import camera

pt = _orvane.patches


def views3():
    return pt.CameraViews([camera()] * 3, np.tile([1.0, 0, 0, 0], (3, 1)),
                          np.column_stack([-np.arange(3) * 0.2, np.zeros(3), np.zeros(3)]))


def test_results_follow_the_cloud_with_the_stored_seeds():
    r, cloud = scene()
    counter = _orvane.ProgressCounter()
    out = cloud.refine_keypoints(r, photographs(), progress=counter, render_bitmaps=True, resolution=1)
    assert counter.value == len(cloud)
    assert [d["point_index"] for d in out] == cloud.point_indexes
    first = out[0]
    assert list(first) == ["point_index", "views", "keypoints", "offsets_px", "scores", "bitmap"]
    assert first["views"].dtype == np.uint32 and first["keypoints"].shape == (len(first["views"]), 2)
    for d in out:
        assert d["bitmap"] is None or d["bitmap"].shape == (2, 2, 4)
    # Without steps the keypoints are the stored ones re-projected through the patch plane.
    still = cloud.refine_keypoints(r, photographs(), max_gn_steps=0)
    stored = r.keypoints_xy
    row = 0
    for d, count in zip(still, r.observation_counts):
        np.testing.assert_allclose(d["keypoints"], stored[row:row + count], atol=1e-3)
        row += count
    # The filter reports only the points it names; the counter still counts every patch.
    counter.reset()
    some = cloud.refine_keypoints(r, photographs(), point_indexes=[1, 3], progress=counter)
    assert [d["point_index"] for d in some] == [1, 3] and counter.value == len(cloud)
    assert cloud.refine_keypoints(r, photographs(), point_indexes=[]) == []


def test_camera_views_with_view_sets_and_seeds():
    r, cloud = scene()
    out = cloud.refine_keypoints(views3(), photographs(), view_sets={0: [2, 0, 2]}, starting_keypoints={})
    # A view listed twice is refined once, at its first place.
    assert out[0]["views"].tolist() == [2, 0]
    assert np.isfinite(out[0]["scores"]).all()
    assert out[1]["keypoints"].shape == (0, 2)


SEED_SENTENCE = ("refine_keypoints requires starting keypoints \u2014 either an embedded_patches reconstruction "
                 "(which carries inline per-observation keypoints; run `vyo xform --to-embedded-patches` first) or "
                 "explicit `starting_keypoints` covering every point to refine. This scene has no inline keypoints "
                 "and no `starting_keypoints` were provided.")


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(scene="views"), ValueError,
     "view_sets is required when the first argument is a CameraViews (there are no tracks to derive per-patch "
     "views from)"),
    (dict(scene="views", view_sets={0: [0]}), ValueError, SEED_SENTENCE),
    (dict(scene="bare"), ValueError, SEED_SENTENCE),
    (dict(consensus_refresh="sometimes"), ValueError,
     'unknown consensus_refresh: "sometimes" (expected per_sweep|per_move)'),
    (dict(view_sets={77: [3]}), ValueError, "view_sets contains image index 3 out of range for this scene's 3 views"),
    (dict(starting_keypoints={42: []}), ValueError, "starting_keypoints[42] is not a point in this patch cloud"),
    (dict(starting_keypoints={1: [[0, 0]]}, point_indexes=[2]), ValueError,
     "starting_keypoints[1] is excluded by point_indexes; drop the entry or include 1 in point_indexes"),
    (dict(view_sets={0: [0, 1, 2]}, starting_keypoints={0: [[1, 2], [3, 4]]}), ValueError,
     "starting_keypoints[0] has 2 seeds but the view set has 3 views"),
    (dict(scene="views", view_sets={}, starting_keypoints={0: [[1, 2]]}), ValueError,
     "starting_keypoints[0] has 1 seeds but the view set has 0 views"),
    (dict(point_indexes="abc"), TypeError, "Can't extract `str` to `Vec`"),
    (dict(window="box"), ValueError, None),
    (dict(progress="p"), TypeError, None),
])
def test_refusals(kwargs, kind, message):
    r, cloud = scene()
    which = kwargs.pop("scene", "recon")
    target = views3() if which == "views" else r.clone_with_changes(keypoints_xy=None) if which == "bare" else r
    with pytest.raises(kind) as info:
        cloud.refine_keypoints(target, photographs(), **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_one_thread_and_all_agree(tmp_path):
    import os
    import subprocess
    import sys
    out_path = tmp_path / "one.npz"
    child = f"""
import os, sys
os.sched_setaffinity(0, {{0}})
sys.path[:0] = {sys.path!r}
import numpy as np
from test_patches_render_bitmaps import photographs, scene
r, cloud = scene()
ref = cloud.refine_keypoints(r, photographs(), render_bitmaps=True, max_outer_sweeps=2)
loc = cloud.localize_keypoints(r, photographs())
np.savez({str(out_path)!r}, bitmaps=cloud.render_bitmaps(r, photographs()),
         refined=np.concatenate([d["keypoints"].ravel() for d in ref]),
         located=np.concatenate([d["keypoints"].ravel() for d in loc]))
"""
    env = dict(os.environ)
    subprocess.run([sys.executable, "-c", child], check=True, env=env, cwd=os.path.dirname(__file__))
    one = np.load(out_path)
    r, cloud = scene()
    ref = cloud.refine_keypoints(r, photographs(), render_bitmaps=True, max_outer_sweeps=2)
    loc = cloud.localize_keypoints(r, photographs())
    np.testing.assert_array_equal(one["bitmaps"], cloud.render_bitmaps(r, photographs()))
    np.testing.assert_array_equal(one["refined"], np.concatenate([d["keypoints"].ravel() for d in ref]))
    np.testing.assert_array_equal(one["located"], np.concatenate([d["keypoints"].ravel() for d in loc]))


def test_a_grid_past_the_address_space_is_a_memory_error():
    r, cloud = scene()
    with pytest.raises(MemoryError):
        cloud.refine_keypoints(r, photographs(), resolution=2**32 - 1)
