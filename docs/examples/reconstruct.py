#!/usr/bin/python3
"""Photographs to a reconstruction with orvane: the chain of docs/pipeline.md as one script.

    reconstruct.py IMAGES_DIR OUT_DIR [--focal F] [--lens [N]]

IMAGES_DIR holds the photographs of one camera (.png, .jpg, .ppm ...; every image the same size).
OUT_DIR becomes a workspace: the .vyo-workspace.json marker, one <image name>.sift file per image, a
link to each photograph under its name (a copy where links cannot be made), so that the viewer finds the
photographs beside their features, scene.zuvo and the COLMAP binary model colmap/. The world is turned so
that the cameras' mean up direction is +Z, the viewer's up. --focal gives the focal length in pixels; without it
the focal is estimated from the feature tracks and refined by the bundle adjustment. --lens also solves
the lens's radial distortion: the camera becomes ORVANE_PINHOLE, a pinhole with a radial B-spline of N
coefficients (4 when N is omitted), and the COLMAP model gets a RADIAL camera fitted to it.

Images are read with Pillow when it is installed; without it, PNG and binary PPM/PGM files are read by
the small reader below. Needs NumPy and xxhash (Debian: python3-numpy, python3-xxhash).
"""

import argparse
import json
import os
import shutil
import struct
import sys
import time
import zlib

import numpy as np
import xxhash

from orvane import _orvane as orvane

geometry, io, matching, analysis = orvane.geometry, orvane.io, orvane.matching, orvane.analysis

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
    obs_xy = np.array([positions[i][k] for i, k in zip(member_images, member_features)]).reshape(-1, 2)
    return cluster_starts, member_images, member_features, pairs, match_counts, match_features, obs_point, obs_xy


def relative_pose(e_matrix, rays1, rays2):
    """(R, t, n_in_front): the decomposition of E whose triangulated points lie in front of both cameras."""
    u, _, vt = np.linalg.svd(e_matrix)
    u *= np.sign(np.linalg.det(u))
    vt *= np.sign(np.linalg.det(vt))
    w = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    n = len(rays1)
    offsets = np.arange(0, 2 * n + 1, 2, dtype=np.int64)
    best = None
    for r in (u @ w @ vt, u @ w.T @ vt):
        for t in (u[:, 2], -u[:, 2]):
            dirs = np.empty((2 * n, 3))            # camera 1 is the world frame
            dirs[0::2], dirs[1::2] = rays1, rays2 @ r
            centres = np.zeros((2 * n, 3))
            centres[1::2] = -r.T @ t
            in_front = analysis.triangulate_batch(dirs, centres, offsets)["in_front_of_all_cameras"].sum()
            if best is None or in_front > best[2]:
                best = (r, t, int(in_front))
    return best


def choose_seed_pair(pairs, match_counts, match_features, positions, camera, min_parallax_deg=3.0,
                     max_homography_ratio=0.8):
    """The pair with the most essential inliers among those with a well-conditioned relative pose: a
    homography explains under `max_homography_ratio` of those inliers (more is a plane, or a turn on the
    spot) and their median ray angle, the rotation taken out, is at least `min_parallax_deg` (less leaves
    the seed points without depth). Every pair is a candidate, not only the best-matched ones: neighbours
    share the most matches and the least parallax. When no pair reaches the parallax, the most inliers
    times parallax / `min_parallax_deg` decides. Returns (i, j, R, t) with camera j = R · camera i + t."""
    offsets = np.concatenate([[0], np.cumsum(match_counts, dtype=np.int64)])
    focal = camera.focal_lengths[0]
    best = fallback = None
    for p in np.argsort(-match_counts.astype(np.int64), kind="stable"):
        if match_counts[p] < 30 or (best is not None and match_counts[p] <= best[0]):
            break                     # fewer matches than the best pair's inliers: none of the rest can win
        i, j = (int(k) for k in pairs[p])
        m = match_features[offsets[p]:offsets[p + 1]]
        x1, x2 = positions[i][m[:, 0]], positions[j][m[:, 1]]
        # SIFT positions are sub-pixel: 1 px bounds for the fundamental and essential fits (the latter as an
        # angle, 1 px over the focal), 2 px for the homography, which only has to tell a plane from depth.
        if geometry.estimate_fundamental(x1, x2, max_error_px=1.0) is None:
            continue
        rays1, rays2 = camera.pixel_to_ray_batch(x1), camera.pixel_to_ray_batch(x2)
        essential = geometry.estimate_essential_rays(rays1, rays2, max_angle_rad=1.0 / focal)
        if essential is None:
            continue
        inl = essential["inliers"]
        homography = geometry.estimate_homography(x1, x2, max_error_px=2.0)
        if homography is not None and homography["inliers"].sum() >= max_homography_ratio * inl.sum():
            continue
        r, t, _ = relative_pose(essential["e_matrix"], rays1[inl], rays2[inl])
        cosines = np.sum(rays1[inl] * (rays2[inl] @ r), axis=1)      # ray angles with the rotation taken out
        parallax = np.degrees(np.median(np.arccos(np.clip(cosines, -1.0, 1.0))))
        if parallax >= min_parallax_deg:
            if best is None or inl.sum() > best[0]:
                best = (inl.sum(), i, j, r, t)
        elif fallback is None or inl.sum() * parallax / min_parallax_deg > fallback[0]:
            fallback = (inl.sum() * parallax / min_parallax_deg, i, j, r, t)
    best = best or fallback
    if best is None:
        raise SystemExit("no image pair has a well-conditioned relative pose")
    return best[1:]


