"""The observation adjacency graph and the surfel normals fitted on it keep every bit of every column,
whatever the number of threads: the digests of bench/adjacency_normals_digest.py's cases and of the
normals bench's full scene, each run in a process of its own under one CPU and under the whole mask (the
pool sizes itself from the mask when it starts)."""

import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")

# Taken before the fits and the graph were made faster; a change of any bit changes them.
CASES_DIGEST = "cde8d1594ff85fc7"
BENCH_SCENE_DIGEST = "bb6172d00236498c57ee4f5eb08b951ddc652308e1e5a492fae3ea418224d163"

PROGRAM = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import adjacency_normals_digest as d
import surfel_normals_bench as snb
from orvane import _orvane
total = hashlib.sha256()
rng = np.random.default_rng(7)
d.cases("plane", d.plane_scene(), rng, False, total)
d.cases("crease", d.crease_scene(rng), rng, False, total)
print("cases", total.hexdigest()[:16])
s = snb.make_scene(317, 0.05)
out, graph, _, _ = snb.run_orvane(_orvane.analysis, s)
h = hashlib.sha256()
for columns in (graph, out):
    d.feed(h, columns)
print("scene", h.hexdigest())
"""


def digests(cpus):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", PROGRAM, BENCH], env=env, capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus), timeout=600)
    assert done.returncode == 0, done.stderr
    return dict(line.split(" ", 1) for line in done.stdout.splitlines() if line.startswith(("cases", "scene")))


@pytest.mark.parametrize("share", ["one", "all"])
def test_adjacency_and_normals_keep_their_bits_on_any_thread_count(share):
    mask = sorted(os.sched_getaffinity(0))
    if share == "all" and len(mask) == 1:
        pytest.skip("one CPU in the affinity mask")
    got = digests(mask[:1] if share == "one" else mask)
    assert got == {"cases": CASES_DIGEST, "scene": BENCH_SCENE_DIGEST}
