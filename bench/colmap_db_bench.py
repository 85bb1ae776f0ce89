#!/usr/bin/python3
"""Writing and reading a COLMAP database: orvane.io's write_colmap_db and read_colmap_db_matches beside
Python's sqlite3 writing and reading the same blobs in one transaction (200 images x 8192 keypoints and
128-byte descriptors, 1000 two-view geometries of 512 matches by default).

    PYTHONPATH=build/python /usr/bin/python3 bench/colmap_db_bench.py [--images N] [--keypoints K] [--runs R]

The sqlite3 side writes into the schema our writer creates, so both files hold the same rows; for reading,
matches rows are added to the written database first, since the writer leaves that table empty.
"""

import argparse
import os
import sqlite3
import tempfile
import time

import numpy as np

import orvane.geometry as g
import orvane.io as io

PAIR_FACTOR = 2147483647


def make_data(n, k, geometries, per_pair, rng):
    cam = g.CameraIntrinsics("PINHOLE", 4000, 3000, {"focal_length_x": 3000.0, "focal_length_y": 3000.0,
                                                     "principal_point_x": 2000.0, "principal_point_y": 1500.0})
    pairs = set()
    while len(pairs) < geometries:
        i, j = sorted(rng.choice(n, 2, replace=False).tolist())
        pairs.add((i, j))
    tvgs = [{"image_idx1": i, "image_idx2": j, "config": 2,
             "matches": rng.integers(0, k, size=(per_pair, 2), dtype=np.uint32),
             "f_matrix": rng.normal(size=(3, 3)), "e_matrix": rng.normal(size=(3, 3)),
             "h_matrix": rng.normal(size=(3, 3)) + 3 * np.eye(3),
             "qvec_wxyz": np.array([1.0, 0, 0, 0]), "tvec": rng.normal(size=3)} for i, j in sorted(pairs)]
    return {
        "cameras": [cam],
        "image_names": [f"img_{i:05d}.jpg" for i in range(n)],
        "camera_indexes": np.zeros(n, dtype=np.uint32),
        "quaternions_wxyz": np.tile([1.0, 0, 0, 0], (n, 1)),
        "translations_xyz": np.zeros((n, 3)),
        "keypoints_per_image": [rng.uniform(0, 4000, size=(k, 2)) for _ in range(n)],
        "descriptors_per_image": [rng.integers(0, 256, size=(k, 128), dtype=np.uint8) for _ in range(n)],
        "two_view_geometries": tvgs,
    }


