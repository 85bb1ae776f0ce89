"""orvane.geometry.estimate_intrinsics: its answer dictionary, its own reading of `columns`, the two
observation forms and the refusal sentences."""

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane
from test_geometry_focal_vote import SCAN_VOTE_KEYS, capture, cluster_file
from argument_notes import noted

g = _orvane.geometry

KEYS = ["camera_model", "confirmed", "focal_px", "verdict_votes", "escalation", "screening_vote", "vote", "camera"]
U = np.uint32


@pytest.fixture(scope="module")
def cap():
    return capture(n_images=6, n_points=200, seed=5)


@pytest.fixture(scope="module")
def both(cap):
    return g.estimate_intrinsics(*cap, seed=2)


def without_camera(r):
    return {k: v for k, v in r.items() if k != "camera"}


def test_default_runs_both_columns(cap, both):
    r = both
    assert list(r) == KEYS
    assert r["escalation"] is None and r["screening_vote"] is None
    assert r["vote"] == g.focal_vote(*cap, seed=2, columns=["pinhole", "equidistant"])
    assert [c["camera_model"] for c in r["vote"]["columns"]] == ["Pinhole", "EquidistantFisheye"]
    assert r["camera_model"] == r["vote"]["camera_model"] == "Pinhole"
    assert r["confirmed"] is None
    assert r["focal_px"] == r["vote"]["focal_px"]
    assert abs(r["focal_px"] / 1000.0 - 1.0) < 0.03
    pinhole = r["vote"]["columns"][0]
    assert r["verdict_votes"] == [v for v in pinhole["scan_votes"] if v["certified"]]
    assert r["verdict_votes"] and list(r["verdict_votes"][0]) == SCAN_VOTE_KEYS
    cam = r["camera"]
    assert isinstance(cam, g.CameraIntrinsics)
    assert cam.model == "SIMPLE_PINHOLE"
    assert cam.focal_lengths == (r["focal_px"], r["focal_px"])
    assert cam.principal_point == (800.0, 600.0) and (cam.width, cam.height) == (1600, 1200)


def test_auto_escalates_a_weak_pinhole_vote(cap, both):
    # A translating capture gives a stray rotation vote far from the epipolar family, on a thin pool.
    r = g.estimate_intrinsics(*cap, seed=2, columns="auto")
    assert list(r) == KEYS
    assert r["escalation"] == ["family_disagreement", "thin_pool"]
    assert r["screening_vote"] == g.focal_vote(*cap, seed=2)
    assert r["vote"] == both["vote"]
    assert r["camera_model"] == "Pinhole" and r["focal_px"] == both["focal_px"]
    assert r["verdict_votes"] == both["verdict_votes"]
    # The camera is sized by the screening vote's closed-form focal.
    assert r["camera"].model == "SIMPLE_PINHOLE"
    assert r["camera"].focal_lengths[0] == r["screening_vote"]["focal_px"]


def test_auto_keeps_a_convincing_pinhole_vote():
    rotating = capture(f=1200.0, rotating=True)
    r = g.estimate_intrinsics(*rotating, seed=3, columns="AUTO")
    assert r["vote"]["n_pool"] >= 10 and r["vote"]["family"] == "Rotation"
    assert r["escalation"] == [] and r["screening_vote"] is None
    assert r["vote"]["columns"] == [] and r["verdict_votes"] == []
    assert r["camera_model"] == "Pinhole" and r["confirmed"] is None
    assert abs(r["focal_px"] / 1200.0 - 1.0) < 0.01
    assert r["vote"] == g.focal_vote(*rotating, seed=3)
    assert r["camera"].model == "SIMPLE_PINHOLE" and r["camera"].focal_lengths[0] == r["focal_px"]


def test_auto_escalates_a_degenerate_vote():
    empty = (np.array([0], U), np.zeros(0, U), np.zeros((0, 2), np.float32), 100, 100)
    r = g.estimate_intrinsics(*empty, columns="Auto")
    assert r["escalation"] == ["no_consensus", "thin_pool"]
    assert r["screening_vote"]["focal_px"] is None and r["screening_vote"]["columns"] == []
    assert r["vote"]["focal_px"] is None and r["vote"]["camera_model"] is None
    assert r["camera_model"] is None and r["confirmed"] is None and r["focal_px"] is None
    assert r["verdict_votes"] == [] and r["camera"] is None


def test_named_columns(cap):
    one = g.estimate_intrinsics(*cap, seed=2, columns=["pinhole"])
    assert one["confirmed"] is None and one["escalation"] is None
    assert one["vote"]["columns"] == [] and one["camera_model"] == "Pinhole"
    assert one["vote"] == g.focal_vote(*cap, seed=2)
    fish = g.estimate_intrinsics(*cap, seed=2, columns=("Fish-Eye",))
    assert fish["camera_model"] == "EquidistantFisheye" and fish["confirmed"] is None
    assert fish["camera"] is None  # no pinhole column to size a pinhole camera from
    assert len(fish["vote"]["columns"]) == 1
    assert g.estimate_intrinsics(*cap, seed=2, columns=[])["vote"]["columns"] == []


def five():
    return np.zeros(5, U), np.zeros((5, 2), np.float32)


COLUMNS_SENTENCE = 'columns must be "auto" or a sequence of column names ("pinhole", "equidistant"); got '


