"""ZuvoReconstruction.clone_with_changes: the keyword walk, the finalisation, the rebuilt observation
source and tracks, and the checks of every column against the final counts."""

import numpy as np
import pytest

from orvane import _orvane
from test_reconstruction import N_IMAGES, N_POINTS, camera, recon_dict

rec = _orvane.reconstruction
io = _orvane.io
patches = _orvane.patches
ZR = rec.ZuvoReconstruction

PREFIX = "clone_with_changes(): "
SPACES = " " * 30
COLUMNS = ["positions_xyzw", "colors", "errors", "normals", "quaternions_wxyz", "translations", "camera_indexes",
           "keypoints_xy", "track_image_indexes", "track_point_indexes", "track_feature_indexes",
           "observation_counts", "depth_histogram_counts"]


def base():
    return ZR.from_data("/nowhere", recon_dict())


def embedded():
    """The base as an embedded_patches reconstruction with patch frames."""
    d = recon_dict()
    d["metadata"]["feature_source"] = "embedded_patches"
    d["image_file_hashes"] = [bytes([40 + i] * 16) for i in range(N_IMAGES)]
    for key in ("feature_indexes", "feature_tool_hashes", "sift_content_hashes"):
        del d[key]
    return ZR.from_data("/nowhere", d)


def snapshot(r):
    out = {name: getattr(r, name) for name in COLUMNS}
    out.update(names=r.image_names, hashes=r.sift_content_hashes, text=repr(r), has_normals=r.has_normals,
               constraints=r.point_constraints, source=r.feature_source)
    return out


