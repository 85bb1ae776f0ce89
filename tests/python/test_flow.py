"""orvane.flow: dense optical flow, flow composition and point advection."""

import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import orvane.flow as fl
from argument_notes import noted

PRESETS = ["fast", "default", "high_quality"]


def texture(h, w, dx=0.0, dy=0.0):
    """A smooth 8-bit texture sampled at (x − dx, y − dy): the flow from texture(0, 0) to it is (dx, dy)."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    x, y = x - dx, y - dy
    v = (0.5 + 0.2 * np.sin(0.21 * x + 0.09 * y) + 0.15 * np.cos(0.13 * x - 0.24 * y)
         + 0.1 * np.sin(0.185 * x + 0.41 * y))
    return np.clip(np.round(v * 255.0), 0, 255).astype(np.uint8)


def interior_median(a):
    h, w = a.shape
    return float(np.median(a[h // 4:3 * h // 4, w // 4:3 * w // 4]))


# --- NumPy reference of the clamp-to-edge bilinear sample, in single precision --------------------------

def ref_sample(field, x, y):
    h, w = field.shape
    gx = (np.asarray(x, np.float32) - np.float32(0.5)).astype(np.float32)
    gy = (np.asarray(y, np.float32) - np.float32(0.5)).astype(np.float32)
    x0 = np.floor(np.nan_to_num(gx, nan=0.0))
    y0 = np.floor(np.nan_to_num(gy, nan=0.0))
    fx = (gx - x0).astype(np.float32)
    fy = (gy - y0).astype(np.float32)
    cx0 = np.clip(x0, 0, w - 1).astype(np.int64)
    cx1 = np.clip(x0 + 1, 0, w - 1).astype(np.int64)
    cy0 = np.clip(y0, 0, h - 1).astype(np.int64)
    cy1 = np.clip(y0 + 1, 0, h - 1).astype(np.int64)
    one = np.float32(1)
    return ((one - fx) * (one - fy) * field[cy0, cx0] + fx * (one - fy) * field[cy0, cx1]
            + (one - fx) * fy * field[cy1, cx0] + fx * fy * field[cy1, cx1])


def random_flow(rng, h, w, scale=3.0):
    return (rng.normal(0, scale, (h, w)).astype(np.float32), rng.normal(0, scale, (h, w)).astype(np.float32))


# --- module surface ---------------------------------------------------------------------------------------

def test_functions_are_registered_in_order_with_text_signatures():
    assert fl.__all__ == ["gpu_available", "compute_optical_flow", "compute_optical_flow_timed",
                          "compute_optical_flow_with_init", "compose_flow", "advect_points", "WarpMap",
                          "ImagePyramid"]
    sigs = {
        "gpu_available": "()",
        "compute_optical_flow": "(img_a, img_b, preset=None, use_gpu=None)",
        "compute_optical_flow_timed": "(img_a, img_b, preset=None, use_gpu=None)",
        "compute_optical_flow_with_init":
            "(img_a, img_b, initial_flow_u, initial_flow_v, preset=None, use_gpu=None)",
        "compose_flow": "(flow_ab_u, flow_ab_v, flow_bc_u, flow_bc_v)",
        "advect_points": "(points, flow_u, flow_v)",
    }
    for name, sig in sigs.items():
        assert getattr(fl, name).__text_signature__ == sig
    assert fl.compose_flow.__doc__.splitlines()[0] == \
        "Compose two flow fields: result(x) = flow_ab(x) + flow_bc(x + flow_ab(x))."


def test_the_gpu_answer_is_stable():
    first = fl.gpu_available()
    assert isinstance(first, bool)
    assert fl.gpu_available() is first


def test_with_the_gpu_switched_off_none_is_available():
    script = """
