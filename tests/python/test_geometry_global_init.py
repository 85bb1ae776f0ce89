"""orvane.geometry global initialisation: baseline directions, translation averaging, relative lengths,
the readings and affine factorisation, through the module with NumPy oracles and the refusal sentences."""

import numpy as np
import pytest
from lock_probe import releases_the_lock

from orvane import _orvane
from argument_notes import noted

g = _orvane.geometry


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def edge_rows(ci, cj, n, rng):
    x = np.column_stack([rng.uniform(-2, 2, n), rng.uniform(-2, 2, n), rng.uniform(5, 7, n)])
    return unit(x - ci), unit(x - cj)


# ---- baseline directions ----

def test_two_cameras_give_their_baseline():
    rng = np.random.default_rng(1)
    ci, cj = np.array([0.2, 0.0, -0.1]), np.array([1.0, 0.3, 0.2])
    ri, rj = edge_rows(ci, cj, 30, rng)
    out = g.baseline_directions(ri, rj, np.array([0, 30]), 1e-3, 2, 0.8)
    assert list(out) == ["stated", "direction", "n_rows", "n_used", "condition", "parallax_median_deg",
                         "parallax_max_deg", "cheiral_fraction", "residual_median_rad"]
    assert out["stated"].tolist() == [True]
    np.testing.assert_allclose(out["direction"][0], unit(cj - ci), atol=1e-9)
    assert out["cheiral_fraction"][0] == 1.0
    assert out["n_rows"].dtype == np.int64 and out["n_used"].tolist() == [30]
    parallax = np.degrees(np.arcsin(np.minimum(np.linalg.norm(np.cross(ri, rj), axis=1), 1.0)))
    assert out["parallax_max_deg"][0] == pytest.approx(parallax.max(), abs=1e-12)
    assert out["parallax_median_deg"][0] == pytest.approx(np.median(parallax), abs=1e-12)


def test_baseline_edges_that_cannot_be_stated_and_empty_offsets():
    rng = np.random.default_rng(2)
    ri, rj = edge_rows(np.zeros(3), np.array([1.0, 0, 0]), 5, rng)
    out = g.baseline_directions(ri, rj, np.array([0, 0, 2, 5]), 0.0, 1, 0.5)
    assert out["stated"].tolist() == [False, False, True]
    assert out["n_rows"].tolist() == [0, 2, 3] and out["n_used"].tolist() == [0, 0, 3]
    assert np.isnan(out["direction"][:2]).all() and np.isnan(out["condition"][:2]).all()
    for offsets in ([], [3]):
        empty = g.baseline_directions(ri, rj, np.array(offsets, dtype=np.int64), 0.0, 1, 0.5)
        assert empty["direction"].shape == (0, 3) and empty["stated"].shape == (0,)


@pytest.mark.parametrize("scale_i, scale_j", [(1e300, 1.0), (1.0, 1e200), (1e150, 1e150)])
def test_baseline_rows_whose_products_overflow_are_not_measured(scale_i, scale_j):
    rng = np.random.default_rng(4)
    ci, cj = np.array([0.2, 0.0, -0.1]), np.array([1.0, 0.3, 0.2])
    ri, rj = edge_rows(ci, cj, 30, rng)
    # Edge 0 overflows in every row, edge 1 in half of them, edge 2 in none.
    big_i, big_j = ri * scale_i, rj * scale_j
    rays_i = np.vstack([big_i, big_i[:15], ri[15:], ri])
    rays_j = np.vstack([big_j, big_j[:15], rj[15:], rj])
    out = g.baseline_directions(rays_i, rays_j, np.array([0, 30, 60, 90]), 1e-3, 2, 0.8)
    assert out["stated"].tolist() == [False, True, True]
    assert out["n_used"].tolist() == [0, 15, 30]
    assert np.isnan(out["condition"][0]) and np.isnan(out["parallax_max_deg"][0])
    for e in (1, 2):
        np.testing.assert_allclose(out["direction"][e], unit(cj - ci), atol=1e-9)
        assert out["cheiral_fraction"][e] == 1.0 and out["condition"][e] > 1e6


