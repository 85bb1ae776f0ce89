"""Every Python block of docs/python.md runs, in order, in one namespace and a fresh directory."""

import pathlib
import re

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```", DOC.read_text(encoding="utf-8"), re.S | re.M)


def test_the_reference_page_has_examples():
    assert len(python_blocks()) >= 5


def test_every_block_of_the_reference_page_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "docs"}
    for i, block in enumerate(python_blocks()):
        exec(compile(block, f"{DOC.name} block {i + 1}", "exec"), namespace)
