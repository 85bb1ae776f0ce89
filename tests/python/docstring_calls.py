"""Calls of every callable documented as returning a dict with listed keys, on small inputs, for
test_docstrings.py: qualified name -> list of zero-argument calls. A call may return None or an empty list
(that row then shows nothing of the keys), but at least one call of each name must return its dict.

Inputs are built once, on first use, and reuse the fixtures of the submodules' own tests."""

import atexit
import functools
import pathlib
import shutil
import tempfile

import numpy as np

from orvane import _orvane

sp = _orvane.spatial


@functools.cache
def workdir():
    path = pathlib.Path(tempfile.mkdtemp(prefix="orvane-docstrings-"))
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def clusters_test():
    import test_analysis_clusters
    return test_analysis_clusters


# ---- spatial ----

@functools.cache
def constellation():
    import test_spatial_constellation as tsc
    scene = tsc.Scene()
    sift_path = workdir() / "img_0.sift"
    _orvane.io.write_sift(str(sift_path), tsc.sift_dict(scene.sift_positions, scene.sift_desc))
    kdf_path = workdir() / "constellation.kdf"
    sp.write_kdf(scene.forest, kdf_path, sources=tsc.kdf_sources(scene))
    return scene, sift_path, sp.LazyKdForest(kdf_path), tsc.CENTRE


def forest_query():
    scene, _, _, centre = constellation()
    return scene.forest.constellation_query(scene.positions, scene.sources, descriptors=scene.desc, center=centre)


def forest_at_pixel():
    scene, sift_path, _, centre = constellation()
    return scene.forest.constellation_at_pixel(sift_path, centre, 45.0, scene.sources)


def lazy_query():
    scene, _, lazy, centre = constellation()
    return lazy.constellation_query(scene.positions, descriptors=scene.desc, center=centre)


def lazy_at_pixel():
    _, sift_path, lazy, centre = constellation()
    return lazy.constellation_at_pixel(sift_path, centre, 45.0, image_index=0)


def lazy():
    return constellation()[2]


def kdf_path():
    lazy()
    return workdir() / "constellation.kdf"


def verified_sources():
    # A workspace whose one .sift file is the corpus, with the digests the file reports of itself.
    import test_spatial_constellation as tsc
    ws = workdir() / "ws"
    (ws / "features").mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    sift = tsc.sift_dict(rng.uniform(0, 400, (30, 2)).astype(np.float32),
                         rng.integers(0, 256, (30, 128), dtype=np.uint8))
    _orvane.io.write_sift(str(ws / "features" / "img_0.jpg.sift"), sift)
    digests = _orvane.io.read_sift(str(ws / "features" / "img_0.jpg.sift"))["content_hash"]
    sources = {
        "workspace": {"absolute_path": str(ws), "relative_path": "ws",
                      "contents": {"feature_tool": "orvane-sift", "feature_type": "sift",
                                   "feature_prefix_dir": "features", "feature_options": "{}"}},
        "image_names": ["img_0.jpg"],
        "feature_tool_hashes": [bytes.fromhex(digests["feature_tool_xxh128"])],
        "sift_content_hashes": [bytes.fromhex(digests["content_xxh128"])],
        "image_indexes": [0] * 30, "image_feature_indexes": list(range(30)),
        "positions": sift["positions_xy"], "affine_shapes": sift["affine_shapes"],
    }
    path = workdir() / "audited.kdf"
    path.unlink(missing_ok=True)
    sp.write_kdf(sp.KdForest(sift["descriptors"], preset="fast"), path, sources=sources)
    return sp.verify_sift_sources(path)


# ---- analysis and flow ----

def ray_tracks():
    # Two tracks of three rays from cameras along x, both seeing points ahead along -z.
    centres = np.array([[0.0, 0, 0], [1, 0, 0], [2, 0, 0]] * 2)
    points = np.repeat([[0.5, 0.2, -5.0], [1.5, -0.3, -8.0]], 3, axis=0)
    dirs = points - centres
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    return dirs, centres, np.array([0, 3, 6], np.int64)


def pinhole():
    return _orvane.geometry.CameraIntrinsics("PINHOLE", 640, 480, {
        "focal_length_x": 500.0, "focal_length_y": 500.0, "principal_point_x": 320.0, "principal_point_y": 240.0})


