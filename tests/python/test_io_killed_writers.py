"""Writers killed in the middle of a write: the target keeps its old content, and the next write of the same
target removes the temporaries the killed writer left (and nothing else)."""

import ctypes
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


def die_writing(write, limit=1):
    """Runs write() in a forked child that the kernel kills (SIGXFSZ) as soon as a file it writes grows past
    `limit` bytes: a writer killed at a known moment of its write."""
    pid = os.fork()
    if pid == 0:
        try:
            ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)  # PR_SET_DUMPABLE 0: no core file
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the interpreter ignores it
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            write()
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGXFSZ, status


FOREST = sp.KdForest(np.random.default_rng(0).integers(0, 256, size=(200, 128), dtype=np.uint8), preset="fast",
                     seed=1)


WRITERS = {
    "sift": ("a.sift", lambda p: io.write_sift(p, feature_dict(n=200))),
    "camrig": ("a.camrig", lambda p: io.write_camrig(p, **rig_columns())),
    "zuvo": ("a.zuvo", lambda p: io.write_zuvo(p, recon_dict())),
    "matches": ("a.matches", lambda p: io.write_matches(p, pairs_dict())),
    "kdf": ("a.kdf", lambda p: sp.write_kdf(FOREST, p)),  # never replaces: written where nothing is
    "colmap_db": ("a.db", lambda p: io.write_colmap_db(p, {
        "cameras": [], "image_names": [], "camera_indexes": np.zeros(0, dtype=np.uint32),
        "quaternions_wxyz": np.zeros((0, 4)), "translations_xyz": np.zeros((0, 3)),
        "keypoints_per_image": [], "descriptors_per_image": []})),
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
    die_writing(lambda: write(target))
    assert (target.read_bytes() if target.exists() else None) == before
    left = set(os.listdir(tmp_path)) - {name, *others}
    assert left and all(n.startswith(name + ".tmp") for n in left)
    write(target)
    assert sorted(os.listdir(tmp_path)) == sorted([name, *others])
