"""PatchCloud.localize_keypoints: congealing localisation of each patch's per-view keypoints."""

import numpy as np
import pytest

from orvane import _orvane
from test_patches_refine_keypoints import views3
from test_patches_render_bitmaps import photographs, scene

KEYS = ["point_index", "views", "keypoints", "offsets_px", "loo_zncc", "loo_zncc_middle", "loo_zncc_grid", "is_basis"]


def test_dictionaries_follow_the_cloud():
    r, cloud = scene()
    counter = _orvane.ProgressCounter()
    out = cloud.localize_keypoints(r, photographs(), progress=counter)
    assert counter.value == len(cloud)
    assert [d["point_index"] for d in out] == cloud.point_indexes
    for d in out:
        assert list(d) == KEYS
        k = len(d["views"])
        assert d["views"].dtype == np.uint32 and d["keypoints"].shape == (k, 2)
        assert d["loo_zncc_grid"].shape == (k, 3, 3)
        assert isinstance(d["is_basis"], list) and all(isinstance(b, bool) for b in d["is_basis"])
    counter.reset()
    some = cloud.localize_keypoints(r, photographs(), point_indexes=[2], progress=counter)
    assert [d["point_index"] for d in some] == [2] and counter.value == len(cloud)
    assert cloud.localize_keypoints(r, photographs(), point_indexes=[]) == []
    # An entry of None seeds of the view set's length is the same as no entry.
    n0 = len(cloud.localize_keypoints(r, photographs(), point_indexes=[0])[0]["views"])
    track = r.observation_counts[0]
    a = cloud.localize_keypoints(r, photographs(), point_indexes=[0], starting_keypoints={0: [None] * track})
    b = cloud.localize_keypoints(r, photographs(), point_indexes=[0])
    assert len(a[0]["views"]) == n0
    np.testing.assert_array_equal(a[0]["keypoints"], b[0]["keypoints"])


def test_an_empty_view_set_is_reported_with_no_views():
    r, cloud = scene()
    out = cloud.localize_keypoints(views3(), photographs(), view_sets={0: [0, 1, 2]})
    empty = out[1]
    assert empty["views"].shape == (0,) and empty["keypoints"].shape == (0, 2)
    assert empty["loo_zncc_grid"].shape == (0, 3, 3) and empty["is_basis"] == []


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(scene="views"), ValueError,
     "view_sets is required when the first argument is a CameraViews (there are no tracks to derive per-patch "
     "views from)"),
    (dict(search_resolution_multiplier=0.0), ValueError, "search_resolution_multiplier must be > 0, got 0"),
    (dict(search_resolution_multiplier=-1.0), ValueError, "search_resolution_multiplier must be > 0, got -1"),
    (dict(search_resolution_multiplier=float("inf")), ValueError,
     "search_resolution_multiplier must be > 0, got inf"),
    (dict(search_resolution_multiplier=float("nan")), ValueError,
     "search_resolution_multiplier must be > 0, got NaN"),
    (dict(search_strategy="Exhaustive"), ValueError,
     'unknown search_strategy: "Exhaustive" (expected exhaustive|plus_descent)'),
    (dict(basis_pick="random"), ValueError, 'unknown basis_pick: "random" (expected top_score|strided)'),
    (dict(view_sets={9: [3]}), ValueError, "view_sets contains image index 3 out of range for this scene's 3 views"),
    (dict(view_sets={0: [0, 1]}, view_scores={0: [1.0]}, point_indexes=[1]), ValueError,
     "view_scores[0] has 1 entries but the point's view set has 2 \u2014 they must be parallel"),
    (dict(starting_keypoints={77: []}), ValueError, "starting_keypoints[77] is not a point in this patch cloud"),
    (dict(starting_keypoints={0: []}, point_indexes=[1]), ValueError,
     "starting_keypoints[0] is excluded by point_indexes; drop the entry or include 0 in point_indexes"),
    (dict(view_sets={0: [0, 1]}, starting_keypoints={0: [None]}), ValueError,
     "starting_keypoints[0] has 1 seeds but the view set has 2 views"),
    (dict(point_indexes="0"), TypeError, "Can't extract `str` to `Vec`"),
    (dict(progress=1), TypeError, None),
])
def test_refusals(kwargs, kind, message):
    r, cloud = scene()
    target = views3() if kwargs.pop("scene", None) == "views" else r
    with pytest.raises(kind) as info:
        cloud.localize_keypoints(target, photographs(), **kwargs)
    if message is not None:
        assert str(info.value) == message
