"""orvane.analysis: cluster radii and bands, source clusters, the covered-by-finer rule and the cluster census."""

import inspect
import math

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane
from argument_notes import noted

an = _orvane.analysis
geo = _orvane.geometry
io = _orvane.io

# The submodule's names in registration order; names another part of the module adds may still be missing.
TABLE = [
    "apply_se3_to_camera_poses_py", "compute_narrow_track_mask", "estimate_alignment_rs", "ransac_alignment_rs",
    "find_point_correspondences_py", "merge_points_and_tracks_py", "filter_tracks_by_point_mask_py",
    "triangulate_batch", "bearing_score_batch", "fit_point_and_bearing_batch", "observed_rays",
    "DEFAULT_DEPTH_LIKELIHOOD_RATIO_THRESHOLD", "DEFAULT_SOFT_L1_SCALE", "DEFAULT_POINT_FIT_MAX_ITERATIONS",
    "REPROJECTION_NOISE_OUTLIER_GATE", "DEFAULT_MIN_DEPTH_FRACTION", "epipolar_curves", "build_covisibility_pairs_py",
    "build_frustum_intersection_pairs_py", "keypoint_pairs_within_reach", "covered_by_finer",
    "build_observation_adjacency", "ObservationCoverage", "source_clusters", "assign_bands",
    "estimate_adjacency_surfel_normals", "cluster_census", "cluster_radii", "coarsest_cluster_ids",
]
OURS = ["covered_by_finer", "source_clusters", "assign_bands", "cluster_census", "cluster_radii", "coarsest_cluster_ids"]

SIGNATURES = {
    "source_clusters": "(cluster_starts, member_images, member_features, member_positions, member_affine_shapes, "
                       "refine_radius, n_images, obs_image, obs_feature, frames, band_edges)",
    "assign_bands": "(radius, floor, band_edges)",
    "cluster_radii": "(cluster_starts, member_affine_shapes=None, refine_radius=None)",
    "coarsest_cluster_ids": "(cluster_starts, n, member_affine_shapes=None, refine_radius=None)",
    "covered_by_finer": "(image_of_row, owner_of_row, xy_px, reach_px, radius_px, n_owners, *, ratio=2.0, "
                        "min_fine_radius_px=0.0, min_observations=2, protected=None)",
    "cluster_census": "(cluster_indexes, image_indexes, positions_xy, cluster_warp_consistency, camera, "
                      "quaternions_wxyz, translations, posed_indexes, *, sat_px=2.0, hi_parallax_deg=5.0, "
                      "warp_percentile=95.0, wilson_z=1.96, compute_group_consistency=False)",
}


def notes(info):
    return getattr(info.value, "__notes__", [])


def test_the_names_follow_the_registration_table():
    assert [n for n in TABLE if n in an.__all__] == an.__all__
    assert set(OURS) <= set(an.__all__)
    if len(an.__all__) == len(TABLE):
        assert an.__all__ == TABLE
    for name, text in SIGNATURES.items():
        assert str(inspect.signature(getattr(an, name))) == text
    assert "_viewpoint_groups" not in an.__all__


# --- source clusters and bands -------------------------------------------------------------------------

def selection():
    """Ten rows in five clusters over four images; shapes isotropic, so a row's radius is 2 x scale x 2 / 2."""
    rows = [(0, 10, 2), (1, 10, 2), (0, 20, 4), (0, 21, 4), (1, 30, 8), (3, 30, 8), (1, 31, 8), (2, 40, 1),
            (3, 40, 1), (0, 10, 1)]
    images = np.array([r[0] for r in rows], np.uint32)
    features = np.array([r[1] for r in rows], np.uint32)
    positions = np.array([[r[0], r[1]] for r in rows], np.float64)
    shapes = np.array([np.eye(2) * r[2] for r in rows], np.float64)
    return dict(cluster_starts=np.array([0, 2, 4, 7, 9, 10], np.uint32), member_images=images,
                member_features=features, member_positions=positions, member_affine_shapes=shapes,
                refine_radius=2.0, n_images=4, obs_image=np.array([0, 0, 5], np.uint32),
                obs_feature=np.array([10, 10, 99], np.uint32), frames=np.array([0, 1, 2, 9], np.uint32),
                band_edges=np.array([3.0, 2.0, 1.0]))