def observed():
    return _orvane.analysis.observed_rays(pinhole(), np.tile([1.0, 0, 0, 0], (6, 1)),
                                          np.array([[320.0, 240.0], [100.0, 50.0]] * 3), 1.0)


def scored(function):
    dirs, centres, offsets = ray_tracks()
    return function(dirs, centres, offsets, observed()["weights"])


def merged():
    import test_analysis_scene as tas
    import test_reconstruction as tr
    r = rc.ZuvoReconstruction.from_data("/nowhere", tr.recon_dict())
    return _orvane.analysis.merge_points_and_tracks_py([r, r], [[(0, 0), (1, 0)]], tas.full_mapping())


def adjacency():
    import test_analysis_scene as tas
    return _orvane.analysis.build_observation_adjacency(*tas.adjacency_inputs(), b_max=2.0)


def surfel_normals():
    import test_analysis_scene as tas
    return _orvane.analysis.estimate_adjacency_surfel_normals(*tas.star())


def timed_flow():
    rng = np.random.default_rng(1)
    img = (rng.random((48, 64)) * 255).astype(np.uint8)
    return _orvane.flow.compute_optical_flow_timed(img, np.roll(img, 2, axis=1), use_gpu=False)


# ---- matching ----

def covisibility():
    # Three clusters over three images, every member with a pixel.
    starts = np.array([0, 3, 6, 8], np.uint32)
    images = np.array([0, 1, 2, 0, 1, 2, 0, 1], np.uint32)
    positions = np.arange(16, dtype=np.float32).reshape(8, 2)
    return _orvane.matching.ClusterCovisibility.from_arrays(starts, images, 3, positions_xy=positions)


def refined_clusters():
    # One cluster of two members on a noise image and its copy.
    img = (np.random.default_rng(1).random((64, 64)) * 255).astype(np.uint8)
    pos = np.array([[32, 32]], np.float32)
    shp = np.array([[[1.5, 0], [0, 1.5]]], np.float32)
    u = lambda *v: np.array(v, np.uint32)
    return _orvane.matching.refine_cluster_patches([img, img], [pos, pos], [shp, shp], u(0, 2), u(0, 1), u(0, 0))


# ---- io ----

io = _orvane.io


def zuvo_file(rigs):
    # The reconstruction of the io tests, with one single-sensor rig when asked for.
    import test_io_zuvo as tz
    data = tz.recon_dict()
    if rigs:
        data["metadata"].update(rig_count=1, sensor_count=1, frame_count=tz.N_IMAGES)
        data["rig_frame_data"] = rig_frames(tz.N_IMAGES)
    path = workdir() / f"rigs_{rigs}.zuvo"
    io.write_zuvo(path, data)
    return path


@functools.cache
def sift_file():
    import test_spatial_constellation as tsc
    rng = np.random.default_rng(2)
    path = workdir() / "features.sift"
    io.write_sift(path, tsc.sift_dict(rng.uniform(0, 400, (12, 2)).astype(np.float32),
                                      rng.integers(0, 256, (12, 128), dtype=np.uint8)))
    return path


def matches_files():
    # Every layout of the io tests: pairwise with and without two-view geometries, clusters with and
    # without cluster patches.
    import test_io_matches as tm
    paths = []
    for name, data in [("pairs", tm.pairs_dict(False)), ("pairs_tvg", tm.pairs_dict(True)),
                       ("clusters", tm.clusters_dict(True)), ("clusters_bare", tm.clusters_dict(False))]:
        path = workdir() / f"{name}.matches"
        if not path.exists():
            io.write_matches(path, data)
        paths.append(path)
    return paths


def over_matches_files(read):
    return [lambda path=path: read(path) for path in matches_files()]


@functools.cache
def camrig_file():
    import test_io_camrig as tc
    path = workdir() / "rig.camrig"
    tc.write(path)
    return path


def colmap_model(rigs):
    import test_io_colmap as tcm
    data = tcm.model(("a.jpg", "b.jpg", "c.jpg"))
    if rigs:
        data["rig_frame_data"] = tcm.rig_frame_data(3)
    path = workdir() / f"colmap_{rigs}"
    io.write_colmap_binary(path, data)
    if not rigs:
        for name in ("rigs.bin", "frames.bin"):
            (path / name).unlink()  # a model from before rigs and frames
    return io.read_colmap_binary(path)


def colmap_db_matches(include_tvg):
    import test_io_colmap as tcm
    path = workdir() / f"db_{include_tvg}.db"
    path.unlink(missing_ok=True)
    tcm.hand_built_db(path)
    return io.read_colmap_db_matches(path, include_tvg=include_tvg)