def filter_observations(residuals, obs_point, obs_image, n_points, gate_px):
    """Observations within the gate, at most one per point and image (the closest), and only points that
    keep two of them."""
    keep = residuals < gate_px
    order = np.lexsort((residuals, obs_image, obs_point))
    point_image = np.column_stack([obs_point, obs_image])[order]
    repeated = np.zeros(len(order), bool)
    repeated[1:] = (point_image[1:] == point_image[:-1]).all(axis=1)
    keep[order[repeated]] = False
    kept_per_point = np.bincount(obs_point[keep], minlength=n_points)
    return keep & (kept_per_point[obs_point] >= 2)


def adjust_lens(adjusted, camera, coefficients, release_focal, obs_xy, obs_image, obs_point):
    """The adjustment once more with the camera as ORVANE_PINHOLE: the adjusted focal and a flat spline of
    `coefficients` over the image (the far corner ends the domain), so that it starts where the pinhole
    ended, then the spline released with the focal (unless the focal was given). The default schedule's
    first wide gate lets back the outer observations the pinhole could not fit."""
    lens, _ = camera.refit("ORVANE_PINHOLE", coeff_count=coefficients)
    return geometry.bundle_adjust(
        [lens], np.zeros(len(adjusted["quaternions_wxyz"]), np.uint32), adjusted["quaternions_wxyz"],
        adjusted["translations"], adjusted["points"], obs_xy, obs_image, obs_point,
        point_at_infinity=adjusted["point_at_infinity"], opt_f=release_focal, opt_bspline=True)


