"""EditedReconstruction.prune_covered_observations: covered observations retired, indexes followed."""

import numpy as np
import pytest

from orvane import _orvane
from test_reconstruction_noise import scene

rec = _orvane.reconstruction
ER = rec.EditedReconstruction


def covered(extra_point=False):
    """Three identity cameras at the origin; point 0 fronto-parallel at depth 4 with a 40 px radius at the
    principal point, point 1 with a 5 px radius 2 px beside it, both seen by every image."""
    d = scene(n_points=2, n_images=3, camera_of_image=(0, 0, 0), n_cameras=1, sigma=0.0)
    d["translations_xyz"] = np.zeros((3, 3))
    d["positions_xyzw"] = np.array([[0.0, 0.0, -4.0, 1.0], [0.016, 0.0, -4.0, 1.0]])
    d["keypoints_xy"] = np.array([[320.0, 240.0]] * 3 + [[322.0, 240.0]] * 3, np.float32)
    d["patch_u_halfvec_xyz"] = np.array([[0.32, 0, 0], [0.04, 0, 0]], np.float32)
    d["patch_v_halfvec_xyz"] = np.array([[0, -0.32, 0], [0, -0.04, 0]], np.float32)
    return ER(rec.ZuvoReconstruction.from_data("/nowhere", d))


KEYS = ["changed", "map", "points_before", "points_after", "observations_before", "observations_after",
        "degenerate_rows", "protected_rows", "protected_rows_spared", "census", "bands"]


def test_a_coarse_point_covered_everywhere_is_dropped_and_maps_to_none():
    e = covered()
    pruned, report = e.prune_covered_observations()
    assert list(report) == KEYS
    assert report["changed"] is True
    assert (report["points_before"], report["points_after"]) == (2, 1)
    assert (report["observations_before"], report["observations_after"]) == (6, 3)
    assert report["map"].forward(0) is None and report["map"].forward(1) == 0
    assert pruned.point_count == 1 and pruned.deleted_count == 0
    assert list(report["census"])[0] == "rows" and report["census"]["rows_removed"] == 3
    assert report["bands"][0]["band"] == 0
    # The receiver is as it was.
    assert (e.point_count, e.deleted_count) == (2, 0)


def test_nothing_retired_returns_this_version_and_refusals_name_the_value():
    e = covered()
    same, report = e.prune_covered_observations(ratio=100.0)
    assert report["changed"] is False
    assert (same.point_count, same.deleted_count, same.base_content_hash()) == (2, 0, e.base_content_hash())
    for bad in (0.0, float("nan")):
        with pytest.raises(ValueError, match="the footprint fraction must be finite and above zero"):
            e.prune_covered_observations(footprint_fraction=bad)
    with pytest.raises(OverflowError):
        e.prune_covered_observations(min_observations=-1)
    with pytest.raises(TypeError):
        e.prune_covered_observations(0.5)