@pytest.mark.parametrize("shape_i, shape_j, offsets, message", [
    ((4, 3), (5, 2), [0, 1], "rays_i and rays_j must have shape (n_row, 3)"),
    ((4, 3), (5, 3), [0, 1], "rays_i and rays_j must share the same length"),
    ((4, 3), (4, 3), [0, 5], "offsets[-1] = 5 exceeds the number of rows 4"),
    ((4, 3), (4, 3), [0, 3, 2], "offsets must be non-decreasing, got 2 after 3 at index 2"),
    ((4, 3), (4, 3), [-1, 3], "offsets must be non-negative, got -1 at index 0"),
])
def test_baseline_refusals(shape_i, shape_j, offsets, message):
    with pytest.raises(ValueError) as e:
        g.baseline_directions(np.ones(shape_i), np.ones(shape_j), np.array(offsets, dtype=np.int64), 0.0, 1, 0.5)
    assert str(e.value) == message


def test_baseline_int32_offsets_are_refused_at_extraction():
    with pytest.raises(TypeError, match="'ndarray' object is not an instance of 'ndarray'"):
        g.baseline_directions(np.ones((3, 3)), np.ones((3, 3)), np.array([0, 3], dtype=np.int32), 0.0, 1, 0.5)


def test_baseline_releases_the_lock():
    rng = np.random.default_rng(3)
    ri, rj = edge_rows(np.zeros(3), np.array([1.0, 0, 0]), 400_000, rng)
    offsets = np.arange(0, 400_001, 40, dtype=np.int64)
    assert releases_the_lock(lambda: g.baseline_directions(ri, rj, offsets, 1e-3, 2, 0.8))


# ---- translation averaging ----

TRIANGLE = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.5, np.sqrt(3) / 2, 0.0]])


def graph(centres, pairs):
    edges = np.array(pairs, dtype=np.int64).reshape(-1, 2)
    dirs = unit(centres[edges[:, 1]] - centres[edges[:, 0]]) if len(edges) else np.zeros((0, 3))
    return edges, dirs


def test_triangle_is_read_off_the_null_space_and_weight_scale_free():
    edges, dirs = graph(TRIANGLE, [[0, 1], [1, 2], [2, 0]])
    centres, lam, res, census = g.average_translations(edges, dirs, np.ones(3), n_frames=3, rounds=1)
    assert list(census) == ["lam_max", "lam1_rel", "lam2_rel", "gap", "n_null", "n_loose", "n_free",
                            "read_off_null", "n_lengths", "solved"]
    assert census["n_null"] == 1 and census["n_loose"] == 0 and census["read_off_null"] and census["solved"]
    np.testing.assert_allclose(centres, TRIANGLE - TRIANGLE.mean(axis=0), atol=1e-9)
    np.testing.assert_allclose(lam, 1.0, atol=1e-9)
    seven = g.average_translations(edges, dirs, np.full(3, 7.0), n_frames=3, rounds=1)[0]
    np.testing.assert_allclose(seven, centres, atol=1e-12)
    # Later rounds keep the shape; the gauge follows the reweighted edges.
    five, lam5, _, census5 = g.average_translations(edges, dirs, np.ones(3), n_frames=3)
    assert census5["solved"] and census5["read_off_null"]
    np.testing.assert_allclose(five, lam5[0] * centres, atol=1e-9)


def test_colinear_path_has_free_directions():
    line = np.array([[0.0, 0, 0], [1, 0, 0], [3, 0, 0], [4, 0, 0]])
    edges, dirs = graph(line, [[0, 1], [1, 2], [2, 3]])
    census = g.direction_reading(edges, dirs, np.ones(3), 4)
    assert census["n_free"] >= 1 and not census["solved"] and census["n_lengths"] == 0
    assert g.average_translations(edges, dirs, np.ones(3), n_frames=4)[3]["n_free"] >= 1