def sqlite3_write(path, data, schema_from):
    # The same schema, taken from a database our writer made.
    src = sqlite3.connect(schema_from)
    schema = [row[0] for row in src.execute(
        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'")]
    src.close()
    if os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    for stmt in schema:
        con.execute(stmt)
    con.execute("BEGIN DEFERRED")
    cam = data["cameras"][0]
    params = np.array([cam.parameters[k] for k in ("focal_length_x", "focal_length_y", "principal_point_x",
                                                   "principal_point_y")])
    con.execute("INSERT INTO cameras (model, width, height, params, prior_focal_length) VALUES (?1, ?2, ?3, ?4, ?5)",
                (1, cam.width, cam.height, params.tobytes(), 0))
    for i, name in enumerate(data["image_names"]):
        con.execute("INSERT INTO images (name, camera_id) VALUES (?1, ?2)", (name, 1))
    for i, (kp, desc) in enumerate(zip(data["keypoints_per_image"], data["descriptors_per_image"])):
        con.execute("INSERT INTO keypoints (image_id, rows, cols, data) VALUES (?1, ?2, ?3, ?4)",
                    (i + 1, len(kp), 2, kp.astype(np.float32).tobytes()))
        con.execute("INSERT INTO descriptors (image_id, rows, cols, data) VALUES (?1, ?2, ?3, ?4)",
                    (i + 1, len(desc), 128, desc.tobytes()))
    for t in data["two_view_geometries"]:
        a, b = t["image_idx1"] + 1, t["image_idx2"] + 1
        con.execute("INSERT INTO two_view_geometries (pair_id, rows, cols, data, config, F, E, H, qvec, tvec) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                    (a * PAIR_FACTOR + b, len(t["matches"]), 2, t["matches"].tobytes(), t["config"],
                     t["f_matrix"].tobytes(), t["e_matrix"].tobytes(), t["h_matrix"].tobytes(),
                     t["qvec_wxyz"].tobytes(), t["tvec"].tobytes()))
    con.execute("COMMIT")
    con.close()


def add_matches(path, data):
    con = sqlite3.connect(path)
    with con:
        for t in data["two_view_geometries"]:
            a, b = t["image_idx1"] + 1, t["image_idx2"] + 1
            con.execute("INSERT INTO matches (pair_id, rows, cols, data) VALUES (?, ?, 2, ?)",
                        (a * PAIR_FACTOR + b, len(t["matches"]), t["matches"].tobytes()))
    con.close()


def sqlite3_read(path):
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    names = con.execute("SELECT image_id, name FROM images ORDER BY name").fetchall()
    index = {image_id: i for i, (image_id, _) in enumerate(names)}
    counts = np.zeros(len(names), dtype=np.uint32)
    for image_id, rows in con.execute("SELECT image_id, rows FROM keypoints"):
        counts[index[image_id]] = rows
    pairs = []
    for pair_id, rows, blob in con.execute("SELECT pair_id, rows, data FROM matches"):
        i, j = index[pair_id // PAIR_FACTOR], index[pair_id % PAIR_FACTOR]
        pairs.append((i, j, np.frombuffer(blob, dtype=np.uint32).reshape(rows, 2)))
    tvg = {}
    for row in con.execute("SELECT pair_id, rows, data, config, F, E, H, qvec, tvec FROM two_view_geometries"):
        tvg[row[0]] = (np.frombuffer(row[2], dtype=np.uint32).reshape(row[1], 2), row[3],
                       *(np.frombuffer(b, dtype=np.float64) for b in row[4:]))
    pairs.sort(key=lambda p: (p[0], p[1]))
    con.close()
    return counts, np.concatenate([p[2] for p in pairs]), tvg


def best_of_alternating(ours, theirs, runs):
    """Best times of the two, run in turn so that a busy disk or cache favours neither."""
    times = ([], [])
    for _ in range(runs):
        for k, fn in enumerate((ours, theirs)):
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return min(times[0]), min(times[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=200)
    ap.add_argument("--keypoints", type=int, default=8192)
    ap.add_argument("--geometries", type=int, default=1000)
    ap.add_argument("--matches", type=int, default=512)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    data = make_data(args.images, args.keypoints, args.geometries, args.matches, rng)
    with tempfile.TemporaryDirectory() as tmp:
        ours_path = os.path.join(tmp, "ours.db")
        theirs_path = os.path.join(tmp, "sqlite3.db")
        io.write_colmap_db(ours_path, data)  # the schema the sqlite3 side copies
        ours_w, theirs_w = best_of_alternating(lambda: io.write_colmap_db(ours_path, data),
                                               lambda: sqlite3_write(theirs_path, data, ours_path), args.runs)
        add_matches(ours_path, data)
        ours_r, theirs_r = best_of_alternating(lambda: io.read_colmap_db_matches(ours_path),
                                               lambda: sqlite3_read(ours_path), args.runs)
        size = os.path.getsize(ours_path) / 2**20
    print(f"{args.images} images x {args.keypoints} keypoints, {args.geometries} geometries x {args.matches} "
          f"matches ({size:.0f} MiB), best of {args.runs}")
    print(f"{'':8}{'orvane':>10}{'sqlite3':>10}{'ratio':>8}")
    print(f"{'write':8}{ours_w:10.3f}{theirs_w:10.3f}{theirs_w / ours_w:8.2f}")
    print(f"{'read':8}{ours_r:10.3f}{theirs_r:10.3f}{theirs_r / ours_r:8.2f}")


if __name__ == "__main__":
    main()