def assert_same(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if isinstance(a[key], np.ndarray):
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
        else:
            assert a[key] == b[key], key


def refused(r, exc, message, **kwargs):
    """The call is refused with exactly `message`, and the receiver is as it was."""
    before = snapshot(r)
    with pytest.raises(exc) as info:
        r.clone_with_changes(**kwargs)
    assert str(info.value) == message
    assert_same(snapshot(r), before)


def tracks(r):
    return dict(track_image_indexes=r.track_image_indexes, track_feature_indexes=r.track_feature_indexes,
                track_point_indexes=r.track_point_indexes)


def frames(n):
    """A cloud of n unit frames, row i at (i, 0, -5)."""
    u = np.tile(np.array([0.1, 0, 0], np.float32), (n, 1))
    v = np.tile(np.array([0, 0.1, 0], np.float32), (n, 1))
    centers = np.column_stack([np.arange(n, dtype=float), np.zeros(n), np.full(n, -5.0)])
    return patches.PatchCloud.from_halfvec_arrays(u, v, centers)


# ---- the walk ----

def test_no_keywords_is_a_plain_copy():
    r = base()
    c = r.clone_with_changes()
    assert c is not r
    assert_same(snapshot(c), snapshot(r))
    colors = c.colors
    colors[:] = 0
    assert r.colors.any()


def test_homogeneous_positions():
    r = base()
    xyzw = r.positions_xyzw
    xyzw[0] = (2, 4, 6, 2)
    xyzw[1] = (0, 3, 4, 0)
    c = r.clone_with_changes(positions=xyzw)
    np.testing.assert_array_equal(c.positions_xyzw[0], [1, 2, 3, 1])
    np.testing.assert_allclose(c.positions_xyzw[1], [0, 0.6, 0.8, 0], atol=1e-15)
    assert c.infinity_point_count == 1 and r.infinity_point_count == 0
    grown = np.vstack([xyzw, [[0, 0, 0, 0], [1, 1, 1, 1]]])
    grown[1, 3] = 1
    refused(r, ValueError, PREFIX + "'positions' row 5 is the all-zero homogeneous coordinate (0, 0, 0, 0), which "
            "denotes no point; a point at infinity (w = 0) needs a non-zero direction", positions=grown)


def test_new_points_start_blank():
    r = base()
    grown = np.vstack([r.positions, np.ones((5, 3))])
    counts = np.concatenate([r.observation_counts, np.zeros(5, np.uint32)])
    c = r.clone_with_changes(positions=grown, observation_counts=counts)
    assert c.point_count == 10
    np.testing.assert_array_equal(c.colors[5:], 0)
    np.testing.assert_array_equal(c.errors[5:], 0)
    np.testing.assert_array_equal(c.normals[5:], 0)
    np.testing.assert_array_equal(c.colors[:5], r.colors)


def test_point_keyword_order_matters():
    r = base()
    grown = np.vstack([r.positions, np.ones((2, 3))])
    colors = np.zeros((7, 3), np.uint8)
    counts = np.concatenate([r.observation_counts, np.zeros(2, np.uint32)])
    refused(r, ValueError, PREFIX + "'colors' length (7) must match point count (5). Hint: pass 'positions' first "
            "if changing point count.", colors=colors, positions=grown, observation_counts=counts)
    c = r.clone_with_changes(positions=grown, colors=colors, observation_counts=counts)
    assert c.colors.shape == (7, 3)


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(positions=np.zeros((5, 5))), ValueError,
     "'positions' must have shape (N, 3) [Euclidean] or (N, 4) [homogeneous], got shape (5, 5)"),
    (dict(positions=np.zeros((5, 3), np.float32)), TypeError,
     "'positions' must be a 2D contiguous ndarray with dtype f64, got ndarray with dtype float32"),
    (dict(colors=[[0, 0, 0]] * 5), TypeError,
     "'colors' must be a 2D contiguous ndarray with dtype u8, got list with dtype unknown"),
    (dict(errors=np.zeros(10, np.float32)[::2]), ValueError,
     "'errors' must be C-contiguous: The given array is not contiguous or is misaligned."),
    (dict(normals=np.zeros((4, 3), np.float32)), ValueError, "'normals' length (4) must match point count (5)"),
    (dict(normal_confidence=np.zeros(4, np.uint8)), ValueError,
     "'normal_confidence' length (4) must match point count (5)"),
    (dict(patches=3), TypeError, "'patches' must be a PatchCloud or None"),
    (dict(quaternions_wxyz=np.zeros((3, 3))), ValueError, "'quaternions_wxyz' must have shape (N, 4), got shape (3, 3)"),
    (dict(translations=np.zeros((3, 2))), ValueError, "'translations' must have shape (N, 3), got shape (3, 2)"),
    (dict(translations=np.zeros((4, 3)), quaternions_wxyz=np.tile([1.0, 0, 0, 0], (4, 1))), ValueError,
     "'translations' length (4) must match image count (3). Hint: pass 'quaternions_wxyz' or 'image_names' first "
     "to resize."),
    (dict(camera_indexes=np.zeros(6, np.uint32)[::2]), ValueError,
     "'camera_indexes' must be C-contiguous: The given array is not contiguous or is misaligned."),
    (dict(thumbnails_y_x_rgb=np.zeros((3, 64, 64, 3), np.uint8)), ValueError,
     "'thumbnails_y_x_rgb' must have shape (N, 128, 128, 3), got shape [3, 64, 64, 3]"),
    (dict(thumbnails_y_x_rgb=np.zeros((3, 128, 128), np.uint8)), TypeError,
     "'thumbnails_y_x_rgb' must be a 4D contiguous ndarray with dtype uint8 and shape (N, 128, 128, 3), got ndarray "
     "with dtype uint8"),
    (dict(keypoints_xy=np.zeros((12, 3), np.float32)), ValueError, "'keypoints_xy' must have shape (K, 2), got shape [12, 3]"),
    (dict(keypoints_xy=np.zeros((13, 2), np.float32)), ValueError,
     "'keypoints_xy' must have shape (K, 2) with K = observation count (12), got shape [13, 2]"),
    (dict(observation_confidence=np.zeros(0, np.uint8)), ValueError,
     "'observation_confidence' length (0)" + SPACES + "must match observation count (12)"),
    (dict(observation_confidence=np.zeros(24, np.uint8)[::2]), ValueError,
     "'observation_confidence' must be" + SPACES + "C-contiguous: The given array is not contiguous or is misaligned."),
    (dict(observation_counts=np.zeros(5, np.int32)), TypeError,
     "'observation_counts' must be a contiguous ndarray with dtype u32, got ndarray with dtype int32"),
    (dict(point_constraints=np.zeros(5, np.int8)), TypeError,
     "'point_constraints' must be a contiguous ndarray with dtype u8, got ndarray with dtype int8"),
    (dict(cameras=[camera(), "x"]), TypeError, "cameras list must contain CameraIntrinsics objects"),
    (dict(feature_tool_hashes=[bytes(16), bytes(16), bytes(15)]), ValueError, "Element at index 2 has length 15, expected 16"),
    (dict(image_names="img_0.jpg"), TypeError, "Can't extract `str` to `Vec`"),
])
def test_walk_refusals(kwargs, exc, message):
    # Messages of the binding helpers carry no prefix.
    full = message if message[0].isupper() or message.startswith("cameras") else PREFIX + message
    refused(base(), exc, full, **kwargs)