def test_lengths_need_both_lists_and_none_equals_omitted():
    edges, dirs = graph(TRIANGLE, [[0, 1], [1, 2], [2, 0]])
    only = g.average_translations(edges, dirs, np.ones(3), np.ones(3), n_frames=3)
    assert only[3]["n_lengths"] == 0
    both = g.average_translations(edges, dirs, np.ones(3), np.array([1, np.nan, 1.0]), np.array([1, 1, -1.0]),
                                  n_frames=3)
    assert both[3]["n_lengths"] == 1
    a = g.average_translations(edges, dirs, np.ones(3), None, None, n_frames=3)
    b = g.average_translations(edges, dirs, np.ones(3), n_frames=3, rounds=5)
    np.testing.assert_array_equal(a[0], b[0])


def test_unsolved_graphs_have_empty_arrays():
    centres, lam, res, census = g.average_translations(np.zeros((0, 2), np.int64), np.zeros((0, 3)), np.zeros(0),
                                                       n_frames=2)
    assert centres.shape == (0, 3) and lam.shape == (0,) and res.shape == (0,)
    assert not census["solved"] and census["n_null"] == 6 and census["n_loose"] == 2


@pytest.mark.parametrize("edges, dirs, weights, kwargs, message", [
    ([[2, 2]], [[1.0, 0, 0]], [1.0], {}, "edge row 0 joins frame 2 to itself"),
    ([[0, 1], [0, 5]], [[1.0, 0, 0]] * 2, [1.0, 1.0], {}, "edge index 5 at row 1 is outside n_frames = 5"),
    ([[-1, 1]], [[1.0, 0, 0]], [1.0], {}, "edge index -1 at row 0 is outside n_frames = 5"),
    ([[0, 1]], [[1.0 + 2e-9, 0, 0]], [1.0], {}, "direction row 0 has norm 1.000000002, which is not unit"),
    ([[0, 1]], [[np.nan, 0, 0]], [1.0], {}, "direction row 0 has norm NaN, which is not unit"),
    ([[0, 1]], [[1.0, 0, 0]], [1.0, 2.0], {"rounds": 0}, "weights must have one entry per edge"),
    ([[0, 1]], [[1.0, 0, 0]], [1.0], {"rounds": 0}, "rounds must be at least one"),
    ([[0, 1]], [[1.0, 0, 0], [1.0, 0, 0]], [1.0], {}, "directions must have one row per edge"),
])
def test_translation_refusals(edges, dirs, weights, kwargs, message):
    with pytest.raises(ValueError) as e:
        g.average_translations(np.array(edges, np.int64), np.array(dirs), np.array(weights), n_frames=5, **kwargs)
    assert str(e.value) == message


def test_translation_sentences_for_shapes_lengths_and_the_frame_bound():
    e, d = np.array([[0, 1]], np.int64), np.array([[1.0, 0, 0]])
    with pytest.raises(ValueError, match=r"^edges must have shape \(n_edge, 2\)$"):
        g.direction_reading(np.zeros((1, 3), np.int64), d, np.ones(1), 3)
    with pytest.raises(ValueError, match=r"^directions must have shape \(n_edge, 3\)$"):
        g.direction_reading(e, np.ones((1, 2)), np.ones(1), 3)
    with pytest.raises(ValueError, match="^length_weights must have one entry per edge$"):
        g.average_translations(e, d, np.ones(1), np.ones(1), np.ones(2), n_frames=3)
    g.average_translations(e, np.array([[1.0 + 5e-10, 0, 0]]), np.ones(1), n_frames=2)
    with pytest.raises(ValueError) as err:
        g.direction_reading(e, d, np.ones(1), 2049)
    assert str(err.value) == ("n_frames (2049) exceeds the dense translation-averaging bound (2048); the 3n×3n form "
                              "would need 288 MB")


