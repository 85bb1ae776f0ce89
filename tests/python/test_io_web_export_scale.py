"""The splat size and length scale that write_web_export writes into scene.json ("point_size",
"length_scale"): the fixed results, points at infinity left out, a grid's spacing, and a cloud built like a
sparse reconstruction, whose near-coincident pairs must not pull the size far below the spacing."""

import json

import numpy as np
import pytest

from orvane import _orvane
from test_reconstruction import camera

io = _orvane.io
ZR = _orvane.reconstruction.ZuvoReconstruction


def reconstruction(tmp_path, positions_xyzw, centres=((0.0, 0.0, 0.0), (0.0, 0.0, 100.0))):
    """Identity-rotation cameras at `centres` and the given points, each seen once by the first camera."""
    positions_xyzw = np.asarray(positions_xyzw, float).reshape(-1, 4)
    n, images = len(positions_xyzw), len(centres)
    ws = tmp_path / "ws"
    ws.mkdir(exist_ok=True)
    q = np.zeros((images, 4))
    q[:, 0] = 1.0
    return ZR.from_data(str(ws), {
        "metadata": {
            "version": 11, "operation": "test", "tool": "pytest", "tool_version": "1", "tool_options": {},
            "workspace": {"absolute_path": "", "relative_path": "",
                          "contents": {"feature_tool": "t", "feature_type": "sift", "feature_options": {},
                                       "feature_prefix_dir": ""}},
            "image_count": images, "point_count": n, "observation_count": n, "camera_count": 1,
            "feature_source": "sift_files", "lineage": []},
        "cameras": [camera()],
        "image_names": [f"img_{i}.jpg" for i in range(images)],
        "feature_tool_hashes": [bytes([i] * 16) for i in range(images)],
        "sift_content_hashes": [bytes([i + 1] * 16) for i in range(images)],
        "camera_indexes": np.zeros(images, np.uint32),
        "quaternions_wxyz": q, "translations_xyz": -np.asarray(centres, float),
        "positions_xyzw": positions_xyzw,
        "colors_rgb": np.zeros((n, 3), np.uint8), "reprojection_errors": np.zeros(n, np.float32),
        "image_indexes": np.zeros(n, np.uint32), "feature_indexes": np.arange(n, dtype=np.uint32),
        "keypoints_xy": np.full((n, 2), 100.0, np.float32), "point_indexes": np.arange(n, dtype=np.uint32),
        "observation_counts": np.ones(n, np.uint32)})


def scene_numbers(tmp_path, positions_xyzw, **kwargs):
    out = tmp_path / "web"
    io.write_web_export(reconstruction(tmp_path, positions_xyzw, **kwargs), out, patches=False, thumbnails=False)
    doc = json.loads((out / "scene.json").read_text())
    return doc["point_size"], doc["length_scale"]


def finite(xyz):
    xyz = np.asarray(xyz, float).reshape(-1, 3)
    return np.column_stack([xyz, np.ones(len(xyz))])


GRID = finite([(0.25 * i, 0.25 * j, -5.0) for i in range(12) for j in range(12)])
AT_INFINITY = np.array([[1.0, 0.0, 0.0, 0.0], [0.1, 0.1, -1.0, 0.0]])


@pytest.mark.parametrize("points, size", [
    (finite([(1.0, 2.0, -3.0)]), 0.03),                                 # one finite point
    (np.vstack([finite([(1.0, 2.0, -3.0)]), AT_INFINITY]), 0.03),       # ... among points at infinity
    (finite([(1.0, 1.0, -4.0)] * 6), 0.03),                            # every point at one spot
    (finite([(0.0, 0.0, -4.0), (2.0, 0.0, -4.0)]), 2.2),                # two points 2 apart
    (GRID, 0.275),                                                      # a grid of spacing 0.25
    (np.vstack([GRID, AT_INFINITY]), 0.275),                            # ... with points at infinity
], ids=["one", "one-among-infinity", "one-spot", "two", "grid", "grid-and-infinity"])
def test_point_size_cases(tmp_path, points, size):
    got, length_scale = scene_numbers(tmp_path, points)
    assert got == pytest.approx(size, rel=1e-6)
    # The cameras stand 100 apart: the length scale is ten times the size.
    assert length_scale == pytest.approx(10 * size, rel=1e-6)


def median_nonzero_spacing(xyz):
    sq = (xyz ** 2).sum(axis=1)
    d2 = sq[:, None] + sq[None, :] - 2.0 * xyz @ xyz.T
    np.fill_diagonal(d2, np.inf)
    nearest = np.linalg.norm(xyz - xyz[d2.argmin(axis=1)], axis=1)  # exact, not the expanded form
    return float(np.median(nearest[nearest > 0]))


@pytest.mark.parametrize("twin_every", [0, 6, 4])
def test_near_coincident_pairs_keep_the_size_at_the_spacing(tmp_path, twin_every):
    """A floor and a sparser wall of scattered points, and for every twin_every-th point a second one a
    thousandth of the spacing away, as one keypoint detected twice gives two tracks."""
    rng = np.random.default_rng(5)
    floor = np.column_stack([rng.uniform(0, 10, 2000), rng.uniform(0, 10, 2000), np.full(2000, -20.0)])
    wall = np.column_stack([rng.uniform(0, 10, 500), np.full(500, 10.0), rng.uniform(-30, -20, 500)])
    xyz = np.vstack([floor, wall])
    if twin_every:
        xyz = np.vstack([xyz, xyz[::twin_every] + rng.uniform(-0.002, 0.002, (len(xyz[::twin_every]), 3))])
    size, length_scale = scene_numbers(tmp_path, finite(xyz), centres=((0.0, 0.0, 0.0), (3.0, 0.0, 0.0)))
    assert 0.5 <= size / median_nonzero_spacing(xyz) <= 1.5
    # The camera spacing (3) is larger than ten splats: the length scale follows the size.
    assert length_scale == pytest.approx(10 * size, rel=1e-6)
