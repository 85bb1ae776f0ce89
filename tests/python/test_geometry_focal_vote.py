"""orvane.geometry.focal_vote: the vote on synthetic captures, its two input forms and its refusal sentences."""

import os
import subprocess
import sys

import numpy as np
import pytest

from orvane import _orvane

g = _orvane.geometry
io = _orvane.io


def capture(n_images=12, n_points=600, f=1000.0, width=1600, height=1200, seed=7, rotating=False):
    """Cluster arrays of random points seen by a translating (or only rotating) pinhole camera (pixel axes,
    +z forward)."""
    rng = np.random.default_rng(seed)
    cams = []
    for i in range(n_images):
        if rotating:
            yaw, pitch = 0.09 * i, 0.04 * np.sin(i)
        else:
            yaw, pitch = 0.03 * np.sin(0.7 * i), 0.05 * np.cos(1.3 * i)
        cy, sy, cp, sp = np.cos(yaw), np.sin(yaw), np.cos(pitch), np.sin(pitch)
        r = np.array([[cy, 0, -sy], [sp * sy, cp, sp * cy], [cp * sy, -sp, cp * cy]])
        c = np.zeros(3) if rotating else np.array([0.6 * i - 0.3 * n_images, 0.25 * np.sin(i), 0.3 * np.cos(0.5 * i)])
        cams.append((r, c))
    starts, images, positions = [0], [], []
    for _ in range(n_points):
        if rotating:
            az, el, d = rng.uniform(-0.9, 1.0 + 0.09 * n_images), rng.uniform(-0.5, 0.5), rng.uniform(20, 60)
            x = d * np.array([np.sin(az) * np.cos(el), np.sin(el), np.cos(az) * np.cos(el)])
        else:
            x = np.array([rng.uniform(-0.4 * n_images - 4, 0.4 * n_images + 4), rng.uniform(-4, 4),
                          rng.uniform(6, 16)])
        for i, (r, c) in enumerate(cams):
            q = r @ (x - c)
            if q[2] <= 0.1:
                continue
            u, v = width / 2 + f * q[0] / q[2], height / 2 + f * q[1] / q[2]
            u, v = u + rng.uniform(-0.3, 0.3), v + rng.uniform(-0.3, 0.3)
            if 0 <= u < width and 0 <= v < height:
                images.append(i)
                positions.append((u, v))
        if len(images) - starts[-1] >= 2:  # a .matches cluster has two members or more
            starts.append(len(images))
        else:
            del images[starts[-1]:], positions[starts[-1]:]
    return (np.array(starts, np.uint32), np.array(images, np.uint32), np.array(positions, np.float32), width,
            height)


KEYS = ["focal_px", "family", "epipolar_focal_px", "rotation_focal_px", "n_epipolar", "n_rotation", "n_pool",
        "pool_spread", "family_disagreement", "parallax_poverty", "epipolar_spread", "rotation_spread",
        "epipolar_votes", "rotation_votes", "n_h_dominated", "n_estimator_failed", "n_band_rejected", "n_degenerate",
        "n_inconsistent_pairs", "camera_model", "columns"]


@pytest.fixture(scope="module")
def cap():
    return capture()


def test_vote_on_a_translating_capture(cap):
    r = g.focal_vote(*cap, seed=3)
    assert list(r) == KEYS
    assert abs(r["focal_px"] - 1000.0) < 20.0
    assert r["camera_model"] == "Pinhole" and r["columns"] == []
    assert r["n_pool"] == r["n_epipolar"] + r["n_rotation"] > 2
    v = r["epipolar_votes"][0]
    assert list(v) == ["image_a", "image_b", "shared_clusters", "mean_disp_px", "n_f_inliers", "n_h_inliers",
                       "transposed", "focal_px"]
    if r["rotation_votes"]:
        assert list(r["rotation_votes"][0]) == ["image", "partner", "mean_disp_px", "n_inliers", "focal_px"]
    # Same seed, same dictionary; float64 positions are rounded to float32 first.
    assert g.focal_vote(*cap, seed=3) == r
    starts, images, pos, w, h = cap
    assert g.focal_vote(starts, images, pos.astype(np.float64), w, h, seed=3) == r
    assert g.focal_vote(starts, images, pos, w, h, seed=3, columns=["PIN-HOLE"]) == r