import numpy as np
import orvane.flow as fl
a = np.zeros((40, 48), np.uint8)
f = np.zeros((40, 48), np.float32)
assert fl.gpu_available() is False
for call in (lambda: fl.compute_optical_flow(a, a, None, True),
             lambda: fl.compute_optical_flow_timed(a, a, "fast", True),
             lambda: fl.compute_optical_flow_with_init(a, a, f, f, use_gpu=True)):
    try:
        call()
    except RuntimeError as e:
        assert str(e) == "use_gpu=True but no GPU is available", e
    else:
        raise AssertionError("no RuntimeError")
u, v = fl.compute_optical_flow(a, a)
assert not u.any()
print("ok")
"""
    env = dict(os.environ, ORVANE_GPU_OFF="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


needs_gpu = pytest.mark.skipif(not fl.gpu_available(), reason="no GL 4.5 compute device here")


@needs_gpu
def test_the_gpu_gives_the_cpu_flow_up_to_rounding():
    # "high_quality" on 464 x 432 pixels runs level 1 (232 x 216, past gpu_min_pixels) and the final
    # upsampling on the device.
    a, b = texture(432, 464), texture(432, 464, 2.5, -1.0)
    cpu = fl.compute_optical_flow_timed(a, b, "high_quality", False)
    gpu = fl.compute_optical_flow_timed(a, b, "high_quality", True)
    diff = np.maximum(np.abs(gpu["flow_u"] - cpu["flow_u"]), np.abs(gpu["flow_v"] - cpu["flow_v"]))
    assert np.percentile(diff, 99) < 0.05
    assert gpu["per_level"][-1] == (1, 232, 216, 0.0, 0.0)
    assert cpu["per_level"][-1][4] > 0.0
    assert abs(interior_median(gpu["flow_u"]) - 2.5) < 0.2
    # None takes the GPU when there is one.
    u, v = fl.compute_optical_flow(a, b, "high_quality")
    np.testing.assert_array_equal(u, gpu["flow_u"])
    np.testing.assert_array_equal(v, gpu["flow_v"])
    init = fl.compute_optical_flow_with_init(a, b, cpu["flow_u"], cpu["flow_v"], "high_quality", True)
    assert np.percentile(np.abs(init[0] - cpu["flow_u"]), 50) < 0.2


# --- checks, in their order --------------------------------------------------------------------------------

A = texture(40, 48)
F32 = np.zeros((40, 48), np.float32)


@pytest.mark.parametrize("call, exc, text, note", [
    (lambda: fl.compute_optical_flow(A.astype(np.float32), A), TypeError, None, "img_a"),
    (lambda: fl.compute_optical_flow(A, A[None]), TypeError, None, "img_b"),
    (lambda: fl.compute_optical_flow(A, A, 3), TypeError, None, "preset"),
    (lambda: fl.compute_optical_flow(A, A, "fast", 1), TypeError, None, "use_gpu"),
    (lambda: fl.compute_optical_flow(A, A[:, :40], "nope", True), ValueError,
     "img_a and img_b must have the same shape", None),
    (lambda: fl.compute_optical_flow(A, A, "Fast"), ValueError,
     "Unknown preset 'Fast'. Use 'fast', 'default', or 'high_quality'.", None),
    (lambda: fl.compute_optical_flow_timed(A, A, "DEFAULT", True), ValueError,
     "Unknown preset 'DEFAULT'. Use 'fast', 'default', or 'high_quality'.", None),
    (lambda: fl.compute_optical_flow_with_init(A, A, F32, F32.astype(np.float64)), TypeError, None,
     "initial_flow_v"),
    (lambda: fl.compute_optical_flow_with_init(A, A[1:], F32[1:], F32, "x"), ValueError,
     "img_a and img_b must have the same shape", None),
    (lambda: fl.compute_optical_flow_with_init(A, A, F32, F32[:, 1:], "x"), ValueError,
     "Initial flow arrays must have the same shape as images", None),
    (lambda: fl.compute_optical_flow_with_init(A, A, F32, F32, "x", True), ValueError,
     "Unknown preset 'x'. Use 'fast', 'default', or 'high_quality'.", None),
    (lambda: fl.compose_flow(F32, F32, F32, F32.astype(np.float64)), TypeError, None, "flow_bc_v"),
    (lambda: fl.compose_flow(F32, F32, F32[1:], F32), ValueError, "All flow arrays must have the same shape", None),
    (lambda: fl.advect_points(np.zeros((3, 3), np.float32), F32, F32[1:]), ValueError,
     "flow_u and flow_v must have the same shape", None),
    (lambda: fl.advect_points(np.zeros((3, 3), np.float32), F32, F32), ValueError,
     "points must have shape (N, 2)", None),
    (lambda: fl.advect_points(np.zeros((3, 2)), F32, F32), TypeError, None, "points"),
])
def test_argument_checks(call, exc, text, note):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text
    if note is not None:
        assert info.value.__notes__ == [noted(note)]


# --- optical flow ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("preset", PRESETS + [None])
def test_identical_images_give_exactly_zero_flow(preset):
    img = texture(96, 128)
    u, v = fl.compute_optical_flow(img, img, preset, False)
    assert u.shape == v.shape == (96, 128)
    assert u.dtype == v.dtype == np.float32
    assert u.flags.c_contiguous and u.flags.owndata is not None
    assert not u.any() and not v.any()


@pytest.mark.parametrize("shift", [(3.0, 0.0), (3.0, -2.0)])
@pytest.mark.parametrize("preset", ["default", "high_quality"])
def test_shifted_texture_is_recovered(shift, preset):
    a, b = texture(144, 192), texture(144, 192, *shift)
    u, v = fl.compute_optical_flow(a, b, preset)
    assert abs(interior_median(u) - shift[0]) < 0.2
    assert abs(interior_median(v) - shift[1]) < 0.2


def test_default_preset_is_none_and_untimed_equals_timed():
    a, b = texture(72, 100), texture(72, 100, 1.5, 0.5)
    u0, v0 = fl.compute_optical_flow(a, b)
    u1, v1 = fl.compute_optical_flow(a, b, "default", None)
    d = fl.compute_optical_flow_timed(a, b, preset="default")
    for x in (u1, d["flow_u"]):
        np.testing.assert_array_equal(u0, x)
    np.testing.assert_array_equal(v0, v1)
    np.testing.assert_array_equal(v0, d["flow_v"])


def test_any_layout_gives_the_flow_of_the_contiguous_copy():
    a, b = texture(90, 80), texture(90, 80, 2.0, 1.0)
    at, bt = a.T, b.T  # transposed views, not contiguous
    assert not at.flags.c_contiguous
    want = fl.compute_optical_flow(np.ascontiguousarray(at), np.ascontiguousarray(bt))
    got = fl.compute_optical_flow(at, bt)
    for w, g in zip(want, got):
        np.testing.assert_array_equal(w, g)
    wide = np.zeros((90, 160), np.uint8)
    wide[:, ::2] = a
    sliced = fl.compute_optical_flow(wide[:, ::2], b)
    np.testing.assert_array_equal(sliced[0], fl.compute_optical_flow(a, b)[0])


def test_timed_dict():
    a = texture(64, 640)
    d = fl.compute_optical_flow_timed(a, a, "default", False)
    assert list(d) == ["pyramid_build", "dis_total", "variational_total", "upsample_total", "total",
                       "levels_processed", "per_level", "flow_u", "flow_v"]
    for k in ["pyramid_build", "dis_total", "variational_total", "upsample_total", "total"]:
        assert isinstance(d[k], float) and d[k] >= 0.0
    assert d["levels_processed"] == 3 == len(d["per_level"])
    assert [row[:3] for row in d["per_level"]] == [(5, 20, 2), (4, 40, 4), (3, 80, 8)]
    assert all(isinstance(x, float) for row in d["per_level"] for x in row[3:])
    fast = fl.compute_optical_flow_timed(texture(20, 15), texture(20, 15), "fast")
    assert fast["levels_processed"] == 1 and fast["per_level"][0][:3] == (3, 1, 2)
    assert fast["variational_total"] == 0.0


def test_with_init_keeps_a_constant_flow_on_flat_images():
    flat = np.full((64, 64), 128, np.uint8)
    u, v = fl.compute_optical_flow_with_init(flat, flat, np.full((64, 64), 8, np.float32),
                                             np.zeros((64, 64), np.float32), "default")
    np.testing.assert_allclose(u, 8.0, atol=1e-5)
    assert not v.any()
    # Transposed initial flows are read in logical order.
    iu = np.full((64, 64), 8, np.float32)
    iu[:, 40:] = 0.0
    got = fl.compute_optical_flow_with_init(flat, flat, np.ascontiguousarray(iu.T).T, np.zeros((64, 64), np.float32))
    want = fl.compute_optical_flow_with_init(flat, flat, iu, np.zeros((64, 64), np.float32))
    np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("shape", [(0, 10), (7, 0), (0, 0)])
def test_images_without_pixels_give_empty_flows(shape):
    img = np.zeros(shape, np.uint8)
    for u, v in [fl.compute_optical_flow(img, img), fl.compute_optical_flow_with_init(
            img, img, np.zeros(shape, np.float32), np.zeros(shape, np.float32))]:
        assert u.shape == v.shape == shape and u.dtype == np.float32
    d = fl.compute_optical_flow_timed(img, img, "fast")
    assert d["flow_u"].shape == shape and d["levels_processed"] == 0 and d["per_level"] == []


def test_results_kept_or_dropped_never_share_storage():
    # A result handed to NumPy keeps its values however many later results are made, whether earlier
    # ones were dropped (their storage serving again) or kept, on this thread or others.
    pairs = [(texture(96, 128), texture(96, 128, 1.5, -0.5)), (texture(96, 128, 3.0), texture(96, 128, 2.0, 1.0))]
    want = [tuple(np.copy(x) for x in fl.compute_optical_flow(a, b, "high_quality")) for a, b in pairs]
    kept = []
    for i in range(6):
        a, b = pairs[i % 2]
        kept.append(fl.compute_optical_flow(a, b, "high_quality"))
        d = fl.compute_optical_flow_timed(a, b, "high_quality")
        del d  # dropped at once: its lists serve the next results
    results = [None] * 4

    def work(k):
        a, b = pairs[k % 2]
        results[k] = [fl.compute_optical_flow(a, b, "high_quality") for _ in range(3)]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (u, v) in enumerate(kept):
        np.testing.assert_array_equal(u, want[i % 2][0])
        np.testing.assert_array_equal(v, want[i % 2][1])
    for k, rs in enumerate(results):
        for u, v in rs:
            np.testing.assert_array_equal(u, want[k % 2][0])
            np.testing.assert_array_equal(v, want[k % 2][1])


def test_other_threads_run_while_the_flow_is_computed():
    a, b = texture(480, 640), texture(480, 640, 2.0, 1.0)
    state = {"ticks": 0}
    done = threading.Event()

    def tick():
        while not done.is_set():
            state["ticks"] += 1
            time.sleep(0.0002)

    worker = threading.Thread(target=tick)
    worker.start()
    try:
        before = state["ticks"]
        fl.compute_optical_flow(a, b, "high_quality")
        during = state["ticks"] - before
    finally:
        done.set()
        worker.join()
    assert during >= 3


# --- composition and advection -------------------------------------------------------------------------------

def test_composition_matches_a_numpy_reference():
    rng = np.random.default_rng(7)
    h, w = 23, 31
    ab_u, ab_v = random_flow(rng, h, w, 6.0)  # many samples fall outside and clamp
    bc_u, bc_v = random_flow(rng, h, w)
    u, v = fl.compose_flow(ab_u, ab_v, bc_u, bc_v)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    sx = (xx + np.float32(0.5)) + ab_u
    sy = (yy + np.float32(0.5)) + ab_v
    np.testing.assert_allclose(u, ab_u + ref_sample(bc_u, sx, sy), atol=1e-5)
    np.testing.assert_allclose(v, ab_v + ref_sample(bc_v, sx, sy), atol=1e-5)
    # Transposed inputs read like their copies.
    t = fl.compose_flow(ab_u.T, ab_v.T, bc_u.T, bc_v.T)
    c = fl.compose_flow(*(np.ascontiguousarray(x.T) for x in (ab_u, ab_v, bc_u, bc_v)))
    np.testing.assert_array_equal(t[0], c[0])
    np.testing.assert_array_equal(t[1], c[1])


def test_composition_special_cases():
    rng = np.random.default_rng(3)
    bc_u, bc_v = random_flow(rng, 9, 12)
    zero = np.zeros((9, 12), np.float32)
    u, v = fl.compose_flow(zero, zero, bc_u, bc_v)
    np.testing.assert_array_equal(u, bc_u)
    np.testing.assert_array_equal(v, bc_v)
    ab_u = zero.copy()
    ab_u[2, 3] = np.nan
    u, v = fl.compose_flow(ab_u, zero, bc_u, bc_v)
    assert np.isnan(u[2, 3]) and np.isnan(v[2, 3])
    far = np.full((9, 12), 100.0, np.float32)  # every sample lands on the bottom-right pixel
    u, _ = fl.compose_flow(far, far, bc_u, bc_v)
    np.testing.assert_allclose(u, 100.0 + bc_u[-1, -1])
    for shape in [(0, 5), (5, 0), (0, 0)]:
        e = np.zeros(shape, np.float32)
        u, v = fl.compose_flow(e, e, e, e)
        assert u.shape == v.shape == shape


def test_advection_matches_a_numpy_reference():
    rng = np.random.default_rng(11)
    fu, fv = random_flow(rng, 17, 21)
    pts = np.concatenate([rng.uniform(-5, 26, (200, 2)), [[0.5, 0.5], [40.0, -9.0]]]).astype(np.float32)
    out = fl.advect_points(pts, fu, fv)
    assert out.shape == (202, 2) and out.dtype == np.float32
    np.testing.assert_allclose(out[:, 0], pts[:, 0] + ref_sample(fu, pts[:, 0], pts[:, 1]), atol=1e-5)
    np.testing.assert_allclose(out[:, 1], pts[:, 1] + ref_sample(fv, pts[:, 0], pts[:, 1]), atol=1e-5)
    f32 = np.float32
    assert tuple(out[200]) == (f32(0.5) + fu[0, 0], f32(0.5) + fv[0, 0])
    assert tuple(out[201]) == (f32(40.0) + fu[0, -1], f32(-9.0) + fv[0, -1])
    np.testing.assert_array_equal(fl.advect_points(np.ascontiguousarray(pts.T).T, fu.T.copy().T, fv), out)


def test_advection_special_cases():
    zero = np.zeros((6, 8), np.float32)
    pts = np.array([[1.2, 3.4], [-2.0, 9.0]], np.float32)
    np.testing.assert_array_equal(fl.advect_points(pts, zero, zero), pts)
    assert fl.advect_points(np.zeros((0, 2), np.float32), zero, zero).shape == (0, 2)
    moved = fl.advect_points(np.array([[np.nan, 1.0]], np.float32), zero + 1, zero)
    assert np.isnan(moved[0, 0])
    # A field without pixels has nothing to sample: points stay put.
    for shape in [(0, 4), (4, 0)]:
        e = np.zeros(shape, np.float32)
        np.testing.assert_array_equal(fl.advect_points(pts, e, e), pts)
