"""docs/tracks.md and docs/examples/refine_tracks.py on the rendered views: the guide's blocks run in order in the
workspace that docs/examples/reconstruct.py writes, and the script's outputs are files that verify, load and
name each other."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

from orvane import _orvane as orvane
import track_splits
from test_docs import DOCS, python_blocks, run_blocks

io = orvane.io
STAGES = ["loading", "embedding", "bench", "clusters", "index", "at", "nearby", "localising", "analyses", "rig",
          "export"]


def run_script(script, *args, succeeds=True):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(orvane.__file__).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    done = subprocess.run([sys.executable, str(DOCS / "examples" / script), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=600)
    if not succeeds:
        assert done.returncode != 0, done.stdout
        return done.stderr.strip().splitlines()[-1]
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


RECONSTRUCTED = {}


@pytest.fixture(scope="module")
def workspace(photographs, tmp_path_factory):
    """The reconstruction of the rendered views as reconstruct.py writes it, with the photographs beside it
    under the name the guide's first block sets."""
    ws = tmp_path_factory.mktemp("tracks_workspace")
    RECONSTRUCTED["lines"] = run_script("reconstruct.py", photographs.folder, ws, "--focal",
                                        photographs.camera.focal_lengths[0])
    os.symlink(photographs.folder, ws / "photos")
    return ws


def test_the_reconstruction_has_whole_tracks_and_no_warning(workspace):
    """The ten views reconstruct correctly: nothing to warn about, and no surface point is split into tracks
    with disjoint images."""
    summary = RECONSTRUCTED["lines"][-1]
    assert summary.startswith("summary") and summary.endswith("; 0 warnings"), summary
    split, _ = track_splits.workspace_splits(str(workspace))
    assert split < 0.03, split


def test_the_guide_has_a_block_per_stage():
    assert len(python_blocks("tracks.md")) >= 12


def test_every_block_of_the_guide_runs(workspace, tmp_path, monkeypatch):
    # A copy, so that what the guide writes does not reach the script's run.
    ws = tmp_path / "ws"
    shutil.copytree(workspace, ws, symlinks=True)
    monkeypatch.chdir(ws)
    namespace = {"__name__": "docs"}
    run_blocks("tracks.md", namespace)
    # The guide's own results, checked beyond its asserts: the refit kept every point and lowered the noise.
    result, embedded = namespace["result"], namespace["embedded"]
    assert result.point_count == embedded.point_count
    assert result.reprojection_noise()["sigma_px"] < embedded.reprojection_noise()["sigma_px"]
    assert (ws / "tracks.zuvo").is_file() and (ws / "web" / "scene.json").is_file()


def test_the_script_refines_and_exports(workspace, photographs, tmp_path):
    out = tmp_path / "out"
    lines = run_script("refine_tracks.py", workspace / "scene.zuvo", photographs.folder, out)
    assert [line.split()[0] for line in lines] == STAGES            # one line per stage, with its time
    assert all(line.split()[2 if line.split()[0] != "at" else 3] == "s" for line in lines)

    before = orvane.reconstruction.ZuvoReconstruction.load(str(workspace / "scene.zuvo"))
    assert io.verify_zuvo(str(out / "tracks.zuvo")) == (True, [])
    after = orvane.reconstruction.ZuvoReconstruction.load(str(out / "tracks.zuvo"))
    assert after.feature_source == "embedded_patches" and after.image_names == before.image_names
    assert after.point_count >= before.point_count                 # refits replace; the pixel's track adds
    assert after.patch_bitmaps is not None and len(after.patches) == after.point_count
    assert after.reprojection_noise()["sigma_px"] < before.reprojection_noise()["sigma_px"]

    assert io.verify_matches(str(out / "scene-cluster-patches.matches")) == (True, [])
    clusters = io.read_matches(str(out / "scene-cluster-patches.matches"))
    assert clusters["has_clusters"] and clusters["has_cluster_patches"]
    assert clusters["image_names"] == before.image_names
    assert orvane.spatial.verify_kdf(str(out / "scene.kdf"))["features"] == clusters["feature_counts"].sum()
    assert orvane.spherical.SphericalTileRig.read_camrig(str(out / "sky.camrig")).n == 48

    # Every file scene.json names is in the export, and nothing else is.
    with open(out / "web" / "scene.json") as f:
        scene = json.load(f)
    pages = {page["file"] for atlas in scene["atlases"].values() for page in atlas["pages"]}
    assert pages and set(os.listdir(out / "web")) == pages | {"scene.json"}
    assert [c["name"] for c in scene["cameras"]] == before.image_names


def test_the_script_refuses_what_it_cannot_refine(workspace, photographs, tmp_path):
    """Before any long stage: a pixel off every image, and a reconstruction that is already refined."""
    zuvo = workspace / "scene.zuvo"
    assert run_script("refine_tracks.py", zuvo, photographs.folder, tmp_path / "a", "--pixel", 3, 480, 10,
                      succeeds=False) == "--pixel 3 480 10: not a pixel of one of the 10 images"
    embedded = orvane.reconstruction.ZuvoReconstruction.load(str(zuvo)).to_embedded_patches()
    embedded.save(str(workspace / "embedded.zuvo"))
    try:
        message = run_script("refine_tracks.py", workspace / "embedded.zuvo", photographs.folder, tmp_path / "b",
                             succeeds=False)
    finally:
        os.remove(workspace / "embedded.zuvo")
    assert message.endswith("embedded.zuvo: its observations are not .sift features (is it already refined?)")


def test_the_guide_is_linked_from_the_readme_and_the_walkthrough():
    readme = (DOCS.parent / "README.md").read_text(encoding="utf-8")
    using = readme[readme.index("## Using it from Python"):]
    assert using.index("docs/pipeline.md") < using.index("docs/tracks.md") < using.index("docs/python.md")
    pipeline = (DOCS / "pipeline.md").read_text(encoding="utf-8")
    assert "(tracks.md)" in pipeline[pipeline.rindex("\n## "):]
    assert "(pipeline.md)" in (DOCS / "tracks.md").read_text(encoding="utf-8")[:600]
