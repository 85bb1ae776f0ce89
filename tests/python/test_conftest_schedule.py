"""How the suite spreads over pytest-xdist workers: the long guides' tests one by one over every worker, the
other modules each whole on one worker, so that their module fixtures are made once."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("xdist")

RECORD = """
import os

def test_{n}():
    with open(os.path.join(os.path.dirname(__file__), "ran.txt"), "a") as f:
        f.write(f"{{__name__}} {n} {{os.environ['PYTEST_XDIST_WORKER']}}\\n")
"""


def test_long_tests_go_to_every_worker_and_a_module_to_one(tmp_path):
    shutil.copy(pathlib.Path(__file__).with_name("conftest.py"), tmp_path / "conftest.py")
    for module, count in (("test_docs_fisheye", 4), ("test_pipeline", 4), ("test_other", 40)):
        (tmp_path / f"{module}.py").write_text("".join(RECORD.format(n=n) for n in range(count)))
    # Its own scratch folder inside this test's, not a new one in the system's temporary folder.
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-n", "2",
                           "--basetemp", str(tmp_path / "scratch"), str(tmp_path)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          env={k: v for k, v in os.environ.items()          # not as a worker of this run
                               if not k.startswith("PYTEST_XDIST") and k != "PYTEST_ADDOPTS"})
    assert done.returncode == 0, done.stdout + done.stderr
    workers = {}
    for line in (tmp_path / "ran.txt").read_text().splitlines():
        module, _, worker = line.split()
        workers.setdefault(module, set()).add(worker)
    assert workers["test_docs_fisheye"] == {"gw0", "gw1"}
    assert len(workers["test_pipeline"]) == 1 and len(workers["test_other"]) == 1
