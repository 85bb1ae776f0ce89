"""Argument rules every binding shares: path arguments, conversion notes, dtype comparison by value."""

import inspect
import os
import pathlib
import pickle
import re

import numpy as np
import pytest

from orvane import _orvane
from test_signatures import public_callables

io = _orvane.io
rc = _orvane.reconstruction
sp = _orvane.spatial

# ---- paths holding a NUL character ----

# The operating system would take a name only up to its NUL, so "a.zuvo\0.txt" would write "a.zuvo".
NUL = "cut.out\0.txt"
CUT = "cut.out"


def nul_sentence(name):
    return f"argument '{name}' contains a NUL character, which no path can hold"


def recon():
    import test_reconstruction
    return rc.ZuvoReconstruction.from_data("/nowhere", test_reconstruction.recon_dict())


def matches_file(folder):
    import test_io_matches
    path = folder / "given.matches"
    io.write_matches(path, test_io_matches.pairs_dict(False))
    return io.MatchesFile(path)


def forest():
    rng = np.random.default_rng(0)
    return sp.KdForest(rng.integers(0, 256, (40, 128), dtype=np.uint8), preset="fast")


def lazy_forest(folder):
    path = folder / "given.kdf"
    if not path.exists():
        sp.write_kdf(forest(), path)
    return sp.LazyKdForest(path)


def rig():
    return _orvane.spherical.SphericalTileRig(4, 0.2, seed=2)


# Each public callable that takes a path: (parameter, call of the path given, made in the folder `tmp`).
# The arguments before the path are sound, so that the path is the first refused; those after it are not
# examined.
PATH_CALLS = {
    "orvane.geometry.resect_images": ("cluster_patches_path", lambda p, tmp: _orvane.geometry.resect_images(
        recon(), ["img_0.jpg"], cluster_patches_path=p)),
    "orvane.io.read_zuvo": ("path", lambda p, tmp: io.read_zuvo(p)),
    "orvane.io.read_zuvo_metadata": ("path", lambda p, tmp: io.read_zuvo_metadata(p)),
    "orvane.io.read_zuvo_content_hash": ("path", lambda p, tmp: io.read_zuvo_content_hash(p)),
    "orvane.io.write_zuvo": ("path", lambda p, tmp: io.write_zuvo(p, __import__("test_io_zuvo").recon_dict())),
    "orvane.io.verify_zuvo": ("path", lambda p, tmp: io.verify_zuvo(p)),
    "orvane.io.image_dimensions": ("path", lambda p, tmp: io.image_dimensions(p)),
    "orvane.io.read_sift": ("path", lambda p, tmp: io.read_sift(p)),
    "orvane.io.read_sift_metadata": ("path", lambda p, tmp: io.read_sift_metadata(p)),
    "orvane.io.read_sift_partial": ("path", lambda p, tmp: io.read_sift_partial(p, 3)),
    "orvane.io.write_sift": ("path", lambda p, tmp: io.write_sift(p, {})),
    "orvane.io.verify_sift": ("path", lambda p, tmp: io.verify_sift(p)),
    "orvane.io.SiftWriteQueue.submit": ("path", lambda p, tmp: io.SiftWriteQueue().submit(p, {})),
    "orvane.io.read_matches": ("path", lambda p, tmp: io.read_matches(p)),
    "orvane.io.read_matches_metadata": ("path", lambda p, tmp: io.read_matches_metadata(p)),
    "orvane.io.write_matches": ("path", lambda p, tmp: io.write_matches(
        p, __import__("test_io_matches").pairs_dict(False))),
    "orvane.io.verify_matches": ("path", lambda p, tmp: io.verify_matches(p)),
    "orvane.io.MatchesFile": ("path", lambda p, tmp: io.MatchesFile(p)),
    "orvane.io.MatchesFile.save": ("path", lambda p, tmp: matches_file(tmp).save(p)),
    "orvane.io.read_camrig_metadata": ("path", lambda p, tmp: io.read_camrig_metadata(p)),
    "orvane.io.read_camrig": ("path", lambda p, tmp: io.read_camrig(p)),
    "orvane.io.verify_camrig": ("path", lambda p, tmp: io.verify_camrig(p)),
    "orvane.io.write_camrig": ("path", lambda p, tmp: io.write_camrig(p, "rig", "generic", [], [], None, None, None)),
    "orvane.io.read_colmap_binary": ("dir", lambda p, tmp: io.read_colmap_binary(p)),
    "orvane.io.write_colmap_binary": ("dir", lambda p, tmp: io.write_colmap_binary(p, {})),
    "orvane.io.write_colmap_db": ("db_path", lambda p, tmp: io.write_colmap_db(p, {})),
    "orvane.io.read_colmap_db_matches": ("db_path", lambda p, tmp: io.read_colmap_db_matches(p)),
    "orvane.io.write_web_export": ("out_dir", lambda p, tmp: io.write_web_export(recon(), p)),
    "orvane.reconstruction.ZuvoReconstruction.load": ("path", lambda p, tmp: rc.ZuvoReconstruction.load(p)),
    "orvane.reconstruction.ZuvoReconstruction.from_data": ("workspace_dir", lambda p, tmp: (
        rc.ZuvoReconstruction.from_data(p, __import__("test_reconstruction").recon_dict()))),
    "orvane.reconstruction.ZuvoReconstruction.save": ("path", lambda p, tmp: recon().save(p)),
    "orvane.reconstruction.EditedReconstruction.resect_image_in_place": ("cluster_patches_path", lambda p, tmp: (
        rc.EditedReconstruction(recon()).resect_image_in_place(0, cluster_patches_path=p))),
    "orvane.bench.NearbyTrackSources": ("sift[1]", lambda p, tmp: _orvane.bench.NearbyTrackSources(
        rc.EditedReconstruction(recon()), sift=["img_0.sift", p, "img_2.sift"])),
    "orvane.matching.background_floor_clusters_kdf": ("path", lambda p, tmp: (
        _orvane.matching.background_floor_clusters_kdf(p, np.zeros(2, np.uint32)))),
    "orvane.spatial.KdForest.constellation_at_pixel": ("sift_path", lambda p, tmp: (
        forest().constellation_at_pixel(p, (1.0, 2.0), 5.0, {}))),
    "orvane.spatial.LazyKdForest": ("path", lambda p, tmp: sp.LazyKdForest(p)),
    "orvane.spatial.LazyKdForest.constellation_at_pixel": ("sift_path", lambda p, tmp: (
        lazy_forest(tmp).constellation_at_pixel(p, (1.0, 2.0), 5.0, image_index=0))),
    "orvane.spatial.write_kdf": ("path", lambda p, tmp: sp.write_kdf(forest(), p)),
    "orvane.spatial.read_kdf": ("path", lambda p, tmp: sp.read_kdf(p)),
    "orvane.spatial.kdf_file_summary": ("path", lambda p, tmp: sp.kdf_file_summary(p)),
    "orvane.spatial.verify_kdf": ("path", lambda p, tmp: sp.verify_kdf(p)),
    "orvane.spatial.verify_sift_sources": ("path", lambda p, tmp: sp.verify_sift_sources(p)),
    "orvane.spherical.SphericalTileRig.write_camrig": ("path", lambda p, tmp: rig().write_camrig(p)),
    "orvane.spherical.SphericalTileRig.read_camrig": ("path", lambda p, tmp: (
        _orvane.spherical.SphericalTileRig.read_camrig(p))),
}