# ---- reconstruction ----

rc = _orvane.reconstruction


@functools.cache
def reconstruction(rigs):
    # The reconstruction of the reconstruction tests, keypoints inline, with one single-sensor rig when asked for.
    import test_reconstruction as tr
    data = tr.recon_dict()
    if rigs:
        data["metadata"].update(rig_count=1, sensor_count=1, frame_count=tr.N_IMAGES)
        data["rig_frame_data"] = rig_frames(tr.N_IMAGES)
    return rc.ZuvoReconstruction.from_data(str(workdir()), data)


def rig_frames(n_images):
    return {
        "rigs_metadata": {"rig_count": 1, "sensor_count": 1, "rigs": [
            {"name": "r", "sensor_count": 1, "sensor_offset": 0, "ref_sensor_name": "s0", "sensor_names": ["s0"]}]},
        "sensor_camera_indexes": np.zeros(1, np.uint32),
        "sensor_quaternions_wxyz": np.array([[1.0, 0, 0, 0]]),
        "sensor_translations_xyz": np.zeros((1, 3)),
        "frames_metadata": {"frame_count": n_images},
        "rig_indexes": np.zeros(n_images, np.uint32),
        "image_sensor_indexes": np.zeros(n_images, np.uint32),
        "image_frame_indexes": np.arange(n_images, dtype=np.uint32),
    }


@functools.cache
def noisy_scene():
    # Twelve points seen by four cameras, keypoints inline, so that the noise is measured.
    import test_reconstruction_noise as trn
    return rc.ZuvoReconstruction.from_data("/nowhere", trn.scene())


@functools.cache
def discovery_scene():
    # Images 0 and 1 see an untracked far direction, as in the discovery tests.
    import test_reconstruction_infinity as tri
    import test_reconstruction_noise as trn
    d = trn.scene(n_points=8)
    far_dir = [0.1, -0.05, -1.0, 0.0]
    extra = {i: [(tri.pixel(d, i, far_dir), np.full(128, 40, np.uint8))] for i in (0, 1)}
    ws = workdir() / "discovery"
    ws.mkdir(exist_ok=True)
    tri.write_discovery_sifts(ws, d, extra)
    return rc.ZuvoReconstruction.from_data(str(ws), d)


def triangulated():
    dirs, centres, offsets = ray_tracks()
    return rc.triangulate_points(dirs=dirs, centres=centres, offsets=offsets, cheirality=True)


# ---- geometry ----

g = _orvane.geometry


def bundle_adjusted(free_points_cross):
    import test_geometry_bundle_adjust as tba
    return tba.run(tba.scene(n_pt=40, n_img=4), free_points_cross=free_points_cross)


def pose_scene():
    import test_geometry_estimators as tge
    world, r, t, bearings, _ = tge.scene(n=60, outliers=0.0, seed=5)
    cam = tge.pinhole()
    uv = np.array([cam.ray_to_pixel(p) for p in world @ r.T + t])
    return cam, world, uv, tge.quat_of(r), t, bearings


def two_view_rays():
    rng = np.random.default_rng(4)
    x = np.column_stack([rng.uniform(-3, 3, 80), rng.uniform(-3, 3, 80), rng.uniform(-10, -3, 80)])
    r = g.RotQuaternion.from_axis_angle([1, 2, 3], 0.7).to_rotation_matrix()
    return x, x @ r.T + [0.8, -0.1, 0.3], r


def refined(translation_only):
    cam, world, uv, q, t, _ = pose_scene()
    if translation_only:
        return g.resect_translation(cam, q, world, uv)
    return g.refine_absolute_pose(cam, uv, world, q, t)


def two_view_pixels():
    import test_geometry_estimators as tge
    return tge.two_views(n=80, outliers=0.1)[:2]


def homography_pairs():
    rng = np.random.default_rng(3)
    h = np.array([[1.1, 0.05, 12.0], [-0.03, 0.95, -7.0], [2e-4, -1e-4, 1.0]])
    a = rng.uniform(0, 900, (60, 2))
    hb = np.column_stack([a, np.ones(60)]) @ h.T
    return a, hb[:, :2] / hb[:, 2:]


def triangle_graph():
    import test_geometry_global_init as tgi
    edges, dirs = tgi.graph(tgi.TRIANGLE, [[0, 1], [1, 2], [2, 0]])
    return edges, dirs, np.ones(3)


