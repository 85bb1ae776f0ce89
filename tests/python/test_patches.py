"""orvane.patches: the submodule's contents, OrientedPatch, CameraViews, ImagePyramidSet and PatchCloud
construction and access."""

import math

import numpy as np
import pytest

from orvane import _orvane
from test_reconstruction import camera, recon_dict
from argument_notes import noted

pt = _orvane.patches
geo = _orvane.geometry
ZR = _orvane.reconstruction.ZuvoReconstruction
OP = pt.OrientedPatch
PC = pt.PatchCloud


def message_of(info):
    return str(info.value)


def notes_of(info):
    return getattr(info.value, "__notes__", [])


def sized_camera(width, height):
    return geo.CameraIntrinsics("PINHOLE", width, height, {"focal_length_x": 100.0, "focal_length_y": 100.0,
                                                           "principal_point_x": width / 2, "principal_point_y": height / 2})


def identity_views(n, cameras=None, indexes=None):
    q = np.tile([1.0, 0.0, 0.0, 0.0], (n, 1))
    t = np.column_stack([np.arange(n) * 0.5, np.zeros(n), np.zeros(n)])
    return pt.CameraViews(cameras or [camera()], q, t, indexes)


def test_contents_in_order():
    assert pt.__all__ == ["OrientedPatch", "PatchCloud", "CameraViews", "ImagePyramidSet",
                          "RansacPhotometricOutput", "refine_photometric_ransac", "render_consensus_atlas",
                          "spawn_candidate_tracks",
                          "zncc_self_similarity_parts", "zncc_self_similarity_parts_stack",
                          "DEFAULT_MAX_MEMBER_ZNCC_SELF_SIMILARITY_RADIUS"]
    assert pt.DEFAULT_MAX_MEMBER_ZNCC_SELF_SIMILARITY_RADIUS == 2.5
    with pytest.raises(TypeError):
        PC()


# ---- OrientedPatch ----

def test_patch_is_stored_as_given():
    p = OP([0, 0, 0], [2, 0, 0], [0, 1, 0], [1, 1])
    assert p.u_axis == [2.0, 0.0, 0.0] and p.w == 1.0
    assert OP([1, 2, 3], (1, 0, 0), np.array([0.0, 1, 0]), [0.5, 0.25]).normal == [0.0, 0.0, 1.0]
    assert p.center == [0.0, 0.0, 0.0] and p.half_extent == [1.0, 1.0]
    with pytest.raises(AttributeError):
        p.w = 0.0


def test_patch_vector_refusals():
    with pytest.raises(ValueError) as info:
        OP([0, 0], [1, 0, 0], [0, 1, 0], [1, 1])
    assert "while processing 'center'" in notes_of(info)
    with pytest.raises(TypeError) as info:
        OP(1.0, [1, 0, 0], [0, 1, 0], [1, 1])
    assert "while processing 'center'" in notes_of(info)
    with pytest.raises(TypeError) as info:
        OP([0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1]).is_front_facing("pose")
    assert "while processing 'cam_from_world'" in notes_of(info)


def test_front_facing_and_infinity_frames():
    p = OP([0, 0, -5], [1, 0, 0], [0, 1, 0], [1, 1])  # normal +z, towards the camera at the origin
    assert p.is_front_facing(geo.RigidTransform())
    assert not OP([0, 0, -5], [0, 1, 0], [1, 0, 0], [1, 1]).is_front_facing(geo.RigidTransform())
    inf = OP.from_infinity_direction([0, 0, -1], [0, 1, 0], [0.01, 0.01])
    assert inf.w == 0.0 and inf.center == [0.0, 0.0, -1.0]
    np.testing.assert_allclose(inf.normal, [0, 0, 1], atol=1e-12)
    for q, t in [([1, 0, 0, 0], [0, 0, 0]), ([0, 1, 0, 0], [5, 5, 5]), ([0.5, 0.5, 0.5, 0.5], [-3, 0, 9])]:
        assert inf.is_front_facing(geo.RigidTransform.from_wxyz_translation(q, t))


def test_from_center_normal_gives_an_orthonormal_frame():
    for up in ([0, 1, 0], [0, 0, 2]):  # the second is parallel to the normal
        p = OP.from_center_normal([1, 2, 3], [0, 0, 5], up, [0.5, 0.5])
        frame = np.array([p.u_axis, p.v_axis, p.normal])
        np.testing.assert_allclose(frame @ frame.T, np.eye(3), atol=1e-12)
        np.testing.assert_allclose(p.normal, [0, 0, 1], atol=1e-12)
        assert p.center == [1.0, 2.0, 3.0] and p.w == 1.0


