#!/usr/bin/python3
"""Photographs to a reconstruction with orvane: the chain of docs/pipeline.md as one script.

    reconstruct.py IMAGES_DIR OUT_DIR [--focal F] [--model pinhole|fisheye] [--lens [N]]

IMAGES_DIR holds the photographs of one camera (.png, .jpg, .ppm ...; every image the same size).
OUT_DIR becomes a workspace: the .vyo-workspace.json marker, one <image name>.sift file per image, a
link to each photograph under its name (a copy where links cannot be made), so that the viewer finds the
photographs beside their features, scene.zuvo and the COLMAP binary model colmap/. The world is turned so
that the cameras' mean up direction is +Z, the viewer's up. The lens model, pinhole or equidistant fisheye,
is the one the feature tracks vote for (--model sets it), and the focal length is estimated from the tracks
and refined by the bundle adjustment; --focal gives it in pixels and keeps it fixed, in the model the tracks
vote for unless --model says otherwise; where the tracks give no focal that a pinhole fits, or the matches
cannot tell the focal (one plane seen from afar, with no relief and from nearly one direction), the script
stops and asks for --model pinhole --focal. --lens also solves the lens's radial
distortion: the camera becomes ORVANE_PINHOLE (a pinhole) or ORVANE_FISHEYE (a fisheye) with a radial
B-spline of N coefficients (4 when N is omitted), and the COLMAP model gets the nearest camera COLMAP has:
RADIAL for a pinhole, OPENCV_FISHEYE for a fisheye. Without --lens the script does the same, with 4, when
the plain model's residuals bend along the image radius; --lens 0 keeps the plain model. The last line sums
up the camera, the fit and any warning.

Images are read with Pillow when it is installed; without it, PNG and binary PPM/PGM files are read by
the small reader below. Needs NumPy and xxhash (Debian: python3-numpy, python3-xxhash).
"""

import argparse
import collections
import functools
import itertools
import json
import os
import shutil
import struct
import sys
import time
import zlib
from concurrent.futures import ThreadPoolExecutor, wait as wait_for

import numpy as np
import xxhash

from orvane import _orvane as orvane

geometry, io, matching = orvane.geometry, orvane.io, orvane.matching

EXTENSIONS = (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".ppm", ".pgm")
FEATURE_TOOL = {"feature_tool": "orvane-sift", "feature_type": "sift", "feature_options": {}}
IDENTITY = np.array([1.0, 0.0, 0.0, 0.0])


# ---------------------------------------------------------------- reading images

def read_image(path):
    """(H, W, 3) uint8 RGB of an image file."""
    try:
        from PIL import Image
    except ImportError:
        Image = None
    if Image is not None:
        with Image.open(path) as im:
            return np.asarray(im.convert("RGB"))
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return _decode_png(data)
    if data[:2] in (b"P5", b"P6"):
        return _decode_pnm(data)
    raise SystemExit(f"{path}: install Pillow (python3-pil) to read this image")


