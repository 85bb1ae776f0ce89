"""EditedReconstruction.bundle_adjust, switch_camera_model (both classes) and resect_image_in_place: each
returns a new version with an empty overlay and a report ending in its point map; a refusal leaves the
receiver as it was."""

import numpy as np
import pytest

from lock_probe import releases_the_lock
from orvane import _orvane
from test_reconstruction_noise import scene as noisy

rec = _orvane.reconstruction
geo = _orvane.geometry
ER = rec.EditedReconstruction
ZR = rec.ZuvoReconstruction

BA_KEYS = ["images", "points", "observations", "points_deleted", "median_residual_before",
           "median_residual_after", "cameras", "free_point_decision", "map"]
CAMERA_KEYS = ["camera", "images", "focal_before", "focal_after", "focal_released", "distortion_released",
               "outermost_observed"]


def simple_pinhole():
    return geo.CameraIntrinsics("SIMPLE_PINHOLE", 640, 480, {"focal_length": 500.0, "principal_point_x": 320.0,
                                                              "principal_point_y": 240.0})


def perturbed(n_points=30, n_images=4, shift=0.05, seed=3):
    """One SIMPLE_PINHOLE camera, exact keypoints, the points displaced from where the pixels put them."""
    d = noisy(n_points=n_points, n_images=n_images, camera_of_image=(0,) * n_images, n_cameras=1, sigma=0.0)
    d["cameras"] = [simple_pinhole()]
    rng = np.random.default_rng(seed)
    d["positions_xyzw"][:, :3] += rng.uniform(-shift, shift, (n_points, 3))
    return ER(ZR.from_data("/nowhere", d))


def state(e):
    return e.base_content_hash(), e.point_count, e.deleted_count


def test_bundle_adjust_lowers_the_median_and_counts_what_entered_the_solve():
    e = perturbed()
    plain = e.materialize()[0]
    n_obs = plain.observation_count
    out, report = e.bundle_adjust(free_points_cross=False)
    assert list(report) == BA_KEYS
    assert (report["images"], report["points"], report["observations"], report["points_deleted"]) == (4, 30, n_obs, 0)
    assert report["median_residual_after"] < 0.1 * report["median_residual_before"]
    assert report["free_point_decision"] is None
    [cam] = report["cameras"]
    assert list(cam) == CAMERA_KEYS
    assert (cam["camera"], cam["images"], cam["focal_released"], cam["distortion_released"]) == (0, 4, False, False)
    assert cam["focal_before"] == cam["focal_after"] == 500.0
    assert list(cam["outermost_observed"]) == ["radius_px", "theta_deg", "image", "xy"]
    assert report["map"].kind == "chain" and report["map"].forward(5) == 5
    assert isinstance(out, ER) and out.point_count == 30 and out.deleted_count == 0
    # Errors are the RMS of the residual norms at the solved state.
    errors = out.materialize()[0].errors
    assert float(np.median(errors)) < 0.1


def test_bundle_adjust_releases_and_maps_an_edited_version():
    e = perturbed()
    e.delete_point(2)
    out, report = e.bundle_adjust(opt_f=True, releases=[{}])  # the list overrides opt_f
    assert report["cameras"][0]["focal_released"] is False
    assert report["points"] == 29 and report["map"].forward(2) is None and report["map"].forward(3) == 2
    out, report = e.bundle_adjust(opt_f=True, free_points_cross=True)
    assert report["cameras"][0]["focal_released"] is True
    assert isinstance(report["free_point_decision"], dict)
    assert out.point_count == 29