def corner_shift_px(camera):
    """How far the lens moves the far image corner along its radius from where a pinhole of the same focal
    puts it, in pixels; negative towards the centre (a barrel lens)."""
    f, (cx, cy) = camera.focal_lengths[0], camera.principal_point
    u, v = camera.ray_to_pixel([(camera.width - cx) / f, -(camera.height - cy) / f, -1.0])
    return float(np.hypot(u - cx, v - cy) - np.hypot(camera.width - cx, camera.height - cy))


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("images_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--focal", type=float, help="focal length in pixels (estimated when omitted)")
    parser.add_argument("--lens", type=int, nargs="?", const=4, metavar="N",
                        help="solve the radial distortion as a spline of N coefficients (2 to 32, default 4)")
    args = parser.parse_args()
    if args.lens is not None and not 2 <= args.lens <= 32:
        parser.error("--lens takes 2 to 32 spline coefficients")
    progress = Progress()

    # 1. Features: images as arrays, SIFT with its default cap of 8192 keypoints per image.
    names = sorted(n for n in os.listdir(args.images_dir) if n.lower().endswith(EXTENSIONS))
    if len(names) < 2:
        raise SystemExit(f"{args.images_dir}: fewer than two images")
    images = [read_image(os.path.join(args.images_dir, n)) for n in names]
    height, width = images[0].shape[:2]
    if any(im.shape[:2] != (height, width) for im in images):
        raise SystemExit("every image must have the same size (one camera)")
    features = [orvane.sift.extract_sift(im) for im in images]
    positions = [f[0].astype(np.float64) for f in features]
    progress("features", f"{len(names)} images of {width} x {height}, "
                         f"{sum(len(p) for p in positions)} keypoints")

    # 2. The workspace: the marker, then one .sift file per image named after it.
    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, ".vyo-workspace.json"), "w") as f:
        json.dump({}, f)
    hashes = [write_features(args.out_dir, n, os.path.join(args.images_dir, n), im, *f)
              for n, im, f in zip(names, images, features)]
    link_photographs(args.out_dir, args.images_dir, names)
    progress("workspace", f"{len(names)} .sift files and photographs in {args.out_dir}")

    # 3. Whole-corpus matching: tracks straight from the descriptors, then their pairwise matches.
    (cluster_starts, member_images, member_features, pairs, match_counts, match_features, obs_point,
     obs_xy) = match_corpus(features, positions)
    n_clusters = len(cluster_starts) - 1
    progress("matching", f"{n_clusters} tracks, {len(obs_point)} observations, {len(pairs)} image pairs")

    # 5. The camera: a known focal stays fixed (PINHOLE), an estimated one is refined (SIMPLE_PINHOLE).
    centre = {"principal_point_x": width / 2, "principal_point_y": height / 2}
    if args.focal:
        camera = geometry.CameraIntrinsics("PINHOLE", width, height,
                                           {"focal_length_x": args.focal, "focal_length_y": args.focal, **centre})
        progress("camera", f"PINHOLE, focal {args.focal:g} px (given)")
    else:
        estimate = geometry.estimate_intrinsics(cluster_starts, member_images, obs_xy, width, height)
        camera = estimate["camera"]
        if camera is None or estimate["camera_model"] != "Pinhole":
            raise SystemExit(f"no pinhole focal from the tracks ({estimate['camera_model']}); give --focal")
        progress("camera", f"{camera.model}, focal {camera.focal_lengths[0]:.2f} px (estimated)")

    # 4. Two-view geometry: the seed pair and its relative pose.
    i, j, r, t = choose_seed_pair(pairs, match_counts, match_features, positions, camera)
    seed_q = np.array([IDENTITY, geometry.RotQuaternion.from_rotation_matrix(r).to_wxyz_array()])
    seed_t = np.array([[0.0, 0.0, 0.0], t])
    progress("two-view", f"seed pair {names[i]} + {names[j]}")

    # 6. Growth from the seed pair, then one bundle adjustment over the posed images.
    grown = geometry.grow_reconstruction(obs_point, member_images, obs_xy, camera, seed_q, seed_t,
                                         np.array([i, j], np.uint32))
    posed = np.flatnonzero(grown["posed"])
    progress("growth", f"{len(posed)} of {len(names)} images posed, focal {grown['focal']:.2f} px")
    if len(posed) < len(names):
        print("not posed:", ", ".join(n for k, n in enumerate(names) if k not in posed))
    row_of_image = np.full(len(names), -1)
    row_of_image[posed] = np.arange(len(posed))
    on_posed = row_of_image[member_images] >= 0
    obs_image = row_of_image[member_images[on_posed]].astype(np.uint32)
    obs_point, obs_feature, obs_xy = obs_point[on_posed], member_features[on_posed], obs_xy[on_posed]
    cameras = [camera if args.focal else geometry.CameraIntrinsics(
        "SIMPLE_PINHOLE", width, height, {"focal_length": grown["focal"], **centre})]
    # Every observation of the posed images, growth's points at infinity as it left them, and the default
    # schedule (trim gate, loss scale) 50/5, 12/2, 4/1 px: the wide first round lets in the tracks growth
    # never triangulated and the observations it trimmed, the last one solves on what is within 4 px.
    adjusted = geometry.bundle_adjust(
        cameras, np.zeros(len(posed), np.uint32), grown["quaternions_wxyz"][posed], grown["translations"][posed],
        grown["points"], obs_xy, obs_image, obs_point,
        point_at_infinity=grown["point_at_infinity"], opt_f=not args.focal)
    camera = adjusted["cameras"][0]
    # The file keeps what the last round solved on: within its 4 px gate, one observation per point and image,
    # points seen twice. A tighter gate only drops good observations; the poses do not change.
    keep = filter_observations(adjusted["residual_norms"], obs_point, obs_image, n_clusters, 4.0)
    progress("adjustment", f"focal {camera.focal_lengths[0]:.2f} px, {keep.sum()} of {len(keep)} observations "
                           f"kept, noise {adjusted['free_point_decision']['sigma_px']:.3f} px")
    if args.lens is not None:
        adjusted = adjust_lens(adjusted, camera, args.lens, not args.focal, obs_xy, obs_image, obs_point)
        camera = adjusted["cameras"][0]
        keep = filter_observations(adjusted["residual_norms"], obs_point, obs_image, n_clusters, 4.0)
        progress("lens", f"{camera.model} of {args.lens} coefficients, focal {camera.focal_lengths[0]:.2f} px, "
                         f"the far corner moved {corner_shift_px(camera):.2f} px, {keep.sum()} observations "
                         f"kept, noise {adjusted['free_point_decision']['sigma_px']:.3f} px")

    # 7. Writing: the .zuvo file (canonical poses), then the COLMAP model (COLMAP's convention).
    names = [names[k] for k in posed]
    hashes = [hashes[k] for k in posed]
    images = [images[k] for k in posed]
    positions = [positions[k] for k in posed]
    obs_image, obs_feature, obs_xy = obs_image[keep], obs_feature[keep], obs_xy[keep]
    used, obs_new = np.unique(obs_point[keep], return_inverse=True)   # points renumbered, order kept
    obs_new = obs_new.astype(np.uint32)
    n_points = len(used)
    at_infinity = adjusted["point_at_infinity"][used]
    counts = np.bincount(obs_new, minlength=n_points).astype(np.uint32)
    first = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
    colours = np.array([images[obs_image[k]][int(obs_xy[k, 1]), int(obs_xy[k, 0])] for k in first],
                       np.uint8).reshape(-1, 3)
    errors = (np.bincount(obs_new, adjusted["residual_norms"][keep], n_points) / counts).astype(np.float32)
    quaternions, translations = adjusted["quaternions_wxyz"], adjusted["translations"]
    positions_xyzw = np.column_stack([adjusted["points"][used], np.where(at_infinity, 0.0, 1.0)])
    # The solve's world is its seed camera's frame; the file's is Z-up, as the viewer shows it.
    quaternions, positions_xyzw, _ = turn_z_up(quaternions, positions_xyzw)
    zuvo_path = os.path.join(args.out_dir, "scene.zuvo")
    io.write_zuvo(zuvo_path, {
        "metadata": {
            "version": 11, "operation": "reconstruct", "tool": "reconstruct.py", "tool_version": "1",
            "tool_options": {"focal": args.focal, "lens": args.lens},
            "workspace": {"absolute_path": os.path.abspath(args.out_dir), "relative_path": ".",
                          "contents": {**FEATURE_TOOL, "feature_prefix_dir": ""}},
            "image_count": len(names), "point_count": n_points, "observation_count": len(obs_new),
            "camera_count": 1, "feature_source": "sift_files"},
        "cameras": [camera],
        "image_names": names,
        "feature_tool_hashes": [h[0] for h in hashes],
        "sift_content_hashes": [h[1] for h in hashes],
        "camera_indexes": np.zeros(len(names), np.uint32),
        "quaternions_wxyz": quaternions, "translations_xyz": translations,
        "positions_xyzw": positions_xyzw, "colors_rgb": colours, "reprojection_errors": errors,
        "image_indexes": obs_image, "feature_indexes": obs_feature, "point_indexes": obs_new,
        "observation_counts": counts})
    valid, problems = io.verify_zuvo(zuvo_path)
    if not valid:
        raise SystemExit(f"{zuvo_path}: " + "; ".join(problems))
    loaded = orvane.reconstruction.ZuvoReconstruction.load(zuvo_path)

    # COLMAP stores no points at infinity, and its world is the canonical one rotated by W. It has no spline
    # lens either: a spline camera goes there as the RADIAL camera (k1, k2) nearest to it.
    colmap_camera, fit = camera, None
    if camera.model == "ORVANE_PINHOLE":
        colmap_camera, fit = camera.refit("RADIAL")
    finite = ~at_infinity
    finite_obs = finite[obs_new]
    colmap_q, colmap_t = geometry.poses_canonical_to_colmap(quaternions, translations)
    io.write_colmap_binary(os.path.join(args.out_dir, "colmap"), {
        "cameras": [colmap_camera], "image_names": names,
        "camera_indexes": np.zeros(len(names), np.uint32),
        "quaternions_wxyz": colmap_q, "translations_xyz": colmap_t,
        "keypoints_per_image": positions,
        "positions_xyz": geometry.world_rotate_w_inverse(positions_xyzw[finite, :3]),
        "colors_rgb": colours[finite], "reprojection_errors": errors[finite],
        "track_image_indexes": obs_image[finite_obs],
        "track_feature_indexes": obs_feature[finite_obs],
        "track_point3d_indexes": (np.cumsum(finite) - 1)[obs_new[finite_obs]].astype(np.uint32)})
    progress("writing", f"{zuvo_path}: {loaded.image_count} images, {loaded.point_count} points "
                        f"({loaded.infinity_point_count} at infinity); colmap/: {finite.sum()} points"
                        + (f", RADIAL camera within {fit['max_px']:.3f} px of the spline" if fit else ""))


if __name__ == "__main__":
    sys.exit(main())
