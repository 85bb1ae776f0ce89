"""orvane.matching cluster covisibility: the record, its queries, and the lazy seed-group iterator."""

import gc
import itertools
import os
import subprocess
import sys
import weakref

import numpy as np
import pytest

from orvane import _orvane
from doc_opening import opening
from lock_probe import releases_the_lock

M = _orvane.matching
CC = M.ClusterCovisibility
NO_POSITIONS = "constructed without positions_xy \u2014 displacement queries are unavailable"


def u32(values):
    return np.asarray(values, dtype=np.uint32)


def backbone(clusters):
    """cluster_starts and member_images of a list of member-image lists."""
    starts = np.cumsum([0] + [len(c) for c in clusters]).astype(np.uint32)
    images = u32([i for c in clusters for i in c]) if clusters else u32([])
    return starts, images


def random_backbone(seed, n_images=9, n_clusters=120):
    rng = np.random.default_rng(seed)
    clusters = [list(rng.integers(0, n_images, rng.integers(1, 7))) for _ in range(n_clusters)]
    starts, images = backbone(clusters)
    positions = rng.uniform(0, 1000, (len(images), 2)).astype(np.float32)
    accepted = rng.random(len(images)) < 0.8
    return starts, images, positions, accepted


def recount(starts, images, n, accepted=None):
    counts = np.zeros((n, n), dtype=np.uint32)
    for c in range(len(starts) - 1):
        members = range(starts[c], starts[c + 1])
        seen = sorted({int(images[k]) for k in members if accepted is None or accepted[k]})
        for a, b in itertools.combinations(seen, 2):
            counts[a, b] += 1
            counts[b, a] += 1
    return counts


def exhaustive_means(starts, images, positions, accepted):
    """Per pair (lo, hi): shared count, mean distance, mean vector from lo to hi, over every member pair."""
    pairs = {}
    for c in range(len(starts) - 1):
        members = [k for k in range(starts[c], starts[c + 1]) if accepted[k]]
        for a, b in itertools.combinations(sorted({int(images[k]) for k in members}), 2):
            pairs.setdefault((a, b), [0, []])[0] += 1
        for p, q in itertools.combinations(members, 2):
            ip, iq = int(images[p]), int(images[q])
            if ip == iq:
                continue
            lo, hi = (p, q) if ip < iq else (q, p)
            d = positions[hi].astype(np.float64) - positions[lo].astype(np.float64)
            pairs[(min(ip, iq), max(ip, iq))][1].append(d)
    out = {}
    for key, (shared, ds) in pairs.items():
        ds = np.array(ds)
        out[key] = (shared, np.mean(np.hypot(ds[:, 0], ds[:, 1])), ds.mean(axis=0))
    return out


def greedy_groups(counts, group_size, min_shared):
    """The seed-group search written out over a NumPy count matrix."""
    n = counts.shape[0]
    excluded = np.zeros(n, dtype=bool)
    groups = []
    while True:
        best = None
        for i in range(n):
            for j in range(i + 1, n):
                if not excluded[i] and not excluded[j] and (best is None or counts[i, j] > counts[best]):
                    best = (i, j)
        if best is None or counts[best] < min_shared:
            return groups
        group = list(best)
        while group_size >= 3 and len(group) < group_size:
            free = [k for k in range(n) if not excluded[k] and k not in group]
            if not free:
                break
            scores = [counts[k, group].min() for k in free]
            pick = int(np.argmax(scores))  # the first of the largest
            if scores[pick] < min_shared:
                break
            group.append(free[pick])
        group.sort()
        excluded[group] = True
        groups.append((group, best, int(counts[best])))


# ---- registration and classes ----