def test_results_do_not_depend_on_threads_or_simd(cap, tmp_path):
    np.savez(tmp_path / "cap.npz", starts=cap[0], images=cap[1], pos=cap[2])
    script = (
        "import os, sys\n"
        "if sys.argv[1] == 'one': os.sched_setaffinity(0, {0})\n"
        "import numpy as np\n"
        "from orvane import _orvane\n"
        f"d = np.load({str(tmp_path / 'cap.npz')!r})\n"
        f"r = _orvane.geometry.focal_vote(d['starts'], d['images'], d['pos'], {cap[3]}, {cap[4]}, seed=11)\n"
        "print(repr(r))\n")
    outs = []
    # One core through the affinity mask, which the pool sizes itself by.
    for env, cores in (({}, "all"), ({"ORVANE_FOCAL_VOTE_NO_SIMD": ""}, "all"), ({}, "one")):
        e = dict(os.environ, **env)
        outs.append(subprocess.run([sys.executable, "-c", script, cores], env=e, capture_output=True, text=True,
                                   check=True).stdout)
    assert outs[0] == outs[1] == outs[2]


def test_profile_report_goes_to_stderr(cap, tmp_path):
    np.savez(tmp_path / "cap.npz", starts=cap[0], images=cap[1], pos=cap[2])
    script = (
        "import numpy as np\n"
        "from orvane import _orvane\n"
        f"d = np.load({str(tmp_path / 'cap.npz')!r})\n"
        f"_orvane.geometry.focal_vote(d['starts'], d['images'], d['pos'], {cap[3]}, {cap[4]})\n")
    p = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, ORVANE_PROFILE="1"), capture_output=True,
                       text=True, check=True)
    lines = p.stderr.splitlines()
    assert lines[0].startswith("[orvane-profile] focal_vote: total ")
    assert any("other/overhead" in line for line in lines)


def test_empty_arrays_give_no_consensus():
    r = g.focal_vote(np.array([0], np.uint32), np.zeros(0, np.uint32), np.zeros((0, 2), np.float32), 100, 100)
    assert r["focal_px"] is None and r["family"] is None and r["camera_model"] is None
    assert r["n_pool"] == 0 and r["epipolar_votes"] == [] and r["rotation_votes"] == []


U = np.uint32


def five():
    return np.zeros(5, U), np.zeros((5, 2), np.float32)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: g.focal_vote([0, 1], *five(), 10, 10), TypeError,
     "the first argument must be a MatchesFile or a (n_clusters + 1,) uint32 cluster_starts array"),
    (lambda: g.focal_vote(np.array([0, 5], np.int64), *five(), 10, 10), TypeError,
     "the first argument must be a MatchesFile or a (n_clusters + 1,) uint32 cluster_starts array"),
    (lambda: g.focal_vote(np.array([0, 5], U), *five(), 10), ValueError,
     "the array form takes cluster_starts, member_images, member_positions, width and height"),
    (lambda: g.focal_vote(np.array([0, 5], U), np.zeros(5, U), np.zeros((5, 2), np.int32), 10, 10), TypeError,
     "member_positions must be a (n_members, 2) float32 or float64 array"),
    (lambda: g.focal_vote(np.array([0, 3, 2, 5], U), np.zeros(5, U), np.zeros((5, 3), np.float32), 10, 10),
     ValueError, "member_positions must have shape (n_members, 2)"),
    (lambda: g.focal_vote(np.array([0, 5], U), np.zeros(4, U), np.zeros((5, 2), np.float32), 10, 10), ValueError,
     "member_images and member_positions must share n_members"),
    (lambda: g.focal_vote(np.array([1, 5], U), *five(), 10, 10), ValueError,
     "cluster_starts must have at least one entry and open at 0"),
    (lambda: g.focal_vote(np.array([0, 3, 2, 5], U), *five(), 10, 10), ValueError,
     "cluster_starts must be nondecreasing"),
    (lambda: g.focal_vote(np.array([0, 4], U), *five(), 10, 10), ValueError,
     "cluster_starts must close at the member count (5), not 4"),
    (lambda: g.focal_vote(np.array([0, 5], U), *five(), 10, 10, columns=["opencv"]), ValueError,
     'unknown camera-model column "opencv" (expected "pinhole" or "equidistant")'),
    (lambda: g.focal_vote(np.array([0, 5], U), *five(), 10, 10, columns=['a"b']), ValueError,
     'unknown camera-model column "a\\"b" (expected "pinhole" or "equidistant")'),
])
def test_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_extraction_refusals():
    with pytest.raises(TypeError):
        g.focal_vote(np.array([0, 5], U), *five(), 10, 10, columns="pinhole")
    with pytest.raises(TypeError):
        g.focal_vote(np.array([0, 5], U), *five(), 10, 10, columns=[3])
    with pytest.raises((TypeError, OverflowError)):
        g.focal_vote(np.array([0, 5], U), *five(), 2 ** 32, 10)
    with pytest.raises(TypeError):
        g.focal_vote(np.array([0, 5], U), np.zeros(5, np.int64), np.zeros((5, 2), np.float32), 10, 10)