def test_averaging_releases_the_lock():
    rng = np.random.default_rng(5)
    n = 250
    centres = rng.normal(size=(n, 3))
    pairs = [[i, (i + k) % n] for i in range(n) for k in (1, 2, 5)]
    edges, dirs = graph(centres, pairs)
    assert releases_the_lock(lambda: g.direction_reading(edges, dirs, np.ones(len(edges)), n))


# ---- relative lengths and orientation ----

def test_relative_lengths_of_two_edges():
    e = np.array([0, 0, 0, 1, 1, 1], np.int64)
    f = np.zeros(6, np.int64)
    p = np.array([0, 1, 2, 0, 1, 2], np.int64)
    z = np.array([4.0, 6.0, 9.0, 2.0, 3.0, 4.5])
    lengths, scatter, tied = g.relative_lengths(e, f, p, z, 2)
    np.testing.assert_allclose(lengths, [1 / np.sqrt(2), np.sqrt(2)], rtol=1e-12)
    assert tied.dtype == np.int64 and tied.tolist() == [3, 3]
    lengths, scatter, tied = g.relative_lengths(e, f, p, z, 3, min_tied=4)
    assert np.isnan(lengths).all() and tied.tolist() == [3, 3, 0]
    assert (g.LENGTH_IRLS_ROUNDS, g.LENGTH_MIN_TIED_ROWS, g.LENGTH_CG_STEPS, g.LENGTH_CG_TOL,
            g.TRANSLATION_IRLS_ROUNDS) == (8, 3, 200, 1e-12, 5)


@pytest.mark.parametrize("edge, frame, point, depth, message", [
    ([0], [0], [0], [0.0], "depth_of_row[0] = 0 is not positive"),
    ([0, 0], [0, 0], [0, 1], [1.0, -np.inf], "depth_of_row[1] = -inf is not positive"),
    ([2], [0], [0], [1.0], "edge_of_row[0] = 2 is outside [0, 2)"),
    ([0], [-1], [0], [1.0], "frame_of_row[0] = -1 is outside [0, 18446744073709551615)"),
    ([0], [0], [2**32], [1.0], "point_of_row[0] = 4294967296 is outside [0, 4294967296)"),
    ([0, 0], [0], [0], [1.0], "frame_of_row must have one entry per row, got 1 against 2"),
    ([0, 0], [0, 0], [0], [1.0, 1.0], "point_of_row must have one entry per row, got 1 against 2"),
])
def test_relative_lengths_refusals(edge, frame, point, depth, message):
    with pytest.raises(ValueError) as e:
        g.relative_lengths(np.array(edge, np.int64), np.array(frame, np.int64), np.array(point, np.int64),
                           np.array(depth, float), 2)
    assert str(e.value) == message


def test_relative_lengths_edge_count_far_past_the_rows():
    rows = [np.zeros(3, np.int64), np.zeros(3, np.int64), np.arange(3, dtype=np.int64), np.ones(3)]
    with pytest.raises(ValueError) as e:
        g.relative_lengths(*rows, 2**31)
    assert str(e.value) == ("n_edges = 2147483648 is more than the 3 rows can fill: "
                            "a result of 2147483648 entries would be nearly all empty")
    # Edges without rows are still answered while they are few.
    lengths, scatter, tied = g.relative_lengths(*rows, 10000, min_tied=0)
    assert lengths.shape == scatter.shape == tied.shape == (10000,) and tied[0] == 0


def test_relative_lengths_accepts_tiny_depths():
    g.relative_lengths(np.zeros(1, np.int64), np.zeros(1, np.int64), np.zeros(1, np.int64), np.array([1e-300]), 1)


def orientation_scene(rng):
    centres = np.array([[0.0, 0, 0], [1, 0, 0], [0.4, 0.9, 0.1]])
    x = np.column_stack([rng.uniform(-1, 1, 30), rng.uniform(-1, 1, 30), rng.uniform(4, 6, 30)])
    rays = unit(x[:, None, :] - centres[None, :, :] + rng.normal(scale=0.01, size=(30, 3, 3))).reshape(-1, 3)
    point = np.repeat(np.arange(30), 3)
    frame = np.tile(np.arange(3), 30)
    return centres, rays, point, frame