def test_registration_order_and_classes():
    names = [n for n in M.__all__ if n in ("ClusterCovisibility", "SeedImageGroup", "ClusterCovisibilitySeedImageGroups")]
    assert names == ["ClusterCovisibility", "SeedImageGroup", "ClusterCovisibilitySeedImageGroups"]
    assert M.__all__[-3:] == names
    table = ["from_arrays", "from_matches", "num_images", "counts", "pair_displacement_magnitude",
             "pair_displacement_counts", "nearest", "farthest", "pair_magnitude", "pair_vector",
             "neighborhood_arrays", "thin", "thin_to", "reach", "rank_by_covisibility", "seed_image_groups"]
    assert [n for n in vars(CC) if n in table] == table
    assert opening(CC.num_images) == "Number of images the matrix covers."
    assert opening(CC.counts) == "The full count matrix as a numpy (N, N) uint32 copy."
    assert opening(M.SeedImageGroup.images) == "The group's image indexes, sorted ascending, as a uint32 numpy array."
    assert opening(M.SeedImageGroup.seed_shared) == "That pair's shared-cluster count, the maximum over ``pair_shared``."
    for cls in (CC, M.SeedImageGroup, M.ClusterCovisibilitySeedImageGroups):
        assert cls.__module__ == "orvane.matching"
        with pytest.raises(TypeError):
            cls()
    assert CC.seed_image_groups.__text_signature__ == "($self, group_size=5, *, min_shared=8)"
    assert CC.from_arrays.__text_signature__ == (
        "(cluster_starts, member_images, num_images, member_accepted=None, positions_xy=None, seed=0)")


# ---- construction ----

def test_counts_equal_a_numpy_recount():
    starts, images, positions, accepted = random_backbone(3)
    n = 9
    plain = CC.from_arrays(starts, images, n)
    np.testing.assert_array_equal(plain.counts, recount(starts, images, n))
    masked = CC.from_arrays(starts, images, n, member_accepted=accepted, positions_xy=positions, seed=7)
    want = recount(starts, images, n, accepted)
    assert masked.counts.dtype == np.uint32 and masked.counts.shape == (n, n)
    np.testing.assert_array_equal(masked.counts, want)
    assert masked.num_images == n
    # A fresh copy each time.
    masked.counts[0, 1] = 999
    np.testing.assert_array_equal(masked.counts, want)


def test_neighbourhood_equals_the_exhaustive_means():
    starts, images, positions, accepted = random_backbone(5)
    cov = CC.from_arrays(starts, images, 9, member_accepted=accepted, positions_xy=positions)
    want = exhaustive_means(starts, images, positions, accepted)
    arrays = cov.neighborhood_arrays()
    assert list(arrays) == ["i", "j", "count", "mean_magnitude", "mean_vector"]
    assert [arrays[k].dtype for k in arrays] == [np.uint32, np.uint32, np.uint32, np.float64, np.float64]
    assert arrays["mean_vector"].shape == (len(want), 2)
    assert list(zip(arrays["i"].tolist(), arrays["j"].tolist())) == sorted(want)
    for row, key in enumerate(sorted(want)):
        shared, magnitude, vector = want[key]
        assert arrays["count"][row] == shared
        assert arrays["mean_magnitude"][row] == pytest.approx(magnitude, rel=1e-12)
        np.testing.assert_allclose(arrays["mean_vector"][row], vector, rtol=1e-12, atol=1e-9)
        assert cov.pair_magnitude(*key) == (shared, arrays["mean_magnitude"][row])
        assert cov.pair_vector(key[1], key[0]) == (shared, tuple(arrays["mean_vector"][row]))
    counts = cov.counts
    for i, j in zip(*np.nonzero(np.triu(counts))):
        assert (int(i), int(j)) in want
    # Sampled tables: symmetric, zero where nothing landed, and one sample at most per cluster.
    mag, samples = cov.pair_displacement_magnitude(), cov.pair_displacement_counts()
    assert mag.dtype == np.float64 and samples.dtype == np.uint32
    np.testing.assert_array_equal(mag, mag.T)
    np.testing.assert_array_equal(samples, samples.T)
    assert np.all(mag[samples == 0] == 0)
    assert samples.sum() // 2 <= len(starts) - 1


