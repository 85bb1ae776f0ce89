"""orvane.matching.refine_cluster_patches: a known affine warp recovered from off seeds, the result's keys and
layout, argument refusals in order with their sentences, the progress counter, the profile lines and the
interpreter lock."""

import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import orvane
import orvane.matching as M
from lock_probe import releases_the_lock

U32 = np.uint32
F32 = np.float32
KEYS = ["reference_members", "member_status", "member_positions", "member_affine_shapes", "member_zncc",
        "member_zncc_middle", "member_zncc_grid", "member_shift_px", "member_consistency_residual"]


def blob_image(warp, shift, size=160, channels=3, seed=4, blobs=700):
    """A field of Gaussian blobs seen through q = warp·p + shift, sampled at pixel centres."""
    rng = np.random.default_rng(seed)
    cx, cy = rng.uniform(0, size, blobs), rng.uniform(0, size, blobs)
    sig = rng.uniform(2.0, 5.0, blobs)
    amp = rng.uniform(-80, 80, (blobs, channels))
    inv = np.linalg.inv(np.asarray(warp, float))
    jj, ii = np.mgrid[0:size, 0:size].astype(float) + 0.5
    q = np.stack([ii - shift[0], jj - shift[1]], -1) @ inv.T
    out = np.full((size, size, channels), 128.0)
    for k in range(blobs):
        d2 = (q[..., 0] - cx[k]) ** 2 + (q[..., 1] - cy[k]) ** 2
        out += np.exp(-d2 / (2 * sig[k] ** 2))[..., None] * amp[k]
    return np.clip(np.round(out), 0, 255).astype(np.uint8)


WARP = np.array([[0.92, 0.12], [-0.08, 0.95]])
SHIFT = np.array([5.0, -3.0])
REF_SHAPE = np.array([[2.0, 0.3], [-0.25, 1.9]])
REF_POS = np.array([80.0, 78.0])


@pytest.fixture(scope="module")
def scene():
    a = blob_image(np.eye(2), [0, 0])
    b = blob_image(WARP, SHIFT)
    truth = WARP @ REF_POS + SHIFT
    true_shape = WARP @ REF_SHAPE
    positions = [np.array([REF_POS, REF_POS + [1.0, 0.5]], F32), np.array([truth + [0.8, -0.7]], F32)]
    shapes = [np.array([REF_SHAPE, REF_SHAPE * 0.95], F32), (true_shape * [[1.1, 1.0], [1.0, 0.92]])[None].astype(F32)]
    return {"images": [a, b], "positions": positions, "shapes": shapes, "truth": truth, "true_shape": true_shape}


def call(scene, starts, images, features, **kw):
    return M.refine_cluster_patches(scene["images"], scene["positions"], scene["shapes"], np.array(starts, U32),
                                    np.array(images, U32), np.array(features, U32), **kw)


def test_a_known_affine_warp_is_recovered_from_off_seeds(scene):
    r = call(scene, [0, 3], [0, 1, 0], [0, 0, 1])
    assert list(r) == KEYS
    assert r["reference_members"].dtype == U32 and r["reference_members"].tolist() == [0]
    assert r["member_status"].dtype == np.uint8 and r["member_status"].tolist() == [0, 1, 4]
    assert r["member_positions"].dtype == np.float64 and r["member_positions"].shape == (3, 2)
    assert r["member_affine_shapes"].shape == (3, 2, 2) and r["member_zncc_grid"].shape == (3, 3, 3)
    # The reference's row: its own SIFT values, ZNCC 1, no drift.
    assert r["member_zncc"][0] == 1.0 and r["member_shift_px"][0] == 0.0
    np.testing.assert_array_equal(r["member_positions"][0], REF_POS)
    np.testing.assert_array_equal(r["member_affine_shapes"][0], scene["shapes"][0][0].astype(float))
    # The kept member within a tenth of a pixel of the truth.
    assert np.hypot(*(r["member_positions"][1] - scene["truth"])) < 0.1
    assert r["member_zncc"][1] >= 0.85
    np.testing.assert_allclose(r["member_affine_shapes"][1], scene["true_shape"], atol=0.05)
    # The reference's image holds a second member: never fitted.
    assert np.isnan(r["member_zncc"][2]) and not r["member_positions"][2].any()
    res = r["member_consistency_residual"]
    assert res.dtype == F32 and np.isfinite(res[:2]).all() and np.isnan(res[2])