def test_orientation_reading_is_antisymmetric_under_reflection():
    centres, rays, point, frame = orientation_scene(np.random.default_rng(6))
    r = g.orientation_reading(centres, rays, point, frame, 0.01)
    assert list(r) == ["angw", "obs_front", "obs_total", "obs_frac", "angw_per_obs", "margin_frac", "pts", "thin",
                       "behind"]
    m = g.orientation_reading(-centres, rays, point, frame, 0.01)
    assert r["angw"] > 0 and m["angw"] == -r["angw"]
    assert m["obs_front"] == r["obs_total"] - r["obs_front"] and r["obs_total"] == 90
    empty = g.orientation_reading(centres, np.zeros((0, 3)), np.zeros(0, np.int64), np.zeros(0, np.int64), 0.0)
    assert (empty["angw"], empty["obs_total"], empty["obs_frac"], empty["margin_frac"]) == (0.0, 0, 0.0, 1.0)


def test_orientation_refusals():
    c, r = np.zeros((2, 3)), np.tile([0.0, 0, 1], (2, 1))
    ids = np.zeros(2, np.int64)
    with pytest.raises(ValueError, match=r"^centres must have shape \(n_frame, 3\)$"):
        g.orientation_reading(np.zeros((2, 2)), r, ids, ids, 0.0)
    with pytest.raises(ValueError, match=r"^rays_world must have shape \(n_ray, 3\)$"):
        g.orientation_reading(c, np.zeros((2, 2)), ids, ids, 0.0)
    with pytest.raises(ValueError, match="^point_of_ray and frame_of_ray must have one entry per ray$"):
        g.orientation_reading(c, r, ids[:1], ids, 0.0)
    with pytest.raises(ValueError) as e:
        g.orientation_reading(c, r, ids, np.array([0, 2], np.int64), 0.0)
    assert str(e.value) == "frame_of_ray[1] = 2 is outside [0, 2)"


# ---- affine factorisation ----

def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def affine_scene(n_images=5, n_clusters=40, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (n_clusters, 3))
    rots = [rotation(rng.normal(size=3), rng.uniform(0.1, 0.6)) for _ in range(n_images)]
    clusters, images, xy = [], [], []
    for i, r in enumerate(rots):
        proj = (x @ r.T)[:, :2] * (1.0 + 0.1 * i) + rng.uniform(-1, 1, 2)
        clusters += list(range(n_clusters))
        images += [i] * n_clusters
        xy.append(proj)
    return (np.array(clusters, np.uint32), np.array(images, np.uint32), np.vstack(xy), rots)


def angle_deg(a, b):
    return np.degrees(np.arccos(np.clip((np.trace(a.T @ b) - 1) / 2, -1, 1)))


def test_affine_round_trip_and_upgrade_recover_rotations():
    clusters, images, xy, rots = affine_scene()
    f = g.factorize_affine(clusters, images, xy, 5, 40)
    assert type(f).__name__ == "AffineFactorization" and type(f).__module__ == "orvane.geometry"
    assert f.cameras.shape == (5, 2, 3) and f.points.shape == (40, 3) and f.used_images.all()
    pred = np.einsum("kij,kj->ki", f.cameras[images], f.points[clusters]) + f.translations[images]
    np.testing.assert_allclose(f.residuals, xy - pred, atol=1e-12)
    assert np.abs(f.residuals).max() < 1e-9
    hyps = f.metric_upgrade()
    assert isinstance(hyps, tuple) and len(hyps) == 2
    np.testing.assert_array_equal(hyps[0].gauge[:, 2], -hyps[1].gauge[:, 2])
    worst = [max(angle_deg(h.rotations[i] @ h.rotations[0].T, rots[i] @ rots[0].T) for i in range(1, 5))
             for h in hyps]
    assert min(worst) < 0.1
    with pytest.raises(TypeError):
        g.AffineFactorization()
    with pytest.raises(TypeError):
        g.MetricHypothesis()