def baselines():
    import test_geometry_global_init as tgi
    ri, rj = tgi.edge_rows(np.zeros(3), np.array([1.0, 0, 0]), 20, np.random.default_rng(1))
    return g.baseline_directions(ri, rj, np.array([0, 20]), 1e-3, 2, 0.8)


def oriented():
    import test_geometry_global_init as tgi
    return g.orientation_reading(*tgi.orientation_scene(np.random.default_rng(6)), 0.01)


@functools.cache
def vote_capture():
    import test_geometry_focal_vote as tfv
    return tfv.capture(n_images=6, n_points=200, seed=5)


def pose_rig(repair):
    import test_geometry_pose_verification as tpv
    args = tpv.args(tpv.turned(tpv.make_rig(), 1, 8.0))
    return g.repair_poses(*args) if repair else g.verify_poses(*args)


def batch_resected():
    import test_geometry_batch_resection as tbr
    return tbr.call([0, 1])


def grown():
    import test_geometry_grow_reconstruction as tgr
    return tgr.grow(tgr.make_scene(n_cameras=5, n_points=120))


def rotation_initialised():
    import test_geometry_rotation_init as tri
    return g.rotation_init(tri.CLUSTERS, tri.IMAGES, tri.PIXELS, tri.W, tri.H, tri.F)


def resected():
    import test_geometry_resect_images as tri
    r, _ = tri.scene(moved=(3,))
    return g.resect_images(r, [tri.name(3)])


def refitted():
    import test_geometry_refit as tgr
    return tgr.opencv().refit("ORVANE_FISHEYE")



# ---- patches ----

def patch_kernels():
    import test_patches_kernels as tpk
    return tpk


def patch_views():
    tpk = patch_kernels()
    views, images = tpk.SCENE
    return tpk.cloud((0, 1)).select_views(views, images, candidate_views={0: [0, 1, 2], 1: [1, 2, 3]})


def patch_coherence(matrix):
    tpk = patch_kernels()
    views, images = tpk.SCENE
    return tpk.cloud((0,)).validate_member_coherence(views, images, member_views={0: [0, 1, 2]},
                                                     return_matrix=matrix)


def patch_normals(bitmaps):
    tpk = patch_kernels()
    views, images = tpk.SCENE
    return tpk.cloud((0,)).refine_normals(views, images, view_indices=[[0, 1, 2]], render_bitmaps=bitmaps)


def patch_keypoints(method, **kw):
    import test_patches_render_bitmaps as tpr
    r, cloud = tpr.scene()
    return getattr(cloud, method)(r, tpr.photographs(), **kw)


def patch_spawn():
    import test_patches_render_bitmaps as tpr
    r, cloud = tpr.scene()
    return _orvane.patches.spawn_candidate_tracks(r, tpr.photographs(), cloud, np.array([0, 1], np.uint32),
                                                  np.zeros((2, 2)), [[0, 1, 2], [0, 1, 2]], min_views=2)

# ---- bench ----

bn = _orvane.bench


@functools.cache
def bench_tracks():
    # A cluster with a second observation, and a track with a patch frame put on from a point.
    import test_bench
    _, cluster = test_bench.cluster()
    cluster, _ = bn.add_observation(cluster, 1, (3.0, 4.0))
    edited = test_bench.embedded()
    _, track = bn.create_track(bn.Bench(), edited, 0, version=2)
    return cluster, track, edited


@functools.cache
def searched_corpus():
    import test_bench_searches
    return test_bench_searches.Corpus(workdir())


def descriptor_search():
    import test_bench_searches
    c = searched_corpus()
    return bn.search_descriptors(test_bench_searches.seeded(), 0, c.positions, c.shapes, c.forest)


@functools.cache
def plane_tracks():
    # A track put on from a point of the plane scene, and a cluster of three in observations beside it.
    import test_bench_fit
    edited, track = test_bench_fit.track()
    return edited, track, test_bench_fit.cluster()


def plane_step(step, which, *args):
    import plane_scene
    edited, track, cluster = plane_tracks()
    return step((track, cluster)[which], edited, plane_scene.images(), *args)


def geometry_search():
    import test_bench_searches
    edited, track = test_bench_searches.track_stage(1)
    return bn.search_geometry(track, 0, edited, test_bench_searches.ramps())