@pytest.mark.parametrize("call, error, text", [
    (lambda e: e.bundle_adjust(releases=[{"focal": 1}]), ValueError, "releases[0]['focal'] must be a bool"),
    (lambda e: e.bundle_adjust(releases=[{"k1": True}]), ValueError,
     "releases[0] has the key 'k1'; an entry takes 'focal' and 'distortion'"),
    (lambda e: e.bundle_adjust(releases=[{1: True}]), ValueError, "releases[0]: keys must be strings"),
    (lambda e: e.bundle_adjust(releases=[{"k1": 2}]), ValueError, "releases[0]['k1'] must be a bool"),
    (lambda e: e.bundle_adjust(releases=[{}, {}]), ValueError,
     "the release list has 2 entries and the reconstruction has 1 camera(s); give one entry per camera, or none "
     "to hold them all"),
    (lambda e: e.bundle_adjust(opt_distortion=True), ValueError,
     "the lens distortion of camera 0 is released only together with its focal length, because neither k1 nor "
     "the spline can change the scale at the centre of the image"),
    (lambda e: e.bundle_adjust(schedule=[]), ValueError, "the schedule has no rounds to run"),
    (lambda e: e.bundle_adjust(schedule=[[4.0, 1.0]]), TypeError, None),
    (lambda e: e.bundle_adjust(releases="focal"), TypeError, None),
    (lambda e: e.bundle_adjust(max_iters=-1), OverflowError, None),
    (lambda e: e.bundle_adjust(min_obs=10 ** 6), ValueError, "the adjustment exited degenerate: of 116 "
     "observations fewer than 1000000 survived a trim, so nothing was solved"),
    (lambda e: e.switch_camera_model("PINHOLE", coeff_count=8), ValueError,
     "a coefficient count applies only to ORVANE_FISHEYE and ORVANE_PINHOLE, not to PINHOLE"),
    (lambda e: e.switch_camera_model("NOPE", cameras=[9]), ValueError, None),
    (lambda e: e.switch_camera_model("PINHOLE", cameras=[]), ValueError, "no camera was named to switch"),
    (lambda e: e.switch_camera_model("PINHOLE", cameras=[1]), ValueError,
     "camera 1 does not exist; the reconstruction has 1 camera(s)"),
    (lambda e: e.switch_camera_model("PINHOLE", cameras="0"), TypeError, None),
    (lambda e: e.materialize()[0].switch_camera_model("EQUIRECTANGULAR"), ValueError, None),
    (lambda e: e.materialize()[0].switch_camera_model("PINHOLE", cameras=[-1]), OverflowError, None),
    (lambda e: e.move_camera(0, (0, 0, 0, 0), (0, 0, 0)), ValueError,
     "the pose is not a finite placement: its rotation must be a unit quaternion and its translation finite"),
])
def test_refusals_leave_the_receiver_as_it_was(call, error, text):
    e = perturbed()
    e.delete_point(1)
    before = state(e)
    with pytest.raises(error) as caught:
        call(e)
    if text:
        assert str(caught.value) == text
    assert state(e) == before


def test_switching_simple_pinhole_to_pinhole_changes_nothing_over_a_pixel():
    e = perturbed(shift=0.0)
    e.delete_point(0)
    out, report = e.switch_camera_model("pinhole")
    assert list(report) == ["cameras", "map"]
    [s] = report["cameras"]
    assert list(s) == ["camera", "images", "source", "target", "fit", "observations", "outermost"]
    assert isinstance(s["source"], geo.CameraIntrinsics) and isinstance(s["target"], geo.CameraIntrinsics)
    assert s["target"].model == "PINHOLE" and s["source"].model == "SIMPLE_PINHOLE"
    obs = s["observations"]
    assert obs["changed_over_1px"] == 0 and obs["observations"] == 29 * 4 and obs["unmeasured"] == 0
    assert obs["trusted_deg"] is None and obs["past_trusted"] == 0
    assert list(obs["after"]) == ["median_px", "p90_px", "max_px"]
    assert report["map"].forward(0) is None and report["map"].forward(1) == 0
    assert out.point_count == 29 and out.deleted_count == 0
    assert e.materialize()[0].cameras[0].model == "SIMPLE_PINHOLE"

    plain = e.materialize()[0]
    switched, plain_report = plain.switch_camera_model(" PINHOLE ", cameras=[0, 0])
    assert isinstance(switched, ZR) and len(plain_report["cameras"]) == 1
    assert plain_report["map"].kind == "chain" and plain_report["map"].forward(7) == 7
    assert plain.cameras[0].model == "SIMPLE_PINHOLE"