def test_from_affine_shape_at_depth():
    cam = camera()
    pose = geo.RigidTransform()
    shape = [[3.0, 1.0], [-1.0, 3.0]]  # positive determinant: the second column is negated
    p = OP.from_affine_shape_at_depth(cam, pose, [400.0, 300.0], shape, 5.0)
    assert p.w == 1.0 and p.is_front_facing(pose)
    centre = np.array(p.center)
    assert np.linalg.norm(centre) == pytest.approx(5.0)
    np.testing.assert_allclose(cam.ray_to_pixel(list(centre)), [400, 300], atol=1e-9)
    tip_u = centre + np.array(p.u_axis) * p.half_extent[0]
    tip_v = centre + np.array(p.v_axis) * p.half_extent[1]
    np.testing.assert_allclose(cam.ray_to_pixel(list(tip_u)), [403, 299], atol=1e-2)
    np.testing.assert_allclose(cam.ray_to_pixel(list(tip_v)), [399, 297], atol=1e-2)
    for depth in (0.0, -1.0, math.nan, math.inf):
        assert OP.from_affine_shape_at_depth(cam, pose, [400.0, 300.0], shape, depth) is None
    with pytest.raises(ValueError):
        OP.from_affine_shape_at_depth(cam, pose, [400.0, 300.0], [[1, 0]], 5.0)
    with pytest.raises(TypeError) as info:
        OP.from_affine_shape_at_depth(pose, pose, [400.0, 300.0], shape, 5.0)
    assert "while processing 'camera'" in notes_of(info)


# ---- CameraViews ----

Q1 = np.array([[1.0, 0, 0, 0]])
T1 = np.zeros((1, 3))


@pytest.mark.parametrize("args, exc, message", [
    (([camera()], Q1.tolist(), T1), TypeError, None),
    ((tuple([camera()]), Q1, T1), TypeError, "cameras must be a list of CameraIntrinsics"),
    (([camera(), 1], Q1, T1), TypeError, "cameras must be a list of CameraIntrinsics objects"),
    (([], Q1, T1), ValueError, "cameras must be a non-empty list of CameraIntrinsics"),
    (([camera()], np.zeros((1, 3)), T1), ValueError, "quaternions_wxyz must have shape (N, 4), got (_, 3)"),
    (([camera()], Q1, np.zeros((2, 3))), ValueError, "translations_xyz must have shape (1, 3), got (2, 3)"),
    (([camera()], Q1, T1, np.zeros(2, np.uint32)), ValueError,
     "camera_indexes must have length 1 (parallel to the views), got 2"),
    (([camera()], Q1, T1, np.ones(1, np.uint32)), ValueError, "camera_indexes[0] = 1 is out of range for 1 cameras"),
    (([camera()], Q1 * 1.00001, T1), ValueError, "quaternions_wxyz[0] has norm 1.000010, expected a unit quaternion"),
    (([camera()], Q1, T1, np.zeros(1, np.int64)), TypeError, None),
])
def test_camera_views_refusals(args, exc, message):
    with pytest.raises(exc) as info:
        pt.CameraViews(*args)
    if message is not None:
        assert message_of(info) == message


def test_camera_views_accepts():
    assert len(pt.CameraViews([camera()], np.zeros((0, 4)), np.zeros((0, 3)))) == 0
    assert len(pt.CameraViews([camera()], Q1 * 1.0000005, T1)) == 1
    views = identity_views(3, [camera(), sized_camera(64, 48)], np.array([1, 0, 1], np.uint32))
    assert len(views) == 3


# ---- ImagePyramidSet ----

def test_image_pyramid_set_checks_the_photographs():
    views = identity_views(2, [sized_camera(40, 30)])
    grey, rgb = np.zeros((30, 40), np.uint8), np.zeros((30, 40, 3), np.uint8)
    assert len(pt.ImagePyramidSet(views, [grey, rgb])) == 2
    assert len(pt.ImagePyramidSet(views, (rgb, np.zeros((30, 40, 4), np.uint8)))) == 2
    cases = [
        ([grey, np.zeros((30, 40, 2), np.uint8)], ValueError, "image must have 1, 3, or 4 channels (got 2)"),
        ([grey, np.zeros((30, 40), np.float32)], TypeError, "image must be a 2D (HxW) or 3D (HxWxC) numpy uint8 array"),
        ([grey, np.zeros((30, 41), np.uint8)], ValueError,
         "image 1 is 41x30 but its camera is 40x30; pass full-resolution images"),
        ([grey], ValueError, "images must be parallel to the scene's 2 views, got 1"),
    ]
    for images, exc, message in cases:
        with pytest.raises(exc) as info:
            pt.ImagePyramidSet(views, images)
        assert message_of(info) == message
    with pytest.raises(TypeError) as info:
        pt.ImagePyramidSet(views, "images")
    assert "while processing 'images'" in notes_of(info)
    with pytest.raises(TypeError) as info:
        pt.ImagePyramidSet([], [grey, grey])
    assert message_of(info) == "expected an ZuvoReconstruction or CameraViews as the first argument"