# Paths whose os.fspath must be a str, so that bytes are refused as a type.
STR_ONLY = {"orvane.geometry.resect_images"}

# Parameters whose names read like paths but that are no file the call opens.
NOT_PATHS = {
    ("orvane.io.camrig_pattern_matches", "relative_path"),  # a text matched against a pattern
    ("orvane.io.camrig_pattern_frame_index", "relative_path"),
    ("orvane.matching.ClusterCovisibility.from_matches", "matches_file"),  # a MatchesFile object
}

PATH_NAME = re.compile(r"(^|_)(path|dir|file|filename|directory|folder|sift)$")


def path_parameters():
    """(qualified name, parameter) of every public callable whose parameter is named like a path."""
    found = set()
    for name, obj in public_callables():
        # A class is called through its __init__, which is listed under its own name too.
        name = name.removesuffix(".__init__")
        try:
            parameters = inspect.signature(obj).parameters
        except (TypeError, ValueError):
            continue
        found.update((name, p) for p in parameters if PATH_NAME.search(p))
    return found


def test_every_path_parameter_is_in_the_table():
    listed = {(name, param.split("[")[0]) for name, (param, _) in PATH_CALLS.items()} | NOT_PATHS
    listed.add(("orvane.reconstruction.ZuvoReconstruction.save", "workspace_path"))
    assert path_parameters() - listed == set()
    assert set(PATH_CALLS) <= {name for name, _ in path_parameters()}


@pytest.mark.parametrize("name", sorted(PATH_CALLS))
def test_a_path_holding_nul_is_refused_naming_the_argument(name, tmp_path, monkeypatch):
    param, call = PATH_CALLS[name]
    monkeypatch.chdir(tmp_path)
    # The given path as str, as os.PathLike and as bytes, each refused the same way.
    for given in (NUL, pathlib.Path(NUL)) + (() if name in STR_ONLY else (os.fsencode(NUL),)):
        before = sorted(os.listdir(tmp_path))
        with pytest.raises(ValueError) as info:
            call(given, tmp_path)
        assert str(info.value) == nul_sentence(param)
        assert not os.path.lexists(CUT)
        # Nothing else is made either, except the inputs the call was given.
        made = set(os.listdir(tmp_path)) - set(before)
        assert made <= {"given.matches", "given.kdf"}