def test_views_in_any_layout_are_accepted():
    r = base()
    colors = np.ascontiguousarray(r.colors.T).T  # a transposed view
    assert not colors.flags.c_contiguous
    c = r.clone_with_changes(colors=colors)
    np.testing.assert_array_equal(c.colors, r.colors)


def test_normals_none_clears_them():
    r = base()
    assert r.has_normals
    c = r.clone_with_changes(normals=None)
    assert not c.has_normals
    np.testing.assert_array_equal(c.normals, 0)
    assert r.has_normals


def test_quaternions_resize_the_images():
    r = base()
    q = np.tile([2.0, 0, 0, 0], (5, 1))
    almost = np.array([1.0, 1e-17, 0.0, 0.0])
    q[1] = almost
    hashes = [bytes([i] * 16) for i in range(5)]
    c = r.clone_with_changes(quaternions_wxyz=q, feature_tool_hashes=hashes, sift_content_hashes=hashes)
    assert c.image_count == 5
    np.testing.assert_array_equal(c.quaternions_wxyz[0], [1, 0, 0, 0])
    assert c.quaternions_wxyz[1].tobytes() == almost.tobytes()
    assert c.image_names[3:] == ["", ""]
    np.testing.assert_array_equal(c.translations[3:], 0)
    np.testing.assert_array_equal(c.camera_indexes[3:], 0)
    np.testing.assert_array_equal(c.depth_histogram_counts[3:], 0)


def test_keypoints_none():
    refused(embedded(), ValueError, PREFIX + "an embedded_patches reconstruction cannot drop keypoints_xy", keypoints_xy=None)
    c = base().clone_with_changes(keypoints_xy=None)
    assert c.keypoints_xy is None


def test_thumbnails_and_hashes():
    r = ZR.from_data("/nowhere", recon_dict(thumbnails=True))
    c = r.clone_with_changes(thumbnails_y_x_rgb=None, image_file_hashes=None)
    assert c.thumbnails_y_x_rgb is None and c.image_file_hashes is None
    assert r.thumbnails_y_x_rgb is not None
    new = np.full((3, 128, 128, 3), 7, np.uint8)
    assert (r.clone_with_changes(thumbnails_y_x_rgb=new).thumbnails_y_x_rgb == 7).all()


def test_world_space_unit():
    r = base()
    assert r.clone_with_changes(world_space_unit="m").world_space_unit == "m"
    assert r.clone_with_changes(world_space_unit=None).world_space_unit is None


def test_unknown_and_positional_arguments():
    r = base()
    refused(r, TypeError, "clone_with_changes() got unexpected keyword argument: 'colours'",
            colors=np.zeros((5, 3), np.uint8), colours=1)
    with pytest.raises(TypeError):
        r.clone_with_changes(r.positions)


# ---- the finalisation ----

def test_image_names_resize_at_the_end():
    r = base()
    names = [f"n{i}" for i in range(5)]
    refused(r, ValueError, PREFIX + "feature_tool_hashes length (3) must match image count (5)", image_names=names)
    hashes = [bytes([i] * 16) for i in range(5)]
    c = r.clone_with_changes(image_names=names, feature_tool_hashes=hashes, sift_content_hashes=hashes)
    assert c.image_names == names
    np.testing.assert_array_equal(c.quaternions_wxyz[3:], [[1, 0, 0, 0]] * 2)
    np.testing.assert_array_equal(c.translations[3:], 0)
    np.testing.assert_array_equal(c.camera_indexes[3:], 0)
    assert c.depth_histogram_counts.shape == (5, r.depth_histogram_counts.shape[1])
    # The names resize only at the end, so translations for five images come too early either way.
    t = np.zeros((5, 3))
    message = PREFIX + ("'translations' length (5) must match image count (3). Hint: pass 'quaternions_wxyz' or "
                        "'image_names' first to resize.")
    refused(r, ValueError, message, image_names=names, translations=t)
    refused(r, ValueError, message, translations=t, image_names=names)
    refused(r, ValueError, PREFIX + "'camera_indexes' length (3) must match image count (5)",
            image_names=names, camera_indexes=np.zeros(3, np.uint32), feature_tool_hashes=hashes,
            sift_content_hashes=hashes)