def test_source_clusters_lists_the_unadmitted_clusters_the_frames_see():
    s = an.source_clusters(**selection())
    assert list(s) == ["n_file_clusters", "n_admitted", "n_rows_matched", "admission_floor_px", "admission_radius",
                       "candidates", "candidate_radius", "candidate_band", "obs_cluster", "obs_image", "obs_feature",
                       "obs_uv", "obs_shape", "n_selected"]
    assert (s["n_file_clusters"], s["n_admitted"], s["n_rows_matched"], s["n_selected"]) == (5, 1, 2, 4)
    assert s["admission_floor_px"] == 4.0
    assert s["candidates"].dtype == np.uint32 and s["candidates"].tolist() == [1, 2]
    assert s["candidate_radius"].tolist() == [8.0, 16.0]
    assert s["candidate_band"].dtype == np.int64 and s["candidate_band"].tolist() == [0, -1]
    assert s["obs_feature"].tolist() == [20, 21, 30, 31]
    assert s["obs_uv"].shape == (4, 2) and s["obs_uv"][2].tolist() == [1.0, 30.0]
    assert s["obs_shape"].shape == (4, 2, 2) and s["obs_shape"][2].tolist() == [[8.0, 0.0], [0.0, 8.0]]
    # Any layout reads the same.
    fortran = selection()
    fortran["member_affine_shapes"] = np.asfortranarray(fortran["member_affine_shapes"])
    assert an.source_clusters(**fortran)["candidate_radius"].tolist() == [8.0, 16.0]


def test_source_clusters_with_nothing_selected():
    args = selection()
    args["frames"] = np.array([], np.uint32)
    s = an.source_clusters(**args)
    assert s["n_selected"] == 0 and s["obs_uv"].shape == (0, 2) and s["obs_shape"].shape == (0, 2, 2)
    args = selection()
    args["cluster_starts"] = np.array([0], np.uint32)
    assert an.source_clusters(**args)["n_file_clusters"] == 0
    args["cluster_starts"] = np.array([3, 5], np.uint32)
    assert an.source_clusters(**args)["n_file_clusters"] == 1


@pytest.mark.parametrize("change, message", [
    (dict(member_features=np.zeros(9, np.uint32)), "member_images and member_features must share the same length"),
    (dict(member_positions=np.zeros((10, 3))), r"member_positions must have shape \(n_member, 2\)"),
    (dict(member_affine_shapes=np.zeros((10, 2, 3))), r"member_affine_shapes must have shape \(n_member, 2, 2\)"),
    (dict(obs_feature=np.zeros(2, np.uint32)), "obs_image and obs_feature must share the same length"),
    (dict(cluster_starts=np.array([], np.uint32)), "cluster_starts must carry at least one boundary"),
    (dict(cluster_starts=np.array([0, 2, 1], np.uint32)),
     r"cluster_starts must be non-decreasing, got 1 after 2 at index 2"),
    (dict(cluster_starts=np.array([0, 11], np.uint32)), r"cluster_starts\[-1\] = 11 exceeds the 10 selection rows"),
])
def test_source_clusters_checks(change, message):
    args = selection()
    args.update(change)
    with pytest.raises(ValueError, match="^" + message + "$"):
        an.source_clusters(**args)


def test_source_clusters_takes_exact_dtypes():
    for key, value in [("member_positions", np.zeros((10, 2), np.float32)), ("member_positions", [[0.0, 0.0]] * 10),
                       ("obs_image", np.zeros(3, np.int64))]:
        args = selection()
        args[key] = value
        with pytest.raises(TypeError) as info:
            an.source_clusters(**args)
        assert noted(key) in notes(info)
    args = selection()
    args["n_images"] = -1
    with pytest.raises(OverflowError):
        an.source_clusters(**args)


def test_assign_bands():
    edges = np.array([np.inf, 2.0, 1.0, 0.5])
    assert an.assign_bands(np.array([9.0, 8, 6, 4, 2, 1, np.nan]), 4.0, edges).tolist() == [0, 0, 1, 1, 2, -1, -1]
    assert an.assign_bands(np.array([9.0, 1.0]), 4.0, np.array([np.inf])).tolist() == [-1, -1]
    empty = an.assign_bands(np.array([]), 1.0, edges)
    assert empty.dtype == np.int64 and empty.shape == (0,)
    assert an.assign_bands(np.array([9.0, 8, 6])[::2], 4.0, edges).tolist() == [0, 1]
    big = np.linspace(0.1, 20.0, 400000)
    assert not releases_the_lock(lambda: an.assign_bands(big, 4.0, edges))


