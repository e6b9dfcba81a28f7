"""Several threads joining one Pcall at the same time."""

import threading
import types

from ombrel.async_ import fanout


def after(go, target, *args):
    """A child's target that waits for `go` first."""
    go.wait(30)
    return target(*args)


def join_together(call, go, count=3, interrupt=None):
    """Joins `call` from `count` threads, all inside join() before `go` (the
    event its children wait for) is set; gives back each thread's outcome:
    the results, or the exception it raised. With `interrupt`, the first
    thread raises it from a sleep of join() once all are inside, as a
    signal handler would."""
    saved = fanout.time
    inside = []
    lock = threading.Lock()

    def sleep(seconds):
        # join() sleeps between its polls: the thread is inside it.
        with lock:
            if threading.get_ident() not in inside:
                inside.append(threading.get_ident())
            everyone = len(inside) == count
            if everyone and interrupt is None:
                go.set()
        if everyone and interrupt is not None and threading.get_ident() == inside[0]:
            raise interrupt
        saved.sleep(seconds)

    outcomes = []

    def join():
        try:
            call.join()
            outcomes.append(call.results)
        except BaseException as e:
            outcomes.append(e)

    fanout.time = types.SimpleNamespace(time=saved.time, sleep=sleep)
    try:
        threads = [threading.Thread(target=join) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        fanout.time = saved
    return outcomes