def test_patch_bitmaps_need_a_frame():
    r = base()
    bitmaps = np.full((N_POINTS, 8, 8, 4), 9, np.uint8)
    for kwargs in (dict(patches=frames(N_POINTS), patch_bitmaps=bitmaps), dict(patch_bitmaps=bitmaps, patches=frames(N_POINTS))):
        c = r.clone_with_changes(**kwargs)
        assert c.patch_bitmap_resolution == 8 and (c.patch_bitmaps == 9).all()
        assert c.patches.point_indexes == list(range(N_POINTS))
    frame = PREFIX + ("'patch_bitmaps' requires the patch frame; pass 'patches=<cloud>' in the same call (or on a "
                      "reconstruction that already carries one)")
    refused(r, ValueError, frame, patch_bitmaps=bitmaps)
    refused(r, ValueError, PREFIX + "'patch_bitmaps' must have shape (N, R, R, 4) with N = point count (5), got shape "
            "[5, 8, 6, 4]", patches=frames(N_POINTS), patch_bitmaps=np.zeros((5, 8, 6, 4), np.uint8))
    with_frame = r.clone_with_changes(patches=frames(N_POINTS))
    refused(with_frame, ValueError, frame, patches=None, patch_bitmaps=bitmaps)
    # New frames drop the old bitmaps; None drops both.
    painted = with_frame.clone_with_changes(patch_bitmaps=bitmaps)
    assert painted.clone_with_changes(patches=frames(N_POINTS)).patch_bitmaps is None
    cleared = painted.clone_with_changes(patches=None)
    assert cleared.patches is None and cleared.patch_bitmaps is None


def test_constraint_triple():
    r = base()
    codes = np.array([0, 1, 2, 1, 0], np.uint8)
    distances = np.array([np.nan, 2.0, np.nan, np.inf, np.nan])
    refs = np.array([0xFFFFFFFF, 0, 0xFFFFFFFF, 2, 0xFFFFFFFF], np.uint32)
    together = PREFIX + ("'point_constraints', 'constraint_distances' and 'constraint_reference_images' are one "
                         "statement and must be passed together")
    refused(r, ValueError, together, constraint_distances=distances)
    refused(r, ValueError, together, point_constraints=codes, constraint_distances=distances)
    c = r.clone_with_changes(point_constraints=codes, constraint_distances=distances, constraint_reference_images=refs)
    np.testing.assert_array_equal(c.point_constraints, codes)
    np.testing.assert_array_equal(c.constraint_reference_images, refs)
    assert c.clone_with_changes(point_constraints=None, constraint_distances=distances,
                                constraint_reference_images=refs).point_constraints is None
    bad = codes.copy()
    bad[1] = 3
    refused(r, ValueError, PREFIX + "point 1 has constraint 3, which is not defined", point_constraints=bad,
            constraint_distances=distances, constraint_reference_images=refs)
    refused(r, ValueError, PREFIX + "'constraint_distances' length (4) must match point count (5)",
            point_constraints=codes, constraint_distances=distances[:4], constraint_reference_images=refs)
    # A changed point count drops the triple; an unchanged one keeps it.
    assert c.clone_with_changes(positions=c.positions).point_constraints is not None
    grown = np.vstack([c.positions, np.ones((1, 3))])
    counts = np.concatenate([c.observation_counts, [0]]).astype(np.uint32)
    assert c.clone_with_changes(positions=grown, observation_counts=counts).point_constraints is None


# ---- the observation source and the tracks ----

def test_conversion_to_embedded_patches():
    r = base()
    hashes = [bytes([50 + i] * 16) for i in range(N_IMAGES)]
    c = r.clone_with_changes(feature_source="embedded_patches", image_file_hashes=hashes)
    assert c.feature_source == "embedded_patches" and c.metadata()["feature_source"] == "embedded_patches"
    np.testing.assert_array_equal(c.keypoints_xy, r.keypoints_xy)
    assert c.image_file_hashes == hashes and c.track_feature_indexes is None and c.sift_content_hashes is None
    bare = r.clone_with_changes(keypoints_xy=None)
    refused(bare, ValueError, PREFIX + "embedded_patches requires keypoints_xy", feature_source="embedded_patches",
            image_file_hashes=hashes)
    refused(r, ValueError, PREFIX + "embedded_patches requires image_file_hashes", feature_source="embedded_patches")
    refused(r, ValueError, PREFIX + "unknown feature_source \"SIFT_FILES\"", feature_source="SIFT_FILES")


