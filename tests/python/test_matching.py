import inspect

import numpy as np
import pytest

from orvane import _orvane

from doc_opening import opening

M = _orvane.matching

K = np.array([[500.0, 0, 320], [0, 500, 240], [0, 0, 1]])
EYE = np.eye(3)
T0 = np.zeros(3)
T_SIDE = np.array([-1.0, 0, 0])


def brute_force_mutual(d1, d2):
    dist = ((d1[:, None, :].astype(np.int64) - d2[None, :, :].astype(np.int64)) ** 2).sum(axis=2)
    fwd = dist.argmin(axis=1)
    back = dist.argmin(axis=0)
    return {(i, int(j), float(np.sqrt(dist[i, j]))) for i, j in enumerate(fwd) if back[j] == i}


def random_pair(n1=40, n2=50, dim=16, seed=1):
    rng = np.random.default_rng(seed)
    return (rng.uniform(0, 100, (n1, 2)), rng.integers(0, 256, (n1, dim), dtype=np.uint8),
            rng.uniform(0, 100, (n2, 2)), rng.integers(0, 256, (n2, dim), dtype=np.uint8))


def test_names_help_texts_and_signatures():
    names = [n for n in M.__all__ if "sweep" in n]
    assert names == ["match_one_way_sweep_py", "match_one_way_sweep_geometric_py", "mutual_best_match_sweep_py",
                     "mutual_best_match_sweep_geometric_py"]
    assert opening(M.polar_mutual_best_match_py) == (
        "Bidirectional polar sweep matching for in-frame epipole cases.\n\n"
        "Returns list of (orig_idx1, orig_idx2, distance) tuples, or None if\n"
        "epipoles are at infinity.")
    assert opening(M.match_one_way_sweep_py) == (
        "One-way sweep match from sorted keypoints 1 to sorted keypoints 2.\n\n"
        "Both keypoint arrays must already be sorted by Y coordinate.\n"
        "Returns list of (sorted_idx1, sorted_idx2, distance) tuples.")
    assert opening(M.mutual_best_match_sweep_geometric_py) == (
        "Bidirectional sort-and-sweep matching with geometric filtering.\n\n"
        "Takes unsorted keypoints with affine shapes and camera geometry,\n"
        "applies two-stage geometric filtering during matching.\n"
        "Returns list of (orig_idx1, orig_idx2, distance) tuples.")
    assert str(inspect.signature(M.mutual_best_match_sweep_py)) == (
        "(keypoints1, descriptors1, keypoints2, descriptors2, window_size, threshold=None)")
    sig = inspect.signature(M.match_one_way_sweep_geometric_py)
    assert list(sig.parameters)[:6] == ["sorted_kpts1", "sorted_descs1", "sorted_kpts2", "sorted_descs2",
                                        "sorted_affines1", "sorted_affines2"]
    assert sig.parameters["size_ratio_max"].default == 1.25


def test_full_window_is_brute_force_mutual_and_layouts_agree():
    k1, d1, k2, d2 = random_pair()
    want = brute_force_mutual(d1, d2)
    got = M.mutual_best_match_sweep_py(k1, d1, k2, d2, len(k2))
    assert set(got) == want and len(got) == len(want)
    assert M.mutual_best_match_sweep_py(np.asfortranarray(k1), np.asfortranarray(d1), k2[:, :], d2, len(k2)) == got
    by_kw = M.mutual_best_match_sweep_py(descriptors2=d2, keypoints2=k2, window_size=len(k2), descriptors1=d1,
                                         keypoints1=k1, threshold=None)
    assert by_kw == got
    assert M.mutual_best_match_sweep_py(k1, d1, k2, d2, 0) == []
    assert M.mutual_best_match_sweep_py(np.zeros((0, 2)), np.zeros((0, 16), np.uint8), k2, d2, 5) == []
    # Shuffling image 1 maps idx1 through the shuffle.
    perm = np.random.default_rng(4).permutation(len(k1))
    shuffled = M.mutual_best_match_sweep_py(k1[perm], d1[perm], k2, d2, len(k2))
    assert {(int(perm[i]), j, d) for i, j, d in shuffled} == set(got)


