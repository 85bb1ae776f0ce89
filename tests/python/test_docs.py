"""Every Python block of docs/python.md and of docs/pipeline.md runs, in order, in one namespace per page and
a fresh directory; the walkthrough's blocks, pasted into a fresh interpreter with only a folder and a focal
length set, reconstruct rendered photographs; every public callable of the module is in the reference."""

import os
import pathlib
import re
import subprocess
import sys
import types

import numpy as np
import pytest

from orvane import _orvane as orvane

import rendered_scene
from test_pipeline import pose_errors

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"


def python_blocks(page):
    return re.findall(r"^```python\n(.*?)^```", (DOCS / page).read_text(encoding="utf-8"), re.S | re.M)


def run_blocks(page, namespace):
    for i, block in enumerate(python_blocks(page)):
        exec(compile(block, f"{page} block {i + 1}", "exec"), namespace)


def test_the_reference_page_has_examples():
    assert len(python_blocks("python.md")) >= 5


def test_the_walkthrough_has_examples():
    assert len(python_blocks("pipeline.md")) >= 8


def test_every_block_of_the_reference_page_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_blocks("python.md", {"__name__": "docs"})


def walkthrough_script(folder, focal_px):
    """The walkthrough's blocks as one script, its first block's folder and focal length replaced."""
    blocks = python_blocks("pipeline.md")
    first = blocks[0]
    for name, value in (("folder", str(folder)), ("focal_px", float(focal_px))):
        first, n = re.subn(rf"^{name} = .*$", f"{name} = {value!r}", first, count=1, flags=re.M)
        assert n == 1, f"the first block does not set {name}"
    return "\n".join([first] + blocks[1:])


def test_every_block_of_the_walkthrough_runs(photographs, tmp_path, monkeypatch):
    """On the ten rendered views, with the checks and figures the walkthrough gives for them."""
    monkeypatch.chdir(tmp_path)
    ns = {"__name__": "docs"}
    exec(compile(walkthrough_script(photographs.folder, photographs.camera.focal_lengths[0]), "pipeline.md",
                 "exec"), ns)
    focal = photographs.camera.focal_lengths[0]
    assert (ns["width"], ns["height"]) == (480, 360) and all(1000 < len(p) < 8192 for p in ns["positions"])
    assert ns["pairs"].shape == (45, 2)
    assert ns["n_clusters"] > 2000 and len(ns["member_images"]) > 4 * ns["n_clusters"]
    assert ns["seed_essential"]["essentialness"] < 0.01 and ns["seed_essential"]["rms_rad"] * focal < 0.5
    assert ns["estimate"]["camera_model"] == "Pinhole" and abs(ns["estimate"]["focal_px"] / focal - 1) < 0.01
    assert ns["vote"]["family"] == "Epipolar" and abs(ns["vote"]["focal_px"] / focal - 1) < 0.01
    assert len(ns["posed"]) == 10 and ns["adjusted"]["free_point_decision"]["sigma_px"] < 0.3
    # Every direction from a cluster growth never triangulated loses its observations to the filter here.
    assert len(ns["bad_directions"]) > 0 and not np.isin(ns["bad_directions"], ns["obs_point"][ns["keep"]]).any()
    assert ns["recon"].reprojection_noise()["sigma_px"] < 0.3
    assert ns["flipped"] > 0.9 and ns["straight"] < 0.2
    rotation_error, centre_error = pose_errors(photographs.scene, ns["quaternions"], ns["translations"])
    assert rotation_error < 0.1 and centre_error < 1e-3
    residuals = np.linalg.norm(ns["pixels"] - ns["keypoints"], axis=1)
    assert np.median(residuals) < 0.2

    # The reference's figure for the localisation's self-similarity gate: on these smooth textures it drops
    # most views of the best-seen points, and switched off it keeps nearly all.
    recon = ns["recon"]
    best = np.argsort(-np.bincount(recon.track_point_indexes, minlength=recon.point_count), kind="stable")[:200]
    cloud = orvane.patches.PatchCloud.from_reconstruction(recon)
    pyramids = orvane.patches.ImagePyramidSet(recon, ns["images"])
    seen = np.isin(recon.track_point_indexes, best).sum()
    kept = {bar: sum(len(r["views"]) for r in cloud.localize_keypoints(
        recon, pyramids, point_indexes=[int(p) for p in best], max_member_zncc_self_similarity_radius=bar))
        / seen for bar in (2.5, 0.0)}
    assert kept[2.5] < 0.6 and kept[0.0] > 0.95