def test_the_adjustment_lets_other_threads_run():
    e = perturbed(n_points=1500, n_images=8)
    assert any(releases_the_lock(lambda: e.bundle_adjust()) for _ in range(3))


def resect_scene():
    import test_geometry_resect_images as tri
    r, _ = tri.scene(n_finite=60, moved=(3,))
    return ER(r)


def test_resect_in_place_reads_the_matches_file_first(tmp_path):
    e = resect_scene()
    with pytest.raises(OSError):
        e.resect_image_in_place(99, cluster_patches_path=tmp_path / "missing.matches")
    with pytest.raises(ValueError):
        e.resect_image_in_place(99)


def test_resect_in_place_re_poses_the_image_in_a_new_version():
    e = resect_scene()
    e.delete_point(0)
    before = state(e)
    a, report = e.resect_image_in_place(3, seed=4)
    b, _ = e.resect_image_in_place(3, seed=4)
    assert list(report)[-1] == "map" and list(report)[0] == "image_index"
    assert report["accepted"] is True and report["refusal"] is None
    assert report["map"].forward(0) is None and report["map"].forward(1) == 0
    assert a.deleted_count == 0 and a.point_count == 59
    qa = a.materialize()[0].quaternions_wxyz
    assert qa.tobytes() == b.materialize()[0].quaternions_wxyz.tobytes()
    assert state(e) == before
    with pytest.raises(ValueError):
        e.resect_image_in_place(3, accept_gate=1.5)


def test_switched_points_carry_the_mean_of_their_residual_norms():
    # Noisy keypoints give each observation its own residual, so the mean and the RMS differ.
    d = noisy(n_points=12, n_images=4, camera_of_image=(0,) * 4, n_cameras=1, sigma=1.5)
    d["cameras"] = [simple_pinhole()]
    switched, _ = ZR.from_data("/nowhere", d).switch_camera_model("PINHOLE")
    norms = np.full(switched.observation_count, np.nan)
    point_of = switched.track_point_indexes
    for image in range(switched.image_count):
        rows = np.flatnonzero(switched.track_image_indexes == image)
        measured = switched.compute_observation_reprojection_errors(image)
        np.testing.assert_array_equal(measured[:, 0], rows)
        norms[rows] = measured[:, 1]
    mean = np.array([norms[point_of == p].mean() for p in range(switched.point_count)])
    rms = np.array([np.sqrt((norms[point_of == p] ** 2).mean()) for p in range(switched.point_count)])
    assert np.abs(rms - mean).max() > 0.05
    np.testing.assert_allclose(switched.errors, mean, rtol=1e-5)


def test_adjusting_an_adjusted_scene_again_keeps_its_relative_poses():
    # The solved state is the optimum the next adjustment starts from. Its gauge is free: the whole scene
    # may turn as one (by about 1.4e-4 degrees here), so an error against the truth taken without aligning
    # first grows from run to run, while the poses relative to each other and the residuals stay.
    d = noisy(n_points=30, n_images=4, camera_of_image=(0,) * 4, n_cameras=1, sigma=0.3, seed=1)
    d["cameras"] = [simple_pinhole()]
    d["positions_xyzw"][:, :3] += np.random.default_rng(1).uniform(-0.05, 0.05, (30, 3))
    once, first = ER(ZR.from_data("/nowhere", d)).bundle_adjust(free_points_cross=False)
    twice, second = once.bundle_adjust(free_points_cross=False)

    def relative_rotations(e):
        r = [geo.RotQuaternion.from_wxyz_array(q).to_rotation_matrix() for q in e.materialize()[0].quaternions_wxyz]
        return np.array([ri @ r[0].T for ri in r])

    np.testing.assert_allclose(relative_rotations(twice), relative_rotations(once), rtol=0, atol=1e-9)
    assert abs(second["median_residual_after"] - first["median_residual_after"]) < 1e-9
