"""Arguments a hostile or careless caller passes: iteration counts without end (Ctrl-C must stop them),
sizes that no memory holds, and parameters that are not finite numbers."""

import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from orvane import _orvane as o
from sanitizer_runtime import under_address_sanitizer

# ---- Ctrl-C stops a call that would run for ever --------------------------------------------------------------

# A patch cloud of 300000 patches on the textured plane of the patch kernel tests, for a call that counts them.
CLOUD_CALL = """
    import sys
    sys.path.insert(0, %r)
    import test_patches_kernels as k
    views, images = k.SCENE
    n = 300_000
    u = np.tile([0.15, 0, 0], (n, 1)).astype(np.float32)
    v = np.tile([0, 0.15, 0], (n, 1)).astype(np.float32)
    cloud = k.PC.from_halfvec_arrays(u, v, np.tile([0.0, 0.0, k.PLANE_Z], (n, 1)))
    lists = %s
    def call():
        cloud.%s, resolution=48, progress=o.ProgressCounter())
"""

# Each snippet defines `call()`, which would run for hours or for ever.
ENDLESS = {
    "evenly_distributed_sphere_points": """
        def call():
            o.spherical.evenly_distributed_sphere_points(200, iterations=4_000_000_000, seed=1)
    """,
    "SphericalTileRig": """
        def call():
            o.spherical.SphericalTileRig(60, 0.01, relax_iterations=1_000_000_000, seed=1)
    """,
    "estimate_alignment_rs": """
        rng = np.random.default_rng(0)
        p = rng.normal(size=(400, 3))
        q = p + rng.normal(scale=0.01, size=p.shape)
        def call():
            o.analysis.estimate_alignment_rs(p, q, rounds=2**63 - 1, keep_fraction=0.5)
    """,
    "ransac_alignment_rs": """
        rng = np.random.default_rng(0)
        p = rng.normal(size=(200, 3))
        q = p + rng.normal(scale=0.01, size=p.shape)
        def call():
            o.analysis.ransac_alignment_rs(p, q, max_iterations=2**63 - 1)
    """,
    "build_frustum_intersection_pairs_py": """
        import sys
        sys.path.insert(0, %r)
        from test_analysis_scene import frustum_inputs
        kw = frustum_inputs()
        def call():
            o.analysis.build_frustum_intersection_pairs_py(**kw, num_samples=4_000_000_000)
    """ % os.path.dirname(os.path.abspath(__file__)),
    "baseline_directions": """
        rng = np.random.default_rng(0)
        ri = rng.normal(size=(300, 3)); ri /= np.linalg.norm(ri, axis=1, keepdims=True)
        rj = rng.normal(size=(300, 3)); rj /= np.linalg.norm(rj, axis=1, keepdims=True)
        offsets = np.array([0, 300], dtype=np.int64)
        def call():
            o.geometry.baseline_directions(ri, rj, offsets, 0.0, 2**63 - 1, 0.8)
    """,
    # The calls that count their work in a ProgressCounter: a minute or more of patches or clusters.
    "refine_cluster_patches": """
        img = (np.random.default_rng(1).random((64, 64)) * 255).astype(np.uint8)
        pos, shp = np.array([[32, 32]], np.float32), np.array([[[1.5, 0], [0, 1.5]]], np.float32)
        n = 1_000_000
        starts = np.arange(0, 2 * n + 1, 2, dtype=np.uint32)
        images, features = np.tile(np.array([0, 1], np.uint32), n), np.zeros(2 * n, np.uint32)
        def call():
            o.matching.refine_cluster_patches([img, img], [pos, pos], [shp, shp], starts, images, features,
                                              progress=o.ProgressCounter())
    """,
    **{name: CLOUD_CALL % (os.path.dirname(os.path.abspath(__file__)), lists, call) for name, lists, call in [
        ("select_views", "dict.fromkeys(range(n), k.ALL)", "select_views(views, images, candidate_views=lists"),
        ("validate_member_coherence", "dict.fromkeys(range(n), k.ALL)",
         "validate_member_coherence(views, images, member_views=lists"),
        ("refine_normals", "[k.ALL] * n", "refine_normals(views, images, view_indices=lists"),
    ]},
}

