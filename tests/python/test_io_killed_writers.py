"""Writers killed in the middle of a write: the target keeps its old content, and the next write of the same
target removes the temporaries the killed writer left (and nothing else)."""

import ctypes
import multiprocessing
import os
import resource
import signal

import numpy as np
import pytest

import orvane.io as io
import orvane.spatial as sp
from test_io_camrig import columns as rig_columns
from test_io_matches import pairs_dict
from test_io_sift import feature_dict
from test_io_zuvo import recon_dict


def _write_killed(write, args, limit):
    ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE 0: no core file
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the interpreter ignores it
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    write(*args)


def die_writing(write, *args, limit=1):
    """Runs write(*args) in a child that the kernel kills (SIGXFSZ) as soon as a file it writes grows past
    `limit` bytes: a writer killed at a known moment of its write. The child is a fresh interpreter, not a
    fork: a fork of a process whose thread pool has started waits forever on workers it does not have. So
    `write` is a function at module level, which the child imports."""
    child = multiprocessing.get_context("spawn").Process(target=_write_killed, args=(write, args, limit))
    child.start()
    child.join(300)
    if child.exitcode is None:
        child.kill()
        child.join()
    assert child.exitcode == -signal.SIGXFSZ, child.exitcode


FOREST = sp.KdForest(np.random.default_rng(0).integers(0, 256, size=(200, 128), dtype=np.uint8), preset="fast",
                     seed=1)


def _write_sift(p):
    io.write_sift(p, feature_dict(n=200))


def _write_camrig(p):
    io.write_camrig(p, **rig_columns())


def _write_zuvo(p):
    io.write_zuvo(p, recon_dict())


def _write_matches(p):
    io.write_matches(p, pairs_dict())


def _write_kdf(p):
    sp.write_kdf(FOREST, p)  # never replaces: written where nothing is


def _write_colmap_db(p):
    io.write_colmap_db(p, {
        "cameras": [], "image_names": [], "camera_indexes": np.zeros(0, dtype=np.uint32),
        "quaternions_wxyz": np.zeros((0, 4)), "translations_xyz": np.zeros((0, 3)),
        "keypoints_per_image": [], "descriptors_per_image": []})


WRITERS = {
    "sift": ("a.sift", _write_sift),
    "camrig": ("a.camrig", _write_camrig),
    "zuvo": ("a.zuvo", _write_zuvo),
    "matches": ("a.matches", _write_matches),
    "kdf": ("a.kdf", _write_kdf),
    "colmap_db": ("a.db", _write_colmap_db),
}


@pytest.mark.parametrize("kind", WRITERS)
def test_the_next_write_removes_what_a_killed_writer_left(tmp_path, kind):
    name, write = WRITERS[kind]
    target = tmp_path / name
    if kind != "kdf":
        write(target)
    before = target.read_bytes() if target.exists() else None
    # Files that only look like temporaries are never touched.
    others = [name + ".tmp-mine", name + ".tmp00003039000000000a3f1c20", "b" + name]
    for other in others:
        (tmp_path / other).write_text("not a temporary")
    die_writing(write, target)
    assert (target.read_bytes() if target.exists() else None) == before
    left = set(os.listdir(tmp_path)) - {name, *others}
    assert left and all(n.startswith(name + ".tmp") for n in left)
    write(target)
    assert sorted(os.listdir(tmp_path)) == sorted([name, *others])
