"""Whether a call gives up the interpreter lock while it runs, decided without timing."""

import sys
import threading


def during_release(call, action):
    """Runs `call` on a worker thread with forced thread switches off: the main thread can look at the
    worker only where the call itself releases the lock, so it sees the worker inside the call exactly
    when the call releases it. Then it runs `action` and returns its result; None if it never got the
    chance. The call should release the lock for milliseconds, not microseconds, so that the main thread
    is woken in time on a busy machine."""
    state = {"inside": False, "result": None}
    started = threading.Event()

    def work():
        state["inside"] = True
        started.set()
        call()
        state["inside"] = False

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        if state["inside"]:
            state["result"] = action()
        worker.join()
    finally:
        sys.setswitchinterval(old)
    return state["result"]


def releases_the_lock(call, attempts=5):
    """True when `call` lets another thread run while it is inside. A call that never releases the lock
    can never pass, so a few attempts only guard against a busy machine waking the main thread late."""
    return any(during_release(call, lambda: True) is True for _ in range(attempts))
