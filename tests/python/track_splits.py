"""One surface point written as several: the share of a reconstruction's points that have a partner whose
images are disjoint from theirs but which projects onto their keypoints, and they onto its, within a fraction of
a pixel in every image. A matcher that cuts long tracks leaves such pairs; a track that was merely missed does
not. Reads a workspace that docs/examples/reconstruct.py wrote, or a COLMAP binary model."""

import os

import pathlib
import sys

import numpy as np

from orvane import _orvane as orvane

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "docs" / "examples"))
import reconstruct  # noqa: E402

geometry, io = orvane.geometry, orvane.io
FLIP = np.diag([1.0, -1.0, -1.0])            # COLMAP's camera frame (looking along +Z, y down) to the canonical


def _quaternions(rotations):
    return np.array([geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array() for r in rotations])


def split_share(camera, quaternions, translations, positions_xyzw, obs_point, obs_image, obs_xy, tol_px=0.5):
    """(share of split points, mean track length). One `camera` for every image, canonical world-to-camera
    poses, points as (x, y, z, w) with w = 0 for a direction, and one row per observation."""
    n_points, n_images = len(positions_xyzw), len(quaternions)
    obs_point, obs_image = np.asarray(obs_point, np.int64), np.asarray(obs_image, np.int64)
    seen = np.zeros((n_points, n_images), bool)
    seen[obs_point, obs_image] = True
    keypoint = np.full((n_points, n_images, 2), np.nan)
    keypoint[obs_point, obs_image] = obs_xy
    projected = reconstruct.project_points(camera, quaternions, np.asarray(translations, np.float64),
                                           positions_xyzw[:, :3], positions_xyzw[:, 3] == 0)
    # Candidates: a point that misses an image lands within the tolerance of a keypoint another point has there.
    candidates = set()
    for i in range(n_images):
        owners = np.flatnonzero(seen[:, i])
        if not len(owners):
            continue
        cells = {}
        for q, (x, y) in zip(owners, np.floor(keypoint[owners, i] / tol_px).astype(np.int64)):
            cells.setdefault((x, y), []).append(q)
        queries = np.flatnonzero(~seen[:, i] & ~np.isnan(projected[:, i, 0]))
        for p, (x, y) in zip(queries, np.floor(projected[queries, i] / tol_px).astype(np.int64)):
            for dx in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    for q in cells.get((x + dx, y + dy), ()):
                        candidates.add((min(p, q), max(p, q)))
    split = np.zeros(n_points, bool)
    for p, q in candidates:
        if (seen[p] & seen[q]).any():
            continue
        # Each projects onto the other's keypoints in all of the other's images.
        gaps = np.concatenate([np.linalg.norm(projected[p, seen[q]] - keypoint[q, seen[q]], axis=1),
                               np.linalg.norm(projected[q, seen[p]] - keypoint[p, seen[p]], axis=1)])
        if np.all(gaps < tol_px):            # NaN (off the image) is no agreement
            split[p] = split[q] = True
    return float(split.mean()) if n_points else 0.0, len(obs_point) / max(n_points, 1)


def workspace_splits(workspace, tol_px=0.5):
    """split_share of the scene.zuvo in a workspace, its keypoints read from the .sift files beside it."""
    recon = io.read_zuvo(os.path.join(workspace, "scene.zuvo"))
    positions = [io.read_sift(os.path.join(workspace, name + ".sift"))["positions_xy"].astype(np.float64)
                 for name in recon["image_names"]]
    images = np.asarray(recon["image_indexes"], np.int64)
    features = np.asarray(recon["feature_indexes"], np.int64)
    xy = np.array([positions[i][f] for i, f in zip(images, features)]).reshape(-1, 2)
    return split_share(recon["cameras"][0], np.asarray(recon["quaternions_wxyz"]), recon["translations_xyz"],
                       np.asarray(recon["positions_xyzw"], np.float64), recon["point_indexes"], images, xy, tol_px)


def colmap_splits(model_dir, tol_px=0.5):
    """split_share of a COLMAP binary model (its camera frame turned to the canonical one)."""
    model = io.read_colmap_binary(model_dir)
    images = np.asarray(model["track_image_indexes"], np.int64)
    features = np.asarray(model["track_feature_indexes"], np.int64)
    keypoints = [np.asarray(k, np.float64)[:, :2] for k in model["keypoints_per_image"]]      # x, y, point
    xy = np.array([keypoints[i][f] for i, f in zip(images, features)]).reshape(-1, 2)
    rotations = [FLIP @ np.asarray(geometry.RotQuaternion.from_wxyz_array(q).to_rotation_matrix())
                 for q in model["quaternions_wxyz"]]
    translations = np.asarray(model["translations_xyz"]) @ FLIP
    points = np.column_stack([np.asarray(model["positions_xyz"], np.float64), np.ones(len(model["positions_xyz"]))])
    return split_share(model["cameras"][0], _quaternions(rotations), translations, points,
                       model["track_point3d_indexes"], images, xy, tol_px)
