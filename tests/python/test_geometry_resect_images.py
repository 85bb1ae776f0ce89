"""orvane.geometry.resect_images: call refusals, the report layout, the rotation-only path, provenance
and determinism on a synthetic eight-camera scene."""

import numpy as np
import pytest

from orvane import _orvane
from lock_probe import releases_the_lock

g = _orvane.geometry
ZR = _orvane.reconstruction.ZuvoReconstruction
N_IMAGES = 8

IMAGE_KEYS = [
    "image_index", "image_name", "source", "rotation_only", "correspondences", "track_correspondences",
    "bearing_correspondences", "cluster_correspondences", "inliers", "track_inliers", "bearing_inliers",
    "cluster_inliers", "clusters_considered", "clusters_skipped", "clusters_untracked", "clusters_failed",
    "clusters_inconsistent", "inlier_fraction", "accepted", "refused", "refusal", "rotation_deg", "translation",
    "translation_scene", "scene_scale", "held_out_points", "retriangulated", "removed_points",
]
TOTAL_KEYS = [
    "images", "targets", "accepted", "refused", "correspondences", "track_correspondences",
    "bearing_correspondences", "cluster_correspondences", "inliers", "track_inliers", "bearing_inliers",
    "cluster_inliers", "clusters_untracked", "clusters_inconsistent", "inlier_fraction", "held_out_points",
    "retriangulated", "removed_points", "scene_scale",
]


def camera():
    return g.CameraIntrinsics("PINHOLE", 1920, 1080, {"focal_length_x": 1000.0, "focal_length_y": 1000.0,
                                                      "principal_point_x": 960.0, "principal_point_y": 540.0})


def look_at(centre):
    f = -centre / np.linalg.norm(centre)
    right = np.cross(f, [0.0, 0.0, 1.0])
    right /= np.linalg.norm(right)
    up = np.cross(right, f)
    return np.array([right, up, -f])


def scene(n_finite=60, n_inf=0, seed=5, moved=()):
    """Eight cameras on an arc looking at points in a unit cube, exact keypoints; the images in `moved`
    get a stored pose nudged away from the truth."""
    rng = np.random.default_rng(seed)
    cam = camera()
    q, t, rots = [], [], []
    for i in range(N_IMAGES):
        th = i * np.pi / 8 - np.pi / 2
        c = np.array([6 * np.cos(th), 6 * np.sin(th), 0.5])
        r = look_at(c)
        rots.append(r)
        q.append(g.RotQuaternion.from_rotation_matrix(r).to_wxyz_array())
        t.append(-r @ c)
    q, t = np.array(q), np.array(t)
    pts = [np.append(rng.uniform(-1, 1, 3), 1.0) for _ in range(n_finite)]
    for _ in range(n_inf):
        d = np.array([rng.uniform(-0.3, 0.3), 1.0, rng.uniform(-0.2, 0.2)])
        pts.append(np.append(d / np.linalg.norm(d), 0.0))
    pts = np.array(pts).reshape(-1, 4)
    image_idx, point_idx, kps = [], [], []
    for p, x in enumerate(pts):
        for i in range(N_IMAGES):
            xc = rots[i] @ x[:3] + x[3] * t[i]
            uv = cam.ray_to_pixel(list(xc))
            if uv is None or not (0 <= uv[0] <= 1920 and 0 <= uv[1] <= 1080):
                continue
            image_idx.append(i)
            point_idx.append(p)
            kps.append(uv)
    m = len(point_idx)
    stored_q, stored_t = q.copy(), t.copy()
    for i in moved:
        stored_t[i] += [0.04, -0.02, 0.03]
    d = {
        "metadata": {
            "version": 11, "operation": "test", "tool": "pytest", "tool_version": "0.9", "tool_options": {"b": 1},
            "workspace": {"absolute_path": "", "relative_path": "",
                          "contents": {"feature_tool": "t", "feature_type": "sift", "feature_options": {},
                                       "feature_prefix_dir": ""}},
            "image_count": N_IMAGES, "point_count": len(pts), "observation_count": m, "camera_count": 1,
            "feature_source": "sift_files", "lineage": [],
        },
        "cameras": [cam],
        "image_names": [f"frames/img_{i}.jpg" for i in range(N_IMAGES)],
        "feature_tool_hashes": [bytes(16)] * N_IMAGES,
        "sift_content_hashes": [bytes(16)] * N_IMAGES,
        "camera_indexes": np.zeros(N_IMAGES, np.uint32),
        "quaternions_wxyz": stored_q,
        "translations_xyz": stored_t,
        "positions_xyzw": pts,
        "colors_rgb": np.zeros((len(pts), 3), np.uint8),
        "reprojection_errors": np.zeros(len(pts), np.float32),
        "image_indexes": np.array(image_idx, np.uint32),
        "feature_indexes": np.arange(m, dtype=np.uint32),
        "keypoints_xy": np.array(kps, np.float32).reshape(-1, 2),
        "point_indexes": np.array(point_idx, np.uint32),
        "observation_counts": np.bincount(point_idx, minlength=len(pts)).astype(np.uint32),
    }
    return ZR.from_data("/nonexistent-workspace", d), t