def test_embedded_sources():
    e = embedded()
    message = PREFIX + "converting to sift_files is not supported (feature indices cannot be supplied)"
    refused(e, ValueError, message, feature_source="sift_files")
    refused(e, ValueError, message, feature_source="sift_files", **tracks(base()))
    c = e.clone_with_changes(feature_tool_hashes=[bytes(16)] * 7)
    assert c.feature_source == "embedded_patches" and c.image_file_hashes == e.image_file_hashes
    refused(e, ValueError, PREFIX + "'image_file_hashes' length (4) must match image count (3)",
            image_file_hashes=[bytes(16)] * 4)
    # New tracks keep the old keypoint column, which the validation then refuses.
    t = tracks(base())
    t = {k: v[:-1] for k, v in t.items()}
    refused(e, ValueError, PREFIX + "keypoints_xy row count (12) must match observation count (11)", **t)


def test_track_array_refusals():
    r = base()
    t = tracks(r)
    refused(r, ValueError, PREFIX + "track_image_indexes, track_feature_indexes, and track_point_indexes must all be "
            "provided together", track_image_indexes=t["track_image_indexes"], track_point_indexes=t["track_point_indexes"])
    short = dict(t, track_point_indexes=t["track_point_indexes"][:-1])
    refused(r, ValueError, PREFIX + "track arrays must all have the same length, got track_image_indexes=12, "
            "track_feature_indexes=12, track_point_indexes=11", **short)
    refused(r, TypeError, PREFIX + "'track_feature_indexes' must be a contiguous ndarray with dtype u32, got list with "
            "dtype unknown", **dict(t, track_feature_indexes=[0] * 12))
    strided = np.repeat(t["track_image_indexes"], 2)[::2]
    refused(r, ValueError, PREFIX + "'track_image_indexes' must be C-contiguous: The given array is not contiguous or "
            "is misaligned.", **dict(t, track_image_indexes=strided))
    beyond = t["track_point_indexes"].copy()
    beyond[-1] = N_POINTS
    refused(r, ValueError, PREFIX + "'track_point_indexes' contains point index 5 out of range (point count 5)",
            **dict(t, track_point_indexes=beyond))


def test_new_tracks_recount_the_points():
    r = base()
    images = np.array([0, 1, 2, 0, 2, 1], np.uint32)
    points = np.array([0, 0, 0, 2, 2, 4], np.uint32)
    features = np.arange(6, dtype=np.uint32)
    c = r.clone_with_changes(track_image_indexes=images, track_feature_indexes=features, track_point_indexes=points,
                             observation_counts=np.full(5, 9, np.uint32), keypoints_xy=np.zeros((6, 2), np.float32))
    np.testing.assert_array_equal(c.observation_counts, [3, 0, 2, 0, 1])
    np.testing.assert_array_equal(c.track_feature_indexes, features)
    assert c.observation_count == 6


def write_sifts(ws, r, pixels):
    """One .sift per image of `r` holding `pixels[i]` as its features; returns their content hashes."""
    hashes = []
    for i, name in enumerate(r.image_names):
        n = len(pixels[i])
        path = ws / f"{name}.sift"
        io.write_sift(str(path), {
            "feature_tool_metadata": {"feature_tool": "t", "feature_type": "sift", "feature_options": {}},
            "metadata": {"version": 1, "image_name": name, "image_file_xxh128": "ab" * 16, "image_file_size": 1,
                         "image_width": 640, "image_height": 480, "feature_count": n},
            "positions_xy": np.asarray(pixels[i], np.float32),
            "affine_shapes": np.tile(np.eye(2, dtype=np.float32), (n, 1, 1)),
            "descriptors": np.zeros((n, 128), np.uint8),
            "thumbnail_y_x_rgb": np.zeros((128, 128, 3), np.uint8),
        })
        hashes.append(bytes.fromhex(io.read_sift_metadata(str(path))["content_hash"]["content_xxh128"]))
    return hashes


