"""Every Python block of docs/python.md and of docs/pipeline.md runs, in order, in one namespace per page and
a fresh directory."""

import pathlib
import re
import sys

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


def test_every_block_of_the_walkthrough_runs(photographs, tmp_path, monkeypatch):
    """On the rendered views, read by the example script's reader, as the walkthrough says."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(DOCS / "examples"))
    sys.modules.pop("reconstruct", None)
    import reconstruct

    run_blocks("pipeline.md", {"__name__": "docs", "photo_paths": photographs.paths,
                               "focal_px": photographs.camera.focal_lengths[0], "read_image": reconstruct.read_image})


def test_the_pages_link_each_other():
    readme = (DOCS.parent / "README.md").read_text(encoding="utf-8")
    python_md = (DOCS / "python.md").read_text(encoding="utf-8")
    using = readme[readme.index("## Using it from Python"):]
    assert using.index("docs/pipeline.md") < using.index("docs/python.md")
    assert "(pipeline.md)" in python_md[:python_md.index("## Quick start")]