# --- cluster radii -------------------------------------------------------------------------------------

STARTS = np.array([0, 2, 3], np.uint32)
SHAPES = np.array([np.eye(2) * 3, np.eye(2), np.eye(2) * 2.25], np.float32)


def test_cluster_radii_of_arrays():
    radii = an.cluster_radii(STARTS, SHAPES, 4.0)
    assert radii.dtype == np.float32 and radii.tolist() == [12.0, 9.0]
    assert an.cluster_radii(STARTS, SHAPES, -6.0).tolist() == [0.0, 0.0]
    ids = an.coarsest_cluster_ids(STARTS, 1, SHAPES, 4.0)
    assert ids.dtype == np.uint32 and ids.tolist() == [0]
    assert an.coarsest_cluster_ids(STARTS, 5, SHAPES, 4.0).tolist() == [0, 1]
    assert an.coarsest_cluster_ids(STARTS, 0, SHAPES, 4.0).shape == (0,)
    empty = an.cluster_radii(np.array([0], np.uint32), np.zeros((0, 2, 2), np.float32), 1.0)
    assert empty.dtype == np.float32 and empty.shape == (0,)
    assert an.coarsest_cluster_ids(np.array([0], np.uint32), 3, np.zeros((0, 2, 2)), 1.0).dtype == np.uint32
    # Equal radii competing for the last place: the lower id wins.
    tied = np.array([0, 1, 2, 3], np.uint32)
    assert an.coarsest_cluster_ids(tied, 1, np.array([np.eye(2), np.eye(2) * 2, np.eye(2) * 2], np.float32),
                                   1.0).tolist() == [1]


def test_float64_shapes_and_radius_are_narrowed_to_float32():
    rng = np.random.default_rng(3)
    shapes64 = rng.normal(size=(50, 2, 2))
    starts = np.arange(0, 51, 5, dtype=np.uint32)
    radius = 6.123456789
    narrowed = an.cluster_radii(starts, shapes64.astype(np.float32), float(np.float32(radius)))
    assert an.cluster_radii(starts, shapes64, radius).tobytes() == narrowed.tobytes()
    assert an.cluster_radii(starts, np.asfortranarray(shapes64), radius).tobytes() == narrowed.tobytes()
    assert an.coarsest_cluster_ids(starts, 4, shapes64, radius).tolist() == \
        an.coarsest_cluster_ids(starts, 4, shapes64.astype(np.float32), radius).tolist()


def write_clusters(path, refine_options=None, patches=True):
    names = ["a", "b", "c"]
    md = {"version": 6, "matching_method": "kdforest", "matching_tool": "orvane", "matching_tool_version": "0.1.0",
          "matching_options": {},
          "workspace": {"absolute_path": "/data/ws", "relative_path": "..",
                        "contents": {"feature_tool": "orvane-sift", "feature_type": "sift", "feature_options": {},
                                     "feature_prefix_dir": ".features"}},
          "timestamp": "2026-01-02T03:04:05Z", "image_count": 3, "cluster_count": 2, "cluster_member_count": 4,
          "has_clusters": True, "has_cluster_patches": patches, "has_two_view_geometries": False}
    d = {"metadata": md, "image_names": names, "feature_tool_hashes": [bytes(16)] * 3,
         "sift_content_hashes": [bytes(16)] * 3, "feature_counts": np.array([5, 5, 5], np.uint32),
         "image_dims": np.array([[640, 480]] * 3, np.uint32),
         "has_clusters": True, "cluster_starts": np.array([0, 2, 4], np.uint32),
         "member_images": np.array([0, 1, 1, 2], np.uint32),
         "member_features": np.array([0, 1, 2, 3], np.uint32), "matcher_options": {},
         "has_cluster_patches": patches, "has_two_view_geometries": False}
    d["member_positions"] = np.zeros((4, 2), np.float32)
    d["member_affine_shapes"] = np.concatenate([SHAPES, SHAPES[2:]])
    if patches:
        d.update({"reference_members": np.array([0, 2], np.uint32), "member_status": np.zeros(4, np.uint8),
                  "member_zncc": np.ones(4, np.float32), "member_shift_px": np.zeros(4, np.float32),
                  "member_consistency_residual": np.zeros(4, np.float32),
                  "refine_options": refine_options if refine_options is not None else {"patch_size": 8}})
    io.write_matches(path, d)
    return io.MatchesFile(path)