def metadata(**counts):
    md = {"version": 6, "matching_method": "kdforest", "matching_tool": "orvane", "matching_tool_version": "0.1.0",
          "matching_options": {}, "timestamp": "2026-01-02T03:04:05Z", "has_two_view_geometries": False,
          "workspace": {"absolute_path": "/data/ws", "relative_path": "..",
                        "contents": {"feature_tool": "orvane-sift", "feature_type": "sift", "feature_options": {},
                                     "feature_prefix_dir": ".features"}}}
    md.update(counts)
    return md


def cluster_file(path, cap, dims=None, names=None):
    starts, images, pos, w, h = cap
    n = int(images.max()) + 1
    names = names or [f"{i}.jpg" for i in range(n)]
    dims = np.array([[w, h]] * n, np.uint32) if dims is None else dims
    d = {"metadata": metadata(image_count=n, cluster_count=len(starts) - 1, cluster_member_count=len(images),
                              has_clusters=True, has_cluster_patches=False),
         "image_names": names, "feature_tool_hashes": [bytes([i % 256] * 16) for i in range(n)],
         "sift_content_hashes": [bytes([i % 256] * 16) for i in range(n)],
         "feature_counts": np.full(n, len(images), np.uint32), "image_dims": dims, "has_clusters": True,
         "cluster_starts": starts, "member_images": images, "member_features": np.arange(len(images), dtype=U),
         "matcher_options": {}, "member_positions": pos,
         "member_affine_shapes": np.zeros((len(images), 2, 2), np.float32), "has_cluster_patches": False,
         "has_two_view_geometries": False}
    io.write_matches(path, d)
    return io.MatchesFile(path)


def test_matches_file_form(cap, tmp_path):
    f = cluster_file(tmp_path / "c.matches", cap)
    assert g.focal_vote(f, seed=3) == g.focal_vote(*cap, seed=3)
    assert g.focal_vote(f, None, width=None, seed=3)["focal_px"] is not None
    with pytest.raises(ValueError) as info:
        g.focal_vote(f, width=4000)
    assert str(info.value) == ("the MatchesFile form takes no observation arrays: the file states its own members "
                               "and image size")
    sel = f.select_clusters(min_span=3)
    assert g.focal_vote(sel)["focal_px"] is not None


def test_matches_file_refusals(cap, tmp_path):
    n = int(cap[1].max()) + 1
    dims = np.array([[4000, 3000]] * n, np.uint32)
    dims[1] = [3000, 4000]
    names = ["a.jpg", "b.jpg"] + [f"{i}.jpg" for i in range(2, n)]
    f = cluster_file(tmp_path / "m.matches", cap, dims=dims, names=names)
    with pytest.raises(ValueError) as info:
        g.focal_vote(f)
    assert str(info.value) == ("the images of this .matches file have more than one resolution and the vote "
                               "estimates ONE shared camera: b.jpg is 3000x4000, not the 4000x3000 of the first image")


COLUMN_KEYS = ["camera_model", "focal_px", "family", "epipolar_focal_px", "rotation_focal_px", "n_epipolar",
               "n_rotation", "n_pool", "pool_spread", "family_disagreement", "epipolar_spread", "rotation_spread",
               "parallax_poverty", "n_rotation_dominated", "n_scanned_epipolar", "n_scanned_rotation",
               "n_certified_epipolar", "n_certified_rotation", "n_informative_epipolar", "n_informative_rotation",
               "n_certified", "n_informative", "scan_votes"]
