"""docs/examples/reconstruct.py end to end on rendered photographs: every view is posed, the poses match the
cameras the views were rendered with after a similarity, an unknown focal is recovered, and the .zuvo file and
the COLMAP model it writes agree with each other and with the keypoints."""

import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

from orvane import _orvane as orvane

geometry, io = orvane.geometry, orvane.io
ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "docs" / "examples" / "reconstruct.py"
STAGES = ["features", "workspace", "matching", "camera", "two-view", "growth", "adjustment", "final", "writing",
          "summary"]


def run_example(photographs, out_dir, *options):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(orvane.__file__).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    done = subprocess.run([sys.executable, str(EXAMPLE), photographs.folder, str(out_dir), *options],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


def rotations(quaternions):
    return np.array([geometry.RotQuaternion.from_wxyz_array(q).to_rotation_matrix() for q in quaternions])


def pose_errors(scene, quaternions, translations):
    """(largest rotation error in degrees, largest centre error as a fraction of the scene) after the
    similarity that best maps the reconstruction onto the rendered cameras. Its rotation is the chordal mean
    of the per-camera rotation differences (camera centres on an arc fix it poorly); scale and shift are
    then the least-squares fit of the centres."""
    r = rotations(quaternions)
    centres = np.einsum("nji,nj->ni", r, -translations)
    u, _, vt = np.linalg.svd(sum(truth.T @ mine for truth, mine in zip(scene.rotations, r)))
    turn = u @ np.diag([1.0, 1.0, np.linalg.det(u @ vt)]) @ vt
    mine = centres @ turn.T
    a, b = mine - mine.mean(axis=0), scene.centres - scene.centres.mean(axis=0)
    scale = (a * b).sum() / (a * a).sum()
    centre_error = np.linalg.norm(scale * a - b, axis=1).max() / scene.size
    cosines = [(np.trace(mine @ turn.T @ truth.T) - 1) / 2 for mine, truth in zip(r, scene.rotations)]
    return np.degrees(np.arccos(np.clip(min(cosines), -1.0, 1.0))), centre_error


@pytest.fixture(scope="module")
def known_focal(photographs, tmp_path_factory):
    out = tmp_path_factory.mktemp("known_focal")
    return out, run_example(photographs, out, "--focal", "420")


@pytest.fixture(scope="module")
def unknown_focal(photographs, tmp_path_factory):
    out = tmp_path_factory.mktemp("unknown_focal")
    return out, run_example(photographs, out)


def test_the_reader_gives_back_the_rendered_arrays(photographs):
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import reconstruct
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    for path, image in zip(photographs.paths[:3], photographs.images):
        assert np.array_equal(reconstruct.read_image(path), image)


@pytest.mark.parametrize("run", ["known_focal", "unknown_focal"])
def test_every_view_is_posed_where_it_was_rendered(run, photographs, request):
    out, lines = request.getfixturevalue(run)
    assert [line.split()[0] for line in lines] == STAGES          # one line per stage, with its time
    assert all(line.split()[2] == "s" for line in lines)
    assert io.verify_zuvo(str(out / "scene.zuvo")) == (True, [])
    recon = io.read_zuvo(str(out / "scene.zuvo"))
    assert recon["image_names"] == [os.path.basename(p) for p in photographs.paths]
    rotation_error, centre_error = pose_errors(photographs.scene, recon["quaternions_wxyz"],
                                               recon["translations_xyz"])
    assert rotation_error < 0.1 and centre_error < 1e-3
    focal = recon["cameras"][0].focal_lengths[0]
    if run == "known_focal":
        assert recon["cameras"][0].model == "PINHOLE" and focal == 420.0
    else:
        assert recon["cameras"][0].model == "SIMPLE_PINHOLE" and abs(focal / 420.0 - 1) < 0.01


@pytest.mark.parametrize("run", ["known_focal", "unknown_focal"])
def test_the_last_round_at_the_noise_tightens_the_worst_poses(run, photographs, request):
    """The last adjustment round, at the measured noise as loss scale, leaves the wrong matches the 4 px gate
    lets through little pull: the worst view is within 0.012° and 1e-4 of the scene (0.0165° to 0.0235° and
    2.5e-4 to 2.8e-4 of the scene without it)."""
    out, lines = request.getfixturevalue(run)
    final = [line for line in lines if line.startswith("final")]
    assert len(final) == 1 and "gate 2.00 px" in final[0]
    recon = io.read_zuvo(str(out / "scene.zuvo"))
    rotation_error, centre_error = pose_errors(photographs.scene, recon["quaternions_wxyz"],
                                               recon["translations_xyz"])
    assert rotation_error < 0.012 and centre_error < 1e-4, (rotation_error, centre_error)
    assert recon["reprojection_errors"].max() < 2.0          # the file keeps what the last round solved on


def test_the_workspace_holds_each_photograph_and_stands_z_up(known_focal, photographs):
    out, _ = known_focal
    recon = orvane.reconstruction.ZuvoReconstruction.load(str(out / "scene.zuvo"))
    # Each photograph where a viewer looks for it, the workspace joined with the image's name: a link
    # relative to the workspace, so that the two folders can move together.
    for name in recon.image_names:
        assert os.path.samefile(out / name, os.path.join(photographs.folder, name))
        assert not os.path.isabs(os.readlink(out / name))
    ups = rotations(recon.quaternions_wxyz)[:, 1]          # camera +Y in the world
    assert ups.mean(axis=0)[2] / np.linalg.norm(ups.mean(axis=0)) > 0.999
    # Running it again over the same folder keeps the links and writes the same poses.
    again = out.parent / "again"
    shutil.copytree(out, again, symlinks=True)
    run_example(photographs, again, "--focal", "420")
    assert np.allclose(orvane.reconstruction.ZuvoReconstruction.load(str(again / "scene.zuvo")).quaternions_wxyz,
                       recon.quaternions_wxyz)


def test_the_zuvo_file_finds_its_keypoints_in_the_workspace(known_focal):
    out, _ = known_focal
    recon = orvane.reconstruction.ZuvoReconstruction.load(str(out / "scene.zuvo"))
    assert os.path.samefile(recon.workspace_dir, out)
    # The loader read every observed pixel from the .sift files, which it accepts only when their content
    # digest is the one the reconstruction records.
    for k, name in enumerate(recon.image_names):
        seen = recon.track_image_indexes == k
        kept = io.read_sift(str(out / (name + ".sift")))["positions_xy"][recon.track_feature_indexes[seen]]
        assert np.array_equal(recon.keypoints_xy[seen], kept)
    noise = recon.reprojection_noise()
    assert noise["sigma_px"] < 0.5
    assert noise["observation_count"] + noise["outlier_count"] == recon.observation_count
    assert recon.errors.max() < 4.0


def test_the_colmap_model_is_the_reconstruction_in_colmaps_convention(known_focal):
    out, _ = known_focal
    recon = io.read_zuvo(str(out / "scene.zuvo"))
    model = io.read_colmap_binary(str(out / "colmap"))
    assert model["image_names"] == recon["image_names"] and model["cameras"] == recon["cameras"]
    q, t = geometry.poses_colmap_to_canonical(model["quaternions_wxyz"], model["translations_xyz"])
    assert np.allclose(np.abs(np.sum(q * recon["quaternions_wxyz"], axis=1)), 1.0)
    assert np.allclose(t, recon["translations_xyz"])
    finite = recon["positions_xyzw"][:, 3] != 0
    assert np.allclose(geometry.world_rotate_w(model["positions_xyz"]), recon["positions_xyzw"][finite, :3])
    # Projected the way COLMAP projects (camera along +Z, pixel = K x / z), every point lands on its keypoints.
    k = model["cameras"][0].intrinsic_matrix()
    r = rotations(model["quaternions_wxyz"])
    image, feature, point = (model[key] for key in
                             ("track_image_indexes", "track_feature_indexes", "track_point3d_indexes"))
    in_camera = np.einsum("nij,nj->ni", r[image], model["positions_xyz"][point]) + model["translations_xyz"][image]
    assert (in_camera[:, 2] > 0).all()
    pixels = (in_camera @ k.T)[:, :2] / in_camera[:, 2:]
    keypoints = np.array([model["keypoints_per_image"][i][f, :2] for i, f in zip(image, feature)])
    residuals = np.linalg.norm(pixels - keypoints, axis=1)
    assert np.median(residuals) < 0.2 and residuals.max() < 4.0