@functools.cache
def nearby_inputs():
    import nearby_scene
    scene = nearby_scene.PlaneScene()
    edited, images = scene.edited(), scene.photographs()
    sources = bn.NearbyTrackSources(edited, sift=scene.write_sift(workdir()),
                                    matches=scene.write_clusters(workdir() / "c.matches"))
    return scene, edited, images, sources, scene.project(2, scene.points[4])


@functools.cache
def nearby_constellation():
    import test_bench_nearby_tracks
    scene, edited, _, _, _ = nearby_inputs()
    keypoints = [(scene.keypoints(i), scene.shapes()) for i in range(scene.n_images)]
    forest = test_bench_nearby_tracks.plane_forest(scene, workdir() / "plane.kdf")
    return bn.NearbyTrackSources(edited, forest=forest, keypoints=keypoints)


def nearby_call(f, *args, **kwargs):
    _, edited, images, sources, pixel = nearby_inputs()
    return f(edited, images, *args, 2, pixel, **kwargs)


def nearby_layers(evidence):
    import nearby_scene
    scene, edited, images, _, pixel = nearby_inputs()
    found = nearby_scene.anchors(scene, edited, images, 2, bn.nearby_points(edited, images, 2, pixel))
    return bn.depth_layers(edited, images, 2, pixel, found, options={"evidence": evidence})


