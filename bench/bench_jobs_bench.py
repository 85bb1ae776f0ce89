#!/usr/bin/python3
"""get_bench_track's reply for a track of 500 measured observations, built from the bench and written as
JSON text by the viewer, beside Python's json.dumps of the same document; and the live evaluation's
driver beside an empty frame, as bench_jobs_bench measures them.

    /usr/bin/python3 bench/bench_jobs_bench.py [--exe build/bench/bench_jobs_bench] [--runs 31]

The document is written by the executable into a temporary folder, read back with json.loads, and
dumped compactly (separators without blanks, as the viewer writes it). A ratio above 1 means ours is
faster. Both sides take the median of their runs.
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default="build/bench/bench_jobs_bench")
    ap.add_argument("--runs", type=int, default=31)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "track.json")
        out = subprocess.run([args.exe, str(args.runs), "--document", path], check=True, capture_output=True,
                             text=True).stdout
        with open(path, encoding="utf-8") as f:
            text = f.read()
    lines = [l for l in out.splitlines() if not l.startswith("[")]
    print("\n".join(lines[:-1]))
    ours = json.loads(lines[-1])
    document = json.loads(text)
    times = []
    for _ in range(args.runs):
        t0 = time.perf_counter()
        dumped = json.dumps(document, separators=(",", ":"))
        times.append((time.perf_counter() - t0) * 1e3)
    python_ms = statistics.median(times)
    print(f"json.dumps of the same document ({len(dumped)} bytes): median {python_ms:.3f} ms")
    print(f"reply ratio (json.dumps / ours): {python_ms / ours['reply_ms']:.2f} (goal >= 1)")
    print(f"driver share of the frame, two calls: {2 * ours['drive_ms'] / ours['frame_ms']:.3f} (goal <= 0.05)")


if __name__ == "__main__":
    main()