def test_one_way_slide_and_threshold():
    kp2 = np.array([[0.0, 0], [0, 10], [0, 20], [0, 30]])
    d2 = np.array([[0], [0], [9], [0]], np.uint8)
    assert M.match_one_way_sweep_py(np.array([[0.0, 18]]), np.array([[9]], np.uint8), kp2, d2, 2) == [(0, 2, 0.0)]
    d1 = np.zeros((2, 2), np.uint8)
    d2 = np.array([[3, 4], [1, 5]], np.uint8)  # distances 5 and sqrt(26)
    kp = np.array([[0.0, 0], [0, 1]])
    assert M.match_one_way_sweep_py(kp, d1, kp, d2[:1].repeat(2, 0), 2, threshold=5) == [(0, 0, 5.0), (1, 0, 5.0)]
    assert M.match_one_way_sweep_py(kp, d1, kp, d2[1:].repeat(2, 0), 2, 5) == []
    assert M.match_one_way_sweep_py(kp, d1, kp, d2, 0) == []


def geometric_args():
    kp1 = np.array([[320.0, 240]])
    kp2 = np.array([[270.0, 240], [271, 240]])
    a1 = np.array([[10.0, 0, 0, 10]])
    a2 = np.array([[-10.0, 0, 0, -10], [10, 0, 0, 10]])
    d1 = np.array([[50]], np.uint8)
    d2 = np.array([[50], [60]], np.uint8)
    return [kp1, d1, kp2, d2, a1, a2, K, K, EYE, EYE, T0, T_SIDE, 2]


def test_geometric_filter_drops_disagreeing_candidates():
    args = geometric_args()
    assert M.mutual_best_match_sweep_geometric_py(*args) == [(0, 1, 10.0)]
    assert M.match_one_way_sweep_geometric_py(*args) == [(0, 1, 10.0)]
    assert M.match_one_way_sweep_py(*args[:4], 2) == [(0, 0, 0.0)]
    # K given as (1, 9) reads the same; defaults equal the explicit values.
    flat = list(args)
    flat[6] = K.reshape(1, 9)
    assert M.mutual_best_match_sweep_geometric_py(*flat, None, 15.0, 5.0, 0.8, 1.25) == [(0, 1, 10.0)]


@pytest.mark.parametrize("index,value,exc,text", [
    (0, np.zeros((1, 2), np.float32), TypeError, "keypoints1"),
    (1, [[50]], TypeError, "descriptors1"),
    (4, np.zeros((1, 2, 2)), TypeError, "affines1"),
    (10, np.zeros((1, 3)), TypeError, "t1"),
    (12, -1, OverflowError, "window_size"),
    (0, np.zeros((1, 3)), ValueError, "keypoints1 must have 2 columns, got 3"),
    (3, np.zeros((3, 1), np.uint8), ValueError, "descriptors2 must have as many rows as keypoints2: 3 vs 2"),
    (3, np.zeros((2, 2), np.uint8), ValueError, "descriptors2 must have the descriptor length of the first image"),
    (5, np.zeros((2, 3)), ValueError, "affines2 must have 4 columns, got 3"),
    (7, np.eye(2), ValueError, "k2 must hold 9 values, got 4"),
    (11, np.zeros(2), ValueError, "t2 must hold 3 values, got 2"),
    (6, np.zeros((3, 3)), ValueError, "Intrinsic matrix K must be invertible"),
])
def test_refusals_name_the_argument(index, value, exc, text):
    args = geometric_args()
    args[index] = value
    with pytest.raises(exc) as info:
        M.mutual_best_match_sweep_geometric_py(*args)
    shown = str(info.value) + " ".join(getattr(info.value, "__notes__", []))
    assert text in shown


def test_registration_order():
    assert M.__all__ == ["descriptor_distance", "find_best_descriptor_match", "match_candidates_by_descriptor",
                         "match_image_pair_py", "match_image_pairs_batch_py",
                         "match_one_way_sweep_py", "match_one_way_sweep_geometric_py", "mutual_best_match_sweep_py",
                         "polar_mutual_best_match_py", "mutual_best_match_sweep_geometric_py",
                         "polar_mutual_best_match_geometric_py",
                         "background_floor_clusters", "background_floor_clusters_kdf", "clusters_to_pair_matches",
                         "refine_cluster_patches", "ClusterCovisibility", "SeedImageGroup", "ClusterCovisibilitySeedImageGroups"]
    assert str(inspect.signature(M.find_best_descriptor_match)) == "(query, candidates, threshold=None)"
    assert opening(M.find_best_descriptor_match) == (
        "Find the best matching descriptor in a 2D candidates array (M\u00d7D uint8).\n\n"
        "Returns (best_index, distance) or (None, inf) if no match found.")