def test_float64_positions_give_the_same_answers_as_float32():
    starts, images, positions, accepted = random_backbone(11)
    a = CC.from_arrays(starts, images, 9, positions_xy=positions, seed=4)
    b = CC.from_arrays(starts, images, 9, positions_xy=positions.astype(np.float64), seed=4)
    c = CC.from_arrays(starts, images, 9, positions_xy=np.asfortranarray(positions), seed=4)
    for other in (b, c):
        np.testing.assert_array_equal(other.pair_displacement_magnitude(), a.pair_displacement_magnitude())
        for key in a.neighborhood_arrays():
            np.testing.assert_array_equal(other.neighborhood_arrays()[key], a.neighborhood_arrays()[key])


def test_the_seed_changes_samples_but_never_counts():
    starts, images, positions, _ = random_backbone(2)
    a = CC.from_arrays(starts, images, 9, positions_xy=positions, seed=1)
    same = CC.from_arrays(starts, images, 9, positions_xy=positions, seed=1)
    other = CC.from_arrays(starts, images, 9, positions_xy=positions, seed=2**64 - 1)
    np.testing.assert_array_equal(a.pair_displacement_magnitude(), same.pair_displacement_magnitude())
    assert not np.array_equal(a.pair_displacement_magnitude(), other.pair_displacement_magnitude())
    np.testing.assert_array_equal(a.counts, other.counts)


BAD_STARTS = "cluster_starts must be non-empty, non-decreasing, start at 0, and end at the member count M (2)"
TOO_MANY = ("num_images (5000) exceeds the dense covisibility bound (4096); the dense u32 matrix would need 95 MB "
            "\u2014 a sparse backend is required beyond this")


@pytest.mark.parametrize("args, kwargs, message", [
    ((u32([1, 2]), u32([0, 9]), 5000), {}, TOO_MANY),
    ((u32([0, 2]), u32([0, 1]), 4097), {},
     "num_images (4097) exceeds the dense covisibility bound (4096); the dense u32 matrix would need 64 MB "
     "\u2014 a sparse backend is required beyond this"),
    ((u32([]), u32([0, 1]), 3), {}, BAD_STARTS),
    ((u32([1, 2]), u32([0, 1]), 3), {}, BAD_STARTS),
    ((u32([0, 1]), u32([0, 1]), 3), {"member_accepted": np.ones(1, bool)}, BAD_STARTS),
    ((u32([0, 2]), u32([0, 9]), 3), {"member_accepted": np.ones(1, bool), "positions_xy": np.zeros((1, 2))},
     "member_accepted (1) must be parallel to member_images (2)"),
    ((u32([0, 2]), u32([0, 9]), 3), {"positions_xy": np.zeros((3, 2), np.float32)},
     "positions_xy (3) must be parallel to member_images (2)"),
    ((u32([0, 2]), u32([0, 9]), 3), {}, "member image index 9 is out of range for 3 images"),
])
def test_construction_refusals_in_check_order(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        CC.from_arrays(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"cluster_starts": [0, 2]}, TypeError, "cluster_starts must be a 1-D uint32 array, got ?"),
    ({"member_images": np.zeros((1, 2), np.uint32)}, TypeError, "member_images must be a 1-D uint32 array, got uint32"),
    ({"member_accepted": np.ones(2, np.uint8)}, TypeError, "member_accepted must be a 1-D bool array, got uint8"),
    ({"member_accepted": [True, True]}, TypeError, "member_accepted must be a 1-D bool array, got ?"),
    ({"positions_xy": np.zeros((2, 2), np.int32)}, TypeError,
     "positions_xy must be an (M, 2) float32 or float64 array, got int32"),
    ({"positions_xy": np.zeros((2, 3), np.float32)}, ValueError, "positions_xy must be an (M, 2) array; got width 3"),
    ({"num_images": "3"}, TypeError, None),
    ({"num_images": -1}, OverflowError, None),
    ({"seed": None}, TypeError, None),
])
def test_argument_refusals(kwargs, exc, message):
    args = {"cluster_starts": u32([0, 2]), "member_images": u32([0, 1]), "num_images": 3}
    args.update(kwargs)
    with pytest.raises(exc) as e:
        CC.from_arrays(**args)
    if message is not None:
        assert str(e.value) == message
    elif exc is TypeError:
        assert str(e.value).startswith("argument '")