def test_cluster_radii_of_a_matches_file(tmp_path):
    f = write_clusters(tmp_path / "c.matches")
    assert an.cluster_radii(f).tolist() == [12.0, 9.0]
    assert an.cluster_radii(f, None, None).tolist() == [12.0, 9.0]
    assert an.coarsest_cluster_ids(f, 1).tolist() == [0]
    with pytest.raises(ValueError, match="^the MatchesFile form takes no shape arrays: the file states its own "
                                         "member shapes and the refine radius they are expressed against$"):
        an.cluster_radii(f, refine_radius=4.0)
    # (The writer refuses a cluster file without member shapes, so that refusal is the core's test alone.)
    cases = [
        (write_clusters(tmp_path / "r.matches", {"window": 1}), "this .matches file's cluster_patches/ refine options "
         "record neither patch_size nor radius, so the stored shapes have no scale"),
        (write_clusters(tmp_path / "p.matches", patches=False), "this .matches file carries no cluster_patches/ "
         "section: the refine radius the stored shapes are expressed against lives there"),
    ]
    for handle, message in cases:
        for call in (lambda: an.cluster_radii(handle), lambda: an.coarsest_cluster_ids(handle, 2)):
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message


@pytest.mark.parametrize("args, exc, message", [
    ((np.array([0, 2], np.uint32),), ValueError, "the array form takes cluster_starts, member_affine_shapes and "
     "refine_radius"),
    ((np.array([0, 2], np.uint32), None, 1.0), ValueError, "the array form takes cluster_starts, "
     "member_affine_shapes and refine_radius"),
    ((np.array([], np.uint32), SHAPES, 1.0), ValueError, "cluster_starts must carry at least one boundary"),
    ((np.array([0, 3, 2], np.uint32), "not an array", 1.0), ValueError, "cluster_starts must be nondecreasing"),
    ((np.array([0, 2], np.uint32), SHAPES, 1.0), ValueError, r"cluster_starts must close at the member count \(3\), "
     r"not 2"),
    ((np.array([0, 3], np.uint32), np.zeros((3, 2, 3)), 1.0), ValueError, r"member_affine_shapes must have shape "
     r"\(n_member, 2, 2\)"),
    ((np.array([0, 3], np.uint32), np.zeros((3, 4), np.float32), 1.0), TypeError, r"member_affine_shapes must be a "
     r"\(n_member, 2, 2\) float32 or float64 array"),
    ((np.array([0, 3], np.int64), SHAPES, 1.0), TypeError, r"the first argument must be a MatchesFile or a "
     r"\(n_clusters \+ 1,\) uint32 cluster_starts array"),
])
def test_cluster_radii_refusals(args, exc, message):
    with pytest.raises(exc, match="^" + message + "$"):
        an.cluster_radii(*args)


def test_coarsest_cluster_ids_conversions():
    with pytest.raises(OverflowError) as info:
        an.coarsest_cluster_ids(STARTS, -1, SHAPES, 4.0)
    assert noted("n") in notes(info)
    with pytest.raises(TypeError) as info:
        an.cluster_radii(STARTS, SHAPES, "4")
    assert "while processing 'refine_radius'" in notes(info)


# --- covered by finer ----------------------------------------------------------------------------------

def rows(n=2):
    return dict(image_of_row=np.zeros(n, np.int64), owner_of_row=np.arange(n, dtype=np.int64),
                xy_px=np.array([[float(i), 0.0] for i in range(n)]), reach_px=np.full(n, 3.0),
                radius_px=np.array([4.0 / 2 ** i for i in range(n)]), n_owners=n)