def test_descriptor_distance_and_best_match():
    u8 = lambda v: np.array(v, np.uint8)  # noqa: E731
    assert M.descriptor_distance(u8([0, 0]), u8([3, 4])) == 5.0
    assert M.descriptor_distance(u8([]), u8([])) == 0.0
    with pytest.raises(ValueError, match="^descriptor length mismatch: 128 vs 127$"):
        M.descriptor_distance(np.zeros(128, np.uint8), np.zeros(127, np.uint8))
    with pytest.raises(TypeError):
        M.descriptor_distance(np.zeros(2, np.int8), u8([1, 2]))
    assert M.find_best_descriptor_match(u8([1, 1]), np.zeros((0, 2), np.uint8)) == (None, float("inf"))
    assert M.find_best_descriptor_match(u8([1, 1]), u8([[9, 9], [2, 1], [1, 2]])) == (1, 1.0)
    assert M.find_best_descriptor_match(u8([1, 1]), u8([[2, 1]]), 0.5) == (None, float("inf"))
    assert M.find_best_descriptor_match(u8([1, 1]), u8([[1, 1]]), threshold=0.5) == (0, 0.0)


def test_match_candidates_by_descriptor():
    none = 4294967295
    d1 = np.array([[0], [10], [20], [99]], np.uint8)
    d2 = np.array([[10], [0], [50]], np.uint8)
    cand = np.array([[1, 0, none], [0, none, none], [none, none, none], [0, 2, none]], np.uint32)
    idx = np.array([0, 1, 2, 1], np.uint32)
    got = M.match_candidates_by_descriptor(cand, idx, d1, d2, 100.0)
    # Rows 1 and 3 both pick target 0 from source 1 at distance 0: the lower row's pair stays.
    assert got.dtype == np.uint32 and got.tolist() == [[0, 1], [1, 0]]
    wide = np.full((4, 6), none, np.uint32)
    wide[:, ::2] = cand
    assert M.match_candidates_by_descriptor(wide[:, ::2], idx, d1, d2, 100.0).tolist() == got.tolist()
    assert M.match_candidates_by_descriptor(cand, idx, d1, d2, 0.0).shape == (2, 2)
    with pytest.raises(ValueError, match="^in_bounds_idx length must match candidates row count$"):
        M.match_candidates_by_descriptor(cand, idx[:3], d1, d2, 1.0)
    with pytest.raises(ValueError, match="^descriptors1 and descriptors2 must have the same descriptor length$"):
        M.match_candidates_by_descriptor(cand, idx, d1, np.zeros((3, 2), np.uint8), 1.0)
    with pytest.raises(ValueError, match="^in_bounds_idx must be C-contiguous$"):
        M.match_candidates_by_descriptor(cand, np.arange(8, dtype=np.uint32)[::2], d1, d2, 1.0)
    with pytest.raises(ValueError, match=r"in_bounds_idx\[2\]"):
        M.match_candidates_by_descriptor(cand, np.array([0, 1, 4, 1], np.uint32), d1, d2, 1.0)
    with pytest.raises(ValueError, match=r"candidates\[3, 1\]"):
        M.match_candidates_by_descriptor(np.where(cand == 2, 3, cand).astype(np.uint32), idx, d1, d2, 1.0)


F_SIDE = np.array([[0.0, 0, 0], [0, 0, -1], [0, 1, 0]])
F_FORWARD = np.array([[0.0, -1, 0], [1, 0, 0], [0, 0, 0]])


def test_polar_matchers():
    pos = np.array([[20.0, 0], [5, 0], [0, 30]])
    d = np.array([[1], [2], [3]], np.uint8)
    got = M.polar_mutual_best_match_py(pos, d, pos, d, F_FORWARD, 3)
    assert sorted(got) == [(0, 0, 0.0), (2, 2, 0.0)]
    assert M.polar_mutual_best_match_py(pos, d, pos, d, F_FORWARD.reshape(1, 9), 3, None, 10.0) == got
    assert M.polar_mutual_best_match_py(pos, d, pos, d, F_FORWARD, 3, min_radius=4.0) != got
    assert M.polar_mutual_best_match_py(pos, d, pos, d, F_SIDE, 3) is None
    assert M.polar_mutual_best_match_py(np.zeros((0, 2)), np.zeros((0, 1), np.uint8), pos, d, F_SIDE, 3) == []
    assert M.polar_mutual_best_match_py(pos[1:2], d[1:2], pos, d, F_FORWARD, 3) == []
    with pytest.raises(ValueError, match="^f_matrix must be 3x3$"):
        M.polar_mutual_best_match_py(pos, d, pos, d, np.zeros((3, 4)), 3)
    with pytest.raises(TypeError) as info:
        M.polar_mutual_best_match_py(pos, d, pos, d, F_FORWARD.astype(np.float32), 3)
    assert "f_matrix" in str(info.value) + " ".join(getattr(info.value, "__notes__", []))
    a = np.tile([10.0, 0, 0, 10], (3, 1))
    geo = M.polar_mutual_best_match_geometric_py(pos, d, pos, d, a, a, F_FORWARD, K, K, EYE, EYE, T0,
                                                 np.array([0.0, 0, -1]), 3)
    assert isinstance(geo, list) and len({m[0] for m in geo}) == len(geo)


