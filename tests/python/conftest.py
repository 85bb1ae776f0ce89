import os
import sys
import types

import pytest

# The flow's GPU tests run on a software renderer such as llvmpipe too, which only counts under this
# switch; it is read once, at the first use of the GPU.
os.environ.setdefault("ORVANE_GPU_SOFTWARE", "1")

# Tests import the extension from the build's python folder (scripts/test sets PYTHONPATH to it).
_default = os.path.join(os.path.dirname(__file__), "..", "..", "build", "python")
if not any(os.path.isfile(os.path.join(p, "orvane", "__init__.py")) for p in sys.path if p):
    sys.path.insert(0, os.path.abspath(_default))


@pytest.fixture(scope="session")
def photographs(tmp_path_factory):
    """The rendered views of rendered_scene.py as PNG files, made once per session: the folder, the paths,
    the arrays, the scene (cameras, size) and the PINHOLE camera they were rendered with."""
    import rendered_scene
    from orvane import _orvane as orvane

    w, h, f = rendered_scene.WIDTH, rendered_scene.HEIGHT, rendered_scene.FOCAL
    camera = orvane.geometry.CameraIntrinsics("PINHOLE", w, h, {
        "focal_length_x": f, "focal_length_y": f, "principal_point_x": w / 2, "principal_point_y": h / 2})
    scene = rendered_scene.Scene()
    folder, images = rendered_scene.render_once(tmp_path_factory, "photographs", camera, scene)
    paths = sorted(str(p) for p in folder.iterdir())
    return types.SimpleNamespace(folder=str(folder), paths=paths, images=images, scene=scene, camera=camera)


# The modules whose tests run longest (the guides' whole reconstructions), longest first: collected where their
# names sort, they would start last and run on alone while the other workers have finished.
_LONGEST_FIRST = ("test_docs_fisheye.py", "test_docs.py", "test_io_web_export.py", "test_docs_tracks.py",
                  "test_pipeline.py", "test_docs_lens.py", "test_docs_planar.py")
# Of those, the ones whose long tests go to the workers one by one: their module fixtures are cheap or shared
# between the workers (render_once). The others' tests share a reconstruction their module makes once.
_SPREAD = ("test_docs_fisheye.py", "test_docs.py", "test_io_web_export.py", "test_docs_lens.py",
           "test_docs_planar.py")


@pytest.hookimpl(tryfirst=True)          # before pytest-xdist turns -n into its "load"
def pytest_cmdline_main(config):
    # pytest-xdist's "load" hands each worker a quarter of the tests in one consecutive chunk at the start, so
    # the first worker gets every long test above. "loadgroup" hands out one module (see below) or one spread
    # test at a time, in the order collected, to whichever worker is free.
    if getattr(config.option, "numprocesses", None) and config.option.dist in ("no", "load"):
        config.option.dist = "loadgroup"
    # A worker parses the command line again, without the choice above: the controller passes it on.
    if getattr(config, "workerinput", {}).get("loadgroup"):
        config.option.loadgroup = True


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["loadgroup"] = node.config.option.dist == "loadgroup"


@pytest.hookimpl(tryfirst=True)          # before pytest-xdist names the groups
def pytest_collection_modifyitems(session, config, items):
    rank = {name: i for i, name in enumerate(_LONGEST_FIRST)}
    # A stable sort: each module's tests keep their own order.
    items.sort(key=lambda item: rank.get(item.path.name, len(rank)))
    if not config.pluginmanager.hasplugin("xdist"):
        return
    for item in items:
        if item.path.name not in _SPREAD:            # a module runs on one worker, its fixtures made once
            item.add_marker(pytest.mark.xdist_group(item.path.name))
