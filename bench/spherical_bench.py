#!/usr/bin/python3
"""Spherical tile rigs: render_consensus_atlas beside NumPy's nanmedian over the same stacked tiles, and
the from-atlas warp plus its remap beside cv2.remap of the same map.

    PYTHONPATH=build/python /usr/bin/python3 bench/spherical_bench.py [--runs N] [--tiles N] [--sources N] [--warp-only]

The consensus row times the whole of render_consensus_atlas (per batch: source stack, photometric RANSAC,
per-pixel medians); the anchor does the same three steps with OpenCV and NumPy: every source that sees a
tile's centre direction has its bytes warped into the tile by one cv2.remap (INTER_LINEAR, NaN where a ray
lands outside the source) of the tiles' rays, projected through the source with ray_to_pixel_batch, a
RANSAC of the same budget per tile (64 subsets of 2 rows, scored on the 2 x 2 centre of the 4 x 4 level,
the same inlier_threshold) and np.nanmedian over its inliers. The RANSAC runs with inlier_threshold 255,
so that nearly every row is primary. The two atlases are compared where both have a value, and the
comparison says at which step they part: the rows each stack holds, the warped values of the rows both
hold (cv2.remap rounds its sample positions to 1/32 pixel), the rows each RANSAC keeps, and whether
np.nanmedian of our own primary rows gives our atlas bit for bit. The warp row builds the rig's
warp_from_atlas_with_rotation map into a 1920 x 1080 pinhole view and remaps a byte atlas through it with
WarpMap.remap_bilinear; the anchor is cv2.remap (INTER_LINEAR) of the same map. Each takes a few
milliseconds, so they are timed 20 x runs times each. Both rows time the two sides in turn, so that a
change of the machine's load reaches both alike. The anchor (python3-opencv) is installed on first use.
Times are the minimum and the median of the runs.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from orvane import _orvane

sp = _orvane.spherical
pa = _orvane.patches
geo = _orvane.geometry


def ensure_cv2():
    try:
        import cv2  # noqa: F401
        return
    except ImportError:
        pass
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for _ in range(30):  # another user of apt may hold its lock
        if subprocess.run(["apt-get", "install", "-y", "-q", "python3-opencv"], env=env).returncode == 0:
            return
        time.sleep(10)
    sys.exit("could not install python3-opencv")


def PIN(f, cx, cy):
    return {"focal_length_x": f, "focal_length_y": f, "principal_point_x": cx, "principal_point_y": cy}


def timed_in_turn(fa, fb, runs):
    """(min, median, last result) of fa and of fb over runs calls each, their calls alternating."""
    times, results = ([], []), [None, None]
    for _ in range(runs):
        for k, fn in enumerate((fa, fb)):
            t0 = time.perf_counter()
            results[k] = fn()
            times[k].append(time.perf_counter() - t0)
    return tuple((min(t), statistics.median(t), r) for t, r in zip(times, results))


def make_sources(rig, count, rng):
    """count wide pinhole photographs looking at random directions, textured smoothly."""
    sources = []
    yy, xx = np.mgrid[0:480, 0:640].astype(np.float32)
    for i in range(count):
        axis = rng.normal(size=3)
        q = geo.RotQuaternion.from_axis_angle(axis, float(rng.uniform(0, np.pi)))
        cam = geo.CameraIntrinsics("PINHOLE", 640, 480, PIN(400.0, 320.0, 240.0))
        img = np.stack([(127 + 100 * np.sin(xx / (17 + c) + yy / (23 + i) + c)) for c in range(3)], axis=-1)
        sources.append((cam, q, img.clip(0, 255).astype(np.uint8)))
    return sources


def anchor_rows(rig, sources):
    """The anchor's stack: per tile, (source index, patch) of every source that sees the tile's centre
    direction, the source's bytes warped by cv2.remap (INTER_LINEAR) onto the tile's rays, NaN where a ray
    lands outside the source; as ours, the bytes are resampled and then widened to float."""
    import cv2
    p, n = rig.patch_size, rig.n
    grid = (np.mgrid[0:p, 0:p][::-1].reshape(2, -1).T + 0.5).astype(np.float64)
    tile_rays = rig.tile_camera().pixel_to_ray_batch(grid)  # (p * p, 3), the same for every tile
    rotations = np.stack([rig.tile_rotation(t) for t in range(n)])
    world = np.einsum("tij,kj->tki", rotations, tile_rays)
    centres = -rotations[:, :, 2]  # each tile's direction
    rows = [[] for _ in range(n)]
    for s, (cam, q, img) in enumerate(sources):
        r = q.to_rotation_matrix()
        cpx = cam.ray_to_pixel_batch(centres @ r.T)
        with np.errstate(invalid="ignore"):
            sees = (cpx[:, 0] >= 0) & (cpx[:, 0] < cam.width) & (cpx[:, 1] >= 0) & (cpx[:, 1] < cam.height)
        tiles = np.flatnonzero(sees)
        if len(tiles) == 0:
            continue
        px = cam.ray_to_pixel_batch(world[tiles].reshape(-1, 3) @ r.T)
        with np.errstate(invalid="ignore"):
            inside = ((px[:, 0] >= 0) & (px[:, 0] <= cam.width) & (px[:, 1] >= 0) & (px[:, 1] <= cam.height))
        px[~inside] = -1e4
        # OpenCV puts pixel centres at integers, the rays' pixels at half-integers.
        mx = (px[:, 0] - 0.5).astype(np.float32).reshape(len(tiles) * p, p)
        my = (px[:, 1] - 0.5).astype(np.float32).reshape(len(tiles) * p, p)
        warped = cv2.remap(img, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT).astype(np.float32)
        warped = warped.reshape(len(tiles), p, p, -1)
        warped[~inside.reshape(len(tiles), p, p)] = np.nan
        for k, t in enumerate(tiles):
            rows[t].append((s, warped[k]))
    return rows


def anchor_ransac(rows, inlier_threshold, subsets=64, seed=0):
    """Per tile, the rows a RANSAC of the same budget keeps: 64 subsets of 2 rows, scored on the 2 x 2
    centre of the 4 x 4 level, the same inlier_threshold."""
    import warnings
    rng = np.random.default_rng(seed)
    kept = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for tile in rows:
            if len(tile) < 2:
                kept.append(None)
                continue
            stack = np.stack([patch for _, patch in tile])
            p, channels = stack.shape[1], stack.shape[3]
            step = p // 4
            level = np.nanmean(stack.reshape(len(stack), 4, step, 4, step, channels), axis=(2, 4))
            centre = level[:, 1:3, 1:3].reshape(len(stack), -1)
            first = rng.integers(0, len(stack), subsets)
            picks = np.stack([first, (first + rng.integers(1, len(stack), subsets)) % len(stack)], axis=1)
            candidates = np.nanmean(centre[picks], axis=1)
            error = np.nanmean(np.abs(centre[None, :, :] - candidates[:, None, :]), axis=2)
            inliers = error <= inlier_threshold
            kept.append(inliers[np.argmax(inliers.sum(axis=1))])
    return kept


def median_atlas(rig, stacks, kept, channels):
    """np.nanmedian of each tile's kept rows, laid out as the rig's atlas."""
    import warnings
    p = rig.patch_size
    w, h = rig.atlas_size
    atlas = np.full((h, w, channels), np.nan, np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for t, (stack, best) in enumerate(zip(stacks, kept)):
            if best is None or not best.any():
                continue
            x, y = rig.tile_atlas_origin(t)
            atlas[y:y + p, x:x + p] = np.nanmedian(stack[best], axis=0)
    return atlas


def remap_ransac_median_atlas(rig, sources, inlier_threshold):
    """The anchor: warps by cv2.remap, a per-tile RANSAC over the rows and np.nanmedian of its inliers."""
    rows = anchor_rows(rig, sources)
    stacks = [np.stack([patch for _, patch in tile]) if tile else None for tile in rows]
    return median_atlas(rig, stacks, anchor_ransac(rows, inlier_threshold), sources[0][2].shape[2])


def share(mask):
    return f"{100.0 * np.mean(mask):.1f}%" if np.size(mask) else "-"


def explain_difference(rig, sources, ours_atlas, anchor_atlas, inlier_threshold):
    """Which step the two atlases part at: the rows each stack holds, the warped values of the rows both
    hold, the rows each RANSAC keeps, and the median of our own kept rows by np.nanmedian."""
    stack = sp.PerSphericalTileSourceStack.build_rotation_only(rig, sources, dtype="float32")
    result = pa.refine_photometric_ransac(stack, inlier_threshold=inlier_threshold)
    primary = np.asarray(result.primary_mask, bool)
    offsets = np.asarray(stack.tile_offsets())
    rows = anchor_rows(rig, sources)
    kept = anchor_ransac(rows, inlier_threshold)
    same_sources, same_valid, close, same_kept, ours_stacks, ours_kept = [], [], [], [], [], []
    for t in range(rig.n):
        ids = list(np.asarray(stack.src_indices_for_tile(t)))
        patches = np.array(stack.patches_for_tile(t, 0), np.float32)
        valid = np.asarray(stack.valid_for_tile(t, 0), bool)
        if patches.ndim == 3:
            patches = patches[..., None]
        patches[~valid] = np.nan
        ours_stacks.append(patches if ids else None)
        mask = primary[offsets[t]:offsets[t + 1]]
        ours_kept.append(mask if len(ids) >= 1 else None)
        theirs = [s for s, _ in rows[t]]
        same_sources.append(ids == theirs)
        if ids != theirs:
            continue
        for k in range(len(ids)):
            a, b = patches[k], rows[t][k][1]
            same_valid.append(np.isfinite(a[..., 0]) == np.isfinite(b[..., 0]))
            both = np.isfinite(a) & np.isfinite(b)
            close.append(np.abs(a[both] - b[both]) <= 1.0)
        if kept[t] is not None and len(mask) == len(kept[t]):
            same_kept.append(bool(np.array_equal(mask, kept[t])))
    ours_by_numpy = median_atlas(rig, ours_stacks, ours_kept, stack.channels)
    finite = np.isfinite(ours_atlas) | np.isfinite(ours_by_numpy)
    exact = np.array_equal(ours_atlas[finite], ours_by_numpy[finite], equal_nan=True)
    both = np.isfinite(ours_atlas) & np.isfinite(anchor_atlas)
    d = np.abs(ours_atlas[both] - anchor_atlas[both])
    print(f"  atlases: {both.sum()} shared values, equal (< 1e-3) at {share(d < 1e-3)}, within one level at "
          f"{share(d <= 1.0)}, |difference| mean {d.mean():.3f}, max {d.max():.3f}")
    print(f"  where they part: same sources in {share(same_sources)} of tiles; in the rows both hold the same "
          f"valid pixels at {share(np.concatenate(same_valid) if same_valid else [])}, values within one level at "
          f"{share(np.concatenate(close) if close else [])} (ours resamples bytes at full precision, cv2.remap "
          f"at 1/32 pixel); RANSAC keeps the same rows in {share(same_kept)} of those tiles")
    print(f"  np.nanmedian of our own primary rows gives our atlas {'bit for bit' if exact else 'NOT bit for bit'}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tiles", type=int, default=300)
    ap.add_argument("--sources", type=int, default=24)
    ap.add_argument("--warp-only", action="store_true", help="only the warp row")
    args = ap.parse_args()
    rng = np.random.default_rng(7)

    rig = sp.SphericalTileRig(args.tiles, 0.004, seed=1)
    rig.set_patch_size(32)
    if args.warp_only:
        return warp_row(rig, rng, args.runs)
    sources = make_sources(rig, args.sources, rng)
    stack = sp.PerSphericalTileSourceStack.build_rotation_only(rig, sources, dtype="float32")
    print(f"rig: {rig.n} tiles of 32 x 32, {args.sources} sources 640 x 480 RGB, {stack.total_contrib_rows} rows")

    ensure_cv2()
    ours, anchor = timed_in_turn(
        lambda: pa.render_consensus_atlas(rig, sources, dtype="float32", inlier_threshold=255.0),
        lambda: remap_ransac_median_atlas(rig, sources, 255.0), args.runs)
    print(f"render_consensus_atlas   min {ours[0] * 1e3:8.1f} ms  median {ours[1] * 1e3:8.1f} ms")
    print(f"remap + RANSAC + median  min {anchor[0] * 1e3:8.1f} ms  median {anchor[1] * 1e3:8.1f} ms")
    print(f"ratio (ours / anchor, min): {ours[0] / anchor[0]:.2f}; median: {ours[1] / anchor[1]:.2f}")
    explain_difference(rig, sources, ours[2][0], anchor[2], 255.0)

    warp_row(rig, rng, args.runs)


def warp_row(rig, rng, runs):
    if not hasattr(_orvane.flow, "WarpMap") or not hasattr(rig, "warp_from_atlas_with_rotation"):
        print("warp: this build has no WarpMap class; skipped")
        return
    ensure_cv2()
    import cv2
    w, h = rig.atlas_size
    byte_atlas = rng.integers(0, 255, (h, w, 3), dtype=np.uint8)
    dst = geo.CameraIntrinsics("PINHOLE", 1920, 1080, PIN(1000.0, 960.0, 540.0))
    q = geo.RotQuaternion.identity()

    def ours_warp():
        m = rig.warp_from_atlas_with_rotation(dst, q)
        return m.remap_bilinear(byte_atlas)

    map_x, map_y = rig.warp_from_atlas_with_rotation(dst, q).to_numpy()
    # The map holds pixel positions with centres at i + 0.5; OpenCV puts centres on integers.
    map_x = np.ascontiguousarray(map_x - 0.5, np.float32)
    map_y = np.ascontiguousarray(map_y - 0.5, np.float32)

    def anchor_warp():
        return cv2.remap(byte_atlas, map_x, map_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)

    ow, aw = timed_in_turn(ours_warp, anchor_warp, 20 * runs)
    print(f"warp_from_atlas + remap  min {ow[0] * 1e3:8.2f} ms  median {ow[1] * 1e3:8.2f} ms")
    print(f"cv2.remap                min {aw[0] * 1e3:8.2f} ms  median {aw[1] * 1e3:8.2f} ms")
    print(f"ratio (ours / anchor, min): {ow[0] / aw[0]:.2f}; median: {ow[1] / aw[1]:.2f}")


if __name__ == "__main__":
    main()