CHILD = """
import resource, signal, sys, time
import numpy as np
from orvane import _orvane as o
# Started from a background job, the child inherits SIGINT ignored; take it as a terminal's Ctrl-C would.
signal.signal(signal.SIGINT, signal.default_int_handler)
{setup}
{handler}
print("ready", flush=True)
try:
    call()
except {expected}:
    used = resource.getrusage(resource.RUSAGE_SELF)
    print("stopped", time.monotonic(), used.ru_utime + used.ru_stime, flush=True)
    sys.exit(0)
print("returned", flush=True)
sys.exit(1)
"""


def cpu_seconds(pid):
    """User plus system CPU seconds a live process has used so far, all its threads together."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def interrupt_child(setup, handler="", expected="KeyboardInterrupt"):
    """Runs `call()` in a child, sends SIGINT 0.5 s into it and returns how long the child took from the
    signal to catching `expected`: the seconds on the clock and the CPU seconds it used in that time."""
    script = CHILD.format(setup=textwrap.dedent(setup), handler=textwrap.dedent(handler), expected=expected)
    env = dict(os.environ)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.5)
        assert child.poll() is None, "the call ended before the signal"
        sent, cpu_sent = time.monotonic(), cpu_seconds(child.pid)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, (out, err)
    words = out.split()
    assert words[0] == "stopped", (out, err)
    return float(words[1]) - sent, float(words[2]) - cpu_sent


def stopped_soon(latency, bound):
    """Within `bound` seconds on the clock, or, on a machine so loaded that the child got less than a core
    meanwhile, within `bound` CPU seconds of its own work: a call that checks for signals too seldom fails
    both."""
    seconds, cpu = latency
    return 0.0 <= seconds < bound or 0.0 <= cpu < bound


@pytest.mark.parametrize("name", sorted(ENDLESS))
def test_ctrl_c_stops_an_endless_call_with_keyboard_interrupt(name):
    latency = interrupt_child(ENDLESS[name])
    # Instrumented code runs several times slower between its interruption checks.
    bound = 10.0 if under_address_sanitizer() else 1.0
    assert stopped_soon(latency, bound), f"{name} took {latency[0]:.3f} s ({latency[1]:.3f} CPU s) to stop"


def test_the_exception_of_a_signal_handler_is_the_one_raised():
    handler = """
        import signal
        class Halt(Exception):
            pass
        def halt(signum, frame):
            raise Halt()
        signal.signal(signal.SIGINT, halt)
    """
    latency = interrupt_child(ENDLESS["ransac_alignment_rs"], handler, expected="Halt")
    assert stopped_soon(latency, 1.0), latency


def test_a_signal_handler_that_raises_nothing_lets_the_call_finish():
    script = textwrap.dedent("""
        import signal, sys, threading, os, time
        import numpy as np
        from orvane import _orvane as o
        seen = []
        signal.signal(signal.SIGINT, lambda s, f: seen.append(s))
        threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        points = o.spherical.evenly_distributed_sphere_points(500, iterations=1500, seed=3)
        assert time.monotonic() - started > 0.2, "too quick to see the signal"
        assert points.shape == (500, 3) and np.isfinite(points).all() and seen == [signal.SIGINT]
        print("finished")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "finished", done.stderr


def test_interruptible_calls_give_the_same_answers_on_any_thread():
    import threading
    rng = np.random.default_rng(5)
    p = rng.normal(size=(50, 3))
    q = 2.0 * p + 1.0
    here = o.analysis.ransac_alignment_rs(p, q, max_iterations=50)
    sphere = o.spherical.evenly_distributed_sphere_points(100, seed=9)
    there = {}

    def work():
        there["mask"] = o.analysis.ransac_alignment_rs(p, q, max_iterations=50)
        there["sphere"] = o.spherical.evenly_distributed_sphere_points(100, seed=9)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    np.testing.assert_array_equal(here, there["mask"])
    np.testing.assert_array_equal(sphere, there["sphere"])
    assert here.all()