def test_a_recorded_workspace_path_holding_nul_is_refused(tmp_path):
    r = recon()
    with pytest.raises(ValueError) as info:
        r.save(tmp_path / "r.zuvo", operation="test", workspace_path="/ws\0/other")
    assert str(info.value) == nul_sentence("workspace_path")
    assert os.listdir(tmp_path) == []


def test_paths_without_nul_still_pass(tmp_path):
    # The same names without the NUL reach the file system: here a missing file, named in full.
    with pytest.raises(OSError, match="cut.out.txt"):
        io.read_zuvo(tmp_path / "cut.out.txt")
    io.write_zuvo(os.fsencode(tmp_path / "bytes.zuvo"), __import__("test_io_zuvo").recon_dict())
    assert io.read_zuvo(str(tmp_path / "bytes.zuvo"))["metadata"]["point_count"] > 0


# ---- the note of a refused conversion ----

def f64(*shape):
    return np.zeros(shape)


def f32(*shape):
    return np.zeros(shape, np.float32)


def u32(*shape):
    return np.zeros(shape, np.uint32)


def covisibility():
    return _orvane.matching.ClusterCovisibility.from_arrays(np.array([0, 2, 3], np.uint32),
                                                          np.array([0, 1, 1], np.uint32), 2)


NOT_NDARRAY = "'ndarray' object is not an instance of 'ndarray'"

# (call, exception, sentence, note): the sentence is the conversion's own; the note names the parameter and
# says what was wanted and what came.
NOTED = [
    # arrays of another dtype or number of dimensions, or no array at all
    (lambda: _orvane.geometry.poses_colmap_to_canonical(np.zeros(4, np.int32), f64(1, 3)), TypeError, NOT_NDARRAY,
     "while processing 'quats_wxyz': expected float64 with 2 dimensions, got int32 with 1"),
    (lambda: _orvane.geometry.baseline_directions(f64(3, 3), f64(3, 3), np.zeros(3, np.int32), 0.1, 5, 0.5),
     TypeError, NOT_NDARRAY, "while processing 'offsets': expected int64 with 1 dimension, got int32 with 1"),
    (lambda: _orvane.analysis.build_observation_adjacency(f64(3, 2), np.zeros(3, np.int64), u32(3), None, None, None,
                                                          None, None, b_max=1.0),
     TypeError, NOT_NDARRAY,
     "while processing 'track_point_indexes': expected uint32 with 1 dimension, got int64 with 1"),
    (lambda: _orvane.flow.compose_flow(f64(4, 4), f32(4, 4), f32(4, 4), f32(4, 4)), TypeError, NOT_NDARRAY,
     "while processing 'flow_ab_u': expected float32 with 2 dimensions, got float64 with 2"),
    (lambda: _orvane.flow.advect_points(f32(3, 2), f32(4, 4, 1), f32(4, 4)), TypeError, NOT_NDARRAY,
     "while processing 'flow_u': expected float32 with 2 dimensions, got float32 with 3"),
    (lambda: recon().filter_points_by_mask([True, False]), TypeError,
     "'list' object is not an instance of 'ndarray'",
     "while processing 'mask': expected bool with 1 dimension, got list"),
    (lambda: _orvane.sift.extract_sift(f32(8, 8)), TypeError, NOT_NDARRAY,
     "while processing 'image': expected uint8 with 2 dimensions, got float32 with 2"),
    # negative and oversized unsigned integers
    (lambda: covisibility().nearest(-1, 3), OverflowError, "can't convert negative int to unsigned",
     "while processing 'image': expected an unsigned 32-bit integer, got -1"),
    (lambda: covisibility().nearest(2**32, 3), OverflowError, "int too big to convert to an unsigned 32-bit integer",
     "while processing 'image': expected an unsigned 32-bit integer, got 4294967296"),
    (lambda: covisibility().nearest(0, -3), OverflowError, "can't convert negative int to unsigned",
     "while processing 'k': expected an unsigned 64-bit integer, got -3"),
    (lambda: _orvane.geometry.baseline_directions(f64(3, 3), f64(3, 3), np.zeros(3, np.int64), 0.1, -5, 0.5),
     OverflowError, "can't convert negative int to unsigned",
     "while processing 'rounds': expected an unsigned 64-bit integer, got -5"),
    (lambda: _orvane.spherical.SphericalTileRig(-4, 0.2), OverflowError, "can't convert negative int to unsigned",
     "while processing 'n': expected an unsigned 64-bit integer, got -4"),
    (lambda: rig().direction(-1), OverflowError, "can't convert negative int to unsigned",
     "while processing 'idx': expected an unsigned 64-bit integer, got -1"),
    (lambda: rc.EditedReconstruction(recon()).point(-1), OverflowError, "can't convert negative int to unsigned",
     "while processing 'index': expected an unsigned 32-bit integer, got -1"),
    (lambda: recon().inspect_point(-1), OverflowError, "can't convert negative int to unsigned",
     "while processing 'point_index': expected an unsigned 64-bit integer, got -1"),
    # a refusal without a detail keeps the plain note
    (lambda: _orvane.spherical.SphericalTileRig("4", 0.2), TypeError, "'str' object cannot be interpreted as an integer",
     "while processing 'n'"),
]