def test_read_only_and_strided_arrays_are_read_in_place_or_copied():
    starts, images = backbone([[0, 1], [1, 2], [0, 2, 1]])
    ro = images.copy()
    ro.flags.writeable = False
    strided = np.repeat(images, 2)[::2]
    for member_images in (ro, strided):
        np.testing.assert_array_equal(CC.from_arrays(starts, member_images, 3).counts, recount(starts, images, 3))


# ---- queries ----

def star(n_images=4, shares=(5, 5, 0)):
    """Image 0 shares shares[k-1] clusters with image k."""
    return backbone([[0, k] for k, s in enumerate(shares, start=1) for _ in range(s)])


def test_rank_keeps_duplicates_and_breaks_ties_by_index():
    cov = CC.from_arrays(*star(), 4)
    got = cov.rank_by_covisibility(0, u32([3, 1, 2, 1]))
    assert got.dtype == np.uint32 and got.tolist() == [1, 1, 2]
    assert cov.rank_by_covisibility(1, u32([0, 1, 2])).tolist() == [0]
    with pytest.raises(ValueError, match=r"^candidate image index 4 out of range for 4 images$"):
        cov.rank_by_covisibility(0, u32([1, 4]))
    with pytest.raises(ValueError, match=r"^image index 4 out of range for 4 images$"):
        cov.rank_by_covisibility(4, u32([9]))


def test_reach():
    isolated = CC.from_arrays(u32([0]), u32([]), 4)
    assert isolated.reach(u32([2])) == 0.25
    assert isolated.reach(u32([2]), min_shared=0) == 1.0
    assert isolated.reach(u32([])) == 0.0
    cov = CC.from_arrays(*star(), 4)
    assert cov.reach(u32([0]), 5) == 0.75
    assert cov.reach(u32([0]), 6) == 0.25
    with pytest.raises(ValueError, match=r"^subset image index 4 out of range for 4 images$"):
        cov.reach(u32([0, 4]))
    empty = CC.from_arrays(u32([0]), u32([]), 0)
    assert empty.reach(u32([])) == 0.0 and empty.counts.shape == (0, 0)
    assert empty.thin(3.0).tolist() == [] and empty.thin_to(2).tolist() == []


def test_thin_keeps_the_band_from_an_eighth_of_tau_up_to_tau():
    # Image 0 shares 8 clusters with 1 and 1 with 2.
    cov = CC.from_arrays(*star(shares=(8, 1, 0)), 4)
    assert cov.thin(8).tolist() == [0, 2]  # 1 shares exactly tau, 2 exactly tau/8
    assert cov.thin(9.0).tolist() == [0, 1]
    assert cov.thin(0).tolist() == [0]
    for tau, text in [(float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "NaN")]:
        with pytest.raises(ValueError) as e:
            cov.thin(tau)
        assert str(e.value) == "tau must be finite, got " + text


def test_thin_sweeps_isolated_images_first_with_positions():
    starts, images = backbone([[0, 1], [1, 2]])
    pos = np.array([[0, 0], [10, 0], [0, 0], [0, 1]], np.float32)
    cov = CC.from_arrays(starts, images, 4, positions_xy=pos)
    # Image 3 has no sampled partner, so it comes first and is kept; 0 shares nothing with it.
    assert cov.thin(1).tolist() == [3]
    assert CC.from_arrays(starts, images, 4).thin(1).tolist() == [0]


def test_thin_to_bisects_up_to_the_median_row_peak():
    cov = CC.from_arrays(*star(6, shares=(2, 4, 6, 8, 10)), 6)
    assert cov.thin_to(3).tolist() == [0, 1, 2]
    assert cov.thin_to(100).tolist() == [0, 1, 2, 3]  # the median peak is 7
    assert cov.thin(9).tolist() == [0, 1, 2, 3, 4]