# ---- sizes that no memory holds are refused before anything is allocated --------------------------------------

def quick(call):
    """Runs `call`, which must raise, and returns its exception; well inside a second of the process's own CPU
    time, so nothing was built (CPU time, which a loaded machine does not stretch as it stretches the clock)."""
    started = time.process_time()
    with pytest.raises(Exception) as info:
        call()
    assert time.process_time() - started < 1.0
    return info.value


def no_rows_covered_by_finer(n_owners):
    empty_i = np.zeros(0, np.int64)
    empty_f = np.zeros(0, np.float64)
    return o.analysis.covered_by_finer(empty_i, empty_i, np.zeros((0, 2)), empty_f, empty_f, n_owners)


def no_images_frustum_pairs(num_samples):
    z = np.zeros(0)
    u = np.zeros(0, np.uint32)
    return o.analysis.build_frustum_intersection_pairs_py(np.zeros((0, 4)), np.zeros((0, 3)), z, z, z, z, u, u,
                                                          np.zeros((0, 4), np.uint32), z, z,
                                                          num_samples=num_samples)


def refine_nothing(resolution):
    none = np.zeros(0, np.uint32)
    return o.matching.refine_cluster_patches([], [], [], np.zeros(1, np.uint32), none, none,
                                             resolution=resolution)


def huge_camera():
    # 80000 x 50000 pixels: 4e9 of them.
    return o.geometry.CameraIntrinsics("PINHOLE", 80000, 50000, {"focal_length_x": 40000.0, "focal_length_y": 40000.0,
                                                                 "principal_point_x": 40000.0,
                                                                 "principal_point_y": 25000.0})


SIZES = [
    ("SphericalTileRig n", lambda: o.spherical.SphericalTileRig(2**40, 0.01), MemoryError,
     r"^n = 1099511627776 needs \d+ bytes of point and neighbour storage, more than this machine's memory holds$"),
    ("SphericalTileRig n 2^63", lambda: o.spherical.SphericalTileRig(2**63 - 1, 0.01), MemoryError,
     r"^n = 9223372036854775807 needs more than 2\^64 bytes of point and neighbour storage"),
    ("evenly_distributed_sphere_points n", lambda: o.spherical.evenly_distributed_sphere_points(2**40), MemoryError,
     r"^n = 1099511627776 needs \d+ bytes of point and neighbour storage"),
    # A cutoff past the whole sphere lists every point as every point's neighbour.
    ("evenly_distributed_sphere_points cutoff",
     lambda: o.spherical.evenly_distributed_sphere_points(2_000_000, cutoff_multiplier=1e4), MemoryError,
     r"^n = 2000000 needs \d+ bytes of point and neighbour storage"),
    ("covered_by_finer n_owners", lambda: no_rows_covered_by_finer(2**40), ValueError,
     r"^n_owners = 1099511627776 is more than the 0 rows can fill: a result of 1099511627776 entries would be "
     r"nearly all empty$"),
    ("covered_by_finer n_owners 2^63", lambda: no_rows_covered_by_finer(2**63 - 1), MemoryError,
     r"^cannot allocate a result of 1 x 9223372036854775807 slots$"),
    ("build_frustum_intersection_pairs_py num_samples", lambda: no_images_frustum_pairs(2**63), ValueError,
     r"^num_samples must be at most 4294967295, got 9223372036854775808$"),
    ("refine_cluster_patches resolution", lambda: refine_nothing(2**32 - 1), ValueError,
     r"^resolution must be at most 1024 template samples per axis, got 4294967295$"),
    ("warp_from_atlas_with_rotation dst",
     lambda: o.spherical.SphericalTileRig(20, 0.05, seed=1).warp_from_atlas_with_rotation(
         huge_camera(), o.geometry.RotQuaternion(1.0, 0.0, 0.0, 0.0)), MemoryError,
     r"^dst \(80000 x 50000 pixels\) needs 64000000000 bytes of warp map, more than this machine's memory holds$"),
]


