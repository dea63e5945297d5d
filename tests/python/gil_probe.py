"""Telling from Python whether a call releases the interpreter lock."""
import sys
import sysconfig
import threading
import time

import pytest

# A free-threaded interpreter has no interpreter lock to release or hold: other
# threads always run, so the probe says nothing there.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
needs_gil = pytest.mark.skipif(FREE_THREADED, reason="no interpreter lock in a free-threaded build")


def counter_advance_during(call):
    """How far the main thread's counter moves while `call` runs in another thread.

    With a long switch interval, threads change hands only where the
    interpreter lock is released: the main thread's sleep(0), and the call
    itself if it releases the lock. The counter can then advance during the
    call only in the second case.
    """
    counter = [0]
    during = []
    done = threading.Event()

    def work():
        before = counter[0]
        call()
        during.append(counter[0] - before)
        done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        t = threading.Thread(target=work)
        t.start()
        while not done.is_set():
            counter[0] += 1
            time.sleep(0)
        t.join()
    finally:
        sys.setswitchinterval(old)
    return during[0]
