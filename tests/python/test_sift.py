"""orvane.sift: SIFT detection, extraction, description of given keypoints and affine shapes."""

import hashlib
import math
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import orvane.sift as sift


def blobs(h, w, seed=0, n=120):
    """Bright and dark Gaussian blobs of several sizes on a ramp, as 8-bit grey."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    v = 0.3 + 0.001 * x
    for _ in range(n):
        cx, cy, s = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(1.0, 7.0)
        v += rng.choice([-0.4, 0.5]) * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * s * s))
    return np.clip(np.round(v * 200.0), 0, 255).astype(np.uint8)


IMG = blobs(96, 128)


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def run_child(code, **env):
    """Runs `code` in a fresh interpreter (the switches are read once per process) with extra variables."""
    full = dict(os.environ)
    for k in ("ORVANE_SIFT_OPS", "ORVANE_SIFT_TIMING", "ORVANE_SIFT_NO_AVX2", "ORVANE_SIFT_STRIPE_ROWS"):
        full.pop(k, None)
    full.update(env)
    prelude = "import numpy as np, hashlib, orvane.sift as sift\n"
    return subprocess.run([sys.executable, "-c", prelude + code], env=full, capture_output=True, text=True,
                          check=True)


CHILD_DIGEST = """
import sys
sys.path.insert(0, {here!r})
from test_sift import IMG, digest
p, a, d = sift.extract_sift(IMG, {{'max_num_features': None}})
print(digest(p, a, d))
"""


# --- parameters -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("params, message", [
    ({"octave_layers": 0}, "params['octave_layers'] must be >= 1"),
    ({"octave_layers": -1}, "params['octave_layers'] has the wrong type"),
    ({"octave_layers": 2.0}, "params['octave_layers'] has the wrong type"),
    ({"orientation_bins": 0}, "params['orientation_bins'] must be >= 1"),
    ({"sigma": float("nan")}, "params['sigma'] must be a positive, finite number"),
    ({"sigma": 0}, "params['sigma'] must be a positive, finite number"),
    ({"blur_radius_factor": float("inf")}, "params['blur_radius_factor'] must be a positive, finite number"),
    ({"input_sigma": -0.1}, "params['input_sigma'] must be a non-negative, finite number"),
    ({"descriptor_magnification": -1.0}, "params['descriptor_magnification'] must be a positive, finite number"),
    ({"descriptor_clamp": 0.0}, "params['descriptor_clamp'] must be a positive, finite number"),
    ({"descriptor_width": 2}, "descriptor_width and descriptor_bins are fixed at 4 and 8 (the orvane descriptor "
                              "produces a 128-D vector); got 2 and 8"),
    ({"descriptor_bins": 9}, "descriptor_width and descriptor_bins are fixed at 4 and 8 (the orvane descriptor "
                             "produces a 128-D vector); got 4 and 9"),
    ({"sigma": "big"}, "params['sigma'] has the wrong type"),
    ({"double_image": 1}, "params['double_image'] has the wrong type"),
    ({"max_num_features": -1}, "params['max_num_features'] must be a non-negative integer or None"),
    ({"max_num_features": 2.0}, "params['max_num_features'] must be a non-negative integer or None"),
    ({"gray_formula": 5}, "params['gray_formula'] must be a string"),
    ({"gray_formula": "(R"}, "params['gray_formula']: expected closing parenthesis (at position 0)"),
    ({"gray_formula": "R - G"}, "params['gray_formula']: malformed numeric literal (at position 2)"),
    ({"Sigma": 1.0}, "unknown params key 'Sigma'"),
    ({3: 1.0}, "params keys must be strings"),
    # Type faults in insertion order; range faults in the fixed order whatever the insertion order.
    ({"sigma": 0, "octave_layers": -1, "edge_threshold": "x"}, "params['octave_layers'] has the wrong type"),
    ({"descriptor_clamp": 0, "sigma": 0, "orientation_bins": 0}, "params['orientation_bins'] must be >= 1"),
    ({"descriptor_width": 2, "input_sigma": float("inf")},
     "params['input_sigma'] must be a non-negative, finite number"),
])
def test_params_refusals(params, message):
    with pytest.raises(ValueError) as e:
        sift.detect_sift_keypoints(IMG, params)
    assert str(e.value) == message


def test_params_accepted_values_and_defaults():
    base = sift.detect_sift_keypoints(IMG)
    for same in ({}, None, {"octave_layers": 3, "sigma": 1.6, "max_num_features": 8192, "double_image": True}):
        got = sift.detect_sift_keypoints(IMG, same)
        assert digest(*got) == digest(*base)
    for ok in ({"input_sigma": -0.0}, {"input_sigma": 0}, {"contrast_threshold": -1.0, "max_num_features": 5},
               {"sigma": np.float32(1.5)}, {"double_image": np.bool_(False)}, {"max_num_features": np.int64(5)}):
        sift.detect_sift_keypoints(IMG, ok)
    with pytest.raises(TypeError):
        sift.detect_sift_keypoints(IMG, [("sigma", 1.0)])
    # A grey image ignores the formula, which must still parse.
    assert digest(*sift.detect_sift_keypoints(IMG, {"gray_formula": "B"})) == digest(*base)


def test_max_num_features_caps_and_none_removes_the_cap():
    full = sift.detect_sift_keypoints(IMG, {"max_num_features": None})
    n = len(full[0])
    assert n > 20
    for cap in (1, 10, 100):
        got = sift.detect_sift_keypoints(IMG, {"max_num_features": cap})
        k = min(cap, n)
        assert len(got[0]) == k
        for g, f in zip(got, full):
            np.testing.assert_array_equal(g, f[:k])
    assert len(sift.detect_sift_keypoints(IMG, {"max_num_features": 0})[0]) == 0


# --- images ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(480, 640, 4), (48, 64, 1), (48,), (2, 48, 64, 3)])
def test_image_shape_refusals(shape):
    with pytest.raises(ValueError) as e:
        sift.detect_sift_keypoints(np.zeros(shape, np.uint8))
    assert str(e.value) == ("image must be (H, W, 3) uint8 RGB or (H, W) uint8 grayscale, got shape ["
                            + ", ".join(str(s) for s in shape) + "]")


def test_image_type_refusals():
    for bad in (IMG.astype(np.float32), IMG.tolist()):
        with pytest.raises(TypeError):
            sift.detect_sift_keypoints(bad)
    with pytest.raises(OverflowError):
        sift.extract_sift(IMG, None, -1)


def test_rgb_goes_through_the_formula():
    rgb = np.stack([IMG, 255 - IMG, IMG // 2], axis=-1)
    grey = sift.detect_sift_keypoints(IMG)
    assert digest(*sift.detect_sift_keypoints(rgb, {"gray_formula": "R"})) == digest(*grey)
    # Any memory layout reads the same.
    strided = np.ascontiguousarray(rgb[:, ::-1, :])[:, ::-1, :]
    assert digest(*sift.detect_sift_keypoints(strided)) == digest(*sift.detect_sift_keypoints(rgb))
    assert digest(*sift.detect_sift_keypoints(np.asfortranarray(IMG))) == digest(*grey)
    assert digest(*sift.detect_sift_keypoints(rgb)) != digest(*sift.detect_sift_keypoints(rgb, {"gray_formula": "G"}))


@pytest.mark.parametrize("shape", [(0, 0), (0, 7), (7, 0), (0, 5, 3), (5, 0, 3)])
def test_empty_images_give_empty_arrays(shape):
    img = np.zeros(shape, np.uint8)
    p, a, r = sift.detect_sift_keypoints(img)
    assert p.shape == (0, 2) and a.shape == (0, 2, 2) and r.shape == (0,)
    p, a, d = sift.extract_sift(img)
    assert d.shape == (0, 128) and d.dtype == np.uint8
    assert sift.describe_keypoints(img, np.zeros((0, 2), np.float32), np.zeros((0, 2, 2), np.float32)).shape == (0, 128)


# --- results --------------------------------------------------------------------------------------------

def test_detections_follow_the_keypoint_convention():
    p, a, r = sift.detect_sift_keypoints(IMG, {"max_num_features": None})
    assert p.dtype == a.dtype == r.dtype == np.float32
    assert p.flags.c_contiguous and a.flags.c_contiguous
    h, w = IMG.shape
    assert np.all((p[:, 0] >= 0) & (p[:, 0] < w) & (p[:, 1] >= 0) & (p[:, 1] < h))
    sizes = (np.hypot(a[:, 0, 0], a[:, 1, 0]) + np.hypot(a[:, 0, 1], a[:, 1, 1])) / 2
    assert np.all(np.diff(sizes) <= 1e-6)  # largest first
    # Each shape is a scaled rotation.
    np.testing.assert_allclose(a[:, 0, 0], a[:, 1, 1], atol=1e-5)
    np.testing.assert_allclose(a[:, 0, 1], -a[:, 1, 0], atol=1e-5)
    assert np.all(r >= np.float32(0.0067))


def test_extract_sift_describes_a_prefix():
    p, a, d = sift.extract_sift(IMG, {"max_num_features": None})
    n = len(p)
    assert d.shape == (n, 128)
    p0, a0, d0 = sift.extract_sift(IMG, {"max_num_features": None}, max_described=0)
    assert d0.shape == (0, 128) and len(p0) == n
    p5, a5, d5 = sift.extract_sift(IMG, {"max_num_features": None}, 5)
    np.testing.assert_array_equal(d5, d[:5])
    assert sift.extract_sift(IMG, None, 10 ** 9)[2].shape[0] == len(sift.detect_sift_keypoints(IMG)[0])
    # Descriptors are normalised histograms: each has some weight and no byte above 255.
    assert np.all(d.astype(np.int64).sum(axis=1) > 0)


def test_redescribed_detections_match():
    p, a, d = sift.extract_sift(IMG, {"max_num_features": None})
    again = sift.describe_keypoints(IMG, p, a, {"max_num_features": None})
    assert again.shape == d.shape and again.dtype == np.uint8
    diff = np.abs(again.astype(np.int64) - d.astype(np.int64))
    assert diff.max() <= 1
    assert np.mean(np.all(diff == 0, axis=1)) >= 0.9
    # Any strides: reversed rows, read element by element.
    rev = sift.describe_keypoints(IMG, p[::-1], a[::-1])
    np.testing.assert_array_equal(rev, again[::-1])


@pytest.mark.parametrize("x, y, message", [
    (64, 10, "keypoint 0 at (64, 10) is outside the 64x48 image"),
    (12.5, 48, "keypoint 0 at (12.5, 48) is outside the 64x48 image"),
    (-3, 1, "keypoint 0 at (-3, 1) is outside the 64x48 image"),
    (float("nan"), 1, "keypoint 0 at (NaN, 1) is outside the 64x48 image"),
])
def test_describe_refusals(x, y, message):
    img = blobs(48, 64, seed=3)
    with pytest.raises(ValueError) as e:
        sift.describe_keypoints(img, np.array([[x, y]], np.float32), np.full((1, 2, 2), 2.0, np.float32))
    assert str(e.value) == message


def test_describe_shape_and_size_refusals():
    img = blobs(48, 64, seed=3)
    pos = np.array([[3, 3], [5, 5]], np.float32)
    with pytest.raises(ValueError) as e:
        sift.describe_keypoints(img, pos, np.zeros((2, 2, 2), np.float32))
    assert str(e.value) == "keypoint 0 has a scale of 0, which is not a positive size"
    with pytest.raises(ValueError) as e:
        sift.describe_keypoints(img, np.zeros((2, 3), np.float32), np.zeros((2, 2, 2), np.float32))
    assert str(e.value) == "positions must be (N, 2) float32, got shape [2, 3]"
    with pytest.raises(ValueError) as e:
        sift.describe_keypoints(img, pos, np.zeros((3, 2, 2), np.float32))
    assert str(e.value) == ("affine_shapes must be (N, 2, 2) float32 with the same N as positions (2), "
                            "got shape [3, 2, 2]")
    with pytest.raises(TypeError):
        sift.describe_keypoints(img, pos.astype(np.float64), np.zeros((2, 2, 2), np.float32))
    ok = sift.describe_keypoints(img, np.array([[-0.0, 0.0]], np.float32), np.eye(2, dtype=np.float32)[None] * 3)
    assert ok.shape == (1, 128)
    huge = sift.affine_shapes_from_similarity(np.array([1e9, 1e-9], np.float32), np.array([0.3, 0.3], np.float32))
    assert sift.describe_keypoints(img, np.array([[30, 20], [30, 20]], np.float32), huge).shape == (2, 128)


def test_affine_shapes_from_similarity():
    a = sift.affine_shapes_from_similarity(np.array([2.0, 3.0], np.float32), np.array([math.pi / 2, 0.0], np.float32))
    assert a.dtype == np.float32 and a.shape == (2, 2, 2)
    np.testing.assert_allclose(a[0], [[0, -2], [2, 0]], atol=1e-6)
    np.testing.assert_array_equal(a[1], [[3, 0], [0, 3]])
    assert sift.affine_shapes_from_similarity(np.zeros(0, np.float32), np.zeros(0, np.float32)).shape == (0, 2, 2)
    with pytest.raises(ValueError) as e:
        sift.affine_shapes_from_similarity(np.zeros(3, np.float32), np.zeros(2, np.float32))
    assert str(e.value) == "scales and orientations must have the same length, got 3 and 2"


def test_other_threads_run_during_detection():
    big = np.tile(IMG, (4, 4))
    started = threading.Event()
    seen = []

    def tick():
        started.wait()
        seen.append(time.perf_counter())

    worker = threading.Thread(target=tick)
    worker.start()
    started.set()
    sift.extract_sift(big, {"max_num_features": None})
    finished = time.perf_counter()
    worker.join()
    assert seen and seen[0] < finished


# --- switches, read once per process ----------------------------------------------------------------------

def test_results_do_not_depend_on_the_stripe_height():
    here = os.path.dirname(os.path.abspath(__file__))
    p, a, d = sift.extract_sift(IMG, {"max_num_features": None})
    want = digest(p, a, d)
    for rows in ("1", "65536"):
        assert run_child(CHILD_DIGEST.format(here=here), ORVANE_SIFT_STRIPE_ROWS=rows).stdout.strip() == want
    plain = {run_child(CHILD_DIGEST.format(here=here), ORVANE_SIFT_NO_AVX2="", ORVANE_SIFT_STRIPE_ROWS=rows)
             .stdout.strip() for rows in ("1", "32")}
    assert len(plain) == 1


@pytest.mark.parametrize("cap, blurs, processed", [("None", 21, 4), ("0", 13, 0)])
def test_operation_and_timing_lines(cap, blurs, processed):
    code = f"sift.extract_sift(np.full((64, 64), 100, np.uint8), {{'max_num_features': {cap}}})"
    err = run_child(code, ORVANE_SIFT_OPS="", ORVANE_SIFT_TIMING="").stderr.splitlines()
    ops = [line for line in err if line.startswith("SIFT_OP op=")]
    assert sum(" op=blur " in line for line in ops) == blurs
    assert sum(" op=upsample " in line for line in ops) == 1
    assert sum(" op=decimate " in line for line in ops) == 3
    assert any(line.startswith("SIFT_OP op=upsample w=128 h=128 px=16384 taps=0 ms=") for line in ops)
    assert any(line.startswith("SIFT_OP op=blur w=128 h=128 px=16384 taps=7 ms=") for line in ops)
    for line in ops:
        ms = line.rsplit("ms=", 1)[1]
        assert len(ms.split(".")[1]) == 4
    detect = [line for line in err if line.startswith("SIFT_TIMING detect build_ms=")]
    assert len(detect) == 1 and detect[0].endswith(f"n_kp=0 octaves={processed}/4")
    assert sum(line.startswith("SIFT_TIMING build base_ms=") for line in err) == 1
    assert sum(line.startswith("SIFT_TIMING describe describe_ms=") and line.endswith("n_desc=0") for line in err) == 1
    quiet = run_child(code).stderr
    assert "SIFT_" not in quiet