@pytest.mark.parametrize("case", SIZES, ids=[c[0] for c in SIZES])
def test_a_size_past_memory_is_refused_at_once_with_a_sentence(case):
    _, call, kind, pattern = case
    error = quick(call)
    assert type(error) is kind
    assert len(error.args) == 1
    assert re.search(pattern, error.args[0]), error.args[0]


def test_descriptor_search_refuses_a_k_past_memory(tmp_path):
    from test_bench_searches import Corpus, seeded
    corpus = Corpus(tmp_path)
    track = seeded()
    for k, kind, start in [(2**63, MemoryError, "cannot allocate a result of"),
                           (2**40, ValueError, "k = 1099511627776 is more than the")]:
        error = quick(lambda: o.bench.search_descriptors(track, 0, corpus.positions, corpus.shapes, corpus.forest,
                                                          k=k))
        assert type(error) is kind and error.args[0].startswith(start), error.args


def test_source_clusters_holds_no_mark_per_image_it_is_not_shown():
    from test_analysis_clusters import selection
    small = o.analysis.source_clusters(**selection())
    started = time.process_time()
    huge = o.analysis.source_clusters(**dict(selection(), n_images=2**63 - 1))
    assert time.process_time() - started < 1.0
    # With every frame inside the image count, only the count changed: frame 9 now counts too.
    wide = o.analysis.source_clusters(**dict(selection(), n_images=10))
    assert list(huge) == list(wide)
    for key in huge:
        np.testing.assert_array_equal(np.asarray(huge[key]), np.asarray(wide[key]))
    assert small.keys() == huge.keys()


# ---- parameters that are not finite numbers are refused where they enter ---------------------------------------

def rig(**kw):
    return o.spherical.SphericalTileRig(20, 0.05, seed=1, **kw)


def tiny_reconstruction():
    from test_reconstruction_noise import scene
    return o.reconstruction.ZuvoReconstruction.from_data("/nowhere", scene())


NON_FINITE = [
    (lambda v: o.spherical.evenly_distributed_sphere_points(30, step_size=v, seed=1),
     "step_size must be finite and within [0, 1e18]", [math.nan, math.inf, 1e308, -1.0, 1e19]),
    (lambda v: rig(relax_step_size=v), "relax_step_size must be finite and within [0, 1e18]",
     [math.nan, -math.inf, 1e300, -0.5]),
    # A NaN floor is no floor and +inf an infinite one, not refusals.
    (lambda v: tiny_reconstruction().inspect_point(0, noise_px=v),
     "noise_px must be >= 0, or NaN for no floor", [-1.0, -math.inf, -5e-324]),
    (lambda v: tiny_reconstruction().triangulation_diagnostics(noise_px=v),
     "noise_px must be >= 0, or NaN for no floor", [-1.0, -math.inf, -5e-324]),
]


@pytest.mark.parametrize("case", NON_FINITE, ids=["sphere step_size", "rig relax_step_size", "inspect_point",
                                                  "triangulation_diagnostics"])
def test_a_parameter_that_is_no_finite_number_is_refused_where_it_enters(case):
    call, sentence, values = case
    for v in values:
        with pytest.raises(ValueError) as info:
            call(v)
        assert info.value.args == (sentence,), v


def test_finite_relaxation_steps_still_give_unit_vectors():
    for step in [0.0, 0.05, 3.0, 1e18]:
        p = o.spherical.evenly_distributed_sphere_points(40, step_size=step, seed=2)
        np.testing.assert_allclose(np.linalg.norm(p, axis=1), 1.0, atol=1e-5)
    r = rig(relax_step_size=0.0)
    np.testing.assert_allclose(np.linalg.norm(r.directions(), axis=1), 1.0, atol=1e-6)
    d = tiny_reconstruction().triangulation_diagnostics(noise_px=0.0)
    assert set(d) == {"condition_number", "depth_sigma", "inverse_depth_z"}
