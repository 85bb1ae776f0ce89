"""A textured plane seen by a row of cameras, for the nearby-track bindings: the reconstruction (its points on
the plane, observed at their exact projections), the photographs, one .sift file per image (every point's
keypoint with one descriptor shared by all its sightings) and a cluster-patches .matches file with one
cluster per point."""

import numpy as np

from orvane import _orvane

geo = _orvane.geometry
io = _orvane.io
rec = _orvane.reconstruction

WIDTH, HEIGHT, FOCAL = 160, 120, 150.0
CX, CY = 80.0, 60.0
PLANE_DEPTH = 4.0      # the plane z = -4, the cameras at z = 0 looking along -Z
BASELINE = 0.3


def camera(focal=FOCAL):
    return geo.CameraIntrinsics("PINHOLE", WIDTH, HEIGHT, {"focal_length_x": focal, "focal_length_y": focal,
                                                           "principal_point_x": CX, "principal_point_y": CY})


class PlaneScene:
    def __init__(self, n_images=5, n_points=9, seed=3, focal=FOCAL, baseline=BASELINE):
        rng = np.random.default_rng(seed)
        self.n_images, self.focal, self.baseline = n_images, focal, baseline
        self.centres = np.column_stack([baseline * (np.arange(n_images) - (n_images - 1) / 2),
                                        np.zeros(n_images), np.zeros(n_images)])
        if n_points == 9:
            gx, gy = np.meshgrid([-0.5, 0.0, 0.5], [-0.35, 0.0, 0.35])
            xy = np.column_stack([gx.ravel(), gy.ravel()])
        else:
            xy = np.column_stack([rng.uniform(-0.5, 0.5, n_points), rng.uniform(-0.35, 0.35, n_points)])
        self.points = np.column_stack([xy, np.full(len(xy), -PLANE_DEPTH)]).reshape(-1, 3)
        self.waves = [(rng.uniform(-1, 1, 2), rng.uniform(0, 2 * np.pi), rng.uniform(0.15, 0.5))
                      for _ in range(14)]
        self.descriptors = rng.integers(0, 256, (len(xy), 128), dtype=np.uint8)

    # ---- geometry ----
    def project(self, image, point):
        p = np.asarray(point, float) - self.centres[image]
        return CX + self.focal * p[0] / -p[2], CY - self.focal * p[1] / -p[2]

    def keypoints(self, image):
        return np.array([self.project(image, p) for p in self.points], np.float32)

    def shapes(self):
        return np.tile(np.array([[2, 0], [0, 2]], np.float32), (len(self.points), 1, 1))

    def spread(self):
        return self.baseline * (self.n_images - 1)

    # ---- the reconstruction ----
    def data(self):
        n, m = self.n_images, len(self.points)
        point_idx = np.repeat(np.arange(m), n)
        image_idx = np.tile(np.arange(n), m)
        per_image = [self.keypoints(i) for i in range(n)]
        keypoints = np.array([per_image[i][p] for p, i in zip(point_idx, image_idx)], np.float32).reshape(-1, 2)
        q = np.zeros((n, 4))
        q[:, 0] = 1.0
        return {
            "metadata": {
                "version": 11, "operation": "test", "tool": "pytest", "tool_version": "0.9", "tool_options": {},
                "workspace": {"absolute_path": "", "relative_path": "",
                              "contents": {"feature_tool": "t", "feature_type": "sift", "feature_options": {},
                                           "feature_prefix_dir": ""}},
                "image_count": n, "point_count": m, "observation_count": n * m, "camera_count": 1,
                "feature_source": "sift_files", "lineage": [],
            },
            "cameras": [camera(self.focal)],
            "image_names": [f"view_{i}.png" for i in range(n)],
            "feature_tool_hashes": [bytes([i] * 16) for i in range(n)],
            "sift_content_hashes": [bytes([100 + i] * 16) for i in range(n)],
            "camera_indexes": np.zeros(n, np.uint32),
            "quaternions_wxyz": q,
            "translations_xyz": -self.centres.reshape(-1, 3),
            "positions_xyzw": np.column_stack([self.points, np.ones(m)]).reshape(-1, 4),
            "colors_rgb": np.full((m, 3), 128, np.uint8),
            "reprojection_errors": np.zeros(m, np.float32),
            "image_indexes": image_idx.astype(np.uint32),
            "feature_indexes": point_idx.astype(np.uint32),
            "keypoints_xy": keypoints,
            "point_indexes": point_idx.astype(np.uint32),
            "observation_counts": np.full(m, n, np.uint32),
        }

    def edited(self):
        return rec.EditedReconstruction(rec.ZuvoReconstruction.from_data("/nowhere", self.data()))

    # ---- the photographs ----
    def texture(self, x, y):
        v = np.zeros_like(x)
        for direction, phase, wavelength in self.waves:
            d = direction / np.linalg.norm(direction)
            v += np.sin(2 * np.pi * (d[0] * x + d[1] * y) / wavelength + phase)
        return np.clip(128 + 26 * v, 0, 255)

    def photograph(self, image):
        u, v = np.meshgrid(np.arange(WIDTH) + 0.5, np.arange(HEIGHT) + 0.5)
        x = self.centres[image, 0] + (u - CX) / self.focal * PLANE_DEPTH
        y = -(v - CY) / self.focal * PLANE_DEPTH
        return self.texture(x, y).astype(np.uint8)

    def photographs(self):
        return [self.photograph(i) for i in range(self.n_images)]

    # ---- the feature files ----
    def sift_dict(self, image):
        n = len(self.points)
        return {
            "feature_tool_metadata": {"feature_tool": "orvane-sift", "feature_type": "sift", "feature_options": {}},
            "metadata": {"version": 1, "image_name": f"view_{image}.png",
                         "image_file_xxh128": "0123456789abcdef0123456789abcdef", "image_file_size": 1000,
                         "image_width": WIDTH, "image_height": HEIGHT, "feature_count": n},
            "positions_xy": self.keypoints(image),
            "affine_shapes": self.shapes(),
            "descriptors": self.descriptors,
            "thumbnail_y_x_rgb": np.zeros((128, 128, 3), np.uint8),
        }

    def write_sift(self, directory):
        paths = [directory / f"view_{i}.sift" for i in range(self.n_images)]
        for i, path in enumerate(paths):
            io.write_sift(path, self.sift_dict(i))
        return paths

    def write_clusters(self, path):
        n, m = self.n_images, len(self.points)
        images = np.tile(np.arange(n, dtype=np.uint32), m)
        per_image = [self.keypoints(i) for i in range(n)]
        positions = np.array([per_image[i][p] for p in range(m) for i in range(n)], np.float32).reshape(-1, 2)
        metadata = {
            "version": 6, "matching_method": "kdforest", "matching_tool": "orvane", "matching_tool_version": "0.1.0",
            "matching_options": {}, "timestamp": "2026-01-02T03:04:05Z", "image_count": n,
            "workspace": {"absolute_path": "/data/ws", "relative_path": "..",
                          "contents": {"feature_tool": "orvane-sift", "feature_type": "sift", "feature_options": {},
                                       "feature_prefix_dir": ".features"}},
            "cluster_count": m, "cluster_member_count": n * m, "has_clusters": True, "has_cluster_patches": True,
            "has_two_view_geometries": False,
        }
        status = np.ones(n * m, np.uint8)
        status[::n] = 0
        io.write_matches(path, {
            "metadata": metadata,
            "image_names": [f"view_{i}.png" for i in range(n)],
            "feature_tool_hashes": [bytes([i] * 16) for i in range(n)],
            "sift_content_hashes": [bytes([100 + i] * 16) for i in range(n)],
            "feature_counts": np.full(n, m, np.uint32),
            "image_dims": np.tile(np.array([WIDTH, HEIGHT], np.uint32), (n, 1)),
            "has_clusters": True,
            "cluster_starts": np.arange(0, n * m + 1, n, dtype=np.uint32),
            "member_images": images,
            "member_features": np.repeat(np.arange(m, dtype=np.uint32), n),
            "matcher_options": {},
            "member_positions": positions,
            "member_affine_shapes": np.tile(np.array([[2, 0], [0, 2]], np.float32), (n * m, 1, 1)),
            "has_cluster_patches": True,
            "has_two_view_geometries": False,
            "reference_members": np.arange(0, n * m, n, dtype=np.uint32),
            "member_status": status,
            "member_zncc": np.full(n * m, 0.9, np.float32),
            "member_shift_px": np.zeros(n * m, np.float32),
            "member_consistency_residual": np.zeros(n * m, np.float32),
            "refine_options": {},
        })
        return io.MatchesFile(path)


def ray_distance(scene, image, position):
    return float(np.linalg.norm(np.asarray(position) - scene.centres[image]))


def anchors(scene, edited, images, image, candidates):
    """The candidates as anchors: each with its distance range along its first sighting's ray, classified."""
    spread = _orvane.bench.camera_spread(edited, images)
    out = []
    for c in candidates:
        sightings = [(v[0], (v[1], v[2])) for v in c["views"]]
        r = _orvane.bench.distance_range(edited, images, image, c["query_pixel"], sightings,
                                         ray_distance(scene, image, c["position"]))
        flags = _orvane.bench.classify_range(r, spread)
        out.append(dict(c, range=list(r), bounded=flags["bounded"], far=flags["far"]))
    return out