DICT_CALLS = {
    "orvane.geometry.CameraIntrinsics.to_dict": [lambda: pinhole().to_dict()],
    "orvane.geometry.CameraIntrinsics.refit": [refitted],
    "orvane.geometry.Se3Transform.to_dict": [lambda: g.Se3Transform(g.RotQuaternion.identity(), [1, 2, 3], 2.0).to_dict()],
    "orvane.geometry.bundle_adjust": [lambda: bundle_adjusted(True), lambda: bundle_adjusted(False)],
    "orvane.geometry.estimate_absolute_pose": [lambda: g.estimate_absolute_pose(pose_scene()[5], pose_scene()[1],
                                                                                max_angular_error=1e-3)],
    "orvane.geometry.refine_absolute_pose": [lambda: refined(False)],
    "orvane.geometry.resect_translation": [lambda: refined(True)],
    "orvane.geometry.estimate_fundamental": [lambda: g.estimate_fundamental(*two_view_pixels())],
    "orvane.geometry.estimate_homography": [lambda: g.estimate_homography(*homography_pairs())],
    "orvane.geometry.estimate_essential_rays": [lambda: g.estimate_essential_rays(*two_view_rays()[:2],
                                                                                  max_angle_rad=1e-3)],
    "orvane.geometry.fit_ray_rotation": [lambda: g.fit_ray_rotation(two_view_rays()[0],
                                                                    two_view_rays()[0] @ two_view_rays()[2].T,
                                                                    max_angle_rad=1e-3)],
    "orvane.geometry.average_translations": [lambda: g.average_translations(*triangle_graph(), n_frames=3)],
    "orvane.geometry.direction_reading": [lambda: g.direction_reading(*triangle_graph(), 3)],
    "orvane.geometry.baseline_directions": [baselines],
    "orvane.geometry.orientation_reading": [oriented],
    "orvane.geometry.focal_vote": [lambda: g.focal_vote(*vote_capture(), seed=2),
                                   lambda: g.focal_vote(*vote_capture(), seed=2, columns=["pinhole", "fisheye"])],
    "orvane.geometry.estimate_intrinsics": [lambda: g.estimate_intrinsics(*vote_capture(), seed=2),
                                            lambda: g.estimate_intrinsics(*vote_capture(), seed=2, columns="auto")],
    "orvane.geometry.verify_poses": [lambda: pose_rig(False)],
    "orvane.geometry.repair_poses": [lambda: pose_rig(True)],
    "orvane.geometry.resect_images_batch": [batch_resected],
    "orvane.geometry.grow_reconstruction": [grown],
    "orvane.geometry.rotation_init": [rotation_initialised],
    "orvane.geometry.resect_images": [resected],
    "orvane.reconstruction.ZuvoReconstruction.metadata": [lambda: reconstruction(True).metadata()],
    "orvane.reconstruction.ZuvoReconstruction.source_metadata": [lambda: reconstruction(False).source_metadata],
    "orvane.reconstruction.ZuvoReconstruction.depth_statistics": [lambda: reconstruction(False).depth_statistics],
    "orvane.reconstruction.ZuvoReconstruction.rig_frame_data":
        [lambda: reconstruction(False).rig_frame_data, lambda: reconstruction(True).rig_frame_data],
    "orvane.reconstruction.ZuvoReconstruction.reprojection_noise": [lambda: reconstruction(False).reprojection_noise()],
    "orvane.reconstruction.EditedReconstruction.columns": [lambda: rc.EditedReconstruction(reconstruction(False)).columns],
    "orvane.reconstruction.EditedReconstruction.point":
        [lambda: rc.EditedReconstruction(reconstruction(False)).point(0)],
    "orvane.reconstruction.triangulate_points": [triangulated],
    "orvane.reconstruction.ZuvoReconstruction.point_or_bearing_scores":
        [lambda: noisy_scene().point_or_bearing_scores(), lambda: noisy_scene().point_or_bearing_scores(fit=True)],
    "orvane.reconstruction.ZuvoReconstruction.classify_points_at_infinity":
        [lambda: noisy_scene().classify_points_at_infinity(), lambda: noisy_scene().classify_points_at_infinity(0.7)],
    "orvane.reconstruction.ZuvoReconstruction.find_points_at_infinity":
        [lambda: discovery_scene().find_points_at_infinity(5.0),
         lambda: discovery_scene().find_points_at_infinity(5.0, sigma_px=2.0)],
    "orvane.reconstruction.ZuvoReconstruction.inspect_point": [lambda: noisy_scene().inspect_point(0)],
    "orvane.reconstruction.ZuvoReconstruction.outermost_keypoints": [lambda: noisy_scene().outermost_keypoints()],
    "orvane.reconstruction.EditedReconstruction.move_camera":
        [lambda: rc.EditedReconstruction(noisy_scene()).move_camera(0, (1, 0, 0, 0), (0.1, 0, 0))],
    "orvane.reconstruction.EditedReconstruction.bundle_adjust":
        [lambda: __import__("test_reconstruction_bulk_edits").perturbed().bundle_adjust()],
    "orvane.reconstruction.EditedReconstruction.switch_camera_model":
        [lambda: __import__("test_reconstruction_bulk_edits").perturbed().switch_camera_model("PINHOLE")],
    "orvane.reconstruction.ZuvoReconstruction.switch_camera_model":
        [lambda: noisy_scene().switch_camera_model("SIMPLE_RADIAL", cameras=[0])],
    "orvane.reconstruction.EditedReconstruction.resect_image_in_place":
        [lambda: __import__("test_reconstruction_bulk_edits").resect_scene().resect_image_in_place(3)],
    "orvane.reconstruction.EditedReconstruction.prune_covered_observations":
        [lambda: __import__("test_reconstruction_prune_covered").covered().prune_covered_observations()],
    "orvane.reconstruction.EditedReconstruction.add_image_to_tracks":
        [lambda: (lambda t: t.edited(skip={0}).add_image_to_tracks(0, list(t.photographs())))(
            __import__("test_reconstruction_add_image"))],
    "orvane.reconstruction.ZuvoReconstruction.triangulation_diagnostics":
        [lambda: noisy_scene().triangulation_diagnostics()],
    "orvane.io.read_zuvo": [lambda: io.read_zuvo(zuvo_file(False)), lambda: io.read_zuvo(zuvo_file(True))],
    "orvane.io.read_zuvo_metadata": [lambda: io.read_zuvo_metadata(zuvo_file(True))],
    "orvane.io.read_sift": [lambda: io.read_sift(sift_file())],
    "orvane.io.read_sift_metadata": [lambda: io.read_sift_metadata(sift_file())],
    "orvane.io.read_sift_partial": [lambda: io.read_sift_partial(sift_file(), 5)],
    "orvane.io.read_matches": over_matches_files(io.read_matches),
    "orvane.io.read_matches_metadata": over_matches_files(io.read_matches_metadata),
    "orvane.io.MatchesFile.metadata": over_matches_files(lambda path: io.MatchesFile(path).metadata),
    "orvane.io.read_camrig": [lambda: io.read_camrig(camrig_file())],
    "orvane.io.read_camrig_metadata": [lambda: io.read_camrig_metadata(camrig_file())],
    "orvane.io.read_colmap_binary": [lambda: colmap_model(False), lambda: colmap_model(True)],
    "orvane.io.read_colmap_db_matches": [lambda: colmap_db_matches(True), lambda: colmap_db_matches(False)],
    "orvane.io.write_web_export": [lambda: io.write_web_export(reconstruction(False), workdir() / "web")],
    "orvane.matching.ClusterCovisibility.neighborhood_arrays": [lambda: covisibility().neighborhood_arrays()],
    "orvane.matching.refine_cluster_patches": [refined_clusters],
    "orvane.analysis.triangulate_batch": [lambda: _orvane.analysis.triangulate_batch(*ray_tracks())],
    "orvane.analysis.observed_rays": [observed],
    "orvane.analysis.bearing_score_batch": [lambda: scored(_orvane.analysis.bearing_score_batch)],
    "orvane.analysis.fit_point_and_bearing_batch": [lambda: scored(_orvane.analysis.fit_point_and_bearing_batch)],
    "orvane.analysis.covered_by_finer": [lambda: clusters_test().an.covered_by_finer(**clusters_test().rows(),
                                                                                     min_observations=0)],
    "orvane.analysis.source_clusters": [lambda: clusters_test().an.source_clusters(**clusters_test().selection())],
    "orvane.analysis.cluster_census": [lambda: clusters_test().an.cluster_census(*clusters_test().scene().values())],
    "orvane.analysis.merge_points_and_tracks_py": [merged],
    "orvane.analysis.build_observation_adjacency": [adjacency],
    "orvane.analysis.estimate_adjacency_surfel_normals": [surfel_normals],
    "orvane.flow.compute_optical_flow_timed": [timed_flow],
    "orvane.spatial.KdForest.constellation_query": [forest_query],
    "orvane.spatial.KdForest.constellation_at_pixel": [forest_at_pixel],
    "orvane.spatial.LazyKdForest.constellation_query": [lazy_query],
    "orvane.spatial.LazyKdForest.constellation_at_pixel": [lazy_at_pixel],
    "orvane.spatial.LazyKdForest.query_with_stats":
        [lambda: lazy().query_with_stats(np.zeros((2, 128), np.uint8), k=3)],
    "orvane.spatial.LazyKdForest.io_stats": [lambda: lazy().io_stats()],
    "orvane.spatial.LazyKdForest.image_table": [lambda: lazy().image_table()],
    "orvane.spatial.kdf_file_summary": [lambda: sp.kdf_file_summary(kdf_path())],
    "orvane.spatial.verify_kdf": [lambda: sp.verify_kdf(kdf_path())],
    "orvane.spatial.verify_sift_sources": [verified_sources],
    "orvane.patches.PatchCloud.select_views": [patch_views],
    "orvane.patches.PatchCloud.validate_member_coherence": [lambda: patch_coherence(False),
                                                             lambda: patch_coherence(True)],
    "orvane.patches.PatchCloud.refine_normals": [lambda: patch_normals(False), lambda: patch_normals(True)],
    "orvane.patches.PatchCloud.localize_keypoints": [lambda: patch_keypoints("localize_keypoints")],
    "orvane.patches.PatchCloud.refine_keypoints": [lambda: patch_keypoints("refine_keypoints"),
                                                   lambda: patch_keypoints("refine_keypoints", render_bitmaps=True)],
    "orvane.patches.spawn_candidate_tracks": [patch_spawn],
    "orvane.patches.zncc_self_similarity_parts":
        [lambda: _orvane.patches.zncc_self_similarity_parts(np.arange(27, dtype=np.uint8).reshape(3, 3, 3))],
    "orvane.patches.zncc_self_similarity_parts_stack":
        [lambda: _orvane.patches.zncc_self_similarity_parts_stack(np.zeros((1, 4, 4, 1), np.float32))],
    "orvane.bench.EditableTrack.origin": [lambda: bench_tracks()[1].origin],
    "orvane.bench.EditableTrack.placement": [lambda: bench_tracks()[1].placement],
    "orvane.bench.EditableTrack.thresholds": [lambda: bench_tracks()[0].thresholds],
    "orvane.bench.EditableTrack.observations": [lambda: bench_tracks()[0].observations,
                                                lambda: bench_tracks()[1].observations],
    "orvane.bench.EditableTrack.observation": [lambda: bench_tracks()[0].observation(1),
                                               lambda: bench_tracks()[1].observation(0)],
    "orvane.bench.add_observation": [lambda: bn.add_observation(bench_tracks()[0], 2, (1.0, 2.0))],
    "orvane.bench.set_verdict": [lambda: bn.set_verdict(bench_tracks()[0], 1, "in")],
    "orvane.bench.pin_verdict": [lambda: bn.pin_verdict(bench_tracks()[0], "all")],
    "orvane.bench.unpin_verdict": [lambda: bn.unpin_verdict(bench_tracks()[0], [0])],
    "orvane.bench.translate_patch_to_pixel": [lambda: bn.translate_patch_to_pixel(*bench_tracks()[1:], 0, (300, 250))],
    "orvane.bench.translate_patch": [lambda: bn.translate_patch(*bench_tracks()[1:], (0.01, 0, 0))],
    "orvane.bench.tilt_patch": [lambda: bn.tilt_patch(*bench_tracks()[1:], (0, 0.5, 1))],
    "orvane.bench.sight_observation": [lambda: bn.sight_observation(*bench_tracks()[1:], 0, (1e4, 2.0))],
    "orvane.bench.resize_patch": [lambda: bn.resize_patch(*bench_tracks()[1:], 0.2, moved_edge="-v")],
    "orvane.bench.resize_patch_to_pixel": [lambda: bn.resize_patch_to_pixel(*bench_tracks()[1:], 0, "+u", (330, 260))],
    "orvane.bench.apply_thresholds": [lambda: bn.apply_thresholds(bench_tracks()[0], min_zncc=0.5)],
    "orvane.bench.split": [lambda: bn.split(bn.create_track(bn.Bench(), bench_tracks()[2], 0, label="p")[0],
                                            bench_tracks()[2], "p", [0])],
    "orvane.bench.duplicate": [lambda: bn.duplicate(bn.create_cluster(bn.Bench(), 0, "s", (1, 1), radius_px=6)[0],
                                                    "s@1,1")],
    "orvane.bench.search_descriptors": [descriptor_search],
    "orvane.bench.nearby_points": [lambda: bn.nearby_points(*nearby_inputs()[1:3], 2, nearby_inputs()[4])],
    "orvane.bench.nearby_cluster_tracks": [lambda: bn.nearby_cluster_tracks(*nearby_inputs()[1:4], 2,
                                                                            nearby_inputs()[4])],
    "orvane.bench.guided_matches": [lambda: bn.guided_matches(*nearby_inputs()[1:4], 2, nearby_inputs()[4])],
    "orvane.bench.read_patch_along_ray": [
        lambda: bn.read_patch_along_ray(*nearby_inputs()[1:3], 2, nearby_inputs()[4], 4.0, [4.0]),
        lambda: bn.read_patch_along_ray(*nearby_inputs()[1:3], 2, nearby_inputs()[4], 4.0, [4.0], samples=True)],
    "orvane.bench.classify_range": [lambda: bn.classify_range((2, 6), 1.0)],
    "orvane.bench.depth_layers": [lambda: nearby_layers(True), lambda: nearby_layers(False)],
    "orvane.bench.far_field_sweep": [
        lambda: nearby_call(bn.far_field_sweep),
        lambda: nearby_call(bn.far_field_sweep, options={"disparities": list(range(31)), "refit": False})],
    "orvane.bench.constellation_seeds": [lambda: nearby_call(bn.constellation_seeds, nearby_constellation())],
    "orvane.bench.find_nearby_tracks": [
        lambda: nearby_call(bn.find_nearby_tracks, nearby_inputs()[3], options={"stop": "never"}),
        lambda: nearby_call(bn.find_nearby_tracks, nearby_inputs()[3], commit=True,
                            options={"sources": "clusters", "far_field_when": "always"})],
    "orvane.bench.search_geometry": [geometry_search],
    "orvane.bench.evaluate": [lambda: plane_step(bn.evaluate, 0), lambda: plane_step(bn.evaluate, 1)],
    "orvane.bench.fit": [lambda: plane_step(bn.fit, 0), lambda: plane_step(bn.fit, 1)],
    "orvane.bench.set_stage": [lambda: plane_step(bn.set_stage, 1, "track"),
                               lambda: plane_step(bn.set_stage, 0, "cluster")],
    "orvane.bench.commit": [lambda: bn.commit(bench_tracks()[2], bench_tracks()[1])],
    "orvane.bench.spin_patch": [lambda: bn.spin_patch(bench_tracks()[1], 0.3)],
    "orvane.bench.shape_observation": [lambda: bn.shape_observation(bench_tracks()[0], 1, [[2, 0], [0, 2]])],
}
