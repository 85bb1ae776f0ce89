"""Whether a call gives up the interpreter lock while it runs, decided without timing."""

import sys
import threading


def releases_the_lock(call):
    """Runs `call` on a worker thread with forced thread switches off: the main thread can look at the
    worker only where the call itself releases the lock, so it sees the worker inside the call exactly
    when the call releases it. The call should release it for milliseconds, not microseconds, so that the
    main thread is woken in time on a busy machine."""
    state = {"inside": False, "seen": False}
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
        state["seen"] = state["inside"]
        worker.join()
    finally:
        sys.setswitchinterval(old)
    return state["seen"]
