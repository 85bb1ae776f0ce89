#!/usr/bin/python3
"""A reconstruction to refined tracks and a web export with orvane: the chain of docs/tracks.md as one script.

    refine_tracks.py ZUVO IMAGES_DIR OUT_DIR [--pixel IMAGE X Y]

ZUVO is a .zuvo file whose observations are .sift features in its workspace, as docs/pipeline.md and
reconstruct.py write it; IMAGES_DIR holds the photographs it was made from, under the reconstruction's image
names. OUT_DIR receives the refined reconstruction tracks.zuvo (keypoints and patches inline), the
cluster-patches file scene-cluster-patches.matches, the SIFT index scene.kdf, the spherical rig sky.camrig and
the web export web/. --pixel names the image (by index) and pixel at which a track is built and the tracks
nearby are searched; by default the middle of the middle image.

Photographs are read with Pillow (Debian: python3-pil); NumPy is Debian's python3-numpy.
"""

import argparse
import json
import os
import shutil
import sys
import time

import numpy as np
from PIL import Image

from orvane import _orvane as orvane

io, bench, patches, analysis = orvane.io, orvane.bench, orvane.patches, orvane.analysis
geometry, matching, spatial, spherical = orvane.geometry, orvane.matching, orvane.spatial, orvane.spherical
Reconstruction, Edited = orvane.reconstruction.ZuvoReconstruction, orvane.reconstruction.EditedReconstruction


class Progress:
    """One line per stage with the time it took."""

    def __init__(self):
        self.start = time.perf_counter()

    def __call__(self, stage, text):
        now = time.perf_counter()
        print(f"{stage:<12} {now - self.start:6.2f} s  {text}", flush=True)
        self.start = now


def sift_path(recon, name):
    prefix = recon.metadata()["workspace"]["contents"]["feature_prefix_dir"]
    return os.path.join(recon.workspace_dir, os.path.dirname(name), prefix, os.path.basename(name) + ".sift")


def refine_every_track(edited, pyramids, point_count, max_self_similarity_radius):
    """Each point fitted on the photographs, judged by the bars and committed over itself; a track that keeps
    fewer than two views stays as it was. Returns (new version, tracks kept as they were, views turned out)."""
    kept_as_was = turned_out = 0
    for p in range(point_count):
        _, track = bench.create_track(bench.Bench(), edited, p)
        fitted, _ = bench.fit(track, edited, pyramids)
        judged, _ = bench.apply_thresholds(bench.unpin_verdict(fitted, "all")[0],
                                           max_zncc_self_similarity_radius=max_self_similarity_radius)
        if judged.verdict_counts[0] < 2:
            kept_as_was += 1
            continue
        turned_out += judged.verdict_counts[1]
        edited, _ = bench.commit(edited, judged)
    return edited, kept_as_was, turned_out


def write_cluster_patches(path, recon, names, cameras, photos, positions, shapes, clusters, radius):
    """The clusters refined on the photographs, as a cluster-patches .matches file."""
    cluster_starts, member_images, member_features = clusters
    refined = matching.refine_cluster_patches(photos, positions, shapes, cluster_starts, member_images,
                                              member_features, radius=radius)
    io.write_matches(path, {
        "metadata": {
            "version": 6, "matching_method": "background_floor", "matching_tool": "refine_tracks.py",
            "matching_tool_version": "1", "matching_options": {}, "workspace": recon.metadata()["workspace"],
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "image_count": len(names),
            "cluster_count": len(cluster_starts) - 1, "cluster_member_count": len(member_images),
            "has_two_view_geometries": False, "has_clusters": True, "has_cluster_patches": True},
        "image_names": names, "feature_tool_hashes": recon.feature_tool_hashes,
        "sift_content_hashes": recon.sift_content_hashes,
        "feature_counts": np.array([len(p) for p in positions], np.uint32),
        "image_dims": np.array([[c.width, c.height] for c in cameras], np.uint32),
        "has_clusters": True, "cluster_starts": cluster_starts, "member_images": member_images,
        "member_features": member_features, "matcher_options": {},
        "member_positions": np.array([positions[i][f] for i, f in zip(member_images, member_features)],
                                     np.float32).reshape(-1, 2),
        "member_affine_shapes": np.array([shapes[i][f] for i, f in zip(member_images, member_features)],
                                         np.float32).reshape(-1, 2, 2),
        "has_cluster_patches": True,
        **{key: refined[key] for key in ("reference_members", "member_status", "member_zncc", "member_shift_px",
                                         "member_consistency_residual")},
        "refine_options": {"radius": radius},
        "has_two_view_geometries": False})
    valid, problems = io.verify_matches(path)
    if not valid:
        raise SystemExit(f"{path}: " + "; ".join(problems))
    return io.MatchesFile(path), refined["member_status"]


