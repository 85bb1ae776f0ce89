import subprocess
import sys

import pytest

import orvane._orvane as ext

AREAS = ["geometry", "io", "sift", "reconstruction", "patches", "bench", "matching",
         "analysis", "flow", "spatial", "spherical"]


def test_all_lists_members_in_installation_order():
    assert ext.__all__ == ["build_profile", "run_explorer", *AREAS, "ProgressCounter", "THUMBNAIL_SIZE"]
    assert ext.THUMBNAIL_SIZE == 128
    assert ext.__doc__ == "Python module for orvane core functionality."


@pytest.mark.parametrize("area", AREAS)
def test_submodule_names_and_module_table(area):
    sub = getattr(ext, area)
    assert sub.__name__ == "orvane." + area
    assert sys.modules["orvane._orvane." + area] is sub
    # The package shell makes the pickling name importable as the same object.
    assert sys.modules["orvane." + area] is sub


def test_build_profile_is_release():
    assert ext.build_profile() == "release"


def test_progress_counter():
    c = ext.ProgressCounter()
    assert type(c).__module__ == "orvane"
    assert c.value == 0
    assert c.reset() is None and c.value == 0
    with pytest.raises(AttributeError):
        c.value = 3


def _run(args):
    code = "import sys, orvane._orvane as o; r = o.run_explorer(%r); print('status', r)" % (args,)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})


def test_run_explorer_help_prints_usage_and_succeeds():
    r = _run(["--help"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.rstrip().endswith("status 0")
    assert r.stdout.startswith("VyO Explorer") and "USAGE:" in r.stdout


def test_run_explorer_unknown_option_gives_status_2_without_raising():
    r = _run(["--definitely-not-an-option"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "status 2"
    assert r.stderr.endswith("\n") and r.stderr.strip()


@pytest.mark.parametrize("args", [
    ["--mcp", "0", "a.zuvo\0junk"],
    ["a.zuvo\0"],
    ["first.zuvo", "\0second.zuvo", "--demo"],
])
def test_run_explorer_refuses_a_file_holding_nul_before_opening_anything(args):
    # Without a display a viewer that went on would fail later, with another message.
    env_display = {k: v for k, v in __import__("os").environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    code = "import orvane._orvane as o; print('status', o.run_explorer(%r))" % (args,)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       env={**env_display, "PYTHONPATH": ":".join(sys.path)})
    assert r.stdout.strip() == "status 2", (r.stdout, r.stderr)
    bad = next(a for a in args if "\0" in a)
    quoted = '"' + bad.replace("\0", "\\0") + '"'
    assert r.stderr == f"The file {quoted} contains a NUL character, which no path can hold.\n"


@pytest.mark.parametrize("bad", ["--help", 3, None, ["--help", 1]])
def test_run_explorer_refuses_non_sequences_of_str(bad):
    with pytest.raises(TypeError) as info:
        ext.run_explorer(bad)
    assert "while processing 'args'" in getattr(info.value, "__notes__", [])


def test_run_explorer_takes_any_sequence_by_position_or_keyword(capfd):
    assert ext.run_explorer(("--help",)) == 0
    assert ext.run_explorer(args=["-h"]) == 0
    with pytest.raises(TypeError):
        ext.run_explorer(argz=["--help"])