def test_signature_and_registration():
    assert str(inspect.signature(M.refine_cluster_patches)) == (
        "(images, positions, affine_shapes, cluster_starts, member_images, member_features, *, radius=6.0, "
        "resolution=25, window='gaussian_disk', window_sigma=None, min_zncc=0.85, max_shift_px=3.0, "
        "max_member_zncc_self_similarity_radius=2.5, max_iters=120, progress=None)")
    assert M.__all__.index("refine_cluster_patches") == 14


def test_empty_backbone_gives_empty_shapes_and_leaves_the_counter(scene):
    counter = orvane.ProgressCounter()
    r = call(scene, [0], [], [], progress=counter)
    assert list(r) == KEYS
    shapes = {k: v.shape for k, v in r.items()}
    assert shapes == {"reference_members": (0,), "member_status": (0,), "member_positions": (0, 2),
                      "member_affine_shapes": (0, 2, 2), "member_zncc": (0,), "member_zncc_middle": (0,),
                      "member_zncc_grid": (0, 3, 3), "member_shift_px": (0,), "member_consistency_residual": (0,)}
    assert counter.value == 0


def test_the_counter_ends_at_the_cluster_count_and_statuses_are_codes(scene):
    counter = orvane.ProgressCounter()
    r = call(scene, [0, 2, 3, 3, 5], [0, 1, 1, 0, 1], [0, 0, 5, 0, 0], progress=counter)
    assert counter.value == 4
    assert set(r["member_status"].tolist()) <= set(range(7))
    # A feature index past its image's keypoints is not evaluated, not refused.
    assert r["member_status"][2] == 5


def test_gate_bar_zero_turns_the_gate_off(scene):
    strict = call(scene, [0, 2], [0, 1], [0, 0], max_member_zncc_self_similarity_radius=1e-6)
    assert strict["member_status"].tolist() == [6, 6]
    off = call(scene, [0, 2], [0, 1], [0, 0], max_member_zncc_self_similarity_radius=0.0)
    assert 6 not in off["member_status"].tolist()


def test_window_settings(scene):
    args = ([0, 2], [0, 1], [0, 0])
    base = call(scene, *args)
    same = call(scene, *args, window_sigma=0.5)
    for k in KEYS:
        np.testing.assert_array_equal(base[k], same[k])
    u1 = call(scene, *args, window="uniform", window_sigma=0.2)
    u2 = call(scene, *args, window="uniform", window_sigma=0.9)
    for k in KEYS:
        np.testing.assert_array_equal(u1[k], u2[k])
    with pytest.raises(ValueError) as e:
        call(scene, *args, window="box")
    assert str(e.value) == 'unknown window: "box" (expected uniform|gaussian|gaussian_disk)'


def refusal(kind, scene, text, **change):
    ok = {"images": scene["images"], "positions": scene["positions"], "affine_shapes": scene["shapes"],
          "cluster_starts": np.array([0, 2], U32), "member_images": np.array([0, 1], U32),
          "member_features": np.array([0, 0], U32)}
    with pytest.raises(kind) as e:
        M.refine_cluster_patches(**{**ok, **change})
    shown = str(e.value) + " ".join(getattr(e.value, "__notes__", []))
    if text is not None:
        assert text in shown, shown