@pytest.mark.parametrize("call, kind, sentence, note", NOTED)
def test_a_refused_conversion_notes_what_was_expected_and_what_came(call, kind, sentence, note):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == sentence
    assert info.value.__notes__ == [note]


# ---- dtypes compared by value ----

def pickled(a):
    # An unpickled array's dtype equals the original's but is another object.
    b = pickle.loads(pickle.dumps(a))
    assert b.dtype == a.dtype and b.dtype is not a.dtype
    return b


def same(x, y):
    if isinstance(x, dict):
        assert list(x) == list(y)
        for k in x:
            same(x[k], y[k])
    elif isinstance(x, np.ndarray):
        np.testing.assert_array_equal(x, y)
    elif isinstance(x, (list, tuple)):
        assert len(x) == len(y)
        for a, b in zip(x, y):
            same(a, b)
    elif isinstance(x, float) and np.isnan(x):
        assert np.isnan(y)
    else:
        assert x == y


def star_with_extras(wrap):
    import test_analysis_scene as tas
    p, o, nb, v, s = tas.star(n=1)
    ring = np.array([[0.0, 1, 0], [-1, 0, 0], [0, -1, 0], [0.7, 0.7, 0], [-0.7, 0.7, 0]])
    return _orvane.analysis.estimate_adjacency_surfel_normals(p, o, nb, v, s, extras={0: wrap(ring)})


def given_normals(wrap):
    import test_reconstruction as tr
    d = tr.recon_dict()
    given = np.tile(np.array([[0.0, 0.0, 1.0]], np.float32), (tr.N_POINTS, 1))
    given[1] = 0.0
    d["normals_xyz"] = wrap(given)
    return rc.ZuvoReconstruction.from_data("/w", d).normals


RNG = np.random.default_rng(3)
TILE = RNG.integers(0, 256, (7, 7, 3), dtype=np.uint8)
DESCRIPTORS = RNG.integers(0, 256, (40, 128), dtype=np.uint8)
PHOTO = np.repeat(np.repeat(RNG.integers(0, 256, (8, 8), dtype=np.uint8), 4, axis=0), 4, axis=1)

# Calls whose result must not depend on whether their arrays went through pickle: wrap(a) gives the array
# to pass, itself or its unpickled copy.
BY_VALUE = {
    "zncc_self_similarity_parts uint8": lambda wrap: _orvane.patches.zncc_self_similarity_parts(wrap(TILE)),
    "zncc_self_similarity_parts float32": lambda wrap: _orvane.patches.zncc_self_similarity_parts(
        wrap(TILE.astype(np.float32) / 255)),
    "zncc_self_similarity_parts_stack uint8": lambda wrap: _orvane.patches.zncc_self_similarity_parts_stack(
        wrap(np.stack([TILE, TILE[::-1]]))),
    "estimate_adjacency_surfel_normals extras": star_with_extras,
    "ZuvoReconstruction.from_data normals_xyz": given_normals,
    "poses_colmap_to_canonical": lambda wrap: _orvane.geometry.poses_colmap_to_canonical(
        wrap(np.tile([1.0, 0, 0, 0], (2, 1))), wrap(f64(2, 3) + 1)),
    "compose_flow": lambda wrap: _orvane.flow.compose_flow(*[wrap(f32(4, 4) + k) for k in range(4)]),
    "extract_sift": lambda wrap: _orvane.sift.extract_sift(wrap(PHOTO)),
    "KdForest and its query": lambda wrap: sp.KdForest(wrap(DESCRIPTORS), preset="fast", seed=1).query(
        wrap(DESCRIPTORS[:5]), k=3),
}


@pytest.mark.parametrize("name", sorted(BY_VALUE))
def test_an_unpickled_array_is_taken_like_the_original(name):
    call = BY_VALUE[name]
    same(call(lambda a: a), call(pickled))