def write_index(path, recon, names, descriptors, positions, shapes):
    """A KD-forest over every descriptor, with each one's image, row, position and shape."""
    workspace = json.loads(json.dumps(recon.metadata()["workspace"]))
    workspace["contents"]["feature_options"] = json.dumps(workspace["contents"]["feature_options"])
    counts = [len(p) for p in positions]
    if os.path.exists(path):
        os.remove(path)                         # write_kdf never replaces a file
    spatial.write_kdf(spatial.KdForest(np.concatenate(descriptors), preset="accurate"), path, sources={
        "workspace": workspace, "image_names": names, "feature_tool_hashes": recon.feature_tool_hashes,
        "sift_content_hashes": recon.sift_content_hashes,
        "image_indexes": np.repeat(np.arange(len(names)), counts).tolist(),
        "image_feature_indexes": np.concatenate([np.arange(n) for n in counts]).tolist(),
        "positions": np.concatenate(positions), "affine_shapes": np.concatenate(shapes)})
    return spatial.LazyKdForest(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("zuvo", help="the .zuvo file, in its workspace")
    parser.add_argument("images_dir", help="the photographs, under the reconstruction's image names")
    parser.add_argument("out_dir")
    parser.add_argument("--pixel", nargs=3, type=float, metavar=("IMAGE", "X", "Y"),
                        help="where to build a track and search nearby (default: the middle image's centre)")
    args = parser.parse_args()
    progress = Progress()
    os.makedirs(args.out_dir, exist_ok=True)
    out = lambda name: os.path.join(args.out_dir, name)

    # 1. The reconstruction, its photographs and its .sift files.
    recon = Reconstruction.load(args.zuvo)
    if recon.feature_source != "sift_files":
        raise SystemExit(f"{args.zuvo}: its observations are not .sift features (is it already refined?)")
    names = recon.image_names
    cameras = [recon.cameras[c] for c in recon.camera_indexes]
    photos = []
    for name, camera in zip(names, cameras):
        with Image.open(os.path.join(args.images_dir, name)) as im:
            photos.append(np.asarray(im.convert("RGB")))
        if photos[-1].shape[:2] != (camera.height, camera.width):
            raise SystemExit(f"{name}: {photos[-1].shape[1]}x{photos[-1].shape[0]}, but its camera is "
                             f"{camera.width}x{camera.height}; pass the full-resolution photographs")
    sifts = [io.read_sift(sift_path(recon, name)) for name in names]
    positions = [s["positions_xy"] for s in sifts]
    shapes = [s["affine_shapes"] for s in sifts]
    descriptors = [s["descriptors"] for s in sifts]
    progress("loading", f"{recon.image_count} images, {recon.point_count} points, "
                        f"{recon.observation_count} observations")
    if args.pixel:
        image, pixel = int(args.pixel[0]), (args.pixel[1], args.pixel[2])
    else:
        image = len(names) // 2
        pixel = (cameras[image].width / 2, cameras[image].height / 2)
    if not (0 <= image < len(names) and 0 <= pixel[0] < cameras[image].width
            and 0 <= pixel[1] < cameras[image].height):
        raise SystemExit(f"--pixel {args.pixel[0]:g} {pixel[0]:g} {pixel[1]:g}: not a pixel of one of the "
                         f"{len(names)} images")

    # 2. Keypoints and patch frames inline: what the bench commits into and the photometric steps read.
    embedded = recon.to_embedded_patches()
    pyramids = patches.ImagePyramidSet(embedded, photos)
    edited = Edited(embedded)
    progress("embedding", f"{len(embedded.patches)} patch frames")

    # 3. Every track fitted, judged and committed; the self-similarity gate off for points that are
    #    already matched tracks.
    refined, kept_as_was, turned_out = refine_every_track(edited, pyramids, embedded.point_count, 3.0)
    result, _, _ = refined.materialize()
    progress("bench", f"{embedded.point_count - kept_as_was} tracks refined, {kept_as_was} kept as they were, "
                      f"{turned_out} views turned out; noise {embedded.reprojection_noise()['sigma_px']:.3f} -> "
                      f"{result.reprojection_noise()['sigma_px']:.3f} px")

    # 4. The cluster-patches file, from the whole-corpus clusters of the .sift files.
    image_starts = np.concatenate([[0], np.cumsum([len(d) for d in descriptors])]).astype(np.uint32)
    clusters = matching.background_floor_clusters(np.concatenate(descriptors), image_starts)
    cluster_file, status = write_cluster_patches(out("scene-cluster-patches.matches"), recon, names, cameras,
                                                 photos, positions, shapes, clusters, 6.0)
    progress("clusters", f"{len(clusters[0]) - 1} clusters, {int((status <= 1).sum())} of {len(status)} "
                         f"members kept")

    # 5. The SIFT index.
    forest = write_index(out("scene.kdf"), recon, names, descriptors, positions, shapes)
    progress("index", f"{sum(len(d) for d in descriptors)} descriptors")

    # 6. A track at the pixel, committed into the refined reconstruction.
    sources = bench.TrackAtPixelSources(refined, forest, list(zip(positions, shapes)), cluster_file)
    try:
        track, report = bench.build_track_at_pixel(refined, pyramids, sources, image, pixel)
        refined, _ = bench.commit(refined, track)
        progress("at pixel", f"{report['member']}: {track} at {pixel} of {names[image]}")
    except bench.TrackAtPixelError as refused:
        progress("at pixel", f"no track at {pixel} of {names[image]}: {refused}")

    # 7. The tracks near the pixel: every source, the points among them so that a find that repeats a point
    #    is a duplicate; the new finds committed.
    near_sources = bench.NearbyTrackSources(refined, forest=forest, matches=cluster_file,
                                            sift=[sift_path(recon, n) for n in names])
    every_source = {"sources": "points+clusters+guided+constellation", "stop": "never"}
    refined, found = bench.find_nearby_tracks(refined, pyramids, near_sources, image, pixel, label="near",
                                              options=every_source, commit=True)
    built = sum(t["track"] is not None for t in found["tracks"])
    progress("nearby", f"{len(found['found'])} found, {found['report']['duplicates']} duplicates, "
                      f"{len(found['tracks'])} tracks in {len(found['layers'])} depth layers, {built} new")
    result, _, _ = refined.materialize()

    # 8. Keypoint localisation of the well-seen points, with and without the self-similarity gate.
    well_seen = np.flatnonzero(embedded.observation_counts >= 5)[:200].tolist()
    views = embedded.observation_counts[well_seen].sum()
    shares = [sum(len(r["views"]) for r in embedded.patches.localize_keypoints(
        embedded, pyramids, point_indexes=well_seen, max_member_zncc_self_similarity_radius=bar)) / max(views, 1)
        for bar in (2.5, 0.0)]
    progress("localising", f"{len(well_seen)} points: {shares[0]:.1%} of their views kept gated, "
                           f"{shares[1]:.1%} without the gate")

    # 9. The analyses: the pair graph, coverage and points at infinity.
    pairs = analysis.build_covisibility_pairs_py(result.quaternions_wxyz, result.track_point_indexes,
                                                 result.track_image_indexes)
    feature_shapes = np.array([shapes[i][f] for i, f in zip(recon.track_image_indexes,
                                                            recon.track_feature_indexes)])
    cover = analysis.ObservationCoverage(
        np.array([[c.width, c.height] for c in cameras], np.uint32), recon.track_image_indexes,
        recon.keypoints_xy.astype(np.float64),
        (2.5 * np.linalg.norm(feature_shapes, axis=1).mean(axis=1)).astype(np.float32))
    covered = [cover.image_covered_fraction(i) for i in range(len(names))]
    _, verdicts = recon.classify_points_at_infinity()
    _, search = recon.find_points_at_infinity(np.degrees(2.0 / cameras[0].focal_lengths[0]))
    progress("analyses", f"{len(pairs)} image pairs; coverage {min(covered):.0%} to {max(covered):.0%}; "
                         f"{verdicts['demoted']} points demoted to directions, {search['bearings']} found")

    # 10. A spherical tile rig around the mean camera centre, and its consensus atlas.
    rotations = [geometry.RotQuaternion.from_wxyz_array(q) for q in result.quaternions_wxyz]
    centres = np.array([-r.to_rotation_matrix().T @ t for r, t in zip(rotations, result.translations)])
    rig = spherical.SphericalTileRig(48, 1.0 / cameras[0].focal_lengths[0], centre=centres.mean(axis=0), seed=0)
    rig.set_patch_size(2 ** int(np.log2(rig.patch_size)))
    atlas = patches.render_consensus_atlas(rig, list(zip(cameras, rotations, photos)))[0]
    rig.write_camrig(out("sky.camrig"))
    progress("rig", f"{rig.n} tiles of {rig.patch_size} px, {np.isfinite(atlas[..., 0]).mean():.1%} of the "
                    f"atlas seen")

    # 11. Patch bitmaps, the web export, and the refined reconstruction saved.
    bitmaps = result.patches.render_bitmaps(result, patches.ImagePyramidSet(result, photos))
    framed = result.clone_with_changes(patch_bitmaps=bitmaps)
    shutil.rmtree(out("web"), ignore_errors=True)
    exported = io.write_web_export(framed, out("web"), source_name="tracks.zuvo")
    framed.save(out("tracks.zuvo"))
    valid, problems = io.verify_zuvo(out("tracks.zuvo"))
    if not valid:
        raise SystemExit("tracks.zuvo: " + "; ".join(problems))
    progress("export", f"{out('tracks.zuvo')}: {framed.point_count} points; web/: "
                       f"{', '.join(name for name, _ in exported['files'])}")


if __name__ == "__main__":
    sys.exit(main())