def _decode_pnm(data):
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    width, height, maxval = fields
    if maxval != 255:
        raise SystemExit("only 8-bit PPM/PGM files are read without Pillow")
    channels = 3 if data[:2] == b"P6" else 1
    pixels = np.frombuffer(data, np.uint8, width * height * channels, pos + 1).reshape(height, width, channels)
    return np.repeat(pixels, 3 // channels, axis=2)


def _decode_png(data):
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise SystemExit("only 8-bit, non-interlaced PNG files are read without Pillow")
    stride = width * channels
    raw = np.frombuffer(zlib.decompress(b"".join(idat)), np.uint8).reshape(height, stride + 1)
    out = np.zeros((height, stride), np.uint8)
    above = np.zeros(stride, np.uint8)
    for y in range(height):
        kind, line = raw[y, 0], raw[y, 1:]
        if kind == 0:
            row = line.copy()
        elif kind == 1:      # Sub: a running sum per channel
            row = np.cumsum(line.reshape(width, channels), axis=0, dtype=np.uint64).astype(np.uint8).ravel()
        elif kind == 2:      # Up
            row = line + above
        else:                # Average and Paeth depend on the byte to the left: byte by byte
            row = bytearray(stride)
            up = above.tolist()
            for x, v in enumerate(line.tolist()):
                a = row[x - channels] if x >= channels else 0
                b = up[x]
                if kind == 3:
                    row[x] = (v + (a + b) // 2) & 255
                else:
                    c = up[x - channels] if x >= channels else 0
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    row[x] = (v + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            row = np.frombuffer(bytes(row), np.uint8)
        out[y] = above = row
    pixels = out.reshape(height, width, channels)
    return pixels[:, :, :3] if channels >= 3 else np.repeat(pixels[:, :, :1], 3, axis=2)


# ---------------------------------------------------------------- the stages

def in_order_ahead(fn, items):
    """(item, fn(item)) in order, fn run on a few threads up to a few items ahead of the consumer: the fits
    release the interpreter lock, and a consumer that stops early leaves the rest of the items undone."""
    workers = max(1, min(4, len(os.sched_getaffinity(0))))
    pool = ThreadPoolExecutor(workers)
    pending = collections.deque()
    rest = iter(items)
    try:
        for item in itertools.islice(rest, 2 * workers):
            pending.append((item, pool.submit(fn, item)))
        while pending:
            item, future = pending.popleft()
            for more in itertools.islice(rest, 1):
                pending.append((more, pool.submit(fn, more)))
            yield item, future.result()
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def in_parallel(fn, *items, workers=4):
    """[fn(*row) for row in zip(*items)] on up to `workers` threads, in order: decoding, SIFT and writing release
    the interpreter lock, and SIFT's own threads leave part of the CPUs idle on an image of this size."""
    with ThreadPoolExecutor(max(1, min(workers, len(os.sched_getaffinity(0))))) as pool:
        return list(pool.map(fn, *items))


class Progress:
    """One line per stage with the time it took."""

    def __init__(self):
        self.start = time.perf_counter()

    def __call__(self, stage, text):
        now = time.perf_counter()
        print(f"{stage:<10} {now - self.start:6.2f} s  {text}", flush=True)
        self.start = now


def thumbnail(image):
    rows = np.arange(128) * image.shape[0] // 128
    cols = np.arange(128) * image.shape[1] // 128
    return np.ascontiguousarray(image[rows][:, cols])


BORDER_LEVEL = 32          # of 255: the darkest a lens's rim leaves, with its compression noise
BORDER_SPREAD = 8          # of 255: how much that noise moves it from one image to the next
DESCRIPTOR_REACH = 6 * np.sqrt(2)    # sizes: the half diagonal of a descriptor's 4 x 4 cells of 3 sizes each


def black_border(images):
    """The pixels dark and unchanging in every image (each channel at most `BORDER_LEVEL`, and within
    `BORDER_SPREAD` of itself in the others) where they hold all four image corners, else None: the frame a
    lens's image circle or its vignetting leaves dark, which no view of the scene moves. What the scene holds
    dark moves between the views, and does not stay the same in all of them."""
    corners = np.array([image[[0, 0, -1, -1], [0, -1, 0, -1]].reshape(4, -1) for image in images], np.int16)
    if not (np.all(corners <= BORDER_LEVEL) and np.all(corners.max(axis=0) - corners.min(axis=0) <= BORDER_SPREAD)):
        return None                    # the common case, read off the corners alone
    darkest = brightest = None
    for image in images:
        image = image if image.ndim == 3 else image[..., None]
        if brightest is None:
            darkest, brightest = image.copy(), image.copy()
        else:
            np.minimum(darkest, image, out=darkest)
            np.maximum(brightest, image, out=brightest)
    black = np.all((brightest <= BORDER_LEVEL) & (brightest - darkest <= BORDER_SPREAD), axis=2)
    return black if black[0, 0] and black[0, -1] and black[-1, 0] and black[-1, -1] else None


def off_the_border(black):
    """A function of a feature (positions, shapes, descriptors) that leaves out its keypoints whose descriptor
    reaches the black border. Where the scene meets the black rim, blobs cut by it are found and described where
    no scene point lies, and the rim does not move with the scene: on 16 views of 640 x 480 through k1 -0.12
    within a circle of 300 px, the plain model and the lens both posed them 0.9° off (the lens solved over them
    did not lower the noise, 0.25 px), with the keypoints that reach it left out 0.0049°, as without the circle
    (COLMAP 0.0098°); leaving out only those within 3 sizes of it or 12 px still posed them 0.9° off. The rim
    is every image's: found once."""
    inner = black & ~(np.roll(black, 1, 0) & np.roll(black, -1, 0) & np.roll(black, 1, 1) & np.roll(black, -1, 1))
    rows, columns = np.nonzero(inner)
    rim = np.column_stack([columns + 0.5, rows + 0.5])
    tree = orvane.spatial.KdTree2d(np.ascontiguousarray(rim))

    def kept(feature):
        positions, shapes, _ = feature
        nearest = tree.nearest(np.ascontiguousarray(positions, np.float64))
        size = np.linalg.norm(shapes, axis=1).mean(axis=1)
        keep = np.linalg.norm(positions - rim[nearest], axis=1) > DESCRIPTOR_REACH * size
        keep &= ~black[np.clip(positions[:, 1].astype(int), 0, black.shape[0] - 1),
                       np.clip(positions[:, 0].astype(int), 0, black.shape[1] - 1)]
        return tuple(np.ascontiguousarray(a[keep]) for a in feature)
    return kept


def write_features(out_dir, name, path, image, positions, shapes, descriptors):
    """The image's .sift file in the workspace; returns its (feature tool digest, content digest)."""
    with open(path, "rb") as f:
        photo = f.read()
    height, width = image.shape[:2]
    sift_path = os.path.join(out_dir, name + ".sift")
    io.write_sift(sift_path, {
        "feature_tool_metadata": FEATURE_TOOL,
        "metadata": {"version": 1, "image_name": name, "image_file_xxh128": xxhash.xxh3_128_hexdigest(photo),
                     "image_file_size": len(photo), "image_width": width, "image_height": height,
                     "feature_count": len(positions)},
        "positions_xy": positions, "affine_shapes": shapes, "descriptors": descriptors,
        "thumbnail_y_x_rgb": thumbnail(image)})
    digests = io.read_sift_metadata(sift_path)["content_hash"]
    return bytes.fromhex(digests["feature_tool_xxh128"]), bytes.fromhex(digests["content_xxh128"])


def match_offsets(match_counts):
    """Where each pair's rows start in the match feature indexes, and the end."""
    return np.concatenate([[0], np.cumsum(match_counts, dtype=np.int64)])


def match_corpus(features, positions):
    """Tracks over the whole corpus and their pairwise matches: (cluster_starts, member_images,
    member_features, image pairs, match counts, match feature indexes, and one observation row per cluster
    member: its cluster and its pixel)."""
    corpus = np.concatenate([f[2] for f in features])
    image_starts = np.concatenate([[0], np.cumsum([len(f[2]) for f in features])]).astype(np.uint32)
    cluster_starts, member_images, member_features = matching.background_floor_clusters(corpus, image_starts)
    pairs, match_counts, match_features, _ = matching.clusters_to_pair_matches(
        cluster_starts, member_images, member_features, corpus, image_starts)
    obs_point = np.repeat(np.arange(len(cluster_starts) - 1, dtype=np.uint32), np.diff(cluster_starts))
    obs_xy = np.concatenate(positions).reshape(-1, 2)[image_starts[member_images].astype(np.int64) + member_features]
    return cluster_starts, member_images, member_features, pairs, match_counts, match_features, obs_point, obs_xy


def pixel_colours(images, image_indexes, pixels_xy):
    """(N, 3) uint8: the colour of each image's pixel under each position (pixel (column c, row r) covers
    [c, c + 1)), read image by image."""
    columns, rows = pixels_xy.astype(np.int64).T
    colours = np.zeros((len(image_indexes), 3), np.uint8)
    by_image = np.argsort(image_indexes, kind="stable")
    bounds = np.searchsorted(image_indexes[by_image], np.arange(len(images) + 1))
    for i, image in enumerate(images):
        mine = by_image[bounds[i]:bounds[i + 1]]
        colours[mine] = image[rows[mine], columns[mine]]
    return colours


def in_front_of_both(r, t, rays1, rays2, opposite=False):
    """Per ray pair, whether the point where the two rays come closest (the least-squares point of x1 from
    camera 1's centre and Rᵀ·x2 from camera 2's, camera 2 = R · camera 1 + t) lies ahead along both; with
    `opposite`, also the same under -t, which negates both depths. Two rays need no solve: with
    b = x1 · Rᵀx2 and c = -Rᵀ·t, the depths along them are (c·x1 - b·c·Rᵀx2) / (1 - b²) and
    (b·c·x1 - c·Rᵀx2) / (1 - b²)."""
    dirs2 = rays2 @ r                              # rows of Rᵀ·x2; camera 1 is the world frame
    centre = -r.T @ t
    b = np.einsum("ij,ij->i", rays1, dirs2)
    p, q = rays1 @ centre, dirs2 @ centre
    depth1, depth2 = p - b * q, b * p - q
    ahead = (depth1 > 0) & (depth2 > 0)
    return (ahead, (depth1 < 0) & (depth2 < 0)) if opposite else ahead


def poses_in_front(candidates, rays1, rays2):
    """(R, t, in_front) of the candidate poses (R, t) whose triangulated points lie in front of both cameras
    most often (the first of equal counts), `in_front` one flag per ray pair."""
    best = None
    for r, t in candidates:
        in_front = in_front_of_both(r, t, rays1, rays2)
        if best is None or in_front.sum() > best[2].sum():
            best = (r, t, in_front)
    return best


def relative_pose(e_matrix, rays1, rays2):
    """(R, t, n_in_front): the decomposition of E whose triangulated points lie in front of both cameras."""
    r, t, in_front = poses_in_front(essential_poses(e_matrix), rays1, rays2)
    return r, t, int(in_front.sum())


def essential_poses(e_matrix):
    """The four poses (R, t) of an essential matrix, camera 2 = R · camera 1 + t, |t| = 1."""
    u, _, vt = np.linalg.svd(e_matrix)
    u *= np.sign(np.linalg.det(u))
    vt *= np.sign(np.linalg.det(vt))
    w = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    return [(r, t) for r in (u @ w @ vt, u @ w.T @ vt) for t in (u[:, 2], -u[:, 2])]


def cross(a, b):
    """np.cross(a, b) of a 3-vector and 3-vectors (rows), the same products and differences without its
    overhead, which the seed search would pay thousands of times."""
    return np.stack([a[1] * b[..., 2] - a[2] * b[..., 1], a[2] * b[..., 0] - a[0] * b[..., 2],
                     a[0] * b[..., 1] - a[1] * b[..., 0]], axis=-1)


def homography_poses(rays1, rays2):
    """The poses (R, t) of a plane seen by both cameras, |t| = 1: the homography between the rays (x2 ~ H·x1,
    fitted linearly, so that any lens model serves) is R + t·nᵀ/d for the plane nᵀ·X = d of camera 1, and
    its decomposition gives two planes, each with both signs. None when H is a rotation: no baseline."""
    rows = np.zeros((2 * len(rays1), 9))
    x, y, z = rays2.T
    rows[0::2, 3:6], rows[0::2, 6:9] = -z[:, None] * rays1, y[:, None] * rays1      # (x2 × H·x1) = 0
    rows[1::2, 0:3], rows[1::2, 6:9] = z[:, None] * rays1, -x[:, None] * rays1
    # The right singular vectors of the rows are those of their QR factor R (9 x 9), without the rows' own U.
    h = np.linalg.svd(np.linalg.qr(rows, mode="r"))[2][-1].reshape(3, 3)
    h /= np.linalg.svd(h, compute_uv=False)[1]
    if np.median(np.einsum("ij,ij->i", rays2, rays1 @ h.T)) < 0:     # H·x1 points along x2, not against it
        h = -h
    s, v = np.linalg.eigh(h.T @ h)                # ascending: s = (σ3², 1, σ1²)
    s3, s1 = s[0], s[2]
    if s1 - s3 < 1e-9:
        return None
    v1, v2, v3 = v[:, 2], v[:, 1], v[:, 0]
    poses = []
    for sign in (1.0, -1.0):
        u = (np.sqrt(max(1.0 - s3, 0.0)) * v1 + sign * np.sqrt(max(s1 - 1.0, 0.0)) * v3) / np.sqrt(s1 - s3)
        normal = cross(v2, u)
        r = np.column_stack([h @ v2, h @ u, cross(h @ v2, h @ u)]) @ np.column_stack([v2, u, normal]).T
        t = (h - r) @ normal
        if np.linalg.norm(t) > 1e-12:
            poses += [(r, t / np.linalg.norm(t)), (r, -t / np.linalg.norm(t))]
    return poses


def epipolar_sines(rotations, translations, rays1, rays2):
    """(K, N): the sine of each ray pair's angle from the epipolar planes of each of the K poses (R, t), the
    larger of its two sides."""
    e = np.stack([cross(t, r.T).T for r, t in zip(rotations, translations)])      # [t]x R, row by row
    normals2, normals1 = rays1 @ e.transpose(0, 2, 1), rays2 @ e
    return np.maximum(np.abs(np.einsum("ij,kij->ki", rays2, normals2)) / row_norms(normals2),
                      np.abs(np.einsum("ij,kij->ki", rays1, normals1)) / row_norms(normals1))


def epipolar_inliers(rotations, translations, rays1, rays2, max_angle_rad):
    """(K, N): whether each ray pair lies within `max_angle_rad` of the epipolar planes of each of the K poses
    (R, t), on both sides."""
    return epipolar_sines(rotations, translations, rays1, rays2) < np.sin(max_angle_rad)


def row_norms(v):
    """np.linalg.norm(v, axis=-1) of (..., 3) rows, summed in the same order, without a reduction over an axis
    of three, which NumPy runs slowly."""
    return np.sqrt((v[..., 0] * v[..., 0] + v[..., 1] * v[..., 1]) + v[..., 2] * v[..., 2])


def parallax_deg(r, rays1, rays2):
    """The median angle between the pair's rays once the rotation R is taken out, in degrees."""
    turned = rays2 @ r
    cosines = (rays1[:, 0] * turned[:, 0] + rays1[:, 1] * turned[:, 1]) + rays1[:, 2] * turned[:, 2]
    return float(np.degrees(np.median(np.arccos(np.clip(cosines, -1.0, 1.0)))))


def plane_pose(rays1, rays2, essential, homography, bound):
    """(n, R, t, fits) of a pair that a homography explains: of the essential matrix's four poses and the
    homography's decomposition's, the one with the most matches within `bound` of its epipolar planes
    (`fits`) and in front of both cameras (the first of equal counts). Both lists give each pose and then
    the same with the opposite translation, which has the same epipolar planes and every depth negated:
    each such couple is scored at once, and all of them together."""
    on_plane = homography["inliers"]
    candidates = essential_poses(essential["e_matrix"]) + (homography_poses(rays1[on_plane], rays2[on_plane]) or [])
    rotations = np.array([r for r, _ in candidates[0::2]])
    translations = np.array([t for _, t in candidates[0::2]])
    fits = epipolar_inliers(rotations, translations, rays1, rays2, bound)
    best = None
    for k, (r, t) in enumerate(zip(rotations, translations)):
        ahead, behind = in_front_of_both(r, t, rays1, rays2, opposite=True)
        for (r_, t_), in_front in zip(candidates[2 * k:2 * k + 2], (ahead, behind)):
            n = int(np.count_nonzero(in_front & fits[k]))
            if best is None or n > best[0]:
                best = (n, r_, t_, fits[k])
    return best


TURNED = ("no image pair has a well-conditioned relative pose: a rotation explains the matches of every pair, so the "
          "camera only turned between the views and the points have no depth")


def choose_seed_pair(pairs, match_counts, match_features, positions, camera, min_parallax_deg=3.0,
                     max_homography_ratio=0.8, pixel_fits=None, focal_given=True, chance_share=0.0,
                     excluded=(), notes=None):
    """The pair with the most essential inliers among those with a well-conditioned relative pose: a
    homography explains under `max_homography_ratio` of those inliers (more is a plane, or a turn on the
    spot) and their median ray angle, the rotation taken out, is at least `min_parallax_deg` (less leaves
    the seed points without depth). Every pair is a candidate, not only the best-matched ones: neighbours
    share the most matches and the least parallax. When no pair reaches the parallax, the most inliers
    times parallax / `min_parallax_deg` decides. When a homography explains every pair, the scene is a plane
    (or nearly), seen with some parallax, or the camera only turned: the pairs that a rotation does not
    explain are posed from the essential matrix and from the homography's decomposition alike, the pose
    that puts the most matches on their epipolar planes and in front of both cameras kept, and the same
    score decides. Returns (i, j, R, t, deep) with camera j = R · camera i + t, `deep` true when the seed
    reached the parallax off a plane (its depth then pins the focal, which otherwise trades with it), False
    when it fell short of it, None when it came from the plane (a homography explains every pair).
    `pixel_fits`, a dictionary, keeps across searches what is fitted to the pixels alone: it holds through
    any focal. Where every pair only turned, the stop asks for the focal unless `focal_given`. A pair whose
    essential consensus holds no more than `chance_share` of its matches is no candidate (see seed_and_grow),
    nor are the pairs (i, j) in `excluded`; `notes`, a dictionary, gets "chance" True where a pair that a turn
    and chance explain (`by_chance`) would have won, and "turned" True where the seed reached the parallax
    while a rotation explains half of its essential inliers or more: a median ray angle of 3° or more with the
    turn taken out cannot leave most of them within the bound of a turn, so its pose rests on the few matches
    off it. The sixth value returned is the share the seed's consensus holds."""
    offsets = match_offsets(match_counts)
    focal = camera.focal_lengths[0]
    bound = 1.0 / focal
    pixel_fits = {} if pixel_fits is None else pixel_fits
    best = fallback = None
    planar, solid = [], False    # solid: a pair that a homography does not explain was seen
    turns = 0                    # pairs that a homography does not explain and a rotation does

    def fitted(p):
        """(homography, rays1, rays2, essential) of pair p, None without a fundamental or essential consensus."""
        if p not in pixel_fits:
            i, j = pairs[p]
            m = match_features[offsets[p]:offsets[p + 1]]
            x1, x2 = positions[i][m[:, 0]], positions[j][m[:, 1]]
            # SIFT positions are sub-pixel: 1 px bounds for the fundamental and essential fits (the latter as
            # an angle, 1 px over the focal), 2 px for the homography, which only has to tell a plane from depth.
            pixel_fits[p] = (None if geometry.estimate_fundamental(x1, x2, max_error_px=1.0) is None else
                             (x1, x2, geometry.estimate_homography(x1, x2, max_error_px=2.0)))
        if pixel_fits[p] is None:
            return None
        x1, x2, homography = pixel_fits[p]
        rays1, rays2 = camera.pixel_to_ray_batch(x1), camera.pixel_to_ray_batch(x2)
        essential = geometry.estimate_essential_rays(rays1, rays2, max_angle_rad=bound)
        return None if essential is None else (homography, rays1, rays2, essential)

    def planar_pair(homography, essential):      # a plane, or a turn on the spot
        return (homography is not None
                and homography["inliers"].sum() >= max_homography_ratio * essential["inliers"].sum())

    def rotation_of(rays1, rays2):
        return geometry.fit_ray_rotation(rays1, rays2, max_angle_rad=bound)

    def turned(essential, rotation):     # a turn on the spot: no baseline, no depth
        return rotation is not None and rotation["inliers"].sum() >= max_homography_ratio * essential["inliers"].sum()

    def by_chance(essential, rotation):
        """Whether the essential consensus holds under half of the matches the turn `rotation` (None: no turn)
        leaves: what a baseline shows is every match off the turn, where chance matches only meet some epipolar
        plane. Views of a turn 64° apart shared 93 matches, 37 of them a rotation's; the essential held 47 and
        12 of the other 56, and its pose was 49° off, with a parallax of 28.7° where the views that overlap
        showed under 0.3°. Those views held 96 % to 98 % of the matches off the turn, views in depth 79 % or
        more."""
        off = ~rotation["inliers"] if rotation is not None else np.ones(len(essential["inliers"]), bool)
        return 2 * (essential["inliers"] & off).sum() < off.sum()

    order = [p for p in np.argsort(-match_counts.astype(np.int64), kind="stable")
             if match_counts[p] >= 30 and tuple(int(k) for k in pairs[p]) not in excluded]
    notes = {} if notes is None else notes
    for p, fit in in_order_ahead(fitted, order):
        if best is not None and match_counts[p] <= best[0]:
            break                     # fewer matches than the best pair's inliers: none of the rest can win
        if fit is None:
            continue
        i, j = (int(k) for k in pairs[p])
        homography, rays1, rays2, essential = fit
        inl = essential["inliers"]
        share = inl.sum() / match_counts[p]
        if share <= chance_share:
            continue
        if planar_pair(homography, essential):
            plane = None
            if not solid:   # scored while the threads fit the next pairs: only a scene all of planes needs it
                n, r, t, fits = plane_pose(rays1, rays2, essential, homography, bound)
                plane = (n * parallax_deg(r, rays1[fits], rays2[fits]) / min_parallax_deg, r, t) if n >= 30 else None
            planar.append((p, rays1, rays2, essential, plane))
            continue
        r, t, _ = relative_pose(essential["e_matrix"], rays1[inl], rays2[inl])
        parallax = parallax_deg(r, rays1[inl], rays2[inl])
        deep = parallax >= min_parallax_deg
        score = inl.sum() if deep else inl.sum() * parallax / min_parallax_deg
        current = best if deep else fallback
        if current is None or score > current[0]:
            # A turn fits any essential matrix ([t]x R for every t), and the decomposition may then take the
            # rotation turned half a turn about t, whose "parallax" is large: a pair that a rotation explains
            # is no candidate, whatever its homography says (a pure turn is checked before it wins).
            rotation = rotation_of(rays1, rays2)
            if turned(essential, rotation):
                turns += 1
                continue
            if by_chance(essential, rotation):
                notes["chance"] = True
                continue
            if deep:
                best = (score, i, j, r, t, True, share)
                notes["turned"] = rotation is not None and 2 * (rotation["inliers"] & inl).sum() >= inl.sum()
            else:
                fallback = (score, i, j, r, t, False, share)
        solid = True
    best = best or fallback

    ranked = [(plane[0], p, plane[1], plane[2], rays1, rays2, essential)
              for p, rays1, rays2, essential, plane in planar if best is None and plane is not None]
    # The best-scored pair that did not only turn: the rotation fit, the dearer test, runs from the top
    # score down and stops at the first such pair (the earliest among equal scores).
    for score, p, r, t, rays1, rays2, essential in sorted(ranked, key=lambda c: -c[0]):
        if not turned(essential, rotation_of(rays1, rays2)):
            best = (score, *(int(k) for k in pairs[p]), r, t, None, essential["inliers"].sum() / match_counts[p])
            break
    if best is None:
        # Every pair that a homography does not explain turned (any other would have been a candidate). Of the
        # pairs a homography explains, those that no turn holds and that are too weak to pose (under 30 matches
        # on their plane's pose, no candidate above) tell neither: 12 views of 480 x 360 turning 120° through
        # k1 +0.01 had 17 pairs that turned and three that views far apart shared by chance (15 of 101 matches
        # on an essential, no rotation), and 20 such views with the focal given 13 (21 to 32 of 30 to 49), and
        # both stopped without saying the camera only turned.
        told = [turned(essential, rotation_of(rays1, rays2)) for _, rays1, rays2, essential, _ in planar]
        told = [turn for turn, (*_, plane) in zip(told, planar) if turn or plane is not None]
        if all(told) and (told or turns):
            # Through a focal read from the tracks a little motion reads as a turn too; the right one may
            # tell it (a 3-D scene on a track of 1 % of its arc, posed with its focal given).
            raise SystemExit(TURNED if focal_given else TURNED + "; if it moved, give --focal F")
        raise SystemExit("no image pair has a well-conditioned relative pose")
    return best[1:]


def filter_observations(residuals, obs_point, obs_image, n_points, gate_px):
    """Observations within the gate, at most one per point and image (the closest), and only points that
    keep two of them."""
    keep = residuals < gate_px
    # Repeats are few: one sort of a (point, image) key finds them, and only theirs are ordered by residual.
    key = obs_point.astype(np.int64) * (int(obs_image.max(initial=0)) + 1) + obs_image
    order = np.argsort(key, kind="stable")
    same = key[order[1:]] == key[order[:-1]]
    if same.any():
        repeats = np.zeros(len(order), bool)
        repeats[1:] |= same
        repeats[:-1] |= same
        order = order[repeats]
        order = order[np.lexsort((residuals[order], key[order]))]
        repeated = np.zeros(len(order), bool)
        repeated[1:] = key[order[1:]] == key[order[:-1]]
        keep[order[repeated]] = False
    kept_per_point = np.bincount(obs_point[keep], minlength=n_points)
    return keep & (kept_per_point[obs_point] >= 2)


def project_points(camera, quaternions, translations, points, at_infinity):
    """(P, I, 2) pixels of every point in every posed image, NaN where it is behind the camera or off the
    image; a point at infinity is a direction and ignores the translation."""
    w = np.where(at_infinity, 0.0, 1.0)[:, None]
    pixels = np.full((len(points), len(quaternions), 2), np.nan)
    for k, (q, t) in enumerate(zip(quaternions, translations)):
        rays = points @ np.asarray(geometry.RotQuaternion.from_wxyz_array(q).to_rotation_matrix()).T + w * t
        rays /= np.linalg.norm(rays, axis=1, keepdims=True)
        front = np.flatnonzero(rays[:, 2] < 0)         # canonical cameras look along -Z
        if len(front):
            uv = camera.ray_to_pixel_batch(np.ascontiguousarray(rays[front]))
            inside = (uv[:, 0] >= 0) & (uv[:, 0] < camera.width) & (uv[:, 1] >= 0) & (uv[:, 1] < camera.height)
            pixels[front[inside], k] = uv[inside]
    return pixels


JOIN_NEAREST = 8                 # keypoints a projection asks for at once, near it in one image
NO_NEIGHBOUR = np.iinfo(np.uint32).max


def join_split_tracks(adjusted, keep, obs_point, obs_image, obs_xy, n_points, gate_px):
    """obs_point with the tracks that are one surface point joined, each under its smallest point. The
    clusters give every feature at most its nearest matches within a fraction of its background floor, so a
    point seen in many views, whose views differ most, ends up as several tracks with disjoint images; after
    the adjustment each lies on the others' keypoints. Two points join when they share no image and each
    projects within `gate_px` of every kept keypoint of the other."""
    points = np.flatnonzero(np.bincount(obs_point[keep], minlength=n_points) >= 2)
    n_images = len(adjusted["quaternions_wxyz"])
    row = np.full(n_points, -1)
    row[points] = np.arange(len(points))
    seen = np.zeros((len(points), n_images), bool)
    keypoint = np.full((len(points), n_images, 2), np.nan)
    mine = keep & (row[obs_point] >= 0)
    seen[row[obs_point[mine]], obs_image[mine]] = True
    keypoint[row[obs_point[mine]], obs_image[mine]] = obs_xy[mine]
    at_infinity = adjusted["point_at_infinity"][points]
    projected = project_points(adjusted["cameras"][0], adjusted["quaternions_wxyz"], adjusted["translations"],
                               adjusted["points"][points], at_infinity)
    # Image by image, every point that misses the image and projects within the gate of another's keypoint
    # there: one hit of the ordered pair (query, owner), as one int64 key. The query lies on all of the
    # owner's keypoints when its hits are as many as the owner's images; a point that shares an image with
    # the owner misses that one. Two points join when each lies so on the other.
    # The tree holds the keypoints, the fewer, and the projections ask it for their nearest few within the
    # gate, a search the pool runs; a projection with that many near asks again for all of them.
    n_rows = len(points)
    hits = []
    for k in range(n_images):
        owners = np.flatnonzero(seen[:, k])
        queries = np.flatnonzero(~seen[:, k] & ~np.isnan(projected[:, k, 0]))
        if not len(owners) or not len(queries):
            continue
        tree = orvane.spatial.KdTree2d(np.ascontiguousarray(keypoint[owners, k]))
        at = np.ascontiguousarray(projected[queries, k])
        near = tree.nearest_k_within_radius(at, JOIN_NEAREST, gate_px)
        crowded = near[:, -1] != NO_NEIGHBOUR
        ask, slot = np.nonzero((near != NO_NEIGHBOUR) & ~crowded[:, None])
        hits.append(queries[ask] * n_rows + owners[near[ask, slot]])
        if crowded.any():
            starts, more = tree.within_radius(at[crowded], gate_px)
            hits.append(np.repeat(queries[crowded], np.diff(starts.astype(np.int64))) * n_rows + owners[more])
    if not hits:
        return obs_point
    ordered, count = np.unique(np.concatenate(hits), return_counts=True)
    query, owner = ordered // n_rows, ordered % n_rows
    lies = (count == seen.sum(axis=1)[owner]) & (at_infinity[query] == at_infinity[owner])
    query, owner = query[lies], owner[lies]
    pairs, both = np.unique(np.minimum(query, owner) * n_rows + np.maximum(query, owner), return_counts=True)
    pairs = np.column_stack([pairs // n_rows, pairs % n_rows])[both == 2]
    # Each connected set of agreeing pairs under its smallest point: labels fall to their smallest neighbour's
    # and jump to their label's label until nothing moves.
    a, b = points[pairs].T
    label = np.arange(n_points)
    while True:
        low = np.minimum(label[a], label[b])
        before = label.copy()
        np.minimum.at(label, a, low)
        np.minimum.at(label, b, low)
        label = label[label]
        if np.array_equal(label, before):
            return label[obs_point].astype(obs_point.dtype)


FINAL_CONTINUATIONS = 4
# How far over the sample's noise the round with the sample's camera held may end: on 30 captures through lenses
# posed as with --lens it ended within 2.3 % of it.
HELD_MARGIN = 1.1


def adjust_from(state, mine, obs_xy, obs_image, obs_point, **options):
    """`bundle_adjust` of the one camera, poses and points of `state` (an adjustment, its cameras maybe
    replaced) on the observations `mine` (a mask or a slice), with `options` as it takes them."""
    return geometry.bundle_adjust(
        state["cameras"], np.zeros(len(state["quaternions_wxyz"]), np.uint32), state["quaternions_wxyz"],
        state["translations"], state["points"], obs_xy[mine], obs_image[mine], obs_point[mine],
        point_at_infinity=state["point_at_infinity"], **options)


def last_round_settings(adjusted):
    """(trim gate, loss scale) of a last round after `adjusted`: the scale its measured noise (1 px where it
    measured none), the gate 8 times that, within 2 to 4 px."""
    sigma = (adjusted["free_point_decision"] or {}).get("sigma_px") or 1.0
    return min(4.0, max(2.0, 8.0 * sigma)), sigma


def final_round(adjusted, keep, obs_xy, obs_image, obs_point, release_focal, release_lens=False, on_camera=None):
    """(adjustment, gate, loss scale): one more round on the kept observations whose soft-L1 loss scale is the
    measured noise and whose trim gate is 8 times it (2 to 4 px). The default schedule's last scale, 1 px, is several
    times the noise of SIFT positions, where the loss still weighs every residual nearly as least squares
    does; at the noise itself the outliers the gates let through count for little. The joined tracks come in
    away from their joint optimum, and at a scale of the noise the solve creeps there and stops short of
    convergence: a round at 1 px, the same gate, takes them there first. A released focal can creep further
    still, where little parallax lets it trade with the depths (a far plane): while the round stops at its
    iteration cap, it goes on from where it stopped, `FINAL_CONTINUATIONS` times at most; so does a plain round
    with the focal given, whose poses and depths trade along a far plane as well (24 views of 1024 x 768 of a
    wall 45 units away with three boxes, the focal given, stopped at 0.0103° and went on to 0.0004°), and so
    does the round that follows a lens solved on the sample, the camera held. A released spline
    lens is held in the round at 1 px, and at the noise the lens and the focal are solved on 4000 sampled
    points (`sampled_observations`), which hold a few coefficients as well as all of them, and the poses and points
    of all then follow with the camera held (where the sample is every point, its solve is the round, which
    goes on from its cap as the plain one does: 12 views through k1 -0.15 on 0.3 of the track stopped there
    with the focal 2.8 % long and went on to 0.01 %): all
    of them with the spline released creep longer at the noise (on 30 views of 1024 x 768 through k1 -0.05:
    16.2 s for 15.7 s, 0.0016° for 0.0013° at the 90th percentile of the relative rotations). Where the
    sample's camera moved further than the others can follow at the noise (the round with it held left over
    `HELD_MARGIN` times the sample's noise, or kept within the gate under `LENS_WIDE_SHARE` of the share the
    sampled points kept), all of them solve it with the poses and points instead. The residuals of the
    observations left out are +inf. `on_camera` is called with the sample's camera as soon as it is solved:
    the round most often ends with it."""
    gate, sigma = last_round_settings(adjusted)
    schedule = [(gate, 1.0), (gate, sigma)] if sigma < 1.0 else [(gate, sigma)]
    final = adjusted
    n_images = len(adjusted["quaternions_wxyz"])

    def solve(state, mine, schedule, opt_f, opt_bspline):
        return adjust_from(state, mine, obs_xy, obs_image, obs_point, opt_f=opt_f, opt_bspline=opt_bspline,
                           schedule=schedule)

    def within_gate(solved):
        return np.mean(solved["residual_norms"] < gate)

    release_spline, rounds = False, 1 + FINAL_CONTINUATIONS
    if release_lens:
        if len(schedule) > 1:
            final = solve(final, keep, schedule[:1], release_focal, False)
            schedule = schedule[-1:]
        sampled = sampled_observations(obs_point, keep, len(final["points"]), n_images, per_image=0)
        camera = solve(final, sampled, schedule, release_focal, True)
        if on_camera is not None:
            on_camera(camera["cameras"][0])
        # A sample of every kept point is the whole solve already.
        held = camera if sampled.sum() == keep.sum() else solve(dict(final, cameras=camera["cameras"]), keep,
                                                                  schedule, False, False)
        # The sample's focal 0.8 % off the round's on a wall with relief through k1 -0.05 left the held round
        # with 3 times the sample's noise; 3.6 % on two focals through a lens, and its gate dropped 84 % of the
        # observations; 16 views of 1024 x 768 of a wall 30 units away with three boxes through k1 +0.01, the
        # focal given, 1.16 times the sample's noise, the views 0.0047° off (0.0028° solved by all of them).
        if within_gate(held) >= LENS_WIDE_SHARE * within_gate(camera) and (
                measured_noise(held) <= HELD_MARGIN * measured_noise(camera)):
            final, rounds = held, 0
            if held is not camera and not held["free_point_decision"]["converged"]:
                # Poses and points that stop at the cap behind a far plane's camera go on: 20 views of 800 x 600
                # of a plane 15 units away seen across 22°, through k1 -0.02, the focal given, stopped 0.0186°
                # off and went on to 0.0015°.
                rounds = FINAL_CONTINUATIONS
            if held is camera and not camera["free_point_decision"]["converged"]:
                # The sample was every point: the lens and the focal stopped at the cap, and go on.
                release_spline, rounds = True, FINAL_CONTINUATIONS
        else:
            release_spline, rounds = True, 1 + FINAL_CONTINUATIONS
    for _ in range(rounds):
        final = solve(final, keep, schedule, release_focal, release_spline)
        schedule = schedule[-1:]
        if final["free_point_decision"] is None or final["free_point_decision"]["converged"]:
            break
    residuals = np.full(len(keep), np.inf)
    residuals[keep] = final["residual_norms"]
    return dict(final, residual_norms=residuals), gate, sigma


def settled_focal(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale, n_points, progress):
    """(adjustment, kept): the last round of a released focal on a plane that relief pins, solved again from
    where it stopped on what its filter kept, for as long as the same round on sampled points
    (`sampled_observations`) moves the focal by over `SETTLE_SHARE` (`FINAL_CONTINUATIONS` times at most).
    The depths trade with the focal along the plane, and the round
    stops while the relief still pulls: on 20 views of 1024 x 768 of a wall 40 units away with four boxes
    before it, the round stopped at 802.75 px (800 rendered), and solved again it ends at 799.31 px, the views
    0.0025° off for 0.0095° (with the focal given 0.0005°); on four more walls with relief it ended as close or
    closer. A plane alone seen across an arc is pinned by the arc, not by relief, and moves on at random: 20
    views across 18° from 800.04 px to 799.61 px, 0.0034° off for 0.0011°. A lens solved with the focal stops
    as short, and the round, its spline held, goes on the same way: 20 views of 800 x 600 of a wall 35 units
    away with two boxes through k1 -0.005 from 690.83 px to 699.39 px (700 rendered), 0.0085° off for 0.040°
    (0.0033° with the focal and the lens given); of 10 captures through lenses whose focal it moved, 9 ended
    closer (up to 6.7 times) and one as close."""
    def solved(mine):
        return adjust_from(adjusted, mine, obs_xy, obs_image, obs_point, opt_f=True, schedule=[(gate, scale)])

    for _ in range(FINAL_CONTINUATIONS):
        focal = adjusted["cameras"][0].focal_lengths[0]
        # Sampled points tell at a tenth of the cost whether the focal moves on at all (on two walls where
        # it did not, by 0.01 % to 0.06 %, the round on every point took 1.5 s).
        sampled = sampled_observations(obs_point, keep, n_points, len(adjusted["quaternions_wxyz"]), per_image=0)
        if abs(solved(sampled)["cameras"][0].focal_lengths[0] / focal - 1) <= SETTLE_SHARE:
            break
        again = solved(keep)
        if again["free_point_decision"] is None:
            break
        residuals = np.full(len(keep), np.inf)
        residuals[keep] = again["residual_norms"]
        adjusted = dict(again, residual_norms=residuals)
        keep = filter_observations(residuals, obs_point, obs_image, n_points, gate)
        moved = adjusted["cameras"][0].focal_lengths[0] / focal - 1
        progress("settle", f"the last round solved again from where it stopped moved the focal from {focal:.2f} px "
                           f"to {adjusted['cameras'][0].focal_lengths[0]:.2f} px ({100 * moved:+.2f} %)")
        # Where every point holds the focal that the sample would move, the sample only leans elsewhere (a wall
        # 45 units away with two boxes: 0.00 % twice more, 0.5 s).
        if abs(moved) <= SETTLE_SHARE:
            break
    return adjusted, keep


SETTLE_SHARE = 0.001


def sampled_observations(obs_point, keep, n_points, n_images, per_image=100, least=4000):
    """The kept observations of every k-th point they observe, `per_image` points per image (`least` at least), as
    growth's own adjustments take them: a camera's few parameters rest on them as well as on all the points."""
    points = np.unique(obs_point[keep])
    chosen = np.zeros(n_points, bool)
    chosen[points[::max(1, len(points) // max(least, per_image * n_images))]] = True
    return keep & chosen[obs_point]


LENS_WIDE_SHARE = 0.95
STUCK_PROBES = 4


def adjust_lens(adjusted, keep, camera, coefficients, release_focal, obs_xy, obs_image, obs_point):
    """(adjustment, what the 4 px filter keeps of it): the adjustment once more with the camera as its spline model
    (ORVANE_PINHOLE for a pinhole, ORVANE_FISHEYE for a fisheye): the adjusted focal and a flat spline of
    `coefficients` over the image (the far corner ends the domain), so that it starts where the plain model ended,
    then the spline released with the focal (unless the focal was given). Where the plain model kept under
    `LENS_WIDE_SHARE` of the observations (`keep`), the default schedule's first wide gates let back the outer ones
    it could not fit; where it kept nearly all, its last round alone, 4 px and 1 px, solves the lens from the plain
    poses and points (on 30 views of 1024 x 768 through k1 -0.08, which kept 97 %: the same poses to 0.00002° in a
    third of the time). One round may fall short, though, where the plain focal ended far off: the lens it solved
    then still leaves the residuals bent beyond chance (`bend_is_shown`), and the default schedule solves it again
    from the plain model (40 views through k1 -0.12, from a plain focal 6 % off: one round kept it there and posed
    the views 0.055° apart at the median, the schedule 0.0022°). Nor is a round that stopped at its iteration cap
    trusted, bent or not: the same views at a loss scale of 1.4 px stopped with the noise at 0.26 px and no bend
    beyond chance, where the schedule ends at 0.11 px. Before the schedule, the round goes once more from the lens
    solved on sampled points (`lens_on_sample`), which the focal and the depths do not hold back: on those 40
    views the round from the plain model stopped at its cap (2.7 s) and the schedule took 4.1 s more, where the
    round from the sample took 1.5 s (the sample's own solve 0.2 s) and posed them as the schedule did (0.0022° at
    the median of the relative rotations, 0.0039° at the 90th percentile against 0.0040°). It is
    not the first round: where the round from the plain model holds, it holds closer (30 views through
    k1 -0.05: 0.0008° at the median, from the sample 0.0012°)."""
    solved = lens_rounds(adjusted, keep, camera, coefficients, release_focal, obs_xy, obs_image, obs_point)
    # The spline's domain ends at the far corner through the focal it started from. A barrel lens the plain
    # focal took up in part leaves that focal long, and the corner then lies beyond the domain of the lens
    # solved from it, where the spline only extrapolates: on 16 views of 640 x 480 on half the track through
    # k1 -0.15 the plain focal ended 24 % long, the lens at 571 px for 560 with 10 % of the observations beyond
    # its domain, and the views were posed 0.104° off. Solved again over the corner through its own focal, the
    # focal still stops short, since the corner moves on with it: 16 views of 800 x 600 on 0.3 of the track
    # through k1 -0.15, 0.059° (606 px for 600 after six such solves, 0.038°), 0.0087° with the focal given.
    # The domain solved again ends as far past the corner as the corner moved past the domain before: 0.0023°,
    # 600.5 px, and on eleven more such captures within 1.4 times the error with the focal given or closer
    # (40 views of 1024 x 768 through k1 -0.12, 1.7 % beyond, went from 0.0009° to 0.0026°: their corner had
    # nearly stopped). A few corner observations do not pay for another solve: 30 views through k1 -0.05 left
    # 0.13 % beyond, and solved again they were posed no better (0.0015° for 0.0008° at the median).
    # A given focal does not move, nor does the corner through it; and a domain solved again would refit the
    # focal with the spline (14 views through k1 -0.18 given 560 px ended at 565 px, 0.091° off for 0.042°).
    for _ in range(2 if release_focal else 0):
        lensed = solved[0]["cameras"][0]
        if beyond_domain(lensed, obs_xy[solved[1]]) < BEYOND_DOMAIN_SHARE:
            break
        solved = lens_rounds(*solved, lensed, coefficients, release_focal, obs_xy, obs_image, obs_point,
                             domain_deg=domain_ahead_deg(lensed))
    return solved


BEYOND_DOMAIN_SHARE = 0.01


def beyond_domain(camera, pixels):
    """The share of `pixels` whose rays through the spline `camera` lie beyond its domain: a normalised radius
    (pinhole) or an angle (fisheye) past where its spline ends."""
    parameters = camera.to_dict()["parameters"]
    rays = np.asarray(camera.pixel_to_ray_batch(np.ascontiguousarray(pixels)), float)
    side = np.hypot(rays[:, 0], rays[:, 1])
    if "bspline_theta_max" in parameters:
        return float(np.mean(np.arctan2(side, -rays[:, 2]) > parameters["bspline_theta_max"]))
    return float(np.mean(side > parameters["bspline_rho_max"] * np.abs(rays[:, 2])))


def domain_ahead_deg(camera):
    """Where the domain of a spline `camera` solved again ends, in degrees: as far past the far corner through it
    as the corner moved past the domain it was solved in, since the focal goes on moving the way it went."""
    parameters = camera.to_dict()["parameters"]
    corner = np.radians(camera.refit(camera.model)[1]["extent"]["corner_deg"])
    # Within what a domain can span: 180° for a fisheye, under 90° for a pinhole.
    if "bspline_theta_max" in parameters:
        return min(180.0, float(np.degrees(2 * corner - parameters["bspline_theta_max"])))
    return min(89.99, float(np.degrees(np.arctan(2 * np.tan(corner) - parameters["bspline_rho_max"]))))


def lens_rounds(adjusted, keep, camera, coefficients, release_focal, obs_xy, obs_image, obs_point, domain_deg=None):
    """`adjust_lens`'s rounds, from `adjusted` through `camera` refitted as a spline of `coefficients` whose
    domain ends at `domain_deg`, or at the far corner through its focal."""
    lens, _ = camera.refit(SPLINE_MODEL[model_of(camera)], coeff_count=coefficients, spline_domain_deg=domain_deg)
    n_points = len(adjusted["points"])

    def solve(start, **schedule):
        solved = adjust_from(start, slice(None), obs_xy, obs_image, obs_point, opt_f=release_focal, opt_bspline=True,
                             **schedule)
        return solved, filter_observations(solved["residual_norms"], obs_point, obs_image, n_points, 4.0)

    def holds(solved, solved_keep):
        return (solved["free_point_decision"] or {}).get("converged") and not bend_is_shown(
            radial_bend_px(solved["cameras"][0], solved, obs_xy, obs_image, obs_point, solved_keep))

    plain = dict(adjusted, cameras=[lens])
    if keep.sum() < LENS_WIDE_SHARE * len(keep):
        return solve(plain)
    narrow = solve(plain, schedule=[(4.0, 1.0)])
    if holds(*narrow):
        return narrow
    resumed = solve(lens_on_sample(plain, keep, release_focal, obs_xy, obs_image, obs_point), schedule=[(4.0, 1.0)])
    if holds(*resumed):
        return resumed
    return solve(plain)


def lens_on_sample(state, keep, release_focal, obs_xy, obs_image, obs_point):
    """`state` with its spline lens and focal, poses and points solved on sampled points (`sampled_observations`) at
    4 px and 1 px, for as long as the round stops at its cap, and the other points triangulated again through
    them."""
    n_points, n_images = len(state["points"]), len(state["quaternions_wxyz"])
    sampled = sampled_observations(obs_point, keep, n_points, n_images, per_image=0)
    for _ in range(1 + FINAL_CONTINUATIONS):
        solved = adjust_from(state, sampled, obs_xy, obs_image, obs_point, opt_f=release_focal, opt_bspline=True,
                             schedule=[(4.0, 1.0)])
        # A point the solve moved to infinity or back is a direction or a position: its flag goes with it.
        state = dict(state, **{k: solved[k] for k in ("cameras", "quaternions_wxyz", "translations", "points",
                                                        "point_at_infinity")})
        if (solved["free_point_decision"] or {}).get("converged"):
            break
    # The points left out still lie where the plain model put them, several pixels off the sample's poses: the
    # round's 4 px gate would drop most of their observations before it moved them.
    return placed_off_the_sample(state, keep, sampled, obs_xy, obs_image, obs_point)


def placed_off_the_sample(state, keep, sampled, obs_xy, obs_image, obs_point):
    """`state` (solved on the observations `sampled`) with its finite points that the sample left out
    triangulated again through its camera and poses, on the observations `keep`, where they triangulate."""
    n_points = len(state["points"])
    placed = orvane.reconstruction.triangulate_points(
        uv=obs_xy[keep], obs_image=obs_image[keep], obs_point=obs_point[keep], camera=state["cameras"][0],
        quaternions_wxyz=state["quaternions_wxyz"], translations=state["translations"], n_points=n_points,
        cheirality=True)
    solved_here = np.zeros(n_points, bool)
    solved_here[obs_point[sampled]] = True
    again = ~solved_here & ~state["point_at_infinity"] & (placed["verdicts"] == TRIANGULATED)
    points = state["points"].copy()
    points[again] = placed["xyzw"][again, :3]
    return dict(state, points=points)


TRIANGULATED = orvane.reconstruction.VERDICT_CODES["finite"]
FISHEYES = ("EQUIDISTANT_FISHEYE", "OPENCV_FISHEYE", "ORVANE_FISHEYE")
VERDICT_MODEL = {"Pinhole": "pinhole", "EquidistantFisheye": "fisheye"}
SPLINE_MODEL = {"pinhole": "ORVANE_PINHOLE", "fisheye": "ORVANE_FISHEYE"}
COLMAP_NEAREST = {"ORVANE_PINHOLE": "RADIAL", "ORVANE_FISHEYE": "OPENCV_FISHEYE",
                  "EQUIDISTANT_FISHEYE": "OPENCV_FISHEYE"}


# How far from the axis a rectilinear lens's far corner seldom lies, and a fisheye's seldom nearer: 60°, 120°
# across the diagonal.
RECTILINEAR_CORNER_DEG = 60.0


def corner_deg(camera):
    """The angle, in degrees, of the ray through the image's far corner (pixel 0, 0) from the axis."""
    ray = np.asarray(camera.pixel_to_ray_batch(np.zeros((1, 2))), float)[0]
    return float(np.degrees(np.arctan2(np.hypot(ray[0], ray[1]), -ray[2])))


def model_of(camera):
    return "fisheye" if camera.model in FISHEYES else "pinhole"


def make_camera(model, focal, width, height, fixed):
    """The camera of `model` ("pinhole" or "fisheye") at `focal`. An estimated focal goes in as a model whose
    one focal length the adjustment releases (SIMPLE_PINHOLE, EQUIDISTANT_FISHEYE); a known one as a model
    with two, which it keeps (PINHOLE, OPENCV_FISHEYE without distortion: the same equidistant fisheye)."""
    centre = {"principal_point_x": width / 2, "principal_point_y": height / 2}
    if not fixed:
        name = "SIMPLE_PINHOLE" if model == "pinhole" else "EQUIDISTANT_FISHEYE"
        return geometry.CameraIntrinsics(name, width, height, {"focal_length": focal, **centre})
    both = {"focal_length_x": focal, "focal_length_y": focal, **centre}
    if model == "pinhole":
        return geometry.CameraIntrinsics("PINHOLE", width, height, both)
    return geometry.CameraIntrinsics("OPENCV_FISHEYE", width, height, {
        **both, **{f"radial_distortion_k{k}": 0.0 for k in range(1, 5)}})


def estimated_focals(estimate):
    """Each model's focal from the vote, None where its column has none: the pinhole one is the camera's when
    the estimate built a pinhole camera (the closed-form vote), else the pinhole column's."""
    columns = {c["camera_model"]: c["focal_px"] for c in estimate["vote"]["columns"]}
    camera = estimate["camera"]
    pinhole = (camera.focal_lengths[0] if camera is not None and camera.model == "SIMPLE_PINHOLE"
               else columns.get("Pinhole", estimate["focal_px"] if estimate["camera_model"] == "Pinhole" else None))
    return {"pinhole": pinhole, "fisheye": columns.get("EquidistantFisheye")}


def two_view_fit(cameras, pairs, match_counts, match_features, positions, n_pairs=12, max_homography_ratio=0.8):
    """{model: the median distance, in pixels at the image centre, of the matches of the `n_pairs` best-matched
    pairs from the epipolar planes of each pair's essential matrix} once the model's camera of `cameras`
    has turned their pixels into rays: the wrong lens model bends the rays away from any epipolar geometry,
    most of all towards the edges. A pair that a homography of the rays explains, through either model, as
    well as the seed rule calls a plane sees a plane (or nearly) with little parallax: its essential matrix
    is one of a family that takes up much of any bend, and the distance from where the ray homography puts
    each match tells the models apart instead, since only through the right one does a plane map rays
    linearly."""
    offsets = match_offsets(match_counts)
    residuals = {m: [] for m in cameras}
    for p in np.argsort(-match_counts.astype(np.int64), kind="stable")[:n_pairs]:
        i, j = (int(k) for k in pairs[p])
        m = match_features[offsets[p]:offsets[p + 1]]
        if len(m) < 8:
            continue
        fits = {}
        for model, camera in cameras.items():
            f = camera.focal_lengths[0]
            rays1 = camera.pixel_to_ray_batch(positions[i][m[:, 0]])
            rays2 = camera.pixel_to_ray_batch(positions[j][m[:, 1]])
            essential = geometry.estimate_essential_rays(rays1, rays2, max_angle_rad=1.0 / f)
            fits[model] = (essential, ray_homography_residuals(rays1, rays2, f), f)
        most = max([0] + [e["inliers"].sum() for e, _, _ in fits.values() if e is not None])
        planar = any(h is not None and h[0] >= max_homography_ratio * most for _, h, _ in fits.values())
        for model, (essential, homography, f) in fits.items():
            if planar:
                residuals[model].append(homography[1] if homography is not None else np.full(len(m), np.inf))
            elif essential is not None:
                residuals[model].append(essential["residuals_rad"] * f)
    return {m: float(np.median(np.concatenate(r))) if r else np.inf for m, r in residuals.items()}


def pair_fits(camera, posed, pairs, match_counts, match_features, positions, n_pairs=12):
    """What `epipolar_hold` fits of the `n_pairs` best-matched pairs of the posed images through `camera` alone:
    per pair with an essential consensus, (pair, its matches' rays as unit rows on either side, their distances
    from its own essential matrix's epipolar planes in pixels at the image centre)."""
    f, offsets = camera.focal_lengths[0], match_offsets(match_counts)
    posed_images = {int(k) for k in posed}
    both = [p for p, (a, b) in enumerate(pairs) if int(a) in posed_images and int(b) in posed_images]

    def fitted(p):
        i, j = (int(k) for k in pairs[p])
        m = match_features[offsets[p]:offsets[p + 1]]
        if len(m) < 8:
            return None
        rays1, rays2 = (np.asarray(camera.pixel_to_ray_batch(positions[k][m[:, c]])) for k, c in ((i, 0), (j, 1)))
        essential = geometry.estimate_essential_rays(rays1, rays2, max_angle_rad=1.0 / f)
        if essential is None:
            return None
        rays1, rays2 = (r / row_norms(r)[:, None] for r in (rays1, rays2))
        return p, rays1, rays2, essential["residuals_rad"] * f

    # Each pair's fit is single-threaded and releases the interpreter lock: the pairs go two at a time. The
    # check runs beside adjustments (the lens solved ahead, the last checks' solves) whose teams take every CPU
    # and wait for a thread put off its CPU: side by side on 12 threads, 16 views of 800 x 600 took 25 ms longer.
    return [fit for fit in in_parallel(fitted, sorted(both, key=lambda p: -int(match_counts[p]))[:n_pairs],
                                       workers=2) if fit is not None]


def epipolar_hold(adjusted, posed, pairs, match_counts, match_features, positions, n_pairs=12, fits=None):
    """(own, held): the median distance, in pixels at the image centre, of the matches of the `n_pairs`
    best-matched pairs of posed images from the epipolar planes of each pair's own essential matrix, and from
    those of the relative pose the adjustment gives the two, both through its camera and on the larger of the
    two sides; None without such a pair. Poses that hold the capture hold each pair as well as its own
    geometry does, a wrong solution or camera does not. `fits` are the pairs' own (`pair_fits`) through the
    adjustment's camera, where they were made already."""
    camera, row_of = adjusted["cameras"][0], {int(k): r for r, k in enumerate(posed)}
    f = camera.focal_lengths[0]
    rotations, translations = rotation_stack(adjusted), adjusted["translations"]
    if fits is None:
        fits = pair_fits(camera, posed, pairs, match_counts, match_features, positions, n_pairs)
    if not fits:
        return None
    own, held = [], []
    for p, rays1, rays2, residuals in fits:
        a, b = (row_of[int(k)] for k in pairs[p])
        turn = rotations[b] @ rotations[a].T
        with np.errstate(invalid="ignore", divide="ignore"):
            sines = epipolar_sines([turn], [translations[b] - turn @ translations[a]], rays1, rays2)[0]
        own.append(residuals)
        held.append(np.arcsin(np.clip(np.nan_to_num(sines, nan=1.0), 0.0, 1.0)) * f)
    return float(np.median(np.concatenate(own))), float(np.median(np.concatenate(held)))


def ray_homography_residuals(rays1, rays2, focal, max_error_px=2.0):
    """(inliers, residuals in pixels at the image centre) of the homography between two sets of rays in front
    of their cameras, fitted by RANSAC on their pinhole pixels at `focal`, the residuals measured as the angle
    between each second ray and its first ray's image (times the focal); None without a fit."""
    ahead = (rays1[:, 2] < -1e-6) & (rays2[:, 2] < -1e-6)           # canonical cameras look along -Z
    if ahead.sum() < 8:
        return None
    x1, x2 = (focal * r[ahead, :2] / -r[ahead, 2:] for r in (rays1, rays2))
    homography = geometry.estimate_homography(x1, x2, max_error_px=max_error_px)
    if homography is None:
        return None
    h = np.asarray(homography["h_matrix"])
    mapped = np.column_stack([x1, np.ones(len(x1))]) @ h.T * [1.0, 1.0, focal]     # rays of H·(u, v, 1)
    mapped /= np.linalg.norm(mapped, axis=1, keepdims=True) * np.sign(mapped[:, 2:])
    seen = np.column_stack([x2, np.full(len(x2), focal)])
    seen /= np.linalg.norm(seen, axis=1, keepdims=True)
    angles = np.arccos(np.clip(np.einsum("ij,ij->i", mapped, seen), -1.0, 1.0))
    residuals = np.full(len(rays1), np.inf)
    residuals[ahead] = angles * focal
    return int(homography["inliers"].sum()), residuals


FIT_MARGIN = 1.5     # one model's two-view distance over the other's that says it fits clearly worse


def choose_model(estimate, given_model, pairs, match_counts, match_features, positions, width, height,
                 given_focal=None):
    """(model, note, warnings): the lens model to pose with. The vote's verdict counts the pair votes of each
    model's column that certified and cover the image, which says little about fit when there are few views:
    both columns certify on a narrow pinhole lens, a capture that never turns on the spot gives no rotation
    vote to confirm a fisheye, and on a plane seen from afar the pinhole column may give no focal at all. So
    a fisheye verdict is checked on the two-view fit of the best-matched pairs, each model at its own focal
    (the given one for both; the fisheye's for a pinhole whose column has none: at the centre the two
    agree, and only the bend differs), and the pinhole is kept, with a warning, unless the fisheye's matches
    lie closer to what their pairs make of them; a fisheye they fit about as well as the pinhole stays in doubt
    for the adjustment to settle. A model given with --model is kept; a warning says when
    the other fits clearly better. Without a verdict, a given focal is a pinhole's, and otherwise the model
    whose column has a focal. A pinhole kept where nothing gives its focal starts from the fisheye's."""
    focals = estimated_focals(estimate)
    verdict = VERDICT_MODEL.get(estimate["camera_model"])
    check = {m: given_focal or f for m, f in focals.items()}
    if verdict == "fisheye" and not check["pinhole"]:
        check["pinhole"] = check["fisheye"]
    fits = None
    if all(check.values()) and (verdict == "fisheye" or given_model):
        fits = two_view_fit({m: make_camera(m, f, width, height, False) for m, f in check.items()}, pairs,
                            match_counts, match_features, positions)
    warnings = []
    if given_model:
        other = "fisheye" if given_model == "pinhole" else "pinhole"
        # A barrel lens fits a narrow fisheye better than a plain pinhole too, and the pinhole's lens holds it:
        # 20 views of 480 x 360 of a plane alone across 34° through k1 -0.05, --model pinhole, were told of
        # the fisheye and posed 1.9° off without their lens, and with it 0.0076° off.
        narrow = given_model == "pinhole" and check["fisheye"] and corner_deg(
            make_camera("fisheye", check["fisheye"], width, height, False)) < RECTILINEAR_CORNER_DEG
        if fits and fits[given_model] > FIT_MARGIN * fits[other] and not narrow:
            warnings.append(f"--model {given_model}: the two-view matches lie {fits[given_model]:.3f} px from their "
                            f"epipolar planes (median), {fits[other]:.3f} px through a {other} lens")
        return given_model, "given", warnings
    if verdict is None:
        # A given focal is a pinhole's unless --model fisheye says otherwise.
        verdict = "pinhole" if given_focal or focals["pinhole"] else "fisheye" if focals["fisheye"] else None
        if verdict is None:
            raise SystemExit("no focal length from the tracks; give --focal (and --model for a fisheye)")
        warnings.append(f"the tracks give no camera-model verdict; posing as {verdict}")
        return verdict, "no verdict", warnings
    if verdict == "fisheye" and fits:
        confirmed = "confirmed" if estimate["confirmed"] else "unconfirmed"
        fit_text = (f"two-view matches {fits['fisheye']:.3f} px from their epipolar planes, "
                    f"{fits['pinhole']:.3f} px as pinhole")
        if fits["fisheye"] >= fits["pinhole"]:
            against = (f"the tracks vote for a fisheye ({confirmed}), but a pinhole fits the two-view matches "
                       f"better ({fits['pinhole']:.3f} px from their epipolar planes against {fits['fisheye']:.3f} px)")
            # Without a pinhole focal (little parallax, a plane seen from afar) the pinhole starts from the
            # fisheye's, and the relief check after the adjustment tells whether the matches pin it; the camera
            # line says where the focal came from. Only where the two fit about as well is the fisheye advice
            # the evidence's: a pinhole wall 50 units away with four boxes, whose matches lay 0.049 px from
            # their epipolar planes against 0.230 px through the fisheye, was told to try --model fisheye.
            if not (given_focal or focals["pinhole"]):
                if fits["fisheye"] < FIT_MARGIN * fits["pinhole"]:
                    warnings.append(f"{against}, and the tracks give no pinhole focal length: posing as pinhole "
                                    f"from the fisheye's focal, {check['pinhole']:.2f} px (--model fisheye to "
                                    f"override)")
                return "pinhole", (f"fisheye verdict {confirmed}, pinhole fits better: {fit_text}; no pinhole "
                                   f"focal from the tracks, so it starts from the fisheye's"), warnings
            # Where the pinhole fits clearly better the evidence is the pinhole's, and the camera line says so;
            # a warning only where the two fit about as well, which the matches cannot tell apart.
            if fits["fisheye"] < FIT_MARGIN * fits["pinhole"]:
                warnings.append(Doubt(
                    f"the tracks vote for a fisheye ({confirmed}), and the two-view matches fit a pinhole about as "
                    f"well ({fits['pinhole']:.3f} px from their epipolar planes against {fits['fisheye']:.3f} px): "
                    f"posing as pinhole, which --model sets otherwise"))
            return "pinhole", f"fisheye verdict {confirmed}, pinhole fits better: {fit_text}", warnings
        if fits["pinhole"] < FIT_MARGIN * fits["fisheye"]:
            # On a plane the pairs fit any focal, and a narrow fisheye any pinhole, about as well: only all the
            # observations tell the two apart.
            warnings.append(Doubt(
                f"the tracks vote for a fisheye ({confirmed}), and the two-view matches fit a pinhole about as "
                f"well ({fits['pinhole']:.3f} px from their epipolar planes against {fits['fisheye']:.3f} px): "
                f"posing as fisheye, which --model sets otherwise"))
        return "fisheye", f"{confirmed}, {fit_text}", warnings
    return verdict, "from the tracks", warnings


class Doubt(str):
    """A warning that stands only where the adjustment leaves the question open: the two-view fits of a few
    pairs cannot tell a pinhole from a fisheye that fits about as well, and all the observations can (a wrong
    model bends the edges by pixels, which the gates leave out)."""


RELIEF_NOISES = 5.0
MIN_RELIEF_SHARE = 0.02
MIN_FOCAL_STIFFNESS = 0.15


def plane_relief(adjusted, keep, obs_point, obs_image):
    """What pins a focal on a scene that is mostly one plane: (per point, the parallax in pixels of its height
    off the points' dominant plane; the measured noise in pixels, 1 where unmeasured; the largest angle, in
    degrees, between the plane's normal as two of the cameras see it). The height h is seen across the
    point's widest views as f·h·b/Z², b twice the largest distance of their centres from their mean and Z
    its mean distance from them, and taken as the median over the point and its 8 nearest neighbours (a
    surface stands out of the plane together, noise does not). The plane is fitted to the points, then
    again to those within 3 times the median height of it, twice more, and then a quadric surface over the
    plane's axes the same way, the height taken off it. None with fewer than 50 points."""
    finite = ~adjusted["point_at_infinity"]
    kept = keep & finite[obs_point]
    points, row = np.unique(obs_point[kept], return_inverse=True)
    if len(points) < 50:
        return None
    x = adjusted["points"][points]
    near = np.ones(len(x), bool)
    for _ in range(3):
        centre = x[near].mean(axis=0)
        basis = np.linalg.svd(x[near] - centre, full_matrices=False)[2]
        normal = basis[-1]
        height = np.abs((x - centre) @ normal)
        near = height <= 3.0 * np.median(height)
    # Heights off the quadric surface fitted the same way: a focal off, or a lens the plain model could not
    # hold, bends the plane into a smooth bowl, so only what stands out of a smooth surface pins the focal.
    u, v = (x - centre) @ basis[0], (x - centre) @ basis[1]
    terms = np.column_stack([np.ones(len(x)), u, v, u * u, u * v, v * v])
    signed = (x - centre) @ normal
    for _ in range(3):
        fit, *_ = np.linalg.lstsq(terms[near], signed[near], rcond=None)
        height = np.abs(signed - terms @ fit)
        near = height <= 3.0 * np.median(height)
    rotations = rotation_stack(adjusted)
    centres = -np.einsum("nji,nj->ni", rotations, adjusted["translations"])[obs_image[kept]]
    views = np.bincount(row, minlength=len(points))[:, None]
    mean_centre = np.zeros((len(points), 3))
    np.add.at(mean_centre, row, centres)
    mean_centre /= views
    spread = np.zeros(len(points))
    np.maximum.at(spread, row, np.linalg.norm(centres - mean_centre[row], axis=1))
    distance = np.bincount(row, np.linalg.norm(x[row] - centres, axis=1), len(points)) / views[:, 0]
    parallax = adjusted["cameras"][0].focal_lengths[0] * height * 2.0 * spread / distance ** 2
    neighbours = orvane.spatial.KdTree3d(np.ascontiguousarray(x)).self_nearest_k(8).astype(np.int64)
    beside = np.where(neighbours < len(x), neighbours, np.arange(len(x))[:, None])
    parallax = np.median(np.column_stack([parallax, parallax[beside]]), axis=1)
    seen = rotations[np.unique(obs_image[kept])] @ normal
    turn = float(np.degrees(np.arccos(np.clip(np.min(seen @ seen.T), -1.0, 1.0))))
    return parallax, (adjusted["free_point_decision"] or {}).get("sigma_px") or 1.0, turn


def rotation_stack(adjusted):
    """(n, 3, 3): the world-to-camera rotation matrix of each adjusted image."""
    return np.array([np.asarray(geometry.RotQuaternion.from_wxyz_array(q).to_rotation_matrix())
                     for q in adjusted["quaternions_wxyz"]])


def projection_jacobians(adjusted, image, point):
    """(camera points, pose columns (n, 2, 6), point columns (n, 2, 3)) of the observations of `point` in
    `image` (index arrays): each pixel's derivative along the turn (about the camera) and shift of its image
    and along its point, a direction's shift columns zero. The projection's derivative is taken by central
    differences, which holds for any lens model. The rows go a few thousand at a time, on the calling thread:
    on four threads they took as long (12 ms for 50,761 rows) and took CPUs from the checks that run beside
    this one (16 views of 800 x 600 through a mild lens: 25 ms of the run)."""
    camera, rotations = adjusted["cameras"][0], rotation_stack(adjusted)
    n = len(image)
    p, j_pose, j_point = np.empty((n, 3)), np.empty((n, 2, 6)), np.empty((n, 2, 3))

    def piece(c):
        far = adjusted["point_at_infinity"][point[c]]
        pc = np.einsum("nij,nj->ni", rotations[image[c]], adjusted["points"][point[c]])
        pc = pc + np.where(far[:, None], 0.0, adjusted["translations"][image[c]])
        step = 1e-6 * np.linalg.norm(pc, axis=1, keepdims=True)
        d_proj = np.stack([(camera.ray_to_pixel_batch(np.ascontiguousarray(pc + step * e))
                            - camera.ray_to_pixel_batch(np.ascontiguousarray(pc - step * e))) / (2 * step)
                           for e in np.eye(3)], axis=2)                                   # (n, 2, 3)
        p[c] = pc
        # A row v of the projection's derivative turns with the camera as v·(−[pc]×) = pc × v, and follows its
        # point as v·R: entry by entry, NumPy's stacked 2 x 3 by 3 x 3 products cost several times more.
        x, y, z = (pc[:, None, a] for a in range(3))
        v0, v1, v2 = (d_proj[:, :, a] for a in range(3))
        turn, rot = j_pose[c], rotations[image[c]]
        turn[:, :, 0] = y * v2 - z * v1
        turn[:, :, 1] = z * v0 - x * v2
        turn[:, :, 2] = x * v1 - y * v0
        turn[:, :, 3:] = np.where(far[:, None, None], 0.0, d_proj)
        follow = j_point[c]
        for a in range(3):
            follow[:, :, a] = v0 * rot[:, None, 0, a] + v1 * rot[:, None, 1, a] + v2 * rot[:, None, 2, a]

    for lo in range(0, n, 8192):
        piece(slice(lo, lo + 8192))
    return p, j_pose, j_point


def focal_stiffness_px(adjusted, keep, obs_xy, obs_image, obs_point):
    """How far, in pixels (RMS over the observations), the residuals rise when the focal moves by 1 % and the
    poses and points follow it as far as they can: the curvature of the adjustment's cost along the focal
    once every other parameter is solved out (the Schur complement of the poses and points, linearised at
    the adjustment's solution, its gauge left free). Where the focal trades with the depths (a plane seen
    from nearly one direction) the poses and points take up nearly all of it. On 4000 finite points (every
    k-th): the curvature per observation does not depend on how many there are. None with too few
    observations."""
    camera, n_images = adjusted["cameras"][0], len(adjusted["quaternions_wxyz"])
    finite = keep & ~adjusted["point_at_infinity"][obs_point]
    mine = np.flatnonzero(sampled_observations(obs_point, finite, len(adjusted["points"]), n_images, per_image=0))
    if len(mine) < 20 * n_images:
        return None
    image, (used, row) = obs_image[mine].astype(np.int64), np.unique(obs_point[mine], return_inverse=True)
    p, j_pose, j_point = projection_jacobians(adjusted, image, obs_point[mine])
    # Shifts in units of the median distance: what the focal keeps once they are solved out does not depend on
    # their units, but the pseudo-inverse's cut does. A turn solved from one centre may leave the points 1e-5
    # away, where the shift columns ran to 1e7 px a unit and the focal came out 1e10 px stiff.
    j_pose[:, :, 3:] *= np.median(np.linalg.norm(p, axis=1))
    pixels = camera.ray_to_pixel_batch(np.ascontiguousarray(p))
    # Per observation its columns: the image's turn and shift (6), then the focal as a fraction of itself (a
    # focal scales the pixel's offset from the principal point), and the point's 3.
    j_camera = np.concatenate([j_pose, (pixels - np.asarray(camera.principal_point))[:, :, None]], axis=2)
    n_cols = 6 * n_images + 1
    columns = np.concatenate([6 * image[:, None] + np.arange(6), np.full((len(p), 1), n_cols - 1)], axis=1)
    blocks = np.einsum("nki,nkj->nij", j_camera, j_camera)
    normal = np.bincount((columns[:, :, None] * n_cols + columns[:, None, :]).ravel(), blocks.ravel(),
                         n_cols * n_cols).reshape(n_cols, n_cols)
    point_normal = np.bincount((9 * row[:, None] + np.arange(9)).ravel(),
                               np.einsum("nki,nkj->nij", j_point, j_point).ravel(), 9 * len(used)).reshape(-1, 3, 3)
    values, vectors = np.linalg.eigh(point_normal)
    whiten = vectors / np.sqrt(np.maximum(values, 1e-12 * values[:, -1:]))[:, None, :]
    pose_part = np.einsum("nki,nkj,njl->nil", j_camera[:, :, :6], j_point, whiten[row])
    focal_part = np.bincount((3 * row[:, None] + np.arange(3)).ravel(), np.einsum(
        "nk,nkj,njl->nl", j_camera[:, :, 6], j_point, whiten[row]).ravel(), 3 * len(used)).reshape(-1, 3)
    # Each point's coupling to the cameras, a few hundred points at a time, so that many images keep the
    # dense block small; one observation per point and image writes each (point, column) once.
    by_point = np.argsort(row, kind="stable")
    bounds = np.searchsorted(row[by_point], np.arange(0, len(used) + 512, 512))
    reduced = normal.copy()
    for k, (lo, hi) in enumerate(zip(bounds[:-1], bounds[1:])):
        if lo == hi:
            continue
        mine = by_point[lo:hi]
        coupled = np.zeros((min(512, len(used) - 512 * k), n_cols, 3))
        coupled[row[mine, None] - 512 * k, columns[mine, :6]] = pose_part[mine]
        coupled[:, -1] = focal_part[512 * k:512 * k + len(coupled)]
        flat = coupled.transpose(1, 0, 2).reshape(n_cols, -1)
        reduced -= flat @ flat.T
    variance = np.linalg.pinv(reduced, rcond=1e-10, hermitian=True)[-1, -1]
    return float(0.01 / np.sqrt(len(p) * variance)) if variance > 0 else None


def check_relief(run, model, progress):
    """Whether the matches pin an estimated focal that may rest on a plane alone (a seed off the plane, or
    short of parallax). Two things pin it: relief,
    `MIN_RELIEF_SHARE` of the points or more standing out of the plane by `RELIEF_NOISES` times the noise in
    parallax, and views of the plane from directions far enough apart, which the adjustment shows as a
    stiff focal: one 1 % off raising the residuals by `MIN_FOCAL_STIFFNESS` times the noise or more once the
    poses and points follow it. Without either the focal trades with the depths and the adjustment ends
    percents from it (1 % to 8 % on far walls seen across 7° to 9°), every rotation off with it. Returns
    (whether the focal is stiff, whether relief pins it, the sentence naming --model MODEL --focal to stop with
    where neither pins it, or None); (None, False, None) where nothing was measured. Where neither does, the
    chain goes on and stops with that sentence where the quarters of the points show the focal loose (see
    main)."""
    adjusted, keep = run["adjusted"], run["keep"]
    measured = plane_relief(adjusted, keep, run["obs_point"], run["obs_image"])
    stiffness = focal_stiffness_px(adjusted, keep, run["obs_xy"], run["obs_image"], run["obs_point"])
    if measured is None or stiffness is None:
        return None, False, None
    parallax, noise, turn = measured
    bound = RELIEF_NOISES * noise
    share = float(np.mean(parallax > bound))
    stiff = stiffness >= MIN_FOCAL_STIFFNESS * noise
    progress("relief", f"{100 * share:.1f} % of the points stand out of their plane by over {bound:.2f} px of "
                       f"parallax ({RELIEF_NOISES:g} times the noise); the views see the plane across {turn:.1f}°, "
                       f"and a focal 1 % off raises the residuals by {stiffness:.3f} px "
                       f"({stiffness / noise:.2f} times the noise)")
    unpinned = None
    if share < MIN_RELIEF_SHARE and not stiff:
        unpinned = (
            f"the focal length cannot be told from the matches: the views see one plane from afar, across "
            f"{turn:.1f}°, only {100 * share:.1f} % of its points stand out of it by over {bound:.2f} px of "
            f"parallax, and a focal 1 % off raises the residuals by {stiffness:.3f} px ({stiffness / noise:.2f} "
            f"times the noise) once the poses and points follow it, so the focal trades with the depths and an "
            f"estimate would pose every view off; give --model {model} --focal F")
    return stiff, share >= MIN_RELIEF_SHARE, unpinned


def rests_on_turns(estimate, model):
    """Whether the model's focal rests on rotation votes: pairs read as if the camera only turned."""
    columns = {VERDICT_MODEL.get(c["camera_model"]): c for c in estimate["vote"]["columns"]}
    column = columns.get(model) or (estimate["vote"] if model == "pinhole" else {})
    return column.get("family") == "Rotation"


PROBE_FACTORS = (0.8, 1.25)
PROBE_NOISE_RATIO = 0.8


def measured_noise(adjustment):
    """The noise an adjustment measured, in pixels; infinite where it measured none."""
    return (adjustment["free_point_decision"] or {}).get("sigma_px") or np.inf


def noise_of(run):
    """The noise the run's adjustment measured, in pixels; infinite where it measured none."""
    return measured_noise(run["adjusted"])


def noise_text(adjustment):
    """"noise N px", or what stands for it where growth posed too little for the adjustment to measure one (a
    pair alone)."""
    noise = measured_noise(adjustment)
    return f"noise {noise:.3f} px" if np.isfinite(noise) else "too few observations to measure the noise"


def noise_bar(n, errors=1.0):
    """The share of a model's noise that a freer one leaves where it lowers it by `errors` standard errors of
    the noise, σ/√(2n) over the n kept observations."""
    return 1.0 - errors / np.sqrt(2 * n)


def holds_more(adjusted, keep, than, than_keep, bar=1.0):
    """Whether the round `adjusted` (with what its filter kept, `keep`) leaves less noise than `bar` times
    `than`'s while it keeps 95 % as many observations: a seed again whose growth poses a few views off drops the
    observations that join them to the others and lowers the noise by what it dropped. 16 views turning 240°
    while moving by up to 0.03, through k1 -0.02, seeded again through the focal the lens reached, grew from
    another pair with the second half of the views 109° off the first, and kept 14,680 observations at 0.195 px
    of noise against 18,810 at 0.200 px."""
    return measured_noise(adjusted) < bar * measured_noise(than) and keep.sum() >= 0.95 * than_keep.sum()


def probe_focal(run, make_run, progress, warnings, why="the focal rests on rotation votes and the adjustment kept it"):
    """The better of `run` and runs seeded through the focal it started from times each of `PROBE_FACTORS`
    (`make_run(focal)` seeds, grows and adjusts). A focal read from rotation votes on views that also moved
    is off by their parallax, and where the parallax is little, the seed's pose through it reverses the
    baseline and the depths with it: a solution of its own, which the adjustment keeps, its focal near the
    vote (on 6 to 24 views of a scene in depth whose arc was cut to 3 % to 8 % of the test scene's, votes 8 %
    to 19 % long ended 6 % to 23 % long, the relative rotations 0.4° to 0.9° off (median) and the baselines
    turned 160° to 170°, where starts 5 % to 40 % under the vote ended within 1 % of the rendering focal). Where the
    adjustment moved the focal, the second seed through it may walk into that solution as well (492 px to 519
    px for 420), so the probes start from the focal the last run started from. Called only on a seed in depth
    short of parallax, or one from the plane through the vote's focal, whose focal is not stiff (see main).
    A probe wins when it poses
    as many views, keeps 95 % as many observations and leaves under `PROBE_NOISE_RATIO` of the noise (the
    reversed solutions left 1.4 to 2.2 times the noise of the right ones); one that ends 5 % or more from
    the other focal with about the same noise leaves a warning that the matches hardly tell the focal."""
    start, best = run["start_focal"], run
    for factor in PROBE_FACTORS:
        progress("probe", f"{why}: seed and growth again through {factor * start:.2f} px")
        other = make_run(factor * start)
        if (len(other["posed"]) >= len(best["posed"]) and other["keep"].sum() >= 0.95 * best["keep"].sum()
                and noise_of(other) < PROBE_NOISE_RATIO * noise_of(best)):
            best = other
            # A probe whose growth carried the focal on past its own seed, away from the run's, by as much as
            # seeds a refocus (5 %), found the focal on its side, and the other probe seeds on the far side of
            # the run: 14 views of 800 x 600 of a plane across 37°, voted 47 % long, went from 0.99 px of noise
            # to 0.065 px seeded through 0.8 times the vote, growth ending 15 % under that seed, and through
            # 1.25 times they ended at 1.02 px (4.8 s for 5.6 s, the same poses).
            if (other["grown"]["focal"] / (factor * start) - 1) * np.sign(factor - 1) > 0.05:
                break
        elif noise_of(other) < noise_of(best) / PROBE_NOISE_RATIO:
            focals = [r["adjusted"]["cameras"][0].focal_lengths[0] for r in (best, other)]
            if abs(focals[1] / focals[0] - 1) > 0.05:
                warn(warnings, f"seeded through {best['start_focal']:.2f} px and {factor * start:.2f} px the "
                               f"adjustment ends at {focals[0]:.2f} px and {focals[1]:.2f} px with about the same "
                               f"noise ({noise_of(best):.3f} px and {noise_of(other):.3f} px): the matches hardly "
                               f"tell the focal; give --focal F")
    return best


def residual_rings(camera, residuals, obs_xy, gate_px=4.0):
    """The median residual within the gate in the inner half of the image radius and in its outer quarter."""
    cx, cy = camera.principal_point
    radius = np.hypot(obs_xy[:, 0] - cx, obs_xy[:, 1] - cy) / np.hypot(cx, cy)
    within = residuals < gate_px
    inner, outer = within & (radius < 0.5), within & (radius > 0.75)
    if inner.sum() < 20 or outer.sum() < 20:
        return None
    return float(np.median(residuals[inner])), float(np.median(residuals[outer]))


def radial_bend_px(camera, adjusted, obs_xy, obs_image, obs_point, keep):
    """(bend, its standard error, the observations fitted), the first two in pixels: the cubic term, at the far
    image corner, of the kept observations' residuals along their radius (observed minus projected, negative
    towards the centre) fitted as a·s + b·s³ of s, the radius over the far corner's. A lens the plain model
    cannot hold leaves it: the focal, poses and points take up what grows linearly and no more, while a lens
    that holds leaves only noise. None with too few observations."""
    rotations = rotation_stack(adjusted)
    points, images = obs_point[keep], obs_image[keep]
    finite = np.where(adjusted["point_at_infinity"][points], 0.0, 1.0)[:, None]
    rays = (np.einsum("nij,nj->ni", rotations[images], adjusted["points"][points])
            + finite * adjusted["translations"][images])
    rays /= np.linalg.norm(rays, axis=1, keepdims=True)
    front = rays[:, 2] < 0                        # canonical cameras look along -Z
    if front.sum() < 100:
        return None
    xy = obs_xy[keep][front]
    offset = xy - np.asarray(camera.principal_point)
    radius = np.linalg.norm(offset, axis=1)
    cx, cy = camera.principal_point
    s = radius / np.hypot(max(cx, camera.width - cx), max(cy, camera.height - cy))
    radial = np.einsum("ij,ij->i", xy - camera.ray_to_pixel_batch(np.ascontiguousarray(rays[front])), offset)
    radial /= np.maximum(radius, 1e-9)
    basis = np.column_stack([s, s ** 3])
    coefficients, *_ = np.linalg.lstsq(basis, radial, rcond=None)
    noise = np.mean((radial - basis @ coefficients) ** 2)
    return float(coefficients[1]), float(np.sqrt(noise * np.linalg.inv(basis.T @ basis)[1, 1])), len(radial)


def bend_is_shown(bend):
    """Whether the residuals show the bend beyond chance: the cost the cubic term takes off, (bend / its
    standard error)² times the noise², against what one free parameter takes off by chance among n
    observations, ln n times the noise² (the Bayesian information criterion). A size in pixels would not
    serve: how far a lens bends the poses grows with the views and observations that see it, not with the
    bend alone (16 views of 800 x 600 through k1 -0.02 bend 0.09 px, 5.5 times their standard error, and the
    plain model poses them seven times as far off as the lens)."""
    return bool(bend) and (bend[0] / bend[1]) ** 2 > np.log(bend[2])


def lens_gain(adjusted, keep, obs_xy, obs_image, obs_point, release_focal=True):
    """(cost taken off, what chance takes off), both in units of the noise², or None with too few observations:
    the plain model and the spline lens of `TRIAL_COEFFICIENTS` solved on the same sampled points (every k-th,
    4000 at least: on 30 views of 1024 x 768, 0.3 s), each with the poses and points free from the adjustment's
    and the focal free unless `release_focal` is False,
    and the cost of the observations both hold within `TRIAL_GATE` times the plain model's noise compared.
    Chance takes off what the lens's free parameters take off by chance among the n residuals held, ln n each
    (the Bayesian information criterion). Where an estimated focal and the depths take up most of a lens (a
    short track, a far plane), what is left bends little, and only solving the lens tells: 10 views of 480 x
    360 on a short track through k1 -0.05 bend 1.0 standard error, the lens takes 2563 times the noise² off
    (chance 41), and the plain model poses them 60 times as far off as the lens; through k1 -0.005 on 16 views
    of 800 x 600, 380 (chance 44); through k1 +0.005 on a tenth of the arc, 61 (chance 44), where the plain
    model posed them 3.5 times as far off as the lens (a sample of 2000 points took 30 off, under its chance of
    41). On 27 pinhole and plane captures of 10 to 60 views it took off 83 at most (a short track, where the
    whole solve then left the same noise), and mostly less than nothing, where the plain model holds an
    observation the lens leaves out."""
    camera, n_images = adjusted["cameras"][0], len(adjusted["quaternions_wxyz"])
    mine = sampled_observations(obs_point, keep, len(adjusted["points"]), n_images, per_image=0)

    def solve(start, spline):
        return adjust_from(dict(adjusted, cameras=[start]), mine, obs_xy, obs_image, obs_point,
                           opt_f=release_focal, opt_bspline=spline, schedule=[(4.0, 1.0)])

    plain, lens = side_by_side(
        lambda: solve(camera, False),
        lambda: solve(camera.refit(SPLINE_MODEL[model_of(camera)], coeff_count=TRIAL_COEFFICIENTS)[0], True))
    gate = TRIAL_GATE * measured_noise(plain)
    held = (plain["residual_norms"] < gate) & (lens["residual_norms"] < gate)
    if held.sum() < 20 * n_images:
        return None
    plain_cost, lens_cost = np.sum(plain["residual_norms"][held] ** 2), np.sum(lens["residual_norms"][held] ** 2)
    noise2 = lens_cost / (2 * held.sum())
    return float((plain_cost - lens_cost) / noise2), float(TRIAL_COEFFICIENTS * np.log(2 * held.sum()))


TRIAL_COEFFICIENTS = 4
TRIAL_GATE = 4.0
SAMPLED_GIVEN_ERRORS = 3.0


ONE_CAMERA_NOISE_RATIO = 0.7


ODD_FOCAL_GAP = 10.0
ODD_FOCAL_ERRORS = 3.0


def rotation_spreads_deg(adjusted, keep, obs_image, obs_point):
    """(per image, the standard deviation in degrees of its rotation along its least held axis; its kept
    observations): the curvature of the cost of its own observations at the adjustment's solution, its shift
    and its points solved out, each point held only by what the other images observe of it, and the others'
    poses held. A view whose points are few, in one corner or barely placed by the others (their depths
    trade with its turn) is held loosely however small its residuals."""
    mine = np.flatnonzero(keep)
    image, point = obs_image[mine].astype(np.int64), obs_point[mine].astype(np.int64)
    n_images, n_points = len(adjusted["quaternions_wxyz"]), len(adjusted["points"])
    _, j_pose, j_point = projection_jacobians(adjusted, image, point)
    # Every 3 x 3 and 2 x 2 product below is written out entry by entry over all the observations at once:
    # NumPy's stacked products and inverses of such small matrices cost far more per matrix than the sums.
    q = [[j_point[:, r, a] for a in range(3)] for r in range(2)]
    pairs = ((0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2))
    own = {(a, b): q[0][a] * q[0][b] + q[1][a] * q[1][b] for a, b in pairs}
    # A direction, or a point seen along one ray, leaves its depth free: a bound far below its other axes.
    bound = 1e-9 * (own[0, 0] + own[1, 1] + own[2, 2]) + 1e-12
    h = {ab: np.bincount(point, own[ab], n_points)[point] + (bound if ab[0] == ab[1] else 0.0) for ab in pairs}
    # The inverse of each observation's point block, by its cofactors.
    c00, c01, c02 = (h[1, 1] * h[2, 2] - h[1, 2] ** 2, h[0, 2] * h[1, 2] - h[0, 1] * h[2, 2],
                     h[0, 1] * h[1, 2] - h[0, 2] * h[1, 1])
    c11, c12, c22 = (h[0, 0] * h[2, 2] - h[0, 2] ** 2, h[0, 1] * h[0, 2] - h[0, 0] * h[1, 2],
                     h[0, 0] * h[1, 1] - h[0, 1] ** 2)
    det = h[0, 0] * c00 + h[0, 1] * c01 + h[0, 2] * c02
    inverse = [[c00, c01, c02], [c01, c11, c12], [c02, c12, c22]]
    # What the point leaves of each residual direction: W = I - Jq H⁻¹ Jqᵀ, symmetric.
    qh = [[sum(q[r][b] * inverse[b][a] for b in range(3)) / det for a in range(3)] for r in range(2)]
    w00, w01, w11 = (1.0 - sum(qh[0][a] * q[0][a] for a in range(3)), -sum(qh[0][a] * q[1][a] for a in range(3)),
                     1.0 - sum(qh[1][a] * q[1][a] for a in range(3)))
    # Per image, Σ Jᵀ W J over its observations: one product of its rows, in image order.
    order = np.argsort(image, kind="stable")
    starts = np.concatenate([[0], np.cumsum(np.bincount(image, minlength=n_images))])
    rows = np.take(j_pose, order, axis=0)
    w00, w01, w11 = (np.take(w, order)[:, None] for w in (w00, w01, w11))
    weighed = np.empty_like(rows)                                         # W J
    weighed[:, 0] = w00 * rows[:, 0] + w01 * rows[:, 1]
    weighed[:, 1] = w01 * rows[:, 0] + w11 * rows[:, 1]
    per_image = np.array([rows[lo:hi].reshape(-1, 6).T @ weighed[lo:hi].reshape(-1, 6)
                          for lo, hi in zip(starts[:-1], starts[1:])])
    noise = measured_noise(adjusted)
    noise = noise if np.isfinite(noise) else 1.0
    spreads = np.array([turn_spread(c) for c in per_image])
    return np.degrees(noise * spreads), np.bincount(image, minlength=n_images)


def turn_spread(curvature):
    """The standard deviation, at unit noise in radians, of the turn that the 6 x 6 `curvature` of a turn and a
    shift holds along its least held axis, the shift solved out; infinite where it holds none (too few
    observations). A shift the observations leave free (a view that barely moved its centre, about points far
    off) holds nothing of the turn either."""
    c = curvature
    turn = c[:3, :3] - c[:3, 3:] @ np.linalg.pinv(c[3:, 3:], rcond=1e-10, hermitian=True) @ c[3:, :3]
    values = np.linalg.eigvalsh(turn)
    return np.sqrt(1.0 / values[0]) if values[0] > 1e-10 * max(values[-1], 1e-300) else np.inf


RUNAWAY_FOCAL_RATIO = 3.0


def times_apart(a, b):
    """How many times the larger of two positive values `a` and `b` is the smaller."""
    return max(a / b, b / a)


FOCAL_FOLDS = 4
# The quarters' turns freed over held past √FOCAL_FOLDS: the focal alone then turns each quarter's views √3
# times as far as the poses' own spread does. Of 43 walls 15 to 50 units away, the 6 whose quarters turned the
# views 2 to 3 times as far were posed 2.2 to 10.9 times as far off as with the focal given (0.0032° to
# 0.0178°), with no word at 3; of the 22 under 2, 18 within 1.7 times and 4 up to 4.2 times.
LOOSE_FOCAL_RATIO = np.sqrt(FOCAL_FOLDS)
NEAR_SHARE = 0.1


def relative_turns_deg(a, b):
    """Over every pair of images (i, j), the angle in degrees between R_i·R_jᵀ of adjustment `a` and of `b`:
    how far one turns the views from the other, whatever gauge each took."""
    ra, rb = rotation_stack(a), rotation_stack(b)
    i, j = np.triu_indices(len(ra), 1)
    cosines = (np.einsum("nij,nij->n", ra[i] @ ra[j].transpose(0, 2, 1), rb[i] @ rb[j].transpose(0, 2, 1)) - 1) / 2
    return np.degrees(np.arccos(np.clip(cosines, -1.0, 1.0)))


def fold_solves(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale, release, start=0, spline=False):
    """Per fold from `start` on, as it is solved: (the focal it ends at, per pair of images in
    `relative_turns_deg`'s order the square of how far it turns their relative rotation from the round's, in
    degrees²): the last round solved again from where it ended on each of `FOCAL_FOLDS` parts of the points on
    its own (a fixed shuffle), with the focal released where `release` (a lens's spline held) and the camera
    held otherwise; a lens's spline released where `spline`."""
    part = fold_of(adjusted, obs_point)
    for fold in range(start, FOCAL_FOLDS):
        yield fold_solve(adjusted, keep & (part == fold), obs_xy, obs_image, obs_point, gate, scale, release,
                         spline)


def fold_of(adjusted, obs_point):
    """Per observation, the fold of its point: a fixed shuffle of the points into `FOCAL_FOLDS` parts."""
    return (np.random.default_rng(0).permutation(len(adjusted["points"])) % FOCAL_FOLDS)[obs_point]


def fold_solve(adjusted, mine, obs_xy, obs_image, obs_point, gate, scale, release, spline=False):
    """One fold of `fold_solves`, on the observations `mine`."""
    solved = adjust_from(adjusted, mine, obs_xy, obs_image, obs_point, opt_f=release, opt_bspline=spline,
                         schedule=[(gate, scale)])
    return solved["cameras"][0].focal_lengths[0], relative_turns_deg(solved, adjusted) ** 2


def in_background(fn, *args):
    """A future of fn(*args), on a thread of its own."""
    pool = ThreadPoolExecutor(1)
    try:
        return pool.submit(fn, *args)
    finally:
        pool.shutdown(wait=False)


def begun_for(key, fn, *args):
    """fn(*args) begun on a thread of its own for `key` (the adjustment or run it reads), while other work
    goes on: (key, its future), read by `made_for`."""
    return key, in_background(fn, *args)


def made_for(begun, key, fn, *args):
    """What `begun` (of `begun_for`, or None) made, where it was begun for `key`; fn(*args) now otherwise."""
    return begun[1].result() if begun_for_key(begun, key) else fn(*args)


def begun_for_key(begun, key):
    """Whether `begun` (of `begun_for`, or None) was begun for `key`: the same object, or a tuple of the same
    objects."""
    if begun is None:
        return False
    if isinstance(key, tuple):
        return isinstance(begun[0], tuple) and len(begun[0]) == len(key) and all(
            a is b for a, b in zip(begun[0], key))
    return begun[0] is key


def side_by_side(*calls):
    """[f() for f in calls], each on a thread of its own: small adjustments spend much of their time between
    their parallel loops, which others fill, and each gives the same answer on any number of threads."""
    with ThreadPoolExecutor(len(calls)) as pool:
        return [future.result() for future in [pool.submit(f) for f in calls]]


def fold_turns(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale, *releases):
    """[per release in `releases`, (the focal each fold ends at, per pair the mean square over the folds of how
    far a fold turns it)]: `fold_solves` over every fold, all of them side by side."""
    part = fold_of(adjusted, obs_point)
    solved = side_by_side(*(functools.partial(fold_solve, adjusted, keep & (part == fold), obs_xy, obs_image,
                                              obs_point, gate, scale, release)
                            for release in releases for fold in range(FOCAL_FOLDS)))
    turns = []
    for k in range(len(releases)):
        focals, pairs = zip(*solved[k * FOCAL_FOLDS:(k + 1) * FOCAL_FOLDS])
        turns.append((np.array(focals), np.mean(pairs, axis=0)))
    return turns


def focal_folds(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale):
    """(the focal each fold ends at, how many times as far the folds turn the views with the focal released as
    with the camera held, at the RMS over every pair, and the held folds' turns per pair): `fold_turns` once
    with the focal released and once with the camera held. Where little pins a focal (a plane seen from afar),
    the folds tell how closely the matches hold it and what it moves. Where a point that two views alone held near the
    cameras held the focal (`near_pairs`), one fold ended where the round did while the other three lay within
    about 0.3 % of the rendering focal (4 walls, 0.3 % to 3 % off). Without such points, of 70 walls 20 to 50
    units away, alone or with one to six boxes, 20 views of 480 x 360 to 1024 x 768, the folds of 6 turned the
    views over 3 times as far freed as held: 2 of them were posed 7 and 9 times as far off as with the focal
    given, the other 4 within 4 times. The folds of 6 more, posed 6 to 14 times as far off but at most
    0.0096°, turned them less: there the matches lean to one focal together. Of those that turned them 2 to 3
    times as far, all were posed 2.2 to 10.9 times as far off (`LOOSE_FOCAL_RATIO`)."""
    (focals, freed), (_, held_pairs) = fold_turns(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale, True,
                                                  False)
    held = np.sqrt(np.mean(held_pairs))
    return focals, (np.sqrt(np.mean(freed)) / held if held > 0 else np.inf), held_pairs


def loose_rotations_warning(held_pairs, weak, n_images, focal, noise, turned=True):
    """The warning that the matches hold the rotations more loosely than the noise (of views that nearly only
    turned where `turned`), or None: a fold of `FOCAL_FOLDS` turns the views from the round by about
    √(FOCAL_FOLDS - 1) times the round's own error, which `held_pairs` (`fold_turns`, the camera held) gives
    over the pairs of images that the `weak` views (`weak_views`, named on their own) leave."""
    i, j = np.triu_indices(n_images, 1)
    firm = ~np.isin(i, weak) & ~np.isin(j, weak)
    if not firm.any():
        return None
    held_deg = float(np.sqrt(np.mean(held_pairs[firm])))
    error = held_deg / np.sqrt(FOCAL_FOLDS - 1)
    px = np.radians(error) * focal
    if not px > noise:
        return None
    return (("the views nearly only turned, and their matches" if turned else "the matches")
            + f" hold the rotations to about {error:.3f}° ({px:.2f} px "
            f"at the focal, over the noise of {noise:.3f} px): each quarter of the points alone turns the views "
            f"{held_deg:.3f}° from where all of them put them, and every pose may be off by as much or more")


def near_pairs(adjusted, keep, obs_image, obs_point):
    """Per point, whether two kept observations alone hold it and one of them lies nearer its camera than
    `NEAR_SHARE` of the median observation's distance: a match of two views that nothing else checks, whose
    shift in the image with the camera's a hundred times that of the median point's pins the poses, and
    through them the depths and a focal they trade with. On 20 views of 480 x 360 of a wall 30 units away
    with two boxes, two such points 2 % to 3 % as far as the others (one matched between opposite corners of
    two views) held the focal 3.2 % long, the views 0.12° off (0.0092° with the focal given); without them it
    ends 0.02 % off, 0.0050°. Left out of the last round, on the captures seeded from a plane or short of
    parallax they changed 17 of 70 walls, 13 closer (0.15° to 0.0032° at best) and 4 up to 2.3 times further
    (at most 0.0061°); with the focal given 15, all closer (up to 23 times); 34 of 50 panoramas taken by hand,
    31 closer (0.107° to 0.0092° at best) and 3 at most 5 % further; and 13 of 66 short tracks through the
    test scene, 11 closer and 2 up to 1.35 times further. Of 135 more captures whose seed had its parallax
    (panoramas taken by hand, the test scene on tracks, folders of two focals), they changed 12, 11 closer
    (0.093° to 0.0094° at best) and one 1.18 times further (0.0013°)."""
    finite = keep & ~adjusted["point_at_infinity"][obs_point]
    near = np.zeros(len(adjusted["points"]), bool)
    if not finite.any():
        return near
    image, point = obs_image[finite], obs_point[finite]
    p = np.einsum("nij,nj->ni", rotation_stack(adjusted)[image], adjusted["points"][point])
    distance = np.linalg.norm(p + adjusted["translations"][image], axis=1)
    near[point[distance < NEAR_SHARE * np.median(distance)]] = True
    return near & (np.bincount(obs_point[keep], minlength=len(near)) == 2)


def near_left_out(plain, lens):
    """What a weighing of the plain model's round against the lens's says of the near points (see `near_pairs`)
    it left out of each: '' where none."""
    said = ([f"the plain model's without {plain} point{'s' if plain > 1 else ''}"] if plain else []) + (
        [f"the lens's without {lens}"] if lens else [])
    return (f" ({', '.join(said)} of two views nearer a camera than {NEAR_SHARE:g} of the median distance)"
            if said else "")


def without_near_pairs(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale, release_focal):
    """(adjustment, kept, how many points it left out): the last round without the points `near_pairs` finds
    (see `round_without`), or `adjusted` and `keep` as they are where it finds none."""
    near = near_pairs(adjusted, keep, obs_image, obs_point)
    if not near.any():
        return adjusted, keep, 0
    return (*round_without(adjusted, keep, near, obs_xy, obs_image, obs_point, gate, scale, release_focal),
            int(near.sum()))


def round_without(adjusted, keep, drop, obs_xy, obs_image, obs_point, gate, scale, release_focal,
                  release_spline=False):
    """(adjustment, kept): the last round on the kept observations of the points `drop` (a mask, or None for
    none) leaves, a lens's spline held unless `release_spline`, going on from its iteration cap
    `FINAL_CONTINUATIONS` times at most; kept are those of them it could measure, of points still seen twice."""
    mine = keep if drop is None else keep & ~drop[obs_point]
    solved = adjusted
    for _ in range(1 + FINAL_CONTINUATIONS):
        solved = adjust_from(solved, mine, obs_xy, obs_image, obs_point, opt_f=release_focal,
                             opt_bspline=release_spline, schedule=[(gate, scale)])
        if solved["free_point_decision"] is None or solved["free_point_decision"]["converged"]:
            break
    residuals = np.full(len(keep), np.inf)
    residuals[mine] = solved["residual_norms"]
    # The round can carry a point behind the camera, where its observation measures nothing: one kept so left
    # NaN in the curvature of its view's rotation, and an infinite error in the file.
    kept = mine & np.isfinite(residuals)
    kept &= np.bincount(obs_point[kept], minlength=len(solved["points"]))[obs_point] >= 2
    return dict(solved, residual_norms=residuals), kept


COARSE_SHARE = 0.3
LEAN_ERRORS = 2.0
LEANING_LENS_ERRORS = 3.0


def feature_sizes(features):
    """Per image, the size of each feature: the square root of its affine shape's determinant."""
    return [np.sqrt(np.abs(np.linalg.det(np.asarray(shapes, np.float64).reshape(-1, 2, 2))))
            for _, shapes, _ in features]


def coarse_lean(adjusted, keep, obs_xy, obs_image, obs_point, obs_size, gate, scale, focals):
    """(the last round solved again from where it ended on the points none of whose kept features is among the
    coarsest `COARSE_SHARE` of them, the lens's spline held, and how many standard errors of a random part of
    that size its focal lies from the round's), or None where the folds' focals (`focal_folds`) give no spread.
    A coarse feature's position moves with the blur of its wide window: on a plane seen from afar, where the
    relief that pins the focal is a few box edges, the coarse ones lean the focal together, which no random
    part of the points shows. Of 42 walls 15 to 50 units away, the finer points put the focal closer to the
    rendering one on all 22 whose focal lay over 2 standard errors from the round's (on 20 views of 480 x 640 of
    a wall 30 units away with four boxes, 0.02 % off for 0.18 %), and on about half of the others. Of 12 walls
    whose focal lay over 3 of them away, 11 were posed closer with the focal held at the finer points' (up to
    4.7 times: 0.0135° to 0.0029°, 0.0016° with the focal given), one 1.4 times further (0.0023° to
    0.0033°); of 14 more between 2 and 3 (`LEAN_ERRORS`), 12 closer (up to 7.2 times: 20 views of 1024 x 768
    of a wall 40 units away with two slabs, 0.0036° to 0.0005°, as with the focal given) and 2 the same; of 20
    walls rendered afterwards, the 2 between 2 and 3 were posed 1.7 times closer and 1.14 times further."""
    coarsest = np.zeros(len(adjusted["points"]))
    np.maximum.at(coarsest, obs_point[keep], obs_size[keep])
    seen = np.unique(obs_point[keep])
    fine = coarsest <= np.quantile(coarsest[seen], 1.0 - COARSE_SHARE)
    share = fine[seen].mean()
    error = np.std(focals, ddof=1) / np.sqrt(len(focals))     # the round's own, from its folds
    if not (error > 0 and 0 < share < 1):
        return None
    solved = adjust_from(adjusted, keep & fine[obs_point], obs_xy, obs_image, obs_point, opt_f=True,
                         opt_bspline=False, schedule=[(gate, scale)])
    moved = solved["cameras"][0].focal_lengths[0] - adjusted["cameras"][0].focal_lengths[0]
    return solved, moved / (error * np.sqrt(1.0 / share - 1.0))


def leaning_lens_warning(errors, focal):
    """The warning that the coarse features lean the focal of a lens solved with them, the finer ones' held. The
    lens the finer points are solved through is the one all of them shaped, and it keeps part of the lean: of
    10 walls 30 to 50 units away through k1 ±0.01 whose finer points lay over `LEANING_LENS_ERRORS` standard
    errors away, 5 were still posed 5 to 9 times as far off as with the focal given (3 of them without a
    word), their focals 0.04 % to 0.3 % short; the other 5 were posed within 1.6 times of it. Of 4 such walls
    between 2 and 3, none was posed over 1.2 times as far off; of the pinhole walls that leaned without the
    warning of the folds, none over 3.2 times."""
    return (f"the coarse features put the focal {abs(errors):.1f} standard errors from where the finer ones put "
            f"it, {focal:.2f} px, through a lens solved with them all: the last round holds the focal there, but "
            f"the lens keeps some of their lean, and every pose may be off with it; give --focal F where it is "
            f"known")


def loose_focal_warning(focals, ratio):
    """The warning that the matches hold the focal too loosely for the poses, or None (see `focal_folds`)."""
    if not ratio > LOOSE_FOCAL_RATIO:
        return None
    ends = ", ".join(f"{f:.2f}" for f in focals[:-1]) + f" and {focals[-1]:.2f} px"
    return (f"solved on each quarter of the points alone, the focal ends at {ends}, and the quarters turn the views "
            f"{ratio:.1f} times as far apart as with the focal held: the matches hold the focal loosely, and every "
            f"pose may be off with it; give --focal F where it is known")


WEAK_VIEW_RATIO = 10.0


def weak_views(adjusted, keep, obs_image, obs_point):
    """The images whose rotation their observations hold over `WEAK_VIEW_RATIO` times as loosely as the median
    image's (`rotation_spreads_deg`), with those spreads and counts. On 205 captures of 12 to 30 views (the
    test scene on short tracks, far walls, panoramas taken by hand, folders of two focals) the loosest view
    was held at most 7 times as loosely as the median view, 2 times on the scenes and walls. 8 end views of 5
    panoramas taken by hand, held 13 to 985 times as loosely with 6 to 169 observations (the median view 700
    to 1,400), were posed 0.19° to 10° off, 7 of them further off than any other view of their capture; a
    photograph of another focal, 12 times."""
    spreads, counts = rotation_spreads_deg(adjusted, keep, obs_image, obs_point)
    weak = np.flatnonzero(spreads > WEAK_VIEW_RATIO * np.median(spreads))
    return weak, spreads, counts


def weak_view_warning(weak, spreads, counts, names, other_camera=False):
    """The warning that names the views `weak_views` found, or None. Where the photographs may not share one
    camera (`other_camera`), that is what may leave them loose, and no photographs would mend it."""
    if not len(weak):
        return None
    listed = [f"{names[k]} ({counts[k]} observations, " + (f"{spreads[k]:.2g}°)" if np.isfinite(spreads[k]) else
                                                           "too few to hold it)") for k in weak]
    one = len(weak) == 1
    return (f"the observations of {listed[0] if one else ', '.join(listed[:-1]) + ' and ' + listed[-1]} hold "
            f"{'its rotation' if one else 'their rotations'} over {WEAK_VIEW_RATIO:g} times less closely than the "
            f"median view's ({np.median(spreads):.2g}°, one standard deviation): "
            f"{'its pose' if one else 'their poses'} may be off" + ("" if other_camera else
            f"; photographs that overlap {'it' if one else 'them'} more would hold {'it' if one else 'them'}"))


def across(keep, obs_image, obs_point, n_points, group):
    """Per point, whether kept observations of it lie in the images `group` (a mask) and in the others."""
    inside = group[obs_image]
    sides = np.zeros((n_points, 2), bool)
    sides[obs_point[keep & inside], 0] = True
    sides[obs_point[keep & ~inside], 1] = True
    return sides.all(axis=1)


def group_spread_deg(adjusted, keep, obs_image, obs_point, group):
    """The standard deviation in degrees of the turn of the images `group` (a mask over the images) as one rigid
    body against the others, held, along its least held axis: `rotation_spreads_deg`'s measure for a group. Only
    the points that images on both sides observe hold it (a point of the group alone moves with it), each solved
    out on all its kept observations, and the group's shift is solved out as a view's is."""
    inside = group[obs_image]
    mine = np.flatnonzero(keep & across(keep, obs_image, obs_point, len(adjusted["points"]), group)[obs_point])
    if not len(mine):
        return np.inf
    image, point = obs_image[mine].astype(np.int64), obs_point[mine].astype(np.int64)
    _, _, j_point = projection_jacobians(adjusted, image, point)
    rotations = rotation_stack(adjusted)
    centres = np.einsum("nji,nj->ni", rotations, -np.asarray(adjusted["translations"]))
    far = adjusted["point_at_infinity"][point]
    # Moving the group's cameras moves its observations as the inverse motion of their points would: about the
    # group's mean centre, a direction by the turn alone.
    arm = adjusted["points"][point] - np.where(far[:, None], 0.0, centres[group].mean(axis=0))
    motion = np.zeros((len(mine), 3, 6))
    motion[:, [0, 1, 2], [1, 2, 0]] = -arm[:, [2, 0, 1]]
    motion[:, [1, 2, 0], [0, 1, 2]] = arm[:, [2, 0, 1]]
    motion[:, :, 3:] = np.where(far[:, None, None], 0.0, -np.eye(3))
    j_group = np.where(inside[mine][:, None, None], j_point @ motion, 0.0)               # (n, 2, 6)
    rows, at = np.unique(point, return_inverse=True)
    held = np.zeros((len(rows), 3, 3))
    np.add.at(held, at, np.matmul(j_point.transpose(0, 2, 1), j_point))
    coupling = np.zeros((len(rows), 6, 3))
    np.add.at(coupling, at, np.matmul(j_group.transpose(0, 2, 1), j_point))
    bound = 1e-9 * np.trace(held, axis1=1, axis2=2) + 1e-12
    curvature = np.einsum("nij,nik->jk", j_group, j_group) - np.einsum(
        "nij,njk,nlk->il", coupling, np.linalg.inv(held + bound[:, None, None] * np.eye(3)), coupling)
    noise = measured_noise(adjusted)
    return float(np.degrees((noise if np.isfinite(noise) else 1.0) * turn_spread(curvature)))


def ancestry(parent, k):
    """k and its ancestors along `parent` (-1 above a root), nearest first."""
    line = [k]
    while parent[line[-1]] >= 0:
        line.append(parent[line[-1]])
    return line


def loose_groups(adjusted, keep, obs_image, obs_point, spreads, counts, matched, consensus, weak=()):
    """None, or (groups, against, (widest, median)): the groups of images, as index arrays, that hang together by
    too little, the strongest pair whose matches hold them together against the poses (its images, the
    consensus of its matches, the points kept at the weakest link between them) or None, and the loosest
    group's spread beside the median view's (0 where none is loose by its spread). Where no track reaches past
    two views, growth poses an image from the points of others it hardly shares: 12 views turning 360° in
    steps of 33° at 51° of view, each sharing points with its neighbours alone, fell into groups of two or
    three whose relative turns were 57° to 140° off, each group held tightly on its own and to the next by 0 to
    22 points, while neighbours across them agreed on a relative pose by 328 to 564 matches. The candidates are
    the two sides of each link of the tree that joins the images through their most shared points. A side is
    loose where the others hold it as a whole over `WEAK_VIEW_RATIO` times less closely than the median view
    holds its own rotation (`spreads` and `counts`, `rotation_spreads_deg`'s), or where the matches of an image
    pair across it (`matched`, rows (a, b, matches)) agree on a relative pose (`consensus(a, b)`, of their own
    matches) by over twice the points that the poses keep across the weakest link between them: right poses
    keep most of them as points of both, which cross every link between the two. Cutting the loose links
    leaves the groups; where all but the largest are single views that `weak` (`weak_views`) names already,
    that warning says it."""
    n_images = len(adjusted["quaternions_wxyz"])
    if n_images < 4:
        return None
    # The points each two images share, from the kept observations in point order: a dense table of points by
    # images would take gigabytes on a large capture.
    point, image = obs_point[keep].astype(np.int64), obs_image[keep].astype(np.int64)
    rank = np.argsort(point * n_images + image, kind="stable")
    point, image = point[rank], image[rank]
    shared = np.zeros(n_images * n_images)
    for step in range(1, len(point)):
        same = np.flatnonzero(point[step:] == point[:-step])
        if not len(same):
            break
        shared += np.bincount(image[same] * n_images + image[same + step], minlength=n_images * n_images)
    shared = shared.reshape(n_images, n_images)
    shared = shared + shared.T
    # The tree of the most shared points (Kruskal's, heaviest links first), and below each image the images the
    # tree reaches through it from its root.
    i, j = np.triu_indices(n_images, 1)
    label, links = np.arange(n_images), [[] for _ in range(n_images)]
    for k in np.argsort(-shared[i, j], kind="stable"):
        a, b = label[i[k]], label[j[k]]
        if a != b and shared[i[k], j[k]] > 0:
            label[label == b] = a
            links[i[k]].append(j[k])
            links[j[k]].append(i[k])
    parent, order, visited = np.full(n_images, -1), [], np.zeros(n_images, bool)
    for root in range(n_images):           # a forest where some images share no point with the rest
        stack = [root] if not visited[root] else []
        visited[root] = True
        while stack:
            k = stack.pop()
            order.append(k)
            for m in links[k]:
                if not visited[m]:
                    visited[m], parent[m] = True, k
                    stack.append(m)
    below = np.eye(n_images, dtype=bool)
    for k in reversed(order):
        if parent[k] >= 0:
            below[parent[k]] |= below[k]
    reference = WEAK_VIEW_RATIO * np.median(spreads)
    loose = set(k for k in order if parent[k] < 0 and k != order[0])
    held = np.full(n_images, np.inf)       # the points kept across the link of each image to its parent
    # A tree of its own shares no kept point with the others: nothing holds its turn against theirs.
    widest, against, few = np.inf if loose else 0.0, None, np.median(counts) / WEAK_VIEW_RATIO
    for k in order:
        if parent[k] < 0:
            continue
        held[k] = across(keep, obs_image, obs_point, len(adjusted["points"]), below[k]).sum()
        group = below[k] if below[k].sum() <= n_images / 2 else ~below[k]
        # A group held by a tenth of the median view's observations is held about √10 times as loosely as that
        # view, far within the ratio: the measure is taken only below that.
        if group.sum() < 2 or held[k] >= few:
            continue
        spread = group_spread_deg(adjusted, keep, obs_image, obs_point, group)
        if spread > reference:
            loose.add(k)
            widest = max(widest, spread)
    # A pair's matches rest on the weakest link of the tree between its images.
    lines = [set(ancestry(parent, k)) for k in range(n_images)]
    for a, b, n in matched:
        path = lines[a] ^ lines[b]
        if not path or lines[a].isdisjoint(lines[b]):
            continue                       # one image, or two trees
        weakest = min(path, key=lambda k: held[k])
        if n <= 2 * held[weakest]:
            continue                       # too few matches to outweigh what the poses keep there
        agreeing = consensus(a, b)
        if agreeing > 2 * held[weakest]:
            loose.add(weakest)
            if against is None or agreeing > against[2]:
                against = (a, b, agreeing, int(held[weakest]))
    if not loose:
        return None
    # Cutting the loose links: each image under its nearest ancestor below a loose link (or a root).
    top = np.arange(n_images)
    for k in order:
        if parent[k] >= 0 and k not in loose:
            top[k] = top[parent[k]]
    groups = [np.flatnonzero(top == t) for t in np.unique(top)]
    largest = max(range(len(groups)), key=lambda g: len(groups[g]))
    if all(len(g) == 1 and g[0] in weak for k, g in enumerate(groups) if k != largest):
        return None
    return groups, against, (widest, np.median(spreads))


def pair_consensus(posed, pairs, match_counts, match_features, positions):
    """(rows (a, b, matches) of the image pairs whose images are both posed, over the posed rows; consensus(a, b),
    how many of their matches a fundamental matrix at 1 px holds, fitted once when first asked)."""
    row_of = {int(k): r for r, k in enumerate(posed)}
    both = [(p, row_of[int(a)], row_of[int(b)]) for p, (a, b) in enumerate(pairs)
            if int(a) in row_of and int(b) in row_of]
    pair_of, offsets, fits = {(a, b): p for p, a, b in both}, match_offsets(match_counts), {}

    def consensus(a, b):
        p = pair_of[(a, b)]
        if p not in fits:
            i, j = pairs[p]
            m = match_features[offsets[p]:offsets[p + 1]]
            fit = geometry.estimate_fundamental(positions[i][m[:, 0]], positions[j][m[:, 1]], max_error_px=1.0)
            fits[p] = 0 if fit is None else int(fit["inliers"].sum())
        return fits[p]
    return [(a, b, int(match_counts[p])) for p, a, b in both], consensus


def loose_group_warning(found, names, match_counts):
    """The warning that names the groups `loose_groups` found (None for none): what holds them apart, the
    strongest pair of images whose own matches the poses leave out, or else how loosely the others hold a
    group. `match_counts[(a, b)]` is the number of matches of two images."""
    if found is None:
        return None
    groups, against, (widest, median) = found
    listed = "; ".join(", ".join(names[k] for k in g) for g in groups)
    if against is not None:
        a, b, agreeing, kept = against
        why = (f"{names[a]} and {names[b]} agree on a relative pose by {agreeing} of their {match_counts[(a, b)]} "
               f"matches, where the poses keep {kept} point{'' if kept == 1 else 's'} between their groups")
    elif np.isinf(widest):
        why = ("no point the poses keep is seen from both sides of the groups: nothing holds their turn against "
               "each other")
    else:
        why = (f"the others hold a group's turn as a whole to {widest:.2g}° (one standard deviation), over "
               f"{WEAK_VIEW_RATIO:g} times as loosely as the median view holds its own ({median:.2g}°)")
    return (f"the posed views fall into {len(groups)} groups that few shared points join ({listed}): {why}; the "
            f"groups' poses relative to each other may be off, and photographs that overlap across them would "
            f"hold them")


def odd_focals(focals):
    """The images whose own focals lie more than `ODD_FOCAL_GAP` times as far from the median focal as any of the
    others' and over 1 % off (fewer than half of them), or none. On 137 captures of one camera the image
    furthest off lay at most 4 times as far as the next; one image of 16 at 1.1 times the focal, 210 times."""
    off = np.abs(np.log(focals / np.median(focals)))
    order = np.argsort(off)[::-1]
    for m in range(1, (len(focals) + 1) // 2):
        if off[order[m - 1]] > max(0.01, ODD_FOCAL_GAP * off[order[m]]):
            return np.sort(order[:m])
    return np.zeros(0, np.int64)


def own_takes_noise(adjusted, own, mine, obs_image, k):
    """Whether image k's own focal (the round `own` on the observations `mine`) lowers the median residual the
    one camera (`adjusted`) leaves its observations by over `ODD_FOCAL_ERRORS` standard errors; True where
    `adjusted` has no residual per observation to tell."""
    one = adjusted["residual_norms"]
    if len(one) != len(mine):
        return True
    one, by_own = one[mine][obs_image[mine] == k], own["residual_norms"][obs_image[mine] == k]
    both = np.isfinite(one) & np.isfinite(by_own)
    return not both.any() or bool(
        np.median(by_own[both]) < noise_bar(both.sum(), ODD_FOCAL_ERRORS) * np.median(one[both]))


def one_camera_warning(adjusted, obs_xy, obs_image, obs_point, keep, names=None, weak=(), solved=None, given=None):
    """The warning that the photographs may not share one camera, or None. The adjustment again on the kept
    observations with a focal of each image's own: one camera gains a few parameters among thousands of
    observations and keeps its noise, while images of other focals, which the one camera leaves with the
    noise the poses and the lens could not take up, lose most of theirs (under `ONE_CAMERA_NOISE_RATIO` of
    it). How far apart the focals end says nothing of its own: on 37 captures of one camera the noise kept
    0.87 of itself or more, where a plane seen across 26° spread them 11 % apart, while 16 views every other
    one at 1.01 times the focal, posed 0.23° off, kept 0.67 with their focals 1.2 % apart. A few images of
    another focal among many leave the noise of the rest, and their own focals alone walk off the others'
    (`odd_focals`): those the warning names, but not the views `weak` names, whose observations hold their poses
    too little for their own focals to tell anything. `names` are the adjustment's images, in its order;
    `solved` is what `own_focals` made of these already, if anything. Where every image's own focal ends on one
    side of the focal `given` (--focal), nearer one another than to it, the photographs share a focal that is not
    the one given, and the warning says so."""
    solved = solved or own_focals(adjusted, obs_xy, obs_image, obs_point, keep)
    if not solved:
        return None
    own, own_noise, mine = solved
    noise = adjusted["free_point_decision"]["sigma_px"]
    focals = np.array([c.focal_lengths[0] for c in own["cameras"]])
    if not own_noise < ONE_CAMERA_NOISE_RATIO * noise:
        # One photograph of another focal among many leaves the noise of the rest: its own focal alone walks
        # off theirs (one of 16 views at 1.3 times the focal, posed 1° off, kept the noise of one camera).
        weak = np.asarray(weak, np.int64)
        odd = np.setdiff1d(odd_focals(focals), weak)
        # An own focal tells only where it takes the image's noise off: a view facing a plane squarely trades
        # its focal with its distance for free (20 views of 640 x 480 of a plane 20 units away, the middle
        # one's own focal 678 px for 560, its median residual 0.044 px for 0.040 px); one of another focal
        # loses much of it (the middle one of 16 at 1.1 times the focal: 0.045 px for 0.070 px).
        odd = odd[[own_takes_noise(adjusted, own, mine, obs_image, k) for k in odd]] if len(odd) else odd
        if not len(odd):
            return None
        rest = np.delete(focals, np.union1d(odd, weak))
        named = ", ".join(f"{names[k] if names else k} ({focals[k]:.0f} px)" for k in odd)
        others = f"{rest.min():.0f} px" + (f" to {rest.max():.0f} px" if round(rest.max()) > round(rest.min()) else "")
        return (f"with a focal of each image's own, {named} end{'s' if len(odd) == 1 else ''} off the others' "
                f"{others}: the photographs may not share one camera, and the chain "
                f"poses them as one; reconstruct the photographs of each camera and focal length from a folder of "
                f"their own")
    if given and (focals.max() < given or focals.min() > given) and (
            np.ptp(focals) < np.abs(focals - given).min()):
        # Their own focals agree with one another, not with the one given: 20 views of a wall with six boxes
        # rendered at 896 px, given 800 px, end at 895 px to 896 px.
        return (f"with a focal of each image's own the noise drops from {noise:.3f} px to {own_noise:.3f} px, and "
                f"every image's focal ends at {focals.min():.0f} px to {focals.max():.0f} px, away from the "
                f"{given:g} px given: the focal given may be wrong, and every pose with it; give the photographs' "
                f"own focal, or leave --focal out to estimate it")
    return (f"with a focal of each image's own the noise drops from {noise:.3f} px to {own_noise:.3f} px, the "
            f"focals {focals.min():.0f} px to {focals.max():.0f} px: the photographs may not share one camera, and "
            f"the chain poses them as one; reconstruct the photographs of each camera and focal length from a "
            f"folder of their own")


def own_focals(adjusted, obs_xy, obs_image, obs_point, keep):
    """(the adjustment with a focal of each image's own, its noise, the observations it solved on) of
    `one_camera_warning`, or None where too little is measured for it."""
    camera, n_images = adjusted["cameras"][0], len(adjusted["quaternions_wxyz"])
    noise = (adjusted["free_point_decision"] or {}).get("sigma_px")
    if not noise or n_images < 4 or keep.sum() < 20 * n_images:
        return None
    # Every k-th point, 100 per image (4000 at least), and one round at the last default gate: a noise and a
    # focal per image at a fraction of the cost of the whole adjustment. Where the one camera bent the poses
    # far (every other view at 1.5 times the focal, posed 3° off), the focals walk there over several rounds:
    # while a round stops at its cap, or takes a tenth off the noise of the round before (the first, off the
    # one camera's), the next goes on from where it stopped, `FINAL_CONTINUATIONS` times at most, so that the
    # warning names the focals they end at. 20 views of 1024 x 768 every other one at 1.25 times the given
    # focal ended the first round at 0.70 of the noise, a third of the way to the other focal, and went on to
    # both focals at 0.15 of it. The round that leaves the least noise is the one read: a fisheye posed as a
    # pinhole went from 0.20 px to 0.12 px, and on from there to 0.19 px.
    mine = sampled_observations(obs_point, keep, len(adjusted["points"]), n_images)
    # Plain cameras, whatever lens the chain solved: a lens solved across two focals is bent by them, and each
    # image's own focal through it ends further off (854 px to 1,186 px for 700 and 875), as does a focal
    # given wrong, which the lens took up in part.
    own = dict(adjusted, cameras=[make_camera(model_of(camera), camera.focal_lengths[0], camera.width, camera.height,
                                              fixed=False)] * n_images)
    own_noise, least = noise, None
    for _ in range(1 + FINAL_CONTINUATIONS):
        before = own_noise
        own = geometry.bundle_adjust(
            own["cameras"], np.arange(n_images, dtype=np.uint32), own["quaternions_wxyz"], own["translations"],
            own["points"], obs_xy[mine], obs_image[mine], obs_point[mine],
            point_at_infinity=own["point_at_infinity"], opt_f=True, schedule=[(4.0, 1.0)])
        own_noise = measured_noise(own)
        if least is None or own_noise < least[1]:
            least = own, own_noise
        stopped_short = not (own["free_point_decision"] or {}).get("converged", True)
        if not (stopped_short or own_noise < 0.9 * before):
            break
    return (*least, mine)


def fit_warnings(camera, adjusted, obs_xy, keep, obs_point):
    """What says the lens model is wrong: residuals that grow towards the edge, points that lose many of their
    observations to the gate. Observations of tracks that became no point do not count: those are the
    clusters' chance matches, a fifth of the observations or more on a correct reconstruction of few views."""
    warnings = []
    rings = residual_rings(camera, adjusted["residual_norms"], obs_xy)
    if rings and rings[1] > max(2.0 * rings[0], 0.3):
        warnings.append(f"{camera.model} leaves residuals that grow towards the image edge (median {rings[0]:.2f} "
                        f"px in the inner half of the radius, {rings[1]:.2f} px in the outer quarter): the lens "
                        f"is not this model (try --model or --lens)")
    of_points = np.bincount(obs_point[keep], minlength=len(adjusted["points"]))[obs_point] >= 2
    kept = (keep & of_points).sum()
    if kept < 0.8 * of_points.sum():
        warnings.append(f"{camera.model} keeps only {kept} of the {of_points.sum()} observations of its points "
                        f"within 4 px")
    return warnings


class Unsaid(list):
    """The warnings of a run that may not go on: said only once it does."""


def warn(warnings, text):
    warnings.append(text)
    if not isinstance(warnings, Unsaid):
        print(f"warning: {text}", file=sys.stderr, flush=True)


def corner_shift_px(camera):
    """How far the lens moves the far image corner along its radius from where its ideal model (the pinhole,
    or the equidistant fisheye) of the same focal puts it, in pixels; negative towards the centre (barrel)."""
    f, (cx, cy) = camera.focal_lengths[0], camera.principal_point
    far = np.hypot(camera.width - cx, camera.height - cy)
    angle = far / f if model_of(camera) == "fisheye" else np.arctan(far / f)
    ray = [np.sin(angle) * (camera.width - cx) / far, -np.sin(angle) * (camera.height - cy) / far, -np.cos(angle)]
    u, v = camera.ray_to_pixel(ray)
    return float(np.hypot(u - cx, v - cy) - far)


def incidence_deg(camera, pixels):
    """The angle of each pixel's ray off the camera's axis (canonical cameras look along -Z), in degrees."""
    rays = camera.pixel_to_ray_batch(np.ascontiguousarray(pixels, dtype=np.float64))
    return np.degrees(np.arccos(np.clip(-rays[:, 2] / np.linalg.norm(rays, axis=1), -1.0, 1.0)))


def colmap_nearest(camera, obs_xy):
    """(camera, fit report or None, why not or None): the camera colmap/ takes. COLMAP has no spline lens and no
    plain equidistant fisheye: such a camera goes there as the nearest one it has, RADIAL (k1, k2) for a
    pinhole spline, OPENCV_FISHEYE (k1 ... k4) for a fisheye, fitted over the angles that 999 in 1000 of the
    observations lie within. Past the observations a solved spline holds nothing: on a lens whose image
    circle leaves the corners black it put the corners at 90° where the observations end at 22°, and the fit
    to the corners missed by 3e10 px (over the observations by 2.6 px); through a fisheye of 8 coefficients
    the corners came out at 9.8°, and a few observations at the rim of a fisheye's circle reach far past what
    its polynomial can hold. Why not is the refusal's sentence, where even there COLMAP's model cannot hold the
    lens."""
    if camera.model not in COLMAP_NEAREST:
        return camera, None, None
    reach = float(np.percentile(incidence_deg(camera, obs_xy), 99.9))
    try:
        colmap_camera, fit = camera.refit(COLMAP_NEAREST[camera.model], theta_fit_deg=reach)
    except ValueError as refused:
        return None, None, str(refused)
    return colmap_camera, fit, None


def link_photographs(out_dir, images_dir, names):
    """Each photograph under its own name in the workspace, where the viewer looks for it: a relative link,
    so that the two folders can move together, or a copy where the file system has no links. A file of
    that name that is not a link is left as it is."""
    for name in names:
        source, target = os.path.join(images_dir, name), os.path.join(out_dir, name)
        if os.path.lexists(target):
            if not os.path.islink(target) or os.path.exists(target) and os.path.samefile(source, target):
                continue
            os.remove(target)
        try:
            os.symlink(os.path.relpath(os.path.abspath(source), os.path.dirname(os.path.abspath(target))), target)
        except OSError:
            shutil.copyfile(source, target)


def turn_z_up(quaternions, positions_xyzw):
    """The world turned so that the cameras' mean up direction (camera +Y in the world) is +Z: the shortest
    rotation W taking it there, applied to the poses (R becomes R·Wᵀ, t stays) and to the points and the
    directions of points at infinity. Returns (quaternions, positions_xyzw, W)."""
    rotations = [geometry.RotQuaternion.from_wxyz_array(q).to_rotation_matrix() for q in quaternions]
    up = np.mean([np.asarray(r)[1] for r in rotations], axis=0)      # row 1 of R is camera +Y in the world
    up /= np.linalg.norm(up)
    axis = np.cross(up, [0.0, 0.0, 1.0])
    angle = np.arctan2(np.linalg.norm(axis), up[2])
    w = (geometry.RotQuaternion.from_axis_angle(axis / np.linalg.norm(axis), angle).to_rotation_matrix()
         if np.linalg.norm(axis) > 1e-12 else np.eye(3) if up[2] > 0 else np.diag([1.0, -1.0, -1.0]))
    w = np.asarray(w)
    turned = np.array([geometry.RotQuaternion.from_rotation_matrix(np.asarray(r) @ w.T).to_wxyz_array()
                       for r in rotations])
    return turned, np.column_stack([positions_xyzw[:, :3] @ w.T, positions_xyzw[:, 3]]), w


def seed_and_grow(camera, names, pairs, match_counts, match_features, positions, obs_point, member_images,
                  member_features, obs_xy, progress, pixel_fits=None, focal_given=True, chance=None, excluded=()):
    """Stages 4 and 6 up to growth, through `camera`: the seed pair and its relative pose, then growth from it.
    Returns growth's result, the posed images, the focal it started from, whether the seed was `deep` (see
    choose_seed_pair) and the observations of the posed images (image rows renumbered over them).
    `pixel_fits` keeps the seed search's fits to the pixels for the next search, and `chance` (a dictionary)
    the share of a pair's matches that a seed's consensus showed chance to reach, by lens model (through the
    other model the pairs that overlap hold less: a pinhole's seeds from 92 % of their matches failed as a
    fisheye's), and under "shown" whether chance competed with the seeds at all. The pairs (i, j) in
    `excluded` do not seed (the run keeps them)."""
    chance = {} if chance is None else chance
    model = model_of(camera)
    while True:
        notes = {}
        i, j, r, t, deep, share = choose_seed_pair(pairs, match_counts, match_features, positions, camera,
                                                   pixel_fits=pixel_fits, focal_given=focal_given,
                                                   chance_share=chance.get(model, 0.0), excluded=excluded,
                                                   notes=notes)
        chance["shown"] = chance.get("shown", False) or notes.get("chance", False)
        turned = deep and notes.get("turned", False)
        seed_q = np.array([IDENTITY, geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array()])
        seed_t = np.array([[0.0, 0.0, 0.0], t])
        progress("two-view", f"seed pair {names[i]} + {names[j]}")
        # Growth's own adjustments solve on the widest tracks only (100 per image, 4000 at least): they hold the
        # poses as well as all of them, at a fraction of the cost, and the adjustment after growth takes every
        # observation.
        grown = geometry.grow_reconstruction(obs_point, member_images, obs_xy, camera, seed_q, seed_t,
                                             np.array([i, j], np.uint32), ba_cluster_cap=max(4000, 100 * len(names)))
        posed = np.flatnonzero(grown["posed"])
        # Growth took every other image only where its share of observations on the points held up beside the
        # others' (`SEED_HOLD`); the seed pair's two were never asked. A pose from chance matches leaves one of
        # them off the views posed from it: 16 views turning 120° while moving by 0.3 % of the depth seeded from
        # two views 64° apart (47 essential inliers of their 93 matches, against 97 % on the pairs that
        # overlap), and growth kept the second one 49° off, 1 % of its observations within 3 px of the points.
        # Such a consensus is what chance reaches on this capture: pairs that reach no more are no seeds.
        shares = image_shares(grown, member_images)
        held = shares[[i, j]]
        bar = SEED_HOLD * np.median(shares[posed])
        if min(held) >= bar:
            break
        chance[model], chance["shown"] = share, True
        progress("two-view", f"{names[(i, j)[int(np.argmin(held))]]} holds {100 * min(held):.0f} % of its "
                             f"observations within 3 px of the points grown from the pair, under {100 * bar:.0f} % "
                             f"({SEED_HOLD:g} times the median of the posed images): its {100 * share:.0f} % of the "
                             f"pair's matches on the pose is chance's; seed again from pairs that hold more")
    progress("growth", f"{len(posed)} of {len(names)} images posed, focal {grown['focal']:.2f} px")
    if len(posed) < len(names):
        print("not posed:", ", ".join(n for k, n in enumerate(names) if k not in posed))
    row_of_image = np.full(len(names), -1)
    row_of_image[posed] = np.arange(len(posed))
    on_posed = row_of_image[member_images] >= 0
    obs_image = row_of_image[member_images[on_posed]].astype(np.uint32)
    return {"grown": grown, "camera": camera, "posed": posed, "start_focal": camera.focal_lengths[0],
            "deep": deep, "pair": (i, j), "excluded": excluded, "turned": turned, "obs_image": obs_image,
            "obs_point": obs_point[on_posed], "obs_feature": member_features[on_posed], "obs_xy": obs_xy[on_posed]}


def other_seeds(run, make_run, progress, focal_given, why=None):
    """The run of the least noise among `run` and runs seeded from the next `SEED_PROBES` pairs, through the
    focal `run` adjusted to (`make_run(focal, held, excluded)` seeds, grows and adjusts), that pose as many
    images and keep 95 % as many observations. Called where the seed's depth rests on little: a seed short of
    parallax where chance matches competed with the seeds (a turn that barely moved), or one that reached
    the parallax while a rotation explains most of its matches (see choose_seed_pair). Each seed's growth
    then ends in a solution of its own, and the noise tells them apart: 16 views turning 120° while moving
    by 0.3 % of the depth, seeded from two neighbours, were posed 0.39° off at 0.203 px of noise, and from
    the next pair 0.048° at 0.143 px; 16 views of 480 x 360 moving by 1 %, seeded from views 56° apart
    (52 matches, 34 of them a rotation's, a parallax of 6.8° where the views that overlap showed under 2°),
    1.25° off at 0.325 px, and from two neighbours 0.011° at 0.145 px. Also where `why` says the poses hold
    the best pairs' matches clearly further from their epipolar planes than the pairs' own geometry, which
    no lens or focal mends (see main): there a seed goes on where it leaves under `PROBE_NOISE_RATIO` of the
    noise, as the focal's probes do, and not for the hundredths a seed of the same solution may take off
    (20 views of a plane across 23° whose poses held the best pairs 1.5 times as far, 0.176 px for 0.178 px)."""
    best, used = run, {run["pair"]}
    said = why or "the seed's depth rests on little (" + (
        "a rotation explains most of its matches" if run["turned"] else
        "chance matches competed with the seeds and it was short of parallax") + ")"
    focal = run["adjusted"]["cameras"][0].focal_lengths[0]
    for _ in range(SEED_PROBES):
        try:
            other = make_run(focal, focal_given, frozenset(used))
        except SystemExit:
            break
        used.add(other["pair"])
        progress("probe", f"{said}: seeded again from the next pair, the noise is {noise_of(other):.3f} px against "
                          f"{noise_of(best):.3f} px")
        if (len(other["posed"]) >= len(best["posed"]) and other["keep"].sum() >= 0.95 * best["keep"].sum()
                and noise_of(other) < (PROBE_NOISE_RATIO if why else 1.0) * noise_of(best)):
            best = other
    return best


SEED_PROBES = 2
SEED_HOLD = 0.35      # growth's own gate: an image under this times the median inlier fraction is deferred


def image_shares(grown, member_images):
    """Each image's share of its observations within 3 px of growth's points under growth's poses."""
    n_images = len(grown["posed"])
    near = np.bincount(member_images, grown["residual_norms"] < 3.0, n_images)
    return near / np.maximum(np.bincount(member_images, minlength=n_images), 1)


def adjust_grown(run, release_focal, progress):
    """The bundle adjustment after growth over the posed images of `run` (seed_and_grow's), releasing the
    focal when asked, from where growth left it. Adds the adjustment and the filter of what it kept (as the
    file keeps it) to `run`."""
    grown, camera, posed = run["grown"], run["camera"], run["posed"]
    obs_image, obs_point, obs_xy = run["obs_image"], run["obs_point"], run["obs_xy"]
    if release_focal:
        camera = make_camera(model_of(camera), grown["focal"], camera.width, camera.height, fixed=False)
    # Every observation of the posed images, growth's points at infinity as it left them, and the default
    # schedule (trim gate, loss scale) 50/5, 12/2, 4/1 px: the wide first round lets in the tracks growth
    # never triangulated and the observations it trimmed, the last one solves on what is within 4 px.
    adjusted = geometry.bundle_adjust(
        [camera], np.zeros(len(posed), np.uint32), grown["quaternions_wxyz"][posed], grown["translations"][posed],
        grown["points"], obs_xy, obs_image, obs_point,
        point_at_infinity=grown["point_at_infinity"], opt_f=release_focal)
    run = with_adjustment(run, adjusted)
    keep = run["keep"]
    progress("adjustment", f"focal {adjusted['cameras'][0].focal_lengths[0]:.2f} px, {keep.sum()} of {len(keep)} "
                           f"observations kept, {noise_text(adjusted)}")
    return run


def with_adjustment(run, adjusted):
    """`run` with `adjusted` (over all of its observations, the default schedule's) and the filter of what that
    kept. The file keeps what the last round solved on: within its 4 px gate, one observation per point and
    image, points seen twice. A tighter gate only drops good observations; the poses do not change."""
    return dict(run, adjusted=adjusted, keep=filter_observations(adjusted["residual_norms"], run["obs_point"],
                                                                 run["obs_image"], len(adjusted["points"]), 4.0))


def turn_residuals_px(adjusted, obs_xy, obs_image, obs_point, keep, gate_px=4.0, rounds=12):
    """(per kept observation, its distance in pixels from a turn about one centre fitted to the kept
    observations; the turn's rotations): each point a direction, each image only a rotation (from the
    adjustment's, refined by turns on the observations within `gate_px` of the last: directions the mean of
    their rays, each rotation the one that best maps its rays onto them). Matches that only depth made agree
    stay outside the gate."""
    camera = adjusted["cameras"][0]
    # The observations by image, so that each image's rays turn by one matrix product instead of a
    # 3 x 3 product gathered per observation; the residuals go back to the observations' order at the end.
    order = np.argsort(obs_image[keep], kind="stable")
    image, point = obs_image[keep][order], obs_point[keep][order]
    rays = np.asarray(camera.pixel_to_ray_batch(obs_xy[keep][order]), float)
    rays /= np.linalg.norm(rays, axis=1, keepdims=True)
    rotations = rotation_stack(adjusted)
    inside = np.ones(len(rays), bool)
    n_points, n_images = point.max() + 1, len(rotations)
    spans = np.searchsorted(image, np.arange(n_images + 1))
    world, seen = np.empty_like(rays), np.empty_like(rays)
    for _ in range(rounds):
        for k in range(n_images):
            world[spans[k]:spans[k + 1]] = rays[spans[k]:spans[k + 1]] @ rotations[k]        # R^T · ray
        # Sums by bincount, in the observations' order as np.add.at adds them, at a fraction of its cost.
        at, seen_by = point[inside], image[inside]
        directions = np.stack([np.bincount(at, world[inside, a], n_points) for a in range(3)], axis=1)
        directions /= np.maximum(np.linalg.norm(directions, axis=1, keepdims=True), 1e-300)
        ray_in, direction_in = rays[inside], directions[at]
        cross = np.stack([np.bincount(seen_by, ray_in[:, a] * direction_in[:, b], n_images)
                          for a in range(3) for b in range(3)], axis=1).reshape(n_images, 3, 3)  # sum of ray · dirᵀ
        u, _, vt = np.linalg.svd(cross)
        flip = np.ones((len(rotations), 3))
        flip[:, 2] = np.sign(np.linalg.det(u @ vt))
        rotations = (u * flip[:, None, :]) @ vt                            # R with ray ≈ R · direction
        for k in range(n_images):
            seen[spans[k]:spans[k + 1]] = directions[point[spans[k]:spans[k + 1]]] @ rotations[k].T
        residuals = np.arccos(np.clip(np.einsum("ni,ni->n", seen, rays), -1.0, 1.0)) * camera.focal_lengths[0]
        inside = residuals < gate_px
        if not inside.any():
            break                  # no turn about one centre near these rotations: nothing to refine it on
    unsorted = np.empty_like(residuals)
    unsorted[order] = residuals
    return unsorted, rotations


def only_turned(adjusted, obs_xy, obs_image, obs_point, keep, turn_fit=None):
    """Whether a turn about one centre explains the kept observations about as well as the adjustment's
    centres and points do (the median of its residuals within `FIT_MARGIN` of theirs): then the centres'
    spread is depth that the matches never measured. A pair's test can miss it where the widest pairs share
    only a few dozen matches, some of them stray (which only that invented depth fits, hence the median);
    the tracks of the whole capture do not. `turn_fit` is `turn_residuals_px`'s result on these, where it was
    made already."""
    if keep.sum() < 20 * len(adjusted["quaternions_wxyz"]):
        return False
    turn = np.median((turn_fit or turn_residuals_px(adjusted, obs_xy, obs_image, obs_point, keep))[0])
    free = np.median(adjusted["residual_norms"][keep])
    return bool(turn <= FIT_MARGIN * free)


def turned_through_a_lens(adjusted, obs_xy, obs_image, obs_point, keep, release_focal):
    """Whether a turn about one centre whose camera is solved with it explains the kept observations about as
    well as the adjustment does (the medians within `FIT_MARGIN`), on every k-th point, 25 per image (1000 at
    least): each point a direction, each image only a rotation, the camera the adjustment's as its spline model
    with the spline released, and the focal unless it was given. `only_turned` fits its turn through the
    adjustment's own camera, which can be far off where a plain model met a lens it could not hold: 20 views
    turning 120° through SIMPLE_RADIAL k1 -0.05 voted for a fisheye of 1836 px for a focal of 800, and the
    adjustment spread the cameras over invented depth to make up for it, keeping 60 % of the observations;
    the turn through that camera left no observation within 4 px, the solved turn 1.30 px against its 1.27 px."""
    plain = adjusted["cameras"][0]
    camera, _ = plain.refit(SPLINE_MODEL[model_of(plain)], coeff_count=4)
    n_images, n_points = len(adjusted["quaternions_wxyz"]), len(adjusted["points"])
    mine = sampled_observations(obs_point, keep, n_points, n_images, per_image=25, least=1000)
    rays = np.asarray(camera.pixel_to_ray_batch(obs_xy[mine]), float)
    rays /= np.linalg.norm(rays, axis=1, keepdims=True)
    world = np.einsum("nji,nj->ni", rotation_stack(adjusted)[obs_image[mine]], rays)       # R^T · ray
    directions = np.stack([np.bincount(obs_point[mine], world[:, a], n_points) for a in range(3)], axis=1)
    length = np.linalg.norm(directions, axis=1, keepdims=True)
    directions = np.where(length > 0, directions / np.where(length > 0, length, 1.0), np.nan)
    turn = geometry.bundle_adjust(
        [camera], np.zeros(n_images, np.uint32), adjusted["quaternions_wxyz"], np.zeros((n_images, 3)), directions,
        obs_xy[mine], obs_image[mine], obs_point[mine], point_at_infinity=np.ones(n_points, bool),
        free_points_cross=False, opt_f=release_focal, opt_bspline=True)
    return bool(np.median(turn["residual_norms"]) <= FIT_MARGIN * np.median(adjusted["residual_norms"][mine]))


def moved_through_a_lens(adjusted, keep, obs_xy, obs_image, obs_point, coefficients, release_focal, progress):
    """(whether a capture that a turn about one centre explains through the plain model moved after all, the
    lens `adjust_lens` solved on the adjustment and what it kept, or None where none was solved): where
    the residuals bend beyond chance (`bend_is_shown`), neither a turn through the lens solved on the adjustment
    (`adjust_lens`, `only_turned`) nor one solved with a lens of its own (`turned_through_a_lens`) explains the
    observations as well as that lens does. A lens the plain model cannot hold leaves its error in the turn's
    residuals and in the adjustment's alike, and the parallax of views that moved disappears under it: 14 views
    of 480 x 360 turning 90° while moving by up to 0.05, through k1 -0.015, were posed 0.035° off with the focal
    estimated (which takes up part of the lens), and stopped as a turn with the focal given, at 0.246 px of
    noise; through the lens (0.168 px) the turn no longer explains them, and they are posed 0.008° off."""
    camera = adjusted["cameras"][0]
    bend = radial_bend_px(camera, adjusted, obs_xy, obs_image, obs_point, keep)
    if not bend_is_shown(bend):
        return False, None
    lensed, lensed_keep = adjust_lens(adjusted, keep, camera, coefficients, release_focal, obs_xy, obs_image,
                                      obs_point)
    # The lens solved with depth may take up what a turn's own lens would (a fisheye's vote on a turn through
    # k1 -0.03): the turn is solved with its lens as well.
    moved = not (only_turned(lensed, obs_xy, obs_image, obs_point, lensed_keep) or turned_through_a_lens(
        lensed, obs_xy, obs_image, obs_point, lensed_keep, release_focal))
    progress("turn", f"a turn about one centre explains the observations as the plain model holds them, but they "
                     f"bend {bend[0]:.2f} px along the radius at the far corner (± {bend[1]:.2f} px): through the "
                     f"lens solved with them ({measured_noise(lensed):.3f} px of noise) the turn "
                     + ("no longer explains them" if moved else "still explains them"))
    return moved, (lensed, lensed_keep)


def turns_through_the_other(run, focal_given):
    """Whether the capture only turned as the other model the vote read sees it: a turn through `run`'s camera, or
    one solved with its lens, explains what `run` (seed_and_grow's, adjusted) adjusted through it. A narrow
    fisheye takes up a barrel lens that a plain pinhole cannot hold, so a turn's pairs fit it better; but a
    turn's ray homography takes up a focal off as well, and the fisheye's focal can be twice the lens's: 12
    views of 480 x 360 turning 120° through SIMPLE_RADIAL k1 -0.05 voted for a fisheye of 951 px for a focal of
    420 (the pinhole column's, 441 px). Its adjustment kept 69 % of the observations, spread the cameras over
    0.71 of the points' distance and posed the views 16° off, with no turn through its camera near it; as a
    pinhole, a turn explains them."""
    adjusted, keep = run["adjusted"], run["keep"]
    observed = (run["obs_xy"], run["obs_image"], run["obs_point"], keep)
    # The pinhole holds what it holds of a lens that bent the vote: the turn is solved with its lens either way.
    return only_turned(adjusted, *observed) or turned_through_a_lens(adjusted, *observed, not focal_given)


def centres_from_rotations(rotations, rays, obs_image, obs_point, n_points, weights=None, points_per_chunk=4096):
    """(centres, points) for the image `rotations` (world to camera) that leave the observations' `rays` (in the
    cameras, unit) least far from their points: the least squares of |ray × (point − centre)| with each ray
    turned into the world, which is linear in both and so has no minimum but the one. The points come out of
    it point by point (the centres' system is what is left of it once each point's own 3 x 3 block is taken
    out); the centres' mean and size are free, fixed at 0 and 1, and their sign is the one that puts the
    points in front. Points no observation sees stay at the origin."""
    n_images = len(rotations)
    world = np.einsum("nji,nj->ni", rotations[obs_image], rays)
    across = np.eye(3) - world[:, :, None] * world[:, None, :]          # [r]ₓᵀ[r]ₓ
    if weights is not None:
        across = across * weights[:, None, None]
    flat = across.reshape(-1, 9)
    own = np.stack([np.bincount(obs_point, flat[:, k], n_points) for k in range(9)], axis=1).reshape(-1, 3, 3)
    # C_p⁻¹ = S·Sᵀ with S = V·Λ^-½. A point whose rays all but coincide is held along them by a floor of its
    # largest eigenvalue only: what its depth adds to the centres is nothing either way.
    values, vectors = np.linalg.eigh(own)
    largest = np.where(values[:, -1:] > 0, values[:, -1:], 1.0)
    half = vectors / np.sqrt(np.maximum(values, 1e-9 * largest))[:, None, :]
    inverse = half @ np.swapaxes(half, 1, 2)
    size = 3 * n_images
    image_rows = 3 * obs_image[:, None] + np.arange(3)
    diagonal = np.repeat(image_rows, 3, axis=1) * size + np.tile(image_rows, (1, 3))
    system = np.bincount(diagonal.ravel(), flat.ravel(), size * size).reshape(size, size)
    # Each point takes out Bᵀ·C_p⁻¹·B, B its observations' blocks M_a side by side at their images: that is
    # DᵀD for D = Sᵀ·B, a few thousand points at a time.
    lifted = np.swapaxes(half[obs_point], 1, 2) @ across                                  # Sᵀ·M_a
    order = np.argsort(obs_point, kind="stable")
    bounds = np.searchsorted(obs_point[order], np.arange(0, n_points + points_per_chunk, points_per_chunk))
    for k, (lo, hi) in enumerate(zip(bounds[:-1], bounds[1:])):
        mine = order[lo:hi]
        if not len(mine):
            continue
        rows = 3 * (obs_point[mine] - k * points_per_chunk)
        cells = ((rows[:, None, None] + np.arange(3)[None, :, None]) * size
                 + image_rows[mine][:, None, :])
        d = np.bincount(cells.ravel(), lifted[mine].ravel(), 3 * points_per_chunk * size).reshape(-1, size)
        system -= d.T @ d
    # The centres' common shift costs nothing: it is weighed out of the smallest eigenvector.
    shift = np.tile(np.eye(3), (n_images, 1)) / np.sqrt(n_images)
    free = np.eye(size) - shift @ shift.T
    _, vectors = np.linalg.eigh(free @ system @ free + np.abs(system).max() * shift @ shift.T)
    centres = vectors[:, 0].reshape(n_images, 3)
    sums = np.einsum("nij,nj->ni", across, centres[obs_image])
    points = np.einsum("pij,pj->pi", inverse, np.stack([np.bincount(obs_point, sums[:, k], n_points)
                                                        for k in range(3)], axis=1))
    if np.median(np.einsum("ni,ni->n", points[obs_point] - centres[obs_image], world)) < 0:
        centres, points = -centres, -points
    return centres, points


def from_rotations(run, rotations, release_focal, near, reweigh=0):
    """`run` (seed_and_grow's, adjusted) adjusted again from the centres and points that `rotations` leave
    (`centres_from_rotations`) on the rays of the observations `near` (a mask) through its adjusted camera,
    weighed again `reweigh` times by the inverse square of their depths there: first on those observations,
    then on all of them as after growth. Adds the adjustment and the filter of what it kept, as
    `adjust_grown` does."""
    adjusted = run["adjusted"]
    camera = adjusted["cameras"][0]
    obs_xy, obs_image, obs_point = run["obs_xy"], run["obs_image"], run["obs_point"]
    rays = np.asarray(camera.pixel_to_ray_batch(obs_xy[near]), float)
    rays /= np.linalg.norm(rays, axis=1, keepdims=True)
    n_points = len(adjusted["points"])
    on_near = (obs_image[near], obs_point[near], n_points)
    centres, points = centres_from_rotations(rotations, rays, *on_near)
    for _ in range(reweigh):
        depths = np.linalg.norm(points[obs_point[near]] - centres[obs_image[near]], axis=1)
        centres, points = centres_from_rotations(rotations, rays, *on_near, weights=1.0 / np.maximum(
            depths, 1e-3 * np.median(depths)) ** 2)
    # A point seen twice or more only further out is placed again once the first round has the poses.
    points[np.bincount(obs_point[near], minlength=n_points) < 2] = np.nan
    state = {"cameras": [camera], "quaternions_wxyz": np.array(
        [geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array() for r in rotations]),
        "translations": -np.einsum("nij,nj->ni", rotations, centres), "points": points,
        "point_at_infinity": np.zeros(n_points, bool)}
    return with_adjustment(run, settled_from(state, near, obs_xy, obs_image, obs_point, release_focal))


def settled_from(state, near, obs_xy, obs_image, obs_point, release_focal):
    """The adjustment from the start `state` made on the observations `near` (a mask): first on those of
    sampled points, then on all of them through the default schedule. From such a start, a wide first round
    over every observation lets stray matches pull the poses into a basin of their own: the observations the
    start was made on find the basin (those of sampled points, as growth's own adjustments take them, the
    other points triangulated again through its poses), and all of them settle in it."""
    sampled = sampled_observations(obs_point, near, len(state["points"]), len(state["quaternions_wxyz"]))
    state = placed_off_the_sample(adjust_from(state, sampled, obs_xy, obs_image, obs_point, opt_f=release_focal),
                                  near, sampled, obs_xy, obs_image, obs_point)
    return adjust_from(state, slice(None), obs_xy, obs_image, obs_point, opt_f=release_focal)


def from_one_centre(adjusted, keep, obs_xy, obs_image, obs_point, release_focal):
    """(adjustment, kept, gate, loss scale): `adjusted` solved again from a turn about one centre fitted to its
    kept observations (`turn_residuals_px`): the centres together, each point along its direction at the median
    depth, settled as `settled_from` does, then a last round at its own noise (as `final_round` sets gate and
    scale) without the points two views alone hold near the cameras (`near_pairs`), as `round_without` solves
    it. At one centre the depths do not move the projections, and the adjustment finds the centres and depths
    that the matches hold from the rotations alone, away from the basin a seed's depths led to."""
    rotations = turn_residuals_px(adjusted, obs_xy, obs_image, obs_point, keep)[1]
    camera = adjusted["cameras"][0]
    n_points = len(adjusted["points"])
    rays = np.asarray(camera.pixel_to_ray_batch(obs_xy[keep]), float)
    world = np.einsum("nji,nj->ni", rotations[obs_image[keep]], rays / np.linalg.norm(rays, axis=1, keepdims=True))
    directions = np.stack([np.bincount(obs_point[keep], world[:, a], n_points) for a in range(3)], axis=1)
    directions /= np.maximum(np.linalg.norm(directions, axis=1, keepdims=True), 1e-300)
    centres = np.einsum("nji,nj->ni", rotation_stack(adjusted), -np.asarray(adjusted["translations"]))
    depths = np.linalg.norm(adjusted["points"] - centres.mean(axis=0), axis=1)
    finite = np.isfinite(depths) & ~adjusted["point_at_infinity"]
    points = directions * (np.median(depths[finite]) if finite.any() else 1.0)
    points[np.bincount(obs_point[keep], minlength=n_points) < 2] = np.nan
    state = {"cameras": [camera], "quaternions_wxyz": np.array(
        [geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array() for r in rotations]),
        "translations": np.zeros((len(rotations), 3)), "points": points, "point_at_infinity": np.zeros(n_points, bool)}
    settled = settled_from(state, keep, obs_xy, obs_image, obs_point, release_focal)
    settled_keep = filter_observations(settled["residual_norms"], obs_point, obs_image, n_points, 4.0)
    gate, scale = last_round_settings(settled)
    near = near_pairs(settled, settled_keep, obs_image, obs_point)
    return *round_without(settled, settled_keep, near if near.any() else None, obs_xy, obs_image, obs_point, gate,
                          scale, release_focal), gate, scale


def fit_turn(run):
    """(residuals, turn, parallax) of a turn about one centre fitted to the kept observations of `run`
    (seed_and_grow's, adjusted; `turn_residuals_px`), the parallax how many times the run's residuals the
    turn leaves them (the medians); None where it kept too few."""
    adjusted, keep = run["adjusted"], run["keep"]
    if keep.sum() < 20 * len(adjusted["quaternions_wxyz"]):
        return None
    residuals, turn = turn_residuals_px(adjusted, run["obs_xy"], run["obs_image"], run["obs_point"], keep)
    return residuals, turn, np.median(residuals) / np.median(adjusted["residual_norms"][keep])


def from_the_turn(run, release_focal, progress, ahead=None):
    """`run`, or the run of the least noise among it and its adjustments again from the centres that the
    rotations of a turn about one centre leave (`from_rotations`), on the rays of its kept observations as
    they are and on those within 3 times its noise weighed by their depths' inverse squares (an
    observation's distance from its point's ray grows with the depth, its angle does not; each start ends in
    a basin of its own on some captures, and the noise tells them apart), where they leave under
    `TURN_NOISE_RATIO` of the run's noise and keep 95 % as many observations. Only where that turn leaves the
    observations within `TURN_PARALLAX` times the run's residuals (the medians), but not within `FIT_MARGIN`
    (a capture that only turned, which stops): there the depths and the centres trade, and the adjustment
    ends where growth left the centres, posing every view as far off (16 views of 480 x 360 turning 120°
    while moving by 0.5 % of the depth, 0.74° off at 0.196 px of noise, the turn's rotations 0.5° off).
    The centres that rotations leave are the only least squares there is of their rays, and from them the
    adjustment ends at 0.013° and 0.113 px. `ahead` is a `fit_turn` begun (`begun_for`), read where it is this
    run's."""
    adjusted, keep = run["adjusted"], run["keep"]
    fitted = made_for(ahead, run, fit_turn, run)
    if fitted is None:
        return run
    residuals, turn, parallax = fitted
    # The fit belongs to this adjustment: `only_turned` reads it there rather than fitting it again.
    run = dict(run, turn_fit=(adjusted, (residuals, turn)), turn_parallax=parallax)
    if not FIT_MARGIN < parallax <= TURN_PARALLAX:
        return run
    near = keep & (adjusted["residual_norms"] < 3.0 * noise_of(run))
    tried = [from_rotations(run, turn, release_focal, keep), from_rotations(run, turn, release_focal, near, 2)]
    # A basin whose noise is within a few percent of the run's tells nothing: photographs leave a bias that
    # both share (on 800 x 600 photographs, 1 % to 6 % less noise went with views as far off or further,
    # 10 % less or more with views 4 to 50 times closer).
    best = min([run] + [other for other in tried if other["keep"].sum() >= 0.95 * keep.sum()
                        and noise_of(other) < TURN_NOISE_RATIO * noise_of(run)], key=noise_of)
    progress("turn", f"a turn about one centre leaves the observations {parallax:.1f} times the residuals: adjusted "
                     f"again from the centres its rotations leave, the noise is "
                     + " and ".join(f"{noise_of(other):.3f} px" for other in tried)
                     + f" against {noise_of(run):.3f} px" + (": going on from there" if best is not run else ""))
    return best


TURN_PARALLAX = 20.0
TURN_NOISE_RATIO = 0.92


# A narrower margin than a turn's (`TURN_NOISE_RATIO`): on 35 captures whose held start left 92 % to 98 % of the
# noise, from 3 % less noise on it posed views up to 17 times closer (a wall 45 units away with three boxes, 39
# times as far off as with the focal given for 2.2 times) and at most 1.5 times further; under 3 % less, either
# way (a wall through k1 -0.015 11 times further, a turn by hand 1.3 times closer).
GROWN_NOISE_RATIO = 0.97
# How near the focal growth ended at before a refocus's growth counts as the same end: growth that comes back
# from a start 7 % away within this comes back to the same poses, which its adjustment leaves as they were.
REGROWN_SHARE = 1e-4


def from_the_grown_focal(run, progress):
    """`run`, or the run adjusted again with the focal held where growth left it through the default schedule
    and released for a last round at 4 px and 1 px, where that leaves under `GROWN_NOISE_RATIO` of the run's
    noise and keeps 95 % as many observations. On a plane the focal trades with the depths, and released in the
    wide first rounds, which let in the tracks growth never triangulated and the observations it trimmed, it may
    follow them into a basin of its own: 20 views of 800 x 600 of a wall alone 25 units away, seen across 13°,
    grown at 697.5 px (700 rendered), were adjusted to 737 px at 0.055 px of noise and posed 0.17° off without
    a word; held first, the adjustment ends at 0.044 px and 700.7 px."""
    grown, posed, adjusted, keep = run["grown"], run["posed"], run["adjusted"], run["keep"]
    camera = adjusted["cameras"][0]
    observed = (run["obs_xy"], run["obs_image"], run["obs_point"])

    def at_grown_focal(fixed):
        return make_camera(model_of(camera), grown["focal"], camera.width, camera.height, fixed=fixed)

    held = geometry.bundle_adjust(
        [at_grown_focal(True)], np.zeros(len(posed), np.uint32), grown["quaternions_wxyz"][posed],
        grown["translations"][posed], grown["points"], *observed, point_at_infinity=grown["point_at_infinity"])
    released = adjust_from(dict(held, cameras=[at_grown_focal(False)]), slice(None), *observed, opt_f=True,
                           schedule=[(4.0, 1.0)])
    other = with_adjustment(run, released)
    better = other["keep"].sum() >= 0.95 * keep.sum() and noise_of(other) < GROWN_NOISE_RATIO * noise_of(run)
    progress("adjustment", f"held at growth's focal, {grown['focal']:.2f} px, through the wide rounds and released "
                           f"for the last, the focal ends at {released['cameras'][0].focal_lengths[0]:.2f} px with "
                           f"{noise_of(other):.3f} px of noise against {noise_of(run):.3f} px"
                           + (": going on from there" if better else ""))
    return other if better else run


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("images_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--focal", type=float, help="focal length in pixels, kept fixed (estimated when omitted)")
    parser.add_argument("--model", choices=("pinhole", "fisheye"),
                        help="the lens model: pinhole or equidistant fisheye (the tracks' vote when omitted)")
    parser.add_argument("--lens", type=int, nargs="?", const=4, metavar="N",
                        help="solve the radial distortion as a spline of N coefficients (2 to 32, default 4; "
                             "0 keeps the plain model); without it, solved when the residuals ask for it")
    args = parser.parse_args()
    if args.lens is not None and args.lens != 0 and not 2 <= args.lens <= 32:
        parser.error("--lens takes 2 to 32 spline coefficients, or 0 for none")
    progress = Progress()
    warnings = []

    # 1. Features: images as arrays, SIFT with its default cap of 8192 keypoints per image.
    names = sorted(n for n in os.listdir(args.images_dir) if n.lower().endswith(EXTENSIONS))
    if len(names) < 2:
        raise SystemExit(f"{args.images_dir}: fewer than two images")

    # The images decode on threads of their own, ahead of the SIFT threads, which then never wait for one: a
    # thread's first scale space leaves most CPUs idle while its fresh pages come in (16 views of 800 x 600:
    # 13 ms sooner than decoding each image on its SIFT thread).
    with ThreadPoolExecutor(max(1, min(4, len(os.sched_getaffinity(0))))) as reading:
        decoded = [reading.submit(read_image, os.path.join(args.images_dir, n)) for n in names]

        def extract(k):
            image = decoded[k].result()
            return image, orvane.sift.extract_sift(image)

        images, features = (list(c) for c in zip(*in_parallel(extract, range(len(names)))))
    height, width = images[0].shape[:2]
    if any(im.shape[:2] != (height, width) for im in images):
        raise SystemExit("every image must have the same size (one camera)")
    black = black_border(images)
    found = sum(len(f[0]) for f in features)
    if black is not None:
        features = in_parallel(off_the_border(black), features)
    positions = [f[0].astype(np.float64) for f in features]
    left_out = found - sum(len(p) for p in positions)
    progress("features", f"{len(names)} images of {width} x {height}, {sum(len(p) for p in positions)} keypoints"
                         + (f" ({left_out} that reach the black border all the images share left out, "
                            f"{100 * black.mean():.0f} % of the frame)" if black is not None else ""))

    # 2. The workspace: the marker, then one .sift file per image named after it, written while the tracks are
    # matched (3), which read none of it; its line comes once every file is there, before the matching's.
    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, ".vyo-workspace.json"), "w") as f:
        json.dump({}, f)

    def workspace():
        written = in_parallel(lambda n, im, f: write_features(args.out_dir, n, os.path.join(args.images_dir, n),
                                                              im, *f), names, images, features)
        link_photographs(args.out_dir, args.images_dir, names)
        progress("workspace", f"{len(names)} .sift files and photographs in {args.out_dir}")
        return written

    writing = in_background(workspace)

    # 3. Whole-corpus matching: tracks straight from the descriptors, then their pairwise matches.
    try:
        (cluster_starts, member_images, member_features, pairs, match_counts, match_features, obs_point,
         obs_xy) = match_corpus(features, positions)
    finally:                  # the workspace is whole, or its failure said, whatever the matching did
        hashes = writing.result()
    n_clusters = len(cluster_starts) - 1
    progress("matching", f"{n_clusters} tracks, {len(obs_point)} observations, {len(pairs)} image pairs")

    # 5. The camera: the lens model the tracks vote for (checked on the two-view fit when it says fisheye)
    # or --model; a known focal stays fixed (PINHOLE, OPENCV_FISHEYE), an estimated one is refined
    # (SIMPLE_PINHOLE, EQUIDISTANT_FISHEYE).
    estimate = geometry.estimate_intrinsics(cluster_starts, member_images, obs_xy, width, height)
    model, why, model_warnings = choose_model(estimate, args.model, pairs, match_counts, match_features, positions,
                                     width, height, args.focal)
    for text in model_warnings:
        if not isinstance(text, Doubt):
            warn(warnings, text)
    focals = estimated_focals(estimate)
    # A pinhole whose column has no focal (a plane from afar) starts from the fisheye's: they agree at the centre.
    focal = args.focal or focals[model] or (focals["fisheye"] if model == "pinhole" else None)
    if not focal:
        raise SystemExit(f"no {model} focal length from the tracks; give --model {model} --focal F")
    camera = make_camera(model, focal, width, height, fixed=bool(args.focal))
    progress("camera", f"{camera.model} ({model}: {why}), focal {focal:.2f} px "
                       f"({'given' if args.focal else 'estimated'})")
    # 4 and 6. The seed pair, growth and one adjustment; again through the focal growth or the adjustment found
    # when it moved far, and through focals on either side of a focal read from turns that it kept.
    pixel_fits, chance = {}, {}

    def grow(cam, tracks=(obs_point, member_images, member_features, obs_xy), excluded=()):
        # The tracks as matching made them: the names are bound to the joined ones later.
        return seed_and_grow(cam, names, pairs, match_counts, match_features, positions, *tracks, progress,
                             pixel_fits, bool(args.focal), chance, excluded)

    def seeded(focal, held=False, excluded=()):
        return adjust_grown(grow(make_camera(model, focal, width, height, fixed=held), excluded=excluded), not held,
                            progress)

    def refocused(run):
        for _ in range(2):
            if run["deep"]:
                # A seed with parallax off a plane gives its points a depth that pins the focal, so the
                # adjustment ends where a second seed and growth through its focal would end too (on 24 views
                # through a k1 -0.05 lens: 818.23 px, and 818.20 px seeded and grown again).
                break
            # The seed's rays and growth's points were made through a focal 5 % off or more. Where the parallax
            # is little (a far plane), focal and depth trade, and the solves end near where they started: on 20
            # views of a far wall, from a vote 29 % off, 4 % off after the last round, and within 0.2 % once
            # seeded and grown again through a focal found on the way. Growth's last adjustment releases the
            # focal: when that moved it so far, the seed and growth go again through it at once, since the
            # adjustment after growth would only be made again (on 20 views of a wall 30 units away, from a vote
            # 14 % off, growth ends at 884.67 px and the adjustment at 919.37 px both times).
            start_focal, found, by = run["start_focal"], run["grown"]["focal"], "growth"
            if abs(found / start_focal - 1) <= 0.05:
                if "adjusted" not in run:
                    run = adjust_grown(run, True, progress)
                found, by = run["adjusted"]["cameras"][0].focal_lengths[0], "the adjustment"
                if abs(found / start_focal - 1) <= 0.05:
                    break
            progress("refocus", f"{by} moved the focal from {start_focal:.2f} px to {found:.2f} px: "
                                f"seed and growth again through it")
            # A run seeded off pairs that grew into solutions of their own (`other_seeds`) seeds off them again.
            again = grow(make_camera(model, found, width, height, fixed=False), excluded=run["excluded"])
            if "adjusted" in run and again["deep"] == run["deep"] and np.array_equal(again["posed"], run["posed"]) and (
                    abs(again["grown"]["focal"] / run["grown"]["focal"] - 1) <= REGROWN_SHARE):
                # Growth went back to the focal it had ended at, and the adjustment would end where it did too:
                # on 20 views of 1024 x 768 of a wall 40 units away with two slabs, seeded through 894.56 px
                # and 826.59 px, growth ended at 894.56 px both times and the adjustment at 826.59 px.
                progress("refocus", f"growth ended at {again['grown']['focal']:.2f} px, where it had ended "
                                    f"before: the adjustment made after it goes on")
                return dict(run, start_focal=found)
            run = again
        return run

    run = grow(camera)
    plane_seed, from_plane = not run["deep"], run["deep"] is None
    if not args.focal:
        run = refocused(run)
    if "adjusted" not in run:
        run = adjust_grown(run, not args.focal, progress)
    # Poses that hold every pair as well as its own geometry does hold the capture; where they put the best pairs'
    # matches clearly further from their epipolar planes, the seed grew into a solution of its own, or the plain
    # model cannot hold the lens. A lens solved on sampled points tells the two apart (40 views through k1 -0.12:
    # 2.5 times as far through the plain model, 0.98 through the lens), and the focal is probed where it does
    # not: 16 views of 640 x 480 of a plane 20 units away with two boxes across 33°, voted 44 % long, grew into
    # a solution 5.2° off at 7 times the noise (6.5 times as far through the lens), and seeded through 0.8
    # times the vote they are posed 0.0039° off; so were two more such planes, 3.8° and 6.0° off before.
    # A model that keeps under `LENS_WIDE_SHARE` of the observations may be the wrong one, which the other model's
    # probe tells below; a focal probed through it may find depth a turn does not have (12 views of 480 x 360
    # turning within a fisheye's image circle, voted a pinhole that kept 74 %, were grown through 1.25 times the
    # vote into a pinhole with depth that holds every pair).
    # With --lens 0 no lens tells the two apart, and the plain model is what was asked for.
    # The turn fit of this run goes on beside the checks below, which read none of it.
    turn_ahead = begun_for(run, fit_turn, run)
    # So is the lens the residuals of this adjustment ask for (or --lens): the lens stage reads it where its
    # adjustment is still this one. Not on a seed from the plane, whose run the focal's checks make again.
    early_bend = lens_ahead = None
    if args.lens != 0 and not (plane_seed and not args.focal):
        early = run["adjusted"], run["keep"]
        observed = run["obs_xy"], run["obs_image"], run["obs_point"]
        ahead = args.lens
        if ahead is None and not (args.model and model_warnings):
            early_bend = early, radial_bend_px(early[0]["cameras"][0], early[0], *observed, early[1])
            ahead = 4 if bend_is_shown(early_bend[1]) else None
        if ahead:
            lens_ahead = ahead, begun_for(early, adjust_lens, *early, early[0]["cameras"][0], ahead, not args.focal,
                                          *observed)
    def probed_off_the_pairs(run, plane_seed, from_plane, warnings, model_held=False):
        """(run, plane_seed, from_plane, held): `run` probed again through other focals (unless the focal was
        given), and then from other seeds, while its poses put the best-matched pairs' matches clearly further
        from their epipolar planes than their own geometry; `held` whether they were measured and held them,
        through the plain model or a lens, with no probe. A run that keeps under `LENS_WIDE_SHARE` of the
        observations is probed only where `model_held` says the other model's probe held them no better, and
        then only from other seeds."""
        def loose(run):
            """The pairs' hold (`epipolar_hold`) where the poses hold them loosely, through a lens solved on
            sampled points as well; None where they hold them or nothing measures it."""
            hold = None if args.lens == 0 else epipolar_hold(
                run["adjusted"], run["posed"], pairs, match_counts, match_features, positions)
            if hold and hold[1] > FIT_MARGIN * hold[0]:
                plain = run["adjusted"]["cameras"][0]
                lens, _ = plain.refit(SPLINE_MODEL[model_of(plain)], coeff_count=args.lens or 4)
                lensed = lens_on_sample(dict(run["adjusted"], cameras=[lens]), run["keep"], not args.focal,
                                        run["obs_xy"], run["obs_image"], run["obs_point"])
                hold = epipolar_hold(lensed, run["posed"], pairs, match_counts, match_features, positions)
            return hold if hold and hold[1] > FIT_MARGIN * hold[0] else None

        def unless_turned(probed):
            # Views that turned about nearly one centre leave any pair's own geometry loose, and a probe there may
            # invent depth the turn does not have: a probe goes on only where no turn explains it, through its
            # camera or with a lens solved, nor comes within `TURN_PARALLAX` times its residuals.
            if probed is not run:
                fitted = fit_turn(probed)
                if fitted is None or fitted[2] <= TURN_PARALLAX or turns_through_the_other(probed, False):
                    # Unless the first is as much a turn and holds the observations far worse: its own seed
                    # may have bent the turn. 20 views of 800 x 600 turning 180° by hand (moved by up to 0.1),
                    # seeded from views 8 apart, kept 74 % at 0.33 px of noise, and going on from there they
                    # were posed as two halves 103° apart, while the next pair's run kept 92 % at 0.17 px.
                    first = made_for(turn_ahead, run, fit_turn, run)
                    if first is not None and first[2] <= TURN_PARALLAX and holds_more(
                            probed["adjusted"], probed["keep"], run["adjusted"], run["keep"], PROBE_NOISE_RATIO):
                        progress("probe", f"a turn about one centre explains that run nearly as well, as it does "
                                          f"the first, which leaves {noise_of(run):.3f} px of noise for "
                                          f"{noise_of(probed):.3f} px: going on from there")
                        return probed
                    progress("probe", "a turn about one centre explains that run nearly as well: going on from the "
                                      "first")
                    return run
            return probed

        def why(hold):
            return (f"the poses put the best-matched pairs' matches {hold[1]:.3f} px from their epipolar planes, "
                    f"{hold[1] / hold[0]:.1f} times as far as their own geometry")

        def going_on(probed):
            """(run, plane_seed, from_plane) of the probe that goes on, refocused unless the focal was given."""
            probed = probed if args.focal else refocused(probed)
            if "adjusted" not in probed:
                probed = adjust_grown(probed, not args.focal, progress)
            return probed, not probed["deep"], probed["deep"] is None

        # A run that keeps under `LENS_WIDE_SHARE` of the observations may be through the wrong model, which the
        # other model's probe tells (below), and a probe through it may find depth a turn does not have: 12
        # views turning 180° within a fisheye's image circle, voted a pinhole that kept 74 %, were seeded from
        # the next pair into a pinhole that kept 98 % at 0.17 px and held every pair, where as a fisheye every
        # pair is a turn.
        keeps_most = run["keep"].mean() >= LENS_WIDE_SHARE
        hold = loose(run) if keeps_most or model_held else None
        if hold is None:
            return run, plane_seed, from_plane, keeps_most and args.lens != 0
        if not args.focal and keeps_most:
            probed = unless_turned(probe_focal(run, seeded, progress, warnings, why(hold)))
            if probed is not run:
                run, plane_seed, from_plane = going_on(probed)
                hold = loose(run)
        if hold is not None:
            # A seed in depth may come from a plane whose wide pairs a lens bent off its homography, and their
            # essential matrix is one of a family: 15 views of 640 x 480 of a plane 13 units away seen across 41°
            # through k1 -0.02 seeded from views 5.4 units apart and grew into a solution whose views all looked
            # one way, 2° off at 0.44 px of noise after the focal's probes (3.6° with the focal given, 0.71 px),
            # the best pairs 3 to 6 times as far from their epipolar planes; seeded from the next pair, the
            # views hold them at 0.076 px and are posed 0.005° off.
            probed = unless_turned(other_seeds(run, seeded, progress, bool(args.focal), why(hold)))
            if probed is not run:
                run, plane_seed, from_plane = going_on(probed)
        return run, plane_seed, from_plane, False

    def a_fisheye_could_hold(camera):
        # The two-view matches through each model at its focal tell first whether a fisheye could hold them: on
        # a far wall with six boxes, whose pinhole kept 92 % (chance matches of its texture), they lay 0.232 px
        # from their epipolar planes through it and 9.82 px through a fisheye of 248 px, whose seed and growth
        # only cost 4 s. Not the other way: a barrel lens bends the pinhole's pairs as much as a turn's.
        fits = two_view_fit({"pinhole": camera, "fisheye": make_camera("fisheye", args.focal or focals["fisheye"],
                                                                       width, height, False)},
                            pairs, match_counts, match_features, positions)
        return fits["fisheye"] <= FIT_MARGIN * fits["pinhole"]

    # The other model the vote read, seeded and grown here where the vote's may stand in for it, goes on where it
    # holds the observations far better (its noise under 1 / `FIT_MARGIN` of the vote's, as large a share kept).
    # A narrow fisheye may stand in for a barrel lens, which bends the pairs as a fisheye does but holds
    # every observation as a pinhole with a lens: 20 views of 480 x 360 of a plane alone seen across 34°
    # through SIMPLE_RADIAL k1 -0.05 voted a fisheye (0.089 px from their epipolar planes, 0.140 px as
    # pinhole) that kept 97 % at 0.85 px of noise, and its lens posed them 1.1° off; as a pinhole they keep
    # 99 % at 0.15 px, and its lens poses them at 0.0076°. A rectilinear lens seldom spans 120° across its
    # diagonal and a fisheye seldom less: a fisheye whose far corner lies nearer the axis than
    # `RECTILINEAR_CORNER_DEG` is seeded, grown and probed as a pinhole too. And a pinhole that keeps under
    # `LENS_WIDE_SHARE` may stand in for a fisheye, where a fisheye could hold the pairs: 16 views of 480 x 360
    # turning 120° by hand through a fisheye of 144 px voted a pinhole that kept 79 % at 1.169 px, and were
    # posed 29° off; as a fisheye they keep 99 % at 0.120 px, and are posed 0.005° off.
    turned = TURNED if args.focal else TURNED + "; if it moved, give --focal F"
    vote_model = model
    narrow = (not args.model and model == "fisheye"
              and corner_deg(run["adjusted"]["cameras"][0]) < RECTILINEAR_CORNER_DEG)
    kept_few = model == "pinhole" and run["keep"].mean() < LENS_WIDE_SHARE
    # So may a pinhole whose focal ran off the vote as the runaway warning (below) measures it, however much it
    # kept: 16 views of 800 x 600 of a wall 20 units away with three boxes through a fisheye whose far corner
    # lies 70° off the axis voted a pinhole of 322 px, which grew to 55 px, kept 98 % at 0.52 px of noise and
    # was posed 5.8° off, the warnings asking for --focal; as a fisheye they keep 99 % at 0.083 px, 0.0013°.
    # The pairs do not tell it there: the vote's fisheye focal may be 30 % short, and the pairs fit it worse
    # than the runaway pinhole (480 x 360: 0.24 px through 179 px, 0.072 px through the pinhole of 49 px),
    # while its seed grows to the fisheye's own 246 px and is posed 0.0090° off (0.0083° with it given).
    # A pinhole the tracks give no focal starts from the fisheye's: 20 views of 640 x 480 of a wall 30 units
    # away with four boxes through a fisheye of 318 px went from 208 px to 58 px, 2.2° off.
    grown_focal, voted = run["adjusted"]["cameras"][0].focal_lengths[0], focals["pinhole"] or focals["fisheye"]
    ran_off = (model == "pinhole" and not args.focal and bool(voted)
               and times_apart(grown_focal, voted) > RUNAWAY_FOCAL_RATIO)
    wide = (not args.model and bool(args.focal or focals["fisheye"])
            and (ran_off or kept_few and a_fisheye_could_hold(run["adjusted"]["cameras"][0])))
    own_warnings = Unsaid() if narrow or wide else warnings
    if not narrow:
        # A pinhole that keeps few where no fisheye could hold the pairs (or the model was given) is held as the
        # model, and its seed is probed: 16 views of 1024 x 768 of a plane of few features across 37° through
        # k1 -0.015 kept 88 % at 0.99 px, 9.5° off (0.015° with the focal given), with the warning that the
        # photographs may not share one camera.
        run, plane_seed, from_plane, _ = probed_off_the_pairs(run, plane_seed, from_plane, own_warnings,
                                                              kept_few and not wide)
    early_other = None           # the other model's run, where the probe below grew it already
    if narrow or wide:
        vote_run, model = run, "pinhole" if narrow else "fisheye"
        why = (f"the fisheye's far corner lies {corner_deg(run['adjusted']['cameras'][0]):.1f}° from the axis, "
               f"as a rectilinear lens's may" if narrow else
               f"the pinhole kept {100 * run['keep'].mean():.0f} % of the observations" if kept_few else
               f"the pinhole's focal went from the {voted:.2f} px "
               f"{'the tracks vote for' if focals['pinhole'] else 'it started from'} to {grown_focal:.2f} px")
        start = args.focal or focals[model] or focal
        progress("probe", f"{why}: seed and growth again as a {model} at {start:.2f} px")
        try:
            other = grow(make_camera(model, start, width, height, fixed=bool(args.focal)))
        except SystemExit as stop:       # no seed as the other: the vote's run goes on
            if wide and kept_few and str(stop).startswith(TURNED):       # every pair a turn through a fisheye
                raise SystemExit(turned) from None
            other = None
        other_warnings = Unsaid()
        if other is not None:
            other_plane_seed, other_from_plane = not other["deep"], other["deep"] is None
            if narrow:
                if not args.focal:
                    other = refocused(other)
                if "adjusted" not in other:
                    other = adjust_grown(other, not args.focal, progress)
                other, other_plane_seed, other_from_plane, other_held = probed_off_the_pairs(
                    other, other_plane_seed, other_from_plane, other_warnings)
            else:                        # as the later probe of the other model makes it, which reads it then
                other = adjust_grown(other, not args.focal, progress)

        def holds_far_better():
            return other is not None and FIT_MARGIN * noise_of(other) < noise_of(run) and (
                other["keep"].mean() >= run["keep"].mean())

        # Where the pinhole's poses hold the pairs as their own geometry does and the observations far better,
        # the fisheye's loose pairs are its model's, which no focal mends, and its probes are not run: 23 views
        # of 480 x 360 of a plane across 42° through k1 -0.02, voted a fisheye at 0.78 px of noise, were seeded
        # and grown twice more through other focals before the pinhole went on at 0.071 px (5.5 s for 8.1 s).
        if narrow and not (other is not None and other_held and holds_far_better()):
            run, plane_seed, from_plane, _ = probed_off_the_pairs(run, plane_seed, from_plane, own_warnings)
            vote_run = run
        holds = holds_far_better()
        if holds and wide and turns_through_the_other(other, bool(args.focal)):
            raise SystemExit(turned)
        progress("probe", (
            f"no seed as a {model}, going on with the {vote_model}" if other is None else
            f"as a {model} {100 * other['keep'].mean():.0f} % kept at {noise_of(other):.3f} px of noise, against "
            f"the {vote_model}'s {100 * run['keep'].mean():.0f} % at {noise_of(run):.3f} px: going on with the "
            + (model if holds else vote_model)))
        for text in other_warnings if holds else own_warnings:
            warn(warnings, text)
        if holds:
            run, plane_seed, from_plane = other, other_plane_seed, other_from_plane
            camera = run["adjusted"]["cameras"][0]
            model_warnings = [text for text in model_warnings if not isinstance(text, Doubt)]
        else:
            run, model, early_other = vote_run, vote_model, other if wide else None
            if wide and kept_few and other is not None:
                # The fisheye held the observations no better: the pinhole that kept few may have grown from a
                # seed of its own (15 views of 1024 x 768 of a plane of few features through k1 -0.02 kept 85 %
                # at 1.0 px, 5.8° off, the fisheye 77 % at 1.25 px; from the next pair, 96 % at 0.37 px, 0.024°).
                run, plane_seed, from_plane, _ = probed_off_the_pairs(run, plane_seed, from_plane, warnings, True)
    if chance.get("shown") and run["deep"] is not True or run["turned"]:
        probed = other_seeds(run, seeded, progress, bool(args.focal))
        if probed is not run:         # what the seed tells holds of the seed that goes on
            run, plane_seed, from_plane = probed, not probed["deep"], probed["deep"] is None
    run = from_the_turn(run, not args.focal, progress, turn_ahead)
    # What the turn fit measured of the capture holds whichever run goes on. A turn within `FIT_MARGIN` here
    # that the last round no longer stops on nearly turned too: a later round's lower noise moved the margin
    # (14 views of 640 x 480 covered in photographs moving by up to 0.02, 1.44 times here and 1.53 times at
    # the end, were posed 0.29° off with no word; solved from one centre, 0.015° with a warning).
    nearly_turned = 0.0 < run.get("turn_parallax", 0.0) <= TURN_PARALLAX
    if not args.focal and plane_seed:
        run = from_the_grown_focal(run, progress)
    stiff, relief, unpinned = None, False, None
    if not args.focal and plane_seed:      # a seed on the plane: does anything off it pin the focal?
        stiff, relief, unpinned = check_relief(run, model, progress)
    # A focal read from turns on views that moved may seed a reversed solution that the adjustment keeps: a
    # seed in depth short of parallax, through the essential matrix, or a seed from a plane through the vote's
    # focal itself (a wall seen across 19° kept 534.76 px for 420 at twice the noise, before its relief was
    # taken off the bowl it bent into). A first seed from the plane that growth or the adjustment moved off
    # the vote has left it, though a refocus may seed again off the plane; and where the relief check found
    # the focal stiff, the probes would end where the run ended.
    kept_focal = abs(run["adjusted"]["cameras"][0].focal_lengths[0] / run["start_focal"] - 1) <= 0.05
    through_vote = run["start_focal"] == focal
    if not args.focal and (run["deep"] is False and not from_plane or run["deep"] is None and through_vote) and (
            not stiff and kept_focal and rests_on_turns(estimate, model)):
        probed = probe_focal(run, seeded, progress, warnings)
        if probed is not run:
            run = refocused(probed)
            if "adjusted" not in run:
                run = adjust_grown(run, True, progress)
    posed, adjusted, keep = run["posed"], run["adjusted"], run["keep"]
    posed_names = [names[k] for k in posed]
    obs_image, obs_point, obs_feature, obs_xy = run["obs_image"], run["obs_point"], run["obs_feature"], run["obs_xy"]
    # Where the plain model could not hold the observations, the camera may be what kept the turn from showing.
    fitted, turn_fit = run.get("turn_fit", (None, None))
    # The lens that check solves on this adjustment is the one the lens stage would solve again on it.
    turn_lens = None
    if only_turned(adjusted, obs_xy, obs_image, obs_point, keep, turn_fit if fitted is adjusted else None) or (
            keep.mean() < LENS_WIDE_SHARE and turned_through_a_lens(adjusted, obs_xy, obs_image, obs_point, keep,
                                                                     not args.focal)):
        moved, turn_lens = (False, None) if args.lens == 0 else moved_through_a_lens(
            adjusted, keep, obs_xy, obs_image, obs_point, args.lens or 4, not args.focal, progress)
        if not moved:
            raise SystemExit(turned)
    # A model the vote chose that cannot hold the observations may stand in for the other: a narrow fisheye for
    # a barrel lens, a pinhole for a fisheye whose image circle left the corners dark (12 views turning 180°
    # voted a pinhole of 212 px for a fisheye of 150 px, which kept 74 %). The model the vote read as well
    # tells whether the capture only turned.
    other_model = "pinhole" if model == "fisheye" else "fisheye"
    other_focal = args.focal or focals[other_model]

    # A model that holds the observations, or that the other fits clearly worse, settles the vote's doubt; not
    # a fisheye whose pairs a pinhole fits about as well, whose gates widen with its noise: 20 views of 640 x 480
    # of a plane alone 20 units away across 49°, through k1 -0.02, voted a fisheye (0.104 px against 0.111 px)
    # that kept 97 % at 0.80 px of noise, and were posed 1.7° off; as a pinhole they keep 99 % at 0.14 px, and
    # --model pinhole poses them at 0.011°.
    doubted = model == "fisheye" and any(isinstance(text, Doubt) for text in model_warnings)
    settled = keep.mean() >= LENS_WIDE_SHARE and not doubted
    probe_other = not settled and not args.model and other_focal and (
        model == "fisheye" or a_fisheye_could_hold(adjusted["cameras"][0]))
    settled = settled or (model == "pinhole" and not probe_other and bool(other_focal))
    if probe_other:
        progress("probe", f"the {model} kept {100 * keep.mean():.0f} % of the observations: seed and growth again "
                          f"as a {other_model} at {other_focal:.2f} px")
        try:
            other = early_other or adjust_grown(grow(make_camera(other_model, other_focal, width, height,
                                                                 fixed=bool(args.focal))), not args.focal, progress)
        except SystemExit as stop:       # its seed search found every pair a turn, or no pair to seed from
            if str(stop).startswith(TURNED):
                raise SystemExit(turned) from None
            other = None
        if other is not None:
            # Only a model that holds the observations about as well tells: a far wall with six boxes through
            # a pinhole kept 92 % at 0.085 px, and as a fisheye of 557 px for 896 its noise was 0.901 px, with
            # a turn through that camera near it.
            if noise_of(other) > FIT_MARGIN * noise_of(run):
                settled = True
                progress("probe", f"as a {other_model} ({100 * other['keep'].mean():.0f} % kept, "
                                  f"{noise_text(other['adjusted'])}) it holds the observations worse than the {model} "
                                  f"({noise_of(run):.3f} px): going on with the {model}'s run")
            elif turns_through_the_other(other, bool(args.focal)):
                raise SystemExit(turned)
            else:
                progress("probe", f"as a {other_model} ({100 * other['keep'].mean():.0f} % kept, noise "
                                  f"{noise_of(other):.3f} px) the capture did not only turn: going on with the "
                                  f"{model}'s run (--model {other_model} poses it as one)")
                # The vote's model may be the wrong one: 16 views of 480 x 360 through a fisheye of 144 px, turning
                # 120° by hand, voted a pinhole that kept 79 % at 1.169 px, and were posed 29° off with "0
                # warnings"; as a fisheye they kept 99 % at 0.120 px, and --model fisheye posed them at 0.005°.
                if FIT_MARGIN * noise_of(other) < noise_of(run) and other["keep"].mean() >= keep.mean():
                    warn(warnings, f"as a {other_model} the observations hold far better "
                                   f"({100 * other['keep'].mean():.0f} % kept at {noise_of(other):.3f} px of noise, "
                                   f"against the {model}'s {100 * keep.mean():.0f} % at {noise_of(run):.3f} px): "
                                   f"the {model} may pose every view off; give --model {other_model}")
    for text in model_warnings:
        if isinstance(text, Doubt) and not settled:
            warn(warnings, text)
    camera = adjusted["cameras"][0]
    lens = args.lens

    def lens_held_at(focal):
        """(the lens solved through `focal` held, what its filter keeps, the seeded run) from a seed and growth
        through it, or None where they do not pose every image the run posed."""
        return lens_seeded_through(make_camera(model, focal, width, height, fixed=True))

    def lens_seeded_through(held):
        """`lens_held_at` through the camera `held`, a plain one or the lens itself."""
        try:
            seeded_run = adjust_grown(grow(held), False, progress)
        except SystemExit:
            return None
        if len(seeded_run["posed"]) < len(posed):
            return None
        observed = (seeded_run["obs_xy"], seeded_run["obs_image"], seeded_run["obs_point"])
        solved = adjust_lens(seeded_run["adjusted"], seeded_run["keep"], seeded_run["adjusted"]["cameras"][0],
                             lens, False, *observed)
        return *solved, seeded_run

    def released(held, held_keep, seeded_run):
        """The held lens released with its focal: its state as `finished` takes it."""
        solved, solved_keep = lens_rounds(held, held_keep, held["cameras"][0], lens, True, seeded_run["obs_xy"],
                                          seeded_run["obs_image"], seeded_run["obs_point"])
        return (solved, solved_keep, seeded_run["obs_point"], seeded_run["obs_image"], seeded_run["obs_feature"],
                seeded_run["obs_xy"])

    def plain_model_warnings(plain, plain_keep, obs_xy, obs_image, obs_point):
        """What the plain model's run says where the lens solved from it does not go on."""
        nonlocal one_camera, lensless_bend
        # Where no lens lowers the noise, images of another focal may be what leaves it (the chain takes one
        # camera), and then another lens would not help. A lens the sample only suggested says nothing
        # when it does not (a pinhole short track: 83 times the noise² off the sample, the noise the same),
        # and the plain model's own warnings stand.
        if shown:
            one_camera = one_camera_warning(plain, obs_xy, obs_image, obs_point, plain_keep, posed_names,
                                            given=args.focal) or ""
            # A bend within the noise that no lens takes up moves no pose a user could mend: pinhole views
            # turning about nearly one centre, the focal given, bend 0.04 to 0.10 px at 0.15 to 0.2 px of
            # noise, and are posed as closely as the others.
            if one_camera:
                warn(warnings, one_camera)
            elif abs(bend[0]) > measured_noise(plain):
                # Said at the end, where the views hang together (see `held_apart`).
                lensless_bend = (
                    f"{plain['cameras'][0].model} leaves residuals that bend {bend[0]:.2f} px along the radius "
                    f"at the far corner, over the noise, and a spline lens of {lens} coefficients does not "
                    f"lower the noise: kept the plain model (try --lens N or --model)")
        else:
            for text in fit_warnings(plain["cameras"][0], plain, obs_xy, plain_keep, obs_point):
                warn(warnings, text)

    one_camera, lensless_bend = None, None
    # The residuals ask for a lens when they bend along the radius beyond chance; not on a given model that the
    # other fits clearly better, whose warning names the fix and which a spline would only hide.
    shown = tried = deferred = False
    turning = None

    def stop_if_turned():
        if turning is not None and turning.result():
            raise SystemExit(turned)

    if lens is None and not (args.model and model_warnings):
        bend = early_bend[1] if begun_for_key(early_bend, (adjusted, keep)) else radial_bend_px(
            camera, adjusted, obs_xy, obs_image, obs_point, keep)
        shown = bend_is_shown(bend)
        # A given focal takes up none of a lens, but the depths of a short track still take up most of it: 12
        # views of 640 x 480 on 0.3 of the track through k1 -0.01, the focal given, bent 0.01 px, within
        # chance, and the plain model posed them 35 times as far off as the lens (0.0595° for 0.0017°). The
        # sample's solves hold the given focal. From a seed short of depth the spline also takes up what a far
        # plane's depths leave, and the lens is weighed against the plain model's last round as well (below).
        gain = (None if shown or not bend else
                lens_gain(adjusted, keep, obs_xy, obs_image, obs_point, not args.focal))
        tried = bool(gain) and gain[0] > gain[1]
        if shown or tried:
            lens = 4
            progress("bend", f"the residuals bend {bend[0]:.2f} px along the radius at the far corner "
                             f"(± {bend[1]:.2f} px)" + (
                                 f", and a lens solved on sampled points takes {gain[0]:.0f} times the noise² off "
                                 f"their cost, where chance takes {gain[1]:.0f}: solving the lens, kept where it "
                                 f"lowers the noise" if tried else ": solving the lens, as --lens does"))
    if not lens:                         # a spline lens takes up what the plain model leaves
        for text in fit_warnings(camera, adjusted, obs_xy, keep, obs_point):
            warn(warnings, text)
    else:
        plain, plain_keep = adjusted, keep
        adjusted, keep = turn_lens or made_for(lens_ahead[1] if lens_ahead and lens_ahead[0] == lens else None,
                                               (adjusted, keep), adjust_lens, adjusted, keep, camera, lens,
                                               not args.focal, obs_xy, obs_image, obs_point)
        camera = adjusted["cameras"][0]
        own_round = ""
        if tried and not turn_lens:
            # The lens is one more round from the plain model's adjustment, and one more round lowers the noise
            # of the plain model too: 20 pinhole views of 1024 x 768 of a wall 30 units away with six boxes, the
            # focal given, went from 0.0667 px to 0.0625 px without the lens and to 0.0624 px with it, which
            # passed the bar against the first and posed the views 0.0063° off for 0.0008°. A lens the sample
            # only suggested is weighed against the plain model's own round.
            plain = adjust_from(plain, slice(None), obs_xy, obs_image, obs_point, opt_f=not args.focal,
                                schedule=[(4.0, 1.0)])
            plain_keep = filter_observations(plain["residual_norms"], obs_point, obs_image, len(plain["points"]), 4.0)
            own_round = (f" (the plain model's own round {measured_noise(plain):.3f} px, {plain_keep.sum()} "
                         f"observations kept)")
        progress("lens", f"{camera.model} of {lens} coefficients, focal {camera.focal_lengths[0]:.2f} px, "
                         f"the far corner moved {corner_shift_px(camera):.2f} px, {keep.sum()} observations "
                         f"kept, noise {adjusted['free_point_decision']['sigma_px']:.3f} px{own_round}")
        # A lens goes on where it lowers the noise beyond the noise's standard error, σ/√(2n) over the n kept
        # observations; a freer model always lowers it a little. Of 19 pinhole captures (turns by hand, short
        # tracks) that took one the sample suggested, 18 lowered it by under 2.5 standard errors or raised it,
        # and the two where it went on by under one were posed 1.7 and 4 times as far off as without it (12
        # views of 480 x 360 turning 120°: 0.0456° for 0.0113°); lenses of k1 -0.01 to 0.01 lowered it by 12 to
        # 30 standard errors. A bend beyond chance is no lens either where so many observations show it that a
        # render's own few hundredths of a pixel pass: 20 pinhole views of 800 x 600 of a wall 25 units away with
        # four boxes, the focal given, bent 0.013 px, and the lens lowered the noise by 0.6 standard errors and
        # posed them 0.0058° off for 0.0014°. Of 16 pinhole captures whose bend passed and whose lens lowered
        # the noise by under one, the plain model posed 3 of them 2.6 to 4.1 times closer and 2 up to 1.7
        # times further (0.0077° to 0.0128°); lenses the bend showed lowered it by 24 to 300 standard errors.
        # With the focal given, `SAMPLED_GIVEN_ERRORS`: there a lens trades with nothing but the depths, and
        # lenses of k1 -0.01, -0.008 and +0.01 that the sample suggested lowered the noise by 6 to 31 standard
        # errors, while 20 pinhole views of 480 x 360 of a wall 25 units away with six boxes lowered it by 1.0 and
        # took a lens that posed them 0.045° off for 0.0057°. So with a bend the residuals show: 16 pinhole views
        # of 1024 x 768 of a wall 30 units away with one box, the focal given, bent 0.014 px (4 of its errors
        # among 70,000 observations), and the lens lowered the noise by 1.1 standard errors and posed them
        # 0.0100° off for 0.0010°; of 22 such captures through lenses, none lowered it by under 3. So with a
        # lens the sample only suggested, the focal estimated: 16 views of 640 x 480 of a wall 20 units away with
        # three boxes through a fisheye whose far corner lies 70° off the axis, posed as a fisheye, lowered it by
        # 2.5 and took a lens that posed them 0.035° off for 0.0050° (0.0035° with the focal given).
        errors = SAMPLED_GIVEN_ERRORS if args.focal or tried else 1.0
        bar = noise_bar(keep.sum(), errors)
        lower = measured_noise(adjusted) < bar * measured_noise(plain)
        if args.lens is None and not lower and shown and not args.focal and abs(bend[0]) > measured_noise(plain):
            # A bend over the noise that the lens solved from the plain model's poses and points does not take
            # up: those were grown through the plain focal, which took up part of the lens, and may hold the lens
            # in their basin. Seeded and grown again through the lens's focal, the lens solved with it held and
            # then released goes on where it lowers the noise and keeps 95 % as many observations: 16 views of
            # 480 x 360 turning 240° while moving by up to 0.03, through k1 -0.02, bent 0.22 px at 0.16 px of
            # noise, the plain focal 2.8 % long; the lens left 0.165 px, from the new seed 0.130 px, and the views
            # were posed 0.21° off for 2.15°. Pinhole turns taken by hand bend within the noise (0.2 to 0.75 of it
            # on 6 captures), and there the seed again lowered the noise as well while it posed 3 of them 2.5 to
            # 3.6 times as far off.
            probe = lens_held_at(camera.focal_lengths[0])
            if probe is not None:
                again = released(*probe)
                lower = holds_more(*again[:2], plain, plain_keep, bar)
                progress("probe", f"the lens solved from the plain model's run leaves {measured_noise(adjusted):.3f} "
                                  f"px of noise: seeded and grown again through {camera.focal_lengths[0]:.2f} px, it "
                                  f"leaves {measured_noise(again[0]):.3f} px at "
                                  f"{again[0]['cameras'][0].focal_lengths[0]:.2f} px, {again[1].sum()} observations "
                                  f"kept, against the plain model's {measured_noise(plain):.3f} px and "
                                  f"{plain_keep.sum()}" + (": going on from there" if lower else ""))
                if lower:
                    adjusted, keep = again[:2]
                    obs_point, obs_image, obs_feature, obs_xy = again[2:]
                    camera = adjusted["cameras"][0]
        # With the focal given, a lens the sample suggested or the bend showed that its solve from the plain
        # model's poses and points does not take up may still be held there: the spline and the depths of a far
        # plane trade, and the plain model's basin keeps them. Its last round is weighed against the plain
        # model's (below). 16 views of 640 x 480 of a wall 45 units away with five boxes through k1 -0.02, the
        # focal given: the sample took 1452 times the noise² off, where chance takes 43, and the lens lowered the
        # noise from 0.073 px to 0.072 px, under its bar; the plain model went on, the views 0.126° off with "0
        # warnings", while the lens's last round left 0.064 px against the plain model's 0.069 px and posed them
        # 0.0017°.
        # It has to pass the bar of a lens with the focal estimated, its standard error (there 1.2 of them): 20
        # pinhole views of 640 x 480 turning 90° by hand, the focal given, lowered the noise by 0.5 of them and
        # their last round took a lens they do not have, posed 1.4 times as far off; 14 more went from 0.212 px
        # to 0.217 px.
        # With the focal estimated, a lens the bend showed is held there too: 14 views of 800 x 600 covered in
        # photographs turning 180° by hand through k1 -0.01 bent 0.13 px (13 of its errors) at 0.217 px of
        # noise, the lens solved from the plain model's run left 0.236 px, and the plain model went on, the
        # views 0.78° off with "0 warnings"; the lens's last round left 0.178 px against the plain model's
        # 0.194 px and posed them 0.016° (0.012° with the focal given).
        suggested = args.focal and (
            measured_noise(adjusted) < noise_bar(keep.sum()) * measured_noise(plain))
        deferred = (args.lens is None and not lower and (suggested or shown and not args.focal)
                    and keep.sum() >= LENS_WIDE_SHARE * plain_keep.sum()
                    and not turned_through_a_lens(adjusted, obs_xy, obs_image, obs_point, keep, not args.focal))
        if args.lens is None and not lower and not deferred:
            plain_model_warnings(plain, plain_keep, obs_xy, obs_image, obs_point)
            adjusted, keep, lens = plain, plain_keep, None
            camera = adjusted["cameras"][0]
        else:
            # A lens the plain model left bent bends a turn's residuals as well: the turn again, solved with it;
            # and it bends a plane as relief does: what pins the focal, measured again through it.
            # Checked while the last round runs (below), as it only stops the run, before anything more is said.
            if not deferred:
                turning = in_background(turned_through_a_lens, adjusted, obs_xy, obs_image, obs_point, keep,
                                        not args.focal)
            if args.focal and not deferred:
                stop_if_turned()
                # A given focal takes up none of the lens, so the plain model's depths take up what they can: a
                # far plane's bend into a bowl, in which the lens solved from its poses and points stays. Seeded
                # and grown again through that lens, held, the lens solved from there goes on where it lowers the
                # noise by `SAMPLED_GIVEN_ERRORS` standard errors and keeps 95 % as many observations: 16 views of
                # 1024 x 768 of a wall 45 units away with five boxes through k1 -0.02, the focal given, were posed
                # 0.0435° off at 0.064 px of noise (the far corner moved 4.1 px for 5.4), and from the new seed
                # 0.0010° at 0.059 px (33 standard errors lower), as with the focal estimated. Of 21 runs whose
                # new seed lowered the noise, the 11 that lowered it by 4.8 standard errors or more were posed up
                # to 43 times closer (and a wall of few features from 8.3° to 0.032°), two of them 5 % and 6 %
                # further; the 10 that lowered it by 2.1 or fewer were posed up to 1.3 times further.
                probe = lens_seeded_through(camera)
                if probe is not None:
                    *solved, again = probe
                    better = holds_more(*solved, adjusted, keep, noise_bar(solved[1].sum(), SAMPLED_GIVEN_ERRORS))
                    progress("probe", f"seeded and grown again through the lens, the lens leaves "
                                      f"{measured_noise(solved[0]):.3f} px of noise, {solved[1].sum()} observations "
                                      f"kept, against {measured_noise(adjusted):.3f} px and {keep.sum()}"
                                      + (": going on from there" if better else ""))
                    if better:
                        adjusted, keep = solved
                        obs_point, obs_image, obs_feature, obs_xy = (again["obs_point"], again["obs_image"],
                                                                     again["obs_feature"], again["obs_xy"])
                        camera = adjusted["cameras"][0]
            if keep.sum() < LENS_WIDE_SHARE * plain_keep.sum():
                # A lens that holds the views drops next to nothing the plain model kept (within 0.2 % on 98
                # captures through lenses); 16 views turning 120° while moving by 0.5 % of the depth through
                # k1 -0.03 kept 93 % of them, posed 0.3° off (with the focal given they stop as a turn).
                warn(warnings, f"{camera.model} keeps {keep.sum()} of the {plain_keep.sum()} observations the plain "
                               f"model kept within 4 px, where a lens that holds the views drops next to none: the "
                               f"poses may be off (give --focal F if it is known)")
            if stiff is not None:
                stop_if_turned()
                unpinned = check_relief(dict(run, adjusted=adjusted, keep=keep), model, progress)[2] or unpinned
    # The last check's pairs fitted through the camera the last round's sample solves, begun while the poses
    # and points follow it: (the camera, the posed images, the fits' future), read where the round ends with it.
    fits_ahead = [None]

    def fits_through(camera):
        fits_ahead[0] = camera, posed, in_background(pair_fits, camera, posed, pairs, match_counts, match_features,
                                                     positions)

    def finished(adjusted, keep, obs_point, obs_image, obs_feature, obs_xy, through_lens=True):
        """The joined tracks and the last round, through the lens unless `through_lens` is False: (adjustment,
        kept, the observations in its order, gate, loss scale, how many tracks joined)."""
        # One surface point cut into several tracks joins up (within 4 times the noise, 0.5 to 1 px), so that
        # the last round solves on whole tracks.
        joined = join_split_tracks(adjusted, keep, obs_point, obs_image, obs_xy, n_clusters,
                                   min(1.0, max(0.5, 4.0 * adjusted["free_point_decision"]["sigma_px"])))
        n_joined = len(np.unique(obs_point[joined != obs_point]))
        # Adjustment and writing read the observations grouped by point: the joined ones move to their point.
        order = np.argsort(joined, kind="stable")
        obs_point, obs_image, obs_feature, obs_xy = joined[order], obs_image[order], obs_feature[order], obs_xy[order]
        adjusted = dict(adjusted, residual_norms=adjusted["residual_norms"][order])
        keep = filter_observations(adjusted["residual_norms"], obs_point, obs_image, n_clusters, 4.0)
        # The last round, on what the filter kept; the file keeps what it solved on, by the same filter.
        adjusted, gate, scale = final_round(adjusted, keep, obs_xy, obs_image, obs_point, not args.focal,
                                            bool(lens) and through_lens, fits_through)
        keep = filter_observations(adjusted["residual_norms"], obs_point, obs_image, n_clusters, gate)
        return adjusted, keep, obs_point, obs_image, obs_feature, obs_xy, gate, scale, n_joined

    def stuck_focal(lensed, noise):
        """The lens solved again from seeds at fixed focals on past where the lens moved the plain focal, 0.8 or
        1.25 times apart, while each leaves less noise than the last, then released from the best: its state as
        `finished` takes it, or None where none leaves less than `noise`."""
        start, focal = plain["cameras"][0].focal_lengths[0], lensed["cameras"][0].focal_lengths[0]
        factor, best = (0.8 if focal < start else 1.25), None
        for _ in range(STUCK_PROBES):
            focal *= factor
            probe = lens_held_at(focal)
            if probe is None:
                break
            progress("probe", f"the lens solved through a focal held at {focal:.2f} px leaves "
                              f"{measured_noise(probe[0]):.3f} px of noise, against {noise:.3f} px before")
            if not measured_noise(probe[0]) < noise:
                break
            best, noise = probe, measured_noise(probe[0])
        return None if best is None else released(*best)

    lensed = adjusted
    # The observations in the adjustment's order, as the plain model holds them too.
    observed = (obs_point, obs_image, obs_feature, obs_xy)
    try:
        adjusted, keep, obs_point, obs_image, obs_feature, obs_xy, gate, scale, n_joined = finished(
            adjusted, keep, *observed)
    finally:                  # a turn stops with its sentence, whatever the last round made of it
        stop_if_turned()
    released_round = None     # (from, kept, its round with the spline released) where the weighing solved it
    if lens and (tried and not shown and (relief or stiff or args.focal and plane_seed) or deferred):
        # On a plane that relief or the arc pins, a lens that only the sample suggested is weighed against the
        # plain model's own last round: there the plain adjustment stops short of where its focal goes on to (see
        # `settled_focal`), and the lens takes up what is left. On 20 views of 1024 x 768 of a wall 30 units
        # away with four boxes before it, the lens lowered the noise from 0.088 px to 0.085 px and ended at
        # 0.082 px, the views 0.016° off (0.0016° with the focal given); the plain model's last round ended at
        # 0.080 px, 0.0013°. So on a plane alone whose arc holds the focal stiffly enough to pose it: 20 views of
        # 640 x 480 of a pinhole plane 15 units away seen across 23° kept the lens and were posed 0.134° off
        # (0.011° with the focal given) with no word; the plain model's last round left 0.112 px against the
        # lens's 0.120 px, 0.026° off with the warning that the matches hold the focal loosely.
        again = finished(plain, plain_keep, *observed, through_lens=False)
        # With the focal given the lens has no focal's way to stand in for, only depths along the plane: there
        # it goes on where it lowers the noise of the last round by `SAMPLED_GIVEN_ERRORS` standard errors. 16
        # views of 800 x 600 of a wall 35 units away with three boxes through k1 -0.012, the focal given, bent
        # within chance; the plain model posed them 0.116° off without a word, and the lens's last round
        # lowered the noise by 52 standard errors and posed them 0.0012° off. Pinhole walls of 480 x 360 25
        # units away lowered it by 0.65 and 5.3, and the second went on, 1.3 times as far off (0.0095°).
        # A lens held to its last round has that bar too: a pinhole turn by hand of 800 x 600 photographs, whose
        # residuals bent 0.05 px (5 of its errors), lowered the noise of the last round by 2.8 standard errors
        # and took a lens that turned its farthest pairs further (0.48° to 0.56° at the 90th percentile); lenses
        # of k1 -0.01 and +0.01 lowered it by 7 to 17.
        errors = SAMPLED_GIVEN_ERRORS if args.focal or deferred else 0.0
        # Each is weighed without the points that two views alone hold near the cameras, which the last round
        # goes on without anyway (below): they pull either round into a basin of its own. 14 views of 480 x 360
        # turning 180° by hand through k1 -0.01 left the lens 0.107 px against the plain model's 0.111 px with
        # them, and 0.109 px against 0.110 px once the adjustment summed its terms in another order (posed 0.76°
        # off with "0 warnings"); without them the lens ended at 0.100 px.
        adjusted, keep, lens_near = without_near_pairs(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale,
                                                       not args.focal)
        plain_done, plain_done_keep, plain_near = without_near_pairs(
            again[0], again[1], again[5], again[3], again[2], again[6], again[7], not args.focal)
        again = (plain_done, plain_done_keep, *again[2:])
        lens_noise, spline_note = measured_noise(adjusted), ""
        if nearly_turned:
            # Each model is weighed at its own last round, and where the views nearly only turned the lens's last
            # round goes on with its spline released (below). 16 views of 480 x 360 of a wall 45 units away with
            # five boxes through k1 -0.01, the focal given, left the lens 0.0735 px with its spline held against
            # the plain model's 0.0742 px, under the bar, and the plain model posed them 0.083° off with "0
            # warnings" (0.0073° with --lens); released, the lens leaves 0.0732 px and goes on, 0.0073°. Of 16
            # more walls and turns weighed so, one of 480 x 360 50 units away, the focal estimated, went on with
            # the lens too, from 0.078° to 0.0049°; the other 15 ended as they had.
            released_round = (adjusted, keep, round_without(adjusted, keep, None, obs_xy, obs_image, obs_point, gate,
                                                            scale, not args.focal, release_spline=True))
            if measured_noise(released_round[2][0]) < lens_noise:
                lens_noise = measured_noise(released_round[2][0])
                spline_note = f", {lens_noise:.4f} px with its spline released"
        plain_wins = lens_noise >= noise_bar(keep.sum(), errors) * measured_noise(again[0])
        progress("lens", f"the plain model's last round leaves {measured_noise(again[0]):.3f} px of noise, the "
                         f"lens's {measured_noise(adjusted):.3f} px{spline_note}"
                         + near_left_out(plain_near, lens_near) + ": "
                         + ("going on without the lens" if plain_wins else "keeping the lens"))
        if plain_wins:
            plain_model_warnings(plain, plain_keep, observed[3], observed[1], observed[0])
            adjusted, keep, obs_point, obs_image, obs_feature, obs_xy, gate, scale, n_joined = again
            lens = None
    if relief and not args.focal:       # through the lens it solved too, held there
        adjusted, keep = settled_focal(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale, n_clusters,
                                       progress)
    camera = adjusted["cameras"][0]
    if lens and not args.focal and not adjusted["free_point_decision"]["converged"]:
        if unpinned:
            # A plane that neither relief nor its arc pins, whose focal creeps to the cap with the lens: the
            # trade the sentence names. Probed on, the far wall alone through k1 -0.1 ended 14 % long, the views
            # 0.49° off (0.0029° with the focal given).
            raise SystemExit(unpinned)
        # A last round that stops at its cap after all its continuations still creeps along the focal, through
        # poses and points grown through the plain model's: 16 views of 800 x 600 turning 120° while moving by
        # 0.3 % of the depth, through k1 -0.03, crept from 643.93 px by 0.05 px a round (640 rendered; noise
        # 0.190 px, the views 0.16° off). Seeded and grown again through the focal it reached, the lens solved
        # with it held and then released, it converges at 639.54 px (noise 0.153 px, 0.032°).
        probe = lens_held_at(camera.focal_lengths[0])
        if probe is not None:
            again = finished(*released(*probe))
            progress("probe", f"the last round stopped at its cap: seeded and grown again through "
                              f"{camera.focal_lengths[0]:.2f} px, the lens leaves {measured_noise(again[0]):.3f} px "
                              f"of noise at {again[0]['cameras'][0].focal_lengths[0]:.2f} px, {again[1].sum()} "
                              f"observations kept, against {measured_noise(adjusted):.3f} px and {keep.sum()}")
            if holds_more(*again[:2], adjusted, keep):
                adjusted, keep, obs_point, obs_image, obs_feature, obs_xy, gate, scale, n_joined = again
                camera = adjusted["cameras"][0]
    # Points that two views alone hold near the cameras pin the poses and the focal they trade with: the last
    # round goes on without them.
    start = camera.focal_lengths[0]
    adjusted, keep, n_near = without_near_pairs(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale,
                                                not args.focal)
    if n_near:
        camera = adjusted["cameras"][0]
        one = n_near == 1
        progress("near", ("a point of two views, one of them" if one else f"{n_near} points of two views, "
                          "each with one") + f" nearer its camera than {NEAR_SHARE:g} of the median distance: "
                         f"the last round goes on without {'it' if one else 'them'}" + (
                             "" if args.focal else f", the focal from {start:.2f} px to "
                                                   f"{camera.focal_lengths[0]:.2f} px"))
    if lens and nearly_turned:
        # Views that nearly only turned pin the focal through the lens's whole radial profile, and the rounds
        # that hold the spline the sampled points solved pin the focal with it: 20 views of 800 x 600 turning
        # 180° while moving by up to 0.05, through k1 -0.03, ended at 502.85 px for 500, the views 0.31° off
        # without a word, while each quarter of the points alone, the spline released, ended within 0.1 % of
        # 500 px. Solved again with the spline released, the round ends at 500.03 px and 0.014°. Its noise is
        # a sample's: a round that leaves it within its standard error is as good, and the freer model goes
        # on (two more turns left it 0.1 % higher, one posed 5 times closer, 0.0052°, the other 1.3 times
        # further, 0.0143°). On 12 such turns through k1 -0.02 and -0.03, 11 ended 1.07 to 15 times closer;
        # of 5 pinhole turns that took a lens, 3 closer (0.0306° to 0.0184°), one 1.9 times further (0.0128°
        # to 0.0243°, 0.021° with the focal given).
        # A given focal holds, and the spline alone is released: of 28 such turns with the focal given that
        # took a lens (19 of 95 turns by hand, 9 more through k1 -0.015 to -0.03), 19 ended closer (0.0456°
        # to 0.0106°, 0.025° to 0.0036°), 2 as they were, 7 at most 1.6 times further (0.0046° to 0.0072°).
        # Where the views moved further it changes next to nothing (20 captures of the test scene through
        # lenses: at most 0.0005° further, all within 0.0066°).
        start, noise = camera.focal_lengths[0], measured_noise(adjusted)
        # The weighing's own round where nothing moved the lens's state since.
        solved, solved_keep = (released_round[2] if released_round and released_round[0] is adjusted
                               and released_round[1] is keep else
                               round_without(adjusted, keep, None, obs_xy, obs_image, obs_point, gate, scale,
                                             not args.focal, release_spline=True))
        lower = measured_noise(solved) <= noise * (1 + 1 / np.sqrt(2 * solved_keep.sum()))
        moved = "" if args.focal else (f"moves the focal from {start:.2f} px to "
                                       f"{solved['cameras'][0].focal_lengths[0]:.2f} px and ")
        progress("lens", f"the views nearly only turned: the last round solved again with the lens released "
                         f"{moved}leaves {measured_noise(solved):.3f} px of noise against {noise:.3f} px: "
                         + ("going on from there" if lower else "keeping the round before"))
        if lower:                     # within chance of it or lower
            adjusted, keep = solved, solved_keep
            camera = adjusted["cameras"][0]
    if nearly_turned:
        # Where the views nearly only turned, the seed's depths may lead every round into a basin of their own,
        # and starts from the centres the rotations leave (`from_the_turn`) into it again: one centre does not.
        # 24 views of 1024 x 768 moving by up to 0.1 % of the depth, the focal given, were posed 0.15° off at
        # 0.165 px of noise with a warning of 0.013°; from one centre, the last round leaves 0.133 px and the
        # views 0.025° off (adjusted from the true poses: 0.125 px, 0.0075°). Of 165 such captures (panoramas
        # taken by hand, short tracks through the test scene, with and without the focal given), 5 went on,
        # posed 3.8 to 66 times closer (0.46° to 0.0070° on 16 views of 480 x 360), from 0.57 to 0.82 times the
        # noise; the others left 0.94 times the noise or more, as `TURN_NOISE_RATIO` tells basins apart.
        noise = measured_noise(adjusted)
        solved, solved_keep, solved_gate, solved_scale = from_one_centre(adjusted, keep, obs_xy, obs_image,
                                                                         obs_point, not args.focal)
        better = measured_noise(solved) < TURN_NOISE_RATIO * noise and solved_keep.sum() >= 0.95 * keep.sum()
        progress("turn", f"the views nearly only turned: solved again from one centre, the turn's rotations with "
                         f"each point along its direction, the last round leaves {measured_noise(solved):.3f} px "
                         f"of noise against {noise:.3f} px" + (": going on from there" if better else ""))
        if better:
            adjusted, keep, gate, scale = solved, solved_keep, solved_gate, solved_scale
            camera = adjusted["cameras"][0]
    held_pairs = held_of = None
    if stiff is not None and not args.focal:
        # A plane's focal rests on what little pins it: where parts of the points alone move it, and the views
        # with it, far more than they move the views with it held, say so.
        focals_of_folds, ratio, held_pairs = focal_folds(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale)
        held_of = adjusted
        loose = loose_focal_warning(focals_of_folds, ratio)
        if loose and unpinned:
            # What neither relief nor a stiff focal pins, the quarters tell apart: of 15 planes alone seen across
            # 5.7° to 28.5° whose focal 1 % off raised the residuals by 0.04 to 0.15 times the noise, the 7 whose
            # quarters held the focal loosely would have been posed 2.6 to 47 times as far off as with the focal
            # given (the 6 seen across under 9° among them), the other 8 are posed within 0.86 to 4.6 times.
            raise SystemExit(unpinned)
        if loose:
            warn(warnings, loose)
        # The coarse features' lean, which the folds do not show: the focal their finer points put it at holds.
        # Views that nearly only turned pin it through their rotations, not a plane's relief (of 22 turns by hand
        # that leaned, 7 were posed up to 2.2 times further).
        lean = None
        if not nearly_turned:
            sizes = feature_sizes(features)
            starts = np.concatenate([[0], np.cumsum([len(size) for size in sizes])]).astype(np.int64)
            obs_size = np.concatenate(sizes)[starts[posed[obs_image]] + obs_feature]
            lean = coarse_lean(adjusted, keep, obs_xy, obs_image, obs_point, obs_size, gate, scale, focals_of_folds)
        if lean is not None:
            fine, errors = lean
            start, end = camera.focal_lengths[0], fine["cameras"][0].focal_lengths[0]
            held, verdict = None, "within chance"
            if abs(errors) > LEAN_ERRORS:
                held = round_without(dict(adjusted, cameras=fine["cameras"]), keep, None, obs_xy, obs_image,
                                     obs_point, gate, scale, False)
                if held[0]["free_point_decision"] is None:      # a round that measured nothing leaves the last
                    held, verdict = None, ("the coarse features lean, but held there the last round measures "
                                           "nothing: keeping the round before")
                else:
                    verdict = "the coarse features lean, and the last round goes on with the focal held there"
            progress("focal", f"the points of the finer {100 * (1 - COARSE_SHARE):.0f} % of the features alone put "
                              f"the focal at {end:.2f} px, {abs(errors):.1f} standard errors from {start:.2f} px: "
                              f"{verdict}")
            if held:
                adjusted, keep = held
                camera = adjusted["cameras"][0]
                if lens and abs(errors) > LEANING_LENS_ERRORS:
                    warn(warnings, leaning_lens_warning(errors, end))
    # 7. Writing: the .zuvo file (canonical poses), then the COLMAP model (COLMAP's convention); begun beside
    # the checks, which leave the round as it is unless a probe goes on from another.
    zuvo_path = os.path.join(args.out_dir, "scene.zuvo")

    def written(adjusted, keep, camera, obs_point, obs_image, obs_feature, obs_xy):
        """The workspace's scene.zuvo and colmap/ of this last round: (the loaded file, how many points
        colmap/ has, its camera, its fit report, why it is not written, what to warn of)."""
        posed_hashes = [hashes[k] for k in posed]
        posed_images = [images[k] for k in posed]
        posed_positions = [positions[k] for k in posed]
        obs_image, obs_feature, obs_xy = obs_image[keep], obs_feature[keep], obs_xy[keep]
        used, obs_new = np.unique(obs_point[keep], return_inverse=True)   # points renumbered, order kept
        obs_new = obs_new.astype(np.uint32)
        n_points = len(used)
        at_infinity = adjusted["point_at_infinity"][used]
        counts = np.bincount(obs_new, minlength=n_points).astype(np.uint32)
        first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
        colours = pixel_colours(posed_images, obs_image[first], obs_xy[first])
        errors = (np.bincount(obs_new, adjusted["residual_norms"][keep], n_points) / counts).astype(np.float32)
        quaternions, translations = adjusted["quaternions_wxyz"], adjusted["translations"]
        positions_xyzw = np.column_stack([adjusted["points"][used], np.where(at_infinity, 0.0, 1.0)])
        # The solve's world is its seed camera's frame; the file's is Z-up, as the viewer shows it.
        quaternions, positions_xyzw, _ = turn_z_up(quaternions, positions_xyzw)
        io.write_zuvo(zuvo_path, {
            "metadata": {
                "version": 11, "operation": "reconstruct", "tool": "reconstruct.py", "tool_version": "1",
                "tool_options": {"focal": args.focal, "model": args.model, "lens": args.lens},
                "workspace": {"absolute_path": os.path.abspath(args.out_dir), "relative_path": ".",
                              "contents": {**FEATURE_TOOL, "feature_prefix_dir": ""}},
                "image_count": len(posed_names), "point_count": n_points, "observation_count": len(obs_new),
                "camera_count": 1, "feature_source": "sift_files"},
            "cameras": [camera],
            "image_names": posed_names,
            "feature_tool_hashes": [h[0] for h in posed_hashes],
            "sift_content_hashes": [h[1] for h in posed_hashes],
            "camera_indexes": np.zeros(len(posed_names), np.uint32),
            "quaternions_wxyz": quaternions, "translations_xyz": translations,
            "positions_xyzw": positions_xyzw, "colors_rgb": colours, "reprojection_errors": errors,
            "image_indexes": obs_image, "feature_indexes": obs_feature, "point_indexes": obs_new,
            "observation_counts": counts})
        valid, problems = io.verify_zuvo(zuvo_path)
        if not valid:
            raise SystemExit(f"{zuvo_path}: " + "; ".join(problems))
        loaded = orvane.reconstruction.ZuvoReconstruction.load(zuvo_path)

        # COLMAP stores no points at infinity, and its world is the canonical one rotated by W.
        colmap_camera, fit, refused = colmap_nearest(camera, obs_xy)
        noise = adjusted["free_point_decision"]["sigma_px"]
        said = []
        if refused:
            said.append(f"colmap/ is not written: {COLMAP_NEAREST[camera.model]}, the nearest lens COLMAP has "
                        f"to {camera.model}, cannot hold this one over the observations ({refused}); scene.zuvo has "
                        f"it")
        elif fit and fit["rms_px"] > noise:
            said.append(f"colmap/'s {colmap_camera.model} puts the pixels of the observations' angles "
                        f"{fit['rms_px']:.3f} px (RMS) from where {camera.model} does, more than the noise "
                        f"({noise:.3f} px): COLMAP's lens does not hold this one; scene.zuvo has it")
        finite = ~at_infinity
        finite_obs = finite[obs_new]
        colmap_q, colmap_t = geometry.poses_canonical_to_colmap(quaternions, translations)
        colmap_dir = os.path.join(args.out_dir, "colmap")
        if refused:                        # an earlier run's model there is not this reconstruction
            for name in ("cameras.bin", "frames.bin", "images.bin", "points3D.bin", "rigs.bin"):
                if os.path.isfile(os.path.join(colmap_dir, name)):
                    os.remove(os.path.join(colmap_dir, name))
        else:
            io.write_colmap_binary(colmap_dir, {
                "cameras": [colmap_camera], "image_names": posed_names,
                "camera_indexes": np.zeros(len(posed_names), np.uint32),
                "quaternions_wxyz": colmap_q, "translations_xyz": colmap_t,
                "keypoints_per_image": posed_positions,
                "positions_xyz": geometry.world_rotate_w_inverse(positions_xyzw[finite, :3]),
                "colors_rgb": colours[finite], "reprojection_errors": errors[finite],
                "track_image_indexes": obs_image[finite_obs],
                "track_feature_indexes": obs_feature[finite_obs],
                "track_point3d_indexes": (np.cumsum(finite) - 1)[obs_new[finite_obs]].astype(np.uint32)})
        return loaded, finite.sum(), colmap_camera, fit, refused, said

    writing_out = begun_for((adjusted, keep, obs_point), written, adjusted, keep, camera, obs_point, obs_image,
                            obs_feature, obs_xy)
    # The focals of each image's own are solved while the views' spreads are measured: neither reads the other.
    own_solving = in_background(own_focals, adjusted, obs_xy, obs_image, obs_point, keep) if one_camera is None else None

    def after_own_focals(fn, *args):
        # Begun once the own focals' round is done, the longest of the checks, whose CPUs they took beside it
        # (16 views of 800 x 600 through a mild lens: the fold's solve after it, the checks 12 ms shorter; the
        # pairs' hold too, 6 ms more).
        if own_solving is not None:
            wait_for([own_solving])
        return fn(*args)

    # So are the last check, for where nothing else warns (below), of this adjustment, and the first fold of the
    # views' check where none was solved on it, once that round is done.
    def last_hold(adjusted):
        ahead = fits_ahead[0]
        fits = ahead[2].result() if ahead is not None and ahead[0] == adjusted["cameras"][0] and np.array_equal(
            ahead[1], posed) else None
        return epipolar_hold(adjusted, posed, pairs, match_counts, match_features, positions, fits=fits)

    holding = begun_for(adjusted, after_own_focals, last_hold, adjusted)
    first_fold = begun_for(adjusted, after_own_focals, fold_solve, adjusted,
                           keep & (fold_of(adjusted, obs_point) == 0), obs_xy, obs_image, obs_point, gate, scale,
                           False, bool(lens)) if (
        not nearly_turned and held_of is not adjusted) else None
    # Views their observations hold far less than the others: named, and no focal of their own read from them.
    weak = weak_views(adjusted, keep, obs_image, obs_point)
    if nearly_turned:
        # Views that nearly only turned leave their centres and depths to trade with the rotations, and the
        # noise does not show it: 16 views of 800 x 600 turning 240° while moving by up to 0.02 were posed
        # 0.11° off (0.083° with the focal given) at 0.13 px of noise, while each quarter of the points alone
        # turned the views 0.10° from the round, 9.7 times the noise at the focal. Of 66 such captures (turns
        # taken by hand, short tracks through the test scene) the 58 posed within 0.02° stayed under 1.7 times
        # the noise; from √3 up, a round's own error over the noise, it warns: 6, posed 0.022° to 0.11° off, 3
        # of them named already.
        # A view held far less than the others turns the pairs it is in on its own, and is named on its own.
        if held_pairs is None:
            held_pairs = fold_turns(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale, False)[0][1]
            held_of = adjusted
        loose = loose_rotations_warning(held_pairs, weak[0], len(adjusted["quaternions_wxyz"]),
                                        camera.focal_lengths[0], measured_noise(adjusted))
        if loose:
            warn(warnings, loose)
    if one_camera is None:            # not asked yet: what the adjustment leaves, whatever lens it took
        one_camera = one_camera_warning(adjusted, obs_xy, obs_image, obs_point, keep, posed_names, weak[0],
                                        solved=own_solving.result(), given=args.focal)
        # What one camera leaves and focals of each image's own take off may be a focal the lens stopped short
        # of, not several cameras: 14 views of 800 x 600 through k1 -0.18 on a quarter of the track, whose
        # plain focal ended 70 % long, kept the lens's at 827 px for 560 with twice the noise, the views 0.97°
        # off, while held at 640, 720 and 800 px it left less noise the nearer 560. Seeded again through focals
        # held on past it, it ends at 577 px, 0.093° (0.042° with the focal given); on two focals in one folder
        # the first focal held leaves more noise, and the warning stands.
        if one_camera and lens and not args.focal:
            probed = stuck_focal(lensed, measured_noise(lensed))
            if probed is not None:
                again = finished(*probed)
                if holds_more(*again[:2], adjusted, keep):
                    adjusted, keep, obs_point, obs_image, obs_feature, obs_xy, gate, scale, n_joined = again
                    camera = adjusted["cameras"][0]
                    progress("probe", f"going on from the focal released there, {camera.focal_lengths[0]:.2f} px")
                    weak = weak_views(adjusted, keep, obs_image, obs_point)
                    one_camera = one_camera_warning(adjusted, obs_xy, obs_image, obs_point, keep, posed_names,
                                                    weak[0])
        if one_camera:
            warn(warnings, one_camera)
    held_less = weak_view_warning(*weak, posed_names, bool(one_camera))
    if held_less:
        warn(warnings, held_less)
    # Views held each on its own may still hang together by a few points.
    matched, consensus = pair_consensus(posed, pairs, match_counts, match_features, positions)
    # What the poses keep between the groups is what fits them: the last round without the near points leaves
    # in the observations past its gate.
    fitting = keep & (adjusted["residual_norms"] < gate)
    held_apart = loose_group_warning(loose_groups(adjusted, fitting, obs_image, obs_point, weak[1], weak[2],
                                                  matched, consensus, weak[0]), posed_names,
                                     {(a, b): n for a, b, n in matched})
    if held_apart:
        warn(warnings, held_apart)
    elif not (nearly_turned or one_camera):
        # Views that moved hold their rotations through the points' depths as well, and where few points hold
        # those the noise does not show how loosely: 20 views of 640 x 480 of a plane 10 units away across
        # 41°, 200 features a view, were posed 3.7° off at 0.22 px of noise with the focal given (0.18° with
        # it estimated, the worst view 2.4° off), "0 warnings", while each quarter of the points alone turned
        # the views 3.6° from the round (1.3°). Of 288 runs of captures no test holds it warned on 28: 23
        # planes of few features 8 to 15 units away posed 0.012° to 1.0° off, a wall through a mild lens with
        # the focal given 0.029°, and four far walls whose low noise left them just over it, 0.003° to 0.009°.
        # A lens the chain solved is as loose as the matches leave it, and the poses trade with it: each fold
        # solves its own spline. Held, 20 views of 480 x 360 of a plane alone across 20° through k1 -0.02, the
        # focal given, turned 0.013° a fold and were posed 0.11° off without a word; with it released, 0.13°.
        # On 12 planes through lenses, each with the focal estimated and given: held, the warnings put the
        # rotations 0.24 to 1.4 times as far off as they were, and two runs posed 0.043° and 0.11° off had
        # none; released, 0.5 to 2.9 times, those two included.
        if held_of is not adjusted:
            # One fold first: where it turns the views under half as far as the warning asks, the other three
            # would each have to turn them over twice as far to reach it, and they are not solved (0.24 s of a
            # 4.6 s run on 30 views of 1024 x 768).
            folds = fold_solves(adjusted, keep, obs_xy, obs_image, obs_point, gate, scale, False,
                                start=int(begun_for_key(first_fold, adjusted)), spline=bool(lens))
            turns = [made_for(first_fold, adjusted, next, folds)[1]]
            if loose_rotations_warning(np.mean(turns, axis=0), weak[0], len(adjusted["quaternions_wxyz"]),
                                       camera.focal_lengths[0], measured_noise(adjusted) / 2, turned=False):
                turns += [turn for _, turn in folds]
            held_pairs = np.mean(turns, axis=0)
        loose = loose_rotations_warning(held_pairs, weak[0], len(adjusted["quaternions_wxyz"]),
                                        camera.focal_lengths[0], measured_noise(adjusted), turned=False)
        if loose:
            warn(warnings, loose)
    if not held_apart and lensless_bend:
        # Views posed in groups that few points join bend the residuals by how far the groups' poses are off,
        # which no lens takes up: 12 pinhole views of 640 x 480 turning 180° by hand, posed in two groups, bent
        # 0.18 px and 0.54 px (with the focal given) over the noise, and the warning sent them to --lens or
        # --model; so did 12 turning 180° through k1 +0.01, posed in six.
        warn(warnings, lensless_bend)
    if not args.focal and focals[model]:
        # On 205 posed captures the tracks' vote lay within 1.85 times of where the focal ended (2.2 times on
        # folders of two focals); 16 views of two focals on a fifth of the track ran from 715 px to 4,053 px,
        # the views 3.8° off, where no other measure spoke.
        away = times_apart(camera.focal_lengths[0], focals[model])
        if away > RUNAWAY_FOCAL_RATIO:
            warn(warnings, f"the focal ended at {camera.focal_lengths[0]:.2f} px, a factor of {away:.1f} from the "
                           f"{focals[model]:.2f} px the tracks vote for: the matches may not tell it (the views "
                           f"moved too little, or the photographs may not share one camera) and every pose may be "
                           f"off; give --focal F where it is known")
    if not warnings:
        # What no other measure spoke of: 16 views of 640 x 480 of a plane 20 units away with two boxes, seen
        # across 33°, from a vote 44 % long, were posed 5.2° off in a solution of their own, the focal 16 %
        # long at 7 times the noise of the right one, with "0 warnings"; the poses put the best pairs' matches
        # 4.5 times as far from their epipolar planes as the pairs' own geometry. On 150 captures posed within
        # 0.02° the poses held them as well as their own geometry, 1.003 times as far at most.
        hold = made_for(holding, adjusted, epipolar_hold, adjusted, posed, pairs, match_counts, match_features,
                        positions)
        if hold and hold[1] > FIT_MARGIN * hold[0]:
            warn(warnings, f"the poses put the best-matched pairs' matches {hold[1]:.3f} px from their epipolar "
                           f"planes, {hold[1] / hold[0]:.1f} times as far as each pair's own two-view geometry "
                           f"({hold[0]:.3f} px): every pose may be off"
                           + (", or the camera not be the one given" if args.focal else
                              "; give --focal F where it is known")
                           + (" (--lens 0 leaves any lens unsolved)" if args.lens == 0 else ""))
    progress("final", f"gate {gate:.2f} px, loss scale {scale:.3f} px: "
                      f"focal {camera.focal_lengths[0]:.2f} px, {keep.sum()} observations kept, noise "
                      f"{adjusted['free_point_decision']['sigma_px']:.3f} px, {n_joined} split tracks joined to others")

    n_images = len(names)
    if begun_for_key(writing_out, (adjusted, keep, obs_point)):
        loaded, n_colmap, colmap_camera, fit, refused, said = writing_out[1].result()
    else:                    # a probe went on from another round: written again once the first is done with
        wait_for([writing_out[1]])
        loaded, n_colmap, colmap_camera, fit, refused, said = written(adjusted, keep, camera, obs_point, obs_image,
                                                                      obs_feature, obs_xy)
    for text in said:
        warn(warnings, text)
    names = posed_names
    progress("writing", f"{zuvo_path}: {loaded.image_count} images, {loaded.point_count} points "
                        f"({loaded.infinity_point_count} at infinity); "
                        + ("colmap/ not written" if refused else f"colmap/: {n_colmap} points"))
    colmap_text = ("colmap/ not written" if refused else
                   f"colmap/ has {colmap_camera.model} within {fit['max_px']:.3f} px of it over "
                   f"{fit['theta_fit_deg']:.1f}° (RMS {fit['rms_px']:.3f} px)" if fit else "colmap/ has it as it is")
    progress("summary", f"{len(names)} of {n_images} images posed with {camera.model} ({model}), focal "
                        f"{camera.focal_lengths[0]:.2f} px, noise "
                        f"{adjusted['free_point_decision']['sigma_px']:.3f} px; "
                        f"{colmap_text}; {len(warnings)} warning{'' if len(warnings) == 1 else 's'}"
                        + "".join(f"\n  warning: {w}" for w in warnings))


if __name__ == "__main__":
    main()
    # Every file is written and closed. The interpreter's own teardown would only free what the kernel frees
    # at exit anyway, and wait for checks begun ahead whose answers went unread: 16 ms of a 1.5 s run.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
