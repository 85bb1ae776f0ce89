#!/usr/bin/python3
"""SIGKILL trials of write_web_export over an existing export: each trial kills a child writing the new
export at a random moment and checks that the folder holds the old export or the new one, whole.

  PYTHONPATH=build/python /usr/bin/python3 bench/web_export_kill_bench.py [TRIALS] [SEED]
"""
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import test_io_web_export as t  # noqa: E402


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    start = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        counts = t.kill_trials(Path(tmp), trials, seed)
    print(f"{trials} trials in {time.monotonic() - start:.1f} s: {counts['old']} old, {counts['new']} new, "
          f"{len(counts['mixed'])} mixed")
    for diff in counts["mixed"][:5]:
        print("  mixed:", diff)
    return 1 if counts["mixed"] else 0


if __name__ == "__main__":
    sys.exit(main())