SCAN_VOTE_KEYS = ["cell", "image_a", "image_b", "focal_px", "cost", "sharpness", "dir_disagreement",
                  "rotation_dominated", "rotation_ratio", "coverage_p90", "n_inliers", "in_fov_band", "at_grid_edge",
                  "angular_focal_px", "certified", "model_informative"]


@pytest.fixture(scope="module")
def small_cap():
    return capture(n_images=8, n_points=250, seed=5)


def test_camera_model_columns(small_cap):
    closed = g.focal_vote(*small_cap, seed=2)
    r = g.focal_vote(*small_cap, seed=2, columns=["fisheye", "Pinhole", "EQUIDISTANT"])
    assert list(r) == KEYS
    assert [c["camera_model"] for c in r["columns"]] == ["Pinhole", "EquidistantFisheye"]
    pin, fish = r["columns"]
    for c in r["columns"]:
        assert list(c) == COLUMN_KEYS
        assert c["n_pool"] == c["n_epipolar"] + c["n_rotation"]
        assert c["n_certified"] == c["n_certified_epipolar"] + c["n_certified_rotation"]
        assert c["n_informative"] == c["n_informative_epipolar"] + c["n_informative_rotation"]
        assert len(c["scan_votes"]) == c["n_scanned_epipolar"] + c["n_scanned_rotation"]
        for v in c["scan_votes"]:
            assert list(v) == SCAN_VOTE_KEYS
            assert v["cell"] in ("Epipolar", "Rotation")
    # The pinhole column's consensus is the closed-form one; its scan certifies the true focal.
    assert pin["focal_px"] == closed["focal_px"] and pin["n_pool"] == closed["n_pool"]
    assert pin["n_scanned_epipolar"] > 0
    certified = [v["focal_px"] for v in pin["scan_votes"] if v["certified"]]
    assert certified and all(abs(f / 1000.0 - 1.0) < 0.1 for f in certified)
    # A pinhole capture is better explained by the pinhole column.
    assert pin["n_informative"] >= fish["n_informative"]
    if r["camera_model"] == "Pinhole":
        assert r["focal_px"] == closed["focal_px"]
    assert r["epipolar_votes"] == closed["epipolar_votes"]
    assert g.focal_vote(*small_cap, seed=2, columns=["pinhole", "fisheye"]) == r


def test_a_single_fisheye_column_is_the_verdict(small_cap):
    r = g.focal_vote(*small_cap, seed=2, columns=["Fish-Eye"])
    assert r["camera_model"] == "EquidistantFisheye"
    assert len(r["columns"]) == 1
    fish = r["columns"][0]
    assert r["focal_px"] == fish["focal_px"] and r["n_epipolar"] == fish["n_epipolar"]
    assert fish["n_epipolar"] == fish["n_certified_epipolar"]
    assert r["n_pool"] == r["n_epipolar"] + r["n_rotation"]
    # An empty list is the pinhole column alone, with no scan.
    empty = g.focal_vote(*small_cap, seed=2, columns=[])
    assert empty["columns"] == [] and empty["camera_model"] == "Pinhole"


def test_columns_do_not_depend_on_threads_or_simd(small_cap, tmp_path):
    np.savez(tmp_path / "cap.npz", starts=small_cap[0], images=small_cap[1], pos=small_cap[2])
    script = (
        "import os, sys\n"
        "if sys.argv[1] == 'one': os.sched_setaffinity(0, {0})\n"
        "import numpy as np\n"
        "from orvane import _orvane\n"
        f"d = np.load({str(tmp_path / 'cap.npz')!r})\n"
        f"r = _orvane.geometry.focal_vote(d['starts'], d['images'], d['pos'], {small_cap[3]}, {small_cap[4]}, "
        "seed=4, columns=['pinhole', 'fisheye'])\n"
        "print(repr(r))\n")
    outs = []
    for env, cores in (({}, "all"), ({"ORVANE_FOCAL_VOTE_NO_SIMD": ""}, "all"), ({}, "one")):
        e = dict(os.environ, **env)
        outs.append(subprocess.run([sys.executable, "-c", script, cores], env=e, capture_output=True, text=True,
                                   check=True).stdout)
    assert outs[0] == outs[1] == outs[2]
