"""The CPUs this process may run on, as the benches count and pin them.

A bench run under `taskset -c 8-13` has six CPUs whatever os.cpu_count() says, and children pinned to
"one core" or "eight cores" must be pinned inside that mask, or they land on CPUs others are using.
"""

import os


def cpus():
    """The CPUs of this process's affinity mask, ascending."""
    return sorted(os.sched_getaffinity(0))


def count():
    """How many CPUs the affinity mask holds: the thread count of an "all cores" run."""
    return len(os.sched_getaffinity(0))


def taskset_list(n=None):
    """The first n CPUs of the mask (all when n is None) as a taskset -c list."""
    chosen = cpus() if n is None else cpus()[:n]
    return ",".join(str(c) for c in chosen)