def test_covered_by_finer_flags_the_coarse_row():
    v = an.covered_by_finer(**rows(), min_observations=0)
    assert list(v) == ["flagged", "keep_row", "keep_owner", "census"]
    assert v["flagged"].dtype == np.bool_ and v["flagged"].tolist() == [True, False]
    assert v["keep_row"].tolist() == [False, True] and v["keep_owner"].tolist() == [True, True]
    assert list(v["census"]) == ["rows", "pairs_contained", "pairs_finer", "rows_flagged", "rows_spared",
                                 "rows_removed", "owners_dropped_all_covered", "owners_dropped_by_sweep", "owners_kept"]
    assert v["census"]["pairs_finer"] == 1 and v["census"]["rows_removed"] == 1
    assert an.covered_by_finer(**rows(), ratio=2.5, min_observations=0)["flagged"].tolist() == [False, False]
    spared = an.covered_by_finer(**rows(), min_observations=0, protected=np.array([True, False]))
    assert spared["flagged"].tolist() == [False, False] and spared["census"]["rows_spared"] == 1
    assert an.covered_by_finer(**rows(), min_observations=0, protected=None)["flagged"].tolist() == [True, False]
    # The default minimum of two rows drops both single-row owners.
    assert an.covered_by_finer(**rows())["keep_owner"].tolist() == [False, False]
    zero = an.covered_by_finer(np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((0, 2)), np.zeros(0),
                               np.zeros(0), 3)
    assert zero["flagged"].shape == (0,) and zero["keep_owner"].shape == (3,) and zero["census"]["rows"] == 0


@pytest.mark.parametrize("change, kwargs, message", [
    (dict(xy_px=np.zeros((2, 3))), {}, r"xy_px must have shape \(2, 2\), got \[2, 3\]"),
    (dict(radius_px=np.zeros(3)), {}, "image_of_row states 2 rows and radius_px 3"),
    (dict(owner_of_row=np.zeros(1, np.int64), reach_px=np.zeros(1), radius_px=np.zeros(1)), {},
     "image_of_row states 2 rows and owner_of_row 1"),
    ({}, dict(protected=np.zeros(3, bool)), "image_of_row states 2 rows and protected 3"),
    ({}, dict(ratio=0.5), "the scale ratio must be finite and at least 1, and 0.5 is not"),
    ({}, dict(ratio=math.nan), "the scale ratio must be finite and at least 1, and NaN is not"),
    ({}, dict(min_fine_radius_px=-1.0), "the fine-radius floor must be finite and not negative, and -1 is not"),
    (dict(owner_of_row=np.array([0, 5], np.int64)), {}, "row 1 names owner 5, and 2 owners were declared"),
    (dict(reach_px=np.array([3.0, -1.0])), {}, "row 1 states a negative reach -1"),
])
def test_covered_by_finer_refusals(change, kwargs, message):
    args = rows()
    args.update(change)
    with pytest.raises(ValueError, match="^" + message + "$"):
        an.covered_by_finer(**args, **kwargs)


def test_covered_by_finer_conversions_and_the_lock():
    args = rows()
    args["image_of_row"] = np.zeros(2, np.int32)
    with pytest.raises(TypeError) as info:
        an.covered_by_finer(**args)
    assert noted("image_of_row") in notes(info)
    args = rows()
    args["xy_px"] = np.zeros(4)
    with pytest.raises(TypeError):
        an.covered_by_finer(**args)
    with pytest.raises(TypeError):
        an.covered_by_finer(**rows(), ratio=None)
    rng = np.random.default_rng(5)
    n = 300000
    big = dict(image_of_row=rng.integers(0, 20, n), owner_of_row=rng.integers(0, 1000, n),
               xy_px=rng.uniform(0, 2000, (n, 2)), reach_px=np.full(n, 4.0), radius_px=rng.uniform(1, 8, n),
               n_owners=1000)
    assert releases_the_lock(lambda: an.covered_by_finer(**big))


# --- cluster census ------------------------------------------------------------------------------------

def pinhole():
    return geo.CameraIntrinsics("PINHOLE", 640, 480, {"focal_length_x": 500.0, "focal_length_y": 500.0,
                                                      "principal_point_x": 320.0, "principal_point_y": 240.0})


