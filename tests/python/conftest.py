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
    folder = tmp_path_factory.mktemp("photographs")
    scene, images = rendered_scene.render_to(str(folder), camera)
    paths = sorted(str(p) for p in folder.iterdir())
    return types.SimpleNamespace(folder=str(folder), paths=paths, images=images, scene=scene, camera=camera)


# The modules whose tests run longest (the guides' whole reconstructions), longest first. pytest-xdist hands
# the tests out in the order collected, alternating between its workers at the start: these, collected
# where their names sort, would start last and run on alone while the other workers have finished.
_LONGEST_FIRST = ("test_docs_fisheye.py", "test_docs.py", "test_io_web_export.py", "test_docs_tracks.py",
                  "test_pipeline.py", "test_docs_lens.py")


def pytest_collection_modifyitems(session, config, items):
    rank = {name: i for i, name in enumerate(_LONGEST_FIRST)}
    # A stable sort: each module's tests keep their own order.
    items.sort(key=lambda item: rank.get(item.path.name, len(rank)))
