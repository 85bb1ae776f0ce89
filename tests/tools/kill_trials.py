#!/usr/bin/python3
"""SIGKILL trials of the writers: a forked child writes over an existing file or COLMAP model and is
killed at a random moment of the write; the parent then checks what is on disk.

For the COLMAP model every trial must leave a model that read_colmap_binary reads whole as the old one or
the new one; half the trials use a folder that holds only the model (published by exchanging folders),
half one that also holds a user's file (published through the commit marker), whose own file must stay
untouched. For the other writers the target must read back as the old or the new file. In every case
the temporaries left by the killed writer are counted, and the next write must remove them all.

    PYTHONPATH=build/python /usr/bin/python3 tests/tools/kill_trials.py [--writer colmap|sift|matches]
        [--trials 300] [--seed 1] [--size N]
"""

import argparse
import os
import random
import signal
import sys
import tempfile
import time

import numpy as np

import orvane.geometry as g
import orvane.io as io

MODEL_FILES = ("cameras.bin", "images.bin", "points3D.bin", "rigs.bin", "frames.bin")
USER_FILE = "notes.txt"


def colmap_model(points, variant):
    """A model whose every file differs between variants, so that any mix shows."""
    rng = np.random.default_rng(variant)
    n_images = 40
    per_image = max(1, 3 * points // n_images)
    q = rng.normal(size=(n_images, 4))
    f = 500.0 + variant
    cam = g.CameraIntrinsics("PINHOLE", 640, 480, {"focal_length_x": f, "focal_length_y": f,
                                                   "principal_point_x": 320.0, "principal_point_y": 240.0})
    image_of = rng.integers(0, n_images, size=3 * points).astype(np.uint32)
    feature = np.zeros(3 * points, dtype=np.uint32)
    counts = np.zeros(n_images, dtype=np.int64)
    for k, i in enumerate(image_of):
        feature[k] = counts[i] % per_image
        counts[i] += 1
    return {
        "cameras": [cam],
        "image_names": [f"v{variant}_{i:04d}.jpg" for i in range(n_images)],
        "camera_indexes": np.zeros(n_images, dtype=np.uint32),
        "quaternions_wxyz": q / np.linalg.norm(q, axis=1, keepdims=True),
        "translations_xyz": rng.normal(size=(n_images, 3)),
        "keypoints_per_image": [rng.uniform(0, 640, size=(per_image, 2)) for _ in range(n_images)],
        "positions_xyz": rng.normal(size=(points, 3)),
        "colors_rgb": rng.integers(0, 256, size=(points, 3), dtype=np.uint8),
        "reprojection_errors": rng.uniform(0, 2, size=points).astype(np.float32),
        "track_image_indexes": image_of,
        "track_feature_indexes": feature,
        "track_point3d_indexes": np.repeat(np.arange(points, dtype=np.uint32), 3),
    }


def model_key(d):
    parts = [tuple(d["image_names"]), tuple(c.parameters["focal_length_x"] for c in d["cameras"])]
    for k in ("camera_indexes", "quaternions_wxyz", "translations_xyz", "positions_xyz", "colors_rgb",
              "reprojection_errors", "track_image_indexes", "track_feature_indexes", "track_point3d_indexes"):
        parts.append(d[k].tobytes())
    parts.extend(k.tobytes() for k in d["keypoints_per_image"])
    return tuple(parts)


def sift_dict(n, variant):
    rng = np.random.default_rng(variant)
    return {
        "feature_tool_metadata": {"feature_tool": "trial", "feature_type": "sift", "feature_options": {}},
        "metadata": {"version": 1, "image_name": f"v{variant}.jpg", "image_file_xxh128": "0" * 32,
                     "image_file_size": 1, "image_width": 640, "image_height": 480, "feature_count": n},
        "positions_xy": rng.uniform(0, 640, size=(n, 2)).astype(np.float32),
        "affine_shapes": rng.normal(size=(n, 2, 2)).astype(np.float32),
        "descriptors": rng.integers(0, 256, size=(n, 128), dtype=np.uint8),
        "thumbnail_y_x_rgb": rng.integers(0, 256, size=(128, 128, 3), dtype=np.uint8),
    }


def matches_dict(n, variant):
    rng = np.random.default_rng(variant)
    images = 30
    pairs = [(i, j) for i in range(images) for j in range(i + 1, images)]
    per = max(1, n // len(pairs))
    total = per * len(pairs)
    return {
        "metadata": {"version": 6, "matching_method": "trial", "matching_tool": "trial",
                     "matching_tool_version": str(variant), "matching_options": {},
                     "workspace": {"absolute_path": "", "relative_path": "",
                                   "contents": {"feature_tool": "", "feature_type": "", "feature_options": {},
                                                "feature_prefix_dir": ""}},
                     "timestamp": "", "image_count": images, "image_pair_count": len(pairs),
                     "match_count": total, "has_two_view_geometries": False},
        "image_names": [f"v{variant}_{i}.jpg" for i in range(images)],
        "feature_tool_hashes": [bytes(16)] * images,
        "sift_content_hashes": [bytes(16)] * images,
        "feature_counts": np.full(images, 1 << 20, dtype=np.uint32),
        "image_dims": np.full((images, 2), 640, dtype=np.uint32),
        "image_index_pairs": np.array(pairs, dtype=np.uint32),
        "match_counts": np.full(len(pairs), per, dtype=np.uint32),
        "match_feature_indexes": rng.integers(0, 1 << 20, size=(total, 2), dtype=np.uint32),
        "match_descriptor_distances": rng.uniform(0, 1, size=total).astype(np.float32),
        "has_two_view_geometries": False,
    }


class ColmapWriter:
    def __init__(self, size):
        self.old, self.new = colmap_model(size, 1), colmap_model(size, 2)
        self.old_key, self.new_key = None, None

    def prepare(self, root, trial):
        target = os.path.join(root, f"model{trial}")
        io.write_colmap_binary(target, self.old)
        if trial % 2 == 1:
            with open(os.path.join(target, USER_FILE), "w") as f:
                f.write("mine\n")
        if self.old_key is None:
            self.old_key = model_key(io.read_colmap_binary(target))
            ref = os.path.join(root, "reference")
            io.write_colmap_binary(ref, self.new)
            self.new_key = model_key(io.read_colmap_binary(ref))
            self.old_bytes = {n: open(os.path.join(target, n), "rb").read() for n in MODEL_FILES}
            self.new_bytes = {n: open(os.path.join(ref, n), "rb").read() for n in MODEL_FILES}
        return target

    def write(self, target, which):
        io.write_colmap_binary(target, self.new if which == "new" else self.old)

    def check(self, target):
        """'old', 'new' or a failure text; and whether COLMAP would see one model whole too."""
        try:
            key = model_key(io.read_colmap_binary(target))
        except Exception as e:  # noqa: BLE001 - an unreadable model is a failure to count
            return f"unreadable: {type(e).__name__}: {e}", False
        got = "old" if key == self.old_key else "new" if key == self.new_key else "mixed"
        plain = {n: open(os.path.join(target, n), "rb").read() for n in MODEL_FILES}
        whole = plain == self.old_bytes or plain == self.new_bytes
        if os.path.exists(os.path.join(target, USER_FILE)) != (target[-1] in "13579"):
            return "user file lost", whole
        return got, whole

    def leftovers(self, target):
        keep = set(MODEL_FILES) | {USER_FILE}
        inside = [n for n in os.listdir(target) if n not in keep]
        beside = [n for n in os.listdir(os.path.dirname(target)) if n.startswith(os.path.basename(target) + ".tmp")]
        return inside + beside


class FileWriter:
    def __init__(self, kind, size):
        self.kind = kind
        if kind == "sift":
            self.old, self.new = sift_dict(size, 1), sift_dict(size, 2)
            self.write_fn, self.read_fn, self.ext = io.write_sift, io.read_sift, ".sift"
        else:
            self.old, self.new = matches_dict(size, 1), matches_dict(size, 2)
            self.write_fn, self.read_fn, self.ext = io.write_matches, io.read_matches, ".matches"

    def prepare(self, root, trial):
        target = os.path.join(root, f"file{trial}{self.ext}")
        self.write_fn(target, self.old)
        return target

    def write(self, target, which):
        self.write_fn(target, self.new if which == "new" else self.old)

    def check(self, target):
        try:
            d = self.read_fn(target)
        except Exception as e:  # noqa: BLE001
            return f"unreadable: {type(e).__name__}: {e}", True
        name = d["metadata"]["image_name"] if self.kind == "sift" else d["image_names"][0]
        return ("old" if name.startswith("v1") else "new"), True

    def leftovers(self, target):
        base = os.path.basename(target) + ".tmp"
        return [n for n in os.listdir(os.path.dirname(target)) if n.startswith(base)]


def timed_write(writer, root):
    """How long a forked child takes from the fork to the end of its write (the moments to kill in)."""
    target = writer.prepare(root, 0)
    spans = []
    for _ in range(5):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            try:
                writer.write(target, "new")
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        spans.append(time.perf_counter() - start)
    return sorted(spans)[len(spans) // 2]


def run(writer, trials, seed, root, log=print):
    rng = random.Random(seed)
    span = timed_write(writer, root)
    tally = {}
    whole_by_route = [0, 0]
    left_after_kill = []
    left_after_next = 0
    failures = []
    for trial in range(1, trials + 1):
        target = writer.prepare(root, trial)
        delay = rng.uniform(0, 1.2 * span)
        pid = os.fork()
        if pid == 0:
            try:
                writer.write(target, "new")
            finally:
                os._exit(0)
        time.sleep(delay)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        got, whole = writer.check(target)
        tally[got] = tally.get(got, 0) + 1
        whole_by_route[trial % 2] += whole
        if got not in ("old", "new"):
            failures.append((trial, got))
        left_after_kill.append(len(writer.leftovers(target)))
        # The next write of the same target clears what the killed one left.
        writer.write(target, "old")
        rest = writer.leftovers(target)
        left_after_next += len(rest)
        if rest:
            failures.append((trial, f"left after the next write: {rest}"))
        if writer.check(target)[0] != "old":
            failures.append((trial, "next write not read back"))
    killed_with_leftovers = sum(1 for n in left_after_kill if n)
    log(f"write time {span * 1e3:.1f} ms, kill moments uniform in [0, {1.2 * span * 1e3:.1f}] ms")
    log(f"{trials} trials: " + ", ".join(f"{k} {v}" for k, v in sorted(tally.items())))
    if isinstance(writer, ColmapWriter):
        log(f"plain files whole as COLMAP sees them: {whole_by_route[0]} of {trials // 2} in model-only folders, "
            f"{whole_by_route[1]} of {(trials + 1) // 2} in folders with a user file (the rest await their marker)")
    log(f"trials leaving temporaries after the kill: {killed_with_leftovers} of {trials} "
        f"({sum(left_after_kill)} entries); left after the next write: {left_after_next}")
    for trial, what in failures[:20]:
        log(f"  trial {trial}: {what}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--writer", choices=("colmap", "sift", "matches"), default="colmap")
    parser.add_argument("--trials", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size", type=int, default=0, help="points, features or matches (default per writer)")
    args = parser.parse_args()
    size = args.size or {"colmap": 20000, "sift": 100000, "matches": 400000}[args.writer]
    writer = ColmapWriter(size) if args.writer == "colmap" else FileWriter(args.writer, size)
    with tempfile.TemporaryDirectory() as root:
        failures = run(writer, args.trials, args.seed, root)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
