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