def scene(shift=(0.0, 0.0, 0.0)):
    """Cameras 0-3 on the left and 4-7 on the right of a baseline at z = 10, looking down -Z; clusters 0-11
    seen on the left, 12-23 on the right and 24-33 across; the candidate moves the right side by `shift`."""
    cam = pinhole()
    centres = np.array([[-3.0 + 0.5 * k if k < 4 else 1.5 + 0.5 * (k - 4), 0.1 * k, 10.0] for k in range(8)])
    cluster, image, pixels = [], [], []
    for c in range(34):
        x = np.array([-2.0 + 0.13 * c, 1.5 - 0.09 * c, math.sin(c) * 0.8])
        seen = [0, 1, 2, 3] if c < 12 else [4, 5, 6, 7] if c < 24 else sorted({c % 4, (c + 1) % 4, 4 + c % 4,
                                                                                  4 + (c + 2) % 4})
        px = cam.ray_to_pixel_batch(x - centres[seen])
        cluster += [c] * len(seen)
        image += seen
        pixels += px.tolist()
    moved = centres.copy()
    moved[4:] += np.array(shift)
    return dict(cluster_indexes=np.array(cluster, np.uint32), image_indexes=np.array(image, np.uint32),
                positions_xy=np.array(pixels), cluster_warp_consistency=np.full(34, 0.1), camera=cam,
                quaternions_wxyz=np.tile([1.0, 0, 0, 0], (8, 1)), translations=-moved,
                posed_indexes=np.arange(8, dtype=np.uint32))


def test_cluster_census_of_a_consistent_candidate():
    r = an.cluster_census(*scene().values())
    assert list(r) == ["score", "n_groups", "group_of", "pairs", "sat_pct", "group_consistency"]
    assert r["score"] == 0.0 and r["n_groups"] == 2 and r["sat_pct"] == 100.0
    assert r["group_of"].dtype == np.int32 and r["group_of"].tolist() == [0, 0, 0, 0, 1, 1, 1, 1]
    assert r["pairs"] == [{"group_a": 0, "group_b": 1, "n_eligible_hi": 10, "n_unsatisfied_hi": 0, "wilson_lb": 0.0}]
    assert r["group_consistency"] is None
    assert an.cluster_census(*scene().values(), compute_group_consistency=True)["group_consistency"]["n_explained"] == 0


def test_cluster_census_explains_a_moved_group():
    r = an.cluster_census(**scene((0.3, -0.2, 0.4)), compute_group_consistency=True)
    assert r["score"] == 0.7224598312333834
    assert r["pairs"][0]["n_unsatisfied_hi"] == 10
    g = r["group_consistency"]
    assert list(g) == ["corrections", "explained_pct", "n_explained", "n_unsatisfied_before", "net_before",
                       "net_after"]
    assert (g["n_explained"], g["n_unsatisfied_before"], g["net_before"], g["net_after"]) == (10, 10, 0, 10)
    assert g["explained_pct"] == 100.0
    anchor, moved = g["corrections"]
    assert list(anchor) == ["group", "rotation_wxyz", "translation", "log_scale"]
    assert anchor["rotation_wxyz"].tolist() == [1.0, 0, 0, 0] and anchor["log_scale"] == 0.0
    assert moved["group"] == 1 and np.allclose(moved["translation"], [-0.3, 0.2, -0.4], atol=2e-3)


def test_cluster_census_with_one_group():
    args = scene()
    args["quaternions_wxyz"], args["translations"] = args["quaternions_wxyz"][:3], args["translations"][:3]
    args["posed_indexes"] = args["posed_indexes"][:3]
    r = an.cluster_census(**args, compute_group_consistency=True)
    assert r["n_groups"] == 1 and r["pairs"] == [] and r["score"] == 0.0 and r["group_consistency"] is None
    assert r["group_of"].tolist()[3:] == [-1] * 5


@pytest.mark.parametrize("kwargs, ok", [
    (dict(warp_percentile=0.0), True), (dict(warp_percentile=100.0), True), (dict(hi_parallax_deg=-0.0), True),
    (dict(wilson_z=0.0), True), (dict(wilson_z=-0.0), True),
    (dict(warp_percentile=100.5), "warp_percentile must lie in [0, 100]"),
    (dict(warp_percentile=math.nan), "warp_percentile must lie in [0, 100]"),
    (dict(sat_px=0.0), "sat_px must be finite and positive"),
    (dict(hi_parallax_deg=-1.0), "hi_parallax_deg must be finite and non-negative"),
    (dict(wilson_z=math.inf), "wilson_z must be finite and non-negative"),
    (dict(warp_percentile=-1.0, sat_px=0.0), "warp_percentile must lie in [0, 100]"),
])
def test_cluster_census_options(kwargs, ok):
    if ok is True:
        an.cluster_census(**scene(), **kwargs)
        return
    with pytest.raises(ValueError) as info:
        an.cluster_census(**scene(), **kwargs)
    assert str(info.value) == ok