def test_displacement_queries():
    # One cluster with (10, 10) on image 3 and (13, 14) on image 1.
    cov = CC.from_arrays(u32([0, 2]), u32([3, 1]), 4, positions_xy=np.array([[10, 10], [13, 14]], np.float32))
    assert cov.pair_vector(3, 1) == cov.pair_vector(1, 3) == (1, (-3.0, -4.0))
    assert cov.pair_magnitude(1, 3) == (1, 5.0)
    assert cov.pair_vector(2, 2) is None and cov.pair_magnitude(0, 1) is None
    assert cov.nearest(1, 5).tolist() == [3] and cov.nearest(1, 0).tolist() == []
    assert cov.farthest(3, 5, min_shared=2).tolist() == []
    assert cov.nearest(1, 5).dtype == np.uint32


def test_nearest_and_farthest_break_equal_magnitudes_by_smaller_partner():
    starts, images = backbone([[0, 1], [0, 2], [0, 3]])
    pos = np.array([[0, 0], [3, 4], [0, 0], [0, 5], [0, 0], [1, 0]], np.float32)
    cov = CC.from_arrays(starts, images, 4, positions_xy=pos)
    assert cov.nearest(0, 9).tolist() == [3, 1, 2]
    assert cov.farthest(0, 9).tolist() == [1, 2, 3]


def test_displacement_refusals_check_the_image_first():
    cov = CC.from_arrays(*star(), 4)
    for call in (lambda: cov.nearest(0, 1), lambda: cov.farthest(0, 1), lambda: cov.pair_magnitude(0, 1),
                 lambda: cov.pair_vector(0, 1), cov.neighborhood_arrays, cov.pair_displacement_counts,
                 cov.pair_displacement_magnitude):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == NO_POSITIONS
    with pytest.raises(ValueError, match=r"^image index 4 out of range for 4 images$"):
        cov.nearest(4, 1)
    with pytest.raises(ValueError, match=r"^image index 7 out of range for 4 images$"):
        cov.pair_vector(0, 7)
    with pytest.raises(OverflowError):
        cov.nearest(2**32, 1)


def test_from_matches(tmp_path):
    from test_io_matches import clusters_dict, pairs_dict

    io = _orvane.io
    io.write_matches(tmp_path / "p.matches", pairs_dict())
    with pytest.raises(ValueError) as e:
        CC.from_matches(io.MatchesFile(tmp_path / "p.matches"))
    assert str(e.value) == ("this .matches file carries no clusters/ section: cluster covisibility needs the cluster "
                            "backbone, not pairwise matches")
    with pytest.raises(TypeError, match="^argument 'matches_file': "):
        CC.from_matches(str(tmp_path / "p.matches"))

    for patches in (False, True):
        d = clusters_dict(patches)
        io.write_matches(tmp_path / "c.matches", d)
        cov = CC.from_matches(io.MatchesFile(tmp_path / "c.matches"), seed=3)
        accepted = d["member_status"] < 2 if patches else np.ones(6, bool)
        direct = CC.from_arrays(d["cluster_starts"], d["member_images"], 3, member_accepted=accepted,
                                positions_xy=d["member_positions"], seed=3)
        np.testing.assert_array_equal(cov.counts, direct.counts)
        np.testing.assert_array_equal(cov.pair_displacement_magnitude(), direct.pair_displacement_magnitude())
        assert cov.neighborhood_arrays()["count"].tolist() == direct.neighborhood_arrays()["count"].tolist()


def test_methods_hold_the_interpreter_lock():
    starts, images, positions, _ = random_backbone(1, n_images=60, n_clusters=20000)
    assert not releases_the_lock(lambda: CC.from_arrays(starts, images, 60, positions_xy=positions))


def test_profiling_prints_the_phase_report():
    code = ("import numpy as np; from orvane import _orvane as o;"
            "o.matching.ClusterCovisibility.from_arrays(np.array([0, 2, 3], np.uint32), np.array([0, 1, 1], np.uint32),"
            " 2, positions_xy=np.zeros((3, 2), np.float32))")
    env = dict(os.environ, ORVANE_PROFILE="1")
    err = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stderr
    lines = err.splitlines()
    assert lines[0].startswith("[orvane-profile] cluster_covisibility: total ")
    assert lines[0].endswith("s over 2 images, 2 clusters, 3 members")
    names = [line[len("[orvane-profile]   "):].split()[0] for line in lines[1:]]
    assert names == ["total", "cluster_pass", "mean_fold", "neighborhood_accum", "neighborhood_sort", "other/overhead"]
    assert lines[-1].endswith("%  (total minus leaf phases)")
    env.pop("ORVANE_PROFILE")
    quiet = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stderr
    assert "orvane-profile" not in quiet