def projected_pair(t2, n=60, seed=9):
    rng = np.random.default_rng(seed)
    world = rng.uniform([-3, -3, 10], [3, 3, 20], (n, 3))
    world = world[np.hypot(world[:, 0], world[:, 1]) > 1.0]
    perm = rng.permutation(len(world))

    def project(points):
        p = points @ K.T
        return p[:, :2] / p[:, 2:]
    desc = rng.choice(256, (len(world), 16)).astype(np.uint8)
    desc[:, 0] = np.arange(len(world))  # unique rows
    return project(world), desc, project(world + t2)[perm], desc[perm], perm


@pytest.mark.parametrize("t2", [np.array([-1.0, 0, 0]), np.array([0.0, 0, -2])])
def test_match_image_pair_projected_points(t2):
    p1, d1, p2, d2, perm = projected_pair(t2)
    got = M.match_image_pair_py(K, K, EYE, EYE, T0, t2, 640, 480, 640, 480, p1, d1, p2, d2, len(p1))
    assert sorted(got) == sorted((int(i), j, 0.0) for j, i in enumerate(perm))
    a1 = np.tile([3.0, 0, 0, 3], (len(p1), 1))
    a2 = a1.copy()  # upright shapes of one size, within the ratio bounds for these depths
    filtered = M.match_image_pair_py(K, K, EYE, EYE, T0, t2, 640, 480, 640, 480, p1, d1, p2, d2, len(p1), None, 50,
                                     a1, a2, 15.0, 1.0, 0.5, 2.0)
    assert set(filtered) <= set(got)
    three = M.match_image_pair_py(K, K, EYE, EYE, T0, t2, 640, 480, 640, 480, p1, d1, p2, d2, len(p1), None, 50,
                                  a1, a2 * 0, 15.0, 1.0, 0.5)
    assert three == got
    assert M.match_image_pair_py(np.zeros((3, 3)), K, EYE, EYE, T0, t2, 640, 480, 640, 480, p1, d1, p2, d2, 5) == []


def test_match_image_pair_margin_picks_the_method():
    # Image 2's epipole at (-50, 10); image 1's far outside its image.
    k1 = np.diag([100.0, 100, 1])
    t2 = np.array([-50.0, 10, 1])
    p1 = np.array([[300.0, 200]])
    p2 = np.array([[-45.0, 10]])  # within 10 px of the epipole: the polar matcher never reports it
    d = np.array([[7]], np.uint8)
    args = (k1, EYE, EYE, EYE, T0, t2, 640, 480, 640, 480, p1, d, p2, d, 1)
    assert M.match_image_pair_py(*args, rectification_margin=50) == []
    assert M.match_image_pair_py(*args, None, 49) == [(0, 0, 0.0)]
    with pytest.raises(TypeError):
        M.match_image_pair_py(*args, None, None)
    with pytest.raises(OverflowError):
        M.match_image_pair_py(*args[:6], -1, *args[7:])


def batch_inputs():
    side = projected_pair(np.array([-1.0, 0, 0]), seed=3)
    fwd = projected_pair(np.array([0.0, 0, -2]), seed=4)
    return dict(
        pairs=[(0, 1), (2, 3), (1, 0), (0, 1)],
        intrinsics=[K, np.zeros((3, 3))],
        rotations=[EYE] * 4,
        translations=[T0, np.array([-1.0, 0, 0]), T0, np.array([0.0, 0, -2])],
        camera_indices=np.array([0, 0, 0, 1], np.int64),
        positions_list=[side[0], side[2], fwd[0], fwd[2]],
        descriptors_list=[side[1], side[3], fwd[1], fwd[3]],
        widths=[640, 640], heights=[480, 480], window_size=64, threshold=None, rectification_margin=50)