@pytest.fixture(scope="module")
def thirty_views(tmp_path_factory):
    """30 other views of the rendered scene (other textures, other cameras on the arc), at 360 x 270."""
    w, h, f = 360, 270, 315.0
    camera = orvane.geometry.CameraIntrinsics("PINHOLE", w, h, {
        "focal_length_x": f, "focal_length_y": f, "principal_point_x": w / 2, "principal_point_y": h / 2})
    scene = rendered_scene.Scene(seed=11, n_views=30)
    folder, _ = rendered_scene.render_once(tmp_path_factory, "thirty_views", camera, scene)
    return types.SimpleNamespace(folder=folder, scene=scene, focal=f)


def test_the_pasted_walkthrough_reconstructs_other_photographs(thirty_views, tmp_path):
    """The blocks in a fresh interpreter, as a reader pastes them, on 30 views they were not written for."""
    script = tmp_path / "walkthrough.py"
    script.write_text(walkthrough_script(thirty_views.folder, thirty_views.focal), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(orvane.__file__).parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, env=env,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "30 of 30 images posed" in done.stdout
    workspace = tmp_path / "workspace"
    assert orvane.io.verify_zuvo(str(workspace / "scene.zuvo")) == (True, [])
    recon = orvane.io.read_zuvo(str(workspace / "scene.zuvo"))
    assert recon["image_names"] == sorted(p.name for p in thirty_views.folder.iterdir())
    rotation_error, centre_error = pose_errors(thirty_views.scene, recon["quaternions_wxyz"],
                                               recon["translations_xyz"])
    assert rotation_error < 0.1 and centre_error < 1e-3
    assert orvane.io.read_colmap_binary(str(workspace / "colmap"))["image_names"] == recon["image_names"]


def test_the_pages_link_each_other():
    readme = (DOCS.parent / "README.md").read_text(encoding="utf-8")
    python_md = (DOCS / "python.md").read_text(encoding="utf-8")
    using = readme[readme.index("## Using it from Python"):]
    assert using.index("docs/pipeline.md") < using.index("docs/python.md")
    assert "(pipeline.md)" in python_md[:python_md.index("## Quick start")]


def public_callables():
    """(section title, name) of every module-level function and class: the module's own under
    "orvane._orvane", each submodule's under "orvane.<submodule>"."""
    for name in orvane.__all__:
        obj = getattr(orvane, name)
        if isinstance(obj, types.ModuleType):
            for member in obj.__all__:
                value = getattr(obj, member)
                if callable(value) and not isinstance(value, types.ModuleType):
                    yield f"orvane.{name}", member
        elif callable(obj):
            yield "orvane._orvane", name


def reference_sections():
    """The text of each "### `orvane.x`" section of the reference's submodule list, by title."""
    text = (DOCS / "python.md").read_text(encoding="utf-8")
    listing = text[text.index("## The submodules"):]
    return dict(re.findall(r"^### `(orvane\.[\w.]+)`[^\n]*\n(.*?)(?=^##|\Z)", listing, re.S | re.M))


def test_the_walk_reaches_functions_and_classes():
    found = set(public_callables())
    assert {("orvane.io", "write_web_export"), ("orvane.patches", "CameraViews"),
            ("orvane._orvane", "ProgressCounter"), ("orvane.analysis", "ObservationCoverage")} <= found
    assert not any(name == "THUMBNAIL_SIZE" or name.isupper() for _, name in found)   # constants are no callables


def test_every_public_callable_is_in_the_reference():
    """Named in backticks in its submodule's section, as `name`, `name(...)` or `submodule.name`."""
    sections = reference_sections()
    missing = []
    for section, name in public_callables():
        text = sections.get(section, "")
        if not re.search(rf"`(?:[\w.]+\.)?{re.escape(name)}[`(]", text):
            missing.append(f"{section}.{name}")
    assert not missing, "not in docs/python.md's list of the submodules: " + ", ".join(missing)
