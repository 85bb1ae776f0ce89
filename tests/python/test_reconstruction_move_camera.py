"""EditedReconstruction.move_camera: one image put at a new placement, a new version returned."""

import numpy as np
import pytest

from orvane import _orvane
from test_reconstruction_noise import scene

rec = _orvane.reconstruction
ER = rec.EditedReconstruction

KEYS = ["image", "rotation_deg", "translation", "translation_scene", "observed", "retriangulated", "kept",
        "rotated_bearings", "residual_before_px", "residual_after_px", "map"]


def edited():
    return ER(rec.ZuvoReconstruction.from_data("/nowhere", scene(sigma=0.0)))


def test_moving_a_camera_to_its_own_pose_keeps_everything():
    e = edited()
    before = [e.point(i)["position"] for i in range(e.point_count)]
    t = e.materialize()[0].translations[1]
    # Identity rotations: the centre is −t, and (2, 0, 0, 0) normalises to the identity.
    moved, report = e.move_camera(1, (2.0, 0.0, 0.0, 0.0), tuple(-t))
    assert list(report) == KEYS
    assert report["image"] == 1
    assert report["rotation_deg"] == pytest.approx(0.0, abs=1e-9)
    assert report["translation"] == pytest.approx(0.0, abs=1e-12)
    assert report["observed"] == 12
    assert report["retriangulated"] + report["kept"] + report["rotated_bearings"] == report["observed"]
    assert report["residual_before_px"].dtype == np.float64 and report["residual_before_px"].shape == (2,)
    assert report["map"].kind == "chain"
    assert isinstance(moved, ER) and moved.deleted_count == 0 and moved.point_count == e.point_count
    for i in range(e.point_count):
        np.testing.assert_allclose(moved.point(i)["position"], before[i], atol=1e-5)


@pytest.mark.parametrize("args, error, text", [
    ((4, (1, 0, 0, 0), (0, 0, 0)), ValueError, "image 4 is past the 4 images of the reconstruction"),
    ((0, (0, 0, 0, 0), (0, 0, 0)), ValueError,
     "the pose is not a finite placement: its rotation must be a unit quaternion and its translation finite"),
    ((0, (1, 0, 0, 0), (0, float("nan"), 0)), ValueError, "the pose is not a finite placement"),
    ((0, (1, 0, 0), (0, 0, 0)), ValueError, None),
    ((-1, (1, 0, 0, 0), (0, 0, 0)), OverflowError, None),
    (("0", (1, 0, 0, 0), (0, 0, 0)), TypeError, None),
])
def test_refusals_leave_the_receiver_as_it_was(args, error, text):
    e = edited()
    e.delete_point(3)
    with pytest.raises(error) as caught:
        e.move_camera(*args)
    if text:
        assert str(caught.value) == text or str(caught.value).startswith(text)
    assert (e.point_count, e.deleted_count) == (11, 1)


def test_an_edited_version_is_materialised_first_and_mapped():
    e = edited()
    e.delete_point(0)
    moved, report = e.move_camera(0, (1, 0, 0, 0), (0.1, 0, 0))
    assert moved.point_count == 11 and moved.deleted_count == 0
    assert report["map"].forward(0) is None
    assert report["map"].forward(1) == 0
    assert report["translation"] == pytest.approx(0.1)
