"""Processes as /proc shows them: a pid may name another process later, so a
process is known by its pid and start time."""

import os
import time

from limits import LIMIT


def stderr_excerpt(text, size=3000):
    """What a failed interpreter's stderr says that matters: a sanitizer's
    report from its first line (the error and its stack come first), else
    the end. Give it to an assertion inside a text: pytest shortens a long
    string inside the repr of a tuple or a list."""
    report = text.find("==ERROR: ")
    if report < 0:
        report = text.find("runtime error: ")
    if report >= 0:
        return text[text.rfind("\n", 0, report) + 1 :][:size]
    return text[-size:]


def stat_of(pid):
    """(state, start time) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return None
    return fields[0], fields[19]


def running(pid, started):
    """Whether the process that started at `started` still runs: one that has
    ended stays a zombie until its parent (or new parent) collects it."""
    now = stat_of(pid)
    return now is not None and now[1] == started and now[0] not in "ZXx"


def fork_orphan():
    """Forks like os.fork(); the new process first waits until its parent
    has ended, and exits (status 1) if that takes over LIMIT seconds. The
    parent's pid is read before the fork: a parent that ends before the new
    process first looks is not taken for one still running."""
    parent = os.getpid()
    pid = os.fork()
    if pid:
        return pid
    deadline = time.monotonic() + LIMIT
    while os.getppid() == parent:
        if time.monotonic() > deadline:
            os._exit(1)
        time.sleep(0.005)
    return 0
