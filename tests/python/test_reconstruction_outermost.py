"""ZuvoReconstruction.outermost_keypoints: the keypoints furthest from each camera's principal point."""

import numpy as np
import pytest

from orvane import _orvane
from test_reconstruction_noise import CX, CY, F, scene, write_sifts

ZR = _orvane.reconstruction.ZuvoReconstruction

KEYS = ["camera", "images", "observed", "detected", "detected_images"]
REACH = ["radius_px", "theta_deg", "image", "xy"]


def oracle(xy, image_of_row, camera_of_image, camera):
    """The first row of the largest radius among the camera's rows, with its pinhole angle."""
    rows = [k for k in range(len(xy)) if camera_of_image[image_of_row[k]] == camera]
    if not rows:
        return None
    r = np.hypot(xy[rows, 0] - CX, xy[rows, 1] - CY)
    k = rows[int(np.argmax(r))]
    radius = float(r.max())
    return {"radius_px": radius, "theta_deg": np.degrees(np.arctan(radius / F)), "image": int(image_of_row[k]),
            "xy": (float(xy[k, 0]), float(xy[k, 1]))}


def check(got, want):
    assert list(got) == REACH
    assert got["image"] == want["image"]
    assert got["xy"] == pytest.approx(want["xy"])
    assert got["radius_px"] == pytest.approx(want["radius_px"], rel=1e-12)
    assert got["theta_deg"] == pytest.approx(want["theta_deg"], rel=1e-9)


def test_camera_list_is_filtered_and_observed_keypoints_match_an_independent_search():
    d = scene(camera_of_image=(0, 2, 0, 2), n_cameras=3)
    r = ZR.from_data("/nowhere", d)
    got = r.outermost_keypoints(cameras=[2, 0, 2, 99])
    assert [o["camera"] for o in got] == [0, 2]
    xy = d["keypoints_xy"].astype(np.float64)
    for o in got:
        assert list(o) == KEYS
        assert o["images"] == 2
        check(o["observed"], oracle(xy, d["image_indexes"], d["camera_indexes"], o["camera"]))
        # No .sift files in the workspace: nothing detected, and no error.
        assert o["detected"] is None and o["detected_images"] == 0
    every = r.outermost_keypoints()
    assert [o["camera"] for o in every] == [0, 1, 2]
    assert every[1] == {"camera": 1, "images": 0, "observed": None, "detected": None, "detected_images": 0}


def test_detected_features_come_from_the_sift_files_and_can_be_left_unread(tmp_path):
    d = scene(camera_of_image=(0, 1, 0, 1), n_cameras=2)
    write_sifts(tmp_path, d)
    (tmp_path / "img_3.jpg.sift").unlink()
    r = ZR.from_data(str(tmp_path), d)
    got = r.outermost_keypoints(cameras=(1,))
    assert len(got) == 1 and got[0]["detected_images"] == 1 and got[0]["images"] == 2
    # Every .sift file holds all track rows' keypoints, so image 1's file alone gives camera 1's detected one.
    xy = d["keypoints_xy"].astype(np.float64)
    check(got[0]["detected"], oracle(xy, np.ones(len(xy), np.int64), d["camera_indexes"], 1))
    off = r.outermost_keypoints(read_sift_files=False)
    assert all(o["detected"] is None and o["detected_images"] == 0 for o in off)
    assert all(o["observed"] is not None for o in off)


@pytest.mark.parametrize("kwargs, error", [
    ({"cameras": "0"}, TypeError),
    ({"cameras": 0}, TypeError),
    ({"cameras": [0.5]}, TypeError),
    ({"cameras": [-1]}, OverflowError),
    ({"read_sift_files": 1}, TypeError),
])
def test_bad_arguments_are_refused_naming_them(kwargs, error):
    r = ZR.from_data("/nowhere", scene())
    with pytest.raises(error) as caught:
        r.outermost_keypoints(**kwargs)
    assert any(next(iter(kwargs)) in note for note in getattr(caught.value, "__notes__", []))
    with pytest.raises(TypeError):
        r.outermost_keypoints([0])  # keyword-only