def test_batch_equals_single_pairs_in_order():
    kw = batch_inputs()
    got = M.match_image_pairs_batch_py(**kw)
    assert len(got) == 4
    for (i, j), result in zip(kw["pairs"], got):
        ci, cj = kw["camera_indices"][i], kw["camera_indices"][j]
        single = M.match_image_pair_py(
            kw["intrinsics"][ci], kw["intrinsics"][cj], EYE, EYE, kw["translations"][i], kw["translations"][j],
            640, 480, 640, 480, kw["positions_list"][i], kw["descriptors_list"][i], kw["positions_list"][j],
            kw["descriptors_list"][j], 64)
        assert result == single
    assert len(got[0]) == len(kw["positions_list"][0]) and got[1] == [] and got[3] == got[0]
    assert M.match_image_pairs_batch_py(**dict(kw, pairs=[])) == []


@pytest.mark.parametrize("change,exc,text", [
    (dict(pairs=[(0, 4)]), ValueError, "pairs[0] names image 4"),
    (dict(camera_indices=np.array([0, 0, 2, 1], np.int64)), ValueError, "camera_indices[2] = 2"),
    (dict(camera_indices=np.array([0, 0, 0, 1], np.int32)), TypeError, "camera_indices"),
    (dict(pairs="01"), TypeError, "pairs"),
    (dict(rectification_margin=None), TypeError, "rectification_margin"),
    (dict(widths=[640, -1]), OverflowError, "widths"),
])
def test_batch_refusals(change, exc, text):
    with pytest.raises(exc) as info:
        M.match_image_pairs_batch_py(**dict(batch_inputs(), **change))
    assert text in str(info.value) + " ".join(getattr(info.value, "__notes__", []))


def test_single_pair_matchers_release_the_lock():
    from lock_probe import releases_the_lock
    k1, d1, k2, d2 = random_pair(n1=3000, n2=3000, dim=128, seed=5)
    a = np.tile([3.0, 0, 0, 3], (3000, 1))
    calls = {
        "mutual": lambda: M.mutual_best_match_sweep_py(k1, d1, k2, d2, 1024),
        "one_way": lambda: M.match_one_way_sweep_py(k1[np.argsort(k1[:, 1])], d1, k2[np.argsort(k2[:, 1])], d2,
                                                    1024),
        "polar": lambda: M.polar_mutual_best_match_py(k1, d1, k2, d2, F_FORWARD, 1024),
        "pair": lambda: M.match_image_pair_py(K, K, EYE, EYE, T0, T_SIDE, 640, 480, 640, 480, k1, d1, k2, d2, 1024),
        "geometric": lambda: M.mutual_best_match_sweep_geometric_py(k1, d1, k2, d2, a, a, K, K, EYE, EYE, T0,
                                                                    T_SIDE, 1024),
        "best": lambda: M.find_best_descriptor_match(d1[0], np.tile(d2, (100, 1))),
    }
    assert {name: releases_the_lock(call) for name, call in calls.items()} == dict.fromkeys(calls, True)


def test_another_thread_keeps_running_through_a_whole_image_sweep():
    # With forced switches off, a Python thread can run during the call only where the call lets go of
    # the interpreter lock; it must get to run in every quarter of a brute-force sweep over whole images.
    # A loaded machine may leave it unscheduled for a quarter of the 40 ms now and then: a call that holds
    # the lock does so on every try, so three tries tell the two apart.
    import sys
    import threading
    import time
    k1, d1, k2, d2 = random_pair(n1=8000, n2=8000, dim=128, seed=6)

    def quarters():
        ticks, stop = [], threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.perf_counter())
                stop.wait(0.0005)

        old = sys.getswitchinterval()
        sys.setswitchinterval(100.0)
        try:
            worker = threading.Thread(target=tick)
            worker.start()
            while not ticks:
                time.sleep(0.001)
            start = time.perf_counter()
            out = M.mutual_best_match_sweep_py(k1, d1, k2, d2, 8000)
            end = time.perf_counter()
            stop.set()
            worker.join()
        finally:
            sys.setswitchinterval(old)
        assert len(out) > 0
        quarter = (end - start) / 4
        return [sum(1 for t in ticks if start + q * quarter <= t < start + (q + 1) * quarter) for q in range(4)]

    tries = []
    for _ in range(3):
        tries.append(quarters())
        if min(tries[-1]) > 0:
            break
    assert min(tries[-1]) > 0, tries
