"""The build that scripts/test makes holds every benchmark of bench/, whatever libraries the benches
compare against are installed, and a bench built without its anchor says so when it starts."""

import os
import pathlib
import re
import subprocess

import pytest

TOOLS_DIR = os.environ.get("ORVANE_TOOLS_DIR")
pytestmark = pytest.mark.skipif(
    not TOOLS_DIR, reason="ORVANE_TOOLS_DIR is not set (scripts/test points it at build/tests/tools)"
)

BENCH_SOURCES = pathlib.Path(__file__).resolve().parents[2] / "bench"


def build_dir():
    return pathlib.Path(TOOLS_DIR).resolve().parents[1]


def cache_value(name):
    cache = (build_dir() / "CMakeCache.txt").read_text(errors="replace")
    found = re.search(rf"^{name}:\w+=(.*)$", cache, re.MULTILINE)
    return found.group(1) if found else None


def built_with_benches():
    return cache_value("ORVANE_BUILD_BENCH") in ("ON", "1", "TRUE", "YES")


def test_every_bench_source_has_its_executable():
    if not built_with_benches():
        pytest.skip("the build was configured without the benchmarks (ORVANE_BUILD_BENCH is not ON)")
    names = sorted(p.stem for p in BENCH_SOURCES.glob("*_bench.cpp"))
    assert names, f"no *_bench.cpp in {BENCH_SOURCES}"
    missing = [n for n in names if not os.access(build_dir() / "bench" / n, os.X_OK)]
    assert missing == [], f"benches not built in {build_dir()}: {missing}"


@pytest.mark.parametrize("bench, anchor", [
    ("refit_ceres_bench", "Ceres"),
    ("patch_kernels_bench", "OpenCV"),
    ("point_cloud_bench", "FLANN"),
])
def test_a_bench_without_its_anchor_lists_ours_alone_and_says_so(bench, anchor):
    if not built_with_benches():
        pytest.skip("the build was configured without the benchmarks (ORVANE_BUILD_BENCH is not ON)")
    if cache_value("ORVANE_BENCH_ANCHORS") not in ("OFF", "0", "FALSE", "NO"):
        pytest.skip("the build looked for the benches' anchors")
    run = subprocess.run([str(build_dir() / "bench" / bench), "--benchmark_list_tests"], capture_output=True,
                         text=True, timeout=120, check=True)
    assert f"{bench}: built without {anchor} (not found, or ORVANE_BENCH_ANCHORS=OFF): ours run alone" in run.stderr
    rows = run.stdout.split()
    assert rows and not any(anchor.lower() in row.lower() for row in rows), rows
