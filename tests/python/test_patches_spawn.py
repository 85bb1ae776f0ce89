"""spawn_candidate_tracks: candidate tracks beside parent patches, with every gate's status."""

import numpy as np
import pytest

from orvane import _orvane
from test_patches_render_bitmaps import photographs, scene

pt = _orvane.patches
KEYS = ["status", "positions", "requested_centers", "reproj_rms_px", "n_views", "obs_offsets", "obs_view_indexes",
        "obs_keypoints_xy"]


def call(r, cloud, parents, offsets, sets, **kw):
    return pt.spawn_candidate_tracks(r, photographs(), cloud, np.asarray(parents, np.uint32),
                                     np.asarray(offsets, np.float64).reshape(-1, 2), sets, **kw)


def test_no_requests_give_empty_arrays_and_a_single_offset():
    r, cloud = scene()
    out = call(r, cloud, [], np.zeros((0, 2)), [])
    assert list(out) == KEYS
    assert out["positions"].shape == (0, 3) and out["obs_keypoints_xy"].shape == (0, 2)
    assert out["status"].dtype == np.uint8 and out["status"].shape == (0,)
    assert out["obs_offsets"].tolist() == [0]


def test_candidates_keep_their_rows_and_ascending_views():
    r, cloud = scene()
    out = call(r, cloud, [0, 0, 1], [[0, 0], [0.5, 0.5], [0, 0]], [[2, 1, 0], [], [0, 1, 2]], min_views=2)
    assert out["status"][1] == 1 and out["n_views"][1] == 0
    assert np.isnan(out["positions"][1]).all() and np.isnan(out["reproj_rms_px"][1])
    offsets = out["obs_offsets"]
    assert offsets[0] == 0 and offsets[2] == offsets[1]
    for i in range(3):
        views = out["obs_view_indexes"][offsets[i]:offsets[i + 1]]
        assert (np.diff(views.astype(np.int64)) >= 0).all()
    np.testing.assert_allclose(out["requested_centers"][0], cloud[0].center)


def test_refusals_in_order():
    r, cloud = scene()
    n = len(cloud)
    cases = [
        (lambda: pt.spawn_candidate_tracks(r, photographs(), cloud, np.zeros(2, np.uint32), np.zeros((1, 3)), [[0]]),
         ValueError,
         "offsets_uv must have shape (n, 2)"),
        (lambda: call(r, cloud, [0, 1], [[0, 0]], [[0], [1]]), ValueError,
         "offsets_uv has 1 rows but parents has 2 entries"),
        (lambda: call(r, cloud, [0], [[0, 0]], [[0], [1]]), ValueError, "view_sets has 2 entries but parents has 1"),
        (lambda: call(r, cloud, [n + 4], [[0, 0]], [[0]]), ValueError,
         f"parents contains {n + 4}, out of range for the cloud's {n} patches"),
        (lambda: call(r, cloud, [0], [[0, 0]], [[0, 7]]), ValueError,
         "view_sets[0] contains image index 7 out of range for this scene's 3 views"),
        (lambda: call(r, cloud, [0], [[0, 0]], "ab"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda: pt.spawn_candidate_tracks(r, photographs(), cloud, np.zeros(1, np.int64), np.zeros((1, 2)), [[0]]),
         TypeError, None),
        (lambda: pt.spawn_candidate_tracks(r, photographs(), "cloud", np.zeros(1, np.uint32), np.zeros((1, 2)), [[0]]),
         TypeError, None),
    ]
    for action, kind, message in cases:
        with pytest.raises(kind) as info:
            action()
        if message is not None:
            assert str(info.value) == message


def test_a_parent_at_infinity_is_refused_after_the_range_check():
    r, cloud = scene()
    inf = pt.OrientedPatch.from_infinity_direction([0, 0, -1], [0, 1, 0], [0.01, 0.01])
    finite = cloud[0]
    mixed = pt.PatchCloud.from_halfvec_arrays(np.float32([[0.1, 0, 0]]), np.float32([[0, 0.1, 0]]),
                                              np.array([finite.center]))
    assert inf.w == 0.0 and len(mixed) == 1
    # The cloud's own points are finite; a cloud holding a direction comes from a reconstruction with one.
    d = __import__("test_reconstruction").recon_dict(offset=(0.0, 0.0))
    d["positions_xyzw"][0] = [0.0, 0.0, -1.0, 0.0]
    rr = _orvane.reconstruction.ZuvoReconstruction.from_data("/nowhere", d)
    with_inf = pt.PatchCloud.from_reconstruction(rr, extent="fixed", extent_value=0.2)
    at_inf = [i for i in range(len(with_inf)) if with_inf[i].w == 0.0]
    if not at_inf:
        pytest.skip("the cloud keeps no point at infinity")
    k = at_inf[0]
    with pytest.raises(ValueError) as info:
        call(rr, with_inf, [k], [[0, 0]], [[0]])
    assert str(info.value) == (f"parents contains {k}, whose patch is a point at infinity; candidate spawning displaces "
                               "a frame in world units and triangulates a finite position, so only finite parents "
                               "can be spawned from")
    with pytest.raises(ValueError) as info:
        call(rr, with_inf, [k, 99], [[0, 0], [0, 0]], [[0], [0]])
    assert str(info.value) == f"parents contains 99, out of range for the cloud's {len(with_inf)} patches"
