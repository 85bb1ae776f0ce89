"""Files the viewer saves read back through the extension module with the hash of their new content."""

import os
import subprocess

import pytest

from orvane._orvane import io

TOOLS_DIR = os.environ.get("ORVANE_TOOLS_DIR")
pytestmark = pytest.mark.skipif(
    not TOOLS_DIR, reason="ORVANE_TOOLS_DIR is not set (scripts/test points it at build/tests/tools)"
)


@pytest.fixture(scope="module")
def saves(tmp_path_factory):
    out = tmp_path_factory.mktemp("viewer_saves")
    done = subprocess.run([os.path.join(TOOLS_DIR, "write_viewer_saves"), str(out)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    before, after = done.stdout.split()
    return out, before, after


def test_folded_save_reads_back_with_the_new_hash(saves):
    out, before, after = saves
    original = io.read_zuvo(out / "original.zuvo")
    edited = io.read_zuvo(out / "edited.zuvo")
    assert io.read_zuvo_content_hash(out / "original.zuvo") == before
    assert io.read_zuvo_content_hash(out / "edited.zuvo") == after
    assert after != before
    assert edited["content_hash"]["content_xxh128"] == after
    assert len(edited["image_names"]) == len(original["image_names"])
    meta = edited["metadata"]
    assert (meta["operation"], meta["tool"], meta["tool_version"]) == ("edit", "vyo-explorer", "0.3.0")
    assert meta["point_count"] == original["metadata"]["point_count"] - 2