# ---- seed groups ----

@pytest.mark.parametrize("group_size, min_shared", [(5, 8), (3, 4), (2, 1), (0, 1), (9, 0)])
def test_seed_groups_equal_a_numpy_greedy(group_size, min_shared):
    starts, images, positions, accepted = random_backbone(8, n_images=12, n_clusters=400)
    cov = CC.from_arrays(starts, images, 12, member_accepted=accepted, positions_xy=positions)
    counts = cov.counts
    want = greedy_groups(counts.astype(np.int64), group_size, min_shared)
    got = list(cov.seed_image_groups(group_size, min_shared=min_shared))
    assert [(g.images.tolist(), g.seed_pair, g.seed_shared) for g in got] == [
        (group, best, shared) for group, best, shared in want]
    arrays = cov.neighborhood_arrays()
    lookup = {(int(i), int(j)): row for row, (i, j) in enumerate(zip(arrays["i"], arrays["j"]))}
    for g in got:
        imgs = g.images.tolist()
        pairs = list(itertools.combinations(imgs, 2))
        assert g.pair_shared.dtype == np.uint32 and g.pair_shared.tolist() == [counts[a, b] for a, b in pairs]
        a, b = imgs.index(g.seed_pair[0]), imgs.index(g.seed_pair[1])
        n = len(imgs)
        assert g.pair_shared[a * (2 * n - a - 1) // 2 + (b - a - 1)] == g.seed_shared == max(g.pair_shared)
        mag, vec = g.pair_displacement_magnitude, g.pair_displacement_vector
        assert mag.dtype == np.float32 and vec.dtype == np.float32 and vec.shape == (len(pairs), 2)
        for k, key in enumerate(pairs):
            row = lookup.get(key)
            assert mag[k] == (np.float32(arrays["mean_magnitude"][row]) if row is not None else 0)
            np.testing.assert_array_equal(vec[k], arrays["mean_vector"][row].astype(np.float32)
                                          if row is not None else [0, 0])


def test_seed_group_iterator_protocol_and_values():
    starts, images = backbone([[3, 8, 12]] * 40 + [[4, 9]] * 12)
    cov = CC.from_arrays(starts, images, 13)
    it = cov.seed_image_groups()
    assert iter(it) is it and type(it) is M.ClusterCovisibilitySeedImageGroups
    first = next(it)
    assert repr(first) == "SeedImageGroup(3 images 3..12, seed_pair=(3, 8), seed_shared=40)"
    assert first.pair_displacement_magnitude is None and first.pair_displacement_vector is None
    assert first.pair_shared.tolist() == [40, 40, 40]
    second = next(it)
    assert repr(second) == "SeedImageGroup(2 images 4..9, seed_pair=(4, 9), seed_shared=12)"
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    # A fresh iterator starts again from the beginning.
    assert [repr(g) for g in cov.seed_image_groups()] == [repr(first), repr(second)]
    assert list(cov.seed_image_groups(min_shared=41)) == []
    with pytest.raises(TypeError):
        cov.seed_image_groups(5, 8)
    # Groups stay valid after the iterator and the parent are gone.
    del it, cov
    gc.collect()
    assert first.images.tolist() == [3, 8, 12]


def test_iterator_keeps_its_parent_and_is_collected_in_a_cycle():
    cov = CC.from_arrays(*star(), 4)
    parent = weakref.ref(cov)
    it = cov.seed_image_groups(min_shared=1)
    assert gc.is_tracked(it)
    assert any(r is cov for r in gc.get_referents(it))
    del cov
    gc.collect()
    assert parent() is not None and next(it).images.tolist() == [0, 1]
    # A cycle that holds the iterator is unreachable after this; only the collector can free it.
    holder = [it]
    holder.append(holder)
    del it, holder
    gc.collect()
    assert parent() is None
