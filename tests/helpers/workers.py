"""Threads and forked children started by one test.

Importable as `workers`: pytest puts this directory on sys.path. The
`workers` fixture (tests/conftest.py) gives each test its own `Workers`.
"""

import multiprocessing
import threading
import time

from limits import LIMIT

FORK = multiprocessing.get_context("fork")


class Workers:
    """Threads and forked children of one test. join() is bounded and fails
    the test on a deadlock or a child that failed, and re-raises the first
    error a thread raised; end() ends whatever is still running."""

    def __init__(self):
        self.threads = []
        self.errors = []
        self.processes = []

    def thread(self, target, *args):
        def run():
            try:
                target(*args)
            except BaseException as exc:
                self.errors.append(exc)

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.threads.append(thread)
        return thread

    def process(self, target, *args):
        process = FORK.Process(target=target, args=args, daemon=True)
        process.start()
        self.processes.append(process)
        return process

    def join(self, limit=LIMIT):
        deadline = time.monotonic() + limit
        for worker in self.threads + self.processes:
            worker.join(max(0.0, deadline - time.monotonic()))
        stuck = [w for w in self.threads + self.processes if w.is_alive()]
        assert not stuck, f"still running after {limit} s (deadlock?): {stuck}"
        codes = [p.exitcode for p in self.processes]
        assert codes == [0] * len(codes), f"child exit codes {codes}"
        errors, self.errors = self.errors, []
        if errors:
            raise errors[0]

    def end(self):
        """Kills the children still running and waits a bounded time for the
        threads; an error a thread raised that no join() reported fails the
        test here."""
        for process in self.processes:
            if process.is_alive():
                process.kill()
            process.join(10)
        deadline = time.monotonic() + LIMIT
        for thread in self.threads:
            thread.join(max(0.0, deadline - time.monotonic()))
        assert not any(t.is_alive() for t in self.threads), "thread did not finish"
        errors, self.errors = self.errors, []
        if errors:
            raise errors[0]