def test_sentences_of_full_size_scenes():
    views = identity_views(1, [sized_camera(4000, 3000)])
    with pytest.raises(ValueError) as info:
        pt.ImagePyramidSet(views, [np.zeros((1500, 2000), np.uint8)])
    assert message_of(info) == "image 0 is 2000x1500 but its camera is 4000x3000; pass full-resolution images"
    twelve = identity_views(12, [sized_camera(8, 6)])
    with pytest.raises(ValueError) as info:
        pt.ImagePyramidSet(twelve, [np.zeros((6, 8), np.uint8)] * 11)
    assert message_of(info) == "images must be parallel to the scene's 12 views, got 11"


def test_image_pyramid_set_of_a_reconstruction():
    r = ZR.from_data("/nowhere", recon_dict())
    images = [np.zeros((480, 640, 3), np.uint8)] * r.image_count
    assert len(pt.ImagePyramidSet(r, images)) == r.image_count


# ---- PatchCloud ----

def tracks_args(P=3, views=4):
    rng = np.random.default_rng(2)
    xyzw = np.column_stack([rng.uniform(-1, 1, (P, 2)), rng.uniform(-6, -4, P), np.ones(P)])
    points = np.repeat(np.arange(P, dtype=np.uint32), 2)
    images = np.array([(2 * p + k) % views for p in range(P) for k in range(2)], np.uint32)
    return identity_views(views), xyzw, points, images


def test_from_tracks_builds_one_patch_per_point():
    views, xyzw, points, images = tracks_args()
    cloud = PC.from_tracks(views, xyzw, points, images, extent="fixed", extent_value=0.25)
    assert len(cloud) == 3 and cloud.point_indexes == [0, 1, 2]
    for p, patch in enumerate(cloud):
        np.testing.assert_allclose(patch.center, xyzw[p, :3])
        assert patch.half_extent == [0.25, 0.25] and patch.w == 1.0
    scales = np.full(len(points), 2.0)
    assert len(PC.from_tracks(views, xyzw, points, images, keypoint_scales=scales)) == 3
    normals = np.tile([0.0, 0.0, 1.0], (3, 1))
    stored = PC.from_tracks(views, xyzw, points, images, normals=normals, normal="stored", extent="fixed")
    np.testing.assert_allclose(stored[1].normal, [0, 0, 1], atol=1e-12)
    empty = PC.from_tracks(views, np.zeros((0, 4)), np.zeros(0, np.uint32), np.zeros(0, np.uint32), extent="fixed")
    assert len(empty) == 0 and list(empty) == []


def test_from_tracks_refusals():
    views, xyzw, points, images = tracks_args(P=2, views=5)
    fixed = dict(extent="fixed")
    u32 = lambda *v: np.array(v, np.uint32)
    cases = [
        (dict(track_point_indexes=u32(0, 0), track_image_indexes=u32(0, 1), **fixed),
         "point 1 has no observation; every point needs at least one"),
        (dict(track_point_indexes=u32(0, 1, 0), track_image_indexes=u32(0, 1, 2), **fixed),
         "track_point_indexes must be nondecreasing (grouped by point)"),
        (dict(track_point_indexes=u32(0, 0, 1, 1), track_image_indexes=u32(0, 1, 5, 1), **fixed),
         "track_image_indexes[2] = 5 is out of range for 5 views"),
        (dict(track_point_indexes=u32(0, 2), track_image_indexes=u32(0, 1), **fixed),
         "track_point_indexes[1] = 2 is out of range for 2 points"),
        (dict(track_point_indexes=u32(0, 1), track_image_indexes=u32(0), **fixed),
         "track_point_indexes and track_image_indexes must be the same length (2 vs 1)"),
        (dict(positions_xyzw=xyzw[:, :3], **fixed), "positions_xyzw must have shape (P, 4), got (_, 3)"),
        ({}, "keypoint_scales is required for extent=\"feature_size\""),
        (dict(keypoint_scales=np.ones(3)), "keypoint_scales must have length 4 (parallel to the tracks), got 3"),
        (dict(normal="stored", **fixed), "normals is required for normal=\"stored\""),
        (dict(normals=np.zeros((2, 2)), **fixed), "normals must have shape (2, 3), got (2, 2)"),
        (dict(normal="Stored", positions_xyzw=xyzw[:, :3]),
         "unknown normal policy: \"Stored\" (expected stored|mean_viewing|geometric)"),
        (dict(extent="Fixed"), "unknown extent policy: \"Fixed\" (expected fixed|relative_spacing|pixel_radius|feature_size)"),
        (dict(extent="pixel_radius", pixel_reduce="mode", feature_reduce="median"),
         "unknown reduce: \"mode\" (expected min|max|median|mean)"),
        (dict(extent="feature_size", pixel_reduce="mode", feature_reduce="a\"b\n", keypoint_scales=np.ones(4)),
         "unknown reduce: \"a\\\"b\\n\" (expected min|max|median|mean)"),
    ]
    base = dict(views=views, positions_xyzw=xyzw, track_point_indexes=points, track_image_indexes=images)
    for change, message in cases:
        with pytest.raises(ValueError) as info:
            PC.from_tracks(**dict(base, **change))
        assert message_of(info) == message, change
    # "fixed" reads no reduce word; "mean" is "mean_viewing".
    a = PC.from_tracks(**base, extent="fixed", pixel_reduce="x", feature_reduce="y", normal="mean")
    b = PC.from_tracks(**base, extent="fixed")
    assert [p.normal for p in a] == [p.normal for p in b]
    with pytest.raises(TypeError) as info:
        PC.from_tracks(**dict(base, track_image_indexes=images.astype(np.int64)))
    assert noted("track_image_indexes") in notes_of(info)
    with pytest.raises(TypeError) as info:
        PC.from_tracks(**dict(base, views=geo.RigidTransform()))
    assert "while processing 'views'" in notes_of(info)