def name(i):
    return f"frames/img_{i}.jpg"


def test_report_layout_recovery_and_an_untouched_source():
    r, truth = scene(moved=(3,))
    before = (r.quaternions_wxyz.copy(), r.translations.copy(), r.positions_xyzw.copy(), r.metadata())
    out, report = g.resect_images(r, [name(3)])
    assert isinstance(out, ZR)
    assert list(report) == TOTAL_KEYS
    assert [list(d) for d in report["images"]] == [IMAGE_KEYS]
    rep = report["images"][0]
    assert rep["image_index"] == 3 and rep["image_name"] == name(3) and rep["source"] == "tracks"
    assert rep["accepted"] and not rep["refused"] and rep["refusal"] is None
    assert rep["translation"] > 0.01 and rep["translation_scene"] == pytest.approx(rep["translation"] / rep["scene_scale"])
    assert report["targets"] == 1 and report["accepted"] == 1 and report["refused"] == 0
    assert report["scene_scale"] == rep["scene_scale"]
    np.testing.assert_allclose(out.translations[3], truth[3], atol=1e-6)
    # The source is left as it was.
    np.testing.assert_array_equal(r.quaternions_wxyz, before[0])
    np.testing.assert_array_equal(r.translations, before[1])
    np.testing.assert_array_equal(r.positions_xyzw, before[2])
    assert r.metadata() == before[3]
    # Provenance on the derived reconstruction only.
    md = out.metadata()
    assert md["operation"] == "explorer_resect"
    assert md["tool_options"]["b"] == 1
    entry = md["tool_options"]["resect_image"]
    assert list(entry) == sorted(entry)
    assert entry["correspondence_source"] == "tracks" and entry["accepted"] == 1 and entry["refused"] == 0
    assert [e["image"] for e in entry["images"]] == [name(3)]


@pytest.mark.parametrize("names,kwargs,exc,message", [
    ([], {}, ValueError, "no target images were named"),
    ([name(1), name(1)], {}, ValueError, "image 1 is named twice in the target set"),
    (["frames/x.jpg"], {}, ValueError, 'no image named "frames/x.jpg" in this reconstruction (8 images)'),
    ([name(i) for i in range(6)], {}, ValueError, "only 2 non-target posed images (3 needed)"),
    ([name(i) for i in range(7)], {}, ValueError, "only 1 non-target posed image (3 needed)"),
])
def test_call_refusals(names, kwargs, exc, message):
    r, _ = scene(n_finite=20)
    with pytest.raises(exc) as info:
        g.resect_images(r, names, **kwargs)
    assert str(info.value) == message


def test_argument_refusals(tmp_path):
    r, _ = scene(n_finite=20)
    with pytest.raises(TypeError):
        g.resect_images(r, name(1))
    with pytest.raises(TypeError):
        g.resect_images(object(), [name(1)])
    with pytest.raises(TypeError):
        g.resect_images(r, [name(1)], name(2))
    with pytest.raises(OverflowError):
        g.resect_images(r, [name(1)], min_obs=-1)
    with pytest.raises(OSError):
        g.resect_images(r, [name(1)], cluster_patches_path=tmp_path / "missing.matches")


def test_rotation_only_keeps_the_stored_translation_exactly():
    r, _ = scene(n_finite=5, n_inf=40, moved=(0,))
    out, report = g.resect_images(r, [name(0)])
    rep = report["images"][0]
    assert rep["rotation_only"] and rep["accepted"]
    assert rep["track_correspondences"] == rep["bearing_correspondences"] > 0
    assert rep["cluster_correspondences"] == 0
    assert out.translations[0].tobytes() == r.translations[0].tobytes()


def test_refusals_stay_in_the_report_and_move_nothing():
    r, _ = scene(n_finite=40)
    out, report = g.resect_images(r, [name(2), name(5)], accept_gate=1.5)
    assert report["accepted"] == 0 and report["refused"] == 2 and report["removed_points"] == 0
    assert [d["refusal"] for d in report["images"]] == ["inlier fraction 1.00 below the 1.50 gate"] * 2
    assert all(d["rotation_deg"] == 0 and d["translation"] == 0 for d in report["images"])
    np.testing.assert_array_equal(out.positions_xyzw, r.positions_xyzw)
    np.testing.assert_array_equal(out.translations, r.translations)