@pytest.mark.parametrize("call, exc, message", [
    (lambda: g.estimate_intrinsics([0, 1], *five(), 10, 10), TypeError,
     "the first argument must be a MatchesFile or a (n_clusters + 1,) uint32 cluster_starts array"),
    (lambda: g.estimate_intrinsics(np.array([0, 5], U), *five(), 10), ValueError,
     "the array form takes cluster_starts, member_images, member_positions, width and height"),
    (lambda: g.estimate_intrinsics(np.array([0, 5], U), np.zeros(5, U), np.zeros((5, 2), np.int32), 10, 10),
     TypeError, "member_positions must be a (n_members, 2) float32 or float64 array"),
    (lambda: g.estimate_intrinsics(np.array([0, 3, 2, 5], U), np.zeros(5, U), np.zeros((5, 3), np.float32), 10, 10),
     ValueError, "member_positions must have shape (n_members, 2)"),
    (lambda: g.estimate_intrinsics(np.array([0, 5], U), np.zeros(4, U), np.zeros((5, 2), np.float32), 10, 10),
     ValueError, "member_images and member_positions must share n_members"),
    (lambda: g.estimate_intrinsics(np.array([1, 5], U), *five(), 10, 10), ValueError,
     "cluster_starts must have at least one entry and open at 0"),
    (lambda: g.estimate_intrinsics(np.array([0, 3, 2, 5], U), *five(), 10, 10), ValueError,
     "cluster_starts must be nondecreasing"),
    (lambda: g.estimate_intrinsics(np.array([0, 4], U), *five(), 10, 10), ValueError,
     "cluster_starts must close at the member count (5), not 4"),
    # The observations are checked before the columns.
    (lambda: g.estimate_intrinsics(np.array([0, 4], U), *five(), 10, 10, columns="x"), ValueError,
     "cluster_starts must close at the member count (5), not 4"),
    (lambda: g.estimate_intrinsics(np.array([0, 5], U), *five(), 10, 10, columns="pinhole"), ValueError,
     COLUMNS_SENTENCE + '"pinhole"'),
    (lambda: g.estimate_intrinsics(np.array([0, 5], U), *five(), 10, 10, columns="autos"), ValueError,
     COLUMNS_SENTENCE + '"autos"'),
    (lambda: g.estimate_intrinsics(np.array([0, 5], U), *five(), 10, 10, columns='a"\n'), ValueError,
     COLUMNS_SENTENCE + '"a\\"\\n"'),
    (lambda: g.estimate_intrinsics(np.array([0, 5], U), *five(), 10, 10, columns=["pinhole", "opencv"]), ValueError,
     'unknown camera-model column "opencv" (expected "pinhole" or "equidistant")'),
])
def test_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_columns_of_the_wrong_type_are_the_conversions_error():
    for bad in (3, ["pinhole", 3]):
        with pytest.raises(TypeError) as info:
            g.estimate_intrinsics(np.array([0, 5], U), *five(), 10, 10, columns=bad)
        assert not any("columns" in n for n in getattr(info.value, "__notes__", []))
    with pytest.raises(TypeError) as info:
        g.estimate_intrinsics(np.array([0, 5], U), *five(), 10, 10, min_rotation_mass=None)
    assert info.value.__notes__ == ["while processing 'min_rotation_mass'"]
    with pytest.raises(OverflowError):
        g.estimate_intrinsics(np.array([0, 5], U), *five(), 10, 10, min_rotation_mass=-1)
    with pytest.raises(TypeError):
        g.estimate_intrinsics(np.array([0, 5], U), *five(), 10, 10, 0)  # seed is keyword-only


def test_matches_file_form(cap, both, tmp_path):
    f = cluster_file(tmp_path / "c.matches", cap)
    r = g.estimate_intrinsics(f, seed=2)
    assert without_camera(r) == without_camera(both)
    assert r["camera"] == both["camera"]
    with pytest.raises(ValueError) as info:
        g.estimate_intrinsics(f, height=3000)
    assert str(info.value) == ("the MatchesFile form takes no observation arrays: the file states its own members "
                               "and image size")
    n = int(cap[1].max()) + 1
    dims = np.array([[4000, 3000]] * n, np.uint32)
    dims[1] = [3000, 4000]
    names = ["a.jpg", "b.jpg"] + [f"{i}.jpg" for i in range(2, n)]
    mixed = cluster_file(tmp_path / "m.matches", cap, dims=dims, names=names)
    with pytest.raises(ValueError) as info:
        g.estimate_intrinsics(mixed, columns="auto")
    assert str(info.value) == ("the images of this .matches file have more than one resolution and the vote "
                               "estimates ONE shared camera: b.jpg is 3000x4000, not the 4000x3000 of the first image")


def test_releases_the_interpreter_lock(cap, tmp_path):
    assert releases_the_lock(lambda: g.estimate_intrinsics(*cap, seed=2, columns=["pinhole"]))
    f = cluster_file(tmp_path / "l.matches", cap)
    assert releases_the_lock(lambda: g.estimate_intrinsics(f, seed=2, columns=["pinhole"]))


@pytest.mark.parametrize("fn", [g.focal_vote, g.estimate_intrinsics])
def test_declared_parameters_convert_in_declaration_order(fn):
    with pytest.raises(TypeError) as info:
        fn(np.array([0, 5], U), np.zeros(5, np.int64), np.zeros((5, 2), np.float32), 10, 10, seed="x")
    assert info.value.__notes__ == [noted("member_images")]