def test_cluster_census_refusals():
    def refusal(exc=ValueError, **change):
        args = scene()
        args.update(change)
        with pytest.raises(exc) as info:
            an.cluster_census(**args)
        return info

    assert str(refusal(image_indexes=np.zeros(3, np.uint32)).value) == \
        "cluster_indexes, image_indexes, and positions_xy must share n_obs"
    assert str(refusal(quaternions_wxyz=np.zeros((8, 3))).value) == \
        "quaternions_wxyz must have shape (n, 4), got (n, 3)"
    assert str(refusal(translations=np.zeros((2, 3))).value) == \
        "quaternions_wxyz, translations, and posed_indexes must share n_posed"
    args = scene()
    decreasing = args["cluster_indexes"].copy()
    decreasing[5] = 0
    assert str(refusal(cluster_indexes=decreasing).value) == "cluster_indexes must be nondecreasing"
    assert str(refusal(cluster_warp_consistency=np.zeros(30)).value) == \
        "cluster index 30 is out of range for 30 clusters"
    big = np.array([4294967295], np.uint32)
    assert str(refusal(posed_indexes=big, quaternions_wxyz=np.array([[1.0, 0, 0, 0]]),
                       translations=np.zeros((1, 3))).value) == (
        "covisibility construction failed: num_images (4294967296) exceeds the dense covisibility bound (4096); the "
        "dense u32 matrix would need 70368744177664 MB \u2014 a sparse backend is required beyond this")
    info = refusal(TypeError, camera={"model": "PINHOLE"})
    assert "while processing 'camera'" in notes(info)
    info = refusal(TypeError, positions_xy=np.zeros((args["positions_xy"].shape[0], 2), np.float32))
    assert noted("positions_xy") in notes(info)


def test_cluster_census_is_the_same_whatever_the_layout_and_releases_the_lock():
    args = scene((0.1, 0.0, -0.2))
    plain = an.cluster_census(**args, compute_group_consistency=True)
    args["positions_xy"] = np.asfortranarray(args["positions_xy"])
    args["quaternions_wxyz"] = np.asfortranarray(args["quaternions_wxyz"])
    again = an.cluster_census(**args, compute_group_consistency=True)
    assert again["score"] == plain["score"] and again["group_of"].tolist() == plain["group_of"].tolist()
    for a, b in zip(again["group_consistency"]["corrections"], plain["group_consistency"]["corrections"]):
        assert a["translation"].tobytes() == b["translation"].tobytes()
    assert releases_the_lock(lambda: an.cluster_census(**crowd(args["camera"])))


def crowd(cam, n_images=2048, n_clusters=60000):
    """Clusters each seen by four images of a long row: tens of milliseconds of census, long enough for the
    lock probe to see the call release the lock on a busy machine."""
    rng = np.random.default_rng(3)
    images = (np.arange(n_clusters)[:, None] * 7 + np.arange(4)[None, :]) % n_images
    return dict(cluster_indexes=np.repeat(np.arange(n_clusters, dtype=np.uint32), 4),
                image_indexes=images.reshape(-1).astype(np.uint32),
                positions_xy=rng.uniform(10, 300, (4 * n_clusters, 2)),
                cluster_warp_consistency=np.full(n_clusters, 0.1), camera=cam,
                quaternions_wxyz=np.tile([1.0, 0, 0, 0], (n_images, 1)),
                translations=np.column_stack([np.arange(n_images) * 0.01, np.zeros(n_images), np.full(n_images, 10.0)]),
                posed_indexes=np.arange(n_images, dtype=np.uint32))


def test_viewpoint_groups_of_two_cliques():
    cluster, image = [], []
    for c in range(6):
        members = [1, 3, 5] if c % 2 else [0, 2, 4]
        cluster += [c] * len(members)
        image += members
    g = an._viewpoint_groups(np.array(cluster, np.uint32), np.array(image, np.uint32), 6, np.ones(6, bool))
    assert g["n_groups"] == 2 and g["group_of"].tolist() == [0, 1, 0, 1, 0, 1]