def test_keypoints_carry_over_and_come_from_the_sift_files(tmp_path):
    d = recon_dict()
    r0 = ZR.from_data(str(tmp_path), d)
    # Feature f of every image sits at (1000 + f, 2000 + i): no receiver keypoint looks like it.
    pixels = [[(1000.0 + f, 2000.0 + i) for f in range(20)] for i in range(N_IMAGES)]
    d["sift_content_hashes"] = write_sifts(tmp_path, r0, pixels)
    r = ZR.from_data(str(tmp_path), d)
    old = r.keypoints_xy
    # Images reordered: the new image 0 is the old image 2, and so on.
    names = list(reversed(r.image_names))
    hashes = list(reversed(r.sift_content_hashes))
    tools = list(reversed(r.feature_tool_hashes))
    # Point 0 keeps its three pairs (old rows 0, 1, 2 in images 0, 1, 2 with features 0, 1, 2); point 1 adds a
    # pair no one had: feature 17 of old image 1.
    images = np.array([2, 1, 0, 1], np.uint32)
    features = np.array([0, 1, 2, 17], np.uint32)
    points = np.array([0, 0, 0, 1], np.uint32)
    c = r.clone_with_changes(image_names=names, sift_content_hashes=hashes, feature_tool_hashes=tools,
                             track_image_indexes=images, track_feature_indexes=features, track_point_indexes=points)
    np.testing.assert_array_equal(c.keypoints_xy[:3], old[:3])
    np.testing.assert_array_equal(c.keypoints_xy[3], [1017.0, 2001.0])
    # Every pair known: no file is read, even without the files.
    for f in tmp_path.glob("*.sift"):
        f.unlink()
    renamed = dict(image_names=names, sift_content_hashes=hashes, feature_tool_hashes=tools)
    known = r.clone_with_changes(**renamed, track_image_indexes=images[:3], track_feature_indexes=features[:3],
                                 track_point_indexes=points[:3])
    np.testing.assert_array_equal(known.keypoints_xy, old[:3])
    # A pair unknown and the files gone: no inline keypoints, and no exception.
    assert r.clone_with_changes(**renamed, track_image_indexes=images, track_feature_indexes=features,
                                track_point_indexes=points).keypoints_xy is None
    # Keypoints dropped with the new tracks: nothing is read or carried.
    assert r.clone_with_changes(keypoints_xy=None, track_image_indexes=images[:3], track_feature_indexes=features[:3],
                                track_point_indexes=points[:3]).keypoints_xy is None


# ---- the checks of the final counts ----

def test_track_indexes_must_name_images_and_points_of_the_result():
    r = base()
    t = tracks(r)
    beyond = t["track_image_indexes"].copy()
    beyond[4] = N_IMAGES
    refused(r, ValueError, PREFIX + "'track_image_indexes' contains image index 3 out of range (image count 3)",
            **dict(t, track_image_indexes=beyond))
    shuffled = t["track_point_indexes"][::-1].copy()
    refused(r, ValueError, PREFIX + "'track_point_indexes' must be grouped by point in increasing order: observation "
            "3 names point 3 after point 4", **dict(t, track_point_indexes=shuffled))
    # Kept tracks after a shrinking count.
    hashes = [bytes(16)] * 2
    refused(r, ValueError, PREFIX + "'track_image_indexes' contains image index 2 out of range (image count 2)",
            quaternions_wxyz=np.tile([1.0, 0, 0, 0], (2, 1)), feature_tool_hashes=hashes, sift_content_hashes=hashes)
    refused(r, ValueError, PREFIX + "'track_point_indexes' contains point index 4 out of range (point count 4)",
            positions=r.positions[:4])


