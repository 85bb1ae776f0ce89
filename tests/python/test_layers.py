"""The library sources include only downward, in the order that src/orvane_core/LAYERS gives
(scripts/check-layers), and the checker names the include that breaks it."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECKER = ROOT / "scripts" / "check-layers"


def check(*args):
    return subprocess.run([sys.executable, str(CHECKER), *args], capture_output=True, text=True, timeout=120)


def test_the_tree_keeps_its_layers():
    done = check()
    assert done.returncode == 0, done.stdout + done.stderr
    assert "follow" in done.stdout


LAYERS = """\
# from the ground up
base
lib/low lib/peer   # peers
lib/high
app
"""

# Every kind of allowed edge once: a library's own files, downward across libraries and folders, system
# headers, and upward includes from a test and from a header that only tests reach.
CLEAN = {
    "base/num.hpp": "#pragma once\n",
    "lib/low/a.hpp": '#pragma once\n#include "base/num.hpp"\n',
    "lib/low/a.cpp": '#include "lib/low/a.hpp"\n\n#include <vector>\n',
    "lib/peer/p.hpp": '#pragma once\n#include "base/num.hpp"\n',
    "lib/high/h.hpp": '#pragma once\n#include "lib/low/a.hpp"\n#include "lib/peer/p.hpp"\n',
    "lib/high/h.cpp": '#include "lib/high/h.hpp"\n',
    "lib/high/scene_support.hpp": '#pragma once\n#include "app/main.hpp"\n',
    "lib/high/h_test.cpp": '#include "app/main.hpp"\n#include "lib/high/scene_support.hpp"\n',
    "app/main.hpp": '#pragma once\n#include "lib/high/h.hpp"\n',
    "app/main.cpp": '#include "app/main.hpp"\n#include "lib/low/a.hpp"\n',
}


def tree(tmp_path, changes):
    src = tmp_path / "src"
    for name, text in {**CLEAN, **changes}.items():
        path = src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    layers = tmp_path / "LAYERS"
    layers.write_text(LAYERS, encoding="utf-8")
    return check("--src", str(src), "--layers", str(layers))


def test_a_tree_that_keeps_its_layers_passes(tmp_path):
    done = tree(tmp_path, {})
    assert done.returncode == 0, done.stdout
    # The test and the header that only tests reach are left out; the other eight files are checked.
    assert done.stdout.startswith("9 includes of 8 library sources follow ")


@pytest.mark.parametrize("changes, expected", [
    # One upward include between folders of one library, on its third line.
    ({"lib/low/a.cpp": '#include "lib/low/a.hpp"\n\n#include "lib/high/h.hpp"\n'},
     'src/lib/low/a.cpp:3: lib/low (level 2) includes lib/high (level 3), upward: "lib/high/h.hpp"'),
    # Upward across libraries, through angle brackets.
    ({"base/num.hpp": "#pragma once\n#include <app/main.hpp>\n"},
     'src/base/num.hpp:2: base (level 1) includes app (level 4), upward: "app/main.hpp"'),
    # Peers on one line include neither each other.
    ({"lib/peer/p.hpp": '#pragma once\n#include "lib/low/a.hpp"\n'},
     'src/lib/peer/p.hpp:2: lib/peer (level 2) includes lib/low (level 2), sideways: "lib/low/a.hpp"'),
    # A test-support header that a library file reaches is library code, and checked.
    ({"lib/high/h.cpp": '#include "lib/high/h.hpp"\n#include "lib/high/scene_support.hpp"\n'},
     'src/lib/high/scene_support.hpp:2: lib/high (level 3) includes app (level 4), upward: "app/main.hpp"'),
    # A folder of a library whose folders are listed has to be given its place.
    ({"lib/new/n.cpp": '#include "base/num.hpp"\n'},
     "src/lib/new/n.cpp: lies under no name of "),
])
def test_a_broken_layer_is_named(tmp_path, changes, expected):
    done = tree(tmp_path, changes)
    assert done.returncode == 1
    problems = done.stdout.splitlines()[:-1]
    assert len(problems) == 1, done.stdout
    assert problems[0].startswith(expected), done.stdout
    assert done.stdout.splitlines()[-1].startswith("1 include(s) break the layers of ")


def test_a_name_listed_twice_is_refused(tmp_path):
    (tmp_path / "src" / "base").mkdir(parents=True)
    layers = tmp_path / "LAYERS"
    layers.write_text("base\nbase\n", encoding="utf-8")
    done = check("--src", str(tmp_path / "src"), "--layers", str(layers))
    assert done.returncode == 1
    assert "LAYERS:2: base is listed twice" in done.stdout


@pytest.mark.parametrize("line, refusal", [
    ("lib/high/h.hpp", "lib/high/h.hpp is a file; a layer names libraries and folders"),
    ("lib/high/h.cpp lib/high/scene_support.hpp", "lib/high/h.cpp is a file; a layer names libraries and folders"),
    # A viewer folder stands on one level with its subfolders; elsewhere a subfolder may be named.
    ("vyo_explorer/mcp/server", "vyo_explorer/mcp/server is a subfolder; a viewer layer names a folder of "
                                "vyo_explorer with all its subfolders"),
])
def test_a_file_path_on_a_line_is_refused(tmp_path, line, refusal):
    # A folder is the unit of a layer: a line naming a file, or a viewer subfolder, cuts its folder across
    # levels.
    src = tmp_path / "src"
    for name, text in CLEAN.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text(text, encoding="utf-8")
    layers = tmp_path / "LAYERS"
    layers.write_text(LAYERS.replace("lib/high\n", f"lib/high\n{line}  # a file\n"), encoding="utf-8")
    done = check("--src", str(src), "--layers", str(layers))
    assert done.returncode == 1, done.stdout
    assert f"LAYERS:5: {refusal}" in done.stdout, done.stdout