def test_refusals_and_their_sentences(scene):
    img, pos, shp = scene["images"], scene["positions"], scene["shapes"]
    three = [img[0], img[1], img[0]]
    refusal(ValueError, scene, "images (3), positions (2), and affine_shapes (3) must be parallel",
            images=three, affine_shapes=[shp[0], shp[1], shp[0]])
    refusal(ValueError, scene, "image 1: positions must be (N, 2) and affine_shapes (N, 2, 2)",
            positions=[pos[0], np.zeros((5, 3), F32)])
    refusal(ValueError, scene, "image 0: positions (5) and affine_shapes (4) row counts differ",
            positions=[np.zeros((5, 2), F32), pos[1]], affine_shapes=[np.zeros((4, 2, 2), F32), shp[1]])
    refusal(TypeError, scene, "positions", positions=[pos[0].astype(np.float64), pos[1]])
    refusal(TypeError, scene, "affine_shapes", affine_shapes="ab")
    refusal(TypeError, scene, "images", images="ab")
    refusal(ValueError, scene, "member_images (2) and member_features (1) must have the same length",
            member_features=np.array([0], U32))
    for starts, m in (([0, 2, 1], 1), ([1, 3], 3), ([0, 2], 3), ([], 0)):
        refusal(ValueError, scene, f"cluster_starts must be non-decreasing, start at 0, and end at M ({m})",
                cluster_starts=np.array(starts, U32), member_images=np.zeros(m, U32), member_features=np.zeros(m, U32))
    five = [img[0]] * 5
    refusal(ValueError, scene, "member_images contains image index 7 out of range for 5 images", images=five,
            positions=[pos[0]] * 5, affine_shapes=[shp[0]] * 5, member_images=np.array([0, 7], U32))
    refusal(TypeError, scene, "window", window=3)
    refusal(TypeError, scene, "progress", progress=5)
    refusal(TypeError, scene, "radius", radius="6")
    refusal(OverflowError, scene, None, resolution=-1)
    refusal(OverflowError, scene, None, max_iters=2 ** 32)
    # The image checks come last: a 2-channel image passes everything else first.
    two = np.zeros((20, 20, 2), np.uint8)
    refusal(ValueError, scene, "image must have 1, 3, or 4 channels (got 2)", images=[img[0], two])
    refusal(ValueError, scene, "unknown window", images=[img[0], two], window="box")
    refusal(TypeError, scene, "image must be a 2D (HxW) or 3D (HxWxC) numpy uint8 array",
            images=[img[0], img[1].astype(np.float32)])
    refusal(ValueError, scene, "image 1 is 0x20; every image needs at least one pixel",
            images=[img[0], np.zeros((20, 0), np.uint8)])


PROFILE_SCRIPT = """
import numpy as np, orvane.matching as M
rng = np.random.default_rng(0)
img = rng.integers(0, 256, (64, 64), dtype=np.uint8)
pos = np.array([[32, 32]], np.float32)
shp = np.array([[[1.5, 0], [0, 1.5]]], np.float32)
u = lambda *v: np.array(v, np.uint32)
M.refine_cluster_patches([img, img], [pos, pos], [shp, shp], u(0, 2), u(0, 1), u(0, 0))
"""


@pytest.mark.parametrize("switch", [None, "1"])
def test_profile_lines_only_with_the_switch(switch):
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_PROFILE"}
    if switch is not None:
        env["ORVANE_PROFILE"] = switch
    out = subprocess.run([sys.executable, "-c", PROFILE_SCRIPT], env=env, capture_output=True, text=True, check=True)
    lines = out.stderr.splitlines()
    if switch is None:
        assert lines == []
        return
    assert lines[0].startswith("[orvane-profile] refine_cluster_patches: 1 clusters, wall ")
    assert len(lines) == 11


def test_another_thread_runs_during_the_call(scene):
    c = 300
    starts = np.arange(0, 2 * c + 1, 2, dtype=U32)
    images = np.tile(np.array([0, 1], U32), c)
    features = np.zeros(2 * c, U32)
    assert releases_the_lock(lambda: M.refine_cluster_patches(scene["images"], scene["positions"], scene["shapes"],
                                                              starts, images, features))


def test_four_channel_images_are_refined(scene):
    # The gate reads the first three channels; the fit scores all four.
    images = [blob_image(np.eye(2), [0, 0], channels=4), blob_image(WARP, SHIFT, channels=4)]
    r = M.refine_cluster_patches(images, scene["positions"], scene["shapes"], np.array([0, 2], U32),
                                 np.array([0, 1], U32), np.array([0, 0], U32))
    assert r["member_status"].tolist() == [0, 1]
    assert np.hypot(*(r["member_positions"][1] - scene["truth"])) < 0.1