def test_from_halfvec_arrays():
    u = np.array([[0.2, 0, 0], [0, 0, 0], [0, 0.3, 0]], np.float32)
    v = np.array([[0, 0.1, 0], [0, 0.1, 0], [0, 0, 0.4]], np.float32)
    centers = np.array([[0.0, 0, -1], [1, 0, -1], [2, 0, -1]])
    cloud = PC.from_halfvec_arrays(u, v, centers)
    assert len(cloud) == 2 and cloud.point_indexes == [0, 2]
    np.testing.assert_allclose(cloud[1].u_axis, [0, 1, 0])
    np.testing.assert_allclose(cloud[1].half_extent, [0.3, 0.4], rtol=1e-6)
    assert cloud[1].center == [2.0, 0.0, -1.0] and cloud[1].w == 1.0
    with pytest.raises(ValueError) as info:
        PC.from_halfvec_arrays(u, v, np.zeros((4, 3)))
    assert message_of(info) == "from_halfvec_arrays: row counts must match (u=3, v=3, centers=4)"
    with pytest.raises(ValueError) as info:
        PC.from_halfvec_arrays(u[:, :2], v, centers)
    assert message_of(info) == "from_halfvec_arrays: half_u_xyz, half_v_xyz, centers must each have shape (N, 3)"
    with pytest.raises(TypeError) as info:
        PC.from_halfvec_arrays(u.astype(np.float64), v, centers)
    assert noted("half_u_xyz") in notes_of(info)


def test_indexing():
    views, xyzw, points, images = tracks_args()
    cloud = PC.from_tracks(views, xyzw, points, images, extent="fixed")
    assert len(list(cloud)) == len(cloud) == 3
    with pytest.raises(IndexError) as info:
        cloud[3]
    assert message_of(info) == "patch index out of range"
    with pytest.raises(OverflowError):
        cloud[-1]
    first = cloud[0]
    assert first == first and cloud[0] is not first
    indexes = cloud.point_indexes
    indexes.append(9)
    assert cloud.point_indexes == [0, 1, 2]


def test_from_reconstruction():
    r = ZR.from_data("/nowhere", recon_dict())
    cloud = PC.from_reconstruction(r, extent="fixed", extent_value=0.5)
    assert cloud.point_indexes == list(range(r.point_count))
    np.testing.assert_allclose([p.center for p in cloud], r.positions)
    with pytest.raises(ValueError) as info:
        PC.from_reconstruction(r, normal="normal")
    assert message_of(info) == "unknown normal policy: \"normal\" (expected stored|mean_viewing|geometric)"
    # The default extent reads the feature files, which this workspace lacks.
    with pytest.raises(ValueError):
        PC.from_reconstruction(r)
    with pytest.raises(TypeError) as info:
        PC.from_reconstruction("recon")
    assert "while processing 'recon'" in notes_of(info)


def borrow_error(action):
    try:
        action()
    except (RuntimeError, TypeError) as e:
        return f"{type(e).__name__}: {e}"
    return "no error"


def test_a_reconstruction_being_written_is_refused(tmp_path):
    r = ZR.from_data(str(tmp_path), recon_dict())
    seen = []

    class Sneaky:
        def __fspath__(self):
            for action in (lambda: PC.from_reconstruction(r, extent="fixed"), lambda: r.patches,
                           lambda: r.clone_with_changes(), lambda: pt.ImagePyramidSet(r, [])):
                seen.append(borrow_error(action))
            return str(tmp_path / "s.zuvo")

    r.save(Sneaky())
    assert seen == ["RuntimeError: Already mutably borrowed"] * 3 + [
        "TypeError: expected an ZuvoReconstruction or CameraViews as the first argument"]