def test_same_seed_same_bits_and_the_lock_is_released():
    r, _ = scene(n_finite=50, n_inf=5, moved=(1, 6))
    names = [name(6), name(1)]
    a = g.resect_images(r, names, seed=9)
    b = g.resect_images(r, names, seed=9)
    assert a[1] == b[1]
    assert a[0].quaternions_wxyz.tobytes() == b[0].quaternions_wxyz.tobytes()
    assert a[0].positions_xyzw.tobytes() == b[0].positions_xyzw.tobytes()
    big, _ = scene(n_finite=400, moved=(2,))
    assert any(releases_the_lock(lambda: g.resect_images(big, [name(2), name(4)])) for _ in range(3))


def matches_dict(r, clusters=True):
    """One cluster at a fresh point, kept in images 1 (the target), 2 and 3, names written with backslashes."""
    names = [f"frames\\img_{i}.jpg" for i in range(N_IMAGES)]
    md = {"version": 6, "matching_method": "kdforest", "matching_tool": "orvane", "matching_tool_version": "0.1.0",
          "matching_options": {}, "workspace": {"absolute_path": "", "relative_path": "",
                                                "contents": {"feature_tool": "t", "feature_type": "sift",
                                                             "feature_options": {}, "feature_prefix_dir": ""}},
          "timestamp": "", "image_count": N_IMAGES, "has_two_view_geometries": False}
    d = {"image_names": names, "feature_tool_hashes": [bytes(16)] * N_IMAGES,
         "sift_content_hashes": [bytes(16)] * N_IMAGES,
         "feature_counts": np.full(N_IMAGES, 10, np.uint32),
         "image_dims": np.array([[1920, 1080]] * N_IMAGES, np.uint32), "has_two_view_geometries": False}
    if not clusters:
        md.update(image_pair_count=1, match_count=1)
        d.update({"metadata": md, "image_index_pairs": np.array([[0, 1]], np.uint32),
                  "match_counts": np.array([1], np.uint32), "match_feature_indexes": np.array([[0, 0]], np.uint32),
                  "match_descriptor_distances": np.array([1.0], np.float32)})
        return d
    x = np.array([0.2, -0.1, 0.3])
    cam = camera()
    pos = [cam.ray_to_pixel(list(g.RotQuaternion.from_wxyz_array(list(r.quaternions_wxyz[i])).to_rotation_matrix()
                                 @ x + r.translations[i])) for i in (1, 2, 3)]
    md.update(cluster_count=1, cluster_member_count=3, has_clusters=True, has_cluster_patches=True)
    d.update({
        "metadata": md, "has_clusters": True, "has_cluster_patches": True,
        "cluster_starts": np.array([0, 3], np.uint32), "member_images": np.array([1, 2, 3], np.uint32),
        "member_features": np.zeros(3, np.uint32), "matcher_options": {},
        "member_positions": np.array(pos, np.float32),
        "member_affine_shapes": np.tile(np.eye(2, dtype=np.float32), (3, 1, 1)),
        "reference_members": np.array([0], np.uint32), "member_status": np.array([0, 1, 1], np.uint8),
        "member_zncc": np.ones(3, np.float32), "member_shift_px": np.zeros(3, np.float32),
        "member_consistency_residual": np.zeros(3, np.float32), "refine_options": {},
    })
    return d


def test_cluster_patches_file(tmp_path):
    r, _ = scene(n_finite=40)
    path = tmp_path / "c.matches"
    _orvane.io.write_matches(str(path), matches_dict(r))
    out, report = g.resect_images(r, [name(1)], cluster_patches_path=path)
    rep = report["images"][0]
    assert rep["source"] == "tracks_and_clusters"
    assert rep["clusters_considered"] == 1 and rep["cluster_correspondences"] == 1 and rep["cluster_inliers"] == 1
    assert out.metadata()["tool_options"]["resect_image"]["correspondence_source"] == "tracks_and_clusters"
    pairs = tmp_path / "p.matches"
    _orvane.io.write_matches(str(pairs), matches_dict(r, clusters=False))
    with pytest.raises(ValueError) as info:
        g.resect_images(r, [name(1)], cluster_patches_path=str(pairs))
    assert str(info.value) == "the .matches file has no clusters section"
    # The file is read before the empty target list reaches the core.
    with pytest.raises(OSError):
        g.resect_images(r, [], cluster_patches_path=tmp_path / "missing.matches")
    with pytest.raises(ValueError) as info:
        g.resect_images(r, [], cluster_patches_path=path)
    assert str(info.value) == "no target images were named"