def test_columns_left_behind_by_a_new_count_are_refused():
    r = base()
    grown = np.vstack([r.positions, np.ones((1, 3))])
    refused(r, ValueError, PREFIX + "'observation_counts' length (5) must match point count (6)", positions=grown)
    counts = np.concatenate([r.observation_counts, [0]]).astype(np.uint32)
    with_conf = r.clone_with_changes(normal_confidence=np.arange(5, dtype=np.uint8), patches=frames(N_POINTS))
    refused(with_conf, ValueError, PREFIX + "'normal_confidence' length (5) must match point count (6). Hint: pass "
            "'normal_confidence' (or None) when changing point count.", positions=grown, observation_counts=counts)
    refused(with_conf, ValueError, PREFIX + "the patch frame has 5 rows and must match point count (6). Hint: pass "
            "'patches' (or None) when changing point count.", positions=grown, observation_counts=counts,
            normal_confidence=None)
    c = with_conf.clone_with_changes(positions=grown, observation_counts=counts, normal_confidence=None,
                                     patches=frames(6))
    assert c.point_count == 6
    refused(r, ValueError, PREFIX + "'observation_counts' sum to 11, and the observation count is 12",
            observation_counts=np.array([3, 2, 2, 2, 2], np.uint32))
    refused(r, ValueError, PREFIX + "'observation_counts' do not describe the tracks: observation 3 names point 1 and "
            "lies among the observations of point 0", observation_counts=np.array([4, 1, 2, 2, 3], np.uint32))
    thumbs = ZR.from_data("/nowhere", recon_dict(thumbnails=True))
    hashes = [bytes(16)] * 4
    refused(thumbs, ValueError, PREFIX + "'thumbnails_y_x_rgb' row count (3) must match image count (4)",
            image_names=["a", "b", "c", "d"], feature_tool_hashes=hashes, sift_content_hashes=hashes)
    refused(r, ValueError, PREFIX + "'thumbnails_y_x_rgb' row count (7) must match image count (3)",
            thumbnails_y_x_rgb=np.zeros((7, 128, 128, 3), np.uint8))


def test_camera_indexes_must_name_a_camera():
    r = base()
    message = PREFIX + "'camera_indexes' contains camera index {} out of range (camera count {})"
    refused(r, ValueError, message.format(5, 1), camera_indexes=np.array([0, 5, 0], np.uint32))
    refused(r, ValueError, message.format(0, 0), cameras=[])
    c = r.clone_with_changes(cameras=[camera(), camera()], camera_indexes=np.array([0, 1, 1], np.uint32))
    np.testing.assert_array_equal(c.camera_indexes, [0, 1, 1])


def test_a_clone_with_new_counts_saves_a_file_that_loads(tmp_path):
    r = base()
    names = [f"n{i}" for i in range(5)]
    hashes = [bytes([i] * 16) for i in range(5)]
    images = np.array([0, 3, 4, 1], np.uint32)
    c = r.clone_with_changes(image_names=names, feature_tool_hashes=hashes, sift_content_hashes=hashes,
                             positions=r.positions[:2], track_image_indexes=images,
                             track_feature_indexes=np.arange(4, dtype=np.uint32),
                             track_point_indexes=np.array([0, 0, 1, 1], np.uint32), keypoints_xy=r.keypoints_xy[:4])
    assert c.metadata()["image_count"] == N_IMAGES  # the counts the receiver had, until a save
    (tmp_path / ".vyo-workspace.json").write_text("{}")
    path = tmp_path / "c.zuvo"
    c.save(path)
    loaded = ZR.load(path)
    assert repr(loaded) == "ZuvoReconstruction(images=5, points=2, observations=4)"
    meta = io.read_zuvo_metadata(str(path))
    assert (meta["image_count"], meta["point_count"], meta["observation_count"]) == (5, 2, 4)
    pairs = sorted(zip(loaded.track_point_indexes, loaded.track_image_indexes))
    assert pairs == [(0, 0), (0, 3), (1, 1), (1, 4)]


# ---- the reconstruction's patch members ----

def test_patches_and_feature_sizes(tmp_path):
    d = recon_dict()
    r = ZR.from_data(str(tmp_path), d)
    d["sift_content_hashes"] = write_sifts(tmp_path, r, [r.keypoints_xy] * N_IMAGES)
    r = ZR.from_data(str(tmp_path), d)
    assert r.patches is None
    assert r.clone_with_changes(keypoints_xy=None).max_embedded_feature_size_per_point() is None
    np.testing.assert_array_equal(r.max_embedded_feature_size_per_point(), np.zeros(N_POINTS, np.float32))
    e = r.to_embedded_patches(extent="fixed", extent_value=0.1)
    cloud = e.patches
    assert isinstance(cloud, patches.PatchCloud)
    assert cloud.point_indexes == list(range(N_POINTS)) and len(cloud) == N_POINTS
    sizes = e.max_embedded_feature_size_per_point()
    assert sizes.dtype == np.float32 and sizes.shape == (N_POINTS,) and (sizes > 0).all()
    # A cloud read back and handed in again reproduces the frames.
    again = e.clone_with_changes(patches=cloud)
    np.testing.assert_array_equal(again.max_embedded_feature_size_per_point(), sizes)