def test_affine_unused_images_and_zero_rounds():
    clusters, images, xy, _ = affine_scene(3, 10)
    extra_c = np.concatenate([clusters, np.array([0, 1], np.uint32)])
    extra_i = np.concatenate([images, np.array([3, 3], np.uint32)])
    extra_xy = np.vstack([xy, [[0.1, 0.2], [0.3, 0.4]]])
    f = g.factorize_affine(extra_c, extra_i, extra_xy, 4, 10, rounds=0)
    np.testing.assert_array_equal(f.residuals, extra_xy)
    assert f.used_images.tolist() == [True, True, True, False] and (f.cameras == 0).all()
    assert f.metric_upgrade() is None
    f = g.factorize_affine(extra_c, extra_i, extra_xy, 4, 10, rounds=6)
    h = f.metric_upgrade()[1]
    np.testing.assert_array_equal(h.rotations[3], np.eye(3))
    assert h.scales[3] == 0.0


@pytest.mark.parametrize("clusters, images, xy, n, c, exc, message", [
    (np.zeros(5, np.int64), np.zeros(5, np.uint32), np.zeros((5, 2)), 1, 1, TypeError,
     "obs_clusters must be a 1-D uint32 array, got int64"),
    ([0, 0], np.zeros(2, np.uint32), np.zeros((2, 2)), 1, 1, TypeError,
     "obs_clusters must be a 1-D uint32 array, got ?"),
    (np.zeros(2, np.uint32), np.zeros((2, 1), np.uint32), np.zeros((2, 2)), 1, 1, TypeError,
     "obs_images must be a 1-D uint32 array, got uint32"),
    (np.zeros(2, np.uint32), np.zeros(2, np.uint32), np.zeros((2, 3)), 1, 1, ValueError,
     "obs_xy must have shape (K, 2), got (K, 3)"),
    (np.zeros(5, np.uint32), np.zeros(5, np.uint32), np.zeros((4, 2)), 1, 1, ValueError,
     "obs_clusters (5), obs_images (5), and obs_xy (4) must be parallel arrays"),
    (np.array([3], np.uint32), np.array([9], np.uint32), np.zeros((1, 2)), 2, 3, ValueError,
     "observation cluster index 3 is out of range for 3 clusters"),
    (np.array([0], np.uint32), np.array([9], np.uint32), np.zeros((1, 2)), 2, 3, ValueError,
     "observation image index 9 is out of range for 2 images"),
    (np.array([0], np.uint32), np.array([0], np.uint32), np.zeros((1, 2)), 1024, 4097, ValueError,
     "num_images × num_clusters (1024 × 4097) exceeds the dense factorization bound (4194304); the mean-filled "
     "2N×C init matrix would need 64 MB — intended inputs are small image groups against a few thousand clusters"),
])
def test_affine_refusals(clusters, images, xy, n, c, exc, message):
    with pytest.raises(exc) as e:
        g.factorize_affine(clusters, images, xy, n, c)
    assert str(e.value) == message


def test_affine_bound_is_inclusive_and_xy_is_checked_first():
    one = np.array([0], np.uint32)
    assert g.factorize_affine(one, one, np.zeros((1, 2)), 2048, 2048).keep.shape == (1,)
    assert g.factorize_affine(one, one, np.zeros((1, 2)), 1024, 4096).used_images.shape == (1024,)
    with pytest.raises(TypeError) as e:
        g.factorize_affine([0], one, np.zeros((1, 2), np.float32), 1, 1)
    assert str(e.value) == "'ndarray' object is not an instance of 'ndarray'"
    assert noted("obs_xy") in getattr(e.value, "__notes__", [])


def test_affine_holds_the_lock():
    clusters, images, xy, _ = affine_scene(40, 400)
    assert not releases_the_lock(lambda: g.factorize_affine(clusters, images, xy, 40, 400, rounds=3))
